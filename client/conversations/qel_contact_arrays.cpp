/*
 * Packs a list of dispatch pointers into a new array and gives it to the caller once every element
 * is stored; a failure midway destroys the array and leaves the VARIANT cleared.
 */
#include "client/conversations/qel_contact_arrays.h"

#include "interfaces/dwem_api.h"

namespace QELOS {

HRESULT QelDispatchArray(const std::vector<IDispatch*>& objects, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(objects.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (size_t i = 0; i < objects.size(); ++i) {
    VARIANT element;
    DwemVarInit(&element);
    element.vt = VT_DISPATCH;
    // Borrowed without AddRef, so this local element must not be cleared.
    element.pdispVal = objects[i];
    int32_t index = static_cast<int32_t>(i);
    HRESULT hr = DwemSafeArrayPutElement(array, &index, &element);  // copies the element
    if (FAILED(hr)) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

}  // namespace QELOS
