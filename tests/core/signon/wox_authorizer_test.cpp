// The login-host authorizer against the scripted login host on loopback: a ticket
// request signs the login-host session on and then asks for the tunnel reservation; a
// second request goes straight to the reservation; failures end the request once; the
// secure-login flag over TLS and the sign-on through a named tunnelled service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_wox_authorizer.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/pelan_wox_host.h"
#include "tests/support/pelan_wox_session.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_relay.h"
#include "tests/core/signon/ticket_hook_double.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::SWoxKemo;
using PelanTest::SYirCommand;
using PelanTest::TPelanConnection;
using PelanTest::TWoxLoginHost;
using PelanTest::TWoxSessionHost;
using SignonTest::SEvent;
using SignonTest::TRecordingRequestor;

// Drives a ticket authorizer through sign-on and tunnel reservation against a login host scripted
// on loopback, under virtual time. The fixture answers the identify with a session token, accepts
// the login "secret" and answers the 0x62/9 reservation request with kReservationReply; a test
// changes one of these steps and adds a host script before it calls RequestTicket. Results come
// back through a recording requestor on the test's stack, while the session host records the
// logins and requests it received. Nothing progresses unless WaitFor runs, because it both
// dispatches messages and fires due timers.
const Bytes kChallenge = {1, 2, 3, 4};
constexpr uint8_t kIdentifier = 9;
// The reservation reply: name "abc", a byte, then host "h:7" and cookie C0 DE.
const Bytes kReservationReply = {3,    'a',  'b',  'c',  1,    0x00, 0x05, 0x00, 0x03, 'h',
                                 ':',  '7',  0x00, 0x06, 0x00, 0x02, 0xC0, 0xDE};

// The authorizer against the scripted login host; Base is the core fixture, or the NSS
// fixture for the test over TLS.
template <class Base>
class TWoxAuthorizerFixture : public Base {
 protected:
  // Builds the chain in dependency order: timers, server, login host on the server, session host
  // on the login host, then the authorizer, which needs the server's port. Client information is
  // prepared in m_info but not handed over, so a test can leave it out and see the sign-on fail.
  void SetUp() override {
    Base::SetUp();
    // A fatal failure or skip in the base returns only from the base's SetUp, so it has to be
    // checked here before building on it.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<TWoxLoginHost>(m_server);
    m_sessionHost = std::make_unique<TWoxSessionHost>(*m_host);
    // Answers an identify with a session command whose TLV 5 holds a one-byte token, which lets
    // the connection come online. Other commands get no reply.
    m_host->SetCommandHandler([](TPelanConnection& c, const SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, {0x70});
      TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    });
    // The last argument decides how the host treats the login: 1 accepts it here, while tests
    // below pass 5 to refuse, 0 to stay silent and 10 to ask for another password.
    m_sessionHost->SetLogin("secret", kChallenge, kIdentifier, 1);
    // Takes the reservation request alone and returns true for it; false leaves any other message
    // to the session host. The reply repeats the request's id so that it can be matched to its
    // request.
    m_sessionHost->SetKemoHook([](TPelanConnection& c, const SWoxKemo& kemo) {
      if (kemo.group != 0x62 || kemo.type != 9) return false;
      TWoxSessionHost::SendKemo(c, 0x62, 0x0A, kemo.requestId, kReservationReply);
      return true;
    });
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxAuthorizer, IID_IWoxAuthorizer,
                                       reinterpret_cast<void**>(&m_authorizer)),
              S_OK);
    ASSERT_EQ(m_authorizer->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0), S_OK);
    ASSERT_EQ(m_authorizer->SetUsername(u"alice"), S_OK);
    ASSERT_EQ(m_authorizer->SetPassword(u"secret"), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                       reinterpret_cast<void**>(&m_info)),
              S_OK);
    CComPtr<ITlvBlock> block;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                       reinterpret_cast<void**>(&block)),
              S_OK);
    ASSERT_EQ(block->SetValueAsUnsignedInteger(0x21, 1, 2), S_OK);
    ASSERT_EQ(m_info->Set01InitPacket(block), S_OK);
  }
  // The authorizer goes first, while the server and timers it uses still exist. The session host
  // is destroyed before the login host it was built on, and messages still queued are dispatched
  // before the virtual timers are removed.
  void TearDown() override {
    m_authorizer.Release();
    m_info.Release();
    m_server.Stop();
    m_sessionHost.reset();
    m_host.reset();
    ZoltTest::TManualTimers::DispatchAll();
    m_timers.reset();
    // Read after Stop, so that script failures up to the end of the server's run count against the
    // test.
    EXPECT_EQ(m_server.FailureText(), "");
    Base::TearDown();
  }
  // Advance(0) fires timers that are already due without moving virtual time, so waiting never
  // brings a later timeout closer. m_waitMs limits the wait itself.
  bool WaitFor(const std::function<bool()>& done) {
    return QuibTest::RunUntil(
        [&] {
          m_timers->Advance(0);
          return done();
        },
        m_waitMs);
  }
  // Returns copies of the recorded messages with this group and type, so a result stays valid when
  // the host records more.
  std::vector<SWoxKemo> KemosOf(uint16_t group, uint16_t type) {
    std::vector<SWoxKemo> out;
    for (const SWoxKemo& k : m_sessionHost->Kemos())
      if (k.group == group && k.type == type) out.push_back(k);
    return out;
  }

  int32_t m_waitMs = 5000;  // the TLS fixtures' handshakes get longer under load
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TWoxLoginHost> m_host;
  std::unique_ptr<TWoxSessionHost> m_sessionHost;
  CComPtr<IWoxAuthorizer> m_authorizer;
  CComPtr<IZukClientInfo> m_info;
};

class WoxAuthorizerTest : public TWoxAuthorizerFixture<ZoltTest::TCoreFixture> {};

// Follows one authorizer through two requests. The first needs the whole sign-on, the second finds
// the session signed on and skips it; only one host script is added, as both share one connection.
TEST_F(WoxAuthorizerTest, SignsOnThenReservesAndReservesAtOnceLater) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor first;
  ASSERT_EQ(m_authorizer->RequestTicket(&first, nullptr), S_OK);
  TicketProgress progress = TicketProgress_Idle;
  ASSERT_EQ(m_authorizer->GetState(&progress), S_OK);
  EXPECT_EQ(progress, TicketProgress_Started);
  TRecordingRequestor busy;
  // While the first request is running, another is refused through the return value and does not
  // disturb the first.
  EXPECT_EQ(m_authorizer->RequestTicket(&busy, nullptr), E_UNEXPECTED);
  ASSERT_TRUE(WaitFor([&] { return first.Done(); }));
  ASSERT_EQ(first.Outcome()->kind, SEvent::kReply);
  // The reply's TLV 5 holds "h:7", which is split at the colon into host "h" and port 7; TLV 6
  // gives the two cookie bytes C0 DE.
  EXPECT_EQ(first.Outcome()->host, "h");
  EXPECT_EQ(first.Outcome()->port, 7);
  EXPECT_EQ(first.Outcome()->cookie, std::string("\xC0\xDE"));
  // 100 is reported for the sign-on and 400 for the reservation; the second request below reports
  // 400 alone.
  EXPECT_EQ(first.Progress(), (std::vector<int32_t>{100, 400}));
  ASSERT_EQ(m_sessionHost->Logins().size(), 1u);
  EXPECT_TRUE(m_sessionHost->Logins()[0].secretMatched);
  ASSERT_EQ(KemosOf(0x62, 9).size(), 1u);
  EXPECT_EQ(KemosOf(0x62, 9)[0].data, Bytes{0});  // no secure-login TLV without flag 0x400

  // The login-host session stays signed on: the next request goes to the reservation.
  TRecordingRequestor second;
  ASSERT_EQ(m_authorizer->RequestTicket(&second, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return second.Done(); }));
  EXPECT_EQ(second.Outcome()->kind, SEvent::kReply);
  EXPECT_EQ(second.Progress(), (std::vector<int32_t>{400}));
  // Still one login and one connection, but two reservation requests: the second ticket reused the
  // session.
  EXPECT_EQ(m_sessionHost->Logins().size(), 1u);
  EXPECT_EQ(KemosOf(0x62, 9).size(), 2u);
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

// A refused login must finish the request with an error and return the authorizer to idle, without
// a reservation request being sent.
TEST_F(WoxAuthorizerTest, RefusedLoginEndsTheRequestWithItsError) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  // Replaces the accepting login from SetUp. The result 5 given here is what comes back as the
  // error's subcode.
  m_sessionHost->SetLogin("secret", kChallenge, kIdentifier, 5);
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor requestor;
  ASSERT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return requestor.Done(); }));
  const SEvent* outcome = requestor.Outcome();
  ASSERT_EQ(outcome->kind, SEvent::kError);
  EXPECT_EQ(outcome->category, ErrorCategory_Session);
  EXPECT_EQ(outcome->code, 2);
  EXPECT_EQ(outcome->subcode, 5);
  EXPECT_TRUE(KemosOf(0x62, 9).empty());
  // Starts from the opposite value, so the check passes only if GetState really writes Idle.
  TicketProgress progress = TicketProgress_Started;
  ASSERT_EQ(m_authorizer->GetState(&progress), S_OK);
  EXPECT_EQ(progress, TicketProgress_Idle);
}

// A failure inside RequestTicket is reported by its return value alone. The requestor hears
// nothing, neither then nor during the later request, which shows that the authorizer dropped it.
TEST_F(WoxAuthorizerTest, SignOnFailingAtOnceForgetsTheRequest) {
  // No client information and no core session to fill one from.
  TRecordingRequestor requestor;
  EXPECT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), QUIB_HR(0x80040212u));
  EXPECT_EQ(requestor.Outcomes(), 0);
  TicketProgress progress = TicketProgress_Started;
  ASSERT_EQ(m_authorizer->GetState(&progress), S_OK);
  EXPECT_EQ(progress, TicketProgress_Idle);
  // A later request is taken.
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor next;
  ASSERT_EQ(m_authorizer->RequestTicket(&next, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return next.Done(); }));
  EXPECT_EQ(next.Outcome()->kind, SEvent::kReply);
  EXPECT_EQ(requestor.Outcomes(), 0);
}

// Covers a connection lost while the login is unanswered: the request must end with exactly one
// error.
TEST_F(WoxAuthorizerTest, HostClosingBeforeTheLoginEndsTheRequest) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  m_sessionHost->SetLogin("secret", kChallenge, kIdentifier, 0);  // no answer
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor requestor;
  ASSERT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), S_OK);
  // Waiting for the login to arrive fixes the moment of the close: the client is then waiting for
  // the answer.
  ASSERT_TRUE(WaitFor([&] { return m_sessionHost->Logins().size() == 1; }));
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& c) { c.Close(); }));
  ASSERT_TRUE(WaitFor([&] { return requestor.Done(); }));
  EXPECT_EQ(requestor.Outcome()->kind, SEvent::kError);
  // The test fixes only that some error category is given, not which one.
  EXPECT_NE(requestor.Outcome()->category, 0);
  EXPECT_EQ(requestor.Outcomes(), 1);
}

// Leaves the sign-on unfinished on purpose. The host first asks for another password and then for
// a SecurID key, and each answer is checked at the host.
TEST_F(WoxAuthorizerTest, PasswordAndSecurIdRequests) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  m_sessionHost->SetLogin("secret", kChallenge, kIdentifier, 10, {}, 0);
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor requestor;
  ASSERT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), S_OK);
  // The host's password request is answered with an empty password.
  ASSERT_TRUE(WaitFor([&] { return m_sessionHost->Logins().size() == 2; }));
  // The second login has type 7 and carries the digest of an empty password over the same
  // challenge and identifier, so the stored "secret" is not sent for this question.
  EXPECT_EQ(m_sessionHost->Logins()[1].type, 7);
  EXPECT_EQ(m_sessionHost->Logins()[1].secret,
            PelanTest::WoxChallengeDigest(kIdentifier, "", kChallenge));
  // A SecurID request reaches the requestor; its key goes back to the host.
  requestor.onTokenKey = [&](uint32_t) { m_authorizer->SetTokenKey(u"4242"); };
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& c) {
    TWoxSessionHost::SendKemo(c, 0x0421, 0x11, 0, {1, 0xAA, 0});
  }));
  ASSERT_TRUE(WaitFor([&] { return KemosOf(0x0421, 0x12).size() == 1; }));
  // The answer repeats the request's three bytes 1, AA, 0 and then adds the key with its length in
  // front: 4, "4242".
  EXPECT_EQ(KemosOf(0x0421, 0x12)[0].data, (Bytes{1, 0xAA, 0, 4, '4', '2', '4', '2'}));
  EXPECT_EQ(requestor.Outcomes(), 0);
  m_authorizer.Release();  // before the requestor it holds goes
}

// Checks the calls that must be refused on an authorizer with no request running.
TEST_F(WoxAuthorizerTest, StoredPasswordIsNotHandedBack) {
  // A non-null start value shows that the call clears the output pointer even though it fails.
  char16_t* out = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(m_authorizer->GetStoredPassword(&out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_authorizer->SetTokenKey(u"1"), E_UNEXPECTED);  // nothing asked
  uint32_t value = 0;
  int32_t port = 0;
  EXPECT_EQ(m_authorizer->GetTunnelConfiguration(&value, &value, &value, &port, &port),
            E_UNEXPECTED);
  EXPECT_EQ(m_authorizer->SetTunnelConfiguration(0, 0, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(m_authorizer->SetConfiguration(nullptr, 1, nullptr, 0), E_INVALIDARG);
}

// With flag 0x100 and a service name, the authorizer asks the hook for a service ticket before
// signing on. The hook refuses at once, so no login may reach the host and the refusal must end
// the request once.
TEST_F(WoxAuthorizerTest, ServiceNameSignsOnThroughTheHooksTicket) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  ASSERT_EQ(m_authorizer->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x100), S_OK);
  ASSERT_EQ(m_authorizer->SetServiceName(u"login/wox"), S_OK);
  ZoltTest::TScriptedTicketHook hook;
  hook.answer = ZoltTest::TScriptedTicketHook::kDenyAtOnce;
  ASSERT_EQ(m_authorizer->SetServiceTicketHook(&hook), S_OK);
  // A default script serves however many connections are opened, so this test does not depend on
  // their number.
  m_server.SetDefaultScript(TWoxLoginHost::HostScript());
  TRecordingRequestor requestor;
  ASSERT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return requestor.Done(); }));
  // The hook was asked with the stored password; its refusal is the request's error.
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].service, u"login/wox");
  EXPECT_EQ(hook.calls[0].password, u"secret");
  EXPECT_EQ(requestor.Outcome()->kind, SEvent::kError);
  EXPECT_EQ(requestor.Outcome()->category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(requestor.Outcome()->code, ServiceTicketError_TicketRequestFailed);
  EXPECT_EQ(requestor.Outcomes(), 1);
  EXPECT_TRUE(m_sessionHost->Logins().empty());
  hook.calls.clear();
  // The hook lives on this test's stack, whereas the authorizer lives until TearDown, so the
  // pointer has to be taken back here.
  ASSERT_EQ(m_authorizer->SetServiceTicketHook(nullptr), S_OK);  // before the hook goes
}

// Core-session flag 0x400: the login-host session runs over the connection's TLS
// (flags 0x800 | 0x200) and the reservation asks for the certificate (TLV 0x8C).
class WoxAuthorizerTlsTest : public TWoxAuthorizerFixture<SecTest::TNssFixture> {
 protected:
  // The base comes first because the relay forwards to the server's port. The test root is added
  // to the certificate store before the engine starts, and the relay then presents a certificate
  // issued by that root for "localhost".
  void SetUp() override {
    TWoxAuthorizerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_pki.SetStrength(2048, "sha256");
    ASSERT_TRUE(m_pki.Start("Wox Root")) << m_pki.Tool().Log();
    ASSERT_FALSE(m_pki.IssueV3("/CN=localhost", "0A",
                               "keyUsage=digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost")
                     .empty())
        << m_pki.Tool().Log();
    ASSERT_TRUE(m_store.AddCertificate("Wox Root", m_pki.Tool().Path("ca.pem"), "CT,C,C"))
        << m_store.Log();
    ASSERT_EQ(StartEngine(), S_OK);
    ASSERT_TRUE(m_relay.Start(m_pki.LastPem(), m_pki.KeyPath(), m_server.Port()));
    // Raises the limit that WaitFor uses, since key operations and handshakes take real time that
    // virtual timers cannot shorten.
    m_waitMs = 20000;
  }
  void TearDown() override {
    TWoxAuthorizerFixture::TearDown();
    m_relay.Stop();
  }

  SecTest::TTestPki m_pki;
  PelanTest::TTlsRelay m_relay;
};

// The authorizer connects to the relay by the name on its certificate, and the relay passes the
// stream on to the scripted host.
TEST_F(WoxAuthorizerTlsTest, SecureLoginFlagRunsTheSessionOverTls) {
  ASSERT_EQ(m_authorizer->SetZukClientInfo(m_info), S_OK);
  ASSERT_EQ(m_authorizer->SetConfiguration(u"localhost", m_relay.Port(), nullptr, 0x400), S_OK);
  m_server.AddScript(TWoxLoginHost::HostScript());
  TRecordingRequestor requestor;
  ASSERT_EQ(m_authorizer->RequestTicket(&requestor, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return requestor.Done(); }));
  ASSERT_EQ(requestor.Outcome()->kind, SEvent::kReply);
  EXPECT_EQ(m_relay.Handshakes(), 1);
  // The password itself, with no challenge asked first.
  ASSERT_EQ(m_sessionHost->Logins().size(), 1u);
  // Over TLS the login carries the six letters of the password instead of a digest, so no
  // challenge request (0x0403/4) may appear.
  EXPECT_EQ(m_sessionHost->Logins()[0].secret, Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_TRUE(KemosOf(0x0403, 4).empty());
  ASSERT_EQ(KemosOf(0x62, 9).size(), 1u);
  // After the leading 0 comes an empty TLV: tag 00 8C, length 00 00. Without flag 0x400 the
  // request is the single byte 0.
  EXPECT_EQ(KemosOf(0x62, 9)[0].data, (Bytes{0, 0x00, 0x8C, 0x00, 0x00}));
}

}  // namespace
