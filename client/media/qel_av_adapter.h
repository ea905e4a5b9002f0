// TQelAvAdapter: the transport of an audio/video session: a talk call, a SIP call or a
// server conference. The session (TQelAvSession) drives it through the operations below
// and hears back through its owner callbacks; an adapter reports only while it has an
// owner, which it holds raw (the session clears it when it ends, replaces or drops the
// adapter, and when it goes).
//
// Each concrete adapter listens to its core session and answers only that listener
// interface; it holds the core session strongly and unregisters when it goes.
// Threads: the session's thread. Ownership: strings handed out are allocated strings
// the caller frees (QuibFreeString); interfaces handed out carry one reference.
#ifndef CLIENT_MEDIA_QEL_AV_ADAPTER_H
#define CLIENT_MEDIA_QEL_AV_ADAPTER_H

#include "client/session/qel_context.h"
#include "interfaces/dispatch.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/net_error.h"
#include "interfaces/qel_av.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelAvSession;
class TQelParticipantList;

class TQelAvAdapter {
 public:
  // Supplied once by each adapter, for its listener interface as well.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  virtual QelAvSessionType Type() const = 0;
  // The defaults fit a two-party call. InitParticipants lists the own user, then the
  // remote user.
  virtual HRESULT InitParticipants(TQelParticipantList& list);
  // A copy of the remote user's name (E_POINTER, E_OUTOFMEMORY).
  virtual HRESULT GetRemoteUserName(char16_t** out);
  // A call has no name (E_UNEXPECTED).
  virtual HRESULT GetSessionName(char16_t** out);
  // A call has no attendee limit (QEL_E_NOT_FOUND).
  virtual HRESULT GetMaxAttendees(int32_t* out);
  virtual HRESULT GetNetworkQuality(int32_t* out) = 0;
  // A call has no time limit: the largest value, S_FALSE.
  virtual HRESULT GetTimeRemaining(int32_t* out);
  // None by default.
  virtual HRESULT GetInviteFlags(uint32_t* out);
  virtual HRESULT GetVideoWindow(const char16_t* name, IDispatch** out) = 0;
  virtual HRESULT Accept() = 0;
  // reason: a client result, sent as the matching reject reason.
  virtual HRESULT Reject(int32_t reason) = 0;
  // context comes back in the owner's OnInviteResult; rollover marks the invitation of
  // a call's other party into the conference replacing the call.
  virtual HRESULT Invite(const char16_t* name, const char16_t* invitation, bool rollover,
                         TQelContext* context) = 0;
  virtual HRESULT CancelProposal(const char16_t* name) = 0;
  virtual HRESULT Eject(const char16_t* name, TQelContext* context) = 0;
  virtual HRESULT Hold(bool on) = 0;
  virtual HRESULT SendDtmf(const char16_t* digits) = 0;
  virtual HRESULT SendSoundEffect(const char16_t* effect) = 0;
  virtual HRESULT StartRecording(const char16_t* file) = 0;
  virtual HRESULT StopRecording() = 0;
  virtual HRESULT EndSession() = 0;

  int32_t State() const { return m_state; }
  bool IsOriginator() const { return m_originator; }
  bool IsVideo() const { return m_video; }
  bool IsSecure() const { return m_secure; }
  void SetOwner(TQelAvSession* owner) { m_owner = owner; }
  TQelAvSession* Owner() const { return m_owner; }
  // Stores the state, then tells the owner.
  void ChangeState(int32_t state, HRESULT result);

 protected:
  TQelAvAdapter() = default;
  virtual ~TQelAvAdapter() = default;
  TQelAvAdapter(const TQelAvAdapter&) = delete;
  TQelAvAdapter& operator=(const TQelAvAdapter&) = delete;

  // An incoming adapter starts at 50 (received proposal).
  HRESULT Init(bool originator, bool video, const char16_t* remoteName);
  const QUIB::TBstr& RemoteName() const { return m_remoteName; }
  // Report to the owner, when there is one, holding this adapter meanwhile: the owner
  // may drop it from inside the report.
  void ChangeStreamState(const char16_t* name, int32_t streamType, int32_t state,
                         HRESULT result);
  void ChangeLevel(const char16_t* name, int32_t level);
  void ReportJoined(IParticipant* participant);
  void ReportLeft(IParticipant* participant);
  void ReportInvite(const char16_t* name, IUnknown* context, IError* error);
  void ReportEject(const char16_t* name, IUnknown* context, IError* error);
  void ReportSoundEffect(const char16_t* name, const char16_t* effect);

 private:
  template <class Report>
  void Tell(Report report);

  int32_t m_state = QelSecondarySessionState_Offline;
  bool m_originator = false;
  bool m_video = false;
  bool m_secure = false;  // nothing sets it yet
  TQelAvSession* m_owner = nullptr;
  QUIB::TBstr m_remoteName;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_AV_ADAPTER_H
