// An independent writer and reader of direct-IM frames for tests: a 76-byte
// big-endian header ("PDC2", header length, version, type, client error code,
// rendezvous cookie, message cookie, payload length, encoding, language, content type,
// flags, 4 reserved bytes, 32-byte sender), the TLVs, then the payload. Every field can
// be set to any value, so a test can send frames that lie about themselves.
#ifndef TESTS_SUPPORT_PDC2_CODEC_H
#define TESTS_SUPPORT_PDC2_CODEC_H

#include <stdint.h>
#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace Pdc2Test {

using Bytes = std::vector<uint8_t>;
using Cookie = std::array<uint8_t, 8>;

constexpr size_t kFixedHeader = 76;

struct SFrame {
  std::array<uint8_t, 4> magic{'P', 'D', 'C', '2'};
  std::optional<uint16_t> headerLength;    // default: 76 + TLV bytes
  uint16_t version = 1;
  uint16_t type = 6;
  uint16_t errorCode = 0;
  Cookie rendezvousCookie{};
  Cookie messageCookie{};
  std::optional<uint32_t> payloadLength;   // default: the payload's size
  uint16_t encoding = 0;
  uint16_t language = 0;
  uint16_t contentType = 0;
  uint16_t flags = 0x00E0;
  std::string sender;
  Bytes tlvs;
  Bytes payload;
};

inline void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}
inline void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}

// One TLV: tag, length, value.
inline Bytes Tlv(uint16_t tag, const Bytes& value) {
  Bytes out;
  Put16(out, tag);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
// UTF-16 big-endian of an ASCII text.
inline Bytes Wide(const std::string& text) {
  Bytes out;
  for (char c : text) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

inline Bytes Encode(const SFrame& f) {
  Bytes out(f.magic.begin(), f.magic.end());
  Put16(out, f.headerLength.value_or(static_cast<uint16_t>(kFixedHeader + f.tlvs.size())));
  Put16(out, f.version);
  Put16(out, f.type);
  Put16(out, f.errorCode);
  out.insert(out.end(), f.rendezvousCookie.begin(), f.rendezvousCookie.end());
  out.insert(out.end(), f.messageCookie.begin(), f.messageCookie.end());
  Put32(out, f.payloadLength.value_or(static_cast<uint32_t>(f.payload.size())));
  Put16(out, f.encoding);
  Put16(out, f.language);
  Put16(out, f.contentType);
  Put16(out, f.flags);
  Put32(out, 0);
  std::string sender = f.sender.substr(0, 31);
  sender.resize(32, '\0');
  out.insert(out.end(), sender.begin(), sender.end());
  out.insert(out.end(), f.tlvs.begin(), f.tlvs.end());
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

// Takes frames off a byte stream as they complete; a frame without the magic or with
// a header length below 76 marks the reader bad.
class TReader {
 public:
  void Feed(const uint8_t* data, size_t n) { m_bytes.insert(m_bytes.end(), data, data + n); }
  bool Bad() const { return m_bad; }
  bool Next(SFrame& f) {
    if (m_bad || m_bytes.size() < kFixedHeader) return false;
    const uint8_t* p = m_bytes.data();
    if (memcmp(p, "PDC2", 4) != 0 || Get16(p + 4) < kFixedHeader) {
      m_bad = true;
      return false;
    }
    const size_t header = Get16(p + 4);
    const uint32_t payload = Get32(p + 28);
    if (m_bytes.size() < header + payload) return false;
    f = SFrame{};
    f.headerLength = static_cast<uint16_t>(header);
    f.version = Get16(p + 6);
    f.type = Get16(p + 8);
    f.errorCode = Get16(p + 10);
    memcpy(f.rendezvousCookie.data(), p + 12, 8);
    memcpy(f.messageCookie.data(), p + 20, 8);
    f.payloadLength = payload;
    f.encoding = Get16(p + 32);
    f.language = Get16(p + 34);
    f.contentType = Get16(p + 36);
    f.flags = Get16(p + 38);
    f.sender.assign(reinterpret_cast<const char*>(p + 44), strnlen(reinterpret_cast<const char*>(p + 44), 32));
    f.tlvs.assign(p + kFixedHeader, p + header);
    f.payload.assign(p + header, p + header + payload);
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(header + payload));
    return true;
  }
  // The value of a TLV in a block, if present.
  static std::optional<Bytes> Find(const Bytes& tlvs, uint16_t tag) {
    size_t at = 0;
    while (at + 4 <= tlvs.size()) {
      const uint16_t t = Get16(&tlvs[at]);
      const uint16_t len = Get16(&tlvs[at + 2]);
      if (at + 4 + len > tlvs.size()) return std::nullopt;
      if (t == tag) return Bytes(tlvs.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 tlvs.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
      at += 4 + len;
    }
    return std::nullopt;
  }

 private:
  Bytes m_bytes;
  bool m_bad = false;
};

}  // namespace Pdc2Test

#endif  // TESTS_SUPPORT_PDC2_CODEC_H
