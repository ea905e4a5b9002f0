// libFuzzer target: what the chat services send. A real chat navigation manager and the
// room it makes run over scripted services; after start-up, one room created, joined,
// a message sent, a user ejected and one invited, the input's commands reach the
// navigation manager or the room as their services deliver them.
//
// Input: commands back to back, each a U8 selector (bit 6 picks the room, else the
// navigation manager; its low 4 bits pick the type from the target's incoming types;
// bit 7 answers the target's last request: its context and subtype), a U16 big-endian
// length and that many payload bytes. Any read outside a buffer, leak or crash is a
// finding, and so is an object left alive once everything is released.
#include <stdlib.h>

#include "core/component/core_module.h"
#include "runtime/message_queue.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/fuzz/manager_fuzz_driver.h"

namespace {

using KVET::CComPtr;

constexpr uint16_t kNavigationTypes[] = {1, 9};
constexpr uint16_t kRoomTypes[] = {1, 2, 3, 4, 6, 9, 10, 12, 0x22, 0x30};

// The rights (five rooms), and a room item: identity (exchange 4, cookie "r", instance
// 0) with a description (maximum message length 512, flags 0x50).
ChatTest::Bytes Rights() { return ChatTest::Tlv(2, ChatTest::U8(5)); }
ChatTest::Bytes RoomItem() {
  using namespace ChatTest;
  return Tlv(4, Cat({RoomId(4, "r", 0),
                     Description({Tlv(0xD1, U16(512)), Tlv(0xC9, U16(0x50))})}));
}

void Deliver(ChatTest::TChatService& service, uint16_t type, const ChatTest::Bytes& payload,
             bool answer) {
  const ZoltTest::SSentKemo* last = service.sent.empty() ? nullptr : &service.sent.back();
  const uint16_t request = answer && last ? last->subtype : 0;
  CComPtr<IUnknown> context(answer && last ? last->context.Get() : nullptr);
  service.Answer(type, payload, request, context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    ChatTest::TChatService navigation;
    ChatTest::TChatSession session(u"Me");
    ChatTest::TRoomRequestor requestor;
    ChatTest::TRoomRecorder heard;
    CComPtr<IChatManager> manager;
    if (FAILED(DwemCreateSimpleInstance(CLSID_ChatManager, IID_IChatManager,
                                        reinterpret_cast<void**>(&manager))) ||
        FAILED(manager->Init(&session, &navigation))) {
      abort();
    }
    navigation.owner->OnStartup(&navigation, false);
    navigation.state = ConnectionState_Online;
    Deliver(navigation, 9, Rights(), false);
    manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr);
    Deliver(navigation, 9, RoomItem(), true);
    if (requestor.rooms.empty()) abort();
    CComPtr<IChatRoom> room = requestor.rooms[0];
    ChatTest::TChatService& service = *session.roomServices[0];
    CComPtr<IListenable> listenable;
    room->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    listenable->RegisterListener(GUID_NULL, &heard);
    room->Join();
    service.state = ConnectionState_Online;
    CComPtr<IIm> im;
    room->CreateMessage(u"hello", u"en", &im);
    room->SendMessage(im, nullptr);
    room->Eject(u"peer", nullptr);
    room->Invite2(u"other", u"come", u"en", 0, nullptr, 0);
    ZoltFuzz::ForEachCommand(data, size, [&](uint8_t selector, const uint8_t* bytes,
                                             size_t length) {
      const bool toRoom = (selector & 0x40) != 0;
      const uint16_t type = toRoom ? kRoomTypes[(selector & 0x0F) % 10]
                                   : kNavigationTypes[(selector & 0x0F) % 2];
      Deliver(toRoom ? service : navigation, type, ChatTest::Bytes(bytes, bytes + length),
              (selector & 0x80) != 0);
    });
    listenable->UnregisterListener(GUID_NULL, &heard);
    room.Release();
    requestor.rooms.clear();
    navigation.sent.clear();
    for (auto& roomService : session.roomServices) roomService->sent.clear();
    manager.Release();
    session.Release_();
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the rooms
  return 0;
}
