// How the value containers (TArray2, TMap2) construct, copy, destroy, compare and
// hash their elements. The default constructs by value-initialisation (plain types
// are zeroed), copies by assignment, orders with operator< and hashes integers and
// enumerations by their low 32 bits; GUIDs compare as four unsigned words from the
// last to the first and hash as their XOR; TBstr values compare and hash exactly
// (QuibCompareString, QuibHashString). Specialise for other key types.
#ifndef RUNTIME_ELEMENT_TRAITS_H
#define RUNTIME_ELEMENT_TRAITS_H

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "interfaces/quib_types.h"
#include "runtime/bstr.h"

namespace QUIB {

template <class T>
struct TElementTraits {
  static void Construct(T* elements, int count) {
    for (int i = 0; i < count; ++i) ::new (static_cast<void*>(elements + i)) T();
  }
  static void Destroy(T* elements, int count) {
    for (int i = 0; i < count; ++i) elements[i].~T();
  }
  // Moves count elements into raw memory and destroys the sources.
  static void Relocate(T* to, T* from, int count) {
    for (int i = 0; i < count; ++i) {
      ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
      from[i].~T();
    }
  }
  static void Copy(T& to, const T& from) { to = from; }
  static int Compare(const T& a, const T& b) { return a < b ? -1 : (b < a ? 1 : 0); }
  static uint32_t Hash(const T& key) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "specialise Hash for this key");
    return static_cast<uint32_t>(key);
  }
};

template <>
struct TElementTraits<GUID> {
  static void Construct(GUID* elements, int count) {
    if (count > 0) memset(elements, 0, sizeof(GUID) * static_cast<size_t>(count));
  }
  static void Destroy(GUID*, int) {}
  static void Relocate(GUID* to, GUID* from, int count) {
    if (count > 0) memcpy(to, from, sizeof(GUID) * static_cast<size_t>(count));
  }
  static void Copy(GUID& to, const GUID& from) { to = from; }
  static int Compare(const GUID& a, const GUID& b) {
    uint32_t wa[4];
    uint32_t wb[4];
    memcpy(wa, &a, sizeof(wa));
    memcpy(wb, &b, sizeof(wb));
    for (int i = 3; i >= 0; --i) {
      if (wa[i] != wb[i]) return wa[i] > wb[i] ? 1 : -1;
    }
    return 0;
  }
  static uint32_t Hash(const GUID& key) {
    uint32_t w[4];
    memcpy(w, &key, sizeof(w));
    return w[0] ^ w[1] ^ w[2] ^ w[3];
  }
};

template <>
struct TElementTraits<TBstr> {
  static void Construct(TBstr* elements, int count) {
    for (int i = 0; i < count; ++i) ::new (static_cast<void*>(elements + i)) TBstr();
  }
  static void Destroy(TBstr* elements, int count) {
    for (int i = 0; i < count; ++i) elements[i].~TBstr();
  }
  static void Relocate(TBstr* to, TBstr* from, int count) {
    for (int i = 0; i < count; ++i) {
      ::new (static_cast<void*>(to + i)) TBstr(std::move(from[i]));
      from[i].~TBstr();
    }
  }
  static void Copy(TBstr& to, const TBstr& from) { to = from; }
  static int Compare(const TBstr& a, const TBstr& b) {
    const int32_t d = QuibCompareString(a.GetString(), b.GetString());
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
  }
  static uint32_t Hash(const TBstr& key) { return QuibHashString(key.GetString()); }
};

}  // namespace QUIB

#endif  // RUNTIME_ELEMENT_TRAITS_H
