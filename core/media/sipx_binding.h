// The SIP media library "libsipXcall.so", loaded by name at run time and never linked.
// sipXDLLoadAll opens the libraries of the table below the delay-load root, with a
// process-wide use count; every library function the media engine calls goes through
// an entry point of the same name in namespace ZOLT (generated from the one list in
// interfaces/media_sipx.h), which looks its function up on first use and caches the
// address. An entry point whose function cannot be found calls nothing and returns
// SIPX_RESULT_MISSING_ENTRY; the engine treats that as any other library refusal.
//
// Threads: loading, freeing and resolving take one process-wide re-entrant spin lock;
// an entry point reads its cached address atomically without it and calls the library
// on the caller's thread (the engine's owner thread).
#ifndef CORE_MEDIA_SIPX_BINDING_H
#define CORE_MEDIA_SIPX_BINDING_H

#include <atomic>
#include <cstdint>

#include "interfaces/media_sipx.h"
#include "interfaces/quib_types.h"

namespace ZOLT {

// True when every library of the table is loaded and passes its version check, or
// when the use count was already positive; each true result is matched by one
// sipXDLFreeAll. False, with nothing left loaded and the count unchanged, otherwise.
bool sipXDLLoadAll();
// Drops one use; the last one forgets every cached address and unloads the libraries.
// Nothing at a use count of 0.
void sipXDLFreeAll();
// The current use count (for tests and diagnostics).
int32_t sipXDLUseCount();

// One entry: the exported name, the cached address (null until resolved) and the link
// of the resolved list, which holds every entry looked up since the last unload
// (newest first), found or not.
struct TSipXEntry {
  const char* name;
  std::atomic<void*> address;
  TSipXEntry* next;
  bool listed;
};

enum ESipXEntry : int {
#define ZOLT_SIPX_INDEX(name, parameters, arguments, boundOnly) kSipX_##name,
  ZOLT_SIPX_ENTRIES(ZOLT_SIPX_INDEX)
#undef ZOLT_SIPX_INDEX
  kSipXEntryCount
};

extern TSipXEntry g_sipXEntries[kSipXEntryCount];
// Looks the entry up in the loaded libraries (in table order) under the lock, unless
// it is cached already, and puts it on the resolved list once.
void ResolveSipXEntry(TSipXEntry* entry);
// How often the entry named name stands in the resolved list (for tests: 0 or 1).
int SipXResolvedListCount(const char* name);
// The number of entries in the resolved list (for tests).
int SipXResolvedListLength();

// The entry's address, resolved on first use; null when no loaded library has it.
inline void* SipXEntryAddress(int index) {
  TSipXEntry& entry = g_sipXEntries[index];
  void* address = entry.address.load(std::memory_order_acquire);
  if (address) return address;
  ResolveSipXEntry(&entry);
  return entry.address.load(std::memory_order_acquire);
}

// The entry points: the library function's own parameters and result.
#define ZOLT_SIPX_ENTRY_POINT(name, parameters, arguments, boundOnly)                     \
  inline SIPX_RESULT name parameters {                                                    \
    const auto function = reinterpret_cast<name##_Proc>(SipXEntryAddress(kSipX_##name));  \
    return function ? function arguments : SIPX_RESULT_MISSING_ENTRY;                     \
  }
ZOLT_SIPX_ENTRIES(ZOLT_SIPX_ENTRY_POINT)
#undef ZOLT_SIPX_ENTRY_POINT

// A library result as a result code: success 0, any refusal E_FAIL.
inline HRESULT FromLibrary(SIPX_RESULT result) {
  return result == SIPX_RESULT_SUCCESS ? S_OK : E_FAIL;
}

}  // namespace ZOLT

#endif  // CORE_MEDIA_SIPX_BINDING_H
