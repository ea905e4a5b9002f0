// libFuzzer target: what the server sends the message service. A real message service
// manager with its IM channel (and a listener) runs over a scripted service that
// records what it sends; after start-up and one IM sent to "peer", the input's commands
// reach the manager as the service delivers them.
//
// Input: commands back to back, each a U8 selector (its low 4 bits pick the type from
// the incoming types 1, 5, 7, 9, 10, 11, 12, 13, 15, 19, 20, 23; bit 7 attaches the
// context of the last sent message), a U16 big-endian length and that many payload
// bytes. Any read outside a buffer, leak or crash is a finding, and so is an object
// left alive once the manager and channel are released.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im_channel.h"
#include "runtime/message_queue.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/im_channel_counter.h"

namespace {

using KVET::CComPtr;

// Reads the text of each message it is told of, as a client would.
class TListener : public ZoltTest::TImChannelCounter {
 public:
  HRESULT OnMessageReceived(IImChannel* channel, IUser* sender, IIm* im) override {
    char16_t* text = nullptr;
    if (im->GetText(&text) != S_OK || !text) abort();
    QuibFreeString(text);
    return TImChannelCounter::OnMessageReceived(channel, sender, im);
  }
};

constexpr uint16_t kTypes[] = {1, 5, 7, 9, 10, 11, 12, 13, 15, 19, 20, 23};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    ZoltTest::TFakeStowbinService service;
    ZoltTest::TFakeStowbinSession session{u"Me"};
    TListener listener;
    CComPtr<ITolvManagerInternal> manager;
    if (FAILED(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManagerInternal,
                                        reinterpret_cast<void**>(&manager))) ||
        FAILED(manager->Init(&session, &service))) {
      abort();
    }
    service.owner->OnStartup(&service, false);
    const uint8_t defaults[] = {0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    service.Deliver(5, std::vector<uint8_t>(defaults, defaults + sizeof defaults), nullptr);
    service.owner->OnFinalStartup(&service, false);
    CComPtr<IImChannel> channel;
    if (FAILED(manager->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&channel)))) abort();
    CComPtr<IListenable> listenable;
    channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    listenable->RegisterListener(GUID_NULL, &listener);
    channel->SendMessage(u"peer", u"hello", u"en", ImFlags_HostAck, nullptr);
    ZoltFuzz::DeliverCommands(service, data, size, kTypes, sizeof kTypes / sizeof kTypes[0]);
    channel->EndSession(nullptr);
    service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
    listenable->UnregisterListener(GUID_NULL, &listener);
    service.sent.clear();
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the manager
  return 0;
}
