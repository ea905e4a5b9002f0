/*
 * Puts a virtual clock and hand-driven timers in place of the runtime's millisecond source and
 * timer class. Constructing TManualTimers installs both, and timers then created through the
 * factory stay in one shared list until they are destroyed. Advance takes the earliest due timer
 * from that list, moves the clock to its due time, fires it and dispatches messages, and repeats
 * until the target time. The clock and the list are file-wide and have no lock, so timers and
 * clock belong on one thread.
 */
#include "tests/support/manual_timer.h"

#include <algorithm>
#include <vector>

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/message_queue.h"
#include "runtime/thread.h"

namespace ZoltTest {
namespace {

class TManualTimer;

// The virtual clock: base + elapsed, wrapping like the real one.
uint32_t g_base = 0;
// Kept in 64 bits so that due times still compare correctly when the reported 32-bit time wraps:
// base 0xFFFFFFF0 plus 32 ms elapsed reads as 0x10.
uint64_t g_elapsed = 0;
uint64_t g_sequence = 0;
std::vector<TManualTimer*> g_timers;

uint32_t FakeMilliseconds() { return g_base + static_cast<uint32_t>(g_elapsed); }

class TManualTimer : public ITimer {
 public:
  TManualTimer() { g_timers.push_back(this); }
  virtual ~TManualTimer() { g_timers.erase(std::find(g_timers.begin(), g_timers.end(), this)); }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ITimer)) return E_NOINTERFACE;
    *out = static_cast<ITimer*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_count; }
  uint32_t Release() override {
    uint32_t count = --m_count;
    if (count == 0) delete this;
    return count;
  }

  HRESULT SetOwner(ITimerOwner* owner) override {
    // A plain pointer with no reference taken, so the owner must outlive the timer's firing or be
    // cleared with a null owner.
    m_owner = owner;
    return S_OK;
  }
  // The runtime's rule: an interval of 0 or less fires once, after 1 ms.
  HRESULT Start(int32_t milliseconds, bool repeat) override {
    if (m_running) return E_UNEXPECTED;
    m_interval = milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 1;
    m_repeat = milliseconds > 0 && repeat;
    Arm();
    m_running = true;
    return S_OK;
  }
  HRESULT Stop() override {
    if (!m_running) return S_FALSE;
    m_running = false;
    return S_OK;
  }

  bool IsDueBy(uint64_t time) const { return m_running && m_due <= time; }
  // Timers due at the same moment fire in the order they were armed, which keeps runs repeatable.
  bool Before(const TManualTimer* other) const {
    return m_due != other->m_due ? m_due < other->m_due : m_sequence < other->m_sequence;
  }
  uint64_t Due() const { return m_due; }
  bool IsRunning() const { return m_running; }

  void Fire() {
    // The state is settled before the callback, so OnTimer may stop a repeating timer or start a
    // one-shot again without being overruled afterwards.
    if (m_repeat) {
      Arm();
    } else {
      m_running = false;
    }
    if (!m_owner) return;
    AddRef();  // the owner may release the timer
    m_owner->OnTimer(this);
    Release();
  }

 private:
  void Arm() {
    // Advance sets the clock to the due time before firing, so repeats do not drift: an interval
    // of 30 advanced by 100 fires at 30, 60 and 90.
    m_due = g_elapsed + m_interval;
    m_sequence = ++g_sequence;
  }

  uint32_t m_count = 0;
  ITimerOwner* m_owner = nullptr;
  bool m_running = false;
  bool m_repeat = false;
  uint32_t m_interval = 1;
  uint64_t m_due = 0;
  uint64_t m_sequence = 0;
};

class TManualTimerFactory : public IClassFactory {
 public:
  virtual ~TManualTimerFactory() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_count; }
  uint32_t Release() override {
    uint32_t count = --m_count;
    if (count == 0) delete this;
    return count;
  }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* timer = new TManualTimer();
    // The count starts at 0; this temporary reference makes the Release below delete the timer if
    // the interface is refused.
    timer->AddRef();
    HRESULT hr = timer->QueryInterface(iid, out);
    timer->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }

 private:
  uint32_t m_count = 0;
};

// The running timer due first by time, or null.
TManualTimer* NextDue(uint64_t time) {
  TManualTimer* next = nullptr;
  for (TManualTimer* timer : g_timers) {
    if (timer->IsDueBy(time) && (!next || timer->Before(next))) next = timer;
  }
  return next;
}

}  // namespace

TManualTimers::TManualTimers(uint32_t start) {
  g_base = start;
  g_elapsed = 0;
  QuibSetMillisecondSource(FakeMilliseconds);
  auto* factory = new TManualTimerFactory();
  factory->AddRef();
  m_registered = DwemRegisterClassObject(CLSID_Timer, factory);
  factory->Release();
}

TManualTimers::~TManualTimers() {
  DwemUnregisterClassObject(CLSID_Timer);
  QuibSetMillisecondSource(nullptr);
}

uint32_t TManualTimers::Now() const { return FakeMilliseconds(); }

uint64_t TManualTimers::Elapsed() const { return g_elapsed; }

void TManualTimers::Advance(uint32_t ms) {
  const uint64_t target = g_elapsed + ms;
  // Messages already queued run first, at the old time, since their handlers may start or stop
  // timers that matter to the search below.
  DispatchAll();
  // The list is searched afresh after each firing because callbacks can add, stop or destroy
  // timers. One due exactly at the target still fires.
  while (TManualTimer* timer = NextDue(target)) {
    g_elapsed = timer->Due();
    timer->Fire();
    DispatchAll();
  }
  g_elapsed = target;
  DispatchAll();
}

int TManualTimers::RunningCount() const {
  return static_cast<int>(
      std::count_if(g_timers.begin(), g_timers.end(), [](TManualTimer* t) { return t->IsRunning(); }));
}

int TManualTimers::LiveCount() const { return static_cast<int>(g_timers.size()); }

void TManualTimers::DispatchAll() { QuibDispatchMessages(-1); }

}  // namespace ZoltTest
