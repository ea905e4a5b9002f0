// Replaceable allocator, atomic operations and system information of the runtime.
// Every function here may be called from any thread, before the first start-up too.
#ifndef RUNTIME_MEMORY_H
#define RUNTIME_MEMORY_H

#include "interfaces/quib_types.h"

#ifdef __cplusplus
namespace QUIB {
#endif

/* The allocator a host may hand to QuibInitialize: malloc, realloc, free semantics. */
typedef struct SAllocator {
  void* (*allocate)(size_t size);
  void* (*reallocate)(void* block, size_t size);
  void (*release)(void* block);
} SAllocator;

/* Process-wide system information; only the name and release numbers carry data here. */
typedef struct SSystemInfo {
  char16_t osName[32];
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t buildNumber;
  uint32_t reserved1;
  uint32_t reserved2;
  uint16_t processorCount; /* always 1 */
  uint16_t processorMhz;   /* always 0 */
  uint64_t physicalMemory; /* always 0 */
} SSystemInfo;

#ifdef __cplusplus
}  // namespace QUIB
#define QUIB_NS QUIB::
extern "C" {
#else
#define QUIB_NS
#endif

/* Blocks come from the allocator in force at the call; a block is always freed or
 * resized by the allocator that gave it, even after the host's allocator was removed.
 * The caller owns the returned block. */
QUIB_API void* QuibMemAlloc(size_t size);
QUIB_API void* QuibMemRealloc(void* block, size_t size);
QUIB_API void QuibMemFree(void* block);
QUIB_API void* QuibMemDebugAlloc(size_t size, const char* file, int line);
QUIB_API void* QuibMemDebugRealloc(void* block, size_t size, const char* file, int line);
QUIB_API size_t QuibMemGetTotalSize(void);

/* Reverses length bytes in place; returns buffer. */
QUIB_API void* QuibFlipMem(void* buffer, size_t length);

/* Locked read-modify-write with full ordering; return the new value. */
QUIB_API int QuibAtomicIncrement(int* value);
QUIB_API int QuibAtomicDecrement(int* value);
/* 0 when the word was 0 and is now 1 (the caller got it), 1 when it was already set. */
QUIB_API int QuibAtomicTestAndSet(int* value);

/* Never null; filled on first use. */
QUIB_API const QUIB_NS SSystemInfo* QuibGetSystemInfo(void);

/* Debugging hooks: inert in this build. */
QUIB_API void QuibDebugBreak(void);
QUIB_API int QuibIsValidAddress(const void* address, size_t size);
QUIB_API int QuibGetDebugSetting(const char* name, int defaultValue);

#ifdef __cplusplus
}

namespace QUIB {

// Module hooks run by the runtime's start-up and shut-down.
bool MemInit(const SAllocator* allocator);
void MemTerm();
bool SystemInit();
void SystemTerm();
bool DebugInit();
void DebugTerm();

// Reads up to three dot-separated numbers of a kernel release with atoi semantics
// ("2.6.18-92" gives 2, 6, 18; a missing part gives 0).
void ParseKernelRelease(const char* release, int32_t out[3]);

// Base of system classes: objects come from the runtime allocator, and a failed
// allocation gives null (callers report E_OUTOFMEMORY) instead of throwing.
class QUIB_API TQuibAllocated {
 public:
  static void* operator new(size_t size) noexcept { return QuibMemAlloc(size); }
  static void* operator new[](size_t size) noexcept { return QuibMemAlloc(size); }
  static void operator delete(void* block) noexcept { QuibMemFree(block); }
  static void operator delete[](void* block) noexcept { QuibMemFree(block); }
};

}  // namespace QUIB
#endif

#endif /* RUNTIME_MEMORY_H */
