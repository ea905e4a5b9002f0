/*
 * Does the arithmetic of one rate class: the average a send would give now, the state that means
 * and the wait until a level is reached. TakeLimits and TakeAverage load the figures the const
 * methods work from. Predictions are returned, not stored.
 */
#include "core/session/rate_monitor_data.h"

#include "runtime/thread.h"

namespace ZOLT {

namespace {

constexpr int64_t kNever = 0x7FFFFFFF;

int32_t Clamp32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

void TRateMonitorData::TakeLimits(const SRateParams& params) {
  // At least 2, because PossibleToSend divides by the window less one.
  m_window = params.window < 2 ? 2 : Clamp32(params.window);
  m_disconnectLevel = static_cast<int32_t>(params.disconnectLevel);
  m_maxAverage = static_cast<int32_t>(params.maxAverage);
  m_clearLevel = static_cast<int32_t>(params.clearLevel);
  m_alertLevel = static_cast<int32_t>(params.alertLevel);
  m_limitLevel = static_cast<int32_t>(params.limitLevel);
}

void TRateMonitorData::TakeAverage(const SRateParams& params) {
  m_average = static_cast<int32_t>(params.currentAverage);
  // A negative time since the last command means nothing; it counts as now.
  uint32_t since = params.timeSinceLast > 0 ? static_cast<uint32_t>(params.timeSinceLast) : 0;
  m_lastTime = QuibGetMilliseconds() - since;
}

void TRateMonitorData::FillParameters(SRateParams* params) const {
  params->currentAverage = static_cast<uint32_t>(m_average);
  params->limited = m_state == RateStateLimited ? 1 : 0;
  params->timeSinceLast = ElapsedClamped();
  params->window = static_cast<uint32_t>(m_window);
  params->disconnectLevel = static_cast<uint32_t>(m_disconnectLevel);
  params->maxAverage = static_cast<uint32_t>(m_maxAverage);
  params->alertLevel = static_cast<uint32_t>(m_alertLevel);
  params->limitLevel = static_cast<uint32_t>(m_limitLevel);
  params->clearLevel = static_cast<uint32_t>(m_clearLevel);
}

// The unsigned result stays right when the millisecond counter wraps around.
uint32_t TRateMonitorData::Elapsed() const { return QuibGetMilliseconds() - m_lastTime; }

int32_t TRateMonitorData::ElapsedClamped() const { return Clamp32(Elapsed()); }

int32_t TRateMonitorData::NewAverage() const {
  const int64_t w = m_window;
  // With window 20, average 5000 and 1000 ms elapsed: (1000 + 95000 + 10) / 20 = 4800. Adding w /
  // 2 rounds to nearest.
  const int64_t sum = static_cast<int64_t>(Elapsed()) + (w - 1) * m_average + w / 2;
  const int64_t average = sum / w;
  return average > m_maxAverage ? m_maxAverage : Clamp32(average);
}

RateState TRateMonitorData::AverageToState(int32_t average, bool wasLimited) const {
  // Leaving the limited state takes more than entering it: with limit 4000, alert 5000 and clear
  // 5100, an average of 4500 is alert normally but still limited after a limit.
  if (wasLimited) return average > m_clearLevel ? RateStateClear : RateStateLimited;
  if (average > m_alertLevel) return RateStateClear;
  if (average > m_limitLevel) return RateStateAlert;
  return RateStateLimited;
}

int32_t TRateMonitorData::ComputeDelay(int64_t target) const {
  const int64_t w = m_window;
  if (target * w <= (w - 1) * m_average) return 0;
  // Solves NewAverage's formula, without rounding, for the elapsed time. With window 20, average
  // 4800 and target 5000, x = 4800 + 20 * 200 = 8800; if 1000 ms have passed, 7800 remain.
  const int64_t x = m_average + w * (target - m_average);
  const int64_t dt = Elapsed();
  if (dt > x) return 0;
  return x - dt > kNever ? static_cast<int32_t>(kNever) : static_cast<int32_t>(x - dt);
}

HRESULT TRateMonitorData::PossibleToSend(int32_t count, int32_t* delay) const {
  const int64_t w = m_window;
  int64_t target = m_alertLevel;
  // Raised so that count commands sent at once keep the average at or above the alert
  // level; once above the max average it can never be reached.
  for (int32_t i = 1; i < count && target <= m_maxAverage; ++i) {
    // Undoes one send with no time elapsed, rounding up: with window 20 and level 5000, two
    // commands need (100000 + 19) / 19 = 5264 beforehand.
    target = (target * w + w - 1) / (w - 1);
  }
  if (NewAverage() >= target) {
    *delay = 0;
    return S_OK;
  }
  if (target > m_maxAverage) {
    *delay = static_cast<int32_t>(kNever);
    return E_FAIL;
  }
  *delay = ComputeDelay(target);
  return S_FALSE;
}

}  // namespace ZOLT
