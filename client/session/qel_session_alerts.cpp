// TQelSession's alerts: notifications and interactive alerts of the alert manager
// become host alert objects fired as event 110; call alerts answer through
// SendCallAlert.
#include "client/conversations/qel_alert.h"
#include "client/conversations/qel_call_alert.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"

namespace QELOS {

namespace {

// An alert that can't be added to the arguments is not fired; no result goes back, so both callers
// still return S_OK.
void FireAlert(TQelEventsProxy& events, IDispatch* alert) {
  TQelEventArgs args;
  if (args.AddDispatch(alert)) events.FireEvent(QelEvent_OnAlertReceived, args);
}

}  // namespace

HRESULT TQelSession::OnNotificationReceived(const GUID& alertId,
                                            const SAlertNotification* notification) {
  // Declared first, so it is destroyed last: the session stays held until the event has been fired
  // and the alert released.
  TKeepAlive alive(this);
  TQelAlert* made = nullptr;
  if (FAILED(TQelAlert::Create(alertId, notification, &made))) return E_FAIL;
  auto alert = TQelPtr<TQelAlert>::Adopt(made);
  FireAlert(m_events, alert.Get());
  return S_OK;
}

HRESULT TQelSession::OnInteractiveAlertNotificationReceived(IBuffer* data, uint16_t value16,
                                                            uint32_t value32, ITlvBlock* attributes,
                                                            IBuffer* tail) {
  TKeepAlive alive(this);
  TQelCallAlert* made = nullptr;
  if (FAILED(TQelCallAlert::Create(this, data, value16, value32, attributes, tail, &made)))
    return E_FAIL;
  // Adopt takes over the reference Create handed out, so it is dropped on return; a host that
  // wants the alert longer needs its own.
  auto alert = TQelPtr<TQelCallAlert>::Adopt(made);
  FireAlert(m_events, alert.Get());
  return S_OK;
}

HRESULT TQelSession::SendCallAlert(IBuffer* data, uint16_t a, uint32_t value32, uint16_t b,
                                   ITlvBlock* attributes, IBuffer* tail) {
  TQelPtr<IAlertManager> alerts;
  IManager* manager = m_coreManagers[kAlertManager];
  if (!manager || FAILED(manager->QueryInterface(IID_IAlertManager, alerts.OutVoid())) || !alerts)
    return E_UNEXPECTED;
  // Mind the order: a goes before value32 and b after it. Both are uint16_t, so swapping them
  // would still compile.
  return alerts->SendInteractiveAlertNotification(data, a, value32, b, attributes, tail);
}

}  // namespace QELOS
