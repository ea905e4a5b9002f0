// BER element headers: ZOLT::BerDecode reads one element's tag and length, ZOLT::BerEncode
// writes them. Lengths in the short form, the long form (up to 4 length bytes) and the
// indefinite form (kBerIndefinite). Pure functions, any thread.
#ifndef CORE_SECURITY_BER_H
#define CORE_SECURITY_BER_H

#include <stdint.h>

namespace ZOLT {

constexpr int32_t kBerIndefinite = 0x7FFFFFFF;

struct SBerValue {
  uint8_t tag;
  int32_t length;           // kBerIndefinite for the indefinite form
  const unsigned char* contents;
};

// Clears value, then decodes the element at data: its total size (header and
// contents; an indefinite element counts no contents), or 0 when size is below 2 or the
// length bytes or contents run past size (value stays cleared).
int BerDecode(const unsigned char* data, int size, SBerValue* value);

// Writes tag and length (and the contents when value has a contents pointer); the bytes
// written, 0 when they do not fit in size.
int BerEncode(unsigned char* out, int size, const SBerValue* value);

}  // namespace ZOLT

#endif  // CORE_SECURITY_BER_H
