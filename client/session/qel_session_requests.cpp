// TQelSession's asynchronous host requests and alerts: each request carries a
// transaction id that comes back in its answer event; alert notifications reach the
// host as event 110.
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "interfaces/net_buffer.h"
#include "interfaces/session_service.h"

namespace QELOS {

namespace {
constexpr uint16_t kAlertCommand = 7;
}  // namespace

HRESULT TQelSession::HandleAlert(const VARIANT& value) {
  TQelPtr<IServiceOwner> owner;
  IManager* manager = m_coreManagers[kAlertManager];
  if (!manager || FAILED(manager->QueryInterface(IID_IServiceOwner, owner.OutVoid())) || !owner)
    return E_UNEXPECTED;
  TQelPtr<IBuffer> buffer;
  if (value.vt == VT_UNKNOWN && value.punkVal)
    value.punkVal->QueryInterface(IID_IBuffer, buffer.OutVoid());
  return owner->OnKemoArrival(nullptr, kAlertCommand, buffer.Get(), 0, nullptr, false);
}

}  // namespace QELOS
