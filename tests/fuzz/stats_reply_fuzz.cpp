// libFuzzer target: the statistics manager's minimum-interval command (group 0x0B,
// subtype 2: the interval and the sampling table) as a manager reads it, then sampled
// records of several types sent under the table read, the sign-off's last report and
// the link ended. The input is the payload. Any read outside a buffer, leak or crash
// is a finding.
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "tests/fuzz/manager_fuzz_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZoltTest::TFakeStowbinService service;
  KVET::CComPtr<IStatsManager> manager =
      ZoltFuzz::MakeManager<IStatsManager>(CLSID_StatsManager, IID_IStatsManager, nullptr, service);
  service.Deliver(0x0002, std::vector<uint8_t>(data, data + size), nullptr);
  KVET::CComPtr<IBuffer> record;
  const uint8_t bytes[] = {1, 2, 3, 4};
  if (FAILED(CreateBuffer(sizeof bytes, bytes, &record))) abort();
  for (int32_t type = 0; type < 8; ++type) manager->SendStatsBuffer(type, record, type % 2 == 0);
  service.owner->OnShutdown(&service);
  service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
  return 0;
}
