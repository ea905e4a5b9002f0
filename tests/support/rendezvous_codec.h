// The channel-2 data of rendezvous messages and the proposal body, on plain bytes and
// written apart from the core's buffer and TLV classes, so that tests check the
// core's wire form against an independent reading: kind, 8-byte cookie, 16-byte
// service GUID, then TLVs (U16 tag, U16 length, value; big-endian), and the data of a
// reject (U16 length of what follows the field plus 2, U16 reason, the reject data).
// Header only; any thread.
#ifndef TESTS_SUPPORT_RENDEZVOUS_CODEC_H
#define TESTS_SUPPORT_RENDEZVOUS_CODEC_H

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/unknown.h"

namespace RendezvousTest {

using Bytes = std::vector<uint8_t>;
using Cookie = std::array<uint8_t, 8>;

struct STlv {
  uint16_t tag = 0;
  Bytes value;
};

// One channel-2 message: kind 0 propose, 1 cancel, 2 accept.
struct SChannelData {
  uint16_t kind = 0;
  Cookie cookie{};
  Bytes service;  // the 16 GUID bytes as they travel
  std::vector<STlv> tlvs;

  const STlv* Find(uint16_t tag) const {
    for (const STlv& tlv : tlvs) {
      if (tlv.tag == tag) return &tlv;
    }
    return nullptr;
  }
  void Remove(uint16_t tag) { std::erase_if(tlvs, [tag](const STlv& t) { return t.tag == tag; }); }
  void Set(uint16_t tag, Bytes value) {
    for (STlv& tlv : tlvs) {
      if (tlv.tag == tag) {
        tlv.value = std::move(value);
        return;
      }
    }
    tlvs.push_back({tag, std::move(value)});
  }
};

inline void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
inline Bytes U16(uint16_t v) {
  Bytes out;
  Put16(out, v);
  return out;
}
inline Bytes U32(uint32_t v) {
  Bytes out;
  Put32(out, v);
  return out;
}
inline uint32_t ReadNumber(const Bytes& value) {
  uint32_t v = 0;
  for (uint8_t b : value) v = (v << 8) | b;
  return v;
}
inline Bytes Text(const std::string& bytes) { return Bytes(bytes.begin(), bytes.end()); }
// UCS-2 big-endian units.
inline Bytes Ucs2(const std::u16string& text) {
  Bytes out;
  for (char16_t unit : text) Put16(out, unit);
  return out;
}

// The GUID as it travels: Data1, Data2, Data3 big-endian, then Data4.
inline Bytes GuidBytes(const GUID& id) {
  Bytes out;
  Put32(out, id.Data1);
  Put16(out, id.Data2);
  Put16(out, id.Data3);
  out.insert(out.end(), id.Data4, id.Data4 + 8);
  return out;
}

inline void PutTlv(Bytes& out, const STlv& tlv) {
  Put16(out, tlv.tag);
  Put16(out, static_cast<uint16_t>(tlv.value.size()));
  out.insert(out.end(), tlv.value.begin(), tlv.value.end());
}

// TLVs from offset to the end; nothing when one runs past the end.
inline std::optional<std::vector<STlv>> ParseTlvs(const Bytes& in, size_t offset) {
  std::vector<STlv> tlvs;
  while (offset < in.size()) {
    if (in.size() - offset < 4) return std::nullopt;
    const uint16_t tag = static_cast<uint16_t>(in[offset] << 8 | in[offset + 1]);
    const size_t length = static_cast<size_t>(in[offset + 2] << 8 | in[offset + 3]);
    offset += 4;
    if (in.size() - offset < length) return std::nullopt;
    tlvs.push_back({tag, Bytes(in.begin() + static_cast<long>(offset),
                               in.begin() + static_cast<long>(offset + length))});
    offset += length;
  }
  return tlvs;
}

// A channel-2 message; nothing when it is shorter than kind, cookie and GUID or a TLV
// runs past the end.
inline std::optional<SChannelData> ParseChannelData(const Bytes& in) {
  if (in.size() < 26) return std::nullopt;
  SChannelData data;
  data.kind = static_cast<uint16_t>(in[0] << 8 | in[1]);
  std::copy(in.begin() + 2, in.begin() + 10, data.cookie.begin());
  data.service.assign(in.begin() + 10, in.begin() + 26);
  std::optional<std::vector<STlv>> tlvs = ParseTlvs(in, 26);
  if (!tlvs) return std::nullopt;
  data.tlvs = std::move(*tlvs);
  return data;
}

inline Bytes EncodeChannelData(const SChannelData& data) {
  Bytes out;
  Put16(out, data.kind);
  out.insert(out.end(), data.cookie.begin(), data.cookie.end());
  out.insert(out.end(), data.service.begin(), data.service.end());
  for (const STlv& tlv : data.tlvs) PutTlv(out, tlv);
  return out;
}

// TLV 24: each candidate text as U8 length and bytes.
inline Bytes CandidateNames(const std::vector<std::string>& names) {
  Bytes out;
  for (const std::string& name : names) {
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

// The data of a reject: U16 n + 2, U16 reason, the n bytes.
inline Bytes RejectData(uint16_t reason, const Bytes& data) {
  Bytes out;
  Put16(out, static_cast<uint16_t>(data.size() + 2));
  Put16(out, reason);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace RendezvousTest

#endif  // TESTS_SUPPORT_RENDEZVOUS_CODEC_H
