// Sign-ons whose ticket does not come from the challenge login: through the YUT
// authorizer (https, here through the pass-through SSL socket, to the scripted YUT
// service) and through the ticket authorizer given the reservation in advance, both to
// online on the PELAN main server with the reservation's cookie.
#include "core/session/session.h"
#include "core/signon/yut_settings.h"
#include "interfaces/signon_authorizers.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/yut_service.h"

namespace {

using KVET::CComPtr;
using SessionTest::kCookie;

// Fixture that swaps the component registered as CLSID_SslSocket for a plain one, so the
// authorizer's https request reaches the scripted service without encryption while still passing
// through the SSL socket path. The service's reservation names the main server started by the base
// fixture, hence the base SetUp runs first.
class YutSignOnTest : public SessionTest::SessionSignOnTest {
 protected:
  void SetUp() override {
    SessionSignOnTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture keeps this reference until TearDown, so a test can read the factory's records
    // after the sign-on.
    m_ssl = new ZoltTest::TPlainSslSocketFactory;
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_ssl), S_OK);
    m_yut.SetReservation("127.0.0.1:" + std::to_string(m_mainServer.Port()), kCookie);
    Configure(SessionTest::kBaseFlags);
  }
  void TearDown() override {
    SessionSignOnTest::TearDown();  // signs off and releases the session first
    // The service and the class registration go after the session, which may use both until it is
    // released. m_ssl is still null if the base SetUp failed, so it is tested before its release.
    m_yut.Stop();
    DwemUnregisterClassObject(CLSID_SslSocket);
    if (m_ssl) m_ssl->Release();
  }
  ZoltTest::TPlainSslSocketFactory* m_ssl = nullptr;
  ZoltTest::TYutService m_yut;
};

TEST_F(YutSignOnTest, TheYutAuthorizerSignsOnToOnline) {
  CComPtr<IYutAuthorizer> yut;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_YutAuthorizer, IID_IYutAuthorizer,
                                     reinterpret_cast<void**>(&yut)),
            S_OK);
  ASSERT_EQ(yut->SetConfiguration(u"127.0.0.1", m_yut.Port(), nullptr, 0x40), S_OK);
  yut->SetUsername(SessionTest::kAccount16);
  yut->SetPassword(SessionTest::kPassword16);
  ASSERT_EQ(m_session->SignOnEx(yut), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online)) << m_mainServer.FailureText();
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  const auto requests = m_yut.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].service, "im/cavox");
  EXPECT_EQ(requests[0].user, SessionTest::kAccount);
  EXPECT_EQ(m_ssl->records.size(), 1u) << "the request did not go over the SSL socket";

  // A web single-sign-on ticket through the session, with the client information again.
  auto* requestor = new SignonTest::TRecordingRequestor();
  // The request is made on the concrete class, so the downcast relies on m_session being a
  // ZOLT::TSession.
  auto* session = static_cast<ZOLT::TSession*>(m_session.Get());
  ASSERT_EQ(session->RequestYutService(u"http://news.example.org/", nullptr, requestor, nullptr),
            S_OK);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return requestor->Done(); }));
  // Fatal on a wrong count because the next line indexes the second request.
  ASSERT_EQ(m_yut.Requests().size(), 2u);
  EXPECT_EQ(m_yut.Requests()[1].service, "client_sso");
  ASSERT_TRUE(requestor->Outcome());
  // rfind with position 0 can match at the start and nowhere else, so this is a prefix test; what
  // follows the login page's address is left open.
  EXPECT_EQ(requestor->Outcome()->host.rfind(NetTest::Printable(ZOLT::kYutLoginPage), 0), 0u)
      << requestor->Outcome()->host;
  requestor->Release();
}

// The reservation is built by hand and given to the authorizer before the sign-on, so the session
// can go straight to the main server. The last check shows that the YUT service was never asked.
TEST_F(YutSignOnTest, TheTicketAuthorizerSignsOnWithTheGivenReservation) {
  CComPtr<ITicketAuthorizer> given;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TicketAuthorizer, IID_ITicketAuthorizer,
                                     reinterpret_cast<void**>(&given)),
            S_OK);
  NetTest::BufferPtr reservation = NetTest::NewBuffer();
  const std::string host = "127.0.0.1:" + std::to_string(m_mainServer.Port());
  // Three 16-bit words come first, then two TLVs, each a 16-bit type, a 16-bit length and the
  // bytes. With a five-digit port the address has 10 + 5 = 15 characters, so TLV 5 takes 2 + 2 +
  // 15 = 19 bytes.
  reservation->PutU16(1);
  reservation->PutU16(0);
  reservation->PutU16(0);
  reservation->PutU16(5);
  reservation->PutU16(static_cast<uint16_t>(host.size()));
  reservation->PutBlock(static_cast<int32_t>(host.size()),
                        reinterpret_cast<const uint8_t*>(host.data()));
  reservation->PutU16(6);
  reservation->PutU16(static_cast<uint16_t>(kCookie.size()));
  reservation->PutBlock(static_cast<int32_t>(kCookie.size()), kCookie.data());
  // Writing left the position at the end; the reader has to start at the first word.
  reservation->SetPosition(0);
  ASSERT_EQ(given->Init(reservation), S_OK);
  ASSERT_EQ(m_session->SignOnEx(given), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online)) << m_mainServer.FailureText();
  EXPECT_TRUE(m_yut.Requests().empty());
}

}  // namespace
