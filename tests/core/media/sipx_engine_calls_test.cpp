// Calls and conferences between engines on 127.0.0.1, .2 and .3 over the library
// stand-in, over UDP and over the SIP tunnel (each agent double hands the other engine
// what its engine sends): states, hold, INFO and NOTIFY, the library's disconnect causes
// before and after the call was connected, DTMF, shut-down, and the binding of incoming
// calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/media/rtav_conf_impl_sipx.h"
#include "core/media/rtav_session_impl_sipx.h"
#include "core/media/tone_files.h"
#include "runtime/alloc_string.h"
#include "tests/support/sipx_engine_fixture.h"

namespace {

using ZoltTest::TCallOwner;
using ZoltTest::TRtavAgentDouble;

// One party: its agent double, engine, call and the call's owner.
struct TCallParty {
  // Members are destroyed in reverse order, so the call is released while its owner and the agent
  // double still exist.
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = nullptr;
  TCallOwner owner;
  KVET::CComPtr<ZOLT::TRtavSessionImpl> call;

  // The cast is unchecked: the call has to come from a SipX engine. A null call stays null, which
  // Handle relies on.
  ZOLT::TRtavSessionImplSipX* Call() const {
    return static_cast<ZOLT::TRtavSessionImplSipX*>(call.Get());
  }
  // Zero means no call object or no library call behind it; a disconnected call is recognised by
  // this.
  SIPX_CALL Handle() const { return Call() ? Call()->CallHandle() : 0; }
  // Someone else may still hold a reference to the call, so its pointer to the owner is cleared
  // before the owner goes.
  ~TCallParty() {
    if (call) call->SetOwner(nullptr);
  }
};

// Parties sit on loopback addresses and share one SIP port, so a test that makes them in a loop
// shuts both engines down before the next round. Owners keep what they hear as text: "state 500 -"
// is a state without an error, "state 0 10/1" one with category and code. Results that arrive
// later are awaited with WaitFor, while time for timers is moved by hand through m_timers.
class SipxEngineCallsTest : public ZoltTest::TSipxEngineFixture {
 protected:
  // A party on address with the screen name, started, with a call (in the conference
  // when one is given).
  std::unique_ptr<TCallParty> MakeParty(const char16_t* address, const char16_t* name,
                                    ZOLT::TRtavConfImpl* conference = nullptr) {
    // The party lives on the heap because the engine, the call and the tunnel routes are given its
    // agent, owner or address, which must not move when the party is returned.
    auto party = std::make_unique<TCallParty>();
    party->agent.localAddress = address;
    party->agent.publicAddress = address;
    party->agent.screenName = name;
    party->engine = MakeEngine(party->agent);
    EXPECT_NE(party->engine, nullptr);
    // EXPECT is used here since ASSERT cannot return from a function with a result. The caller
    // gets a party without engine or call.
    if (!party->engine) return party;
    EXPECT_EQ(party->engine->Startup(), S_OK);
    // Address discovery shapes the options of each call: let it be known first.
    EXPECT_TRUE(WaitFor([&] { return party->engine->DiscoverySucceeded(); }));
    party->call = NewCall(*party, conference);
    return party;
  }
  KVET::CComPtr<ZOLT::TRtavSessionImpl> NewCall(TCallParty& party,
                                                ZOLT::TRtavConfImpl* conference = nullptr) {
    ZOLT::TRtavSessionImpl* made = nullptr;
    EXPECT_EQ(party.engine->CreateSession(conference, false, &made), S_OK);
    KVET::CComPtr<ZOLT::TRtavSessionImpl> call;
    // Attach takes over the reference CreateSession handed out; a plain assignment would add a
    // second one and leak the call.
    call.Attach(made);
    // The call reports to the party's owner but is not stored in the party. Calls made this way
    // share one log, and whoever keeps an extra one clears its owner.
    if (made) made->SetOwner(&party.owner);
    return call;
  }
  // Routes each engine's tunnel output into the other one, from the sender's name.
  static void Link(TCallParty& a, TCallParty& b) {
    // The name argument is the destination and is logged; the receiver is told the sender's screen
    // name instead. Logging comes before delivery, so an answer sent from inside HandleSipMessage
    // lands after its cause. Both parties are captured by reference and must outlive the traffic.
    a.agent.route = [&a, &b](const char16_t* name, IBuffer* message) {
      a.agent.sent.push_back({name, ""});
      return b.engine->HandleSipMessage(a.agent.screenName.c_str(), message);
    };
    b.agent.route = [&a, &b](const char16_t* name, IBuffer* message) {
      b.agent.sent.push_back({name, ""});
      return a.engine->HandleSipMessage(b.agent.screenName.c_str(), message);
    };
  }
  static bool Connected(const TCallParty& a, const TCallParty& b) {
    return a.owner.Heard("state 500 -") && b.owner.Heard("state 500 -");
  }
  // A calls B over UDP; B listens for A.
  void ConnectOverUdp(TCallParty& a, TCallParty& b, bool ringBack = false) {
    // B listens first, so its call is already waiting when the invitation comes in. Names and
    // address are fixed: A has to be Alice, and B has to sit on 127.0.0.2.
    ASSERT_EQ(b.call->Listen(u"alice@example.com"), S_OK);
    ASSERT_EQ(a.call->Connect(u"bob!example.com", u"127.0.0.2", QuibTest::SipTestPort(), ringBack), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Connected(a, b); }));
  }
  // Injects a call state into the party's own library instance, as if the library had raised it,
  // so causes can be tested that the other side would not produce. The party's call must still
  // have its library handle.
  void PostCallState(const TCallParty& party, SIPX_CALLSTATE_EVENT event, SIPX_CALLSTATE_CAUSE cause) {
    SIPX_CALLSTATE_INFO info = {sizeof info, party.Handle(), 0, event, cause, 0};
    ASSERT_EQ(m_controls.postEvent(party.engine->Instance(), EVENT_CATEGORY_CALLSTATE, &info),
              SIPX_RESULT_SUCCESS);
  }
};

TEST_F(SipxEngineCallsTest, ACallOverUdpConnectsHoldsCarriesInfoAndNotifyAndEnds) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  EXPECT_EQ(a->owner.heard.front(), "state 100 -");
  EXPECT_TRUE(b->owner.Heard("state 100 -"));
  RendezvousState state = 0;
  ASSERT_EQ(a->call->GetState(&state), S_OK);
  EXPECT_EQ(state, 500);
  // The user keeps its "!" here because an "@" inside it would end the user part of the SIP
  // address early.
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallConnect"),
            "<sip:bob!example.com@127.0.0.2" + QuibTest::SipPortSuffix() + ">|1|0|1|1|1|0|1")
      << "destination, contact and the options of a call outside the tunnel";

  ASSERT_EQ(a->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 600 -") && b->owner.Heard("state 600 -"); }));
  ASSERT_EQ(a->call->Hold(false), S_OK);
  // The first "state 500" came from connecting, so only a count of two proves the call was
  // resumed.
  ASSERT_TRUE(WaitFor([&] { return a->owner.Count("state 500") == 2 && b->owner.Count("state 500") == 2; }));

  ASSERT_EQ(a->call->SendInfo(u"application/x-zukconfctl+xml", u"<ctl/>"), S_OK);
  ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("info application/x-zukconfctl+xml|<ctl/>"); }));
  // An INFO whose content holds zero bytes arrives with its whole stated length.
  const char content[] = {'x', '\0', 'y'};
  // The content has no terminator and its length is passed as 3. Code that measured it as a C
  // string would stop after "x".
  SIPX_INFO_INFO info = {sizeof info, b->Handle(), 0, "sip:alice", nullptr, "text/plain",
                         content, sizeof content};
  ASSERT_EQ(m_controls.postEvent(b->engine->Instance(), EVENT_CATEGORY_INFO, &info),
            SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return b->owner.Count("info text/plain") == 1; }));
  // The expected string needs its explicit length for the same reason: built from the bare literal
  // it would end at the zero.
  EXPECT_EQ(b->owner.contents.back(), std::u16string(u"x\0y", 3));

  // B publishes a document; A's subscription in the call hears it.
  ZOLT::TRtavConfImpl* published = nullptr;
  ASSERT_EQ(b->engine->CreateConf(false, &published), S_OK);
  KVET::CComPtr<ZOLT::TRtavConfImpl> document;
  document.Attach(published);
  // Published before anyone subscribes, so the first notification shows that a new subscriber is
  // given the document as it stands.
  ASSERT_EQ(document->Publish(u"conference", u"application/conference-info+xml", u"<c-i/>"), S_OK);
  ASSERT_EQ(a->call->Subscribe(u"conference", u"application/conference-info+xml"), S_OK);
  // A second subscription to the same event is refused even though it asks for another content
  // type.
  EXPECT_EQ(a->call->Subscribe(u"conference", u"x"), E_FAIL) << "one subscription";
  ASSERT_TRUE(WaitFor([&] {
    return a->owner.Heard("substatus 1") &&
           a->owner.Heard("notify application/conference-info+xml|<c-i/>");
  }));
  // No new subscription is made: the change itself has to reach A, which brings its notifications
  // to two.
  ASSERT_EQ(document->Publish(u"conference", u"application/conference-info+xml", u"<c-i v='2'/>"),
            S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Count("notify") == 2; }));
  EXPECT_EQ(a->call->Unsubscribe(u"conference"), S_OK);
  // S_FALSE says there was nothing left to remove; it is still a success code.
  EXPECT_EQ(a->call->Unsubscribe(u"conference"), S_FALSE);

  // Terminate tells nobody on this side; the other side hears a normal end.
  const size_t heard = a->owner.heard.size();
  ASSERT_EQ(a->call->Terminate(), S_OK);
  EXPECT_EQ(a->call->Terminate(), S_FALSE);
  ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("state 0 -"); }));
  // Compared after B has heard the end and not right after Terminate, which gives a late report to
  // A time to show up.
  EXPECT_EQ(a->owner.heard.size(), heard);
  ASSERT_EQ(a->call->GetState(&state), S_OK);
  EXPECT_EQ(state, 0);
}

TEST_F(SipxEngineCallsTest, ACallThroughTheTunnelConnectsWithTheTunnelOptions) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  // The routes have to be in place before Connect, since the first tunnel message is sent from
  // there on.
  Link(*a, *b);
  ZOLT::TAddressArray remote;
  remote.Add(u"127.0.0.2", QuibTest::SipTestPort(), 1, -1);
  // The tunnel candidate has no port, hence -1. It stands beside a usable UDP address, so the test
  // also shows that the tunnel is preferred when both are offered.
  remote.Add(u"tunnel:bob!example.com", -1, 4, -1);
  ASSERT_EQ(b->call->Listen(u"alice@example.com"), S_OK);
  ASSERT_EQ(a->call->SetRemoteAddresses(&remote, u"127.0.0.2", u"127.0.0.2", false), S_OK);
  ASSERT_EQ(a->call->Connect(u"bob!example.com", u"127.0.0.2", QuibTest::SipTestPort(), false), S_OK);
  ASSERT_TRUE(WaitFor([&] { return Connected(*a, *b); }));
  EXPECT_EQ(a->agent.sent.front().name, u"bob@example.com") << "\"!\" reaches the service as \"@\"";
  EXPECT_EQ(b->agent.sent.front().name, u"alice@example.com");
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallConnect"),
            "<sip:bob!example.com>|2|0|2|0|0|0|0")
      << "through the tunnel, from the tunnel's contact, relay, ICE and media allowed";
  // This time the called side hangs up, so the end has to travel through the tunnel to A.
  ASSERT_EQ(b->call->Terminate(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 0 -"); }));
}

// A tunnel user from the peer's candidates is used only when it is a plain screen name:
// anything that could end or extend the SIP address leaves the call outside the tunnel.
TEST_F(SipxEngineCallsTest, ATunnelUserThatIsNoScreenNameIsNotUsed) {
  // The names cover brackets, a parameter, a list separator, a line break that would begin a new
  // header, a space in the user, an empty domain and a space in the domain.
  const char16_t* users[] = {u"bob>;x",  u"<bob",      u"bob;transport=tcp", u"bob,carol",
                             u"bob\r\nVia: x", u"bob carol", u"bob@", u"bob@ex ample.com"};
  for (const char16_t* bad : users) {
    // Copying unit by unit to char is enough for a trace because the names are plain ASCII.
    SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
    auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
    auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
    ZOLT::TAddressArray remote;
    const int port = QuibTest::SipTestPort();
    remote.Add(u"127.0.0.2", port, 1, -1);
    remote.Add((std::u16string(u"tunnel:") + bad).c_str(), -1, 4, -1);
    ASSERT_EQ(b->call->Listen(u"alice@example.com"), S_OK);
    ASSERT_EQ(a->call->SetRemoteAddresses(&remote, u"127.0.0.2", u"127.0.0.2", false), S_OK);
    ASSERT_EQ(a->call->Connect(u"bob!example.com", u"127.0.0.2", port, false), S_OK);
    // Host and port in the address prove that the call stayed outside the tunnel. The closing ">|"
    // ends the address there, so nothing of the refused name can follow it.
    const std::string expected = "<sip:bob!example.com@127.0.0.2:" + std::to_string(port) + ">|";
    EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallConnect").rfind(expected, 0), 0u);
    // The next round binds the same two addresses and port, and the party's destructor does not
    // shut its engine down.
    a->engine->Shutdown();
    b->engine->Shutdown();
  }
}

TEST_F(SipxEngineCallsTest, DisconnectCausesEndTheCallWithTheirCodes) {
  // Cause 8 depends on the ring-back flag: without it the call ends with 10/1, with it the call
  // stays and the busy tone plays. The other rows end the call, each with the code listed.
  const struct {
    int32_t cause;
    bool ringBack;
    const char* heard;  // null: the state stays
  } rows[] = {{8, false, "state 0 10/1"},  {8, true, nullptr},          {12, false, "state 0 10/3"},
              {29, false, "state 0 10/5"}, {30, false, "state 0 10/21"}, {99, false, "state 0 10/1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
    auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
    // Set before A dials, so the very first invitation is refused with this cause.
    ASSERT_EQ(m_controls.refuseCalls(b->engine->Instance(), row.cause), SIPX_RESULT_SUCCESS);
    ASSERT_EQ(a->call->Connect(u"bob!example.com", u"127.0.0.2", QuibTest::SipTestPort(), row.ringBack), S_OK);
    if (row.heard) {
      ASSERT_TRUE(WaitFor([&] { return a->owner.Heard(row.heard); }));
    } else {
      // The owner hears nothing in this case, so the start of the tone in the library's record is
      // what can be waited for.
      ASSERT_TRUE(WaitFor([&] {
        return !m_controls.Recorded(a->Handle(), "sipxCallAudioPlayFileStart").empty();
      }));
      const std::string played = m_controls.Recorded(a->Handle(), "sipxCallAudioPlayFileStart");
      EXPECT_EQ(played, m_home.Path() + "/.quibprivate/zoltbusy.wav|1|1|0|0|0.10");
      // The whole history is compared: an end reported along with the tone would add a second
      // entry.
      EXPECT_EQ(a->owner.heard, std::vector<std::string>{"state 100 -"});
      struct stat file = {};
      ASSERT_EQ(stat((m_home.Path() + "/.quibprivate/zoltbusy.wav").c_str(), &file), 0);
      EXPECT_EQ(file.st_mode & 0777, 0600u);
      // One second of tone: 8000 samples of 2 bytes are 16000 bytes, and the WAV header adds 44.
      EXPECT_EQ(file.st_size, 16044);
    }
    a->engine->Shutdown();
    b->engine->Shutdown();
  }
}

TEST_F(SipxEngineCallsTest, AfterConnectingADisconnectIsNormalOrADisconnection) {
  // The same cause reads differently by phase: 30 gives 10/21 while the call is being set up and
  // 10/19 once it was connected. Cause 1 is a normal end without an error.
  for (const auto& [cause, heard] : {std::pair{1, "state 0 -"}, std::pair{30, "state 0 10/19"}}) {
    SCOPED_TRACE(cause);
    auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
    auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
    ConnectOverUdp(*a, *b);
    PostCallState(*a, CALLSTATE_DISCONNECTED, cause);
    ASSERT_TRUE(WaitFor([&] { return a->owner.Heard(heard); }));
    EXPECT_EQ(a->Handle(), 0u) << "the library call is released";
    a->engine->Shutdown();
    b->engine->Shutdown();
  }
}

TEST_F(SipxEngineCallsTest, MediaEventsReachTheOwnerAsStreamStates) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  // Waiting for this report first keeps it from arriving after the log is cleared and being taken
  // for an answer to an event below.
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("stream 1 500 0"); }))
      << "remote audio active once connected";
  const struct {
    SIPX_MEDIA_EVENT event;
    SIPX_MEDIA_TYPE type;
    const char* heard;
  } rows[] = {{MEDIA_REMOTE_STOP, MEDIA_TYPE_AUDIO, "stream 1 0 0"},
              {MEDIA_LOCAL_STOP, MEDIA_TYPE_AUDIO, "stream 0 0 0"},
              {MEDIA_DEVICE_FAILURE, MEDIA_TYPE_AUDIO, "stream 0 0 3"},
              {MEDIA_REMOTE_ACTIVE, MEDIA_TYPE_VIDEO, "stream 3 500 0"},
              {MEDIA_LOCAL_STOP, MEDIA_TYPE_VIDEO, "stream 2 0 0"}};
  for (const auto& row : rows) {
    // Cleared for each row, so that a text heard earlier cannot satisfy the wait.
    a->owner.heard.clear();
    SIPX_MEDIA_INFO info = {};
    info.size = sizeof info;
    info.event = row.event;
    info.mediaType = row.type;
    info.call = a->Handle();
    ASSERT_EQ(m_controls.postEvent(a->engine->Instance(), EVENT_CATEGORY_MEDIA, &info),
              SIPX_RESULT_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return a->owner.Heard(row.heard); })) << row.heard;
  }
  // Remote silence counts only from a peer whose user agent says so; this one does not.
  a->owner.heard.clear();
  SIPX_MEDIA_INFO silent = {};
  silent.size = sizeof silent;
  silent.event = MEDIA_REMOTE_SILENT;
  silent.call = a->Handle();
  ASSERT_EQ(m_controls.postEvent(a->engine->Instance(), EVENT_CATEGORY_MEDIA, &silent),
            SIPX_RESULT_SUCCESS);
  // An absence cannot be waited for, so the hold serves as a marker: it is asked for after the
  // silence event, and the log is checked once the held state has come through.
  ASSERT_EQ(a->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 600 -"); }));
  EXPECT_EQ(a->owner.Count("stream"), 0u);
  // The media type is still zero, which is taken as audio. This is the event of the first row
  // again, but on a held call its reason is 1 and not 0.
  SIPX_MEDIA_INFO stopped = silent;
  stopped.event = MEDIA_REMOTE_STOP;
  ASSERT_EQ(m_controls.postEvent(a->engine->Instance(), EVENT_CATEGORY_MEDIA, &stopped),
            SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return a->owner.Heard("stream 1 0 1"); })) << "held";

  bool ends = false;
  ASSERT_EQ(a->call->GetEndCallOnStreamFailure(ZOLT::RtavStream_RemoteAudio, &ends), S_OK);
  EXPECT_TRUE(ends);
  // The flag is still true from the query before, so the false has to be written by this call.
  ASSERT_EQ(a->call->GetEndCallOnStreamFailure(ZOLT::RtavStream_RemoteVideo, &ends), S_OK);
  EXPECT_FALSE(ends);
  ASSERT_EQ(a->call->GetEndCallOnStreamFailure(ZOLT::RtavStream_LocalAudio, &ends), S_OK);
  EXPECT_FALSE(ends);
}

TEST_F(SipxEngineCallsTest, LeavingTheConnectedStateUnmutesAndStopsRecording) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  ASSERT_EQ(a->engine->Mute(true), S_OK);
  const std::string path = m_home.Path() + "/recorded.wav";
  ASSERT_EQ(a->call->StartRecording(ZoltTest::SipxUtf16(path).c_str()), S_OK);
  // A second recording is refused while one runs; the first goes on and is the one the hold stops.
  EXPECT_EQ(a->call->StartRecording(u"again.wav"), E_UNEXPECTED);
  ASSERT_EQ(a->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 600 -"); }));
  // S_FALSE is the answer "not muted" and a success code, so a test with SUCCEEDED could not tell
  // it from muted.
  EXPECT_EQ(a->engine->IsMuted(), S_FALSE);
  EXPECT_FALSE(m_controls.Recorded(a->Handle(), "sipxCallAudioRecordFileStop").empty());
  // Nothing is left to stop, because leaving the connected state already ended the recording.
  EXPECT_EQ(a->call->StopRecording(), S_FALSE);
}

TEST_F(SipxEngineCallsTest, DtmfStopsAfter100Milliseconds) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  ASSERT_EQ(a->call->SendDtmf(7), S_OK);
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallStartTone"), "7|1|1");
  // One stop is recorded right after sending, before the timer has run. The second one belongs to
  // the timer: none at 99 ms, then due with the millisecond that completes 100.
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallStopTone"), "1");
  m_timers->Advance(99);
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallStopTone"), "1");
  m_timers->Advance(1);
  EXPECT_EQ(m_controls.Recorded(a->Handle(), "sipxCallStopTone"), "2");
}

TEST_F(SipxEngineCallsTest, AudioLevelsReachTheOwnerWhileConnected) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  a->owner.heard.clear();
  m_timers->Advance(100);
  // One round of the level timer gives two reports, one for each direction.
  ASSERT_EQ(a->owner.Count("level"), 2u);
  EXPECT_EQ(a->owner.heard[0].rfind("level 1 ", 0), 0u) << "input first";
  EXPECT_EQ(a->owner.heard[1].rfind("level 0 ", 0), 0u);
  ASSERT_EQ(a->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 600 -"); }));
  a->owner.heard.clear();
  // Five times the interval that gave two reports above, so a timer still running would be
  // noticed.
  m_timers->Advance(500);
  EXPECT_EQ(a->owner.Count("level"), 0u) << "no levels outside the connected state";
}

TEST_F(SipxEngineCallsTest, ShutdownEndsEachCallAndTellsItsOwner) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  // Shares a's owner, so the ends of the connected and the idle call are counted in one log.
  auto idle = NewCall(*a);
  ASSERT_EQ(a->engine->Shutdown(), S_OK);
  // Checked without a wait: the owners have to be told before Shutdown returns.
  EXPECT_TRUE(a->owner.Heard("state 0 10/19")) << "the connected call, before Shutdown returns";
  EXPECT_EQ(a->owner.Count("state 0"), 2u) << "and the idle one";
  // The party's destructor clears the owner of its own call, not of this extra one.
  idle->SetOwner(nullptr);
  ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("state 0 -"); }));
  ASSERT_EQ(a->engine->Shutdown(), S_OK);
  EXPECT_EQ(a->engine->Instance(), 0u) << "ending calls again starts nothing";
}

TEST_F(SipxEngineCallsTest, AnOwnerMayReleaseItsCallInsideTheStateChange) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  ConnectOverUdp(*a, *b);
  // The release happens while the session is still inside its own notification, so the session
  // must not depend on the owner's reference until the callback has returned.
  b->owner.onState = [&](ZOLT::TRtavSessionImpl*, RendezvousState state) {
    if (state == 0) b->call.Release();  // the last reference of B's call
  };
  ASSERT_EQ(a->call->Terminate(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !b->call; }));
}

TEST_F(SipxEngineCallsTest, AConferenceGoesWithItsLastCall) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  auto c = MakeParty(u"127.0.0.3", u"Carol@Example.com");
  ZOLT::TRtavConfImpl* made = nullptr;
  ASSERT_EQ(a->engine->CreateConf(false, &made), S_OK);
  KVET::CComPtr<ZOLT::TRtavConfImpl> conference;
  conference.Attach(made);
  auto* conf = static_cast<ZOLT::TRtavConfImplSipX*>(made);
  TCallOwner second;
  // Replaces the call MakeParty made, which belonged to no conference.
  a->call = NewCall(*a, conference);
  ZOLT::TRtavSessionImpl* other = nullptr;
  // Made directly and not with NewCall, because this call needs an owner of its own: with a shared
  // log the two calls' states could not be told apart.
  ASSERT_EQ(a->engine->CreateSession(conference, false, &other), S_OK);
  KVET::CComPtr<ZOLT::TRtavSessionImpl> toCarol;
  toCarol.Attach(other);
  other->SetOwner(&second);
  ASSERT_EQ(b->call->Listen(u"alice@example.com"), S_OK);
  ASSERT_EQ(c->call->Listen(u"alice@example.com"), S_OK);
  ASSERT_EQ(a->call->Connect(u"bob!example.com", u"127.0.0.2", QuibTest::SipTestPort(), false), S_OK);
  ASSERT_EQ(toCarol->Connect(u"carol!example.com", u"127.0.0.3", QuibTest::SipTestPort(), false), S_OK);
  ASSERT_TRUE(WaitFor([&] {
    return Connected(*a, *b) && second.Heard("state 500 -") && c->owner.Heard("state 500 -");
  }));
  // Kept because Handle turns to 0 when the library's conference goes, while the record of its
  // destruction is looked up under the old number.
  const SIPX_CONF handle = conf->Handle();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(conference->Hold(true), S_OK);
  // One hold on the conference has to reach both calls.
  ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("state 600 -") && c->owner.Heard("state 600 -"); }));

  ASSERT_EQ(a->call->Terminate(), S_OK);
  EXPECT_EQ(conf->Handle(), handle) << "one call is left";
  ASSERT_EQ(toCarol->Terminate(), S_OK);
  // The conference object is still referenced here; what ends with the last call is the library's
  // conference behind it.
  EXPECT_EQ(conf->Handle(), 0u);
  EXPECT_FALSE(m_controls.Recorded(handle, "sipxConferenceDestroy").empty());
  ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("state 0 -") && c->owner.Heard("state 0 -"); }));
  toCarol->SetOwner(nullptr);
}

// A bare library instance that places one call to B, as any SIP sender could.
class TRawCaller {
 public:
  // The line URL is the identity the called side sees, and it can differ from the address the
  // instance really uses. EXPECT is used because ASSERT cannot leave a constructor.
  TRawCaller(const char* address, const std::string& lineUrl) {
    const int32_t port = QuibTest::SipTestPort();
    EXPECT_EQ(ZOLT::sipxInitialize(&m_instance, port, port, -1, 16384, 32, "raw", address, true,
                                   nullptr, nullptr, nullptr),
              SIPX_RESULT_SUCCESS);
    EXPECT_EQ(ZOLT::sipxLineAdd(m_instance, lineUrl.c_str(), &m_line, 0), SIPX_RESULT_SUCCESS);
  }
  ~TRawCaller() {
    if (m_instance) ZOLT::sipxUnInitialize(m_instance, true);
  }
  // Options are zeroed apart from their size. The handle is overwritten by each call, so an
  // instance is meant for one call.
  void Call(const std::string& destination) {
    SIPX_CALL_OPTIONS options = {};
    options.size = sizeof options;
    ASSERT_EQ(ZOLT::sipxCallCreate(m_instance, m_line, &m_call), SIPX_RESULT_SUCCESS);
    ASSERT_EQ(ZOLT::sipxCallConnect(m_call, destination.c_str(), -1, nullptr, nullptr, true, &options,
                                    nullptr),
              SIPX_RESULT_SUCCESS);
  }

 private:
  SIPX_INST m_instance = 0;
  SIPX_LINE m_line = 0;
  SIPX_CALL m_call = 0;
};

// B listens for Alice. A caller on .3 tries first; once B's library holds that call, a
// caller on .4 with Alice's own URI follows. Which of the two B takes shows whether the
// first one matched.
TEST_F(SipxEngineCallsTest, AnIncomingCallBindsOnItsUriUserAndOnWeakerFormsOnlyFromTheChosenPeer) {
  // A URI user matching the awaited name binds from an address B did not choose. A matching
  // display name over another user, or the plain user "user", binds just when B chose .3 as its
  // remote address. The one-letter user of the last row does not bind.
  const struct {
    std::string line;
    bool chosen;  // B chose .3 as the remote address of its call
    bool binds;
  } rows[] = {
      {"<sip:alice!example.com@127.0.0.3" + QuibTest::SipPortSuffix() + ">", false, true},
      {"\"Alice@Example.com\" <sip:mallory@127.0.0.3" + QuibTest::SipPortSuffix() + ">", false, false},
      {"\"Alice@Example.com\" <sip:mallory@127.0.0.3" + QuibTest::SipPortSuffix() + ">", true, true},
      {"<sip:user@127.0.0.3" + QuibTest::SipPortSuffix() + ">", false, false},
      {"<sip:user@127.0.0.3" + QuibTest::SipPortSuffix() + ">", true, true},
      {"<s@127.0.0.3>", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
    if (row.chosen) {
      ZOLT::TAddressArray remote;
      remote.Add(u"127.0.0.3", QuibTest::SipTestPort(), 0, -1);
      ASSERT_EQ(b->call->SetRemoteAddresses(&remote, u"127.0.0.3", u"127.0.0.3", false), S_OK);
    }
    ASSERT_EQ(b->call->Listen(u"alice@example.com"), S_OK);
    TRawCaller first("127.0.0.3", row.line);
    first.Call("<sip:bob!example.com@127.0.0.2" + QuibTest::SipPortSuffix() + ">");
    // The second caller dials once B's library holds the first call; otherwise the order of
    // arrival would be left to chance and the result would prove nothing.
    ASSERT_TRUE(PollFor([&] { return m_controls.callCount(b->engine->Instance()) == 1; }));
    // This caller matches by its URI, so B gets connected in the refusing rows too. The test can
    // wait for a connection each time instead of waiting for nothing to happen.
    TRawCaller second("127.0.0.4", "<sip:alice!example.com@127.0.0.4" + QuibTest::SipPortSuffix() + ">");
    second.Call("<sip:bob!example.com@127.0.0.2" + QuibTest::SipPortSuffix() + ">");
    ASSERT_TRUE(WaitFor([&] { return b->owner.Heard("state 500 -"); }));
    char remoteId[256] = {};
    ASSERT_EQ(ZOLT::sipxCallGetRemoteID(b->Handle(), remoteId, sizeof remoteId),
              SIPX_RESULT_SUCCESS);
    // The host in the remote identity tells the callers apart: .3 means the first was taken, .4
    // that it was passed over.
    EXPECT_EQ(std::string(remoteId).find(row.binds ? "127.0.0.3" : "127.0.0.4") !=
                  std::string::npos,
              true)
        << remoteId;
    // B's address is needed again in the next row; the raw callers give theirs back in their
    // destructors.
    b->engine->Shutdown();
  }
}

TEST_F(SipxEngineCallsTest, ToneFilesAreWrittenIntoThePrivateFolder) {
  QUIB::TBstr path;
  ASSERT_EQ(ZOLT::GetToneFile(ZOLT::kRingBackToneFile, &path), S_OK);
  const std::string expected = m_home.Path() + "/.quibprivate/zoltrb.wav";
  EXPECT_EQ(std::string(path.GetEncodedString(u"utf-8")), expected);
  struct stat file = {};
  ASSERT_EQ(stat(expected.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // Six seconds of tone: 48000 samples of 2 bytes are 96000 bytes, and the WAV header adds 44.
  EXPECT_EQ(file.st_size, 96044);
  ASSERT_EQ(stat((m_home.Path() + "/.quibprivate").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  // The name is looked up among the known tones and is not treated as a file to create.
  EXPECT_EQ(ZOLT::GetToneFile(u"other.wav", &path), E_FAIL);
}

// The remote identity of an incoming call, as the library reports it.
TEST_F(SipxEngineCallsTest, RemoteIdentitiesGiveDisplayUserAndHost) {
  // In the first row the display name is the quoted text, the user runs from after "sip:" to the
  // "@" with its "!" turned into "@", and the host stops before the port. Brackets may be missing,
  // and parameters after ";" are cut off. Without any "@" the host stays empty and the user keeps
  // its scheme, as in "sip:nobody".
  const struct {
    const char16_t* id;
    const char16_t* user;
    const char16_t* display;
    const char16_t* host;
  } rows[] = {
      {u"\"Alice Smith\" <sip:alice!example.com@127.0.0.3:5061>", u"alice@example.com",
       u"Alice Smith", u"127.0.0.3"},
      {u"<sip:bob@tunnel>", u"bob", u"", u"tunnel"},
      {u"sip:carol@127.0.0.2;transport=tcp", u"carol", u"", u"127.0.0.2"},
      {u"<s@b>", u"", u"", u"b"},  // "@" before the user's offset: no user
      {u"@", u"", u"", u""},
      {u"\"x\"  <sip:nobody", u"sip:nobody", u"x", u""},
      {u"", u"", u"", u""},
  };
  for (const auto& row : rows) {
    // New strings for each row, so a part the parser leaves unset cannot show the value of the row
    // before.
    QUIB::TBstr user, display, host;
    ZOLT::TRtavSessionImplSipX::ParseRemoteId(QUIB::TBstr(row.id), &user, &display, &host);
    // The row is a reference into the array, so its distance from the start is its index; that
    // number names the failing row.
    const int index = static_cast<int>(&row - rows);
    EXPECT_EQ(user.Compare(row.user), 0) << index;
    EXPECT_EQ(display.Compare(row.display), 0) << index;
    EXPECT_EQ(host.Compare(row.host), 0) << index;
  }
}

}  // namespace
