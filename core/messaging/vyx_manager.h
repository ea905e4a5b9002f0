// ZOLT::TVyxManager (CLSID_VyxManager): the manager of protocol group 0x15, which
// carries opaque VYX directory queries (TLV 1 of command 2) to the server and hands the
// replies (TLV 1 of command 3) to its listeners (IVyxManagerListener, in registration
// order). A query stays pending while its replies carry the more-to-come flag, so every
// reply to one query carries that query's context. Answers IManager, IServiceOwner,
// IVyxManager and IListenable.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_VYX_MANAGER_H
#define CORE_MESSAGING_VYX_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"

namespace ZOLT {

class TVyxManager : public IVyxManager,
                    public IServiceOwnerImpl,
                    public IListenableImpl<IVyxManagerListener, &IID_IVyxManagerListener>,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TVyxManager, &CLSID_VyxManager> {
 public:
  KVET_BEGIN_COM_MAP(TVyxManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IVyxManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IVyxManager)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  TVyxManager() = default;
  TVyxManager(const TVyxManager&) = delete;
  TVyxManager& operator=(const TVyxManager&) = delete;

  // IVyxManager (contract in interfaces/messaging_vyx.h).
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT QueryDatabase(IBuffer* query, IUnknown* context) override;
  HRESULT SetQueryTimeoutPeriod(int32_t seconds) override;

  // IServiceOwner: a reply without TLV 1 reaches no listener (E_FAIL); errors and
  // time-outs reach the listeners only for queries.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;

 private:
  void HandleFailure(IUnknown* context, IError* error);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_VYX_MANAGER_H
