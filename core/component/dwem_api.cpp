/*
 * Forwards the C entry points of the component runtime to TComImpl, and the task allocator to the
 * QuibMem functions. Start, stop and the per-class and per-server registrations call static
 * methods of TComImpl. Creation, class objects, message posting and the freeing of libraries first
 * fetch the running instance with TComImpl::Get; without one they answer E_UNEXPECTED or, where
 * nothing is returned, do nothing.
 */
#include "core/component/dwem_api.h"

#include "core/component/com_impl.h"

using DWEM::TComImpl;

extern "C" {

HRESULT DwemInitialize(const QUIB::SAllocator* allocator) {
  return DwemInitializeEx(allocator, 2, nullptr);
}

HRESULT DwemInitializeEx(const QUIB::SAllocator* allocator, uint32_t /*reserved*/,
                         const char16_t* fileSpec) {
  return TComImpl::Startup(allocator, fileSpec);
}

void DwemUninitialize(void) { TComImpl::Shutdown(); }

HRESULT DwemCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t /*context*/,
                           const GUID& iid, void** out) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->CreateInstance(clsid, outer, iid, out) : E_UNEXPECTED;
}

HRESULT DwemCreateSimpleInstance(const GUID& clsid, const GUID& iid, void** out) {
  return DwemCreateInstance(clsid, nullptr, 0, iid, out);
}

HRESULT DwemGetClassObject(const GUID& clsid, uint32_t /*context*/, void* /*serverInfo*/,
                           const GUID& iid, void** out) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->GetClassObject(clsid, iid, out) : E_UNEXPECTED;
}

HRESULT DwemGetSimpleClassFactory(const GUID& clsid, void** out) {
  return DwemGetClassObject(clsid, 0, nullptr, IID_IClassFactory, out);
}

HRESULT DwemRegisterClassObject(const GUID& clsid, IUnknown* object) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->RegisterClassObject(clsid, object) : E_UNEXPECTED;
}

HRESULT DwemUnregisterClassObject(const GUID& clsid) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->UnregisterClassObject(clsid) : E_UNEXPECTED;
}

void DwemFreeUnusedLibraries(void) {
  if (TComImpl* impl = TComImpl::Get()) impl->FreeUnusedLibraries();
}

HRESULT DwemRegisterClass(const GUID& clsid, const char16_t* fileSpec) {
  // No instance is fetched, so the call does not depend on Get: CoreInit registers its hook
  // libraries through here while the runtime is still starting.
  return TComImpl::RegisterClass(clsid, fileSpec);
}

HRESULT DwemUnregisterClass(const GUID& clsid) { return TComImpl::UnregisterClass(clsid); }

HRESULT DwemEnumRegistrations(DwemEnumRegistrationsProc callback, void* user) {
  return TComImpl::EnumRegistrations(callback, user);
}

HRESULT DwemRegisterServer(const char16_t* name) { return TComImpl::RegisterServer(name); }

HRESULT DwemUnregisterServer(const char16_t* name) { return TComImpl::UnregisterServer(name); }

HRESULT DwemPostMessage(IDwemMessage* message) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->PostMessage(message) : E_UNEXPECTED;
}

HRESULT DwemPostMessage2(void* queue, IDwemMessage* message) {
  TComImpl* impl = TComImpl::Get();
  return impl ? impl->PostMessage(queue, message) : E_UNEXPECTED;
}

// Task blocks come straight from the QuibMem allocator, so a block from QuibMemAlloc may be given
// to DwemTaskMemFree and the other way round.
void* DwemTaskMemAlloc(size_t size) { return QuibMemAlloc(size); }

void* DwemTaskMemRealloc(void* block, size_t size) { return QuibMemRealloc(block, size); }

void DwemTaskMemFree(void* block) { QuibMemFree(block); }

}  // extern "C"
