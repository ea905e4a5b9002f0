/* Allocated strings: the length-prefixed UTF-16 blocks that cross every interface of
 * the system, with their length, hash and comparison functions.
 *
 * Layout of a block: a 4-byte unsigned byte count of the text (twice the number of
 * units, terminator not counted), the units, one 0 unit. The pointer handed around
 * points at the first unit. Blocks come from QuibMemAlloc; the receiver of a block
 * owns it and frees it with QuibFreeString.
 *
 * Every function is reentrant and may be called from any thread. A text argument is
 * a 0-terminated UTF-16 pointer unless the function takes a count; null reads as an
 * empty text. Case folding is ASCII-only. Usable from C hosts. */
#ifndef RUNTIME_ALLOC_STRING_H
#define RUNTIME_ALLOC_STRING_H

#include "interfaces/quib_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new block of n units, filled from text when it is non-null (otherwise the units
 * are left unset), with prefix and terminator written. Null when n < 0 or the
 * allocator fails. The caller owns the block. */
QUIB_API char16_t* QuibAllocStringLen(const char16_t* text, int32_t n);
/* A block holding text up to its first 0 unit; a null text gives an empty block
 * (not null). Null only when the allocator fails. The caller owns the block. */
QUIB_API char16_t* QuibAllocString(const char16_t* text);
/* Frees a block made by the functions above; null is ignored. */
QUIB_API void QuibFreeString(char16_t* text);

/* Units before the first 0 unit; 0 for null. */
QUIB_API int32_t QuibStringLen(const char16_t* text);
/* n = -1: twice the length up to the first 0 unit; otherwise twice the number of
 * units before the first 0 unit among the first n. 0 for null. */
QUIB_API int32_t QuibStringByteLen(const char16_t* text, int32_t n);

/* h = h * 33 + unit over the units before the first 0, from 0, wrapping; 0 for null.
 * NoCase hashes the ASCII-lower-cased units; Normal hashes the screen-name normal form
 * (U+0020 skipped, the rest ASCII-lower-cased), so texts that QuibCompareNormal calls
 * equal hash equally. */
QUIB_API uint32_t QuibHashString(const char16_t* text);
QUIB_API uint32_t QuibHashNoCase(const char16_t* text);
QUIB_API uint32_t QuibHashNormal(const char16_t* text);

/* Negative, 0 or positive: the difference of the first differing pair of units
 * (unsigned 16-bit values). A null side compares by length, so null and an empty
 * text are equal. NoCase upper-cases a-z first. Normal is screen-name equality: U+0020
 * is skipped anywhere on both sides and A-Z are lower-cased; with a null side the
 * lengths are taken without trailing U+0020. */
QUIB_API int32_t QuibCompareString(const char16_t* a, const char16_t* b);
QUIB_API int32_t QuibCompareNoCase(const char16_t* a, const char16_t* b);
QUIB_API int32_t QuibCompareNormal(const char16_t* a, const char16_t* b);

/* 0 when text matches pattern ('?' one unit, '*' a run up to the first unit equal to
 * the pattern unit after it; no backtracking, so "*.txt" does not match "a.b.txt"),
 * else the text unit minus the pattern unit where matching stopped. */
QUIB_API int32_t QuibCompareWildcard(const char16_t* text, const char16_t* pattern);

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_ALLOC_STRING_H */
