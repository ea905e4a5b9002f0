// A host allocator for tests: counts live blocks and can refuse allocations.
// TAllocationCounter is the allocator a test hands to DwemInitialize (Host()); the
// TCountingAllocator object installs it as the runtime's allocator for its life
// (MemInit/MemTerm, runtime tests only). Blocks given by it are freed through it even
// after it is removed. Only the thread that reset it counts allocations and has them
// refused; other threads (test servers posting to its queue) are served and counted live.
#ifndef TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/memory.h"

namespace QuibTest {

class TAllocationCounter {
 public:
  // Starts counting afresh, on the calling thread, with nothing refused.
  static void Reset() {
    s_live = 0;
    s_allocations = 0;
    s_failAfter = -1;
    s_failOnce = false;
    s_owner = std::this_thread::get_id();
  }

  // The allocator as a host hands it to the runtime.
  static const QUIB::SAllocator& Host() {
    static const QUIB::SAllocator host = {Allocate, Reallocate, Release};
    return host;
  }
  // Blocks given and not yet freed.
  static long Live() { return s_live; }
  // Allocations and reallocations made so far on the owning thread.
  static long Allocations() { return s_allocations; }
  // After n more successful calls, every allocation and reallocation fails; -1 never.
  static void FailAfter(long n) {
    s_failAfter = n;
    s_failOnce = false;
  }
  // After n more successful calls, the next one fails and the later ones succeed.
  static void FailOnceAfter(long n) {
    s_failAfter = n;
    s_failOnce = true;
  }

 private:
  static bool Refuse() {
    if (std::this_thread::get_id() != s_owner) return false;
    if (s_failAfter == 0) {
      if (s_failOnce) s_failAfter = -1;
      if (getenv("ZOLT_ALLOC_TRACE")) TraceRefusal();
      return true;
    }
    if (s_failAfter > 0) --s_failAfter;
    ++s_allocations;
    return false;
  }
  // ZOLT_ALLOC_TRACE: the refused call's stack to stderr (addr2line reads the offsets).
  static void TraceRefusal() {
    void* frames[24];
    backtrace_symbols_fd(frames, backtrace(frames, 24), STDERR_FILENO);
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

  static inline std::atomic<long> s_live = 0;
  static inline long s_allocations = 0;
  static inline long s_failAfter = -1;
  static inline bool s_failOnce = false;
  static inline std::thread::id s_owner;
};

class TCountingAllocator : public TAllocationCounter {
 public:
  TCountingAllocator() {
    Reset();
    QUIB::MemInit(&Host());
  }
  ~TCountingAllocator() { QUIB::MemTerm(); }
  TCountingAllocator(const TCountingAllocator&) = delete;
  TCountingAllocator& operator=(const TCountingAllocator&) = delete;
};

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_COUNTING_ALLOCATOR_H
