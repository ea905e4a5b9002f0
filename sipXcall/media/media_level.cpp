/*
 * Measures a frame's root mean square in decibels: -30 dB gives (-30 + 60) / 6 = 5.
 */
#include "sipXcall/media/media_level.h"

#include <algorithm>
#include <cmath>

namespace SipX::Media {

int32_t EnergyLevel(const TFrame& frame) {
  double sum = 0;
  for (int16_t sample : frame) sum += double(sample) * sample;
  const double rms = std::sqrt(sum / kFrameSamples) / 32768.0;
  // The logarithm of zero is minus infinity and cannot be rounded.
  if (rms <= 0) return 0;
  const double decibels = 20.0 * std::log10(rms);
  return std::clamp(static_cast<int32_t>(std::lround((decibels + 60.0) / 6.0)), 0, 10);
}

}  // namespace SipX::Media
