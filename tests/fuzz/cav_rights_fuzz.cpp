// libFuzzer target: the privacy manager's rights reply (group 9, subtype 3), the limits
// of its lists, as a started manager reads it; then a user is blocked and unblocked
// under the limits read. The input is the payload. Any read outside a buffer, leak or
// crash is a finding, and so is a limit outside 0..65535 or only one limit known.
#include "interfaces/class_ids.h"
#include "interfaces/contacts_privacy.h"
#include "tests/fuzz/manager_fuzz_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZoltTest::TFakeStowbinService service;
  KVET::CComPtr<ICavManager> manager =
      ZoltFuzz::MakeManager<ICavManager>(CLSID_CavManager, IID_ICavManager, nullptr, service);
  service.owner->OnStartup(&service, false);
  service.Deliver(0x0003, std::vector<uint8_t>(data, data + size), nullptr);
  service.owner->OnFinalStartup(&service, false);
  int32_t denies = 0, permits = 0;
  const bool read = manager->GetMaxDenies(&denies) == S_OK;
  if (read != (manager->GetMaxPermits(&permits) == S_OK)) abort();
  if (denies < 0 || denies > 0xFFFF || permits < 0 || permits > 0xFFFF) abort();
  manager->BlockUser(u"fuzz user");
  manager->UnblockUser(u"fuzz user");
  return 0;
}
