// A two-party call that grows: inviting a third user turns it into a server conference
// (the call held, a conference asked for by ticket, the other party moved over by an
// invitation with the rollover mark, the pending invitation sent into the conference),
// or, with rollover off, sends the invitation into the call; a refused ticket resumes
// the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "tests/client/media/av_end_to_end_fixture.h"

namespace AvE2eTest {
namespace {

constexpr uint16_t kRolloverTestInviteFlags = 10004;

std::string RolloverTestLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class AvEndToEndRolloverTest : public AvEndToEndFixture {
 protected:
  void SetUp() override {
    AvEndToEndFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
    for (SParty* party : {&m_alice, &m_bob, &m_carol}) PutAvPermission(*party, u"audio", u"0");
    ASSERT_TRUE(Connect(m_aliceCall, m_bobCall, m_alice, m_bob));
  }
  // The results of Alice's invitations of Carol, as (invitee, transaction, result); the
  // call's own invitation of Bob is left out.
  std::vector<std::tuple<std::u16string, int32_t, HRESULT>> RolloverTestResults() const {
    std::vector<std::tuple<std::u16string, int32_t, HRESULT>> out;
    for (const QelTest::SEvent* event :
         EventsOf(m_alice, QelEvent_OnInviteResult, m_aliceCall)) {
      if (Text(event->args[1]) != u"Carol") continue;
      out.emplace_back(Text(event->args[1]), event->args[2].lVal,
                       static_cast<HRESULT>(event->args[3].lVal));
    }
    return out;
  }
  // The conference proposals Alice sent to the user (names compared in lower case).
  std::vector<SSentRendezvous> RolloverTestInvitations(const std::string& to) {
    std::vector<SSentRendezvous> out;
    for (const SSentRendezvous& one : SentRendezvous(0))
      if (one.kind == 0 && RolloverTestLower(one.to) == RolloverTestLower(to) &&
          IsEqualGUID(one.service, RVID_MultiAudio))
        out.push_back(one);
    return out;
  }

  IQelAvSession* m_aliceCall = nullptr;
  IQelAvSession* m_bobCall = nullptr;
};

TEST_F(AvEndToEndRolloverTest, InvitingAThirdUserMovesBothIntoAConference) {
  int32_t transaction = 0;
  ASSERT_EQ(m_aliceCall->Invite(u"Carol", u"join us", &transaction), S_OK);
  EXPECT_NE(transaction, 0);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Reached(m_alice, m_aliceCall, 600); }))
      << "the call is held first";

  // Bob is invited with the rollover mark and moves his own session over: no new
  // session for him.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return ImTest::IntPropertyOf(m_bobCall, QelAvSessionProp_SessionType) ==
               QelAvSessionType_RtavMp &&
           StateOf(m_bobCall) == 500;
  }, 10000)) << ::testing::PrintToString(States(m_bob, m_bobCall)) << Trace();
  const auto toBob = RolloverTestInvitations("Bob");
  ASSERT_EQ(toBob.size(), 1u) << Trace();
  EXPECT_TRUE(toBob[0].Holds(kRolloverTestInviteFlags));
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 1u);

  // Carol's invitation went into the conference, without the mark.
  IQelAvSession* carol = WaitAnnounced(m_carol);
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(ImTest::IntPropertyOf(carol, QelAvSessionProp_SessionType), QelAvSessionType_RtavMp);
  const auto toCarol = RolloverTestInvitations("Carol");
  ASSERT_EQ(toCarol.size(), 1u);
  EXPECT_FALSE(toCarol[0].Holds(kRolloverTestInviteFlags));
  ASSERT_EQ(carol->Accept(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !RolloverTestResults().empty(); }, 10000))
      << Trace();
  EXPECT_EQ(RolloverTestResults(),
            (std::vector<std::tuple<std::u16string, int32_t, HRESULT>>{
                {u"Carol", transaction, S_OK}}));
  EXPECT_EQ(ImTest::IntPropertyOf(m_aliceCall, QelAvSessionProp_SessionType),
            QelAvSessionType_RtavMp);
  EXPECT_EQ(StateOf(m_aliceCall), 500);

  // One conference: Alice asked for it, Bob and Carol joined it by its id.
  const auto requests = m_mpaudio->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, m_connection[0]);
  EXPECT_EQ(requests[0].id, "");
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(requests[i].id, "conf-1");

  // Bob, listed since the call, joins the conference: 505 with the listed participant
  // twice, not 503; Carol is new: 503.
  const auto joinedCarol = [&](const SParty& party, IQelAvSession* session) {
    for (const std::u16string& name : Joined(party, session))
      if (RolloverTestLower(std::string(name.begin(), name.end())) == "carol") return true;
    return false;
  };
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return joinedCarol(m_alice, m_aliceCall) && joinedCarol(m_bob, m_bobCall);
  })) << ::testing::PrintToString(Joined(m_alice, m_aliceCall));
  // The server has the three on its calls (its record listed Carol: all were in).
  EXPECT_EQ(m_mpaudio->Present("conf-1").size(), 3u);
  // The two-party call is gone on both sides: each has its conference call only.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return SipCalls(0) == 1 && SipCalls(1) == 1; }))
      << SipCalls(0) << " " << SipCalls(1);
  // Three take part now: rollover can no longer be turned off.
  EXPECT_EQ(PutBool(m_aliceCall, QelAvSessionProp_RolloverEnabled, false), E_UNEXPECTED);
  bool bobAgain = false;
  for (const QelTest::SEvent* event : EventsOf(m_alice, QelEvent_OnParticipantChange, m_aliceCall))
    bobAgain = bobAgain || (ParticipantNameOf(event->args[1]) == u"Bob" &&
                            event->args[1].pdispVal == event->args[2].pdispVal);
  EXPECT_TRUE(bobAgain);

  // The server reports someone never listed as gone: 504 without a participant.
  const size_t left = EventsOf(m_alice, QelEvent_OnParticipantLeft, m_aliceCall).size();
  m_mpaudio->Send("<userInfo><presence entity=\"sip:dave\"><tuple id=\"1\"><status>"
                  "<basic>closed</basic></status></tuple></presence></userInfo>");
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return EventsOf(m_alice, QelEvent_OnParticipantLeft, m_aliceCall).size() > left;
  })) << Trace();
  const QelTest::SEvent* gone = EventsOf(m_alice, QelEvent_OnParticipantLeft, m_aliceCall).back();
  EXPECT_EQ(ParticipantNameOf(gone->args[1]), u"(none)") << Trace();
}

TEST_F(AvEndToEndRolloverTest, WithRolloverOffTheInvitationGoesIntoTheCall) {
  ASSERT_EQ(PutBool(m_aliceCall, QelAvSessionProp_RolloverEnabled, false), S_OK);
  int32_t transaction = 0;
  ASSERT_EQ(m_aliceCall->Invite(u"Carol", u"", &transaction), S_OK);
  IQelAvSession* carol = WaitAnnounced(m_carol);
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(ImTest::IntPropertyOf(carol, QelAvSessionProp_SessionType), QelAvSessionType_Rtav);
  EXPECT_TRUE(m_mpaudio->Requests().empty());
  EXPECT_TRUE(RolloverTestInvitations("Bob").empty());
  EXPECT_FALSE(Reached(m_alice, m_aliceCall, 600));
  EXPECT_EQ(ImTest::IntPropertyOf(m_aliceCall, QelAvSessionProp_SessionType),
            QelAvSessionType_Rtav);
}

TEST_F(AvEndToEndRolloverTest, ARefusedConferenceResumesTheCallAndFailsTheInvitation) {
  m_mpaudio->SetRefuse(true);
  int32_t transaction = 0;
  ASSERT_EQ(m_aliceCall->Invite(u"Carol", u"", &transaction), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !RolloverTestResults().empty(); }, 10000));
  const auto results = RolloverTestResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<0>(results[0]), u"Carol");
  EXPECT_EQ(std::get<1>(results[0]), transaction);
  EXPECT_TRUE(FAILED(std::get<2>(results[0])));
  // Held for the attempt (the hold may not have been reported before the refusal came),
  // resumed after it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return StateOf(m_aliceCall) == 500; }));
  EXPECT_EQ(States(m_alice, m_aliceCall).back().first, 500);
  EXPECT_EQ(ImTest::IntPropertyOf(m_aliceCall, QelAvSessionProp_SessionType),
            QelAvSessionType_Rtav);
  EXPECT_EQ(m_carol.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_TRUE(RolloverTestInvitations("Bob").empty());
}

}  // namespace
}  // namespace AvE2eTest
