/*
 * Works out how many bytes a buddy-art text may take, cuts text to fit, decides which data travels
 * inside an item and converts ids between Base64 and hexadecimal. The check and the cut share one
 * measure: the text's bytes in its best encoding against a limit that depends on the type and on
 * that encoding. The emoticon link is built from the same conversions.
 */
#include "client/conversations/qel_pixo_utils.h"

#include <iterator>
#include <vector>

#include "runtime/base64.h"
#include "runtime/hex.h"

namespace QELOS {
namespace {

constexpr int kStatusTextLimit = 251;
constexpr int kTextLimit = 60;
constexpr int kLatin1Reduction = 14;
constexpr int kInlineMaxBytes = 63;

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text && text[n] != 0) ++n;
  return n;
}

// The limit for this text: 14 bytes less when it is best written as Latin-1.
int UsableLimit(const QUIB::TBstr& text, PixoItemType type) {
  const int limit = TQelPixoUtils::PixoStrMaxBytesForItemType(type);
  return text.GetBestEncoding().Compare(u"iso-8859-1") == 0 ? limit - kLatin1Reduction : limit;
}

int EncodedBytes(const QUIB::TBstr& text) {
  return text.GetEncodedByteLength(text.GetBestEncoding().GetString());
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

int TQelPixoUtils::PixoStrMaxBytesForItemType(PixoItemType type) {
  return type == 2 ? kStatusTextLimit : kTextLimit;
}

bool TQelPixoUtils::StringWillTruncateForPixoItem(const char16_t* text, PixoItemType type) {
  const QUIB::TBstr value(text ? text : u"");
  return EncodedBytes(value) > UsableLimit(value, type);
}

QUIB::TBstr TQelPixoUtils::TruncPixoStr(const char16_t* text, PixoItemType type) {
  const int limit = PixoStrMaxBytesForItemType(type);
  // At most limit units remain after this cut, so limit passes of one unit each are enough to
  // empty the text.
  QUIB::TBstr value = QUIB::TBstr(text ? text : u"").Left(limit);
  // Both sides are worked out anew on each pass, since the best encoding can change as characters
  // go. A type 1 text of 60 units that stays Latin-1 ends at 60 - 14 = 46.
  for (int i = 0; i < limit && EncodedBytes(value) > UsableLimit(value, type); ++i)
    value = value.Left(value.GetLength() - 1);
  // A cut between the two units of a pair would leave half a character.
  const int n = value.GetLength();
  if (n > 0 && IsHighSurrogate(value.GetString()[n - 1])) value = value.Left(n - 1);
  return value;
}

// Only types outside the list depend on size: 63 bytes travel inline, 64 do not. Type 15 is
// refused even when empty.
bool TQelPixoUtils::IsData(PixoItemType type, int32_t size) {
  if (type == 15) return false;
  switch (type) {
    case 2:
    case 4:
    case 6:
    case 10:
    case 11:
    case 133:
      return true;
    default:
      return size <= kInlineMaxBytes;
  }
}

std::u16string TQelPixoUtils::HexToBase64(const char16_t* hex) {
  const size_t length = Length(hex);
  const int count = static_cast<int>(length < 2 * kMaxIdBytes ? length : 2 * kMaxIdBytes);
  unsigned char bytes[kMaxIdBytes];
  const int n = count == 0 ? 0 : QuibHexToBin(hex, count, bytes, kMaxIdBytes);
  // Sixteen bytes make 24 Base64 characters, and the array has room for 4 * 18 / 3 + 4 = 28.
  char16_t text[4 * (kMaxIdBytes + 2) / 3 + 4];
  const int written = QuibBinToBase64(bytes, n, text, static_cast<int>(std::size(text)));
  return std::u16string(text, static_cast<size_t>(written));
}

std::u16string TQelPixoUtils::Base64ToHex(const char16_t* base64) {
  const size_t length = Length(base64);
  std::vector<unsigned char> bytes(length * 3 / 4 + 4);
  int n = length == 0 ? 0 : QuibBase64ToBin(base64, bytes.data(), static_cast<int>(bytes.size()));
  // Longer ids are cut to their first 16 bytes, not refused.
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
  for (size_t i = 0; text && text[i] != 0; ++i) bytes.push_back(static_cast<unsigned char>(text[i]));
  return BinToHex(bytes.data(), static_cast<int>(bytes.size()));
}

// The set id "AgHSBHI=" with the key text ":)" gives a link ending in 0201D20472/3A29.
std::u16string QelEmoticonPixoUrl(const char16_t* setId, const char16_t* keyText) {
  std::u16string url = u"zukpixo:/1024/id/";
  url += TQelPixoUtils::Base64ToHex(setId);
  url += u"/";
  url += TQelPixoUtils::BinToHex(keyText);
  return url;
}

}  // namespace QELOS
