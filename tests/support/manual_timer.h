// A manual timer class for tests of timed core components: TManualTimers registers a
// class object over CLSID_Timer (a class object registered at run time wins over the
// core's own class) and installs a fake millisecond clock, so every component that
// makes its timers by class id runs on virtual time.
//
// Advance(ms) moves the clock to each due timer in due order (ties in start order),
// fires it as the runtime would deliver it (a one-shot timer is stopped before its
// owner is called, a repeating one is due again an interval later), and dispatches the
// calling thread's messages after each expiry and once more at the end.
//
// Use: create it after the component runtime has started (TCoreFixture::SetUp) and
// destroy it before it stops. One at a time; the test's thread only. Its objects do not
// count in the core module, so the module's leak check sees only core objects.
#ifndef TESTS_SUPPORT_MANUAL_TIMER_H
#define TESTS_SUPPORT_MANUAL_TIMER_H

#include <stdint.h>

#include "interfaces/net_timer.h"

namespace ZoltTest {

class TManualTimers {
 public:
  // The clock starts at start (choose one near 0xFFFFFFFF to cross the wrap).
  explicit TManualTimers(uint32_t start = 0x10000000u);
  ~TManualTimers();
  TManualTimers(const TManualTimers&) = delete;
  TManualTimers& operator=(const TManualTimers&) = delete;

  // The registration's result (0 when the class object is in place).
  HRESULT Registered() const { return m_registered; }
  // The fake clock (what QuibGetMilliseconds answers).
  uint32_t Now() const;
  // Milliseconds moved since construction.
  uint64_t Elapsed() const;
  // Moves the clock by ms, firing due timers in order and dispatching after each.
  void Advance(uint32_t ms);
  // Timers made through the class object that are running now.
  int RunningCount() const;
  // Timers made through the class object and still alive.
  int LiveCount() const;

  // Dispatches everything queued on the calling thread.
  static void DispatchAll();

 private:
  HRESULT m_registered;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_MANUAL_TIMER_H
