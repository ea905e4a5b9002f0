// Base64 encoding and the lenient decoding that skips non-alphabet characters.
#include "runtime/base64.h"

#include <stdint.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other.
int SextetOf(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

}  // namespace

extern "C" int QuibBinToBase64(const unsigned char* data, int n, char16_t* out, int outCount) {
  // Null data is accepted with n = 0. That case writes just the terminator and returns 0, the same
  // value as a refusal.
  if (n < 0 || out == nullptr || (n > 0 && data == nullptr)) return 0;
  // Computed in 64 bits because the text of a large n exceeds an int. For n = 4 it is 4 * 2 + 1 =
  // 9.
  const int64_t needed = 4 * ((int64_t(n) + 2) / 3) + 1;
  if (outCount < needed) return 0;
  int written = 0;
  for (int i = 0; i < n; i += 3) {
    const int left = n - i;
    // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose first sextets
    // are 19 and 16, so the output is "TQ==".
    const uint32_t bits = uint32_t(data[i]) << 16 | (left > 1 ? uint32_t(data[i + 1]) << 8 : 0) |
                          (left > 2 ? uint32_t(data[i + 2]) : 0);
    out[written++] = kAlphabet[(bits >> 18) & 63];
    out[written++] = kAlphabet[(bits >> 12) & 63];
    out[written++] = left > 1 ? kAlphabet[(bits >> 6) & 63] : u'=';
    out[written++] = left > 2 ? kAlphabet[bits & 63] : u'=';
  }
  out[written] = 0;
  return written;
}

extern "C" int QuibBase64ToBin(const char16_t* text, unsigned char* out, int outLen) {
  if (text == nullptr) return 0;
  // With no room at all, a text that decodes to at least one byte returns 0.
  if (out == nullptr) outLen = 0;
  int written = 0;
  uint32_t bits = 0;
  int sextets = 0;
  for (const char16_t* p = text;; ++p) {
    const bool end = *p == 0;
    if (!end) {
      const int value = SextetOf(*p);
      // A skipped character does not close a group, so sextets are gathered across spaces and
      // padding alike.
      if (value < 0) continue;
      bits = bits << 6 | uint32_t(value);
      ++sextets;
    }
    // At the end, two or three sextets still give one or two bytes. A single one holds only 6 bits
    // and is dropped.
    if (sextets == 4 || (end && sextets > 1)) {
      const int bytes = sextets * 6 / 8;
      // Groups decoded earlier stay in out even though the result is 0.
      if (written + bytes > outLen) return 0;
      // Two sextets are 12 bits for one byte, so 4 go; three are 18 bits for two bytes, so 2 go.
      bits >>= sextets * 6 - bytes * 8;  // drops the surplus low bits
      for (int i = bytes - 1; i >= 0; --i) out[written + bytes - 1 - i] = uint8_t(bits >> (8 * i));
      written += bytes;
      bits = 0;
      sextets = 0;
    }
    if (end) return written;
  }
}
