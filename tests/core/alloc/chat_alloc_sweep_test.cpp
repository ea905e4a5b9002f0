// The chat path run once per allocation with that one allocation refused: the chat
// navigation manager over a scripted service gets its rights, creates a room (made by
// the session for its identity) and the room joins, is described, hears an occupant, a
// message and a typing event, sends a message, ejects a user and invites one through
// the stand-in rendezvous channel; then everything is released. Every run must neither
// crash nor leave a core object or a block behind.
#include <gtest/gtest.h>

#include <string>

#include "core/component/core_module.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/support/core_alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace {

using namespace ChatTest;
using KVET::CComPtr;
using QuibTest::TAllocationCounter;

// Delivers a command as the answer to a request of requestSubtype; a buffer that cannot
// be made delivers nothing (that allocation is the test's own).
void Deliver(TChatService& service, uint16_t subtype, const Bytes& payload,
             uint16_t requestSubtype, IUnknown* context) {
  CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer)) ||
      !buffer || !service.owner) {
    return;
  }
  buffer->SetPosition(0);
  service.owner->OnKemoArrival(&service, subtype, buffer, requestSubtype, context, false);
}

long g_scenarioAllocations = 0;

void RunRoom(IChatRoom* room, TChatService& service, TRoomRecorder& heard) {
  CComPtr<IListenable> listenable;
  room->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (listenable) listenable->RegisterListener(GUID_NULL, &heard);
  room->Join();
  service.state = ConnectionState_Online;
  Deliver(service, 0x02,
          Cat({RoomId(4, "room-1", 0), Description({Tlv(0xD3, Text("Lobby")),
                                                    Tlv(0xD1, U16(512)), Tlv(0xC9, U16(0x50))})}),
          0, nullptr);
  Deliver(service, 0x03, Participant("Bob"), 0, nullptr);
  Deliver(service, 0x06,
          Cat({Bytes(8, 1), U16(3), Tlv(3, Participant("Bob")),
               Tlv(5, Cat({Tlv(2, Text("us-ascii")), Tlv(1, Text("hi"))}))}),
          0, nullptr);
  Deliver(service, 0x22, Cat({Bytes(8, 0), U16(3), U16(1), Tlv(3, Cat({Name("Bob"), U16(0), U16(0)}))}),
          0, nullptr);
  CComPtr<IIm> im;
  if (SUCCEEDED(room->CreateMessage(u"hello", u"en", &im)) && im) room->SendMessage(im, nullptr);
  if (room->Eject(u"Carl", nullptr) == S_OK) {
    Deliver(service, 0x01, U16(0), 0x24, service.ContextOf(0x24));
  }
  room->Invite2(u"Carl", u"back", u"en", 1, nullptr, 0);
  if (service.ContextOf(0x25)) Deliver(service, 0x01, U16(0), 0x25, service.ContextOf(0x25));
  room->CancelProposal(nullptr);
  if (listenable) listenable->UnregisterListener(GUID_NULL, &heard);
}

// One run of the scenario; returns what went wrong (empty when sound).
std::string RunOnce(long failAt) {
  TAllocationCounter::Reset();
  if (DwemInitialize(&TAllocationCounter::Host()) != S_OK) return "start-up failed";
  const long startup = TAllocationCounter::Allocations();
  std::string failure;
  {
    ZoltTest::TStandInRendezvous rendezvous;
    rendezvous.Register();
    if (failAt >= 0) TAllocationCounter::FailOnceAfter(failAt);
    TChatService navigation;
    TChatSession session(u"Me");
    TRoomRequestor requestor;
    TRoomRecorder heard;
    CComPtr<IChatManager> manager;
    if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_ChatManager, IID_IChatManager,
                                           reinterpret_cast<void**>(&manager))) &&
        manager && SUCCEEDED(manager->Init(&session, &navigation))) {
      navigation.owner->OnStartup(&navigation, false);
      navigation.state = ConnectionState_Online;
      Deliver(navigation, 0x09, Tlv(2, U8(3)), 0x02, nullptr);
      manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr);
      Deliver(navigation, 0x09, Tlv(4, Cat({RoomId(4, "room-1", 0), Description({})})), 0x08,
              navigation.ContextOf(0x08));
      if (!requestor.rooms.empty() && !session.roomServices.empty()) {
        RunRoom(requestor.rooms[0], *session.roomServices.back(), heard);
      }
    }
    if (failAt < 0 && (heard.events.size() < 5 || rendezvous.sent.size() != 1)) {
      failure = "the scenario did not run";
    }
    requestor.rooms.clear();
    navigation.sent.clear();
    for (auto& service : session.roomServices) service->sent.clear();
    rendezvous.sent.clear();
    rendezvous.received.clear();
    manager.Release();
    session.Release_();
    TAllocationCounter::FailAfter(-1);
    rendezvous.Unregister();
  }
  g_scenarioAllocations = TAllocationCounter::Allocations() - startup;
  return QuibTest::EndSweepRun(failure);
}

TEST(ChatAllocSweep, EveryRefusedAllocationEndsSoundly) {
  QuibTest::TTempHome home;
  QuibTest::SweepEveryAllocation(RunOnce, g_scenarioAllocations, 50);
}

}  // namespace
