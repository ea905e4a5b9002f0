/*
 * Reads and writes the big-endian fields of a frame and finds the marker that ends a message's
 * text. ParseHeader decodes a header from bytes gathered so far; FindMarker then scans payload
 * bytes, ignoring ASCII case.
 */
#include "core/peer/directim/pdc2_frame.h"

#include <string.h>

namespace ZOLT {

namespace Pdc2 {

namespace {

uint16_t U16At(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t U32At(const uint8_t* at) {
  return (static_cast<uint32_t>(U16At(at)) << 16) | U16At(at + 2);
}

uint8_t Folded(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

constexpr char kMarkerText[] = "<BINARY>";

// Does no bounds check: the caller must have a whole marker's bytes at this position. A wide
// character matches only with a zero high byte first, so '<' is 00 3C.
bool MarkerAt(const uint8_t* at, bool wide) {
  for (int i = 0; i < kMarkerBytes; ++i) {
    if (wide && at[2 * i] != 0) return false;
    const uint8_t byte = wide ? at[2 * i + 1] : at[i];
    if (Folded(byte) != static_cast<uint8_t>(kMarkerText[i])) return false;
  }
  return true;
}

}  // namespace

// On kNeedMore the caller retries with more bytes from the same start; out may already hold
// headerLength, but the other fields are set only on kDone.
EParse ParseHeader(const uint8_t* data, size_t size, SHeader& out) {
  if (size < static_cast<size_t>(kPrefixSize)) return EParse::kNeedMore;
  if (memcmp(data, kMagic, sizeof kMagic) != 0) return EParse::kBad;
  out.headerLength = U16At(data + 4);
  if (out.headerLength < kHeaderSize) return EParse::kBad;
  if (size < out.headerLength) return EParse::kNeedMore;
  out.version = U16At(data + 6);
  out.type = U16At(data + 8);
  out.errorCode = U16At(data + 10);
  memcpy(out.rendezvousCookie, data + 12, 8);
  memcpy(out.messageCookie, data + 20, 8);
  out.payloadLength = U32At(data + 28);
  out.encoding = U16At(data + 32);
  out.language = U16At(data + 34);
  out.contentType = U16At(data + 36);
  out.flags = U16At(data + 38);
  return EParse::kDone;
}

// Returns a byte offset, or -1. A marker split across two buffers goes unseen, so a resumed search
// must overlap by length - 1 bytes.
int64_t FindMarker(const uint8_t* data, size_t size, bool wide) {
  const size_t length = wide ? kWideMarkerBytes : kMarkerBytes;
  if (size < length) return -1;
  for (size_t at = 0; at + length <= size; ++at) {
    if (MarkerAt(data + at, wide)) return static_cast<int64_t>(at);
  }
  return -1;
}

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// High half first: 0x00010002 is stored as 00 01 00 02.
void PutU32(uint8_t* at, uint32_t value) {
  PutU16(at, static_cast<uint16_t>(value >> 16));
  PutU16(at + 2, static_cast<uint16_t>(value));
}

}  // namespace Pdc2

}  // namespace ZOLT
