/*
 * Keeps the library table, the use count and the list of resolved entries behind the entry points.
 * The first sipXDLLoadAll loads the libraries, ResolveSipXEntry fills in addresses on demand, and
 * the last sipXDLFreeAll clears these before it unloads. The table records, the count and the list
 * are changed only under g_lock.
 */
#include "core/media/sipx_binding.h"

#include <cstring>

#include "runtime/file.h"
#include "runtime/library.h"
#include "runtime/thread.h"

namespace ZOLT {

// The rows come from the same list as ESipXEntry and in the same order, so kSipX_name is the index
// of the row for that name.
TSipXEntry g_sipXEntries[kSipXEntryCount] = {
#define ZOLT_SIPX_ENTRY(name, parameters, arguments, boundOnly) {#name, {nullptr}, nullptr, false},
    ZOLT_SIPX_ENTRIES(ZOLT_SIPX_ENTRY)
#undef ZOLT_SIPX_ENTRY
};

namespace {

// One library of the table: its file name, the lowest acceptable version (null: any),
// a callback that writes the loaded library's version text, and the library once
// loaded.
struct TSipXLibrary {
  const char* fileName;
  const char* lowestVersion;
  bool (*versionQuery)(QUIB::TLibrary* library, char* text, int size);
  QUIB::TLibrary* library;
};

// The row with a null file name ends every walk over the table, so it must stay last.
TSipXLibrary g_libraries[] = {{"libsipXcall.so", nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr}};

QUIB::TSpinLockRE g_lock;  // zero-filled: unlocked
int32_t g_useCount = 0;
TSipXEntry* g_resolved = nullptr;

class TSipXLockGuard {
 public:
  TSipXLockGuard() { g_lock.Lock(); }
  ~TSipXLockGuard() { g_lock.Unlock(); }
  TSipXLockGuard(const TSipXLockGuard&) = delete;
  TSipXLockGuard& operator=(const TSipXLockGuard&) = delete;
};

// After a failed load or version check the library object stays in the record; sipXDLLoadAll
// cleans it up through UnloadAll.
bool LoadLibraryRecord(TSipXLibrary& record) {
  const QUIB::TBstr path =
      QUIB::TFile::AppendFileNameToSpec(QuibGetDelayLoadRoot(),
                                        QUIB::TBstr(record.fileName, u"utf-8").GetString());
  record.library = new QUIB::TLibrary();
  if (!record.library || !record.library->Load(path.GetString())) return false;
  if (!record.versionQuery) return true;
  char version[32] = {};
  record.versionQuery(record.library, version, sizeof version);
  return !record.lowestVersion || QuibCompareVersionsA(version, record.lowestVersion) >= 0;
}

void ForgetResolved() {
  for (TSipXEntry* entry = g_resolved; entry;) {
    // The link is read before it is cleared, or the walk would stop after the first entry.
    TSipXEntry* next = entry->next;
    entry->address.store(nullptr, std::memory_order_release);
    entry->next = nullptr;
    entry->listed = false;
    entry = next;
  }
  g_resolved = nullptr;
}

void UnloadAll() {
  // Cached addresses point into the libraries, so they are cleared before the libraries are
  // deleted.
  ForgetResolved();
  for (TSipXLibrary* record = g_libraries; record->fileName; ++record) {
    delete record->library;
    record->library = nullptr;
  }
}

}  // namespace

bool sipXDLLoadAll() {
  TSipXLockGuard guard;
  // Only the step from 0 to 1 loads; a second call finds 1, raises it to 2 and returns at once.
  if (g_useCount++ > 0) return true;
  bool loaded = true;
  for (TSipXLibrary* record = g_libraries; record->fileName && loaded; ++record) {
    loaded = LoadLibraryRecord(*record);
  }
  if (loaded) return true;
  // Gives back the use taken above; at 0 this also unloads libraries that loaded before the one
  // that failed.
  if (--g_useCount == 0) UnloadAll();
  return false;
}

void sipXDLFreeAll() {
  TSipXLockGuard guard;
  if (g_useCount <= 0) return;  // unpaired: nothing to give up
  if (--g_useCount == 0) UnloadAll();
}

int32_t sipXDLUseCount() {
  TSipXLockGuard guard;
  return g_useCount;
}

void ResolveSipXEntry(TSipXEntry* entry) {
  if (!entry) return;
  TSipXLockGuard guard;
  // Checked again under the lock, because another thread may have resolved the entry since the
  // caller's unlocked read.
  if (!entry->address.load(std::memory_order_acquire)) {
    void* address = nullptr;
    for (TSipXLibrary* record = g_libraries; record->fileName && !address; ++record) {
      if (record->library && record->library->IsLoaded())
        address = record->library->GetProcAddress(entry->name);
    }
    // A failed search stores null, which reads as unresolved, so the next call searches again, for
    // example after the libraries have been loaded.
    entry->address.store(address, std::memory_order_release);
  }
  // An entry that was not found can come here many times. Listing it twice in a row would make its
  // next point to itself, and walks over the list would never end.
  if (!entry->listed) {
    entry->next = g_resolved;
    entry->listed = true;
    g_resolved = entry;
  }
}

int SipXResolvedListCount(const char* name) {
  TSipXLockGuard guard;
  int count = 0;
  for (const TSipXEntry* entry = g_resolved; entry; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) ++count;
  }
  return count;
}

int SipXResolvedListLength() {
  TSipXLockGuard guard;
  int count = 0;
  for (const TSipXEntry* entry = g_resolved; entry; entry = entry->next) ++count;
  return count;
}

}  // namespace ZOLT
