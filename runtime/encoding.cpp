// Named encodings, UTF-8 and Latin-1 conversions, charset and language codes, the
// scoped locale switch and the entity and HTML conversions.
#include "runtime/encoding.h"

#include <locale.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "runtime/ucs.h"

namespace QUIB {

namespace {

// Shared empty results for the converters. Their destructors recognise these by address and do not
// free them, so nothing may write to them.
const char16_t kEmptyText[1] = {0};
char kEmptyBytes[1] = {0};

inline char16_t AsciiLower(char16_t u) { return (u >= u'A' && u <= u'Z') ? u + 32 : u; }

// Counts one 16-bit unit at a time, so the two halves of a surrogate pair take 3 bytes each, 6 in
// all. EncodeUnit must use the same limits, since sizes are computed here and written there.
inline int Utf8Length(char16_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

// Units of text before its first 0 unit, looking at no more than n (n < 0: no limit).
int32_t CountUnits(const char16_t* text, int32_t n) {
  int32_t i = 0;
  if (text)
    while ((n < 0 || i < n) && text[i]) ++i;
  return i;
}

int32_t CountBytes(const char* bytes) { return bytes ? int32_t(strlen(bytes)) : 0; }

// Writes 1 to 3 bytes without checking for room and returns the position after them; callers
// ensure the space. U+20AC becomes E2 82 AC.
char* EncodeUnit(char16_t u, char* out) {
  if (u < 0x80) {
    *out++ = char(u);
  } else if (u < 0x800) {
    *out++ = char(0xC0 | (u >> 6));
    *out++ = char(0x80 | (u & 0x3F));
  } else {
    *out++ = char(0xE0 | (u >> 12));
    *out++ = char(0x80 | ((u >> 6) & 0x3F));
    *out++ = char(0x80 | (u & 0x3F));
  }
  return out;
}

// Returns the number of bytes the whole text needs, even when fewer were written, so a null buffer
// just measures. Units above 0xFF become '?'. No terminator is added, and with an explicit n a 0
// unit is converted like any other.
int32_t EncodeLatin1(const char16_t* text, int32_t n, char* buffer, int32_t size) {
  if (!text) n = 0;
  if (n < 0) n = CountUnits(text, -1);
  int32_t count = buffer ? std::clamp(size, 0, n) : 0;
  for (int32_t i = 0; i < count; ++i) buffer[i] = text[i] < 0x100 ? char(text[i]) : '?';
  return n;
}

// Mirrors EncodeLatin1: returns the full length while writing at most count units, again without a
// terminator.
int32_t DecodeLatin1(const char* bytes, int32_t length, char16_t* units, int32_t count) {
  if (!bytes) length = 0;
  if (length < 0) length = CountBytes(bytes);
  int32_t n = units ? std::clamp(count, 0, length) : 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: E9 must give
  // 0x00E9, not 0xFFE9.
  for (int32_t i = 0; i < n; ++i) units[i] = static_cast<unsigned char>(bytes[i]);
  return length;
}

// Counts one byte per unit and a second one for the characters in kExtension, so "a[b" takes 4.
// CountUnits stops at a 0 unit, so the terminator of kExtension is never looked up as a match.
int32_t GsmLength(const char16_t* text, int32_t n) {
  static const char16_t kExtension[] = u"\u20AC|^{}[~]\\";
  int32_t units = CountUnits(text, n), bytes = units;
  for (int32_t i = 0; i < units; ++i)
    if (ucschr(kExtension, text[i])) ++bytes;
  return bytes;
}

// Pairs a numeric charset code with its encoding name; the table is searched in both directions.
struct SCharset {
  uint32_t code;
  const char16_t* name;
};

const SCharset kCharsets[] = {
    {0, kAsciiEncoding}, {2, kUnicodeEncoding}, {3, kLatin1Encoding},
    {13, kUtf8Encoding}, {18, kGsmEncoding},
};

// Protocol language codes, indexed by code; null marks an empty entry.
const char* const kLanguages[144] = {
    "en", "fr", "de", "it", "nl", "sv", "es", "da", "pt", "no",           // 0
    "iw", "ja", "ar", "fi", "el", "is", "mt", "tr", "hr", "zh-tw",        // 10
    "ur", "hi", "th", "ko", "lt", "pl", "hu", "et", "lv", nullptr,        // 20
    "fo", "fa", "ru", "zh-cn", nullptr, "ga", "sq", "ro", "cs", "sk",     // 30
    "sl", "ji", "sr", "mk", "bg", "uk", "be", "uz", "kk", "az",           // 40
    "az", "hy", "ka", "mo", "ky", "tg", "tk", "mn", "mn", "ps",           // 50
    "ku", "ks", "sd", "bo", "ne", "sa", "mr", "bn", "as", "gu",           // 60
    "pa", "or", "ml", "kn", "ta", "te", "si", "my", "km", "lo",           // 70
    "vi", "in", "tl", "ms", "ms", "am", "ti", "om", "so", "sw",           // 80
    "rw", "rn", nullptr, "mg", "el", nullptr, nullptr, nullptr, nullptr, nullptr,  // 90
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "cy", "eu",  // 120
    "ca", "la", "qu", "gn", "ay", "tt", "ug", "dz", "jw", "su",           // 130
    "gd", "gv", "br", "iu",                                               // 140
};

struct SLocaleRow {
  const char* tag;
  const char* locale;
  uint32_t reserved;  // 0 in every row
};

// Row 0 (empty tag) stands for the environment's locale.
const SLocaleRow kLocales[29] = {
    {"", "", 0},           {"zh-tw", "zh_TW", 0}, {"zh-cn", "zh_CN", 0}, {"zh-hk", "zh_HK", 0},
    {"zh-sg", "zh_SG", 0}, {"cs", "cs_CZ", 0},    {"da", "da_DK", 0},    {"de-de", "de_DE", 0},
    {"de-ch", "de_CH", 0}, {"de-at", "de_AT", 0}, {"en-us", "en_US", 0}, {"en-gb", "en_GB", 0},
    {"en-au", "en_AU", 0}, {"en-ca", "en_CA", 0}, {"en-nz", "en_NZ", 0}, {"en-ie", "en_IE", 0},
    {"es-mx", "es_MX", 0}, {"es-es", "es_ES", 0}, {"es-us", "es_US", 0}, {"fi", "fi_FI", 0},
    {"fr-fr", "fr_FR", 0}, {"fr-be", "fr_BE", 0}, {"fr-ca", "fr_CA", 0}, {"fr-ch", "fr_CH", 0},
    {"hu", "hu_HU", 0},    {"is", "is_IS", 0},    {"it-it", "it_IT", 0}, {"it-ch", "it_CH", 0},
    {"ru", "ru_RU", 0},
};

// Returns null for an unknown tag. The table match ignores case and uses only the first five
// units, so "EN-US-x" finds "en-us"; a bare "fr" finds nothing, because the table lists French by
// country only.
const SLocaleRow* FindLocaleRow(const char16_t* tag) {
  if (!tag || !*tag) return &kLocales[0];
  char narrow[6] = {};
  for (int i = 0; i < 5 && tag[i]; ++i) narrow[i] = tag[i] < 0x100 ? char(tag[i]) : '?';
  for (const SLocaleRow& row : kLocales)
    if (strcasecmp(narrow, row.tag) == 0) return &row;
  return nullptr;
}

// newlocale takes a bit mask where setlocale takes a category number. A result of 0 marks a
// category that is not handled, and the caller then leaves the locale alone.
int CategoryMask(int category) {
  switch (category) {
    case LC_ALL: return LC_ALL_MASK;
    case LC_CTYPE: return LC_CTYPE_MASK;
    case LC_NUMERIC: return LC_NUMERIC_MASK;
    case LC_TIME: return LC_TIME_MASK;
    case LC_COLLATE: return LC_COLLATE_MASK;
    case LC_MONETARY: return LC_MONETARY_MASK;
    case LC_MESSAGES: return LC_MESSAGES_MASK;
    default: return 0;
  }
}

struct SEntity {
  char16_t ch;
  const char16_t* text;
};

// QuibEntityEscape walks this table from the top and relies on '&' being the first row.
const SEntity kEntities[4] = {
    {u'&', u"&amp;"}, {u'<', u"&lt;"}, {u'>', u"&gt;"}, {u'"', u"&quot;"}};

// The character of the entity text[0..n) (from '&' through ';'), or 0.
char16_t MatchEntity(const char16_t* text, int32_t n) {
  // The length must agree as well as the characters, and case counts: "&lt;" matches with n = 4,
  // while "&LT;" does not.
  for (const SEntity& entity : kEntities)
    if (int32_t(ucslen(entity.text)) == n && ucsncmp(text, entity.text, size_t(n)) == 0)
      return entity.ch;
  return 0;
}

// Working copy of up to n units plus a terminator: on the stack when small.
class TWorkBuffer {
 public:
  // Up to 127 units plus the terminator fit in m_local; 128 or more go to the heap. If that
  // allocation fails Get returns null, so callers must test it.
  explicit TWorkBuffer(int32_t n) {
    if (size_t(n) + 1 > sizeof(m_local) / sizeof(m_local[0]))
      m_units = static_cast<char16_t*>(QuibMemAlloc((size_t(n) + 1) * sizeof(char16_t)));
  }
  ~TWorkBuffer() {
    if (m_units != m_local) QuibMemFree(m_units);
  }
  // A copy would share the heap block or point into the other object's m_local.
  TWorkBuffer(const TWorkBuffer&) = delete;
  TWorkBuffer& operator=(const TWorkBuffer&) = delete;
  char16_t* Get() { return m_units; }

 private:
  char16_t m_local[128];
  char16_t* m_units = m_local;
};

// Assigns units[0..n) to out; false when the copy could not be allocated.
bool Deliver(const char16_t* units, int32_t n, TBstr* out) {
  if (!out->TryAssign(units, n)) return false;
  // The length is compared too, so that a non-empty text that was not stored in full counts as a
  // failure.
  return n == 0 || out->GetLength() == n;
}

}  // namespace

// A missing or empty name means UTF-8, and ASCII is handled as Latin-1. The name comparison
// ignores case.
EEncoding EncodingFromName(const char16_t* name) {
  if (!name || !*name || ucsicmp(name, kUtf8Encoding) == 0) return EEncoding::Utf8;
  if (ucsicmp(name, kLatin1Encoding) == 0 || ucsicmp(name, kAsciiEncoding) == 0)
    return EEncoding::Latin1;
  if (ucsicmp(name, kSystemEncoding) == 0) return EEncoding::System;
  if (ucsicmp(name, kUnicodeEncoding) == 0) return EEncoding::Unicode;
  if (ucsicmp(name, kGsmEncoding) == 0) return EEncoding::Gsm;
  return EEncoding::Unknown;
}

// ---- converters ----

TConvertToUcs2::TConvertToUcs2(const char* bytes, const char16_t* encoding) {
  Convert(bytes, -1, encoding);
}

TConvertToUcs2::TConvertToUcs2(const char* bytes, int n, const char16_t* encoding) {
  Convert(bytes, n, encoding);
}

TConvertToUcs2::~TConvertToUcs2() {
  if (m_text != kEmptyText) QuibMemFree(m_text);
}

void TConvertToUcs2::Convert(const char* bytes, int n, const char16_t* encoding) {
  // Set first so that each early return leaves a valid empty text, with a capacity of 0, that the
  // destructor will not free.
  m_text = const_cast<char16_t*>(kEmptyText);
  m_capacity = 0;
  m_length = 0;
  if (!bytes) n = 0;
  if (n < 0) n = CountBytes(bytes);
  // One unit per input byte is enough, since each decoded unit uses up at least one byte. The
  // extra unit is for the terminator, which the decoders do not add for an explicit length.
  char16_t* units = static_cast<char16_t*>(QuibMemAlloc((size_t(n) + 1) * sizeof(char16_t)));
  if (!units) return;
  int32_t decoded = QuibStringDecode(encoding, bytes, n, units, n);
  // An encoding that cannot be decoded yields -1, which becomes an empty text here.
  decoded = std::clamp(decoded, 0, n);
  units[decoded] = 0;
  m_text = units;
  m_capacity = n + 1;
  m_length = decoded;
}

TConvertFromUcs2::TConvertFromUcs2(const char16_t* text, const char16_t* encoding) {
  Convert(text, -1, encoding);
}

TConvertFromUcs2::TConvertFromUcs2(const char16_t* text, int n, const char16_t* encoding) {
  Convert(text, n, encoding);
}

TConvertFromUcs2::~TConvertFromUcs2() {
  if (m_bytes != kEmptyBytes) QuibMemFree(m_bytes);
}

void TConvertFromUcs2::Convert(const char16_t* text, int n, const char16_t* encoding) {
  m_bytes = kEmptyBytes;
  m_capacity = 0;
  m_length = 0;
  if (!text) n = 0;
  if (n < 0) n = CountUnits(text, -1);
  // A unit takes at most 3 bytes in the encodings that can be written. The product is formed in 64
  // bits because n above 715827882 would overflow an int32_t; such a text gives an empty result.
  int64_t room = 3 * int64_t(n);
  if (room >= INT32_MAX) return;
  char* bytes = static_cast<char*>(QuibMemAlloc(size_t(room) + 1));
  if (!bytes) return;
  int32_t encoded = QuibStringEncode(encoding, text, n, bytes, int32_t(room));
  // Turns the -1 of an unsupported encoding into an empty result and keeps the terminator inside
  // the allocation.
  encoded = std::clamp<int32_t>(encoded, 0, int32_t(room));
  bytes[encoded] = 0;
  m_bytes = bytes;
  m_capacity = int32_t(room) + 1;
  m_length = encoded;
}

// ---- locale switch ----

TSetLocaleHelper::TSetLocaleHelper(const char16_t* tag, int category) : m_category(category) {
  const SLocaleRow* row = FindLocaleRow(tag);
  int mask = CategoryMask(category);
  // An unknown tag or category leaves m_switched unset, so the object does nothing and the thread
  // keeps its current locale.
  if (!row || !mask || (!*row->locale && *row->tag)) return;
  // A thread-local switch: other threads keep their locale (no setlocale).
  locale_t base = duplocale(uselocale(locale_t(0)));
  if (!base) return;
  // Starting from a copy of the current locale, only the categories in mask change. On success
  // newlocale takes over base, so it is freed only on the failure path.
  locale_t made = newlocale(mask, row->locale, base);
  if (!made) {
    freelocale(base);
    return;
  }
  m_saved = uselocale(made);
  m_locale = made;
  m_switched = true;
}

TSetLocaleHelper::~TSetLocaleHelper() {
  if (!m_switched) return;
  // The old locale goes back in place before the other is freed, because a locale still in use
  // must not be released. uselocale acts on the calling thread, so the object must be destroyed on
  // the thread that created it.
  uselocale(static_cast<locale_t>(m_saved));
  freelocale(static_cast<locale_t>(m_locale));
}

}  // namespace QUIB

using QUIB::EEncoding;
using QUIB::TBstr;

extern "C" {

// ---- UTF-8 ----

int32_t QuibStringUtf8ByteLen(const char16_t* text, int32_t n) {
  int32_t units = QUIB::CountUnits(text, n), bytes = 0;
  for (int32_t i = 0; i < units; ++i) bytes += QUIB::Utf8Length(text[i]);
  return bytes;
}

// Returns the size of the full result without the terminator, even when it was cut short; a value
// above size tells the caller that the buffer was too small. A null buffer or a size of 0 just
// measures.
int32_t QuibStringToUtf8(const char16_t* text, int32_t n, char* buffer, int32_t size) {
  if (!text) n = 0;
  if (n < 0) n = QUIB::CountUnits(text, -1);
  if (!buffer || size <= 0) return QuibStringUtf8ByteLen(text, n);
  char* out = buffer;
  int32_t result;
  // With 3 bytes available for each unit nothing can overflow, so the per-unit check is skipped.
  if (n > 0 && int64_t(size) >= 3 * int64_t(n)) {
    for (int32_t i = 0; i < n; ++i) out = QUIB::EncodeUnit(text[i], out);
    result = int32_t(out - buffer);
  } else {
    int32_t i = 0;
    for (; i < n && text[i]; ++i) {
      if ((out - buffer) + QUIB::Utf8Length(text[i]) > size) break;
      out = QUIB::EncodeUnit(text[i], out);
    }
    result = int32_t(out - buffer) + QuibStringUtf8ByteLen(text + i, n - i);
  }
  // The terminator is written only when a byte is left over; a result that fills the buffer
  // exactly has none.
  if (out - buffer < size) *out = 0;
  return result;
}

// Returns the number of units written and adds no terminator. It stops at whichever ends first,
// input or output; with an explicit length a 0 byte is decoded as a unit.
int32_t QuibUtf8ToString(const char* bytes, int32_t length, char16_t* units, int32_t count) {
  if (!bytes || !units || count <= 0) return 0;
  if (length < 0) length = QUIB::CountBytes(bytes);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  int32_t i = 0, written = 0;
  while (i < length && written < count) {
    unsigned lead = in[i];
    char16_t unit;
    if (lead < 0x80) {
      unit = char16_t(lead);
      i += 1;
    } else if (!(lead & 0x20)) {
      if (length - i < 2) break;  // cut off by the end of the input
      // The masks strip the marker bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      unit = char16_t((lead & 0x1F) << 6 | (in[i + 1] & 0x3F));
      i += 2;
    } else {
      if (length - i < 3) break;
      // The 0xF000 mask drops the marker bits of the lead byte: E2 82 AC gives 0x2000 | 0x80 |
      // 0x2C = 0x20AC. A surrogate written as 3 bytes by EncodeUnit comes back as the same unit.
      unit = char16_t((lead << 12 & 0xF000) | (in[i + 1] & 0x3F) << 6 | (in[i + 2] & 0x3F));
      i += 3;
    }
    units[written++] = unit;
  }
  return written;
}

// ---- by name ----

int32_t QuibStringEncode(const char16_t* encoding, const char16_t* text, int32_t n,
                         char* buffer, int32_t size) {
  switch (QUIB::EncodingFromName(encoding)) {
    case EEncoding::Utf8: return QuibStringToUtf8(text, n, buffer, size);
    case EEncoding::Latin1: return QUIB::EncodeLatin1(text, n, buffer, size);
    case EEncoding::System: return QuibUnicodeToMultibyte(text, n, buffer, size);
    // The Unicode and GSM names end up here as well: QuibStringEncodedByteLen can size them, but
    // this function does not write them.
    default: return -1;
  }
}

int32_t QuibStringDecode(const char16_t* encoding, const char* bytes, int32_t length,
                         char16_t* units, int32_t count) {
  switch (QUIB::EncodingFromName(encoding)) {
    case EEncoding::Utf8: return QuibUtf8ToString(bytes, length, units, count);
    case EEncoding::Latin1: return QUIB::DecodeLatin1(bytes, length, units, count);
    case EEncoding::System: return QuibMultibyteToUnicode(bytes, length, units, count);
    default: return -1;
  }
}

int32_t QuibStringEncodedByteLen(const char16_t* encoding, const char16_t* text,
                                 int32_t n) {
  // Counting first fixes a non-negative length that ends before any 0 unit, which every case below
  // then shares.
  int32_t units = QUIB::CountUnits(text, n);
  switch (QUIB::EncodingFromName(encoding)) {
    case EEncoding::Utf8:
    case EEncoding::System: return QuibStringUtf8ByteLen(text, units);
    case EEncoding::Latin1: return units;
    case EEncoding::Unicode: return 2 * units;
    case EEncoding::Gsm: return QUIB::GsmLength(text, units);
    default: return -1;
  }
}

int32_t QuibStringGsmByteLen(const char16_t* text, int32_t n) {
  return QUIB::GsmLength(text, n);
}

int32_t QuibUnicodeToMultibyte(const char16_t* text, int32_t n, char* buffer,
                               int32_t size) {
  // Only -1 asks for the terminator to be counted: "ab" returns 3 with n = -1 and 2 with n = 2.
  if (n != -1) return QuibStringToUtf8(text, n, buffer, size);
  // Through the terminator: the 0 byte is written when it fits and always counted.
  return QuibStringToUtf8(text, -1, buffer, size) + 1;
}

int32_t QuibMultibyteToUnicode(const char* bytes, int32_t length, char16_t* units,
                               int32_t count) {
  // Including the 0 byte in the length makes the decoder emit a 0 unit, so "ab" gives 3 units when
  // there is room for them.
  if (length == -1) length = bytes ? QUIB::CountBytes(bytes) + 1 : 0;
  return QuibUtf8ToString(bytes, length, units, count);
}

// ---- charset and language codes ----

bool QuibZukToIsoEncoding(uint32_t code, TBstr* name) {
  // A null name turns the call into a plain test of whether the code is known.
  for (const QUIB::SCharset& charset : QUIB::kCharsets) {
    if (charset.code == code) {
      if (name && !name->TryAssign(charset.name)) return false;
      return true;
    }
  }
  if (name) (void)name->TryAssign(u"?");  // not found, whether or not the mark fits
  return false;
}

bool QuibIsoToZukEncoding(const char16_t* name, uint32_t* code) {
  // A missing name stands for UTF-8, as in EncodingFromName, and so yields code 13.
  if (!name || !*name) name = QUIB::kUtf8Encoding;
  for (const QUIB::SCharset& charset : QUIB::kCharsets) {
    if (QUIB::ucsicmp(name, charset.name) == 0) {
      if (code) *code = charset.code;
      return true;
    }
  }
  if (code) *code = 0xFFFFFFFFu;
  return false;
}

bool QuibZukToIsoLang(int32_t index, TBstr* tag) {
  // An index out of range is treated like an empty entry: the tag becomes "?" and the result is
  // false.
  const char* entry = (index >= 0 && index < 144) ? QUIB::kLanguages[index] : nullptr;
  if (tag) {
    if (entry ? !tag->TryAssign(entry, u"us-ascii") : !tag->TryAssign(u"?")) return false;
  }
  return entry != nullptr;
}

bool QuibIsoToZukLang(const char16_t* tag, int32_t* index) {
  if (index) *index = -1;
  if (!tag || !*tag) return false;
  // An entry matches when it is a prefix of the tag, ignoring ASCII case in the tag, so "en-US"
  // gives 0. The first match wins: "az" stands at 49 and 50 and gives 49. A bare "zh" does not
  // match, because both Chinese entries are longer.
  for (int32_t i = 0; i < 144; ++i) {
    const char* entry = QUIB::kLanguages[i];
    if (!entry) continue;
    int k = 0;
    while (entry[k] && tag[k] && QUIB::AsciiLower(tag[k]) == char16_t(entry[k])) ++k;
    if (!entry[k]) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

// ---- locale case folding ----

char16_t* QuibToUpperLocale(char16_t* text, const char16_t* tag) {
  if (!text) return text;
  // The switch lasts until the function returns, so it covers the conversion below. The text is
  // changed in place.
  QUIB::TSetLocaleHelper locale(tag, LC_CTYPE);
  return QUIB::ucsupr(text);
}

char16_t* QuibToLowerLocale(char16_t* text, const char16_t* tag) {
  if (!text) return text;
  QUIB::TSetLocaleHelper locale(tag, LC_CTYPE);
  return QUIB::ucslwr(text);
}

// ---- entities and HTML ----

bool QuibEntityEscape(const char16_t* text, TBstr* out) {
  if (!out) return false;
  TBstr escaped(text);
  // '&' goes first so that the escapes themselves are never escaped again.
  for (const QUIB::SEntity& entity : QUIB::kEntities) {
    // Replace works on strings, so the single character gets its own terminator.
    const char16_t find[2] = {entity.ch, 0};
    escaped.Replace(find, entity.text);
  }
  // Escaping never shortens a text, so an empty result from a non-empty one means
  // that memory ran out.
  bool ok = !text || !*text || !escaped.IsEmpty();
  *out = static_cast<TBstr&&>(escaped);
  return ok;
}

// Text outside entities is copied and each known entity becomes one character, so the result never
// outgrows the n units reserved. "a&lt;b" gives "a<b". An unknown entity leaves nothing behind,
// and neither does text after an '&' that no ';' closes.
bool QuibEntityUnescape(const char16_t* text, TBstr* out) {
  if (!out) return false;
  int32_t n = QUIB::CountUnits(text, -1), written = 0, entityStart = -1;
  QUIB::TWorkBuffer work(n);
  char16_t* units = work.Get();
  if (!units) {
    out->Empty();
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    char16_t u = text[i];
    if (u == u'&') {
      entityStart = i;  // a further '&' restarts the entity
    } else if (entityStart >= 0) {
      if (u != u';') continue;
      // The length covers both ends, from '&' through ';', as MatchEntity expects.
      char16_t ch = QUIB::MatchEntity(text + entityStart, i - entityStart + 1);
      if (ch) units[written++] = ch;
      entityStart = -1;
    } else {
      units[written++] = u;
    }
  }
  return QUIB::Deliver(units, written, out);
}

// Tags are removed before entities are resolved; the other way round, "&lt;b&gt;" would turn into
// a tag and vanish. "a<BR>&lt;b&gt;" becomes "a", a line break and "<b>".
bool QuibHtmlToPlain(const char16_t* text, TBstr* out) {
  if (!out) return false;
  int32_t n = QUIB::CountUnits(text, -1), written = 0;
  QUIB::TWorkBuffer work(n);
  char16_t* units = work.Get();
  if (!units) {
    out->Empty();
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] != u'<') {
      units[written++] = text[i];
      continue;
    }
    const char16_t* close = QUIB::ucschr(text + i, u'>');
    if (!close) break;  // an unclosed tag drops the rest
    int32_t end = int32_t(close - text);
    // Only the exact four-unit tag, in either case, makes a line break; other tags are dropped
    // without trace. Two units replace four, so the buffer still suffices.
    if (end - i + 1 == 4 && QUIB::ucsnicmp(text + i, u"<BR>", 4) == 0) {
      units[written++] = u'\r';
      units[written++] = u'\n';
    }
    i = end;
  }
  // There is room for this even when no tag was removed, because the work buffer holds n + 1
  // units.
  units[written] = 0;
  return QuibEntityUnescape(units, out);
}

bool QuibPlainToHtml(const char16_t* text, TBstr* out) {
  if (!out) return false;
  TBstr html;
  if (!QuibEntityEscape(text, &html)) {
    out->Empty();
    return false;
  }
  // Done after escaping, so that the brackets of <BR> are not escaped themselves.
  html.Replace(u"\r\n", u"<BR>");
  TBstr wrapped(u"<HTML><BODY>");
  // A failure here leaves out untouched, while a failed escape above empties it.
  if (!wrapped.TryAppend(html) || !wrapped.TryAppend(u"</BODY></HTML>")) return false;
  // The wrapper adds 12 units before and 14 after the text; any other total means that part of it
  // was not appended.
  bool ok = wrapped.GetLength() == 12 + html.GetLength() + 14;
  *out = static_cast<TBstr&&>(wrapped);
  return ok;
}

}  // extern "C"
