// End to end: a core session signs on through the web login, its login POST over real
// TLS (the NSS box against openssl s_server, TLS 1.2 and 1.3, the test CA trusted in a
// certutil store), the signed reservation from the scripted HTTP server, and reaches
// online on the PELAN test server with the reservation's cookie.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/security/nss_binding.h"
#include "core/security/nss_impl.h"
#include "core/signon/open_settings.h"
#include "interfaces/signon_authorizers.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/nss_store.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/timed_fixture.h"

namespace {

using namespace SessionTest;

// Packs three bytes into 24 bits and emits them as four 6-bit characters. The single byte 0x4D
// gives v = 0x4D0000, hence the indexes 19 and 16, and the result "TQ==". Empty input gives an
// empty string.
std::string Base64(const PelanTest::Bytes& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Each missing input byte turns one character into '=', so the output length is a multiple of
    // four.
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// True once something listens on 127.0.0.1:port (read from /proc/net/tcp, so that no
// probing connect uses up the server's only accept).
bool Listening(int port) {
  char wanted[32];
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A marks a listening socket. Without this test, an ordinary connection using the same
    // local port would match as well.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

bool WaitListening(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening(port)) {
    // Gives up after ten seconds, so a server that fails to start makes the test fail and not
    // hang.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class WebLoginTlsTest : public SessionSignOnTest {
 protected:
  void SetUp() override {
    SessionSignOnTest::SetUp();
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available()) {
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    }
    m_pki.SetStrength(2048, "sha256");
    ASSERT_TRUE(m_pki.Start("Web Root"));
    ASSERT_FALSE(m_pki.IssueV3("/CN=127.0.0.1", "0B",
                               "keyUsage=digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1")
                     .empty());
    m_serverPem = m_pki.LastPem();
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
    ASSERT_TRUE(m_store.AddCertificate("Web Root", m_pki.Tool().Path("ca.pem"), "CT,C,C"))
        << m_store.Log();
    m_engine = ZOLT::TNssImpl::GetInstance();
    // This reference belongs to the fixture and is returned in TearDown, before the use count is
    // checked.
    m_engine->AddRef();
    ASSERT_EQ(m_engine->Init(m_store.Folder().c_str()), S_OK);

    m_web.Route("GET", "/yod/startPELANSession",
                [this](const HttpTest::SHttpRequestSeen&) {
                  HttpTest::SHttpReply reply;
                  reply.body = std::string("<response xmlns=\"") +
                               ZOLT::kOpenReservationNamespace +
                               "\"><statusCode>200</statusCode><data><host>127.0.0.1</host>"
                               "<port>" + std::to_string(m_mainServer.Port()) +
                               "</port><cookie>" + Base64(kCookie) + "</cookie></data></response>";
                  return reply;
                });
    ASSERT_EQ(m_session->SetClientIdentity(u"Tester key=TlsKey0123456789AB", 7, 1, 2, 3, 45, 9),
              S_OK);
    Configure(kBaseFlags);
  }
  void TearDown() override {
    if (m_session && State() != ConnectionState_Offline) {
      // Signing off and waiting for offline lets a test that stopped half way still end its
      // session in order.
      m_session->SignOff(SignOffFlags_None);
      EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
    }
    if (m_session) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      // The listener is removed while the session pointer is still held, because the interface is
      // obtained from it.
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
      m_session.Release();
    }
    QuibDispatchMessages(-1);
    // The thread uses m_tls and m_request, so it is joined before the peer is stopped. It is not
    // joinable if the test has already joined it or never started it.
    if (m_responder.joinable()) m_responder.join();
    m_tls.Stop();
    m_web.Stop();
    if (m_engine) {
      QuibDispatchMessages(-1);
      m_engine->Release();
      m_engine = nullptr;
      // The count reaches zero only when the session and the fixture have both let go of their NSS
      // objects, so this check must follow both releases.
      EXPECT_EQ(ZOLT::NssDLUseCount(), 0) << "an NSS object is still held";
    }
    SessionSignOnTest::TearDown();
  }

  // openssl s_server for one connection on a chosen port, answering the login POST it
  // relays on its standard streams with the login reply, from a helper thread.
  int StartLoginServer(const std::string& version) {
    const int port = ProxyTest::FreeLoopbackPort();
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    // The server takes a single connection, so readiness is looked up in the system's table. A
    // probing connect would use that connection up. The method returns 0 on failure.
    if (!m_tls.Start({"s_server", "-quiet", "-naccept", "1", "-accept", accept, "-cert",
                      m_serverPem, "-key", m_pki.KeyPath(), "-" + version}) ||
        !WaitListening(port)) {
      return 0;
    }
    // The answer has to come from another thread, because the test's own thread is busy running
    // the messages that drive the login.
    m_responder = std::thread([this] {
      // If the text does not arrive within the limit, the thread ends without replying and
      // m_request stays empty.
      if (!m_tls.WaitFor("tokenType=shortterm", 20000)) return;
      m_request = m_tls.Output();
      const std::string xml = std::string("<response xmlns=\"") + ZOLT::kOpenLoginNamespace +
                              "\"><statusCode>200</statusCode><data><sessionSecret>ss"
                              "</sessionSecret><token><a>tok</a></token><hostTime>1700000000"
                              "</hostTime></data></response>";
      m_tls.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) +
                  "\r\nConnection: close\r\n\r\n" + xml);
    });
    return port;
  }

  SecTest::TTestPki m_pki;
  std::string m_serverPem;
  SecTest::TNssStore m_store;
  ZOLT::TNssImpl* m_engine = nullptr;
  SecTest::TOpensslPeer m_tls;
  std::thread m_responder;
  std::string m_request;
  HttpTest::TScriptedHttpServer m_web;
};

TEST_F(WebLoginTlsTest, SignsOnWithTheLoginOverTls) {
  for (const char* version : {"tls1_2", "tls1_3"}) {
    SCOPED_TRACE(version);
    const int port = StartLoginServer(version);
    ASSERT_NE(port, 0) << m_tls.Output();
    KVET::CComPtr<IOpenAuthorizer> authorizer;
    authorizer.Attach(
        ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
    ASSERT_TRUE(authorizer);
    authorizer->SetConfiguration(u"127.0.0.1", port, nullptr, 0);
    authorizer->SetConfiguration2(u"127.0.0.1", m_web.Port());
    authorizer->SetUsername(kAccount16);
    authorizer->SetPassword(kPassword16);
    // The recorder keeps events from the first round, so the second must wait for the count to
    // grow and not just for an online event to exist.
    const size_t onlineBefore = HeardCount(ConnectionState_Online);
    ASSERT_EQ(m_session->SignOnEx(authorizer), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil(
        [&] { return HeardCount(ConnectionState_Online) > onlineBefore; }, 20000))
        << m_mainServer.FailureText() << ::testing::PrintToString(m_recorder.events);
    // Joining makes m_request complete before it is read. It also frees m_responder for the next
    // round, since assigning to a thread that is still joinable ends the program.
    m_responder.join();
    EXPECT_EQ(m_request.find("POST /auth/clientLogin HTTP/1.1\r\n"), 0u) << m_request;
    EXPECT_NE(m_request.find("clientVersion=45&"), std::string::npos);
    m_session->SignOff(SignOffFlags_None);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
    authorizer.Release();
    // The peer is stopped so that the next round can start it again with the other TLS version.
    m_tls.Stop();
  }
  // One reservation request per TLS version. The login POST goes to the TLS server and is not
  // counted here.
  EXPECT_EQ(m_web.Requests().size(), 2u);
}

}  // namespace
