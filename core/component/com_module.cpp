/*
 * Keeps a library's table of creatable classes: it starts and ends the entries, hands out their
 * class factories and runs clean-up functions at the end. KvetModuleInit attaches the map that the
 * other functions walk up to its null class id. A factory is made on the first request, stored in
 * its entry and released by KvetModuleTerm. Two locks divide the shared state: m_csObjMap covers
 * factory creation, and m_csStaticDataInit covers the list of term functions.
 */
#include "core/component/com_module.h"

namespace KVET {

// Constant-initialised, so objects made by other libraries' or files' static
// initialisers already count in it.
constinit CComModule g_module = {sizeof(CComModule), nullptr, nullptr, nullptr, nullptr, 0,
                                 PTHREAD_MUTEX_INITIALIZER, {}, nullptr};

}  // namespace KVET

namespace {

using KVET::CComModule;
using KVET::KVET_OBJMAP_ENTRY;

bool IsValidModule(const CComModule* module) {
  // The size acts as a layout check: a record built with a different CComModule is refused before
  // its fields are written.
  return module && module->cbSize == sizeof(CComModule);
}

// Makes the entry's factory once: the lookup reads the pointer without the lock and
// again under it, so two threads racing on the first request get the same factory.
IUnknown* CachedFactory(const KVET_OBJMAP_ENTRY* entry) {
  return __atomic_load_n(&entry->pCF, __ATOMIC_ACQUIRE);
}

HRESULT MakeCachedFactory(CComModule* module, KVET_OBJMAP_ENTRY* entry) {
  HRESULT hr = S_OK;
  module->m_csObjMap.Lock();
  // A thread that waited here while another made the factory finds it set, skips creation and
  // returns S_OK.
  if (!CachedFactory(entry)) {
    IUnknown* factory = nullptr;
    // The instance creator travels as pv, so the same factory class can serve every entry. The
    // reference received here becomes the entry's own.
    hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                  IID_IUnknown, reinterpret_cast<void**>(&factory));
    if (factory) __atomic_store_n(&entry->pCF, factory, __ATOMIC_RELEASE);
  }
  module->m_csObjMap.Unlock();
  return hr;
}

bool IsSelected(const KVET_OBJMAP_ENTRY* entry, const CLSID* clsid) {
  if (clsid) return IsEqualGUID(*clsid, *entry->pclsid);
  // Without a class id, an entry is selected if it has no description hook or the hook returns
  // null, as the CComCoClass default does.
  return !entry->pfnGetObjectDescription || !entry->pfnGetObjectDescription();
}

}  // namespace

extern "C" {

HRESULT KvetModuleInit(CComModule* module, KVET_OBJMAP_ENTRY* map, void* instance) {
  if (!IsValidModule(module)) return E_INVALIDARG;
  module->m_pObjMap = map;
  module->m_hInst = module->m_hInstResource = module->m_hInstTypeLib = instance;
  module->m_nLockCnt = 0;
  module->m_pTermFuncElem = nullptr;
  module->m_csObjMap.Init();
  // The hooks run last, when the map, the handles and the object-map lock are ready for use.
  for (KVET_OBJMAP_ENTRY* entry = map; entry && entry->pclsid; ++entry) {
    entry->pfnObjectMain(true);
  }
  return S_OK;
}

HRESULT KvetModuleTerm(CComModule* module) {
  if (!module) return E_INVALIDARG;
  for (KVET_OBJMAP_ENTRY* entry = module->m_pObjMap; entry && entry->pclsid; ++entry) {
    if (entry->pCF) entry->pCF->Release();
    entry->pCF = nullptr;
    entry->pfnObjectMain(false);
  }
  module->m_csObjMap.Term();
  pthread_mutex_lock(&module->m_csStaticDataInit);
  KVET::KVET_TERMFUNC_ELEM* node = module->m_pTermFuncElem;
  // The list is detached under the lock and run outside it, so a term function may call
  // KvetModuleAddTermFunc without blocking on this mutex.
  module->m_pTermFuncElem = nullptr;
  pthread_mutex_unlock(&module->m_csStaticDataInit);
  while (node) {
    // Read before the call and the free, because the node is gone afterwards.
    KVET::KVET_TERMFUNC_ELEM* next = node->pNext;
    node->pFunc(node->dw);
    QuibMemFree(node);
    node = next;
  }
  return S_OK;
}

HRESULT KvetModuleGetClassObject(CComModule* module, const CLSID& clsid, const GUID& iid,
                                 void** out) {
  if (!module) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = S_OK;
  for (KVET_OBJMAP_ENTRY* entry = module->m_pObjMap; entry && entry->pclsid; ++entry) {
    if (!entry->pfnGetClassObject || !IsEqualGUID(*entry->pclsid, clsid)) continue;
    if (!CachedFactory(entry)) hr = MakeCachedFactory(module, entry);
    // Reads the pointer again, since it may have been stored by this call or by another thread. If
    // creation failed it is still null and hr keeps the creator's error.
    if (IUnknown* factory = CachedFactory(entry)) hr = factory->QueryInterface(iid, out);
    break;
  }
  // With no matching entry hr is still S_OK and *out null, which becomes
  // CLASS_E_CLASSNOTAVAILABLE; a real error such as E_OUTOFMEMORY passes through.
  if (hr == S_OK && !*out) return CLASS_E_CLASSNOTAVAILABLE;
  return hr;
}

HRESULT KvetModuleRegisterServer(CComModule* module, int /*flag*/, const CLSID* clsid) {
  if (!module) return E_INVALIDARG;
  for (KVET_OBJMAP_ENTRY* entry = module->m_pObjMap; entry && entry->pclsid; ++entry) {
    if (!IsSelected(entry, clsid)) continue;
    HRESULT hr = entry->pfnUpdateRegistry(true);
    // Stops at the first failure; entries handled earlier stay registered.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT KvetModuleUnregisterServerEx(CComModule* module, int /*flag*/, const CLSID* clsid) {
  if (!module) return E_INVALIDARG;
  for (KVET_OBJMAP_ENTRY* entry = module->m_pObjMap; entry && entry->pclsid; ++entry) {
    // Results are ignored, so one failing entry does not keep the rest from being unregistered.
    if (IsSelected(entry, clsid)) entry->pfnUpdateRegistry(false);
  }
  return S_OK;
}

HRESULT KvetModuleUnregisterServer(CComModule* module, const CLSID* clsid) {
  return KvetModuleUnregisterServerEx(module, 0, clsid);
}

HRESULT KvetModuleAddTermFunc(CComModule* module, KVET::KvetTermFunc fn, uintptr_t value) {
  if (!module) return E_INVALIDARG;
  auto* node = static_cast<KVET::KVET_TERMFUNC_ELEM*>(QuibMemAlloc(sizeof(KVET::KVET_TERMFUNC_ELEM)));
  if (!node) return E_OUTOFMEMORY;
  node->pFunc = fn;
  node->dw = value;
  pthread_mutex_lock(&module->m_csStaticDataInit);
  // Adding at the head gives the newest-first order: after adding A and then B, KvetModuleTerm
  // runs B before A.
  node->pNext = module->m_pTermFuncElem;
  module->m_pTermFuncElem = node;
  pthread_mutex_unlock(&module->m_csStaticDataInit);
  return S_OK;
}

}  // extern "C"
