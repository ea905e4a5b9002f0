// One HTTP exchange against the scripted HTTP server, under the manual timer: the head
// written, redirects and their bounds, keep-alive, the time-out, connect failures, the
// reply stream, and the proxy's 407 answered with Basic or NTLM.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/http_request.h"
#include "core/net/error.h"
#include "tests/core/http/http_test_util.h"
#include "tests/support/fake_object.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/scripted_proxy.h"
#include "tests/support/stub_hops.h"

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;
using HttpTest::TScriptedHttpServer;

// Widens byte by byte, which is right only for ASCII; the URLs and port numbers passed in here
// are.
std::u16string HttpRequestU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One callback as the owner saw it. category and code stay 0 for heads and payloads and carry
// meaning only with kind 'E'.
struct SEvent {
  char kind;  // 'H' head, 'P' payload, 'E' error
  int category = 0;
  int code = 0;
};

class TOwner : public IHttpRequestOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpRequestOwner, static_cast<IHttpRequestOwner*>(this)})
 public:
  HRESULT OnHeaderReceived(IHttpRequest* request, IUnknown*) override {
    events.push_back({'H'});
    // The stream is requested inside the head event, before the payload is reported. From then on
    // the body goes to the stream, and GetReplyPayloadBuffer gives E_FAIL. wantStream therefore
    // has to be set before the head arrives.
    if (wantStream) request->GetReplyPayloadStream(&stream);
    return S_OK;
  }
  HRESULT OnPayloadReceived(IHttpRequest*, IUnknown*) override {
    events.push_back({'P'});
    return S_OK;
  }
  HRESULT OnError(IHttpRequest*, IError* error, IUnknown*) override {
    // Preset so that a getter that writes nothing is recorded as None and 0 instead of as a stray
    // value.
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    error->GetCategory(&category);
    error->GetCode(&code);
    events.push_back({'E', static_cast<int>(category), code});
    return S_OK;
  }
  std::vector<SEvent> events;
  bool wantStream = false;
  KVET::CComPtr<IInputStream> stream;
};

// Holds one exchange at a time, while the owner and the socket cache are shared by all exchanges
// of a test. That sharing is what makes connection reuse visible, and it is why tests with several
// exchanges clear the events, and often the cache, in between.
class HttpRequestTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    m_cache.Attach(ZoltTest::CreateCore<ISocketCache>(CLSID_SocketCache, IID_ISocketCache));
    ASSERT_TRUE(m_cache);
    m_wakeId = QuibRequestMessageId();
    // The queue is looked up here and captured by value together with the id, so the handler wakes
    // this test's message loop without touching the fixture. RunUntil then looks again at
    // conditions that only the server changes, such as the number of requests seen.
    void* queue = QuibGetMessageQueue();
    uint32_t id = m_wakeId;
    m_server.OnRequest([queue, id] { QuibPostMessage(queue, id, nullptr, nullptr); });
  }
  void TearDown() override {
    // The client side goes first, then the server, then what is still queued is dispatched. The
    // message id is given back only after the server, which posts it, has stopped. The reference
    // counts come last, since a queued message may still hold the owner or the hop.
    m_owner.stream.Release();
    m_request.Release();
    m_header.Release();
    m_cache.Release();
    m_server.Stop();
    QuibDispatchMessages(-1);
    QuibReleaseMessageId(m_wakeId);
    EXPECT_EQ(m_owner.refs, 0);
    EXPECT_EQ(m_hop.refs, 0);
    TTimedFixture::TearDown();
  }

  // Builds a new request and header for each call and returns the result of IHttpRequest::Send
  // itself, so tests can check refusals too. An empty body is passed as a null buffer. The timeout
  // is in seconds: 30 expires at 30000 ms of the manual timer.
  HRESULT Send(const char16_t* method, const std::u16string& url, const std::string& body = "",
               int timeout = 0) {
    m_request.Attach(ZoltTest::CreateCore<IHttpRequest>(CLSID_HttpRequest, IID_IHttpRequest));
    m_header = HttpTest::NewHeader();
    m_header->SetMethod(method);
    m_header->SetUrl(url.c_str());
    KVET::CComPtr<IBuffer> buffer = body.empty() ? nullptr : HttpTest::BufferOf(body);
    return m_request->Send(&m_owner, m_cache, m_header, buffer, nullptr, timeout);
  }
  std::u16string Url(const std::string& path) { return HttpRequestU16(m_server.Url(path)); }
  // Runs the message loop until a payload or an error has been recorded; a head alone is not an
  // end. Old events count as well, so a test that sends again must clear m_owner.events first or
  // this returns at once.
  bool WaitEnd() {
    return QuibTest::RunUntil([&] {
      for (const SEvent& e : m_owner.events) {
        if (e.kind != 'H') return true;
      }
      return false;
    });
  }
  // Joins the event letters in order: "HP" is a delivered reply, and "E" alone is a failure before
  // any head reached the owner.
  std::string Kinds() {
    std::string out;
    for (const SEvent& e : m_owner.events) out += e.kind;
    return out;
  }
  std::string ReplyBody() {
    KVET::CComPtr<IBuffer> body;
    // The marker keeps a reply without a buffer apart from a reply with an empty one.
    if (FAILED(m_request->GetReplyPayloadBuffer(&body))) return "<none>";
    return HttpTest::BufferBytes(body);
  }
  // The server as a forward proxy with the user name "u".
  void UseProxy(const TScriptedHttpServer& server, const char16_t* password = u"p") {
    m_cache->SetProxy(HttpTest::ForwardProxy(server.Port(), u"u", password));
  }

  uint32_t m_wakeId = 0;
  TScriptedHttpServer m_server;
  // The owner and the hop are declared before the pointers below, so they are destroyed after
  // them.
  TOwner m_owner;
  ZoltTest::TPlainSocketHop m_hop;
  KVET::CComPtr<ISocketCache> m_cache;
  KVET::CComPtr<IHttpRequest> m_request;
  KVET::CComPtr<IHttpHeader> m_header;
};

// Gives a plain keep-alive reply with a Content-Length; tests that need another form set chunked,
// noLength, close or stall on the reply themselves. The reason text is a fixed filler that no test
// looks at.
SHttpReply HttpRequestReply(int status, const std::string& body = "",
                            HttpTest::TFields fields = HttpTest::TFields()) {
  SHttpReply reply;
  reply.status = status;
  reply.reason = "X";
  reply.body = body;
  reply.fields = std::move(fields);
  return reply;
}

// The request line, the fields and the body as the server saw them, with and without
// a proxy, for the body forms the server can end.
TEST_F(HttpRequestTest, WritesHeadAndBodyAndDeliversReply) {
  struct SCase {
    const char* name;
    const char16_t* method;
    std::string body;
    bool proxy;
    SHttpReply reply;
    std::string line;  // with %u for the port
    std::string length;
  };
  SHttpReply chunked = HttpRequestReply(200, "chunked body");
  chunked.chunked = true;
  // Without a length the client learns the end of the body only from the connection closing, as
  // opposed to the final chunk in the reply above.
  SHttpReply closeDelimited = HttpRequestReply(200, "till the end");
  closeDelimited.noLength = true;
  // A direct request names only the path, while one through a proxy carries the whole URL. An
  // empty length stands for a GET without a body, which sends no Content-Length.
  const SCase cases[] = {
      {"post", u"POST", "hello", false, HttpRequestReply(200, "ok"), "POST /path?q=1 HTTP/1.1", "5"},
      {"proxy", u"POST", "hello", true, HttpRequestReply(200, "ok"),
       "POST http://127.0.0.1:%u/path?q=1 HTTP/1.1", "5"},
      {"get chunked", u"GET", "", false, chunked, "GET /path?q=1 HTTP/1.1", ""},
      {"get close-delimited", u"GET", "", false, closeDelimited, "GET /path?q=1 HTTP/1.1", ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per row means Requests() holds that row's request alone. Its port is known only
    // now, hence the %u in the expected line.
    TScriptedHttpServer server;
    // Both methods get the row's reply, so the row's method alone decides which route is used.
    server.Route("POST", "/path?q=1", c.reply);
    server.Route("GET", "/path?q=1", c.reply);
    m_owner.events.clear();
    m_cache->SetProxy(c.proxy ? &m_hop : nullptr);
    m_request.Attach(ZoltTest::CreateCore<IHttpRequest>(CLSID_HttpRequest, IID_IHttpRequest));
    m_header = HttpTest::NewHeader();
    m_header->SetMethod(c.method);
    m_header->SetUrl(HttpRequestU16(server.Url("/path?q=1")).c_str());
    KVET::CComPtr<IBuffer> body = c.body.empty() ? nullptr : HttpTest::BufferOf(c.body);
    ASSERT_EQ(m_request->Send(&m_owner, m_cache, m_header, body, nullptr, 0), S_OK);
    // Owners may rely on Send returning before they are called; the events come only once WaitEnd
    // dispatches messages.
    EXPECT_TRUE(m_owner.events.empty()) << "an event came from inside Send";
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(Kinds(), "HP");
    EXPECT_EQ(ReplyBody(), c.reply.body);
    std::vector<SHttpRequestSeen> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    std::string line = c.line;
    size_t at = line.find("%u");
    if (at != std::string::npos) line.replace(at, 2, std::to_string(server.Port()));
    EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), line);
    // Host names the target server in every row, also when the request line is in proxy form.
    EXPECT_EQ(seen[0].Field("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(seen[0].Field("Content-Length"), c.length);
    EXPECT_EQ(seen[0].body, c.body);
    // The request is released before the cache is cleared, so the next row cannot pick up a
    // connection to a server that is about to be destroyed.
    m_request.Release();
    m_cache->Clear();
  }
  m_cache->SetProxy(nullptr);
}

TEST_F(HttpRequestTest, RedirectResendsMethodAndBodyToTheNewUrl) {
  m_server.Route("POST", "/old", HttpRequestReply(302, "moved", {{"Location", m_server.Url("/new")}}));
  m_server.Route("POST", "/new", HttpRequestReply(200, "arrived"));
  ASSERT_EQ(Send(u"POST", Url("/old"), "form=1"), S_OK);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Kinds(), "HP") << "the redirect itself reached the owner";
  EXPECT_EQ(ReplyBody(), "arrived");
  std::vector<SHttpRequestSeen> seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The 302 keeps POST and its body, where many HTTP clients would switch to a GET without one.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/new");
  EXPECT_EQ(seen[1].body, "form=1");
}

TEST_F(HttpRequestTest, RedirectAnswerToHeadIsDeliveredAsItIs) {
  m_server.Route("HEAD", "/old", HttpRequestReply(302, "", {{"Location", m_server.Url("/new")}}));
  ASSERT_EQ(Send(u"HEAD", Url("/old")), S_OK);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Kinds(), "HP");
  KVET::CComPtr<IHttpHeader> reply;
  ASSERT_EQ(m_request->GetReplyHeader(&reply), S_OK);
  int32_t status = 0;
  reply->GetStatusCode(&status);
  EXPECT_EQ(status, 302);
  // A count of 1 shows that /new was not asked for: the caller of HEAD gets the 302 itself.
  EXPECT_EQ(m_server.Requests().size(), 1u);
}

// Redirects that would hang, loop or downgrade fail at once with category 9 code 1.
TEST_F(HttpRequestTest, RedirectsThatCannotBeFollowedFailAtOnce) {
  // Takes the place of the TLS socket class, so that the https row can talk to the scripted
  // server, which speaks plain HTTP.
  auto* factory = new ZoltTest::TPlainSslSocketFactory;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, factory), S_OK);
  struct SCase {
    const char* name;
    std::string location;  // empty: no Location field
    bool https;
    size_t requests;
  };
  // In the loop row the first request and each permitted redirect reach the server, so a limit of
  // n gives n + 1 requests before the error. The other two rows stop at 1: a missing Location and
  // a step down from https are refused without a second request.
  const SCase cases[] = {
      {"no location", "", false, 1},
      {"loop", "/loop", false, static_cast<size_t>(ZOLT::kHttpMaxRedirects) + 1},
      {"https to http", "/plain", true, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedHttpServer server;
    HttpTest::TFields fields;
    if (!c.location.empty()) fields.push_back({"Location", server.Url(c.location)});
    // All rows start at /loop; only the Location it answers with differs.
    server.Route("GET", "/loop", HttpRequestReply(302, "", fields));
    server.Route("GET", "/plain", HttpRequestReply(200, "plain"));
    m_owner.events.clear();
    std::string url = server.Url("/loop");
    // Only the request URL becomes https. The Location built above keeps http, which makes
    // following it a downgrade.
    if (c.https) url.replace(0, 4, "https");
    ASSERT_EQ(Send(u"GET", HttpRequestU16(url)), S_OK);
    ASSERT_TRUE(WaitEnd());
    ASSERT_EQ(Kinds(), "E");
    EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Http);
    EXPECT_EQ(m_owner.events[0].code, ZOLT::kHttpErrorBadRedirect);
    EXPECT_EQ(server.Requests().size(), c.requests);
    m_request.Release();
    m_cache->Clear();
  }
  // Pooled connections and queued messages may still hold sockets made by the factory, so both are
  // emptied before the class is unregistered and the factory released.
  m_cache->Clear();
  QuibDispatchMessages(-1);
  DwemUnregisterClassObject(CLSID_SslSocket);
  factory->Release();
}

TEST_F(HttpRequestTest, KeepAliveReusesTheConnectionAndCloseDoesNot) {
  SHttpReply closing = HttpRequestReply(200, "bye");
  closing.close = true;
  m_server.Route("GET", "/keep", HttpRequestReply(200, "again"));
  m_server.Route("GET", "/close", closing);
  // The order carries the test: requests one to three share a connection, the third reply closes
  // it, and the fourth therefore needs a new one.
  for (const char* path : {"/keep", "/keep", "/close", "/keep"}) {
    // Without this WaitEnd would return at once on the previous exchange's payload event.
    m_owner.events.clear();
    ASSERT_EQ(Send(u"GET", Url(path)), S_OK);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(Kinds(), "HP");
    m_request.Release();
  }
  std::vector<SHttpRequestSeen> seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[2].connection, seen[0].connection);
  EXPECT_NE(seen[3].connection, seen[2].connection) << "a closed connection was pooled";
}

TEST_F(HttpRequestTest, SilentServerTimesOutOnceAfterAWholeTick) {
  SHttpReply stall;
  stall.stall = true;
  m_server.Route("GET", "/slow", stall);
  ASSERT_EQ(Send(u"GET", Url("/slow"), "", 30), S_OK);
  // Waits until the server holds the request, so that what times out is the silence after it and
  // not the connecting.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_server.Requests().size() == 1; }));
  // One millisecond short of the 30 seconds nothing may be reported; the next Advance reaches
  // 30000 and the error is there without a dispatch in between.
  m_timers->Advance(29999);
  EXPECT_TRUE(m_owner.events.empty());
  m_timers->Advance(1);
  ASSERT_EQ(Kinds(), "E");
  EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Http);
  EXPECT_EQ(m_owner.events[0].code, ZOLT::kHttpErrorRequestTimeout);
  // Three more spans of 30 seconds, enough for a timer left running to report again.
  m_timers->Advance(90000);
  EXPECT_EQ(Kinds(), "E") << "a later tick reported again";
}

TEST_F(HttpRequestTest, RefusedConnectReportsTheSocketStatus) {
  ASSERT_EQ(Send(u"GET", HttpRequestU16("http://127.0.0.1:" + std::to_string(NetTest::RefusedPort()) +
                             "/")),
            S_OK);
  ASSERT_TRUE(WaitEnd());
  ASSERT_EQ(Kinds(), "E");
  // A failure to connect keeps the socket's own category and status and is not turned into an HTTP
  // error.
  EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Socket);
  EXPECT_EQ(m_owner.events[0].code, SocketStatus_HostRefused);
}

TEST_F(HttpRequestTest, SendRefusesWhatCannotStart) {
  // The second URL differs from a valid one only in the case of its scheme, so the scheme is
  // compared exactly.
  for (const char16_t* url : {u"ftp://127.0.0.1/x", u"HTTP://127.0.0.1/x"}) {
    SCOPED_TRACE(std::string(url, url + 3));
    EXPECT_EQ(Send(u"GET", url), E_FAIL);
  }
  // Gives a wrongly queued event the chance to arrive; for a refused Send the return value has to
  // be the only report.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_owner.events.empty());
}

TEST_F(HttpRequestTest, StreamModeWritesTheBodyIntoTheReplyStream) {
  m_server.Route("GET", "/s", HttpRequestReply(200, "streamed body"));
  m_owner.wantStream = true;
  ASSERT_EQ(Send(u"GET", Url("/s")), S_OK);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Kinds(), "HP");
  ASSERT_TRUE(m_owner.stream);
  uint8_t bytes[64] = {};
  int32_t got = 0;
  // One read is enough: the payload event has come, so the 13 bytes of the body are all in the
  // stream, and the 64-byte buffer holds them.
  m_owner.stream->Read(sizeof bytes, bytes, &got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(got)),
            "streamed body");
  KVET::CComPtr<IBuffer> none;
  EXPECT_EQ(m_request->GetReplyPayloadBuffer(&none), E_FAIL);
}

// ---------------------------------------------------------------------------------------
// Proxy authentication

// A proxy that demands authentication until the request carries what check accepts.
TScriptedHttpServer::TRoute DemandUntil(std::function<bool(const SHttpRequestSeen&)> accept,
                                        HttpTest::TFields offers) {
  // The route keeps copies of the check and the offers and asks the check anew for each request.
  // Locals that a check captures by reference must live as long as requests can arrive.
  return [accept, offers](const SHttpRequestSeen& request) {
    if (accept(request)) return HttpRequestReply(200, "through");
    return HttpRequestReply(407, "", offers);
  };
}

TEST_F(HttpRequestTest, ProxySchemeChoice) {
  struct SCase {
    const char* name;
    std::vector<std::string> offers;
    std::string sent;  // scheme of the first authorization; empty: none (failure)
  };
  // The rows fix the choice: NTLM wins over Basic even when offered second, unknown schemes are
  // passed over, and case and extra spaces do not matter. Without a known scheme the request fails
  // after its first answer.
  const SCase cases[] = {
      {"basic and ntlm", {"Basic realm=x", "NTLM"}, "NTLM"},
      {"basic after unknown", {"Digest realm=y", "Basic realm=x"}, "Basic"},
      {"case and spaces", {"  bAsIc   realm=x"}, "Basic"},
      {"only unknown", {"Negotiate"}, ""},
      {"no field", {}, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedHttpServer server;
    UseProxy(server);
    HttpTest::TFields offers;
    for (const std::string& o : c.offers) offers.push_back({"Proxy-Authenticate", o});
    // The check accepts nothing, so every row ends in the same error and only the first
    // authorization sent tells the rows apart.
    server.Route("GET", "/x", DemandUntil([](const SHttpRequestSeen&) { return false; }, offers));
    m_owner.events.clear();
    ASSERT_EQ(Send(u"GET", HttpRequestU16(server.Url("/x"))), S_OK);
    ASSERT_TRUE(WaitEnd());
    ASSERT_EQ(Kinds(), "E");
    EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Socket);
    EXPECT_EQ(m_owner.events[0].code, SocketStatus_ProxyAuthError);
    std::vector<SHttpRequestSeen> seen = server.Requests();
    ASSERT_GE(seen.size(), 1u);
    // Credentials go out only in answer to a demand, so the first request must not carry them.
    EXPECT_FALSE(seen[0].Has("proxy-authorization"));
    if (c.sent.empty()) {
      EXPECT_EQ(seen.size(), 1u);
    } else {
      // Only a lower bound, because the test leaves open how many requests an NTLM exchange takes.
      ASSERT_GE(seen.size(), 2u);
      std::string value = seen[1].Field("proxy-authorization");
      // Compares the word before the first space, so the credentials behind it do not matter here.
      EXPECT_EQ(value.substr(0, value.find(' ')), c.sent);
    }
    m_request.Release();
    m_cache->Clear();
  }
}

TEST_F(HttpRequestTest, BasicSendsCredentialsOnceAndFailsOnASecondDemand) {
  UseProxy(m_server);
  const std::string expected = "Basic dTpw";  // base64 of "u:p"
  m_server.Route("GET", "/x",
                 DemandUntil([&](const SHttpRequestSeen& r) {
                   return r.Field("proxy-authorization") == expected;
                 },
                             {{"Proxy-Authenticate", "Basic realm=x"}}));
  ASSERT_EQ(Send(u"GET", Url("/x")), S_OK);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Kinds(), "HP");
  EXPECT_EQ(ReplyBody(), "through");
  // One request without credentials that gets the 407, and one with them that gets through.
  ASSERT_EQ(m_server.Requests().size(), 2u);

  m_request.Release();
  m_owner.events.clear();
  UseProxy(m_server, u"wrong");
  ASSERT_EQ(Send(u"GET", Url("/x")), S_OK);
  ASSERT_TRUE(WaitEnd());
  ASSERT_EQ(Kinds(), "E");
  EXPECT_EQ(m_owner.events[0].code, SocketStatus_ProxyAuthError);
  // Two requests from the first exchange plus two from this one: the bare request and a single try
  // with the wrong password.
  EXPECT_EQ(m_server.Requests().size(), 4u) << "Basic was tried more than once";
}

TEST_F(HttpRequestTest, ProxyDemandWithoutProxyFails) {
  // No proxy is set, so there are no credentials to answer with even though Basic is offered. The
  // owner sees the same error as for a refused password.
  m_server.Route("GET", "/x", HttpRequestReply(407, "", {{"Proxy-Authenticate", "Basic realm=x"}}));
  ASSERT_EQ(Send(u"GET", Url("/x")), S_OK);
  ASSERT_TRUE(WaitEnd());
  ASSERT_EQ(Kinds(), "E");
  EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Socket);
  EXPECT_EQ(m_owner.events[0].code, SocketStatus_ProxyAuthError);
}

// What a far end behind a tunnel saw of the requests that reached it.
struct SFarEndLog {
  // The far end's handler fills the fields below while the test runs, so handler and test both
  // take this lock.
  std::mutex mutex;
  std::string bytes;
  int requests = 0;
  bool authorized = false;  // a request carried proxy-authorization
};

// A far end that answers every request with a 407 offering `offer` (and answers an
// NTLM type 1 with a challenge on the same connection, as a proxy would).
NetTest::TLoopbackPeer::THandler DemandingFarEnd(SFarEndLog* log, std::string offer) {
  // Keeps log as a plain pointer, so the log must outlive the peer that runs this handler. Only
  // heads are parsed and no body is skipped, which fits the GET requests sent here.
  return [log, offer](NetTest::TLoopbackPeer& peer, int descriptor) {
    std::string pending;
    for (;;) {
      size_t end;
      // Reads until the blank line that ends a head. Bytes behind it stay in pending and start the
      // next round, so two requests in one read are still told apart.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char block[2048];
        const ssize_t n = peer.ReadSome(descriptor, block, sizeof block);
        if (n <= 0) return;
        pending.append(block, static_cast<size_t>(n));
      }
      SHttpRequestSeen request;
      TScriptedHttpServer::ParseHead(pending.substr(0, end), &request);
      const std::string auth = request.Field("proxy-authorization");
      {
        std::lock_guard<std::mutex> lock(log->mutex);
        // Logs the raw head including its blank line, so the test can look for the secret anywhere
        // in it and not just in the expected field.
        log->bytes += pending.substr(0, end + 4);
        ++log->requests;
        log->authorized = log->authorized || request.Has("proxy-authorization");
      }
      pending.erase(0, end + 4);
      SHttpReply reply = HttpRequestReply(407);
      // Tells the NTLM messages apart by length alone: an opening message is short, and a field
      // value of 80 characters or more is taken for the later, longer answer.
      const bool type1 = auth.rfind("NTLM ", 0) == 0 && auth.size() < 80;
      reply.fields.push_back(
          {"Proxy-Authenticate",
           type1 ? "NTLM TlRMTVNTUAACAAAAAAAAAAAAAAAAAAAAASNFZ4mrze8=" : offer});
      // NTLM authenticates a connection, so the one that got the challenge has to stay open for
      // the answer; any other 407 closes.
      reply.close = !type1;
      const std::string bytes = TScriptedHttpServer::Compose(reply);
      peer.WriteAll(descriptor, bytes.data(), bytes.size());
      if (reply.close) return;
    }
  };
}

// Every hop the host can configure tunnels, and so does TLS: a 407 through them comes
// from the far end, which gets nothing of the proxy's credentials, while the hop's own
// handshake still carries them.
TEST_F(HttpRequestTest, FarEndDemandBehindATunnelGetsNoCredentials) {
  enum EHop { kSocks5, kConnect, kTls };
  struct SCase {
    const char* name;
    EHop hop;
    std::string offer;
  };
  const SCase cases[] = {
      {"socks5 basic", kSocks5, "Basic realm=x"}, {"socks5 ntlm", kSocks5, "NTLM"},
      {"connect basic", kConnect, "Basic realm=x"}, {"connect ntlm", kConnect, "NTLM"},
      {"tls basic", kTls, "Basic realm=x"},       {"tls ntlm", kTls, "NTLM"},
  };
  // Long and distinctive, so finding it in the log cannot be a coincidence.
  const char16_t kSecret[] = u"Far-End-Secret";
  const std::string kBasicOfSecret = "dTzHOCHfSX0uLMThS4TjhZ==";  // base64 of "u:Far-End-Secret"
  // With this in place of TLS, the https rows reach a plain peer that can log what it was sent.
  auto* factory = new ZoltTest::TPlainSslSocketFactory;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, factory), S_OK);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the proxy and the peer whose handler writes to it, so it is destroyed after
    // them.
    SFarEndLog log;
    NetTest::SProxyScript script;
    script.farEnd = DemandingFarEnd(&log, c.offer);
    std::unique_ptr<NetTest::TScriptedProxy> proxy;
    std::unique_ptr<NetTest::TLoopbackPeer> tlsFarEnd;
    KVET::CComPtr<IProxyDescriptor> hop;
    // The host name need not resolve: the scripted proxy plays the far end itself, through
    // script.farEnd.
    std::u16string url = u"http://far.example/x";
    if (c.hop == kSocks5) {
      // Chooses the SOCKS5 method with user name and password, without which the client would have
      // no reason to send the secret to the hop.
      script.methodReply = std::string("\x05\x02", 2);
      // The explicit length of 10 is needed because the reply contains zero bytes; without it the
      // string would end after the first byte.
      script.reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
      proxy = std::make_unique<NetTest::TScriptedProxy>(NetTest::EProxyKind::Socks5, script);
      KVET::CComPtr<ISocks5Descriptor> d;
      d.Attach(ZoltTest::CreateCore<ISocks5Descriptor>(CLSID_Socks5Descriptor,
                                                       IID_ISocks5Descriptor));
      ASSERT_EQ(d->Init(u"127.0.0.1", proxy->Port(), u"u", kSecret), S_OK);
      hop = d;
    } else if (c.hop == kConnect) {
      script.reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      proxy = std::make_unique<NetTest::TScriptedProxy>(NetTest::EProxyKind::Https, script);
      KVET::CComPtr<IHttpsDescriptor> d;
      d.Attach(ZoltTest::CreateCore<IHttpsDescriptor>(CLSID_HttpsDescriptor,
                                                      IID_IHttpsDescriptor));
      ASSERT_EQ(d->Init(u"127.0.0.1", proxy->Port(), u"u", kSecret, nullptr), S_OK);
      hop = d;
    } else {
      // The forward proxy is set but not on the way: the request goes over TLS.
      tlsFarEnd = std::make_unique<NetTest::TLoopbackPeer>(script.farEnd);
      hop = HttpTest::ForwardProxy(tlsFarEnd->Port(), u"u", kSecret);
      url = u"https://127.0.0.1:" + HttpRequestU16(std::to_string(tlsFarEnd->Port())) + u"/x";
    }
    m_cache->SetProxy(hop);
    m_owner.events.clear();
    ASSERT_EQ(Send(u"GET", url), S_OK);
    ASSERT_TRUE(WaitEnd());
    ASSERT_EQ(Kinds(), "E");
    EXPECT_EQ(m_owner.events[0].category, ErrorCategory_Socket);
    EXPECT_EQ(m_owner.events[0].code, SocketStatus_ProxyAuthError);
    // The request and the pooled connections go before the proxy or peer is stopped, so that no
    // client connection is left open to them.
    m_request.Release();
    m_cache->Clear();
    m_cache->SetProxy(nullptr);
    if (proxy) {
      NetTest::SProxyRequest handshake;
      // Checks what the hop itself received. This proves that the secret was configured and sent
      // in the handshake, so its absence at the far end means it was withheld. The TLS rows have
      // no such handshake.
      ASSERT_TRUE(proxy->Wait(&handshake));
      if (c.hop == kSocks5) {
        EXPECT_EQ(handshake.password, "Far-End-Secret");
      } else {
        EXPECT_NE(handshake.header.find("Basic " + kBasicOfSecret), std::string::npos);
      }
      proxy->Stop();
    }
    if (tlsFarEnd) tlsFarEnd->Stop();
    std::lock_guard<std::mutex> lock(log.mutex);
    // One request means the 407 was final: no second try was made, not even an opening NTLM
    // message without a password.
    EXPECT_EQ(log.requests, 1);
    EXPECT_FALSE(log.authorized);
    EXPECT_EQ(log.bytes.find("Far-End-Secret"), std::string::npos);
    // The Basic form is searched for separately, since base64 hides the plain text from the check
    // above.
    EXPECT_EQ(log.bytes.find(kBasicOfSecret), std::string::npos);
  }
  DwemUnregisterClassObject(CLSID_SslSocket);
  factory->Release();
}

}  // namespace
