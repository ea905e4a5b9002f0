/*
 * Conversions go through a local VARIANT that receives the changed type, and the caller's output
 * is filled from it. Arrays are built one element at a time on top of the single-string
 * conversion.
 */
#include "client/pixo/qel_variant_values.h"

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

HRESULT QelVariantToText(const VARIANT& value, std::u16string& out) {
  out.clear();
  if (value.vt == VT_EMPTY) return S_OK;
  VARIANT text;
  DwemVarInit(&text);
  const HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (hr < 0) return hr;
  if (text.bstrVal) out = text.bstrVal;
  DwemVarClear(&text);
  return S_OK;
}

HRESULT QelVariantToUInt(const VARIANT& value, uint32_t& out) {
  VARIANT number;
  DwemVarInit(&number);
  const HRESULT hr = DwemVarChangeType(&number, &value, VT_UI4);
  // On failure out keeps its former value, unlike QelVariantToText, which empties its output
  // first.
  if (hr < 0) return hr;
  out = number.ulVal;
  return S_OK;
}

HRESULT QelTextToVariant(const std::u16string& text, VARIANT* out) {
  out->bstrVal = QuibAllocStringLen(text.data(), static_cast<int32_t>(text.size()));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  // The type is set only once the string exists, so after a failed allocation an initialized
  // VARIANT is still VT_EMPTY and can be cleared.
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT QelTextsToVariant(const std::vector<std::u16string>& texts, VARIANT* out) {
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(texts.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < static_cast<int32_t>(texts.size()); ++i) {
    VARIANT element;
    DwemVarInit(&element);
    HRESULT hr = QelTextToVariant(texts[static_cast<size_t>(i)], &element);
    if (hr >= 0) hr = DwemSafeArrayPutElement(array, &i, &element);
    // Cleared whether or not the put succeeded: the array must hold its own copy.
    DwemVarClear(&element);
    if (hr < 0) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

}  // namespace QELOS
