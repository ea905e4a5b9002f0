// The OCSP client over the HTTP client: an openssl responder asked about a good and a
// revoked certificate in one POST beside one naming no responder; scripted responders
// answering 500 or bytes that are no OCSP response; bad calls; release mid-request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_ocsp_client.h"
#include "interfaces/security_services.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_pki.h"

namespace {

// The port of the responder's "ACCEPT <address>:<port> PID=<n>" line; 0 without one.
int OcspListeningPort(const std::string& output) {
  const size_t line = output.find("ACCEPT ");
  // If there is no ACCEPT line, this search starts at npos and finds nothing either, so the next
  // check covers both.
  const size_t end = output.find(" PID=", line);
  if (line == std::string::npos || end == std::string::npos) return 0;
  // The last colon before the PID is the one in front of the port, even when the address has
  // colons itself: "ACCEPT [::]:8080 PID=5" gives 8080. A colon that stands before the ACCEPT line
  // is refused below.
  const size_t colon = output.rfind(':', end);
  if (colon == std::string::npos || colon < line) return 0;
  // The conversion stops at the space before PID.
  return std::atoi(output.c_str() + colon + 1);
}

using QuibTest::RunUntil;
using CertPtr = KVET::CComPtr<IX509Certificate>;

// Dispatches in short turns until done() holds: peers' threads post nothing here.
bool PollUntil(const std::function<bool()>& done, int ms = 10000) {
  // Each turn is charged 50 ms even if it ends sooner, so 10000 allows at most 200 turns. A done()
  // that is never true makes this a wait that keeps dispatching.
  for (int spent = 0; spent < ms && !done(); spent += 50) RunUntil(done, 50);
  return done();
}

// One call of OnOcspResponse copied into plain values, so that it can be checked after the
// certificate and the error are gone. The cookie is kept only for comparison and holds no
// reference.
struct SAnswer {
  std::string subject;
  int category = -1;  // -1: no error
  int code = -1;
  bool more = false;
  IUnknown* cookie = nullptr;
};

// Records the answers in the order they arrive. The tests keep it on the stack, so a test must
// have received its answers or released the client before the requestor goes out of scope.
class TRequestor : public IOcspRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IOcspRequestor, static_cast<IOcspRequestor*>(this)})
 public:
  HRESULT OnOcspResponse(IOcspClient*, IX509Certificate* certificate, IError* error, bool more,
                         IUnknown* cookie) override {
    SAnswer answer;
    char16_t* name = nullptr;
    if (SUCCEEDED(certificate->GetSubjectName(&name)) && name) {
      answer.subject.assign(name, name + std::char_traits<char16_t>::length(name));
      QuibFreeString(name);
    }
    if (error) {
      ErrorCategory category = ErrorCategory_None;
      int32_t code = 0;
      error->GetCategory(&category);
      error->GetCode(&code);
      answer.category = category;
      answer.code = code;
    }
    answer.more = more;
    answer.cookie = cookie;
    answers.push_back(answer);
    if (onAnswer) onAnswer();
    return S_OK;
  }
  // Gives the first answer whose subject contains the text, or null. The pointer leads into
  // answers and is no longer valid once another answer is added.
  const SAnswer* Find(const std::string& part) const {
    for (const SAnswer& a : answers)
      if (a.subject.find(part) != std::string::npos) return &a;
    return nullptr;
  }
  std::vector<SAnswer> answers;
  std::function<void()> onAnswer;
};

// Each test starts with a running engine that trusts the test root, and with an OCSP client that
// has no HTTP client yet. Init is left to the tests, because one of them calls SendRequests before
// it.
class OcspClientTest : public SecTest::TNssFixture {
 protected:
  void SetUp() override {
    TNssFixture::SetUp();
    if (IsSkipped()) return;
    m_pki = std::make_unique<SecTest::TTestPki>();
    ASSERT_TRUE(m_pki->Start("Ocsp Root")) << Tool().Log();
    // The responder in the first test signs with this root's key, so the root has to be trusted
    // before its answers can be accepted.
    ASSERT_TRUE(m_store.AddCertificate("Ocsp Root", Tool().Path("ca.pem"), "CT,CT,CT")) << m_store.Log();
    ASSERT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&m_services)),
              S_OK);
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpClient, IID_IHttpClient,
                                       reinterpret_cast<void**>(&m_http)),
              S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_OcspClient, IID_IOcspClient,
                                       reinterpret_cast<void**>(&m_client)),
              S_OK);
  }
  void TearDown() override {
    // The OCSP client goes first, so that it cannot report to a requestor that left the stack with
    // the test body. The HTTP requests are cancelled after that.
    m_client.Release();
    // The pointer is null if SetUp ended early, since TearDown runs even then.
    if (m_http) m_http->CancelRequests(nullptr);
    m_http.Release();
    m_certificates.clear();
    // Runs what the releases and the cancelling left in the queue while the services still exist.
    // Releasing the last services component afterwards shuts NSS down, so the certificates are
    // dropped before it too.
    QuibDispatchMessages(-1);
    m_services.Release();
    m_pki.reset();
    TNssFixture::TearDown();
  }

  // A certificate of serial (hex) naming responder (empty: none).
  CertPtr Issue(const std::string& subject, const std::string& serial, const std::string& responder) {
    // An OCSP client learns the responder's address from the authority information access
    // extension. The other branch gives an extension without any address, so such a certificate
    // leaves the client nobody to ask.
    const std::string extensions =
        responder.empty() ? "basicConstraints=CA:FALSE" : "authorityInfoAccess=OCSP;URI:" + responder;
    SecTest::TTestPki::Bytes der = m_pki->IssueV3(subject, serial, extensions);
    EXPECT_FALSE(der.empty()) << Tool().Log();
    KVET::CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer);
    buffer->SetPosition(0);
    CertPtr certificate;
    EXPECT_EQ(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    // Kept in the order of issue, which is the order All() passes on to SendRequests.
    m_certificates.push_back(certificate);
    return certificate;
  }
  // The pointers are borrowed and stay valid only while m_certificates holds the references.
  std::vector<IX509Certificate*> All() {
    std::vector<IX509Certificate*> all;
    for (CertPtr& c : m_certificates) all.push_back(c.Get());
    return all;
  }
  const SecTest::TOpensslTool& Tool() const { return m_pki->Tool(); }

  std::unique_ptr<SecTest::TTestPki> m_pki;
  KVET::CComPtr<ISecurityServices> m_services;
  KVET::CComPtr<IHttpClient> m_http;
  KVET::CComPtr<IOcspClient> m_client;
  std::vector<CertPtr> m_certificates;
};

TEST_F(OcspClientTest, OneResponderIsAskedOnceAndACertificateWithoutResponderAnswersLater) {
  // Rows of an openssl CA database, separated by tabs: state, expiry, revocation date, serial,
  // file and subject. A valid row (V) leaves the revocation date empty, hence the two tabs in a
  // row. The serials must equal those given to Issue below, because the responder looks a
  // certificate up by its serial.
  Tool().WriteText("ocsp-index.txt",
                   "V\t491231235959Z\t\t1001\tunknown\t/CN=good.test\n"
                   "R\t491231235959Z\t250101000000Z\t1002\tunknown\t/CN=revoked.test\n"
                   "V\t491231235959Z\t\t1003\tunknown\t/CN=bare.test\n");
  // The responder takes a port of its own first (a port picked beforehand could be
  // taken by a parallel test), and the certificates then name it.
  SecTest::TOpensslPeer server;
  // Port 0 lets the system choose a free port. With -nrequest 1 the responder ends after one
  // request, so a client that sent a POST for each certificate would not get all its answers.
  ASSERT_TRUE(server.Start({"ocsp", "-index", Tool().Path("ocsp-index.txt"), "-CA", Tool().Path("ca.pem"),
                            "-rsigner", Tool().Path("ca.pem"), "-rkey", Tool().Path("ca.key"), "-port",
                            "0", "-nrequest", "1", "-ndays", "1"}));
  // The PID stands after the port on the same line, so once it has appeared the port is complete
  // and can be read.
  ASSERT_TRUE(server.WaitFor(" PID=", 10000)) << server.Output();
  const int port = OcspListeningPort(server.Output());
  ASSERT_GT(port, 0) << server.Output();
  const std::string responder = "http://127.0.0.1:" + std::to_string(port) + "/";
  Issue("/CN=good.test", "1001", responder);
  // Placed between the two that name a responder, so its early answer cannot be explained by its
  // place in the array.
  Issue("/CN=bare.test", "1003", "");
  Issue("/CN=revoked.test", "1002", responder);

  ASSERT_EQ(m_client->Init(m_http), S_OK);
  TRequestor requestor;
  ZoltTest::TCountingUnknown cookie;
  std::vector<IX509Certificate*> all = All();
  ASSERT_EQ(m_client->SendRequests(&requestor, 3, all.data(), &cookie), S_OK);
  EXPECT_TRUE(requestor.answers.empty()) << "no answer from inside the call";
  ASSERT_TRUE(RunUntil([&] { return requestor.answers.size() == 3; }, 15000)) << server.Output();

  EXPECT_EQ(requestor.answers[0].subject.find("bare.test") != std::string::npos, true)
      << "the certificate without responder is answered first, one dispatch later";
  const SAnswer* good = requestor.Find("good.test");
  const SAnswer* revoked = requestor.Find("revoked.test");
  const SAnswer* bare = requestor.Find("bare.test");
  ASSERT_TRUE(good && revoked && bare);
  // The value -1 means that no error object came with the answer, which is how a good certificate
  // is reported.
  EXPECT_EQ(good->category, -1);
  EXPECT_EQ(revoked->category, ErrorCategory_Ocsp);
  EXPECT_EQ(revoked->code, OcspStatus_CertificateRevoked);
  EXPECT_EQ(bare->category, ErrorCategory_Ocsp);
  // The index lists bare.test as valid, yet it fails: the client has no address to ask, and the
  // code is the client's own, not a status from a responder.
  EXPECT_EQ(bare->code, OcspClientError_CertificateNoAia);
  for (size_t i = 0; i < 3; ++i) {
    // The flag counts over the whole call: true, true, false, although the bare certificate is
    // answered apart from the other two.
    EXPECT_EQ(requestor.answers[i].more, i < 2) << i;
    EXPECT_EQ(requestor.answers[i].cookie, static_cast<IUnknown*>(&cookie));
  }
  // Runs whatever is still queued, so a fourth answer after the one that said no more would be
  // seen.
  QuibDispatchMessages(-1);
  EXPECT_EQ(requestor.answers.size(), 3u);
}

TEST_F(OcspClientTest, ABadResponderAnswersEveryCertificateItWasAskedAbout) {
  struct SCase {
    const char* name;
    HttpTest::SHttpReply reply;
    int code;
  };
  HttpTest::SHttpReply failed;
  failed.status = 500;
  failed.reason = "Internal Server Error";
  failed.body = "down";
  HttpTest::SHttpReply garbage;
  garbage.fields = {{"Content-Type", "application/ocsp-response"}};
  garbage.body = "this is no DER";
  // An HTTP failure gives the client's general error. A reply with the right content type but an
  // unreadable body gets as far as decoding and gives the status for a malformed response.
  const SCase cases[] = {{"500", failed, OcspClientError_Error},
                         {"garbage", garbage, OcspStatus_ResponseMalformed}};
  // Runs on across the rows, so no serial is used twice. The text passed on has decimal digits:
  // the first one is 0x2000 + 1, written "8193".
  int serial = 0x2000;
  for (const SCase& row : cases) {
    SCOPED_TRACE(row.name);
    HttpTest::TScriptedHttpServer server;
    server.Route("POST", "/ocsp", row.reply);
    // SendRequests takes the first two entries of All(), so without this the second row would ask
    // again about the certificates of the first, whose server is gone.
    m_certificates.clear();
    Issue("/CN=one.test", std::to_string(++serial), server.Url("/ocsp"));
    Issue("/CN=two.test", std::to_string(++serial), server.Url("/ocsp"));
    // The second row calls Init again on the same client, which must succeed as well.
    ASSERT_EQ(m_client->Init(m_http), S_OK);
    TRequestor requestor;
    std::vector<IX509Certificate*> all = All();
    ASSERT_EQ(m_client->SendRequests(&requestor, 2, all.data(), nullptr), S_OK);
    ASSERT_TRUE(RunUntil([&] { return requestor.answers.size() == 2; }, 10000));
    for (const SAnswer& answer : requestor.answers) {
      EXPECT_EQ(answer.category, ErrorCategory_Ocsp) << answer.subject;
      EXPECT_EQ(answer.code, row.code) << answer.subject;
    }
    // The single failure is spread over both certificates, and only the second answer closes the
    // series.
    EXPECT_TRUE(requestor.answers[0].more);
    EXPECT_FALSE(requestor.answers[1].more);
    std::vector<HttpTest::SHttpRequestSeen> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u) << "one POST for both certificates";
    EXPECT_EQ(seen[0].Field("Content-Type"), "application/ocsp-request");
    EXPECT_GT(seen[0].body.size(), 0u);
    EXPECT_EQ(static_cast<unsigned char>(seen[0].body[0]), 0x30u) << "a DER request";
  }
}

TEST_F(OcspClientTest, CallsThatCannotStartAnswerNothing) {
  CertPtr bare = Issue("/CN=bare.test", "3001", "");
  IX509Certificate* one[] = {bare.Get()};
  // An array that exists but has a null entry, as opposed to the row without an array.
  IX509Certificate* hole[] = {nullptr};
  TRequestor requestor;
  EXPECT_EQ(m_client->SendRequests(&requestor, 1, one, nullptr), E_UNEXPECTED) << "before Init";
  ASSERT_EQ(m_client->Init(m_http), S_OK);
  struct SCase {
    const char* name;
    IOcspRequestor* requestor;
    int32_t count;
    IX509Certificate** certificates;
    HRESULT expected;
  };
  // A count of 0 succeeds with nothing to do, even without an array. The other rows are refused
  // whole, so no row may lead to an answer.
  const SCase cases[] = {
      {"count 0", &requestor, 0, nullptr, S_OK},
      {"negative count", &requestor, -1, one, E_INVALIDARG},
      {"no array", &requestor, 1, nullptr, E_INVALIDARG},
      {"null certificate", &requestor, 1, hole, E_INVALIDARG},
      {"no requestor", nullptr, 1, one, E_INVALIDARG},
  };
  for (const SCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m_client->SendRequests(row.requestor, row.count, row.certificates, nullptr), row.expected);
  }
  // Answers come from a later dispatch and not from inside the call, so the empty list proves
  // something only after the queue has run.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(requestor.answers.empty());
}

TEST_F(OcspClientTest, ReleasingTheClientMidRequestAnswersNothingAndLeavesNothing) {
  ASSERT_EQ(m_client->Init(m_http), S_OK);
  TRequestor requestor;
  {
    SCOPED_TRACE("queued answer");
    CertPtr bare = Issue("/CN=bare.test", "4002", "");
    IX509Certificate* one[] = {bare.Get()};
    ASSERT_EQ(m_client->SendRequests(&requestor, 1, one, nullptr), S_OK);
    // Nothing has been dispatched since the call, so the answer for the certificate without a
    // responder is still waiting; the release must cancel it.
    m_client.Release();
    QuibDispatchMessages(-1);
    EXPECT_TRUE(requestor.answers.empty());
  }
  SCOPED_TRACE("request under way");
  // The first half used up its client, so the second needs a new one; the HTTP client is shared by
  // both.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_OcspClient, IID_IOcspClient,
                                     reinterpret_cast<void**>(&m_client)),
            S_OK);
  ASSERT_EQ(m_client->Init(m_http), S_OK);
  HttpTest::TScriptedHttpServer server;
  HttpTest::SHttpReply stall;
  // The server takes the request but holds back its reply, so the request is still open when the
  // client is released.
  stall.stall = true;
  server.Route("POST", "/ocsp", stall);
  CertPtr slow = Issue("/CN=slow.test", "4001", server.Url("/ocsp"));
  IX509Certificate* one[] = {slow.Get()};
  ASSERT_EQ(m_client->SendRequests(&requestor, 1, one, nullptr), S_OK);
  // Waits until the server has seen the request. A release before that could stop it from being
  // sent at all, and the case under test would not occur.
  ASSERT_TRUE(PollUntil([&] { return server.Requests().size() == 1; }));
  m_client.Release();
  QuibDispatchMessages(-1);
  server.Stop();
  // The condition never holds, so this dispatches for six turns of 50 ms, giving a late callback
  // time to arrive.
  PollUntil([] { return false; }, 300);  // the closed connection reaches nobody
  // The same requestor served both halves, so this covers the queued answer once more.
  EXPECT_TRUE(requestor.answers.empty());
}

}  // namespace
