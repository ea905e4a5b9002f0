// Template part of client/pixo/qel_variant_values.h.
#ifndef CLIENT_PIXO_QEL_VARIANT_VALUES_INL_H
#define CLIENT_PIXO_QEL_VARIANT_VALUES_INL_H

#include "interfaces/dwem_api.h"

namespace QELOS {

// Walks the array from its lower to its upper bound, fetching each element into a local VARIANT
// that is cleared once visit returns, so visit must copy what it wants to keep. An empty array,
// such as bounds 0 and -1, gives S_OK without a call.
template <class F>
HRESULT QelForEachVariant(const VARIANT& value, F&& visit) {
  if (value.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
  SAFEARRAY* array = value.parray;
  if (!array) return E_POINTER;
  int32_t lower = 0;
  int32_t upper = -1;
  if (DwemSafeArrayGetLBound(array, 1, &lower) < 0 || DwemSafeArrayGetUBound(array, 1, &upper) < 0) {
    return E_INVALIDARG;
  }
  for (int32_t i = lower; i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    HRESULT hr = DwemSafeArrayGetElement(array, &i, &element);
    if (hr >= 0) hr = visit(element);
    DwemVarClear(&element);
    if (hr < 0) return hr;
  }
  return S_OK;
}

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_VARIANT_VALUES_INL_H
