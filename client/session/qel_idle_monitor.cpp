/*
 * Decides when a thread's user counts as idle and tells the thread's sessions about it. Sessions
 * on one message queue share a TQelIdleMonitorImpl, found through a locked global registry, while
 * each session has its own TQelIdleMonitor that forwards property calls to it. A timer or a
 * property write leads to CheckMode, which measures inactivity, switches the mode if needed and
 * restarts the timer. A switch calls the sessions in two rounds, before and after; values written
 * during the first round are held back until it ends and can revoke the switch.
 */
#include "client/session/qel_idle_monitor.h"

#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/message_queue.h"
#include "runtime/thread.h"

namespace QELOS {

namespace {

// The registry: each thread's implementation by message queue (no references held).
struct SIdleEntry {
  void* queue;
  TQelIdleMonitorImpl* impl;
};
// Must be re-entrant: Create holds it while Install locks it again on the same thread.
QUIB::TSpinLockRE g_registryLock;  // zero-filled: unlocked
SIdleEntry* g_registry = nullptr;
int32_t g_registryCount = 0;

// The caller must hold g_registryLock. The pointer is returned without a new reference, so Create
// calls AddRef before it unlocks.
TQelIdleMonitorImpl* FindLocked(void* queue) {
  for (int32_t i = 0; i < g_registryCount; ++i)
    if (g_registry[i].queue == queue) return g_registry[i].impl;
  return nullptr;
}

constexpr int32_t kIdlePollMs = 500;
// 2147482 seconds are 2147482000 ms, which still fits int32_t (at most 2147483647).
constexpr uint32_t kLongestTimerSeconds = 2147482;

HRESULT PutUi4(VARIANT* out, uint32_t value) {
  out->vt = VT_UI4;
  out->ulVal = value;
  return S_OK;
}

}  // namespace

// Implementation.

TQelIdleMonitorImpl::TQelIdleMonitorImpl() {
  // Starting from the current counter makes the first Now call add only the time since
  // construction. Construction itself counts as the last activity.
  m_clock32 = QuibGetMilliseconds();
  m_lastActivity = m_idleAt = m_clock64;
}

TQelIdleMonitorImpl::~TQelIdleMonitorImpl() {
  // Leaves the registry first, so a look-up can no longer find this object during the rest of the
  // teardown. The timer's owner is cleared because the timer may outlive this object.
  Unregister();
  QuibMemFree(m_clients);
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
  }
}

HRESULT TQelIdleMonitorImpl::Create(TQelSession* session, TQelIdleMonitorImpl** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  void* queue = QuibGetMessageQueue();
  // Held from the look-up until the session is added, so two creations cannot both miss the entry
  // and install twice for one queue.
  g_registryLock.Lock();
  TQelIdleMonitorImpl* impl = FindLocked(queue);
  HRESULT hr = S_OK;
  if (impl) {
    impl->AddRef();
  } else {
    impl = TQelIdleMonitorImplPS::New();
    // Install runs only after Init succeeded, so an implementation without its needed timer is not
    // registered.
    hr = impl ? impl->Init() : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = impl->Install();
  }
  if (SUCCEEDED(hr)) hr = impl->AddClient(session);
  g_registryLock.Unlock();
  if (FAILED(hr)) {
    if (impl) impl->Release();
    return hr;
  }
  *out = impl;
  return S_OK;
}

HRESULT TQelIdleMonitorImpl::Install() {
  void* queue = QuibGetMessageQueue();
  if (!queue) return E_UNEXPECTED;
  g_registryLock.Lock();
  HRESULT hr = S_OK;
  // One implementation per queue, and one queue per implementation: either kind of second
  // installation fails with E_FAIL.
  if (m_queue || FindLocked(queue)) {
    hr = E_FAIL;
  } else {
    void* grown = QuibMemRealloc(g_registry, sizeof(SIdleEntry) * static_cast<size_t>(g_registryCount + 1));
    if (!grown) {
      hr = E_OUTOFMEMORY;
    } else {
      // The global pointer changes only after the allocation succeeded, so a failed growth keeps
      // the old entries.
      g_registry = static_cast<SIdleEntry*>(grown);
      g_registry[g_registryCount++] = {queue, this};
      m_queue = queue;
    }
  }
  g_registryLock.Unlock();
  return hr;
}

void TQelIdleMonitorImpl::Unregister() {
  if (!m_queue) return;
  g_registryLock.Lock();
  for (int32_t i = 0; i < g_registryCount; ++i) {
    if (g_registry[i].impl != this) continue;
    // The last entry fills the gap, as order has no meaning here: removing A from A, B, C leaves
    // C, B.
    g_registry[i] = g_registry[--g_registryCount];
    break;
  }
  if (g_registryCount == 0) {
    QuibMemFree(g_registry);
    g_registry = nullptr;
  }
  g_registryLock.Unlock();
  m_queue = nullptr;
}

HRESULT TQelIdleMonitorImpl::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_ITimerOwner) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<ITimerOwner*>(this);
  return S_OK;
}

int64_t TQelIdleMonitorImpl::Now() {
  uint32_t now = QuibGetMilliseconds();
  // Unsigned subtraction gives the right step even when the 32-bit counter wraps: from 0xFFFFFFF0
  // to 0x10 is 32 ms. This holds as long as calls are less than 2^32 ms (about 49.7 days) apart.
  m_clock64 += static_cast<uint32_t>(now - m_clock32);
  m_clock32 = now;
  return m_clock64;
}

HRESULT TQelIdleMonitorImpl::Init() { return IsPollingRequired() ? SetupTimer() : S_OK; }

HRESULT TQelIdleMonitorImpl::SetupTimer() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, m_timer.OutVoid());
  if (FAILED(hr)) return hr;
  if (!m_timer) return E_OUTOFMEMORY;
  m_timer->SetOwner(this);
  return RestartTimer();
}

HRESULT TQelIdleMonitorImpl::RestartTimer() {
  if (!m_timer) return E_UNEXPECTED;
  // While idle, a short fixed interval is used to notice returning activity; otherwise one wait up
  // to the expected idle moment is enough.
  if (m_idle) return m_timer->Start(kIdlePollMs, false);
  uint32_t untilIdle = CalculateSecondsUntilIdleState();
  // A longer wait starts no timer, because its milliseconds might not fit int32_t.
  if (untilIdle > kLongestTimerSeconds) return S_OK;
  int32_t ms = static_cast<int32_t>(untilIdle * 1000);
  return m_timer->Start(ms < 1 ? 1 : ms, false);
}

HRESULT TQelIdleMonitorImpl::OnTimer(ITimer* timer) {
  if (!timer) return E_POINTER;
  CheckMode();
  return S_OK;
}

HRESULT TQelIdleMonitorImpl::AddClient(TQelSession* session) {
  for (int32_t i = 0; i < m_clientCount; ++i) {
    // Reuses a slot emptied by RemoveClient before growing the list. Sessions are stored without a
    // reference, so they must be removed before they go away.
    if (m_clients[i]) continue;
    m_clients[i] = session;
    return S_OK;
  }
  void* grown = QuibMemRealloc(m_clients, sizeof(TQelSession*) * static_cast<size_t>(m_clientCount + 1));
  if (!grown) return E_OUTOFMEMORY;
  m_clients = static_cast<TQelSession**>(grown);
  m_clients[m_clientCount++] = session;
  return S_OK;
}

HRESULT TQelIdleMonitorImpl::RemoveClient(TQelSession* session) {
  for (int32_t i = 0; i < m_clientCount; ++i) {
    // Null marks a free slot and is therefore refused as a session. The slot is emptied and not
    // closed up, so a session removed during a callback does not shift the others under
    // FireCallbacks.
    if (!session || m_clients[i] != session) continue;
    m_clients[i] = nullptr;
    return S_OK;
  }
  return E_INVALIDARG;
}

// Takes the smaller of the platform's inactivity and the time since the last recorded activity,
// then lets m_idleAt postpone the idle moment but not advance it. With a threshold of 600, 100
// seconds reported and activity recorded 40 seconds ago, inactivity is 40 and 560 seconds remain;
// an m_idleAt 700 seconds ahead raises that to 700.
HRESULT TQelIdleMonitorImpl::CalculateIdleTimerValues(uint32_t* inactive, uint32_t* untilIdle) {
  const int64_t now = Now();
  uint64_t seconds = GetSecondsOfInactivityPS();
  const uint64_t since = static_cast<uint64_t>(now - m_lastActivity);
  if (since < seconds * 1000) seconds = since / 1000;
  uint64_t until = m_threshold > seconds ? m_threshold - seconds : 0;
  const int64_t ahead = m_idleAt - now;
  if (ahead > static_cast<int64_t>(until * 1000)) until = static_cast<uint64_t>(ahead) / 1000;
  if (inactive) *inactive = seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
  if (untilIdle) *untilIdle = until > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(until);
  return S_OK;
}

uint32_t TQelIdleMonitorImpl::CalculateSecondsOfInactivity() {
  uint32_t inactive = 0;
  CalculateIdleTimerValues(&inactive, nullptr);
  return inactive;
}

uint32_t TQelIdleMonitorImpl::CalculateSecondsUntilIdleState() {
  uint32_t untilIdle = 0;
  CalculateIdleTimerValues(nullptr, &untilIdle);
  return untilIdle;
}

void TQelIdleMonitorImpl::CheckMode() {
  if (m_timer) m_timer->Stop();
  uint32_t inactive = 0, untilIdle = 0;
  CalculateIdleTimerValues(&inactive, &untilIdle);
  CheckModeImpl(inactive, untilIdle);
  // Restarted after the mode check, so the interval fits the mode now in force.
  if (m_timer) RestartTimer();
}

// Leaving idle depends on inactivity alone, entering it on the remaining time, which also respects
// a postponed idle moment.
void TQelIdleMonitorImpl::CheckModeImpl(uint32_t inactive, uint32_t untilIdle) {
  if (m_idle && inactive < m_threshold)
    ApplyModeChange(0);
  else if (!m_idle && untilIdle == 0)
    ApplyModeChange(inactive > INT32_MAX ? INT32_MAX : static_cast<int32_t>(inactive));
}

// A positive value means idle for that many seconds, and 0 means active. m_idle changes before the
// first round of callbacks, so a session reading the Idle property there sees the new mode.
void TQelIdleMonitorImpl::ApplyModeChange(int32_t seconds) {
  const bool idle = seconds > 0;
  if (idle == m_idle) return;
  const bool before = m_idle;
  m_idle = idle;
  FireCallbacks(seconds, false);
  ApplyPutProperties();
  if (idle && CalculateSecondsUntilIdleState() > 0) {
    // A value set by a callback put the idle moment off: the change is revoked.
    m_idle = false;
    FireCallbacks(0, false);
    ApplyPutProperties();
    seconds = 0;
  }
  // Skipped after a revoked change, when the mode is back where it began. For example, a session
  // that writes 60 to SecondsUntilIdle in the first round gets a second call with 0 and no final
  // one.
  if (m_idle != before) FireCallbacks(seconds, true);
}

void TQelIdleMonitorImpl::FireCallbacks(int32_t seconds, bool after) {
  // A round started from inside a callback does nothing, so rounds do not nest.
  if (m_inBefore || m_inAfter) return;
  (after ? m_inAfter : m_inBefore) = true;
  AddRef();  // a callback may release the last session of the thread
  for (int32_t i = 0; i < m_clientCount; ++i) {
    // The list and its count are read again on each pass, because a callback may add or remove
    // sessions.
    TQelSession* client = m_clients[i];
    if (!client) continue;
    if (after)
      client->OnIdleStateChanged(seconds);
    else
      client->OnIdleStateChange(seconds);
  }
  m_inBefore = m_inAfter = false;
  Release();
}

void TQelIdleMonitorImpl::ApplyPutProperties() {
  if (m_hasPendingThreshold) m_threshold = m_pendingThreshold;
  if (m_hasPendingActivity) m_lastActivity = m_pendingActivity;
  if (m_hasPendingIdleAt) m_idleAt = m_pendingIdleAt;
  m_hasPendingThreshold = m_hasPendingActivity = m_hasPendingIdleAt = false;
}

// Overwrites out without freeing its old content; TQelIdleMonitor::get_Property clears it first.
HRESULT TQelIdleMonitorImpl::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  switch (id) {
    case QelIdleMonitorProp_Threshold:
      return PutUi4(out, m_threshold);
    case QelIdleMonitorProp_InactivityTime:
      return PutUi4(out, CalculateSecondsOfInactivity());
    case QelIdleMonitorProp_UserActivity:
      PutUi4(out, 0);
      return E_NOTIMPL;
    case QelIdleMonitorProp_SecondsUntilIdle:
      return PutUi4(out, CalculateSecondsUntilIdleState());
    case QelIdleMonitorProp_Idle:
      out->vt = VT_BOOL;
      out->boolVal = m_idle ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelIdleMonitorImpl::put_Property(int32_t id, const VARIANT& value) {
  // The second round reports a finished change, so writes are refused while it runs.
  if (m_inAfter) return E_UNEXPECTED;
  VARIANT number;
  DwemVarInit(&number);
  HRESULT hr = DwemVarChangeType(&number, &value, VT_UI4);
  if (FAILED(hr)) return hr;
  const uint32_t n = number.ulVal;
  const int64_t now = Now();
  hr = S_OK;
  switch (id) {
    case QelIdleMonitorProp_Threshold:
      m_pendingThreshold = n;
      m_hasPendingThreshold = true;
      break;
    case QelIdleMonitorProp_InactivityTime:
    case QelIdleMonitorProp_UserActivity:
      if (n != 0) {
        hr = E_INVALIDARG;
        break;
      }
      // While active, new activity can only move the idle moment further away. The running timer
      // may stay as it is: if it fires early, CheckMode computes the remaining wait again.
      if (!m_idle) {
        m_lastActivity = now;
        return S_OK;
      }
      m_pendingActivity = now;
      m_hasPendingActivity = true;
      break;
    case QelIdleMonitorProp_SecondsUntilIdle:
      // Widened before multiplying, since n * 1000 overflows 32 bits from 4294968 seconds on.
      m_pendingIdleAt = now + static_cast<int64_t>(n) * 1000;
      m_hasPendingIdleAt = true;
      break;
    default:
      hr = E_INVALIDARG;
      break;
  }
  // Inside the first round the value stays pending, and ApplyModeChange applies it when the round
  // is over, so all sessions in that round see the same settings.
  if (!m_inBefore) {
    ApplyPutProperties();
    CheckMode();
  }
  return hr;
}

// The per-session monitor.

HRESULT TQelIdleMonitor::Create(TQelSession* session, TQelIdleMonitor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelIdleMonitor* monitor = new TQelIdleMonitor();
  if (!monitor) return E_OUTOFMEMORY;
  HRESULT hr = TQelIdleMonitorImpl::Create(session, monitor->m_impl.Out());
  if (FAILED(hr)) {
    monitor->Release();
    return hr;
  }
  // Set only after the session was added to the implementation, so the destructor does not try to
  // remove one that was not.
  monitor->m_session = session;
  *out = monitor;
  return S_OK;
}

TQelIdleMonitor::~TQelIdleMonitor() {
  // Runs before the m_impl member is destroyed, so the implementation is still there to drop the
  // session.
  if (m_impl && m_session) m_impl->RemoveClient(m_session);
}

HRESULT TQelIdleMonitor::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

HRESULT TQelIdleMonitor::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  // The implementation writes type and value directly, so old content must be freed here; out has
  // to be an initialised VARIANT.
  DwemVarClear(out);
  return m_impl ? m_impl->get_Property(id, out) : E_UNEXPECTED;
}

HRESULT TQelIdleMonitor::put_Property(int32_t id, const VARIANT& value) {
  return m_impl ? m_impl->put_Property(id, value) : E_UNEXPECTED;
}

}  // namespace QELOS
