/*
 * Exercises the allocation layer, along with small byte, atomic, system-information and debug
 * helpers. An allocator record installed with MemInit serves allocations until MemTerm, and static
 * counters tell whether a call reached it. A block belongs to the allocator that produced it, so
 * resizing or freeing it goes back there even after another has taken over. The fixture clears the
 * counters first and calls MemTerm last, so an installed record does not reach the next test.
 */
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The members are static because SAllocator holds plain function pointers without a context
// argument.
struct CountingAllocator {
  static inline int allocations = 0;
  static inline int reallocations = 0;
  static inline int frees = 0;
  static void* Allocate(size_t n) { ++allocations; return malloc(n); }
  static void* Reallocate(void* p, size_t n) { ++reallocations; return realloc(p, n); }
  static void Release(void* p) { ++frees; free(p); }
  static void Reset() { allocations = reallocations = frees = 0; }
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingAllocator::Reset(); }
  void TearDown() override { QUIB::MemTerm(); }
};

TEST_F(MemoryTest, HostAllocatorServesWhileInstalled) {
  QUIB::SAllocator host = {CountingAllocator::Allocate, CountingAllocator::Reallocate,
                           CountingAllocator::Release};
  ASSERT_TRUE(QUIB::MemInit(&host));
  void* block = QuibMemAlloc(10);
  ASSERT_NE(block, nullptr);
  block = QuibMemRealloc(block, 100);
  ASSERT_NE(block, nullptr);
  QuibMemFree(block);
  EXPECT_EQ(CountingAllocator::allocations, 1);
  EXPECT_EQ(CountingAllocator::reallocations, 1);
  EXPECT_EQ(CountingAllocator::frees, 1);
}

TEST_F(MemoryTest, IncompleteHostRecordKeepsCurrentAllocator) {
  // Lacking a reallocation function, this record is not installed, although MemInit still returns
  // true. The zero counts below show that the earlier allocator went on serving.
  QUIB::SAllocator partial = {CountingAllocator::Allocate, nullptr, CountingAllocator::Release};
  ASSERT_TRUE(QUIB::MemInit(&partial));
  QuibMemFree(QuibMemAlloc(8));
  EXPECT_TRUE(QUIB::MemInit(nullptr));
  QuibMemFree(QuibMemAlloc(8));
  EXPECT_EQ(CountingAllocator::allocations, 0);
  EXPECT_EQ(CountingAllocator::frees, 0);
}

TEST_F(MemoryTest, BlockIsFreedByTheAllocatorThatGaveIt) {
  QUIB::SAllocator host = {CountingAllocator::Allocate, CountingAllocator::Reallocate,
                           CountingAllocator::Release};
  QUIB::MemInit(&host);
  void* hostBlock = QuibMemAlloc(32);
  QUIB::MemTerm();                // the C library serves again
  void* libcBlock = QuibMemAlloc(32);
  // The C library's block adds nothing to the counts, so the single reallocation and the single
  // free both belong to the host's block.
  hostBlock = QuibMemRealloc(hostBlock, 64);  // still the host's block
  QuibMemFree(hostBlock);
  QuibMemFree(libcBlock);
  EXPECT_EQ(CountingAllocator::allocations, 1);
  EXPECT_EQ(CountingAllocator::reallocations, 1);
  EXPECT_EQ(CountingAllocator::frees, 1);
}

TEST_F(MemoryTest, ReallocOfNullAllocatesAndKeepsContents) {
  auto* bytes = static_cast<char*>(QuibMemRealloc(nullptr, 4));
  ASSERT_NE(bytes, nullptr);
  // Four bytes hold "abc" with its terminator, so the comparison after growing covers the whole
  // old content.
  memcpy(bytes, "abc", 4);
  bytes = static_cast<char*>(QuibMemRealloc(bytes, 4096));
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(bytes, "abc");
  QuibMemFree(bytes);
  QuibMemFree(nullptr);
}

TEST_F(MemoryTest, ImpossibleSizeFailsWithNull) {
  // Adding bookkeeping bytes to a size this large would wrap to a small number, so the request
  // must fail before such a sum is used.
  EXPECT_EQ(QuibMemAlloc(SIZE_MAX), nullptr);
  void* block = QuibMemAlloc(1);
  // A failed reallocation leaves the old block with the caller, who still has to free it.
  EXPECT_EQ(QuibMemRealloc(block, SIZE_MAX - 4), nullptr);
  QuibMemFree(block);
}

TEST_F(MemoryTest, AllocatedClassReturnsNullInsteadOfThrowing) {
  struct Big : QUIB::TQuibAllocated { char data[16]; };
  QUIB::SAllocator failing = {[](size_t) -> void* { return nullptr; }, realloc, free};
  QUIB::MemInit(&failing);
  // The language lets an operator new declared noexcept return null; the expression then yields
  // null and no object is constructed.
  Big* big = new Big;
  EXPECT_EQ(big, nullptr);
}

TEST(FlipMem, ReversesInPlace) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}};
  for (const Case& c : cases) {
    char buffer[8];
    strcpy(buffer, c.in);
    // The length leaves out the terminator, which therefore stays at the end. Odd lengths keep
    // their middle byte in place.
    EXPECT_EQ(QuibFlipMem(buffer, strlen(buffer)), buffer);
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

TEST(Atomics, TestAndSetAndCounts) {
  int word = 0;
  // Test-and-set returns the previous value, so 0 tells the caller that it took the word.
  // Increment and decrement return the new value: 1 becomes 2, then 1 again.
  EXPECT_EQ(QuibAtomicTestAndSet(&word), 0);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(QuibAtomicTestAndSet(&word), 1);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(QuibAtomicIncrement(&word), 2);
  EXPECT_EQ(QuibAtomicDecrement(&word), 1);
}

TEST(SystemInfo, KernelReleaseParsing) {
  struct Case { const char* release; int32_t major, minor, build; };
  // Up to three numbers are read and missing ones become 0: "6.1.0-13-amd64" gives 6, 1, 0 and
  // leaves out the 13.
  const Case cases[] = {{"2.6.18-92", 2, 6, 18}, {"6", 6, 0, 0}, {"5.10", 5, 10, 0},
                        {"6.1.0-13-amd64", 6, 1, 0}, {"", 0, 0, 0}};
  for (const Case& c : cases) {
    int32_t out[3];
    QUIB::ParseKernelRelease(c.release, out);
    EXPECT_EQ(out[0], c.major) << c.release;
    EXPECT_EQ(out[1], c.minor) << c.release;
    EXPECT_EQ(out[2], c.build) << c.release;
  }
}

TEST(SystemInfo, FilledFromTheKernel) {
  const QUIB::SSystemInfo* info = QuibGetSystemInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, QuibGetSystemInfo());
  EXPECT_EQ(std::u16string(info->osName), u"Linux");
  EXPECT_GT(info->majorVersion, 0);
  EXPECT_EQ(info->processorCount, 1);
  EXPECT_EQ(info->processorMhz, 0);
  EXPECT_EQ(info->physicalMemory, 0u);
}

TEST(Debug, HooksAreInert) {
  EXPECT_EQ(QuibGetDebugSetting("MaxDumpLines", 42), 42);
  EXPECT_EQ(QuibIsValidAddress(nullptr, 10), 1);
  // Returning at all is the check, since a real breakpoint trap would end the test process.
  QuibDebugBreak();
}

}  // namespace
