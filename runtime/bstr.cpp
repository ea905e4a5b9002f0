// QUIB::TBstr: exact-length allocated string with a multibyte cache.
#include "runtime/bstr.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "runtime/encoding.h"
#include "runtime/ucs.h"

namespace QUIB {

// Adding a virtual method, or data members of differing access, would break the build here.
static_assert(std::is_standard_layout_v<TBstr>, "TBstr must stay standard-layout");

namespace {

// Stands in for the text when there is no block, so GetString gives a readable pointer. It has no
// prefix and must not be freed or passed to BlockBase.
const char16_t kEmptyText[1] = {0};
const char kEmptyBytes[1] = {0};
// Must equal the prefix size in runtime/alloc_string.cpp, because this file steps back over the
// prefix itself to read, rewrite and reallocate blocks.
constexpr size_t kPrefixSize = sizeof(uint32_t);
constexpr char16_t kSpace = u' ';
// Largest output Format will allocate for (units); keeps all size arithmetic in range.
constexpr int64_t kMaxFormatUnits = INT32_MAX / 4;

inline char16_t AsciiLower(char16_t u) { return (u >= u'A' && u <= u'Z') ? u + 32 : u; }

inline char* BlockBase(char16_t* text) { return reinterpret_cast<char*>(text) - kPrefixSize; }

// Writes the byte count and the terminator for a text of length units: 5 units store 10. The block
// must already have room for length + 1 units.
inline void SetPrefix(char16_t* text, int length) {
  uint32_t bytes = uint32_t(length) * 2u;
  memcpy(BlockBase(text), &bytes, kPrefixSize);
  text[length] = 0;
}

inline int TextLength(const char16_t* text) { return text ? int(ucslen(text)) : 0; }

// True when the converter could not allocate its units for bytes it was given.
inline bool DecodeFailed(const char* bytes, const TConvertToUcs2& converted) {
  return bytes && converted.m_capacity == 0;
}

bool Contains(const char16_t* set, char16_t u) {
  if (!set) return false;
  // The set's own terminator ends the scan, so a 0 unit is not reported as a member.
  for (; *set; ++set)
    if (*set == u) return true;
  return false;
}

// Reads a width or precision: digits, or '*' taking an int argument. Saturates so
// that absurd widths cannot overflow the bound. The argument list goes by pointer so
// that every callee advances the same list on every ABI.
int64_t ReadCount(const char16_t*& p, va_list* args) {
  if (*p == u'*') {
    ++p;
    // A '*' value is returned as given, so it may be negative; the caller interprets the sign.
    return va_arg(*args, int);
  }
  int64_t value = 0;
  // Clamping after each digit keeps the next multiplication far inside 64 bits, while all the
  // digits are still consumed.
  for (; *p >= u'0' && *p <= u'9'; ++p)
    value = std::min<int64_t>(value * 10 + (*p - u'0'), kMaxFormatUnits);
  return value;
}

bool IsSizeChar(char16_t u) {
  return u == u'h' || u == u'l' || u == u'L' || u == u'w' || u == u'F' || u == u'N' ||
         u == u'I';
}

// Type letters the formatter knows but does not handle; they take no argument.
bool IsUnhandledType(char16_t u) {
  return u == u'B' || u == u'C' || u == u'E' || u == u'G' || u == u'S' || u == u'Z' ||
         u == u'e' || u == u'g';
}

// Units one conversion may produce; p points after the '%' and is moved past it.
int64_t ConversionBound(const char16_t*& p, va_list* args) {
  int64_t bound = 0;
  while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'0' || *p == u'#') {
    // Allows for a prefix such as "0x".
    if (*p == u'#') bound += 2;
    ++p;
  }
  // Width, precision and value are taken from the list in that order, the order in which a
  // printf-style formatter consumes them.
  int64_t width = ReadCount(p, args);
  if (width < 0) width = -width;  // a negative '*' width left-justifies
  int64_t precision = -1;
  if (*p == u'.') {
    ++p;
    precision = ReadCount(p, args);
    if (precision < 0) precision = -1;  // a negative '*' precision means none
  }
  while (IsSizeChar(*p)) ++p;
  char16_t type = *p;
  // A format ending inside a conversion leaves p on the terminator, so the loop in FormatBound
  // stops there.
  if (type) ++p;
  int64_t prec = precision < 0 ? 0 : precision;
  switch (type) {
    case u'c':
      (void)va_arg(*args, int);
      // The character takes one unit, padded up to the width.
      return bound + std::max<int64_t>(1, width);
    // A precision counts digits only: the sign comes on top of it.
    case u'd': case u'i': case u'o': case u'u': case u'x': case u'X':
      (void)va_arg(*args, int);
      // The floor of 32 exceeds the 22 octal digits of a 64-bit value. Adding width and precision
      // is generous but simple: "%8.40d" gives 8 + 40 + 1 = 49.
      return bound + std::max<int64_t>(32, width + prec + 1);
    case u'p':
      (void)va_arg(*args, void*);
      return bound + std::max<int64_t>(32, width + prec + 1);
    case u'f':
      (void)va_arg(*args, double);
      // The largest double has 309 digits before the point; sign and point make 311. With the
      // default precision of 6 the bound is 317.
      return bound + std::max<int64_t>((precision < 0 ? 6 : precision) + 311, width);
    case u's': {
      const char16_t* s = va_arg(*args, const char16_t*);
      int64_t length = s ? int64_t(ucslen(s)) : 6;  // "(null)"
      // Precision cuts the text and width pads it: "%10.3s" with a six-unit text gives min(6, 3) =
      // 3, then max(3, 10) = 10.
      if (precision >= 0) length = std::min(length, precision);
      return bound + std::max(length, width);
    }
    case u'n':
      (void)va_arg(*args, void*);
      // This conversion takes a pointer but prints nothing.
      return bound;
    case 0:
      return bound;
    default:
      // "%%" and a '%' before a character of no class print that one character.
      return bound + (IsUnhandledType(type) ? 0 : 1);
  }
}

// Upper bound of the output length of a format, or -1 when it is out of range.
int64_t FormatBound(const char16_t* format, va_list* args) {
  int64_t bound = 0;
  // A null format counts as empty. The scan stops as soon as the limit is passed, so the sum
  // cannot grow without end.
  for (const char16_t* p = format; p && *p && bound <= kMaxFormatUnits;) {
    if (*p++ != u'%') {
      ++bound;
      continue;
    }
    bound += ConversionBound(p, args);
  }
  return bound <= kMaxFormatUnits ? bound : -1;
}

}  // namespace

// ---- construction ----

TBstr::TBstr() = default;

// A constructor has no result to return, so a failed allocation shows only as a string without a
// block, which reads as empty.
TBstr::TBstr(const char16_t* text) { (void)TryAssign(text); }

TBstr::TBstr(const char16_t* text, int n) { (void)TryAssign(text, n); }

TBstr::TBstr(const TBstr& other) { (void)TryAssign(other); }

// Takes over the block without copying. The source's multibyte cache is freed, not moved; this
// string builds its own when asked.
TBstr::TBstr(TBstr&& other) noexcept : m_text(other.m_text) {
  other.m_text = nullptr;
  other.DestroyMultibyteBuffer();
}

TBstr::TBstr(const char* bytes, const char16_t* encoding) { (void)TryAssign(bytes, -1, encoding); }

TBstr::TBstr(const char* bytes, int n, const char16_t* encoding) {
  (void)TryAssign(bytes, n, encoding);
}

TBstr::TBstr(char16_t ch, int count) {
  // A fill of 0 units would have a length but read as empty, so it makes no block.
  if (ch == 0 || count <= 0) return;
  m_text = QuibAllocStringLen(nullptr, count);
  if (m_text) std::fill(m_text, m_text + count, ch);
}

TBstr::~TBstr() { Reset(nullptr); }

TBstr& TBstr::operator=(const TBstr& other) { return Assign(other); }

TBstr& TBstr::operator=(TBstr&& other) noexcept {
  // Without this test a self-move would keep its block in Reset and then clear the only pointer to
  // it.
  if (this != &other) {
    Reset(other.m_text);
    other.m_text = nullptr;
    other.DestroyMultibyteBuffer();
  }
  return *this;
}

// ---- private helpers ----

void TBstr::Reset(char16_t* block) {
  // The cached bytes were encoded from the old text, so they go whenever the block is replaced.
  DestroyMultibyteBuffer();
  // Takes ownership of block. Passing the block already held must not free it, since it stays in
  // use.
  if (m_text != block) QuibFreeString(m_text);
  m_text = block;
}

bool TBstr::SetBlock(const char16_t* text, int n) {
  // An empty result is stored as no block at all, and that counts as success.
  if (n <= 0) {
    Reset(nullptr);
    return true;
  }
  // The new block is filled before the old one goes, so text may point into it.
  char16_t* block = QuibAllocStringLen(text, n);
  // When the allocation failed this passes null, so the old text is lost as well and the string is
  // left empty.
  Reset(block);
  return block != nullptr;
}

bool TBstr::Splice(int index, int removed, const char16_t* text, int n) {
  int length = GetLength();
  // Replaces removed units at index by n units of text, and needs index + removed within the
  // length. The sum is taken in 64 bits because two int lengths can exceed an int.
  int64_t newLength = int64_t(length) - removed + n;
  if (newLength <= 0) {
    Reset(nullptr);
    return true;
  }
  char16_t* block =
      newLength <= INT32_MAX ? QuibAllocStringLen(nullptr, int32_t(newLength)) : nullptr;
  if (block) {
    // Head, new text and tail go into a fresh block: inserting 3 units at index 2 of 5 copies 2, 3
    // and 3. The old block is still intact here, so text may point into it, as when a string is
    // appended to itself.
    std::copy(m_text, m_text + index, block);
    if (n) std::copy(text, text + n, block + index);
    std::copy(m_text + index + removed, m_text + length, block + index + n);
  }
  // Frees the old text even when no new block could be made.
  Reset(block);
  return block != nullptr;
}

// Cuts the text to its first length units, which must not exceed the current length. Callers drop
// the multibyte cache beforehand, because only the path to length 0 does so here.
void TBstr::Shrink(int length) {
  if (length <= 0) {
    Reset(nullptr);
    return;
  }
  if (length != GetLength()) {
    // Keep the larger block if the allocator cannot shrink it: the text stays valid.
    void* base = QuibMemRealloc(BlockBase(m_text), kPrefixSize + size_t(length) * 2 + 2);
    if (base) m_text = reinterpret_cast<char16_t*>(static_cast<char*>(base) + kPrefixSize);
  }
  // Needed whether or not the block moved: reallocation changes neither the byte count nor the
  // place of the terminator.
  SetPrefix(m_text, length);
}

// ---- assignment and appending ----

bool TBstr::TryAssign(const char16_t* text) { return SetBlock(text, TextLength(text)); }

bool TBstr::TryAssign(const char16_t* text, int n) {
  // A negative count is refused and the old text kept, unlike the byte forms, which accept one. A
  // null text with a count of 0 or more empties the string.
  if (n < 0) return false;
  return SetBlock(text, text ? n : 0);
}

// A 0 unit reports success and leaves the old text in place.
bool TBstr::TryAssign(char16_t ch) { return !ch || SetBlock(&ch, 1); }

bool TBstr::TryAssign(const TBstr& other) {
  if (this == &other) return true;
  // A copy of a block of length 0 is a block of length 0.
  Reset(other.m_text ? QuibAllocStringLen(other.m_text, other.GetLength()) : nullptr);
  // Having no block is a failure only if the source had one.
  return m_text || !other.m_text;
}

bool TBstr::TryAssign(const char* bytes, const char16_t* encoding) {
  return TryAssign(bytes, -1, encoding);
}

bool TBstr::TryAssign(const char* bytes, int n, const char16_t* encoding) {
  TConvertToUcs2 converted(bytes, n < 0 ? -1 : n, encoding);
  if (DecodeFailed(bytes, converted)) {
    // Failed decoding empties the string instead of keeping the old text.
    Reset(nullptr);
    return false;
  }
  return SetBlock(converted.m_text, converted.m_length);
}

bool TBstr::TryAppend(const char16_t* text) { return TryAppend(text, TextLength(text)); }

bool TBstr::TryAppend(const char16_t* text, int n) {
  // Appending nothing succeeds without a change. Otherwise the whole text is copied into a new
  // block each time, so a loop of small appends costs more as the string grows.
  return !text || n <= 0 || Splice(GetLength(), 0, text, n);
}

bool TBstr::TryAppend(char16_t ch) { return TryAppend(&ch, ch ? 1 : 0); }

bool TBstr::TryAppend(const TBstr& other) { return TryAppend(other.m_text, other.GetLength()); }

bool TBstr::TryAppend(const char* bytes, const char16_t* encoding) {
  return TryAppend(bytes, -1, encoding);
}

bool TBstr::TryAppend(const char* bytes, int n, const char16_t* encoding) {
  TConvertToUcs2 converted(bytes, n < 0 ? -1 : n, encoding);
  if (DecodeFailed(bytes, converted)) {
    // The text held before the append is lost too.
    Reset(nullptr);
    return false;
  }
  return TryAppend(converted.m_text, converted.m_length);
}

// The forms that give the string make the same changes.
TBstr& TBstr::Assign(const char16_t* text) {
  (void)TryAssign(text);
  return *this;
}
TBstr& TBstr::Assign(const char16_t* text, int n) {
  (void)TryAssign(text, n);
  return *this;
}
TBstr& TBstr::Assign(char16_t ch) {
  (void)TryAssign(ch);
  return *this;
}
TBstr& TBstr::Assign(const TBstr& other) {
  (void)TryAssign(other);
  return *this;
}
TBstr& TBstr::Assign(const char* bytes, const char16_t* encoding) {
  (void)TryAssign(bytes, encoding);
  return *this;
}
TBstr& TBstr::Assign(const char* bytes, int n, const char16_t* encoding) {
  (void)TryAssign(bytes, n, encoding);
  return *this;
}
TBstr& TBstr::Append(const char16_t* text) {
  (void)TryAppend(text);
  return *this;
}
TBstr& TBstr::Append(const char16_t* text, int n) {
  (void)TryAppend(text, n);
  return *this;
}
TBstr& TBstr::Append(char16_t ch) {
  (void)TryAppend(ch);
  return *this;
}
TBstr& TBstr::Append(const TBstr& other) {
  (void)TryAppend(other);
  return *this;
}
TBstr& TBstr::Append(const char* bytes, const char16_t* encoding) {
  (void)TryAppend(bytes, encoding);
  return *this;
}
TBstr& TBstr::Append(const char* bytes, int n, const char16_t* encoding) {
  (void)TryAppend(bytes, n, encoding);
  return *this;
}

// ---- access ----

const char16_t* TBstr::GetString() const { return m_text ? m_text : kEmptyText; }

int TBstr::GetLength() const {
  if (!m_text) return 0;
  // The length comes from the prefix, not from a search for the terminator, so embedded 0 units
  // are counted.
  uint32_t bytes;
  memcpy(&bytes, BlockBase(m_text), kPrefixSize);
  return int(bytes / 2);
}

char16_t TBstr::GetAt(int index) const {
  // Without a block the length is 0, so the range test also keeps m_text from being read when
  // null.
  return (index >= 0 && index < GetLength()) ? m_text[index] : 0;
}

// Looks at the first unit only: a block that begins with 0 is empty here even if GetLength is
// greater.
bool TBstr::IsEmpty() const { return !m_text || !m_text[0]; }

void TBstr::SetAt(int index, char16_t ch) {
  // Writing 0 is refused because it would cut the text short for readers that stop at the
  // terminator.
  if (ch == 0 || index < 0 || index >= GetLength()) return;
  DestroyMultibyteBuffer();
  m_text[index] = ch;
}

// ---- raw block ----

char16_t** TBstr::GetRawBstrPtr() {
  // The caller may write through the pointer, so the cache cannot be trusted after.
  DestroyMultibyteBuffer();
  return &m_text;
}

char16_t** TBstr::GetBstrPtr() {
  // The old block is freed first, since a callee that stores a new pointer through the result
  // would otherwise leak it.
  Empty();
  return &m_text;
}

// Takes ownership without copying. A non-null raw must be a block of the QuibAllocString family,
// because GetLength reads the prefix in front of it.
void TBstr::Attach(char16_t* raw) { Reset(raw); }

// The caller becomes the owner and frees the result with QuibFreeString. It is null when the
// string held no block.
char16_t* TBstr::Detach() {
  DestroyMultibyteBuffer();
  char16_t* block = m_text;
  m_text = nullptr;
  return block;
}

char16_t* TBstr::Copy() const {
  // Keeps the full length with embedded zeros, and gives null for a string without a block.
  return m_text ? QuibAllocStringLen(m_text, GetLength()) : nullptr;
}

HRESULT TBstr::CopyOut(char16_t** out) const {
  // A string without a block still yields an allocated empty one, so null in *out means that
  // memory failed. The copy ends at the first 0 unit.
  if (!out) return E_POINTER;
  *out = QuibAllocString(GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

void TBstr::Empty() { Reset(nullptr); }

// ---- comparison ----

int TBstr::Compare(const char16_t* text) const { return QuibCompareString(m_text, text); }

int TBstr::CompareNoCase(const char16_t* text) const {
  return QuibCompareNoCase(m_text, text);
}

int TBstr::CompareNormal(const char16_t* text) const {
  return QuibCompareNormal(m_text, text);
}

// ---- search ----

int TBstr::Find(char16_t ch, int start) const {
  int length = GetLength();
  if (start < 0 || start >= length) return -1;
  for (int i = start; i < length; ++i)
    if (m_text[i] == ch) return i;
  return -1;
}

int TBstr::Find(const char16_t* text, int start) const {
  int length = GetLength();
  if (start < 0 || start >= length) return -1;
  // An empty or null text has length 0 and is found at start itself, provided start lies inside
  // the string.
  int n = TextLength(text);
  for (int i = start; i + n <= length; ++i)
    if (std::equal(text, text + n, m_text + i)) return i;
  return -1;
}

int TBstr::ReverseFind(char16_t ch) const {
  for (int i = GetLength() - 1; i >= 0; --i)
    if (m_text[i] == ch) return i;
  return -1;
}

int TBstr::FindOneOf(const char16_t* set) const {
  int length = GetLength();
  for (int i = 0; i < length; ++i)
    if (m_text[i] && Contains(set, m_text[i])) return i;
  return -1;
}

// ---- substrings ----

TBstr TBstr::Mid(int start, int count) const {
  int length = GetLength();
  // A negative start becomes 0 without shortening count, and a count past the end is cut: on 5
  // units, Mid(3, 10) gives the last 2.
  start = std::clamp(start, 0, length);
  if (count <= 0) return TBstr();
  count = std::min(count, length - start);
  return TBstr(m_text ? m_text + start : nullptr, count);
}

TBstr TBstr::Mid(int start) const {
  // Widened because a large negative start would overflow an int subtraction.
  int64_t count = int64_t(GetLength()) - start;
  return Mid(start, int(std::min<int64_t>(count, INT32_MAX)));
}

TBstr TBstr::Left(int count) const { return Mid(0, count); }

TBstr TBstr::Right(int count) const {
  // For 5 units and a count of 2 the start is 3. A count beyond the length gives a negative start,
  // which is clamped to 0 and returns the whole text.
  int64_t start = int64_t(GetLength()) - count;
  return Mid(int(std::clamp<int64_t>(start, 0, INT32_MAX)), count);
}

TBstr TBstr::Tokenize(const char16_t* delimiters, int& position) const {
  int length = GetLength();
  // position is both input and output: start at 0 and pass it back until it turns -1. For ",a,,b"
  // split at ',' it goes 0, 3, 6, -1 and the tokens are "a" and "b". Trailing delimiters give one
  // empty token before the -1, so test position and not the token.
  if (position < 0 || position >= length) {
    position = -1;
    return TBstr();
  }
  int begin = position;
  while (begin < length && Contains(delimiters, m_text[begin])) ++begin;
  int end = begin;
  while (end < length && !Contains(delimiters, m_text[end])) ++end;
  position = end + 1;  // length + 1 when the token ran to the end
  return Mid(begin, end - begin);
}

// ---- editing ----

int TBstr::Insert(int index, const char16_t* text) {
  int n = TextLength(text);
  if (index < 0 || n == 0) return GetLength();
  // An index past the end appends. If memory fails the string is emptied, and the length returned
  // is 0.
  Splice(std::min(index, GetLength()), 0, text, n);
  return GetLength();
}

int TBstr::Insert(int index, char16_t ch) {
  // A 0 unit makes this an empty text, so nothing is inserted.
  const char16_t text[2] = {ch, 0};
  return Insert(index, text);
}

int TBstr::Delete(int index, int count) {
  int length = GetLength();
  if (index < 0 || index >= length || count <= 0) return length;
  count = std::min(count, length - index);
  DestroyMultibyteBuffer();
  // The tail moves down over the gap; a forward copy is right for this overlap because the target
  // lies before the source. Shrink then writes the new terminator and prefix.
  std::copy(m_text + index + count, m_text + length, m_text + index);
  Shrink(length - count);
  return GetLength();
}

int TBstr::Remove(char16_t ch) {
  int length = GetLength();
  // Packs the kept units at the front and returns their end. What lies behind it is leftover until
  // Shrink cuts it off.
  char16_t* end = m_text ? std::remove(m_text, m_text + length, ch) : nullptr;
  int removed = int((m_text + length) - end);
  if (removed) {
    DestroyMultibyteBuffer();
    Shrink(length - removed);
  }
  return removed;
}

int TBstr::Replace(char16_t ch, char16_t ch2) {
  int length = GetLength(), count = 0;
  DestroyMultibyteBuffer();
  for (int i = 0; i < length; ++i) {
    if (m_text[i] == ch) {
      m_text[i] = ch2;
      ++count;
    }
  }
  return count;
}

int TBstr::Replace(const char16_t* find, const char16_t* replacement) {
  int length = GetLength(), findLength = TextLength(find);
  int replacementLength = TextLength(replacement);
  // An empty pattern would match at each place without advancing, so it is refused.
  if (findLength == 0 || findLength > length) return 0;
  // Matches are taken left to right without overlap and the search resumes after the
  // inserted replacement, which is one pass over the original text.
  auto matchAt = [&](int i) { return std::equal(find, find + findLength, m_text + i); };
  // The first pass only counts, so that the block can be sized exactly. In "aaa" the pattern "aa"
  // counts once, since the search goes on behind the match.
  int count = 0;
  for (int i = 0; i + findLength <= length;) {
    if (matchAt(i)) {
      ++count;
      i += findLength;
    } else {
      ++i;
    }
  }
  if (count == 0) return 0;
  // Replacing "-" by "--" in "a-b-c" gives 5 + 2 * (2 - 1) = 7 units.
  int64_t newLength = length + int64_t(count) * (replacementLength - findLength);
  if (newLength <= 0) {
    Reset(nullptr);
    return count;
  }
  char16_t* block =
      newLength <= INT32_MAX ? QuibAllocStringLen(nullptr, int32_t(newLength)) : nullptr;
  if (!block) {
    Reset(nullptr);
    return 0;
  }
  char16_t* out = block;
  for (int i = 0; i < length;) {
    // Must take the same matches as the counting pass, or the output would not fit the block.
    if (i + findLength <= length && matchAt(i)) {
      out = std::copy(replacement, replacement + replacementLength, out);
      i += findLength;
    } else {
      *out++ = m_text[i++];
    }
  }
  // The old block goes last, because find and replacement may point into it.
  Reset(block);
  return count;
}

TBstr& TBstr::TrimLeft() { return TrimLeft(kSpace); }

TBstr& TBstr::TrimRight() { return TrimRight(kSpace); }

TBstr& TBstr::TrimLeft(char16_t ch) {
  int length = GetLength(), skip = 0;
  // A 0 unit is not a trimmable character, so embedded zeros at the edge stay.
  if (ch == 0) return *this;
  while (skip < length && m_text[skip] == ch) ++skip;
  if (skip) {
    DestroyMultibyteBuffer();
    std::copy(m_text + skip, m_text + length, m_text);
    Shrink(length - skip);
  }
  return *this;
}

TBstr& TBstr::TrimRight(char16_t ch) {
  int length = GetLength(), keep = length;
  if (ch == 0) return *this;
  while (keep > 0 && m_text[keep - 1] == ch) --keep;
  if (keep != length) {
    DestroyMultibyteBuffer();
    Shrink(keep);
  }
  return *this;
}

TBstr& TBstr::MakeLower() {
  DestroyMultibyteBuffer();
  if (m_text) ucslwr(m_text);
  return *this;
}

TBstr& TBstr::MakeUpper() {
  DestroyMultibyteBuffer();
  if (m_text) ucsupr(m_text);
  return *this;
}

TBstr& TBstr::MakeReverse() {
  DestroyMultibyteBuffer();
  if (m_text) ucsrev(m_text);
  return *this;
}

TBstr& TBstr::MakeBigEndian() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  DestroyMultibyteBuffer();
  int length = GetLength();
  // Swaps the two bytes of each unit, 0x0041 becoming 0x4100; a second call on the same host
  // restores the text. Big-endian hosts already hold this order and skip the loop.
  for (int i = 0; i < length; ++i) m_text[i] = char16_t((m_text[i] << 8) | (m_text[i] >> 8));
#endif
  return *this;
}

TBstr& TBstr::Normalize() {
  int length = GetLength(), kept = 0;
  if (!m_text) return *this;
  DestroyMultibyteBuffer();
  // kept cannot overtake i, so the text is compacted in place: "My Name" becomes "myname". This is
  // the form that QuibCompareNormal and QuibHashNormal work on.
  for (int i = 0; i < length; ++i)
    if (m_text[i] != kSpace) m_text[kept++] = AsciiLower(m_text[i]);
  Shrink(kept);
  return *this;
}

// ---- formatting ----

bool TBstr::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool TBstr::AppendFormat(const char16_t* format, ...) {
  // Formatting into a separate string keeps this one readable as an argument, and unchanged if the
  // formatting fails.
  TBstr formatted;
  va_list args;
  va_start(args, format);
  bool ok = formatted.FormatV(format, args);
  va_end(args);
  if (!ok) return false;
  return TryAppend(formatted);
}

bool TBstr::FormatV(const char16_t* format, va_list args) {
  va_list scan;
  // Measuring consumes the list, so it runs on a copy and leaves args fresh for the real
  // formatting.
  va_copy(scan, args);
  int64_t bound = FormatBound(format, &scan);
  va_end(scan);
  // A bound of 0 is a valid empty result and -1 means too long. Both leave the string empty; only
  // the first reports success.
  if (bound <= 0) {
    Reset(nullptr);
    return bound == 0;
  }
  char16_t* block = QuibAllocStringLen(nullptr, int32_t(bound));
  if (!block) {
    Reset(nullptr);
    return false;
  }
  // The size passed includes the terminator, for which the block has an extra unit beyond bound.
  int written = vsnuprintf(block, size_t(bound) + 1, format, args);
  // The arguments may point into the old text, so it goes only now.
  Reset(block);
  // The bound is usually generous, so the block is cut to what was written. Clamping keeps the
  // length inside the block.
  Shrink(std::clamp<int>(written, 0, int(bound)));
  return true;
}

// ---- numbers ----

int32_t TBstr::ToInt(int radix) const { return m_text ? ucstol(m_text, nullptr, radix) : 0; }

int64_t TBstr::ToInt64(int radix) const {
  return m_text ? quib_ucstoi64(m_text, nullptr, radix) : 0;
}

double TBstr::ToDouble() const { return m_text ? ucstod(m_text, nullptr) : 0.0; }

// ---- encodings ----

TBstr TBstr::GetBestEncoding() const {
  char16_t widest = 0;
  int length = GetLength();
  // The widest unit alone decides: below 0x80 ASCII is enough, below 0x100 Latin-1, and anything
  // higher needs UTF-8. An empty string gives ASCII.
  for (int i = 0; i < length; ++i) widest = std::max(widest, m_text[i]);
  if (widest < 0x80) return TBstr(kAsciiEncoding);
  return TBstr(widest < 0x100 ? kLatin1Encoding : kUtf8Encoding);
}

int TBstr::GetEncodedByteLength(const char16_t* encoding) const {
  return QuibStringEncodedByteLen(encoding, GetString(), GetLength());
}

const char* TBstr::GetEncodedString(const char16_t* encoding) const {
  // The pointer belongs to this string's cache. It ends with the next change of the text, and a
  // request for another encoding overwrites its bytes.
  return CreateMultibyteBuffer(encoding) ? m_multibyte : kEmptyBytes;
}

bool TBstr::CreateMultibyteBuffer(const char16_t* encoding) const {
  EEncoding kind = EncodingFromName(encoding);
  // The tag byte in front of the text names the encoding held. Comparing it is enough because the
  // editing methods drop the buffer, so one that still exists matches the current text.
  if (m_multibyte && m_multibyte[-1] == char(kind)) return true;
  int length = GetLength();
  // A UTF-16 unit needs at most 3 bytes in UTF-8, as a surrogate pair takes 4 for two units. Three
  // units reserve 10 bytes with the terminator.
  int64_t size = 3 * int64_t(length) + 1;
  if (size > INT32_MAX) return false;
  // An existing buffer is reused for a different encoding, since its size depends only on the
  // length of the text.
  if (!m_multibyte) {
    // One leading byte holds the encoding tag; the text follows it.
    char* block = static_cast<char*>(QuibMemAlloc(size_t(size) + 1));
    if (!block) return false;
    m_multibyte = block + 1;
  }
  m_multibyte[-1] = char(-1);
  // The terminator is encoded with the text, so every encoding ends the bytes with 0.
  int32_t written =
      QuibStringEncode(encoding, GetString(), length + 1, m_multibyte, int32_t(size));
  // A result outside the buffer's size counts as failure, and dropping the cache makes the next
  // request start afresh.
  if (written < 0 || written > size) {
    DestroyMultibyteBuffer();
    return false;
  }
  m_multibyte[-1] = char(kind);
  return true;
}

void TBstr::DestroyMultibyteBuffer() const {
  // The allocation begins at the tag byte, one before the text.
  if (m_multibyte) QuibMemFree(m_multibyte - 1);
  m_multibyte = nullptr;
}

// ---- module hooks ----

bool BstrInit() { return true; }

void BstrTerm() {}

}  // namespace QUIB
