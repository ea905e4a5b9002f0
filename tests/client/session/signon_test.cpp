// Sign-on and sign-off through the session object: the states the host sees against
// the PELAN test servers (login server and main server on loopback), resuming, the
// stored-list requirement, SecurID codes under the manual timer, and how the sign-on
// configures the core session (flags, authorizers, proxy chains).
#include <algorithm>

#include "client/session/qel_helpers.h"
#include "client/session/qel_security_manager.h"
#include "interfaces/net_proxy_config.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_session.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"
#include "tests/support/component_doubles.h"

namespace {

using QELOS::TQelSession;
using QelTest::TAuthorizerDouble;
using ZoltTest::TClassOverride;

// Account and password exist in two widths: the char forms configure the test servers and the
// char16_t forms go to the session. Each pair must hold the same text, or the login would be
// refused.
const char kAccount[] = "Test User";
const char16_t kAccount16[] = u"Test User";
const char kPassword[] = "secret-pass";
const char16_t kPassword16[] = u"secret-pass";

// The variant owns a newly allocated string, so the caller has to run DwemVarClear on it after
// use.
VARIANT SignonText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// The pointer is stored without AddRef, so the variant only borrows the object and must not be
// cleared. Clearing it would release a reference that was never taken.
VARIANT Unknown(IUnknown* object) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = object;
  return value;
}

// A session with a host preference store, client information, an identity and a sink,
// over a scripted certificate store (so the security check of the sign-on passes).
class QelSignOnTest : public QelTest::TQelFixture {
 protected:
  // The certificate override comes before the session exists, and the preference hook and client
  // information come before the identity. The sink is connected last, so events fired by these
  // steps are not recorded and a test starts with an empty list.
  void SetUp() override {
    TQelFixture::SetUp();
    m_store = std::make_unique<TClassOverride>(CLSID_SecurityServices, &m_services);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT name = SignonText(u"Sign-on Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, name), S_OK);
    DwemVarClear(&name);
    info->Release();
    ASSERT_EQ(m_session->put_Identity(kAccount16), S_OK);
    m_cookie = QelTest::Connect(m_session, &m_sink);
    ASSERT_NE(m_cookie, 0u);
  }
  // The steps depend on each other: sign off while the sink and the store override still work,
  // disconnect the sink, release the session, dispatch what is left in the queue, then drop the
  // recorded events and the override before the base fixture closes. A test that has released the
  // session sets m_session to null, which skips the first part.
  void TearDown() override {
    if (m_session) {
      QelSessionState state = 0;
      if (m_session->get_State(&state) == S_OK && state != 0) {
        m_session->SignOff();
        // Sign-off finishes through messages, so the loop has to run until get_State answers 0.
        // Releasing straight after SignOff would cut it short.
        QuibTest::RunUntil([&] { return m_session->get_State(&state) == S_OK && state == 0; });
      }
      QelTest::Disconnect(m_session, m_cookie);
      m_session->Release();
    }
    QuibDispatchMessages(-1);
    m_sink.Clear();  // events about users hold them, and the users their core records
    m_store.reset();
    TQelFixture::TearDown();
  }

  // The hook stores its keys in lower case, so mixed-case names such as
  // qelos.connect.requireBuddyList pass through LowerKey. Code that writes to m_hook.values
  // directly has to give the key in lower case already.
  void Pref(const char16_t* key, const char16_t* value) {
    m_hook.values[QelTest::LowerKey(key)] = value;
  }
  // Points the session at the test servers with the challenge authorizer.
  void UseServers(PelanTest::TPelanTestServers& servers) {
    // The servers run on loopback at a port known only at run time, so the port preference is
    // built from LoginPort. The authorizer is chosen by name, which leaves the session to create
    // the object itself.
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    m_hook.values[u"qelos.connect.host.port"] = ToText(servers.LoginPort());
    VARIANT name = SignonText(u"vonkauthorizer");
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, name), S_OK);
    DwemVarClear(&name);
  }
  // Widening one char at a time is correct here because to_string yields plain digits: 5190
  // becomes u"5190".
  static std::u16string ToText(uint32_t n) {
    std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
  }
  // The states of the OnStateChange events so far, with their results.
  std::vector<std::pair<int32_t, int32_t>> States() const {
    // The list is rebuilt from the sink's events on each call, in the order they arrived, as pairs
    // of state and result. Events with another id or argument count are skipped.
    std::vector<std::pair<int32_t, int32_t>> states;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnStateChange && event.args.size() == 2)
        states.push_back({event.args[0].lVal, event.args[1].lVal});
    return states;
  }
  bool SawState(int32_t state) const {
    for (auto& seen : States())
      if (seen.first == state) return true;
    return false;
  }
  // The wait looks at everything recorded since the sink was last cleared, so a state seen earlier
  // ends it at once. Clear the sink before waiting for a state that has already occurred.
  bool RunUntilState(int32_t state) {
    return QuibTest::RunUntil([&] { return SawState(state); });
  }
  // The core's configuration after a sign-on call.
  uint32_t CoreFlags(std::u16string* host = nullptr, int32_t* port = nullptr,
                     IProxyDescriptor** proxy = nullptr) {
    // The core returns an allocated host string, which is copied before it is freed. A proxy, when
    // the caller asks for one, arrives with a reference that the caller must release. Null
    // arguments leave out the parts a test does not need.
    char16_t* coreHost = nullptr;
    int32_t corePort = 0;
    uint32_t flags = 0;
    EXPECT_EQ(m_session->CoreSession()->GetConfiguration(&coreHost, &corePort, proxy, &flags), S_OK);
    if (host) *host = QelTest::Text(coreHost);
    if (port) *port = corePort;
    QuibFreeString(coreHost);
    return flags;
  }

  // The services object is declared before the override that points at it, so members are
  // destroyed in the right order even if TearDown stops before its reset.
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<TClassOverride> m_store;
  QelTest::TMemoryPrefsHook m_hook{true};
  QelTest::TRecordingSink m_sink;
  TQelSession* m_session = nullptr;
  uint32_t m_cookie = 0;
};

TEST_F(QelSignOnTest, SignsOnThroughEveryStateAndOff) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  std::vector<std::pair<int32_t, QelSessionState>> coreStates;  // event state, get_State
  bool insideStartup = false;
  // The action runs after the sink has recorded the event, so events.back() is the event being
  // delivered. Calling get_State from inside it captures what the core answers at the very moment
  // the host hears a state.
  m_sink.action = [&](DISPID id) {
    if (id != QelEvent_OnStateChange) return;
    QelSessionState core = -1;
    m_session->get_State(&core);
    coreStates.push_back({m_sink.events.back().args[0].lVal, core});
    if (m_sink.events.back().args[0].lVal == 400) insideStartup = true;
  };
  // S_OK means that the sign-on has started. The states arrive while RunUntilState pumps messages.
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500)) << servers.m_main.FailureText();
  std::vector<int32_t> seen;
  for (auto& state : States()) {
    seen.push_back(state.first);
    EXPECT_EQ(state.second, 0) << "state " << state.first;
  }
  // Comparing the whole list catches a missing, repeated or reordered state, which separate
  // SawState checks would let through.
  const std::vector<int32_t> expected = {100, 200, 300, 350, 400, 500};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(insideStartup);
  // The host's states follow the core's: get_State never answers a client-only state,
  // and the core is online only when 500 is reported.
  for (auto& [reported, core] : coreStates) {
    EXPECT_NE(core, 210);
    EXPECT_NE(core, 550);
    // While 400 is reported the start-up is still running, so a host that asks get_State from that
    // event must not be told 500 yet.
    if (reported == 400) {
      EXPECT_NE(core, 500);
    }
    if (reported == 500) {
      EXPECT_EQ(core, 500);
    }
  }
  // Online, the identity is the server's form of the screen name.
  BSTR name = nullptr;
  char16_t* coreName = nullptr;
  ASSERT_EQ(m_session->get_Identity(&name), S_OK);
  ASSERT_EQ(m_session->CoreSession()->GetScreenName(&coreName), S_OK);
  // Both calls return allocated strings, and TakeString is given each of them, so no separate free
  // follows.
  EXPECT_EQ(QelTest::TakeString(name), QelTest::TakeString(coreName));
  ASSERT_EQ(servers.m_loginService.LoginRequests().size(), 1u);

  // The sink is emptied so that the checks on front() and on the full list below see the
  // sign-off's states and not the sign-on's.
  m_sink.Clear();
  ASSERT_EQ(m_session->SignOff(), S_OK);
  ASSERT_FALSE(States().empty());
  // No message is dispatched between SignOff and this check, so 550 must be fired synchronously.
  // The states 600 and 0 come later, from the message loop.
  EXPECT_EQ(States().front().first, 550) << "550 comes inside the call";
  ASSERT_TRUE(RunUntilState(0));
  seen.clear();
  for (auto& state : States()) seen.push_back(state.first);
  EXPECT_EQ(seen, (std::vector<int32_t>{550, 600, 0}));
  EXPECT_EQ(m_session->SignOff(), S_FALSE) << "already offline";
}

TEST_F(QelSignOnTest, SignOffBeforeOnlineReportsNoSignOffRequest) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  // SignOff is called from inside the session's own event, at 300, so the session has to cope with
  // being re-entered while it is still signing on.
  m_sink.action = [&](DISPID id) {
    if (id == QelEvent_OnStateChange && m_sink.events.back().args[0].lVal == 300) {
      EXPECT_EQ(m_session->SignOff(), S_OK);
    }
  };
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(0));
  // State 550 belongs to a sign-off from the online state. This one was requested at 300, so the
  // host hears the end at 0 without it.
  EXPECT_FALSE(SawState(550));
  EXPECT_FALSE(SawState(500));
}

TEST_F(QelSignOnTest, RequiredBuddyListMissingEndsTheSignOn) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  // The test server's connection offers no stored list, so with this preference set the start-up
  // ends before it reports 400.
  Pref(u"qelos.connect.requireBuddyList", u"1");
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  // The event the host hears and the state the core answers are separate, so the wait needs both
  // to be 0 before the next sign-on can start from an idle session.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    QelSessionState state = -1;
    return SawState(0) && m_session->get_State(&state) == S_OK && state == 0;
  }));
  EXPECT_FALSE(SawState(400));
  EXPECT_FALSE(SawState(500));
  auto states = States();
  // The reason travels as the second argument of the final state event, since SignOn itself had
  // already returned S_OK.
  EXPECT_EQ(states.back(), (std::pair<int32_t, int32_t>{0, QEL_E_BUDDY_LIST_REQUIRED}));

  // The next sign-on, without the requirement, reports its states again.
  m_sink.Clear();
  Pref(u"qelos.connect.requireBuddyList", u"0");
  // The ended sign-on must leave nothing behind that silences later events, so this run is
  // expected to report from 100 up to 500 again.
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500));
  EXPECT_TRUE(SawState(100));
}

TEST_F(QelSignOnTest, EmptyPasswordResumesAPausedSession) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500));
  m_sink.Clear();
  VARIANT any;
  DwemVarInit(&any);
  // Setting this property acts as a command, and an empty value is enough. The session goes to 700
  // and keeps what it needs to resume.
  ASSERT_EQ(m_session->put_Property(QelSessionProp_SignOffForResume, any), S_OK);
  ASSERT_TRUE(RunUntilState(700));
  EXPECT_FALSE(SawState(550)) << "a sign-off kept for resume is no host sign-off";
  EXPECT_EQ(m_session->SignOn(kPassword16), E_UNEXPECTED) << "a password starts no resume";
  m_sink.Clear();
  // An empty password is what selects the resume, which is why the call with a password just above
  // is refused while the session is paused.
  ASSERT_EQ(m_session->SignOn(u""), S_OK);
  ASSERT_TRUE(RunUntilState(500)) << servers.m_main.FailureText();
}

TEST_F(QelSignOnTest, EmptyPasswordResumesAReconnectPendingSession) {
  ZoltTest::TManualTimers timers;  // the reconnect waits until the host resumes
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500));
  m_sink.Clear();
  // Closing the connection from the server side looks like a lost line to the session, which
  // reports 50 and waits to reconnect.
  ASSERT_TRUE(servers.m_main.Post(0, [](PelanTest::TPelanConnection& c) { c.Close(); }));
  ASSERT_TRUE(RunUntilState(50));
  EXPECT_EQ(m_session->SignOn(kPassword16), E_UNEXPECTED);
  // A null password counts as empty and takes the resume path, just as u"" does in the test above.
  ASSERT_EQ(m_session->SignOn(nullptr), S_OK);
  ASSERT_TRUE(RunUntilState(500)) << servers.m_main.FailureText();
}

TEST_F(QelSignOnTest, RefusesSignOnsItCannotStart) {
  // Each row spoils one precondition of SignOn and leaves the other intact: first the account
  // name, then the client description. The expected error shows which check refused.
  struct SCase {
    const char16_t* identity;
    const char16_t* description;
    HRESULT expected;
  } cases[] = {
      {u"", u"Sign-on Test Client", QEL_E_INVALID_ACCOUNT},
      {kAccount16, u"", QEL_E_BAD_CLIENT_INFO},
  };
  for (const SCase& c : cases) {
    // An empty name differs from the current one and gives S_OK, while kAccount16 is already set
    // and gives S_FALSE. The restoring call at the end of the loop follows the same pattern,
    // because in the second row the name did not change.
    ASSERT_EQ(m_session->put_Identity(c.identity), c.identity[0] ? S_FALSE : S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT name = SignonText(c.description);
    info->put_Property(QelClientInfoProp_Description, name);
    DwemVarClear(&name);
    info->Release();
    EXPECT_EQ(m_session->SignOn(kPassword16), c.expected);
    ASSERT_EQ(m_session->put_Identity(kAccount16), c.identity[0] ? S_FALSE : S_OK);
  }
  // A sign-on refused at the start is reported through the return value alone, so the host must
  // not hear a state event for it.
  EXPECT_TRUE(m_sink.events.empty());
}

// The core session flags computed from the preferences (default authorizer is a plain
// host authorizer here, which needs no password and changes no flag).
TEST_F(QelSignOnTest, PreferencesBecomeCoreFlags) {
  // With no preferences the flags are 0xF. Turning off autoReconnect and allowMultipleInstances
  // clears 0xA together and leaves 0x5, while turning off disableLocalRateLimits adds 0x8000.
  // Other rows add their bits to 0xF: secure gives 0x400, and localAuthentication with useStowbin
  // gives 0xA00. When enterprise is set, enterpriseOnFailure adds nothing: the result is 0x400F,
  // not 0x1400F.
  struct SCase {
    std::vector<std::pair<const char16_t*, const char16_t*>> prefs;
    uint32_t flags;
  } cases[] = {
      {{}, 0xF},
      {{{u"qelos.connect.autoReconnect", u"0"}, {u"qelos.connect.allowMultipleInstances", u"0"}},
       0x5},
      {{{u"qelos.connect.disableLocalRateLimits", u"0"}}, 0x800F},
      {{{u"qelos.connect.enterprise", u"1"}, {u"qelos.connect.enterpriseOnFailure", u"1"}}, 0x400F},
      {{{u"qelos.connect.enterpriseOnFailure", u"1"}}, 0x1000F},
      {{{u"qelos.connect.localAuthentication", u"1"}, {u"qelos.connect.useStowbin", u"1"}},
       0xA0F},
      {{{u"qelos.connect.openAuthentication", u"1"}, {u"qelos.connect.vupAuthentication", u"1"},
        {u"qelos.connect.wireless", u"1"}},
       0x302F},
      {{{u"qelos.connect.secure", u"1"}}, 0x40F},
  };
  for (const SCase& c : cases) {
    // The hook lives for the whole test, so the preferences of the previous row must go before
    // this row's are set.
    m_hook.values.clear();
    for (auto& [key, value] : c.prefs) Pref(key, value);
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"9");
    TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    // No server is started for this test. The flags are read as soon as SignOn returns, so the
    // configuration must have reached the core by then.
    ASSERT_EQ(m_session->SignOn(u""), S_OK);
    EXPECT_EQ(CoreFlags(), c.flags) << std::hex << c.flags;
    EXPECT_EQ(authorizer.requests, 1);
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    // The double keeps the sign-on request it was handed. Dropping it at the end of the turn keeps
    // the reference from outliving the row.
    authorizer.ReleaseRequest();
  }
}

// Each authorizer kind: the class made for the chosen table entry, the flags and host
// given to the core, and how the password reaches it.
TEST_F(QelSignOnTest, AuthorizerKindsAdjustTheConfiguration) {
  struct SCase {
    const char16_t* choice;  // authorizer property (null: the default)
    TAuthorizerDouble::EKind kind;
    const GUID* clsid;
    const char16_t* host;
    uint32_t flags;
    const char16_t* coreHost;
    int32_t corePort;
  } cases[] = {
      {nullptr, TAuthorizerDouble::kOpen, &CLSID_OpenAuthorizer, u"vonk.qelos.example", 0x4F,
       u"login.qelos.example", 443},
      {u"OpenAuthorizer", TAuthorizerDouble::kOpen, &CLSID_OpenAuthorizer, u"10.1.2.3", 0x4F,
       u"10.1.2.3", 5190},
      {u"VonkAuthorizer", TAuthorizerDouble::kVonk, &CLSID_VonkAuthorizer, u"SECURE.qelos.example",
       0x40F, u"SECURE.qelos.example", 5190},
      {u"VonkAuthorizer", TAuthorizerDouble::kVonk, &CLSID_VonkAuthorizer, u"10.1.2.3", 0xF,
       u"10.1.2.3", 5190},
      {u"YutAuthorizer", TAuthorizerDouble::kYut, &CLSID_YutAuthorizer, u"10.1.2.3", 0x4F,
       u"10.1.2.3", 5190},
  };
  for (const SCase& c : cases) {
    TAuthorizerDouble authorizer(c.kind);
    // Here the session creates the authorizer from its table, so the override has to supply the
    // double under the expected class id. A wrong table entry would leave made.created at 0.
    TClassOverride made(*c.clsid, authorizer.Object());
    m_hook.values.clear();
    Pref(u"qelos.connect.host.address", c.host);
    Pref(u"qelos.connect.host.port", u"5190");
    // An empty variant stands for no choice, which makes the session use its default authorizer.
    VARIANT choice;
    DwemVarInit(&choice);
    if (c.choice) choice = SignonText(c.choice);
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, choice), S_OK);
    DwemVarClear(&choice);
    ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
    EXPECT_EQ(made.created, 1);
    std::u16string host;
    int32_t port = 0;
    EXPECT_EQ(CoreFlags(&host, &port), c.flags) << std::hex << c.flags;
    EXPECT_EQ(host, c.coreHost);
    EXPECT_EQ(port, c.corePort);
    EXPECT_EQ(authorizer.password, kPassword16) << "a given password reaches the authorizer";
    // The redirect host and port are checked for the open kind alone, on both of its rows, so they
    // do not depend on the login host in the preferences.
    if (c.kind == TAuthorizerDouble::kOpen) {
      EXPECT_EQ(authorizer.redirectHost, u"redirect.qelos.example");
      EXPECT_EQ(authorizer.redirectPort, 80);
    }
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    authorizer.ReleaseRequest();
  }
}

TEST_F(QelSignOnTest, AuthorizerPropertyAcceptsNamesObjectsAndNothingElse) {
  TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
  // This object answers QueryInterface but has no authorizer interface, so it tests that the
  // session asks for the interface instead of accepting any object.
  QelTest::TCertificateDouble notAnAuthorizer(u"x", 0);
  // The rows depend on their order, since a refused value must leave the index as it was. The
  // unknown name keeps the 4 set by the first row, and the wrong object keeps the -1 set by the
  // valid one. Names are matched without regard to case, and an empty name or an object gives -1.
  struct SCase {
    VARIANT value;
    HRESULT expected;
    int32_t index;
  } cases[] = {
      {SignonText(u"ticketAUTHORIZER"), S_OK, 4},
      {SignonText(u"NoSuchAuthorizer"), E_INVALIDARG, 4},
      {SignonText(u""), S_OK, -1},
      {SignonText(u"WoxAuthorizer"), S_OK, 2},
      {Unknown(authorizer.Object()), S_OK, -1},
      {Unknown(&notAnAuthorizer), E_INVALIDARG, -1},
  };
  for (SCase& c : cases) {
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, c.value), c.expected);
    EXPECT_EQ(m_session->AuthorizerIndex(), c.index);
    // The string rows own their text, while the object rows only borrow stack doubles, so just the
    // strings may be cleared.
    if (c.value.vt == VT_BSTR) DwemVarClear(&c.value);
  }
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, number), E_INVALIDARG);
  // An object and a table index exclude each other, so giving both is refused. The next call gives
  // neither an object nor a valid entry: 4 is accepted above, 5 is out of range.
  EXPECT_EQ(m_session->SetAuthorizer(authorizer.Authorizer(), 0), E_INVALIDARG);
  EXPECT_EQ(m_session->SetAuthorizer(nullptr, 5), E_INVALIDARG);
  VARIANT out;
  DwemVarInit(&out);
  // The authorizer can be set but not read back through the property.
  EXPECT_EQ(m_session->get_Property(QelSessionProp_PrivateAuthorizer, &out), E_INVALIDARG);
  // Null together with -1 is the accepted way to say neither object nor table entry, and it ends
  // the test with no authorizer chosen.
  EXPECT_EQ(m_session->SetAuthorizer(nullptr, -1), S_OK);
}

// SecurID codes: 210 or 211 with the retry bit, a timer only for a YUT authorizer with
// a time-out, state 0 with QEL_E_TIMEOUT when the code does not come in time.
TEST_F(QelSignOnTest, SecurIdCodeRequestsAndTheirTimer) {
  ZoltTest::TManualTimers timers;
  ASSERT_EQ(timers.Registered(), S_OK);
  // The reported state is 210 plus the retry bit, so retry 1 gives 211. The rows cover a request
  // left unanswered, one answered in time, and one without a time limit.
  struct SCase {
    uint32_t seconds;
    uint32_t retry;
    int32_t state;
    bool answer;
    bool timesOut;
  } cases[] = {
      {30, 0, 210, false, true},
      {30, 1, 211, true, false},
      {0, 0, 210, false, false},
  };
  for (const SCase& c : cases) {
    TAuthorizerDouble authorizer(TAuthorizerDouble::kYut);
    authorizer.securIdSeconds = c.seconds;
    m_hook.values.clear();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"9");
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
    ASSERT_EQ(authorizer.requests, 1);
    // The double plays the authorizer asking for a code, which is possible only after SignOn has
    // handed it the request, hence the check on requests before it.
    authorizer.AskForKey(c.retry);
    ASSERT_TRUE(RunUntilState(c.state));
    // A limit of 0 seconds means no limit, so no timer may run for the third row.
    EXPECT_EQ(timers.RunningCount(), c.seconds ? 1 : 0);
    if (c.answer) {
      // Passing on the code must also stop the timer. The second row shows this by reporting no
      // state after the clock moves past the limit.
      EXPECT_EQ(m_session->SetSecurIdKey(u"123456"), S_OK);
      EXPECT_EQ(authorizer.tokenKeys, std::vector<std::u16string>{u"123456"});
    }
    m_sink.Clear();
    // The manual clock moves 31 seconds, one more than the limit of 30, so a running timer fires
    // without any real waiting.
    timers.Advance(31000);
    if (c.timesOut)
      EXPECT_EQ(States(), (std::vector<std::pair<int32_t, int32_t>>{{0, QEL_E_TIMEOUT}}));
    else
      EXPECT_TRUE(States().empty());
    // At the time-out the host hears 0 while the core still has a sign-on under way. That is why
    // SignOff is expected to return S_OK here and not the S_FALSE of an offline session.
    QelSessionState core = 0;
    EXPECT_EQ(m_session->get_State(&core), S_OK);
    EXPECT_NE(core, 0) << "the core is not told of the time-out";
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    authorizer.ReleaseRequest();
  }
}

}  // namespace

namespace {

// A proxy hop of any kind: records the Init it got, its credentials and its next hop.
class TDescriptorDouble : public ISocks4Descriptor,
                          public ISocks5Descriptor,
                          public IHttpsDescriptor,
                          public IGenericProxy,
                          public IHttpTunnel {
 public:
  explicit TDescriptorDouble(const char* kind) : kind(kind) {}
  // The class has several bases that each contain an IUnknown. IID_IUnknown must lead to the same
  // base every time, here ISocks4Descriptor, because COM compares objects by that pointer.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    IUnknown* face = nullptr;
    if (iid == IID_IUnknown || iid == IID_IProxyDescriptor || iid == IID_ISocks4Descriptor)
      face = static_cast<ISocks4Descriptor*>(this);
    else if (iid == IID_ISocks5Descriptor)
      face = static_cast<ISocks5Descriptor*>(this);
    else if (iid == IID_IHttpsDescriptor)
      face = static_cast<IHttpsDescriptor*>(this);
    else if (iid == IID_IGenericProxy)
      face = static_cast<IGenericProxy*>(this);
    else if (iid == IID_IHttpTunnel)
      face = static_cast<IHttpTunnel*>(this);
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  // The counters only record. Release does not delete, because the tests own the doubles as local
  // or static variables.
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  // This must return the same face that QueryInterface gives for IID_IUnknown, or the identity
  // comparison in the proxy chain test would fail.
  IUnknown* Object() { return static_cast<ISocks4Descriptor*>(this); }
  // IProxyDescriptor
  HRESULT SetHostAndPort(const char16_t*, int32_t) override { return S_OK; }
  HRESULT GetHostAndPort(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT GetFlags(uint32_t* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT SetUsername(const char16_t* name) override {
    user = QelTest::Text(name);
    return S_OK;
  }
  HRESULT GetUsername(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetPassword(const char16_t* text) override {
    password = QelTest::Text(text);
    return S_OK;
  }
  HRESULT GetPassword(char16_t**) override { return E_NOTIMPL; }
  // The next hop is kept as a plain pointer for the test to inspect. No reference is taken, since
  // the test owns the hops on both ends.
  HRESULT SetProxy(IProxyDescriptor* hop) override {
    next = hop;
    return S_OK;
  }
  // A caller is told that there is no further hop even when SetProxy has stored one. The test
  // reads the next field directly.
  HRESULT GetProxy(IProxyDescriptor** out) override {
    *out = nullptr;
    return S_FALSE;
  }
  HRESULT CreateSocket(ISocket**) override { return E_NOTIMPL; }
  HRESULT CreateInitiator(IProxyInitiator**) override { return E_NOTIMPL; }
  // The Inits, recorded as one text.
  HRESULT Init(const char16_t* h, int32_t p, const char16_t* u) override {
    // The Init overloads differ only in their arguments, so the recorded text also shows which
    // interface the session used: three parts for SOCKS4, four for SOCKS5, five for HTTPS, two for
    // the generic proxy and six for the tunnel.
    return Record({QelTest::Text(h), Num(p), QelTest::Text(u)});
  }
  HRESULT Init(const char16_t* h, int32_t p, const char16_t* u, const char16_t* w) override {
    return Record({QelTest::Text(h), Num(p), QelTest::Text(u), QelTest::Text(w)});
  }
  HRESULT Init(const char16_t* h, int32_t p, const char16_t* u, const char16_t* w,
               const char16_t* a) override {
    return Record({QelTest::Text(h), Num(p), QelTest::Text(u), QelTest::Text(w), QelTest::Text(a)});
  }
  HRESULT Init(const char16_t* h, int32_t p) override { return Record({QelTest::Text(h), Num(p)}); }
  HRESULT Init(const char16_t* h, int32_t p, const char16_t* u, const char16_t* w,
               const char16_t* a, int32_t t) override {
    // User and password are recorded as present or absent, not by value. A dash stands for a null
    // pointer, which keeps it apart from an empty string.
    return Record({QelTest::Text(h), Num(p), u ? u"user" : u"-", w ? u"password" : u"-",
                   QelTest::Text(a), Num(t)});
  }

  std::string kind;
  int refs = 0;
  std::u16string init, user, password;
  IProxyDescriptor* next = nullptr;

 private:
  static std::u16string Num(int32_t n) {
    std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
  }
  // A new Init replaces the old text. The parts are joined with bars, and an empty part still adds
  // its bar: proxy.example, 1080 and two empty strings give "proxy.example|1080||", so a missing
  // credential can be told from a missing argument.
  HRESULT Record(std::initializer_list<std::u16string> parts) {
    init.clear();
    for (const std::u16string& part : parts) init += (init.empty() ? u"" : u"|") + part;
    return S_OK;
  }
};

// The proxy preferences become a chain of hops given to the core with the host.
TEST_F(QelSignOnTest, ProxyPreferencesBecomeAChain) {
  // No userAgent preference is set in this test, so this text is the default the session is
  // expected to pass on.
  const char16_t* agent = u"Mozilla/4.08 [en] (WinNT; U ;Duv)";
  // Protocol 1 makes a SOCKS4 hop, 2 SOCKS5, 3 an HTTP tunnel and 4 an HTTPS proxy. For the tunnel
  // the configured proxy becomes a generic hop behind it, and with an empty address that second
  // hop is left out. A disabled proxy and the unknown protocol 7 both give no hop, yet the sign-on
  // still starts.
  struct SCase {
    const char16_t* enabled;
    const char16_t* protocol;
    const char16_t* address;
    const char* first;   // kind of the hop the core gets (null: none)
    std::u16string init;
    const char* second;  // kind of the hop behind it
    std::u16string secondInit;
  } cases[] = {
      {u"0", u"1", u"proxy.example", nullptr, u"", nullptr, u""},
      {u"1", u"1", u"proxy.example", "socks4", u"proxy.example|1080|proxy-user", nullptr, u""},
      {u"1", u"2", u"proxy.example", "socks5", u"proxy.example|1080|proxy-user|proxy-secret",
       nullptr, u""},
      {u"1", u"3", u"proxy.example", "tunnel",
       std::u16string(u"tunnel.qelos.example|80|-|-|") + agent + u"|0", "generic",
       u"proxy.example|1080"},
      {u"1", u"3", u"", "tunnel", std::u16string(u"tunnel.qelos.example|80|-|-|") + agent + u"|0",
       nullptr, u""},
      {u"1", u"4", u"proxy.example", "https",
       std::u16string(u"proxy.example|1080|proxy-user|proxy-secret|") + agent, nullptr, u""},
      {u"1", u"7", u"proxy.example", nullptr, u"", nullptr, u""},
  };
  for (const SCase& c : cases) {
    // There is one double per descriptor class, and all five classes are overridden, so a hop of
    // the wrong kind is caught by its kind text.
    TDescriptorDouble socks4("socks4"), socks5("socks5"), https("https"), generic("generic"),
        tunnel("tunnel");
    TClassOverride s4(CLSID_Socks4Descriptor, socks4.Object()),
        s5(CLSID_Socks5Descriptor, socks5.Object()), h(CLSID_HttpsDescriptor, https.Object()),
        g(CLSID_GenericProxy, generic.Object()), t(CLSID_HttpTunnel, tunnel.Object());
    TDescriptorDouble* hops[] = {&socks4, &socks5, &https, &generic, &tunnel};
    m_hook.values.clear();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"9");
    Pref(u"qelos.connect.proxy.enabled", c.enabled);
    Pref(u"qelos.connect.proxy.protocol", c.protocol);
    Pref(u"qelos.connect.proxy.address", c.address);
    Pref(u"qelos.connect.proxy.port", u"1080");
    Pref(u"qelos.connect.proxy.userName", u"proxy-user");
    // The proxy password belongs to the secure values, apart from the ordinary preferences. The
    // direct write skips Pref, so the key is already in lower case.
    m_hook.secureValues[u"qelos.connect.proxy.password"] = u"proxy-secret";
    TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    ASSERT_EQ(m_session->SignOn(u""), S_OK);
    IProxyDescriptor* proxy = nullptr;
    CoreFlags(nullptr, nullptr, &proxy);
    // A hop by object identity.
    auto find = [&](IUnknown* face) -> TDescriptorDouble* {
      // The pointer may be any face of a double, so it is turned into the IUnknown face before
      // comparing. Releasing that face first is harmless, because the doubles are not deleted by
      // Release and only the address is used afterwards.
      if (!face) return nullptr;
      IUnknown* identity = nullptr;
      face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
      if (identity) identity->Release();
      for (TDescriptorDouble* hop : hops)
        if (identity == hop->Object()) return hop;
      return nullptr;
    };
    TDescriptorDouble* first = find(proxy);
    if (!c.first) {
      EXPECT_EQ(proxy, nullptr);
    } else {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->kind, c.first);
      EXPECT_EQ(first->init, c.init);
      TDescriptorDouble* behind = find(first->next);
      if (c.second) {
        ASSERT_NE(behind, nullptr);
        EXPECT_EQ(behind->kind, c.second);
        EXPECT_EQ(behind->init, c.secondInit);
        // The generic proxy's Init takes just host and port, so its credentials have to arrive
        // through SetUsername and SetPassword.
        EXPECT_EQ(behind->user, u"proxy-user");
        EXPECT_EQ(behind->password, u"proxy-secret");
      } else {
        EXPECT_EQ(first->next, nullptr);
      }
    }
    // GetConfiguration passed out a counted reference, which is returned here before the sign-off.
    if (proxy) proxy->Release();
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    authorizer.ReleaseRequest();
  }
}

// A proxy that needs no password signs on when the host stores none: the missing secure
// value reads as the key's built-in default, the empty string.
TEST_F(QelSignOnTest, ProxyWithoutStoredPasswordSignsOn) {
  // The bars at the end of the expected texts mark credentials passed as empty strings. The tunnel
  // row shows dashes because the tunnel gets null for both, and its host and port are the
  // defaults, as no tunnel preference is set.
  struct SCase {
    const char16_t* protocol;
    const char* kind;
    std::u16string init;
  } cases[] = {
      {u"1", "socks4", u"proxy.example|1080|"},
      {u"2", "socks5", u"proxy.example|1080||"},
      {u"3", "tunnel", u"tunnel.qelos.example|80|-|-|agent|0"},
      {u"4", "https", u"proxy.example|1080|||agent"},
  };
  // The core keeps the last chain until the fixture releases it.
  static TDescriptorDouble socks4("socks4"), socks5("socks5"), https("https"), generic("generic"),
      tunnel("tunnel");
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // The doubles are static and carry their records from one row to the next. Setting the
    // password to "unset" means that an empty one found later must have been written during this
    // row.
    for (TDescriptorDouble* hop : {&socks4, &socks5, &https, &generic, &tunnel}) {
      hop->init.clear();
      hop->password = u"unset";
    }
    TClassOverride s4(CLSID_Socks4Descriptor, socks4.Object()),
        s5(CLSID_Socks5Descriptor, socks5.Object()), h(CLSID_HttpsDescriptor, https.Object()),
        g(CLSID_GenericProxy, generic.Object()), t(CLSID_HttpTunnel, tunnel.Object());
    m_hook.values.clear();
    // With the secure values gone, the session's lookup of the proxy password finds nothing, which
    // is the situation under test.
    m_hook.secureValues.clear();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"9");
    Pref(u"qelos.connect.proxy.enabled", u"1");
    Pref(u"qelos.connect.proxy.protocol", c.protocol);
    Pref(u"qelos.connect.proxy.address", u"proxy.example");
    Pref(u"qelos.connect.proxy.port", u"1080");
    Pref(u"qelos.connect.proxy.userName", u"");
    Pref(u"qelos.connect.userAgent", u"agent");
    TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    ASSERT_EQ(m_session->SignOn(u""), S_OK);
    // The array is in protocol order, so the digit gives the index: u'3' minus u'1' is 2, the
    // tunnel. HTTPS comes last because its protocol is 4, unlike in the hop list above.
    TDescriptorDouble* made[] = {&socks4, &socks5, &tunnel, &https};
    TDescriptorDouble* hop = made[c.protocol[0] - u'1'];
    EXPECT_EQ(hop->kind, c.kind);
    EXPECT_EQ(hop->init, c.init);
    if (c.protocol[0] == u'3') {
      // The tunnel itself gets no credentials, so the empty password has to show up on the generic
      // hop behind it.
      EXPECT_EQ(generic.password, u"");
    }
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    authorizer.ReleaseRequest();
  }
}

// A proxy configuration component: records what quick detection asks and answers with
// a chosen descriptor and server port, or fails one step.
class TProxyConfigDouble : public IProxyConfig {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IProxyConfig) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IProxyConfig*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  // Quick detection is expected to take its answer from GetProxyDescriptor, so the calls that read
  // or write a full configuration just report E_NOTIMPL.
  HRESULT GetConfiguration(ProxyType*, char16_t**, int32_t*, char16_t**, char16_t**,
                           int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT SetConfiguration(ProxyType, const char16_t*, int32_t, const char16_t*,
                           const char16_t*, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT GetUvtHostAndPort(char16_t**, int32_t*) override { return E_NOTIMPL; }
  // The tunnel server is recorded so that the test can check that it was handed over from the
  // tunnel preferences.
  HRESULT SetUvtHostAndPort(const char16_t* host, int32_t port) override {
    tunnel = QelTest::Text(host);
    tunnelPort = port;
    return S_OK;
  }
  HRESULT DetectConfiguration(IProxyConfigRequestor* requestor, const char16_t* host,
                              int32_t port, ProxyConfigFlags flags, IUnknown* context) override {
    ++detections;
    // This is true only if the session passed no requestor, host or context and no flags, the form
    // of the call that asks for no later answer.
    detectedWithoutAnswer = !requestor && !host && !context && flags == 0;
    detectPort = port;
    return detectResult;
  }
  // The descriptor leaves with a reference of its own, as an out parameter must, and the port is
  // the one the chain should connect to.
  HRESULT GetProxyDescriptor(IProxyDescriptor** descriptor, int32_t* port) override {
    *descriptor = chosen;
    if (chosen) chosen->AddRef();
    *port = serverPort;
    return S_OK;
  }

  // The default server port 443 differs from the 5190 that the test configures, so a port that was
  // not replaced is noticed.
  int refs = 0, detections = 0, detectPort = 0, tunnelPort = 0, serverPort = 443;
  bool detectedWithoutAnswer = false;
  HRESULT detectResult = S_FALSE;
  IProxyDescriptor* chosen = nullptr;
  std::u16string tunnel;
};

// Quick detection (automatic detection off): the proxy configuration component is given
// the tunnel server, detects for the host port without a requestor, and its descriptor
// and server port go to the core; a failed detection fails the sign-on with its result.
TEST_F(QelSignOnTest, QuickDetectionChoosesTheChainAndPort) {
  // The core keeps the chain it was given until the fixture releases it.
  static TDescriptorDouble socks5("socks5");
  // E_FAIL must stop the sign-on, while S_FALSE is a success code and lets it go on. The same
  // session is used for both, so the second turn also shows that a failed detection leaves it able
  // to sign on.
  for (HRESULT detectResult : {E_FAIL, S_FALSE}) {
    TProxyConfigDouble config;
    // This is the face that QueryInterface returns for IID_IProxyDescriptor, so the plain pointer
    // comparison further down is valid.
    config.chosen = static_cast<ISocks4Descriptor*>(&socks5);
    config.detectResult = detectResult;
    TClassOverride made(CLSID_ProxyConfig, &config);
    m_hook.values.clear();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"5190");
    // Automatic detection has to be switched off for quick detection to be the path taken.
    Pref(u"qelos.connect.autoDetect", u"0");
    Pref(u"qelos.connect.quickDetect", u"1");
    Pref(u"qelos.connect.tunnel.address", u"tunnel.example");
    Pref(u"qelos.connect.tunnel.port", u"8");
    TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    const HRESULT signOn = m_session->SignOn(u"");
    EXPECT_EQ(config.detections, 1);
    EXPECT_TRUE(config.detectedWithoutAnswer);
    EXPECT_EQ(config.detectPort, 5190);
    EXPECT_EQ(config.tunnel, u"tunnel.example");
    EXPECT_EQ(config.tunnelPort, 8);
    if (FAILED(detectResult)) {
      EXPECT_EQ(signOn, detectResult);
      authorizer.ReleaseRequest();
      // The failed call never started the core, so there is no sign-off to wait for before the
      // next turn.
      continue;
    }
    ASSERT_EQ(signOn, S_OK);
    std::u16string host;
    int32_t port = 0;
    IProxyDescriptor* proxy = nullptr;
    CoreFlags(&host, &port, &proxy);
    EXPECT_EQ(port, 443) << "the detected server port replaces the host port";
    EXPECT_EQ(proxy, config.chosen) << "the detected chain goes to the core";
    if (proxy) proxy->Release();
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.events.clear();
    authorizer.ReleaseRequest();
  }
}

// With no password given, the stored password is used, and its hash only when the
// password cannot be read; VerifyPassword checks against the same.
TEST_F(QelSignOnTest, StoredPasswordOrItsHash) {
  char16_t* hash = nullptr;
  ASSERT_EQ(QELOS::HashPassword(u"stored-pass", &hash), S_OK);
  const std::u16string hashed = QelTest::TakeString(hash);
  // In the first row the authorizer gets the stored password and no hash. In the second the
  // password cannot be read, so it gets an empty password and the hash in its place.
  struct SCase {
    bool secureStored;
    std::u16string password, storedForm;
  } cases[] = {
      {true, u"stored-pass", u""},
      {false, u"", hashed},
  };
  for (const SCase& c : cases) {
    TAuthorizerDouble authorizer(TAuthorizerDouble::kVonk);
    m_hook.values.clear();
    m_hook.secureValues.clear();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    Pref(u"qelos.connect.host.port", u"9");
    if (c.secureStored) m_hook.secureValues[u"qelos.connect.host.password"] = u"stored-pass";
    // The hash is stored in both rows, so the first one proves that a readable password takes
    // precedence over it.
    m_hook.values[u"qelos.connect.host.passwordhash"] = hashed;
    VARIANT value = Unknown(authorizer.Object());
    ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
    VARIANT_BOOL match = VARIANT_FALSE;
    // Both rows must accept the right password, although the first has the password itself to
    // compare with and the second only its hash.
    EXPECT_EQ(m_session->VerifyPassword(u"stored-pass", &match), S_OK);
    EXPECT_EQ(match, VARIANT_TRUE);
    EXPECT_EQ(m_session->VerifyPassword(u"Stored-pass", &match), S_OK);
    EXPECT_EQ(match, VARIANT_FALSE) << "compared case-sensitively";
    ASSERT_EQ(m_session->SignOn(u""), S_OK);
    EXPECT_EQ(authorizer.password, c.password);
    EXPECT_EQ(authorizer.storedPassword, c.storedForm);
    ASSERT_EQ(m_session->SignOff(), S_OK);
    ASSERT_TRUE(RunUntilState(0));
    m_sink.Clear();
    authorizer.ReleaseRequest();
  }
  m_hook.values.clear();
  // Starting from VARIANT_TRUE shows that VerifyPassword writes its answer even when there is
  // nothing to compare with.
  VARIANT_BOOL match = VARIANT_TRUE;
  EXPECT_EQ(m_session->VerifyPassword(u"stored-pass", &match), S_OK) << "nothing stored";
  EXPECT_EQ(match, VARIANT_FALSE);
}

// The confidante hook is told of every sign-on and can refuse it.
class TConfidante : public IQelConfidante {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IQelConfidante) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelConfidante*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT OnSessionReleased(IQelSession*) override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  // Passwords are collected in order, so the test can see which sign-ons got as far as handing one
  // over.
  HRESULT OnSignOnPassword(IQelSession*, const char16_t* password) override {
    passwords.push_back(QelTest::Text(password));
    return S_OK;
  }
  HRESULT Reserved4() override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  // The session is expected to treat a failure code returned here as a refusal and to pass it back
  // from SignOn.
  HRESULT OnSignOn(IQelSession*) override {
    ++signOns;
    return answer;
  }
  int refs = 0, signOns = 0;
  HRESULT answer = S_OK;
  std::vector<std::u16string> passwords;
};

TEST_F(QelSignOnTest, ConfidanteHearsOfSignOnsUntilUnregistered) {
  TConfidante hook;
  TAuthorizerDouble authorizer(TAuthorizerDouble::kPlain);
  Pref(u"qelos.connect.host.address", u"127.0.0.1");
  Pref(u"qelos.connect.host.port", u"9");
  VARIANT value = Unknown(&hook);
  // The session keeps a bare pointer to the hook, so the hook has to stay alive until it is
  // unregistered with the empty variant below.
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateConfidante, value), S_OK);
  EXPECT_EQ(hook.refs, 0) << "held without a reference";
  hook.answer = QEL_E_REQUEST_DENIED;
  // A refusal must stop the sign-on before the password is handed out. This shows later: signOns
  // reaches 2, yet passwords holds a single "pw", the one from the accepted attempt.
  EXPECT_EQ(m_session->SignOn(u"pw"), QEL_E_REQUEST_DENIED);
  hook.answer = S_OK;
  value = Unknown(authorizer.Object());
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
  ASSERT_EQ(m_session->SignOn(u"pw"), S_OK);
  EXPECT_EQ(hook.signOns, 2);
  EXPECT_EQ(hook.passwords, std::vector<std::u16string>{u"pw"}) << "an authorizer needing none";
  ASSERT_EQ(m_session->SignOff(), S_OK);
  ASSERT_TRUE(RunUntilState(0));
  authorizer.ReleaseRequest();
  VARIANT empty;
  DwemVarInit(&empty);
  // An empty variant unregisters the hook. The sign-on that follows leaves signOns at 2, which
  // shows that the pointer is no longer used.
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateConfidante, empty), S_OK);
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, value), S_OK);
  ASSERT_EQ(m_session->SignOn(u"pw"), S_OK);
  EXPECT_EQ(hook.signOns, 2);
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  number.lVal = 3;
  // A value that is neither empty nor an object is refused, so a stray number cannot be taken for
  // a pointer.
  EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateConfidante, number), E_INVALIDARG);
  m_sink.Clear();
  ASSERT_EQ(m_session->SignOff(), S_OK);
  ASSERT_TRUE(RunUntilState(0));
  authorizer.ReleaseRequest();
}

}  // namespace

namespace {

// A connection of the core as the session's start-up sees it.
class TConnectionDouble : public ZoltTest::TStackUnknown<IConnection, &IID_IConnection> {
 public:
  TConnectionDouble(bool primary, std::vector<int32_t> groups)
      : primary(primary), groups(std::move(groups)) {}
  // Yes and no are S_OK and S_FALSE, which are both success codes, so the session has to compare
  // with S_OK. Testing with SUCCEEDED would treat every connection as primary.
  HRESULT IsPrimaryConnection() override { return primary ? S_OK : S_FALSE; }
  HRESULT IsGroupPresent(int32_t group) override {
    return std::find(groups.begin(), groups.end(), group) != groups.end() ? S_OK : S_FALSE;
  }
  HRESULT GetService(int32_t, IService**) override { return E_NOTIMPL; }
  HRESULT GetManager(int32_t, const GUID&, void**) override { return E_NOTIMPL; }
  HRESULT GetSession(ISession**) override { return E_NOTIMPL; }
  bool primary;
  std::vector<int32_t> groups;
};

// What each kind of connection's start-up does: 400 only for the locate group, the
// stored-list mode only for the primary connection, the required stored list ending it.
TEST_F(QelSignOnTest, ConnectionStartupByGroups) {
  // Group 2 decides whether 400 is reported, and group 0x13 whether a stored list is in use. The
  // mode leaves None only on a primary connection. In the fourth row group 2 is present, but the
  // missing list is required, so the start-up ends before 400.
  struct SCase {
    bool primary;
    std::vector<int32_t> groups;
    const char16_t* requireList;
    bool reports400;
    QELOS::EStowbinMode mode;
  } cases[] = {
      {false, {0x0E}, u"0", false, QELOS::EStowbinMode::None},        // a chat room's connection
      {true, {1, 2, 4}, u"0", true, QELOS::EStowbinMode::Missing},     // no stored list
      {true, {1, 2, 4, 0x13}, u"1", true, QELOS::EStowbinMode::InUse}, // stored list in use
      {true, {1, 2, 4}, u"1", false, QELOS::EStowbinMode::Missing},    // required and missing: signs off
      {false, {2}, u"0", true, QELOS::EStowbinMode::None},             // locate on a secondary connection
  };
  for (const SCase& c : cases) {
    Pref(u"qelos.connect.requireBuddyList", c.requireList);
    TConnectionDouble connection(c.primary, c.groups);
    m_sink.Clear();
    // The start-up handler is called directly with a made-up connection, so these cases need no
    // server and no sign-on.
    EXPECT_EQ(m_session->OnConnectionStartup(m_session->CoreSession(), &connection), S_OK);
    EXPECT_EQ(SawState(400), c.reports400);
    EXPECT_EQ(m_session->StowbinMode(), c.mode);
    // Going offline: a connection with the stored list ends its mode.
    TConnectionDouble stowbin(false, {0x13});
    // The mode is ended by a connection that has group 0x13 even though it is not the primary one.
    // This also returns the session to None before the next row.
    m_session->OnConnectionOffline(m_session->CoreSession(), &stowbin);
    EXPECT_EQ(m_session->StowbinMode(), QELOS::EStowbinMode::None);
  }
}

}  // namespace

namespace {

// The alert manager of group 0x18: counts Connect and keeps its listener.
class TAlertDouble : public IAlertManager, public IListenable {
 public:
  // IAlertManager and IListenable each bring their own IUnknown, so the class settles on the first
  // as its identity.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    IUnknown* face = nullptr;
    if (iid == IID_IUnknown || iid == IID_IManager || iid == IID_IAlertManager)
      face = static_cast<IAlertManager*>(this);
    else if (iid == IID_IListenable)
      face = static_cast<IListenable*>(this);
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT Connect() override {
    ++connects;
    return S_OK;
  }
  HRESULT SetNotificationCapabilities(IUuidSet*) override { return S_OK; }
  HRESULT SetDisplayCapabilities(AlertDisplayCapabilities, uint16_t, uint32_t, uint32_t,
                                 uint32_t) override {
    return S_OK;
  }
  HRESULT SubscribeAlert(const GUID&, const char16_t*) override { return S_OK; }
  HRESULT AckNotification(const GUID&, const tagKemoCookie&, uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT GetNotificationCapabilities(IUuidSet**) override { return E_NOTIMPL; }
  HRESULT GetAlertSubscriptions(const GUID&, IStringList**) override { return E_NOTIMPL; }
  HRESULT SendInteractiveAlertNotification(IBuffer*, uint16_t, uint32_t, uint16_t, ITlvBlock*,
                                           IBuffer*) override {
    return E_NOTIMPL;
  }
  // The listener is released straight after the query, so the double holds it without a reference
  // and creates no cycle with the session. The pointer is valid as long as the session stays
  // registered.
  HRESULT RegisterListener(const GUID&, IUnknown* object) override {
    if (FAILED(object->QueryInterface(IID_IAlertManagerListener, reinterpret_cast<void**>(&listener))))
      return E_NOINTERFACE;
    listener->Release();
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown*) override {
    listener = nullptr;
    return S_OK;
  }
  int refs = 0, connects = 0;
  IAlertManagerListener* listener = nullptr;
};

// Coming online asks the alert service to connect; the session listens to its state.
TEST_F(QelSignOnTest, OnlineConnectsTheAlertService) {
  TAlertDouble alerts;
  // The override must exist before the identity changes, because that is when the session creates
  // its managers and would otherwise pick the normal class.
  auto alertClass =
      std::make_unique<TClassOverride>(CLSID_AlertManager, static_cast<IAlertManager*>(&alerts));
  ASSERT_EQ(m_session->put_Identity(u"Other User"), S_OK);  // new managers: the double
  ASSERT_NE(alerts.listener, nullptr);
  PelanTest::TPelanTestServers servers;
  // The server has to know the new name, since the sign-on uses the identity set just above and
  // not kAccount.
  ASSERT_TRUE(servers.Start("Other User", kPassword));
  UseServers(servers);
  m_sink.action = [&](DISPID id) {
    // The count is read inside the event itself, which fixes the order. A check after the wait
    // could not tell whether Connect came before or after 500.
    if (id == QelEvent_OnStateChange && m_sink.events.back().args[0].lVal == 500) {
      EXPECT_EQ(alerts.connects, 1) << "asked before the host hears 500";
    }
  };
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500));
  EXPECT_EQ(alerts.connects, 1);
  // The double calls the listener as a real alert service would, to check that the session accepts
  // a change of connection state.
  EXPECT_EQ(alerts.listener->OnStateChange(ConnectionState_Authorizing, nullptr), S_OK);
  m_sink.action = nullptr;
  ASSERT_EQ(m_session->SignOff(), S_OK);
  ASSERT_TRUE(RunUntilState(0));
  // The override goes first, so that the managers for the restored identity come from the normal
  // class. The identity change then drops the old set, and the double must be left with no
  // listener and no references.
  alertClass.reset();
  ASSERT_EQ(m_session->put_Identity(kAccount16), S_OK);
  EXPECT_EQ(alerts.listener, nullptr) << "unregistered with the managers";
  EXPECT_EQ(alerts.refs, 0);
}

}  // namespace

namespace {

// A refused login ends the sign-on at 0 with the core's error mapped for the host.
TEST_F(QelSignOnTest, RefusedLoginEndsWithTheMappedError) {
  PelanTest::TPelanTestServers servers;
  // The account exists on the server with a different password, so the login is answered with a
  // refusal and does not time out or fail to connect.
  ASSERT_TRUE(servers.Start(kAccount, "another-password"));
  UseServers(servers);
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(0));
  // SignOn has already returned S_OK by then, so the reason can reach the host only as the result
  // beside the final state 0.
  EXPECT_EQ(States().back(), (std::pair<int32_t, int32_t>{0, QEL_E_INCORRECT_PASSWORD}));
  EXPECT_FALSE(SawState(300));
}

}  // namespace

namespace {

// A host may release its session inside a state event; the sign-on's start-up then goes
// on with the session still alive and the session signs off as it goes.
TEST_F(QelSignOnTest, HostReleasesTheSessionInsideAStateEvent) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  bool released = false;
  m_sink.action = [&](DISPID id) {
    // The event id is tested first because only state events are known to carry a state in their
    // first argument. The flag keeps the release from running twice.
    if (id != QelEvent_OnStateChange || m_sink.events.back().args[0].lVal != 400 || released)
      return;
    released = true;
    // Inside the callback the sink is disconnected before the Release, since m_session cannot be
    // used after it. The null pointer then tells TearDown that there is nothing left to sign off.
    QelTest::Disconnect(m_session, m_cookie);
    m_session->Release();
    m_session = nullptr;
  };
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return released; }));
  // The session can no longer be asked for its state, so the proof comes from the server, which
  // sees its first connection closed by the client.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return servers.m_main.PeerClosed(0); }))
      << "the released session signed off";
}

}  // namespace

namespace {

// A session whose parent is online signs on through it: the parent's generic service
// asks for the linked name's account-linking service (no second login), the redirect
// takes the linked session online under the parent's configuration and client
// information, and the parent serves that one sign-on only.
TEST_F(QelSignOnTest, ASessionWithAParentSignsOnThroughIt) {
  PelanTest::TPelanTestServers servers;
  ASSERT_TRUE(servers.Start(kAccount, kPassword));
  UseServers(servers);
  VARIANT none;
  DwemVarInit(&none);
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PrivateNoAlertService, none), S_OK);
  ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
  ASSERT_TRUE(RunUntilState(500)) << servers.m_main.FailureText();
  // The redirect is set after the parent is online, so it affects only the service request made
  // for the linked session. It points back to the same main server with a cookie that the server
  // accepts.
  servers.m_host.SetServiceRedirect("127.0.0.1", servers.m_main.Port(), servers.Cookie());

  TQelSession* linked = NewSession();
  ASSERT_NE(linked, nullptr);
  ASSERT_EQ(linked->put_Identity(u"Linked Name"), S_OK);
  ASSERT_EQ(linked->put_Property(QelSessionProp_PrivateNoAlertService, none), S_OK);
  // The variant borrows the parent's pointer without a reference, so it is not cleared afterwards.
  // The fixture still owns the parent.
  VARIANT parent;
  DwemVarInit(&parent);
  parent.vt = VT_DISPATCH;
  parent.pdispVal = m_session->AsDispatch();
  ASSERT_EQ(linked->put_Property(QelSessionProp_ParentSession, parent), S_OK);
  // The linked session needs no password because its parent has already logged in.
  ASSERT_EQ(linked->SignOn(u""), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    // No sink is connected to the linked session, so its progress is read through get_State and
    // not from events.
    QelSessionState state = 0;
    return linked->get_State(&state) == S_OK && state == 500;
  })) << servers.m_main.FailureText();

  // The parent's service requests: the linked one names the linked account (a NAT
  // probe's report may add one for the statistics service).
  const std::string name = "Linked Name";
  size_t linkedRequests = 0;
  for (const PelanTest::Bytes& request : servers.m_host.Bodies(0, 4)) {
    // A request is counted when its body ends with the account name. The size test comes first,
    // because stepping back 11 bytes for "Linked Name" in a shorter body would leave the buffer.
    if (request.size() >= name.size() &&
        std::string(request.end() - static_cast<long>(name.size()), request.end()) == name)
      ++linkedRequests;
  }
  EXPECT_EQ(linkedRequests, 1u);
  EXPECT_EQ(servers.m_loginService.LoginRequests().size(), 1u) << "only the parent logged in";
  char16_t* host = nullptr;
  int32_t port = 0;
  uint32_t flags = 0;
  // The linked session reports the parent's host, port and flags, although it sent no login
  // request to that address itself.
  ASSERT_EQ(linked->CoreSession()->GetConfiguration(&host, &port, nullptr, &flags), S_OK);
  EXPECT_EQ(QelTest::TakeString(host), u"127.0.0.1");
  EXPECT_EQ(port, servers.LoginPort());
  EXPECT_EQ(flags, CoreFlags());
  IQelClientInfo* mine = nullptr;
  IQelClientInfo* theirs = nullptr;
  ASSERT_EQ(linked->get_ClientInfo(&mine), S_OK);
  ASSERT_EQ(m_session->get_ClientInfo(&theirs), S_OK);
  // Equal pointers show that the two sessions share one object and do not hold equal copies. Both
  // getters add a reference, so both are released.
  EXPECT_EQ(mine, theirs) << "one shared client information";
  mine->Release();
  theirs->Release();

  ASSERT_EQ(linked->SignOff(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    QelSessionState state = -1;
    return linked->get_State(&state) == S_OK && state == 0;
  }));
  VARIANT kept;
  DwemVarInit(&kept);
  // The parent link must be gone after this sign-on, so the property answers that there is nothing
  // to find. A later sign-on through the parent would need it to be set again.
  EXPECT_EQ(linked->get_Property(QelSessionProp_ParentSession, &kept), QEL_E_NOT_FOUND);
  // The linked session is released before TearDown signs the parent off.
  linked->Release();
}

}  // namespace
