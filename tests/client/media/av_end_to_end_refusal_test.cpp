// What a client refuses, on its own or on the wire: calls it cannot make, proposals it
// cannot take (rejected with their reasons), and an RTP audio call the peer refuses,
// which turns into a talk call when a talk agent is there.
#include <gtest/gtest.h>

#include "interfaces/media_rtav_mp.h"
#include "interfaces/peer_proposal.h"
#include "tests/client/media/av_end_to_end_fixture.h"
#include "tests/support/talk_agent_double.h"

namespace AvE2eTest {
namespace {

// The states a core conference reports.
class TRefusalTestConference : public IRtavMpSessionListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRtavMpSessionListener, static_cast<IRtavMpSessionListener*>(this)})

 public:
  HRESULT OnStateChange(IRtavMpSession*, RendezvousState state, IError*) override {
    states.push_back(state);
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRtavMpSession*, RtavStreamKindValue, RendezvousState,
                              RtavStreamReasonValue) override {
    return S_OK;
  }
  HRESULT OnAudioLevelChange(IRtavMpSession*, const char16_t*, int32_t) override { return S_OK; }
  HRESULT OnPropertyChange(IRtavMpSession*, int32_t) override { return S_OK; }
  HRESULT OnSetPropertyReply(IRtavMpSession*, int32_t, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnUserJoined(IRtavMpSession*, IParticipant*) override { return S_OK; }
  HRESULT OnUserLeft(IRtavMpSession*, IParticipant*) override { return S_OK; }
  HRESULT OnInviteReply(IRtavMpSession*, const char16_t*, IUnknown*, IError* error) override {
    replies.push_back(error != nullptr);
    return S_OK;
  }
  HRESULT OnEjectReply(IRtavMpSession*, const char16_t*, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnSoundEffectReceived(IRtavMpSession*, const char16_t*, const char16_t*) override {
    return S_OK;
  }
  bool Connected() const {
    for (RendezvousState state : states)
      if (state == 500) return true;
    return false;
  }
  std::vector<RendezvousState> states;
  std::vector<bool> replies;  // true: the invitation failed
};

class AvEndToEndRefusalTest : public AvEndToEndFixture {
 protected:
  void TearDown() override {
    if (m_conference) {
      RefusalTestListen(false);
      m_conference->Close();
      m_conference.Reset();
    }
    AvEndToEndFixture::TearDown();
  }
  // Alice's core agent starts a conference on the server and it connects.
  void RefusalTestConference() {
    QELOS::TQelPtr<IRtavAgent> agent = CoreAgent(m_alice);
    ASSERT_TRUE(agent);
    ASSERT_EQ(agent->StartMultipartySession(u"Team", false, m_conference.Out()), S_OK);
    RefusalTestListen(true);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_recorder.Connected(); }, 10000))
        << ::testing::PrintToString(m_recorder.states);
  }
  void RefusalTestListen(bool on) {
    QELOS::TQelPtr<IListenable> listenable;
    if (m_conference->QueryInterface(IID_IListenable, listenable.OutVoid()) != S_OK) return;
    if (on) {
      listenable->RegisterListener(GUID_NULL, &m_recorder);
    } else {
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
    }
  }

  QELOS::TQelPtr<IRtavMpSession> m_conference;
  TRefusalTestConference m_recorder;
};

// Calls that fail in CreateSession, or Invite, before anything is sent.
TEST_F(AvEndToEndRefusalTest, CallsTheClientCannotMakeFailAtOnce) {
  // Bob's client offers conferences only: neither RTP audio nor talk.
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll({{RVID_RtcAudio, RVID_MultiAudio}, {RVID_MultiAudio}}));
  struct SCase {
    const char* what;
    const char16_t* callee;
    QelAvFlags flags;
    HRESULT result;
  } cases[] = {
      {"video without a camera", u"Carol", QelAvFlags_Video, E_FAIL},
      {"a peer without RTP audio or talk", u"Bob", 0, QEL_E_NOT_SUPPORTED_BY_PEER},
      {"flags 1 and 2 together", u"Carol", 0x1 | 0x2, E_NOTIMPL},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(one.what);
    HRESULT result = S_OK;
    EXPECT_EQ(Call(m_alice, one.callee, &result, one.flags), nullptr);
    EXPECT_EQ(result, one.result);
  }
  EXPECT_TRUE(SentRendezvous(0).empty());

  IQelAvSession* call = Call(m_alice, u"Carol");
  ASSERT_NE(call, nullptr);
  int32_t transaction = 0;
  EXPECT_EQ(call->Invite(u"Bob", u"", &transaction), E_UNEXPECTED) << "not connected yet";
  EXPECT_EQ(call->EndSession(), S_OK);
}

// No client takes conference video: Alice's channel proposes it to Bob, who accepts
// video at once, and Bob's client rejects it with reason 0.
TEST_F(AvEndToEndRefusalTest, AMultipartyVideoProposalIsRejectedWithReasonZero) {
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  PutAvPermission(m_bob, u"video", u"2");
  QELOS::TQelPtr<ITolvManager> tolv;
  QELOS::TQelPtr<IRendezvousChannel> channel;
  QELOS::TQelPtr<IProposal> proposal;
  ASSERT_EQ(Qel(m_alice)->GetTolvManager(tolv.Out()), S_OK);
  ASSERT_EQ(tolv->GetChannel(2, IID_IRendezvousChannel, channel.OutVoid()), S_OK);
  ASSERT_EQ(channel->CreateProposal(RVID_MultiVideo, proposal.Out()), S_OK);
  ASSERT_EQ(proposal->Send(u"Bob", 30), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !SentRejections(1).empty(); }));
  EXPECT_EQ(SentRejections(1), (std::vector<std::pair<std::string, int32_t>>{{"Alice", 0}}));
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u);
}

// Carol has no call with Alice to move into the conference.
TEST_F(AvEndToEndRefusalTest, ARolloverInvitationWithoutACallIsRejected) {
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  ASSERT_NO_FATAL_FAILURE(RefusalTestConference());
  ASSERT_EQ(m_conference->Invite(u"Carol", u"", nullptr, RtavMpInviteFlag_One, nullptr, 0),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !SentRejections(2).empty(); }));
  // The manager's E_FAIL, rejected as the client's reason for it.
  EXPECT_EQ(SentRejections(2)[0].second, 1);
  EXPECT_EQ(m_carol.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_EQ(m_carol.Count(QelEvent_OnSecondarySessionStateChange), 0u);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_recorder.replies.empty(); }));
  EXPECT_EQ(m_recorder.replies, std::vector<bool>{true}) << "Alice hears the invitation fail";
}

// Talk calls through a talk agent double.
class AvEndToEndTalkTest : public AvEndToEndFixture {
 protected:
  // The party's manager has no media engine: settings of the engine fail.
  static void TalkTestNoEngine(const SParty& party) {
    QELOS::TQelPtr<IQelAvManager> manager = Manager(party);
    ASSERT_TRUE(manager);
    VARIANT version;
    DwemVarInit(&version);
    ASSERT_EQ(manager->get_Property(QelAvManagerProp_LibraryVersion, &version), E_FAIL)
        << "the SIP library was loaded already";
    DwemVarClear(&version);
  }
  ZoltTest::TTalkAgentDouble m_talkAgent;
};

// Bob's client has no SIP library: it refuses RTP audio with reason 0.
TEST_F(AvEndToEndTalkTest, ARefusedRtpCallTurnsIntoATalkCallSilently) {
  m_media[1] = false;
  m_talk[0] = &m_talkAgent;
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll({}, {1, 0, 2}));
  ASSERT_NO_FATAL_FAILURE(TalkTestNoEngine(m_bob));
  PutAvPermission(m_bob, u"audio", u"2");
  IQelAvSession* call = Call(m_alice, u"Bob");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(ImTest::IntPropertyOf(call, QelAvSessionProp_SessionType), QelAvSessionType_Rtav);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_talkAgent.sessions.empty(); })) << Trace();
  EXPECT_EQ(SentRejections(1), (std::vector<std::pair<std::string, int32_t>>{{"Alice", 0}}));
  EXPECT_EQ(m_talkAgent.calls.back(), "place Bob");
  EXPECT_EQ(ImTest::IntPropertyOf(call, QelAvSessionProp_SessionType), QelAvSessionType_Talk);
  // The host hears nothing of the change: no end of the refused call.
  for (const auto& [state, result] : States(m_alice, call)) {
    EXPECT_NE(state, 0);
    EXPECT_EQ(result, S_OK);
  }
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u);

  // The talk call's states and messages.
  ZoltTest::TTalkSessionDouble& talk = *m_talkAgent.sessions[0];
  ASSERT_EQ(talk.listeners.size(), 1u);
  talk.Say(500);
  EXPECT_EQ(States(m_alice, call).back(), std::make_pair(500, S_OK));
  std::vector<int32_t> streams;
  for (const QelTest::SEvent* event : EventsOf(m_alice, QelEvent_OnAvStreamStateChange, call)) {
    EXPECT_EQ(Text(event->args[1]), u"");
    EXPECT_EQ(event->args[3].lVal, 500);
    streams.push_back(event->args[2].lVal);
  }
  EXPECT_EQ(streams, (std::vector<int32_t>{QelAvStreamType_LocalAudio,
                                           QelAvStreamType_RemoteAudio}));
  talk.Message(TalkMessageType_Hold, 0);
  EXPECT_EQ(States(m_alice, call).back(), std::make_pair(600, S_OK));
  talk.Message(TalkMessageType_HoldState, 0);
  EXPECT_EQ(States(m_alice, call).back(), std::make_pair(500, S_OK));
  talk.Message(TalkMessageType_LocalLevel, 30);
  talk.Message(TalkMessageType_RemoteLevel, 40);
  std::vector<std::pair<std::u16string, int32_t>> levels;
  for (const QelTest::SEvent* event : EventsOf(m_alice, QelEvent_OnAudioLevelChange, call))
    levels.emplace_back(Text(event->args[1]), event->args[2].lVal);
  EXPECT_EQ(levels, (std::vector<std::pair<std::u16string, int32_t>>{{u"", 30}, {u"Bob", 40}}));

  // The host's hold is the talk call's set-active with the opposite flag.
  ASSERT_EQ(call->Hold(VARIANT_TRUE), S_OK);
  EXPECT_EQ(talk.calls.back(), "active 0");
  EXPECT_EQ(call->EndSession(), S_OK);
  EXPECT_EQ(talk.calls.back(), "close");
}

TEST_F(AvEndToEndTalkTest, WithoutATalkAgentTheRefusedCallEnds) {
  m_media[1] = false;
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll({}, {1, 0, 2}));
  ASSERT_NO_FATAL_FAILURE(TalkTestNoEngine(m_bob));
  PutAvPermission(m_bob, u"audio", u"2");
  IQelAvSession* call = Call(m_alice, u"Bob");
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return StateOf(call) == 0; }, 10000)) << Trace();
  EXPECT_EQ(States(m_alice, call).back(), std::make_pair(0, QEL_E_NOT_SUPPORTED_BY_PEER));
  EXPECT_EQ(SentRejections(1), (std::vector<std::pair<std::string, int32_t>>{{"Alice", 0}}));
}

// A talk proposal over the wire: Bob's client takes it through its talk agent (asked,
// then accepted by the host); Carol's, without one, rejects it with reason 0.
TEST_F(AvEndToEndTalkTest, ATalkProposalIsTakenOnlyWithATalkAgent) {
  m_talk[1] = &m_talkAgent;
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  PutAvPermission(m_bob, u"audio", u"0");
  QELOS::TQelPtr<ITolvManager> tolv;
  QELOS::TQelPtr<IRendezvousChannel> channel;
  ASSERT_EQ(Qel(m_alice)->GetTolvManager(tolv.Out()), S_OK);
  ASSERT_EQ(tolv->GetChannel(2, IID_IRendezvousChannel, channel.OutVoid()), S_OK);
  for (const char16_t* name : {u"Bob", u"Carol"}) {
    QELOS::TQelPtr<IProposal> proposal;
    ASSERT_EQ(channel->CreateProposal(RVID_Talk, proposal.Out()), S_OK);
    ASSERT_EQ(proposal->Send(name, 30), S_OK);
  }
  IQelAvSession* bob = WaitAnnounced(m_bob);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(ImTest::IntPropertyOf(bob, QelAvSessionProp_SessionType), QelAvSessionType_Talk);
  EXPECT_EQ(States(m_bob, bob), (std::vector<std::pair<int32_t, HRESULT>>{{50, S_OK}}));
  ASSERT_EQ(m_talkAgent.sessions.size(), 1u);
  ASSERT_EQ(bob->Accept(), S_OK);
  EXPECT_EQ(m_talkAgent.sessions[0]->calls, std::vector<std::string>{"accept"});

  ASSERT_TRUE(QuibTest::RunUntil([&] { return !SentRejections(2).empty(); }));
  EXPECT_EQ(SentRejections(2), (std::vector<std::pair<std::string, int32_t>>{{"Alice", 0}}));
  EXPECT_EQ(m_carol.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_TRUE(SentRejections(1).empty());
}

}  // namespace
}  // namespace AvE2eTest
