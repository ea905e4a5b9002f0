// The module record of a library of components (KVET::CComModule), its object map of
// creatable classes and the Kvet module functions over them.
//
// Threads: the lock count is changed atomically from any thread; class-factory lookups
// may run on any thread (the object-map lock serialises the first creation of each
// factory); KvetModuleInit and KvetModuleTerm run once each, on the starting thread.
#ifndef CORE_COMPONENT_COM_MODULE_H
#define CORE_COMPONENT_COM_MODULE_H

#include <pthread.h>

#include "interfaces/unknown.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace KVET {

// Creator functions: (pv, iid, out) -> result code (see com_object.h).
typedef HRESULT (*KvetCreatorFunc)(void* pv, const GUID& iid, void** out);

struct KVET_CATMAP_ENTRY;  // category maps: every class of this system has none

// One creatable class. A null class id ends a map; a null class-factory creator hides
// the entry from class lookups.
struct KVET_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT (*pfnUpdateRegistry)(bool doRegister);
  KvetCreatorFunc pfnGetClassObject;  // makes the class factory; pv is the next field
  KvetCreatorFunc pfnCreateInstance;  // makes an instance; pv is the outer object
  IUnknown* pCF;                      // cached class factory, owned by the entry
  uint32_t dwRegister;                // not used: 0
  const char16_t* (*pfnGetObjectDescription)();
  const KVET_CATMAP_ENTRY* (*pfnGetCategoryMap)();
  void (*pfnObjectMain)(bool starting);
};

// The object-map entry of a component class T derived from KVET::CComCoClass.
#define KVET_OBJECT_ENTRY(T)                                                           \
  {                                                                                    \
    T::kObjectClsid, &T::UpdateRegistry, &T::_ClassFactoryCreatorClass::CreateInstance, \
        &T::_CreatorClass::CreateInstance, nullptr, 0, &T::GetObjectDescription,       \
        &T::GetCategoryMap, &T::ObjectMain                                             \
  }

typedef void (*KvetTermFunc)(uintptr_t value);

struct KVET_TERMFUNC_ELEM {
  KvetTermFunc pFunc;
  uintptr_t dw;
  KVET_TERMFUNC_ELEM* pNext;
};

struct CComModule {
  uint32_t cbSize;  // must be sizeof(CComModule)
  void* m_hInst;
  void* m_hInstResource;
  void* m_hInstTypeLib;
  KVET_OBJMAP_ENTRY* m_pObjMap;
  int32_t m_nLockCnt;                   // changed atomically; busy while not 0
  pthread_mutex_t m_csStaticDataInit;   // statically initialised; guards the term list
  QUIB::TCritSec m_csObjMap;            // made by KvetModuleInit, ended by KvetModuleTerm
  KVET_TERMFUNC_ELEM* m_pTermFuncElem;  // newest first
};

// The record of the library these templates are compiled into (hidden: each library
// that instantiates the component templates defines its own). Every live component
// and every outside reference to a cached class factory counts in it.
extern CComModule g_module;

inline void ModuleLock() { QuibAtomicIncrement(&g_module.m_nLockCnt); }
inline void ModuleUnlock() { QuibAtomicDecrement(&g_module.m_nLockCnt); }

}  // namespace KVET

extern "C" {
// 0; E_INVALIDARG for a null record or a wrong size field (nothing else is done). Sets the
// map and handles, clears the lock count and the term list, makes the object-map lock
// and runs every entry's ObjectMain(true) in map order. The map stays the caller's.
ZOLT_API HRESULT KvetModuleInit(KVET::CComModule* module, KVET::KVET_OBJMAP_ENTRY* map,
                                void* instance);
// 0; E_INVALIDARG for a null record. Releases the cached factories and runs
// ObjectMain(false) per entry in map order, then the term functions, newest first.
ZOLT_API HRESULT KvetModuleTerm(KVET::CComModule* module);
// The class factory of the first visible entry for clsid, asked for iid (one reference,
// the caller's); the factory is made on first request and cached in the entry.
// CLASS_E_CLASSNOTAVAILABLE when no entry serves the class id.
ZOLT_API HRESULT KvetModuleGetClassObject(KVET::CComModule* module, const CLSID& clsid,
                                          const GUID& iid, void** out);
// Registry hooks of the selected entries (clsid, or every entry without a description
// when null). Nothing is stored anywhere.
ZOLT_API HRESULT KvetModuleRegisterServer(KVET::CComModule* module, int flag, const CLSID* clsid);
ZOLT_API HRESULT KvetModuleUnregisterServerEx(KVET::CComModule* module, int flag,
                                              const CLSID* clsid);
ZOLT_API HRESULT KvetModuleUnregisterServer(KVET::CComModule* module, const CLSID* clsid);
// Adds fn(value) to the functions KvetModuleTerm runs; E_OUTOFMEMORY when out of memory.
// Any thread.
ZOLT_API HRESULT KvetModuleAddTermFunc(KVET::CComModule* module, KVET::KvetTermFunc fn,
                                       uintptr_t value);
}

#endif  // CORE_COMPONENT_COM_MODULE_H
