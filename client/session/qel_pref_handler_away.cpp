/*
 * Converts away messages between IM objects and their stored text, in both directions. Preprocess
 * acts on a set and Postprocess on a get; other operations return E_NOINTERFACE. Both pass a
 * session method to Convert, which applies it to a single value or, through ConvertArray, to each
 * element of an array.
 */
#include "client/session/qel_pref_handler_away.h"

#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

namespace {

using ConvertFunc = HRESULT (TQelSession::*)(const VARIANT&, VARIANT*);

// Each element of a one-dimensional VT_ARRAY|VT_VARIANT converted into a new array with
// the same bounds. The first failure is returned and nothing is handed out.
HRESULT ConvertArray(TQelSession* session, ConvertFunc convert, const VARIANT& in, VARIANT* out) {
  if (!in.parray || DwemSafeArrayGetDim(in.parray) != 1) return E_INVALIDARG;
  int32_t lower = 0, upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(in.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(in.parray, 1, &upper);
  if (FAILED(hr)) return hr;
  // Equal bounds let one index serve both arrays. Bounds 0 to 2 give 3 elements; an empty array, 0
  // to -1, gives 0 and the loop does not run.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(upper - lower + 1), lower};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = lower; i <= upper && SUCCEEDED(hr); ++i) {
    VARIANT element, converted;
    DwemVarInit(&element);
    DwemVarInit(&converted);
    hr = DwemSafeArrayGetElement(in.parray, &i, &element);
    if (SUCCEEDED(hr)) hr = (session->*convert)(element, &converted);
    if (SUCCEEDED(hr)) hr = DwemSafeArrayPutElement(array, &i, &converted);
    // Both are cleared on every pass, whether or not a step failed, so nothing is left over when
    // the loop stops early.
    DwemVarClear(&converted);
    DwemVarClear(&element);
  }
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

// One value, or an array of them, converted.
HRESULT Convert(TQelSession* session, ConvertFunc convert, const VARIANT& in, VARIANT* out) {
  if (!session) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // out must be an initialised VARIANT and must not be the same object as in, or this clear would
  // destroy the input before it is read.
  DwemVarClear(out);
  // Only arrays of VARIANTs are split up. An array of another element type goes whole to the
  // session method.
  if (in.vt == (VT_ARRAY | VT_VARIANT)) return ConvertArray(session, convert, in, out);
  return (session->*convert)(in, out);
}

}  // namespace

HRESULT TQelPrefHandlerAway::Preprocess(const char16_t*, QelPrefOp op, const VARIANT& in,
                                        VARIANT* out) {
  if (op != QelPrefOp_Set) return E_NOINTERFACE;
  return Convert(Session(), &TQelSession::SerializeIm, in, out);
}

HRESULT TQelPrefHandlerAway::Postprocess(const char16_t*, QelPrefOp op, const VARIANT& in,
                                         VARIANT* out) {
  if (op != QelPrefOp_Get) return E_NOINTERFACE;
  return Convert(Session(), &TQelSession::DeserializeIm, in, out);
}

}  // namespace QELOS
