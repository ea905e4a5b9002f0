/*
 * Turns integers, TLVs, frames, sign-on payloads and KEMO commands into bytes and back. The
 * encoders append through the Put functions, and the payload decoders read through TReader, whose
 * length checks keep malformed input from being read past its end. TFrameDecoder handles the
 * stream itself: Feed collects arbitrary pieces and queues complete frames, and Next hands them
 * out in order. A frame's payload then goes to DecodeSignOn or DecodeKemo, depending on its use.
 */
#include "tests/support/pelan_codec.h"

#include <stdio.h>

namespace PelanTest {

void PutU8(Bytes& out, uint8_t v) { out.push_back(v); }

// High byte first: 0x1234 becomes 12 34. PutU32 relies on this for both its halves.
void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

void PutBytes(Bytes& out, const Bytes& v) { out.insert(out.end(), v.begin(), v.end()); }

void PutTlv(Bytes& out, uint16_t tag, const Bytes& value) {
  PutU16(out, tag);
  // The length field has 16 bits, so a value must not exceed 65535 bytes.
  PutU16(out, static_cast<uint16_t>(value.size()));
  PutBytes(out, value);
}

void PutTlvU16(Bytes& out, uint16_t tag, uint16_t value) {
  Bytes v;
  PutU16(v, value);
  PutTlv(out, tag, v);
}

void PutTlvU32(Bytes& out, uint16_t tag, uint32_t value) { PutTlv(out, tag, U32Bytes(value)); }

Bytes U32Bytes(uint32_t v) {
  Bytes out;
  PutU32(out, v);
  return out;
}

bool TReader::U8(uint8_t* v) {
  if (Remaining() < 1) return false;
  *v = m_data[m_pos++];
  return true;
}

bool TReader::U16(uint16_t* v) {
  if (Remaining() < 2) return false;
  *v = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
  m_pos += 2;
  return true;
}

bool TReader::U32(uint32_t* v) {
  uint16_t hi = 0, lo = 0;
  // All four bytes are checked up front, so neither half can fail and the cursor never stops
  // midway.
  if (Remaining() < 4) return false;
  U16(&hi);
  U16(&lo);
  *v = (static_cast<uint32_t>(hi) << 16) | lo;
  return true;
}

bool TReader::Take(size_t n, Bytes* v) {
  if (Remaining() < n) return false;
  v->assign(m_data + m_pos, m_data + m_pos + n);
  m_pos += n;
  return true;
}

// Empty input is a valid, empty list. On failure the list keeps the TLVs read before the bad one,
// so callers must check the result before using it.
bool ParseTlvs(const uint8_t* data, size_t size, TTlvList* out) {
  TReader r(data, size);
  out->clear();
  while (r.Remaining() > 0) {
    STlv tlv;
    uint16_t length = 0;
    if (!r.U16(&tlv.tag) || !r.U16(&length) || !r.Take(length, &tlv.value)) return false;
    out->push_back(std::move(tlv));
  }
  return true;
}

// The pointer refers into the list and is valid only while the list lives unchanged.
const STlv* FindTlv(const TTlvList& tlvs, uint16_t tag) {
  for (const STlv& tlv : tlvs)
    if (tlv.tag == tag) return &tlv;
  return nullptr;
}

bool TlvInteger(const STlv& tlv, uint32_t* value) {
  const size_t n = tlv.value.size();
  if (n != 1 && n != 2 && n != 4) return false;
  uint32_t v = 0;
  // Each step shifts the earlier bytes up: 01 02 gives 1, then 0x0102, which is 258.
  for (uint8_t b : tlv.value) v = (v << 8) | b;
  *value = v;
  return true;
}

Bytes EncodeRawFrame(uint8_t start, uint8_t channel, uint16_t sequence, uint16_t length,
                     const Bytes& payload) {
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  PutU8(out, start);
  PutU8(out, channel);
  PutU16(out, sequence);
  PutU16(out, length);
  PutBytes(out, payload);
  return out;
}

Bytes EncodeFrame(uint8_t channel, uint16_t sequence, const Bytes& payload) {
  return EncodeRawFrame(kStartByte, channel, sequence, static_cast<uint16_t>(payload.size()),
                        payload);
}

// Input may be cut anywhere. A header announcing 3 payload bytes needs 9 bytes in all; with 8
// present they stay in m_partial until the next call. Several frames in one piece are all queued.
bool TFrameDecoder::Feed(const uint8_t* data, size_t size) {
  if (m_broken) return false;
  m_partial.insert(m_partial.end(), data, data + size);
  size_t used = 0;
  while (m_partial.size() - used >= kFrameHeaderSize) {
    const uint8_t* p = m_partial.data() + used;
    if (p[0] != kStartByte) {
      // Frames completed before the bad byte stay queued and can still be fetched with Next.
      m_broken = true;
      return false;
    }
    const size_t length = static_cast<size_t>((p[4] << 8) | p[5]);
    if (m_partial.size() - used < kFrameHeaderSize + length) break;
    SFrame frame;
    frame.channel = p[1];
    frame.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
    frame.payload.assign(p + kFrameHeaderSize, p + kFrameHeaderSize + length);
    m_frames.push_back(std::move(frame));
    used += kFrameHeaderSize + length;
  }
  // Fewer than six bytes never reach the check in the loop, so a wrong first byte is caught here
  // without waiting for a full header. A short remainder after consumed frames is checked on the
  // next call.
  if (used == 0 && !m_partial.empty() && m_partial[0] != kStartByte) m_broken = true;
  // Consumed bytes are removed once, after the loop, because the pointer and offset used there
  // refer to the unshifted buffer.
  m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<ptrdiff_t>(used));
  return !m_broken;
}

bool TFrameDecoder::Next(SFrame* frame) {
  if (m_frames.empty()) return false;
  *frame = std::move(m_frames.front());
  m_frames.pop_front();
  return true;
}

Bytes EncodeSignOn(uint32_t version, const Bytes& tlvs) {
  Bytes out;
  PutU32(out, version);
  PutBytes(out, tlvs);
  return out;
}

bool DecodeSignOn(const Bytes& payload, SSignOn* out) {
  TReader r(payload);
  if (!r.U32(&out->version)) return false;
  // The TLVs start where the reader stopped, 4 bytes in. A payload of just the version gives an
  // empty list.
  return ParseTlvs(payload.data() + r.Position(), r.Remaining(), &out->tlvs);
}

Bytes EncodeKemo(const SKemo& kemo) {
  Bytes out;
  const bool extended = !kemo.extension.empty();
  PutU16(out, kemo.group);
  PutU16(out, kemo.type);
  // The flag tells the decoder that a length and extension precede the body. Without an extension
  // the caller's flags go out unchanged.
  PutU16(out, static_cast<uint16_t>(extended ? (kemo.flags | 0x8000) : kemo.flags));
  PutU32(out, kemo.requestId);
  if (extended) {
    PutU16(out, static_cast<uint16_t>(kemo.extension.size()));
    PutBytes(out, kemo.extension);
  }
  PutBytes(out, kemo.body);
  return out;
}

bool DecodeKemo(const Bytes& payload, SKemo* out) {
  TReader r(payload);
  if (!r.U16(&out->group) || !r.U16(&out->type) || !r.U16(&out->flags) ||
      !r.U32(&out->requestId))
    return false;
  // Cleared so that a reused object does not keep the extension of an earlier command.
  out->extension.clear();
  if (out->flags & 0x8000) {
    uint16_t length = 0;
    if (!r.U16(&length) || !r.Take(length, &out->extension)) return false;
  }
  // The body is whatever remains, so an empty one is valid.
  return r.Take(r.Remaining(), &out->body);
}

Bytes EncodeLargeHead(uint16_t version, uint32_t total) {
  Bytes out;
  PutU16(out, version);
  PutU32(out, total);
  return out;
}

std::string Hex(const Bytes& bytes, size_t limit) {
  std::string text;
  // Room for two hex digits and the terminator. The limit counts bytes, not characters: 2A 01 05
  // with limit 2 gives "2A 01 ...".
  char digits[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i) text += ' ';
    text += digits;
  }
  if (bytes.size() > limit) text += " ...";
  return text;
}

}  // namespace PelanTest
