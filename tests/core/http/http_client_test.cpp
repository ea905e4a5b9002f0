// The HTTP client against the scripted HTTP server under the manual timer: the head it
// writes, HTTPS through the pass-through SSL socket, the flags, cancelling, requests
// that cannot start, and one Basic exchange through a real tinyproxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "tests/core/http/http_test_util.h"
#include "tests/support/fake_object.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/scripted_http_server.h"

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;

// Each byte becomes one UTF-16 unit with no decoding, so only ASCII text comes out right.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One callback flattened to plain values, so a test can check it after the callback has returned.
// When error is set, category and code hold the result; otherwise status, body and streamPayload
// do.
struct SAnswer {
  bool error = false;
  int category = 0;
  int code = 0;
  int status = 0;
  bool streamPayload = false;
  std::string body;
};

// Records the client's callbacks in order of arrival. The fixture holds it by value, so the
// client's references never own it; refs must be back at 0 before the fixture goes.
class TRequestor : public IHttpRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpRequestor, static_cast<IHttpRequestor*>(this)})
 public:
  HRESULT OnResponse(IHttpClient*, IHttpHeader* header, IUnknown* payload, IUnknown*) override {
    SAnswer a;
    header->GetStatusCode(&a.status);
    // The payload's interface tells the two kinds of answer apart: a buffer holds the collected
    // body, an input stream means the body is still to be read.
    KVET::CComQIPtr<IBuffer, &IID_IBuffer> buffer(payload);
    KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(payload);
    if (buffer) {
      a.body = HttpTest::BufferBytes(buffer);
    } else if (input) {
      a.streamPayload = true;
      // Kept beyond the callback so the test can read the body at its own pace; TearDown releases
      // it ahead of the client.
      stream = input;
    }
    answers.push_back(a);
    return S_OK;
  }
  HRESULT OnError(IHttpClient*, IError* error, IUnknown*) override {
    SAnswer a;
    a.error = true;
    ErrorCategory category = ErrorCategory_None;
    error->GetCategory(&category);
    error->GetCode(&a.code);
    a.category = category;
    answers.push_back(a);
    return S_OK;
  }
  std::vector<SAnswer> answers;
  KVET::CComPtr<IInputStream> stream;
};

SHttpReply Reply(int status, const std::string& body) {
  SHttpReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

class HttpClientTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    m_client.Attach(ZoltTest::CreateCore<IHttpClient>(CLSID_HttpClient, IID_IHttpClient));
    ASSERT_TRUE(m_client);
    m_wakeId = QuibRequestMessageId();
    void* queue = QuibGetMessageQueue();
    uint32_t id = m_wakeId;
    // A request reaching the server puts nothing in the test's own queue, so this message wakes
    // RunUntil to check its condition again. Queue and id are captured by value, which ties the
    // handler to this test's queue whatever thread it runs on.
    m_server.OnRequest([queue, id] { QuibPostMessage(queue, id, nullptr, nullptr); });
  }
  // The order matters. The stream and the client go first, then the server stops, so no new wake
  // message is posted; the queue is drained before the wake id is given back. Only then are the
  // counts checked, since a request still under way may hold its requestor.
  void TearDown() override {
    m_a.stream.Release();
    m_client.Release();
    m_server.Stop();
    QuibDispatchMessages(-1);
    QuibReleaseMessageId(m_wakeId);
    EXPECT_EQ(m_a.refs, 0);
    EXPECT_EQ(m_b.refs, 0);
    TTimedFixture::TearDown();
  }
  std::u16string Url(const std::string& path) { return U16(m_server.Url(path)); }
  // Accepts more than n answers, so a surplus one does not hang the wait; tests that forbid it
  // compare the size themselves.
  bool WaitAnswers(TRequestor& r, size_t n) {
    return QuibTest::RunUntil([&] { return r.answers.size() >= n; });
  }
  // Relies on the wake message set up in SetUp, as the client itself may have nothing to report
  // yet.
  bool WaitRequests(size_t n) {
    return QuibTest::RunUntil([&] { return m_server.Requests().size() >= n; });
  }

  uint32_t m_wakeId = 0;
  HttpTest::TScriptedHttpServer m_server;
  TRequestor m_a;
  TRequestor m_b;
  KVET::CComPtr<IHttpClient> m_client;
};

TEST_F(HttpClientTest, GetHeadCarriesAgentCacheFieldsAndHostInOrder) {
  m_server.Route("GET", "/path?query", Reply(200, "body"));
  m_client->SetUserAgent(u"Agent/1");
  ASSERT_EQ(m_client->SendGetRequest(&m_a, Url("/path?query").c_str(), nullptr,
                                     HttpRequestFlags_NoCache),
            S_OK);
  // Sending only starts the request; the answer comes while messages are dispatched, never from
  // inside the call.
  EXPECT_TRUE(m_a.answers.empty());
  ASSERT_TRUE(WaitAnswers(m_a, 1));
  ASSERT_FALSE(m_a.answers[0].error);
  EXPECT_EQ(m_a.answers[0].status, 200);
  EXPECT_EQ(m_a.answers[0].body, "body");
  // The whole head is compared, so order counts as well as content. The recorded head stops before
  // the blank line, hence no line end after the port.
  EXPECT_EQ(m_server.Requests().at(0).head,
            "GET /path?query HTTP/1.1\r\nUser-Agent: Agent/1\r\ncache-control: no-cache\r\n"
            "pragma: no-cache\r\nHost: 127.0.0.1:" +
                std::to_string(m_server.Port()));
}

TEST_F(HttpClientTest, PostWritesContentLengthBeforeHost) {
  m_server.Route("POST", "/form", Reply(200, "done"));
  ASSERT_EQ(m_client->SendPostRequest(&m_a, Url("/form").c_str(), HttpTest::BufferOf("a=1&b=2"),
                                      nullptr, 0),
            S_OK);
  ASSERT_TRUE(WaitAnswers(m_a, 1));
  EXPECT_EQ(m_a.answers[0].body, "done");
  SHttpRequestSeen seen = m_server.Requests().at(0);
  // Content-Length is the byte count of the buffer: "a=1&b=2" has 7.
  EXPECT_EQ(seen.head, "POST /form HTTP/1.1\r\nContent-Length: 7\r\nHost: 127.0.0.1:" +
                           std::to_string(m_server.Port()));
  EXPECT_EQ(seen.body, "a=1&b=2");
}

TEST_F(HttpClientTest, HttpsGoesThroughAnSslSocketWithThePortInHost) {
  auto* factory = new ZoltTest::TPlainSslSocketFactory;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, factory), S_OK);
  m_server.Route("GET", "/secure", Reply(200, "tls"));
  // Only the scheme changes, "http" being the first 4 characters; the port still leads to the
  // scripted server, which can read the request because the replacement socket passes bytes
  // through unencrypted.
  std::string url = m_server.Url("/secure").replace(0, 4, "https");
  ASSERT_EQ(m_client->SendGetRequest(&m_a, U16(url).c_str(), nullptr, 0), S_OK);
  ASSERT_TRUE(WaitAnswers(m_a, 1));
  EXPECT_EQ(m_a.answers[0].body, "tls");
  // One record shows the request really used the registered SSL socket class and not a plain
  // socket.
  EXPECT_EQ(factory->records.size(), 1u);
  EXPECT_EQ(m_server.Requests().at(0).Field("Host"),
            "127.0.0.1:" + std::to_string(m_server.Port()));
  // The client and its pending messages must be gone before the class is unregistered and the test
  // drops its own factory reference.
  m_client.Release();
  QuibDispatchMessages(-1);
  DwemUnregisterClassObject(CLSID_SslSocket);
  factory->Release();
}

TEST_F(HttpClientTest, TimeoutUnlessTheRequestAsksForNone) {
  SHttpReply stall;
  stall.stall = true;
  m_server.Route("GET", "/slow", stall);
  ASSERT_EQ(m_client->SendGetRequest(&m_a, Url("/slow").c_str(), nullptr, 0), S_OK);
  // The clock may move only once the request is under way, or the time-out would not be measured
  // on a waiting request.
  ASSERT_TRUE(WaitRequests(1));
  m_timers->Advance(ZOLT::kDefaultHttpRequestTimeoutSeconds * 1000);
  // No wait is needed: advancing the manual timer delivers the error within the call.
  ASSERT_EQ(m_a.answers.size(), 1u);
  EXPECT_TRUE(m_a.answers[0].error);
  EXPECT_EQ(m_a.answers[0].category, ErrorCategory_Http);
  EXPECT_EQ(m_a.answers[0].code, ZOLT::kHttpErrorRequestTimeout);

  // A separate server has its own request list, so a size of 1 can only mean the second request.
  // It needs its own wake handler too.
  HttpTest::TScriptedHttpServer other;
  other.Route("GET", "/slow", stall);
  void* queue = QuibGetMessageQueue();
  uint32_t id = m_wakeId;
  other.OnRequest([queue, id] { QuibPostMessage(queue, id, nullptr, nullptr); });
  ASSERT_EQ(m_client->SendGetRequest(&m_b, U16(other.Url("/slow")).c_str(), nullptr,
                                     HttpRequestFlags_NoTimeout),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return other.Requests().size() == 1; }));
  // Ten minutes of manual time, in milliseconds.
  m_timers->Advance(600 * 1000);
  EXPECT_TRUE(m_b.answers.empty()) << "a request without time-out timed out";
  // The stalled request is still open here; it is cancelled before the local server it talks to is
  // destroyed.
  m_client->CancelRequests(nullptr);
}

TEST_F(HttpClientTest, StreamModeAnswersAtTheHeadOnly) {
  m_server.Route("GET", "/s", Reply(200, "streamed"));
  ASSERT_EQ(m_client->SendGetRequest(&m_a, Url("/s").c_str(), nullptr, HttpRequestFlags_Stream),
            S_OK);
  ASSERT_TRUE(WaitAnswers(m_a, 1));
  ASSERT_TRUE(m_a.answers[0].streamPayload);
  std::string body;
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    uint8_t block[64];
    // Starts at 0 so a read that delivers nothing yet appends nothing, and the loop tries again
    // until the 8 bytes of "streamed" are there.
    int32_t got = 0;
    m_a.stream->Read(sizeof block, block, &got);
    body.append(reinterpret_cast<char*>(block), static_cast<size_t>(got));
    return body.size() >= 8;
  }));
  EXPECT_EQ(body, "streamed");
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_a.answers.size(), 1u) << "a second answer followed the stream";
}

TEST_F(HttpClientTest, CancelSilencesOneRequestorOnly) {
  m_server.Route("GET", "/x", Reply(200, "x"));
  ASSERT_EQ(m_client->SendGetRequest(&m_a, Url("/x").c_str(), nullptr, 0), S_OK);
  // Both requests use the same URL, so only the requestor can tell them apart when one is
  // cancelled.
  ASSERT_EQ(m_client->SendGetRequest(&m_b, Url("/x").c_str(), nullptr, 0), S_OK);
  EXPECT_EQ(m_client->CancelRequests(&m_a), S_OK);
  ASSERT_TRUE(WaitAnswers(m_b, 1));
  EXPECT_EQ(m_b.answers[0].body, "x");
  // Gives a late answer to the cancelled requestor the chance to show up before its absence is
  // checked.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_a.answers.empty());
  EXPECT_EQ(m_a.refs, 0);
}

// A request that did not start is gone: its socket request cannot answer later.
TEST_F(HttpClientTest, RequestThatCannotStartNeverAnswers) {
  for (const char16_t* url : {u"ftp://127.0.0.1/x", u"http:///nohost"}) {
    EXPECT_EQ(m_client->SendGetRequest(&m_a, url, nullptr, 0), E_FAIL);
  }
  m_server.Route("GET", "/x", Reply(200, "x"));
  // A good request keeps the message loop running, so a leftover of the two refused ones would
  // have time to answer m_a.
  ASSERT_EQ(m_client->SendGetRequest(&m_b, Url("/x").c_str(), nullptr, 0), S_OK);
  ASSERT_TRUE(WaitAnswers(m_b, 1));
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_a.answers.empty());
  EXPECT_EQ(m_a.refs, 0);
}

// A body beyond the client's limit ends its request before it is collected, whether
// its length is announced, comes in chunks or ends with the connection.
TEST_F(HttpClientTest, BodyBeyondTheLimitFailsTheRequest) {
  int32_t limit = 0;
  ASSERT_EQ(m_client->GetMaxBodyBytes(&limit), S_OK);
  EXPECT_EQ(limit, 16 * 1024 * 1024);
  EXPECT_EQ(m_client->SetMaxBodyBytes(0), E_INVALIDARG);
  EXPECT_EQ(m_client->GetMaxBodyBytes(nullptr), E_POINTER);

  // One body byte arrives and the connection stays open, so the error can only come from the
  // announced length, 2000000000 against 16777216.
  SHttpReply huge = Reply(200, "x");
  huge.announcedLength = "2000000000";  // then nothing more: the connection stays open
  SHttpReply chunked = Reply(200, std::string(1500, 'c'));
  chunked.chunked = true;
  SHttpReply closeDelimited = Reply(200, std::string(1500, 'd'));
  closeDelimited.noLength = true;
  struct SCase {
    const char* name;
    int32_t limit;  // 0: the default
    SHttpReply reply;
    bool fails;
  };
  // The 1001 and 1000 byte rows fix the edge: a body exactly as long as the limit is still
  // accepted.
  const SCase cases[] = {
      {"2 GB announced, default limit", 0, huge, true},
      {"length over the limit", 1000, Reply(200, std::string(1001, 'l')), true},
      {"length at the limit", 1000, Reply(200, std::string(1000, 'l')), false},
      {"chunks over the limit", 1000, chunked, true},
      {"close-delimited over the limit", 1000, closeDelimited, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTest::TScriptedHttpServer server;
    server.Route("GET", "/big", c.reply);
    m_a.answers.clear();
    // The limit stays with the client between rounds, so each row sets it again; 0 stands for the
    // default because the setter refuses 0.
    ASSERT_EQ(m_client->SetMaxBodyBytes(c.limit ? c.limit : 16 * 1024 * 1024), S_OK);
    ASSERT_EQ(m_client->SendGetRequest(&m_a, U16(server.Url("/big")).c_str(), nullptr, 0), S_OK);
    // A fatal assertion would leave the test here and skip the cancelling below, which must happen
    // before this round's server is destroyed.
    if (!WaitAnswers(m_a, 1)) {
      ADD_FAILURE() << "no answer";
    } else if (c.fails) {
      EXPECT_TRUE(m_a.answers[0].error);
      EXPECT_EQ(m_a.answers[0].category, ErrorCategory_Http);
      EXPECT_EQ(m_a.answers[0].code, ZOLT::kHttpErrorBodyTooLarge);
    } else {
      EXPECT_FALSE(m_a.answers[0].error);
      EXPECT_EQ(m_a.answers[0].body, c.reply.body);
    }
    m_client->CancelRequests(nullptr);
    QuibDispatchMessages(-1);
  }
}

TEST_F(HttpClientTest, BasicThroughTinyproxy) {
  ProxyTest::TDaemonSet daemons;
  std::string why;
  bool skip = false;
  ProxyTest::TProxyDaemon* proxy = daemons.Tinyproxy(&why, &skip);
  if (!proxy) {
    // The daemon set decides whether a missing proxy is a reason to skip or a real failure.
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
  m_server.Route("GET", "/via", Reply(200, "proxied"));
  KVET::CComPtr<IProxyDescriptor> hop;
  hop.Attach(ZoltTest::CreateCore<IProxyDescriptor>(CLSID_GenericProxy, IID_IProxyDescriptor));
  ASSERT_TRUE(hop);
  hop->SetHostAndPort(u"127.0.0.1", proxy->Port());
  // The credentials belong to the proxy hop alone; neither the URL nor the request carries any.
  hop->SetUsername(U16(ProxyTest::TDaemonSet::kHttpUser).c_str());
  hop->SetPassword(U16(ProxyTest::TDaemonSet::kHttpPassword).c_str());
  m_client->SetProxy(hop);
  ASSERT_EQ(m_client->SendGetRequest(&m_a, Url("/via").c_str(), nullptr, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_a.answers.empty(); }, 15000));
  ASSERT_FALSE(m_a.answers[0].error) << "category " << m_a.answers[0].category << " code "
                                     << m_a.answers[0].code;
  EXPECT_EQ(m_a.answers[0].status, 200);
  EXPECT_EQ(m_a.answers[0].body, "proxied");
  m_client->SetProxy(nullptr);
}

}  // namespace
