/* A host written in C: starts the component runtime through the core library's C
 * header, looks classes up and stops it again. */
#include <stddef.h>

#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/unknown.h"

static int32_t CountRegistration(const GUID* clsid, const char16_t* fileSpec, void* user) {
  (void)clsid;
  (void)fileSpec;
  ++*(int*)user;
  return 0;
}

/* 0 when every step gave what it should, else the number of the step that did not. */
int DwemFromC(void) {
  int registrations = 0;
  void* out = &registrations;
  if (DwemInitialize(NULL) != S_OK) return 1;
  if (DwemInitializeEx(NULL, 0, NULL) != S_FALSE) return 2;
  if (DwemEnumRegistrations(CountRegistration, &registrations) != S_OK) return 3;
  if (registrations != 2) return 4;
  if (DwemCreateSimpleInstance(&CLSID_StringList, &IID_IUnknown, &out) != S_OK) return 5;
  if (out == NULL) return 6;
  if (DllCanUnloadNow() != S_FALSE) return 7;  /* a core object is alive */
  ((IUnknown*)out)->lpVtbl->Release((IUnknown*)out);
  if (DllCanUnloadNow() != S_OK) return 8;
  DwemUninitialize();
  DwemUninitialize();
  if (DwemCreateSimpleInstance(&CLSID_Socket, &IID_IUnknown, &out) != E_UNEXPECTED) return 9;
  out = DwemTaskMemAlloc(8);
  if (out == NULL) return 10;
  DwemTaskMemFree(out);
  return 0;
}
