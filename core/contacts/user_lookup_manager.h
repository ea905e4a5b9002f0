// ZOLT::TUserLookupManager (CLSID_UserLookupManager): the manager of protocol group
// 0x0A, which finds the screen names registered for an e-mail address. Answers
// IManager, IServiceOwner and IUserLookupManager (interfaces/contacts_user_lookup.h).
// Each answer, error or time-out reaches the requestor of its lookup later than the
// call that sent it.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_USER_LOOKUP_MANAGER_H
#define CORE_CONTACTS_USER_LOOKUP_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_user_lookup.h"

namespace ZOLT {

class TUserLookupManager : public IUserLookupManager,
                           public IServiceOwnerImpl,
                           public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                           public KVET::CComCoClass<TUserLookupManager, &CLSID_UserLookupManager> {
 public:
  KVET_BEGIN_COM_MAP(TUserLookupManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IUserLookupManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IUserLookupManager)
  KVET_END_COM_MAP()

  TUserLookupManager() = default;
  TUserLookupManager(const TUserLookupManager&) = delete;
  TUserLookupManager& operator=(const TUserLookupManager&) = delete;

  // IManager: keeps both and becomes the service's owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // E_UNEXPECTED before Init, E_POINTER without a requestor, E_FAIL when the command
  // cannot be built; otherwise the send's result.
  HRESULT RequestScreenNames(IUserLookupRequestor* requestor, const char16_t* address,
                             IUnknown* context) override;
  // IServiceOwner.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;

 private:
  HRESULT HandleReply(IBuffer* payload, IUnknown* context);
  HRESULT HandleFailure(IUnknown* context, IError* error);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_USER_LOOKUP_MANAGER_H
