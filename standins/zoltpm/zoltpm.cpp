// Stand-in of the port hook library: CLSID_PortMagic, an object that answers IUnknown
// only (nothing in the system uses the port hook).
#include "standins/hook_library.h"

namespace {

constexpr GUID kClsidPortMagic = {0xB1561A4E, 0x17FA, 0x4E44,
                                  {0xAC, 0x4D, 0xA7, 0xF6, 0x8C, 0x07, 0x0C, 0x84}};

}  // namespace

extern "C" {

ZOLT_API int SharedLibInit(const char* /*path*/) { return 1; }

ZOLT_API void SharedLibTerm(void) {}

ZOLT_API HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return Standin::GetClassObject<IUnknown, kClsidPortMagic, Standin::kIidUnknown>(clsid, iid,
                                                                                  out);
}

ZOLT_API HRESULT DllCanUnloadNow(void) { return Standin::CanUnloadNow(); }

}  // extern "C"
