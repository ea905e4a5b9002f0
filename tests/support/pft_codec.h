// The test side's own codec of file-transfer bytes, written from the wire layout and
// independent of the core's: PFT2 and PFT3 headers (encode with every field under the
// test's control, lengths and names included, and decode what the client sent) and the
// service data of a transfer proposal.
#ifndef TESTS_SUPPORT_PFT_CODEC_H
#define TESTS_SUPPORT_PFT_CODEC_H

#include <stdint.h>
#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace PftTest {

using Bytes = std::vector<uint8_t>;

struct SHeader {
  bool pft3 = true;
  uint16_t type = 0;
  std::array<uint8_t, 8> cookie{};
  uint16_t totalFiles = 1;
  uint16_t filesLeft = 1;
  uint16_t parts = 1;
  uint64_t totalSize = 0;
  uint64_t fileSize = 0;
  uint32_t modTime = 0;
  uint32_t crc = 0;               // PFT2: the file checksum; PFT3: the data CRC
  uint64_t bytesReceived = 0;
  uint16_t receivedChecksum = 0;  // PFT2 only
  uint8_t flags = 0x20;
  uint16_t charset = 0;           // 0 us-ascii, 2 UCS-2, 3 iso-8859-1
  Bytes name;                     // encoded, separators as 0x01, no terminator
  int32_t length = -1;            // the length field; -1: what the bytes need
};

inline void Put(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
inline uint64_t Get(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

inline size_t FixedSize(bool pft3) { return pft3 ? 200 : 192; }

// The header's bytes: at least 256, zero padded, the name and its terminator after the
// fixed part. With length >= 0 the length field says that and the bytes are cut or
// padded to it.
inline Bytes Encode(const SHeader& h) {
  const size_t fixed = FixedSize(h.pft3);
  const size_t terminator = h.charset == 2 ? 2 : 1;
  size_t size = fixed + h.name.size() + terminator;
  if (size < 256) size = 256;
  Bytes b(size, 0);
  memcpy(b.data(), h.pft3 ? "PFT3" : "PFT2", 4);
  Put(b, 6, h.type, 2);
  memcpy(b.data() + 8, h.cookie.data(), 8);
  Put(b, 20, h.totalFiles, 2);
  Put(b, 22, h.filesLeft, 2);
  Put(b, 24, h.parts, 2);
  Put(b, 26, h.parts, 2);
  size_t tail;
  if (h.pft3) {
    Put(b, 28, h.totalSize, 8);
    Put(b, 36, h.fileSize, 8);
    Put(b, 44, h.modTime, 4);
    Put(b, 48, h.crc, 4);
    Put(b, 68, h.bytesReceived, 8);
    tail = 76;
  } else {
    Put(b, 28, h.totalSize, 4);
    Put(b, 32, h.fileSize, 4);
    Put(b, 36, h.modTime, 4);
    Put(b, 40, h.crc, 2);
    Put(b, 56, 0xFFFF, 2);
    Put(b, 60, h.bytesReceived, 4);
    Put(b, 64, h.receivedChecksum, 2);
    tail = 68;
  }
  memcpy(b.data() + tail, "Scripted", 8);
  b[tail + 32] = h.flags;
  b[tail + 33] = 28;
  b[tail + 34] = 17;
  Put(b, tail + 120, h.charset, 2);
  memcpy(b.data() + fixed, h.name.data(), h.name.size());
  if (h.length >= 0) b.resize(static_cast<size_t>(h.length), 0);
  Put(b, 4, h.length >= 0 ? static_cast<uint64_t>(h.length) : b.size(), 2);
  return b;
}

// One header at the start of bytes, with its length in *used; nothing when incomplete
// or not a header.
inline std::optional<SHeader> Decode(const Bytes& b, size_t* used) {
  if (b.size() < 6) return std::nullopt;
  SHeader h;
  if (memcmp(b.data(), "PFT3", 4) == 0)
    h.pft3 = true;
  else if (memcmp(b.data(), "PFT2", 4) == 0)
    h.pft3 = false;
  else
    return std::nullopt;
  const size_t length = Get(b, 4, 2);
  const size_t fixed = FixedSize(h.pft3);
  if (length < fixed || b.size() < length) return std::nullopt;
  h.length = static_cast<int32_t>(length);
  h.type = static_cast<uint16_t>(Get(b, 6, 2));
  memcpy(h.cookie.data(), b.data() + 8, 8);
  h.totalFiles = static_cast<uint16_t>(Get(b, 20, 2));
  h.filesLeft = static_cast<uint16_t>(Get(b, 22, 2));
  h.parts = static_cast<uint16_t>(Get(b, 24, 2));
  size_t tail;
  if (h.pft3) {
    h.totalSize = Get(b, 28, 8);
    h.fileSize = Get(b, 36, 8);
    h.modTime = static_cast<uint32_t>(Get(b, 44, 4));
    h.crc = static_cast<uint32_t>(Get(b, 48, 4));
    h.bytesReceived = Get(b, 68, 8);
    tail = 76;
  } else {
    h.totalSize = Get(b, 28, 4);
    h.fileSize = Get(b, 32, 4);
    h.modTime = static_cast<uint32_t>(Get(b, 36, 4));
    h.crc = static_cast<uint32_t>(Get(b, 40, 2));
    h.bytesReceived = Get(b, 60, 4);
    h.receivedChecksum = static_cast<uint16_t>(Get(b, 64, 2));
    tail = 68;
  }
  h.flags = b[tail + 32];
  h.charset = static_cast<uint16_t>(Get(b, tail + 120, 2));
  size_t end = fixed;
  if (h.charset == 2) {
    while (end + 1 < length && (b[end] || b[end + 1])) end += 2;
  } else {
    while (end < length && b[end]) ++end;
  }
  h.name.assign(b.begin() + static_cast<std::ptrdiff_t>(fixed),
                b.begin() + static_cast<std::ptrdiff_t>(end));
  *used = length;
  return h;
}

// A name in us-ascii bytes with '/' written as the transfer separator 0x01.
inline Bytes XferName(const std::string& name) {
  Bytes out(name.begin(), name.end());
  for (uint8_t& c : out)
    if (c == '/') c = 1;
  return out;
}

// Service data: TLV 0x2711 (type, count, low 32 bits of size, name, a zero byte),
// 0x2712 (encoding name), 0x2713 (the 64-bit size).
inline Bytes ServiceData(uint16_t type, uint16_t count, uint64_t size, const Bytes& name,
                         const std::string& encoding = "us-ascii") {
  Bytes out;
  auto tlv = [&](uint16_t tag, const Bytes& value) {
    out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  Bytes info(8, 0);
  Put(info, 0, type, 2);
  Put(info, 2, count, 2);
  Put(info, 4, size & 0xFFFFFFFFu, 4);
  info.insert(info.end(), name.begin(), name.end());
  info.push_back(0);
  tlv(0x2711, info);
  tlv(0x2712, Bytes(encoding.begin(), encoding.end()));
  Bytes big(8, 0);
  Put(big, 0, size, 8);
  tlv(0x2713, big);
  return out;
}

}  // namespace PftTest

#endif  // TESTS_SUPPORT_PFT_CODEC_H
