// Calls between client sessions over the PELAN test server, through the hosts' A/V
// objects.
#include <gtest/gtest.h>

#include "tests/client/media/av_end_to_end_fixture.h"

namespace AvE2eTest {
namespace {

class AvEndToEndCallTest : public AvEndToEndFixture {};

// The set-up itself: three sessions on, each knowing the others' capabilities, and a
// call proposed by Alice's core agent reaching Bob's session over channel 2.
TEST_F(AvEndToEndCallTest, ACoreCallProposalReachesThePeerSession) {
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll({{RVID_RtcAudio}, {RVID_Talk}}));
  EXPECT_EQ(Capable(m_bob, "Alice", RVID_RtcAudio), S_OK);
  EXPECT_NE(Capable(m_bob, "Alice", RVID_Talk), S_OK);
  EXPECT_EQ(Capable(m_alice, "Bob", RVID_Talk), S_OK);
  Inbox(m_bob, true);
  QELOS::TQelPtr<IRtavAgent> agent = CoreAgent(m_alice);
  ASSERT_TRUE(agent);
  QELOS::TQelPtr<IRtavSession> call;
  ASSERT_EQ(agent->PlaceCall(u"Bob", false, nullptr, call.Out(), 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_inboxes[1].services.empty(); }));
  EXPECT_TRUE(IsEqualGUID(m_inboxes[1].services[0], RVID_RtcAudio));
  call->Close();
}

}  // namespace
}  // namespace AvE2eTest
