// Hexadecimal encoding and decoding.
#include "runtime/hex.h"

#include <stdint.h>

namespace {

const char kDigits[] = "0123456789ABCDEF";

unsigned DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return 255;
}

}  // namespace

extern "C" int QuibBinToHex(const unsigned char* data, int n, char16_t* out, int outCount) {
  // The product is taken in 64 bits because 2 * n overflows an int once n passes 2^30 - 1.
  if (n <= 0 || data == nullptr || out == nullptr || outCount < 2 * int64_t(n)) return 0;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return 2 * n;
}

extern "C" int QuibHexToBin(const char16_t* text, int count, unsigned char* out, int outLen) {
  if (count <= 0 || text == nullptr || out == nullptr) return 0;
  // Rounds up without computing count + 1, which would overflow at INT_MAX.
  const int bytes = count / 2 + count % 2;
  if (outLen < bytes) return 0;
  int next = 0;
  int written = 0;
  if (count % 2 != 0) out[written++] = static_cast<uint8_t>(DigitValue(text[next++]));
  for (; next < count; next += 2) {
    // The 255 of a non-digit spills over the digit beside it: "1G" gives 0x10 | 0xFF = 0xFF, and
    // "G1" gives 0xFF0 | 1 = 0xFF1, cut to 0xF1.
    const unsigned value = (DigitValue(text[next]) * 16) | DigitValue(text[next + 1]);
    out[written++] = static_cast<uint8_t>(value);
  }
  return written;
}
