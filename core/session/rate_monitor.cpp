/*
 * Keeps one rate class's average and state up to date between the server's messages and tells
 * listeners and alarm requestors about changes. Sends and server figures alter the stored average
 * in m_data; timers only look at what the average would be now. Every later state change goes
 * through SetState, which posts a message that comes back through OnMessage to NotifyStateChange.
 * Init must come first, as it makes the timers and the queue that the rest relies on.
 */
#include "core/session/rate_monitor.h"

#include <initializer_list>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/timer.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRateMonitor)

namespace {

// Margin after the moment the average should pass a level, so that it has passed.
constexpr int32_t kTimerMargin = 100;

// Saturates instead of overflowing: 5000 becomes 5100, while the largest delay stays 0x7FFFFFFF.
int32_t WithMargin(int32_t delay) {
  return delay > 0x7FFFFFFF - kTimerMargin ? 0x7FFFFFFF : delay + kTimerMargin;
}

}  // namespace

HRESULT TRateMonitor::TStateChangeMessage::Dispatch() {
  // Passes on the state stored in the message, so two quick changes are reported one by one, even
  // if the monitor has moved on since.
  m_target->NotifyStateChange(m_state);
  return S_OK;
}

void TRateMonitor::FinalRelease() {
  if (m_queue) m_queue->SetOwner(nullptr);  // state messages still queued are dropped
  for (ITimer* timer : {m_readyTimer.Get(), m_alarmTimer.Get()}) {
    if (!timer) continue;
    timer->Stop();
    timer->SetOwner(nullptr);
  }
  m_alarms.RemoveAll();
}

HRESULT TRateMonitor::GetLastState(RateState* state) {
  if (!state) return E_POINTER;
  *state = m_data.m_state;
  return S_OK;
}

HRESULT TRateMonitor::GetNewState(RateState* state) {
  if (!state) return E_POINTER;
  *state = m_data.AverageToState(m_data.NewAverage(), m_data.m_state == RateStateLimited);
  return S_OK;
}

HRESULT TRateMonitor::GetLastAverage(int32_t* average, int32_t* since) {
  if (!average) return E_POINTER;
  *average = m_data.m_average;
  if (since) *since = m_data.ElapsedClamped();
  return S_OK;
}

HRESULT TRateMonitor::GetNewAverage(int32_t* average) {
  if (!average) return E_POINTER;
  *average = m_data.NewAverage();
  return S_OK;
}

HRESULT TRateMonitor::GetThresholds(int32_t* disconnect, int32_t* lower, int32_t* upper,
                                    int32_t* max) {
  if (!disconnect || !lower || !upper || !max) return E_POINTER;
  const bool limited = m_data.m_state == RateStateLimited;
  *disconnect = m_data.m_disconnectLevel;
  *lower = limited ? m_data.m_clearLevel : m_data.m_limitLevel;
  *upper = limited ? m_data.m_clearLevel : m_data.m_alertLevel;
  *max = m_data.m_maxAverage;
  return S_OK;
}

HRESULT TRateMonitor::IsPossibleToSend(int32_t count, int32_t* delay) {
  if (count < 1) return E_INVALIDARG;
  if (!delay) return E_POINTER;
  return m_data.PossibleToSend(count, delay);
}

HRESULT TRateMonitor::SetAlarm(IRateAlarmRequestor* requestor, int32_t low, int32_t high,
                               IUnknown* context) {
  if (!requestor) return E_POINTER;
  SAlarm* alarm = new SAlarm(requestor, low, high, context);
  if (!alarm) return E_OUTOFMEMORY;
  if (!m_alarms.AddHead(alarm)) {
    delete alarm;
    return E_OUTOFMEMORY;
  }
  // The average is already below the band, so the timer makes the alarm fire soon from OnTimer
  // rather than inside this call. An average already above the band gets a zero delay in
  // SetAlarmTimer and fires after the margin alone.
  if (m_data.NewAverage() < low) {
    if (m_alarmTimer) m_alarmTimer->Start(1, false);  // a running timer keeps its time
  } else {
    SetAlarmTimer();
  }
  return S_OK;
}

HRESULT TRateMonitor::CancelAlarms(IRateAlarmRequestor* requestor, IUnknown* context) {
  for (QUIB::POSITION pos = m_alarms.GetHeadPosition(); pos;) {
    QUIB::POSITION at = pos;
    SAlarm* alarm = m_alarms.GetNext(pos);
    // Both must match: a null context cancels only the alarms that were set with a null context.
    if (alarm->m_requestor == requestor && alarm->m_context.Get() == context) {
      m_alarms.RemoveAt(at);
    }
  }
  return S_OK;
}

HRESULT TRateMonitor::Init(SRateParams params) {
  if (!m_readyTimer && FAILED(ZoltCreateTimer(this, &m_readyTimer))) return E_FAIL;
  if (!m_alarmTimer && FAILED(ZoltCreateTimer(this, &m_alarmTimer))) return E_FAIL;
  if (!m_queue) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                          reinterpret_cast<void**>(&m_queue));
    if (FAILED(hr) || !m_queue || FAILED(m_queue->SetOwner(this))) return E_FAIL;
  }
  m_data.TakeLimits(params);
  m_data.TakeAverage(params);
  // Written directly rather than through SetState, so the first state is not announced to
  // listeners.
  m_data.m_state = m_data.AverageToState(m_data.m_average, params.limited != 0);
  m_readyTimer->Stop();
  if (m_data.m_state != RateStateClear) PlanReadyTimer();
  return S_OK;
}

HRESULT TRateMonitor::Term(bool keep) {
  if (keep || m_data.m_state == RateStateNone) return S_OK;
  if (m_readyTimer) m_readyTimer->Stop();
  SetState(RateStateNone);
  return S_OK;
}

HRESULT TRateMonitor::Update(SRateParams params, RateUpdateType kind, uint32_t requestId) {
  m_data.TakeLimits(params);
  // A reply always replaces the average. A notice does so only when it is lower: with 3000 stored,
  // 2500 is taken and 3500 ignored. An answer for a request counts only if no later send has been
  // registered. The limits are taken in every case.
  const bool take = kind == RateUpdateReply ||
                    (kind == RateUpdateNotice &&
                     static_cast<int32_t>(params.currentAverage) < m_data.m_average) ||
                    (kind == RateUpdateForRequest && requestId == m_lastRequestId);
  if (take) {
    m_data.m_average = static_cast<int32_t>(params.currentAverage);
    m_data.m_lastTime = QuibGetMilliseconds();
  }
  RecomputeState(m_data.m_average);
  if (m_readyTimer) m_readyTimer->Stop();
  if (m_data.m_state != RateStateClear) PlanReadyTimer();
  return S_OK;
}

HRESULT TRateMonitor::GetParameters(SRateParams* params) {
  if (!params) return E_POINTER;
  m_data.FillParameters(params);
  return S_OK;
}

HRESULT TRateMonitor::RegisterAttemptedSend(uint32_t requestId) {
  // A send tried while already limited leaves the average untouched.
  if (m_data.m_state == RateStateLimited) return S_FALSE;
  // The send is folded into the average before the alarms are checked, so they see what a further
  // send would now give.
  m_data.m_average = m_data.NewAverage();
  m_data.m_lastTime = QuibGetMilliseconds();
  CheckForAlarms();
  RecomputeState(m_data.m_average);
  if (m_readyTimer) m_readyTimer->Stop();
  if (m_data.m_state != RateStateClear) PlanReadyTimer();
  if (m_data.m_state == RateStateLimited) return S_FALSE;  // counted, but refused
  // A refused send keeps the previous id, so Update still matches the last send that was let
  // through.
  m_lastRequestId = requestId;
  return S_OK;
}

HRESULT TRateMonitor::OnTimer(ITimer* timer) {
  KVET::CComPtr<IRateMonitor> self(this);  // listeners may release the monitor
  if (timer == m_alarmTimer.Get()) {
    CheckForAlarms();
  } else if (timer == m_readyTimer.Get()) {
    // No send took place, so the predicted average decides the state but m_average stays as it
    // was.
    RecomputeState(m_data.NewAverage());
    if (m_data.m_state != RateStateClear) PlanReadyTimer();
  }
  return S_OK;
}

HRESULT TRateMonitor::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // Only this monitor's own state messages are posted through its queue.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

void TRateMonitor::SetState(RateState state) {
  if (state == m_data.m_state) return;
  m_data.m_state = state;
  ZoltPostRateState(m_queue.Get(), this, state);
}

void TRateMonitor::RecomputeState(int32_t average) {
  SetState(m_data.AverageToState(average, m_data.m_state == RateStateLimited));
}

void TRateMonitor::PlanReadyTimer() {
  if (!m_readyTimer) return;
  const int32_t target =
      m_data.m_state == RateStateLimited ? m_data.m_clearLevel : m_data.m_alertLevel;
  // The average is capped at the maximum, so a higher level is never passed and a timer would be
  // useless.
  if (target > m_data.m_maxAverage) return;
  // ComputeDelay gives the time at which the average equals the level, but the state needs it
  // above. With a window of 20, rounding lifts it to the next value 10 ms later, well within the
  // margin.
  m_readyTimer->Start(WithMargin(m_data.ComputeDelay(target)), false);
}

void TRateMonitor::SetAlarmTimer() {
  if (!m_alarmTimer) return;
  m_alarmTimer->Stop();
  bool any = false;
  int32_t lowest = 0;
  for (QUIB::POSITION pos = m_alarms.GetHeadPosition(); pos;) {
    SAlarm* alarm = m_alarms.GetNext(pos);
    // Without sends the average only climbs, so the lowest high end is the first to be passed.
    // Drops caused by a send are caught by RegisterAttemptedSend.
    if (!any || alarm->m_high < lowest) lowest = alarm->m_high;
    any = true;
  }
  if (!any || lowest >= m_data.m_maxAverage) return;
  m_alarmTimer->Start(WithMargin(m_data.ComputeDelay(lowest)), false);
}

void TRateMonitor::CheckForAlarms() {
  if (m_alarmTimer) m_alarmTimer->Stop();
  const int32_t average = m_data.NewAverage();
  // The alarms that fire are picked first: requestors set and cancel alarms from
  // inside OnAlarm, and each alarm fires at most once.
  QUIB::TTypedComPtrList<SAlarm*> fired;
  for (QUIB::POSITION pos = m_alarms.GetHeadPosition(); pos;) {
    SAlarm* alarm = m_alarms.GetNext(pos);
    if (average < alarm->m_low || average > alarm->m_high) fired.AddTail(alarm);
  }
  for (QUIB::POSITION pos = fired.GetHeadPosition(); pos;) {
    SAlarm* alarm = fired.GetNext(pos);
    QUIB::POSITION at = m_alarms.Find(alarm);
    if (!at) continue;  // cancelled by an earlier requestor's call
    // Removed before the call, because OnAlarm may change the list and make this position stale.
    m_alarms.RemoveAt(at);
    alarm->m_requestor->OnAlarm(this, average, alarm->m_context);
  }
  // Planned last, so that it covers the alarms left over as well as those set inside OnAlarm.
  SetAlarmTimer();
}

void TRateMonitor::NotifyStateChange(RateState state) {
  KVET::CComPtr<IRateMonitor> self(this);
  m_listeners.ForEach(
      [&](IRateMonitorListener* listener) { listener->OnStateChange(this, state); });
}

}  // namespace ZOLT
