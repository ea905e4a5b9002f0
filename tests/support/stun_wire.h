// The test peers' own codec for address-discovery and relay messages: plain byte
// vectors, HMAC-SHA1 from libcrypto, independent of the core's TStunMessage and
// buffers. Encode follows the wire form the peers expect (MAGIC-COOKIE first for the
// relay methods, MESSAGE-INTEGRITY last over the zero-padded message); Decode refuses
// anything truncated. Used by the scripted relay servers, their tests and benchmarks.
#ifndef TESTS_SUPPORT_STUN_WIRE_H
#define TESTS_SUPPORT_STUN_WIRE_H

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace PeerTest {

using TBytes = std::vector<uint8_t>;

constexpr uint32_t kStunMagicCookie = 0x72C64BC6u;

inline void PutU16(TBytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
inline void PutU32(TBytes& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value & 0xFFFF);
}
inline uint32_t U16At(const TBytes& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 8) | bytes[at + 1];
}
inline uint32_t U32At(const TBytes& bytes, size_t at) {
  return (U16At(bytes, at) << 16) | U16At(bytes, at + 2);
}

// The 20-byte MAC of bytes zero-padded to a multiple of 64, with key.
inline TBytes StunMac(const TBytes& bytes, const TBytes& key) {
  TBytes padded = bytes;
  padded.resize((padded.size() + 63) / 64 * 64, 0);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), padded.data(), padded.size(), mac,
       &length);
  return TBytes(mac, mac + length);
}

struct TStunWire {
  uint16_t type = 0;
  uint32_t id = 0;
  std::vector<std::pair<uint16_t, TBytes>> attributes;  // in wire order
  bool signedOk = false;  // Decode: MESSAGE-INTEGRITY present and right for the key

  const TBytes* Find(uint16_t attribute) const {
    const TBytes* found = nullptr;
    for (const auto& a : attributes)
      if (a.first == attribute) found = &a.second;
    return found;
  }
  void Add(uint16_t attribute, TBytes value) { attributes.emplace_back(attribute, std::move(value)); }
  void AddU32(uint16_t attribute, uint32_t value) {
    TBytes v;
    PutU32(v, value);
    Add(attribute, v);
  }
  // Address value: 00, family, port, IPv4 (dotted text).
  void AddAddress(uint16_t attribute, const std::string& host, uint16_t port, uint8_t family = 1) {
    TBytes v = {0, family};
    PutU16(v, port);
    PutU32(v, ntohl(inet_addr(host.c_str())));
    Add(attribute, v);
  }
  bool Address(uint16_t attribute, std::string* host, uint16_t* port) const {
    const TBytes* v = Find(attribute);
    if (!v || v->size() != 8 || (*v)[1] != 1) return false;
    in_addr a;
    a.s_addr = htonl(U32At(*v, 4));
    *host = inet_ntoa(a);
    *port = static_cast<uint16_t>(U16At(*v, 2));
    return true;
  }
  bool U32(uint16_t attribute, uint32_t* value) const {
    const TBytes* v = Find(attribute);
    if (!v || v->size() != 4) return false;
    *value = U32At(*v, 0);
    return true;
  }

  // The message; cookie: MAGIC-COOKIE first; sign: MESSAGE-INTEGRITY with key last.
  TBytes Encode(bool cookie, bool sign, const TBytes& key = {}) const {
    TBytes out;
    PutU16(out, type);
    PutU16(out, 0);
    out.resize(out.size() + 12, 0);
    PutU32(out, id);
    if (cookie) {
      PutU16(out, 0x000F);
      PutU16(out, 4);
      PutU32(out, kStunMagicCookie);
    }
    for (const auto& a : attributes) {
      PutU16(out, a.first);
      PutU16(out, static_cast<uint32_t>(a.second.size()));
      out.insert(out.end(), a.second.begin(), a.second.end());
    }
    const size_t body = out.size() - 20 + (sign ? 24 : 0);
    out[2] = static_cast<uint8_t>(body >> 8);
    out[3] = static_cast<uint8_t>(body);
    if (sign) {
      TBytes mac = StunMac(out, key);
      PutU16(out, 0x0008);
      PutU16(out, 20);
      out.insert(out.end(), mac.begin(), mac.end());
    }
    return out;
  }

  // False for anything truncated or a length beyond the bytes.
  bool Decode(const TBytes& bytes, const TBytes& key = {}) {
    attributes.clear();
    signedOk = false;
    if (bytes.size() < 20) return false;
    type = static_cast<uint16_t>(U16At(bytes, 0));
    const size_t length = U16At(bytes, 2);
    id = U32At(bytes, 16);
    if (20 + length > bytes.size()) return false;
    size_t at = 20;
    while (at < 20 + length) {
      if (at + 4 > 20 + length) return false;
      const uint16_t attribute = static_cast<uint16_t>(U16At(bytes, at));
      const size_t size = U16At(bytes, at + 2);
      if (at + 4 + size > 20 + length) return false;
      if (attribute == 0x0008 && size == 20) {
        TBytes covered(bytes.begin(), bytes.begin() + static_cast<long>(at));
        TBytes mac = StunMac(covered, key);
        signedOk = memcmp(mac.data(), bytes.data() + at + 4, 20) == 0;
      }
      Add(attribute, TBytes(bytes.begin() + static_cast<long>(at + 4),
                            bytes.begin() + static_cast<long>(at + 4 + size)));
      at += 4 + size;
    }
    return true;
  }
};

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_STUN_WIRE_H
