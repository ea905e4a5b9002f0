#include "runtime/timer.h"

#include <time.h>

#include "runtime/ptr_map.h"
#include "runtime/typed_containers.h"

namespace QUIB {

// The running timers by id. The condition variable's mutex is the timer lock: it guards
// the map, every running timer's fields and the last id; the timer thread waits on it.
class TTimer::TMap : public TQuibAllocated {
 public:
  using TTimers = TTypedPtrMap<TPtrFromIntMap<unsigned>, unsigned, TTimer*>;

  TMap() : m_timers(10) { m_cond.Init(); }
  ~TMap() { m_cond.Term(); }

  TCondVar& Cond() { return m_cond; }
  TTimers& Timers() { return m_timers; }

 private:
  TCondVar m_cond;
  TTimers m_timers;
};

namespace {

TTimer::TMap* g_map = nullptr;
TThread* g_thread = nullptr;
bool g_terminating = false;
uint32_t g_lastId = 0;
uint32_t g_messageId = 0;

// Test pokes: the thread records the last poke it has fully served.
pthread_cond_t g_pokeServed;
uint32_t g_pokeRequested = 0;
uint32_t g_pokeSettled = 0;

// Due when now lies outside the half-open span [start, due) on the 32-bit circle.
bool IsDue(uint32_t now, uint32_t start, uint32_t due) {
  return now - start >= due - start;
}

void InitPokeCond() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_pokeServed, &attr);
  pthread_condattr_destroy(&attr);
}

}  // namespace

TTimer::TTimer() = default;

TTimer::~TTimer() { Stop(); }

void TTimer::ClearLocked(TTimer* timer) {
  timer->m_owner = nullptr;
  timer->m_id = 0;
  timer->m_start = 0;
  timer->m_interval = 0;
  timer->m_repeat = false;
}

bool TTimer::Start(int32_t ms, bool repeat) {
  void* owner = QuibGetMessageQueue();
  if (IsRunning() || !g_map || !owner) return false;
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  m_start = QuibGetMilliseconds();
  m_interval = ms > 0 ? static_cast<uint32_t>(ms) : 1;
  m_repeat = ms > 0 && repeat;
  m_owner = owner;
  if (++g_lastId == 0) g_lastId = 1;
  m_id = g_lastId;
  const bool added = g_map->Timers().SetAt(m_id, this) != nullptr;
  if (!added)
    ClearLocked(this);
  else if (g_thread)
    lock.Signal();
  else
    g_thread = QuibCreateThread(ThreadProc, nullptr);
  lock.Unlock();
  return added;
}

void TTimer::Stop() {
  if (!IsRunning() || !g_map) return;
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  g_map->Timers().RemoveKey(m_id);
  lock.Signal();
  ClearLocked(this);
  lock.Unlock();
}

void TTimer::StopTimersOf(void* queue) {
  if (!g_map || !queue) return;
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  TMap::TTimers& timers = g_map->Timers();
  {
    TMap::TTimers::TRehashGuard guard(timers);
    for (POSITION pos = timers.GetStartPosition(); pos;) {
      unsigned id;
      TTimer* timer;
      timers.GetNextAssoc(pos, id, timer);  // moves on before the removal
      if (timer->m_owner == queue) {
        timers.RemoveKey(id);
        ClearLocked(timer);
      }
    }
  }
  lock.Signal();
  lock.Unlock();
}

// One pass, under the timer lock: posts the due expiries and returns how long to wait
// (-1: no limit). *catchingUp tells that a timer is already due again.
int32_t TTimer::Pass(bool* catchingUp) {
  const uint32_t now = QuibGetMilliseconds();
  uint32_t next = now - 1;  // the farthest point ahead
  bool pending = false;
  bool overdue = false;  // a repeating timer still behind after one step
  TMap::TTimers& timers = g_map->Timers();
  for (POSITION pos = timers.GetStartPosition(); pos;) {
    unsigned id;
    TTimer* timer;
    timers.GetNextAssoc(pos, id, timer);
    if (timer->m_interval == 0) continue;
    uint32_t due = timer->m_start + timer->m_interval;
    if (IsDue(now, timer->m_start, due)) {
      QuibPostMessage(timer->m_owner, g_messageId,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(timer->m_id)), nullptr);
      if (!timer->m_repeat) {
        timer->m_interval = 0;
        continue;
      }
      timer->m_start += timer->m_interval;
      due = timer->m_start + timer->m_interval;
      overdue = overdue || IsDue(now, timer->m_start, due);
    }
    pending = true;
    if (due - now < next - now) next = due;
  }
  *catchingUp = false;
  if (!pending) return -1;
  const uint32_t now2 = QuibGetMilliseconds();
  *catchingUp = overdue || next - now <= now2 - now;
  return *catchingUp ? 1 : static_cast<int32_t>(next - now2);
}

int TTimer::ThreadProc(void*) {
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  while (!g_terminating) {
    const uint32_t poke = g_pokeRequested;
    bool catchingUp;
    const int32_t wait = Pass(&catchingUp);
    if (!catchingUp) {
      g_pokeSettled = poke;
      pthread_cond_broadcast(&g_pokeServed);
    }
    lock.Wait(wait);
  }
  lock.Unlock();
  return 0;
}

void TTimer::MessageProc(uint32_t id, void* p1, void*) {
  if (id != g_messageId || !g_map) return;
  const auto timerId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p1));
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  TTimer* timer = nullptr;
  if (!g_map->Timers().Lookup(timerId, timer)) timer = nullptr;
  if (timer && !timer->m_repeat) {
    g_map->Timers().RemoveKey(timerId);
    ClearLocked(timer);
  }
  lock.Unlock();
  if (timer && timer->m_callback) timer->m_callback->OnTimer(timer);
}

bool TTimer::Init() {
  g_map = new TMap;
  if (!g_map) return false;
  InitPokeCond();
  g_terminating = false;
  g_lastId = 0;
  g_pokeRequested = g_pokeSettled = 0;
  g_messageId = QuibRequestMessageId();
  if (g_messageId && QuibRegisterMessageCallback(g_messageId, MessageProc)) return true;
  Term();
  return false;
}

void TTimer::Term() {
  if (!g_map) return;
  TCondVar& lock = g_map->Cond();
  if (g_messageId) {
    lock.Lock();
    g_terminating = true;
    lock.Signal();
    lock.Unlock();
    QuibDestroyThread(g_thread, 1);
    g_thread = nullptr;
    g_terminating = false;
    QuibUnregisterMessageCallback(g_messageId);
    QuibReleaseMessageId(g_messageId);
    g_messageId = 0;
  }
  // Timers still running are marked stopped, so that their later Stop or destruction
  // touches nothing of the ended module.
  TMap::TTimers& timers = g_map->Timers();
  for (POSITION pos = timers.GetStartPosition(); pos;) ClearLocked(timers.GetNextValue(pos));
  delete g_map;
  g_map = nullptr;
  pthread_cond_destroy(&g_pokeServed);
}

}  // namespace QUIB

extern "C" void QuibTimerTestPoke(void) {
  using namespace QUIB;
  if (!g_map) return;
  TCondVar& lock = g_map->Cond();
  lock.Lock();
  if (g_thread) {
    const uint32_t ticket = ++g_pokeRequested;
    lock.Signal();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec deadline = TCondVar::Deadline(now, 5000);
    while (static_cast<int32_t>(g_pokeSettled - ticket) < 0) {
      if (pthread_cond_timedwait(&g_pokeServed, lock.Native(), &deadline) != 0) break;
    }
  }
  lock.Unlock();
}
