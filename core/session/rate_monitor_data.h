// ZOLT::TRateMonitorData: the figures of one rate class and the arithmetic over them
// that both rate monitors share (moving average, state from an average, delay until an
// average is reached).
//
// Arithmetic is done in 64 bits and results are clamped, so no server figure can make
// it overflow; a window below 2 is taken as 2 (the average divides by W and W - 1).
// The clock is the runtime's wrapping millisecond count.
//
// Threads: the monitor's thread only.
#ifndef CORE_SESSION_RATE_MONITOR_DATA_H
#define CORE_SESSION_RATE_MONITOR_DATA_H

#include "interfaces/session_rate.h"

namespace ZOLT {

struct TRateMonitorData {
  uint32_t m_lastTime = 0;  // when the last command was counted
  RateState m_state = RateStateNone;
  int32_t m_average = 0;
  int32_t m_window = 2;
  int32_t m_disconnectLevel = 0;
  int32_t m_maxAverage = 0;
  int32_t m_clearLevel = 0;
  int32_t m_alertLevel = 0;
  int32_t m_limitLevel = 0;

  // Takes window, disconnect, max and the three levels from the block.
  void TakeLimits(const SRateParams& params);
  // Takes the block's average with its time since the last command.
  void TakeAverage(const SRateParams& params);
  // Fills every field of the block but the class id.
  void FillParameters(SRateParams* params) const;

  // Milliseconds since the last counted command; as a signed value at most 0x7FFFFFFF.
  uint32_t Elapsed() const;
  int32_t ElapsedClamped() const;
  // The average if a command were counted now, capped at the max average.
  int32_t NewAverage() const;
  // The state an average gives; a limited class stays limited up to the clear level.
  RateState AverageToState(int32_t average, bool wasLimited) const;
  // The wait in ms after which one more command keeps the average at or above target
  // (0 when it does now), at most 0x7FFFFFFF.
  int32_t ComputeDelay(int64_t target) const;
  // IsPossibleToSend for the client-side monitor: 0, 1 or E_FAIL with *delay.
  HRESULT PossibleToSend(int32_t count, int32_t* delay) const;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_RATE_MONITOR_DATA_H
