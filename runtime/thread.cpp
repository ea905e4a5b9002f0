/*
 * Wraps POSIX threads, mutexes, condition variables, thread-local keys and clocks, and adds a
 * re-entrant spin lock built on atomics. A TThread passes its function to the new thread in a heap
 * record and keeps the thread's id with a joined flag, which decides whether the id may still be
 * used. Time-outs and the millisecond counter read the monotonic clock, while the microsecond
 * functions and quib_ftime read the wall clock. The C functions at the end are thin covers over
 * these parts.
 */
#include "runtime/thread.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace QUIB {
namespace {

std::atomic<QuibMillisecondSource> g_millisecondSource{nullptr};

uint32_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum is made in 64 bits and then cut to 32, so 4294967 s and 296 ms gives 4294967296, which
  // becomes 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace

struct TThread::SPlatformThread : public TQuibAllocated {
  pthread_t id;
  // Once set, the id is dead: joining, detaching or signalling it again would be undefined.
  bool joined;
};

namespace {

// What a new thread runs, handed over to it (it frees the record).
struct SStartRecord : public TQuibAllocated {
  TThreadFunc fn;
  void* arg;
};

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  if (m_platform) {
    if (!m_platform->joined) pthread_detach(m_platform->id);
    delete m_platform;
  }
}

void* TThread::Start(void* record) {
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  auto* start = static_cast<SStartRecord*>(record);
  const TThreadFunc fn = start->fn;
  void* const arg = start->arg;
  // Freed before fn runs, so the record does not last as long as the thread.
  delete start;
  return reinterpret_cast<void*>(static_cast<intptr_t>(fn(arg)));
}

// The last argument is ignored and the thread runs at once. m_platform is never reset, so an
// object starts at most one thread, even after a join.
bool TThread::Create(TThreadFunc fn, void* arg, bool) {
  if (!fn || m_platform) return false;
  auto* platform = new SPlatformThread;
  auto* start = new SStartRecord;
  if (!platform || !start) {
    delete platform;
    delete start;
    return false;
  }
  start->fn = fn;
  start->arg = arg;
  platform->joined = false;
  // On failure no thread took the record, so it is freed here; on success it must not be touched
  // again.
  if (pthread_create(&platform->id, nullptr, &TThread::Start, start) != 0) {
    delete platform;
    delete start;
    return false;
  }
  m_platform = platform;
  return true;
}

bool TThread::Resume() { return false; }

// The exit code is written only by the call that performs the join; with no thread, or after an
// earlier join, the result is true and *exitCode keeps its old value.
bool TThread::WaitForExit(int* exitCode) {
  if (!m_platform) return true;
  if (m_platform->joined) return true;
  void* result = nullptr;
  if (pthread_join(m_platform->id, &result) != 0) return false;
  m_platform->joined = true;
  if (exitCode) *exitCode = static_cast<int>(reinterpret_cast<intptr_t>(result));
  return true;
}

TThreadId TThread::GetId() const {
  return m_platform ? static_cast<TThreadId>(m_platform->id) : 0;
}

bool TThread::Signal(int signal) {
  return m_platform && !m_platform->joined && pthread_kill(m_platform->id, signal) == 0;
}

TThreadId TThread::GetCurrentId() { return static_cast<TThreadId>(pthread_self()); }

// Zero returns at once without giving up the processor. Otherwise select with no descriptors
// serves as the timer: 2500 ms becomes 2 s and 500000 us.
void TThread::Sleep(uint32_t ms) {
  if (ms == 0) return;
  struct timeval timeout;
  timeout.tv_sec = ms / 1000;
  timeout.tv_usec = (ms % 1000) * 1000;
  select(0, nullptr, nullptr, nullptr, &timeout);
}

void TCritSec::Init() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void TCritSec::Term() { pthread_mutex_destroy(&m_mutex); }
void TCritSec::Lock() { pthread_mutex_lock(&m_mutex); }
void TCritSec::Unlock() { pthread_mutex_unlock(&m_mutex); }

// Init and Term are not virtual: called through a TCritSec pointer they would handle the mutex
// alone.
void TCondVar::Init() {
  TCritSec::Init();
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock read in Wait, or the absolute deadlines would be measured on a different
  // time scale.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
}

void TCondVar::Term() {
  pthread_cond_destroy(&m_cond);
  TCritSec::Term();
}

struct timespec TCondVar::Deadline(const struct timespec& now, int32_t ms) {
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + ms / 1000;
  // Now is cut to whole microseconds. With now at 10 s 700000999 ns and ms 1500, this gives
  // 1200000000, which carries to 12 s 200000000 ns. The sum stays below 2000000000, so it fits a
  // 32-bit long.
  long nanos = (now.tv_nsec / 1000) * 1000 + static_cast<long>(ms % 1000) * 1000000L;
  if (nanos >= 1000000000L) {
    deadline.tv_sec += nanos / 1000000000L;
    nanos %= 1000000000L;
  }
  deadline.tv_nsec = nanos;
  return deadline;
}

// Hold the mutex exactly once, as the wait undoes only one level of a recursive lock. Wake-ups can
// be spurious, so callers recheck their condition after a true result.
bool TCondVar::Wait(int32_t ms) {
  if (ms < 0) return pthread_cond_wait(&m_cond, Native()) == 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const struct timespec deadline = Deadline(now, ms);
  return pthread_cond_timedwait(&m_cond, Native(), &deadline) == 0;
}

void TCondVar::Signal() { pthread_cond_signal(&m_cond); }

int32_t TSpinLockRE::Lock() {
  const TThreadId self = TThread::GetCurrentId();
  // Only the thread itself ever stores its own id here, so a match proves it already holds the
  // lock and may skip the spin.
  if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) != self) {
    while (QuibAtomicTestAndSet(&m_lock) != 0) TThread::Sleep(0);
    __atomic_store_n(&m_owner, self, __ATOMIC_RELEASE);
  }
  return ++m_count;
}

int32_t TSpinLockRE::Unlock() {
  if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) != TThread::GetCurrentId()) return m_count;
  // The count is read before the release: afterwards it belongs to the next owner.
  const int32_t remaining = --m_count;
  if (remaining == 0) {
    // The owner is cleared while m_lock is still taken; done afterwards, it could wipe out the id
    // the next owner has just stored.
    __atomic_store_n(&m_owner, TThreadId{0}, __ATOMIC_RELEASE);
    QuibAtomicDecrement(&m_lock);
  }
  return remaining;
}

double quib_ftime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}

bool ThreadInit() { return true; }
void ThreadTerm() {}

}  // namespace QUIB

extern "C" {

uint32_t QuibGetMilliseconds(void) {
  // Loaded once, so a source removed between the test and the call cannot lead to a null call.
  QuibMillisecondSource source = QUIB::g_millisecondSource.load();
  return source ? source() : QUIB::MonotonicMilliseconds();
}

void QuibSetMillisecondSource(QuibMillisecondSource source) {
  QUIB::g_millisecondSource.store(source);
}

int64_t QuibGetMicroseconds64(void) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Wraps about every 71.6 minutes.
uint32_t QuibGetMicroseconds(void) { return static_cast<uint32_t>(QuibGetMicroseconds64()); }

int32_t QuibTlsRequestKey(void) {
  pthread_key_t key;
  // No destructor is registered, so values left in a slot are not freed when a thread ends.
  if (pthread_key_create(&key, nullptr) != 0) return -1;
  return static_cast<int32_t>(key);
}

void QuibTlsReleaseKey(int32_t key) {
  // Negative keys are ignored, so the -1 of a failed request can be passed to these functions.
  if (key >= 0) pthread_key_delete(static_cast<pthread_key_t>(key));
}

void* QuibTlsGetValue(int32_t key) {
  return key >= 0 ? pthread_getspecific(static_cast<pthread_key_t>(key)) : nullptr;
}

int QuibTlsSetValue(int32_t key, void* value) {
  return key >= 0 && pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

QUIB::TThread* QuibCreateThread(QUIB::TThreadFunc fn, void* arg) {
  auto* thread = new QUIB::TThread;
  if (!thread) return nullptr;
  if (!thread->Create(fn, arg, false)) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// Without wait a running thread is detached by the destructor and carries on, its exit code lost.
void QuibDestroyThread(QUIB::TThread* thread, int wait) {
  if (!thread) return;
  if (wait) thread->WaitForExit(nullptr);
  delete thread;
}

int QuibSignalThread(QUIB::TThread* thread, int signal) {
  return thread && thread->Signal(signal);
}

}  // extern "C"
