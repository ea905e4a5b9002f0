/*
 * Tracks when each registered task was last active and reports a task to the owner once it has
 * been silent for its time-out. Tasks sit in a map from the task pointer to its TTaskInfo, and a
 * single one-shot timer is planned for the earliest due time. When it fires, OnTimer runs
 * CheckActivity, which reports the due tasks and plans again. m_plannedInterval keeps the interval
 * the timer was last started with, so adding or waking a task restarts it only when that could
 * matter.
 */
#include "core/net/activity_monitor.h"

#include "core/component/object_map.h"
#include "core/net/timer.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TActivityMonitor)

namespace {
constexpr int32_t kNoInterval = 0x7FFFFFFF;
}  // namespace

HRESULT TActivityMonitor::FinalConstruct() { return ZoltCreateTimer(this, &m_timer); }

void TActivityMonitor::FinalRelease() {
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
  }
  m_tasks.RemoveAll();
}

// The owner is kept as a plain pointer, so it has to pass null here before it goes away; that
// drops the tasks too.
HRESULT TActivityMonitor::SetOwner(IActivityMonitorOwner* owner) {
  m_owner = owner;
  return owner ? S_OK : RemoveAllTasks();
}

HRESULT TActivityMonitor::SetConfiguration(int32_t defaultTimeout) {
  if (!m_tasks.IsEmpty() || defaultTimeout < 1) return E_UNEXPECTED;
  m_defaultTimeout = defaultTimeout;
  return S_OK;
}

HRESULT TActivityMonitor::GetConfiguration(int32_t* defaultTimeout) {
  if (!defaultTimeout) return E_POINTER;
  *defaultTimeout = m_defaultTimeout;
  return S_OK;
}

HRESULT TActivityMonitor::AddTask(IUnknown* task, int32_t timeout) {
  if (!task) return E_POINTER;
  // Adding a known task again leaves its time-out and last activity as they were.
  if (Find(task)) return S_FALSE;
  if (timeout < 1) {
    if (m_defaultTimeout < 1) return E_UNEXPECTED;
    timeout = m_defaultTimeout;
  }
  KVET::CComPtr<TTaskInfo> info = new TTaskInfo(task, timeout, QuibGetMilliseconds());
  if (!info) return E_OUTOFMEMORY;
  const bool wasEmpty = m_tasks.IsEmpty();
  if (!m_tasks.SetAt(task, info)) return E_OUTOFMEMORY;
  // A new task is due only after its whole time-out, so one at or above the planned interval can
  // wait for the running timer: with 5000 planned, 6000 changes nothing and 3000 replans.
  if (wasEmpty || timeout < m_plannedInterval) return RestartTimer();
  return S_OK;
}

HRESULT TActivityMonitor::RemoveTask(IUnknown* task) {
  if (!m_tasks.RemoveKey(task)) return S_FALSE;
  if (m_tasks.IsEmpty()) StopTimer();
  return S_OK;
}

HRESULT TActivityMonitor::RemoveAllTasks() {
  m_tasks.RemoveAll();
  StopTimer();
  return S_OK;
}

HRESULT TActivityMonitor::GetIdleTimeout(IUnknown* task, int32_t* timeout) {
  if (!timeout) return E_POINTER;
  TTaskInfo* info = Find(task);
  if (!info) return E_FAIL;
  *timeout = info->m_timeout;
  return S_OK;
}

HRESULT TActivityMonitor::ReportActivity(IUnknown* task) {
  TTaskInfo* info = Find(task);
  if (!info) return E_FAIL;
  // The timer is not moved: if it now fires too early, CheckActivity finds nothing due and plans
  // again.
  info->m_lastActivity = QuibGetMilliseconds();
  if (info->m_idle) {
    info->m_idle = false;
    if (info->m_timeout < m_plannedInterval) RestartTimer();
  }
  return S_OK;
}

HRESULT TActivityMonitor::GetIdleTime(IUnknown* task, int32_t* idle) {
  if (!idle) return E_POINTER;
  TTaskInfo* info = Find(task);
  if (!info) return E_FAIL;
  uint32_t time = info->IdleTime(QuibGetMilliseconds());
  *idle = time > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(time);
  return S_OK;
}

HRESULT TActivityMonitor::OnTimer(ITimer* /*timer*/) {
  CheckActivity();
  return S_OK;
}

TActivityMonitor::TTaskInfo* TActivityMonitor::Find(IUnknown* task) {
  QUIB::POSITION pos = m_tasks.Lookup(task);
  return pos ? TTaskMap::GetValueAt(pos) : nullptr;
}

void TActivityMonitor::StopTimer() {
  if (m_timer) m_timer->Stop();
  m_plannedInterval = kNoInterval;
}

HRESULT TActivityMonitor::RestartTimer() {
  StopTimer();
  const uint32_t now = QuibGetMilliseconds();
  // One above the largest time-out, so that "no task waiting" differs from a real interval of
  // 0x7FFFFFFF.
  int64_t interval = kNoInterval + int64_t{1};
  for (QUIB::POSITION pos = m_tasks.GetStartPosition(); pos;) {
    TTaskInfo* info = m_tasks.GetNextValue(pos);
    if (info->m_idle) continue;
    // A task already due (its check is still to come) is checked as soon as possible.
    int64_t remainder = int64_t{info->m_timeout} - info->IdleTime(now);
    if (remainder < 1) remainder = 1;
    if (remainder < interval) interval = remainder;
  }
  if (interval > kNoInterval || !m_timer) return S_FALSE;
  HRESULT hr = m_timer->Start(static_cast<int32_t>(interval), false);
  if (FAILED(hr)) return hr;
  m_plannedInterval = static_cast<int32_t>(interval);
  return S_OK;
}

void TActivityMonitor::CheckActivity() {
  KVET::CComPtr<IActivityMonitor> self(this);  // the owner may release the monitor
  m_plannedInterval = kNoInterval;             // the one-shot timer has run out
  // The tasks are taken first: the owner may add or remove tasks from OnIdle.
  QUIB::TTypedComPtrList<TTaskInfo*> due;
  const uint32_t now = QuibGetMilliseconds();
  for (QUIB::POSITION pos = m_tasks.GetStartPosition(); pos;) {
    TTaskInfo* info = m_tasks.GetNextValue(pos);
    if (!info->m_idle && info->IdleTime(now) >= static_cast<uint32_t>(info->m_timeout)) {
      due.AddTail(info);
    }
  }
  for (QUIB::POSITION pos = due.GetHeadPosition(); pos;) {
    TTaskInfo* info = due.GetNext(pos);
    // Comparing the info also catches a task that an earlier OnIdle removed and added again, which
    // has a fresh TTaskInfo.
    if (Find(info->m_task) != info || info->m_idle) continue;  // removed meanwhile
    // Set before the call, so that a ReportActivity made from OnIdle clears it and the clearing
    // stands.
    info->m_idle = true;
    if (m_owner) m_owner->OnIdle(this, info->m_task);
  }
  RestartTimer();
}

}  // namespace ZOLT
