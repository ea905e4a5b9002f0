// TQelClientInfo: the session's client identification (IQelClientInfo). It keeps the
// values for its life, checks them before a sign-on and hands them to the core session
// (and, while online, to the sessions of the linked accounts).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_CLIENT_INFO_H
#define CLIENT_SESSION_QEL_CLIENT_INFO_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_client_info.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;

class TQelClientInfo : public TQelNoDispatch<IQelClientInfo>,
                       public TQelSessionSubscriber,
                       public TQelRefCounted {
 public:
  // A new object bound to session, with one reference.
  static HRESULT Create(TQelSession* session, TQelClientInfo** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelClientInfoProp id, VARIANT* out) override;
  HRESULT put_Property(QelClientInfoProp id, VARIANT value) override;

  // QEL_E_BAD_CLIENT_INFO for an empty description or an unknown client id; else 0.
  HRESULT CheckValid() const;
  // Hands the values to session's core session (E_UNEXPECTED without one).
  HRESULT SaveInSession(TQelSession* session) const;
  // The own session and, while it is online, the linked accounts' sessions.
  HRESULT SaveInAllSessions() const;

 private:
  TQelClientInfo();
  QUIB::TBstr* StringSlot(QelClientInfoProp id);
  int32_t* NumberSlot(QelClientInfoProp id);

  QUIB::TBstr m_description;
  QUIB::TBstr m_language;
  QUIB::TBstr m_country;
  int32_t m_clientId = 37;
  int32_t m_distribution = 0;
  int32_t m_major = 0;
  int32_t m_minor = 0;
  int32_t m_point = 0;
  int32_t m_build = 0;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_CLIENT_INFO_H
