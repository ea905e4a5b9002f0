/* The core library as a component module: its load and unload hooks, the start-up and
 * shut-down that the component runtime runs, the security switch, and the exported
 * class-object entry points over its object map (object_map.h).
 *
 * Threads: CoreInit and CoreTerm run under the component runtime's start-up lock;
 * CoreRegisterServer runs on the host's thread before security components are made;
 * DllGetClassObject and DllCanUnloadNow may be called from any thread. */
#ifndef CORE_COMPONENT_CORE_MODULE_H
#define CORE_COMPONENT_CORE_MODULE_H

#include "interfaces/unknown.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Load hook: keeps a copy of the path the library was loaded from (replacing one kept
 * before) and returns 1 in its low byte; 0 refuses the load. */
ZOLT_API int SharedLibInit(const char* path);
/* SharedLibInit(""), run at load time by the library's static initialisation. */
ZOLT_API int SharedLibInig(void);
/* Unload hook: frees the kept path; run at unload and before a TLibrary unloads it. */
ZOLT_API void SharedLibTerm(void);

/* The module instance handle: there is none on this platform, so null. */
ZOLT_API void* ModuleGetInstance(void);
/* 1; the core module is started by CoreInit, not at load. */
ZOLT_API int ModuleInit(void* instance);
ZOLT_API void ModuleTerm(void);

/* Start-up, run once by the component runtime's first start: copies the object map,
 * starts the module (every class's start hook, in map order) and registers the two
 * hook class ids to their libraries. 0; E_OUTOFMEMORY when the copy cannot be made (no
 * core class can then be created). */
ZOLT_API HRESULT CoreInit(void);
/* Shut-down, run when the component runtime stops: cached class factories released,
 * stop hooks run in map order, the copy freed. */
ZOLT_API void CoreTerm(void);
/* "ZoltSec" (any case) hides the NSS-backed security classes, so that the built-in
 * certificate and SSL classes serve their class ids and the security services and
 * symmetric key can no longer be made: 0. 1 for any other name (nothing changes);
 * E_POINTER for a null name; E_UNEXPECTED before start-up. A new start undoes it. */
ZOLT_API HRESULT CoreRegisterServer(const char16_t* name);

/* The class factory of the first visible object-map entry for clsid, asked for iid
 * (one reference for the caller); factories are made on first request and cached.
 * CLASS_E_CLASSNOTAVAILABLE when the core does not serve the class id (or is not started). */
ZOLT_API HRESULT DllGetClassObject(ZOLT_REF(GUID) clsid, ZOLT_REF(GUID) iid, void** out);
/* 0 when no core object lives and nobody but the object map holds a class factory,
 * 1 otherwise. */
ZOLT_API HRESULT DllCanUnloadNow(void);

#ifdef __cplusplus
}

#include "core/component/com_module.h"
#include "runtime/bstr.h"

/* The path kept by SharedLibInit, decoded as UTF-8: empty for a library the system
 * loader loaded, the loaded path for one loaded through QUIB::TLibrary. */
ZOLT_API QUIB::TBstr ModuleGetFileSpec();

namespace ZOLT {

// Copies the null-ended entries into an array owned by the module, ended by a zeroed
// entry, and starts the module over it (KvetModuleInit). 0; E_OUTOFMEMORY when the copy
// cannot be made (nothing else is done). The library id is not used.
HRESULT ZoltModuleInit(KVET::CComModule& module, const KVET::KVET_OBJMAP_ENTRY* const* entries,
                       void* instance, const GUID* libraryId);
// Ends the module (KvetModuleTerm) and frees its copied map; nothing when not started.
void ZoltModuleTerm(KVET::CComModule& module);
// For each record of the null-ended list, hides the first entry of the module's map
// with the record's instance creator (its class-factory creator is cleared).
void ZoltHideEntries(KVET::CComModule& module, const KVET::KVET_OBJMAP_ENTRY* const* records);

}  // namespace ZOLT
#endif

#endif /* CORE_COMPONENT_CORE_MODULE_H */
