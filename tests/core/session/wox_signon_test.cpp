// A core session signing on through the login-host authorizer: the scripted login host
// checks the challenge digest and answers the tunnel reservation with the main server's
// address and cookie; the PELAN main server checks the cookie and brings the session
// online. A later ticket request goes straight to the reservation.
#include "interfaces/signon_wox_authorizer.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/pelan_wox_host.h"
#include "tests/support/pelan_wox_session.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::SWoxKemo;
using PelanTest::SYirCommand;
using PelanTest::TPelanConnection;
using PelanTest::TWoxLoginHost;
using PelanTest::TWoxSessionHost;

// Fixture in which the scripted login host hands the client over to the main server. SetUp first
// lets the base fixture bring up the main server, then puts that server's address and cookie into
// a canned reservation reply, so the authorizer's single connection to m_woxServer ends in a
// ticket for m_mainServer. Failures inside SetUp return early, which is why the base result is
// tested before anything is started here.
class WoxSignOnTest : public SessionTest::SessionSignOnTest {
 protected:
  void SetUp() override {
    SessionSignOnTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_woxServer.Start());
    m_woxHost = std::make_unique<TWoxLoginHost>(m_woxServer);
    m_woxSession = std::make_unique<TWoxSessionHost>(*m_woxHost);
    m_woxServer.SetDefaultScript(TWoxLoginHost::HostScript());
    // Answers the identify command alone, with a session command whose TLV 5 holds the single byte
    // 0x70; other commands get no answer from this handler.
    m_woxHost->SetCommandHandler([](TPelanConnection& c, const SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, {0x70});
      TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    });
    m_woxSession->SetLogin(SessionTest::kPassword, {0x11, 0x22, 0x33}, 0x44, 1);
    const std::string main = "127.0.0.1:" + std::to_string(m_mainServer.Port());
    // The leading 3 matches the three characters after it. TLV 5 then carries the main server's
    // address and TLV 6 its cookie, the same two types the ticket authorizer's reservation uses.
    Bytes reply = {3, 'a', 'b', 'c', 1};
    PelanTest::PutTlv(reply, 5, Bytes(main.begin(), main.end()));
    PelanTest::PutTlv(reply, 6, SessionTest::kCookie);
    // The reply is captured by value because the hook runs after SetUp's locals are gone. Echoing
    // kemo.requestId ties the answer to its request; returning false leaves every command other
    // than 0x62/9 unhandled by the hook.
    m_woxSession->SetKemoHook([reply](TPelanConnection& c, const SWoxKemo& kemo) {
      if (kemo.group != 0x62 || kemo.type != 9) return false;
      TWoxSessionHost::SendKemo(c, 0x62, 0x0A, kemo.requestId, reply);
      return true;
    });
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxAuthorizer, IID_IWoxAuthorizer,
                                       reinterpret_cast<void**>(&m_authorizer)),
              S_OK);
    CComPtr<IZukClientInfo> info;
    CComPtr<ITlvBlock> block;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                       reinterpret_cast<void**>(&info)),
              S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                       reinterpret_cast<void**>(&block)),
              S_OK);
    ASSERT_EQ(block->SetValueAsUnsignedInteger(0x21, 1, 2), S_OK);
    ASSERT_EQ(info->Set01InitPacket(block), S_OK);
    ASSERT_EQ(m_authorizer->SetZukClientInfo(info), S_OK);
    ASSERT_EQ(m_authorizer->SetConfiguration(u"127.0.0.1", m_woxServer.Port(), nullptr,
                                             SessionTest::kBaseFlags),
              S_OK);
    ASSERT_EQ(m_authorizer->SetUsername(SessionTest::kAccount16), S_OK);
    ASSERT_EQ(m_authorizer->SetPassword(SessionTest::kPassword16), S_OK);
    Configure(SessionTest::kBaseFlags);
  }
  void TearDown() override {
    m_authorizer.Release();         // the session holds it until it goes
    SessionSignOnTest::TearDown();  // signs off, releases the session, checks for leaks
    EXPECT_EQ(m_woxServer.FailureText(), "");
    // The server stops before the objects behind its handlers are destroyed, and the session host
    // goes before the login host it was built on.
    m_woxServer.Stop();
    m_woxSession.reset();
    m_woxHost.reset();
  }
  size_t Reservations() {
    size_t n = 0;
    // Each comparison adds 0 or 1, so the sum counts the same 0x62/9 requests that the hook in
    // SetUp answers.
    for (const SWoxKemo& k : m_woxSession->Kemos()) n += k.group == 0x62 && k.type == 9;
    return n;
  }

  PelanTest::TPelanServer m_woxServer;
  std::unique_ptr<TWoxLoginHost> m_woxHost;
  std::unique_ptr<TWoxSessionHost> m_woxSession;
  CComPtr<IWoxAuthorizer> m_authorizer;
};

TEST_F(WoxSignOnTest, SignsOnThroughTheLoginHostToOnline) {
  // SignOnEx returns before the session is online; the outcome is awaited below.
  ASSERT_EQ(m_session->SignOnEx(m_authorizer), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online)) << m_mainServer.FailureText();
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  const auto logins = m_woxSession->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].screenName, SessionTest::kAccount);
  EXPECT_TRUE(logins[0].secretMatched);
  EXPECT_EQ(Reservations(), 1u);

  // The login-host session is still signed on: a new request is a reservation only.
  auto* requestor = new SignonTest::TRecordingRequestor();
  ASSERT_EQ(m_authorizer->RequestTicket(requestor, nullptr), S_OK);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return requestor->Done(); }));
  ASSERT_TRUE(requestor->Outcome());
  EXPECT_EQ(requestor->Outcome()->kind, SignonTest::SEvent::kReply);
  EXPECT_EQ(requestor->Outcome()->port, m_mainServer.Port());
  // The whole vector is compared, so a progress report besides the one 400 would fail the test.
  EXPECT_EQ(requestor->Progress(), (std::vector<int32_t>{400}));
  // Still one login and one connection, but 1 + 1 = 2 reservations: the second ticket reused the
  // signed-on session.
  EXPECT_EQ(m_woxSession->Logins().size(), 1u);
  EXPECT_EQ(Reservations(), 2u);
  EXPECT_EQ(m_woxServer.ConnectionCount(), 1u);
  requestor->Release();
}

}  // namespace
