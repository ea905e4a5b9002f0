// Trait objects of the pointer containers. A container is its own trait object: the
// array and the list derive from TDynamicTraits, a map from TDynamicKeyTraits (keys)
// and TDynamicTraits (values). Typed templates override these virtual operations to
// give elements and keys their ownership (copies, references, owned objects).
//
// Note for subclasses: the body's destructor only sees the body's own traits, so a
// class that overrides VOrphanElement or VOrphanKey empties the container in its own
// destructor.
#ifndef RUNTIME_DYNAMIC_TRAITS_H
#define RUNTIME_DYNAMIC_TRAITS_H

#include "runtime/memory.h"

namespace QUIB {

// Opaque position of a list or map node; null means none.
struct __POSITION;
typedef __POSITION* POSITION;

// 0 sorts ascending; any other value sorts descending.
enum ESortOrder { kSortAscending = 0, kSortDescending = 1 };

// Orders two integers as -1, 0 or 1 (never by a subtraction that could be truncated).
template <class T>
constexpr int QuibCompareValues(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Element semantics: identity adopt, no-op orphan, comparison as signed integers.
class QUIB_API TDynamicTraits : public TQuibAllocated {
 public:
  virtual ~TDynamicTraits();
  // What is stored for an element being put in. (The identity operations are defined
  // here so that the containers' hot paths can call them without an indirect call.)
  virtual void* VAdoptElement(void* element) { return element; }
  // Called for an element being taken out or overwritten.
  virtual void VOrphanElement(void* element);
  // -1, 0 or 1; 0 means equal.
  virtual int VCompareElements(void* a, void* b);
};

// Key semantics: identity adopt, no-op orphan, comparison as signed integers, the
// hash is the key's value (its low 32 bits).
class QUIB_API TDynamicKeyTraits : public TQuibAllocated {
 public:
  virtual ~TDynamicKeyTraits();
  virtual void* VAdoptKey(void* key);
  virtual void VOrphanKey(void* key);
  virtual int VCompareKeys(void* a, void* b) {
    return QuibCompareValues(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
  }
  virtual uint32_t VHashKey(void* key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  }
};

template <class TTraits>
class TCollectionBase : public TTraits {};

// Keys first, elements second.
template <class TKeyTraits, class TTraits>
class TMapBase : public TKeyTraits, public TTraits {
 public:
  using TKeyTraits::operator new;
  using TKeyTraits::operator new[];
  using TKeyTraits::operator delete;
  using TKeyTraits::operator delete[];
};

}  // namespace QUIB

#endif  // RUNTIME_DYNAMIC_TRAITS_H
