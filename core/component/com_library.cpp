#include "core/component/com_library.h"

namespace DWEM {

bool TComLibrary::Load(const QUIB::TBstr& fileSpec) {
  if (!TLibrary::Load(fileSpec.GetString())) return false;
  m_getClassObject = reinterpret_cast<TGetClassObjectProc>(GetProcAddress("DllGetClassObject"));
  if (!m_getClassObject) {
    TLibrary::Free();
    return false;
  }
  m_canUnloadNow = reinterpret_cast<TCanUnloadNowProc>(GetProcAddress("DllCanUnloadNow"));
  return true;
}

// TLibrary gives up the handle even when the system reports an error, so the entry
// points are never kept past this call.
bool TComLibrary::Free() {
  m_getClassObject = nullptr;
  m_canUnloadNow = nullptr;
  return TLibrary::Free();
}

HRESULT TComLibrary::GetClassObject(const GUID& clsid, const GUID& iid, void** out) const {
  if (!m_getClassObject) return E_FAIL;
  return m_getClassObject(clsid, iid, out);
}

bool TComLibrary::CanUnloadNow() const { return m_canUnloadNow && m_canUnloadNow() == S_OK; }

}  // namespace DWEM
