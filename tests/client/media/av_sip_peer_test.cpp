// A signed-on client dials SIP addresses through its A/V manager, its media engine on the
// SIP library itself (sipXcall/), against SIPp scenarios (tests/sipXcall/sipp/) on free
// UDP ports of loopback: the session's states follow what the far side answers, and its
// hold and hang-up reach the far side as SIP.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/client/media/av_signon_fixture.h"
#include "tests/support/sip_test_port.h"
#include "tests/support/sipp_runner.h"
#include "tests/support/udp_peer.h"

#ifndef ZOLT_TEST_SIPXCALL_DIR
#error "ZOLT_TEST_SIPXCALL_DIR names the folder of the SIP library"
#endif
#ifndef ZOLT_TEST_SIPP_DIR
#error "ZOLT_TEST_SIPP_DIR names the folder of the SIPp scenarios"
#endif

namespace AvE2eTest {
namespace {

using TStates = std::vector<std::pair<int32_t, HRESULT>>;

class AvSipPeerTest : public AvSignOnFixture {
 protected:
  AvSipPeerTest() : AvSignOnFixture(ZOLT_TEST_SIPXCALL_DIR) {}

  void SetUp() override {
    AvSignOnFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!SippTest::SippInstalled()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    ASSERT_NO_FATAL_FAILURE(AvSignOn(0));
  }
  void TearDown() override {
    if (m_sipp > 0) {
      kill(m_sipp, SIGTERM);  // a scenario left waiting after a failure
      SippTest::FinishSipp(m_sipp);
    }
    AvSignOnFixture::TearDown();
  }

  // Starts SIPp on the scenario on a free port and has Alice dial it: the session (kept),
  // null when CreateSession failed.
  IQelAvSession* DialSipp(const char* scenario) {
    const int32_t port = PeerTest::FreeUdpPort({"127.0.0.1"});
    m_sipp = SippTest::StartSipp(std::string(ZOLT_TEST_SIPP_DIR) + "/" + scenario, port);
    EXPECT_GT(m_sipp, 0) << "sipp did not start";
    HRESULT hr = E_FAIL;
    IQelAvSession* call =
        Call(m_alice, Wide("sip:bob@127.0.0.1:" + std::to_string(port)).c_str(), &hr);
    EXPECT_EQ(hr, S_OK) << scenario;
    return call;
  }
  // SIPp's exit status once it ends (0: its scenario ran to the end).
  int SippResult() {
    const int result = SippTest::FinishSipp(m_sipp);
    m_sipp = -1;
    return result;
  }
  // Dispatches until the call's state is state (10 s at most).
  bool AwaitState(IQelAvSession* call, int32_t state) {
    return QuibTest::RunUntil([&] { return Reached(m_alice, call, state); }, 10000);
  }

  pid_t m_sipp = -1;
};

// The far side rings, answers, takes our hold (a re-INVITE it answers "recvonly") and
// our BYE: SIPp's scenario runs to its end only when each arrived.
TEST_F(AvSipPeerTest, AnsweredCallGoesOnlineHoldsAndOurHangUpReachesThePeer) {
  IQelAvSession* call = DialSipp("uas_answer_hold_bye.xml");
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(AwaitState(call, 500)) << ::testing::PrintToString(States(m_alice, call));
  EXPECT_EQ(StateOf(call), 500);
  ASSERT_EQ(call->Hold(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(AwaitState(call, 600)) << ::testing::PrintToString(States(m_alice, call));
  ASSERT_EQ(call->EndSession(), S_OK);
  ASSERT_TRUE(AwaitState(call, 0));
  EXPECT_EQ(States(m_alice, call).back(), std::make_pair(0, S_OK));
  EXPECT_EQ(SippResult(), 0) << "SIPp did not see the hold and the BYE";
}

// A refusal ends the call with its error; the far side hanging up ends it normally.
TEST_F(AvSipPeerTest, RefusedCallAndFarHangUpEndTheSession) {
  struct SCase {
    const char* scenario;
    bool online;    // the call was up before it ended
    HRESULT ended;  // the result of state 0
  } cases[] = {
      {"uas_busy.xml", false, E_FAIL},
      {"uas_remote_bye.xml", true, S_OK},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(one.scenario);
    IQelAvSession* call = DialSipp(one.scenario);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(AwaitState(call, 0)) << ::testing::PrintToString(States(m_alice, call));
    EXPECT_EQ(Reached(m_alice, call, 500), one.online)
        << ::testing::PrintToString(States(m_alice, call));
    EXPECT_EQ(States(m_alice, call).back(), std::make_pair(0, one.ended));
    EXPECT_EQ(StateOf(call), 0);
    EXPECT_EQ(SippResult(), 0);
  }
}

}  // namespace
}  // namespace AvE2eTest
