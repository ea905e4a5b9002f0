/*
 * Starts, serves and stops one process-wide runtime object that turns class ids into factories and
 * instances and delivers posted messages. Startup and Shutdown run under s_lock and pair each
 * counted start with one start of the runtime library; the instance pointer is published only
 * after its first Initialize has succeeded. A creation request goes from CreateInstance to
 * GetClassObject, which tries the registered objects, then the core's classes, then a library
 * found through the registry and kept loaded in m_libraries. Messages travel separately:
 * PostMessage queues them with a reference that MessageProc gives back.
 */
#include "core/component/com_impl.h"

#include "core/component/core_module.h"
#include "runtime/message_queue.h"
#include "runtime/startup.h"

namespace DWEM {

TComImpl* TComImpl::s_instance = nullptr;
QUIB::TSpinLockRE TComImpl::s_lock;

TComImpl::TComImpl(const char16_t* fileSpec) : m_fileSpec(fileSpec) {}

// Undoes what Initialize set up, also after a first start that failed half-way.
TComImpl::~TComImpl() {
  // Each step checks its own member, because New also deletes an object whose Initialize stopped
  // early. A failed callback registration, for example, leaves m_messageId set but m_registry null
  // and m_coreStarted false.
  if (m_coreStarted) CoreTerm();
  if (m_registry) m_registry->Release();
  if (m_messageId != 0) {
    QuibUnregisterMessageCallback(m_messageId);
    QuibReleaseMessageId(m_messageId);
  }
  m_ownerQueue = nullptr;
  m_classObjects.RemoveAll();
  FreeAllLibraries();
}

HRESULT TComImpl::Startup(const QUIB::SAllocator* allocator, const char16_t* fileSpec) {
  s_lock.Lock();
  HRESULT hr = E_FAIL;
  if (QuibInitialize(allocator)) {
    if (!QuibGetMessageQueue()) {
      // Set before any object is touched, so the failure path below only has to undo
      // QuibInitialize.
      hr = E_OUTOFMEMORY;  // the thread's queue could not be made: nothing would be delivered
    } else if (TComImpl* impl = Get()) {
      hr = impl->Initialize();
    } else {
      TComImpl* made = nullptr;
      hr = New(fileSpec, made);
      // The release store pairs with the acquire load in Get, so a thread that sees the pointer
      // also sees the finished object.
      if (SUCCEEDED(hr)) __atomic_store_n(&s_instance, made, __ATOMIC_RELEASE);
    }
    // A further start returns S_FALSE, which counts as success, so its QuibInitialize stays in
    // force until the matching Shutdown.
    if (FAILED(hr)) QuibUninitialize();  // a failed start leaves nothing started
  }
  s_lock.Unlock();
  return hr;
}

void TComImpl::Shutdown() {
  s_lock.Lock();
  TComImpl* impl = Get();
  // After two starts m_count is 2: the first Shutdown gets S_FALSE and keeps the object, the
  // second brings the count to 0, gets S_OK and deletes it.
  if (impl && impl->Uninitialize() == S_OK) {
    // The pointer is cleared before the delete, so later calls to Get return null rather than an
    // object being destroyed.
    __atomic_store_n(&s_instance, nullptr, __ATOMIC_RELEASE);
    delete impl;
  }
  QuibUninitialize();
  s_lock.Unlock();
}

HRESULT TComImpl::New(const char16_t* fileSpec, TComImpl*& out) {
  out = nullptr;
  TComImpl* impl = new TComImpl(fileSpec);
  if (!impl) return E_OUTOFMEMORY;
  const HRESULT hr = impl->Initialize();
  if (FAILED(hr)) {
    // The destructor undoes whichever steps Initialize had completed.
    delete impl;
    return hr;
  }
  out = impl;
  return hr;
}

HRESULT TComImpl::Initialize() {
  // Only the change from 0 to 1 does the set-up; later starts just raise the count and leave the
  // owner queue as the first thread set it.
  if (QuibAtomicIncrement(&m_count) != 1) return S_FALSE;
  m_ownerQueue = QuibGetMessageQueue();
  m_messageId = QuibRequestMessageId();
  if (m_messageId == 0 || !QuibRegisterMessageCallback(m_messageId, MessageProc)) {
    return E_OUTOFMEMORY;
  }
  m_registry = TComRegistry::GetInstance(m_fileSpec.GetString());
  if (!m_registry) return E_OUTOFMEMORY;
  CoreInit();  // without its map no core class can be made, but the runtime runs
  // Tells the destructor that CoreInit has run and CoreTerm is due.
  m_coreStarted = true;
  return S_OK;
}

HRESULT TComImpl::Uninitialize() {
  if (QuibAtomicDecrement(&m_count) != 0) return S_FALSE;
  // Class objects go before the libraries, since an object may be implemented by code in one of
  // them and its Release must still be callable.
  m_classObjects.RemoveAll();
  FreeAllLibraries();
  return S_OK;
}

HRESULT TComImpl::GetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* object = nullptr;
  if (!m_classObjects.IsEmpty() && m_classObjects.Lookup(&clsid, object)) {
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the lookup's reference; the map keeps its own
    return hr;
  }
  const HRESULT hr = DllGetClassObject(clsid, iid, out);
  // A core class whose factory could not be made is not looked for elsewhere: the
  // caller learns of the refused allocation, not of a class that is not registered.
  if (*out || hr == E_OUTOFMEMORY) return hr;
  TComLibrary* library = nullptr;
  const HRESULT found = GetClassLibrary(clsid, library);
  // The registry's or the loader's error is passed on unchanged, so an unregistered class and a
  // library that would not load give different results.
  if (FAILED(found)) return found;
  return library->GetClassObject(clsid, iid, out);
}

HRESULT TComImpl::CreateInstance(const GUID& clsid, IUnknown* outer, const GUID& iid,
                                 void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // Guards against a class object that reports success without handing out a factory.
  if (!factory) return E_FAIL;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory is needed for this one call only; its reference is dropped whether or not the
  // instance was made.
  factory->Release();
  return hr;
}

HRESULT TComImpl::RegisterClassObject(const GUID& clsid, IUnknown* object) {
  if (!object) return E_POINTER;
  return m_classObjects.SetAt(&clsid, object) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TComImpl::UnregisterClassObject(const GUID& clsid) {
  // S_FALSE tells the caller that nothing was registered under this class id.
  return m_classObjects.RemoveKey(&clsid) ? S_OK : S_FALSE;
}

HRESULT TComImpl::GetClassLibrary(const GUID& clsid, TComLibrary*& out) {
  out = nullptr;
  char16_t* copy = nullptr;
  const HRESULT hr = m_registry ? m_registry->LookupClass(clsid, copy) : REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;
  QUIB::TBstr fileSpec;
  // The string from LookupClass now belongs to fileSpec, which frees it on every return path
  // below.
  fileSpec.Attach(copy);
  // Libraries are keyed by file, not by class id: two class ids registered to the same file share
  // one loaded library.
  if (m_libraries.Lookup(fileSpec.GetString(), out)) return S_OK;
  TComLibrary* library = new TComLibrary();
  if (!library) return E_OUTOFMEMORY;
  if (!library->Load(fileSpec)) {
    delete library;
    return E_ACCESSDENIED;
  }
  if (!m_libraries.SetAt(fileSpec.GetString(), library)) {
    delete library;  // unloads it again
    return E_OUTOFMEMORY;
  }
  out = library;
  return S_OK;
}

void TComImpl::ReleaseLibrary(TComLibrary* library) {
  // The key is read from the library itself, so the map entry has to go while the library object
  // still exists.
  m_libraries.RemoveKey(library->GetFileSpec().GetString());
  library->Free();
  delete library;
}

void TComImpl::FreeUnusedLibraries() {
  // Entries are removed during the walk, so the guard must cover the whole loop for pos to stay
  // usable.
  QUIB::TPtrMapBody::TRehashGuard guard(m_libraries);
  QUIB::POSITION pos = m_libraries.GetStartPosition();
  while (pos) {
    TComLibrary* library = m_libraries.GetNextValue(pos);  // pos moves on first
    if (library->CanUnloadNow()) ReleaseLibrary(library);
  }
}

void TComImpl::FreeAllLibraries() {
  QUIB::TPtrMapBody::TRehashGuard guard(m_libraries);
  QUIB::POSITION pos = m_libraries.GetStartPosition();
  while (pos) ReleaseLibrary(m_libraries.GetNextValue(pos));
}

HRESULT TComImpl::PostMessage(void* queue, IDwemMessage* message) {
  if (!queue) return E_UNEXPECTED;
  if (!message) return E_POINTER;
  // This reference belongs to the queued message, so the caller may release its own as soon as the
  // call returns. MessageProc drops it after Dispatch; if posting fails, no delivery will follow
  // and it is taken back here.
  message->AddRef();
  if (!QuibPostMessage(queue, m_messageId, this, message)) {
    message->Release();
    return E_FAIL;
  }
  return S_OK;
}

// p1 (the runtime object) is not used: the message may outlive it.
void TComImpl::MessageProc(uint32_t /*id*/, void* /*p1*/, void* p2) {
  IDwemMessage* message = static_cast<IDwemMessage*>(p2);
  if (!message) return;
  message->Dispatch();
  message->Release();
}

HRESULT TComImpl::RegisterClass(const GUID& clsid, const char16_t* fileSpec) {
  if (!fileSpec || !*fileSpec) return E_INVALIDARG;
  // Takes a registry reference of its own instead of using m_registry, which is why this static
  // function needs no runtime object.
  TComRegistry* registry = TComRegistry::GetInstance(nullptr);
  if (!registry) return E_OUTOFMEMORY;
  const HRESULT hr = registry->RegisterClass(clsid, QUIB::TBstr(fileSpec));
  registry->Release();
  return hr;
}

HRESULT TComImpl::UnregisterClass(const GUID& clsid) {
  TComRegistry* registry = TComRegistry::GetInstance(nullptr);
  if (!registry) return E_OUTOFMEMORY;
  const HRESULT hr = registry->UnregisterClass(clsid);
  registry->Release();
  return hr;
}

HRESULT TComImpl::EnumRegistrations(TEnumRegistrationsProc callback, void* user) {
  if (!callback) return E_POINTER;
  TComRegistry* registry = TComRegistry::GetInstance(nullptr);
  if (!registry) return E_OUTOFMEMORY;
  const HRESULT hr = registry->EnumRegistrations(callback, user);
  registry->Release();
  return hr;
}

HRESULT TComImpl::RegisterServer(const char16_t* name) { return CoreRegisterServer(name); }

// Nothing is undone here; S_FALSE is the result for any name.
HRESULT TComImpl::UnregisterServer(const char16_t* /*name*/) { return S_FALSE; }

}  // namespace DWEM
