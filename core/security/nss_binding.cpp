#include "core/security/nss_binding.h"

#include <dlfcn.h>

#include "runtime/file.h"
#include "runtime/library.h"
#include "runtime/thread.h"

namespace ZOLT {

TNssCallEntry g_nssCallEntries[kNssFunctionCount] = {
#define ZOLT_NSS_ENTRY(name, like, failure) {#name, {nullptr}, nullptr},
    ZOLT_NSS_FUNCTIONS(ZOLT_NSS_ENTRY)
#undef ZOLT_NSS_ENTRY
};

namespace {

// One library of the table: its file name, one of its exports (to find its file once
// loaded) and, once loaded, the library object. No entry asks for a minimum version.
struct TNssLibrary {
  const char16_t* fileName;
  const char* anExport;
  const char* minimumVersion;
  bool (*versionQuery)(QUIB::TLibrary* library, char* text, int size);
  QUIB::TLibrary* library;
};

TNssLibrary g_libraries[] = {{u"libnss3.so", "NSS_InitReadWrite", nullptr, nullptr, nullptr},
                             {u"libssl3.so", "SSL_ImportFD", nullptr, nullptr, nullptr},
                             {u"libsmime3.so", "NSS_CMSMessage_Create", nullptr, nullptr, nullptr},
                             {u"libplc4.so", "PL_strdup", nullptr, nullptr, nullptr},
                             {u"libnspr4.so", "PR_Now", nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

QUIB::TSpinLockRE g_lock;  // zero-filled: unlocked
int32_t g_useCount = 0;
TNssCallEntry* g_bound = nullptr;

class TLockGuard {
 public:
  TLockGuard() { g_lock.Lock(); }
  ~TLockGuard() { g_lock.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;
};

// Keeps the library mapped for the life of the process, whoever unloads it later.
void PinLibrary(const TNssLibrary& entry) {
  Dl_info info;
  void* symbol = entry.library ? entry.library->GetProcAddress(entry.anExport) : nullptr;
  if (!symbol || dladdr(symbol, &info) == 0 || !info.dli_fname) return;
  if (void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(handle);
  }
}

bool LoadLibraryEntry(TNssLibrary& entry) {
  const QUIB::TBstr path = QUIB::TFile::AppendFileNameToSpec(QuibGetDelayLoadRoot(), entry.fileName);
  entry.library = new QUIB::TLibrary();
  if (!entry.library || !entry.library->Load(path.GetString())) return false;
  if (entry.versionQuery && entry.minimumVersion) {
    char version[32] = {};
    if (!entry.versionQuery(entry.library, version, sizeof version) ||
        QuibCompareVersionsA(version, entry.minimumVersion) < 0)
      return false;
  }
  return true;
}

void UnbindAll() {
  for (TNssCallEntry* entry = g_bound; entry;) {
    TNssCallEntry* next = entry->next;
    entry->address.store(nullptr, std::memory_order_release);
    entry->next = nullptr;
    entry = next;
  }
  g_bound = nullptr;
}

void UnloadAll() {
  UnbindAll();
  for (TNssLibrary* entry = g_libraries; entry->fileName; ++entry) {
    delete entry->library;
    entry->library = nullptr;
  }
}

}  // namespace

bool NssDLLoadAll() {
  TLockGuard guard;
  if (g_useCount++ > 0) return true;
  bool loaded = true;
  for (TNssLibrary* entry = g_libraries; entry->fileName && loaded; ++entry) {
    loaded = LoadLibraryEntry(*entry);
  }
  if (loaded) {
    // No library is ever unmapped: NSPR leaves thread-private destructors on the
    // threads that used it (they would crash at those threads' exit), and NSS keeps
    // state it never frees (its process-wide locks, what a failed start made) that only
    // its own globals reach.
    for (const TNssLibrary* entry = g_libraries; entry->fileName; ++entry) PinLibrary(*entry);
    return true;
  }
  if (--g_useCount == 0) UnloadAll();
  return false;
}

void NssDLFreeAll() {
  TLockGuard guard;
  if (g_useCount <= 0) return;  // unpaired: nothing to give up
  if (--g_useCount == 0) UnloadAll();
}

int32_t NssDLUseCount() {
  TLockGuard guard;
  return g_useCount;
}

void* NssBindEntry(int index) {
  if (index < 0 || index >= kNssFunctionCount) return nullptr;
  TLockGuard guard;
  TNssCallEntry& entry = g_nssCallEntries[index];
  void* address = entry.address.load(std::memory_order_acquire);
  if (address || g_useCount <= 0) return address;
  for (TNssLibrary* library = g_libraries; library->fileName && !address; ++library) {
    if (library->library) address = library->library->GetProcAddress(entry.name);
  }
  if (!address) return nullptr;
  entry.next = g_bound;
  g_bound = &entry;
  entry.address.store(address, std::memory_order_release);
  return address;
}

int NssBoundEntryCount() {
  TLockGuard guard;
  int count = 0;
  for (TNssCallEntry* entry = g_bound; entry; entry = entry->next) ++count;
  return count;
}

}  // namespace ZOLT
