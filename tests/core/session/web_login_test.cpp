// A core session signs on through the web login authorizer: the login POST (HTTPS, here
// over the pass-through SSL socket) and the signed reservation against the scripted HTTP
// server, then the connection to the main test server with the reservation's cookie.
// The session hands the authorizer its client identity first.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/signon/open_settings.h"
#include "interfaces/signon_authorizers.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/timed_fixture.h"

namespace {

using namespace SessionTest;
using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;

// The key is what follows "key=", cut to 16 characters. The text here has 18, so the sign-on test
// can see that the final "AB" is dropped.
const char16_t kClientName[] = u"Tester key=WebKey0123456789AB";

// Used to put the binary cookie into the XML reply. Three bytes become four characters; missing
// bytes count as zero bits and their characters become '='. A single byte 41 gives "QQ==".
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
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

SHttpReply XmlReply(const std::string& body) {
  SHttpReply reply;
  reply.body = body;
  return reply;
}

// Two servers take part: the scripted HTTP server answers the login and the reservation, and the
// reservation sends the session on to the main test server. The base fixture's login server stays
// out of it, which the first test checks.
class WebLoginSessionTest : public SessionSignOnTest {
 protected:
  // The base class goes first, since the reservation reply below needs the port of the main
  // server.
  void SetUp() override {
    SessionSignOnTest::SetUp();
    m_factory = new ZoltTest::TPlainSslSocketFactory;
    // From here on, whatever creates an SSL socket by class id gets the pass-through one, so this
    // must happen before a session connects. The fixture keeps its own reference to the factory
    // and gives it back in TearDown.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_factory), S_OK);
    m_web.Route("POST", "/auth/clientLogin",
                XmlReply(std::string("<response xmlns=\"") + ZOLT::kOpenLoginNamespace +
                         "\"><statusCode>200</statusCode><data><sessionSecret>ss"
                         "</sessionSecret><token><a>tok</a></token><hostTime>1700000000"
                         "</hostTime></data></response>"));
    // The reply names the main server's real port and the cookie that the server expects, so the
    // session can be accepted there without another login.
    m_web.Route("GET", "/yod/startPELANSession",
                XmlReply(std::string("<response xmlns=\"") + ZOLT::kOpenReservationNamespace +
                         "\"><statusCode>200</statusCode><data><host>127.0.0.1</host><port>" +
                         std::to_string(m_mainServer.Port()) + "</port><cookie>" +
                         Base64(kCookie) + "</cookie></data></response>"));
    // Attach takes over the reference that CreateCore returns, without adding one.
    m_authorizer.Attach(
        ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
    ASSERT_TRUE(m_authorizer);
    // The login host and the reservation host are configured separately; both point at the one
    // scripted server, which tells the requests apart by method and path.
    m_authorizer->SetConfiguration(u"127.0.0.1", m_web.Port(), nullptr, 0);
    m_authorizer->SetConfiguration2(u"127.0.0.1", m_web.Port());
    m_authorizer->SetUsername(kAccount16);
    m_authorizer->SetPassword(kPassword16);
    Configure(kBaseFlags);
  }
  void TearDown() override {
    m_authorizer.Release();
    // A session that is still connected is signed off, and messages are pumped until it is
    // offline, while the servers are still there to talk to.
    if (m_session && State() != ConnectionState_Offline) {
      m_session->SignOff(SignOffFlags_None);
      EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
    }
    if (m_session) {
      // The session has a raw pointer to the recorder, a member of the fixture, so it is
      // unregistered before the session is let go.
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
      m_session.Release();
    }
    // Delivers messages that are still queued before the server and the socket class they may
    // depend on go away.
    QuibDispatchMessages(-1);
    m_web.Stop();
    DwemUnregisterClassObject(CLSID_SslSocket);
    // The pointer is null if SetUp stopped early. The release comes after unregistering, and the
    // base class is torn down last.
    if (m_factory) m_factory->Release();
    SessionSignOnTest::TearDown();
  }
  // Splits the bodies of the POST requests into name and value. Values stay as they were sent,
  // without undoing URL encoding, and a repeated name keeps its last value.
  std::map<std::string, std::string> LoginForm() {
    std::map<std::string, std::string> form;
    for (const SHttpRequestSeen& r : m_web.Requests()) {
      if (r.method != "POST") continue;
      size_t start = 0;
      while (start <= r.body.size()) {
        size_t end = r.body.find('&', start);
        // For the last entry end is npos, and substr cuts the oversized count to what is left.
        std::string entry = r.body.substr(start, end - start);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) form[entry.substr(0, eq)] = entry.substr(eq + 1);
        // Must come before the next step: npos + 1 wraps to 0 and the loop would start over
        // without end.
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return form;
  }

  ZoltTest::TPlainSslSocketFactory* m_factory = nullptr;
  HttpTest::TScriptedHttpServer m_web;
  KVET::CComPtr<IOpenAuthorizer> m_authorizer;
};

TEST_F(WebLoginSessionTest, SignsOnThroughTheWebLoginToOnline) {
  // The identity has to be set before SignOnEx, because the authorizer puts the build number 4567
  // and the key from the client name into the login form.
  ASSERT_EQ(m_session->SetClientIdentity(kClientName, 7, 1, 2, 3, 4567, 9), S_OK);
  ASSERT_EQ(m_session->SignOnEx(m_authorizer), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online))
      << m_mainServer.FailureText() << ::testing::PrintToString(m_recorder.events);
  // The server's view is awaited separately, as it need not change at the same moment as the
  // session's.
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  std::map<std::string, std::string> form = LoginForm();
  // Indexing a missing name yields an empty string, so an absent field shows up as a plain
  // mismatch.
  EXPECT_EQ(form["clientVersion"], "4567") << "the session's build number";
  EXPECT_EQ(form["k"], "WebKey0123456789");
  EXPECT_EQ(m_login->LoginRequests().size(), 0u) << "the challenge login was used";
}

TEST_F(WebLoginSessionTest, ClientNameWithoutKeyStopsTheSignOn) {
  ASSERT_EQ(m_session->SetClientIdentity(u"Tester without marker", 7, 1, 2, 3, 4, 9), S_OK);
  // The missing key is reported by the call itself, not later through a state change.
  EXPECT_EQ(m_session->SignOnEx(m_authorizer), E_UNEXPECTED);
  // Runs what is already queued first, so that a request started in spite of the error would be
  // seen by the next check.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_web.Requests().empty());
  // The failed attempt must not leave the session stuck halfway through connecting.
  EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
}

}  // namespace
