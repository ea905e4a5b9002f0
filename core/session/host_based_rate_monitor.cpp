/*
 * Holds the rate limits and average last given by the server and derives a rate state from them.
 * Init and Update load the figures into m_data and let AverageToState pick the state; the getters
 * and send checks only read m_data back. A change goes through SetState, which hands it to the
 * message queue; OnMessage then dispatches the queued item, and NotifyStateChange tells the
 * listeners. Init must come first, since it creates the queue that SetState posts to.
 */
#include "core/session/host_based_rate_monitor.h"

#include "core/component/dwem_api.h"
#include "core/session/rate_monitor.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

HRESULT THostBasedRateMonitor::TStateChangeMessage::Dispatch() {
  m_target->NotifyStateChange(m_state);
  return S_OK;
}

HRESULT THostBasedRateMonitor::Create(IRateMonitorInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<THostBasedRateMonitor>* monitor = nullptr;
  HRESULT hr = KVET::CComObject<THostBasedRateMonitor>::CreateInstance(&monitor);
  if (FAILED(hr)) return hr;
  *out = monitor;
  // This reference is the caller's.
  monitor->AddRef();
  return S_OK;
}

void THostBasedRateMonitor::FinalRelease() {
  // Undoes the SetOwner(this) made in Init, so the queue is not left pointing at a destroyed
  // monitor.
  if (m_queue) m_queue->SetOwner(nullptr);
}

HRESULT THostBasedRateMonitor::GetLastState(RateState* state) {
  if (!state) return E_POINTER;
  *state = m_data.m_state;
  return S_OK;
}

HRESULT THostBasedRateMonitor::GetNewState(RateState*) { return E_NOTIMPL; }

HRESULT THostBasedRateMonitor::GetLastAverage(int32_t* average, int32_t* since) {
  if (!average) return E_POINTER;
  *average = m_data.m_average;
  if (since) *since = m_data.ElapsedClamped();
  return S_OK;
}

HRESULT THostBasedRateMonitor::GetNewAverage(int32_t*) { return E_NOTIMPL; }

HRESULT THostBasedRateMonitor::GetThresholds(int32_t* disconnect, int32_t* lower,
                                             int32_t* upper, int32_t* max) {
  if (!disconnect || !lower || !upper || !max) return E_POINTER;
  // While limited, only the clear level matters, so it fills both bounds. With limit 30, alert 40
  // and clear 50, a limited monitor reports 50 and 50, any other 30 and 40.
  const bool limited = m_data.m_state == RateStateLimited;
  *disconnect = m_data.m_disconnectLevel;
  *lower = limited ? m_data.m_clearLevel : m_data.m_limitLevel;
  *upper = limited ? m_data.m_clearLevel : m_data.m_alertLevel;
  *max = m_data.m_maxAverage;
  return S_OK;
}

// The delay is not written: this monitor makes no prediction.
HRESULT THostBasedRateMonitor::IsPossibleToSend(int32_t count, int32_t* /*delay*/) {
  if (count < 1) return E_INVALIDARG;
  const RateState state = m_data.m_state;
  // A single send fails only when limited or stateless; a larger count needs the clear state.
  // Between clear and limited, a count of 1 gives S_OK and 2 gives S_FALSE.
  if (count == 1) return state == RateStateLimited || state == RateStateNone ? S_FALSE : S_OK;
  return state == RateStateClear ? S_OK : S_FALSE;
}

HRESULT THostBasedRateMonitor::SetAlarm(IRateAlarmRequestor*, int32_t, int32_t, IUnknown*) {
  return E_NOTIMPL;
}

HRESULT THostBasedRateMonitor::CancelAlarms(IRateAlarmRequestor*, IUnknown*) {
  return E_NOTIMPL;
}

HRESULT THostBasedRateMonitor::Init(SRateParams params) {
  if (!m_queue) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                          reinterpret_cast<void**>(&m_queue));
    if (FAILED(hr) || !m_queue || FAILED(m_queue->SetOwner(this))) return E_FAIL;
  }
  m_data.TakeLimits(params);
  m_data.TakeAverage(params);
  // Written directly rather than through SetState, so listeners get no message for the starting
  // state.
  m_data.m_state = m_data.AverageToState(m_data.m_average, params.limited != 0);
  return S_OK;
}

HRESULT THostBasedRateMonitor::Term(bool keep) {
  if (!keep) SetState(RateStateNone);
  return S_OK;
}

HRESULT THostBasedRateMonitor::Update(SRateParams params, RateUpdateType /*kind*/,
                                      uint32_t /*requestId*/) {
  m_data.TakeLimits(params);
  m_data.TakeAverage(params);
  // The state before this update is an input too, so it must be read before SetState replaces it.
  SetState(m_data.AverageToState(m_data.m_average, m_data.m_state == RateStateLimited));
  return S_OK;
}

HRESULT THostBasedRateMonitor::GetParameters(SRateParams* params) {
  if (!params) return E_POINTER;
  m_data.FillParameters(params);
  return S_OK;
}

HRESULT THostBasedRateMonitor::RegisterAttemptedSend(uint32_t /*requestId*/) {
  // Unlike IsPossibleToSend, this accepts a send in RateStateNone.
  return m_data.m_state == RateStateLimited ? S_FALSE : S_OK;
}

HRESULT THostBasedRateMonitor::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // The cast is unchecked: whatever is put on this queue must be an IDwemMessage.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

void THostBasedRateMonitor::SetState(RateState state) {
  if (state == m_data.m_state) return;
  // Stored before posting, so GetLastState may already be ahead of the state a listener is being
  // told about.
  m_data.m_state = state;
  ZoltPostRateState(m_queue.Get(), this, state);
}

void THostBasedRateMonitor::NotifyStateChange(RateState state) {
  // Keeps the monitor alive if a listener drops the last outside reference during the loop.
  KVET::CComPtr<IRateMonitor> self(this);
  m_listeners.ForEach(
      [&](IRateMonitorListener* listener) { listener->OnStateChange(this, state); });
}

}  // namespace ZOLT
