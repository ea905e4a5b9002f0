// Allocated strings: blocks, lengths, hashes and comparisons.
#include "runtime/alloc_string.h"

#include <string.h>

#include "runtime/memory.h"

namespace {

constexpr size_t kPrefixSize = sizeof(uint32_t);
constexpr char16_t kSpace = u' ';

// Upper and lower case ASCII letters lie 32 apart. Units outside the tested range, accented
// letters included, pass through unchanged.
inline char16_t AsciiLower(char16_t u) { return (u >= u'A' && u <= u'Z') ? u + 32 : u; }
inline char16_t AsciiUpper(char16_t u) { return (u >= u'a' && u <= u'z') ? u - 32 : u; }
// The identity fold lets the exact forms share the Hash and Compare templates.
inline char16_t Same(char16_t u) { return u; }

int32_t Length(const char16_t* text) {
  int32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Length without trailing U+0020 units.
int32_t LengthWithoutTrailingSpaces(const char16_t* text) {
  int32_t n = Length(text);
  while (n > 0 && text[n - 1] == kSpace) --n;
  return n;
}

template <char16_t (*Fold)(char16_t)>
uint32_t Hash(const char16_t* text, bool skipSpaces) {
  uint32_t h = 0;
  if (!text) return 0;
  for (; *text; ++text) {
    if (skipSpaces && *text == kSpace) continue;
    // Arithmetic wraps modulo 2^32. For "ab" the steps are 97, then 97 * 33 + 98 = 3299.
    h = h * 33u + Fold(*text);
  }
  return h;
}

template <char16_t (*Fold)(char16_t)>
int32_t Compare(const char16_t* a, const char16_t* b) {
  if (!a || !b) return Length(a) - Length(b);
  for (;; ++a, ++b) {
    char16_t x = Fold(*a), y = Fold(*b);
    // Once x equals y, a zero x means both texts ended together. A shorter text ends the loop too,
    // as its 0 differs from the other side's unit.
    if (x != y || !x) return int32_t(x) - int32_t(y);
  }
}

inline const char16_t* SkipSpaces(const char16_t* p) {
  while (*p == kSpace) ++p;
  return p;
}

}  // namespace

extern "C" {

char16_t* QuibAllocStringLen(const char16_t* text, int32_t n) {
  if (n < 0) return nullptr;
  size_t bytes = size_t(n) * 2;
  // Guards the total size where size_t has 32 bits: n = 0x7fffffff gives 0xfffffffe bytes, and
  // adding prefix and terminator would wrap.
  if (bytes / 2 != size_t(n) || bytes > SIZE_MAX - kPrefixSize - 2) return nullptr;
  char* block = static_cast<char*>(QuibMemAlloc(kPrefixSize + bytes + 2));
  if (!block) return nullptr;
  uint32_t prefix = uint32_t(bytes);
  memcpy(block, &prefix, kPrefixSize);
  char16_t* units = reinterpret_cast<char16_t*>(block + kPrefixSize);
  // Copies exactly n units, zeros included, so text must have n readable units.
  if (text && n) memcpy(units, text, bytes);
  units[n] = 0;
  return units;
}

char16_t* QuibAllocString(const char16_t* text) {
  return QuibAllocStringLen(text, Length(text));
}

void QuibFreeString(char16_t* text) {
  // The allocation starts at the prefix, so the pointer steps back before it is freed.
  if (text) QuibMemFree(reinterpret_cast<char*>(text) - kPrefixSize);
}

int32_t QuibStringLen(const char16_t* text) { return Length(text); }

int32_t QuibStringByteLen(const char16_t* text, int32_t n) {
  if (!text) return 0;
  if (n < 0) return 2 * Length(text);
  int32_t i = 0;
  while (i < n && text[i]) ++i;
  return 2 * i;
}

uint32_t QuibHashString(const char16_t* text) { return Hash<Same>(text, false); }
uint32_t QuibHashNoCase(const char16_t* text) { return Hash<AsciiLower>(text, false); }
uint32_t QuibHashNormal(const char16_t* text) { return Hash<AsciiLower>(text, true); }

int32_t QuibCompareString(const char16_t* a, const char16_t* b) {
  return Compare<Same>(a, b);
}

int32_t QuibCompareNoCase(const char16_t* a, const char16_t* b) {
  // Folding upward fixes the order against the units between 'Z' and 'a': '_' (95) sorts after the
  // letters, whereas lower-casing would put it before them.
  return Compare<AsciiUpper>(a, b);
}

int32_t QuibCompareNormal(const char16_t* a, const char16_t* b) {
  // Dropping trailing spaces makes null equal to a text of spaces only, as an empty text is in the
  // loop below.
  if (!a || !b) return LengthWithoutTrailingSpaces(a) - LengthWithoutTrailingSpaces(b);
  for (;;) {
    // Skipping before each pair also consumes trailing spaces, so "a b " and "AB" reach their
    // terminators together.
    a = SkipSpaces(a);
    b = SkipSpaces(b);
    char16_t x = AsciiLower(*a), y = AsciiLower(*b);
    if (x != y || !x) return int32_t(x) - int32_t(y);
    ++a;
    ++b;
  }
}

int32_t QuibCompareWildcard(const char16_t* text, const char16_t* pattern) {
  static const char16_t kNone[1] = {0};
  const char16_t* t = text ? text : kNone;
  const char16_t* p = pattern ? pattern : kNone;
  while (*t || *p) {
    // The test of *t keeps '?' from stepping past the end of the text.
    if (*p == *t || (*p == u'?' && *t)) {
      ++t;
      ++p;
    } else if (*p == u'*') {
      // No backtracking: the run ends at the first unit equal to the one after '*',
      // which the next step then matches.
      while (*t && *t != p[1]) ++t;
      // A run may be empty, and after a final '*' it reaches the end of the text, since p[1] is
      // then 0. For "a.b.txt" against "*.txt" the run stops at the first dot, then 'b' meets 't'
      // and the result is 98 - 116 = -18.
      ++p;
    } else {
      break;
    }
  }
  return int32_t(*t) - int32_t(*p);
}

}  // extern "C"
