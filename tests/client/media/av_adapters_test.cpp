// The three transports of an A/V session over their core doubles: what each operation
// does per kind (one table), the listener registration, and, through a host session,
// the core events turned into host events with their error maps: the talk call's
// streams, levels and hold, and the conference's occupants, streams and replies.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/media/qel_rtav_adapter.h"
#include "client/media/qel_rtav_mp_adapter.h"
#include "client/media/qel_talk_adapter.h"
#include "core/component/com_ptr.h"
#include "interfaces/net_error.h"
#include "tests/client/media/av_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace AvTest {
namespace {

// Drives the talk, RTP and conference adapters over fake cores and checks both directions: host
// operations by the call they log on the core, and core reports by the host events they raise. The
// first tests build bare adapters with Make and release them by hand; the later fixtures open a
// real session, take the core behind it and report through its listener. Events land in a shared
// sink that Summary turns into short text, so tests clear the sink before the step they measure.
// The last enumerator is the number of kinds and sizes the tables.
enum EAvAdaptersKind { kAvAdaptersTalk, kAvAdaptersRtp, kAvAdaptersConference, kAvAdaptersKinds };
// Indexed by kind, so the order must match the enum.
const char* const kAvAdaptersKindNames[kAvAdaptersKinds] = {"talk", "RTP", "conference"};

// The cast to unsigned prints a failure code as plain hex digits, such as 80040257, the form that
// the expected event strings use.
std::string AvAdaptersHex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(hr));
  return hr == S_OK ? "0" : text;
}

// The test owns the cores while an adapter only holds counted references to them, so each adapter
// from Make has to be released before its core is replaced or destroyed.
class AvAdaptersTest : public AvFixture {
 protected:
  // An adapter of kind over a new core double (kept by the test), remote user "Bob".
  QELOS::TQelAvAdapter* Make(EAvAdaptersKind kind, bool originator, bool video, HRESULT* result) {
    // Each Create wants a pointer to its own adapter type, and a pointer to a derived pointer does
    // not convert to one to a base pointer. Each case therefore uses a typed local and assigns it
    // afterwards; it starts null, so a refused creation yields null here.
    QELOS::TQelAvAdapter* made = nullptr;
    switch (kind) {
      // The video flag is dropped for this kind, because its Create takes none.
      case kAvAdaptersTalk: {
        QELOS::TQelTalkAdapter* talk = nullptr;
        *result = QELOS::TQelTalkAdapter::Create(m_talkCall.get(), originator, u"Bob", &talk);
        made = talk;
        break;
      }
      case kAvAdaptersRtp: {
        QELOS::TQelRtavAdapter* rtp = nullptr;
        *result = QELOS::TQelRtavAdapter::Create(m_call.get(), originator, u"Bob", video, &rtp);
        made = rtp;
        break;
      }
      default: {
        QELOS::TQelRtavMpAdapter* mp = nullptr;
        *result =
            QELOS::TQelRtavMpAdapter::Create(m_conference.get(), originator, u"Bob", video, &mp);
        made = mp;
        break;
      }
    }
    return made;
  }
  // The reference is to the current core's log, so it must be fetched again after NewCores.
  TAvCallLog& Log(EAvAdaptersKind kind) {
    if (kind == kAvAdaptersTalk) return *m_talkCall;
    if (kind == kAvAdaptersRtp) return *m_call;
    return *m_conference;
  }
  int32_t CoreRefs(EAvAdaptersKind kind) const {
    if (kind == kAvAdaptersTalk) return m_talkCall->refs;
    if (kind == kAvAdaptersRtp) return m_call->refs;
    return m_conference->refs;
  }
  bool CoreListened(EAvAdaptersKind kind) const {
    if (kind == kAvAdaptersTalk) return m_talkCall->listener != nullptr;
    if (kind == kAvAdaptersRtp) return m_call->listener != nullptr;
    return m_conference->listener != nullptr;
  }
  // Replaces all three cores, destroying the old ones with their logs, counts and preset results.
  // An adapter still alive at this point would be left with a destroyed core.
  void NewCores() {
    m_talkCall = std::make_unique<TFakeTalkCall>();
    m_call = std::make_unique<TFakeRtavCall>();
    m_conference = std::make_unique<TFakeRtavConference>();
  }

  // The host events in order, as short text: "state 500 0", "stream 1 0 0",
  // "level Bob 8", "invite Carol 80040257", "eject Carol 0", or "event <id>".
  std::vector<std::string> Summary() const {
    // The invite and eject ids are left out of the text, so a test that cares about them has to
    // read the raw events.
    std::vector<std::string> lines;
    for (const QelTest::SEvent& e : m_sink.events) {
      switch (e.id) {
        case QelEvent_OnSecondarySessionStateChange:
          lines.push_back("state " + std::to_string(e.args[1].lVal) + " " +
                          AvAdaptersHex(e.args[2].lVal));
          break;
        case QelEvent_OnAvStreamStateChange:
          lines.push_back("stream " + std::to_string(e.args[2].lVal) + " " +
                          std::to_string(e.args[3].lVal) + " " + AvAdaptersHex(e.args[4].lVal));
          break;
        case QelEvent_OnAudioLevelChange:
          // The local level carries an empty name, which leaves two spaces in a row: "level  7".
          lines.push_back("level " + AvText(e.args[1].bstrVal) + " " +
                          std::to_string(e.args[2].lVal));
          break;
        case QelEvent_OnInviteResult:
          lines.push_back("invite " + AvText(e.args[1].bstrVal) + " " + AvAdaptersHex(e.args[3].lVal));
          break;
        case QelEvent_OnEjectResult:
          lines.push_back("eject " + AvText(e.args[1].bstrVal) + " " + AvAdaptersHex(e.args[3].lVal));
          break;
        default:
          // An event without a format of its own still produces a line, so an unexpected one
          // breaks the comparison instead of passing unseen.
          lines.push_back("event " + std::to_string(e.id));
          break;
      }
    }
    return lines;
  }
  // A fatal assertion cannot be used in a function that returns a value, hence the EXPECT.
  IParticipant* Participant(const char16_t* name) {
    IParticipant* made = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                       reinterpret_cast<void**>(&made)),
              S_OK);
    made->SetScreenName(name);
    return Keep(made);
  }

  std::unique_ptr<TFakeTalkCall> m_talkCall = std::make_unique<TFakeTalkCall>();
  std::unique_ptr<TFakeRtavCall> m_call = std::make_unique<TFakeRtavCall>();
  std::unique_ptr<TFakeRtavConference> m_conference = std::make_unique<TFakeRtavConference>();
};

using AvAdaptersStrings = std::vector<std::string>;

// Each row runs one operation on a fresh adapter of every kind and compares result, value and core
// call. The kinds differ in telling ways: talk turns Hold(true) into SetActive(0) and
// CancelProposal into Close. SendDtmf("95") sends only the tone 9, and empty text gives S_FALSE
// with no call. The rollover flag shows up only in the conference's Invite, as the 1 in
// "Invite(Carol,hi,null,1,0)".
TEST_F(AvAdaptersTest, WhatEachOperationDoesPerKind) {
  struct SOutcome {
    HRESULT result;
    std::string value;  // what the operation hands out, as text
    std::string call;   // what reached the core ("" for nothing)
  };
  using Run = std::function<HRESULT(QELOS::TQelAvAdapter&, std::string&)>;
  // Runs get, then takes the text it handed out.
  auto text = [](const std::function<HRESULT(char16_t**)>& get, std::string& value) {
    // Starting from null tells "nothing handed out" from text: value then stays empty, as the talk
    // and RTP rows of GetSessionName expect.
    char16_t* out = nullptr;
    const HRESULT hr = get(&out);
    if (out) value = AvText(out);
    QuibFreeString(out);
    return hr;
  };
  struct SRow {
    const char* op;
    Run run;
    // Indexed by kind, so each row lists talk, RTP and conference in that order.
    SOutcome outcome[kAvAdaptersKinds];
  } const rows[] = {
      {"Accept", [](QELOS::TQelAvAdapter& a, std::string&) { return a.Accept(); },
       {{S_OK, "", "Accept"}, {S_OK, "", "Accept"}, {S_OK, "", "Accept"}}},
      {"Reject", [](QELOS::TQelAvAdapter& a, std::string&) { return a.Reject(QEL_E_VERSION_MISMATCH); },
       {{S_OK, "", "Reject(9)"}, {S_OK, "", "Reject(9)"}, {S_OK, "", "Reject(9)"}}},
      {"Invite rollover",
       [](QELOS::TQelAvAdapter& a, std::string&) { return a.Invite(u"Carol", u"hi", true, nullptr); },
       {{E_UNEXPECTED, "", ""},
        {S_OK, "", "Invite(Carol,hi,null,0)"},
        {S_OK, "", "Invite(Carol,hi,null,1,0)"}}},
      {"Invite",
       [](QELOS::TQelAvAdapter& a, std::string&) { return a.Invite(u"Carol", u"hi", false, nullptr); },
       {{E_UNEXPECTED, "", ""},
        {S_OK, "", "Invite(Carol,hi,null,0)"},
        {S_OK, "", "Invite(Carol,hi,null,0,0)"}}},
      {"CancelProposal",
       [](QELOS::TQelAvAdapter& a, std::string&) { return a.CancelProposal(u"Carol"); },
       {{S_OK, "", "Close"}, {S_OK, "", "CancelProposal(Carol)"}, {S_OK, "", "CancelProposal(Carol)"}}},
      {"Eject", [](QELOS::TQelAvAdapter& a, std::string&) { return a.Eject(u"Carol", nullptr); },
       {{E_NOTIMPL, "", ""}, {S_OK, "", "Eject(Carol,null)"}, {S_OK, "", "Eject(Carol)"}}},
      {"Hold on", [](QELOS::TQelAvAdapter& a, std::string&) { return a.Hold(true); },
       {{S_OK, "", "SetActive(0)"}, {S_OK, "", "Hold(1)"}, {S_OK, "", "Hold(1)"}}},
      {"Hold off", [](QELOS::TQelAvAdapter& a, std::string&) { return a.Hold(false); },
       {{S_OK, "", "SetActive(1)"}, {S_OK, "", "Hold(0)"}, {S_OK, "", "Hold(0)"}}},
      {"SendDtmf", [](QELOS::TQelAvAdapter& a, std::string&) { return a.SendDtmf(u"95"); },
       {{E_UNEXPECTED, "", ""}, {S_OK, "", "SendDtmfTone(9)"}, {S_OK, "", "SendDtmfTone(9)"}}},
      {"SendDtmf empty", [](QELOS::TQelAvAdapter& a, std::string&) { return a.SendDtmf(u""); },
       {{E_UNEXPECTED, "", ""}, {S_FALSE, "", ""}, {S_FALSE, "", ""}}},
      {"SendSoundEffect",
       [](QELOS::TQelAvAdapter& a, std::string&) { return a.SendSoundEffect(u"fx"); },
       {{E_UNEXPECTED, "", ""}, {S_OK, "", "SendSoundEffect(fx)"}, {S_OK, "", "SendSoundEffect(fx)"}}},
      {"StartRecording",
       [](QELOS::TQelAvAdapter& a, std::string&) { return a.StartRecording(u"a.wav"); },
       {{E_UNEXPECTED, "", ""}, {S_OK, "", "StartRecording(a.wav)"}, {S_OK, "", "StartRecording(a.wav)"}}},
      {"StopRecording", [](QELOS::TQelAvAdapter& a, std::string&) { return a.StopRecording(); },
       {{E_UNEXPECTED, "", ""}, {S_OK, "", "StopRecording"}, {S_OK, "", "StopRecording"}}},
      {"EndSession", [](QELOS::TQelAvAdapter& a, std::string&) { return a.EndSession(); },
       {{S_OK, "", "Close"}, {S_OK, "", "Close"}, {S_OK, "", "Close"}}},
      {"GetVideoWindow",
       [](QELOS::TQelAvAdapter& a, std::string&) {
         // RTP alone passes this on to its core; the other two refuse by themselves, with
         // different codes.
         IDispatch* window = nullptr;
         return a.GetVideoWindow(u"Bob", &window);
       },
       {{E_UNEXPECTED, "", ""}, {S_OK, "", "GetVideoWindow"}, {E_NOTIMPL, "", ""}}},
      {"GetSessionName",
       [&](QELOS::TQelAvAdapter& a, std::string& v) {
         return text([&](char16_t** out) { return a.GetSessionName(out); }, v);
       },
       {{E_UNEXPECTED, "", ""}, {E_UNEXPECTED, "", ""}, {S_OK, "conf-1", ""}}},
      {"GetRemoteUserName",
       [&](QELOS::TQelAvAdapter& a, std::string& v) {
         return text([&](char16_t** out) { return a.GetRemoteUserName(out); }, v);
       },
       {{S_OK, "Bob", ""}, {S_OK, "Bob", ""}, {S_OK, "Bob", ""}}},
      {"GetMaxAttendees",
       [](QELOS::TQelAvAdapter& a, std::string& v) {
         int32_t out = -1;
         const HRESULT hr = a.GetMaxAttendees(&out);
         // Written only on success, because the two kinds that answer QEL_E_NOT_FOUND expect an
         // empty value.
         if (SUCCEEDED(hr)) v = std::to_string(out);
         return hr;
       },
       {{QEL_E_NOT_FOUND, "", ""}, {QEL_E_NOT_FOUND, "", ""}, {S_OK, "10", ""}}},
      {"GetNetworkQuality",
       [](QELOS::TQelAvAdapter& a, std::string& v) {
         // The -1 would show in the comparison if the adapter left the output alone. Only RTP asks
         // its core at this moment; talk reports a flat 100, and the conference's 66 comes without
         // a logged call.
         int32_t out = -1;
         const HRESULT hr = a.GetNetworkQuality(&out);
         v = std::to_string(out);
         return hr;
       },
       {{S_OK, "100", ""}, {S_OK, "77", "GetNetworkQuality"}, {S_OK, "66", ""}}},
      {"GetTimeRemaining",
       [](QELOS::TQelAvAdapter& a, std::string& v) {
         // Talk and RTP pair S_FALSE with the largest 32-bit signed number, so a caller that tests
         // only for success still gets a usable value.
         int32_t out = -1;
         const HRESULT hr = a.GetTimeRemaining(&out);
         v = std::to_string(out);
         return hr;
       },
       {{S_FALSE, "2147483647", ""}, {S_FALSE, "2147483647", ""}, {S_OK, "3600", ""}}},
      {"GetInviteFlags (the cores hold 1)",
       [](QELOS::TQelAvAdapter& a, std::string& v) {
         // Starts at 7, which no row expects, so an output left unwritten fails. The conference
         // answers 0 although its core holds 1.
         uint32_t out = 7;
         const HRESULT hr = a.GetInviteFlags(&out);
         v = std::to_string(out);
         return hr;
       },
       {{S_OK, "0", ""}, {S_OK, "1", ""}, {S_OK, "0", ""}}},
      {"Type",
       [](QELOS::TQelAvAdapter& a, std::string& v) {
         // Type returns a plain value, so the S_OK here is the row's own and only the value is a
         // real check.
         v = std::to_string(a.Type());
         return S_OK;
       },
       {{S_OK, std::to_string(QelAvSessionType_Talk), ""},
        {S_OK, std::to_string(QelAvSessionType_Rtav), ""},
        {S_OK, std::to_string(QelAvSessionType_RtavMp), ""}}},
  };
  for (int k = 0; k < kAvAdaptersKinds; ++k) {
    const EAvAdaptersKind kind = static_cast<EAvAdaptersKind>(k);
    for (const SRow& row : rows) {
      SCOPED_TRACE(std::string(kAvAdaptersKindNames[k]) + " " + row.op);
      // New cores for each row keep the log down to that row. Since the log is compared whole, a
      // creation that logged a call would fail as well.
      NewCores();
      m_call->inviteFlags = 1;
      m_conference->inviteFlags = 1;
      HRESULT hr = E_FAIL;
      QELOS::TQelAvAdapter* adapter = Make(kind, true, false, &hr);
      // Has to be fatal, as the adapter is dereferenced below.
      ASSERT_EQ(hr, S_OK);
      std::string value;
      const SOutcome& expected = row.outcome[k];
      // Must come before the next check, because running the row is what fills value.
      EXPECT_EQ(row.run(*adapter, value), expected.result);
      EXPECT_EQ(value, expected.value);
      // An empty call stands for an empty log, not for a log with one empty entry.
      EXPECT_EQ(Log(kind).calls, expected.call.empty() ? AvAdaptersStrings{} : AvAdaptersStrings{expected.call});
      // Released only after the log was compared, so calls made while the adapter goes do not
      // count, and before the next pass replaces its core.
      adapter->Release();
    }
  }
}

// Video is asked for in both directions, so the talk adapter's "no" is its own answer and not an
// echo of the argument.
TEST_F(AvAdaptersTest, FlagsAndTheFirstStateFollowTheDirection) {
  for (int k = 0; k < kAvAdaptersKinds; ++k) {
    SCOPED_TRACE(kAvAdaptersKindNames[k]);
    for (const bool originator : {true, false}) {
      NewCores();
      HRESULT hr = E_FAIL;
      QELOS::TQelAvAdapter* adapter = Make(static_cast<EAvAdaptersKind>(k), originator, true, &hr);
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(adapter->IsOriginator(), originator);
      // The side that starts the session begins offline; the receiving side already has a proposal
      // waiting.
      EXPECT_EQ(adapter->State(), originator ? QelSecondarySessionState_Offline
                                             : QelSecondarySessionState_ReceivedProposal);
      EXPECT_EQ(adapter->IsVideo(), k != kAvAdaptersTalk) << "a talk call carries no video";
      EXPECT_FALSE(adapter->IsSecure());
      adapter->Release();
    }
  }
}

// Follows one adapter from registration to release, then repeats the creation with a core that
// refuses the listener.
TEST_F(AvAdaptersTest, EachKindListensToItsCoreUntilItGoes) {
  for (int k = 0; k < kAvAdaptersKinds; ++k) {
    const EAvAdaptersKind kind = static_cast<EAvAdaptersKind>(k);
    SCOPED_TRACE(kAvAdaptersKindNames[k]);
    NewCores();
    HRESULT hr = E_FAIL;
    QELOS::TQelAvAdapter* adapter = Make(kind, true, false, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(CoreListened(kind));
    EXPECT_GT(CoreRefs(kind), 0) << "the adapter holds its core";
    // Without an owner the reports go nowhere.
    if (kind == kAvAdaptersTalk)
      m_talkCall->listener->OnStateChange(m_talkCall.get(), QelSecondarySessionState_Online,
                                          nullptr);
    else if (kind == kAvAdaptersRtp)
      m_call->listener->OnStateChange(m_call.get(), QelSecondarySessionState_Online, nullptr);
    else
      m_conference->listener->OnStateChange(m_conference.get(), QelSecondarySessionState_Online,
                                            nullptr);
    // The adapter records the new state itself, even with no owner to pass it to.
    EXPECT_EQ(adapter->State(), QelSecondarySessionState_Online);
    // This is the last reference, so the two checks after it show that the destroyed adapter took
    // back its listener and let go of the core.
    adapter->Release();
    EXPECT_FALSE(CoreListened(kind));
    EXPECT_EQ(CoreRefs(kind), 0);

    // A refused registration is the creation's result and leaves nothing behind.
    NewCores();
    // Set on all three cores, so whichever kind this pass creates is refused.
    m_talkCall->registerResult = E_ACCESSDENIED;
    m_call->registerResult = E_ACCESSDENIED;
    m_conference->registerResult = E_ACCESSDENIED;
    adapter = Make(kind, true, false, &hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(adapter, nullptr);
    // The reference taken on the core during creation must be given back on the failure path too.
    EXPECT_EQ(CoreRefs(kind), 0);
  }
  // The pointer starts as a non-null dummy, never dereferenced, so the check for null proves that
  // Create clears its output even when it fails early.
  QELOS::TQelTalkAdapter* talk = reinterpret_cast<QELOS::TQelTalkAdapter*>(1);
  EXPECT_EQ(QELOS::TQelTalkAdapter::Create(nullptr, true, u"Bob", &talk), E_POINTER);
  EXPECT_EQ(talk, nullptr);
  // The opposite case: a valid core, but nowhere to put the adapter.
  EXPECT_EQ(QELOS::TQelRtavAdapter::Create(m_call.get(), true, u"Bob", false, nullptr), E_POINTER);
}

// The multiparty adapter answers the conference listener's published id.
TEST_F(AvAdaptersTest, TheConferenceListenerHasItsPublishedId) {
  // Spelled out as a literal, so a changed interface id in the headers would fail this test rather
  // than change along with it.
  const GUID kListenerId = {0x8C60F5DA, 0x9A87, 0x466F,
                            {0x8E, 0xDA, 0xC2, 0xD1, 0xB1, 0x87, 0xBA, 0xD5}};
  NewCores();
  HRESULT hr = E_FAIL;
  QELOS::TQelAvAdapter* adapter = Make(kAvAdaptersConference, true, false, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(m_conference->listener, nullptr);
  IUnknown* face = nullptr;
  EXPECT_EQ(m_conference->listener->QueryInterface(kListenerId, reinterpret_cast<void**>(&face)),
            S_OK);
  // A successful QueryInterface adds a reference; without this the adapter would outlive its own
  // Release below.
  if (face) face->Release();
  adapter->Release();
}

// A talk-only client: an audio call is a talk call.
class AvAdaptersTalkTest : public AvAdaptersTest {
 protected:
  void SetUp() override {
    AvAdaptersTest::SetUp();
    // A fatal failure inside StartSession only leaves that function; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartSession(true, false));
    ASSERT_EQ(m_manager->CreateSession(u"Bob", 0, &m_av), S_OK);
    Keep(m_av);
    m_core = m_talk.LastCall();
    ASSERT_NE(m_core, nullptr);
    ASSERT_NE(m_core->listener, nullptr);
    // Drops the events raised by opening the session, so tests start from an empty sink.
    m_sink.Clear();
  }
  // Clears the sink first, so the returned lines belong to this report alone.
  std::vector<std::string> Play(const std::function<void(ITalkSessionListener*)>& report) {
    m_sink.Clear();
    report(m_core->listener);
    return Summary();
  }
  IQelAvSession* m_av = nullptr;
  TFakeTalkCall* m_core = nullptr;
};

// All rows play on one session in order, so each starts from the state the previous one left. The
// event order is part of the check: going online or offline reports both streams before the state,
// while hold reports the state first. HoldState with 0 resumes (500) and with 2 holds (600), and
// an unlisted message type raises nothing.
TEST_F(AvAdaptersTalkTest, StatesMessagesAndHoldReachTheHost) {
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(m_av->get_Property(QelAvSessionProp_SessionType, &type), S_OK);
  // Makes sure the session really is a talk call before talk reports are played into it.
  ASSERT_EQ(type.lVal, QelAvSessionType_Talk);
  ITalkSession* core = m_core;
  // The same error must reach the host as QEL_E_TIMEOUT in both stream events and in the state
  // event.
  QelTest::TFakeError timeout(ErrorCategory_Rendezvous, 3);
  struct SCase {
    const char* what;
    std::function<void(ITalkSessionListener*)> report;
    AvAdaptersStrings events;
  } const cases[] = {
      {"connecting: no streams",
       [&](ITalkSessionListener* l) { l->OnStateChange(core, QelSecondarySessionState_Connecting, nullptr); },
       {"state 100 0"}},
      {"online: both streams first",
       [&](ITalkSessionListener* l) { l->OnStateChange(core, QelSecondarySessionState_Online, nullptr); },
       {"stream 0 500 0", "stream 1 500 0", "state 500 0"}},
      {"local level",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, TalkMessageType_LocalLevel, 7, 99); },
       {"level  7"}},
      {"remote level",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, TalkMessageType_RemoteLevel, 8, 0); },
       {"level Bob 8"}},
      {"other message",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, static_cast<TalkMessageType>(3), 1, 1); },
       {}},
      {"hold message",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, TalkMessageType_Hold, 0, 0); },
       {"state 600 0", "stream 0 0 0", "stream 1 0 0"}},
      {"hold state off",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, TalkMessageType_HoldState, 0, 0); },
       {"state 500 0", "stream 0 500 0", "stream 1 500 0"}},
      {"hold state on",
       [&](ITalkSessionListener* l) { l->OnTalkMessage(core, TalkMessageType_HoldState, 2, 0); },
       {"state 600 0", "stream 0 0 0", "stream 1 0 0"}},
      {"offline with an error",
       [&](ITalkSessionListener* l) { l->OnStateChange(core, QelSecondarySessionState_Offline, &timeout); },
       {"stream 0 0 " + AvAdaptersHex(QEL_E_TIMEOUT), "stream 1 0 " + AvAdaptersHex(QEL_E_TIMEOUT),
        "state 0 " + AvAdaptersHex(QEL_E_TIMEOUT)}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Play(c.report), c.events);
  }
}

TEST_F(AvAdaptersTalkTest, TheHostsHoldIsTheOppositeActiveFlag) {
  // Hold is tried from the online state, so that resuming has 500 to return to.
  m_core->listener->OnStateChange(m_core, QelSecondarySessionState_Online, nullptr);
  m_sink.Clear();
  EXPECT_EQ(m_av->Hold(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Summary(), (AvAdaptersStrings{"state 600 0", "stream 0 0 0", "stream 1 0 0"}));
  m_sink.Clear();
  EXPECT_EQ(m_av->Hold(VARIANT_FALSE), S_OK);
  EXPECT_EQ(Summary(), (AvAdaptersStrings{"state 500 0", "stream 0 500 0", "stream 1 500 0"}));
  // The log covers the whole session so far, which shows that nothing but the two flags reached
  // the core.
  EXPECT_EQ(m_core->calls, (AvAdaptersStrings{"SetActive(0)", "SetActive(1)"}));
  // A refused hold changes nothing.
  m_sink.Clear();
  // Presets the fake's answer for this one operation by name.
  m_core->results["SetActive"] = E_FAIL;
  EXPECT_EQ(m_av->Hold(VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(Summary(), AvAdaptersStrings{});
  VARIANT state;
  DwemVarInit(&state);
  ASSERT_EQ(m_av->get_Property(QelSecondarySessionProp_State, &state), S_OK);
  // The state is still online: a hold that the core refuses must not leave the session marked as
  // held.
  EXPECT_EQ(state.lVal, QelSecondarySessionState_Online);
}

// A received conference (not a rollover), left to the host.
class AvAdaptersConferenceTest : public AvAdaptersTest {
 protected:
  // The conference core exists only once the proposal has been received, so it is fetched after
  // Receive. The size check requires that the host was told of exactly one new session.
  void SetUp() override {
    AvAdaptersTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSession(false));
    KVET::CComPtr<ZoltTest::TStandInProposal> proposal(
        new ZoltTest::TStandInProposal(nullptr, RVID_MultiAudio, u"Bob"));
    ASSERT_EQ(m_manager->Receive(proposal.Get(), nullptr), S_OK);
    ASSERT_EQ(Events(QelEvent_OnNewSecondarySession).size(), 1u);
    m_av = Announced();
    ASSERT_NE(m_av, nullptr);
    m_core = m_rtav.LastConference();
    ASSERT_NE(m_core, nullptr);
    ASSERT_NE(m_core->listener, nullptr);
  }
  IQelAvSession* m_av = nullptr;
  TFakeRtavConference* m_core = nullptr;
};

TEST_F(AvAdaptersConferenceTest, TheOccupantsAreTheParticipantsInTheirOrder) {
  // Filled before the online report, since that report is what makes the adapter fetch the list.
  m_core->occupants = {Participant(u"Carol"), Participant(u"Bob"), Participant(u"Dave")};
  m_core->listener->OnStateChange(m_core, QelSecondarySessionState_Online, nullptr);
  EXPECT_TRUE(m_core->Called("GetOccupantList"));
  VARIANT list;
  DwemVarInit(&list);
  ASSERT_EQ(m_av->get_Property(QelSecondarySessionProp_Participants, &list), S_OK);
  ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
  // The elements still belong to the array, so they are only borrowed here; the reference from
  // QueryInterface below is separate and needs its own Release.
  auto* items = static_cast<VARIANT*>(list.parray->pvData);
  AvAdaptersStrings names;
  for (uint32_t i = 0; i < list.parray->rgsabound[0].cElements; ++i) {
    IQelParticipant* participant = nullptr;
    ASSERT_EQ(items[i].vt, VT_DISPATCH);
    items[i].pdispVal->QueryInterface(IID_IQelParticipant, reinterpret_cast<void**>(&participant));
    ASSERT_NE(participant, nullptr);
    BSTR name = nullptr;
    participant->get_Name(&name);
    names.push_back(AvText(name));
    QuibFreeString(name);
    participant->Release();
  }
  // Clearing frees the array and its elements, so items is invalid from here on. The names were
  // copied out before.
  DwemVarClear(&list);
  // Bob, the inviting user, stays second, so the remote user is not moved to the front either.
  EXPECT_EQ(names, (AvAdaptersStrings{"Carol", "Bob", "Dave"})) << "no own entry is added";
}

TEST_F(AvAdaptersConferenceTest, StreamReasonsAndRepliesAreMapped) {
  m_core->listener->OnStateChange(m_core, QelSecondarySessionState_Online, nullptr);
  // Reasons 0 and 7 count as success, 3 has a code of its own, and the other values from 1 to 6
  // collapse into E_FAIL.
  struct SReason {
    int32_t reason;
    HRESULT result;
  } const reasons[] = {{0, S_OK},         {3, QEL_E_CODE_0324}, {1, E_FAIL},
                       {2, E_FAIL}, {4, E_FAIL},    {5, E_FAIL},
                       {6, E_FAIL}, {7, S_OK}};
  for (const SReason& r : reasons) {
    SCOPED_TRACE(r.reason);
    m_sink.Clear();
    m_core->listener->OnStreamStateChange(m_core, QelAvStreamType_LocalAudio,
                                          QelSecondarySessionState_Online,
                                          static_cast<RtavStreamReasonValue>(r.reason));
    EXPECT_EQ(Summary(), AvAdaptersStrings{"stream 0 500 " + AvAdaptersHex(r.result)});
  }

  // One error, two readings: invitation replies read it as the messaging service's.
  QelTest::TFakeError restricted(ErrorCategory_Kemo, 4, 2);
  // The ids handed out here are compared at the end with those in the result events, which is how
  // a host matches a reply to its request.
  int32_t inviteId = 0, ejectId = 0;
  ASSERT_EQ(m_av->Invite(u"Carol", nullptr, &inviteId), S_OK);
  EXPECT_EQ(m_core->calls.back(), "Invite(Carol,null,null,0,0)") << "no rollover mark";
  m_sink.Clear();
  // Each first reply directly follows its request, because lastContext is read from the core again
  // and the eject goes through that same core.
  m_core->listener->OnInviteReply(m_core, u"Carol", m_core->lastContext, &restricted);
  ASSERT_EQ(m_av->Eject(u"Carol", nullptr, &ejectId), S_OK);
  m_core->listener->OnEjectReply(m_core, u"Carol", m_core->lastContext, &restricted);
  // A second reply with the same context and no error still reaches the host, as a success.
  m_core->listener->OnEjectReply(m_core, u"Carol", m_core->lastContext, nullptr);
  EXPECT_EQ(Summary(), (AvAdaptersStrings{"invite Carol " + AvAdaptersHex(QEL_E_REMOTE_RESTRICTED),
                                "eject Carol " + AvAdaptersHex(QEL_E_NOT_LOGGED_ON), "eject Carol 0"}));
  // Entry 0 is the first result since the sink was cleared; for the eject it is the failed one of
  // the two.
  EXPECT_EQ(Events(QelEvent_OnInviteResult)[0]->args[2].lVal, inviteId);
  EXPECT_EQ(Events(QelEvent_OnEjectResult)[0]->args[2].lVal, ejectId);

  // Property reports are no events; the set-property reply is not handled.
  m_sink.Clear();
  EXPECT_EQ(m_core->listener->OnPropertyChange(m_core, 1), S_OK);
  EXPECT_EQ(m_core->listener->OnSetPropertyReply(m_core, 1, nullptr, nullptr), E_NOTIMPL);
  // Covers both calls above: the accepted property report and the unimplemented reply leave the
  // sink empty.
  EXPECT_EQ(Summary(), AvAdaptersStrings{});
}

}  // namespace
}  // namespace AvTest
