// The message path run once per allocation with that one allocation refused: the
// message service manager over a scripted service starts up, makes its IM channel, sends
// an IM, receives one with an icon descriptor, hears the acknowledgement, typing and a
// client error, and is released. Every run must neither crash nor leave a core object
// or a block behind (the counting allocator is the runtime's allocator from
// DwemInitialize on).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im_channel.h"
#include "tests/support/core_alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/im_channel_counter.h"
#include "tests/support/message_fixture.h"

namespace {

using KVET::CComPtr;
using QuibTest::TAllocationCounter;
using Octets = std::vector<uint8_t>;

Octets Incoming() {
  Octets m(8, 0x21);
  m.insert(m.end(), {0, 1, 4, 'p', 'e', 'e', 'r', 0, 0, 0, 0});
  const Octets im = {5, 1, 0, 1, 1, 1, 1, 0, 6, 0, 0, 0, 0, 'h', 'i'};
  m.insert(m.end(), {0, 2, 0, static_cast<uint8_t>(im.size())});
  m.insert(m.end(), im.begin(), im.end());
  m.insert(m.end(), {0, 8, 0, 12, 0, 0, 0, 3, 0, 1, 0x12, 0x34, 0, 0, 0, 9, 0, 11, 0, 0});
  return m;
}

// Delivers a command to the service's owner; a buffer that cannot be made delivers
// nothing (that allocation is the test's own).
void MessagingAllocSweepDeliver(ZoltTest::TFakeStowbinService& service, uint16_t subtype,
                                const Octets& payload, IUnknown* context) {
  CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer)) ||
      !buffer) {
    return;
  }
  buffer->SetPosition(0);
  service.owner->OnKemoArrival(&service, subtype, buffer, 1, context, false);
}

long g_messagingAllocSweepScenarioAllocations = 0;

// One run of the scenario; returns what went wrong (empty when sound).
std::string MessagingAllocSweepRunOnce(long failAt) {
  TAllocationCounter::Reset();
  if (DwemInitialize(&TAllocationCounter::Host()) != S_OK) return "start-up failed";
  const long startup = TAllocationCounter::Allocations();
  if (failAt >= 0) TAllocationCounter::FailOnceAfter(failAt);
  {
    ZoltTest::TFakeStowbinService service;
    ZoltTest::TFakeStowbinSession session{u"Me"};
    ZoltTest::TImChannelCounter listener;
    CComPtr<ITolvManagerInternal> manager;
    if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManagerInternal,
                                           reinterpret_cast<void**>(&manager))) &&
        manager && SUCCEEDED(manager->Init(&session, &service))) {
      service.owner->OnStartup(&service, false);
      MessagingAllocSweepDeliver(service, 5, {0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr);
      service.owner->OnFinalStartup(&service, false);
      CComPtr<IImChannel> channel;
      if (SUCCEEDED(manager->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&channel))) &&
          channel) {
        CComPtr<IListenable> listenable;
        channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        if (listenable) listenable->RegisterListener(GUID_NULL, &listener);
        channel->SendMessage(u"peer", u"hello", u"en", 0, nullptr);
        MessagingAllocSweepDeliver(service, 7, Incoming(), nullptr);
        if (!service.sent.empty()) {
          MessagingAllocSweepDeliver(service, 12,
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 'p', 'e', 'e', 'r'},
                                     service.sent.back().context);
        }
        MessagingAllocSweepDeliver(service, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 'p', 'e', 'e', 'r', 0, 1}, nullptr);
        MessagingAllocSweepDeliver(service, 11, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 'p', 'e', 'e', 'r', 0, 2}, nullptr);
        channel->SetInputState(u"peer", InputState_Typing);
        channel->EndSession(nullptr);
        if (listenable) listenable->UnregisterListener(GUID_NULL, &listener);
      }
      service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
    }
    if (failAt < 0) {
      size_t ims = 0;
      for (const ZoltTest::SSentKemo& kemo : service.sent) ims += kemo.subtype == 6;
      if (ims != 1 || listener.received != 1) return "the scenario did not run";
    }
    service.sent.clear();
  }
  TAllocationCounter::FailAfter(-1);
  g_messagingAllocSweepScenarioAllocations = TAllocationCounter::Allocations() - startup;
  return QuibTest::EndSweepRun("");
}

TEST(MessagingAllocSweep, EveryRefusedAllocationEndsSoundly) {
  QuibTest::TTempHome home;
  QuibTest::SweepEveryAllocation(MessagingAllocSweepRunOnce,
                                 g_messagingAllocSweepScenarioAllocations, 50);
}

}  // namespace
