// A small GIRT/KEMO codec for the scripted PELAN test server, written over plain byte
// vectors and independent of the library's buffer and stream classes, so that a fault
// in one is not mirrored in the other. All integers are big-endian.
//
// Everything here is plain data and free functions; usable from any thread.
#ifndef TESTS_SUPPORT_PELAN_CODEC_H
#define TESTS_SUPPORT_PELAN_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace PelanTest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStartByte = 0x2A;
constexpr size_t kFrameHeaderSize = 6;
constexpr uint32_t kLargeDataLimit = 0x100000;

// Frame channels.
enum : uint8_t {
  kChannelSignOn = 1,
  kChannelData = 2,
  kChannelError = 3,
  kChannelSignOff = 4,
  kChannelKeepAlive = 5,
  kChannelLargeHead = 6,
  kChannelLargeBody = 7,
  kChannelLargeTail = 8,
};

// Sign-on TLVs of the framing level.
constexpr uint16_t kTlvMaxPayload = 0x8001;
constexpr uint16_t kTlvLargeDataLimit = 0x8003;
constexpr uint16_t kTlvCookie = 0x0006;

// Writers: append to the vector.
void PutU8(Bytes& out, uint8_t v);
void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);
void PutBytes(Bytes& out, const Bytes& v);
void PutTlv(Bytes& out, uint16_t tag, const Bytes& value);
void PutTlvU16(Bytes& out, uint16_t tag, uint16_t value);
void PutTlvU32(Bytes& out, uint16_t tag, uint32_t value);
Bytes U32Bytes(uint32_t v);

// Bounds-checked reader over a byte range; every getter returns false (and leaves the
// cursor) when too few bytes remain.
class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  explicit TReader(const Bytes& bytes) : TReader(bytes.data(), bytes.size()) {}
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool Take(size_t n, Bytes* v);
  size_t Remaining() const { return m_size - m_pos; }
  size_t Position() const { return m_pos; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

struct STlv {
  uint16_t tag = 0;
  Bytes value;
};
using TTlvList = std::vector<STlv>;

// Parses a whole TLV sequence; false when a TLV runs past the end.
bool ParseTlvs(const uint8_t* data, size_t size, TTlvList* out);
// The first TLV with the tag, or null.
const STlv* FindTlv(const TTlvList& tlvs, uint16_t tag);
// The value as a big-endian integer of 1, 2 or 4 bytes; false for other widths.
bool TlvInteger(const STlv& tlv, uint32_t* value);

struct SFrame {
  uint8_t channel = 0;
  uint16_t sequence = 0;
  Bytes payload;
};

// A well-formed frame (the payload must fit the 16-bit length).
Bytes EncodeFrame(uint8_t channel, uint16_t sequence, const Bytes& payload);
// A frame with every header field chosen by the caller: the length field need not
// match the payload that follows.
Bytes EncodeRawFrame(uint8_t start, uint8_t channel, uint16_t sequence, uint16_t length,
                     const Bytes& payload);

// Incremental frame parser: bytes in, whole frames out. A frame that does not begin
// with the start byte breaks the decoder for good.
class TFrameDecoder {
 public:
  // False once the decoder is broken.
  bool Feed(const uint8_t* data, size_t size);
  bool Next(SFrame* frame);
  bool Broken() const { return m_broken; }
  // Bytes of an unfinished frame.
  size_t Pending() const { return m_partial.size(); }

 private:
  Bytes m_partial;
  std::deque<SFrame> m_frames;
  bool m_broken = false;
};

// Sign-on payload: U32 version followed by TLVs.
struct SSignOn {
  uint32_t version = 0;
  TTlvList tlvs;
};
Bytes EncodeSignOn(uint32_t version, const Bytes& tlvs);
bool DecodeSignOn(const Bytes& payload, SSignOn* out);

// KEMO command: 10-byte header (group, type, flags, request id), an optional extension
// (flag 0x8000, U16 length, TLV bytes), then the body.
struct SKemo {
  uint16_t group = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t requestId = 0;
  Bytes extension;
  Bytes body;
};
// Sets flag 0x8000 when an extension is given.
Bytes EncodeKemo(const SKemo& kemo);
bool DecodeKemo(const Bytes& payload, SKemo* out);

// Large-data head payload: U16 version, U32 total.
Bytes EncodeLargeHead(uint16_t version, uint32_t total);

// Hex text of bytes, for failure messages of tests.
std::string Hex(const Bytes& bytes, size_t limit = 64);

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_CODEC_H
