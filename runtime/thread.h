// Threads, locks, thread-local keys and clocks of the runtime.
// All of it may be used from any thread, before the runtime's start-up too.
#ifndef RUNTIME_THREAD_H
#define RUNTIME_THREAD_H

#include <pthread.h>

#include "runtime/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of a monotonic clock in wrapping unsigned 32-bit arithmetic (about
 * 49.7 days a turn): callers compare differences modulo 2^32. */
QUIB_API uint32_t QuibGetMilliseconds(void);
/* Wall-clock microseconds since 1970, and the low 32 bits of the same value. */
QUIB_API int64_t QuibGetMicroseconds64(void);
QUIB_API uint32_t QuibGetMicroseconds(void);

/* Test seam: while a source is installed, QuibGetMilliseconds returns its value, so
 * tests drive time-outs and timers without sleeping. Null restores the real clock. */
typedef uint32_t (*QuibMillisecondSource)(void);
QUIB_API void QuibSetMillisecondSource(QuibMillisecondSource source);

/* Thread-local keys: -1 when no key could be had. A key's values are the caller's. */
QUIB_API int32_t QuibTlsRequestKey(void);
QUIB_API void QuibTlsReleaseKey(int32_t key);
QUIB_API void* QuibTlsGetValue(int32_t key);
QUIB_API int QuibTlsSetValue(int32_t key, void* value);

#ifdef __cplusplus
}

namespace QUIB {

typedef uintptr_t TThreadId;
typedef int (*TThreadFunc)(void* arg);

// A joinable thread running fn(arg); its result is the exit code.
class QUIB_API TThread : public TQuibAllocated {
 public:
  TThread();
  virtual ~TThread();  // detaches a thread that was never joined

  bool Create(TThreadFunc fn, void* arg, bool suspended);
  bool Resume();  // threads cannot start suspended here: always false
  bool WaitForExit(int* exitCode);
  TThreadId GetId() const;
  bool Signal(int signal);

  static TThreadId GetCurrentId();
  static void Sleep(uint32_t ms);

 private:
  struct SPlatformThread;
  // Runs a start record that the new thread owns: the object itself may be destroyed
  // (the thread detached) before the thread gets to run.
  static void* Start(void* record);

  SPlatformThread* m_platform = nullptr;
};

// Recursive mutex with explicit Init/Term so that static instances need no constructor.
class QUIB_API TCritSec {
 public:
  void Init();
  void Term();
  void Lock();
  void Unlock();
  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

// Condition variable over its own recursive mutex; deadlines use the monotonic clock.
class QUIB_API TCondVar : public TCritSec {
 public:
  void Init();
  void Term();
  // Called with the mutex held. ms < 0 waits without limit. True when signalled,
  // false on time-out or error.
  bool Wait(int32_t ms);
  void Signal();

  // The absolute deadline ms after now, with the nanoseconds carried into seconds.
  static struct timespec Deadline(const struct timespec& now, int32_t ms);

 private:
  pthread_cond_t m_cond;
};

// Re-entrant spin lock for short sections. A zero-filled instance is unlocked, so
// static instances need no constructor. Lock and Unlock return the recursion count.
struct QUIB_API TSpinLockRE {
  int32_t m_lock;
  int32_t m_count;
  TThreadId m_owner;  // read by non-owners: accessed atomically

  int32_t Lock();
  int32_t Unlock();
};

// The wall clock in seconds with microsecond fraction.
QUIB_API double quib_ftime();

// Module hooks run by the runtime's start-up and shut-down.
bool ThreadInit();
void ThreadTerm();

}  // namespace QUIB

extern "C" {
QUIB_API QUIB::TThread* QuibCreateThread(QUIB::TThreadFunc fn, void* arg);
QUIB_API void QuibDestroyThread(QUIB::TThread* thread, int wait);
QUIB_API int QuibSignalThread(QUIB::TThread* thread, int signal);
}
#endif

#endif /* RUNTIME_THREAD_H */
