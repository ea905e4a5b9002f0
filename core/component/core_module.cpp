/*
 * Starts and stops the core library as a component module and answers class-object requests over
 * its object map. Loading runs TLoadHooks, which only sets the kept path; the module itself starts
 * in CoreInit, which copies ObjChooser into an array the module owns and then registers the hook
 * libraries. CoreRegisterServer alters that copy, so it needs a started module and has to run
 * before the classes it hides are requested. CoreTerm frees the copy, and a later start makes a
 * fresh one with nothing hidden.
 */
#include "core/component/core_module.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "interfaces/class_ids.h"
#include "runtime/crt_table.h"
#include "runtime/library.h"

namespace {

// The generation digits of this library (libzoltcore52); the hook libraries carry them.
constexpr int kLibraryMajorVersion = 5;
constexpr int kLibraryMinorVersion = 2;

// The libraries outside the system that serve the two hook class ids.
struct SHookLibrary {
  const char16_t* baseName;
  const GUID* clsid;
};
const SHookLibrary kHookLibraries[] = {
    {u"zoltee", &CLSID_ServiceTicketHook},
    {u"zoltpm", &CLSID_PortMagic},
};

char* g_keptPath = nullptr;  // from QuibMemAlloc; null before the first SharedLibInit

// Runs the load hook when the library is loaded and the unload hook when it goes.
struct TLoadHooks {
  TLoadHooks() { SharedLibInig(); }
  ~TLoadHooks() { SharedLibTerm(); }
} g_loadHooks;

void RegisterHookLibraries() {
  for (const SHookLibrary& hook : kHookLibraries) {
    QUIB::TBstr fileName(hook.baseName);
    // With the version digits 5 and 2, "zoltee" becomes "zoltee52." followed by the library
    // extension. A name that cannot be built is skipped, and the other library is still
    // registered.
    if (!fileName.AppendFormat(u"%d%d.%s", kLibraryMajorVersion, kLibraryMinorVersion,
                               QUIB::TLibrary::kLibraryExtension))
      continue;
    DwemRegisterClass(*hook.clsid, fileName.GetString());
  }
}

}  // namespace

namespace ZOLT {

HRESULT ZoltModuleInit(KVET::CComModule& module, const KVET::KVET_OBJMAP_ENTRY* const* entries,
                       void* instance, const GUID* /*libraryId*/) {
  size_t count = 0;
  while (entries && entries[count]) ++count;
  auto* map = static_cast<KVET::KVET_OBJMAP_ENTRY*>(
      QuibMemAlloc((count + 1) * sizeof(KVET::KVET_OBJMAP_ENTRY)));
  if (!map) return E_OUTOFMEMORY;
  for (size_t i = 0; i < count; ++i) map[i] = *entries[i];
  // The zeroed entry has a null pclsid, which is where ZoltHideEntries stops walking the map.
  memset(&map[count], 0, sizeof map[count]);
  module.cbSize = sizeof(KVET::CComModule);
  const HRESULT hr = KvetModuleInit(&module, map, instance);
  if (FAILED(hr)) QuibMemFree(map);
  return hr;
}

void ZoltModuleTerm(KVET::CComModule& module) {
  if (!module.m_pObjMap) return;
  KvetModuleTerm(&module);
  QuibMemFree(module.m_pObjMap);
  module.m_pObjMap = nullptr;
}

void ZoltHideEntries(KVET::CComModule& module, const KVET::KVET_OBJMAP_ENTRY* const* records) {
  for (; *records; ++records) {
    for (KVET::KVET_OBJMAP_ENTRY* entry = module.m_pObjMap; entry->pclsid; ++entry) {
      // Entries are matched by creator and not by class id, because a built-in class may stand
      // further on in the map under the same class id and must stay visible.
      if (entry->pfnCreateInstance == (*records)->pfnCreateInstance) {
        entry->pfnGetClassObject = nullptr;
        break;
      }
    }
  }
}

}  // namespace ZOLT

extern "C" {

int SharedLibInit(const char* path) {
  if (!path) path = "";
  const size_t size = strlen(path) + 1;
  char* copy = static_cast<char*>(QuibMemAlloc(size));
  // The copy is made before the old one is freed, so path may point into the kept path itself. If
  // the allocation fails, the kept path becomes null and ModuleGetFileSpec decodes an empty
  // string.
  if (copy) quib_strlcpy(copy, path, size);
  QuibMemFree(g_keptPath);
  g_keptPath = copy;
  return ModuleInit(reinterpret_cast<void*>(1)) & 0xFF;
}

int SharedLibInig(void) { return SharedLibInit(""); }

void SharedLibTerm(void) {
  ModuleTerm();
  QuibMemFree(g_keptPath);
  // The unload hook can run twice, once before TLibrary unloads the library and once from
  // ~TLoadHooks; the null keeps the second run from freeing the path again.
  g_keptPath = nullptr;
}

void* ModuleGetInstance(void) { return nullptr; }

int ModuleInit(void* /*instance*/) { return 1; }

void ModuleTerm(void) {}

HRESULT CoreInit(void) {
  void* instance = ModuleGetInstance();
  if (!instance) instance = reinterpret_cast<void*>(1);
  const HRESULT hr = ZOLT::ZoltModuleInit(KVET::g_module, ZOLT::ObjChooser, instance, nullptr);
  if (SUCCEEDED(hr)) RegisterHookLibraries();
  return hr;
}

void CoreTerm(void) { ZOLT::ZoltModuleTerm(KVET::g_module); }

HRESULT CoreRegisterServer(const char16_t* name) {
  if (!KVET::g_module.m_pObjMap) return E_UNEXPECTED;
  if (!name) return E_POINTER;
  if (quib_ucsicmp(name, u"ZoltSec") != 0) return S_FALSE;
  ZOLT::ZoltHideEntries(KVET::g_module, ZOLT::kSecuritySwitchList);
  return S_OK;
}

HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return KvetModuleGetClassObject(&KVET::g_module, clsid, iid, out);
}

HRESULT DllCanUnloadNow(void) {
  return __atomic_load_n(&KVET::g_module.m_nLockCnt, __ATOMIC_ACQUIRE) == 0 ? S_OK : S_FALSE;
}

}  // extern "C"

QUIB::TBstr ModuleGetFileSpec() { return QUIB::TBstr(g_keptPath ? g_keptPath : "", u"utf-8"); }
