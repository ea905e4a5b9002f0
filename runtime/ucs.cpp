// 16-bit string functions, ASCII character classes for 16-bit units and number and
// date conversions of 16-bit text.
#include "runtime/ucs.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

namespace QUIB {
namespace {

// Bits combine, because a unit can belong to several classes: 'B' carries kUpper | kHex, 0x81.
// Callers of isuctype pass the raw numbers as a mask, so changing a value here changes what those
// masks select.
enum : uint16_t {
  kUpper = 0x01,
  kLower = 0x02,
  kDigit = 0x04,
  kSpace = 0x08,
  kPunct = 0x10,
  kControl = 0x20,
  kHex = 0x80,
};

// The last return takes whatever the earlier tests left over, so the result is meaningful for c
// below 128 only. Tab and newline fall under the first test and get kControl alone; kSpace goes to
// ' ' itself.
constexpr uint16_t ClassOf(unsigned c) {
  if (c < 32 || c == 127) return kControl;
  if (c == ' ') return kSpace;
  if (c >= '0' && c <= '9') return kDigit | kHex;
  if (c >= 'A' && c <= 'Z') return kUpper | ((c <= 'F') ? kHex : 0);
  if (c >= 'a' && c <= 'z') return kLower | ((c <= 'f') ? kHex : 0);
  return kPunct;
}

// Filled by a constexpr constructor, so kClasses is a compile-time constant and isuctype can read
// it without any initialisation order to respect.
struct ClassTable {
  uint16_t word[128];
  constexpr ClassTable() : word() {
    for (unsigned c = 0; c < 128; ++c) word[c] = ClassOf(c);
  }
};

constexpr ClassTable kClasses;

// Value of a digit or letter (A = 10, either case); 36 for anything else.
int DigitValue(char16_t u) {
  // The fallback 36 is one above the largest digit value, 35 for 'Z'. A test of the form value <
  // radix therefore fails on the terminator and on punctuation for every radix up to 36.
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'z') return u - u'a' + 10;
  if (u >= u'A' && u <= u'Z') return u - u'A' + 10;
  return 36;
}

bool HasHexPrefix(const char16_t* p) {
  // p[1] is read only after p[0] proved to be '0', so an empty string is not read past its
  // terminator.
  return p[0] == u'0' && (p[1] == u'x' || p[1] == u'X');
}

// Where a number's digits start and in which radix they are read; radix 0 when the
// radix is out of range.
struct NumberStart {
  const char16_t* digits;
  int radix;
  bool negative;
};

NumberStart ScanNumberStart(const char16_t* s, int radix) {
  NumberStart start{s, 0, false};
  // Radix 0 in the result keeps ucstoxl out of its digit loop; with digits still at s, the call
  // then ends like one that found no digits.
  if (radix < 0 || radix == 1 || radix > 36) return start;
  const char16_t* p = s;
  while (*p == u' ') ++p;
  if (*p == u'-' || *p == u'+') start.negative = (*p++ == u'-');
  if (radix == 0) {
    // "0x1F" selects 16 and "017" selects 8. The leading '0' of an octal number is not skipped, so
    // a plain "0" still has one digit to read.
    if (HasHexPrefix(p)) radix = 16;
    else if (*p == u'0') radix = 8;
    else radix = 10;
  }
  if (radix == 16 && HasHexPrefix(p)) p += 2;
  start.digits = p;
  start.radix = radix;
  return start;
}

// Shared body of ucstol and ucstoul: the magnitude read, saturated at the limit.
uint32_t ucstoxl(const char16_t* s, char16_t** end, int radix, bool isSigned) {
  const NumberStart start = ScanNumberStart(s, radix);
  const char16_t* p = start.digits;
  const uint32_t limit = isSigned ? 0x7FFFFFFFu : 0xFFFFFFFFu;
  uint32_t value = 0;
  bool overflow = false;
  int digit;
  while (start.radix != 0 && (digit = DigitValue(*p)) < start.radix) {
    const uint32_t r = static_cast<uint32_t>(start.radix);
    const uint32_t d = static_cast<uint32_t>(digit);
    // Tests value * r + d > limit without computing the product, which could wrap. Unsigned, radix
    // 10: at value 429496729 the digit 5 gives (4294967295 - 5) / 10 = 429496729 and fits; the
    // digit 6 gives 429496728 and overflows. Reading goes on after an overflow so that p still
    // ends behind the whole run of digits.
    if (value > (limit - d) / r) overflow = true;
    else value = value * r + d;
    ++p;
  }
  // No digit was read: end goes back to s itself, before any skipped spaces, sign or prefix. That
  // is how a caller tells "no number" from a real 0.
  if (p == start.digits) {
    if (end) *end = const_cast<char16_t*>(s);
    return 0;
  }
  if (end) *end = const_cast<char16_t*>(p);
  // An overflowing unsigned number stays at the maximum even behind '-'.
  if (overflow && !isSigned) return limit;
  if (overflow) value = limit;
  // Negation is done modulo 2^32: "-1" becomes 0xFFFFFFFF, which ucstoul returns as it is and
  // ucstol casts to -1.
  return start.negative ? 0u - value : value;
}

// A digit's value for the 64-bit reader (letters only in radices that have them).
int convertChar(char16_t unit, int radix) {
  const int value = DigitValue(unit);
  return value < radix ? value : 0;
}

// Minimal UTF-16 <-> UTF-8 for date texts; surrogates travel as independent units.
size_t Utf8Length(const char16_t* s) {
  // Counts exactly the bytes ToUtf8 writes before its terminator. ucsftime sizes its buffer check
  // by this, so the two must use the same limits, 0x80 and 0x800.
  size_t n = 0;
  for (; *s; ++s) n += (*s < 0x80) ? 1 : (*s < 0x800) ? 2 : 3;
  return n;
}

// Does no bounds check: out needs Utf8Length(s) + 1 bytes. U+00E9, for example, becomes 0xC3 0xA9.
void ToUtf8(const char16_t* s, char* out) {
  for (; *s; ++s) {
    const unsigned u = *s;
    if (u < 0x80) {
      *out++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *out++ = static_cast<char>(0xC0 | (u >> 6));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      *out++ = static_cast<char>(0xE0 | (u >> 12));
      *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  *out = 0;
}

// Decodes one sequence at p into a code point, advancing p; U+FFFD for a bad byte.
uint32_t DecodeUtf8(const unsigned char*& p) {
  const unsigned lead = *p++;
  int more = (lead >= 0xF0 && lead < 0xF8) ? 3 : (lead >= 0xE0) ? 2 : (lead >= 0xC0) ? 1 : 0;
  if (lead >= 0x80 && more == 0) return 0xFFFD;
  if (lead >= 0xF8) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F for one following byte, 0x0F for two,
  // 0x07 for three.
  uint32_t cp = more ? (lead & (0x3F >> more)) : lead;
  for (; more > 0; --more) {
    // The offending byte is not consumed, so the next call starts with it. The terminator fails
    // this test too, which keeps a truncated sequence from running past the end of the text.
    if ((*p & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (*p++ & 0x3F);
  }
  return cp;
}

// Converts into at most n units including the terminator; the unit count, or -1 when
// the text does not fit.
long FromUtf8(const char* text, char16_t* buf, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t count = 0;
  while (*p) {
    uint32_t cp = DecodeUtf8(p);
    const size_t needed = (cp > 0xFFFF && cp <= 0x10FFFF) ? 2 : 1;
    // The >= keeps one unit free for the terminator. n must be at least 1, since the terminator is
    // stored even for empty text; ucsftime returns earlier when n is 0.
    if (count + needed >= n) return -1;
    if (needed == 2) {
      // Leaves 20 bits, ten for each surrogate. U+1F600 becomes 0xF600, whose upper part 0x3D
      // gives 0xD83D and lower part 0x200 gives 0xDE00.
      cp -= 0x10000;
      buf[count++] = static_cast<char16_t>(0xD800 | (cp >> 10));
      buf[count++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      buf[count++] = static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
    }
  }
  buf[count] = 0;
  return static_cast<long>(count);
}

}  // namespace

size_t ucslen(const char16_t* s) {
  const char16_t* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

int ucscmp(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int ucsncmp(const char16_t* a, const char16_t* b, size_t n) {
  // Without this test --n would wrap around. The loop below decrements first and so stops on the
  // nth pair, which the return statement then compares.
  if (n == 0) return 0;
  while (--n && *a && *a == *b) ++a, ++b;
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// Both sides are folded to upper case, which also decides the order: '_' (0x5F) sorts after every
// ASCII letter. Units outside ASCII are compared unchanged.
int ucsicmp(const char16_t* a, const char16_t* b) {
  char16_t ua, ub;
  do {
    ua = touupper(*a++);
    ub = touupper(*b++);
  } while (ua && ua == ub);
  return static_cast<int>(ua) - static_cast<int>(ub);
}

int ucsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  if (n == 0) return 0;
  char16_t ua, ub;
  do {
    ua = touupper(*a++);
    ub = touupper(*b++);
  } while (--n && ua && ua == ub);
  return static_cast<int>(ua) - static_cast<int>(ub);
}

char16_t touupper(char16_t u) {
  return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - (u'a' - u'A')) : u;
}

char16_t toulower(char16_t u) {
  return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + (u'a' - u'A')) : u;
}

char16_t* ucsupr(char16_t* s) {
  for (char16_t* p = s; *p; ++p) *p = touupper(*p);
  return s;
}

char16_t* ucslwr(char16_t* s) {
  for (char16_t* p = s; *p; ++p) *p = toulower(*p);
  return s;
}

char16_t* ucschr(const char16_t* s, char16_t u) {
  for (;; ++s) {
    // Matching before testing for the end lets a search for 0 return the terminator's position;
    // ucsrchr keeps the same order.
    if (*s == u) return const_cast<char16_t*>(s);
    if (!*s) return nullptr;
  }
}

char16_t* ucsrchr(const char16_t* s, char16_t u) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    if (*s == u) found = s;
    if (!*s) return const_cast<char16_t*>(found);
  }
}

char16_t* ucspbrk(const char16_t* s, const char16_t* set) {
  for (; *s; ++s) {
    for (const char16_t* q = set; *q; ++q) {
      if (*q == *s) return const_cast<char16_t*>(s);
    }
  }
  return nullptr;
}

char16_t* ucsstr(const char16_t* s, const char16_t* sub) {
  if (!*sub) return const_cast<char16_t*>(s);
  for (; *s; ++s) {
    const char16_t* a = s;
    const char16_t* b = sub;
    while (*a && *a == *b) ++a, ++b;
    if (!*b) return const_cast<char16_t*>(s);
  }
  return nullptr;
}

char16_t* ucsrev(char16_t* s) {
  char16_t* left = s;
  char16_t* right = s + ucslen(s);
  // right stands one past the last unit not yet swapped. With "abc" the first pass swaps a and c,
  // then left + 1 equals right and the middle unit stays.
  while (left + 1 < right) {
    const char16_t t = *left;
    *left++ = *--right;
    *right = t;
  }
  return s;
}

namespace {

// Returns the full length of src even when it was cut, so a result of n or more means truncation.
// With n of 0 nothing is written and dst is not touched.
template <typename D, typename S>
size_t CopyBounded(D* dst, const S* src, size_t n) {
  size_t len = 0;
  while (src[len]) ++len;
  if (n > 0) {
    const size_t count = len < n - 1 ? len : n - 1;
    for (size_t i = 0; i < count; ++i) {
      // Going through the unsigned type stops sign extension: the byte 0xE9 widens to 0x00E9, not
      // 0xFFE9, where char is signed.
      dst[i] = static_cast<D>(static_cast<std::make_unsigned_t<S>>(src[i]));
    }
    dst[count] = 0;
  }
  return len;
}

// The destination's length is looked for only within n elements: a destination that
// is not terminated there is left alone.
template <typename T>
size_t AppendBounded(T* dst, const T* src, size_t n) {
  size_t dlen = 0;
  while (dlen < n && dst[dlen]) ++dlen;
  if (dlen == n) {
    size_t slen = 0;
    while (src[slen]) ++slen;
    // At least n, so the usual truncation test also reports this case.
    return n + slen;
  }
  return dlen + CopyBounded(dst + dlen, src, n - dlen);
}

}  // namespace

size_t ucslcpy(char16_t* dst, const char16_t* src, size_t n) { return CopyBounded(dst, src, n); }
size_t ucslcat(char16_t* dst, const char16_t* src, size_t n) { return AppendBounded(dst, src, n); }
size_t strlcpy(char* dst, const char* src, size_t n) { return CopyBounded(dst, src, n); }
size_t strlcat(char* dst, const char* src, size_t n) { return AppendBounded(dst, src, n); }
size_t s2ulcpy(char16_t* dst, const char* bytes, size_t n) { return CopyBounded(dst, bytes, n); }

int32_t ucstol(const char16_t* s, char16_t** end, int radix) {
  return static_cast<int32_t>(ucstoxl(s, end, radix, true));
}

uint32_t ucstoul(const char16_t* s, char16_t** end, int radix) {
  return ucstoxl(s, end, radix, false);
}

double ucstod(const char16_t* s, char16_t** end) {
  char text[512];
  size_t n = 0;
  for (; n < sizeof(text) - 1 && s[n]; ++n) {
    // One byte per unit keeps offsets in text equal to offsets in s, which the computation of end
    // relies on. A unit above 255 becomes '?', which ends the number. At most 511 units are looked
    // at.
    text[n] = s[n] > 255 ? '?' : static_cast<char>(s[n]);
  }
  text[n] = 0;
  char* stop = text;
  const double value = strtod(text, &stop);
  if (end) *end = const_cast<char16_t*>(s + (stop - text));
  return value;
}

size_t ucsftime(char16_t* buf, size_t n, const char16_t* format, const struct tm* tm) {
  if (n > 0) buf[0] = 0;
  char narrowFormat[256];
  char text[256];
  // ToUtf8 has no bound of its own, so the length is checked first; >= reserves the byte for the
  // terminator.
  if (n == 0 || Utf8Length(format) >= sizeof(narrowFormat)) return 0;
  ToUtf8(format, narrowFormat);
  if (strftime(text, sizeof(text), narrowFormat, tm) == 0) return 0;
  const long units = FromUtf8(text, buf, n);
  if (units < 0) {
    // FromUtf8 may have stored units before it ran out of room, so the partial text is dropped and
    // the caller gets an empty string.
    buf[0] = 0;
    return 0;
  }
  return static_cast<size_t>(units);
}

// Returns the matching bits rather than 1, for example 4 for '7' with mask 0x04. Units from 128 up
// belong to no class.
int isuctype(char16_t unit, int mask) {
  return unit < 128 ? (kClasses.word[unit] & mask) : 0;
}

}  // namespace QUIB

int64_t quib_ucstoi64(const char16_t* s, char16_t** end, int radix) {
  if (radix > 16) {
    if (end) *end = const_cast<char16_t*>(s);
    return 0;
  }
  char16_t* stop = nullptr;
  // Called for stop alone; its 32-bit value is discarded. ucstol reads on after an overflow, so
  // stop marks the end of the digits however long the number is.
  QUIB::ucstol(s, &stop, radix);
  if (end) *end = stop;
  // Covers missing digits as well as a radix that was refused, so start.radix is not 0 when it is
  // used as a divisor below.
  if (stop == s) return 0;
  const auto start = QUIB::ScanNumberStart(s, radix);
  // A negative number may reach 2^63, one more than INT64_MAX, so INT64_MIN can be read exactly.
  // Larger numbers saturate at the limit of their sign.
  const uint64_t limit = start.negative ? (uint64_t{1} << 63) : INT64_MAX;
  const uint64_t r = static_cast<uint64_t>(start.radix);
  uint64_t value = 0;
  for (const char16_t* p = start.digits; p < stop; ++p) {
    const uint64_t d = static_cast<uint64_t>(QUIB::convertChar(*p, start.radix));
    if (value > (limit - d) / r) {
      value = limit;
      break;
    }
    value = value * r + d;
  }
  return start.negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// The bits 0x01, 0x02 and 0x04 decide the result, since ClassOf sets no 0x100 bit.
int quib_isualnum(char16_t unit) { return QUIB::isuctype(unit, 0x107); }
int quib_isualpha(char16_t unit) { return QUIB::isuctype(unit, 0x103); }
int quib_isudigit(char16_t unit) { return QUIB::isuctype(unit, 0x04); }

// The C library's byte tests are defined for EOF and unsigned-char values only.
static bool IsByteOrEof(int c) { return c == EOF || (c >= 0 && c <= UCHAR_MAX); }
int quib_isalnum(int c) { return IsByteOrEof(c) ? isalnum(c) : 0; }
int quib_isalpha(int c) { return IsByteOrEof(c) ? isalpha(c) : 0; }
int quib_isdigit(int c) { return IsByteOrEof(c) ? isdigit(c) : 0; }
int quib_isspace(int c) { return IsByteOrEof(c) ? isspace(c) : 0; }

// Counts the bytes up to the highest one that is not zero: 0 needs 0, 255 needs 1 and 256 needs 2.
int quib_uintlen(uint32_t value) {
  int bytes = 0;
  for (; value != 0; value >>= 8) ++bytes;
  return bytes;
}

// Smallest two's-complement size that keeps the sign: 127 and -128 need 1 byte, 128 and -129 need
// 2. Zero is special and needs 0.
int quib_intlen(int32_t value) {
  if (value == 0) return 0;
  int bytes = 1;
  // Each extra byte widens the range to [-2^(8k-1), 2^(8k-1) - 1].
  while (bytes < 4) {
    const int32_t high = static_cast<int32_t>((int64_t{1} << (8 * bytes - 1)) - 1);
    if (value <= high && value >= -high - 1) break;
    ++bytes;
  }
  return bytes;
}
