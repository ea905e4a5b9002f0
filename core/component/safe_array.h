/* One-dimensional SAFEARRAYs (interfaces/variant.h) with the lower bound given at
 * creation. Elements are deep-copied on get, put and copy (strings copied, interface
 * pointers with an added reference, VARIANTs copied). Lock counts keep an array from
 * being resized or destroyed while its data pointer is out; they are not thread locks:
 * an array belongs to its caller. Usable from C.
 *
 * Results: 0 success; 0x80000003 for a null array or output, a dimension other than 1,
 * an array without an interface id or an unknown type; 0x8002000B for an index outside
 * the bound; 0x8002000D to resize or destroy a locked array; 0x8000FFFF to unlock an
 * unlocked one; 0x80000002. */
#ifndef CORE_COMPONENT_SAFE_ARRAY_H
#define CORE_COMPONENT_SAFE_ARRAY_H

#include "interfaces/com_decl.h"
#include "interfaces/variant.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new zeroed array of one dimension: null for another dimension count, null bounds,
 * an unsupported element type (VT_DATE among them) or no memory. Element types:
 * VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL,
 * VT_I4, VT_UI4, VT_R4, VT_ERROR, VT_R8, VT_CY, VT_I8, VT_UI8. The caller owns it. */
ZOLT_API SAFEARRAY* DwemSafeArrayCreate(VARTYPE type, uint32_t dimensions, SAFEARRAYBOUND* bounds);
/* Releases every element and frees the array; 0 for null. */
ZOLT_API HRESULT DwemSafeArrayDestroy(SAFEARRAY* array);
/* A deep copy for the caller (null, with 0, for a null array). */
ZOLT_API HRESULT DwemSafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
/* New element count and lower bound: added elements are zeroed, removed ones released
 * from the last down. */
ZOLT_API HRESULT DwemSafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound);
ZOLT_API HRESULT DwemSafeArrayLock(SAFEARRAY* array);
ZOLT_API HRESULT DwemSafeArrayUnlock(SAFEARRAY* array);
/* Locks and gives the data pointer, valid until DwemSafeArrayUnaccessData. */
ZOLT_API HRESULT DwemSafeArrayAccessData(SAFEARRAY* array, void** data);
ZOLT_API HRESULT DwemSafeArrayUnaccessData(SAFEARRAY* array);
/* Copies the element at *index into value, which the caller then owns (a new string,
 * an added reference, a copied VARIANT: the VARIANT at value is not cleared first). */
ZOLT_API HRESULT DwemSafeArrayGetElement(SAFEARRAY* array, int32_t* index, void* value);
/* Replaces the element at *index with a copy of value: for VT_BSTR, VT_UNKNOWN and
 * VT_DISPATCH value is the string or interface pointer itself, for other types it
 * points at the value. The caller keeps what it passed. */
ZOLT_API HRESULT DwemSafeArrayPutElement(SAFEARRAY* array, int32_t* index, void* value);
/* The address of the element at *index (no copy, no lock). */
ZOLT_API HRESULT DwemSafeArrayPtrOfIndex(SAFEARRAY* array, int32_t* index, void** element);
ZOLT_API HRESULT DwemSafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
/* The interface id of a VT_UNKNOWN or VT_DISPATCH array. */
ZOLT_API HRESULT DwemSafeArrayGetIID(SAFEARRAY* array, GUID* iid);
ZOLT_API HRESULT DwemSafeArraySetIID(SAFEARRAY* array, ZOLT_REF(GUID) iid);
/* The dimension count: 1, or 0 for null. */
ZOLT_API uint32_t DwemSafeArrayGetDim(SAFEARRAY* array);
/* The element size in bytes; for a null array the value 0x80000003. */
ZOLT_API uint32_t DwemSafeArrayGetElemsize(SAFEARRAY* array);
/* Bounds of dimension 1: the lower bound, and lower bound + count - 1. */
ZOLT_API HRESULT DwemSafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
ZOLT_API HRESULT DwemSafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);

#ifdef __cplusplus
}
#endif

#endif /* CORE_COMPONENT_SAFE_ARRAY_H */
