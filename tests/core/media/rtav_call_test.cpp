// Calls between two users' real agents over the message switch and the SIP library
// stand-in: the three-proposal exchange, the SIP call through the service's tunnel or
// over UDP, the two-user roster the callee builds, and the call's plain operations.
#include <gtest/gtest.h>

#include "tests/core/media/rtav_call_fixture.h"

namespace {

using RtavTest::CallPtr;
using RtavTest::RtavCallFixture;
using RtavTest::SUser;

// Leaves signing on to each test, since some need only Alice; AliceCallsBob fills both pointers,
// which are null until then.
class RtavCallTest : public RtavCallFixture {
 protected:
  using SUserSetup = std::function<void()>;
  // Alice calls Bob, Bob accepts; both connected.
  void AliceCallsBob(SUserSetup setup = {}) {
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
    m_bob = &SignOn(u"Bob", u"127.0.0.2");
    // Runs when both agents exist but no call has been placed, so settings made here apply to the
    // coming call from its first step.
    if (setup) setup();
    ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
    Receive(*m_bob);
    // Receive has already waited for the offer and filled m_bob->call. Had it failed, that pointer
    // would still be null.
    ASSERT_EQ(m_bob->call->Accept(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Connected(*m_alice, *m_bob); }))
        << ::testing::PrintToString(m_alice->recorder.events)
        << ::testing::PrintToString(m_bob->recorder.events);
  }
  SUser* m_alice = nullptr;
  SUser* m_bob = nullptr;
};

// Follows one call from offer to hang-up. Alice's offer has sequence 1 and Bob's answer 2; as the
// call then connects, no third proposal is sent.
TEST_F(RtavCallTest, ACallConnectsThroughTheTunnelAfterTwoProposals) {
  AliceCallsBob();
  EXPECT_EQ(Proposals(), (std::vector<std::string>{"Alice>Bob 0 1", "Bob>Alice 0 2"}));
  EXPECT_TRUE(m_alice->recorder.Heard("state 80"));
  EXPECT_GT(ChannelMessages(6), 0u) << "the SIP call went through the service";
  // The callee's roster: the caller as owner, then itself.
  EXPECT_TRUE(m_bob->recorder.Heard("joined Alice owner"));
  EXPECT_TRUE(m_bob->recorder.Heard("joined Bob"));
  // The host hears its invitee join.
  EXPECT_TRUE(m_alice->recorder.Heard("joined Bob"));

  int32_t max = 0;
  EXPECT_EQ(m_alice->call->GetMaxOccupants(&max), S_OK);
  EXPECT_EQ(max, 10);
  char16_t* remote = nullptr;
  ASSERT_EQ(m_bob->call->GetRemoteName(&remote), S_OK);
  EXPECT_EQ(RtavTest::Narrow(remote), "Alice");
  QuibFreeString(remote);
  // Accept is good for one use by the callee: it gives E_UNEXPECTED on the calling side and also
  // on a second try by Bob.
  EXPECT_EQ(m_alice->call->Accept(), E_UNEXPECTED) << "the caller cannot accept";
  EXPECT_EQ(m_bob->call->Accept(), E_UNEXPECTED) << "accepted already";
  char16_t* id = nullptr;
  EXPECT_EQ(m_alice->call->GetId(&id), E_NOTIMPL);
  EXPECT_EQ(m_alice->call->GetNumOccupants(&max), E_NOTIMPL);

  // Bob hangs up: both ends reach 0, and each side reports its statistics.
  ASSERT_EQ(m_bob->call->Close(), S_OK);
  // The text is matched whole, so an ordinary hang-up must reach Alice without the
  // category/code/subcode that a failure adds.
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 0"); }));
  EXPECT_EQ(m_alice->recorder.events.back(), "state 0");
  for (SUser* user : {m_alice, m_bob}) {
    // Each side sends exactly one report for the call, whichever of them hung up.
    const auto& reports = user->endpoint->Session()->statsReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportType, 15);
    // 29 bytes in all: two for the length, 26 for the record, and one last byte that is 0 for an
    // audio call.
    EXPECT_EQ(reports[0].data.size(), 2u + 26u + 1u) << "length, record, video byte";
    EXPECT_EQ(reports[0].data.back(), 0) << "audio";
    EXPECT_TRUE(reports[0].sampled) << "opened and closed without failure: sent at once";
  }
}

// The proposals are the same as with the tunnel; the difference is that channel 6 carries no
// message at all.
TEST_F(RtavCallTest, WithoutTheTunnelTheCallRunsOverUdp) {
  AliceCallsBob([&] {
    // The parameter is set on both agents before the call is placed. ASSERT inside the lambda
    // leaves only the lambda.
    for (SUser* user : {m_alice, m_bob}) ASSERT_EQ(user->agent->SetIntConfigParam(10, 0), S_OK);
  });
  EXPECT_EQ(Proposals(), (std::vector<std::string>{"Alice>Bob 0 1", "Bob>Alice 0 2"}));
  EXPECT_EQ(ChannelMessages(6), 0u);
}

TEST_F(RtavCallTest, ANameWithTheSipSchemeIsDialledWithoutAProposal) {
  SUser& alice = SignOn(u"Alice", u"127.0.0.1");
  ASSERT_EQ(Place(alice, u"sip:someone@127.0.0.9"), S_OK);
  // The engine dials at once: the call is connecting.
  ASSERT_TRUE(WaitFor([&] { return alice.recorder.Heard("state 100"); }))
      << ::testing::PrintToString(alice.recorder.events);
  // Delivers what is still queued before the check, so a proposal on its way would be seen and the
  // empty list means none was sent.
  m_switch->Flush();
  EXPECT_TRUE(Proposals().empty());
}

// The proposal is a genuine one from Alice's own channel and differs only in its service id, so
// E_FAIL comes from the service check. The call pointer has to stay null after the refusal.
TEST_F(RtavCallTest, ProposalsOfOtherServicesAndNullArgumentsAreRefused) {
  SUser& alice = SignOn(u"Alice", u"127.0.0.1");
  KVET::CComPtr<IProposal> proposal;
  ASSERT_EQ(alice.channel->CreateProposal(RVID_MultiAudio, &proposal), S_OK);
  CallPtr call;
  EXPECT_EQ(alice.agent->ReceiveProposal(proposal, &call), E_FAIL);
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(alice.agent->ReceiveProposal(nullptr, &call), E_POINTER);
  EXPECT_EQ(alice.agent->PlaceCall(u"Bob", false, nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(alice.agent->SecurePlaceCall(u"Bob", false, nullptr, nullptr, nullptr, &call, 0),
            E_NOTIMPL);
}

}  // namespace

namespace {

using RendezvousTest::Bytes;
using RendezvousTest::U16;
using RendezvousTest::U32;

// Signs both users on for each test. In several tests Bob's agent stays out of the exchange and
// the test speaks for him, by injecting channel data that carries the cookie of Alice's offer.
class RtavCallEndsTest : public RtavCallFixture {
 protected:
  void SetUp() override {
    RtavCallFixture::SetUp();
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
    m_bob = &SignOn(u"Bob", u"127.0.0.2");
  }
  // An answer from Bob to Alice's offer: sequence 2, Bob's addresses, the given
  // candidates and extra TLVs.
  void Answer(const std::vector<std::string>& candidates,
              std::vector<RendezvousTest::STlv> extra = {}) {
    // The offer must have arrived first, because its cookie is what ties the injected answer to
    // Alice's call.
    ASSERT_TRUE(WaitFor([&] { return !m_bob->inbox.received.empty(); }));
    tagKemoCookie cookie{};
    m_bob->inbox.received[0]->GetRendezvousCookie(&cookie);
    RendezvousTest::SChannelData data;
    data.kind = 0;
    data.cookie = ZoltTest::FromKemoCookie(cookie);
    data.service = RendezvousTest::GuidBytes(RVID_RtcAudio);
    const uint32_t bob = 0x7F000002;
    // Tags 22 and 23 hold the bitwise complements of the address in 2 and the port in 5:
    // 0x7F000002 gives 0x80FFFFFD and 5060 gives 60475. The cast is needed because ~ works on int
    // and the port field has 16 bits.
    data.tlvs = {{10, U16(2)}, {3, U32(bob)}, {2, U32(bob)}, {22, U32(~bob)},
                 {5, U16(5060)}, {23, U16(static_cast<uint16_t>(~5060))}};
    // With no candidates tag 24 is left out altogether and not sent as an empty list; the tests of
    // the ready notice depend on this.
    if (!candidates.empty()) data.tlvs.push_back({24, RendezvousTest::CandidateNames(candidates)});
    for (auto& tlv : extra) data.tlvs.push_back(std::move(tlv));
    m_switch->InjectChannelData(u"Bob", u"Alice", 2, data.cookie,
                                RendezvousTest::EncodeChannelData(data));
  }
  SUser* m_alice = nullptr;
  SUser* m_bob = nullptr;
};

TEST_F(RtavCallEndsTest, AnAnswerNamingASipUserIsDialledWithRingBack) {
  ASSERT_EQ(m_bob->agent->Preload(), S_OK);
  ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
  Answer({"127.0.0.2 5060"}, {{10006, RendezvousTest::Text("gateway-user")}});
  ASSERT_TRUE(WaitFor([&] { return !FirstConnect().empty(); }))
      << ::testing::PrintToString(m_alice->recorder.events) << ::testing::PrintToString(Proposals());
  // Only the start of the recorded connect is compared; what follows the address is not checked.
  EXPECT_EQ(FirstConnect().rfind("<sip:gateway-user@127.0.0.2:5060>", 0), 0u) << FirstConnect();
  EXPECT_TRUE(m_alice->recorder.Heard("state 80"));
}

// An answer without candidates makes Alice send a third proposal. Sequence 2 is missing from the
// expected list because the injected answer is not among the switch's recorded messages.
TEST_F(RtavCallEndsTest, AnAnswerWithoutCandidatesGetsTheReadyNotice) {
  ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
  Answer({});
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 80"); }))
      << ::testing::PrintToString(m_alice->recorder.events);
  m_switch->Flush();
  EXPECT_EQ(Proposals(), (std::vector<std::string>{"Alice>Bob 0 1", "Alice>Bob 0 3"}));
}

TEST_F(RtavCallEndsTest, ASequenceOutsideTheExchangeEndsThePeer) {
  ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
  Answer({});
  // State 80 shows that the answer has been handled, so the next proposal meets a call that is
  // already past sequence 2.
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 80"); }));
  // After the ready notice (3) the channel takes a fourth proposal of the exchange.
  tagKemoCookie cookie{};
  m_bob->inbox.received[0]->GetRendezvousCookie(&cookie);
  RendezvousTest::SChannelData data;
  // The same cookie as the offer, so the message reaches the running call and is not taken for a
  // new one.
  data.cookie = ZoltTest::FromKemoCookie(cookie);
  data.service = RendezvousTest::GuidBytes(RVID_RtcAudio);
  data.tlvs = {{10, U16(4)}};
  m_switch->InjectChannelData(u"Bob", u"Alice", 2, data.cookie,
                              RendezvousTest::EncodeChannelData(data));
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 0 10/1/0"); }))
      << ::testing::PrintToString(m_alice->recorder.events);
}

// Runs three endings on the same two users. The value given to Reject comes back as the caller's
// subcode: Reject(5) gives "10/4/5". For the timeout the test timers are moved to 31000, past the
// limit of 30 given to Place, so nothing waits in real time.
TEST_F(RtavCallEndsTest, EndsCarryTheirReasons) {
  struct SCase {
    const char* name;
    std::function<void()> act;
    const char* alice;  // what the caller hears last ("" when not checked)
    const char* bob;    // what the callee hears last
  };
  const SCase cases[] = {
      {"reject", [this] { ASSERT_EQ(m_bob->call->Reject(5), S_OK); },
       "state 0 10/4/5", "state 0"},
      {"cancel", [this] { ASSERT_EQ(m_alice->call->Close(), S_OK); },
       "state 0", "state 0 10/5/1"},
      {"timeout", [this] { m_timers->Advance(31000); },
       "state 0 10/3/2", "state 0 10/5/2"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Events and proposals of the previous case must go: the wait below looks at the last event,
    // and Receive takes the last proposal in the inbox.
    m_alice->recorder.events.clear();
    m_bob->recorder.events.clear();
    m_bob->inbox.received.clear();
    ASSERT_EQ(Place(*m_alice, u"Bob", false, 30), S_OK);
    Receive(*m_bob);
    c.act();
    ASSERT_TRUE(WaitFor([&] {
      return !m_alice->recorder.events.empty() && m_alice->recorder.events.back() == c.alice &&
             !m_bob->recorder.events.empty() && m_bob->recorder.events.back() == c.bob;
    })) << ::testing::PrintToString(m_alice->recorder.events)
        << ::testing::PrintToString(m_bob->recorder.events);
    for (SUser* user : {m_alice, m_bob}) {
      // The listener is removed while the call pointer is still there, and the pointer is emptied
      // so that the next round can store its new call in it.
      Unlisten(*user);
      user->call.Release();
      const auto& reports = user->endpoint->Session()->statsReports;
      ASSERT_FALSE(reports.empty());
      // Reports pile up over the three cases, so the last one belongs to this case. A call that
      // opened and closed normally has sampled set instead.
      EXPECT_FALSE(reports.back().sampled) << "a failed opening waits for the batch";
    }
  }
}

// Place still returns S_OK; the limit is reported later, through the listener, as the error that
// ends the call. The offer itself never reaches the switch.
TEST_F(RtavCallEndsTest, ARateLimitedOfferEndsTheCall) {
  m_alice->endpoint->SetRateState(RateStateLimited);
  ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 0 10/8/0"); }))
      << ::testing::PrintToString(m_alice->recorder.events);
  m_switch->Flush();
  EXPECT_TRUE(Proposals().empty());
}

}  // namespace

namespace {

// Both offers carry the value 5 in tag 10007, but it is kept only for the caller whose name is a
// telephone number; for Carol the flags read 0.
TEST_F(RtavCallEndsTest, ACallFromATelephoneNumberCarriesItsInviteFlags) {
  struct SCase {
    const char16_t* from;
    uint32_t flags;
  };
  for (const SCase& c : {SCase{u"+17035551234", 5u}, SCase{u"Carol", 0u}}) {
    RendezvousTest::SChannelData data;
    // The last byte differs between the two rounds, 5 and then 0, so each offer has a cookie of
    // its own.
    data.cookie = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(c.flags)};
    data.service = RendezvousTest::GuidBytes(RVID_RtcAudio);
    data.tlvs = {{10, U16(1)}, {10007, U32(5)}};
    // Emptied so that received[0] below is this round's offer.
    m_alice->inbox.received.clear();
    m_switch->InjectChannelData(c.from, u"Alice", 2, data.cookie,
                                RendezvousTest::EncodeChannelData(data));
    ASSERT_TRUE(WaitFor([&] { return !m_alice->inbox.received.empty(); }));
    CallPtr call;
    ASSERT_EQ(m_alice->agent->ReceiveProposal(m_alice->inbox.received[0], &call), S_OK);
    KVET::CComPtr<IRtavSessionInternal> internal;
    ASSERT_EQ(call->QueryInterface(IID_IRtavSessionInternal, reinterpret_cast<void**>(&internal)),
              S_OK);
    // Starts at a value that neither case expects, so the 0 for Carol must have been written by
    // the call.
    uint32_t flags = 99;
    ASSERT_EQ(internal->GetInviteFlags(&flags), S_OK);
    EXPECT_EQ(flags, c.flags) << RtavTest::Narrow(c.from);
    EXPECT_EQ(internal->GetInviteFlags(nullptr), E_POINTER);
    // TearDown closes only the calls held in SUser, so this local one is closed here.
    call->Close();
  }
}

}  // namespace
