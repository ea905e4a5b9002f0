/*
 * Gives placeholder objects their identity: a query for IUnknown adds a reference, and any other
 * interface is refused.
 */
#include "client/session/qel_shells.h"

#include "interfaces/qel_session.h"

namespace QELOS {

HRESULT TQelShellObject::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

}  // namespace QELOS
