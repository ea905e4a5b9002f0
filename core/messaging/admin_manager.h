// ZOLT::TAdminManager (CLSID_AdminManager): the manager of protocol group 7, which reads
// and changes the account's administrative settings (screen-name format, password,
// e-mail address, registration status) and confirms or deletes the account. Answers
// IManager, IServiceOwner and IAdminManager (interfaces/messaging_services.h). Each
// answer, error or time-out reaches the requestor of its request later than the call
// that sent it; a request with a null requestor is sent and its answer goes nowhere.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_ADMIN_MANAGER_H
#define CORE_MESSAGING_ADMIN_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"

namespace ZOLT {

struct TAdminContext;

class TAdminManager : public IAdminManager,
                      public IServiceOwnerImpl,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TAdminManager, &CLSID_AdminManager> {
 public:
  KVET_BEGIN_COM_MAP(TAdminManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IAdminManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IAdminManager)
  KVET_END_COM_MAP()

  TAdminManager() = default;
  TAdminManager(const TAdminManager&) = delete;
  TAdminManager& operator=(const TAdminManager&) = delete;

  // IManager: keeps both, sets the request time-out to 60 s and becomes the service's
  // owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // IAdminManager. Every operation: E_UNEXPECTED before Init, E_FAIL when the command
  // cannot be built, E_OUTOFMEMORY when its context cannot be made, else the send's
  // result. RequestInfo takes types 1, 3 and 4 (else E_INVALIDARG);
  // ChangeScreenNameFormat takes only the own screen name in another format (else
  // E_INVALIDARG); ChangeRegistrationStatusPreference sends the text's decimal value.
  HRESULT RequestInfo(IAdminInfoRequestor* requestor, int32_t type, IUnknown* context) override;
  HRESULT ChangeScreenNameFormat(IAdminInfoRequestor* requestor, const char16_t* name,
                                 IUnknown* context) override;
  HRESULT ChangePassword(IAdminInfoRequestor* requestor, const char16_t* password,
                         const char16_t* secondPassword, IUnknown* context) override;
  HRESULT ChangeEmailAddress(IAdminInfoRequestor* requestor, const char16_t* address,
                             IUnknown* context) override;
  HRESULT ChangeRegistrationStatusPreference(IAdminInfoRequestor* requestor, const char16_t* text,
                                             IUnknown* context) override;
  HRESULT ConfirmAccount(IAdminConfirmAccountRequestor* requestor, IUnknown* context) override;
  HRESULT DeleteAccount(IAdminDeleteAccountRequestor* requestor, const char16_t* password,
                        IUnknown* context) override;

  // IServiceOwner: answers 3, 5, 7 and 9 without a context or payload give E_POINTER.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;

 private:
  // A payload holding a password (secret) is wiped once the service no longer needs it.
  HRESULT Send(uint16_t subtype, IBuffer* payload, TAdminContext* request, bool secret = false);
  HRESULT SendChange(IAdminInfoRequestor* requestor, int32_t type, IBuffer* payload,
                     IUnknown* context, bool secret = false);
  HRESULT HandleInfoAnswer(IBuffer* command, TAdminContext& request, bool change);
  HRESULT HandleConfirmAnswer(IBuffer* command, TAdminContext& request);
  HRESULT HandleDeleteAnswer(IBuffer* command, TAdminContext& request);
  static void HandleFailure(TAdminContext& request, IError* error);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_ADMIN_MANAGER_H
