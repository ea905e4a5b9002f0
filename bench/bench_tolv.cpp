// The message path of the core per message: the IM channel's SendMessageEx (fragment
// form, message TLVs, the manager's channel-message payload) and the manager's
// dispatch of an arriving channel message into the channel's HandleTolv (user block,
// TLVs, a new IM in form 0, the listener call), both against a service that sends
// nothing; beside one MD5 of the same channel-message bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im_channel.h"
#include "runtime/digest.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/im_channel_counter.h"

namespace {

using KVET::CComPtr;

// A service that takes every command and sends nothing.
class TNullService : public ZoltTest::TFakeStowbinService {
 public:
  HRESULT SendKemoEx(uint16_t, IBuffer*, IUnknown*, bool, bool) override { return S_OK; }
};

// A manager with its IM channel over the null service, started up.
struct TPath {
  TPath() {
    if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
    if (FAILED(DwemInitialize(nullptr))) abort();
    if (FAILED(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManagerInternal,
                                        reinterpret_cast<void**>(&manager))) ||
        FAILED(manager->Init(&session, &service))) {
      abort();
    }
    service.owner->OnStartup(&service, false);
    const std::vector<uint8_t> defaults = {0, 0, 0, 0, 0, 3, 0x1F, 0x40, 0, 0, 0, 0, 0, 0, 0, 0};
    service.Deliver(5, defaults, nullptr);
    service.owner->OnFinalStartup(&service, false);
    if (FAILED(manager->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&channel)))) abort();
    CComPtr<IListenable> listenable;
    channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    listenable->RegisterListener(GUID_NULL, &counter);
  }
  TNullService service;
  ZoltTest::TFakeStowbinSession session{u"Bench User"};
  ZoltTest::TImChannelCounter counter;
  CComPtr<ITolvManagerInternal> manager;
  CComPtr<IImChannel> channel;
};

TPath& Path() {
  static TPath path;
  return path;
}

// A channel-1 message from "peer" carrying a 300-character text IM.
const std::vector<uint8_t>& ArrivingMessage() {
  static const std::vector<uint8_t> message = [] {
    std::vector<uint8_t> m(8, 0x11);
    m.insert(m.end(), {0, 1, 4, 'p', 'e', 'e', 'r', 0, 0, 0, 0});
    std::vector<uint8_t> im = {5, 1, 0, 1, 1, 1, 1, 0x01, 0x30, 0, 0, 0, 0};
    im.insert(im.end(), 300, 'x');
    m.insert(m.end(), {0, 2, static_cast<uint8_t>(im.size() >> 8), static_cast<uint8_t>(im.size())});
    m.insert(m.end(), im.begin(), im.end());
    return m;
  }();
  return message;
}

void BM_Message_SendMessageEx(benchmark::State& state) {
  TPath& path = Path();
  CComPtr<IIm> im;
  const std::u16string text(300, u'x');
  if (FAILED(path.channel->CreateMessage(text.c_str(), u"en", 0, &im))) abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.channel->SendMessageEx(u"peer", im, nullptr));
  }
}
BENCHMARK(BM_Message_SendMessageEx);

void BM_Message_HandleTolv(benchmark::State& state) {
  TPath& path = Path();
  const std::vector<uint8_t>& message = ArrivingMessage();
  for (auto _ : state) {
    path.service.Deliver(7, message, nullptr);
  }
  if (path.counter.received < static_cast<int64_t>(state.iterations())) abort();
}
BENCHMARK(BM_Message_HandleTolv);

// Baseline: one MD5 over the same channel-message bytes.
void BM_Message_Baseline_Md5(benchmark::State& state) {
  const std::vector<uint8_t>& message = ArrivingMessage();
  unsigned char digest[16];
  for (auto _ : state) {
    QUIB::TMd5Digest md5;
    md5.Update(message.data(), static_cast<int>(message.size()));
    md5.Finish(digest, 16);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Message_Baseline_Md5);

}  // namespace
