// A/V sessions over the core doubles: properties, forwarding, invitations (event 506),
// the rollover of a call into a conference on both sides and its failures, the talk
// fallback, the participant and media events, the idle reset, and what ending or
// releasing a session leaves behind.
#include <algorithm>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "client/session/qel_idle_monitor.h"
#include "interfaces/net_error.h"
#include "tests/client/media/av_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/rendezvous_standin.h"

namespace AvTest {
namespace {

// Category and code of the core errors that stand for a refusal. The third argument of TFakeError
// then decides what the host sees: 0 becomes QEL_E_NOT_SUPPORTED_BY_PEER and 1 becomes
// QEL_E_DECLINED.
constexpr int32_t kAvSessionCategoryRendezvous = 10;
constexpr int32_t kAvSessionRejected = 4;

// A platform part whose system reports an hour without input, so that the inactivity
// is the time since the last activity the monitor was told of.
class TAvSessionIdleImpl : public QELOS::TQelIdleMonitorImpl {
 protected:
  bool IsPollingRequired() override { return false; }
  // The value only has to exceed the times the test lets pass: after 300 seconds on the manual
  // clock the session reports 300, not 3600.
  uint32_t GetSecondsOfInactivityPS() override { return 3600; }
};

class AvSessionTest : public AvFixture {
 protected:
  // The default session has no talk agent. A test that needs one, or needs something installed
  // before the session starts, first calls EndSessionForNextCase and then starts its own.
  void SetUp() override {
    AvFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSession(false));
  }
  // The reference from CreateSession is handed to Keep, so tests use the pointer without releasing
  // it. A test that wants the last release to happen early goes through Drop.
  IQelAvSession* Outgoing(const char16_t* name = u"Bob", int32_t flags = 0) {
    IQelAvSession* session = nullptr;
    EXPECT_EQ(m_manager->CreateSession(name, flags, &session), S_OK);
    return Keep(session);
  }
  // An incoming call of service from name, left to the host (permission Ask).
  IQelAvSession* Incoming(const GUID& service, const char16_t* name) {
    KVET::CComPtr<ZoltTest::TStandInProposal> proposal(
        new ZoltTest::TStandInProposal(nullptr, service, name));
    // Receive hands back no session, so the result is taken from what was announced to the host.
    // It can be null, which is why callers assert on it before use.
    EXPECT_EQ(m_manager->Receive(proposal.Get(), nullptr), S_OK);
    return Announced();
  }
  IParticipant* Participant(const char16_t* name) {
    IParticipant* made = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                       reinterpret_cast<void**>(&made)),
              S_OK);
    made->SetScreenName(name);
    return Keep(made);
  }
  // The variant starts out empty, so a getter that fails without writing leaves VT_EMPTY for the
  // caller to check. The caller owns the result and has to clear it when it holds a string, an
  // object or an array.
  static VARIANT Read(IQelAvSession* session, int32_t id, HRESULT* result) {
    VARIANT value;
    DwemVarInit(&value);
    *result = session->get_Property(id, &value);
    return value;
  }
  // Flattens a one-dimensional array of strings or participant objects into plain names, in array
  // order. Anything that is not a variant array gives an empty list, and elements of other types
  // are skipped. The array stays with the caller.
  static std::vector<std::string> Names(const VARIANT& array) {
    std::vector<std::string> names;
    if (array.vt != (VT_ARRAY | VT_VARIANT)) return names;
    auto* items = static_cast<VARIANT*>(array.parray->pvData);
    for (uint32_t i = 0; i < array.parray->rgsabound[0].cElements; ++i) {
      if (items[i].vt == VT_BSTR) {
        names.push_back(AvText(items[i].bstrVal));
      } else if (items[i].vt == VT_DISPATCH) {
        IQelParticipant* participant = nullptr;
        BSTR name = nullptr;
        items[i].pdispVal->QueryInterface(IID_IQelParticipant,
                                          reinterpret_cast<void**>(&participant));
        if (participant && SUCCEEDED(participant->get_Name(&name))) names.push_back(AvText(name));
        QuibFreeString(name);
        if (participant) participant->Release();
      }
    }
    return names;
  }
  // The result code is dropped, so a failed read looks the same as an empty list. The names are
  // copied out before the clear frees the array they came from.
  static std::vector<std::string> ListProperty(IQelAvSession* session, int32_t id) {
    HRESULT hr = S_OK;
    VARIANT value = Read(session, id, &hr);
    std::vector<std::string> names = Names(value);
    DwemVarClear(&value);
    return names;
  }
  // Consumes the value: it is cleared after the put whether or not the put succeeded, so callers
  // can pass a freshly made variant and forget it.
  static HRESULT Put(IQelAvSession* session, int32_t id, VARIANT value) {
    HRESULT hr = session->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  // (invitee, transaction id, result) of every event 506.
  struct SInvite {
    std::string name;
    int32_t id;
    HRESULT result;
    // Comparing all three fields lets a whole vector be checked at once, which also fixes the
    // order and the number of the events.
    bool operator==(const SInvite&) const = default;
  };
  // Reads arguments 1 to 3 of each recorded event. Events recorded before the last Clear of the
  // sink are not in the list.
  std::vector<SInvite> Invites() const {
    std::vector<SInvite> found;
    for (const QelTest::SEvent* event : Events(QelEvent_OnInviteResult))
      found.push_back({AvText(event->args[1].bstrVal), event->args[2].lVal,
                       static_cast<HRESULT>(event->args[3].lVal)});
    return found;
  }
  // A two-party call with Bob in state 500 (Bob and the own user listed).
  IQelAvSession* ConnectedCall(TFakeRtavCall** core) {
    IQelAvSession* session = Outgoing();
    *core = m_rtav.LastCall();
    (*core)->listener->OnStateChange(*core, QelSecondarySessionState_Online, nullptr);
    // The events of creating and connecting the call are dropped here, so a test that starts from
    // this helper sees only what happens after state 500.
    m_sink.Clear();
    return session;
  }
};

TEST_F(AvSessionTest, PropertiesOfAnOutgoingCall) {
  IQelAvSession* session = Outgoing();
  // Each row gives the result code, the variant type and the value. A row uses either number or
  // text, and the other field keeps its neutral 0 or empty string.
  struct SCase {
    int32_t id;
    HRESULT result;
    VARTYPE type;
    int32_t number;  // I4, UI4 or BOOL (-1 / 0)
    std::string text;
  } const cases[] = {
      {QelSecondarySessionProp_ServiceId, S_OK, VT_I4, 2, ""},
      {QelSecondarySessionProp_State, S_OK, VT_I4, 75, ""},
      {QelSecondarySessionProp_Invitation, E_UNEXPECTED, VT_EMPTY, 0, ""},
      {QelSecondarySessionProp_Secure, S_OK, VT_BOOL, 0, ""},
      {QelSecondarySessionProp_RemoteUserName, S_OK, VT_BSTR, 0, "Bob"},
      {QelSecondarySessionProp_MaxParticipants, QEL_E_NOT_FOUND, VT_EMPTY, 0, ""},
      {QelSecondarySessionProp_SessionName, E_UNEXPECTED, VT_EMPTY, 0, ""},
      {QelSecondarySessionProp_TimeRemaining, S_FALSE, VT_I4, 0x7FFFFFFF, ""},
      {QelAvSessionProp_Video, S_OK, VT_BOOL, 0, ""},
      {QelAvSessionProp_NetworkQuality, S_OK, VT_I4, 77, ""},
      {QelAvSessionProp_SessionType, S_OK, VT_I4, QelAvSessionType_Rtav, ""},
      {QelAvSessionProp_RolloverEnabled, S_OK, VT_BOOL, -1, ""},
      {QelAvSessionProp_LocalVideoMode, S_OK, VT_I4, 1, ""},
      {QelAvSessionProp_InviteFlags, S_OK, VT_UI4, 0, ""},
      {9, E_INVALIDARG, VT_EMPTY, 0, ""},
      {1003, E_INVALIDARG, VT_EMPTY, 0, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.id);
    HRESULT hr = S_OK;
    VARIANT value = Read(session, c.id, &hr);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(value.vt, c.type);
    // Strings and empty variants fold to 0 here, which is why the type is checked separately. A
    // true BOOL reads as -1: RolloverEnabled has -1 in its row, because VARIANT_TRUE is -1.
    const int32_t number = value.vt == VT_I4    ? value.lVal
                           : value.vt == VT_UI4 ? static_cast<int32_t>(value.ulVal)
                           : value.vt == VT_BOOL ? value.boolVal
                                                 : 0;
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(value.vt == VT_BSTR ? AvText(value.bstrVal) : "", c.text);
    DwemVarClear(&value);
  }
  HRESULT hr = S_OK;
  VARIANT owner = Read(session, QelSecondarySessionProp_Session, &hr);
  EXPECT_EQ(owner.vt, VT_DISPATCH);
  // The owner has to be the very same dispatch pointer as the signed-on session, not merely an
  // equal object.
  EXPECT_EQ(owner.pdispVal, m_session->AsDispatch());
  DwemVarClear(&owner);
  // The list is still empty at state 75; the own user and Bob are entered when the call reaches
  // 500.
  EXPECT_EQ(ListProperty(session, QelSecondarySessionProp_Participants), std::vector<std::string>{});
  EXPECT_EQ(session->get_Property(0, nullptr), E_POINTER);
  QelSecondarySessionServiceId service = 0;
  EXPECT_EQ(session->get_ServiceId(&service), S_OK);
  EXPECT_EQ(service, QelSecondarySessionServiceId_Av);

  // Puts: rollover (BOOL), the local video mode (refused for audio), 13, the rest.
  EXPECT_EQ(Put(session, QelAvSessionProp_RolloverEnabled, AvI4(0)), S_OK);
  // The put passed an I4 of 0, yet the property reads back as a false BOOL, so the setter converts
  // the type. Other tests pass a real BOOL, which is accepted too.
  VARIANT rollover = Read(session, QelAvSessionProp_RolloverEnabled, &hr);
  EXPECT_EQ(rollover.boolVal, VARIANT_FALSE);
  EXPECT_EQ(Put(session, QelAvSessionProp_LocalVideoMode, AvI4(2)), E_UNEXPECTED);
  EXPECT_EQ(Put(session, 13, AvI4(2)), E_NOTIMPL);
  // The quality can be read but not set, so it gets the same code as an id the session does not
  // know.
  EXPECT_EQ(Put(session, QelAvSessionProp_NetworkQuality, AvI4(2)), E_INVALIDARG);
}

TEST_F(AvSessionTest, IncomingAndVideoCallsReadTheirOwnProperties) {
  // The mode is stored as the text 3 and comes back below as the I4 value 3. It is set before the
  // call arrives.
  SetPref(u"qelos.av.video.localVideoMode", u"3");
  SetPermissions(u"qelos.av.video", u"0");
  IQelAvSession* video = Incoming(RVID_RtcVideo, u"Bob");
  ASSERT_NE(video, nullptr);
  HRESULT hr = E_FAIL;
  // An incoming call answers S_OK even when it has no invitation text to give, whereas the
  // outgoing call of the previous test answers E_UNEXPECTED.
  VARIANT value = Read(video, QelSecondarySessionProp_Invitation, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value = Read(video, QelAvSessionProp_LocalVideoMode, &hr);
  EXPECT_EQ(value.lVal, 3);
  value = Read(video, QelAvSessionProp_Video, &hr);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  // A video call answers E_NOTIMPL where an audio call answers E_UNEXPECTED, so a host can tell an
  // unsupported change from one that makes no sense for the call.
  EXPECT_EQ(Put(video, QelAvSessionProp_LocalVideoMode, AvI4(2)), E_NOTIMPL);
  value = Read(video, QelAvSessionProp_LocalVideoMode, &hr);
  EXPECT_EQ(value.lVal, 3) << "the mode is not stored";
  // The preview window comes from the agent for an empty name, the call's otherwise.
  IDispatch* window = nullptr;
  EXPECT_EQ(video->GetVideoWindow(nullptr, &window), S_OK);
  EXPECT_TRUE(m_rtav.Called("GetPreviewWindow"));
  EXPECT_EQ(video->GetVideoWindow(u"Bob", &window), S_OK);
  EXPECT_TRUE(m_rtav.LastCall()->Called("GetVideoWindow"));
  EXPECT_EQ(video->GetVideoWindow(u"Bob", nullptr), E_POINTER);
}

// The fake records each call with its arguments, so this test pins both the forwarding and the
// translation of arguments between the host's interface and the core's.
TEST_F(AvSessionTest, OperationsReachTheCoreCall) {
  IQelAvSession* session = Incoming(RVID_RtcAudio, u"Bob");
  ASSERT_NE(session, nullptr);
  TFakeRtavCall* core = m_rtav.LastCall();
  int32_t ejectId = 0;
  EXPECT_EQ(session->Accept(), S_OK);
  // The host's HRESULT is mapped to the core's own reject code, which is 9 for this error in the
  // list below.
  EXPECT_EQ(session->Reject(QEL_E_VERSION_MISMATCH), S_OK);
  EXPECT_EQ(session->CancelProposal(u"Bob"), S_OK);
  EXPECT_EQ(session->Hold(VARIANT_TRUE), S_OK);
  // Only the first character goes out: of "95" the core sees a single SendDtmfTone(9). A null
  // string gives S_FALSE and adds no entry to the core's list.
  EXPECT_EQ(session->SendDtmf(u"95"), S_OK);
  EXPECT_EQ(session->SendDtmf(nullptr), S_FALSE);
  EXPECT_EQ(session->SendSoundEffect(u"http://fx/bell"), S_OK);
  EXPECT_EQ(session->StartRecording(u"/tmp/call.wav"), S_OK);
  EXPECT_EQ(session->StopRecording(), S_OK);
  // The reason text is not passed on; the core call records null in its place. The id is made by
  // the session and comes back in the eject result event.
  EXPECT_EQ(session->Eject(u"Bob", u"why", &ejectId), S_OK);
  // The whole list is compared, so a missing, repeated, reordered or additional core call fails
  // the test.
  EXPECT_EQ(core->calls, (std::vector<std::string>{"Accept", "Reject(9)", "CancelProposal(Bob)",
                                                   "Hold(1)", "SendDtmfTone(9)",
                                                   "SendSoundEffect(http://fx/bell)",
                                                   "StartRecording(/tmp/call.wav)",
                                                   "StopRecording", "Eject(Bob,null)"}));
  EXPECT_GT(ejectId, 0);
  // A failure set under a method name is what the fake returns from then on; the session has to
  // hand it to the host unchanged.
  core->results["Accept"] = E_FAIL;
  EXPECT_EQ(session->Accept(), E_FAIL);
  // The context the core received with the eject is handed back in its reply, and it is how the
  // event can carry the id given out above.
  core->listener->OnEjectReply(core, u"Bob", core->lastContext, nullptr);
  ASSERT_EQ(Events(QelEvent_OnEjectResult).size(), 1u);
  EXPECT_EQ(Events(QelEvent_OnEjectResult)[0]->args[2].lVal, ejectId);
}

TEST_F(AvSessionTest, EndSessionClosesAndDetaches) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  EXPECT_EQ(session->EndSession(), S_OK);
  EXPECT_TRUE(core->Called("Close"));
  // EndSession leaves the listener attached, so the core can still report. These late calls must
  // raise nothing, not even the change to state 0.
  core->listener->OnStateChange(core, QelSecondarySessionState_Offline, nullptr);
  core->listener->OnAudioLevelChange(core, u"Bob", 3);
  EXPECT_TRUE(m_sink.events.empty()) << "nothing reaches the session after it ended";
  // The last release drops the call: the core loses its listener and every reference.
  m_sink.Clear();
  // Unlike EndSession, the last release does detach the listener, so the core is left with no
  // pointer into a destroyed session.
  Drop(session);
  EXPECT_EQ(core->listener, nullptr);
  EXPECT_EQ(core->refs, 0);
}

TEST_F(AvSessionTest, InvitationsGoIntoTheCallWithoutRollover) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = Outgoing();
  core = m_rtav.LastCall();
  int32_t id = 0;
  EXPECT_EQ(session->Invite(u"Carol", u"hi", &id), E_UNEXPECTED) << "not connected yet";
  core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
  EXPECT_EQ(ListProperty(session, QelSecondarySessionProp_Participants),
            (std::vector<std::string>{"Av Tester", "Bob"}));
  // With rollover off, a third party is invited through the existing call instead of a new
  // conference. The switch has to be made while only two are listed.
  EXPECT_EQ(Put(session, QelAvSessionProp_RolloverEnabled, AvBool(false)), S_OK);
  m_sink.Clear();
  ASSERT_EQ(session->Invite(u"Carol", u"hi", &id), S_OK);
  EXPECT_TRUE(core->Called("Invite(Carol,hi,null,0)"));
  EXPECT_EQ(ListProperty(session, QelSecondarySessionProp_Invitees),
            std::vector<std::string>{"Carol"});
  // The reply spells the name in lower case, but the event carries the spelling given to Invite.
  // The answered invitee also leaves the list.
  core->listener->OnInviteReply(core, u"carol", core->lastContext, nullptr);
  EXPECT_EQ(Invites(), (std::vector<SInvite>{{"Carol", id, S_OK}}));
  EXPECT_TRUE(ListProperty(session, QelSecondarySessionProp_Invitees).empty());
  // Three listed: the setting can no longer change, and invitations go into the call.
  core->listener->OnUserJoined(core, Participant(u"Carol"));
  EXPECT_EQ(Put(session, QelAvSessionProp_RolloverEnabled, AvBool(true)), E_UNEXPECTED);
  // When the core refuses at once, the caller gets the error directly and Dave must not stay
  // behind in the invitee list.
  core->results["Invite"] = QEL_E_ALREADY_EXISTS;
  EXPECT_EQ(session->Invite(u"Dave", nullptr, &id), QEL_E_ALREADY_EXISTS);
  EXPECT_TRUE(ListProperty(session, QelSecondarySessionProp_Invitees).empty());
}

TEST_F(AvSessionTest, RolloverMovesTheCallIntoAConference) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  int32_t carol = 0;
  int32_t dave = 0;
  // The first invitation holds the call and asks for a conference. Carol is only queued for now,
  // and her id is already valid although the core has not been asked to invite her.
  ASSERT_EQ(session->Invite(u"Carol", u"join us", &carol), S_OK);
  EXPECT_TRUE(core->Called("Hold(1)"));
  EXPECT_TRUE(m_rtav.Called("StartMultipartySession(null,0)"));
  TFakeRtavConference* conference = m_rtav.LastConference();
  ASSERT_NE(conference, nullptr);
  // Carol is pending and Bob is in the call, so both are refused as duplicates. The comparison
  // ignores case, as in "carol", and spaces, as in "B o b".
  EXPECT_EQ(session->Invite(u"carol", nullptr, &dave), QEL_E_ALREADY_EXISTS);
  EXPECT_EQ(session->Invite(u"B o b", nullptr, &dave), QEL_E_ALREADY_EXISTS);
  ASSERT_EQ(session->Invite(u"Dave", nullptr, &dave), S_OK);
  EXPECT_EQ(std::count(m_rtav.calls.begin(), m_rtav.calls.end(), "StartMultipartySession(null,0)"), 1)
      << "one conference for both invitations";
  // The conference is up: the call's other party is invited with the rollover mark.
  conference->listener->OnStateChange(conference, QelSecondarySessionState_Online, nullptr);
  EXPECT_TRUE(conference->Called("Invite(Bob,null,null,1,0)"));
  EXPECT_TRUE(m_sink.events.empty()) << "the conference reports nothing of its own";
  // Bob's acceptance is the turning point. The conference takes the place of the old call, the
  // host gets a single 500, and the queued invitations go out in the order they were made.
  conference->listener->OnInviteReply(conference, u"Bob", nullptr, nullptr);
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{500, S_OK}}));
  HRESULT hr = S_OK;
  VARIANT type = Read(session, QelAvSessionProp_SessionType, &hr);
  EXPECT_EQ(type.lVal, QelAvSessionType_RtavMp);
  EXPECT_EQ(core->refs, 0) << "the old call is released";
  EXPECT_TRUE(conference->Called("Invite(Carol,join us,null,0,0)"));
  EXPECT_TRUE(conference->Called("Invite(Dave,,null,0,0)"));
  // The name says Carol, but lastContext belongs to the invitation sent last, which is Dave's. The
  // event names Dave with his id, so the context decides and the name does not.
  conference->listener->OnInviteReply(conference, u"Carol", conference->lastContext, nullptr);
  EXPECT_EQ(Invites(), (std::vector<SInvite>{{"Dave", dave, S_OK}}));
  // Later invitations go into the conference at once.
  ASSERT_EQ(session->Invite(u"Erin", nullptr, nullptr), S_OK);
  EXPECT_TRUE(conference->Called("Invite(Erin,null,null,0,0)"));
}

// Until Bob has accepted, the old call is only on hold, so any failure before that can be undone.
// The host then sees one failed result per queued invitation and no state change.
TEST_F(AvSessionTest, AFailedRolloverResumesTheCallAndFailsTheInvitations) {
  struct SCase {
    const char* what;
    bool conferenceUp;     // the conference reached 500 first
    bool endWithoutError;  // the conference ends with no error instead
  };
  for (const SCase c : {SCase{"refused ticket", false, false}, SCase{"refused invitation", true, false},
                        SCase{"conference gone without error", true, true}}) {
    SCOPED_TRACE(c.what);
    TFakeRtavCall* core = nullptr;
    IQelAvSession* session = ConnectedCall(&core);
    int32_t carol = 0;
    int32_t dave = 0;
    ASSERT_EQ(session->Invite(u"Carol", nullptr, &carol), S_OK);
    ASSERT_EQ(session->Invite(u"Dave", nullptr, &dave), S_OK);
    TFakeRtavConference* conference = m_rtav.LastConference();
    // The error lives on the stack and is only lent to the listener for the length of the
    // callback.
    QelTest::TFakeError refused(kAvSessionCategoryRendezvous, kAvSessionRejected, 1);
    if (c.conferenceUp) {
      conference->listener->OnStateChange(conference, QelSecondarySessionState_Online, nullptr);
    }
    // The three rows take different ways in: the conference ends with an error before it is up,
    // Bob refuses after it is up, or it ends after it is up with no error at all.
    if (c.conferenceUp && !c.endWithoutError) {
      conference->listener->OnInviteReply(conference, u"Bob", nullptr, &refused);
    } else {
      conference->listener->OnStateChange(conference, QelSecondarySessionState_Offline,
                                          c.endWithoutError ? nullptr : &refused);
    }
    EXPECT_TRUE(core->Called("Hold(0)"));
    // Without an error there is nothing to translate, so the invitations fail with plain E_FAIL.
    // With subcode 1 both become QEL_E_DECLINED.
    const HRESULT expected = c.endWithoutError ? E_FAIL : QEL_E_DECLINED;
    EXPECT_EQ(Invites(), (std::vector<SInvite>{{"Carol", carol, expected}, {"Dave", dave, expected}}));
    EXPECT_TRUE(States().empty());
    HRESULT hr = S_OK;
    VARIANT type = Read(session, QelAvSessionProp_SessionType, &hr);
    EXPECT_EQ(type.lVal, QelAvSessionType_Rtav) << "the call stays";
    EXPECT_EQ(conference->refs, 0);
    // Each row needs a fresh session; ConnectedCall then clears the sink, so the counts of one row
    // do not run into the next.
    EndSessionForNextCase();
    StartSession(false);
  }
}

TEST_F(AvSessionTest, RolloverRefusalsAtTheStart) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  m_rtav.results["StartMultipartySession"] = QEL_E_SERVICE_UNAVAILABLE;
  EXPECT_EQ(session->Invite(u"Carol", nullptr, nullptr), QEL_E_SERVICE_UNAVAILABLE);
  // The call is held before the conference is requested, so a refused request has to release the
  // hold again, or Bob would stay on hold with no conference to move to.
  EXPECT_EQ(core->calls, (std::vector<std::string>{"Hold(1)", "Hold(0)"}));
  EXPECT_TRUE(ListProperty(session, QelSecondarySessionProp_Invitees).empty());
  // A peer known to lack conferences cannot be rolled over.
  ASSERT_NO_FATAL_FAILURE(SetPeerCapabilities(u"Bob", {RVID_RtcAudio}));
  // Bob's list has audio but no RVID_MultiAudio, so the invitation is refused. Adding that
  // capability below lifts this refusal and lets the next case get as far as the hold.
  EXPECT_EQ(session->Invite(u"Carol", nullptr, nullptr), QEL_E_NOT_SUPPORTED_BY_PEER);
  ASSERT_NO_FATAL_FAILURE(SetPeerCapabilities(u"Bob", {RVID_RtcAudio, RVID_MultiAudio}));
  m_rtav.results.clear();
  // Holding comes first, so when it fails no conference is requested. LastConference is null for
  // the whole test, as the earlier request failed too.
  core->results["Hold"] = E_FAIL;
  EXPECT_EQ(session->Invite(u"Carol", nullptr, nullptr), E_FAIL);
  EXPECT_EQ(m_rtav.LastConference(), nullptr);
}

TEST_F(AvSessionTest, TheOtherPartyMovesOverWhenItsCallEnds) {
  SetPermissions(u"qelos.av.audio", u"2");
  IQelAvSession* session = Incoming(RVID_RtcAudio, u"Bob");
  ASSERT_NE(session, nullptr);
  TFakeRtavCall* core = m_rtav.LastCall();
  core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
  m_sink.Clear();
  // The flag marks the next conference invitation as the rollover of a running call. Coming from
  // Bob, it is tied to the session with him instead of being announced as a new one.
  m_rtav.nextInviteFlags = 1;
  KVET::CComPtr<ZoltTest::TStandInProposal> invitation(
      new ZoltTest::TStandInProposal(nullptr, RVID_MultiAudio, u"Bob"));
  ASSERT_EQ(m_manager->Receive(invitation.Get(), nullptr), S_OK);
  TFakeRtavConference* conference = m_rtav.LastConference();
  EXPECT_TRUE(core->Called("Hold(1)"));
  EXPECT_TRUE(conference->Called("Accept"));
  conference->listener->OnStateChange(conference, QelSecondarySessionState_Connecting, nullptr);
  conference->listener->OnStateChange(conference, QelSecondarySessionState_Online, nullptr);
  // While the old call lasts, the states of the conference are kept from the host, which still
  // sees one connected session.
  EXPECT_TRUE(m_sink.events.empty());
  // The caller's old call ends normally: the conference takes its place, without a 0.
  core->listener->OnStateChange(core, QelSecondarySessionState_Offline, nullptr);
  // The 500 comes from swapping in the conference that was already up. A state 0 here would make
  // the host drop a session that goes on.
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{500, S_OK}}));
  HRESULT hr = S_OK;
  VARIANT type = Read(session, QelAvSessionProp_SessionType, &hr);
  EXPECT_EQ(type.lVal, QelAvSessionType_RtavMp);
}

TEST_F(AvSessionTest, AReceivedConferenceThatEndsResumesTheCall) {
  SetPermissions(u"qelos.av.audio", u"2");
  IQelAvSession* session = Incoming(RVID_RtcAudio, u"Bob");
  ASSERT_NE(session, nullptr);
  TFakeRtavCall* core = m_rtav.LastCall();
  core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
  m_rtav.nextInviteFlags = 1;
  KVET::CComPtr<ZoltTest::TStandInProposal> invitation(
      new ZoltTest::TStandInProposal(nullptr, RVID_MultiAudio, u"Bob"));
  ASSERT_EQ(m_manager->Receive(invitation.Get(), nullptr), S_OK);
  TFakeRtavConference* conference = m_rtav.LastConference();
  m_sink.Clear();
  // Here the conference goes first, so the held call is resumed. The host never heard of the
  // conference and is told nothing of its end.
  conference->listener->OnStateChange(conference, QelSecondarySessionState_Offline, nullptr);
  EXPECT_TRUE(core->Called("Hold(0)"));
  EXPECT_TRUE(m_sink.events.empty());
  // A conference whose accept fails leaves the call as it was.
  core->calls.clear();
  // The result is set ahead of time because the conference is created and accepted inside Receive,
  // before the test can get hold of it.
  m_rtav.nextConferenceResults["Accept"] = E_FAIL;
  KVET::CComPtr<ZoltTest::TStandInProposal> again(
      new ZoltTest::TStandInProposal(nullptr, RVID_MultiAudio, u"Bob"));
  EXPECT_EQ(m_manager->Receive(again.Get(), nullptr), E_FAIL);
  // The list was cleared above, so it shows this attempt alone: the call is held for the accept
  // and released again when that fails.
  EXPECT_EQ(core->calls, (std::vector<std::string>{"Hold(1)", "Hold(0)"}));
  EXPECT_EQ(m_rtav.LastConference()->refs, 0);
  HRESULT hr = S_OK;
  VARIANT type = Read(session, QelAvSessionProp_SessionType, &hr);
  EXPECT_EQ(type.lVal, QelAvSessionType_Rtav);
}

TEST_F(AvSessionTest, ARefusedAudioCallFallsBackToTalkSilently) {
  EndSessionForNextCase();
  ASSERT_NO_FATAL_FAILURE(StartSession(true));
  IQelAvSession* session = Outgoing();
  TFakeRtavCall* core = m_rtav.LastCall();
  m_sink.Clear();
  // Subcode 0 is the refusal that lets an audio call be tried again through the talk agent; the
  // next test shows that subcode 1 does not.
  QelTest::TFakeError peerRefused(kAvSessionCategoryRendezvous, kAvSessionRejected, 0);
  core->listener->OnStateChange(core, QelSecondarySessionState_Offline, &peerRefused);
  EXPECT_TRUE(m_sink.events.empty()) << "the host is not told";
  EXPECT_TRUE(m_talk.Called("PlaceCall(Bob,0)"));
  EXPECT_EQ(core->refs, 0) << "the SIP call is let go";
  HRESULT hr = S_OK;
  // The host keeps the same session pointer. Only the call underneath was exchanged, so the type
  // now reads as talk.
  VARIANT type = Read(session, QelAvSessionProp_SessionType, &hr);
  EXPECT_EQ(type.lVal, QelAvSessionType_Talk);
  TFakeTalkCall* talk = m_talk.LastCall();
  ASSERT_NE(talk->listener, nullptr);
  // The session listens to the talk call from here on, and the host gets its first event of the
  // whole attempt: the 500.
  talk->listener->OnStateChange(talk, QelSecondarySessionState_Online, nullptr);
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{500, S_OK}}));
}

TEST_F(AvSessionTest, WithoutTalkTheRefusalReachesTheHost) {
  struct SCase {
    const char* what;
    bool talk;
    int32_t flags;
    int32_t subcode;  // reject reason the peer sent
  };
  // Each row breaks one condition of the fallback: there is no talk agent, the call has video, or
  // the refusal has another subcode. The first two keep subcode 0 and so report
  // QEL_E_NOT_SUPPORTED_BY_PEER.
  for (const SCase c : {SCase{"no talk agent", false, 0, 0}, SCase{"video call", true, QelAvFlags_Video, 0},
                        SCase{"another refusal", true, 0, 1}}) {
    SCOPED_TRACE(c.what);
    EndSessionForNextCase();
    ASSERT_NO_FATAL_FAILURE(StartSession(c.talk));
    Outgoing(u"Bob", c.flags);
    TFakeRtavCall* core = m_rtav.LastCall();
    m_sink.Clear();
    QelTest::TFakeError refused(kAvSessionCategoryRendezvous, kAvSessionRejected, c.subcode);
    core->listener->OnStateChange(core, QelSecondarySessionState_Offline, &refused);
    const HRESULT expected = c.subcode == 0 ? QEL_E_NOT_SUPPORTED_BY_PEER : QEL_E_DECLINED;
    EXPECT_EQ(States(), (std::vector<std::pair<int32_t, HRESULT>>{{0, expected}}));
    EXPECT_FALSE(m_talk.Called("PlaceCall(Bob,0)"));
  }
}

// The core may report the other party joining before the call is up; the list still
// gains the own user at 500, and the other party is not listed twice.
TEST_F(AvSessionTest, APartyThatJoinedBeforeTheCallWasUpLeavesRoomForTheOwnUser) {
  IQelAvSession* session = Outgoing();
  TFakeRtavCall* core = m_rtav.LastCall();
  core->listener->OnUserJoined(core, Participant(u"Bob"));
  core->listener->OnStateChange(core, QelSecondarySessionState_Online, nullptr);
  // The list keeps the order of arrival, so Bob stands before the own user here, while a call that
  // connects first lists the own user first.
  EXPECT_EQ(ListProperty(session, QelSecondarySessionProp_Participants),
            (std::vector<std::string>{"Bob", "Av Tester"}));
}

TEST_F(AvSessionTest, ParticipantAndMediaEvents) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  IParticipant* bob = Participant(u"bob");
  IParticipant* carol = Participant(u"Carol");
  // Bob has been listed since the call connected, under a name that differs only in case. His join
  // therefore raises a change event, while Carol's raises a real join.
  core->listener->OnUserJoined(core, bob);
  core->listener->OnUserJoined(core, carol);
  core->listener->OnUserLeft(core, carol);
  core->listener->OnUserLeft(core, Participant(u"Nobody"));
  const auto changed = Events(QelEvent_OnParticipantChange);
  ASSERT_EQ(changed.size(), 1u) << "Bob was listed";
  // Both object arguments are the same pointer: the listed participant is updated in place, so
  // references the host already holds stay valid.
  EXPECT_EQ(changed[0]->args[1].pdispVal, changed[0]->args[2].pdispVal);
  EXPECT_EQ(changed[0]->args[3].lVal, 0);
  ASSERT_EQ(Events(QelEvent_OnParticipantJoined).size(), 1u);
  const auto left = Events(QelEvent_OnParticipantLeft);
  ASSERT_EQ(left.size(), 2u);
  // The leave event hands out the same object as the join did, which lets a host match the two by
  // pointer.
  EXPECT_EQ(left[0]->args[1].pdispVal, Events(QelEvent_OnParticipantJoined)[0]->args[1].pdispVal);
  EXPECT_TRUE(left[1]->args[1].vt == VT_EMPTY ||
              (left[1]->args[1].vt == VT_DISPATCH && !left[1]->args[1].pdispVal))
      << "an unlisted leave has no object";
  EXPECT_EQ(ListProperty(session, QelSecondarySessionProp_Participants),
            (std::vector<std::string>{"Av Tester", "Bob"}));

  // The core's last argument, 3, reaches the host as an HRESULT in argument 4. The event's name
  // argument is an empty string, as the core gives no name for a stream.
  core->listener->OnStreamStateChange(core, QelAvStreamType_RemoteAudio, 0, 3);
  core->listener->OnAudioLevelChange(core, u"Bob", 42);
  core->listener->OnSoundEffectReceived(core, u"Bob", u"http://fx/boing");
  const auto stream = Events(QelEvent_OnAvStreamStateChange);
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(AvText(stream[0]->args[1].bstrVal), "");
  EXPECT_EQ(stream[0]->args[2].lVal, QelAvStreamType_RemoteAudio);
  EXPECT_EQ(stream[0]->args[4].lVal, static_cast<int32_t>(QEL_E_CODE_0324));
  const auto level = Events(QelEvent_OnAudioLevelChange);
  ASSERT_EQ(level.size(), 1u);
  EXPECT_EQ(AvText(level[0]->args[1].bstrVal), "Bob");
  EXPECT_EQ(level[0]->args[2].lVal, 42);
  const auto effect = Events(QelEvent_OnSoundEffectReceived);
  ASSERT_EQ(effect.size(), 1u);
  EXPECT_EQ(AvText(effect[0]->args[2].bstrVal), "http://fx/boing");
}

TEST_F(AvSessionTest, ANamelessLevelResetsTheIdleTimeFromAnyAdapter) {
  // The idle monitor part has to be installed before the session starts, so the default session is
  // ended first. The check on Impl() below confirms that the new session picked it up.
  EndSessionForNextCase();
  ZoltTest::TManualTimers timers;
  QELOS::TQelPtr<TAvSessionIdleImpl> idle =
      QELOS::TQelPtr<TAvSessionIdleImpl>::Adopt(new TAvSessionIdleImpl());
  ASSERT_EQ(idle->Init(), S_OK);
  ASSERT_EQ(idle->Install(), S_OK);
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  ASSERT_EQ(m_session->IdleMonitor()->Impl(), idle.Get());
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  auto inactivity = [this] {
    VARIANT value;
    DwemVarInit(&value);
    m_session->get_Property(QelSessionProp_InactivityTime, &value);
    return value.ulVal;
  };
  // The clock takes milliseconds, the property counts seconds: 300 * 1000 reads as 300.
  timers.Advance(300 * 1000);
  ASSERT_EQ(inactivity(), 300u);
  core->listener->OnAudioLevelChange(core, u"Bob", 9);
  EXPECT_EQ(inactivity(), 300u) << "a remote level is no activity";
  // An empty name means the sound came from the own user, which counts as activity and sets the
  // time back to 0.
  core->listener->OnAudioLevelChange(core, u"", 9);
  EXPECT_EQ(inactivity(), 0u);
  // The same from the conference a rollover runs, which raises no level event.
  ASSERT_EQ(session->Invite(u"Carol", nullptr, nullptr), S_OK);
  TFakeRtavConference* conference = m_rtav.LastConference();
  timers.Advance(200 * 1000);
  ASSERT_EQ(inactivity(), 200u);
  // A null name counts like the empty one, and it works although the rollover is still under way
  // and the conference has not replaced the call.
  conference->listener->OnAudioLevelChange(conference, nullptr, 5);
  EXPECT_EQ(inactivity(), 0u);
  // The two events are those of the call, for Bob and for the empty name; the level from the
  // conference adds none.
  EXPECT_EQ(Events(QelEvent_OnAudioLevelChange).size(), 2u);
  EndSessionForNextCase();  // before the manual clock goes
}

TEST_F(AvSessionTest, EndingTheCallEndsTheConferenceItRollsOverTo) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  // From here the session holds two core objects, the held call and the conference still starting,
  // and ending it has to close both.
  ASSERT_EQ(session->Invite(u"Carol", nullptr, nullptr), S_OK);
  TFakeRtavConference* conference = m_rtav.LastConference();
  EXPECT_EQ(session->EndSession(), S_OK);
  EXPECT_TRUE(core->Called("Close"));
  EXPECT_TRUE(conference->Called("Close"));
  EXPECT_EQ(conference->refs, 0);
  // A late report of the conference invites no one.
  EXPECT_EQ(conference->listener, nullptr);
}

TEST_F(AvSessionTest, TheHostMayEndTheSessionInsideTheInvitationEvents) {
  TFakeRtavCall* core = nullptr;
  IQelAvSession* session = ConnectedCall(&core);
  ASSERT_EQ(session->Invite(u"Carol", nullptr, nullptr), S_OK);
  ASSERT_EQ(session->Invite(u"Dave", nullptr, nullptr), S_OK);
  TFakeRtavConference* conference = m_rtav.LastConference();
  // The handler ends the session during the first result event, while Dave's result is still to be
  // sent. The session has to go on with its queued invitations even though its state has changed
  // beneath it.
  m_sink.action = [&](DISPID id) {
    if (id == QelEvent_OnInviteResult) session->EndSession();
  };
  conference->listener->OnStateChange(conference, QelSecondarySessionState_Offline, nullptr);
  m_sink.action = nullptr;
  std::vector<std::string> names;
  for (const SInvite& invite : Invites()) names.push_back(invite.name);
  // Each invitation is reported exactly once, in order: ending the session neither swallows Dave's
  // result nor repeats Carol's.
  EXPECT_EQ(names, (std::vector<std::string>{"Carol", "Dave"}));
}

TEST_F(AvSessionTest, TheHostMayReleaseTheSessionInsideAnEvent) {
  EndSessionForNextCase();
  ASSERT_NO_FATAL_FAILURE(StartSession(true));
  SetPermissions(u"qelos.av.audio", u"0");
  IQelAvSession* session = nullptr;
  {
    KVET::CComPtr<ZoltTest::TStandInProposal> proposal(
        new ZoltTest::TStandInProposal(nullptr, RVID_Talk, u"Bob"));
    ASSERT_EQ(m_manager->Receive(proposal.Get(), nullptr), S_OK);
    const auto announced = Events(QelEvent_OnNewSecondarySession);
    ASSERT_EQ(announced.size(), 1u);
    // Incoming is not used here because it would leave a reference with Keep. The test needs to
    // own the host's only reference, so that the Release in the handler is the last one.
    announced[0]->args[0].pdispVal->QueryInterface(IID_IQelAvSession,
                                                   reinterpret_cast<void**>(&session));
  }
  ASSERT_NE(session, nullptr);
  TFakeTalkCall* talk = m_talk.LastCall();
  m_sink.Clear();
  // The call connects; the host drops the session at the first stream event, while the
  // call still has the second stream and the state to report.
  m_sink.action = [&](DISPID id) {
    if (id != QelEvent_OnAvStreamStateChange || !session) return;
    // Recorded events carry objects as arguments and may keep them alive, so the sink is emptied
    // before the reference is given up.
    m_sink.Clear();
    IQelAvSession* last = session;
    // The pointer is set to null before the Release, so a further event that reaches this handler
    // returns at the check above and cannot release twice.
    session = nullptr;
    last->Release();
  };
  talk->listener->OnStateChange(talk, QelSecondarySessionState_Online, nullptr);
  m_sink.action = nullptr;
  // The session is destroyed in the middle of the talk call's report, so the second stream event
  // and the state 500 that would follow must not come.
  EXPECT_TRUE(m_sink.events.empty()) << "nothing after the release";
  EXPECT_EQ(talk->listener, nullptr);
  EXPECT_EQ(talk->refs, 0);
}

}  // namespace
}  // namespace AvTest
