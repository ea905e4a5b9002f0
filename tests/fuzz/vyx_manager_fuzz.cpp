// libFuzzer target: the Vyx manager's answers (group 0x15: error or reply) delivered to
// a query a manager has sent and once unsolicited; a listener reads every reply. The
// first byte picks the subtype; the rest is the payload. Any read outside a buffer,
// leak or crash is a finding.
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"
#include "interfaces/session_listenable.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

class TListener : public IVyxManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxManagerListener, static_cast<IVyxManagerListener*>(this)})
 public:
  HRESULT OnQueryReply(IBuffer* reply, IUnknown*, bool) override {
    int32_t total = 0;
    if (!reply || FAILED(reply->GetTotalBytes(&total)) || total < 0) abort();
    return S_OK;
  }
  HRESULT OnQueryError(IError*, IUnknown*) override { return S_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZoltFuzz::SReply reply = ZoltFuzz::ReadReply(data, size, {0x01, 0x03});
  TListener listener;
  ZoltTest::TFakeStowbinService service;
  KVET::CComPtr<IVyxManager> manager =
      ZoltFuzz::MakeManager<IVyxManager>(CLSID_VyxManager, IID_IVyxManager, nullptr, service);
  KVET::CComPtr<IListenable> listenable;
  manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (!listenable) abort();
  listenable->RegisterListener(GUID_NULL, &listener);
  KVET::CComPtr<IBuffer> query;
  const uint8_t bytes[] = {0x00, 0x01, 0x02};
  if (FAILED(CreateBuffer(sizeof bytes, bytes, &query))) abort();
  manager->QueryDatabase(query, nullptr);
  ZoltFuzz::AnswerAll(service, reply);
  listenable->UnregisterListener(GUID_NULL, &listener);
  return 0;
}
