// The energy level of a frame on the scale 0 (silence) to 10 (full scale): 6 dB a step
// from -60 dBFS.
#ifndef SIPXCALL_MEDIA_MEDIA_LEVEL_H
#define SIPXCALL_MEDIA_MEDIA_LEVEL_H

#include <cstdint>

#include "sipXcall/media/media_frame.h"

namespace SipX::Media {

int32_t EnergyLevel(const TFrame& frame);

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_LEVEL_H
