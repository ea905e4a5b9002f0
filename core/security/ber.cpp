/*
 * Converts between raw bytes and SBerValue, one element at a time. Decoding copies nothing:
 * contents points into the caller's input, which must outlive the value. Encoding builds the
 * header in a local array and writes to the output only once the whole size is known to fit.
 */
#include "core/security/ber.h"

#include <string.h>

namespace ZOLT {

int BerDecode(const unsigned char* data, int size, SBerValue* value) {
  if (!value) return 0;
  *value = SBerValue{0, 0, nullptr};
  if (!data || size < 2) return 0;
  const unsigned char first = data[1];
  int header = 2;
  int64_t length = 0;
  if (first == 0x80) {
    value->tag = data[0];
    value->length = kBerIndefinite;
    value->contents = data + header;
    return header;
  }
  if (first < 0x80) {
    length = first;
  } else {
    const int count = first - 0x80;
    // More than four length bytes cannot describe anything that fits in memory here.
    if (count > 4 || header + count > size) return 0;
    for (int i = 0; i < count; ++i) length = (length << 8) | data[header + i];
    header += count;
  }
  // size - header is below 0x7FFFFFFF, so a length that passes fits the int32_t cast and cannot be
  // mistaken for kBerIndefinite.
  if (length > static_cast<int64_t>(size - header)) return 0;
  value->tag = data[0];
  value->length = static_cast<int32_t>(length);
  value->contents = data + header;
  return header + static_cast<int>(length);
}

int BerEncode(unsigned char* out, int size, const SBerValue* value) {
  if (!out || !value || value->length < 0) return 0;
  unsigned char header[6];
  int n = 0;
  header[n++] = value->tag;
  const bool indefinite = value->length == kBerIndefinite;
  if (indefinite) {
    header[n++] = 0x80;
  } else if (value->length < 0x80) {
    header[n++] = static_cast<unsigned char>(value->length);
  } else {
    int bytes = 0;
    // Counts the significant bytes, so the length takes the fewest possible: 300 is 0x12C, two
    // bytes, written as 82 01 2C.
    for (uint32_t rest = static_cast<uint32_t>(value->length); rest; rest >>= 8) ++bytes;
    header[n++] = static_cast<unsigned char>(0x80 + bytes);
    for (int i = bytes - 1; i >= 0; --i) header[n++] = static_cast<unsigned char>(value->length >> (8 * i));
  }
  const int contents = (value->contents && !indefinite) ? value->length : 0;
  if (static_cast<int64_t>(n) + contents > size) return 0;
  memcpy(out, header, static_cast<size_t>(n));
  if (contents) memcpy(out + n, value->contents, static_cast<size_t>(contents));
  return n + contents;
}

}  // namespace ZOLT
