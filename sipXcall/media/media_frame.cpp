/*
 * Does the sample arithmetic of the media path in double and clips the rounded result, so 30000 +
 * 10000 gives 32767 instead of wrapping to a negative sample.
 */
#include "sipXcall/media/media_frame.h"

#include <algorithm>
#include <cmath>

namespace SipX::Media {

namespace {

int16_t Clip(double value) {
  return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

void MixInto(TFrame& to, const TFrame& from) {
  for (size_t i = 0; i < kFrameSamples; ++i) to[i] = Clip(double(to[i]) + from[i]);
}

void Scale(TFrame& frame, double factor) {
  if (factor == 1.0) return;
  for (int16_t& sample : frame) sample = Clip(sample * factor);
}

}  // namespace SipX::Media
