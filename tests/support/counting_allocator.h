// A host allocator for tests: counts live blocks and can refuse allocations, installed
// as the runtime's allocator for the object's life (MemInit/MemTerm). Blocks given by
// it are freed through it even after it is removed. Single-threaded tests only.
#ifndef TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <cstdlib>

#include "runtime/memory.h"

namespace QuibTest {

class TCountingAllocator {
 public:
  TCountingAllocator() {
    s_live = 0;
    s_allocations = 0;
    s_failAfter = -1;
    const QUIB::SAllocator host = {Allocate, Reallocate, Release};
    QUIB::MemInit(&host);
  }
  ~TCountingAllocator() { QUIB::MemTerm(); }
  TCountingAllocator(const TCountingAllocator&) = delete;
  TCountingAllocator& operator=(const TCountingAllocator&) = delete;

  // Blocks given and not yet freed.
  static long Live() { return s_live; }
  // Allocations and reallocations made so far.
  static long Allocations() { return s_allocations; }
  // After n more successful calls, every allocation and reallocation fails; -1 never.
  static void FailAfter(long n) { s_failAfter = n; }

 private:
  static bool Refuse() {
    if (s_failAfter == 0) return true;
    if (s_failAfter > 0) --s_failAfter;
    ++s_allocations;
    return false;
  }
  static void* Allocate(size_t size) {
    if (Refuse()) return nullptr;
    void* block = malloc(size);
    if (block) ++s_live;
    return block;
  }
  static void* Reallocate(void* block, size_t size) {
    if (Refuse()) return nullptr;
    void* grown = realloc(block, size);
    if (grown && !block) ++s_live;
    return grown;
  }
  static void Release(void* block) {
    if (block) --s_live;
    free(block);
  }

  static inline long s_live = 0;
  static inline long s_allocations = 0;
  static inline long s_failAfter = -1;
};

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_COUNTING_ALLOCATOR_H
