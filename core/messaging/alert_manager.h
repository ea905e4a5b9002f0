// ZOLT::TAlertManager (CLSID_AlertManager): the manager of protocol group 0x18. It tells
// the alert service which notifications the client understands and how it shows them,
// keeps the user's subscriptions (kept across sign-offs and sent again at every final
// start-up), turns notifications into SAlertNotification records for its listeners,
// acknowledges them, and sends and receives interactive alerts. Answers IManager,
// IServiceOwner, IAlertManager and IListenable (IAlertManagerListener, notified in
// registration order within the delivery of the server's command).
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_ALERT_MANAGER_H
#define CORE_MESSAGING_ALERT_MANAGER_H

#include <string>
#include <utility>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"

namespace ZOLT {

class TAlertManager
    : public IAlertManager,
      public IServiceOwnerImpl,
      public IListenableImpl<IAlertManagerListener, &IID_IAlertManagerListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TAlertManager, &CLSID_AlertManager> {
 public:
  KVET_BEGIN_COM_MAP(TAlertManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IAlertManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IAlertManager)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  TAlertManager() = default;
  TAlertManager(const TAlertManager&) = delete;
  TAlertManager& operator=(const TAlertManager&) = delete;

  // IAlertManager (contract in interfaces/messaging_services.h).
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT Connect() override;
  HRESULT SetNotificationCapabilities(IUuidSet* capabilities) override;
  HRESULT SetDisplayCapabilities(AlertDisplayCapabilities kind, uint16_t value16,
                                 uint32_t value32a, uint32_t value32b,
                                 uint32_t value32c) override;
  HRESULT SubscribeAlert(const GUID& alertId, const char16_t* text) override;
  HRESULT AckNotification(const GUID& alertId, const tagKemoCookie& cookie,
                          uint32_t value) override;
  HRESULT GetNotificationCapabilities(IUuidSet** out) override;
  HRESULT GetAlertSubscriptions(const GUID& alertId, IStringList** out) override;
  HRESULT SendInteractiveAlertNotification(IBuffer* data, uint16_t a, uint32_t b, uint16_t c,
                                           ITlvBlock* attributes, IBuffer* tail) override;

  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

 private:
  using TSubscription = std::pair<GUID, std::u16string>;

  HRESULT SendCapabilities(bool bypass);
  HRESULT SendDisplay(bool bypass);
  HRESULT SendSubscriptions(const std::vector<const TSubscription*>& which);
  HRESULT HandleNotification(IBuffer* command);
  HRESULT HandleInteractive(IBuffer* command);
  void Fire(const GUID& alertId, const SAlertNotification& record);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
  bool m_started = false;
  KVET::CComPtr<IUuidSet> m_capabilities;
  AlertDisplayCapabilities m_displayKind = 0;
  uint16_t m_display16 = 0;
  uint32_t m_display32[3] = {0, 0, 0};
  std::vector<TSubscription> m_subscriptions;  // in subscription order, each pair once
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_ALERT_MANAGER_H
