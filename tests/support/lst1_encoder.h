// An encoder of binary share listings, written from the wire form alone: the magic
// "Lst1", then per entry big-endian TLVs (U16 tag, U16 length, value) ended by an empty
// TLV 0x0909. It builds listings byte by byte, including ones a well-behaved server
// never sends (unknown tags, odd lengths, cut-off entries).
#ifndef TESTS_SUPPORT_LST1_ENCODER_H
#define TESTS_SUPPORT_LST1_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ZoltTest {

class TLst1Encoder {
 public:
  enum : uint16_t {
    kModified = 0x0101,
    kValue = 0x0202,
    kSize = 0x0303,
    kName = 0x0404,
    kCharset = 0x0505,
    kBytes7 = 0x0707,
    kBytes8 = 0x0808,
    kIgnored = 0x0850,
    kKind = 0x0900,
    kEnd = 0x0909,
  };
  // Character-set codes of names.
  enum : uint16_t { kAscii = 0, kUcs2 = 2, kLatin1 = 3, kUtf8 = 13 };

  TLst1Encoder& Magic() { return Raw({'L', 's', 't', '1'}); }
  TLst1Encoder& Raw(const std::vector<uint8_t>& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  TLst1Encoder& Tlv(uint16_t tag, const std::vector<uint8_t>& value) {
    Put16(tag);
    Put16(static_cast<uint16_t>(value.size()));
    return Raw(value);
  }
  TLst1Encoder& U16(uint16_t tag, uint16_t value) {
    return Tlv(tag, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  }
  TLst1Encoder& U32(uint16_t tag, uint32_t value) {
    return Tlv(tag, {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  }
  TLst1Encoder& End() { return Tlv(kEnd, {}); }

  // The entry a server writes: time, size, character set, name, kind, end. The name is
  // sent in the narrowest of ASCII, Latin-1 and UTF-8 that holds it.
  TLst1Encoder& Entry(const std::u16string& name, uint32_t modified, uint32_t size,
                      uint32_t kind) {
    U32(kModified, modified).U32(kSize, size);
    U16(kCharset, NarrowestCode(name)).Tlv(kName, Encode(name, NarrowestCode(name)));
    return U32(kKind, kind).End();
  }

  // The name bytes in one of the codes above.
  static std::vector<uint8_t> Encode(const std::u16string& name, uint16_t code) {
    std::vector<uint8_t> out;
    if (code != kUtf8) {
      for (char16_t unit : name) out.push_back(static_cast<uint8_t>(unit));
      return out;
    }
    for (size_t i = 0; i < name.size(); ++i) {
      uint32_t c = name[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size()) {
        c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
      }
      if (c < 0x80) {
        out.push_back(static_cast<uint8_t>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
        out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
        out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
        out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  static uint16_t NarrowestCode(const std::u16string& name) {
    uint16_t code = kAscii;
    for (char16_t unit : name) {
      if (unit >= 0x100) return kUtf8;
      if (unit >= 0x80) code = kLatin1;
    }
    return code;
  }

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  void Put16(uint16_t value) {
    m_bytes.push_back(static_cast<uint8_t>(value >> 8));
    m_bytes.push_back(static_cast<uint8_t>(value));
  }

  std::vector<uint8_t> m_bytes;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_LST1_ENCODER_H
