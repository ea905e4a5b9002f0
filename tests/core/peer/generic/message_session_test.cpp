// Message sessions between three users of the message switch: Alice hosts (her own
// user joins in-process), Bob and Carol join by invitation over raw rendezvous
// sessions. Membership, relaying (public, private, to an unknown name), the host's
// refusals, ejects, cancelled and failed invitations and the shutdown.
#include "tests/core/peer/generic/message_session_test.h"

namespace PeerTest {
namespace {

// The tests call the sessions directly, run the message loop until an owner has recorded the
// expected line, and then compare the records. The fixture helpers use ASSERT, which leaves only
// the helper, so each test checks HasFatalFailure before it goes on. A request that returns S_OK
// has only been sent; whether the host granted it arrives later as a reply line.
class MessageSessionTest : public MessageSessionFixture {};

TEST_F(MessageSessionTest, HostJoinsItsOwnSessionFromTheLoop) {
  IMessageSession* made = nullptr;
  ASSERT_EQ(m_alice.agent->CreateMessageSession(kService, u"", 0, &made), S_OK);
  m_alice.session.Attach(made);
  // The pointer handed out has to answer a query for IMessageSession too.
  KVET::CComQIPtr<IMessageSession, &IID_IMessageSession> same(made);
  EXPECT_TRUE(same);
  m_alice.session->SetOwner(&m_alice.owner);
  EXPECT_EQ(Occupants(m_alice.session), 0);
  // Creation alone reports nothing. An owner set after CreateMessageSession but before the loop
  // runs therefore still gets the first state.
  EXPECT_TRUE(m_alice.owner.events.empty()) << "nothing before the loop runs";
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("state 500"); }));
  EXPECT_EQ(m_alice.owner.With("state"), (std::vector<std::string>{"state 100", "state 500"}));
  EXPECT_EQ(Occupants(m_alice.session), 1);
  // The host's join stays within the process: the switch has carried no message.
  EXPECT_EQ(m_switch->Messages().size(), 0u) << "no traffic";
  EXPECT_EQ(m_alice.session->IsSecure(), S_FALSE);
  char16_t* name = nullptr;
  EXPECT_EQ(m_alice.session->GetName(&name), E_NOTIMPL);
  EXPECT_EQ(m_alice.session->GetName(nullptr), E_POINTER);
  // Accept and Reject answer an invitation, and the host's own session did not come from one.
  EXPECT_EQ(m_alice.session->Accept(), E_UNEXPECTED);
  EXPECT_EQ(m_alice.session->Reject(1), E_UNEXPECTED);
}

// The two security settings differ in outcome: a session that must be secure is refused, while one
// that should be secure if possible is made all the same.
TEST_F(MessageSessionTest, SecureSessionsAreNotOffered) {
  IMessageSession* made = nullptr;
  EXPECT_EQ(m_alice.agent->CreateMessageSession(kService, u"", RendezvousSecurity_Required, &made),
            E_NOTIMPL);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(m_alice.agent->CreateMessageSession(kService, u"", RendezvousSecurity_IfPossible,
                                                &made),
            S_OK);
  // Attached only so that the reference is released at the end of the test.
  MessageSessionPtr session;
  session.Attach(made);
  EXPECT_EQ(m_alice.agent->CreateMessageSession(kService, u"", 0, nullptr), E_POINTER);
  EXPECT_EQ(m_alice.agent->ReceiveProposalMS(nullptr, &made), E_UNEXPECTED);
}

TEST_F(MessageSessionTest, MembershipAcrossThreeUsers) {
  AllThree();
  if (HasFatalFailure()) return;
  // The order is fixed because AllThree lets Bob finish joining before it invites Carol. The host
  // gets no line for its own user.
  EXPECT_EQ(m_alice.owner.With("joined"), (std::vector<std::string>{"joined Bob", "joined Carol"}));
  EXPECT_EQ(m_bob.owner.With("joined"), (std::vector<std::string>{"joined Carol"}))
      << "those present when Bob joined are listed without reports";
  EXPECT_EQ(m_bob.owner.With("state"),
            (std::vector<std::string>{"state 100", "state 500"}))
      << "the owner came after state 50";
  for (SMsParty* party : {&m_alice, &m_bob, &m_carol}) EXPECT_EQ(Occupants(party->session), 3);
  EXPECT_EQ(m_bob.session->Invite(u"Carol", u"", u"", nullptr, nullptr), E_FAIL)
      << "only the host invites";
  EXPECT_EQ(m_bob.session->CancelProposal(u"Carol"), E_FAIL);
  // The participant is found although the name is written in lower case. This refusal comes
  // straight from the call, unlike the one for an invitation still pending, which arrives as a
  // reply.
  EXPECT_EQ(m_alice.session->Invite(u"carol", u"", u"", nullptr, nullptr),
            MS_E_ALREADY_PARTICIPANT);
}

TEST_F(MessageSessionTest, MessagesReachTheirRecipients) {
  AllThree();
  if (HasFatalFailure()) return;
  // Public: everyone but the sender.
  ASSERT_EQ(m_bob.session->SendMessage(u"", Message(m_bob, u"hello all"), nullptr), S_OK);
  // Both deliveries and the reply are awaited first; checked any earlier, the absence of Bob's own
  // message below would prove nothing.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return m_alice.owner.Saw("message Bob: hello all") &&
           m_carol.owner.Saw("message Bob: hello all") && m_bob.owner.Saw("send-reply  ok");
  }));
  EXPECT_FALSE(m_bob.owner.Saw("message Bob: hello all"));
  // Private: only the recipient.
  ASSERT_EQ(m_bob.session->SendMessage(u"Carol", Message(m_bob, u"psst"), nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("send-reply Carol ok"); }));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_carol.owner.Saw("message Bob: psst"); }));
  EXPECT_FALSE(m_alice.owner.Saw("message Bob: psst"));
  // To a name not in the session: a general failure, to nobody.
  ASSERT_EQ(m_bob.session->SendMessage(u"Dave", Message(m_bob, u"lost"), nullptr), S_OK);
  // The call itself succeeded, and the failure comes back in the reply as category 3, code 28.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("send-reply Dave 3,28"); }));
  EXPECT_TRUE(m_carol.owner.With("message Bob: lost").empty());
  EXPECT_TRUE(m_alice.owner.With("message Bob: lost").empty());
  // The host's own user sends like any other.
  ASSERT_EQ(m_alice.session->SendMessage(u"Bob", Message(m_alice, u"from the host"), nullptr),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("message Alice: from the host"); }));
}

TEST_F(MessageSessionTest, OnlyTheHostEjects) {
  AllThree();
  if (HasFatalFailure()) return;
  // A guest's Eject is sent and then refused by the host with 3,13, whereas a guest's Invite or
  // CancelProposal fails in the call itself.
  ASSERT_EQ(m_bob.session->Eject(u"Carol", nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("eject-reply Carol 3,13"); }));
  EXPECT_EQ(Occupants(m_alice.session), 3);

  ASSERT_EQ(m_alice.session->Eject(u"Bob", nullptr), S_OK);
  // The ejected user sees its session end with 2,3, while those who remain see him leave.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return m_alice.owner.Saw("eject-reply Bob ok") && m_bob.owner.Saw("state 0 2,3") &&
           m_carol.owner.Saw("left Bob") && m_alice.owner.Saw("left Bob");
  }));
  EXPECT_EQ(Occupants(m_carol.session), 2);
}

TEST_F(MessageSessionTest, NamesLongerThan255BytesAreRefused) {
  AliceHosts();
  if (HasFatalFailure()) return;
  const std::u16string longName(128, u'\u00e9');  // 256 UTF-8 bytes
  EXPECT_EQ(m_alice.session->Eject(longName.c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(m_alice.session->Invite(longName.c_str(), u"", u"", nullptr, nullptr), E_INVALIDARG);
  // The limit counts UTF-8 bytes and not characters: 127 of these make 254 and pass, while 128
  // make 256. S_OK does not mean that a participant of this name exists.
  EXPECT_EQ(m_alice.session->Eject(std::u16string(127, u'\u00e9').c_str(), nullptr), S_OK);
}

TEST_F(MessageSessionTest, InvitationCarriesTheWholeServiceData) {
  AliceHosts();
  if (HasFatalFailure()) return;
  const TBytes data{0x27, 0x11, 0x00, 0x02, 0x00, 0x02, 0x27, 0x12, 0x00, 0x01, 0xAB};
  // As written by a caller, or read to its end: positioned past the last byte.
  for (const int32_t position : {0, 11}) {
    SCOPED_TRACE(position);
    BufferPtr serviceData = BufferOf(data);
    serviceData->SetPosition(position);
    const char16_t* name = position == 0 ? u"Bob" : u"Carol";
    SMsParty& party = position == 0 ? m_bob : m_carol;
    ASSERT_EQ(m_alice.session->Invite(name, u"", u"", serviceData, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !party.listener.received.empty(); }));
    BufferPtr received;
    ASSERT_EQ(party.listener.received.back()->GetServiceData(&received), S_OK);
    EXPECT_EQ(BytesOf(received), data);
  }
}

TEST_F(MessageSessionTest, FailedInvitationsAreReportedToTheInviter) {
  AliceHosts();
  if (HasFatalFailure()) return;
  // Bob refuses.
  ASSERT_EQ(m_alice.session->Invite(u"Bob", u"", u"", nullptr, nullptr), S_OK);
  ReceiveInvitation(m_bob);
  if (HasFatalFailure()) return;
  ASSERT_EQ(m_bob.session->Reject(1), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Bob 3,10"); }));
  // Carol never answers: the proposal times out after 300 s.
  ASSERT_EQ(m_alice.session->Invite(u"Carol", u"", u"", nullptr, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_carol.listener.received.empty(); }));
  ASSERT_EQ(m_alice.session->Invite(u"Carol", u"", u"", nullptr, nullptr), S_OK)
      << "the request is sent; the host refuses it";
  // Awaited before the clock moves, so the refusal of the second request (3,28) is seen while the
  // first invitation is still open. The timeout of the first comes afterwards as 3,26.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Carol 3,28"); }));
  // The manual clock counts milliseconds, so the 300 s pass without a real wait.
  m_timers->Advance(300 * 1000);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Carol 3,26"); }));
  EXPECT_EQ(Occupants(m_alice.session), 1);
}

TEST_F(MessageSessionTest, CancelAndShutdownSignOffWithTheirReasons) {
  AllThree();
  if (HasFatalFailure()) return;
  // Bob has already joined, yet cancelling his invitation still ends his session, with 2,6 where
  // an eject gives 2,3. Repeating the cancel below fails, as the first one has used it up.
  ASSERT_EQ(m_alice.session->CancelProposal(u"Bob"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("state 0 2,6"); }))
      << ::testing::PrintToString(m_bob.owner.events);
  EXPECT_EQ(m_alice.session->CancelProposal(u"Bob"), E_FAIL);
  EXPECT_EQ(m_alice.session->Close(), S_OK);
  // Carol's session ends with the reason 2,2. Alice's line has no code after the state, which
  // means her owner was given no error.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return m_carol.owner.Saw("state 0 2,2") && m_alice.owner.Saw("state 0");
  }));
  EXPECT_EQ(m_alice.session->Close(), S_FALSE) << "the shutdown ran already";
}

}  // namespace
}  // namespace PeerTest
