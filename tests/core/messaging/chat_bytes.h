// Byte builders for the chat tests: big-endian numbers, TLVs, names, room identities
// and descriptions, written independently of the core's buffers.
#ifndef TESTS_CORE_MESSAGING_CHAT_BYTES_H
#define TESTS_CORE_MESSAGING_CHAT_BYTES_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ChatTest {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes U8(uint8_t v) { return {v}; }
inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes U32(uint32_t v) { return Cat({U16(static_cast<uint16_t>(v >> 16)), U16(static_cast<uint16_t>(v))}); }
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes Tlv(uint16_t tag, const Bytes& value) {
  return Cat({U16(tag), U16(static_cast<uint16_t>(value.size())), value});
}
// U8 length, then the bytes.
inline Bytes Name(const std::string& name) {
  return Cat({U8(static_cast<uint8_t>(name.size())), Text(name)});
}
inline Bytes RoomId(uint16_t exchange, const std::string& cookie, uint16_t instance) {
  return Cat({U16(exchange), Name(cookie), U16(instance)});
}
// U8 detail, U16 count, the TLVs.
inline Bytes Description(const std::vector<Bytes>& tlvs) {
  Bytes out = Cat({U8(2), U16(static_cast<uint16_t>(tlvs.size()))});
  for (const Bytes& tlv : tlvs) out.insert(out.end(), tlv.begin(), tlv.end());
  return out;
}
// A participant record: name, U16 0, U16 count, and TLV 1 (user class) when online.
inline Bytes Participant(const std::string& name, bool online = true) {
  return online ? Cat({Name(name), U16(0), U16(1), Tlv(1, U16(0x0010))})
                : Cat({Name(name), U16(0), U16(0)});
}

}  // namespace ChatTest

#endif  // TESTS_CORE_MESSAGING_CHAT_BYTES_H
