/*
 * Wraps a runtime timer as a component and forwards its expiries to an owner held raw.
 * ZoltCreateTimer makes one by class id and sets its owner; the caller then starts it.
 */
#include "core/net/timer.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTimer)

HRESULT TTimer::SetOwner(ITimerOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TTimer::Start(int32_t milliseconds, bool repeat) {
  // A running timer is not rearmed: a new interval needs Stop first.
  if (m_timer.IsRunning()) return E_UNEXPECTED;
  return m_timer.Start(milliseconds, repeat) ? S_OK : E_FAIL;
}

HRESULT TTimer::Stop() {
  if (!m_timer.IsRunning()) return S_FALSE;
  m_timer.Stop();
  return S_OK;
}

void TTimer::OnTimer(QUIB::TTimer* /*timer*/) {
  // Without an owner the expiry is dropped, but a repeating timer keeps running.
  if (!m_owner) return;
  // The owner may release this timer from inside its call.
  AddRef();
  m_owner->OnTimer(this);
  Release();
}

HRESULT ZoltCreateTimer(ITimerOwner* owner, ITimer** out) {
  *out = nullptr;
  ITimer* timer = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&timer));
  if (FAILED(hr) || !timer) return E_FAIL;
  if (FAILED(timer->SetOwner(owner))) {
    timer->Release();
    return E_FAIL;
  }
  *out = timer;
  return S_OK;
}

}  // namespace ZOLT
