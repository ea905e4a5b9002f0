// Two clients that both run the direct-IM agent: proposal, acceptance, messages and
// binary parts streamed both ways, stops and the end of the session.
#include "tests/core/peer/directim/direct_im_fixture.h"
#include "tests/support/counting_allocator.h"

namespace {

using namespace DimTest;

class DirectImPair : public DirectImFixture {};

TEST_F(DirectImPair, EveryStateReachesTheListenersAndTheFlagsTravel) {
  ConnectPair(0, DirectImSessionFlags_Local);
  // The rendezvous states before the connection reach the listeners as they come.
  EXPECT_EQ(m_aliceRecorder.states, (std::vector<PeerTest::SSessionEvent>{{-1, 75}, {-1, 500}}));
  EXPECT_EQ(m_bobRecorder.states, (std::vector<PeerTest::SSessionEvent>{{-1, 100}, {-1, 500}}));
  // Bob's local flag reached Alice through the keep-alive sent on connection.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_aliceRecorder.flagChanges.empty(); }));
  EXPECT_EQ(m_aliceRecorder.flagChanges[0], std::make_pair(0u, DirectImSessionFlags_Peer));
  char16_t* name = nullptr;
  ASSERT_EQ(m_aliceDim->GetRemoteName(&name), S_OK);
  EXPECT_EQ(PeerTest::TakeString(name), kBob);
  EXPECT_EQ(m_aliceDim->IsSecure(), S_FALSE);
  EXPECT_EQ(m_aliceDim->Accept(), E_UNEXPECTED);

  ASSERT_EQ(m_aliceDim->Close(), S_OK);
  ASSERT_TRUE(AliceEnds());
  EXPECT_EQ(m_aliceRecorder.states.back(), PeerTest::Closed());
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bobRecorder.Ended(); }));
  EXPECT_EQ(m_bobRecorder.states.back(), PeerTest::Closed());
  EXPECT_EQ(m_aliceDim->SetInputState(1), E_UNEXPECTED);
}

class DirectImRefusal : public ZoltTest::TOnCountingAllocator<DirectImFixture> {};

// Whichever allocation of Alice's send is refused, a message she is told went out
// reaches Bob whole: never lost, and never an empty frame, while the send says S_OK.
TEST_F(DirectImRefusal, AMessageReportedSentArrivesWhole) {
  using Counter = QuibTest::TAllocationCounter;
  long total = 0;
  for (long refused = -1; refused < total; ++refused) {
    if (refused >= 0) {
      TearDown();
      SetUp();
    }
    ConnectPair();
    KVET::CComPtr<IOutputStream> none;
    const long before = Counter::Allocations();
    if (refused >= 0) Counter::FailOnceAfter(refused);
    const HRESULT sent = m_aliceDim->SendMessage(u"hello", u"en", 0, 0, &none);
    Counter::FailAfter(-1);
    if (refused < 0) total = Counter::Allocations() - before;
    if (sent != S_OK) continue;
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bobRecorder.messages.size() == 1; }))
        << "allocation " << refused;
    EXPECT_EQ(m_bobRecorder.messages[0].text, u"hello") << "allocation " << refused;
  }
  EXPECT_GT(total, 2);
}

TEST_F(DirectImPair, AMegabytePartIsReadBackInSmallReads) {
  ConnectPair();
  TPartReader reader(1000);
  m_bobRecorder.reader = &reader;
  const Bytes part = Part(1 << 20);
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(m_aliceDim->SendMessage(u"pic", u"en", 0, static_cast<int64_t>(part.size()), &out), S_OK);
  KVET::CComPtr<IOutputStream> second;
  EXPECT_EQ(m_aliceDim->SendMessage(u"no", u"en", 0, 0, &second), E_UNEXPECTED);  // one at a time
  m_writer.Start(out, part);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1 && m_writer.closed == 1; }, 20000));
  ASSERT_EQ(m_bobRecorder.messages.size(), 1u);
  EXPECT_EQ(m_bobRecorder.messages[0].text, u"pic");
  EXPECT_EQ(m_bobRecorder.messages[0].binary, static_cast<int64_t>(part.size()));
  EXPECT_TRUE(reader.data == part);
  // The reader was never told twice for one read: an announcement finds bytes to read
  // (a read may be short when the network had less than a read's worth).
  EXPECT_LE(reader.emptyReads, 2);
  EXPECT_LE(reader.announcements, static_cast<int>(part.size() / 500));

  // The session goes on both ways.
  KVET::CComPtr<IOutputStream> none;
  ASSERT_EQ(m_bobDim->SendMessage(u"thanks", u"en", 0, 0, &none), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_aliceRecorder.messages.size() == 1; }));
  EXPECT_EQ(m_aliceRecorder.messages[0].text, u"thanks");
}

TEST_F(DirectImPair, StopsEndThePartOnBothSides) {
  struct SCase {
    const char* name;
    bool receiverStops;
  };
  for (const SCase& c : {SCase{"StopSend", false}, SCase{"StopRecv", true}}) {
    SCOPED_TRACE(c.name);
    ConnectPair();
    TPartReader reader(500);
    m_bobRecorder.reader = &reader;
    KVET::CComPtr<IOutputStream> out;
    ASSERT_EQ(m_aliceDim->SendMessage(u"big", u"en", 0, 1 << 20, &out), S_OK);
    m_writer.Start(out, Part(1 << 20), 3000);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.data.size() == 3000; }));
    EXPECT_EQ(m_aliceDim->CanStop(), S_OK);
    if (c.receiverStops) {
      ASSERT_EQ(m_bobDim->StopRecv(), S_OK);
    } else {
      ASSERT_EQ(m_aliceDim->StopSend(), S_OK);
    }
    ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1 && m_writer.closed == 1; }));
    EXPECT_EQ(reader.data.size(), 3000u);
    KVET::CComPtr<IOutputStream> none;
    ASSERT_EQ(m_aliceDim->SendMessage(u"after", u"en", 0, 0, &none), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bobRecorder.messages.size() == 2; }));
    EXPECT_EQ(m_bobRecorder.messages[1].text, u"after");
    EndAll();
  }
}

TEST_F(DirectImPair, ARejectedProposalEndsTheProposerWithTheReason) {
  IProposal* proposal = AliceProposes();
  ASSERT_NE(proposal, nullptr);
  m_bobAgent = Agent(m_bob);
  ASSERT_EQ(m_bobAgent->ReceiveProposal(proposal, &m_bobDim), S_OK);
  ASSERT_EQ(m_bobDim->Reject(1), S_OK);
  ASSERT_TRUE(AliceEnds());
  EXPECT_EQ(m_aliceRecorder.states,
            (std::vector<PeerTest::SSessionEvent>{{-1, 75},
                                                  PeerTest::Closed(ErrorCategory_Rendezvous, 4, 1)}));
}

TEST_F(DirectImPair, TheProposalCarriesTheProposersLocalFlag) {
  IProposal* proposal = AliceProposes(DirectImSessionFlags_Local);
  ASSERT_NE(proposal, nullptr);
  m_bobAgent = Agent(m_bob);
  ASSERT_EQ(m_bobAgent->ReceiveProposal(proposal, &m_bobDim), S_OK);
  uint32_t flags = 0;
  ASSERT_EQ(m_bobDim->GetSessionFlags(&flags), S_OK);
  EXPECT_EQ(flags, DirectImSessionFlags_Peer);
  EXPECT_EQ(m_bobDim->SetInputState(1), E_UNEXPECTED);  // not connected yet
  EXPECT_EQ(m_bobDim->GetSessionFlags(nullptr), E_POINTER);
}

TEST_F(DirectImPair, TheAgentRefusesWhatIsNotADirectImProposal) {
  m_bobAgent = Agent(m_bob);
  DimPtr session;
  EXPECT_EQ(m_bobAgent->ReceiveProposal(nullptr, &session), E_UNEXPECTED);
  KVET::CComPtr<IProposal> other;
  ASSERT_EQ(m_bob.channel->CreateProposal(RVID_ShareBuddies, &other), S_OK);
  EXPECT_EQ(m_bobAgent->ReceiveProposal(other, nullptr), E_UNEXPECTED);
  EXPECT_EQ(m_bobAgent->ReceiveProposal(other, &session), E_FAIL);
  EXPECT_EQ(session, nullptr);
  // The sessions' own face of the agent is not handed out.
  KVET::CComQIPtr<IDirectImAgentInternal, &IID_IDirectImAgentInternal> internal(m_bobAgent);
  EXPECT_FALSE(internal);
}

TEST_F(DirectImPair, AProposalWithoutAnswerExpiresAfterItsDefault) {
  IProposal* proposal = AliceProposes();
  ASSERT_NE(proposal, nullptr);
  m_timers->Advance(299000);
  QuibDispatchMessages(-1);
  EXPECT_FALSE(m_aliceRecorder.Ended());
  m_timers->Advance(1000);
  ASSERT_TRUE(AliceEnds());
  EXPECT_EQ(m_aliceRecorder.states.back().code, RendezvousError_Timeout);
}

}  // namespace
