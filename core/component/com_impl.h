// DWEM::TComImpl: the process-wide component runtime behind the Dwem* functions
// (dwem_api.h). It exists from the first start to the last stop and holds the class
// objects registered at run time, the libraries loaded for registered class ids, the
// class registry, the queue of the thread that started it first and the message id
// through which posted message objects are delivered.
//
// Threads: Startup and Shutdown are serialised by a process-wide lock. The class-object
// and library maps have no lock: registration, creation through them and freeing
// libraries happen on one thread at a time. Posting is safe from any thread.
#ifndef CORE_COMPONENT_COM_IMPL_H
#define CORE_COMPONENT_COM_IMPL_H

#include "core/component/com_library.h"
#include "core/component/com_registry.h"
#include "interfaces/unknown.h"
#include "runtime/bstr.h"
#include "runtime/thread.h"
#include "runtime/typed_containers.h"

namespace DWEM {

class TComImpl : public QUIB::TQuibAllocated {
 public:
  // DwemInitializeEx: starts the runtime library, then makes the runtime object or
  // counts one more start. 0 first start, 1 further start; E_FAIL when the runtime
  // library does not start; E_OUTOFMEMORY (or E_FAIL without a message id) when the
  // object cannot be made, and the runtime library's start is undone.
  static HRESULT Startup(const QUIB::SAllocator* allocator, const char16_t* fileSpec);
  // DwemUninitialize: undoes one start (destroying the object at the last) and always
  // one runtime-library start.
  static void Shutdown();
  // The runtime object; null while stopped.
  static TComImpl* Get() { return __atomic_load_n(&s_instance, __ATOMIC_ACQUIRE); }

  // Class lookup in the order: registered class objects, the core's object map, a
  // registered library. *out is cleared first; E_POINTER for a null out.
  HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** out);
  // A new instance through the class's factory (released afterwards).
  HRESULT CreateInstance(const GUID& clsid, IUnknown* outer, const GUID& iid, void** out);

  HRESULT RegisterClassObject(const GUID& clsid, IUnknown* object);
  HRESULT UnregisterClassObject(const GUID& clsid);

  // Releases each loaded library that says it may be unloaded.
  void FreeUnusedLibraries();
  // How many libraries are loaded for registered class ids.
  int GetLibraryCount() const { return m_libraries.GetCount(); }

  // Posts message with a reference of its own to queue (to the owner queue); it is
  // dispatched and released by the thread that owns the queue.
  HRESULT PostMessage(void* queue, IDwemMessage* message);
  HRESULT PostMessage(IDwemMessage* message) { return PostMessage(m_ownerQueue, message); }

  // Registrations; they work whether or not the runtime is started.
  static HRESULT RegisterClass(const GUID& clsid, const char16_t* fileSpec);
  static HRESULT UnregisterClass(const GUID& clsid);
  static HRESULT EnumRegistrations(TEnumRegistrationsProc callback, void* user);
  static HRESULT RegisterServer(const char16_t* name);
  static HRESULT UnregisterServer(const char16_t* name);

 private:
  using TClassObjectMap = QUIB::TTypedComPtrMap<QUIB::TPtrFromGuidMap, const GUID*, IUnknown*>;
  using TLibraryMap = QUIB::TTypedPtrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits>,
                                         const char16_t*, TComLibrary*>;

  explicit TComImpl(const char16_t* fileSpec);
  ~TComImpl();
  TComImpl(const TComImpl&) = delete;
  TComImpl& operator=(const TComImpl&) = delete;

  // Makes the object and runs its first Initialize.
  static HRESULT New(const char16_t* fileSpec, TComImpl*& out);
  // Counts a start; the first takes the owner queue, the message id and the registry
  // and runs the core library's start-up. 0 first, 1 further.
  HRESULT Initialize();
  // Counts a stop; the last releases the class objects and frees every library: 0 then,
  // 1 before.
  HRESULT Uninitialize();

  HRESULT GetClassLibrary(const GUID& clsid, TComLibrary*& out);
  void ReleaseLibrary(TComLibrary* library);
  void FreeAllLibraries();

  // Delivery of a posted message object (p2) on the dispatching thread.
  static void MessageProc(uint32_t id, void* p1, void* p2);

  int32_t m_count = 0;  // changed atomically
  void* m_ownerQueue = nullptr;
  uint32_t m_messageId = 0;
  TClassObjectMap m_classObjects;  // one reference per object
  TLibraryMap m_libraries;         // owns the library objects
  QUIB::TBstr m_fileSpec;
  TComRegistry* m_registry = nullptr;  // one reference
  bool m_coreStarted = false;

  static TComImpl* s_instance;
  static QUIB::TSpinLockRE s_lock;  // serialises Startup and Shutdown
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_COM_IMPL_H
