/*
 * Converts between linear samples and G.711 one byte per sample, so a 160-sample frame becomes 160
 * bytes.
 */
#include "sipXcall/media/media_g711.h"

#include "sipXcall/media/media_rem.h"

namespace SipX::Media {

bool IsG711(int payloadType) { return payloadType == kPayloadPcmu || payloadType == kPayloadPcma; }

void G711Encode(uint8_t payloadType, const int16_t* samples, uint8_t* bytes, size_t count) {
  // Every other type is treated as A-law, so non-G.711 types must be kept out beforehand.
  const bool ulaw = payloadType == kPayloadPcmu;
  for (size_t i = 0; i < count; ++i)
    bytes[i] = ulaw ? g711_pcm2ulaw(samples[i]) : g711_pcm2alaw(samples[i]);
}

void G711Decode(uint8_t payloadType, const uint8_t* bytes, int16_t* samples, size_t count) {
  const bool ulaw = payloadType == kPayloadPcmu;
  for (size_t i = 0; i < count; ++i)
    samples[i] = ulaw ? g711_ulaw2pcm(bytes[i]) : g711_alaw2pcm(bytes[i]);
}

}  // namespace SipX::Media
