// The XOR-obscured sign-on authorizer against the PELAN login service's sign-on-frame
// script (which undoes the table with its own loop), over the pass-through SSL socket:
// what the sign-on frame carries, tickets, refusals, an advisory upgrade, cut sign-off
// TLVs; the plain-connection refusal and its setting; bad calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/component/dwem_api.h"
#include "core/signon/login_request.h"
#include "core/signon/xor_vonk_authorizer.h"
#include "core/signon/xor_vonk_settings.h"
#include "interfaces/class_ids.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_login_service.h"
#include "tests/support/plain_ssl_socket.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::FindTlv;
using PelanTest::STlv;
using PelanTest::TPelanLoginService;
using PelanTest::TTlvList;
using SignonTest::SEvent;
using SignonTest::TRecordingRequestor;
using ZOLT::TXorVonkAuthorizer;

// Goes into the login service's ticket and is expected back in the outcome; no test connects to
// this port.
constexpr uint16_t kXorVonkAuthorizerMainPort = 5193;
const char kXorVonkAuthorizerAccount[] = "Test User";
const char kXorVonkAuthorizerPassword[] = "Secret-Pw42";

// Widens byte by byte without decoding UTF-8, so it is right for ASCII text, which is what the
// tests pass.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Built from iterators, so a zero byte inside the data is kept: the five-byte cookie with 0x00 in
// it stays five characters long.
std::string XorVonkAuthorizerText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The session the authorizer needs as its requestor: a fake session whose ticket
// callbacks go to a recording requestor.
class TRequestingSession : public SignonTest::TFakeSession, public ITicketRequestor {
 public:
  // Answers for the ticket requestor interface here and leaves other interfaces to the fake
  // session. The reference is taken through the same count, so the caller releases it like one
  // from the base.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && iid == IID_ITicketRequestor) {
      *out = static_cast<ITicketRequestor*>(this);
      AddRef();
      return S_OK;
    }
    return TFakeSession::QueryInterface(iid, out);
  }
  // Both base classes bring these two methods in. Sending them to one count keeps the object alive
  // whichever interface a reference was taken through.
  uint32_t AddRef() override { return TFakeSession::AddRef(); }
  uint32_t Release() override { return TFakeSession::Release(); }
  // The ticket callbacks go straight to the recorder without a null check, so a recorder has to be
  // attached before a request starts; NewSession does that.
  HRESULT OnTicketReply(IUnknown* c, ITicket* t) override { return recorder->OnTicketReply(c, t); }
  HRESULT OnTicketError(IUnknown* c, IError* e) override { return recorder->OnTicketError(c, e); }
  HRESULT OnTicketProgress(IUnknown* c, TicketProgress p) override {
    return recorder->OnTicketProgress(c, p);
  }
  HRESULT OnTokenKeyRequired(IUnknown* c, const char16_t* p, uint32_t r) override {
    return recorder->OnTokenKeyRequired(c, p, r);
  }
  HRESULT OnPasswordRequired(IUnknown* c) override { return recorder->OnPasswordRequired(c); }

  CComPtr<TRecordingRequestor> recorder;
};

// XOR with the same table byte undoes itself, so the check applies the table a second time and
// compares with the expected UTF-8. The third case has three characters but five bytes, because
// each accented letter takes two; the last has 40 digits, of which the first 32 remain.
TEST(XorVonkObscuring, UndoingTheTableGivesTheUtf8BytesBackAndAtMost32Go) {
  struct SCase {
    const char16_t* password;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"Secret-Pw42", "Secret-Pw42"},
      {u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
      {u"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
  };
  for (const SCase& c : cases) {
    uint8_t once[TXorVonkAuthorizer::kMaxPasswordBytes] = {};
    // The return value is the number of bytes written, not characters, and is 0 for an empty
    // password.
    const int32_t n = TXorVonkAuthorizer::Obscure(c.password, once);
    ASSERT_EQ(n, static_cast<int32_t>(c.utf8.size())) << c.utf8;
    for (int32_t i = 0; i < n; ++i) {
      // The 16-byte table repeats: byte 17 is obscured with entry 1 and byte 31 with entry 15.
      EXPECT_EQ(once[i] ^ ZOLT::kXorVonkTable[i % 16], static_cast<uint8_t>(c.utf8[i])) << i;
    }
    // For the empty password both strings are empty and equal, so the inequality can be asked for
    // non-empty ones alone.
    if (n > 0) {
      EXPECT_NE(std::string(reinterpret_cast<char*>(once), n), c.utf8) << "not obscured";
    }
  }
}

// Runs the authorizer against a local server. SetUp wires server, login service, socket factory
// and authorizer; Start queues a script and begins a request; the callbacks reach the recorder
// through the session; WaitOutcome waits for the result. The authorizer is kept for the whole test
// while NewSession replaces the session, so a loop also shows that the authorizer can be used
// again after an outcome.
class XorVonkLoginTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    m_login = std::make_unique<TPelanLoginService>(m_server);
    m_login->SetAccount(kXorVonkAuthorizerAccount, kXorVonkAuthorizerPassword);
    // The service gets its own copy of the 16 table bytes, so that it can undo the password by
    // itself and compare it with the account's.
    m_login->SetObscuringTable(Bytes(ZOLT::kXorVonkTable, ZOLT::kXorVonkTable + 16));
    m_login->SetTicket("127.0.0.1", kXorVonkAuthorizerMainPort, m_cookie);
    // The fixture keeps the reference that comes with new, apart from the registration, and gives
    // it back in TearDown.
    m_factory = new ZoltTest::TPlainSslSocketFactory;
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_factory), S_OK);
    NewSession();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_XorVonkAuthorizer, IID_IStandardAuthorizer,
                                       reinterpret_cast<void**>(&m_auth)),
              S_OK);
  }
  // The order matters. The global setting is put back first, since a test may have turned it on
  // and it would carry over into the next one. Authorizer and session go while the server still
  // runs, the server stops before the login service that made its scripts is destroyed, and the
  // factory is unregistered before the fixture's reference is dropped.
  void TearDown() override {
    ZOLT::g_xorVonkPlainLogin = false;
    m_auth.Release();
    m_session.Release();
    m_server.Stop();
    m_login.reset();
    DwemUnregisterClassObject(CLSID_SslSocket);
    m_factory->Release();
    TCoreFixture::TearDown();
  }

  // Session and recorder are replaced together, so outcome counts, progress and upgrade notices of
  // an earlier case do not leak into the next.
  void NewSession() {
    m_session.Attach(new TRequestingSession);
    m_session->recorder.Attach(new TRecordingRequestor);
  }
  TRecordingRequestor* Recorder() { return m_session->recorder; }
  // The script is queued before the request, because the connection that RequestTicket opens is
  // served by it. Name and password are set again on each call, so no case inherits those of the
  // one before. The result is that of RequestTicket; the outcome itself arrives later at the
  // recorder.
  HRESULT Start(uint32_t flags, const std::u16string& name, const std::u16string& password,
                PelanTest::TScript script) {
    m_server.AddScript(std::move(script));
    EXPECT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, flags), S_OK);
    EXPECT_EQ(m_auth->SetUsername(name.c_str()), S_OK);
    EXPECT_EQ(m_auth->SetPassword(password.c_str()), S_OK);
    return m_auth->RequestTicket(static_cast<ITicketRequestor*>(m_session.Get()), m_context);
  }
  // Takes the login service's script at the moment of the call, so the tests set account and
  // refusal before it.
  HRESULT Start(uint32_t flags, const std::u16string& name = Wide(kXorVonkAuthorizerAccount),
                const std::u16string& password = Wide(kXorVonkAuthorizerPassword)) {
    return Start(flags, name, password, m_login->SignOnFrameScript());
  }
  // Tests assert the result before they read Outcome(), so that a missing outcome ends the test
  // there and not at a pointer with nothing behind it.
  bool WaitOutcome() { return QuibTest::RunUntil([this] { return Recorder()->Done(); }); }
  // Gives an empty list when no sign-on arrived, since back() on an empty container is undefined;
  // the size assertions that follow then fail cleanly.
  TTlvList LastSignOn() {
    auto all = m_login->LoginRequests();
    return all.empty() ? TTlvList() : all.back();
  }

  // The zero byte would cut the cookie to "xor" if it were handled as a C string, and 0xFE is not
  // valid in UTF-8, so handling it as text would show too.
  const Bytes m_cookie = {'x', 'o', 'r', 0x00, 0xFE};
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TPelanLoginService> m_login;
  ZoltTest::TPlainSslSocketFactory* m_factory = nullptr;
  CComPtr<TRequestingSession> m_session;
  ZoltTest::TCountingUnknown m_contextObject;
  // Compared by address in the outcome: the requestor must get back the very object it passed in.
  IUnknown* m_context = &m_contextObject;
  CComPtr<IStandardAuthorizer> m_auth;
};

TEST_F(XorVonkLoginTest, TheSignOnFrameCarriesTheObscuredPasswordAndTheTicketComesInTheSignOff) {
  // Either flag must lead to the SSL socket; the factory's list at the end has one entry for each
  // pass.
  for (uint32_t flags : {0x400u, 0x40u}) {
    SCOPED_TRACE(flags);
    NewSession();
    ASSERT_EQ(Start(flags), S_OK);
    ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
    const SEvent* outcome = Recorder()->Outcome();
    ASSERT_EQ(outcome->kind, SEvent::kReply) << outcome->category << "/" << outcome->code;
    EXPECT_EQ(outcome->host, "127.0.0.1");
    EXPECT_EQ(outcome->port, kXorVonkAuthorizerMainPort);
    EXPECT_EQ(outcome->cookie, XorVonkAuthorizerText(m_cookie));
    EXPECT_EQ(outcome->context, m_context);
    EXPECT_EQ(Recorder()->Progress(), (std::vector<int32_t>{100, 400}));
    // Starts at a value other than the expected one, so the check fails if GetState leaves it
    // alone.
    TicketProgress state = TicketProgress_Exchanging;
    EXPECT_EQ(m_auth->GetState(&state), S_OK);
    EXPECT_EQ(state, TicketProgress_Idle);

    // The order counts here: name, then obscured password, then the session's TLVs. Obscuring
    // keeps the length, so the 11 characters of the password give 11 bytes.
    const TTlvList signOn = LastSignOn();
    ASSERT_GE(signOn.size(), 3u);
    EXPECT_EQ(signOn[0].tag, 0x0001);
    EXPECT_EQ(XorVonkAuthorizerText(signOn[0].value), kXorVonkAuthorizerAccount);
    EXPECT_EQ(signOn[1].tag, 0x0002);
    EXPECT_EQ(signOn[1].value.size(), sizeof kXorVonkAuthorizerPassword - 1);
    EXPECT_NE(XorVonkAuthorizerText(signOn[1].value), kXorVonkAuthorizerPassword) << "the password travels obscured";
    EXPECT_EQ(signOn[2].tag, 0x0003) << "the session's client TLVs follow";
    // Connections are numbered from 0, so the newest is the count less one. The outcome count is
    // checked after the link has closed, because the closing must not be reported as a second
    // outcome.
    EXPECT_TRUE(QuibTest::RunUntil([this] { return m_server.PeerClosed(m_server.ConnectionCount() - 1); }));
    EXPECT_EQ(Recorder()->Outcomes(), 1);
  }
  EXPECT_EQ(m_factory->remoteIds, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
}

TEST_F(XorVonkLoginTest, WhatTheSignOnFrameHoldsFollowsNameAndPassword) {
  const std::string longPassword = "0123456789abcdefghij0123456789ABCDEFGHIJ";  // 40 bytes
  struct SCase {
    const char* name;
    std::string account, password;
    std::vector<uint16_t> tags;  // the leading TLVs
    size_t obscuredBytes;
    int code;  // 0: ticket
  } cases[] = {
      {"40-byte password", kXorVonkAuthorizerAccount, longPassword, {0x0001, 0x0002, 0x0003}, 32, 0},
      {"empty password", kXorVonkAuthorizerAccount, "", {0x0001, 0x0003}, 0, 5},
      {"name with @", "user@corp.test", kXorVonkAuthorizerPassword, {0x0056, 0x0001, 0x0002, 0x0003}, 11, 0},
      {"empty name", "", kXorVonkAuthorizerPassword, {0x0002, 0x0003}, 11, 5},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewSession();
    // For the empty name the service keeps its usual account, so the expected code 5 comes from
    // what the client sent and not from an account that is empty as well.
    m_login->SetAccount(c.account.empty() ? kXorVonkAuthorizerAccount : c.account, c.password);
    ASSERT_EQ(Start(0x400, Wide(c.account), Wide(c.password)), S_OK);
    ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
    const SEvent* outcome = Recorder()->Outcome();
    if (c.code == 0) {
      EXPECT_EQ(outcome->kind, SEvent::kReply) << outcome->code;
    } else {
      EXPECT_EQ(outcome->kind, SEvent::kError);
      EXPECT_EQ(outcome->category, ErrorCategory_Authorizer);
      EXPECT_EQ(outcome->code, c.code);
    }
    const TTlvList signOn = LastSignOn();
    ASSERT_GE(signOn.size(), c.tags.size());
    // Compares just the leading tags, as more session TLVs may follow.
    for (size_t i = 0; i < c.tags.size(); ++i) EXPECT_EQ(signOn[i].tag, c.tags[i]) << i;
    const STlv* obscured = FindTlv(signOn, 0x0002);
    // A missing TLV counts as 0 bytes here, like an empty one; the tag list above tells the two
    // apart, as an empty password must leave the TLV out.
    EXPECT_EQ(obscured ? obscured->value.size() : 0u, c.obscuredBytes);
    // The TLV that goes ahead of a name with @ is a bare marker without a value. Whether it is
    // there at all is settled by the tag list.
    if (const STlv* at = FindTlv(signOn, 0x0056)) {
      EXPECT_TRUE(at->value.empty());
    }
  }
}

TEST_F(XorVonkLoginTest, RefusalsAndAnAdvisoryUpgradeFromTheSignOff) {
  Bytes notice;
  PelanTest::PutTlvU32(notice, 0x0040, 1234);
  PelanTest::PutTlv(notice, 0x0043, Bytes{'9', '.', '9'});
  m_login->SetExtraReplyTlvs(notice);
  // Code 28 does not withhold the ticket: the outcome must be a reply that carries both the port
  // and the code, and the session hears of the upgrade once.
  m_login->SetRefusal(28);
  ASSERT_EQ(Start(0x400), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  const SEvent* outcome = Recorder()->Outcome();
  ASSERT_EQ(outcome->kind, SEvent::kReply) << "a host and code 28 give a ticket";
  EXPECT_EQ(outcome->port, kXorVonkAuthorizerMainPort);
  EXPECT_EQ(outcome->code, 28);
  EXPECT_EQ(m_session->upgradeRecommended, 1);
  EXPECT_FALSE(m_session->upgradeKinds.empty());

  // No call takes the upgrade notice back before this loop, yet a refused sign-on must report the
  // refusal and leave the new session's upgrade count at 0.
  for (int32_t code : {1, 5, 24}) {
    SCOPED_TRACE(code);
    NewSession();
    m_login->SetRefusal(code, "https://help.test/refused");
    ASSERT_EQ(Start(0x400), S_OK);
    ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
    outcome = Recorder()->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kError);
    EXPECT_EQ(outcome->category, ErrorCategory_Authorizer);
    EXPECT_EQ(outcome->code, code);
    EXPECT_EQ(m_session->upgradeRecommended, 0);
  }
  NewSession();
  // Lifts the forced refusal, so that the 5 below comes from the service's own comparison with the
  // wrong password.
  m_login->SetRefusal(0);
  ASSERT_EQ(Start(0x400, Wide(kXorVonkAuthorizerAccount), u"wrong"), S_OK);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(Recorder()->Outcome()->code, 5);
}

// Sign-offs that carry no ticket: cut TLVs, or a close without a sign-off frame (which
// the subcode tells from a reply, so that a reconnect retries it).
TEST_F(XorVonkLoginTest, ASignOffWithoutTicketEndsInAuthorizerError3) {
  struct SCase {
    const char* name;
    PelanTest::TScript script;
    int32_t subcode;
  };
  Bytes cut;
  PelanTest::PutTlv(cut, 0x0005, Bytes{'1', '2', '7', '.', '0'});
  // Removes the last two value bytes: the TLV still announces five bytes but holds just "127".
  cut.resize(cut.size() - 2);
  PelanTest::TScript cutScript;
  cutScript.SendSignOn().ExpectSignOn().Send(PelanTest::kChannelSignOff, cut).Close();
  PelanTest::TScript closeScript;
  closeScript.SendSignOn().ExpectSignOn().Close();
  // Both end in code 3, and the subcode separates them: 0 for a sign-off that came but could not
  // be used, the socket status for a link closed without one.
  SCase cases[] = {{"cut TLVs", cutScript, 0}, {"close", closeScript, SocketStatus_HostClosed}};
  for (SCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewSession();
    ASSERT_EQ(Start(0x400, Wide(kXorVonkAuthorizerAccount), Wide(kXorVonkAuthorizerPassword), c.script), S_OK);
    ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
    const SEvent* outcome = Recorder()->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kError);
    EXPECT_EQ(outcome->category, ErrorCategory_Authorizer);
    EXPECT_EQ(outcome->code, 3);
    EXPECT_EQ(outcome->subcode, c.subcode);
    // Runs what is still queued, so that a second outcome, for instance from the closing link,
    // would be counted below.
    QuibDispatchMessages(-1);
    EXPECT_EQ(Recorder()->Outcomes(), 1);
  }
}

// A login server that goes quiet, before its sign-on or instead of the sign-off, is
// waited for no longer than the limit: then the request ends once, with a host time-out,
// and the link is closed.
TEST_F(XorVonkLoginTest, ASilentServerEndsTheRequestWithAHostTimeout) {
  // Registered before the first request, so that the time limit runs on a clock that moves only
  // when the test advances it.
  ZoltTest::TManualTimers timers;
  ASSERT_EQ(timers.Registered(), S_OK);
  // No code opens this gate, so a script that waits on it stays silent for good.
  constexpr int kNeverOpened = 99;
  PelanTest::TScript beforeSignOn;
  beforeSignOn.WaitGate(kNeverOpened);
  PelanTest::TScript afterSignOn;
  afterSignOn.SendSignOn().ExpectSignOn().WaitGate(kNeverOpened);
  struct SCase {
    const char* name;
    PelanTest::TScript script;
    // How many client frames the server must have before the clock moves: 0 when it is silent from
    // the start, 1 when it has taken the client's sign-on.
    size_t framesBeforeSilence;
  } cases[] = {{"before its sign-on", beforeSignOn, 0}, {"after the client's", afterSignOn, 1}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].name);
    NewSession();
    ASSERT_EQ(Start(0x400, Wide(kXorVonkAuthorizerAccount), Wide(kXorVonkAuthorizerPassword), cases[i].script), S_OK);
    // Each case opens one connection, so case i is connection i. Waiting here makes sure the
    // request is really at the silent point before time passes.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      return m_server.ConnectionCount() > i &&
             m_server.Received(i).size() >= cases[i].framesBeforeSilence;
    }));
    // Checks both sides of the limit: one millisecond short of it the request still runs, and the
    // next millisecond ends it.
    timers.Advance(ZOLT::TLoginRequest::kTimeoutMs - 1);
    EXPECT_FALSE(Recorder()->Done());
    timers.Advance(1);
    ASSERT_TRUE(WaitOutcome());
    const SEvent* outcome = Recorder()->Outcome();
    EXPECT_EQ(outcome->kind, SEvent::kError);
    EXPECT_EQ(outcome->category, ErrorCategory_Socket);
    EXPECT_EQ(outcome->code, SocketStatus_HostTimeout);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(i); }));
    TicketProgress state = TicketProgress_Exchanging;
    EXPECT_EQ(m_auth->GetState(&state), S_OK);
    EXPECT_EQ(state, TicketProgress_Idle);
    EXPECT_EQ(Recorder()->Outcomes(), 1);
  }
  // After both time-outs no timer may be left that could fire into a finished request.
  EXPECT_EQ(timers.RunningCount(), 0);
}

TEST_F(XorVonkLoginTest, APlainConnectionIsRefusedUnlessTheSettingAllowsIt) {
  // 0x4 alone, without 0x40 or 0x400, asks for a plain connection. With the setting off, the
  // request fails in the call itself, and the requestor hears nothing.
  EXPECT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x4), S_OK);
  EXPECT_EQ(m_auth->RequestTicket(static_cast<ITicketRequestor*>(m_session.Get()), nullptr), E_FAIL);
  // Gives a connection or callback that was merely delayed the chance to show up before the two
  // checks for none.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_server.ConnectionCount(), 0u);
  EXPECT_TRUE(Recorder()->events.empty());

  ZOLT::g_xorVonkPlainLogin = true;
  ASSERT_EQ(Start(0x4), S_OK);
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(Recorder()->Outcome()->kind, SEvent::kReply);
  EXPECT_TRUE(m_factory->remoteIds.empty()) << "no SSL socket for the allowed plain login";
}

TEST_F(XorVonkLoginTest, BadCallsAndTheSecretsItKeeps) {
  // A requestor that is no session. Passing the session as the context instead must not help, as
  // the next checks show.
  CComPtr<TRecordingRequestor> plain;
  plain.Attach(new TRecordingRequestor);
  EXPECT_EQ(m_auth->RequestTicket(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_auth->SetConfiguration(nullptr, 5190, nullptr, 0x400), E_INVALIDARG);
  EXPECT_EQ(m_auth->SetConfiguration(u"127.0.0.1", 0, nullptr, 0x400), E_INVALIDARG);
  // A valid configuration comes first, so that the E_NOINTERFACE below is about the requestor.
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0x400), S_OK);
  EXPECT_EQ(m_auth->RequestTicket(plain, static_cast<ISessionInternal*>(m_session.Get())), E_NOINTERFACE)
      << "the context is not asked for the session";

  ASSERT_EQ(m_auth->SetStoredPassword(u"stored"), S_OK);
  // A non-null marker that is never dereferenced; it shows that the call clears its output even
  // though it returns E_NOTIMPL.
  char16_t* stored = reinterpret_cast<char16_t*>(uintptr_t{8});
  EXPECT_EQ(m_auth->GetStoredPassword(&stored), E_NOTIMPL);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(m_auth->SetTokenKey(u"123456"), E_NOTIMPL);
  char16_t* host = nullptr;
  int32_t port = 0;
  EXPECT_EQ(m_auth->GetLocalAddress(&host, &port), E_UNEXPECTED);

  m_login->SetAccount(kXorVonkAuthorizerAccount, "stored");
  // Start is not used here, because it would call SetPassword and hide whether the stored password
  // took effect.
  m_server.AddScript(m_login->SignOnFrameScript());
  ASSERT_EQ(m_auth->SetUsername(Wide(kXorVonkAuthorizerAccount).c_str()), S_OK);
  ASSERT_EQ(m_auth->RequestTicket(static_cast<ITicketRequestor*>(m_session.Get()), nullptr), S_OK);
  // The first request is still running, as its outcome is delivered later. The refused second call
  // must not disturb it: one ticket arrives and one outcome is counted.
  EXPECT_EQ(m_auth->RequestTicket(static_cast<ITicketRequestor*>(m_session.Get()), nullptr), E_UNEXPECTED)
      << "one request at a time";
  ASSERT_TRUE(WaitOutcome()) << m_server.FailureText();
  EXPECT_EQ(Recorder()->Outcome()->kind, SEvent::kReply) << "SetStoredPassword sets the password";
  EXPECT_EQ(Recorder()->Outcomes(), 1);
}

}  // namespace
