// ZOLT::TGatewayManager (CLSID_GatewayManager): the manager of protocol group 0x16, the
// service of an enterprise gateway. At start-up it fetches the gateway's configuration
// (its certificate with the chain, which goes to the certificate store, and a
// disclaimer message); start-up completes with that answer. It hands a secure chat
// room's key to the gateway, wrapped for the gateway's certificate.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_GATEWAY_MANAGER_H
#define CORE_MESSAGING_GATEWAY_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"

namespace ZOLT {

class TGatewayManager : public IGatewayManager,
                        public IServiceOwnerImpl,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<TGatewayManager, &CLSID_GatewayManager> {
 public:
  KVET_BEGIN_COM_MAP(TGatewayManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IGatewayManager)
  KVET_COM_INTERFACE_ENTRY(IGatewayManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_END_COM_MAP()

  TGatewayManager() = default;
  TGatewayManager(const TGatewayManager&) = delete;
  TGatewayManager& operator=(const TGatewayManager&) = delete;

  // IGatewayManager.
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT GetCertificate(IX509Certificate** out) override;
  HRESULT GetDisclaimerMessage(IIm** out, int32_t* kind, int32_t* value) override;
  HRESULT SendChatKey(IChatRoom* room, IX509Certificate* signer) override;

  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* payload,
                        uint16_t requestSubtype, IUnknown* context, bool more) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

 private:
  HRESULT HandleConfiguration(IBuffer* payload);
  void ReadDisclaimer(ITlvBlock* block);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  bool m_configured = false;
  bool m_started = false;
  KVET::CComPtr<IX509Certificate> m_certificate;
  KVET::CComPtr<IIm> m_disclaimer;
  int32_t m_disclaimerKind = 0;
  int32_t m_disclaimerValue = 0;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_GATEWAY_MANAGER_H
