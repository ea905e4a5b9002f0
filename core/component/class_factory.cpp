/*
 * Creates objects through m_creator and turns LockServer calls into module locks and unlocks.
 */
#include "core/component/class_factory.h"

namespace KVET {

HRESULT CComClassFactory::CreateInstance(IUnknown* outer, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Under COM aggregation, the outer object must ask for IID_IUnknown first.
  if (outer && !IsEqualGUID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return m_creator(outer, iid, out);
}

HRESULT CComClassFactory::LockServer(int lock) {
  if (lock) {
    ModuleLock();
  } else {
    ModuleUnlock();
  }
  return S_OK;
}

}  // namespace KVET
