// DWEM::TComRegistry: the in-memory class registry, which maps class ids to the file
// specs of the libraries that serve them. Nothing is read from or written to storage.
//
// One registry exists at a time; it lives while someone holds a reference
// (GetInstance ... Release). The component runtime holds one from its first start to
// its stop, so registrations made while it is stopped are dropped again at once.
//
// Threads: the reference count is atomic; the registrations have no lock and are used
// on one thread at a time (the host's).
#ifndef CORE_COMPONENT_COM_REGISTRY_H
#define CORE_COMPONENT_COM_REGISTRY_H

#include "interfaces/unknown.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace DWEM {

// Called per registration with copies of the class id and file spec that stay valid
// for the call only; a non-zero result ends the walk. It must not change registrations.
typedef int32_t (*TEnumRegistrationsProc)(const GUID& clsid, const char16_t* fileSpec,
                                          void* user);

// Class id -> file spec; the map keeps its own copy of each string.
using TFileSpecFromClsidMap = QUIB::TBstrMap<QUIB::TPtrFromGuidMap, const GUID*>;

class TComRegistry : public QUIB::TQuibAllocated {
 public:
  // The registry (made when there is none) with a reference for the caller; null when
  // memory runs out. The file spec would name the registry's storage; there is none.
  static TComRegistry* GetInstance(const char16_t* fileSpec);

  uint32_t AddRef();
  // The remaining count; the registry is destroyed at 0.
  uint32_t Release();

  // A new copy of the file spec registered for clsid (the caller frees it with
  // QuibFreeString): 0; REGDB_E_CLASSNOTREG when none is registered; E_OUTOFMEMORY when the copy
  // cannot be made.
  HRESULT LookupClass(const GUID& clsid, char16_t*& fileSpec);
  // 0 when set (replacing another file spec); 1 when this file spec was already
  // registered; E_OUTOFMEMORY when the copy cannot be made.
  HRESULT RegisterClass(const GUID& clsid, const QUIB::TBstr& fileSpec);
  // 0 when a registration was removed; 1 when none existed.
  HRESULT UnregisterClass(const GUID& clsid);
  // Nested write locks defer Store to the last unlock. 1 for an unlock without a lock.
  HRESULT LockWrites(bool lock);
  // Walks the registrations in the map's order; 0.
  HRESULT EnumRegistrations(TEnumRegistrationsProc callback, void* user);

  int GetCount() const { return m_registrations.GetCount(); }

 private:
  TComRegistry() = default;
  ~TComRegistry();
  TComRegistry(const TComRegistry&) = delete;
  TComRegistry& operator=(const TComRegistry&) = delete;

  // Writes the registrations to storage: there is none, so it does nothing.
  void Store() { m_dirty = false; }
  // After a change: store now, or mark the registry dirty while writes are locked.
  void Changed();

  int32_t m_count = 0;
  int32_t m_writeLocks = 0;
  bool m_dirty = false;
  TFileSpecFromClsidMap m_registrations;

  static TComRegistry* s_instance;
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_COM_REGISTRY_H
