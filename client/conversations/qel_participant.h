// TQelParticipant: one person taking part in a secondary session (IQelParticipant),
// over a core participant record (IParticipant, strong, never null once made).
// Threads: the session's thread. Ownership as in interfaces/qel_conversation.h.
#ifndef CLIENT_CONVERSATIONS_QEL_PARTICIPANT_H
#define CLIENT_CONVERSATIONS_QEL_PARTICIPANT_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/qel_conversation.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelUser;

class TQelParticipant : public TQelNoDispatch<IQelParticipant>,
                        public TQelSessionSubscriber,
                        public TQelRefCounted {
 public:
  // A new core record (by class id) named name, wrapped.
  static HRESULT Create(TQelSession* session, const char16_t* name, TQelParticipant** out);
  // Wraps record (E_POINTER for null).
  static HRESULT Create(TQelSession* session, IParticipant* record, TQelParticipant** out);

  IParticipant* Record() const { return m_record.Get(); }
  // The screen name (empty when it cannot be read).
  QUIB::TBstr Name() const;
  // The session's user object of the name (made and watched when new).
  HRESULT GetUser(TQelUser** out);
  HRESULT SetName(const char16_t* name);
  HRESULT SetState(ParticipantState state);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelParticipant
  HRESULT get_Name(BSTR* out) override;
  HRESULT get_User(IQelUser** out) override;
  HRESULT get_Property(QelParticipantProp id, VARIANT* out) override;
  HRESULT put_Property(QelParticipantProp id, VARIANT value) override;

 private:
  TQelParticipant() = default;
  ~TQelParticipant() override = default;

  TQelPtr<IParticipant> m_record;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PARTICIPANT_H
