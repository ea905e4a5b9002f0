// A tone meter for tests: the Goertzel filter gives the amplitude of one frequency in a
// block of samples, and the cadence splits a signal into runs of windows where all the
// given frequencies are present ("on") or not ("off").
#ifndef TESTS_SUPPORT_GOERTZEL_METER_H
#define TESTS_SUPPORT_GOERTZEL_METER_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace ZoltTest {

// The amplitude (in sample units) of frequency in the count samples at rate.
inline double GoertzelAmplitude(const int16_t* samples, size_t count, double frequency,
                                double rate) {
  if (count == 0) return 0;
  const double omega = 2.0 * M_PI * frequency / rate;
  const double coefficient = 2.0 * std::cos(omega);
  double previous = 0, before = 0;
  for (size_t i = 0; i < count; ++i) {
    const double current = samples[i] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

inline double GoertzelAmplitude(const std::vector<int16_t>& samples, double frequency,
                                double rate) {
  return GoertzelAmplitude(samples.data(), samples.size(), frequency, rate);
}

struct TToneRun {
  bool on;
  double seconds;
};

// Windows of windowSeconds; one is on when every frequency's amplitude exceeds
// threshold. Adjacent windows of the same kind form one run.
inline std::vector<TToneRun> ToneCadence(const std::vector<int16_t>& samples, double rate,
                                         const std::vector<double>& frequencies,
                                         double windowSeconds, double threshold) {
  std::vector<TToneRun> runs;
  const size_t window = static_cast<size_t>(windowSeconds * rate);
  for (size_t at = 0; window && at + window <= samples.size(); at += window) {
    bool on = true;
    for (double frequency : frequencies)
      on = on && GoertzelAmplitude(samples.data() + at, window, frequency, rate) > threshold;
    if (!runs.empty() && runs.back().on == on) {
      runs.back().seconds += windowSeconds;
    } else {
      runs.push_back({on, windowSeconds});
    }
  }
  return runs;
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_GOERTZEL_METER_H
