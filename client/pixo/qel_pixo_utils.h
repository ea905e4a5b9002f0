// TQelPixoUtils: conversions of buddy-art item ids (Base64 on the wire, hexadecimal in
// links) and the buddy-art link of an emoticon.
// Ownership: results are values. Threads: any; no state.
#ifndef CLIENT_PIXO_QEL_PIXO_UTILS_H
#define CLIENT_PIXO_QEL_PIXO_UTILS_H

#include <stdint.h>

#include <string>

namespace QELOS {

struct TQelPixoUtils {
  // Item ids are at most this many bytes.
  static constexpr int kMaxIdBytes = 16;

  // At most 16 bytes read from the hexadecimal text, as Base64.
  static std::u16string HexToBase64(const char16_t* hex);
  // At most 16 bytes decoded from the Base64 text, as upper-case hexadecimal.
  static std::u16string Base64ToHex(const char16_t* base64);
  static std::u16string BinToHex(const unsigned char* bytes, int count);
  // The low byte of each unit, as upper-case hexadecimal.
  static std::u16string BinToHex(const char16_t* text);
  // The buddy-art text limits are not known yet: nothing is reported as too long.
  static int32_t StringWillTruncateForPixoItem(const char16_t*, int32_t) { return 0; }
};

// "zukpixo:/1024/id/<set id in hex>/<key text in hex>": the link of an emoticon of the
// set (a Base64 id) with that key text.
std::u16string QelEmoticonPixoUrl(const char16_t* setId, const char16_t* keyText);

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_PIXO_UTILS_H
