// Plain TLVs (U16 tag, U16 length, the value; big-endian) one after another, the stored
// form of locations and other TLV records, built byte for byte for tests to compare
// with or to load from. Header only; any thread.
#ifndef TESTS_SUPPORT_TLV_ENCODER_H
#define TESTS_SUPPORT_TLV_ENCODER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace ZoltTest {

class TTlvEncoder {
 public:
  TTlvEncoder& Bytes(uint16_t tag, const std::vector<uint8_t>& value) {
    Put16(tag);
    Put16(static_cast<uint16_t>(value.size()));
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return *this;
  }
  // UTF-8 text as given, without a terminator.
  TTlvEncoder& Text(uint16_t tag, const std::string& utf8) {
    return Bytes(tag, std::vector<uint8_t>(utf8.begin(), utf8.end()));
  }
  // The number in as few big-endian bytes as hold it (none for 0).
  TTlvEncoder& Minimal(uint16_t tag, uint32_t value) {
    std::vector<uint8_t> bytes;
    for (; value != 0; value >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(value));
    return Bytes(tag, bytes);
  }
  const std::vector<uint8_t>& Encoded() const { return m_bytes; }

 private:
  void Put16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
    m_bytes.push_back(static_cast<uint8_t>(v));
  }

  std::vector<uint8_t> m_bytes;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_TLV_ENCODER_H
