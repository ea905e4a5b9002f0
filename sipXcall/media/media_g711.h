// G.711 payloads of RTP: mu-law (payload type 0) and A-law (8), through librem's tables.
#ifndef SIPXCALL_MEDIA_MEDIA_G711_H
#define SIPXCALL_MEDIA_MEDIA_G711_H

#include <cstddef>
#include <cstdint>

namespace SipX::Media {

constexpr uint8_t kPayloadPcmu = 0;
constexpr uint8_t kPayloadPcma = 8;

bool IsG711(int payloadType);
// count samples to count bytes and back; the payload type must be a G.711 one.
void G711Encode(uint8_t payloadType, const int16_t* samples, uint8_t* bytes, size_t count);
void G711Decode(uint8_t payloadType, const uint8_t* bytes, int16_t* samples, size_t count);

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_G711_H
