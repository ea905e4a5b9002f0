// TQelAdminRequestor: the requestor of one administration request or change. It turns
// the administration service's answer into the session's events: a request's answer
// (or error) fires OnPreferenceRequestResult (301) with the request's transaction id,
// a change's answer fires the preference change (listeners, then 300) of the key that
// names the item. The service holds it for the life of the request; when the session
// has gone first, the answer is dropped.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_ADMIN_REQUESTOR_H
#define CLIENT_SESSION_QEL_ADMIN_REQUESTOR_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_services.h"

namespace QELOS {

// The preference key of an administration item: 1 "qelos.general.screenNameFormat",
// 3 "qelos.mail.address", 4 "qelos.privacy.registrationStatus" (constant, not owned);
// E_UNEXPECTED for another type, E_POINTER for a null out.
HRESULT AdminInfoTypeToSpecifier(int32_t type, const char16_t** out);

class TQelAdminRequestor : public IAdminInfoRequestor,
                           public TQelSessionSubscriber,
                           public TQelRefCounted {
 public:
  // A requestor tied to session, for the request of transaction id (0 for a change),
  // with one reference.
  static HRESULT Create(TQelSession* session, int32_t transactionId, TQelAdminRequestor** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT OnRequestInfoComplete(int32_t type, IUnknown* context, const char16_t* value) override;
  HRESULT OnRequestInfoError(int32_t type, IUnknown* context, IError* error) override;
  HRESULT OnChangeInfoComplete(int32_t type, IUnknown* context) override;
  HRESULT OnChangeInfoError(int32_t type, IUnknown* context, IError* error) override;

 private:
  explicit TQelAdminRequestor(int32_t transactionId) : m_transactionId(transactionId) {}
  HRESULT FireRequestResult(int32_t type, const char16_t* value, HRESULT result);
  HRESULT FireChange(int32_t type, HRESULT result);

  int32_t m_transactionId;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_ADMIN_REQUESTOR_H
