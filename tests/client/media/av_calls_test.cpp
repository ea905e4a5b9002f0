// Calls through the A/V manager over an offline session: incoming proposals (refusals,
// permissions, rollover invitations) and outgoing calls and conferences (the device
// check and the choice of transport).
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "tests/client/media/av_fixture.h"
#include "tests/support/alsa_config.h"
#include "tests/support/rendezvous_standin.h"

namespace AvTest {
namespace {

using ZoltTest::TStandInProposal;

class AvCallsTest : public AvFixture {
 protected:
  KVET::CComPtr<TStandInProposal> Proposal(const GUID& service, const char16_t* proposer) {
    KVET::CComPtr<TStandInProposal> proposal(new TStandInProposal(nullptr, service, proposer));
    return proposal;
  }
  // The out pointer goes through Keep even after a failure, so a refused call comes back as null
  // and only the HRESULT tells why.
  IQelAvSession* Call(const char16_t* name, int32_t flags, HRESULT* result) {
    IQelAvSession* session = nullptr;
    *result = m_manager->CreateSession(name, flags, &session);
    return Keep(session);
  }
  // The result of get_Property is not checked here: a value that is not VT_I4 becomes -99, which
  // no expectation in this file uses, so a missing property shows up as a mismatch.
  static int32_t IntProperty(IQelAvSession* session, int32_t id) {
    VARIANT value;
    DwemVarInit(&value);
    session->get_Property(id, &value);
    // The number is copied out before the variant is cleared.
    const int32_t found = value.vt == VT_I4 ? value.lVal : -99;
    DwemVarClear(&value);
    return found;
  }
  // An ASSERT inside a helper leaves only the helper, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void SetAway() {
    VARIANT away = AvBstr(u"out to lunch");
    ASSERT_EQ(m_session->put_Property(QelSessionProp_AwayMessage, away), S_OK);
    DwemVarClear(&away);
  }
};

TEST_F(AvCallsTest, ProposalsTheClientCannotTakeAreRejectedWithReasonZero) {
  struct SCase {
    const char* what;
    GUID service;
    std::vector<GUID> local;
  };
  const SCase cases[] = {
      {"multiparty video, even with video", RVID_MultiVideo, {RVID_RtcAudio, RVID_RtcVideo}},
      {"video without local video", RVID_RtcVideo, {RVID_RtcAudio}},
      {"audio without local audio", RVID_RtcAudio, {RVID_RtcVideo}},
      {"conference without local audio", RVID_MultiAudio, {}},
      {"talk without a talk agent", RVID_Talk, {RVID_RtcAudio, RVID_RtcVideo}},
  };
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  // Both permissions stand at 2, which accepts at once, so a rejection below comes from the
  // missing capability and not from the permission.
  SetPermissions(u"qelos.av.audio", u"2");
  SetPermissions(u"qelos.av.video", u"2");
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_rtav.capabilities = c.local;
    m_rtav.calls.clear();
    auto proposal = Proposal(c.service, u"Bob");
    // The start value -1 differs from the expected 0, so the check passes only if the manager
    // really rejected the proposal.
    proposal->rejectReason = -1;
    // A rejected proposal still counts as handled: Receive returns S_OK and the refusal shows only
    // in the reason.
    EXPECT_EQ(m_manager->Receive(proposal.Get(), nullptr), S_OK);
    EXPECT_EQ(proposal->rejectReason, 0);
    // The refusal goes straight to the proposal, before the A/V agent is asked for anything.
    EXPECT_TRUE(m_rtav.calls.empty()) << m_rtav.calls.front();
  }
  // The sink is not cleared between the rows, so this one check covers them all.
  EXPECT_TRUE(Events(QelEvent_OnNewSecondarySession).empty());
  EXPECT_EQ(m_manager->Receive(nullptr, nullptr), E_POINTER);
}

TEST_F(AvCallsTest, PermissionsDecideAndTelephoneNumbersPassWhileAway) {
  struct SCase {
    const char* what;
    GUID service;
    const char16_t* key;
    const char16_t* permission;
    bool away;
    const char16_t* proposer;
    bool announced;
    std::string coreCall;  // what reached the core call: "", "Accept", "Reject(n)"
  };
  const SCase cases[] = {
      {"ask", RVID_RtcAudio, u"qelos.av.audio", u"0", false, u"Bob", true, ""},
      {"deny", RVID_RtcAudio, u"qelos.av.audio", u"1", false, u"Bob", false, "Reject(1)"},
      {"allow", RVID_RtcAudio, u"qelos.av.audio", u"2", false, u"Bob", true, "Accept"},
      {"video allow", RVID_RtcVideo, u"qelos.av.video", u"2", false, u"Bob", true, "Accept"},
      {"away", RVID_RtcAudio, u"qelos.av.audio", u"2", true, u"Bob", false, "Reject(5)"},
      {"away, phone number", RVID_RtcAudio, u"qelos.av.audio", u"2", true, u"+15550100", true,
       "Accept"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both settings start at 1, deny, and the row then raises its own key. The "video allow" row
    // is therefore accepted while audio is still denied, which shows that the service picks the
    // key.
    SetPermissions(u"qelos.av.audio", u"1");
    SetPermissions(u"qelos.av.video", u"1");
    SetPermissions(c.key, c.permission);
    ASSERT_NO_FATAL_FAILURE(StartSession(false));
    if (c.away) {
      ASSERT_NO_FATAL_FAILURE(SetAway());
    }
    auto proposal = Proposal(c.service, c.proposer);
    EXPECT_EQ(m_manager->Receive(proposal.Get(), nullptr), S_OK);
    // Unlike a missing capability, a refusal by permission or away message is given through a core
    // call, so one exists in the denied rows too: reason 1 for the permission, 5 for away.
    ASSERT_NE(m_rtav.LastCall(), nullptr);
    const std::vector<std::string>& calls = m_rtav.LastCall()->calls;
    EXPECT_EQ(calls, c.coreCall.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.coreCall});
    IQelAvSession* announced = Announced();
    EXPECT_EQ(announced != nullptr, c.announced);
    // Only the "ask" row gets here: the session is announced, the core call is untouched, and
    // state 50 stands until the host answers.
    if (announced && c.coreCall.empty()) {
      EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{50, S_OK}}));
      EXPECT_EQ(IntProperty(announced, QelSecondarySessionProp_State), 50);
    }
    EndSessionForNextCase();
  }
}

TEST_F(AvCallsTest, RolloverInvitationNeedsTheSessionWithTheProposer) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  SetPermissions(u"qelos.av.audio", u"2");
  // Flag 1 marks the next invitation as a rollover, which moves an existing call into the
  // conference. Carol has no call here, so there is nothing to move.
  m_rtav.nextInviteFlags = 1;
  auto lonely = Proposal(RVID_MultiAudio, u"Carol");
  EXPECT_EQ(m_manager->Receive(lonely.Get(), nullptr), E_FAIL);
  ASSERT_NE(m_rtav.LastConference(), nullptr);
  EXPECT_EQ(m_rtav.LastConference()->refs, 0) << "the conference is not kept";
  EXPECT_TRUE(Events(QelEvent_OnNewSecondarySession).empty());

  // A call with Bob, then Bob's conference invitation with the rollover mark.
  m_rtav.nextInviteFlags = 0;
  auto call = Proposal(RVID_RtcAudio, u"Bob");
  ASSERT_EQ(m_manager->Receive(call.Get(), nullptr), S_OK);
  ASSERT_NE(Announced(), nullptr);
  TFakeRtavCall* core = m_rtav.LastCall();
  // Not before the call is up.
  m_rtav.nextInviteFlags = 1;
  auto early = Proposal(RVID_MultiAudio, u"Bob");
  // Bob's call is accepted but has not reported Online, so the rollover fails and the call must
  // not be put on hold for it.
  EXPECT_EQ(m_manager->Receive(early.Get(), nullptr), E_FAIL);
  EXPECT_FALSE(core->Called("Hold(1)"));
  core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
  // Drops the announcement of Bob's call, so that the check for no new session sees only what the
  // rollover caused.
  m_sink.Clear();
  // The name differs from "Bob" in case and spaces and must still find his session.
  auto rollover = Proposal(RVID_MultiAudio, u"B O B");
  EXPECT_EQ(m_manager->Receive(rollover.Get(), nullptr), S_OK);
  EXPECT_TRUE(core->Called("Hold(1)"));
  EXPECT_TRUE(m_rtav.LastConference()->Called("Accept"));
  EXPECT_TRUE(Events(QelEvent_OnNewSecondarySession).empty()) << "no new session";
  // The first conference was accepted but has reported no state yet, so the rollover is still
  // pending when this one arrives.
  auto second = Proposal(RVID_MultiAudio, u"Bob");
  EXPECT_EQ(m_manager->Receive(second.Get(), nullptr), E_UNEXPECTED) << "one rollover at a time";
}

// The inviting side ends the two-party call as soon as this side accepted the
// conference, which may still be on its way up here: the call's end waits for the
// conference, which then replaces the call; only a conference that fails ends the
// session.
TEST_F(AvCallsTest, ACallEndingBeforeTheRolloverConferenceIsUpHandsOverToIt) {
  struct SCase {
    const char* what;
    int32_t conferenceState;  // what the conference reports after the call ended
    std::vector<std::pair<int32_t, HRESULT>> states;
  };
  const SCase cases[] = {
      {"the conference comes up", QelSecondarySessionState_Online, {{500, S_OK}}},
      {"the conference fails", QelSecondarySessionState_Offline, {{0, S_OK}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(StartSession(false));
    SetPermissions(u"qelos.av.audio", u"2");
    m_rtav.nextInviteFlags = 0;
    auto call = Proposal(RVID_RtcAudio, u"Bob");
    ASSERT_EQ(m_manager->Receive(call.Get(), nullptr), S_OK);
    IQelAvSession* session = Announced();
    ASSERT_NE(session, nullptr);
    TFakeRtavCall* core = m_rtav.LastCall();
    // Permission 2 has already accepted the core call, and the host's own Accept must still
    // succeed.
    ASSERT_EQ(session->Accept(), S_OK);
    core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
    m_rtav.nextInviteFlags = 1;
    auto rollover = Proposal(RVID_MultiAudio, u"Bob");
    ASSERT_EQ(m_manager->Receive(rollover.Get(), nullptr), S_OK);
    TFakeRtavConference* conference = m_rtav.LastConference();
    ASSERT_TRUE(conference->Called("Accept"));
    m_sink.Clear();
    // The call ends before the conference has reported anything; this order is what the test is
    // about.
    core->listener->OnStateChange(core, QelSecondarySessionState_Offline, nullptr);
    EXPECT_TRUE(States().empty()) << "the call's end waits for the conference";
    conference->listener->OnStateChange(conference, c.conferenceState, nullptr);
    // The exact comparison also rules out a late 0 from the ended call: a conference that comes up
    // yields 500 alone, one that fails yields a single 0.
    EXPECT_EQ(States(), c.states);
    if (c.conferenceState == QelSecondarySessionState_Online) {
      // The host keeps the same session object; only its type changes to the conference type.
      EXPECT_EQ(IntProperty(session, QelAvSessionProp_SessionType), QelAvSessionType_RtavMp);
    }
    EXPECT_FALSE(core->Called("Hold(0)")) << "an ended call is not resumed";
    EndSessionForNextCase();
  }
}

TEST_F(AvCallsTest, CreateSessionRefusesBadFlagsAndMissingAudioDevices) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  HRESULT result = S_OK;
  // 0x3 joins the flags 0x1 and 0x2, which the manager does not take together; 0x7 shows that a
  // further bit does not change the answer. The audio device is still present, so the device check
  // plays no part.
  EXPECT_EQ(Call(u"Bob", 0x3, &result), nullptr);
  EXPECT_EQ(result, E_NOTIMPL);
  EXPECT_EQ(Call(u"Bob", 0x7, &result), nullptr);
  EXPECT_EQ(result, E_NOTIMPL);
  EXPECT_EQ(m_manager->CreateSession(u"Bob", 0, nullptr), E_POINTER);
  std::filesystem::remove(m_audioPath);
  // Removing the file is not enough by itself: the manager goes by the last scan.
  ASSERT_NO_FATAL_FAILURE(Rescan());
  EXPECT_EQ(Call(u"Bob", 0, &result), nullptr);
  EXPECT_EQ(result, QEL_E_NO_AUDIO_DEVICE);
  IQelAvSession* conference = nullptr;
  EXPECT_EQ(m_manager->CreateMultipartySession(u"room", 0, &conference), QEL_E_NO_AUDIO_DEVICE);
  // A video call needs no audio device.
  EXPECT_NE(Call(u"Bob", QelAvFlags_Video, &result), nullptr);
  EXPECT_EQ(result, S_OK);
  // The 1 after the name marks video; an audio call records 0 there.
  EXPECT_TRUE(m_rtav.Called("PlaceCall(Bob,1,0)"));
}

// Without the device file, the sound devices alsa-lib lists are what an audio call needs:
// one for each direction.
TEST_F(AvCallsTest, AudioCallsTakeAlsaDevices) {
  // No rescan comes before the first call, so the file must be gone and the ALSA devices listed
  // before the session starts.
  std::filesystem::remove(m_audioPath);
  ZoltTest::TAlsaConfig alsa(m_home.Path());
  alsa.Write({{"mic", "Microphone", "Input"}, {"speaker", "Speaker", "Output"}});
  ListAlsaDevices();
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  HRESULT result = E_FAIL;
  EXPECT_NE(Call(u"Bob", 0, &result), nullptr);
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(m_rtav.Called("PlaceCall(Bob,0,0)"));

  alsa.Write({{"mic", "Microphone", "Input"}});  // nothing to play the far end on
  ASSERT_NO_FATAL_FAILURE(Rescan());
  EXPECT_EQ(Call(u"Carol", 0, &result), nullptr);
  EXPECT_EQ(result, QEL_E_NO_AUDIO_DEVICE);
}

TEST_F(AvCallsTest, TheCallFollowsWhatBothSidesSupport) {
  struct SCase {
    const char* what;
    std::vector<GUID> local;
    bool talk;
    const char16_t* peer;
    bool known;  // the session knows the peer with capabilities `peerCaps`
    std::vector<GUID> peerCaps;
    int32_t flags;
    HRESULT result;
    std::string rtavCall;  // the A/V agent's PlaceCall, or ""
    std::string talkCall;
  };
  const std::vector<GUID> all = {RVID_RtcAudio, RVID_RtcVideo};
  // RTP audio wins when both sides have it, even with a talk agent present; talk is used when it
  // is all the two sides share. An unknown peer is not held back: with talk alone here, Bob still
  // gets "PlaceCall(Bob,0)". A telephone number is called over RTP although its record lists only
  // chat. QEL_E_NOT_SUPPORTED_BY_PEER needs RTP on this side; with talk only against an RTP-only
  // peer the result is plain E_FAIL.
  const SCase cases[] = {
      {"video, unknown peer", all, false, u"Bob", false, {}, QelAvFlags_Video, S_OK,
       "PlaceCall(Bob,1,0)", ""},
      {"video without local video", {RVID_RtcAudio}, true, u"Bob", false, {}, QelAvFlags_Video,
       E_FAIL, "", ""},
      {"video, peer without video", all, false, u"Bob", true, {RVID_RtcAudio}, QelAvFlags_Video,
       QEL_E_NOT_SUPPORTED_BY_PEER, "", ""},
      {"audio, both RTP", all, true, u"Bob", true, {RVID_RtcAudio}, 0, S_OK, "PlaceCall(Bob,0,0)",
       ""},
      {"audio, peer talks only", all, true, u"Bob", true, {RVID_Talk}, 0, S_OK, "",
       "PlaceCall(Bob,0)"},
      {"audio, peer takes neither", all, true, u"Bob", true, {RVID_Chat}, 0,
       QEL_E_NOT_SUPPORTED_BY_PEER, "", ""},
      {"audio, phone number without RTP record", all, false, u"+15550100", true, {RVID_Chat}, 0,
       S_OK, "PlaceCall(+15550100,0,0)", ""},
      {"audio, nothing local", {RVID_RtcVideo}, false, u"Bob", false, {}, 0, E_FAIL, "", ""},
      {"audio, talk only, peer RTP only", {}, true, u"Bob", true, {RVID_RtcAudio}, 0, E_FAIL, "",
       ""},
      {"audio, talk only, unknown peer", {}, true, u"Bob", false, {}, 0, S_OK, "",
       "PlaceCall(Bob,0)"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_rtav.capabilities = c.local;
    ASSERT_NO_FATAL_FAILURE(StartSession(c.talk));
    if (c.known) {
      ASSERT_NO_FATAL_FAILURE(SetPeerCapabilities(c.peer, c.peerCaps));
    }
    // Starting the session and setting the peer's capabilities may leave entries too, so both logs
    // are emptied just before the call.
    m_rtav.calls.clear();
    m_talk.calls.clear();
    HRESULT result = E_FAIL;
    IQelAvSession* made = Call(c.peer, c.flags, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(made != nullptr, SUCCEEDED(c.result));
    // Only PlaceCall entries count. Comparing whole lists shows that the chosen agent was asked
    // exactly once and the other not at all.
    std::vector<std::string> placed;
    for (const std::string& call : m_rtav.calls)
      if (call.rfind("PlaceCall", 0) == 0) placed.push_back(call);
    EXPECT_EQ(placed, c.rtavCall.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.rtavCall});
    placed.clear();
    for (const std::string& call : m_talk.calls)
      if (call.rfind("PlaceCall", 0) == 0) placed.push_back(call);
    EXPECT_EQ(placed, c.talkCall.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.talkCall});
    if (made) {
      // The host saw 75 before the call returned.
      EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{75, S_OK}}));
      EXPECT_EQ(IntProperty(made, QelSecondarySessionProp_State), 75);
    }
    EndSessionForNextCase();
  }
}

TEST_F(AvCallsTest, ConferencesAreAudioOnlyAndReportNoSentState) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  IQelAvSession* conference = nullptr;
  EXPECT_EQ(m_manager->CreateMultipartySession(u"room", QelAvFlags_Video, &conference), E_NOTIMPL);
  m_rtav.capabilities = {RVID_RtcVideo};
  EXPECT_EQ(m_manager->CreateMultipartySession(u"room", 0, &conference), E_FAIL);
  // The session is not restarted, yet the result changes from E_FAIL to S_OK: local capabilities
  // are read for each conference, not kept from sign-on.
  m_rtav.capabilities = {RVID_RtcAudio};
  // A conference needs no name; the null is handed on to the agent as it is.
  ASSERT_EQ(m_manager->CreateMultipartySession(nullptr, 0, &conference), S_OK);
  Keep(conference);
  EXPECT_TRUE(m_rtav.Called("StartMultipartySession(null,0)"));
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(IntProperty(conference, QelAvSessionProp_SessionType), QelAvSessionType_RtavMp);
  // A two-party call already stands at 75 here. A new conference reads 0, the same number a failed
  // one reports, so the state alone does not tell them apart.
  EXPECT_EQ(IntProperty(conference, QelSecondarySessionProp_State), 0);
}

}  // namespace
}  // namespace AvTest
