// The challenge authorizer against the scripted PELAN server's login service on
// loopback: tickets, refusals, the token-key round, upgrade notices and what the login
// requests carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/component/dwem_api.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_vonk.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_login_service.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::FindTlv;
using PelanTest::STlv;
using PelanTest::TPelanLoginService;
using PelanTest::TTlvList;
using SignonTest::SEvent;
using SignonTest::TFakeSession;
using SignonTest::TRecordingRequestor;

constexpr uint16_t kMainPort = 5191;
const char kAccount[] = "Test User";
const char16_t kAccount16[] = u"Test User";
const char kPassword[] = "Secret-Pw42";
const char16_t kPassword16[] = u"Secret-Pw42";

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Built from a range and not from a C string, so a cookie with a zero byte in it keeps its full
// length.
std::string VonkLoginText(const Bytes& b) { return std::string(b.begin(), b.end()); }

class VonkLoginTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    m_login = std::make_unique<TPelanLoginService>(m_server);
    m_login->SetAccount(kAccount, kPassword);
    m_login->SetProductText(ZOLT::kVonkProductText);
    m_login->SetTicket("127.0.0.1", kMainPort, m_cookie);
    m_session = new TFakeSession;
    m_requestor = new TRecordingRequestor;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IVonkAuthorizer,
                                       reinterpret_cast<void**>(&m_auth)),
              S_OK);
  }
  void TearDown() override {
    // The authorizer goes first, while the requestor, the session and the server it works with
    // still exist. The server is stopped before the login service that answers for it is
    // destroyed.
    m_auth.Release();
    // TearDown also runs when an ASSERT in SetUp has failed, and then these pointers may still be
    // null.
    if (m_requestor) m_requestor->Release();
    if (m_session) m_session->Release();
    m_server.Stop();
    m_login.reset();
    TCoreFixture::TearDown();
  }

  // Configures the authorizer and starts a request on a new login connection.
  HRESULT Start(uint32_t flags, const char16_t* name = kAccount16,
                const char16_t* password = kPassword16,
                PelanTest::TScript script = TPelanLoginService::LoginScript()) {
    // Queued before the request, so that the script is there when the connection arrives.
    m_server.AddScript(std::move(script));
    // Must come before SetPassword, which fails without a configuration; the flags also decide
    // whether the password is hashed or kept as cleartext.
    EXPECT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, flags), S_OK);
    EXPECT_EQ(m_auth->SetUsername(name), S_OK);
    EXPECT_EQ(m_auth->SetPassword(password), S_OK);
    return m_auth->RequestTicket(m_requestor, m_session);
  }
  // A fresh requestor for the next request.
  void NewRequestor() {
    // The old object already has an outcome, so waiting on it again would end at once with the
    // result of the earlier request.
    m_requestor->Release();
    m_requestor = new TRecordingRequestor;
  }
  bool WaitOutcome() { return QuibTest::RunUntil([this] { return m_requestor->Done(); }); }
  // Gives an empty list when no login arrived, so that the test fails in its own checks and not by
  // calling back() on an empty vector.
  TTlvList LastLogin() {
    auto all = m_login->LoginRequests();
    return all.empty() ? TTlvList() : all.back();
  }

  // The 0x00 and 0xFF bytes would show any place that treats the cookie as text.
  const Bytes m_cookie = {'c', 'o', 'o', 'k', 0x00, 0xFF, 0x10};
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TPelanLoginService> m_login;
  // This pointer and m_requestor each own one reference, given back in TearDown.
  TFakeSession* m_session = nullptr;
  TRecordingRequestor* m_requestor = nullptr;
  CComPtr<IVonkAuthorizer> m_auth;
};

TEST_F(VonkLoginTest, ChallengeLoginGivesTheTicket) {
  ASSERT_EQ(Start(0x4), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const SEvent* outcome = m_requestor->Outcome();
  ASSERT_EQ(outcome->kind, SEvent::kReply) << "error " << outcome->category << "/" << outcome->code;
  EXPECT_EQ(outcome->host, "127.0.0.1");
  EXPECT_EQ(outcome->port, kMainPort);
  EXPECT_EQ(outcome->cookie, VonkLoginText(m_cookie));
  // The context handed to the requestor is the session that was passed to RequestTicket.
  EXPECT_EQ(outcome->context, static_cast<IUnknown*>(m_session));
  // Both progress values are reported, in this order, before the outcome; a refused login gives
  // the same pair.
  EXPECT_EQ(m_requestor->Progress(), (std::vector<int32_t>{100, 400}));
  TicketProgress state = TicketProgress_Exchanging;
  EXPECT_EQ(m_auth->GetState(&state), S_OK);
  // The authorizer is idle again once the reply is out; the closing of its connection is awaited
  // further down.
  EXPECT_EQ(state, TicketProgress_Idle);

  const auto challenges = m_login->ChallengeRequests();
  ASSERT_EQ(challenges.size(), 1u);
  // Exactly two TLVs are sent, with the name first.
  ASSERT_EQ(challenges[0].size(), 2u);
  EXPECT_EQ(challenges[0][0].tag, 0x0001);
  EXPECT_EQ(VonkLoginText(challenges[0][0].value), kAccount);
  EXPECT_EQ(challenges[0][1].tag, 0x004B);
  const TTlvList login = LastLogin();
  ASSERT_TRUE(FindTlv(login, 0x0025));
  // 16 bytes is the size of an MD5 digest: the password itself does not travel.
  EXPECT_EQ(FindTlv(login, 0x0025)->value.size(), 16u);
  ASSERT_TRUE(FindTlv(login, 0x004C));
  EXPECT_TRUE(FindTlv(login, 0x004C)->value.empty());
  EXPECT_FALSE(FindTlv(login, 0x0002)) << "no cleartext password in a challenge login";
  EXPECT_TRUE(FindTlv(login, 0x0003)) << "the session's client TLVs";
  // The authorizer closes its login connection after the reply, and reports once.
  EXPECT_TRUE(QuibTest::RunUntil([this] { return m_server.PeerClosed(0); }));
  // Counted only after the close, so a second report caused by the closing would show.
  EXPECT_EQ(m_requestor->Outcomes(), 1);
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
}

TEST_F(VonkLoginTest, SecondHashAndMachineInformation) {
  m_login->SetUseSecondHash(true);
  const uint8_t machine[] = {1, 2, 3, 4, 5};
  CComPtr<IBuffer> info;
  ASSERT_EQ(CreateBuffer(sizeof machine, machine, &info), S_OK);
  // Given before Start, because Start sets the password and sends the request in one go.
  ASSERT_EQ(m_auth->SetMachineInfo(info), S_OK);
  ASSERT_EQ(Start(0x4), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kReply);
  const TTlvList login = LastLogin();
  // In the plain challenge login this TLV is present but empty; here it carries the five machine
  // bytes unchanged.
  const STlv* sent = FindTlv(login, 0x004C);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->value, Bytes(machine, machine + sizeof machine));
}

TEST_F(VonkLoginTest, WrongPasswordAndRefusalsBecomeAuthorizerErrors) {
  ASSERT_EQ(Start(0x4, kAccount16, u"wrong password"), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
  EXPECT_EQ(m_requestor->Outcome()->category, ErrorCategory_Authorizer);
  // The same number as a refusal with code 5 in the loop below; the requestor cannot tell the two
  // apart by code.
  EXPECT_EQ(m_requestor->Outcome()->code, 5);

  // The same authorizer serves all these requests after the failed one above, so a refusal must
  // leave it ready for the next.
  for (int32_t code : {1, 5, 24, 27, 41}) {
    NewRequestor();
    m_login->SetRefusal(code, "https://help.test/refused");
    ASSERT_EQ(Start(0x4), S_OK);
    ASSERT_TRUE(WaitOutcome()) << code << " " << m_server.FailureText();
    const SEvent* outcome = m_requestor->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kError) << code;
    EXPECT_EQ(outcome->category, ErrorCategory_Authorizer) << code;
    EXPECT_EQ(outcome->code, code);
    EXPECT_EQ(m_requestor->Progress(), (std::vector<int32_t>{100, 400})) << code;
  }
}

TEST_F(VonkLoginTest, AdvisoryUpgradeGivesTicketAndNotice) {
  // The service still sends its ticket with this code. The outcome is then a reply that carries
  // code 28, where the codes of the refusal test end as errors.
  m_login->SetRefusal(28);
  Bytes notice;
  PelanTest::PutTlvU32(notice, 0x0040, 1234);
  PelanTest::PutTlv(notice, 0x0043, ToBytes("9.9"));
  m_login->SetExtraReplyTlvs(notice);
  ASSERT_EQ(Start(0x4), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const SEvent* outcome = m_requestor->Outcome();
  ASSERT_EQ(outcome->kind, SEvent::kReply);
  EXPECT_EQ(outcome->port, kMainPort);
  EXPECT_EQ(outcome->code, 28) << "the ticket carries the advisory error";
  EXPECT_EQ(m_session->upgradeRecommended, 1);
  // The list only has to contain this kind, so other notices may be there too; the counter above
  // must be exactly one.
  EXPECT_NE(std::find(m_session->upgradeKinds.begin(), m_session->upgradeKinds.end(),
                      UpgradeType_Recommended),
            m_session->upgradeKinds.end());
}

TEST_F(VonkLoginTest, TokenKeyRound) {
  m_login->SetTokenKey("246810");
  IVonkAuthorizer* auth = m_auth;
  // Answers from inside the notice. Retry 0 gets the wrong key, so the server asks again; retry 1
  // gets the right one. That covers the first question and the repeated one in a single login.
  m_requestor->onTokenKey = [auth](uint32_t retry) {
    EXPECT_EQ(auth->SetTokenKey(retry ? u"246810" : u"111111"), S_OK);
  };
  ASSERT_EQ(Start(0x4), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kReply);
  std::vector<int32_t> retries;
  for (const SEvent& e : m_requestor->events)
    if (e.kind == SEvent::kTokenKey) retries.push_back(e.value);
  EXPECT_EQ(retries, (std::vector<int32_t>{0, 1}));
  // Both keys reached the server, in the order they were given.
  EXPECT_EQ(m_login->TokenKeys(), (std::vector<std::string>{"111111", "246810"}));
}

TEST_F(VonkLoginTest, QueryCarriesSessionData) {
  m_session->language = u"zh-cn";
  m_session->overrideIp = u"10.1.2.3";
  ASSERT_EQ(Start(0x4 | 0x8 | 0x20), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const TTlvList login = LastLogin();
  ASSERT_TRUE(FindTlv(login, 0x000F));
  // The language is sent as a three-letter code, so "zh-cn" arrives as "chi".
  EXPECT_EQ(VonkLoginText(FindTlv(login, 0x000F)->value), "chi");
  ASSERT_TRUE(FindTlv(login, 0x0022));
  EXPECT_EQ(FindTlv(login, 0x0022)->value, (Bytes{10, 1, 2, 3}));
  ASSERT_TRUE(FindTlv(login, 0x004A));
  EXPECT_EQ(FindTlv(login, 0x004A)->value, (Bytes{0x81}));
}

TEST_F(VonkLoginTest, AtSignNameMarkerOnlyWithItsFlag) {
  // The two requests use the same name and differ only in flag 0x80 (0x84 against 0x04), so the
  // marker depends on the flag and not on the at sign. The outcomes are awaited but not checked,
  // as this name is not the server's account.
  ASSERT_EQ(Start(0x84, u"someone@mail.test"), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  NewRequestor();
  ASSERT_EQ(Start(0x04, u"someone@mail.test"), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const auto challenges = m_login->ChallengeRequests();
  ASSERT_EQ(challenges.size(), 2u);
  ASSERT_GE(challenges[0].size(), 2u);
  // The marker comes before the name TLV.
  EXPECT_EQ(challenges[0][0].tag, 0x0056);
  EXPECT_EQ(challenges[0][1].tag, 0x0001);
  EXPECT_FALSE(FindTlv(challenges[1], 0x0056));
}

TEST_F(VonkLoginTest, CloseBeforeTheReplyIsAnError) {
  // The script ends with a close, before the login service could answer.
  PelanTest::TScript script;
  script.SendSignOn().ExpectSignOn().Close();
  m_server.AddScript(script);
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x4), S_OK);
  ASSERT_EQ(m_auth->SetPassword(kPassword16), S_OK);
  ASSERT_EQ(m_auth->RequestTicket(m_requestor, m_session), S_OK);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
  // Waits for the authorizer's side to close as well, then counts: the lost connection must be
  // reported once, not again on cleanup.
  QuibTest::RunUntil([this] { return m_server.PeerClosed(0); });
  EXPECT_EQ(m_requestor->Outcomes(), 1);
}

TEST_F(VonkLoginTest, NoChallengeFlagSendsNothing) {
  PelanTest::TScript script;
  // The gate keeps the server's end open until both progress values have been seen. That nothing
  // was sent is then the authorizer's own choice and not the effect of an early close.
  script.SendSignOn().ExpectSignOn().WaitGate(1).Close();
  ASSERT_EQ(Start(0x104, kAccount16, kPassword16, script), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([this] { return m_requestor->Progress().size() == 2; }));
  m_server.OpenGate(1);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
  ASSERT_TRUE(QuibTest::RunUntil([this] { return m_server.PeerClosed(0); }));
  // Read only after the peer has closed, when no more data can follow. The sign-on frame that the
  // script expects is not counted as channel data.
  EXPECT_EQ(m_server.ReceivedCount(0, PelanTest::kChannelData), 0u);
}

// The cleartext variants run only over SSL: the password never reaches a plain server.
TEST_F(VonkLoginTest, CleartextVariantsNeverSendThePasswordInTheClear) {
  for (uint32_t flags : {0x200u, 0x1000u, 0x2000u}) {
    NewRequestor();
    const HRESULT hr = Start(flags, kAccount16, u"clear||text||pw");
    // Two endings are accepted: the request starts and later reports an error, or it fails at once
    // with E_FAIL and then nothing may be reported.
    if (hr == S_OK) {
      ASSERT_TRUE(WaitOutcome()) << std::hex << flags;
      EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
    } else {
      EXPECT_EQ(hr, E_FAIL) << std::hex << flags;
      QuibDispatchMessages(-1);
      EXPECT_TRUE(m_requestor->events.empty());
    }
  }
  // Searches each frame of each connection for "text", a piece that stays in one part whether the
  // password is sent whole or split at the double bars.
  for (size_t c = 0; c < m_server.ConnectionCount(); ++c)
    for (const PelanTest::SFrame& frame : m_server.Received(c))
      EXPECT_EQ(VonkLoginText(frame.payload).find("text"), std::string::npos);
}

TEST_F(VonkLoginTest, ReleasingTheAuthorizerClosesItsConnection) {
  // The gate stays shut: the challenge request is never answered.
  PelanTest::TScript script;
  script.SendSignOn().ExpectSignOn().WaitGate(1);
  m_server.AddScript(script);
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x4), S_OK);
  ASSERT_EQ(m_auth->SetPassword(kPassword16), S_OK);
  ASSERT_EQ(m_auth->RequestTicket(m_requestor, m_session), S_OK);
  // Two progress values mean that the connection is up and the request is under way but not
  // finished.
  ASSERT_TRUE(QuibTest::RunUntil([this] { return m_requestor->Progress().size() == 2; }));
  // One request at a time: the running one keeps its requestor.
  auto* other = new TRecordingRequestor;
  EXPECT_EQ(m_auth->RequestTicket(other, m_session), E_UNEXPECTED);
  other->Release();
  QUIB::TBstr host;
  int32_t port = 0;
  // Succeeds only because the connection is live; without one the same call gives E_UNEXPECTED.
  EXPECT_EQ(m_auth->GetRemoteAddress(host.GetBstrPtr(), &port), S_OK);
  EXPECT_EQ(port, m_server.Port());
  // Drops the test's reference in the middle of a request. The server sees the close only if the
  // running connection does not keep the authorizer going.
  m_auth.Release();
  EXPECT_TRUE(QuibTest::RunUntil([this] { return m_server.PeerClosed(0); }));
}

// The requestor may let the authorizer go while it hears of the progress: the login
// connection is then closed and nothing more is reported.
TEST_F(VonkLoginTest, ReleasedFromTheProgressNotice) {
  PelanTest::TScript script;
  script.SendSignOn().ExpectSignOn();
  m_server.AddScript(script);
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x4), S_OK);
  ASSERT_EQ(m_auth->SetPassword(kPassword16), S_OK);
  m_requestor->onProgress = [this](int32_t progress) {
    // Empties the test's pointer while the authorizer is still inside the call that reports the
    // progress, so the authorizer must cope with losing this reference before that call returns.
    if (progress == TicketProgress_Exchanging) m_auth.Release();
  };
  ASSERT_EQ(m_auth->RequestTicket(m_requestor, m_session), S_OK);
  // The empty pointer shows that the callback ran; the close alone could have had another cause.
  EXPECT_TRUE(QuibTest::RunUntil([this] { return !m_auth && m_server.PeerClosed(0); }));
  EXPECT_EQ(m_requestor->Progress(), (std::vector<int32_t>{100, 400}));
  EXPECT_EQ(m_requestor->Outcomes(), 0);
}

// The variants that insist on SSL, with a pass-through class standing in for the SSL
// socket.
class VonkSslLoginTest : public VonkLoginTest {
 protected:
  void SetUp() override {
    VonkLoginTest::SetUp();
    m_factory = new ZoltTest::TPlainSslSocketFactory;
    // Registered before any request, so that the authorizer finds this class when it creates its
    // SSL socket.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_factory), S_OK);
  }
  void TearDown() override {
    // The authorizer and its sockets go before the class is unregistered. The base TearDown
    // releases the pointer again, but it is empty by then.
    m_auth.Release();
    DwemUnregisterClassObject(CLSID_SslSocket);
    m_factory->Release();
    VonkLoginTest::TearDown();
  }
  // Owns one reference, given back in TearDown after the class is unregistered.
  ZoltTest::TPlainSslSocketFactory* m_factory = nullptr;
};

TEST_F(VonkSslLoginTest, LocalAuthenticationSendsTheCleartextAtOnce) {
  // 0x204 is the 0x4 of the other tests plus 0x200, which sends the password without asking for a
  // challenge.
  ASSERT_EQ(Start(0x204), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kReply);
  // One SSL socket was used, and it was told the configured host as its remote name.
  EXPECT_EQ(m_factory->remoteIds, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(m_login->ChallengeRequests().empty());
  const TTlvList login = LastLogin();
  ASSERT_TRUE(FindTlv(login, 0x0002));
  EXPECT_EQ(VonkLoginText(FindTlv(login, 0x0002)->value), kPassword);
  EXPECT_FALSE(FindTlv(login, 0x0025));
}

TEST_F(VonkSslLoginTest, LocalAuthenticationWithoutPasswordFallsBackToTheChallenge) {
  // The flags are the same as in the test before; only the empty password makes the authorizer ask
  // for a challenge and send a hash.
  ASSERT_EQ(Start(0x204, kAccount16, u""), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(m_login->ChallengeRequests().size(), 1u);
  const TTlvList login = LastLogin();
  EXPECT_TRUE(FindTlv(login, 0x0025));
  EXPECT_FALSE(FindTlv(login, 0x0002));
  // The hash of an empty password does not match the account, so the server refuses with code 5,
  // as for any wrong password.
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
  EXPECT_EQ(m_requestor->Outcome()->code, 5);
}

// A stored password given after a cleartext one (perhaps for another name) replaces it:
// the earlier cleartext is never sent.
TEST_F(VonkSslLoginTest, StoredPasswordReplacesAKeptCleartext) {
  m_server.AddScript(TPelanLoginService::LoginScript());
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x204), S_OK);
  ASSERT_EQ(m_auth->SetUsername(kAccount16), S_OK);
  ASSERT_EQ(m_auth->SetPassword(kPassword16), S_OK);
  // 43 characters and one padding sign make the 44 of a stored form, so the text is accepted.
  const std::u16string stored = std::u16string(43, u'A') + u"=";
  // The order is the point of the test: this call follows SetPassword, which under flag 0x200 has
  // kept the cleartext.
  ASSERT_EQ(m_auth->SetStoredPassword(stored.c_str()), S_OK);
  ASSERT_EQ(m_auth->RequestTicket(m_requestor, m_session), S_OK);
  // Only the end is awaited; whether the login succeeds does not matter, just what the request
  // carried.
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const TTlvList login = LastLogin();
  EXPECT_FALSE(FindTlv(login, 0x0002)) << "the earlier cleartext was sent";
  EXPECT_TRUE(FindTlv(login, 0x0025));
}

TEST_F(VonkSslLoginTest, SignOnFrameVariantsCarryTheCredentialParts) {
  // The password is split at double bars and each part has its own tag. "first||second" gives
  // 0x004E and 0x004D. In "t1||t2||rest|x" the first part goes to 0x0091, the second to 0x0090 and
  // the rest to 0x0092; the single bar in "rest|x" does not split.
  struct SCase {
    uint32_t flags;
    std::string password;
    std::vector<std::pair<uint16_t, std::string>> parts;
  } cases[] = {
      {0x1004, "first||second", {{0x004E, "first"}, {0x004D, "second"}}},
      {0x2004, "t1||t2||rest|x", {{0x0090, "t2"}, {0x0091, "t1"}, {0x0092, "rest|x"}}},
  };
  for (const SCase& c : cases) {
    NewRequestor();
    // The service is given the whole password, bars included, and not the separate parts.
    m_login->SetAccount(kAccount, c.password);
    const std::u16string password(c.password.begin(), c.password.end());
    // These variants need their own server script, since the credentials travel in the sign-on
    // frame and no separate login request follows.
    ASSERT_EQ(Start(c.flags, kAccount16, password.c_str(), m_login->SignOnFrameScript()), S_OK);
    ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
    const SEvent* outcome = m_requestor->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kReply) << std::hex << c.flags;
    EXPECT_EQ(outcome->cookie, VonkLoginText(m_cookie));
    EXPECT_EQ(m_requestor->Progress(), (std::vector<int32_t>{100, 400}));
    const TTlvList signOn = LastLogin();
    // Each variant adds a tag of its own beside the parts: 0x004F with flag 0x1000, 0x008F with
    // 0x2000.
    EXPECT_TRUE(FindTlv(signOn, c.flags & 0x1000 ? 0x004F : 0x008F));
    for (const auto& [tag, text] : c.parts) {
      ASSERT_TRUE(FindTlv(signOn, tag)) << tag;
      EXPECT_EQ(VonkLoginText(FindTlv(signOn, tag)->value), text);
    }
    // Neither the hash nor the undivided cleartext password may be sent beside the parts.
    EXPECT_FALSE(FindTlv(signOn, 0x0025));
    EXPECT_FALSE(FindTlv(signOn, 0x0002));
  }
  // Checked after the loop, so it covers both variants.
  EXPECT_TRUE(m_login->ChallengeRequests().empty());
}

}  // namespace
