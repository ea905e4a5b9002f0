// The chat navigation manager over a scripted service and session: rights at start-up,
// navigation answers, creation payloads, rooms made once per identity, chat
// invitations, room names, errors and the disconnect of an unused service.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/messaging/chat_manager.h"
#include "core/messaging/chat_room_id.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/support/core_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace {

using namespace ChatTest;
using KVET::CComPtr;

// Subtypes the manager sends its questions with, except kNavigation, which is the subtype the
// successful answers in these tests come back under. What an answer belongs to is therefore told
// by the request subtype and context passed beside it to service.Answer.
constexpr uint16_t kRights = 0x02;
constexpr uint16_t kExchangeInfo = 0x03;
constexpr uint16_t kRoomInfo = 0x04;
constexpr uint16_t kCreate = 0x08;
constexpr uint16_t kNavigation = 0x09;

// One item of type 4: the room's identity followed by its description. The identity is written
// with instance 0 whatever was asked for, which matters in ProposedRooms, where the invitation
// names instance 1.
Bytes RoomItem(uint16_t exchange, const std::string& cookie, const std::string& name) {
  return Tlv(4, Cat({RoomId(exchange, cookie, 0),
                     Description({Tlv(0xD3, Text(name)), Tlv(0xD1, U16(512)),
                                  Tlv(0xC9, U16(0x50))})}));
}

// Records exchange answers.
class TInfoRequestor : public IChatInfoRequestor {
 public:
  // Hands out the same face for whatever interface is asked and counts nothing, because the
  // fixture owns this object as a plain member and references do not decide its lifetime.
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<IChatInfoRequestor*>(this);
    return S_OK;
  }
  // Fixed counts that never reach zero, so a Release from the manager cannot look like the last
  // one.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // Keeps the object and the length of its list at the same index of two vectors. An answer
  // without a list is recorded as 0, so completed and listed stay equally long.
  HRESULT OnChatInfoComplete(IUnknown* object, IUnknown*, IObjectList* list) override {
    completed.push_back(object);
    int32_t count = 0;
    if (list) list->GetCount(&count);
    listed.push_back(count);
    return S_OK;
  }
  HRESULT OnChatInfoError(IUnknown*, IUnknown*, IError*) override {
    ++errors;
    return S_OK;
  }
  // These are counted references, so the exchanges live until the vector is cleared, which
  // TearDown does before it lets the manager go.
  std::vector<CComPtr<IUnknown>> completed;
  std::vector<int32_t> listed;
  int errors = 0;
};

// A real manager between a scripted service and a scripted session. Start-up has not been run and
// no rights are granted when a test body begins; a test that depends on a room limit calls
// GrantRooms itself.
class ChatNavigation : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(rendezvous.Register(), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ChatManager, IID_IChatManager,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
  }
  // Takes things down from the outside in: first what the recorders hold, then the manager, the
  // session and the registration, and the core fixture last. A test that keeps rooms or exchanges
  // in a new recorder has to empty it here as well.
  void TearDown() override {
    requestor.rooms.clear();
    info.completed.clear();
    service.sent.clear();
    for (auto& room : session.roomServices) room->sent.clear();
    manager.Release();
    session.Release_();
    rendezvous.Unregister();
    TCoreFixture::TearDown();
  }
  // Answers the last creation request with a room item of that identity.
  void AnswerCreation(uint16_t exchange, const std::string& cookie) {
    // The context of the recorded creation leads the answer back to the requestor that asked. The
    // name is "Lobby" even if the request asked for another. An ASSERT in this helper ends only
    // the helper, so the calling test still runs on after a failure.
    ASSERT_EQ(service.Answer(kNavigation, RoomItem(exchange, cookie, "Lobby"), kCreate,
                             service.ContextOf(kCreate)),
              S_OK);
  }
  void GrantRooms(uint8_t max) {
    // The rights item has type 2 and holds the limit in one byte. It needs no context, and a test
    // may send it again later to replace the limit, as RoomLimitFromTheRights does.
    ASSERT_EQ(service.Answer(kNavigation, Tlv(2, U8(max)), kRights, nullptr), S_OK);
  }

  TChatService service;
  TChatSession session{u"Alice"};
  ZoltTest::TStandInRendezvous rendezvous;
  TRoomRequestor requestor;
  TInfoRequestor info;
  CComPtr<IChatManager> manager;
};

TEST_F(ChatNavigation, StartUpStaysOpenUntilTheRightsArrive) {
  CComPtr<IServiceOwner> owner;
  // The service drives the manager through this interface; the tests take it to play the service's
  // part by hand.
  ASSERT_EQ(manager->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner)), S_OK);
  EXPECT_TRUE(service.reconnect);
  // S_FALSE says start-up is still pending. The end is reported later, through the service's
  // startupCompletes, once the limit has been read.
  EXPECT_EQ(owner->OnStartup(&service, false), S_FALSE);
  ASSERT_EQ(service.Subtypes(), std::vector<uint16_t>{kRights});
  // The question goes out while start-up is still open and is marked to bypass; it carries no
  // payload.
  EXPECT_TRUE(service.sent[0].bypass);
  EXPECT_TRUE(service.sent[0].payload.empty());
  // An answer without the rights item leaves start-up open.
  ASSERT_EQ(service.Answer(kNavigation, Tlv(9, U8(1)), kRights, nullptr), S_OK);
  EXPECT_EQ(service.startupCompletes, 0);
  GrantRooms(3);
  EXPECT_EQ(service.startupCompletes, 1);
  // Starts at a value no one-byte limit can give, so an output left untouched cannot pass for an
  // answer.
  int32_t max = -1;
  EXPECT_EQ(manager->GetMaxConcurrentRooms(&max), S_OK);
  EXPECT_EQ(max, 3);
}

TEST_F(ChatNavigation, NavigationAnswers) {
  // An exchange description after a redirect and an unknown item; texts in the
  // announced character set.
  const Bytes exchangeItem =
      Tlv(3, Cat({U16(4), U16(4), Tlv(0xD6, Text("iso-8859-1")), Tlv(0xD3, {'C', 0xE9, 'r'}),
                  Tlv(0xCC, Text("private rooms")), Tlv(0x0004, U16(40))}));
  // Three items in one answer: the redirect and the unknown type 77 are passed over by their
  // lengths, and the exchange item behind them is still read. The exchange needs no request
  // context, unlike a room further down.
  ASSERT_EQ(service.Answer(kNavigation, Cat({Tlv(1, Text("elsewhere")), Tlv(77, U8(1)), exchangeItem}),
                           kRights, nullptr),
            S_OK);
  // The exchange is known now; asking for its rooms describes it again and lists the
  // rooms after it.
  CComPtr<IChatManagerInternal> internal;
  ASSERT_EQ(manager->QueryInterface(IID_IChatManagerInternal, reinterpret_cast<void**>(&internal)),
            S_OK);
  CComPtr<IChatExchange_Manager> exchange;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ChatExchange, IID_IChatExchange_Manager,
                                     reinterpret_cast<void**>(&exchange)),
            S_OK);
  // This is a separate exchange object; only its number, 4, ties it to the exchange described
  // above.
  exchange->SetId(4);
  ASSERT_EQ(internal->RequestExchangeChildren(&info, exchange, nullptr), S_OK);
  // The question consists of the two-byte exchange number and nothing else.
  EXPECT_EQ(service.Last(kExchangeInfo)->payload, U16(4));
  // The exchange item stands before its rooms. Both rooms belong to one answer, so the requestor
  // is called once with a list of 2, not once for each room.
  ASSERT_EQ(service.Answer(kNavigation, Cat({exchangeItem, RoomItem(4, "r1", "One"),
                                             RoomItem(4, "r2", "Two")}),
                           kExchangeInfo, service.ContextOf(kExchangeInfo)),
            S_OK);
  ASSERT_EQ(info.completed.size(), 1u);
  EXPECT_EQ(info.listed[0], 2);
  // The rooms of that answer were made once, one service each.
  EXPECT_EQ(session.roomServices.size(), 2u);

  // A room description without a request context is refused and makes no room.
  EXPECT_EQ(service.Answer(kNavigation, RoomItem(4, "r3", "Three"), kRights, nullptr), E_POINTER);
  EXPECT_EQ(session.roomServices.size(), 2u);
  // An item that runs past the payload ends the answer without completion.
  EXPECT_EQ(service.Answer(kNavigation, Cat({U16(2), U16(9), U8(1)}), kRights, nullptr), E_FAIL);
  EXPECT_EQ(service.startupCompletes, 0);
}

TEST_F(ChatNavigation, ExchangeDescription) {
  CComPtr<IChatExchange_Manager> exchange;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ChatExchange, IID_IChatExchange_Manager,
                                     reinterpret_cast<void**>(&exchange)),
            S_OK);
  CComPtr<IChatExchange> described;
  exchange->QueryInterface(IID_IChatExchange, reinterpret_cast<void**>(&described));
  // A block is the exchange number, the count of items and the items: here 4, then 5, then five
  // items. The byte E9 is an e with acute accent in the announced iso-8859-1 and becomes U+00E9 in
  // the name.
  const Bytes first = Cat({U16(4), U16(5), Tlv(0xD6, Text("iso-8859-1")), Tlv(0xD3, {'C', 0xE9, 'r'}),
                           Tlv(0xCC, Text("private rooms")), Tlv(0xD7, Text("fr")),
                           Tlv(0x0004, U16(40))});
  // Brings only the address of the description. Loaded second, it shows that the name, language
  // and length limit of the first block survive.
  const Bytes second = Cat({U16(4), U16(1), Tlv(0xCD, Text("http://x"))});
  for (const Bytes& value : {first, second}) {
    CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(value.size()), value.data(), &buffer);
    // Loading reads from the buffer's current position, so each block is rewound before it is
    // handed over.
    buffer->SetPosition(0);
    ASSERT_EQ(exchange->LoadDescription(buffer), S_OK);
  }
  // Calls one of the string getters through a member pointer. The returned string belongs to the
  // caller, so it is copied first and then freed.
  auto text = [&](HRESULT (IChatExchange::*get)(char16_t**)) {
    char16_t* value = nullptr;
    EXPECT_EQ((described.Get()->*get)(&value), S_OK);
    std::u16string out(value);
    QuibFreeString(value);
    return out;
  };
  // Absent items keep what an earlier description said.
  EXPECT_EQ(text(&IChatExchange::GetName), u"C\u00E9r");
  EXPECT_EQ(text(&IChatExchange::GetDescription), u"private rooms");
  EXPECT_EQ(text(&IChatExchange::GetDescriptionUrl), u"http://x");
  EXPECT_EQ(text(&IChatExchange::GetLanguage), u"fr");
  int32_t length = 0;
  EXPECT_EQ(described->GetMaxRoomNameLength(&length), S_OK);
  EXPECT_EQ(length, 40);
  // A block that runs short changes nothing and fails.
  const Bytes bad = Cat({U16(4), U16(1), U16(0xD3), U16(9), Text("Oth")});
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bad.size()), bad.data(), &buffer);
  buffer->SetPosition(0);
  EXPECT_EQ(exchange->LoadDescription(buffer), E_FAIL);
  EXPECT_EQ(text(&IChatExchange::GetName), u"C\u00E9r");
  CComPtr<IBuffer> id;
  CreateBuffer(&id);
  exchange->SetId(0x1234);
  ASSERT_EQ(described->DumpId(id), S_OK);
  int32_t total = 0;
  id->GetTotalBytes(&total);
  // The dump takes 4 bytes, although the exchange number takes 2 in the blocks above.
  EXPECT_EQ(total, 4);
  // Without a manager there is nobody to ask.
  EXPECT_EQ(described->RequestChildRooms(nullptr, nullptr), E_UNEXPECTED);
}

// Each row gives the arguments of RequestRoom and the tail of the payload it should send. The head
// is the same for all rows: exchange, the cookie "create", the instance 7 and a byte of 1.
TEST_F(ChatNavigation, CreationPayloads) {
  struct Case {
    const char* what;
    int32_t exchange;
    const char16_t* name;
    const char16_t* language;
    // The tail starts with the number of items that follow: 2 for character set and name, 3 once a
    // language or the secure content type joins them. The name picks the narrowest set that holds
    // it: "Lobby" fits us-ascii, U+00E9 needs iso-8859-1, and U+4E2D goes out as the bytes 4E 2D.
    // An empty language and a null one both leave the language item away.
    Bytes tlvs;
  } cases[] = {
      {"ascii, no language", 4, u"Lobby", u"", Cat({U16(2), Tlv(0xD6, Text("us-ascii")), Tlv(0xD3, Text("Lobby"))})},
      {"latin-1 with language", 5, u"Caf\u00E9", u"fr",
       Cat({U16(3), Tlv(0xD6, Text("iso-8859-1")), Tlv(0xD3, {'C', 'a', 'f', 0xE9}),
            Tlv(0xD7, Text("fr"))})},
      {"wide name", 4, u"\u4E2D", nullptr,
       Cat({U16(2), Tlv(0xD6, Text("unicode-2-0")), Tlv(0xD3, {0x4E, 0x2D})})},
      {"secure exchange, no language", 2, u"Lobby", u"",
       Cat({U16(3), Tlv(0xD6, Text("us-ascii")), Tlv(0xD3, Text("Lobby")),
            Tlv(0xDB, Text("application/pkcs7-mime"))})},
  };
  for (const Case& c : cases) {
    // Emptied for each row, so that sent[0] is the request of this row.
    service.sent.clear();
    ASSERT_EQ(manager->RequestRoom(&requestor, c.exchange, c.name, c.language, 7, nullptr), S_OK)
        << c.what;
    ASSERT_EQ(service.Subtypes(), std::vector<uint16_t>{kCreate}) << c.what;
    EXPECT_EQ(service.sent[0].payload,
              Cat({U16(static_cast<uint16_t>(c.exchange)), Name("create"), U16(7), U8(1), c.tlvs}))
        << c.what;
  }
  // The private and secure forms pick their exchange and instance 0.
  service.sent.clear();
  manager->RequestPrivateRoom(&requestor, u"a", nullptr, nullptr);
  manager->RequestSecureRoom(&requestor, u"a", nullptr, nullptr);
  ASSERT_EQ(service.sent.size(), 2u);
  // Only the head is compared: 2 bytes of exchange, 7 of cookie (a length byte and the six letters
  // of "create") and 2 of instance make 11.
  EXPECT_EQ(Bytes(service.sent[0].payload.begin(), service.sent[0].payload.begin() + 11),
            Cat({U16(4), Name("create"), U16(0)}));
  EXPECT_EQ(Bytes(service.sent[1].payload.begin(), service.sent[1].payload.begin() + 11),
            Cat({U16(2), Name("create"), U16(0)}));
  EXPECT_EQ(manager->RequestAvailableExchanges(nullptr, nullptr), E_NOTIMPL);
}

TEST_F(ChatNavigation, TwoCreationsAnsweredWithOneIdentityGiveOneRoom) {
  ASSERT_EQ(manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr), S_OK);
  AnswerCreation(4, "room-1");
  ASSERT_EQ(manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr), S_OK);
  AnswerCreation(4, "room-1");
  ASSERT_EQ(requestor.rooms.size(), 2u);
  // The same object came back twice, compared by address rather than by identity.
  EXPECT_EQ(requestor.rooms[0].Get(), requestor.rooms[1].Get());
  // The session is asked for a service when a room is made. One entry after two creations shows
  // that the second answer found the existing room.
  ASSERT_EQ(session.roomQualifiers.size(), 1u);
  const Bytes id = RoomId(4, "room-1", 0);
  // The room's service is asked for with its identity as qualifier: the number 1, the length of
  // the identity, then its bytes.
  EXPECT_EQ(session.roomQualifiers[0], Cat({U16(1), U16(static_cast<uint16_t>(id.size())), id}));
  char16_t* name = nullptr;
  ASSERT_EQ(requestor.rooms[0]->GetName(&name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Lobby");
  QuibFreeString(name);
  // Another identity is another room.
  manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr);
  AnswerCreation(4, "room-2");
  // Index 2, because the requestor was called three times although only two rooms exist.
  EXPECT_NE(requestor.rooms[2].Get(), requestor.rooms[0].Get());
  // A room that goes leaves the manager's list: the same identity makes a new room.
  requestor.rooms.clear();
  service.sent.clear();
  manager->RequestPrivateRoom(&requestor, u"Lobby", u"en", nullptr);
  AnswerCreation(4, "room-1");
  // One service for room-1, one for room-2 and one for room-1 made anew.
  EXPECT_EQ(session.roomQualifiers.size(), 3u);
}

TEST_F(ChatNavigation, RoomLimitFromTheRights) {
  // With a limit of 0 even the first room is one too many, and Join fails before it touches the
  // room's service.
  GrantRooms(0);
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  AnswerCreation(4, "room-1");
  ASSERT_EQ(requestor.rooms.size(), 1u);
  // The cast is needed because the literal does not fit a signed 32-bit HRESULT and would
  // otherwise compare as a positive number.
  EXPECT_EQ(requestor.rooms[0]->Join(), static_cast<HRESULT>(0x80040200));
  EXPECT_EQ(session.roomServices[0]->connects, 0);
  // The room made under the old limit is judged by the new one: the limit is looked up at Join,
  // not fixed when the room is made.
  GrantRooms(1);
  EXPECT_EQ(requestor.rooms[0]->Join(), S_OK);
  EXPECT_EQ(session.roomServices[0]->connects, 1);
  // Online, the room counts: a second room would be over the limit.
  session.roomServices[0]->state = ConnectionState_Online;
  // A room already online answers S_FALSE and not the limit error, although 1 of 1 rooms is in
  // use.
  EXPECT_EQ(requestor.rooms[0]->Join(), S_FALSE);
  int32_t count = 0;
  EXPECT_EQ(manager->GetNumConcurrentRooms(&count), S_OK);
  EXPECT_EQ(count, 1);
  manager->RequestPrivateRoom(&requestor, u"Other", nullptr, nullptr);
  AnswerCreation(4, "room-2");
  // One room is online and this would be the second, above the limit of 1.
  EXPECT_EQ(requestor.rooms[1]->Join(), static_cast<HRESULT>(0x80040200));
}

// A received chat invitation made on the stand-in channel.
CComPtr<ZoltTest::TStandInProposal> Invitation(ZoltTest::TStandInRendezvous& hub, const GUID& service,
                                               const Bytes& data) {
  // The smart pointer takes the reference of the new object. In the calls below the result is a
  // temporary that lives until the end of the whole statement, so the proposal outlasts the
  // request it is passed to.
  CComPtr<ZoltTest::TStandInProposal> proposal(new ZoltTest::TStandInProposal(&hub, service, u"Bob B"));
  CreateBuffer(static_cast<int32_t>(data.size()), data.data(), &proposal->data);
  return proposal;
}

TEST_F(ChatNavigation, FailuresReachTheirRequestors) {
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  // An error answer has subtype 0x01 instead of kNavigation: a code, here 0x0E, and an item 8 with
  // a subcode, here 2. The recorder shows them as the last two numbers of "3/14/2".
  ASSERT_EQ(service.Answer(0x01, Cat({U16(0x0E), Tlv(8, U16(2))}), kCreate,
                           service.ContextOf(kCreate)),
            S_OK);
  CComPtr<IServiceOwner> owner;
  manager->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  // The timeout is delivered as the service would do it, with the subtype and context of the
  // recorded request. The context is what leads to the right requestor.
  owner->OnTimeout(&service, kCreate, service.ContextOf(kCreate));
  EXPECT_EQ(requestor.errors, (std::vector<std::string>{"3/14/2", "7/3/0"}));
  // An exchange request's failure reaches its requestor.
  CComPtr<IChatManagerInternal> internal;
  manager->QueryInterface(IID_IChatManagerInternal, reinterpret_cast<void**>(&internal));
  CComPtr<IChatExchange_Manager> exchange;
  DwemCreateSimpleInstance(CLSID_ChatExchange, IID_IChatExchange_Manager,
                           reinterpret_cast<void**>(&exchange));
  internal->RequestExchangeChildren(&info, exchange, nullptr);
  owner->OnTimeout(&service, kExchangeInfo, service.ContextOf(kExchangeInfo));
  EXPECT_EQ(info.errors, 1);
  EXPECT_TRUE(info.completed.empty());
  // Answers that describe no room, to a creation and to a room request, are errors.
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  // A well-formed rights item is a valid answer, so Answer returns S_OK, yet it names no room. The
  // requestor must still hear something, and gets "3/28/0".
  ASSERT_EQ(service.Answer(kNavigation, Tlv(2, U8(3)), kCreate, service.ContextOf(kCreate)), S_OK);
  ASSERT_EQ(manager->RequestProposedRoom(
                &requestor, Invitation(rendezvous, RVID_Chat, Tlv(10001, RoomId(4, "r", 0))), nullptr),
            S_OK);
  ASSERT_EQ(service.Answer(kNavigation, Tlv(2, U8(3)), kRoomInfo, service.ContextOf(kRoomInfo)),
            S_OK);
  EXPECT_TRUE(requestor.rooms.empty());
  EXPECT_EQ(requestor.errors,
            (std::vector<std::string>{"3/14/2", "7/3/0", "3/28/0", "3/28/0"}));
  // Emptied before the next part, which ends in a failed Answer and not only in a call to the
  // requestor.
  requestor.errors.clear();
  // A creation whose room cannot be made fails the request.
  session.failRooms = true;
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  EXPECT_EQ(service.Answer(kNavigation, RoomItem(4, "x", "X"), kCreate, service.ContextOf(kCreate)),
            E_FAIL);
  EXPECT_TRUE(requestor.rooms.empty());
}

TEST_F(ChatNavigation, ReconnectIsDroppedWhileNoRoomNeedsTheService) {
  CComPtr<IServiceOwner> owner;
  manager->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  // No room exists yet, so nothing needs the connection and the manager disconnects instead of
  // waiting for the reconnect.
  owner->OnStateChange(&service, ConnectionState_ReconnectPending, nullptr);
  EXPECT_EQ(service.disconnects, 1);
  manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
  AnswerCreation(4, "room-1");
  // The requestor still holds the room, so the same state change now leaves the connection alone
  // and the count stays at 1.
  owner->OnStateChange(&service, ConnectionState_ReconnectPending, nullptr);
  EXPECT_EQ(service.disconnects, 1);
}

TEST_F(ChatNavigation, ProposedRooms) {
  const Bytes id = RoomId(4, "room-9", 1);
  const Bytes roomTlv = Tlv(10001, id);
  // Another service, and an invitation without a room, send nothing.
  EXPECT_EQ(manager->RequestProposedRoom(&requestor, Invitation(rendezvous, RVID_DirectIm, roomTlv), nullptr),
            E_INVALIDARG);
  EXPECT_EQ(manager->RequestProposedRoom(&requestor, Invitation(rendezvous, RVID_Chat, Tlv(10004, {})), nullptr),
            E_FAIL);
  EXPECT_EQ(manager->RequestProposedRoom(&requestor, nullptr, nullptr), E_POINTER);
  EXPECT_TRUE(service.sent.empty());

  // Items 10004 and 10005 are empty; their presence alone sets the flags. Both are there, so the
  // room reports 3.
  ASSERT_EQ(manager->RequestProposedRoom(
                &requestor, Invitation(rendezvous, RVID_Chat, Cat({roomTlv, Tlv(10004, {}), Tlv(10005, {})})),
                nullptr),
            S_OK);
  ASSERT_EQ(service.Subtypes(), std::vector<uint16_t>{kRoomInfo});
  // The identity is sent as it stood in the invitation, instance included, followed by a byte of
  // 2, where a creation has 1.
  EXPECT_EQ(service.sent[0].payload, Cat({id, U8(2)}));
  ASSERT_EQ(service.Answer(kNavigation, RoomItem(4, "room-9", "Nine"), kRoomInfo,
                           service.ContextOf(kRoomInfo)),
            S_OK);
  ASSERT_EQ(requestor.rooms.size(), 1u);
  ChatInviteFlags flags = 0;
  requestor.rooms[0]->GetInviteFlags(&flags);
  EXPECT_EQ(flags, 3u);
  int32_t instance = 0;
  requestor.rooms[0]->GetInstanceNumber(&instance);
  // The answer described instance 0, so this 1 can only come from the invitation.
  EXPECT_EQ(instance, 1);
  // The same invitation again finds the known room.
  manager->RequestProposedRoom(&requestor, Invitation(rendezvous, RVID_Chat, roomTlv), nullptr);
  EXPECT_EQ(session.roomServices.size(), 1u);
}

// Loads each identity from its bytes and writes it back. The good rows cover an empty cookie, the
// largest 16-bit numbers and 255 characters, the most a one-byte length can state. The bad ones
// break off inside the cookie (6 announced, 4 there) and after the exchange.
TEST_F(ChatNavigation, IdentityForms) {
  struct Case {
    Bytes wire;
    bool loads;
  } cases[] = {
      {RoomId(4, "create", 0), true},
      {RoomId(0xFFFF, "", 0xFFFF), true},
      {RoomId(2, std::string(255, 'x'), 3), true},
      {Cat({U16(4), U8(6), Text("crea")}), false},
      {Cat({U16(4)}), false},
  };
  for (const Case& c : cases) {
    CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(c.wire.size()), c.wire.data(), &buffer);
    buffer->SetPosition(0);
    ZOLT::TChatRoomId id;
    // Filled with a value unlike any row, so that a failed Load can be seen to leave it alone and
    // a good one to replace it.
    id.Init(9, 1, reinterpret_cast<const uint8_t*>("k"), 9);
    const ZOLT::TChatRoomId before(id);
    if (!c.loads) {
      EXPECT_EQ(id.Load(buffer), E_FAIL);
      EXPECT_TRUE(id == before);
      continue;
    }
    ASSERT_EQ(id.Load(buffer), S_OK);
    // The length is the size on the wire, so it can be used to write a length prefix before the
    // dump.
    EXPECT_EQ(id.GetLength(), static_cast<int32_t>(c.wire.size()));
    CComPtr<IBuffer> out;
    CreateBuffer(&out);
    ASSERT_EQ(id.Dump(out), S_OK);
    int32_t total = 0;
    out->GetTotalBytes(&total);
    ASSERT_EQ(total, static_cast<int32_t>(c.wire.size()));
    uint8_t* bytes = nullptr;
    out->SetPosition(0);
    out->GetPointer(total, &bytes);
    EXPECT_EQ(Bytes(bytes, bytes + total), c.wire);
    EXPECT_FALSE(id == before);
  }
  // Each field takes part in equality.
  ZOLT::TChatRoomId a, b;
  a.Init(4, 2, reinterpret_cast<const uint8_t*>("ab"), 1);
  // Assigned from the raw structure, which has to carry the cookie as well for the two to be
  // equal.
  b = a.Get();
  EXPECT_TRUE(a == b);
  b.Init(4, 2, reinterpret_cast<const uint8_t*>("ac"), 1);
  EXPECT_FALSE(a == b);
  b.Init(4, 2, reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_FALSE(a == b);
  // Exchange and instance keep only their low 16 bits: 0x10004 becomes 4 and 0x10001 becomes 1,
  // which is the identity of a.
  b.Init(0x10004, 2, reinterpret_cast<const uint8_t*>("ab"), 0x10001);
  EXPECT_TRUE(a == b);
}

// The digest the room name is made from, by libcrypto.
void Md5(const Bytes& data, uint8_t digest[16]) {
  unsigned int size = 16;
  // The caller's array must have room for 16 bytes, the length of an MD5 digest; size receives the
  // length written.
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
}

TEST_F(ChatNavigation, GenerateRoomName) {
  const uint32_t clock = 0x0A0B0C0D;
  // The hashed bytes are the screen name in UTF-16 with the low byte first, without a terminator,
  // then the clock in the same order: 0x0A0B0C0D gives 0D 0C 0B 0A.
  const Bytes input = {'A', 0, 'l', 0, 0xE9, 0, 0x0D, 0x0C, 0x0B, 0x0A};
  uint8_t digest[16];
  Md5(input, digest);
  // Reads four digest bytes, lowest first. Each byte is widened to unsigned before the shift,
  // because a set top bit shifted by 24 would overflow an int.
  auto word = [&](int at) {
    return static_cast<uint32_t>(digest[at]) | static_cast<uint32_t>(digest[at + 1]) << 8 |
           static_cast<uint32_t>(digest[at + 2]) << 16 | static_cast<uint32_t>(digest[at + 3]) << 24;
  };
  char expected[64];
  // The first word is written as it is, the second padded to ten digits, the most a 32-bit number
  // needs. A second word of 42 would end the name in 0000000042.
  snprintf(expected, sizeof(expected), "Chat %u%010u", word(0), word(4));
  char16_t* name = nullptr;
  ASSERT_EQ(ZOLT::TChatManager::MakeRoomName(u"Chat", u"Al\u00E9", clock, &name), S_OK);
  EXPECT_EQ(Narrow(name), expected);
  QuibFreeString(name);

  // Through the manager: the prefix, one space, then digits ending in ten padded ones.
  ASSERT_EQ(manager->GenerateRoomName(u"Room", &name), S_OK);
  const std::string made = Narrow(name);
  QuibFreeString(name);
  // The shortest possible name has 16 characters: 5 for "Room ", at least 1 for the first word and
  // 10 for the second.
  ASSERT_GT(made.size(), 15u);
  EXPECT_EQ(made.substr(0, 5), "Room ");
  EXPECT_EQ(made.find_first_not_of("0123456789", 5), std::string::npos);
  EXPECT_EQ(manager->GenerateRoomName(u"Room", nullptr), E_POINTER);
}

}  // namespace
