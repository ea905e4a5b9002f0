// libFuzzer target: the Vyx channel (message channel 4) behind a real message service
// manager over the scripted service: after start-up and one Vyx message sent to "peer",
// the input's commands reach the manager as the service delivers them, and channel-4
// messages, client errors, acknowledgements and errors reach the channel's listener,
// which reads every body.
//
// Input: commands back to back, each a U8 selector (its low 4 bits pick the type from
// the incoming types 1, 5, 7, 9, 10, 11, 12, 13, 15, 19, 20, 23; bit 7 attaches the
// context of the last sent message), a U16 big-endian length and that many payload
// bytes. Any read outside a buffer, leak or crash is a finding, and so is an object
// left alive once the manager and channel are released.
#include "core/component/core_module.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/messaging_vyx.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

class TSession : public ZoltTest::TFakeStowbinSession {
 public:
  HRESULT GetScreenName(char16_t** out) override {
    *out = QuibAllocString(u"Me");
    return S_OK;
  }
};

void ReadBody(IBuffer* body) {
  int32_t total = 0;
  if (body && (FAILED(body->GetTotalBytes(&total)) || total < 0)) abort();
}

class TListener : public IVyxChannelListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxChannelListener, static_cast<IVyxChannelListener*>(this)})
 public:
  HRESULT OnMessageReceived(IVyxChannel*, IUser* sender, const tagKemoCookie&, IBuffer* body,
                            int32_t, int32_t) override {
    if (!sender) abort();
    ReadBody(body);
    return S_OK;
  }
  HRESULT OnClientError(IVyxChannel*, const char16_t*, const tagKemoCookie&, uint16_t,
                        IBuffer* data) override {
    ReadBody(data);
    return S_OK;
  }
  HRESULT OnHostError(IVyxChannel*, const char16_t*, IUnknown*, IError*) override { return S_OK; }
  HRESULT OnHostAck(IVyxChannel*, const char16_t*, IUnknown*) override { return S_OK; }
};

constexpr uint16_t kTypes[] = {1, 5, 7, 9, 10, 11, 12, 13, 15, 19, 20, 23};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    ZoltTest::TFakeStowbinService service;
    TSession session;
    TListener listener;
    KVET::CComPtr<ITolvManagerInternal> manager;
    if (FAILED(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManagerInternal,
                                        reinterpret_cast<void**>(&manager))) ||
        FAILED(manager->Init(&session, &service)))
      abort();
    service.owner->OnStartup(&service, false);
    service.Deliver(5, {0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr);
    service.owner->OnFinalStartup(&service, false);
    KVET::CComPtr<IVyxChannel> channel;
    if (FAILED(manager->GetChannel(4, IID_IVyxChannel, reinterpret_cast<void**>(&channel))))
      abort();
    KVET::CComPtr<IListenable> listenable;
    channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    if (!listenable) abort();
    listenable->RegisterListener(GUID_NULL, &listener);
    KVET::CComPtr<IBuffer> body;
    const uint8_t bytes[] = {0x00, 0x02, 'h', 'i'};
    if (FAILED(CreateBuffer(sizeof bytes, bytes, &body))) abort();
    channel->SendMessage(u"peer", body, VyxMessageFlags_HostAck, nullptr);
    ZoltFuzz::DeliverCommands(service, data, size, kTypes, sizeof kTypes / sizeof kTypes[0]);
    service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
    listenable->UnregisterListener(GUID_NULL, &listener);
    service.sent.clear();
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the manager
  return 0;
}
