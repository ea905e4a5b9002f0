// Two core sessions signed on to the PELAN test server meet in a chat room: Alice creates
// it on exchange 4 and joins over a room connection of its own, invites Bob through the
// rendezvous channel and the server, Bob joins through the invitation; messages, whispers,
// typing, ejection before an invitation, pause, an eject that times out under the
// manual timer and a sign-off of the new-login code. The gateway's configuration
// arrives at start-up.
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/signon_ticket.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/component_doubles.h"
#include "tests/support/pelan_chat_service.h"
#include "tests/support/pelan_tolv_service.h"

namespace {

using KVET::CComPtr;
using ChatTest::TRoomRecorder;
using ChatTest::TRoomRequestor;

// Keeps the invitations a rendezvous channel hears.
class TInvitations
    : public ZoltTest::TStackUnknown<IRendezvousChannelListener, &IID_IRendezvousChannelListener> {
 public:
  // The smart pointer keeps the proposal usable after the callback returns; MeetInTheRoom later
  // hands it to RequestProposedRoom.
  HRESULT OnProposalReceived(IRendezvousChannel*, IUser*, IProposal* proposal) override {
    received.push_back(CComPtr<IProposal>(proposal));
    return S_OK;
  }
  std::vector<CComPtr<IProposal>> received;
};

// Everything one account needs for a whole test. The recorder, invitations and heard objects are
// given to the core as plain pointers, so they have to be unregistered before this struct goes
// away, which TearDown does.
struct SParty {
  CComPtr<ISession> session;
  SessionTest::TManualAuthorizer authorizer;
  SessionTest::TSessionRecorder recorder;
  CComPtr<IChatManager> chat;
  CComPtr<IRendezvousChannel> rendezvous;
  TInvitations invitations;
  TRoomRequestor requestor;
  TRoomRecorder heard;
  CComPtr<IChatRoom> room;
};

class ChatEndToEnd : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // Made before any session exists and reset only after the server has stopped, so the timers
    // the sessions start are under the test's control throughout.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_server);
    m_host->SetGroups({1, 4, 0x0D});
    m_host->SetCookie(SessionTest::kCookie);
    // Number 0 belongs to Alice and 1 to Bob in all three services, and MeetInTheRoom signs them
    // on in that order. ProposalRecipients also uses 0 to pick Alice's commands.
    m_host->SetSelfName(0, "Alice");
    m_host->SetSelfName(1, "Bob B");
    m_tolv = std::make_unique<PelanTest::TPelanTolvService>(m_server);
    m_tolv->SetAccount(0, "Alice");
    m_tolv->SetAccount(1, "Bob B");
    m_chat = std::make_unique<PelanTest::TPelanChatService>(m_server, *m_host);
    m_chat->SetAccount(0, "Alice");
    m_chat->SetAccount(1, "Bob B");
    // The script is taken from the host after its groups are set. A test that changes the groups
    // has to set the script again.
    m_server.SetDefaultScript(m_host->SignOnScript());
  }
  void TearDown() override {
    for (SParty* party : {&m_alice, &m_bob}) {
      // Room and channel may be null here, when a test stopped early or, as in the gateway test,
      // never joined a room or signed Bob on.
      if (party->room) {
        CComPtr<IListenable> listenable;
        party->room->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->heard);
      }
      if (party->rendezvous) {
        CComPtr<IListenable> listenable;
        party->rendezvous->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->invitations);
      }
      party->room.Release();
      party->requestor.rooms.clear();
      party->invitations.received.clear();
      party->rendezvous.Release();
      party->chat.Release();
    }
    // A second loop, so that both parties have dropped their rooms, proposals and managers before
    // either session is signed off and released.
    for (SParty* party : {&m_alice, &m_bob}) {
      SessionTest::SignOffAndRelease(party->session, party->recorder, party->authorizer);
    }
    QuibDispatchMessages(-1);
    // Read after the last messages are dispatched and before the server stops, so any failure the
    // server noted, even during sign-off, fails the test.
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  // Signs on and gets the chat manager from group 0x0D and the rendezvous channel, channel 2 of
  // group 4. The invitation listener is registered at once, before the other party can invite.
  void SignOn(SParty& party) {
    SessionTest::SignOnByHand(party.session, party.recorder, party.authorizer, m_server);
    if (HasFatalFailure()) return;
    ASSERT_EQ(party.session->GetManager(0x0D, nullptr, IID_IChatManager,
                                        reinterpret_cast<void**>(&party.chat)),
              S_OK);
    CComPtr<ITolvManager> tolv;
    ASSERT_EQ(party.session->GetManager(4, nullptr, IID_ITolvManager, reinterpret_cast<void**>(&tolv)),
              S_OK);
    ASSERT_EQ(tolv->GetChannel(2, IID_IRendezvousChannel,
                               reinterpret_cast<void**>(&party.rendezvous)),
              S_OK);
    CComPtr<IListenable> channelListeners;
    party.rendezvous->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&channelListeners));
    ASSERT_EQ(channelListeners->RegisterListener(GUID_NULL, &party.invitations), S_OK);
  }
  // Keeps the party's first room and listens to it.
  void Listen(SParty& party) {
    // Needs a room answer to have arrived already. Alice has two entries by then, but both are the
    // same room.
    party.room = party.requestor.rooms[0];
    CComPtr<IListenable> listenable;
    party.room->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &party.heard), S_OK);
  }
  // Searches all events since Listen, so an event that was heard earlier makes it return at once.
  // It shows neither order nor how often something happened.
  bool Heard(SParty& party, const std::string& event) {
    return QuibTest::RunUntil([&] {
      for (const std::string& e : party.heard.events) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // The recipients of Alice's channel-2 messages (proposals, cancels, accepts), in order.
  std::vector<std::string> ProposalRecipients() {
    std::vector<std::string> names;
    for (const PelanTest::SKemo& kemo : m_tolv->Commands(0)) {
      const PelanTest::Bytes& b = kemo.body;
      // The size test stands first because the channel number is read from bytes 8 and 9 and the
      // name length from byte 10. For "Carl" the length is 4, the name fills bytes 11 to 14, and a
      // body shorter than 15 bytes is skipped.
      if (kemo.type != 6 || b.size() < 11 || (b[8] << 8 | b[9]) != 2 || b.size() < 11u + b[10]) {
        continue;
      }
      names.emplace_back(b.begin() + 11, b.begin() + 11 + b[10]);
    }
    return names;
  }
  size_t Sent(const std::string& account, uint16_t type) {
    size_t n = 0;
    // Adds one for each command whose type matches, and looks only at the chat room group, so
    // commands to other groups with the same type number are not counted.
    for (const auto& kemo : m_chat->Commands(account, PelanTest::kChatRoomGroup)) n += kemo.type == type;
    return n;
  }
  // Both parties in Alice's room.
  void MeetInTheRoom() {
    SignOn(m_alice);
    SignOn(m_bob);
    ASSERT_EQ(m_alice.chat->RequestPrivateRoom(&m_alice.requestor, u"Lobby", u"en", nullptr), S_OK);
    // The same room is asked for twice on purpose: both requests must be answered, and with the
    // same object.
    ASSERT_EQ(m_alice.chat->RequestPrivateRoom(&m_alice.requestor, u"Lobby", u"en", nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.requestor.rooms.size() == 2; }));
    EXPECT_EQ(m_alice.requestor.rooms[0].Get(), m_alice.requestor.rooms[1].Get());
    Listen(m_alice);
    ASSERT_EQ(m_alice.room->Join(), S_OK);
    ASSERT_TRUE(Heard(m_alice, "state 500 ok"))
        << m_server.FailureText() << testing::PrintToString(m_alice.heard.events);
    ASSERT_TRUE(Heard(m_alice, "joined Alice"));
    ASSERT_EQ(m_alice.room->Invite2(u"Bob B", u"come in", u"en", 0, nullptr, 0), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.invitations.received.size() == 1; }));
    // Bob gets his room from the proposal he received, not by name, so the invitation must have
    // arrived before this call.
    ASSERT_EQ(m_bob.chat->RequestProposedRoom(&m_bob.requestor, m_bob.invitations.received[0],
                                              nullptr),
              S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.requestor.rooms.size() == 1; }));
    Listen(m_bob);
    ASSERT_EQ(m_bob.room->Join(), S_OK);
    ASSERT_TRUE(Heard(m_bob, "state 500 ok"));
    // Both of Alice's events are awaited so that the join and the invitation's answer are finished
    // before a test goes on with its own steps.
    ASSERT_TRUE(Heard(m_alice, "joined Bob B"));
    ASSERT_TRUE(Heard(m_alice, "invite Bob B ok"));
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
  std::unique_ptr<PelanTest::TPelanTolvService> m_tolv;
  std::unique_ptr<PelanTest::TPelanChatService> m_chat;
  SParty m_alice;
  SParty m_bob;
};

TEST_F(ChatEndToEnd, TwoAccountsTalkInARoom) {
  MeetInTheRoom();
  int32_t count = 0;
  m_alice.room->GetNumOccupants(&count);
  // The count includes Alice herself.
  EXPECT_EQ(count, 2);
  CComPtr<IIm> im;
  ASSERT_EQ(m_alice.room->CreateMessage(u"hello all", u"en", &im), S_OK);
  ASSERT_EQ(m_alice.room->SendMessage(im, nullptr), S_OK);
  EXPECT_TRUE(Heard(m_bob, "message Alice hello all"));
  // The sender hears her own message as well, unlike a whisper, which the last check of this test
  // covers.
  EXPECT_TRUE(Heard(m_alice, "message Alice hello all"));
  // A whisper reaches only the one named.
  CComPtr<IIm> whisper;
  m_bob.room->CreateMessage(u"psst", u"en", &whisper);
  ASSERT_EQ(m_bob.room->SendWhisper(u"Alice", whisper, nullptr), S_OK);
  EXPECT_TRUE(Heard(m_alice, "whisper Bob B psst"));
  // Typing once per state; an empty text sends nothing.
  ASSERT_EQ(m_bob.room->SetInputState(InputState_Typing), S_OK);
  EXPECT_EQ(m_bob.room->SetInputState(InputState_Typing), S_FALSE);
  // The 1 is the number of InputState_Typing as the recorder prints it.
  EXPECT_TRUE(Heard(m_alice, "typing Bob B 1"));
  CComPtr<IIm> empty;
  m_bob.room->CreateMessage(u"", u"en", &empty);
  // Taken just before the empty message, so the comparison does not depend on what Bob has sent
  // earlier in the test.
  const size_t before = Sent("Bob B", 0x05);
  EXPECT_EQ(m_bob.room->SendMessage(empty, nullptr), S_FALSE);
  EXPECT_EQ(Sent("Bob B", 0x05), before);
  // Done last, when Alice has already received the whisper and the typing notice sent after it, so
  // an echo to Bob has had time to arrive.
  for (const std::string& e : m_bob.heard.events) EXPECT_NE(e, "whisper Bob B psst");
}

TEST_F(ChatEndToEnd, EjectInvitePauseAndTimeOut) {
  MeetInTheRoom();
  // Eject, then invite: the uneject goes first, the proposal after its success.
  ASSERT_EQ(m_alice.room->Eject(u"Carl", nullptr), S_OK);
  ASSERT_TRUE(Heard(m_alice, "eject Carl ok"));
  // Bob's invitation is already in the list, so the checks below compare with this number and not
  // with zero.
  const size_t proposals = ProposalRecipients().size();
  ASSERT_EQ(m_alice.room->Invite2(u"Carl", u"", u"", 0, nullptr, 0), S_OK);
  // Checked straight after the call, with no messages dispatched in between: the proposal has to
  // wait for the answer to the uneject.
  EXPECT_EQ(ProposalRecipients().size(), proposals);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return ProposalRecipients().size() == proposals + 1; }));
  EXPECT_EQ(ProposalRecipients().back(), "Carl");
  // Type 0x25 is the uneject, sent once for Carl. Type 0x24, counted further down, is the eject.
  EXPECT_EQ(Sent("Alice", 0x25), 1u);
  // Pause refuses messages until the resume.
  ASSERT_TRUE(m_chat->Pause("Alice"));
  ASSERT_TRUE(Heard(m_alice, "paused"));
  CComPtr<IIm> im;
  m_alice.room->CreateMessage(u"wait", u"en", &im);
  EXPECT_EQ(m_alice.room->SendMessage(im, nullptr), E_FAIL);
  // Alice's side answers the pause with one 0x0B command; waiting for it keeps the resume from
  // overtaking it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Sent("Alice", 0x0B) == 1; }));
  ASSERT_TRUE(m_chat->Resume("Alice"));
  ASSERT_TRUE(Heard(m_alice, "resumed"));
  // An eject the server leaves unanswered times out.
  m_chat->SetEjectCode(0xFFFF);
  ASSERT_EQ(m_alice.room->Eject(u"Dan", nullptr), S_OK);
  // The second eject, after Carl's, must have gone out before the clock moves. Otherwise the jump
  // could pass before there is a request to time out.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Sent("Alice", 0x24) == 2; }));
  m_timers->Advance(200000);
  // ErrorText gives category, code and subcode, so the unanswered request ends as category 7, code
  // 3, subcode 0, reported under Dan's name.
  EXPECT_TRUE(Heard(m_alice, "eject Dan 7/3/0"));
  // A sign-off of the new-login code reaches the room's listeners as an ejection.
  ASSERT_TRUE(m_chat->SignOffNewLogin("Bob B"));
  EXPECT_TRUE(QuibTest::RunUntil([&] {
    for (const std::string& e : m_bob.heard.events) {
      // Heard needs the exact text, but the state number is left open here, so only the start of
      // the line and the error 2/3/0 at its end are compared.
      if (e.starts_with("state ") && e.ends_with(" 2/3/0")) return true;
    }
    return false;
  })) << testing::PrintToString(m_bob.heard.events);
}

}  // namespace

namespace {

TEST_F(ChatEndToEnd, GatewayConfigurationAtStartUp) {
  // The gateway's answer: no certificate, a disclaimer (kind 2, value 9) holding an IM.
  PelanTest::Bytes im, items, disclaimer, answer;
  // Built from the inside out: the two text TLVs take 12 + 7 = 19 bytes, the item list adds a
  // count and a TLV header for 25, the disclaimer puts kind and value before it for 31, and the
  // outer TLV makes 35. Each part must be complete before it is wrapped, since the length is taken
  // from its size.
  PelanTest::PutTlv(im, 2, {'u', 's', '-', 'a', 's', 'c', 'i', 'i'});
  PelanTest::PutTlv(im, 1, {'o', 'k', '?'});
  PelanTest::PutU16(items, 1);
  PelanTest::PutTlv(items, 1, im);
  PelanTest::PutU16(disclaimer, 2);
  PelanTest::PutU32(disclaimer, 9);
  PelanTest::PutBytes(disclaimer, items);
  PelanTest::PutTlv(answer, 2, disclaimer);
  m_chat->SetGatewayAnswer(answer);
  // SetUp's list has no group 0x16, so the groups are replaced and the script set again. Both, and
  // the answer above, have to be in place before the sign-on, because the configuration is asked
  // for during start-up.
  m_host->SetGroups({1, 4, 0x0D, 0x16});
  m_server.SetDefaultScript(m_host->SignOnScript());
  SignOn(m_alice);
  CComPtr<IGatewayManager> gateway;
  ASSERT_EQ(m_alice.session->GetManager(0x16, nullptr, IID_IGatewayManager,
                                        reinterpret_cast<void**>(&gateway)),
            S_OK);
  CComPtr<IIm> message;
  int32_t kind = 0, value = 0;
  // No wait is needed: the configuration has already been received when SignOn returns.
  ASSERT_EQ(gateway->GetDisclaimerMessage(&message, &kind, &value), S_OK);
  EXPECT_EQ(ChatTest::TextOf(message), "ok?");
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(value, 9);
  CComPtr<IX509Certificate> certificate;
  // The answer holds only the disclaimer TLV, so there is no certificate to give and the call
  // fails, while the disclaimer stays available.
  EXPECT_EQ(gateway->GetCertificate(&certificate), E_FAIL);
  // One configuration request, sent at start-up.
  EXPECT_EQ(m_chat->Commands("Alice", PelanTest::kGatewayGroup).size(), 1u);
}

}  // namespace
