// An allocator whose value-initialising construct leaves trivial elements as they are:
// a std::vector of bytes that grows to be read into is not cleared first.
// Threads: as std::allocator.
#ifndef RUNTIME_UNINITIALIZED_ALLOCATOR_H
#define RUNTIME_UNINITIALIZED_ALLOCATOR_H

#include <memory>
#include <new>
#include <utility>

namespace QUIB {

template <class T>
struct TUninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitializedAllocator<U>;
  };
  TUninitializedAllocator() = default;
  template <class U>
  TUninitializedAllocator(const TUninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no clearing
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

}  // namespace QUIB

#endif  // RUNTIME_UNINITIALIZED_ALLOCATOR_H
