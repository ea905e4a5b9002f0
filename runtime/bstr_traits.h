// Comparison and hashing of 0-terminated UTF-16 texts for the string containers.
// Compare gives -1, 0 or 1; texts that compare equal hash equally. Stateless, any
// thread.
#ifndef RUNTIME_BSTR_TRAITS_H
#define RUNTIME_BSTR_TRAITS_H

#include "runtime/alloc_string.h"

namespace QUIB {

inline int QuibSignOf(int32_t difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

// Exact unit order.
struct TBstrCompTraits {
  static int Compare(const char16_t* a, const char16_t* b) {
    return QuibSignOf(QuibCompareString(a, b));
  }
  static uint32_t Hash(const char16_t* text) { return QuibHashString(text); }
};

// ASCII case folded.
struct TBstrCompITraits {
  static int Compare(const char16_t* a, const char16_t* b) {
    return QuibSignOf(QuibCompareNoCase(a, b));
  }
  static uint32_t Hash(const char16_t* text) { return QuibHashNoCase(text); }
};

// Screen names: U+0020 ignored, ASCII case folded.
struct TBstrCompNTraits {
  static int Compare(const char16_t* a, const char16_t* b) {
    return QuibSignOf(QuibCompareNormal(a, b));
  }
  static uint32_t Hash(const char16_t* text) { return QuibHashNormal(text); }
};

}  // namespace QUIB

#endif  // RUNTIME_BSTR_TRAITS_H
