// A chat room made by the navigation manager, over scripted services: its description,
// messages, whispers and typing events, the commands it receives, ejections and
// invitations through the stand-in rendezvous channel, pause and the state it reports.
#include <gtest/gtest.h>

#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/session_listenable.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/support/core_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace {

using namespace ChatTest;
using KVET::CComPtr;

// Subtypes of the commands on the room's service. The tests feed them in through Arrive and look
// up what the room sent by the same numbers. kError also carries the answers to the room's own
// requests, successful ones included, so AnswerRequest pairs it with the subtype and context of
// the request it answers.
constexpr uint16_t kError = 0x01;
constexpr uint16_t kUpdate = 0x02;
constexpr uint16_t kJoined = 0x03;
constexpr uint16_t kLeft = 0x04;
constexpr uint16_t kSend = 0x05;
constexpr uint16_t kMessage = 0x06;
constexpr uint16_t kClientError = 0x09;
constexpr uint16_t kPause = 0x0A;
constexpr uint16_t kPauseAck = 0x0B;
constexpr uint16_t kResume = 0x0C;
constexpr uint16_t kTyping = 0x22;
constexpr uint16_t kEject = 0x24;
constexpr uint16_t kUneject = 0x25;
constexpr uint16_t kOwner = 0x30;

// Messages, typing events and client errors start with eight cookie bytes.
// CommandsThatDoNotReadChangeNothing cuts this one to five to get a message that cannot be read.
const Bytes kChatRoomCookie = {1, 2, 3, 4, 5, 6, 7, 8};

// An IM in its TLV form: the character set (TLV 2), then the body (TLV 1).
Bytes ImForm(const std::string& text) {
  return Cat({Tlv(2, Text("us-ascii")), Tlv(1, Text(text))});
}

// A room message as the server sends it.
Bytes Incoming(const Bytes& sender, const Bytes& im, bool whisper) {
  Bytes tlvs = Cat({Tlv(3, sender), Tlv(5, im)});
  // An empty TLV 2 marks an incoming whisper by its presence alone. In a whisper the room sends,
  // the same tag holds the recipient's name instead.
  if (whisper) tlvs = Cat({Tlv(2, {}), tlvs});
  return Cat({kChatRoomCookie, U16(3), tlvs});
}

class ChatRoom : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(rendezvous.Register(), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ChatManager, IID_IChatManager,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &navigation), S_OK);
    navigation.state = ConnectionState_Online;
    // This description sets the limits the tests work against: 0xD1 allows messages of 512, and
    // the flags 0x50 are 0x10 (whispers allowed) plus 0x40 (typing events allowed). Rooms made
    // with other TLVs show what happens when a flag or the limit is absent.
    room = MakeRoom("room-1", {Tlv(0xD1, U16(512)), Tlv(0xC9, U16(0x50))});
    ASSERT_TRUE(room);
    // The recorder is registered once the room exists, so heard.events starts empty in each test
    // and the expected lists hold just what that test causes.
    CComPtr<IListenable> listenable;
    room->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &heard), S_OK);
    // This cannot come before MakeRoom, because service() reads the first entry of roomServices,
    // which is there once the room has been made.
    service().state = ConnectionState_Online;
  }
  void TearDown() override {
    room.Release();
    requestor.rooms.clear();
    rendezvous.sent.clear();
    rendezvous.received.clear();
    navigation.sent.clear();
    for (auto& s : session.roomServices) s->sent.clear();
    manager.Release();
    session.Release_();
    rendezvous.Unregister();
    TCoreFixture::TearDown();
  }
  // Plays both ends of making a room: the manager's request leaves as navigation command 0x08, and
  // a scripted 0x09 reply with the room's identity and description in TLV 4 answers it. The room
  // then reaches the requestor, and its service is appended to the session's roomServices.
  CComPtr<IChatRoom> MakeRoom(const std::string& cookie, const std::vector<Bytes>& tlvs) {
    manager->RequestPrivateRoom(&requestor, u"Lobby", nullptr, nullptr);
    const Bytes item =
        Tlv(4, Cat({RoomId(4, cookie, 0), Description(tlvs)}));
    // The reply has to carry the context that went out with the 0x08 request. The recorded
    // commands are then cleared, so the next call starts from an empty list.
    navigation.Answer(0x09, item, 0x08, navigation.ContextOf(0x08));
    navigation.sent.clear();
    // The newest room is at the back, so a second call in the same test gives the second room,
    // whose service is roomServices[1].
    return requestor.rooms.empty() ? nullptr : requestor.rooms.back();
  }
  // The service of the fixture's own room. Tests that make another room reach its service through
  // roomServices[1].
  TChatService& service() { return *session.roomServices[0]; }
  // Delivers a command nobody asked for: request subtype 0 and no context. The result is what the
  // room's handler returned, so tests can tell an unreadable command from one that was accepted
  // without an event.
  HRESULT Arrive(uint16_t subtype, const Bytes& payload) {
    return service().Answer(subtype, payload, 0, nullptr);
  }
  // Answers a request the room has sent. The payload starts with a U16 code, where 0 means
  // success: U16(0) after an eject gives \"eject Carl ok\", while U16(5) gives \"eject Dave
  // 3/5/0\".
  HRESULT AnswerRequest(uint16_t requestSubtype, const Bytes& payload) {
    return service().Answer(kError, payload, requestSubtype, service().ContextOf(requestSubtype));
  }
  CComPtr<IIm> Message(const char16_t* text) {
    CComPtr<IIm> im;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_EQ(room->CreateMessage(text, u"en", &im), S_OK);
    return im;
  }

  // The doubles are declared before the smart pointers below. Members are destroyed in reverse
  // order, so the pointers let go of the manager and room while the doubles still exist.
  TChatService navigation;
  TChatSession session{u"Alice"};
  ZoltTest::TStandInRendezvous rendezvous;
  TRoomRequestor requestor;
  TRoomRecorder heard;
  CComPtr<IChatManager> manager;
  CComPtr<IChatRoom> room;
};

TEST_F(ChatRoom, DescriptionUpdates) {
  char16_t* text = nullptr;
  ASSERT_EQ(room->GetFullyQualifiedName(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"");
  // The caller owns the returned string, so it is freed before text is used for the next call.
  QuibFreeString(text);
  // The checks below tie the tags to values: 0xD3 is the name, 0xCA the creation time, 0xD2 the
  // occupant limit and 0xDA the second message length. 0x77 matches none of them and does not stop
  // the update from being read. 0xD1 is left out, so the earlier 512 must survive.
  const Bytes update = Cat({RoomId(4, "room-1", 0),
                            Description({Tlv(0xD6, Text("us-ascii")), Tlv(0xD3, Text("Lobby")),
                                         Tlv(0xD7, Text("de")), Tlv(0xCC, Text("about")),
                                         Tlv(0xCA, U32(1234)), Tlv(0xD2, U16(30)),
                                         Tlv(0xDA, U16(1024)), Tlv(0x77, U8(1))})});
  ASSERT_EQ(Arrive(kUpdate, update), S_OK);
  EXPECT_EQ(heard.events, std::vector<std::string>{"info"});
  ASSERT_EQ(room->GetFullyQualifiedName(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Lobby");
  QuibFreeString(text);
  int32_t max = 0, second = 0, occupants = 0, created = 0;
  EXPECT_EQ(room->GetMaxMessageLength(&max, &second), S_OK);
  EXPECT_EQ(max, 512);  // kept from the first description
  EXPECT_EQ(second, 1024);
  room->GetMaxOccupants(&occupants);
  room->GetCreationTime(&created);
  EXPECT_EQ(occupants, 30);
  EXPECT_EQ(created, 1234);
  // A short update changes nothing and tells nobody.
  EXPECT_EQ(Arrive(kUpdate, Cat({RoomId(4, "room-1", 0), U8(2), U16(1), U16(0xD3), U16(9)})),
            E_FAIL);
  // The refused update announced nine bytes for tag 0xD3 and ended there. The single event counted
  // here is the one from the full update above.
  EXPECT_EQ(heard.events.size(), 1u);
  EXPECT_EQ(room->GetName(nullptr), E_POINTER);
}

TEST_F(ChatRoom, SendingMessages) {
  CComPtr<IIm> im = Message(u"hello");
  ASSERT_EQ(room->SendMessage(im, nullptr), S_OK);
  // The payload begins with the message's own cookie, so the expected bytes take it from the
  // message and not from a constant.
  tagKemoCookie cookie;
  im->GetTolvCookie(&cookie);
  CComPtr<IBuffer> form;
  ASSERT_EQ(KemoDumpObject(im, 1, &form, nullptr), S_OK);
  int32_t size = 0;
  form->GetTotalBytes(&size);
  uint8_t* bytes = nullptr;
  form->SetPosition(0);
  form->GetPointer(size, &bytes);
  const Bytes imBytes(bytes, bytes + size);
  const Bytes head(cookie.bytes, cookie.bytes + 8);
  // A message to the whole room has an empty TLV 1 where a whisper has TLV 2 with a name. TLV 5
  // must equal the form KemoDumpObject gives for the same message.
  EXPECT_EQ(service().Last(kSend)->payload,
            Cat({head, U16(3), Tlv(1, {}), Tlv(6, {}), Tlv(5, imBytes)}));
  // A whisper names its recipient in UTF-8.
  ASSERT_EQ(room->SendWhisper(u"B\u00F6b", im, nullptr), S_OK);
  // U+00F6 becomes the two bytes C3 B6, so the three characters of the name fill four bytes.
  EXPECT_EQ(service().Last(kSend)->payload,
            Cat({head, U16(3), Tlv(2, {'B', 0xC3, 0xB6, 'b'}), Tlv(6, {}), Tlv(5, imBytes)}));

  // Three ways a message is turned away before anything reaches the service. Empty text gives
  // S_FALSE, which still counts as success under SUCCEEDED, so callers must compare with S_OK to
  // know that a message went out.
  struct Case {
    const char* what;
    const char16_t* text;
    ConnectionState state;
    HRESULT expected;
  } cases[] = {
      {"empty text", u"", ConnectionState_Online, S_FALSE},
      {"not in the room", u"hi", ConnectionState_Connected, E_FAIL},
      {"longer than the room allows", nullptr, ConnectionState_Online,
       static_cast<HRESULT>(0x80040201)},
  };
  // 600 characters against the fixture room's limit of 512. The table marks this case with a null
  // text, which is replaced by this string in the loop.
  const std::u16string longText(600, u'x');
  for (const Case& c : cases) {
    service().sent.clear();
    service().state = c.state;
    EXPECT_EQ(room->SendMessage(Message(c.text ? c.text : longText.c_str()), nullptr), c.expected)
        << c.what;
    EXPECT_TRUE(service().sent.empty()) << c.what;
  }
  service().state = ConnectionState_Online;
  EXPECT_EQ(room->SendMessage(nullptr, nullptr), E_POINTER);

  // Before the room is described nothing fits; without flag 0x10 no whisper goes.
  CComPtr<IChatRoom> bare = MakeRoom("room-2", {});
  // Online, so that the refusals below come from the bare description. A room that is merely
  // connected would also answer E_FAIL and hide the reason.
  session.roomServices[1]->state = ConnectionState_Online;
  EXPECT_EQ(bare->SendMessage(Message(u"hi"), nullptr), static_cast<HRESULT>(0x80040201));
  EXPECT_EQ(bare->SendWhisper(u"Bob", Message(u"hi"), nullptr), E_FAIL);
  EXPECT_TRUE(session.roomServices[1]->sent.empty());
}

TEST_F(ChatRoom, TypingIsSentOncePerState) {
  ASSERT_EQ(room->SetInputState(InputState_Typing), S_OK);
  // The room remembers the last state it sent and answers S_FALSE for a repeat, without sending a
  // second command.
  EXPECT_EQ(room->SetInputState(InputState_Typing), S_FALSE);
  // Typing events have no message behind them, so eight zero bytes stand where a message has its
  // cookie.
  EXPECT_EQ(service().Last(kTyping)->payload,
            Cat({Bytes(8, 0), U16(3), U16(1), Tlv(1, {}), Tlv(6, {})}));
  // Sending a message resets the remembered state. The next Typing therefore goes out again, which
  // makes the count of typing commands two and not one.
  ASSERT_EQ(room->SendMessage(Message(u"done"), nullptr), S_OK);
  EXPECT_EQ(room->SetInputState(InputState_Typing), S_OK);
  EXPECT_EQ(service().Count(kTyping), 2u);
  // A room without flag 0x40 takes no typing events.
  CComPtr<IChatRoom> quiet = MakeRoom("room-2", {Tlv(0xC9, U16(0x10))});
  EXPECT_EQ(quiet->SetInputState(InputState_Typing), S_FALSE);
  EXPECT_TRUE(session.roomServices[1]->sent.empty());
}

TEST_F(ChatRoom, OccupantsAndMessages) {
  ASSERT_EQ(Arrive(kJoined, Cat({Participant("Alice"), Participant("Bob B")})), S_OK);
  // Names are compared without regard to case or spaces, so \"bobb\" is \"Bob B\": the command
  // succeeds, but the count stays at two and no second joined event is raised.
  ASSERT_EQ(Arrive(kJoined, Participant("bobb")), S_OK);  // the same occupant
  int32_t count = 0;
  room->GetNumOccupants(&count);
  EXPECT_EQ(count, 2);
  // Leaving is reported for each name in the command, even for \"Nobody\", who was not in the
  // room. The count drops from two to one, for Bob alone.
  ASSERT_EQ(Arrive(kLeft, Cat({Participant("Bob B"), Participant("Nobody")})), S_OK);
  room->GetNumOccupants(&count);
  EXPECT_EQ(count, 1);
  // Ignoring uses the same name comparison, so \"Mal Lory\" silences \"mallory\". The spam below
  // is accepted with S_OK but appears nowhere in the expected events.
  room->Ignore(u"Mal Lory");
  ASSERT_EQ(Arrive(kMessage, Incoming(Participant("mallory"), ImForm("spam"), false)), S_OK);
  // Carl has not joined, so his message first makes him an occupant. That is why \"joined Carl\"
  // comes directly before his message in the list.
  ASSERT_EQ(Arrive(kMessage, Incoming(Participant("Carl"), ImForm("hi all"), false)), S_OK);
  ASSERT_EQ(Arrive(kMessage, Incoming(Participant("Alice"), ImForm("psst"), true)), S_OK);
  // With false as the second argument Dora's message is reported, but she is not added as an
  // occupant and raises no joined event.
  ASSERT_EQ(Arrive(kMessage, Incoming(Participant("Dora", false), ImForm("offline"), false)), S_OK);
  EXPECT_EQ(room->Unignore(u"mallory"), S_OK);
  EXPECT_EQ(room->Unignore(u"mallory"), S_FALSE);
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{"joined Alice", "joined Bob B", "left Bob B", "left Nobody",
                                      "joined Carl", "message Carl hi all", "whisper Alice psst",
                                      "message Dora offline"}));
  CComPtr<IStringList> list;
  ASSERT_EQ(room->GetOccupantList(&list), S_OK);
  list->GetCount(&count);
  // Alice and Carl are left: Bob went out, and neither Dora nor the ignored sender was added.
  EXPECT_EQ(count, 2);
}

TEST_F(ChatRoom, TypingClientErrorsOwnerAndPause) {
  const Bytes user = Cat({Name("Bob B"), U16(0), U16(0)});
  // State 2 is the one typing command here that reaches the listeners. State 3, and the event
  // without a sender TLV, are accepted with S_OK and reported to nobody.
  ASSERT_EQ(Arrive(kTyping, Cat({kChatRoomCookie, U16(3), U16(2), Tlv(3, user)})), S_OK);
  ASSERT_EQ(Arrive(kTyping, Cat({kChatRoomCookie, U16(3), U16(3), Tlv(3, user)})), S_OK);
  ASSERT_EQ(Arrive(kTyping, Cat({kChatRoomCookie, U16(3), U16(1)})), S_OK);  // no sender
  // The byte after the code 4 is surplus. The event still carries the name and the 4.
  ASSERT_EQ(Arrive(kClientError, Cat({kChatRoomCookie, U16(3), Name("Bob B"), U16(4), U8(9)})), S_OK);
  ASSERT_EQ(Arrive(kJoined, Cat({Participant("Alice"), Participant("Bob B")})), S_OK);
  ASSERT_EQ(Arrive(kOwner, Name("bobb")), S_OK);
  // The room acknowledges the pause by itself, within the call that delivers it. From then on
  // sending fails with E_FAIL, until kResume opens it again.
  ASSERT_EQ(Arrive(kPause, {}), S_OK);
  EXPECT_EQ(service().Count(kPauseAck), 1u);
  EXPECT_EQ(room->SendMessage(Message(u"wait"), nullptr), E_FAIL);
  ASSERT_EQ(Arrive(kResume, {}), S_OK);
  EXPECT_EQ(room->SendMessage(Message(u"go"), nullptr), S_OK);
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{"typing Bob B 2", "client error Bob B 4", "joined Alice",
                                      "joined Bob B", "paused", "resumed"}));
  EXPECT_EQ(Arrive(0x77, {}), E_NOTIMPL);
}

TEST_F(ChatRoom, CommandsThatDoNotReadChangeNothing) {
  // Each payload stops inside a field or before a required one: five of eight cookie bytes, a TLV
  // that announces 40 bytes and holds one, a typing event without its state, or a name of length 9
  // with two letters.
  struct Case {
    uint16_t subtype;
    Bytes payload;
  } cases[] = {
      {kMessage, Bytes(kChatRoomCookie.begin(), kChatRoomCookie.begin() + 5)},
      {kMessage, Cat({kChatRoomCookie, U16(3), U16(3), U16(40), U8(1)})},
      {kTyping, Cat({kChatRoomCookie, U16(3)})},
      {kClientError, Cat({kChatRoomCookie, U16(3), U8(9), Text("ab")})},
      {kOwner, U8(4)},
      {kUpdate, U16(4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Arrive(c.subtype, c.payload), E_FAIL) << c.subtype;
  }
  // Records that do not load end the list; the ones before them count.
  ASSERT_EQ(Arrive(kJoined, Cat({Participant("Alice"), U8(9), Text("Bo")})), S_OK);
  // Nothing else has been recorded, so this list also shows that the refused commands above raised
  // no events. The second record claims nine letters and has two, so reading stops after Alice.
  EXPECT_EQ(heard.events, std::vector<std::string>{"joined Alice"});
}

TEST_F(ChatRoom, StateChangesAndConnecting) {
  CComPtr<IServiceOwner> owner;
  room->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Disconnect, 1, &error);
  // The test calls the interface through which a service reports to its owner. A state change with
  // an error is recorded with that error's numbers, and one with a null error is recorded as ok.
  owner->OnStateChange(&service(), ConnectionState_Offline, error);
  owner->OnStateChange(&service(), ConnectionState_Online, nullptr);
  EXPECT_EQ(heard.events, (std::vector<std::string>{"state 0 2/3/0", "state 500 ok"}));
  EXPECT_EQ(owner->OnConnect(), S_OK);
  navigation.state = ConnectionState_Connected;
  // OnConnect depends on the navigation service: it succeeds while that is online and fails once
  // it is merely connected. The room's own service stays online throughout, so IsInRoom still
  // answers S_OK below.
  EXPECT_EQ(owner->OnConnect(), E_FAIL);
  EXPECT_EQ(room->IsInRoom(), S_OK);
  EXPECT_EQ(room->Leave(), S_OK);
  EXPECT_EQ(service().disconnects, 1);
  EXPECT_TRUE(service().reconnect);
}

TEST_F(ChatRoom, EjectThenInvite) {
  ASSERT_EQ(room->Eject(u"Carl", nullptr), S_OK);
  EXPECT_EQ(service().Last(kEject)->payload, Name("Carl"));
  // The successful answer is what marks Carl as ejected. Without it the invitation below would
  // have no reason to wait for an uneject.
  ASSERT_EQ(AnswerRequest(kEject, U16(0)), S_OK);
  // The ejected user's invitation waits for the uneject.
  ASSERT_EQ(room->Invite2(u"carl", u"come back", u"en", 1, nullptr, 30), S_OK);
  EXPECT_EQ(service().Last(kUneject)->payload, Name("carl"));
  EXPECT_TRUE(rendezvous.sent.empty());
  // The invitation for \"carl\" is already tracked although it has not been sent yet, so a second
  // one for the same name is refused.
  EXPECT_EQ(room->Invite2(u"Carl", u"again", u"en", 0, nullptr, 30),
            static_cast<HRESULT>(0x80040202));
  ASSERT_EQ(AnswerRequest(kUneject, U16(0)), S_OK);
  ASSERT_EQ(rendezvous.sent.size(), 1u);
  ZoltTest::TStandInProposal* sent = rendezvous.sent[0];
  EXPECT_EQ(sent->proposee, u"carl");
  EXPECT_EQ(sent->timeout, 30);
  EXPECT_EQ(sent->invitation, u"come back");
  EXPECT_FALSE(sent->secure);
  CComPtr<ITlvBlock> data;
  ASSERT_EQ(sent->GetServiceTlvBlock(&data), S_OK);
  EXPECT_EQ(data->IsTagPresent(10001), S_OK);
  EXPECT_EQ(data->IsTagPresent(10004), S_OK);
  EXPECT_EQ(data->IsTagPresent(10005), S_FALSE);
  // The invitation ends when the user joins.
  ASSERT_EQ(Arrive(kJoined, Participant("Carl")), S_OK);
  // Refused with the same code as before but for another reason: Carl is an occupant now.
  EXPECT_EQ(room->Invite2(u"Carl", u"", u"", 0, nullptr, 0), static_cast<HRESULT>(0x80040202));
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{"eject Carl ok", "invite carl ok", "joined Carl"}));
}

TEST_F(ChatRoom, EjectAndUnejectFailures) {
  CComPtr<IServiceOwner> owner;
  room->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  room->Eject(u"Dave", nullptr);
  ASSERT_EQ(AnswerRequest(kEject, Cat({U16(5)})), S_OK);
  room->Eject(u"Erin", nullptr);
  // A request can also end without an answer. The timeout is reported as 7/3/0, where a refusal by
  // the server has category 3 and the server's code.
  owner->OnTimeout(&service(), kEject, service().ContextOf(kEject));
  room->Eject(u"Fay", nullptr);
  AnswerRequest(kEject, U16(0));
  ASSERT_EQ(room->Invite2(u"Fay", u"", u"", 0, nullptr, 0), S_OK);
  // When the uneject fails, the waiting invitation is dropped unsent. The listeners hear it as the
  // failure of the invitation, with the uneject's code 2.
  ASSERT_EQ(AnswerRequest(kUneject, U16(2)), S_OK);
  EXPECT_TRUE(rendezvous.sent.empty());
  EXPECT_EQ(heard.events, (std::vector<std::string>{"eject Dave 3/5/0", "eject Erin 7/3/0",
                                                     "eject Fay ok", "invite Fay 3/2/0"}));
  // A caller-owned invitation hears the failed uneject itself.
  room->Eject(u"Gus", nullptr);
  AnswerRequest(kEject, U16(0));
  CComPtr<IProposal> proposal;
  ASSERT_EQ(room->Invite(u"Gus", u"", u"", 0, &proposal, 0), S_OK);
  AnswerRequest(kUneject, U16(2));
  EXPECT_EQ(static_cast<ZoltTest::TStandInProposal*>(proposal.Get())->errors, 1);
  // The four events above plus \"eject Gus ok\" make five. The failed uneject adds none, because
  // the proposal handed to the caller was told instead.
  EXPECT_EQ(heard.events.size(), 5u);
}

TEST_F(ChatRoom, TrackedInvitationsEnd) {
  ASSERT_EQ(room->Invite2(u"Hal", u"", u"", 0, nullptr, 0), S_OK);
  ASSERT_EQ(room->Invite2(u"Ida", u"", u"", 0, nullptr, 0), S_OK);
  ASSERT_EQ(room->Invite2(u"Jo", u"", u"", 0, nullptr, 0), S_OK);
  ASSERT_EQ(rendezvous.sent.size(), 3u);
  CComPtr<ZoltTest::TStandInProposal> hal(rendezvous.sent[0]);
  CComPtr<ZoltTest::TStandInProposal> ida(rendezvous.sent[1]);
  CComPtr<ZoltTest::TStandInProposal> jo(rendezvous.sent[2]);
  // The 7 given as the reason comes back as the last number of \"invite Hal 10/4/7\". The room
  // then clears itself as the proposal's owner.
  hal->OnProposalRejected(7, nullptr);
  // On a timeout the room itself cancels the proposal, with reason 2, and reports it.
  // CancelProposal below uses reason 1 and raises no event, since the caller asked for it.
  ida->owner->OnProposalTimeout(ida);
  EXPECT_EQ(ida->cancelReason, 2);
  EXPECT_EQ(hal->owner, nullptr);
  EXPECT_EQ(room->CancelProposal(u"jo"), S_OK);
  EXPECT_EQ(jo->cancelReason, 1);
  EXPECT_EQ(jo->owner, nullptr);
  // All three invitations have ended by now, so there is nothing left to cancel and the answer is
  // S_FALSE.
  EXPECT_EQ(room->CancelProposal(nullptr), S_FALSE);
  EXPECT_EQ(heard.events, (std::vector<std::string>{"invite Hal 10/4/7", "invite Ida 10/3/0"}));
  // An occupant is not invited; a caller-owned invitation is not the room's.
  Arrive(kJoined, Participant("Kim"));
  EXPECT_EQ(room->Invite2(u"kim", u"", u"", 0, nullptr, 0), static_cast<HRESULT>(0x80040202));
  CComPtr<IProposal> own;
  ASSERT_EQ(room->Invite(u"Lu", u"", u"", 2, &own, 0), S_OK);
  EXPECT_EQ(static_cast<ZoltTest::TStandInProposal*>(own.Get())->owner, nullptr);
  EXPECT_EQ(room->CancelProposal(u"Lu"), S_FALSE);
}

TEST_F(ChatRoom, MessageFailuresReachTheListeners) {
  CComPtr<IServiceOwner> owner;
  room->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  room->SendMessage(Message(u"one"), nullptr);
  ASSERT_EQ(AnswerRequest(kSend, Cat({U16(4)})), S_OK);
  room->SendMessage(Message(u"two"), nullptr);
  owner->OnTimeout(&service(), kSend, service().ContextOf(kSend));  // ignored
  // An answer to a send must bring back the context of its request. Without one it is refused with
  // E_UNEXPECTED and raises no event, so the failed first message is the single entry in the list.
  EXPECT_EQ(service().Answer(kError, U16(4), kSend, nullptr), E_UNEXPECTED);
  EXPECT_EQ(heard.events, std::vector<std::string>{"host error 3/4/0"});
}

}  // namespace
