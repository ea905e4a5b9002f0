// Stand-in of the service-ticket hook library: CLSID_ServiceTicketHook, answering
// IServiceTicketHook. It can obtain no ticket: every operation answers E_NOTIMPL, so
// a request through it is refused.
#include "interfaces/service_ticket_hook.h"
#include "standins/hook_library.h"

namespace {

// GetClassObjectOf compares the asked class id with this one and answers CLASS_E_CLASSNOTAVAILABLE
// for any other.
constexpr GUID kClsidServiceTicketHook = {0x27A63808, 0xA8A9, 0x4687,
                                          {0x8E, 0x90, 0x33, 0x84, 0x72, 0x0E, 0xDD, 0x61}};
constexpr GUID kIidServiceTicketHook = {0xE345EE1A, 0x8018, 0x49CF,
                                        {0xAD, 0x59, 0xD1, 0xDE, 0xCE, 0x31, 0x49, 0xEB}};

// Reference counting and QueryInterface come from the base, so only the hook's own operations are
// defined here.
class TStandinHook : public Standin::THookObject<IServiceTicketHook, kIidServiceTicketHook> {
 public:
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RequestTicket(IServiceTicketRequestor*, IServiceTicket*, const char16_t*,
                        IServiceTicketHookCtx*) override {
    return E_NOTIMPL;
  }
  HRESULT ProcessServerData(IServiceTicketInternal*, IBuffer** out) override {
    // The result is cleared before failing, so a caller that looks at it anyway finds null; a null
    // out is tolerated.
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CheckServerAuthenticator(IServiceTicketInternal*) override { return E_NOTIMPL; }
  HRESULT OnTicketPushed(const char16_t*, IBuffer*) override { return E_NOTIMPL; }
};

}  // namespace

extern "C" {

ZOLT_API int SharedLibInit(const char* /*path*/) { return 1; }

ZOLT_API void SharedLibTerm(void) {}

ZOLT_API HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  // Make starts the factory at 0 references, AddRef gives 1, a successful QueryInterface 2, and
  // Release leaves the caller's 1; for an unsupported iid Release reaches 0 and deletes it.
  return Standin::GetClassObjectOf<TStandinHook, kClsidServiceTicketHook>(clsid, iid, out);
}

ZOLT_API HRESULT DllCanUnloadNow(void) { return Standin::CanUnloadNow(); }

}  // extern "C"
