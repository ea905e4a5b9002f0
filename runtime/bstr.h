// QUIB::TBstr, the one string class of the system: an owned allocated string
// (runtime/alloc_string.h) plus a cache of the text in a multibyte encoding.
//
// Ownership: a TBstr owns its block and its cache; copies are deep (no sharing, no
// count); texts returned by pointer (GetString, GetEncodedString) stay owned by the
// string and are valid until its next change. Blocks handed out by Detach and Copy
// belong to the caller, who frees them with QuibFreeString.
// Threads: a TBstr has no lock; use each one on one thread at a time.
//
// Lengths and indexes are in UTF-16 units. A text argument is a 0-terminated UTF-16
// pointer, null meaning empty. An empty string holds no block, or a block of length 0
// when it was attached or copied from one. Every change drops the multibyte cache;
// the block always has exactly the current length. When an allocation fails during a
// change the string is left empty; operations with a boolean result then give false.
#ifndef RUNTIME_BSTR_H
#define RUNTIME_BSTR_H

#include <stdarg.h>

#include "runtime/alloc_string.h"
#include "runtime/memory.h"

namespace QUIB {

class QUIB_API TBstr : public TQuibAllocated {
 public:
  // Construction. (bytes, encoding) decodes multibyte text from a named encoding
  // (runtime/encoding.h; null or empty means "utf-8"; an unknown name gives an empty
  // string); n = -1 reads bytes up to the first 0 byte. (ch, count) repeats one unit;
  // empty when count < 0 or ch is 0.
  TBstr();
  TBstr(const char16_t* text);  // NOLINT: implicit on purpose, texts pass as strings
  TBstr(const char16_t* text, int n);
  TBstr(const TBstr& other);
  TBstr(TBstr&& other) noexcept;
  TBstr(const char* bytes, const char16_t* encoding);
  TBstr(const char* bytes, int n, const char16_t* encoding);
  TBstr(char16_t ch, int count);
  ~TBstr();

  TBstr& operator=(const TBstr& other);  // Assign(other)
  TBstr& operator=(TBstr&& other) noexcept;

  // Assignment returns the string. A null text or n = 0 empties it; the unit 0 or a
  // negative n leaves it unchanged; assigning a string to itself changes nothing.
  // The result must be used: a failed allocation leaves the string empty, which the
  // returned string cannot show; TryAssign gives the same change with false then.
  [[nodiscard]] TBstr& Assign(const char16_t* text);
  [[nodiscard]] TBstr& Assign(const char16_t* text, int n);
  [[nodiscard]] TBstr& Assign(char16_t ch);
  [[nodiscard]] TBstr& Assign(const TBstr& other);
  [[nodiscard]] TBstr& Assign(const char* bytes, const char16_t* encoding);
  [[nodiscard]] TBstr& Assign(const char* bytes, int n, const char16_t* encoding);
  [[nodiscard]] bool TryAssign(const char16_t* text);
  [[nodiscard]] bool TryAssign(const char16_t* text, int n);
  [[nodiscard]] bool TryAssign(char16_t ch);
  [[nodiscard]] bool TryAssign(const TBstr& other);
  [[nodiscard]] bool TryAssign(const char* bytes, const char16_t* encoding);
  [[nodiscard]] bool TryAssign(const char* bytes, int n, const char16_t* encoding);

  // Appending returns the string. A null text, n <= 0 or the unit 0 appends nothing.
  // As with Assign, TryAppend makes the same change and gives false when it failed
  // (the string is then empty).
  [[nodiscard]] TBstr& Append(const char16_t* text);
  [[nodiscard]] TBstr& Append(const char16_t* text, int n);
  [[nodiscard]] TBstr& Append(char16_t ch);
  [[nodiscard]] TBstr& Append(const TBstr& other);
  [[nodiscard]] TBstr& Append(const char* bytes, const char16_t* encoding);
  [[nodiscard]] TBstr& Append(const char* bytes, int n, const char16_t* encoding);
  [[nodiscard]] bool TryAppend(const char16_t* text);
  [[nodiscard]] bool TryAppend(const char16_t* text, int n);
  [[nodiscard]] bool TryAppend(char16_t ch);
  [[nodiscard]] bool TryAppend(const TBstr& other);
  [[nodiscard]] bool TryAppend(const char* bytes, const char16_t* encoding);
  [[nodiscard]] bool TryAppend(const char* bytes, int n, const char16_t* encoding);

  // Access. GetString is never null (a static empty text when empty). GetAt gives 0
  // outside 0..length-1. IsEmpty is true without a block or when the first unit is 0.
  // SetAt ignores an index out of range and the unit 0.
  const char16_t* GetString() const;
  int GetLength() const;
  char16_t GetAt(int index) const;
  bool IsEmpty() const;
  void SetAt(int index, char16_t ch);

  // Raw block. GetRawBstrPtr gives the text pointer as an out-parameter without
  // changing the text; GetBstrPtr empties the string first (the usual way to receive
  // an allocated string from a function). Attach frees the current block and takes
  // ownership of raw; Detach hands the block to the caller and leaves the string
  // empty; Copy returns a new block with the same units (null when empty or on
  // allocation failure); Empty frees the block.
  char16_t** GetRawBstrPtr();
  char16_t** GetBstrPtr();
  void Attach(char16_t* raw);
  char16_t* Detach();
  [[nodiscard]] char16_t* Copy() const;
  // A new block for a caller's out-parameter, an empty text for an empty string:
  // E_POINTER for a null out, E_OUTOFMEMORY when it cannot be made.
  HRESULT CopyOut(char16_t** out) const;
  void Empty();

  // Comparison with this string's text first (QuibCompareString, QuibCompareNoCase,
  // QuibCompareNormal).
  int Compare(const char16_t* text) const;
  int CompareNoCase(const char16_t* text) const;
  int CompareNormal(const char16_t* text) const;

  // Search: an index or -1. Find starts at start, which must lie in 0..length-1;
  // an empty text is found at start. ReverseFind finds the last occurrence; FindOneOf
  // the first unit that occurs in set.
  int Find(char16_t ch, int start = 0) const;
  int Find(const char16_t* text, int start = 0) const;
  int ReverseFind(char16_t ch) const;
  int FindOneOf(const char16_t* set) const;

  // Substrings by value. Mid clamps start to 0..length and cuts count at the end; a
  // negative count gives an empty result. Left(n) = Mid(0, n), Right(n) = Mid(length
  // - n, n). Tokenize skips delimiters from position, returns the token up to the next
  // delimiter and sets position just past it (length + 1 at the end); position < 0 or
  // >= length gives an empty result and position -1.
  TBstr Mid(int start, int count) const;
  TBstr Mid(int start) const;
  TBstr Left(int count) const;
  TBstr Right(int count) const;
  TBstr Tokenize(const char16_t* delimiters, int& position) const;

  // Editing in place. Insert (a negative index or empty insertion changes nothing, an
  // index beyond the end appends) and Delete (only for 0 <= index < length) return the
  // new length; Remove and both Replace forms return how many units or matches were
  // removed or replaced (an empty or null replacement removes the matches; a
  // replacement is never searched again). Trim without an argument removes U+0020
  // only; tabs and line ends stay. MakeLower/MakeUpper fold ASCII letters up to the
  // first 0 unit; MakeReverse reverses the units before the first 0 unit;
  // MakeBigEndian puts every unit of the whole length into big-endian byte order (and
  // back); Normalize makes the screen-name normal form (U+0020 removed, A-Z lowered).
  int Insert(int index, const char16_t* text);
  int Insert(int index, char16_t ch);
  int Delete(int index, int count);
  int Remove(char16_t ch);
  int Replace(char16_t ch, char16_t ch2);
  int Replace(const char16_t* find, const char16_t* replacement);
  TBstr& TrimLeft();
  TBstr& TrimRight();
  TBstr& TrimLeft(char16_t ch);
  TBstr& TrimRight(char16_t ch);
  TBstr& MakeLower();
  TBstr& MakeUpper();
  TBstr& MakeReverse();
  TBstr& MakeBigEndian();
  TBstr& Normalize();

  // printf-style formatting with the runtime's wide formatter (runtime/ucs.h): %s
  // takes a const char16_t*, %c a char16_t, %d/%i/%o/%u/%x/%X a 32-bit int, %p a
  // pointer, %f a double. Never pass 64-bit integers. Format replaces the text,
  // AppendFormat appends; the arguments may point into this string. False when the
  // output could not be allocated (the string is then empty).
  [[nodiscard]] bool Format(const char16_t* format, ...);
  [[nodiscard]] bool AppendFormat(const char16_t* format, ...);
  [[nodiscard]] bool FormatV(const char16_t* format, va_list args);

  // Numbers. ToInt parses with ucstol (0 when empty); ToInt64 takes an optionally
  // signed number in radix 2..16 (a larger radix gives 0) and saturates at the 64-bit
  // limits; ToDouble parses with ucstod (0 when empty).
  int32_t ToInt(int radix = 10) const;
  int64_t ToInt64(int radix = 10) const;
  double ToDouble() const;

  // Encodings (runtime/encoding.h). GetBestEncoding: "us-ascii" when empty or every
  // unit is below 128, "iso-8859-1" when below 256, else "utf-8".
  // GetEncodedByteLength: the byte count in the named encoding, -1 for an unknown name.
  // GetEncodedString: the text converted into the cache, 0-terminated, owned by the
  // string until its next change; never null (an empty byte string when the text is
  // empty or the conversion fails). CreateMultibyteBuffer fills the cache (false when
  // the name is unknown or the cache cannot be allocated); DestroyMultibyteBuffer
  // drops it. The cache is not part of the value, so these work on const strings.
  TBstr GetBestEncoding() const;
  int GetEncodedByteLength(const char16_t* encoding) const;
  const char* GetEncodedString(const char16_t* encoding) const;
  [[nodiscard]] bool CreateMultibyteBuffer(const char16_t* encoding) const;
  void DestroyMultibyteBuffer() const;

 private:
  bool SetBlock(const char16_t* text, int n);
  bool Splice(int index, int removed, const char16_t* text, int n);
  void Reset(char16_t* block);
  void Shrink(int length);

  // The text pointer comes first so that a TBstr* can serve as a char16_t**
  // out-parameter for functions that produce an allocated string. The cache's
  // encoding is kept in the byte just before the cached text, inside its block.
  char16_t* m_text = nullptr;
  mutable char* m_multibyte = nullptr;
};

// Two pointers: the class crosses exported interfaces by reference and by value.
static_assert(sizeof(TBstr) == 2 * sizeof(void*), "TBstr holds exactly two pointers");

// Module hooks run by the runtime's start-up and shut-down.
bool BstrInit();
void BstrTerm();

}  // namespace QUIB

#endif  // RUNTIME_BSTR_H
