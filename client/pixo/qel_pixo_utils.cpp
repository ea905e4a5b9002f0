/*
 * Converts ids between hex and Base64 through a byte buffer, and builds the link of an emoticon
 * from its set id and key text. Ids are limited to kMaxIdBytes in both directions; key text has no
 * such limit.
 */
#include "client/pixo/qel_pixo_utils.h"

#include <iterator>
#include <vector>

#include "runtime/base64.h"
#include "runtime/hex.h"

namespace QELOS {
namespace {

// Null counts as empty text, so the converters accept it.
size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text && text[n] != 0) ++n;
  return n;
}

}  // namespace

std::u16string TQelPixoUtils::HexToBase64(const char16_t* hex) {
  const size_t length = Length(hex);
  // Two hex digits make one byte, so input beyond 2 * kMaxIdBytes digits is ignored and the result
  // fits bytes.
  const int count = static_cast<int>(length < 2 * kMaxIdBytes ? length : 2 * kMaxIdBytes);
  unsigned char bytes[kMaxIdBytes];
  const int n = count == 0 ? 0 : QuibHexToBin(hex, count, bytes, kMaxIdBytes);
  char16_t text[4 * (kMaxIdBytes + 2) / 3 + 4];
  const int written = QuibBinToBase64(bytes, n, text, static_cast<int>(std::size(text)));
  return std::u16string(text, static_cast<size_t>(written));
}

std::u16string TQelPixoUtils::Base64ToHex(const char16_t* base64) {
  const size_t length = Length(base64);
  // Four Base64 characters carry three bytes: 8 characters need 6 bytes and get 10, the extra 4
  // being slack.
  std::vector<unsigned char> bytes(length * 3 / 4 + 4);
  int n = length == 0 ? 0 : QuibBase64ToBin(base64, bytes.data(), static_cast<int>(bytes.size()));
  if (n > kMaxIdBytes) n = kMaxIdBytes;
  return BinToHex(bytes.data(), n);
}

std::u16string TQelPixoUtils::BinToHex(const unsigned char* bytes, int count) {
  if (!bytes || count <= 0) return {};
  std::u16string text(2 * static_cast<size_t>(count), u'0');
  QuibBinToHex(bytes, count, text.data(), static_cast<int>(text.size()));
  return text;
}

std::u16string TQelPixoUtils::BinToHex(const char16_t* text) {
  std::vector<unsigned char> bytes;
  // Keeps only the low byte of each UTF-16 unit: "1" gives 0x31, and U+0141 gives 0x41.
  for (size_t i = 0; text && text[i] != 0; ++i) bytes.push_back(static_cast<unsigned char>(text[i]));
  return BinToHex(bytes.data(), static_cast<int>(bytes.size()));
}

std::u16string QelEmoticonPixoUrl(const char16_t* setId, const char16_t* keyText) {
  // Set id "AQI=" decodes to bytes 1 and 2, so with key "12" the link is
  // zukpixo:/1024/id/0102/3132.
  std::u16string url = u"zukpixo:/1024/id/";
  url += TQelPixoUtils::Base64ToHex(setId);
  url += u"/";
  url += TQelPixoUtils::BinToHex(keyText);
  return url;
}

}  // namespace QELOS
