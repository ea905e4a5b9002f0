// The built-in SSL 3.0 engine against the scripted SSL 3.0 server (ssl3_server.h) on
// loopback, with certificates made by openssl at test time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/security/trusted_roots.h"
#include "interfaces/security_x509.h"
#include "tests/support/core_fixture.h"
#include "tests/support/ssl3_server.h"
#include "tests/support/ssl_box_driver.h"
#include "tests/support/test_pki.h"

using SecTest::SSsl3Script;
using SecTest::TBytes;

namespace {

// A control that records the engine's verdict and answers with a fixed one.
class TSslBoxControl : public ISslControl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISslControl, static_cast<ISslControl*>(this)})
 public:
  explicit TSslBoxControl(HRESULT answer) : m_answer(answer) {}
  // The recorded verdict is the engine's own judgement, while the returned answer is what decides.
  // S_OK lets an expired certificate pass, and a failure code ends the handshake even when the
  // verdict was S_OK.
  HRESULT OnCertificateVerify(ISslBox*, IX509Certificate* certificate, int32_t verdict) override {
    seen.push_back(verdict);
    EXPECT_NE(certificate, nullptr);
    return m_answer;
  }
  std::vector<int32_t> seen;

 private:
  HRESULT m_answer;
};

// Each test gets its own PKI, trusted root, engine registration and scripted server. The drivers
// are kept in the fixture so that TearDown can shut them down even when a test body returns early
// on a failed ASSERT.
class SslBoxTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // A skip returns from SetUp before m_server exists, yet TearDown still runs, which is why it
    // tests m_server for null.
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
    ASSERT_TRUE(m_pki.Start()) << m_pki.Tool().Log();
    // The mixed case is deliberate: the tests connect with the name "localhost", so the handshakes
    // succeed only if the name comparison ignores case.
    m_certificate = m_pki.Issue("/CN=LocalHost");
    ASSERT_FALSE(m_certificate.empty()) << m_pki.Tool().Log();
    const TBytes root = m_pki.Root();
    ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
    ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
    m_server = std::make_unique<SecTest::TSsl3Server>(m_pki.KeyPath());
  }
  void TearDown() override {
    // The drivers go first, then the server, and then the queued messages are run. Only after that
    // is a remaining reference a real leak, so the refs check must stay below the dispatch and
    // above m_drivers.clear().
    for (auto& driver : m_drivers) driver->Shutdown();
    if (m_server) m_server->Stop();
    QuibDispatchMessages(-1);
    for (auto& driver : m_drivers) EXPECT_EQ(driver->refs, 0) << "a reference to the driver was kept";
    m_drivers.clear();
    // The fixture's root is removed here so that trust set up by one test does not carry over into
    // the next.
    ZOLT::BuiltinTrustClear();
    TCoreFixture::TearDown();
  }

  // Gives a script for a successful handshake: the leaf certificate first, then the root that
  // SetUp made trusted. Tests change single fields of the returned copy to provoke a failure.
  SSsl3Script Script(uint16_t suite = 0x0005) {
    SSsl3Script script;
    script.suite = suite;
    script.chain = {m_certificate, m_pki.Root()};
    return script;
  }

  // The returned reference stays valid when later calls grow m_drivers, because the vector holds
  // pointers and the driver objects do not move. A failed Make is recorded but does not stop the
  // test.
  SecTest::TSslBoxDriver& NewDriver(ISslControl* control = nullptr) {
    m_drivers.push_back(std::make_unique<SecTest::TSslBoxDriver>());
    EXPECT_TRUE(m_drivers.back()->Make(control));
    return *m_drivers.back();
  }

  // Connects and runs until the session is established or has ended.
  void Start(SecTest::TSslBoxDriver& driver, const SSsl3Script& script,
             const std::u16string& name = u"localhost", const std::u16string& key = u"") {
    // The script must be in place before Connect, since the server plays it for the connection
    // that follows.
    m_server->SetScript(script);
    ASSERT_EQ(driver.Connect(m_server->Port(), name, key), S_OK);
    // Waiting for either outcome lets the same helper serve successful and failing handshakes. The
    // ASSERT leaves only this helper, so callers must still check established or reasons
    // themselves.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return driver.established || !driver.reasons.empty(); }));
    EXPECT_TRUE(SUCCEEDED(driver.startResult)) << driver.startResult;
  }

  SecTest::TTestPki m_pki;
  TBytes m_certificate;
  std::unique_ptr<SecTest::TSsl3Server> m_server;
  std::vector<std::unique_ptr<SecTest::TSslBoxDriver>> m_drivers;
};

TBytes SslBoxText(const std::string& text) { return TBytes(text.begin(), text.end()); }


TEST_F(SslBoxTest, FullThenResumedHandshakePerSuite) {
  for (uint16_t suite : {0x0005, 0x0004, 0x0009}) {
    // Sessions are resumed by key, so each suite needs its own: adding the suite number to '0'
    // gives "key5", "key4" and "key9". With a shared key the first round of a later suite could
    // offer an earlier suite's session.
    const std::u16string key = u"key" + std::u16string(1, static_cast<char16_t>(u'0' + suite));
    SSsl3Script script = Script(suite);
    script.expectBytes = 4;
    script.sendAfter = SslBoxText("pong");
    // Round 0 finds no session under the key and does a full handshake. Round 1 uses a new driver
    // with the same key and must resume.
    for (int round = 0; round < 2; ++round) {
      // The number of outcomes before connecting is the index of the coming connection. For the
      // third connection this is 2, and WaitEnded is then asked for 3 ended connections.
      const size_t connection = m_server->Outcomes().size();
      auto& driver = NewDriver();
      Start(driver, script, u"localhost", key);
      ASSERT_EQ(driver.established, 1) << "suite " << suite;
      EXPECT_EQ(driver.readyForData, 1);
      int32_t written = 0;
      ASSERT_EQ(driver.Write(SslBoxText("ping"), &written), S_OK);
      EXPECT_EQ(written, 4);
      ASSERT_TRUE(QuibTest::RunUntil([&] { return driver.received.size() == 4; }));
      EXPECT_EQ(driver.received, SslBoxText("pong"));
      driver.Shutdown();  // close_notify, then the socket closes
      // The outcome is read only after the server has finished with the connection, otherwise the
      // closing alert might not be recorded yet.
      ASSERT_TRUE(m_server->WaitEnded(connection + 1));
      const auto outcome = m_server->Outcomes()[connection];
      EXPECT_EQ(outcome.error, "");
      EXPECT_TRUE(outcome.established);
      EXPECT_EQ(outcome.resumed, round == 1) << "suite " << suite;
      EXPECT_EQ(outcome.offeredSession, round == 1);
      // The client offers the same three suites in the same order in every round; which one gets
      // used is the script's choice.
      EXPECT_EQ(outcome.offeredSuites, (std::vector<uint16_t>{0x0005, 0x0004, 0x0009}));
      ASSERT_FALSE(outcome.alerts.empty());
      // The last alert must be the close_notify that Shutdown sends, level 1 with description 0.
      EXPECT_EQ(outcome.alerts.back(), std::make_pair(uint8_t{1}, uint8_t{0}));
      EXPECT_TRUE(driver.reasons.empty()) << "Close does not notify the owner";
    }
  }
}

TEST_F(SslBoxTest, FailureTable) {
  // The validity ended at the start of 2021, so the chain and name are good and only the dates can
  // fail.
  const TBytes expired = m_pki.Issue("/CN=localhost", "20200101000000Z", "20210101000000Z");
  struct SCase {
    const char* what;
    std::function<void(SSsl3Script&)> change;
    std::u16string name;
    // The alert description the server must receive, and below it the reason the owner must be
    // told. The two are checked separately because several reasons share alert 40.
    uint8_t alert;
    SessionCloseReason reason;
  } cases[] = {
      {"unoffered suite", [](SSsl3Script& s) { s.suite = 0x0003; }, u"localhost", 40,
       SessionCloseReason_HandshakeFailure},
      {"version 3.1", [](SSsl3Script& s) { s.versionMinor = 1; }, u"localhost", 40,
       SessionCloseReason_HandshakeFailure},
      {"compression 1", [](SSsl3Script& s) { s.compression = 1; }, u"localhost", 40,
       SessionCloseReason_HandshakeFailure},
      {"second ServerHello", [](SSsl3Script& s) { s.fault = SSsl3Script::kSecondServerHello; },
       u"localhost", 10, SessionCloseReason_UnexpectedMessage},
      {"HelloRequest", [](SSsl3Script& s) { s.fault = SSsl3Script::kHelloRequest; }, u"localhost", 40,
       SessionCloseReason_HandshakeFailure},
      {"ServerKeyExchange", [](SSsl3Script& s) { s.serverKeyExchange = true; }, u"localhost", 40,
       SessionCloseReason_HandshakeFailure},
      {"expired certificate", [&](SSsl3Script& s) { s.chain = {expired}; }, u"localhost", 40,
       SessionCloseReason_CertificateExpired},
      {"wrong name", [](SSsl3Script&) {}, u"other.host", 40, SessionCloseReason_HandshakeFailure},
      {"message split over records", [](SSsl3Script& s) { s.fault = SSsl3Script::kSplitCertificate; },
       u"localhost", 40, SessionCloseReason_HandshakeFailure},
      {"wrong server Finished", [](SSsl3Script& s) { s.fault = SSsl3Script::kBadFinished; },
       u"localhost", 40, SessionCloseReason_HandshakeFailure},
  };
  for (const auto& c : cases) {
    const size_t connection = m_server->Outcomes().size();
    SSsl3Script script = Script();
    // The change is applied to a fresh script, so no case inherits the fault of the one before it.
    c.change(script);
    auto& driver = NewDriver();
    Start(driver, script, c.name);
    EXPECT_EQ(driver.established, 0) << c.what;
    // Comparing with a one-element vector also fails if the same end is reported twice.
    EXPECT_EQ(driver.reasons, std::vector<SessionCloseReason>{c.reason}) << c.what;
    EXPECT_EQ(driver.inputClosed, 1) << c.what;
    EXPECT_EQ(driver.outputClosed, 1) << c.what;
    // The server ends on the alert; closing first could reset the alert away.
    ASSERT_TRUE(m_server->WaitEnded(connection + 1)) << c.what;
    driver.Shutdown();
    const auto outcome = m_server->Outcomes()[connection];
    ASSERT_FALSE(outcome.alerts.empty()) << c.what << ": " << outcome.error;
    EXPECT_EQ(outcome.alerts.back(), std::make_pair(uint8_t{2}, c.alert)) << c.what;
  }
}

TEST_F(SslBoxTest, UntrustedRootAndPeerAlertsEndWithTheirReasons) {
  struct SCase {
    const char* what;
    SSsl3Script::EFault fault;
    // The trust list is emptied for this case only; the loop adds the root again at its end.
    bool clearRoots;
    SessionCloseReason reason;
    // Whether the client is expected to send an alert. It also decides the order below: an alert
    // must reach the server before the driver shuts down.
    bool alertSent;
  } cases[] = {
      {"no trusted root", SSsl3Script::kNone, true, SessionCloseReason_CertificateUnknown, true},
      {"fatal alert from the server", SSsl3Script::kFatalAlert, false, SessionCloseReason_Error, false},
      {"record above 2^14 + 2048", SSsl3Script::kHugeRecord, false, SessionCloseReason_Error, false},
  };
  for (const auto& c : cases) {
    if (c.clearRoots) ZOLT::BuiltinTrustClear();
    const size_t connection = m_server->Outcomes().size();
    SSsl3Script script = Script();
    script.fault = c.fault;
    auto& driver = NewDriver();
    Start(driver, script);
    EXPECT_EQ(driver.reasons, std::vector<SessionCloseReason>{c.reason}) << c.what;
    if (c.alertSent) {
      ASSERT_TRUE(m_server->WaitEnded(connection + 1)) << c.what;
    }
    driver.Shutdown();
    // Cases without an alert reach their first wait here, after Shutdown has closed the client's
    // side.
    ASSERT_TRUE(m_server->WaitEnded(connection + 1)) << c.what;
    EXPECT_EQ(m_server->Outcomes()[connection].alerts.empty(), !c.alertSent) << c.what;
    const TBytes root = m_pki.Root();
    ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size()));
  }
}

TEST_F(SslBoxTest, ControlDecidesTheVerdict) {
  const TBytes expired = m_pki.Issue("/CN=localhost", "20200101000000Z", "20210101000000Z");
  TSslBoxControl accept(S_OK), refuse(CERT_E_REVOKED);
  SSsl3Script expiredScript = Script();
  // The chain holds just the expired leaf, so the control must be shown CERT_E_EXPIRED, once, and
  // its S_OK must be enough to establish the session.
  expiredScript.chain = {expired};
  auto& lenient = NewDriver(&accept);
  Start(lenient, expiredScript);
  EXPECT_EQ(lenient.established, 1);
  EXPECT_EQ(accept.seen, std::vector<int32_t>{CERT_E_EXPIRED});
  lenient.Shutdown();

  auto& strict = NewDriver(&refuse);
  // A key of its own keeps this connection from resuming a session, so that there is a certificate
  // for the control to judge.
  Start(strict, Script(), u"localhost", u"another session");
  EXPECT_EQ(strict.established, 0);
  EXPECT_EQ(refuse.seen, std::vector<int32_t>{S_OK});
  // The certificate itself was good, as the S_OK verdict shows; the reason comes from the
  // control's CERT_E_REVOKED.
  EXPECT_EQ(strict.reasons, std::vector<SessionCloseReason>{SessionCloseReason_CertificateRevoked});
}

TEST_F(SslBoxTest, CertificateRequestIsAnsweredWithNoCertificate) {
  SSsl3Script script = Script(0x0009);
  script.certificateRequest = true;
  auto& driver = NewDriver();
  Start(driver, script);
  EXPECT_EQ(driver.established, 1);
  driver.Shutdown();
  ASSERT_TRUE(m_server->WaitEnded(1));
  const auto outcome = m_server->Outcomes()[0];
  EXPECT_EQ(outcome.error, "");
  ASSERT_FALSE(outcome.alerts.empty());
  // The first alert is checked, not the last, because Shutdown adds its own closing alert
  // afterwards. The session was established, so this answer did not end the handshake.
  EXPECT_EQ(outcome.alerts.front(), std::make_pair(uint8_t{1}, uint8_t{41}));
}

TEST_F(SslBoxTest, LargeWriteGoesOutIn16KiBRecords) {
  auto& driver = NewDriver();
  // Starting at -1 proves that Write stores a zero itself when it takes nothing.
  int32_t written = -1;
  TBytes data(40000);
  // The values step by 7 and wrap at 256, so byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(driver.Write(data, &written), S_OK);  // before the handshake: nothing taken
  EXPECT_EQ(written, 0);
  for (uint16_t suite : {0x0005, 0x0009}) {
    SSsl3Script script = Script(suite);
    script.expectBytes = data.size();
    // The first suite reuses the driver whose early Write was refused, which shows that the
    // refused bytes were not queued: the server must receive exactly one copy of the data.
    auto& session = suite == 0x0005 ? driver : NewDriver();
    const size_t connection = m_server->Outcomes().size();
    Start(session, script);
    ASSERT_EQ(session.established, 1);
    ASSERT_EQ(session.Write(data, &written), S_OK);
    EXPECT_EQ(written, 40000);
    session.Shutdown();
    ASSERT_TRUE(m_server->WaitEnded(connection + 1));
    const auto outcome = m_server->Outcomes()[connection];
    EXPECT_EQ(outcome.error, "");
    // A record carries at most 2^14 = 16384 bytes, so 40000 splits into 16384 + 16384 and a rest
    // of 7232.
    EXPECT_EQ(outcome.appRecordSizes, (std::vector<int>{16384, 16384, 7232}));
    EXPECT_EQ(outcome.appData, data);
  }
}

TEST_F(SslBoxTest, CloseNotifyWithUnreadDataIsReportedAfterTheLastRead) {
  SSsl3Script script = Script(0x0004);
  script.sendAfter = SslBoxText("last words");
  script.closeNotifyAfterSend = true;
  auto& driver = NewDriver();
  // With reading on notice switched off, the ten bytes of "last words" stay in the engine when the
  // close arrives.
  driver.readOnNotice = false;
  Start(driver, script);
  ASSERT_EQ(driver.established, 1);
  ASSERT_TRUE(m_server->WaitEnded(1));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !driver.socketClosed.empty(); }));
  QuibDispatchMessages(-1);
  // The socket has closed and the messages have run, but the end is held back while unread data
  // remains.
  EXPECT_TRUE(driver.reasons.empty());
  uint8_t buffer[64];
  int32_t got = 0;
  // Taking "last" leaves six bytes, so the next Read gets " words" although it asks for 64.
  ASSERT_EQ(driver.input->Read(4, buffer, &got), S_OK);
  EXPECT_EQ(got, 4);
  ASSERT_EQ(driver.input->Read(sizeof buffer, buffer, &got), S_OK);
  EXPECT_EQ(std::string(buffer, buffer + got), " words");
  EXPECT_TRUE(driver.reasons.empty()) << "reported one dispatch later";
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !driver.reasons.empty(); }));
  EXPECT_EQ(driver.reasons, std::vector<SessionCloseReason>{SessionCloseReason_OK});
}

TEST_F(SslBoxTest, CloseWithoutNotifyIsAnUnexpectedClose) {
  SSsl3Script script = Script();
  script.closeWithoutNotify = true;
  auto& driver = NewDriver();
  Start(driver, script);
  ASSERT_EQ(driver.established, 1);
  // The session was established first, so this reason comes from the missing close_notify and not
  // from the handshake.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !driver.reasons.empty(); }));
  EXPECT_EQ(driver.reasons, std::vector<SessionCloseReason>{SessionCloseReason_UnexpectedClose});
}

TEST_F(SslBoxTest, StatesAndModes) {
  auto& driver = NewDriver();
  // The driver has already set the box up as a client. The refused server mode must leave that
  // unchanged, which the GetMode call below confirms.
  EXPECT_EQ(driver.box->Init(SslBoxMode_Server, nullptr, 0, nullptr), E_NOTIMPL);
  // Starts as the other mode, so the check fails if GetMode returns S_OK without storing anything.
  SslBoxMode mode = SslBoxMode_Server;
  EXPECT_EQ(driver.box->GetMode(&mode), S_OK);
  EXPECT_EQ(mode, SslBoxMode_Client);
  EXPECT_EQ(driver.box->GetMode(nullptr), E_POINTER);
  EXPECT_EQ(driver.box->StartHandshake(u"x", nullptr, nullptr), E_UNEXPECTED);  // no streams
  Start(driver, Script());
  ASSERT_EQ(driver.established, 1);
  EXPECT_EQ(driver.box->StartHandshake(u"x", nullptr, nullptr), E_UNEXPECTED);
  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  // The streams come from the driver's live socket, so AttachStreams is refused because of the
  // box's state and not because of bad arguments.
  driver.socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&in));
  driver.socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&out));
  EXPECT_EQ(driver.box->AttachStreams(in, out), E_UNEXPECTED);
  EXPECT_EQ(driver.box->Close(), S_OK);
  int32_t written = -1;
  // Writing after Close behaves as it does before the handshake: success with zero bytes taken,
  // not an error.
  EXPECT_EQ(driver.Write(SslBoxText("after close"), &written), S_OK);
  EXPECT_EQ(written, 0);
}

}  // namespace
