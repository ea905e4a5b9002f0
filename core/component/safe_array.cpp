/*
 * Implements one-dimensional arrays of automation types, with the exported DwemSafeArray functions
 * as thin wrappers over TSafeArray. Create records the element type in the feature flags or the
 * prefix, and the other operations recover it through GetVartype to choose how elements are copied
 * and released. The array owns its elements: strings are duplicated, interface pointers are
 * counted, and both are given up when an element is replaced, cut off or destroyed. A lock count
 * in the descriptor makes Destroy and Redim refuse while someone holds the data, so each Lock or
 * AccessData needs its matching release.
 */
#include "core/component/safe_array.h"

#include <string.h>

#include "core/component/variant.h"
#include "interfaces/dispatch.h"
#include "runtime/alloc_string.h"
#include "runtime/memory.h"

namespace DWEM {

// The SAFEARRAY operations on the descriptor, and the element copy and release rules
// by element type. Every array is one allocation: a 16-byte prefix (interface id, or
// the element type in its last 4 bytes) and the descriptor; the data is a second one.
class TSafeArray {
 public:
  // A GUID fills all 16 bytes; an element type uses only bytes 12 to 15. One prefix never holds
  // both, and the feature flags tell which it is.
  static constexpr size_t kPrefixSize = 16;

  static SAFEARRAY* Create(VARTYPE type, uint32_t dimensions, const SAFEARRAYBOUND* bounds,
                           const GUID* iid);
  static HRESULT Destroy(SAFEARRAY* array);
  static HRESULT Copy(SAFEARRAY* array, SAFEARRAY** copy);
  static HRESULT Redim(SAFEARRAY* array, const SAFEARRAYBOUND* bound);
  static HRESULT Lock(SAFEARRAY* array);
  static HRESULT Unlock(SAFEARRAY* array);
  static HRESULT AccessData(SAFEARRAY* array, void** data);
  static HRESULT UnaccessData(SAFEARRAY* array);
  static HRESULT GetElement(SAFEARRAY* array, const int32_t* index, void* value);
  static HRESULT PutElement(SAFEARRAY* array, const int32_t* index, void* value);
  static HRESULT PtrOfIndex(SAFEARRAY* array, const int32_t* index, void** element);
  static HRESULT GetVartype(const SAFEARRAY* array, VARTYPE* type);
  static HRESULT GetIID(const SAFEARRAY* array, GUID* iid);
  static HRESULT SetIID(SAFEARRAY* array, const GUID& iid);
  static HRESULT GetLBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound);
  static HRESULT GetUBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound);
  // Reading the first bound alone is enough because Create accepts exactly one dimension.
  static uint32_t GetTotalElements(const SAFEARRAY* array) { return array->rgsabound[0].cElements; }

  static HRESULT CopyElement(VARTYPE type, uint32_t size, void* destination, const void* source);
  static void DestroyElement(VARTYPE type, void* element);

 private:
  // Callers hold a pointer to the descriptor, 16 bytes into its allocation, so this is also the
  // address that must be passed to QuibMemFree.
  static uint8_t* Prefix(const SAFEARRAY* array) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(array)) - kPrefixSize;
  }
  static bool Layout(VARTYPE type, uint16_t* features, uint32_t* size);
  // Does no range check; callers pass an offset below the element count. The offset counts from 0
  // whatever the lower bound: offset 3 with 4-byte elements is byte 12.
  static void* ElementAt(const SAFEARRAY* array, uint32_t offset) {
    return static_cast<uint8_t*>(array->pvData) + static_cast<size_t>(offset) * array->cbElements;
  }
  static void DestroyRange(SAFEARRAY* array, VARTYPE type, uint32_t from, uint32_t to);
};

// Gives the feature flags and element size for a type, and false for a type that arrays cannot
// hold. Plain values get FADF_HAVEVARTYPE because their size does not identify them: 2 bytes may
// be VT_I2, VT_BOOL or VT_UI2.
bool TSafeArray::Layout(VARTYPE type, uint16_t* features, uint32_t* size) {
  switch (type) {
    case VT_BSTR: *features = FADF_BSTR; *size = sizeof(BSTR); return true;
    case VT_UNKNOWN: *features = FADF_UNKNOWN | FADF_HAVEIID; *size = sizeof(IUnknown*); return true;
    case VT_DISPATCH: *features = FADF_DISPATCH | FADF_HAVEIID; *size = sizeof(IDispatch*); return true;
    case VT_VARIANT: *features = FADF_VARIANT; *size = sizeof(VARIANT); return true;
    case VT_I2: case VT_BOOL: case VT_UI2: *features = FADF_HAVEVARTYPE; *size = 2; return true;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: *features = FADF_HAVEVARTYPE; *size = 4; return true;
    case VT_R8: case VT_CY: case VT_I8: case VT_UI8: *features = FADF_HAVEVARTYPE; *size = 8; return true;
    case VT_I1: case VT_UI1: *features = FADF_HAVEVARTYPE; *size = 1; return true;
    default: return false;
  }
}

// Returns null for every failure: an unsupported type, a dimension count other than 1, missing
// bounds, a size overflow or lack of memory. The new array is unlocked.
SAFEARRAY* TSafeArray::Create(VARTYPE type, uint32_t dimensions, const SAFEARRAYBOUND* bounds,
                              const GUID* iid) {
  uint16_t features = 0;
  uint32_t size = 0;
  if (dimensions != 1 || !bounds || !Layout(type, &features, &size)) return nullptr;
  size_t bytes = 0;
  // Where size_t has 32 bits, 0x40000000 elements of 4 bytes would wrap to 0 and leave a tiny
  // block behind a huge element count.
  if (__builtin_mul_overflow(static_cast<size_t>(size), static_cast<size_t>(bounds->cElements), &bytes)) {
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(QuibMemAlloc(kPrefixSize + sizeof(SAFEARRAY)));
  // An empty array still gets a data block, so its data pointer is never null.
  void* data = block ? QuibMemAlloc(bytes ? bytes : 1) : nullptr;
  if (!data) {
    QuibMemFree(block);
    return nullptr;
  }
  // Zeroed elements are null strings, null interface pointers or empty variants, so an array that
  // was never filled, or only partly, can be destroyed like any other.
  memset(block, 0, kPrefixSize + sizeof(SAFEARRAY));
  memset(data, 0, bytes);
  auto* array = reinterpret_cast<SAFEARRAY*>(block + kPrefixSize);
  array->cDims = 1;
  array->fFeatures = features;
  array->cbElements = size;
  array->pvData = data;
  array->rgsabound[0] = *bounds;
  // String and variant arrays take neither branch; their own feature flag already names the type.
  if (features & FADF_HAVEVARTYPE) {
    uint32_t stored = type;
    memcpy(block + kPrefixSize - sizeof stored, &stored, sizeof stored);
  } else if (features & FADF_HAVEIID) {
    const GUID& id = iid ? *iid : (type == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
    memcpy(block, &id, sizeof id);
  }
  return array;
}

// The reverse of Layout: the stored type wins if there is one, otherwise the flag decides. An
// array with none of these flags gives E_INVALIDARG.
HRESULT TSafeArray::GetVartype(const SAFEARRAY* array, VARTYPE* type) {
  if (!array || !type) return E_INVALIDARG;
  if (array->fFeatures & FADF_HAVEVARTYPE) {
    uint32_t stored = 0;
    memcpy(&stored, Prefix(array) + kPrefixSize - sizeof stored, sizeof stored);
    *type = static_cast<VARTYPE>(stored);
  } else if (array->fFeatures & FADF_BSTR) {
    *type = VT_BSTR;
  } else if (array->fFeatures & FADF_UNKNOWN) {
    *type = VT_UNKNOWN;
  } else if (array->fFeatures & FADF_DISPATCH) {
    *type = VT_DISPATCH;
  } else if (array->fFeatures & FADF_VARIANT) {
    *type = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// The flag is checked because in other arrays the same bytes hold a type number or zeros.
HRESULT TSafeArray::GetIID(const SAFEARRAY* array, GUID* iid) {
  if (!array || !iid || !(array->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  memcpy(iid, Prefix(array), sizeof *iid);
  return S_OK;
}

// Changes only the recorded id; the elements are not queried for the new interface.
HRESULT TSafeArray::SetIID(SAFEARRAY* array, const GUID& iid) {
  if (!array || !(array->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  memcpy(Prefix(array), &iid, sizeof iid);
  return S_OK;
}

// For strings and interface pointers the destination is overwritten without releasing what it
// held, and whoever receives the copy owns a new string or a reference.
HRESULT TSafeArray::CopyElement(VARTYPE type, uint32_t size, void* destination, const void* source) {
  switch (type) {
    case VT_BSTR: {
      BSTR text = *static_cast<const BSTR*>(source);
      // A null string is copied as null; only a failed copy of a real string counts as out of
      // memory.
      BSTR copy = text ? QuibAllocString(text) : nullptr;
      if (text && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(destination) = copy;
      return S_OK;
    }
    case VT_VARIANT:
      return DwemVarCopy(static_cast<VARIANT*>(destination), static_cast<const VARIANT*>(source));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = *static_cast<IUnknown* const*>(source);
      if (p) p->AddRef();
      *static_cast<IUnknown**>(destination) = p;
      return S_OK;
    }
    default:
      memcpy(destination, source, size);
      return S_OK;
  }
}

// Leaves a string or interface slot still holding its old pointer, so the caller has to clear or
// overwrite it: DestroyRange does the first, PutElement the second.
void TSafeArray::DestroyElement(VARTYPE type, void* element) {
  switch (type) {
    case VT_BSTR: QuibFreeString(*static_cast<BSTR*>(element)); break;
    case VT_VARIANT: DwemVarClear(static_cast<VARIANT*>(element)); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (IUnknown* p = *static_cast<IUnknown**>(element)) p->Release();
      break;
    default: break;
  }
}

// Releases the elements [from, to), from the last one down.
void TSafeArray::DestroyRange(SAFEARRAY* array, VARTYPE type, uint32_t from, uint32_t to) {
  // i stays one above the element handled, so the unsigned counter never passes below 0: from 0 to
  // 3 it releases elements 2, 1 and 0. Equal limits release nothing.
  for (uint32_t i = to; i > from; --i) {
    void* element = ElementAt(array, i - 1);
    DestroyElement(type, element);
    memset(element, 0, array->cbElements);
  }
}

// A null array counts as success, and a locked one is refused before anything is released.
// Elements go first, while the data block and the element size are still there to find them.
HRESULT TSafeArray::Destroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  VARTYPE type = VT_EMPTY;
  if (SUCCEEDED(GetVartype(array, &type))) DestroyRange(array, type, 0, GetTotalElements(array));
  QuibMemFree(array->pvData);
  QuibMemFree(Prefix(array));
  return S_OK;
}

// A null source succeeds with a null copy. The copy keeps the bounds and interface id but starts
// unlocked, whatever the source's lock count.
HRESULT TSafeArray::Copy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!array) return S_OK;
  VARTYPE type = VT_EMPTY;
  GUID iid = GUID_NULL;
  if (FAILED(GetVartype(array, &type))) return E_INVALIDARG;
  bool hasIid = SUCCEEDED(GetIID(array, &iid));
  SAFEARRAY* made = Create(type, 1, array->rgsabound, hasIid ? &iid : nullptr);
  if (!made) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < GetTotalElements(array); ++i) {
    if (FAILED(CopyElement(type, array->cbElements, ElementAt(made, i), ElementAt(array, i)))) {
      // Elements not yet reached are still zero, so the half-filled array can go through the
      // normal Destroy.
      Destroy(made);
      return E_OUTOFMEMORY;
    }
  }
  *copy = made;
  return S_OK;
}

// Elements keep their offset, not their index. Going from 5 elements at lower bound 0 to 3 at
// lower bound 1 releases offsets 4 and 3, and the element once at index 0 is now at index 1.
HRESULT TSafeArray::Redim(SAFEARRAY* array, const SAFEARRAYBOUND* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  VARTYPE type = VT_EMPTY;
  if (FAILED(GetVartype(array, &type))) return E_INVALIDARG;
  uint32_t oldCount = GetTotalElements(array);
  uint32_t newCount = bound->cElements;
  if (newCount > oldCount) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(array->cbElements), static_cast<size_t>(newCount), &bytes)) {
      return E_OUTOFMEMORY;
    }
    // The result stays in a local until checked, so on failure the descriptor keeps its old
    // pointer, count and bounds.
    void* data = QuibMemRealloc(array->pvData, bytes);
    if (!data) return E_OUTOFMEMORY;
    array->pvData = data;
    memset(ElementAt(array, oldCount), 0, static_cast<size_t>(newCount - oldCount) * array->cbElements);
  } else {
    // Shrinking releases the elements cut off but keeps the data block at its size. With equal
    // counts this does nothing and only the lower bound can change.
    DestroyRange(array, type, newCount, oldCount);
  }
  array->rgsabound[0] = *bound;
  return S_OK;
}

// This is a nesting count, not a mutex: it keeps the array from being destroyed or resized but
// does not stop PutElement or another thread.
HRESULT TSafeArray::Lock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  // Wrapping to 0 would make a heavily locked array look free.
  if (array->cLocks == UINT32_MAX) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT TSafeArray::Unlock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// On success the caller holds one lock until UnaccessData, and the pointer stays valid that long
// because Redim is refused.
HRESULT TSafeArray::AccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  HRESULT hr = Lock(array);
  *data = SUCCEEDED(hr) ? array->pvData : nullptr;
  return hr;
}

HRESULT TSafeArray::UnaccessData(SAFEARRAY* array) {
  // An unlocked array gives E_INVALIDARG here, where Unlock alone would give E_UNEXPECTED.
  if (!array || array->cLocks == 0) return E_INVALIDARG;
  return Unlock(array);
}

// Takes no lock, so the pointer is good only until the next Redim or Destroy.
HRESULT TSafeArray::PtrOfIndex(SAFEARRAY* array, const int32_t* index, void** element) {
  if (!array || !index || !element) return E_INVALIDARG;
  // Computed in 64 bits because index 2147483647 less a lower bound of -1 does not fit in 32. With
  // lower bound 5 and 3 elements, index 7 is offset 2, and index 8 gives DISP_E_BADINDEX.
  int64_t offset = static_cast<int64_t>(*index) - array->rgsabound[0].lLbound;
  if (offset < 0 || offset >= static_cast<int64_t>(GetTotalElements(array))) return DISP_E_BADINDEX;
  *element = ElementAt(array, static_cast<uint32_t>(offset));
  return S_OK;
}

HRESULT TSafeArray::GetElement(SAFEARRAY* array, const int32_t* index, void* value) {
  if (!array || !value) return E_INVALIDARG;
  VARTYPE type = VT_EMPTY;
  if (FAILED(GetVartype(array, &type))) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = PtrOfIndex(array, index, &element);
  if (FAILED(hr)) return hr;
  // Copying an interface pointer calls the object's own AddRef; the lock makes a Destroy or Redim
  // made from there fail.
  Lock(array);
  hr = CopyElement(type, array->cbElements, value, element);
  Unlock(array);
  return hr;
}

HRESULT TSafeArray::PutElement(SAFEARRAY* array, const int32_t* index, void* value) {
  if (!array) return E_INVALIDARG;
  VARTYPE type = VT_EMPTY;
  if (FAILED(GetVartype(array, &type))) return E_INVALIDARG;
  // For these types value is the string or interface pointer itself, and null is allowed and
  // stores a null element. For the rest, variants included, it is the address of the value.
  bool byValue = type == VT_BSTR || type == VT_UNKNOWN || type == VT_DISPATCH;
  if (!byValue && !value) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = PtrOfIndex(array, index, &element);
  if (FAILED(hr)) return hr;
  // The copy is made before the old element goes, so a failed copy changes nothing.
  alignas(VARIANT) uint8_t copy[sizeof(VARIANT)];
  Lock(array);
  // Taking the address of the parameter gives CopyElement a pointer to a slot in both cases.
  hr = CopyElement(type, array->cbElements, copy, byValue ? &value : value);
  if (SUCCEEDED(hr)) {
    // Since the copy already has its own reference, storing the object that is in the slot already
    // does not destroy it. The bytes then move into the element along with their ownership, so
    // copy itself must not be released.
    DestroyElement(type, element);
    memcpy(element, copy, array->cbElements);
  }
  Unlock(array);
  return hr;
}

HRESULT TSafeArray::GetLBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (!array || !bound || dimension != 1) return E_INVALIDARG;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT TSafeArray::GetUBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (!array || !bound || dimension != 1) return E_INVALIDARG;
  // Lower bound 1 with 5 elements gives 5; an empty array gives one less than its lower bound, so
  // 0 and no elements gives -1.
  int64_t upper = static_cast<int64_t>(array->rgsabound[0].lLbound) + GetTotalElements(array) - 1;
  *bound = static_cast<int32_t>(upper);
  return S_OK;
}

}  // namespace DWEM

using DWEM::TSafeArray;

extern "C" {

// Takes no interface id, so an interface array starts with IID_IUnknown or IID_IDispatch until
// DwemSafeArraySetIID changes it.
SAFEARRAY* DwemSafeArrayCreate(VARTYPE type, uint32_t dimensions, SAFEARRAYBOUND* bounds) {
  return TSafeArray::Create(type, dimensions, bounds, nullptr);
}
HRESULT DwemSafeArrayDestroy(SAFEARRAY* array) { return TSafeArray::Destroy(array); }
HRESULT DwemSafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) { return TSafeArray::Copy(array, copy); }
HRESULT DwemSafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound) { return TSafeArray::Redim(array, bound); }
HRESULT DwemSafeArrayLock(SAFEARRAY* array) { return TSafeArray::Lock(array); }
HRESULT DwemSafeArrayUnlock(SAFEARRAY* array) { return TSafeArray::Unlock(array); }
HRESULT DwemSafeArrayAccessData(SAFEARRAY* array, void** data) { return TSafeArray::AccessData(array, data); }
HRESULT DwemSafeArrayUnaccessData(SAFEARRAY* array) { return TSafeArray::UnaccessData(array); }
HRESULT DwemSafeArrayGetElement(SAFEARRAY* array, int32_t* index, void* value) {
  return TSafeArray::GetElement(array, index, value);
}
HRESULT DwemSafeArrayPutElement(SAFEARRAY* array, int32_t* index, void* value) {
  return TSafeArray::PutElement(array, index, value);
}
HRESULT DwemSafeArrayPtrOfIndex(SAFEARRAY* array, int32_t* index, void** element) {
  return TSafeArray::PtrOfIndex(array, index, element);
}
HRESULT DwemSafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) { return TSafeArray::GetVartype(array, type); }
HRESULT DwemSafeArrayGetIID(SAFEARRAY* array, GUID* iid) { return TSafeArray::GetIID(array, iid); }
HRESULT DwemSafeArraySetIID(SAFEARRAY* array, const GUID& iid) { return TSafeArray::SetIID(array, iid); }
uint32_t DwemSafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
// The result type has no room for a separate error, so a null array yields the E_INVALIDARG code
// as an unsigned number.
uint32_t DwemSafeArrayGetElemsize(SAFEARRAY* array) {
  return array ? array->cbElements : static_cast<uint32_t>(E_INVALIDARG);
}
HRESULT DwemSafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  return TSafeArray::GetLBound(array, dimension, bound);
}
HRESULT DwemSafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  return TSafeArray::GetUBound(array, dimension, bound);
}

}  // extern "C"
