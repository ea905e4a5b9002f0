// The one audio format of the media path: 8 kHz mono 16-bit samples in 20 ms frames.
#ifndef SIPXCALL_MEDIA_MEDIA_FRAME_H
#define SIPXCALL_MEDIA_MEDIA_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace SipX::Media {

constexpr uint32_t kSampleRate = 8000;
constexpr uint32_t kFrameMs = 20;
constexpr size_t kFrameSamples = kSampleRate * kFrameMs / 1000;

using TFrame = std::array<int16_t, kFrameSamples>;

// Adds from into to, clipping at the sample range.
void MixInto(TFrame& to, const TFrame& from);
// Scales frame by factor (1.0 leaves it), clipping.
void Scale(TFrame& frame, double factor);

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_FRAME_H
