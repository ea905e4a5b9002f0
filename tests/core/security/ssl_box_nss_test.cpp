// The NSS TLS box: as a client through the SSL socket and on its own against
// openssl s_server, as a server against openssl s_client with a required client
// certificate, and box to box over an in-memory pipe in one-byte pieces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/security/ssl_box_nss.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "tests/support/fake_object.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/ssl_box_driver.h"
#include "tests/support/ssl_box_pipe.h"
#include "tests/support/test_pki.h"

namespace {

using TBytes = std::vector<uint8_t>;
TBytes Text(const std::string& text) { return TBytes(text.begin(), text.end()); }

// The certificates for the whole suite, all issued by one root. The server, expired and client
// certificates share the key at pki.KeyPath(), which is why the tests pass that one path to
// openssl next to each of them.
struct TBoxPki {
  SecTest::TTestPki pki;
  std::string rootPem, serverPem, expiredPem, clientPem, serverP12, clientP12;
  TBytes serverDer, rootDer;
  // LastPem names the certificate issued last, so each path has to be fetched before the next
  // certificate is issued. A false return makes the suite drop the whole set.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Box Root")) return false;
    rootPem = pki.Tool().Path("ca.pem");
    rootDer = pki.Root();
    serverDer = pki.IssueV3("/CN=server.test", "0B",
                            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                            "subjectAltName=DNS:server.test");
    serverPem = pki.LastPem();
    serverP12 = pki.ExportPkcs12(serverPem, "server", "p12pass", false);
    if (pki.IssueV3("/CN=client.test", "0C", "keyUsage=digitalSignature\nextendedKeyUsage=clientAuth").empty())
      return false;
    clientPem = pki.LastPem();
    clientP12 = pki.ExportPkcs12(clientPem, "client", "p12pass", false);
    // Valid only from 1 January to 1 February 2020, so it has expired whenever the test runs. The
    // subject is still server.test, the name the tests ask for.
    if (pki.Issue("/CN=server.test", "20200101000000Z", "20200201000000Z").empty()) return false;
    expiredPem = pki.LastPem();
    // The server certificate and both PKCS#12 exports are checked only here; an empty one means
    // that its step failed.
    return !serverDer.empty() && !serverP12.empty() && !clientP12.empty();
  }
};

// A control that answers every verdict with its own and records what it was given.
class TControl : public ISslControl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISslControl, static_cast<ISslControl*>(this)})
 public:
  explicit TControl(int32_t answer) : m_answer(answer) {}
  // The verdict is what the box found by itself; the returned answer is what the test wants to
  // happen instead.
  HRESULT OnCertificateVerify(ISslBox*, IX509Certificate* certificate, int32_t verdict) override {
    verdicts.push_back(verdict);
    sawCertificate = certificate != nullptr;
    return m_answer;
  }
  std::vector<int32_t> verdicts;
  bool sawCertificate = false;

 private:
  int32_t m_answer;
};

// The owner of an SSL socket: what it reports and the plaintext it reads.
class TSocketUser : public ISocketOwner, public IInputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketOwner, static_cast<ISocketOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)})
 public:
  HRESULT OnConnectionEstablished(ISocket*) override {
    ++established;
    return S_OK;
  }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus status) override {
    closed.push_back(status);
    return S_OK;
  }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    uint8_t block[1024];
    int32_t got = 0;
    while (SUCCEEDED(stream->Read(sizeof block, block, &got)) && got > 0) received.insert(received.end(), block, block + got);
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  int established = 0;
  std::vector<SocketStatus> closed;
  TBytes received;
};

// A listening socket whose first connection is attached to a server box.
class TServerSide : public IServerSocketOwner, public ISocketOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IServerSocketOwner, static_cast<IServerSocketOwner*>(this)},
                         {&IID_ISocketOwner, static_cast<ISocketOwner*>(this)})
 public:
  // Returns the port, or 0 on failure. Listening on port 0 lets the system choose a free port,
  // which is then read back from the local address.
  int Listen() {
    if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IServerSocket, reinterpret_cast<void**>(&listener))) ||
        FAILED(listener->SetOwner(this)) || FAILED(listener->Listen(0, u"127.0.0.1")))
      return 0;
    char16_t* host = nullptr;
    int32_t port = 0;
    listener->GetLocalAddress(&host, &port);
    QuibFreeString(host);
    return port;
  }
  // The box in user must already be initialised as a server, since the connection is attached to
  // it straight away. Failures are not returned from here but show in attachResult, or in a null
  // socket.
  HRESULT OnConnectionReceived(IServerSocket*) override {
    if (FAILED(listener->Accept(&socket, nullptr, nullptr)) || !socket) return S_OK;
    socket->SetOwner(this);
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out;
    socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&in));
    socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&out));
    attachResult = user.box->AttachStreams(in, out);
    return S_OK;
  }
  HRESULT OnConnectionEstablished(ISocket*) override { return S_OK; }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus) override {
    ++socketClosed;
    return S_OK;
  }
  // The box lets go of the streams before their socket closes, and the owners are cleared before
  // each Close, so that no late callback reaches this object, which lives on the test's stack.
  void Shutdown() {
    user.Detach();
    if (socket) {
      socket->SetOwner(nullptr);
      socket->Close();
    }
    if (listener) {
      listener->SetOwner(nullptr);
      listener->Close();
    }
    socket.Release();
    listener.Release();
  }

  SecTest::TBoxUser user;
  KVET::CComPtr<IServerSocket> listener;
  KVET::CComPtr<ISocket> socket;
  // Stays E_PENDING until a connection is attached, which tells a connection that never came from
  // one whose attachment failed.
  HRESULT attachResult = E_PENDING;
  int socketClosed = 0;
};

// Shares one set of certificates per suite and gives each test its own store, engine, drivers and
// openssl peers. The parameterised suites derive from it and inherit the static set-up, so each of
// them builds the certificates anew and drops them at its end.
class SslBoxNssTest : public SecTest::TNssFixture {
 protected:
  static void SetUpTestSuite() {
    // Leaves s_pki null; a static set-up cannot skip the single tests, so that is left to SetUp.
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TBoxPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip in the base class returns only from the base SetUp, so it has to be asked for here.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    // In NSS trust flags the first group is for SSL: C trusts the root to issue server
    // certificates and T client certificates. The tests need both, as the box is checked in both
    // roles.
    ASSERT_TRUE(m_store.AddCertificate("Box Root", s_pki->rootPem, "CT,C,C")) << m_store.Log();
    // PKCS#12 brings the private key along with the certificate. A server box needs it for its own
    // certificate; the root, added above without a key, serves as the counterexample in
    // ModesAndAttachmentErrors.
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->serverP12, "p12pass")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->clientP12, "p12pass")) << m_store.Log();
    ASSERT_EQ(StartEngine(), S_OK);
  }
  void TearDown() override {
    // Drivers shut down while their openssl peers are still running, and both are gone before the
    // base class tears down its part.
    for (auto& driver : m_drivers) driver->Shutdown();
    m_drivers.clear();
    for (auto& peer : m_peers) peer->Stop();
    m_peers.clear();
    TNssFixture::TearDown();
  }

  // openssl s_server on the certificate, replying to each line with the line reversed.
  int Server(const std::string& certificatePem, const std::string& version) {
    // The peer is kept in the list, so tests reach the newest one through m_peers.back() for its
    // output.
    m_peers.push_back(std::make_unique<SecTest::TOpensslPeer>());
    const int port = m_peers.back()->StartServer(
        {"-cert", certificatePem, "-key", s_pki->pki.KeyPath(), "-rev", "-" + version});
    // Not an ASSERT, because those return without a value and cannot be used in a function that
    // returns the port.
    EXPECT_NE(port, 0) << m_peers.back()->Output();
    return port;
  }
  // The reference stays valid when more drivers are added: the vector may move its pointers, but
  // not the drivers they own.
  SecTest::TSslBoxDriver& Driver(ISslControl* control = nullptr) {
    m_drivers.push_back(std::make_unique<SecTest::TSslBoxDriver>());
    EXPECT_TRUE(m_drivers.back()->Make(control));
    return *m_drivers.back();
  }
  // Connects a driver's client box and runs until the session is up or has ended.
  void Handshake(SecTest::TSslBoxDriver& driver, int port, const std::u16string& name) {
    ASSERT_EQ(driver.Connect(port, name), S_OK);
    // Waiting for either outcome lets a refused handshake end the wait at once instead of running
    // into the timeout. A failed ASSERT leaves only this helper, so callers still check the result
    // themselves.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return driver.established || !driver.reasons.empty(); }, 10000));
    EXPECT_EQ(driver.startResult, S_OK);
  }
  KVET::CComPtr<IX509Certificate> Certificate(const TBytes& der) {
    KVET::CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer);
    // Puts the buffer at its start, so that the certificate is read from the first byte.
    buffer->SetPosition(0);
    KVET::CComPtr<IX509Certificate> certificate;
    EXPECT_EQ(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    return certificate;
  }
  KVET::CComPtr<ISslBox> NewBox() {
    KVET::CComPtr<ISslBox> box;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&box)), S_OK);
    return box;
  }

  static std::unique_ptr<TBoxPki> s_pki;
  std::vector<std::unique_ptr<SecTest::TSslBoxDriver>> m_drivers;
  std::vector<std::unique_ptr<SecTest::TOpensslPeer>> m_peers;
};
std::unique_ptr<TBoxPki> SslBoxNssTest::s_pki;

class SslBoxNssVersionTest : public SslBoxNssTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslBoxNssVersionTest, DataThroughTheSslSocket) {
  const int port = Server(s_pki->serverPem, GetParam());
  TSocketUser user;
  {
    KVET::CComPtr<ISslSocket> socket;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_SslSocket, IID_ISslSocket, reinterpret_cast<void**>(&socket)), S_OK);
    socket->Init(nullptr, nullptr);
    socket->SetRemoteId(u"server.test", u"");
    socket->SetOwner(&user);
    KVET::CComPtr<IInputStream> input;
    KVET::CComPtr<IOutputStream> output;
    socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input));
    socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output));
    input->SetOwner(&user, nullptr);
    ASSERT_EQ(socket->Connect(u"127.0.0.1", port, nullptr, 0), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return user.established || !user.closed.empty(); }, 10000));
    ASSERT_EQ(user.established, 1) << m_peers.back()->Output();
    // openssl reverses line by line and keeps the newline at the end: "hello tls" comes back as
    // "slt olleh" followed by the newline, 10 bytes each way. Without the newline no reply would
    // come.
    const TBytes line = Text("hello tls\n");
    int32_t written = 0;
    ASSERT_EQ(output->Write(static_cast<int32_t>(line.size()), line.data(), &written), S_OK);
    EXPECT_EQ(written, static_cast<int32_t>(line.size()));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return user.received.size() >= line.size(); }, 10000));
    EXPECT_EQ(user.received, Text("slt olleh\n"));
    // The owners are cleared before Close, so closing is not reported to user.
    input->SetOwner(nullptr, nullptr);
    socket->SetOwner(nullptr);
    socket->Close();
  }
}

TEST_P(SslBoxNssVersionTest, ServerCertificateChecks) {
  struct SCase {
    const char* what;
    bool expired;
    std::u16string name;
    // 0 is S_OK and accepts; -1 is a negative HRESULT and refuses.
    int32_t control;  // 1: no control
    bool established;
    std::vector<SessionCloseReason> reasons;
  } cases[] = {
      {"verified", false, u"server.test", 1, true, {}},
      {"expired", true, u"server.test", 1, false, {SessionCloseReason_CertificateExpired}},
      {"expired, control accepts", true, u"server.test", 0, true, {}},
      {"wrong name", false, u"other.test", 1, false, {SessionCloseReason_Error}},
      {"verified, control refuses", false, u"server.test", -1, false, {SessionCloseReason_Error}},
  };
  for (const SCase& c : cases) {
    const int port = Server(c.expired ? s_pki->expiredPem : s_pki->serverPem, GetParam());
    // Lives for one round only, so the driver that may refer to it is shut down at the end of the
    // round. TearDown calls Shutdown on that same driver again, so a second call has to be
    // harmless.
    TControl control(c.control);
    auto& driver = Driver(c.control == 1 ? nullptr : &control);
    Handshake(driver, port, c.name);
    EXPECT_EQ(driver.established, c.established ? 1 : 0) << c.what;
    EXPECT_EQ(driver.reasons, c.reasons) << c.what;
    if (c.established) {
      EXPECT_EQ(driver.readyForData, 1) << c.what;
    }
    if (c.control != 1) {
      ASSERT_EQ(control.verdicts.size(), 1u) << c.what;
      // The control is asked once in both cases and gets the box's own finding, E_FAIL for the
      // expired certificate and S_OK for the good one. Its answer then decides, whichever way the
      // finding went.
      EXPECT_EQ(control.verdicts[0], c.expired ? E_FAIL : S_OK) << c.what;
      EXPECT_TRUE(control.sawCertificate);
    }
    driver.Shutdown();
  }
}

TEST_P(SslBoxNssVersionTest, PeerCloseWithUnreadDataIsToldAfterTheLastRead) {
  const int port = Server(s_pki->serverPem, GetParam());
  auto& driver = Driver();
  // Notices no longer trigger reads, so the reply stays unread until the test fetches it.
  driver.readOnNotice = false;
  Handshake(driver, port, u"server.test");
  ASSERT_EQ(driver.established, 1);
  int32_t written = 0;
  // The first line is answered with "cba"; the line CLOSE makes openssl s_server in reversing mode
  // end the connection. The reply and the close therefore arrive one behind the other.
  ASSERT_EQ(driver.Write(Text("abc\nCLOSE\n"), &written), S_OK);
  ASSERT_TRUE(m_peers.back()->WaitFor("CONNECTION CLOSED", 10000)) << m_peers.back()->Output();
  // Gives a close that was reported too early the chance to arrive before the check that there was
  // none.
  QuibDispatchMessages(-1);
  EXPECT_EQ(driver.inputClosed, 0) << "unread data comes first";
  TBytes got;
  uint8_t block[2];  // small reads leave plaintext inside NSS
  int32_t n = 0;
  // The predicate does the reading itself: the 4 bytes of the reply take two reads of 2, and each
  // later pass finds nothing until the close is reported.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    while (SUCCEEDED(driver.input->Read(sizeof block, block, &n)) && n > 0) got.insert(got.end(), block, block + n);
    return driver.inputClosed > 0;
  }, 10000));
  EXPECT_EQ(got, Text("cba\n"));
  EXPECT_EQ(driver.inputClosed, 1);
}

// The parameter doubles as openssl option and as test name; gtest allows only letters, digits and
// underscores there, which these values keep to.
INSTANTIATE_TEST_SUITE_P(Tls, SslBoxNssVersionTest, ::testing::Values("tls1_2", "tls1_3"),
                         [](const auto& info) { return std::string(info.param); });

class SslBoxNssServerTest : public SslBoxNssTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslBoxNssServerTest, RequiresAClientCertificate) {
  for (const bool withCertificate : {true, false}) {
    TServerSide server;
    server.user.Attach(NewBox());
    auto own = Certificate(s_pki->serverDer);
    // Init comes before Listen, since the first connection is attached to the box as soon as it is
    // accepted.
    ASSERT_EQ(server.user.box->Init(SslBoxMode_Server, own, ZOLT::TSslBoxNss::kRequireClientCertificate, nullptr),
              S_OK);
    const int port = server.Listen();
    ASSERT_NE(port, 0);
    m_peers.push_back(std::make_unique<SecTest::TOpensslPeer>());
    std::vector<std::string> arguments = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                          "-" + std::string(GetParam()), "-quiet"};
    if (withCertificate) {
      arguments.insert(arguments.end(), {"-cert", s_pki->clientPem, "-key", s_pki->pki.KeyPath()});
    }
    ASSERT_TRUE(m_peers.back()->Start(arguments));
    // Written without waiting for the handshake. In TLS 1.3 a client can finish its side and send
    // data before the server has judged its certificate, so the refused round also checks that
    // none of this reaches the user.
    m_peers.back()->Write("ping\n");
    // Ends with the 5 bytes of "ping" and its newline, or with a reason for closing. The outcome
    // is judged on the server's side, where the client certificate is required.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      return !server.user.reasons.empty() || server.user.received.size() >= 5;
    }, 10000)) << m_peers.back()->Output();
    EXPECT_EQ(server.attachResult, S_OK);
    if (withCertificate) {
      EXPECT_EQ(server.user.established, 1);
      EXPECT_EQ(server.user.received, Text("ping\n"));
      EXPECT_TRUE(server.user.reasons.empty());
    } else {
      EXPECT_EQ(server.user.established, 0) << "refused without a client certificate";
      EXPECT_EQ(server.user.reasons.size(), 1u);
      EXPECT_TRUE(server.user.received.empty());
    }
    m_peers.back()->Stop();
    server.Shutdown();
    own.Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Tls, SslBoxNssServerTest, ::testing::Values("tls1_2", "tls1_3"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SslBoxNssTest, HandshakeAndDataInOneBytePieces) {
  SecTest::TBoxUser client, server;
  // This box gets no Init call, yet has to be able to start the handshake as a client.
  client.Attach(NewBox());
  server.Attach(NewBox());
  {
    // The block drops the test's reference to the certificate before the handshake, so the box has
    // to hold on to whatever it needs of it.
    auto own = Certificate(s_pki->serverDer);
    ASSERT_EQ(server.box->Init(SslBoxMode_Server, own, 0, nullptr), S_OK);
  }
  // With pieces of one byte, every TLS record arrives in fragments, and the boxes have to resume
  // in the middle of headers and bodies.
  SecTest::TBoxPipe pipe(1);
  ASSERT_EQ(pipe.Attach(client.box, server.box), S_OK);
  ASSERT_EQ(client.box->StartHandshake(u"server.test", u"", nullptr), S_OK);
  ASSERT_TRUE(pipe.Pump([&] { return client.established && server.established; }));
  EXPECT_TRUE(client.reasons.empty());
  EXPECT_TRUE(server.reasons.empty());
  EXPECT_EQ(client.box->StartHandshake(u"server.test", u"", nullptr), E_UNEXPECTED) << "already established";

  const TBytes request = Text("one byte at a time"), reply = Text("and back");
  int32_t written = 0;
  ASSERT_EQ(client.output->Write(static_cast<int32_t>(request.size()), request.data(), &written), S_OK);
  // The box takes the whole plaintext at once, although the pipe below moves it in single bytes.
  EXPECT_EQ(written, static_cast<int32_t>(request.size()));
  ASSERT_TRUE(pipe.Pump([&] { return server.received.size() == request.size(); }));
  ASSERT_EQ(server.output->Write(static_cast<int32_t>(reply.size()), reply.data(), &written), S_OK);
  ASSERT_TRUE(pipe.Pump([&] { return client.received.size() == reply.size(); }));
  EXPECT_EQ(server.received, request);
  EXPECT_EQ(client.received, reply);
  QuibDispatchMessages(-1);
  client.Detach();
  server.Detach();
}

TEST_F(SslBoxNssTest, RefusesServersBelowTls12) {
  // Recent OpenSSL allows TLS 1.1 only at security level 0. Without that cipher setting the server
  // could refuse by itself, and the test would say nothing about the box.
  m_peers.push_back(std::make_unique<SecTest::TOpensslPeer>());
  const int port = m_peers.back()->StartServer({"-cert", s_pki->serverPem, "-key", s_pki->pki.KeyPath(), "-tls1_1",
                                                "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_NE(port, 0) << m_peers.back()->Output();
  auto& driver = Driver();
  Handshake(driver, port, u"server.test");
  EXPECT_EQ(driver.established, 0);
  EXPECT_EQ(driver.reasons, std::vector<SessionCloseReason>{SessionCloseReason_Error});
}

TEST_F(SslBoxNssTest, LowerCloseBeforeTheLastReadWaitsForIt) {
  SecTest::TBoxUser client, server;
  client.Attach(NewBox());
  server.Attach(NewBox());
  {
    auto own = Certificate(s_pki->serverDer);
    ASSERT_EQ(server.box->Init(SslBoxMode_Server, own, 0, nullptr), S_OK);
  }
  SecTest::TBoxPipe pipe;
  ASSERT_EQ(pipe.Attach(client.box, server.box), S_OK);
  ASSERT_EQ(client.box->StartHandshake(u"server.test", u"", nullptr), S_OK);
  ASSERT_TRUE(pipe.Pump([&] { return client.established && server.established; }));
  client.readOnNotice = false;
  // The handshake may already have caused notices, so the test waits for the count to rise above
  // this value and not for a fixed number.
  const int notices = client.dataNotices;
  const TBytes last = Text("last words");
  int32_t written = 0;
  ASSERT_EQ(server.output->Write(static_cast<int32_t>(last.size()), last.data(), &written), S_OK);
  ASSERT_TRUE(pipe.Pump([&] { return client.dataNotices > notices; }));
  pipe.toClient.Close();  // the lower input ends while the plaintext is unread
  QuibDispatchMessages(-1);
  EXPECT_EQ(client.inputClosed, 0);
  client.readOnNotice = true;
  // The data was announced before reading was switched back on, so the test repeats the notice by
  // hand to start the read.
  client.OnDataAvailable(client.input, nullptr);
  EXPECT_EQ(client.received, last);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return client.inputClosed == 1; }));
  EXPECT_TRUE(client.reasons.empty()) << "only the input owner hears of this close";
  client.Detach();
  server.Detach();
}

TEST_F(SslBoxNssTest, ClosedBoxRunsANewSessionWhenAttachedAgain) {
  // One client box serves both rounds, while server and pipe are new each time. Its counters run
  // on, so it must show 1 session after the first round and 2 after the second.
  SecTest::TBoxUser client;
  client.Attach(NewBox());
  for (int round = 0; round < 2; ++round) {
    SecTest::TBoxUser server;
    server.Attach(NewBox());
    {
      auto own = Certificate(s_pki->serverDer);
      ASSERT_EQ(server.box->Init(SslBoxMode_Server, own, 0, nullptr), S_OK);
    }
    SecTest::TBoxPipe pipe;
    ASSERT_EQ(pipe.Attach(client.box, server.box), S_OK) << "round " << round;
    ASSERT_EQ(client.box->StartHandshake(u"server.test", u"", nullptr), S_OK);
    ASSERT_TRUE(pipe.Pump([&] { return client.established == round + 1 && server.established == 1; }))
        << "round " << round;
    // Here no plaintext is waiting, so the end of the lower input is reported as the end of the
    // session.
    pipe.toClient.Close();
    QuibDispatchMessages(-1);
    EXPECT_EQ(client.reasons.size(), static_cast<size_t>(round + 1)) << "each session ends once";
    // Close makes the box ready for the next AttachStreams, which an attached box refuses, and it
    // happens before this round's pipe goes out of scope.
    EXPECT_EQ(client.box->Close(), S_OK);
    server.Detach();
  }
  client.Detach();
}

TEST_F(SslBoxNssTest, ModesAndAttachmentErrors) {
  // Declared outside the blocks so that they outlive the boxes attached to them, and still exist
  // when the remaining messages are dispatched at the end.
  SecTest::TPipeHalf a(1 << 20), b(1 << 20);
  {
    auto box = NewBox();
    auto own = Certificate(s_pki->serverDer);
    ASSERT_EQ(box->Init(SslBoxMode_Server, own, 0, nullptr), S_OK);
    // Starts with the other value, so the check below passes only if GetMode really writes the
    // result.
    SslBoxMode mode = SslBoxMode_Client;
    EXPECT_EQ(box->GetMode(&mode), S_OK);
    EXPECT_EQ(mode, SslBoxMode_Server);
    EXPECT_EQ(box->GetMode(nullptr), E_POINTER);
    EXPECT_EQ(box->AttachStreams(nullptr, &b), E_POINTER);
    ASSERT_EQ(box->AttachStreams(&a, &b), S_OK);
    EXPECT_EQ(box->AttachStreams(&a, &b), E_UNEXPECTED) << "attached once";
    EXPECT_EQ(box->StartHandshake(u"server.test", u"", nullptr), E_UNEXPECTED) << "a server does not start";
    EXPECT_EQ(box->Close(), S_OK);
    EXPECT_EQ(box->AttachStreams(&a, &b), S_OK) << "attached again after Close";
    EXPECT_EQ(box->Close(), S_OK);
  }
  {
    // The root's certificate has no private key in the store.
    auto box = NewBox();
    auto keyless = Certificate(s_pki->rootDer);
    // Init accepts the certificate without looking for its key; the missing key shows only when
    // the streams are attached.
    ASSERT_EQ(box->Init(SslBoxMode_Server, keyless, 0, nullptr), S_OK);
    EXPECT_EQ(box->AttachStreams(&a, &b), E_FAIL);
  }
  {
    auto client = NewBox();
    ASSERT_EQ(client->Init(SslBoxMode_Client, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(client->StartHandshake(u"server.test", u"", nullptr), E_UNEXPECTED) << "not attached";
  }
  QuibDispatchMessages(-1);
}

TEST_F(SslBoxNssTest, UnservedLayerCallsFailWithInvalidMethod) {
  const PRIOMethods& methods = ZOLT::TSslBoxNss::kIoMethods;
  char byte = 0;
  // The error is reset before each call, so the code read afterwards must come from that call and
  // not from an earlier one.
  ZOLT::PR_SetError(0, 0);
  // The calls pass a null descriptor, so these entries of the table must answer without looking at
  // it.
  EXPECT_EQ(methods.read(nullptr, &byte, 1), -1);
  EXPECT_EQ(ZOLT::PR_GetError(), PR_INVALID_METHOD_ERROR);
  ZOLT::PR_SetError(0, 0);
  EXPECT_EQ(methods.accept(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ZOLT::PR_GetError(), PR_INVALID_METHOD_ERROR);
  PRSocketOptionData option{};
  // Nonblocking is the option that gets an answer, and it must be reported as on; NoDelay stands
  // for an option that is refused.
  option.option = PR_SockOpt_Nonblocking;
  ASSERT_EQ(methods.getsocketoption(nullptr, &option), PR_SUCCESS);
  EXPECT_EQ(option.value.non_blocking, PR_TRUE);
  option.option = PR_SockOpt_NoDelay;
  EXPECT_EQ(methods.getsocketoption(nullptr, &option), PR_FAILURE);
  EXPECT_EQ(methods.file_type, PR_DESC_SOCKET_TCP);
}

TEST_F(SslBoxNssTest, RefusedUntilTheEngineStarts) {
  // SetUp has already started the engine, so it is stopped again before a box is asked for.
  StopEngine();
  KVET::CComPtr<ISslBox> box;
  EXPECT_NE(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&box)), S_OK);
  EXPECT_EQ(box, nullptr);
}

}  // namespace
