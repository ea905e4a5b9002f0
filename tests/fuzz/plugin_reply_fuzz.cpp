// libFuzzer target: the verification answer (group 0x22, subtype 3) the plug-in
// verification manager reads for a request of two plug-ins. The input is the payload;
// a fresh manager with two registered plug-ins answers each one, also once started, so
// that listeners are told. Any read outside a buffer, leak, overflow or crash is a
// finding.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "interfaces/session_listenable.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;

const GUID kFirst = {0x0C1A2B3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F}};
const GUID kSecond = {0x5D0E6B7A, 0x2C41, 0x4F3B, {0x9E, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x60}};

// Reads every record it is told of.
class TReadingListener
    : public ZoltTest::TStackUnknown<IPluginManagerListener, &IID_IPluginManagerListener> {
 public:
  HRESULT OnPluginInfoUpdate(IPluginManager*, const SPluginInfo* info) override {
    units += QuibStringLen(info->text1) + QuibStringLen(info->text2);
    return S_OK;
  }
  int32_t units = 0;
};

TReadingListener g_listener;

void AnswerOnce(const std::vector<uint8_t>& payload, bool started) {
  ZoltTest::TFakeStowbinService service;
  CComPtr<IPluginManager> manager;
  DwemCreateSimpleInstance(CLSID_PluginManager, IID_IPluginManager,
                           reinterpret_cast<void**>(&manager));
  if (!manager || FAILED(manager->Init(nullptr, &service))) abort();
  CComPtr<IListenable> listenable;
  manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  listenable->RegisterListener(GUID_NULL, &g_listener);
  const uint8_t digest[32] = {};
  if (started) {
    service.owner->OnStartup(&service, false);
    service.owner->OnFinalStartup(&service, false);
  }
  manager->AddPlugin(kFirst, u"first.so", 32, digest);
  manager->AddPlugin(kSecond, u"second.so", 32, digest);
  if (!started) service.owner->OnStartup(&service, false);
  for (const ZoltTest::SSentKemo& request : service.sent)
    service.Deliver(0x0003, payload, request.context);
  service.sent.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + size);
  AnswerOnce(payload, false);
  AnswerOnce(payload, true);
  return 0;
}
