/* Compiled as C: the interface headers must be usable from a C host, and their C view
 * must call objects made in C++ (and be callable from C++) through the same tables. */
#include "interfaces/connection_point.h"
#include "interfaces/dispatch.h"
#include "interfaces/error_info.h"
#include "interfaces/unknown.h"
#include "interfaces/variant.h"
#include "core/component/guid_text.h"
#include "core/component/safe_array.h"
#include "core/component/variant.h"

#include <stddef.h>

/* AddRef then Release through the C view; stores what AddRef returned. */
uint32_t CViewAddRefRelease(IUnknown* object, uint32_t* afterAddRef) {
  *afterAddRef = IUnknown_AddRef(object);
  return IUnknown_Release(object);
}

/* Asks for IID_IUnknown; returns the result and the pointer. */
HRESULT CViewQueryUnknown(IUnknown* object, IUnknown** out) {
  return IUnknown_QueryInterface(object, &IID_IUnknown, (void**)out);
}

/* Calls IClassFactory::LockServer, the fifth slot. */
HRESULT CViewLockServer(IClassFactory* factory, int lock) {
  return factory->lpVtbl->LockServer(factory, lock);
}

/* An object written in C: an IUnknown whose count lives in a caller's integer. */
typedef struct CCounter {
  IUnknown base;
  int32_t* count;
} CCounter;

static HRESULT CounterQueryInterface(IUnknown* self, const GUID* iid, void** out) {
  if (!out) return E_POINTER;
  *out = NULL;
  if (!ZoltIsEqualGUID(iid, &IID_IUnknown)) return E_NOINTERFACE;
  *out = self;
  self->lpVtbl->AddRef(self);
  return S_OK;
}

static uint32_t CounterAddRef(IUnknown* self) { return (uint32_t)++*((CCounter*)self)->count; }
static uint32_t CounterRelease(IUnknown* self) { return (uint32_t)--*((CCounter*)self)->count; }

static const IUnknownVtbl kCounterVtbl = {CounterQueryInterface, CounterAddRef, CounterRelease};
static CCounter g_counter;

IUnknown* CViewCounter(int32_t* count) {
  g_counter.base.lpVtbl = &kCounterVtbl;
  g_counter.count = count;
  return &g_counter.base;
}

size_t CViewVariantSize(void) { return sizeof(VARIANT); }

/* A VARIANT array made and read through the C declarations; returns the element count
 * read back, or -1 on a failure. */
int32_t CViewArrayRoundTrip(void) {
  SAFEARRAYBOUND bound = {2, 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  VARIANT value;
  int32_t index = 1;
  int32_t upper = -1;
  if (!array) return -1;
  DwemVarInit(&value);
  value.vt = VT_I4;
  value.lVal = 42;
  if (DwemSafeArrayPutElement(array, &index, &value) != S_OK) return -1;
  DwemVarClear(&value);
  if (DwemSafeArrayGetElement(array, &index, &value) != S_OK || value.lVal != 42) return -1;
  DwemSafeArrayGetUBound(array, 1, &upper);
  DwemSafeArrayDestroy(array);
  return upper + 1;
}
