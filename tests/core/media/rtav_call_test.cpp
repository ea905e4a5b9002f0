// Calls between two users' real agents over the message switch and the SIP library
// stand-in: the three-proposal exchange, the SIP call through the service's tunnel or
// over UDP, the two-user roster the callee builds, and the call's plain operations.
#include <gtest/gtest.h>

#include "tests/core/media/rtav_call_fixture.h"

namespace {

using RtavTest::CallPtr;
using RtavTest::RtavCallFixture;
using RtavTest::SUser;

class RtavCallTest : public RtavCallFixture {
 protected:
  using SUserSetup = std::function<void()>;
  // Alice calls Bob, Bob accepts; both connected.
  void AliceCallsBob(SUserSetup setup = {}) {
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
    m_bob = &SignOn(u"Bob", u"127.0.0.2");
    if (setup) setup();
    ASSERT_EQ(Place(*m_alice, u"Bob"), S_OK);
    Receive(*m_bob);
    ASSERT_EQ(m_bob->call->Accept(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Connected(*m_alice, *m_bob); }))
        << ::testing::PrintToString(m_alice->recorder.events)
        << ::testing::PrintToString(m_bob->recorder.events);
  }
  SUser* m_alice = nullptr;
  SUser* m_bob = nullptr;
};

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
  EXPECT_EQ(m_alice->call->Accept(), E_UNEXPECTED) << "the caller cannot accept";
  EXPECT_EQ(m_bob->call->Accept(), E_UNEXPECTED) << "accepted already";
  char16_t* id = nullptr;
  EXPECT_EQ(m_alice->call->GetId(&id), E_NOTIMPL);
  EXPECT_EQ(m_alice->call->GetNumOccupants(&max), E_NOTIMPL);

  // Bob hangs up: both ends reach 0, and each side reports its statistics.
  ASSERT_EQ(m_bob->call->Close(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 0"); }));
  EXPECT_EQ(m_alice->recorder.events.back(), "state 0");
  for (SUser* user : {m_alice, m_bob}) {
    const auto& reports = user->endpoint->Session()->statsReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportType, 15);
    EXPECT_EQ(reports[0].data.size(), 2u + 26u + 1u) << "length, record, video byte";
    EXPECT_EQ(reports[0].data.back(), 0) << "audio";
  }
}

TEST_F(RtavCallTest, WithoutTheTunnelTheCallRunsOverUdp) {
  AliceCallsBob([&] {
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
  m_switch->Flush();
  EXPECT_TRUE(Proposals().empty());
}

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
