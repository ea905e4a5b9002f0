// DWEM::TComLibrary: a library loaded by name for the class ids registered to it, with
// its two component entry points.
//
// Threads: used by one thread at a time (the component runtime's host thread).
#ifndef CORE_COMPONENT_COM_LIBRARY_H
#define CORE_COMPONENT_COM_LIBRARY_H

#include "interfaces/unknown.h"
#include "runtime/library.h"

namespace DWEM {

class TComLibrary : public QUIB::TLibrary {
 public:
  typedef HRESULT (*TGetClassObjectProc)(const GUID& clsid, const GUID& iid, void** out);
  typedef HRESULT (*TCanUnloadNowProc)();

  // Loads the library (its SharedLibInit runs) and takes its "DllGetClassObject" and
  // "DllCanUnloadNow" (the second may be missing). False when it cannot be loaded or
  // has no "DllGetClassObject"; nothing stays loaded then.
  bool Load(const QUIB::TBstr& fileSpec);
  // Unloads it (its SharedLibTerm runs first) and clears the entry points; false when
  // nothing was loaded or the system reported an error.
  bool Free();

  bool HasGetClassObject() const { return m_getClassObject != nullptr; }
  // The library's DllGetClassObject; E_FAIL when it has none.
  HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** out) const;
  // True when the library has DllCanUnloadNow and it answers 0.
  bool CanUnloadNow() const;

 private:
  TGetClassObjectProc m_getClassObject = nullptr;
  TCanUnloadNowProc m_canUnloadNow = nullptr;
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_COM_LIBRARY_H
