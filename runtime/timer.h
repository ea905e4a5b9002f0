// One-shot and repeating millisecond timers whose expiry is delivered on the thread
// that started them.
//
// One timer thread per process watches every running timer and, when one is due, posts
// an expiry message to the starting thread's queue; dispatching that message calls
// TTimerCallback::OnTimer there, outside every runtime lock, so OnTimer may start, stop
// or destroy timers (its own included). A timer is started, stopped and destroyed on the
// thread that owns it, and that thread needs a message queue.
//
// Lock order: the timer lock is taken before a queue's lock, never after (expiries are
// posted under it), so a message-available callback must not start or stop timers.
#ifndef RUNTIME_TIMER_H
#define RUNTIME_TIMER_H

#include "runtime/message_queue.h"

#ifdef __cplusplus
namespace QUIB {

class TTimer;

class TTimerCallback {
 public:
  virtual void OnTimer(TTimer* timer) = 0;

 protected:
  ~TTimerCallback() = default;
};

class QUIB_API TTimer : public TQuibAllocated {
 public:
  class TMap;

  TTimer();
  virtual ~TTimer();  // stops a running timer
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  // The callback told on expiry; not owned, it must outlive the timer's running span.
  void SetCallback(TTimerCallback* callback) { m_callback = callback; }
  // ms <= 0 gives a one-shot timer of 1 millisecond. False when the timer is already
  // running (nothing changes), when the runtime is not started or the calling thread
  // has no queue.
  bool Start(int32_t ms, bool repeat);
  // Stops; an expiry already posted is ignored when it arrives.
  void Stop();
  // True from Start until Stop, or for a one-shot timer until its expiry is delivered.
  bool IsRunning() const { return m_id != 0; }

  // Module hooks run by the runtime's start-up and shut-down. Term marks every timer
  // still running as stopped.
  __attribute__((visibility("hidden"))) static bool Init();
  __attribute__((visibility("hidden"))) static void Term();
  // Stops every timer whose expiries go to queue (the queue is being destroyed).
  __attribute__((visibility("hidden"))) static void StopTimersOf(void* queue);

 private:
  __attribute__((visibility("hidden"))) static void MessageProc(uint32_t id, void* p1, void* p2);
  __attribute__((visibility("hidden"))) static int ThreadProc(void* arg);
  __attribute__((visibility("hidden"))) static int32_t Pass(bool* catchingUp);
  __attribute__((visibility("hidden"))) static void ClearLocked(TTimer* timer);

  uint32_t m_id = 0;  // 0: stopped
  uint32_t m_start = 0;
  uint32_t m_interval = 0;
  bool m_repeat = false;
  void* m_owner = nullptr;
  TTimerCallback* m_callback = nullptr;
};

}  // namespace QUIB

extern "C" {
#endif

/* Test seam: makes the timer thread re-check its timers against QuibGetMilliseconds now
 * (tests move the clock through QuibSetMillisecondSource first) and returns once it has
 * posted every expiry that is due, so that a dispatch on the owner thread then sees
 * them. Returns at once while no timer thread runs. */
QUIB_API void QuibTimerTestPoke(void);

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_TIMER_H */
