// ZOLT::TInviteManager (CLSID_InviteManager): the manager of protocol group 6, which
// asks the service to send an invitation with a message to an e-mail address. Answers
// IManager, IServiceOwner and IInviteManager (interfaces/contacts_user_lookup.h). Each
// acknowledgement, error or time-out reaches the requestor of its invitation later than
// the call that sent it.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_INVITE_MANAGER_H
#define CORE_CONTACTS_INVITE_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_user_lookup.h"

namespace ZOLT {

class TInviteManager : public IInviteManager,
                       public IServiceOwnerImpl,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TInviteManager, &CLSID_InviteManager> {
 public:
  KVET_BEGIN_COM_MAP(TInviteManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IInviteManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IInviteManager)
  KVET_END_COM_MAP()

  static constexpr int kMaxMessageLength = 256;

  TInviteManager() = default;
  TInviteManager(const TInviteManager&) = delete;
  TInviteManager& operator=(const TInviteManager&) = delete;

  // IManager: keeps both and becomes the service's owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // E_UNEXPECTED before Init, E_POINTER without a requestor, E_INVALIDARG for a message of
  // more than 256 characters, E_FAIL when the command cannot be built; otherwise
  // the send's result.
  HRESULT SendInvite(IInviteRequestor* requestor, const char16_t* address, const char16_t* message,
                     IUnknown* context) override;
  // IServiceOwner.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;

 private:
  HRESULT HandleFailure(IUnknown* context, IError* error);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_INVITE_MANAGER_H
