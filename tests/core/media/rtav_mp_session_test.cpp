// Server conferences: the ticket of the named service, the call to the conference
// server (a stand-in instance on 127.0.0.2, on the test's SIP port, whose engine answers), the control messages the
// server sends (injected as INFO events into the local user's stand-in instance), the
// heartbeat under the manual timer, and invitations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/media_rtav_mp.h"
#include "interfaces/media_sipx.h"
#include "tests/core/media/rtav_call_fixture.h"
#include "tests/support/component_doubles.h"

namespace {

using RtavTest::ErrorText;
using RtavTest::ListenOn;
using RtavTest::Narrow;
using RtavTest::NameOf;
using RtavTest::SUser;

// One text per event: "state 500", "state 0 18/1/0", "joined Bob@x owner", "left Bob",
// "level Bob 40" ("level - 7" for the microphone), "property", "set 0/0" or "set
// 16/5/0", "eject ok", "effect Bob url", "invite carol ok".
class TMpSessionTestRecorder : public IRtavMpSessionListener {
 public:
  // Only the two interfaces the recorder really has are answered, and any other IID leaves null in
  // out. No reference is added, in keeping with the fixed counts below.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRtavMpSessionListener))
      return E_NOINTERFACE;
    *out = static_cast<IRtavMpSessionListener*>(this);
    return S_OK;
  }
  // The counts are constants because the recorder is a fixture member or a local of a test, so a
  // release must not delete it. It therefore has to be unregistered before it goes out of scope.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // ErrorText brings its own leading space, so an end with an error reads "state 0 18/1/0" and a
  // state without one stays "state 500".
  HRESULT OnStateChange(IRtavMpSession*, RendezvousState state, IError* error) override {
    events.push_back("state " + std::to_string(state) + ErrorText(error));
    return S_OK;
  }
  // Stream states are accepted but not recorded, since the tests compare the whole event list and
  // would fail on extra entries.
  HRESULT OnStreamStateChange(IRtavMpSession*, RtavStreamKindValue, RendezvousState,
                              RtavStreamReasonValue) override {
    return S_OK;
  }
  // Levels go into their own list so that the timer's reports do not disturb exact comparisons of
  // events. An entry is just name and level, such as "bob 40", and a null name is written as "-".
  HRESULT OnAudioLevelChange(IRtavMpSession*, const char16_t* name, int32_t level) override {
    levels.push_back((name ? Narrow(name) : std::string("-")) + " " + std::to_string(level));
    return S_OK;
  }
  // The property's number is dropped, so a test learns how many changes were reported but not
  // which.
  HRESULT OnPropertyChange(IRtavMpSession*, int32_t) override {
    events.push_back("property");
    return S_OK;
  }
  // A null error means success and gives "set ok"; otherwise the error's numbers follow the word.
  HRESULT OnSetPropertyReply(IRtavMpSession*, int32_t, IUnknown*, IError* error) override {
    events.push_back("set" + (error ? ErrorText(error) : std::string(" ok")));
    return S_OK;
  }
  HRESULT OnUserJoined(IRtavMpSession*, IParticipant* participant) override {
    // The result is compared with S_OK itself, because another success code such as S_FALSE would
    // also pass a SUCCEEDED test.
    events.push_back("joined " + NameOf(participant) +
                     (participant->IsOwner() == S_OK ? " owner" : ""));
    return S_OK;
  }
  HRESULT OnUserLeft(IRtavMpSession*, IParticipant* participant) override {
    events.push_back("left " + NameOf(participant));
    return S_OK;
  }
  HRESULT OnInviteReply(IRtavMpSession*, const char16_t* name, IUnknown*, IError* error) override {
    events.push_back("invite " + Narrow(name) + (error ? ErrorText(error) : std::string(" ok")));
    return S_OK;
  }
  HRESULT OnEjectReply(IRtavMpSession*, const char16_t*, IUnknown*, IError* error) override {
    events.push_back("eject" + (error ? ErrorText(error) : std::string(" ok")));
    return S_OK;
  }
  HRESULT OnSoundEffectReceived(IRtavMpSession*, const char16_t* name, const char16_t* url) override {
    events.push_back("effect " + Narrow(name) + " " + Narrow(url));
    return S_OK;
  }
  // The whole text must match: "state 0" does not find "state 0 18/1/0". Old events count too, so
  // a test that waits for the same text twice has to clear the list in between.
  bool Heard(const std::string& text) const {
    for (const std::string& one : events)
      if (one == text) return true;
    return false;
  }
  std::vector<std::string> events;
  std::vector<std::string> levels;
};

// A context object for requests that expect a reply.
class TMpSessionTestContext : public IUnknown {
 public:
  // The context has no interface beyond IUnknown; it only has to be an object a request can carry.
  // Like the recorder it is not counted, so the fixture that holds it must outlive the request.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = IsEqualGUID(iid, IID_IUnknown) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

constexpr char kMpSessionTestCookie[] = "conf7";

// A ticket of the conference server: the real ticket's address and cookie, and a TLV
// block naming the conference (TLV 11 its id, TLV 12 its name).
class TMpSessionTestTicket : public ITicket {
 public:
  // The size passed to Init leaves out the terminating null, so "conf7" goes in as 5 bytes. The id
  // "conf-42" set here is what Bob later reads from his invitation and sends in his own ticket
  // request.
  TMpSessionTestTicket() {
    DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&m_real));
    m_real->Init(u"127.0.0.2", QuibTest::SipTestPort(), sizeof kMpSessionTestCookie - 1,
                 reinterpret_cast<const uint8_t*>(kMpSessionTestCookie));
    DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&m_block));
    m_block->SetValueAsString(11, u"conf-42");
    m_block->SetValueAsString(12, u"Team");
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ITicket) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // The contents are fixed by the constructor, so the calls that would fill, load or dump a ticket
  // are refused.
  HRESULT Init(const char16_t*, int32_t, int32_t, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT GetHost(char16_t** out) override { return m_real->GetHost(out); }
  HRESULT GetPort(int32_t* out) override { return m_real->GetPort(out); }
  HRESULT GetCookieSize(int32_t* out) override { return m_real->GetCookieSize(out); }
  HRESULT GetCookieData(uint8_t* out) override { return m_real->GetCookieData(out); }
  HRESULT GetCookie(IBuffer** out) override { return m_real->GetCookie(out); }
  HRESULT GetCertName(char16_t** out) override { return m_real->GetCertName(out); }
  // This is the one getter that does not forward to the real ticket: the block built in the
  // constructor is handed out, with a reference for the caller.
  HRESULT GetTlvBlock(ITlvBlock** out) override { return m_block.CopyTo(out); }
  HRESULT Load(IBuffer*, int32_t, IError**) override { return E_NOTIMPL; }
  HRESULT Dump(IBuffer*) override { return E_NOTIMPL; }
  HRESULT GetConnectionMethod(int32_t* out) override { return m_real->GetConnectionMethod(out); }
  HRESULT GetError(IError** out) override { return m_real->GetError(out); }

 private:
  KVET::CComPtr<ITicket> m_real;
  KVET::CComPtr<ITlvBlock> m_block;
};

// Each test starts a conference from Alice's agent, answers the ticket request it leaves in her
// session, and waits for the call to reach state 500. From then on Server injects documents as if
// they came over that call, and the recorder's events are compared. Requests in the other
// direction are read from the owner of the server's call.
class RtavMpSessionTest : public RtavTest::RtavCallFixture {
 protected:
  void SetUp() override {
    RtavCallFixture::SetUp();
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
    m_server = &SignOn(u"ConfServer", u"127.0.0.2");
    ASSERT_EQ(m_server->agent->Preload(), S_OK);
    m_ticket = std::make_unique<TMpSessionTestTicket>();
    // The server has to be listening before a test answers the ticket, because the answer is what
    // starts the call.
    ServerListen(u"Alice");
  }
  // The conference server answers the next call from name.
  void ServerListen(const char16_t* name) {
    KVET::CComPtr<IRtavAgentInternal> agent;
    ASSERT_EQ(m_server->agent->QueryInterface(IID_IRtavAgentInternal, reinterpret_cast<void**>(&agent)), S_OK);
    ZOLT::TRtavSessionImpl* made = nullptr;
    ASSERT_EQ(agent->CreateSessionImpl(nullptr, false, GUID_NULL, reinterpret_cast<void**>(&made)), S_OK);
    // Attach takes over the reference that CreateSessionImpl returned, without adding another.
    SServerCall one;
    one.call.Attach(made);
    one.owner = std::make_unique<ZoltTest::TCallOwner>();
    // The call gets a plain pointer to the owner. The owner lives on the heap, so that pointer
    // stays valid when the entry is moved into the vector and when the vector grows.
    one.call->SetOwner(one.owner.get());
    ASSERT_EQ(one.call->Listen(name), S_OK);
    m_serverCalls.push_back(std::move(one));
  }
  void TearDown() override {
    if (m_conf) {
      // The recorder is taken off before Close, so closing adds no events to it.
      Listen(false);
      m_conf->Close();
      m_conf.Release();
    }
    for (SServerCall& one : m_serverCalls) {
      // The owner is detached before the call is ended, so the end is not reported to an object
      // that the clear below destroys.
      one.call->SetOwner(nullptr);
      one.call->Terminate();
    }
    m_serverCalls.clear();
    // The sessions (held by their ticket requests) hold the ticket.
    for (auto& [name, user] : m_users) user->endpoint->Session()->ticketRequests.clear();
    // The ticket does not count references, so it may only go once the requests and their sessions
    // are gone; a later holder would be left with a dangling pointer.
    m_ticket.reset();
    // The base class comes last because the steps above still use its users and their sessions.
    RtavCallFixture::TearDown();
  }
  // Switching on must succeed, or the waits for events would run into their timeouts. The result
  // of switching off is ignored so that cleanup continues.
  void Listen(bool on) {
    if (on) {
      ASSERT_EQ(ListenOn(m_conf, &m_recorder, true), S_OK);
    } else {
      ListenOn(m_conf, &m_recorder, false);
    }
  }
  // The requests are returned by reference to the session's own vector, so a request made later is
  // seen on the next call and TearDown can clear them.
  std::vector<ZoltTest::TSwitchSession::STicketRequest>& Requests() {
    return m_alice->endpoint->Session()->ticketRequests;
  }
  // Answers the last ticket request and waits for the call to the server to connect.
  void Connect() {
    ASSERT_FALSE(Requests().empty());
    // The last request is used because a test may connect several conferences in turn, each adding
    // a request to the same session.
    ASSERT_EQ(Requests().back().requestor->OnTicketReply(nullptr, m_ticket.get()), S_OK);
    ASSERT_TRUE(WaitFor([&] { return m_recorder.Heard("state 500"); }))
        << ::testing::PrintToString(m_recorder.events) << " server " << ::testing::PrintToString(m_serverCalls[0].owner->heard);
  }
  // Starts a conference named "Team" and connects it.
  void Start() {
    ASSERT_EQ(m_alice->agent->StartMultipartySession(u"Team", false, &m_conf), S_OK);
    // Listening starts before the ticket is answered, so that the state 500 Connect waits for
    // cannot be missed.
    Listen(true);
    Connect();
  }
  // The handle of Alice's call to the server and of her stand-in instance.
  uintptr_t CallHandle() const {
    // Two records must match: the address connected to and the instance that created the call. The
    // second check matters when Bob is in the conference too, as his call goes to the same
    // address. The "|" after the instance number keeps instance 1 from matching a record that
    // starts with "12|". The result is 0 when no call matches.
    const std::string prefix = std::string("<sip:") + kMpSessionTestCookie + "@127.0.0.2" + QuibTest::SipPortSuffix();
    const std::string alice = std::to_string(AliceInstance()) + "|";
    uintptr_t last = 0;  // the latest call, when a test connects more than once
    for (uintptr_t handle = 1; handle < 1024; ++handle)
      if (m_controls.Recorded(handle, "sipxCallConnect").rfind(prefix, 0) == 0 &&
          m_controls.Recorded(handle, "sipxCallCreate").rfind(alice, 0) == 0)
        last = handle;
    return last;
  }
  uintptr_t AliceInstance() const {
    for (uintptr_t handle = 1; handle < 1024; ++handle)
      if (m_controls.Recorded(handle, "sipxInitialize").find("|127.0.0.1|") != std::string::npos)
        return handle;
    return 0;
  }
  // The server sends a control message on Alice's call; waits until it was handled.
  void Server(const std::string& document) {
    const uintptr_t call = CallHandle();
    ASSERT_NE(call, 0u);
    const std::string content = "<?xml version=\"1.0\"?>" + document;
    // The record points into content rather than holding a copy. That string is a local of this
    // method and stays alive until the wait below is over.
    SIPX_INFO_INFO info = {sizeof info, static_cast<SIPX_CALL>(call), 0, "sip:conf7@127.0.0.2",
                           nullptr, "application/x-zukconfctl+xml", content.data(), content.size()};
    ASSERT_EQ(m_controls.postEvent(static_cast<SIPX_INST>(AliceInstance()), EVENT_CATEGORY_INFO, &info),
              SIPX_RESULT_SUCCESS);
    // A marker after it: the event thread delivers in order.
    const std::string marker = "<?xml version=\"1.0\"?><soundEffect><url>marker</url></soundEffect>";
    // A sound effect serves as marker because it is reported directly as an event. It names no
    // sender, so it is recorded as "effect  marker" with two spaces.
    SIPX_INFO_INFO mark = {sizeof mark, static_cast<SIPX_CALL>(call), 0, "sip:conf7@127.0.0.2",
                           nullptr, "application/x-zukconfctl+xml", marker.data(), marker.size()};
    ASSERT_EQ(m_controls.postEvent(static_cast<SIPX_INST>(AliceInstance()), EVENT_CATEGORY_INFO, &mark),
              SIPX_RESULT_SUCCESS);
    // An ended session hears nothing more.
    ASSERT_TRUE(WaitFor([&] {
      // Either the marker has come through or the last event is an end such as "state 0 18/7/0",
      // after which the marker would be waited for in vain.
      return m_recorder.Heard("effect  marker") ||
             (!m_recorder.events.empty() && m_recorder.events.back().rfind("state 0", 0) == 0);
    }))
        << ::testing::PrintToString(m_recorder.events);
    // The marker is taken out again so that tests can compare the list with just the events their
    // document caused.
    m_recorder.events.erase(std::remove(m_recorder.events.begin(), m_recorder.events.end(),
                                        std::string("effect  marker")),
                            m_recorder.events.end());
  }
  // The events after the call connected.
  std::vector<std::string> Since500() const {
    std::vector<std::string> out;
    bool seen = false;
    for (const std::string& one : m_recorder.events) {
      // The event is added before the flag is updated, which leaves out "state 500" itself: "state
      // 100", "state 500", "joined bob" gives only "joined bob".
      if (seen) out.push_back(one);
      seen = seen || one == "state 500";
    }
    return out;
  }

  SUser* m_alice = nullptr;
  SUser* m_server = nullptr;
  KVET::CComPtr<IRtavMpSession> m_conf;
  TMpSessionTestRecorder m_recorder;
  std::unique_ptr<TMpSessionTestTicket> m_ticket;
  TMpSessionTestContext m_context;
  // The owner is declared after the call and so is destroyed before it. This is why TearDown
  // detaches the owner first.
  struct SServerCall {
    KVET::CComPtr<ZOLT::TRtavSessionImpl> call;
    std::unique_ptr<ZoltTest::TCallOwner> owner;
  };
  std::vector<SServerCall> m_serverCalls;
};

// No ticket is answered until Connect, so the request can be examined first: it names the service
// and carries the conference name in TLV 12.
TEST_F(RtavMpSessionTest, TheTicketNamesTheConferenceAndConnectingSubscribes) {
  ASSERT_EQ(m_alice->agent->StartMultipartySession(u"Team", false, &m_conf), S_OK);
  Listen(true);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].name, u"mpaudio");
  char16_t* name = nullptr;
  ASSERT_EQ(Requests()[0].tlvs->GetValueAsString(12, &name), S_OK);
  EXPECT_EQ(Narrow(name), "Team");
  // The string returned by the block belongs to the caller, who has to free it.
  QuibFreeString(name);
  EXPECT_NE(Requests()[0].tlvs->IsTagPresent(11), S_OK) << "no id is known yet";
  Connect();
  EXPECT_EQ(m_recorder.events.front(), "state 100");
  ZoltTest::TCallOwner& server = *m_serverCalls[0].owner;
  // The subscription is sent after the call is up, so state 500 alone does not mean that the
  // server already has it.
  ASSERT_TRUE(WaitFor([&] { return server.Count("info ") > 0; }));
  std::string info;
  for (const std::string& one : server.heard)
    if (info.empty() && one.rfind("info ", 0) == 0) info = one;
  EXPECT_NE(info.find("<subscribe"), std::string::npos) << info;
  EXPECT_NE(info.find("x-conf-condensed"), std::string::npos) << info;
  // The entry holds the content type, then a bar, then the document; matching from the start
  // checks the type exactly.
  EXPECT_EQ(info.rfind("info application/x-zukconfctl+xml|", 0), 0u) << info;
}

TEST_F(RtavMpSessionTest, ConferenceInformationReportsWhoJoinsAndLeaves) {
  Start();
  // An empty status joins, "o-h" is on hold (still in), a user only seen departed
  // joins and leaves; the owner role marks the owner.
  Server("<c-i v=\"1\"><c-d><m-u-c>8</m-u-c><s-t>1000</s-t><e-t>5000</e-t><e-a>true</e-a></c-d><us>"
         "<u sn=\"sip:bob!example.com\" r=\"owner\"><ep><s></s></ep></u>"
         "<u sn=\"sip:carol\"><ep><s>o-h</s></ep></u>"
         "<u sn=\"sip:dave\"><ep><s>d</s></ep></u>"
         "</us></c-i>");
  // Names are reported without "sip:", and the "!" in bob's entity comes out as "@". Dave appears
  // twice because a user first seen as departed is still announced before he leaves.
  EXPECT_EQ(Since500(), (std::vector<std::string>{"joined bob@example.com owner", "joined carol",
                                                  "joined dave", "left dave"}));
  int32_t count = 0, max = 0, created = 0;
  bool effects = false;
  ASSERT_EQ(m_conf->GetNumOccupants(&count), S_OK);
  // Three users joined and dave left again, which leaves bob and carol, the latter although she is
  // on hold.
  EXPECT_EQ(count, 2);
  m_conf->GetMaxOccupants(&max);
  m_conf->GetCreationTime(&created);
  m_conf->GetSoundEffectsEnabled(&effects);
  EXPECT_EQ(max, 8);
  EXPECT_EQ(created, 1000);
  EXPECT_TRUE(effects);

  // Carol goes; a document that does not read as its record is ignored.
  Server("<c-i v=\"2\"><us><u sn=\"sip:carol\"><ep><s>d</s></ep></u></us></c-i>");
  Server("<c-i v=\"3\"><us><u sn=\"sip:erin\"><ep></us></c-i>");
  EXPECT_EQ(Since500().back(), "left carol");
  m_conf->GetNumOccupants(&count);
  // Carol's departure takes the count from 2 to 1; erin's broken document has not added anyone.
  EXPECT_EQ(count, 1);
}

// While the override is in scope no participant object can be made. Documents must then be
// processed to their end without events, and the failure must not leave an entry behind that would
// hide the user later.
TEST_F(RtavMpSessionTest, ARecordWithoutParticipantsToMakeEndsWithoutLooping) {
  Start();
  {
    ZoltTest::TClassOverride failing(CLSID_Participant, nullptr);
    Server("<c-i v=\"1\"><us><u sn=\"sip:dave\"><ep><s>d</s></ep></u><u sn=\"sip:bob\"><ep><s></s></ep></u></us></c-i>");
  }
  EXPECT_TRUE(Since500().empty()) << ::testing::PrintToString(m_recorder.events);
  Server("<c-i v=\"2\"><us><u sn=\"sip:bob\"><ep><s></s></ep></u></us></c-i>");
  // Bob was in the first document too, but since he could not be made then, he counts as new here
  // and is reported as joined.
  EXPECT_EQ(Since500(), (std::vector<std::string>{"joined bob"}));
}

// The middle number of the end tells the reason: 1 when someone is named in "by", 2 for "Shutdown"
// and 3 for "expired".
TEST_F(RtavMpSessionTest, OwnDepartureByTheServerGivesItsReason) {
  struct SCase {
    const char* info;
    std::string end;
  } cases[] = {
      {"<d-i><by>sip:bob</by></d-i>", "state 0 18/1/0"},
      {"<d-i><r>Shutdown</r></d-i>", "state 0 18/2/0"},
      {"<d-i><r>expired</r></d-i>", "state 0 18/3/0"},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(one.info);
    // SetUp has already prepared the server for one call, so only the second and third case need
    // another.
    if (&one != &cases[0]) ServerListen(u"Alice");
    // Without this, the "state 500" of the case before would end the wait in Connect before the
    // new call is up.
    m_recorder.events.clear();
    Start();
    // Alice is listed as "sip:Alice" and then departs as "sip:alice"; both must be recognized as
    // the local user whatever the case of the letters.
    Server("<c-i v=\"1\"><us><u sn=\"sip:Alice\"><ep><s></s></ep></u></us></c-i>");
    Server(std::string("<c-i v=\"2\"><us><u sn=\"sip:alice\"><ep><s>d</s><d-m>B</d-m>") + one.info +
           "</ep></u></us></c-i>");
    EXPECT_EQ(m_recorder.events.back(), one.end);
    Listen(false);
    // The pointer is emptied so that the next Start can store its new session in it.
    m_conf.Release();
  }
}

TEST_F(RtavMpSessionTest, ServerRecords) {
  Start();
  Server("<confInfo><secondsRemaining>120</secondsRemaining><effectsAllowed>true</effectsAllowed>"
         "<maxParticipants>6</maxParticipants></confInfo>");
  // The record changes three values but is reported with a single property event.
  EXPECT_EQ(Since500(), (std::vector<std::string>{"property"}));
  int32_t max = 0, remaining = 0;
  m_conf->GetMaxOccupants(&max);
  m_conf->GetTimeRemaining(&remaining);
  EXPECT_EQ(max, 6);
  // The remaining time counts down from 120, so the check leaves some seconds for the test itself
  // to run.
  EXPECT_GT(remaining, 110);
  EXPECT_LE(remaining, 120);

  // userInfo: "open" joins; another status for an unknown name adds it and reports it
  // as left.
  m_recorder.events.clear();
  Server("<userInfo><presence entity=\"sip:bob\"><tuple id=\"1\"><status><basic>open</basic></status></tuple></presence>"
         "<presence entity=\"sip:carol\"><tuple id=\"2\"><status><basic>closed</basic></status></tuple></presence>"
         "<presence entity=\"sip:dave\"><tuple id=\"3\"><status><basic>open</basic></status></tuple></presence></userInfo>");
  EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"joined bob", "left carol", "joined dave"}));

  // activeSpeakers: only the speaker's share of the speaker level is heard.
  Server("<activeSpeakers><entity>sip:bob</entity></activeSpeakers>");
  // Levels reported before bob became the active speaker must not count, so the list starts empty
  // for the interval that follows.
  m_recorder.levels.clear();
  // Level reports come from the manual timer, so without this step the list would stay empty.
  m_timers->Advance(300);
  bool bobHeard = false, daveHeard = false;
  for (const std::string& level : m_recorder.levels) {
    bobHeard = bobHeard || level.rfind("bob ", 0) == 0;
    // A report of "dave 0" is allowed; only a level other than zero would mean that he was given a
    // share.
    daveHeard = daveHeard || (level.rfind("dave ", 0) == 0 && level != "dave 0");
  }
  EXPECT_TRUE(bobHeard) << ::testing::PrintToString(m_recorder.levels);
  EXPECT_FALSE(daveHeard) << "not an active speaker: " << ::testing::PrintToString(m_recorder.levels);

  // "disconnected" ends with the server's code.
  Server("<disconnected><reasonCode>7</reasonCode></disconnected>");
  EXPECT_EQ(m_recorder.events.back(), "state 0 18/7/0");
}

// The two requests get different ids, and a reply is matched by id. The ids are read from what the
// server received, so the test does not depend on how they are numbered.
TEST_F(RtavMpSessionTest, RepliesReachTheirRequestsOnly) {
  Start();
  ASSERT_EQ(m_conf->SetSoundEffectsEnabled(false, &m_context), S_OK);
  ASSERT_EQ(m_conf->Eject(u"bob", &m_context), S_OK);
  ZoltTest::TCallOwner& server = *m_serverCalls[0].owner;
  // Three messages are expected: the subscription sent on connecting and the two requests.
  ASSERT_TRUE(WaitFor([&] { return server.Count("info ") == 3; }));
  // The request ids, as the server read them.
  std::vector<std::string> ids;
  for (const std::string& one : server.heard) {
    const size_t at = one.find("requestId=\"");
    // The subscription has no requestId and is skipped, which is why two ids remain from three
    // messages.
    if (one.rfind("info ", 0) != 0 || at == std::string::npos) continue;
    // The searched text requestId=" is 11 characters long, so the id starts at at + 11 and runs to
    // the next quote. For requestId="12" the length comes out as 2.
    ids.push_back(one.substr(at + 11, one.find('"', at + 11) - at - 11));
    EXPECT_NE(ids.back(), "0");
  }
  ASSERT_EQ(ids.size(), 2u);
  bool ejectNamesBob = false;
  for (const std::string& one : server.heard)
    ejectNamesBob = ejectNamesBob || (one.find("<ejectUserRequest") != std::string::npos &&
                                      one.find("sip:bob") != std::string::npos);
  EXPECT_TRUE(ejectNamesBob) << ::testing::PrintToString(server.heard);
  m_recorder.events.clear();
  // Ids 0 and unknown ones are ignored.
  Server("<changeInfoReply requestId=\"0\"><resultCode>0</resultCode></changeInfoReply>");
  // Appending a digit makes an id that was not given out: "1" becomes "19".
  Server("<ejectUserReply requestId=\"" + ids[0] + "9\"><resultCode>0</resultCode></ejectUserReply>");
  EXPECT_TRUE(m_recorder.events.empty()) << ::testing::PrintToString(m_recorder.events);
  Server("<changeInfoReply requestId=\"" + ids[0] + "\"><resultCode>0</resultCode></changeInfoReply>");
  Server("<ejectUserReply requestId=\"" + ids[1] + "\"><resultCode>5</resultCode></ejectUserReply>");
  // A reply answers its request once.
  Server("<ejectUserReply requestId=\"" + ids[1] + "\"><resultCode>5</resultCode></ejectUserReply>");
  // Result code 0 is passed on as no error, and 5 becomes 16/5/0. The second eject reply adds
  // nothing, because the first one used up the request.
  EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"set ok", "eject 16/5/0"}));
}

TEST_F(RtavMpSessionTest, SoundEffects) {
  Start();
  ZoltTest::TCallOwner& server = *m_serverCalls[0].owner;
  // Only a url that begins with the file scheme plays locally; the others go to the
  // server without a sender.
  // (The file is missing, so playing it fails; it is not sent either way.)
  EXPECT_EQ(m_conf->SendSoundEffect(u"file:///no/such/file.wav"), E_FAIL);
  ASSERT_EQ(m_conf->SendSoundEffect(u"http://sounds/file://x.wav"), S_OK);
  // The count is 2 with the subscription included, so the effect with the file url was not sent.
  ASSERT_TRUE(WaitFor([&] { return server.Count("info ") == 2; }));
  const std::string& sent = server.heard.back();
  EXPECT_NE(sent.find("<url>http://sounds/file://x.wav</url>"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("sendingEntity"), std::string::npos) << sent;

  Server("<soundEffect><sendingEntity>sip:bob!example.com</sendingEntity><url>boom</url></soundEffect>");
  EXPECT_EQ(Since500(), (std::vector<std::string>{"effect bob@example.com boom"}));

  ASSERT_EQ(m_conf->Hold(true), S_OK);
  // The hold takes effect with this state, not with the return of Hold, so sending is tried only
  // after it.
  ASSERT_TRUE(WaitFor([&] { return m_recorder.Heard("state 600"); }));
  EXPECT_EQ(m_conf->SendSoundEffect(u"http://sounds/boom.wav"), E_UNEXPECTED);
}

TEST_F(RtavMpSessionTest, HeartbeatsKeepTheConferenceUpAndSilenceEndsIt) {
  Start();
  m_timers->Advance(59000);
  Server("<heartbeat/>");
  m_timers->Advance(59000);
  // By now 118 s have passed since the start, beyond the first 60 s, so the conference is up only
  // because the heartbeat at 59 s started the interval again.
  EXPECT_EQ(m_recorder.events.back(), "state 500") << "each heartbeat gives 60 s more";
  m_timers->Advance(1000);
  // This last second completes 60 s since the heartbeat, and the conference ends with an error.
  EXPECT_EQ(m_recorder.events.back(), "state 0 10/19/0");
}

// Bob takes Alice's invitation: the invitation names the conference, Bob's ticket asks
// for it by id, and the proposal is accepted once Bob's call is up.
TEST_F(RtavMpSessionTest, AnInvitationIsAcceptedAtConnection) {
  SUser& bob = SignOn(u"Bob", u"127.0.0.3");
  // The second entry in the list of server calls is for Bob, whose own call starts when his ticket
  // is answered below.
  ServerListen(u"Bob");
  Start();
  ASSERT_EQ(m_conf->Invite(u"Bob", u"join", nullptr, RtavMpInviteFlag_One, nullptr, 0), S_OK);
  // The name differs only in case, so it is the user whose invitation is still open.
  EXPECT_EQ(m_conf->Invite(u"bob", u"again", nullptr, 0, nullptr, 0), ZOLT_E_ALREADY_EXISTS);
  ASSERT_TRUE(WaitFor([&] { return !bob.inbox.received.empty(); }));

  KVET::CComPtr<IRtavMpSession> invited;
  ASSERT_EQ(bob.agent->ReceiveMultipartyProposal(bob.inbox.received.back(), &invited), S_OK);
  TMpSessionTestRecorder bobs;
  ASSERT_EQ(ListenOn(invited, &bobs, true), S_OK);
  uint32_t flags = 0;
  ASSERT_EQ(invited->GetInviteFlags(&flags), S_OK);
  EXPECT_EQ(flags, RtavMpInviteFlag_One);
  char16_t* text = nullptr;
  ASSERT_EQ(invited->GetId(&text), S_OK);
  // The id comes from TLV 11 of Alice's ticket and has reached Bob through the invitation.
  EXPECT_EQ(Narrow(text), "conf-42");
  QuibFreeString(text);

  auto& bobRequests = bob.endpoint->Session()->ticketRequests;
  // Accept only asks for the ticket here. The answer to Alice is held back until Bob's call is
  // connected, which the counts before and after check.
  ASSERT_EQ(invited->Accept(), S_OK);
  ASSERT_EQ(bobRequests.size(), 1u);
  ASSERT_EQ(bobRequests[0].tlvs->GetValueAsString(11, &text), S_OK);
  EXPECT_EQ(Narrow(text), "conf-42");
  QuibFreeString(text);
  const auto answers = [&] {
    size_t n = 0;
    // Each comparison adds 0 or 1, so n is the number of proposal messages that went from Bob to
    // Alice.
    for (const std::string& one : Proposals()) n += one.rfind("Bob>Alice ", 0) == 0;
    return n;
  };
  const size_t before = answers();  // the acceptance waits for the call
  ASSERT_EQ(bobRequests[0].requestor->OnTicketReply(nullptr, m_ticket.get()), S_OK);
  ASSERT_TRUE(WaitFor([&] { return bobs.Heard("state 500"); })) << ::testing::PrintToString(bobs.events);
  ASSERT_TRUE(WaitFor([&] { return answers() == before + 1; })) << ::testing::PrintToString(Proposals());
  // Alice's invitation ends when the server lists Bob, before he is reported.
  Server("<c-i v=\"1\"><us><u sn=\"sip:bob\"><ep><s></s></ep></u></us></c-i>");
  // The document goes to Alice's call only. It completes the open invitation first, so the reply
  // comes before the join.
  EXPECT_EQ(Since500(), (std::vector<std::string>{"invite bob ok", "joined bob"}));
  // The invitation has been used up, so it cannot be accepted a second time.
  EXPECT_EQ(invited->Accept(), E_UNEXPECTED);
  // The recorder is a local of this test and is not counted, so the session must let go of it
  // before the test returns.
  ListenOn(invited, &bobs, false);
  invited->Close();
}

// An invitation that names no conference cannot be accepted: no ticket is asked for.
TEST_F(RtavMpSessionTest, AnInvitationWithoutAConferenceIdIsNotAccepted) {
  SUser& bob = SignOn(u"Bob", u"127.0.0.3");
  KVET::CComPtr<IProposal> proposal;
  // The proposal is made directly on the channel instead of through a conference's Invite, so no
  // conference id is put into it.
  ASSERT_EQ(m_alice->channel->CreateProposal(RVID_MultiAudio, &proposal), S_OK);
  ASSERT_EQ(proposal->Send(u"Bob", 0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !bob.inbox.received.empty(); }));
  KVET::CComPtr<IRtavMpSession> invited;
  ASSERT_EQ(bob.agent->ReceiveMultipartyProposal(bob.inbox.received.back(), &invited), S_OK);
  // The failure comes from Accept itself, before anything is asked of the session, so the list of
  // requests stays empty.
  EXPECT_EQ(invited->Accept(), E_FAIL);
  EXPECT_TRUE(bob.endpoint->Session()->ticketRequests.empty());
  invited->Close();
  proposal->Cancel(1);
}

TEST_F(RtavMpSessionTest, ATicketErrorRejectsTheInvitation) {
  SUser& bob = SignOn(u"Bob", u"127.0.0.3");
  ServerListen(u"Bob");
  Start();
  ASSERT_EQ(m_conf->Invite(u"Bob", u"join", nullptr, 0, nullptr, 0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !bob.inbox.received.empty(); }));
  KVET::CComPtr<IRtavMpSession> invited;
  ASSERT_EQ(bob.agent->ReceiveMultipartyProposal(bob.inbox.received.back(), &invited), S_OK);
  TMpSessionTestRecorder bobs;
  ASSERT_EQ(ListenOn(invited, &bobs, true), S_OK);
  // Accept succeeds because asking for the ticket works; the failure arrives later through the
  // requestor.
  ASSERT_EQ(invited->Accept(), S_OK);
  auto& bobRequests = bob.endpoint->Session()->ticketRequests;
  ASSERT_EQ(bobRequests.size(), 1u);
  KVET::CComPtr<IError> error;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Error, IID_IError, reinterpret_cast<void**>(&error)), S_OK);
  ASSERT_EQ(bobRequests[0].requestor->OnTicketError(nullptr, error), S_OK);
  // No wait is needed: Bob's session has reported its end by the time OnTicketError returns.
  EXPECT_EQ(bobs.events.back(), "state 0 10/1/0");
  // Alice hears of it through the rejected proposal, which has to travel back to her first, so
  // this side does wait.
  ASSERT_TRUE(WaitFor([&] { return m_recorder.Heard("invite bob 10/4/4"); }))
      << ::testing::PrintToString(m_recorder.events);
  ListenOn(invited, &bobs, false);
}

}  // namespace
