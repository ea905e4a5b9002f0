// The enterprise connection-settings agent: without the platform stand-ins it refuses
// before any request; with them (through the delay-load root) it asks a scripted
// configuration service over https (the pass-through SSL socket) and configures the
// route authorizers, test doubles over the VONK and YUT class ids, whose events the test
// gives by hand; the route timer runs on the manual clock. End to end, a real session
// with the enterprise flag signs on through the second route at the PELAN login service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_enterprise.h"
#include "runtime/library.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/component_doubles.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/timed_fixture.h"

#ifndef ZOLT_TEST_PLATFORM_DIR
#error "ZOLT_TEST_PLATFORM_DIR names the folder of the platform stand-ins"
#endif

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;
using HttpTest::TScriptedHttpServer;
using KVET::CComPtr;
using SignonTest::SEvent;
using SignonTest::TRecordingRequestor;

// Each unit is cut to its low byte, so only ASCII text compares correctly. A null pointer gives an
// empty string, which a double then records just like empty text.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Stands in for the route authorizers (both kinds answer IYutAuthorizer).
class TFakeAuthorizer : public IYutAuthorizer {
 public:
  // One pointer answers all the accepted ids. IID_IYutAuthorizer is accepted only while yut is
  // set, so a caller that asks for it sees two different kinds of object from this one class.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IAuthorizer && iid != IID_IStandardAuthorizer &&
        (!yut || iid != IID_IYutAuthorizer))
      return E_NOINTERFACE;
    *out = static_cast<IYutAuthorizer*>(this);
    AddRef();
    return S_OK;
  }
  // The count is kept but never frees anything: the factory's list owns the object. A test can
  // therefore go on reading a fake after its other users have let go of it.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // Only notes the request and reports success. No event follows until the test calls one on the
  // stored requestor, which makes the order of events fully the test's choice.
  HRESULT RequestTicket(ITicketRequestor* asker, IUnknown* ctx) override {
    requestor = asker;
    // Kept as a plain pointer without a reference, because the tests only compare it by address.
    context = ctx;
    ++requests;
    return S_OK;
  }
  HRESULT GetState(TicketProgress* out) override {
    *out = TicketProgress_Idle;
    return S_OK;
  }
  HRESULT GetConfiguration(char16_t**, int32_t*, IProxyDescriptor**, uint32_t*) override { return E_NOTIMPL; }
  // Records the settings for the test to compare. The proxy is held in a CComPtr, so a test that
  // looks at it can release it again when finished.
  HRESULT SetConfiguration(const char16_t* h, int32_t p, IProxyDescriptor* x, uint32_t f) override {
    host = Narrow(h);
    port = p;
    proxy = x;
    flags = f;
    return S_OK;
  }
  HRESULT GetUsername(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetUsername(const char16_t* n) override {
    name = Narrow(n);
    return S_OK;
  }
  HRESULT SetPassword(const char16_t* p) override {
    password = Narrow(p);
    return S_OK;
  }
  HRESULT GetStoredPassword(char16_t**) override { return E_NOTIMPL; }
  // Kept apart from SetPassword's field, so a test can tell which of the two calls delivered the
  // password.
  HRESULT SetStoredPassword(const char16_t* p) override {
    stored = Narrow(p);
    return S_OK;
  }
  HRESULT SetTokenKey(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetLocalAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetRemoteAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT InitCache(const char16_t*) override { return E_NOTIMPL; }
  // Only whether a record came is noted, not its contents; a null record is refused with
  // E_INVALIDARG.
  HRESULT SetClientInfo(IBuffer* record) override {
    clientInfo = record != nullptr;
    return record ? S_OK : E_INVALIDARG;
  }
  HRESULT SetTgt(IBuffer*) override { return E_NOTIMPL; }
  HRESULT RequestTicket2(ITicketRequestor*, const char16_t*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetParameter(YutAuthorizerParameter, uint32_t*) override { return E_NOTIMPL; }

  // Set by the factory right after construction and before the first QueryInterface, which depends
  // on it.
  bool yut = false;
  int refs = 0;
  std::string host, name, password, stored;
  int32_t port = 0;
  uint32_t flags = 0;
  CComPtr<IProxyDescriptor> proxy;
  bool clientInfo = false;
  // This holds a reference to the asker, so TearDown has to release it by hand; the fake itself
  // lives as long as its factory.
  CComPtr<ITicketRequestor> requestor;
  IUnknown* context = nullptr;
  int requests = 0;
};

// Class object for one kind of route authorizer. The fixture registers two of these, one for each
// class id, and reads from the list what was created and in which order.
class TAuthorizerFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  explicit TAuthorizerFactory(bool yut) : m_yut(yut) {}
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    // The list holds pointers rather than objects, so the address handed out stays valid when a
    // later route makes the list grow.
    made.push_back(std::make_unique<TFakeAuthorizer>());
    // The flag has to be set before the query below, or a request for IYutAuthorizer would be
    // turned down.
    made.back()->yut = m_yut;
    return made.back()->QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }
  std::vector<std::unique_ptr<TFakeAuthorizer>> made;

 private:
  bool m_yut;
};

// The session the agent signs on: identity, the authorizer and configuration it gets,
// and the ticket events it is told.
class TAgentSession : public SignonTest::TFakeSession, public ITicketRequestor {
 public:
  // ITicketRequestor is a second base beside the fake session, so its id is answered here with
  // that base's pointer; other ids go to TFakeSession.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && iid == IID_ITicketRequestor) {
      *out = static_cast<ITicketRequestor*>(this);
      AddRef();
      return S_OK;
    }
    return TFakeSession::QueryInterface(iid, out);
  }
  // Both bases declare AddRef and Release. Sending them to TFakeSession keeps a single count,
  // whichever interface a caller holds.
  uint32_t AddRef() override { return TFakeSession::AddRef(); }
  uint32_t Release() override { return TFakeSession::Release(); }
  // Six different numbers, so a swapped or dropped part would show in the request, where they
  // appear as clientVersion=1.2.3.4.5.6. The name is allocated with QuibAllocString, as an out
  // string.
  HRESULT GetClientIdentity(char16_t** n, int32_t* a, int32_t* b, int32_t* c, int32_t* d,
                            int32_t* e, uint32_t* f) override {
    *n = QuibAllocString(u"Tester");
    *a = 1, *b = 2, *c = 3, *d = 4, *e = 5, *f = 6;
    return S_OK;
  }
  // Keeps a reference to the current authorizer and appends the plain pointer to the history, so a
  // later test step can see that null was set in between.
  HRESULT SetAuthorizer(IAuthorizer* a) override {
    authorizer = a;
    authorizers.push_back(a);
    return S_OK;
  }
  // Reaches only the authorizer from the latest SetAuthorizer, and only when tell is set and that
  // authorizer answers IStandardAuthorizer. In other cases the settings are dropped and the call
  // still returns S_OK.
  HRESULT SetConfigurationInternal(const char16_t* h, int32_t p, IProxyDescriptor* x, uint32_t f,
                                   bool tell) override {
    KVET::CComQIPtr<IStandardAuthorizer, &IID_IStandardAuthorizer> standard(authorizer.Get());
    return tell && standard ? standard->SetConfiguration(h, p, x, f) : S_OK;
  }
  HRESULT DumpClientInfo(IBuffer* buffer, int32_t form) override {
    // Only form 1 writes data here. The fake authorizer looks at whether it got a buffer and not
    // at the value, so one number is enough.
    if (form != 1) return TFakeSession::DumpClientInfo(buffer, form);
    return buffer->PutU32(0x59555400);
  }
  // The ticket events go straight to the recorder without a null check, so a recorder must be
  // attached before any sign-on starts.
  HRESULT OnTicketReply(IUnknown* c, ITicket* t) override { return recorder->OnTicketReply(c, t); }
  HRESULT OnTicketError(IUnknown* c, IError* e) override { return recorder->OnTicketError(c, e); }
  HRESULT OnTicketProgress(IUnknown* c, TicketProgress p) override {
    return recorder->OnTicketProgress(c, p);
  }
  HRESULT OnTokenKeyRequired(IUnknown* c, const char16_t* p, uint32_t r) override {
    return recorder->OnTokenKeyRequired(c, p, r);
  }
  HRESULT OnPasswordRequired(IUnknown* c) override { return recorder->OnPasswordRequired(c); }

  CComPtr<IAuthorizer> authorizer;
  std::vector<IAuthorizer*> authorizers;  // every SetAuthorizer, null included
  CComPtr<TRecordingRequestor> recorder;
};

// A configuration reply holding the routes.
std::string Reply(const std::string& routes, int status = 200) {
  // This status is the one inside the XML, separate from the HTTP status in XmlReply. Reply("",
  // 403) wrapped in XmlReply with its default gives an HTTP 200 whose content says 403.
  return "<?xml version=\"1.0\"?><response><statusCode>" + std::to_string(status) +
         "</statusCode><statusText>ok</statusText>" + routes + "</response>";
}

// The values go into the markup unescaped, so callers pass plain text without XML special
// characters. The priority is the same for every route, so routes in one reply differ only by
// their place in the text and their contents.
std::string Route(const std::string& name, const std::string& type, const std::string& host,
                  int port, const std::string& extra = "") {
  return "<data name=\"" + name + "\" priority=\"1\"><end-point.hosttype>" + type +
         "</end-point.hosttype><end-point.host>" + host + "</end-point.host><end-point.port>" +
         std::to_string(port) + "</end-point.port>" + extra + "</data>";
}

// The status here is the HTTP one; a status inside the body comes from Reply.
SHttpReply XmlReply(const std::string& body, int status = 200) {
  SHttpReply reply;
  reply.status = status;
  reply.fields = {{"Content-Type", "text/xml"}};
  reply.body = body;
  return reply;
}

// The fixture joins the scripted service, the two authorizer factories, the fake session and a
// real agent created by class id. Tests usually set a reply, call SignOn, poll, and then call
// events on the requestor a fake has stored.
class EnterpriseAgentTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    // Starts with one reference that belongs to the fixture and is given back in TearDown, after
    // the class id is unregistered.
    m_sslFactory = new ZoltTest::TPlainSslSocketFactory;
    // With the pass-through socket under this id, an https request arrives at the scripted server
    // as plain text, so the server needs no TLS.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_sslFactory), S_OK);
    ASSERT_EQ(DwemRegisterClassObject(CLSID_VonkAuthorizer, &m_vonks), S_OK);
    ASSERT_EQ(DwemRegisterClassObject(CLSID_YutAuthorizer, &m_yuts), S_OK);
    UseStandins(true);
    // Attach takes over the reference from new without adding one, so the count is 1 here. The
    // BuildOnly test relies on that number.
    m_session.Attach(new TAgentSession);
    m_session->recorder.Attach(new TRecordingRequestor);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_EnterpriseConfigAgent, IID_IEnterpriseConfigAgentInternal,
                                       reinterpret_cast<void**>(&m_agent)),
              S_OK);
    // The default service address, in host and port form. Tests that use their own server or a URL
    // replace it before signing on.
    ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, nullptr, 0), S_OK);
  }
  void TearDown() override {
    // The agent goes first, then the session's hold on its authorizer, then the requestors kept by
    // the fakes. These objects refer to each other, so the references are taken apart one by one.
    m_agent.Release();
    // The session is still null if an assertion ended SetUp early, and TearDown runs even then.
    if (m_session) {
      m_session->authorizer.Release();
      m_session.Release();
    }
    for (TAuthorizerFactory* f : {&m_vonks, &m_yuts})
      for (auto& a : f->made) a->requestor.Release();
    // Messages still in the queue are dispatched while the server runs and the class ids are
    // registered.
    QuibDispatchMessages(-1);
    m_server.Stop();
    UseStandins(false);
    DwemUnregisterClassObject(CLSID_SslSocket);
    // In the derived session fixture this id is already unregistered at this point, so the result
    // is not checked.
    DwemUnregisterClassObject(CLSID_VonkAuthorizer);
    DwemUnregisterClassObject(CLSID_YutAuthorizer);
    m_sslFactory->Release();
    TTimedFixture::TearDown();
  }
  static void UseStandins(bool on) {
    // sizeof counts the terminating zero, hence the - 1: a folder "ab" has size 3 and two
    // characters are copied. They are widened one by one, which suits ASCII paths.
    const std::u16string root(ZOLT_TEST_PLATFORM_DIR, ZOLT_TEST_PLATFORM_DIR + sizeof ZOLT_TEST_PLATFORM_DIR - 1);
    QuibSetDelayLoadRoot(on ? root.c_str() : nullptr);
  }
  // The defaults describe an ordinary sign-on. m_context is handed over as the caller's context,
  // and ExpectFailure later looks for the same pointer in the outcome.
  HRESULT SignOn(uint32_t agentFlags = 0, uint32_t sessionFlags = 0x4,
                 const char16_t* name = u"alice@corp.test") {
    return m_agent->SignOn(m_session.Get(), name, u"pw-1", agentFlags, sessionFlags, &m_context);
  }
  // Dispatches in short turns until done(): the server's threads post nothing here.
  static bool PollUntil(const std::function<bool()>& done, int ms = 10000) {
    // Each turn counts as 50 ms even if it returns sooner, so 10000 allows at most 200 turns. A
    // condition that is always false with 300 runs six turns, which the tests use to give an
    // unwanted event time to show up.
    for (int spent = 0; spent < ms && !done(); spent += 50) QuibTest::RunUntil(done, 50);
    return done();
  }
  // Read through the session at each call, so it follows when a test attaches a fresh recorder for
  // its next case.
  TRecordingRequestor* Recorder() { return m_session->recorder; }
  // The sign-on with this reply up to the first route's authorizer (or an outcome).
  void SignOnWith(const SHttpReply& reply, uint32_t agentFlags = 0, uint32_t sessionFlags = 0x4) {
    m_server.Route("POST", "/zeq", reply);
    ASSERT_EQ(SignOn(agentFlags, sessionFlags), S_OK);
    // Stops at an outcome as well as at a new authorizer, so a sign-on that fails early does not
    // use up the whole waiting time.
    ASSERT_TRUE(PollUntil([&] { return Recorder()->Done() || Made() > 0; }));
  }
  // Counts both kinds since the fixture was set up. The factories are not emptied between cases,
  // so a test with a loop compares with the count from before.
  size_t Made() const { return m_vonks.made.size() + m_yuts.made.size(); }
  TFakeAuthorizer* LastVonk() { return m_vonks.made.empty() ? nullptr : m_vonks.made.back().get(); }
  void ExpectFailure(int32_t category, int32_t code) {
    ASSERT_TRUE(PollUntil([&] { return Recorder()->Done(); }));
    const SEvent* outcome = Recorder()->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kError);
    EXPECT_EQ(outcome->category, category);
    EXPECT_EQ(outcome->code, code);
    // The tests pass null as the context of the events they call on a route's requestor. Finding
    // m_context here shows that the agent reports with the context given to SignOn.
    EXPECT_EQ(outcome->context, static_cast<IUnknown*>(&m_context));
  }
  static CComPtr<IError> Error(ErrorCategory category, int32_t code) {
    CComPtr<IError> error;
    KemoMakeError(category, code, &error);
    return error;
  }

  TScriptedHttpServer m_server;
  ZoltTest::TPlainSslSocketFactory* m_sslFactory = nullptr;
  // Both factories are declared before the session and the agent, so they are destroyed after them
  // and the fakes outlast the pointers to them.
  TAuthorizerFactory m_vonks{false};
  TAuthorizerFactory m_yuts{true};
  CComPtr<TAgentSession> m_session;
  ZoltTest::TCountingUnknown m_context;
  CComPtr<IEnterpriseConfigAgentInternal> m_agent;
};

TEST_F(EnterpriseAgentTest, WithoutThePlatformLibrariesNothingIsAsked) {
  UseStandins(false);
  // A usable route is on offer, so an empty request list means the agent did not ask, not that it
  // had nowhere to ask.
  m_server.Route("POST", "/zeq", XmlReply(Reply(Route("conn.settings", "vonk", "127.0.0.1", 1))));
  EXPECT_EQ(SignOn(), E_FAIL);
  // Dispatches for a while before looking, since a request or event could otherwise arrive after
  // the checks.
  PollUntil([] { return false; }, 300);
  EXPECT_TRUE(m_server.Requests().empty());
  EXPECT_TRUE(Recorder()->events.empty());
  EXPECT_EQ(Made(), 0u);
}

TEST_F(EnterpriseAgentTest, BuildingOnlySendsNothingAndANullSessionIsRefusedOtherwise) {
  m_server.Route("POST", "/zeq", XmlReply(Reply(Route("conn.settings", "vonk", "127.0.0.1", 1))));
  EXPECT_EQ(SignOn(EnterpriseSignOnFlags_BuildOnly), S_OK);
  // A null session is accepted together with BuildOnly; the same call without the flag gives
  // E_UNEXPECTED.
  EXPECT_EQ(m_agent->SignOn(nullptr, u"a", u"b", EnterpriseSignOnFlags_BuildOnly, 0, nullptr), S_OK);
  EXPECT_EQ(m_agent->SignOn(nullptr, u"a", u"b", 0, 0, nullptr), E_UNEXPECTED);
  PollUntil([] { return false; }, 300);
  EXPECT_TRUE(m_server.Requests().empty());
  EXPECT_TRUE(Recorder()->events.empty());
  // AddRef returns the new count: one reference held by m_session plus this one makes 2. A higher
  // number would mean the agent still holds the session. The Release below undoes the probe.
  EXPECT_EQ(m_session->AddRef(), 2u) << "the agent keeps no reference after building only";
  m_session->Release();
}

TEST_F(EnterpriseAgentTest, TheRequestCarriesTheIdentityInEitherUrlForm) {
  struct SCase {
    const char* name;
    bool url;
    const char16_t* screenName;
    std::string path;
  } cases[] = {
      {"host and port", false, u"alice@corp.test", "/zeq?snd=corp.test&clientName=Tester&clientVersion=1.2.3.4.5.6"},
      {"service URL", true, u"bob", "/cfg/?snd=&clientName=Tester&clientVersion=1.2.3.4.5.6"},
  };
  // Both paths answer 500, which ends each sign-on with 19 and 3 right after the request, so no
  // route or authorizer comes into play.
  m_server.Route("POST", "/zeq", XmlReply("", 500));
  m_server.Route("POST", "/cfg/", XmlReply("", 500));
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case: the old one already holds an outcome, and the wait for the
    // next would end at once.
    m_session->recorder.Attach(new TRecordingRequestor);
    const std::string port = std::to_string(m_server.Port());
    const std::u16string url = u"https://127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/cfg";
    // The first case uses the address from SetUp and has to run before the URL case, which
    // replaces it.
    if (c.url) {
      ASSERT_EQ(m_agent->SetConfiguration(nullptr, 0, url.c_str(), nullptr, 0), S_OK);
    }
    ASSERT_EQ(SignOn(0, 0x4, c.screenName), S_OK);
    ExpectFailure(19, 3);
    const std::vector<SHttpRequestSeen> seen = m_server.Requests();
    ASSERT_FALSE(seen.empty());
    // The server keeps the requests of all cases, so the latest one belongs to this case.
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_TRUE(seen.back().body.empty());
  }
  EXPECT_FALSE(m_sslFactory->records.empty()) << "the service is asked over https";
  // With neither a host nor a URL there is nothing to ask, and the agent refuses the settings.
  EXPECT_EQ(m_agent->SetConfiguration(nullptr, 0, nullptr, nullptr, 0), E_INVALIDARG);
}

TEST_F(EnterpriseAgentTest, RepliesWithoutUsableRoutesFailTheSignOn) {
  SHttpReply empty;
  // The explicit zero length tells the client that the reply is complete without a body.
  empty.fields = {{"Content-Length", "0"}};
  // The expected codes separate the stages. HTTP failures give 19 and 3, unreadable content gives
  // 19 and 2, and a refusal inside the XML gives 19 and 4. A missing conn.settings route gives 4
  // and 2, and a route that cannot be used gives 1 and 3.
  struct SCase {
    const char* name;
    SHttpReply reply;
    int32_t category, code;
  } cases[] = {
      {"status 500", XmlReply("<response/>", 500), 19, 3},
      {"200 without body", empty, 19, 2},
      {"not XML", XmlReply("this is not xml"), 19, 2},
      {"foreign XML", XmlReply("<other><statusCode>200</statusCode></other>"), 19, 2},
      {"refused by the service", XmlReply(Reply("", 403)), 19, 4},
      {"no conn.settings route", XmlReply(Reply(Route("backup", "vonk", "127.0.0.1", 1))), 4, 2},
      {"route without host", XmlReply(Reply(Route("conn.settings", "vonk", "", 1))), 1, 3},
      {"route of unknown type", XmlReply(Reply(Route("conn.settings", "carrier", "127.0.0.1", 1))), 1, 3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_session->recorder.Attach(new TRecordingRequestor);
    // Each case has its own server on its own port, so the agent is pointed at it again before
    // signing on. It lives until the end of the turn, after the outcome has been checked.
    TScriptedHttpServer server;
    server.Route("POST", "/zeq", c.reply);
    ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", server.Port(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(SignOn(), S_OK);
    ExpectFailure(c.category, c.code);
    // Done() is true from the first outcome on, so the count is checked separately to catch a
    // failure reported twice.
    EXPECT_EQ(Recorder()->Outcomes(), 1);
  }
  SCOPED_TRACE("service unreachable");
  m_session->recorder.Attach(new TRecordingRequestor);
  ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", NetTest::RefusedPort(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(SignOn(), S_OK);
  ExpectFailure(19, 3);
}

// Port 0 takes the default of the kind: 5190 for vonk, 443 for yut. Of the session's 0x444 only
// 0x4 remains, then yut adds 0x40 to make 0x44 and ssl adds 0x400 to make 0x404. The route type is
// matched without regard to case, but the connection type is not.
TEST_F(EnterpriseAgentTest, EachRouteKindConfiguresItsAuthorizer) {
  struct SCase {
    const char* name;
    std::string route;
    bool yut;
    int32_t port;
    uint32_t flags;
  } cases[] = {
      {"vonk, port 0", Route("conn.settings", "VONK", "login.test", 0), false, 5190, 0x4},
      {"yut, port 0", Route("conn.settings", "yut", "auth.test", 0), true, 443, 0x44},
      {"vonk over ssl", Route("conn.settings", "vonk", "login.test", 7000, "<end-point.conntype>ssl</end-point.conntype>"),
       false, 7000, 0x404},
      {"'SSL' is not ssl", Route("conn.settings", "vonk", "login.test", 7000, "<end-point.conntype>SSL</end-point.conntype>"),
       false, 7000, 0x4},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_session->recorder.Attach(new TRecordingRequestor);
    TScriptedHttpServer server;
    // The backup route stands first, so picking simply the first route of the reply would show up
    // as the wrong host.
    server.Route("POST", "/zeq", XmlReply(Reply(Route("backup", "vonk", "backup.test", 1) + c.route)));
    ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", server.Port(), nullptr, nullptr, 0), S_OK);
    // Fakes from earlier cases are still in the lists, so the new one is recognised by the count
    // going up by one.
    const size_t before = Made();
    ASSERT_EQ(SignOn(0, 0x444), S_OK) << "0x40 and 0x400 of the session are dropped";
    ASSERT_TRUE(PollUntil([&] { return Made() > before || Recorder()->Done(); }));
    TFakeAuthorizer* made = c.yut ? m_yuts.made.back().get() : m_vonks.made.back().get();
    EXPECT_EQ(Made(), before + 1) << "only the conn.settings route";
    EXPECT_EQ(made->host, c.yut ? "auth.test" : "login.test");
    EXPECT_EQ(made->port, c.port);
    EXPECT_EQ(made->flags, c.flags);
    EXPECT_EQ(made->clientInfo, c.yut);
    EXPECT_EQ(made->name, "alice@corp.test");
    EXPECT_EQ(made->password, "pw-1");
    EXPECT_EQ(made->requests, 1);
    // The session has IUnknown through two bases, so a direct cast would be ambiguous. Going
    // through ISessionInternal names the one that is expected.
    EXPECT_EQ(made->context, static_cast<IUnknown*>(static_cast<ISessionInternal*>(m_session.Get())));
    EXPECT_EQ(m_session->authorizer.Get(), static_cast<IAuthorizer*>(made));
    // Ends this sign-on before the next case starts. An error of the authorizer category comes out
    // unchanged and, unlike a socket error, does not lead to another route.
    made->requestor->OnTicketError(nullptr, Error(ErrorCategory_Authorizer, 5));
    ExpectFailure(1, 5);
  }
}

TEST_F(EnterpriseAgentTest, ARouteProxyAndAStoredPasswordGoToTheAuthorizer) {
  const std::string proxy =
      "<proxy.use_proxy>TRUE</proxy.use_proxy><proxy.host>socks.test</proxy.host>"
      "<proxy.port>1080</proxy.port><proxy.protocol>SOCKS5</proxy.protocol>"
      "<proxy.username>u</proxy.username><proxy.password>p</proxy.password>";
  // The StoredPassword flag sends the same password through SetStoredPassword, so the ordinary
  // password field must stay empty.
  SignOnWith(XmlReply(Reply(Route("conn.settings", "vonk", "login.test", 5190, proxy))),
             EnterpriseSignOnFlags_StoredPassword);
  TFakeAuthorizer* made = LastVonk();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->stored, "pw-1");
  EXPECT_EQ(made->password, "");
  ASSERT_TRUE(made->proxy);
  // The proxy settings name SOCKS5, so the descriptor must answer that interface too, not only the
  // general proxy one.
  KVET::CComQIPtr<ISocks5Descriptor, &IID_ISocks5Descriptor> socks(made->proxy.Get());
  EXPECT_TRUE(socks) << "a SOCKS5 descriptor";
  char16_t* host = nullptr;
  int32_t port = 0;
  ASSERT_EQ(made->proxy->GetHostAndPort(&host, &port), S_OK);
  EXPECT_EQ(Narrow(host), "socks.test");
  // The string from GetHostAndPort belongs to the caller, which frees it.
  QuibFreeString(host);
  EXPECT_EQ(port, 1080);
  made->proxy.Release();
  socks.Release();
  made->requestor->OnTicketError(nullptr, Error(ErrorCategory_Authorizer, 1));
  ExpectFailure(1, 1);
}

// A socket error and a route that is not connected in its time-out plus 5 s move on to
// the next route; progress 400 stops the timer; none left fails with Socket code 2.
TEST_F(EnterpriseAgentTest, SocketErrorsAndTimeOutsMoveOnToTheNextRoute) {
  // Ten seconds plus the added five make 15000 ms on the manual clock. The second route must
  // therefore survive 14999 and be given up one millisecond later.
  const std::string timeout10 = "<end-point.conntimeout>10</end-point.conntimeout>";
  SignOnWith(XmlReply(Reply(Route("conn.settings", "vonk", "one.test", 1) +
                            Route("conn.settings", "vonk", "two.test", 2, timeout10) +
                            Route("conn.settings", "vonk", "three.test", 3, timeout10))));
  TFakeAuthorizer* first = LastVonk();
  first->requestor->OnTicketProgress(nullptr, TicketProgress_Started);
  first->requestor->OnTicketError(nullptr, Error(ErrorCategory_Socket, SocketStatus_HostRefused));
  // The next authorizer is created inside the OnTicketError call, so the count is checked without
  // polling.
  ASSERT_EQ(m_vonks.made.size(), 2u);
  TFakeAuthorizer* second = LastVonk();
  EXPECT_EQ(second->host, "two.test");
  second->requestor->OnTicketProgress(nullptr, TicketProgress_Started);
  m_timers->Advance(14999);
  EXPECT_EQ(m_vonks.made.size(), 2u);
  m_timers->Advance(1);
  ASSERT_EQ(m_vonks.made.size(), 3u) << "the time-out abandons the second route";
  EXPECT_TRUE(std::find(m_session->authorizers.begin(), m_session->authorizers.end(), nullptr) !=
              m_session->authorizers.end())
      << "the session's authorizer was cleared";
  TFakeAuthorizer* third = LastVonk();
  third->requestor->OnTicketProgress(nullptr, TicketProgress_Started);
  third->requestor->OnTicketProgress(nullptr, TicketProgress_Exchanging);
  // Four times the 15 seconds allowed, so a timer that was still running would certainly have
  // fired.
  m_timers->Advance(60000);
  EXPECT_EQ(m_vonks.made.size(), 3u) << "connected: no time-out";
  // Each of the three routes reported 100 when started and the last one also 400. A change of
  // route is thus visible to the session as a repeated 100, while the errors in between are not
  // passed on.
  EXPECT_EQ(Recorder()->Progress(), (std::vector<int32_t>{100, 100, 100, 400}));
  // The last route reports HostClosed, but the sign-on ends with HostUnreachable: with no routes
  // left, the agent gives its own error instead of the route's.
  third->requestor->OnTicketError(nullptr, Error(ErrorCategory_Socket, SocketStatus_HostClosed));
  ExpectFailure(ErrorCategory_Socket, SocketStatus_HostUnreachable);
}

// A second sign-on while the first one's request is out: the first request is
// withdrawn, so its failure does not end the second sign-on.
TEST_F(EnterpriseAgentTest, ANewSignOnWithdrawsTheEarlierRequest) {
  HttpTest::SHttpReply stall;
  stall.stall = true;
  // Two servers, so that each request can be ended on its own.
  TScriptedHttpServer first, second;
  first.Route("POST", "/zeq", stall);
  second.Route("POST", "/zeq", stall);
  ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", first.Port(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(SignOn(), S_OK);
  // The first request must have arrived before the second sign-on starts; otherwise there would be
  // nothing under way to withdraw.
  ASSERT_TRUE(PollUntil([&] { return first.Requests().size() == 1; }));
  ASSERT_EQ(m_agent->SetConfiguration(u"127.0.0.1", second.Port(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(SignOn(), S_OK);
  ASSERT_TRUE(PollUntil([&] { return second.Requests().size() == 1; }));
  // Stopping the server ends the stalled request. If the agent still listened to it, the failure
  // would show up in the recorder during the next 300 ms.
  first.Stop();
  PollUntil([] { return false; }, 300);
  EXPECT_TRUE(Recorder()->events.empty()) << "the withdrawn request answered";
  // The second request is still live, so ending it the same way must give the one and only
  // outcome.
  second.Stop();
  ExpectFailure(19, 3);
  EXPECT_EQ(Recorder()->Outcomes(), 1);
}

TEST_F(EnterpriseAgentTest, TheTicketAndTokenRequestsReachTheSession) {
  SignOnWith(XmlReply(Reply(Route("conn.settings", "vonk", "one.test", 1))));
  TFakeAuthorizer* made = LastVonk();
  made->requestor->OnTokenKeyRequired(nullptr, u"code?", 0);
  EXPECT_EQ(Recorder()->events.back().kind, SEvent::kTokenKey);
  // A question for the token key is passed on to the session, while one for the password is
  // answered with E_NOTIMPL.
  EXPECT_EQ(made->requestor->OnPasswordRequired(nullptr), E_NOTIMPL);
  CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)), S_OK);
  const uint8_t cookie[] = {7};
  // The third argument is the cookie's length, one byte here. The host is what the recorder's
  // outcome is compared with below.
  ticket->Init(u"main.test", 5191, 1, cookie);
  made->requestor->OnTicketReply(nullptr, ticket);
  ASSERT_TRUE(Recorder()->Outcome());
  EXPECT_EQ(Recorder()->Outcome()->kind, SEvent::kReply);
  EXPECT_EQ(Recorder()->Outcome()->host, "main.test");
}

// End to end: the real session with the enterprise flag; the first route is refused,
// the second is the PELAN login service, whose ticket takes the session online.
class EnterpriseSessionTest : public EnterpriseAgentTest {
 protected:
  // The base SetUp registers the fakes and this one then removes the vonk fake. Both servers must
  // be started before their ports go into the ticket and the routes.
  void SetUp() override {
    EnterpriseAgentTest::SetUp();
    DwemUnregisterClassObject(CLSID_VonkAuthorizer);  // the real challenge authorizer
    ASSERT_TRUE(m_login.Start());
    ASSERT_TRUE(m_main.Start());
    m_loginService = std::make_unique<PelanTest::TPelanLoginService>(m_login);
    // The same name and password are given to session->SignOn in the test; the two places have to
    // be changed together.
    m_loginService->SetAccount("Test User", "Secret-Pw42");
    m_loginService->SetProductText(ZOLT::kVonkProductText);
    // The ticket sends the session to m_main with this cookie, and the service there is given the
    // same bytes, which links the two steps of the sign-on.
    m_loginService->SetTicket("127.0.0.1", m_main.Port(), m_cookie);
    m_login.SetDefaultScript(PelanTest::TPelanLoginService::LoginScript());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_main);
    m_host->SetCookie(m_cookie);
    m_main.SetDefaultScript(m_host->SignOnScript());
  }
  void TearDown() override {
    // Both servers stop before the base TearDown takes away the class registrations and the
    // timers.
    m_login.Stop();
    m_main.Stop();
    EnterpriseAgentTest::TearDown();
  }
  const PelanTest::Bytes m_cookie = {4, 3, 2, 1};
  PelanTest::TPelanServer m_login;
  PelanTest::TPelanServer m_main;
  // The two services are declared after the servers they are built on, so they are destroyed
  // first.
  std::unique_ptr<PelanTest::TPelanLoginService> m_loginService;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
};

TEST_F(EnterpriseSessionTest, ASessionSignsOnThroughTheSecondRoute) {
  m_server.Route("POST", "/zeq",
                 XmlReply(Reply(Route("conn.settings", "vonk", "127.0.0.1", NetTest::RefusedPort()) +
                                Route("conn.settings", "vonk", "127.0.0.1", m_login.Port()))));
  CComPtr<ISession> session;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&session)), S_OK);
  ASSERT_EQ(session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
  // The session's own address is port 1, not the port of the login service. Going online therefore
  // shows that the address came from the configured route.
  ASSERT_EQ(session->SetConfiguration(u"127.0.0.1", 1, nullptr, 0x4 | SessionFlags_EnterpriseConfiguration), S_OK);
  ASSERT_EQ(session->SetDomainConfigServerConfig(u"127.0.0.1", m_server.Port(), nullptr, nullptr), S_OK);
  ASSERT_EQ(session->SignOn(u"Test User", u"Secret-Pw42"), S_OK);
  ConnectionState state = ConnectionState_Offline;
  session->GetState(&state);
  // The state is read before any message is dispatched, so SignOn itself must have moved the
  // session to fetching the configuration.
  EXPECT_EQ(state, ConnectionState_FetchingConfiguration);
  // Offline ends the wait too, so a failed sign-on is reported at once along with what the two
  // servers noted.
  ASSERT_TRUE(PollUntil([&] {
    session->GetState(&state);
    return state == ConnectionState_Online || state == ConnectionState_Offline;
  })) << m_login.FailureText() << m_main.FailureText();
  EXPECT_EQ(state, ConnectionState_Online);
  // The first route points at a refused port, so the login service sees a single connection, made
  // for the second route.
  EXPECT_EQ(m_login.ConnectionCount(), 1u);
  CComPtr<IEnterpriseConfigAgent> agent;
  ASSERT_EQ(session->GetEnterpriseConfigAgent(&agent), S_OK);
  EXPECT_TRUE(agent);
  agent.Release();
  session->SignOff(SignOffFlags_None);
  // Dispatches until the sign-off is finished, so that the session is not released halfway through
  // it.
  PollUntil([&] {
    session->GetState(&state);
    return state == ConnectionState_Offline;
  });
}

// Without the platform libraries the enterprise sign-on fails at once and the session
// does not stay at 75.
TEST_F(EnterpriseSessionTest, WithoutThePlatformLibrariesTheSessionEndsTheSignOn) {
  UseStandins(false);
  m_server.Route("POST", "/zeq", XmlReply(Reply(Route("conn.settings", "vonk", "127.0.0.1", 1))));
  CComPtr<ISession> session;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&session)), S_OK);
  ASSERT_EQ(session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
  ASSERT_EQ(session->SetConfiguration(u"127.0.0.1", 1, nullptr, 0x4 | SessionFlags_EnterpriseConfiguration), S_OK);
  ASSERT_EQ(session->SetDomainConfigServerConfig(u"127.0.0.1", m_server.Port(), nullptr, nullptr), S_OK);
  EXPECT_EQ(session->SignOn(u"Test User", u"Secret-Pw42"), E_FAIL);
  // Starts from a value other than the expected one, so the check below can pass only if GetState
  // has written Offline.
  ConnectionState state = ConnectionState_Online;
  PollUntil([&] {
    session->GetState(&state);
    return state == ConnectionState_Offline;
  }, 2000);
  EXPECT_EQ(state, ConnectionState_Offline);
  EXPECT_TRUE(m_server.Requests().empty());
}

}  // namespace
