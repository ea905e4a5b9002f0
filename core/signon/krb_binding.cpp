/*
 * Opens the Kerberos library on the first use, looks its functions up one at a time as they are
 * called, and undoes both when the last use is given up. The use count, the library object and the
 * chain of bound entries change under one lock, while each entry's address is atomic so that the
 * stubs can read it without that lock.
 */
#include "core/signon/krb_binding.h"

#include "runtime/file.h"
#include "runtime/library.h"
#include "runtime/thread.h"

namespace ZOLT {

TKrbCallEntry g_krbCallEntries[kKrbFunctionCount] = {
#define ZOLT_KRB_ENTRY(name, type) {#name, {nullptr}, nullptr},
    ZOLT_KRB_FUNCTIONS(ZOLT_KRB_ENTRY)
#undef ZOLT_KRB_ENTRY
};

namespace {

// The library, by its development name first and then by the run-time name that
// systems without the development files have.
constexpr const char16_t* kFileNames[] = {u"libkrb5.so", u"libkrb5.so.3"};

QUIB::TSpinLockRE g_lock;  // zero-filled: unlocked
int32_t g_useCount = 0;
QUIB::TLibrary* g_library = nullptr;
TKrbCallEntry* g_bound = nullptr;


bool LoadLibrary() {
  g_library = new QUIB::TLibrary();
  if (!g_library) return false;
  for (const char16_t* name : kFileNames) {
    const QUIB::TBstr path = QUIB::TFile::AppendFileNameToSpec(QuibGetDelayLoadRoot(), name);
    if (g_library->Load(path.GetString())) return true;
  }
  return false;
}

void UnloadAll() {
  for (TKrbCallEntry* entry = g_bound; entry;) {
    TKrbCallEntry* next = entry->next;
    // Cleared before the library is deleted, so that a later stub call goes back to KrbBindEntry
    // and not into unloaded code.
    entry->address.store(nullptr, std::memory_order_release);
    entry->next = nullptr;
    entry = next;
  }
  g_bound = nullptr;
  delete g_library;
  g_library = nullptr;
}

}  // namespace

void KrbLock() { g_lock.Lock(); }
void KrbUnlock() { g_lock.Unlock(); }

bool krb5DLLoadAll() {
  TKrbLockGuard guard;
  if (g_useCount++ > 0) return true;
  if (LoadLibrary()) return true;
  // A failed load takes its count back and deletes the library object, so the next call starts
  // afresh.
  --g_useCount;
  UnloadAll();
  return false;
}

void krb5DLFreeAll() {
  TKrbLockGuard guard;
  if (g_useCount <= 0) return;  // unpaired: nothing to give up
  if (--g_useCount == 0) UnloadAll();
}

int32_t krb5DLUseCount() {
  TKrbLockGuard guard;
  return g_useCount;
}

int32_t krb5DLBoundCount() {
  TKrbLockGuard guard;
  int32_t count = 0;
  for (TKrbCallEntry* entry = g_bound; entry; entry = entry->next) ++count;
  return count;
}

void* KrbBindEntry(int index) {
  if (index < 0 || index >= kKrbFunctionCount) return nullptr;
  TKrbLockGuard guard;
  TKrbCallEntry& entry = g_krbCallEntries[index];
  void* address = entry.address.load(std::memory_order_acquire);
  // Another thread may have bound the entry while this one waited for the lock. Linking it a
  // second time could make the chain loop.
  if (address || g_useCount <= 0 || !g_library) return address;
  address = g_library->GetProcAddress(entry.name);
  if (!address) return nullptr;
  entry.next = g_bound;
  g_bound = &entry;
  entry.address.store(address, std::memory_order_release);
  return address;
}

}  // namespace ZOLT
