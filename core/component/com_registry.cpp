/*
 * Keeps one shared, reference-counted table from class ids to file specs. GetInstance creates it
 * on demand, and the last Release deletes it and clears the shared pointer, so the next
 * GetInstance starts with an empty table. Successful changes go through Changed, which calls Store
 * at once or leaves that to the outermost unlock.
 */
#include "core/component/com_registry.h"

namespace DWEM {

TComRegistry* TComRegistry::s_instance = nullptr;

TComRegistry* TComRegistry::GetInstance(const char16_t* /*fileSpec*/) {
  if (!s_instance) s_instance = new TComRegistry();
  if (s_instance) s_instance->AddRef();
  return s_instance;
}

TComRegistry::~TComRegistry() { s_instance = nullptr; }

uint32_t TComRegistry::AddRef() { return static_cast<uint32_t>(QuibAtomicIncrement(&m_count)); }

uint32_t TComRegistry::Release() {
  // The count is kept in a local because the member no longer exists after the delete.
  const int count = QuibAtomicDecrement(&m_count);
  if (count == 0) delete this;
  return static_cast<uint32_t>(count);
}

HRESULT TComRegistry::LookupClass(const GUID& clsid, char16_t*& fileSpec) {
  fileSpec = nullptr;
  if (!m_registrations.Lookup(&clsid, fileSpec)) return REGDB_E_CLASSNOTREG;
  // The key was found, so a null string here means that its copy could not be made.
  return fileSpec ? S_OK : E_OUTOFMEMORY;
}

HRESULT TComRegistry::RegisterClass(const GUID& clsid, const QUIB::TBstr& fileSpec) {
  QUIB::POSITION pos = m_registrations.Lookup(&clsid);
  const char16_t* current = pos ? TFileSpecFromClsidMap::GetValueAt(pos) : nullptr;
  // Returning before Changed leaves the dirty flag alone when nothing differs.
  if (fileSpec.Compare(current) == 0) return S_FALSE;
  pos = m_registrations.SetAt(&clsid, fileSpec.GetString());
  if (!pos || !TFileSpecFromClsidMap::GetValueAt(pos)) {
    m_registrations.RemoveKey(&clsid);  // no half-made entry stays behind
    return E_OUTOFMEMORY;
  }
  Changed();
  return S_OK;
}

HRESULT TComRegistry::UnregisterClass(const GUID& clsid) {
  if (!m_registrations.RemoveKey(&clsid)) return S_FALSE;
  Changed();
  return S_OK;
}

void TComRegistry::Changed() {
  if (m_writeLocks > 0) {
    m_dirty = true;
  } else {
    Store();
  }
}

HRESULT TComRegistry::LockWrites(bool lock) {
  if (lock) {
    ++m_writeLocks;
    return S_OK;
  }
  if (m_writeLocks == 0) return S_FALSE;
  // With two nested locks and one change, the first unlock goes from 2 to 1 and keeps the dirty
  // flag; the second reaches 0 and calls Store.
  if (--m_writeLocks == 0 && m_dirty) Store();
  return S_OK;
}

HRESULT TComRegistry::EnumRegistrations(TEnumRegistrationsProc callback, void* user) {
  QUIB::POSITION pos = m_registrations.GetStartPosition();
  while (pos) {
    const GUID* clsid = nullptr;  // a copy, freed below
    char16_t* fileSpec = nullptr;
    m_registrations.GetNextAssoc(pos, clsid, fileSpec);
    int32_t stop = 1;  // a copy that cannot be made ends the walk
    if (clsid && fileSpec) stop = callback(*clsid, fileSpec, user);
    QuibMemFree(const_cast<GUID*>(clsid));
    QuibFreeString(fileSpec);
    if (stop != 0) break;
  }
  return S_OK;
}

}  // namespace DWEM
