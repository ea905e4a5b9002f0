// Text encodings known by name, conversions between them and UTF-16, the protocol's
// numeric charset and language codes, locale switches and the small entity and HTML
// conversions.
//
// Encoding names are matched without regard to ASCII case; a null or empty name means
// "utf-8". "us-ascii" and "iso-8859-1" are one byte per unit and handled alike (units
// above 255 encode as '?'); "x-system" is the platform's multibyte encoding, UTF-8
// here; "unicode-2-0" and "gsm0338" are known for byte lengths only.
// UTF-8 is encoded unit by unit (a surrogate is a three-byte sequence of its own) and
// decoded without validation: malformed input gives whatever units the bit rules
// give, and a sequence cut off by the end of the input is dropped; nothing is read
// past the given length.
//
// Everything here is reentrant and may be called from any thread. Out-strings (TBstr*)
// are the caller's; a null out-pointer is tolerated and receives nothing.
#ifndef RUNTIME_ENCODING_H
#define RUNTIME_ENCODING_H

#include "runtime/bstr.h"

namespace QUIB {

inline constexpr char16_t kUtf8Encoding[] = u"utf-8";
inline constexpr char16_t kLatin1Encoding[] = u"iso-8859-1";
inline constexpr char16_t kAsciiEncoding[] = u"us-ascii";
inline constexpr char16_t kUnicodeEncoding[] = u"unicode-2-0";
inline constexpr char16_t kGsmEncoding[] = u"gsm0338";
inline constexpr char16_t kSystemEncoding[] = u"x-system";

// The encodings by kind, as the runtime tells them apart (internal to libquib6).
enum class EEncoding : int8_t { Unknown = -1, Utf8, Latin1, System, Unicode, Gsm };
EEncoding EncodingFromName(const char16_t* name);

// Multibyte text decoded to UTF-16, held for the converter's lifetime. n = -1
// measures bytes up to the first 0 byte (null bytes are empty). An unknown encoding or
// a failed allocation gives the empty text. Read m_text (0-terminated, never null) and
// m_length (units) directly.
class QUIB_API TConvertToUcs2 {
 public:
  TConvertToUcs2(const char* bytes, const char16_t* encoding);
  TConvertToUcs2(const char* bytes, int n, const char16_t* encoding);
  ~TConvertToUcs2();
  TConvertToUcs2(const TConvertToUcs2&) = delete;
  TConvertToUcs2& operator=(const TConvertToUcs2&) = delete;

  char16_t* m_text;
  int m_capacity;  // units allocated, terminator included
  int m_length;    // units decoded

 private:
  void Convert(const char* bytes, int n, const char16_t* encoding);
};

// UTF-16 text encoded to multibyte text, held for the converter's lifetime. n = -1
// takes the text up to its first 0 unit. An unknown encoding or a failed allocation
// gives the empty byte string. Read m_bytes (0-terminated, never null) and m_length
// (bytes) directly.
class QUIB_API TConvertFromUcs2 {
 public:
  TConvertFromUcs2(const char16_t* text, const char16_t* encoding);
  TConvertFromUcs2(const char16_t* text, int n, const char16_t* encoding);
  ~TConvertFromUcs2();
  TConvertFromUcs2(const TConvertFromUcs2&) = delete;
  TConvertFromUcs2& operator=(const TConvertFromUcs2&) = delete;

  char* m_bytes;
  int m_capacity;  // bytes allocated, terminator included
  int m_length;    // bytes encoded

 private:
  void Convert(const char16_t* text, int n, const char16_t* encoding);
};

// Scoped locale switch of one C library category (LC_CTYPE, LC_TIME, ... or LC_ALL)
// to the locale of a language tag ("en-us", "de-ch", ...; null or empty selects the
// environment's locale). The switch is made for the calling thread only and undone by
// the destructor; a tag without a locale, or a locale the system lacks, switches
// nothing. Create and destroy it on the same thread; nested helpers unwind in order.
class QUIB_API TSetLocaleHelper {
 public:
  TSetLocaleHelper(const char16_t* tag, int category);
  ~TSetLocaleHelper();
  TSetLocaleHelper(const TSetLocaleHelper&) = delete;
  TSetLocaleHelper& operator=(const TSetLocaleHelper&) = delete;

  bool Switched() const { return m_switched; }

 private:
  void* m_locale = nullptr;  // the locale this helper made (a locale_t)
  void* m_saved = nullptr;   // the thread's locale before the switch (a locale_t)
  int m_category;
  bool m_switched = false;
};

}  // namespace QUIB

extern "C" {

// UTF-8 byte count of the first n units (n = -1: the whole text), stopping at a 0
// unit; 0 for null.
QUIB_API int32_t QuibStringUtf8ByteLen(const char16_t* text, int32_t n);
// Encodes n units (n = -1: up to the first 0 unit) to UTF-8. Returns the bytes
// written; without a buffer or with size <= 0, or when the buffer is too small, the
// bytes needed (a result above size means the output was cut). A 0 byte is added
// after the output when it fits.
QUIB_API int32_t QuibStringToUtf8(const char16_t* text, int32_t n, char* buffer,
                                  int32_t size);
// Decodes length bytes (-1: up to the first 0 byte) into at most count units; no
// terminator is added. Returns the units written.
QUIB_API int32_t QuibUtf8ToString(const char* bytes, int32_t length, char16_t* units,
                                  int32_t count);

// By encoding name: -1 for an encoding the function does not handle. Encode: as
// QuibStringToUtf8 for "utf-8"; for "us-ascii"/"iso-8859-1" min(n, size) bytes, no
// terminator, result n; "x-system" as QuibUnicodeToMultibyte. Decode: as
// QuibUtf8ToString for "utf-8"; for "us-ascii"/"iso-8859-1" min(length, count) units,
// result length; "x-system" as QuibMultibyteToUnicode.
QUIB_API int32_t QuibStringEncode(const char16_t* encoding, const char16_t* text,
                                  int32_t n, char* buffer, int32_t size);
QUIB_API int32_t QuibStringDecode(const char16_t* encoding, const char* bytes,
                                  int32_t length, char16_t* units, int32_t count);
// Byte count of the text (up to its first 0 unit within n; n = -1 the whole text) in
// the named encoding; -1 for an unknown name.
QUIB_API int32_t QuibStringEncodedByteLen(const char16_t* encoding,
                                          const char16_t* text, int32_t n);
// GSM 03.38 byte count: 1 per unit, 2 for the euro sign and | ^ { } [ ~ ] backslash.
QUIB_API int32_t QuibStringGsmByteLen(const char16_t* text, int32_t n);

// The system encoding (UTF-8). A count of -1 means through the terminator inclusive.
QUIB_API int32_t QuibUnicodeToMultibyte(const char16_t* text, int32_t n, char* buffer,
                                        int32_t size);
QUIB_API int32_t QuibMultibyteToUnicode(const char* bytes, int32_t length,
                                        char16_t* units, int32_t count);

// Protocol charset codes: 0 "us-ascii", 2 "unicode-2-0", 3 "iso-8859-1", 13 "utf-8",
// 18 "gsm0338". Unknown: name "?" / code 0xFFFFFFFF, and false.
QUIB_API bool QuibZukToIsoEncoding(uint32_t code, QUIB::TBstr* name);
QUIB_API bool QuibIsoToZukEncoding(const char16_t* name, uint32_t* code);
// Protocol language codes 0..143 and ISO 639 tags. A tag maps to the first entry that
// is a prefix of it (ASCII case ignored). Unknown: tag "?" / index -1, and false.
QUIB_API bool QuibZukToIsoLang(int32_t index, QUIB::TBstr* tag);
QUIB_API bool QuibIsoToZukLang(const char16_t* tag, int32_t* index);

// Fold text in place (ASCII letters) under the locale of a language tag; return text.
QUIB_API char16_t* QuibToUpperLocale(char16_t* text, const char16_t* tag);
QUIB_API char16_t* QuibToLowerLocale(char16_t* text, const char16_t* tag);

// Entity and HTML conversions into *out; false when out is null or memory ran out.
// Escape replaces & < > " by &amp; &lt; &gt; &quot;; Unescape turns those four back,
// drops unknown entities whole and drops text after an '&' that no ';' closes.
// HtmlToPlain drops tags (<BR> in any case becomes CR LF, an unclosed tag drops the
// rest) and unescapes; PlainToHtml escapes, turns CR LF into <BR> and wraps the text
// in <HTML><BODY>...</BODY></HTML>.
QUIB_API bool QuibEntityEscape(const char16_t* text, QUIB::TBstr* out);
QUIB_API bool QuibEntityUnescape(const char16_t* text, QUIB::TBstr* out);
QUIB_API bool QuibPlainToHtml(const char16_t* text, QUIB::TBstr* out);
QUIB_API bool QuibHtmlToPlain(const char16_t* text, QUIB::TBstr* out);

}  // extern "C"

#endif  // RUNTIME_ENCODING_H
