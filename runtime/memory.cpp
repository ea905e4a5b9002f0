/*
 * Puts a small header in front of each block from a replaceable allocator, and adds atomic,
 * byte-reversal and system-information helpers. The header holds the resize and release functions
 * of the allocator that made the block, and callers see only the address behind it. Resizing and
 * freeing step back to that header instead of asking g_allocator, so they accept only null or
 * pointers that came from the allocation functions here.
 */
#include "runtime/memory.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace QUIB {
namespace {

// Each block carries the functions of the allocator that gave it, so a block is
// released by its own allocator whatever is installed when it is freed.
struct BlockHeader {
  void* (*reallocate)(void*, size_t);
  void (*release)(void*);
};
static_assert(sizeof(BlockHeader) <= 16, "header fits the alignment slot");
constexpr size_t kHeaderSize = 16;  // keeps the malloc alignment of the user block

SAllocator g_allocator = {malloc, realloc, free};

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeaderSize);
}

void* UserBlock(void* raw) { return static_cast<char*>(raw) + kHeaderSize; }

SSystemInfo g_systemInfo;
std::once_flag g_systemInfoOnce;

void FillSystemInfo() {
  struct utsname names;
  SSystemInfo info = {};
  // When uname fails, the name stays empty and the version numbers stay 0.
  if (uname(&names) == 0) {
    size_t i = 0;
    // Stops one element early to leave room for the terminator, so at most 31 characters of the
    // name are kept.
    for (; i + 1 < sizeof(info.osName) / sizeof(info.osName[0]) && names.sysname[i]; ++i)
      info.osName[i] = static_cast<unsigned char>(names.sysname[i]);
    info.osName[i] = 0;
    int32_t release[3];
    ParseKernelRelease(names.release, release);
    info.majorVersion = release[0];
    info.minorVersion = release[1];
    info.buildNumber = release[2];
  }
  info.processorCount = 1;
  g_systemInfo = info;
}

}  // namespace

bool MemInit(const SAllocator* allocator) {
  // A table lacking one of its three functions is ignored as a whole, and the call still returns
  // true.
  if (allocator && allocator->allocate && allocator->reallocate && allocator->release)
    g_allocator = *allocator;
  return true;
}

void MemTerm() { g_allocator = {malloc, realloc, free}; }

bool SystemInit() { return true; }
void SystemTerm() {}
bool DebugInit() { return true; }
void DebugTerm() {}

void ParseKernelRelease(const char* release, int32_t out[3]) {
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    // Once no dot is left, p stays null and the remaining parts become 0: "6.1" gives 6, 1, 0.
    out[i] = p ? atoi(p) : 0;
    if (p) {
      p = strchr(p, '.');
      if (p) ++p;
    }
  }
}

}  // namespace QUIB

using QUIB::BlockHeader;

extern "C" {

void* QuibMemAlloc(size_t size) {
  // Without this check, adding the header to a huge size would wrap round to a tiny request.
  if (size > SIZE_MAX - QUIB::kHeaderSize) return nullptr;
  const QUIB::SAllocator current = QUIB::g_allocator;
  void* raw = current.allocate(size + QUIB::kHeaderSize);
  if (!raw) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->reallocate = current.reallocate;
  header->release = current.release;
  return QUIB::UserBlock(raw);
}

void* QuibMemRealloc(void* block, size_t size) {
  if (!block) return QuibMemAlloc(size);
  if (size > SIZE_MAX - QUIB::kHeaderSize) return nullptr;
  BlockHeader* header = QUIB::HeaderOf(block);
  // Copied out first, because the old header may be gone once the block has moved.
  const BlockHeader owner = *header;
  void* raw = owner.reallocate(header, size + QUIB::kHeaderSize);
  // With realloc semantics, the old block is still valid here and still the caller's.
  if (!raw) return nullptr;
  *static_cast<BlockHeader*>(raw) = owner;
  return QUIB::UserBlock(raw);
}

void QuibMemFree(void* block) {
  if (!block) return;
  BlockHeader* header = QUIB::HeaderOf(block);
  header->release(header);
}

void* QuibMemDebugAlloc(size_t size, const char*, int) { return QuibMemAlloc(size); }
void* QuibMemDebugRealloc(void* block, size_t size, const char*, int) {
  return QuibMemRealloc(block, size);
}
size_t QuibMemGetTotalSize(void) { return 0; }

void* QuibFlipMem(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  // j is one past the upper byte: length 5 swaps 0 with 4 and 1 with 3, then stops at i = 2, j =
  // 3. Testing i + 1 < j rather than i < j - 1 keeps length 0 from wrapping.
  for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
    unsigned char t = bytes[i];
    bytes[i] = bytes[j - 1];
    bytes[j - 1] = t;
  }
  return buffer;
}

int QuibAtomicIncrement(int* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
int QuibAtomicDecrement(int* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

int QuibAtomicTestAndSet(int* value) {
  int expected = 0;
  return __atomic_compare_exchange_n(value, &expected, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 0
             : 1;
}

const QUIB::SSystemInfo* QuibGetSystemInfo(void) {
  // Concurrent first callers wait here until the structure is filled, so none sees it half
  // written.
  std::call_once(QUIB::g_systemInfoOnce, QUIB::FillSystemInfo);
  return &QUIB::g_systemInfo;
}

void QuibDebugBreak(void) {}
int QuibIsValidAddress(const void*, size_t) { return 1; }
int QuibGetDebugSetting(const char*, int defaultValue) { return defaultValue; }

}  // extern "C"
