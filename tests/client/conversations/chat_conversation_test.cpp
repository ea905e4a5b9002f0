// Chat conversations end to end on the PELAN servers: rooms made and joined through the
// exported API, messages both ways, ejection, queued invitations sent once the room is
// online (through the stand-in rendezvous channel), and a standard conversation that
// asks for a room and goes on as the chat once its peer joins.
#include <time.h>

#include <functional>
#include <string>

#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace ImTest {
namespace {

class ChatConversationTest : public ImConversationFixture {
 protected:
  ChatConversationTest() { m_withChat = true; }
  void SetUp() override {
    ImConversationFixture::SetUp();
    ASSERT_EQ(m_rendezvous.Register(), S_OK);
  }
  // The servers' clock runs skew seconds from the local one: the own records'
  // online-since time (which the host time counts from) and the creation times of rooms
  // made roomAge seconds ago follow it.
  void SetServerClock(int32_t skew, int32_t roomAge) {
    PelanTest::Bytes own;
    PelanTest::PutTlvU16(own, 0x0001, 0x0010);  // online
    PelanTest::PutU16(own, 0x0003);              // online since, by the servers' clock
    PelanTest::PutU16(own, 4);
    PelanTest::PutU32(own, static_cast<uint32_t>(time(nullptr) + skew));
    PelanTest::PutU16(own, 0x000F);  // signed on 0 seconds ago
    PelanTest::PutU16(own, 4);
    PelanTest::PutU32(own, 0);
    m_servers.m_host.SetSelfTlvs(3, own);
    m_chat->SetRoomAge(roomAge - skew);
  }
  // Alice, in a conversation with Bob, asks for a room; true when the invitation
  // continued his conversation (it waits at 50), false when it came as a new one.
  bool InvitationContinuesTheConversation() {
    PutPermission(m_bob, u"rollover", u"2");
    PutPermission(m_bob, u"chat", u"0");
    IQelImSession* alice = nullptr;
    IQelImSession* bob = nullptr;
    TalkToBob(alice, bob);
    if (!alice || !bob) return false;
    const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);
    EXPECT_EQ(alice->ProposeChange(QelImSessionType_Chat), S_OK);
    EXPECT_TRUE(QuibTest::RunUntil([&] {
      const std::vector<int32_t> states = States(m_bob, bob);
      return m_bob.Count(QelEvent_OnNewSecondarySession) > announced ||
             (!states.empty() && states.back() == 50);
    }));
    return m_bob.Count(QelEvent_OnNewSecondarySession) == announced;
  }
  void TearDown() override {
    for (IQelImSession*& chat : m_held) {
      if (chat) chat->Release();
      chat = nullptr;
    }
    m_rendezvous.sent.clear();
    m_rendezvous.received.clear();
    ImConversationFixture::TearDown();
    m_rendezvous.Unregister();
  }

  // The external states announced for one conversation, in order.
  static std::vector<int32_t> States(const SParty& party, IQelImSession* conversation) {
    std::vector<int32_t> states;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange))
      if (event->args[0].pdispVal == static_cast<IDispatch*>(conversation))
        states.push_back(event->args[1].lVal);
    return states;
  }
  bool WaitState(const SParty& party, IQelImSession* conversation, int32_t state) {
    return QuibTest::RunUntil([&] {
      const std::vector<int32_t> states = States(party, conversation);
      return !states.empty() && states.back() == state;
    });
  }
  // A chat of the party in the room, kept until the test ends, once online.
  IQelImSession* Enter(SParty& party, const char16_t* room) {
    IQelImSession* chat = nullptr;
    EXPECT_EQ(party.session->CreateChatSession(room, 4, 0, &chat), S_OK);
    if (!chat) return nullptr;
    m_held.push_back(chat);
    EXPECT_TRUE(WaitState(party, chat, 500)) << m_servers.m_main.FailureText();
    return chat;
  }
  // All signed on; Alice opens a standard conversation with Bob, whose conversation
  // has her first IM. Both are held until the test ends.
  void TalkToBob(IQelImSession*& alice, IQelImSession*& bob) {
    ASSERT_NO_FATAL_FAILURE(SignOnAll());
    alice = Open(m_alice, m_bob);
    ASSERT_NE(alice, nullptr);
    m_held.push_back(alice);
    ASSERT_EQ(Send(m_alice, alice, u"hi bob"), S_OK);
    ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
    bob = m_bob.NewestConversation();
    ASSERT_NE(bob, nullptr);
    m_held.push_back(bob);
  }
  static std::vector<std::u16string> Invitees(IQelImSession* chat) {
    std::vector<std::u16string> names;
    VARIANT value;
    DwemVarInit(&value);
    if (chat->get_Property(QelSecondarySessionProp_Invitees, &value) != S_OK) return names;
    if (value.vt == (VT_ARRAY | VT_VARIANT)) {
      for (uint32_t i = 0; i < value.parray->rgsabound[0].cElements; ++i) {
        VARIANT item;
        DwemVarInit(&item);
        int32_t index = static_cast<int32_t>(i);
        DwemSafeArrayGetElement(value.parray, &index, &item);
        names.push_back(item.vt == VT_BSTR ? std::u16string(item.bstrVal) : u"?");
        DwemVarClear(&item);
      }
    }
    DwemVarClear(&value);
    return names;
  }
  static std::u16string TextOf(IQelImSession* chat, int32_t id) {
    VARIANT value;
    DwemVarInit(&value);
    std::u16string text;
    if (chat->get_Property(id, &value) == S_OK && value.vt == VT_BSTR) text = value.bstrVal;
    DwemVarClear(&value);
    return text;
  }
  std::vector<std::u16string> ProposalsTo() const {
    std::vector<std::u16string> names;
    for (const auto& sent : m_rendezvous.sent) names.push_back(sent->proposee);
    return names;
  }

  ZoltTest::TStandInRendezvous m_rendezvous;
  std::vector<IQelImSession*> m_held;
};

TEST_F(ChatConversationTest, TwoAccountsInOneRoomTalkBothWaysAndOneEjectsTheOther) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(States(m_alice, alice), (std::vector<int32_t>{100, 500}));
  EXPECT_EQ(IntPropertyOf(alice, QelImSessionProp_SessionType), QelImSessionType_Chat);
  EXPECT_EQ(TextOf(alice, QelImSessionProp_ChatRoomName), u"Lounge");
  EXPECT_EQ(IntPropertyOf(alice, QelImSessionProp_ChatExchange), 4);

  // The same room name on a usual exchange gives the same conversation.
  IQelImSession* again = nullptr;
  EXPECT_EQ(m_alice.session->CreateChatSession(u"Lounge", 0, 0, &again), S_FALSE);
  EXPECT_EQ(again, alice);
  if (again) again->Release();

  const size_t aliceJoined = m_alice.Count(QelEvent_OnParticipantJoined);
  IQelImSession* bob = Enter(m_bob, u"Lounge");
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, aliceJoined + 1));

  const size_t aliceAcks = m_alice.Count(QelEvent_OnImSendResult);
  ASSERT_EQ(Send(m_alice, alice, u"hello room"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  EXPECT_EQ(PlainText(m_bob.Events(QelEvent_OnImReceived).back()->args[2].pdispVal),
            u"hello room");
  // Alice hears the room's echo of her message as its send result, not as an IM.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImSendResult, aliceAcks + 1));
  EXPECT_EQ(m_alice.Events(QelEvent_OnImSendResult).back()->args[3].lVal, 0);

  ASSERT_EQ(Send(m_bob, bob, u"hi alice"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  EXPECT_EQ(PlainText(m_alice.Events(QelEvent_OnImReceived).back()->args[2].pdispVal),
            u"hi alice");
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceived), 1u);

  // Typing goes through the room to the other occupant.
  Put(m_bob, u"qelos.privacy.discloseTypingStatus", u"1");
  ASSERT_EQ(bob->put_InputState(QelImInputState_Typing), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInputStateChange, 1));
  const QelTest::SEvent* typing = m_alice.Events(QelEvent_OnInputStateChange).back();
  EXPECT_EQ(typing->args[0].pdispVal, static_cast<IDispatch*>(alice));
  EXPECT_EQ(std::u16string(typing->args[1].bstrVal), u"Bob");
  EXPECT_EQ(typing->args[2].lVal, QelImInputState_Typing);

  // Bob is in the room: inviting him again, or oneself, is refused.
  int32_t id = -1;
  EXPECT_EQ(alice->Invite(u"Bob", nullptr, &id), QEL_E_ALREADY_EXISTS);
  EXPECT_EQ(alice->Invite(u"alice", nullptr, nullptr), QEL_E_ALREADY_EXISTS);

  int32_t ejectId = 0;
  ASSERT_EQ(alice->Eject(u"Bob", u"bye", &ejectId), S_OK);
  EXPECT_GT(ejectId, 0);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnEjectResult, 1));
  const QelTest::SEvent* ejected = m_alice.Events(QelEvent_OnEjectResult).back();
  EXPECT_EQ(std::u16string(ejected->args[2].bstrVal), u"Bob");
  EXPECT_EQ(ejected->args[3].lVal, ejectId);
  EXPECT_EQ(ejected->args[4].lVal, 0);
}

// Room events as the host sees them: a pause and a resume of the room, leaving it, and
// the room's connection signed off by the server.
TEST_F(ChatConversationTest, RoomEventsBecomeConversationStatesAndEvents) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  const size_t joined = m_alice.Count(QelEvent_OnParticipantJoined);
  IQelImSession* bob = Enter(m_bob, u"Lounge");
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, joined + 1));

  struct SStep {
    const char* what;
    std::function<bool()> act;
    int32_t state;
  };
  const SStep steps[] = {
      {"pause", [&] { return m_chat->Pause("Alice"); }, 600},
      {"resume", [&] { return m_chat->Resume("Alice"); }, 500},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_TRUE(WaitState(m_alice, alice, step.state));
  }

  // Bob ends his side: his conversation is offline and out of his session's list.
  ASSERT_EQ(bob->EndSession(), S_OK);
  EXPECT_EQ(States(m_bob, bob).back(), 0);
  EXPECT_EQ(TextOf(bob, QelImSessionProp_ChatRoomName), u"");
  VARIANT listed;
  DwemVarInit(&listed);
  ASSERT_EQ(m_bob.session->GetSecondarySessions(1, &listed), S_OK);
  EXPECT_EQ(listed.parray->rgsabound[0].cElements, 0u);
  DwemVarClear(&listed);

  // The server signs Alice's room connection off: the conversation goes offline.
  ASSERT_TRUE(m_chat->SignOffNewLogin("Alice"));
  EXPECT_TRUE(WaitState(m_alice, alice, 0));
  EXPECT_EQ(Send(m_alice, alice, u"too late"), QEL_E_INVALID_SESSION_STATE);
}

// Alice invites Bob from her room; Bob's session makes a conversation for the invitation,
// which waits for him (Ask), and joins once he accepts.
TEST_F(ChatConversationTest, AnInvitationIsAcceptedAndBothTalkInTheRoom) {
  PutPermission(m_bob, u"chat", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  int32_t id = 0;
  ASSERT_EQ(alice->Invite(u"Bob", u"come in", &id), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  EXPECT_EQ(States(m_bob, bob), (std::vector<int32_t>{50}));
  EXPECT_EQ(IntPropertyOf(bob, QelImSessionProp_ProposedSessionType), QelImSessionType_Chat);
  EXPECT_EQ(TextOf(bob, QelSecondarySessionProp_RemoteUserName), u"Alice");

  const size_t joined = m_alice.Count(QelEvent_OnParticipantJoined);
  ASSERT_EQ(bob->Accept(), S_OK);
  ASSERT_TRUE(WaitState(m_bob, bob, 500)) << m_servers.m_main.FailureText();
  EXPECT_EQ(States(m_bob, bob), (std::vector<int32_t>{50, 100, 500}));
  EXPECT_EQ(TextOf(bob, QelImSessionProp_ChatRoomName), u"Lounge");
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, joined + 1));
  // Bob joined: he is no longer among Alice's invitees.
  EXPECT_TRUE(Invitees(alice).empty());

  ASSERT_EQ(Send(m_bob, bob, u"thanks"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  EXPECT_EQ(PlainText(m_alice.Events(QelEvent_OnImReceived).back()->args[2].pdispVal),
            u"thanks");
  ASSERT_EQ(Send(m_alice, alice, u"welcome"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  EXPECT_EQ(PlainText(m_bob.Events(QelEvent_OnImReceived).back()->args[2].pdispVal), u"welcome");
}

// Received invitations under Bob's chat permissions and away state, one room each.
TEST_F(ChatConversationTest, ReceivedInvitationsFollowThePermissions) {
  struct SCase {
    const char16_t* room;
    const char16_t* permission;
    bool away;
    int32_t rejectReason;            // -1: not rejected
    std::vector<int32_t> bobStates;  // of the conversation announced; none when empty
  };
  const SCase cases[] = {
      {u"Denied", u"1", false, 1, {}},
      {u"Allowed", u"2", false, -1, {100, 500}},
      {u"Asked", u"0", false, -1, {50}},
      {u"Away", u"0", true, 5, {}},
  };
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  for (const SCase& test : cases) {
    SCOPED_TRACE(std::string(test.room, test.room + std::char_traits<char16_t>::length(test.room)));
    PutPermission(m_bob, u"chat", test.permission);
    if (test.away) {
      ASSERT_EQ(SetBstr(m_bob.session, QelSessionProp_AwayMessage, u"out"), S_OK);
    }
    const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);
    const size_t received = m_rendezvous.received.size();
    IQelImSession* alice = Enter(m_alice, test.room);
    ASSERT_NE(alice, nullptr);
    ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_rendezvous.received.size() > received; }));
    const auto& proposal = m_rendezvous.received.back();
    if (test.bobStates.empty()) {
      EXPECT_TRUE(QuibTest::RunUntil([&] { return proposal->rejectReason != -1; }));
      EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), announced);
    } else {
      ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, announced + 1));
      IQelImSession* bob = m_bob.NewestConversation();
      m_held.push_back(bob);
      EXPECT_TRUE(WaitState(m_bob, bob, test.bobStates.back()));
      EXPECT_EQ(States(m_bob, bob), test.bobStates);
    }
    EXPECT_EQ(proposal->rejectReason, test.rejectReason);
  }
}

// Bob has a conversation with Alice in which he never wrote; Alice's room invitation
// continues it: it moves into that conversation and waits for Bob although rollovers are
// allowed; once he accepts, both objects go on as the chat.
TEST_F(ChatConversationTest, ARolloverMovesIntoThePeersConversation) {
  PutPermission(m_bob, u"rollover", u"2");
  PutPermission(m_bob, u"chat", u"0");
  IQelImSession* alice = nullptr;
  IQelImSession* bob = nullptr;
  ASSERT_NO_FATAL_FAILURE(TalkToBob(alice, bob));
  const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);

  ASSERT_EQ(alice->ProposeChange(QelImSessionType_Chat), S_OK);
  ASSERT_TRUE(WaitState(m_bob, bob, 50)) << m_servers.m_main.FailureText();
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), announced);
  EXPECT_EQ(IntPropertyOf(bob, QelImSessionProp_ProposedSessionType), QelImSessionType_Chat);

  ASSERT_EQ(bob->Accept(), S_OK);
  ASSERT_TRUE(WaitState(m_bob, bob, 500));
  ASSERT_TRUE(WaitState(m_alice, alice, 500));
  EXPECT_EQ(IntPropertyOf(bob, QelImSessionProp_SessionType), QelImSessionType_Chat);
  EXPECT_EQ(IntPropertyOf(alice, QelImSessionProp_SessionType), QelImSessionType_Chat);
  const size_t received = m_alice.Count(QelEvent_OnImReceived);
  ASSERT_EQ(Send(m_bob, bob, u"in the room"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, received + 1));
  EXPECT_EQ(m_alice.Events(QelEvent_OnImReceived).back()->args[0].pdispVal,
            static_cast<IDispatch*>(alice));
}

// The same continuation for a room made more than 30 seconds ago is an ordinary
// invitation: a new conversation asks Bob, his conversation with Alice stays as it is.
TEST_F(ChatConversationTest, ARolloverForAnOldRoomIsAnOrdinaryInvitation) {
  PutPermission(m_bob, u"rollover", u"2");
  PutPermission(m_bob, u"chat", u"0");
  // A minute old: the servers' clock as the client reckons it starts at sign-on, so a
  // sign-on that takes a second would bring 31 s down to the 30 s that still continue.
  SetServerClock(0, 60);
  IQelImSession* alice = nullptr;
  IQelImSession* bob = nullptr;
  ASSERT_NO_FATAL_FAILURE(TalkToBob(alice, bob));
  const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);

  ASSERT_EQ(alice->ProposeChange(QelImSessionType_Chat), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, announced + 1));
  IQelImSession* invitation = m_bob.NewestConversation();
  ASSERT_NE(invitation, nullptr);
  m_held.push_back(invitation);
  EXPECT_NE(invitation, bob);
  EXPECT_TRUE(WaitState(m_bob, invitation, 50));
  EXPECT_EQ(States(m_bob, bob), (std::vector<int32_t>{500}));
}

// The 30-second rule reads the host's clock, not the local one: with the servers an hour
// behind, a room made just now continues the conversation; with them an hour ahead, a
// room made 31 seconds ago is an ordinary invitation.
TEST_F(ChatConversationTest, TheRolloverRuleReadsTheHostsClockBehind) {
  SetServerClock(-3600, 0);
  EXPECT_TRUE(InvitationContinuesTheConversation());
}

TEST_F(ChatConversationTest, TheRolloverRuleReadsTheHostsClockAhead) {
  // A minute old by the servers' clock, so a slow sign-on cannot bring it under 30 s.
  SetServerClock(3600, 60);
  EXPECT_FALSE(InvitationContinuesTheConversation());
}

// Bob is already on his way into the room when Alice's invitation to it arrives: his
// other conversation on the same room is busy joining, so the invitation is refused
// and nothing is announced.
TEST_F(ChatConversationTest, AnInvitationToARoomBeingJoinedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  IQelImSession* bob = nullptr;
  ASSERT_EQ(m_bob.session->CreateChatSession(u"Lounge", 4, 0, &bob), S_OK);
  m_held.push_back(bob);
  ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
  ASSERT_FALSE(m_rendezvous.received.empty());
  const auto& proposal = m_rendezvous.received.back();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return proposal->rejectReason != -1; }));
  EXPECT_EQ(proposal->accepts, 0);
  EXPECT_TRUE(WaitState(m_bob, bob, 500));
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u);
}

TEST_F(ChatConversationTest, InvitationsWaitUntilTheRoomIsOnline) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* chat = nullptr;
  ASSERT_EQ(m_alice.session->CreateChatSession(u"Planning", 4, 0, &chat), S_OK);
  m_held.push_back(chat);
  int32_t id = 0;
  ASSERT_EQ(chat->Invite(u"Stranger", u"join us", &id), S_OK);
  EXPECT_GT(id, 0);
  EXPECT_EQ(chat->Invite(u"Alice", nullptr, nullptr), QEL_E_ALREADY_EXISTS);
  EXPECT_EQ(Invitees(chat), (std::vector<std::u16string>{u"Stranger"}));
  EXPECT_TRUE(ProposalsTo().empty());

  ASSERT_TRUE(WaitState(m_alice, chat, 500));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !ProposalsTo().empty(); }));
  EXPECT_EQ(ProposalsTo(), (std::vector<std::u16string>{u"Stranger"}));
  EXPECT_EQ(m_rendezvous.sent[0]->invitation, u"join us");
  // Sent and not yet answered: still listed; inviting the same name again is refused.
  EXPECT_EQ(Invitees(chat), (std::vector<std::u16string>{u"Stranger"}));
  EXPECT_EQ(chat->Invite(u"stranger", nullptr, nullptr), QEL_E_ALREADY_EXISTS);

  // Withdrawing every invitation empties the list with one change event.
  auto invitee = [&] {
    size_t count = 0;
    for (const QelTest::SEvent* event : m_alice.Events(QelEvent_OnSecondarySessionChange))
      if (event->args[1].lVal == QelSecondarySessionProp_Invitees) ++count;
    return count;
  };
  const size_t before = invitee();
  EXPECT_EQ(chat->CancelProposal(u""), S_OK);
  EXPECT_EQ(invitee(), before + 1);
  EXPECT_TRUE(Invitees(chat).empty());
  EXPECT_EQ(chat->CancelProposal(u""), S_FALSE);
}

TEST_F(ChatConversationTest, AStandardConversationGoesOnAsTheChatWhenThePeerJoins) {
  for (const char16_t* key :
       {u"qelos.im.chat.permissions.buddies", u"qelos.im.chat.permissions.nonBuddies",
        u"qelos.im.rollover.permissions.buddies", u"qelos.im.rollover.permissions.nonBuddies"})
    Put(m_bob, key, u"0");
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  m_held.push_back(conversation);
  ASSERT_EQ(Send(m_alice, conversation, u"before the room"), S_OK);

  ASSERT_EQ(conversation->Invite(u"Stranger", nullptr, nullptr), S_OK);
  // The room is asked for (100), the peer invited once it is online (75).
  ASSERT_TRUE(WaitState(m_alice, conversation, 75)) << m_servers.m_main.FailureText();
  EXPECT_EQ(States(m_alice, conversation), (std::vector<int32_t>{500, 100, 75}));
  ASSERT_FALSE(ProposalsTo().empty());
  EXPECT_EQ(ProposalsTo()[0], u"Bob");

  // The invitation moves into Bob's conversation with Alice; once he accepts and comes
  // into the room, Alice's conversation is the chat and the queued invitation goes out.
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  ASSERT_TRUE(WaitState(m_bob, bob, 50)) << m_servers.m_main.FailureText();
  ASSERT_EQ(bob->Accept(), S_OK);
  ASSERT_TRUE(WaitState(m_bob, bob, 500)) << m_servers.m_main.FailureText();
  ASSERT_TRUE(WaitState(m_alice, conversation, 500));
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), QelImSessionType_Chat);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return ProposalsTo().size() == 2; }));
  EXPECT_EQ(ProposalsTo()[1], u"Stranger");

  const size_t received = m_bob.Count(QelEvent_OnImReceived);
  ASSERT_EQ(Send(m_alice, conversation, u"now in the room"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, received + 1));
  const QelTest::SEvent* last = m_bob.Events(QelEvent_OnImReceived).back();
  EXPECT_EQ(last->args[0].pdispVal, static_cast<IDispatch*>(bob));
  EXPECT_EQ(PlainText(last->args[2].pdispVal), u"now in the room");
}

// A room whose name was generated hides it (1003 and 1004 give "not found") on both
// sides of the invitation; a room named by the host shows it on both.
TEST_F(ChatConversationTest, AGeneratedRoomNameIsNotShown) {
  PutPermission(m_bob, u"chat", u"0");
  struct SCase {
    const char16_t* room;  // empty: a generated name
    bool hidden;
  };
  const SCase cases[] = {{u"", true}, {u"Lounge", false}};
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  for (const SCase& test : cases) {
    SCOPED_TRACE(test.hidden ? "generated" : "given");
    IQelImSession* alice = Enter(m_alice, test.room);
    ASSERT_NE(alice, nullptr);
    const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);
    ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
    ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, announced + 1));
    IQelImSession* bob = m_bob.NewestConversation();
    ASSERT_NE(bob, nullptr);
    m_held.push_back(bob);
    for (IQelImSession* side : {alice, bob}) {
      for (int32_t id : {QelImSessionProp_ChatRoomName, QelImSessionProp_ChatRoomFullName}) {
        VARIANT value;
        DwemVarInit(&value);
        const HRESULT hr = side->get_Property(id, &value);
        if (test.hidden) {
          EXPECT_EQ(hr, QEL_E_NOT_FOUND) << id;
        } else {
          EXPECT_EQ(hr, S_OK) << id;
          EXPECT_EQ(value.vt, VT_BSTR);
        }
        DwemVarClear(&value);
      }
    }
    if (!test.hidden) {
      EXPECT_EQ(TextOf(bob, QelImSessionProp_ChatRoomName), u"Lounge");
    }
    EXPECT_EQ(IntPropertyOf(alice, QelImSessionProp_ChatExchange), 4);
  }
}

// Bob is in the room already when an invitation to it arrives: it is accepted, and the
// conversation made for it is never announced and takes no room.
TEST_F(ChatConversationTest, AnInvitationToARoomAlreadyOnlineIsAccepted) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* bob = Enter(m_bob, u"Lounge");
  ASSERT_NE(bob, nullptr);
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  // Alice's invitation to Stranger carries the room; the same one reaches Bob.
  ASSERT_EQ(alice->Invite(u"Stranger", nullptr, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_rendezvous.sent.empty(); }));
  KVET::CComPtr<ZoltTest::TStandInProposal> replay(
      new ZoltTest::TStandInProposal(&m_rendezvous, RVID_Chat, u"Alice"));
  replay->proposee = u"Bob";
  ASSERT_EQ(m_rendezvous.sent.back()->data->Clone(&replay->data), S_OK);
  const size_t announced = m_bob.Count(QelEvent_OnNewSecondarySession);
  const std::vector<int32_t> states = States(m_bob, bob);
  m_rendezvous.Deliver(replay);
  const auto& received = m_rendezvous.received.back();
  ASSERT_EQ(received->proposee, u"Bob");
  ASSERT_TRUE(QuibTest::RunUntil([&] { return received->accepts > 0; }));
  QuibDispatchMessages(-1);
  EXPECT_EQ(received->accepts, 1);
  EXPECT_EQ(received->rejectReason, -1);
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), announced);
  EXPECT_EQ(States(m_bob, bob), states);
  VARIANT listed;
  DwemVarInit(&listed);
  ASSERT_EQ(m_bob.session->GetSecondarySessions(1, &listed), S_OK);
  EXPECT_EQ(listed.parray->rgsabound[0].cElements, 1u);
  DwemVarClear(&listed);
}

// An invitation queued before the room is online, for a peer whose known capabilities
// lack chat, is not sent: 506 reports it once the queue is sent.
TEST_F(ChatConversationTest, AQueuedInvitationOfAPeerWithoutChatFailsWhenSent) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  QELOS::TQelUser* stranger = nullptr;
  ASSERT_TRUE(SUCCEEDED(static_cast<QELOS::TQelSession*>(m_alice.session)
                            ->CreateUser(u"Stranger", true, &stranger)));
  IUuidSet* set = nullptr;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
            S_OK);
  set->AddUuid(RVID_DirectIm);
  EXPECT_EQ(stranger->Record()->SetCapabilities(set), S_OK);
  set->Release();

  IQelImSession* chat = nullptr;
  ASSERT_EQ(m_alice.session->CreateChatSession(u"Planning", 4, 0, &chat), S_OK);
  m_held.push_back(chat);
  int32_t id = 0;
  ASSERT_EQ(chat->Invite(u"Stranger", nullptr, &id), S_OK);
  ASSERT_TRUE(WaitState(m_alice, chat, 500));
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInviteResult, 1));
  const QelTest::SEvent* result = m_alice.Events(QelEvent_OnInviteResult).back();
  EXPECT_EQ(std::u16string(result->args[2].bstrVal), u"Stranger");
  EXPECT_EQ(result->args[3].lVal, id);
  EXPECT_EQ(result->args[4].lVal, QEL_E_NOT_SUPPORTED_BY_PEER);
  EXPECT_TRUE(ProposalsTo().empty());
  EXPECT_TRUE(Invitees(chat).empty());
  stranger->Release();
}

// A chat that ends before its room is online reports its queued invitations failed.
TEST_F(ChatConversationTest, QueuedInvitationsFailWhenTheChatEnds) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* chat = nullptr;
  ASSERT_EQ(m_alice.session->CreateChatSession(u"Planning", 4, 0, &chat), S_OK);
  m_held.push_back(chat);
  int32_t id = 0;
  ASSERT_EQ(chat->Invite(u"Stranger", nullptr, &id), S_OK);
  ASSERT_EQ(chat->EndSession(), S_OK);
  auto results = m_alice.Events(QelEvent_OnInviteResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::u16string(results[0]->args[2].bstrVal), u"Stranger");
  EXPECT_EQ(results[0]->args[3].lVal, id);
  EXPECT_EQ(results[0]->args[4].lVal, E_FAIL);
  EXPECT_TRUE(Invitees(chat).empty());
  QuibDispatchMessages(-1);
  EXPECT_TRUE(ProposalsTo().empty());
}

// Departures reported by the room: one listed (504 with the participant) and one
// never listed (504 with none).
TEST_F(ChatConversationTest, ADepartureIsReportedWithTheParticipantOrNone) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  const size_t joined = m_alice.Count(QelEvent_OnParticipantJoined);
  ASSERT_NE(Enter(m_bob, u"Lounge"), nullptr);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, joined + 1));
  struct SCase {
    const char* leaver;
    const char16_t* participant;  // null: none
  };
  const SCase cases[] = {{"Nobody", nullptr}, {"Bob", u"Bob"}};
  for (const SCase& test : cases) {
    SCOPED_TRACE(test.leaver);
    const size_t left = m_alice.Count(QelEvent_OnParticipantLeft);
    ASSERT_TRUE(m_chat->Depart("Alice", test.leaver));
    ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, left + 1));
    const QelTest::SEvent* event = m_alice.Events(QelEvent_OnParticipantLeft).back();
    EXPECT_EQ(event->args[0].pdispVal, static_cast<IDispatch*>(alice));
    EXPECT_EQ(event->args[2].lVal, 0);
    if (!test.participant) {
      EXPECT_EQ(event->args[1].pdispVal, nullptr);
      continue;
    }
    ASSERT_NE(event->args[1].pdispVal, nullptr);
    IQelParticipant* participant = nullptr;
    ASSERT_EQ(event->args[1].pdispVal->QueryInterface(IID_IQelParticipant,
                                                      reinterpret_cast<void**>(&participant)),
              S_OK);
    BSTR name = nullptr;
    EXPECT_EQ(participant->get_Name(&name), S_OK);
    EXPECT_EQ(TakeText(name), test.participant);
    participant->Release();
  }
}

// The room of a received invitation cannot be had: the conversation is announced (500)
// and goes to 0 with the server's error mapped.
TEST_F(ChatConversationTest, AFailedRoomRequestEndsTheInvitation) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Enter(m_alice, u"Lounge");
  ASSERT_NE(alice, nullptr);
  m_chat->SetRoomInfoError(16);
  ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  ASSERT_TRUE(WaitState(m_bob, bob, 0));
  auto changes = m_bob.Events(QelEvent_OnSecondarySessionStateChange);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->args[1].lVal, 0);
  EXPECT_EQ(changes[0]->args[2].lVal, QEL_E_BLOCKED);
  EXPECT_EQ(TextOf(bob, QelImSessionProp_ChatRoomName), u"");
}

}  // namespace
}  // namespace ImTest
