// The direct-IM frame: a 76-byte big-endian header, the TLVs of the message, then the
// payload (the text, then the embedded binary part, which begins with the marker
// "<BINARY>"). TPdc2Header reads a header from raw bytes without trusting any of it;
// FindMarker looks for the marker in a stretch of payload.
//
// Threads: none of their own; plain functions over the caller's bytes.
#ifndef CORE_PEER_DIRECTIM_PDC2_FRAME_H
#define CORE_PEER_DIRECTIM_PDC2_FRAME_H

#include <stddef.h>
#include <stdint.h>

namespace ZOLT {

namespace Pdc2 {

constexpr uint8_t kMagic[4] = {'P', 'D', 'C', '2'};
constexpr int32_t kHeaderSize = 76;  // fixed part; the TLVs follow
constexpr int32_t kPrefixSize = 32;  // magic to payload length
constexpr int32_t kMaxSenderBytes = 31;  // of the 32-byte, zero-padded sender field
constexpr uint16_t kVersion = 1;
constexpr uint16_t kTypeMessage = 6;
constexpr uint16_t kTypeClientError = 11;

// Content-type codes: 0 rich text, 1 secure; kTypeByName sends the type as text in TLV
// kTagContentType.
constexpr uint16_t kTypeSecure = 1;
constexpr uint16_t kTypeByName = 255;

// TLVs of a message frame.
constexpr uint16_t kTagSendIcon = 9;
constexpr uint16_t kTagContentType = 0x0101;

// Header flags.
constexpr uint32_t kFlagAutoResponse = 0x0001;
constexpr uint32_t kFlagTyping = 0x0002;
constexpr uint32_t kFlagTyped = 0x0004;
constexpr uint32_t kFlagTyping2 = 0x0008;
constexpr uint32_t kFlagTyping3 = 0x0010;
constexpr uint32_t kFlagStoppable = 0x0020;
constexpr uint32_t kFlagAlways = 0x0040;
constexpr uint32_t kFlagTypesByName = 0x0080;
constexpr uint32_t kFlagLocal = 0x0200;
constexpr uint32_t kFlagRealTime = 0x0400;
constexpr uint32_t kCapsFlags = kFlagStoppable | kFlagAlways | kFlagTypesByName;

// The longest text part taken from a peer; a longer one ends the session.
constexpr uint32_t kMaxTextBytes = 1u << 20;

// Marker forms: 8 ASCII bytes, or 16 bytes of UTF-16 big-endian for "unicode-2-0".
constexpr int32_t kMarkerBytes = 8;
constexpr int32_t kWideMarkerBytes = 16;

struct SHeader {
  uint16_t headerLength = 0;
  uint16_t version = 0;
  uint16_t type = 0;
  uint16_t errorCode = 0;
  uint8_t rendezvousCookie[8] = {};
  uint8_t messageCookie[8] = {};
  uint32_t payloadLength = 0;
  uint16_t encoding = 0;
  uint16_t language = 0;
  uint16_t contentType = 0;
  uint16_t flags = 0;
};

enum class EParse { kNeedMore, kDone, kBad };

// Reads the fixed header from the start of data: kNeedMore below 32 bytes, or below
// the header length the frame names; kBad for a wrong magic or a header length below
// 76. kDone leaves the TLVs (headerLength - 76 bytes after the fixed part) and the
// payload to the caller.
EParse ParseHeader(const uint8_t* data, size_t size, SHeader& out);

// The offset of the first marker (ASCII case ignored) in data, or -1.
int64_t FindMarker(const uint8_t* data, size_t size, bool wide);

// Big-endian writes for the sender side.
void PutU16(uint8_t* at, uint16_t value);
void PutU32(uint8_t* at, uint32_t value);

}  // namespace Pdc2

}  // namespace ZOLT

#endif  // CORE_PEER_DIRECTIM_PDC2_FRAME_H
