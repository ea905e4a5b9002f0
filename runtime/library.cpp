#include "runtime/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/encoding.h"
#include "runtime/thread.h"
#include "runtime/ucs.h"

namespace QUIB {

namespace {

constexpr size_t kPathBufferSize = 4096;
constexpr size_t kDelayLoadRootUnits = 256;  // 255 units and the terminator

char16_t g_delayLoadRoot[kDelayLoadRootUnits];

typedef int (*TInitHook)(const char* path);
typedef void (*TTermHook)();

// How many TLibrary objects hold each library; the hooks run at the first load and
// the last free.
struct SUse : public TQuibAllocated {
  void* handle;
  int count;
  SUse* next;
};
SUse* g_uses;
TSpinLockRE g_usesLock;  // zero-filled: unlocked

SUse** FindUse(void* handle) {
  SUse** link = &g_uses;
  while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
  return link;
}

// The symbol when the library itself defines it (dlsym also searches the library's
// dependencies, which may export the same hook names).
void* OwnSymbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return nullptr;
  struct link_map* own = nullptr;
  struct link_map* holder = nullptr;
  Dl_info info;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return (holder == own) ? symbol : nullptr;
}

// dlopen of file in folder, after resolving the folder to its full path.
void* OpenInFolder(const char* folder, const char* file) {
  char resolved[PATH_MAX];
  if (realpath(folder, resolved) == nullptr) return nullptr;
  char full[kPathBufferSize];
  const int length = snprintf(full, sizeof full, "%s/%s", resolved, file);
  if (length < 0 || static_cast<size_t>(length) >= sizeof full) return nullptr;
  return dlopen(full, RTLD_LAZY);
}

// A bare name: under the delay-load root, else in the system's search path (which
// does not include the working directory).
void* OpenBareName(const char* file) {
  void* handle = nullptr;
  if (g_delayLoadRoot[0] != 0) {
    TConvertFromUcs2 root(g_delayLoadRoot, kSystemEncoding);
    if (root.m_length > 0) handle = OpenInFolder(root.m_bytes, file);
  }
  return (handle != nullptr) ? handle : dlopen(file, RTLD_LAZY);
}

void RunTermHook(void* handle) {
  TTermHook term = reinterpret_cast<TTermHook>(OwnSymbol(handle, "SharedLibTerm"));
  if (term != nullptr) term();
}

// Counts a new holder of handle; the first one runs SharedLibInit with the path the
// system loaded the library from. False (and nothing counted) when it refuses.
bool EnterUse(void* handle) {
  g_usesLock.Lock();
  SUse** link = FindUse(handle);
  bool entered = true;
  if (*link != nullptr) {
    ++(*link)->count;
  } else {
    SUse* use = new SUse;
    entered = (use != nullptr);
    if (entered) {
      use->handle = handle;
      use->count = 1;
      use->next = g_uses;
      g_uses = use;
      TInitHook init = reinterpret_cast<TInitHook>(OwnSymbol(handle, "SharedLibInit"));
      struct link_map* map = nullptr;
      if (init != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        entered = (init(map->l_name) & 0xFF) != 0;
      }
      if (!entered) {
        RunTermHook(handle);
        *FindUse(handle) = use->next;
        delete use;
      }
    }
  }
  g_usesLock.Unlock();
  return entered;
}

// Drops a holder of handle; the last one runs SharedLibTerm.
void LeaveUse(void* handle) {
  g_usesLock.Lock();
  SUse** link = FindUse(handle);
  SUse* use = *link;
  if (use != nullptr && --use->count == 0) {
    *link = use->next;
    delete use;
    RunTermHook(handle);
  }
  g_usesLock.Unlock();
}

// One version text as a number: up to four fields, shifted 48, 32, 16 and 0.
uint64_t VersionNumber(const char* text) {
  uint64_t number = 0;
  if (text == nullptr || *text == 0) return 0;
  const char* cursor = text;
  for (int shift = 48; shift >= 0; shift -= 16) {
    char* end = nullptr;
    const long field = strtol(cursor, &end, 10);
    number |= static_cast<uint64_t>(field) << shift;
    if (*end == 0) break;
    cursor = end + 1;
  }
  return number;
}

}  // namespace

TLibrary::TLibrary() {}

TLibrary::~TLibrary() {
  if (IsLoaded()) Free();
}

bool TLibrary::Load(const char16_t* path) {
  if (IsLoaded() || path == nullptr || *path == 0) return false;
  void* handle = LibraryLoad(path);
  if (handle == nullptr) return false;
  if (!m_path.TryAssign(path)) {
    LibraryFree(handle);
    return false;
  }
  m_handle = handle;
  return true;
}

// The handle is dropped even when the system reports an error: this object's share of
// the library has been given back either way.
bool TLibrary::Free() {
  if (!IsLoaded()) return false;
  const bool freed = LibraryFree(m_handle);
  m_handle = nullptr;
  m_path.Empty();
  return freed;
}

void* TLibrary::GetProcAddress(const char* name) const {
  if (!IsLoaded() || name == nullptr) return nullptr;
  return LibraryGetProcAddress(m_handle, name);
}

void* TLibrary::LibraryLoad(const char16_t* path) {
  TConvertFromUcs2 converted(path, kSystemEncoding);
  if (converted.m_length <= 0 || static_cast<size_t>(converted.m_length) >= kPathBufferSize) {
    return nullptr;  // a cut path could name another library
  }
  char* bytes = converted.m_bytes;
  char* slash = strrchr(bytes, '/');
  void* handle = nullptr;
  if (slash == nullptr) {
    handle = OpenBareName(bytes);
  } else if (slash[1] != 0) {
    const char* file = slash + 1;
    if (slash == bytes) {
      handle = OpenInFolder("/", file);
    } else {
      *slash = 0;
      handle = OpenInFolder(bytes, file);
    }
  }
  if (handle == nullptr) return nullptr;
  if (!EnterUse(handle)) {
    dlclose(handle);
    return nullptr;
  }
  return handle;
}

void* TLibrary::LibraryGetProcAddress(void* handle, const char* name) {
  return OwnSymbol(handle, name);
}

bool TLibrary::LibraryFree(void* handle) {
  LeaveUse(handle);
  return dlclose(handle) == 0;
}

}  // namespace QUIB

using namespace QUIB;

int32_t QuibSetDelayLoadRoot(const char16_t* dir) {
  const size_t length = (dir == nullptr) ? 0 : ucslen(dir);
  if (length < kDelayLoadRootUnits) {
    if (length > 0) memcpy(g_delayLoadRoot, dir, length * sizeof(char16_t));
    g_delayLoadRoot[length] = 0;
  }
  return static_cast<int32_t>(length);
}

const char16_t* QuibGetDelayLoadRoot(void) { return g_delayLoadRoot; }

int QuibCompareVersionsA(const char* a, const char* b) {
  const uint64_t first = VersionNumber(a);
  const uint64_t second = VersionNumber(b);
  return (first > second) ? 1 : (first < second) ? -1 : 0;
}

void QuibSetAssertProc(QuibAssertProc) {}
void QuibSetDebugStringProc(QuibDebugStringProc) {}
void QuibAssert(const char*, const char*, int) {}
void QuibTrace(const char*, ...) {}
void QuibTrace1(uint32_t, const char*, ...) {}
void QuibTrace2(uint32_t, uint32_t, const char*, ...) {}
void QuibDumpMem(const void*, size_t) {}
void QuibDumpText(const char*) {}
