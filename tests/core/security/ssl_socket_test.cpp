// The SSL socket over the built-in engine against the scripted SSL 3.0 server, and its
// status table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/security/ssl_socket.h"
#include "core/security/trusted_roots.h"
#include "interfaces/net_proxy.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/stub_hops.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ssl3_server.h"
#include "tests/support/test_pki.h"

using SecTest::SSsl3Script;
using SecTest::TBytes;

namespace {

// A socket owner and stream reader that records what the SSL socket reports.
class TOwner : public ISocketOwner, public IInputStreamOwner, public IServerSocketOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketOwner, static_cast<ISocketOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IServerSocketOwner, static_cast<IServerSocketOwner*>(this)})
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
    // Reads until the stream gives nothing more, so data larger than one 1024-byte block is
    // collected in a single notice. A failed Read ends the loop too.
    while (SUCCEEDED(stream->Read(sizeof block, block, &got)) && got > 0) {
      received.insert(received.end(), block, block + got);
    }
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  // Only counts the notice. The test calls Accept itself, so that it can check the arguments and
  // results.
  HRESULT OnConnectionReceived(IServerSocket*) override {
    ++incoming;
    return S_OK;
  }
  int established = 0;
  int incoming = 0;
  std::vector<SocketStatus> closed;
  TBytes received;
};

using TPlainHop = ZoltTest::TPlainSocketHop;

// The sockets share one owner, so its counters add up over a test. Connect waits on those
// counters, and a test that connects more than once must reset them first.
class SslSocketTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
    ASSERT_TRUE(m_pki.Start()) << m_pki.Tool().Log();
    m_certificate = m_pki.Issue("/CN=localhost");
    ASSERT_FALSE(m_certificate.empty());
    const TBytes root = m_pki.Root();
    ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
    ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
    m_server = std::make_unique<SecTest::TSsl3Server>(m_pki.KeyPath());
  }
  void TearDown() override {
    for (auto& socket : m_sockets) {
      // The owner is detached before Close, so that nothing is reported to it during teardown.
      socket->SetOwner(static_cast<ISocketOwner*>(nullptr));
      socket->Close();
    }
    // Releasing the sockets has to come before the reference checks below, since they hold the
    // hop.
    m_sockets.clear();
    if (m_server) m_server->Stop();
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_owner.refs, 0);
    EXPECT_EQ(m_hop.refs, 0);
    ZOLT::BuiltinTrustClear();
    TCoreFixture::TearDown();
  }

  SSsl3Script Script() {
    SSsl3Script script;
    // Only the leaf is sent; the client completes the chain with the root that SetUp added to the
    // trusted ones.
    script.chain = {m_certificate};
    return script;
  }

  // Returns a plain pointer whose reference is held by m_sockets, so it is valid until TearDown
  // and must not be released by the caller. It is null if the object could not be created.
  ISslSocket* NewSocket(IProxyDescriptor* hop = nullptr, const char16_t* name = u"localhost") {
    KVET::CComPtr<ISslSocket> socket;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_SslSocket, IID_ISslSocket, reinterpret_cast<void**>(&socket)),
              S_OK);
    if (!socket) return nullptr;
    EXPECT_EQ(socket->Init(nullptr, hop), S_OK);
    EXPECT_EQ(socket->SetRemoteId(name, nullptr), S_OK);
    socket->SetOwner(&m_owner);
    m_sockets.push_back(socket);
    return socket;
  }

  // Connects and runs until the owner hears the outcome.
  void Connect(ISslSocket* socket, const SSsl3Script& script) {
    m_server->SetScript(script);
    ASSERT_EQ(socket->Connect(u"127.0.0.1", m_server->Port(), nullptr, 0x20), S_OK);
    // Returns at once if the owner still holds an outcome from an earlier connection.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_owner.established || !m_owner.closed.empty(); }));
  }

  SecTest::TTestPki m_pki;
  TBytes m_certificate;
  std::unique_ptr<SecTest::TSsl3Server> m_server;
  TPlainHop m_hop;  // outlives the sockets, which hold it
  std::vector<KVET::CComPtr<ISslSocket>> m_sockets;
  TOwner m_owner;
};


// The mapping is a static function, so this test needs neither the fixture nor the openssl
// command.
TEST(SslSocketStatusTest, SecurityReasonsToSocketStatuses) {
  // Several reasons share a status: the four certificate reasons give 22, and both
  // HandshakeFailure and NoCertificate give 21. The last row passes the bare value 7, which must
  // give the same 1 as a general error.
  const std::pair<SessionCloseReason, int> table[] = {
      {SessionCloseReason_OK, 0},
      {SessionCloseReason_Error, 1},
      {SessionCloseReason_UnexpectedMessage, 18},
      {SessionCloseReason_BadRecordMac, 19},
      {SessionCloseReason_HandshakeFailure, 21},
      {SessionCloseReason_NoCertificate, 21},
      {SessionCloseReason_CertificateInvalid, 22},
      {SessionCloseReason_CertificateRevoked, 22},
      {SessionCloseReason_CertificateExpired, 22},
      {SessionCloseReason_CertificateUnknown, 22},
      {SessionCloseReason_UnexpectedClose, 6},
      {static_cast<SessionCloseReason>(7), 1},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ZOLT::TSslSocket::SocketErrorFromSecurityError(row.first), row.second) << row.first;
  }
}

TEST_F(SslSocketTest, ConnectsThroughTheHopAndCarriesPlaintext) {
  TPlainHop& hop = m_hop;
  ISslSocket* socket = NewSocket(&hop);
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  ASSERT_EQ(socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input)), S_OK);
  ASSERT_EQ(socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output)), S_OK);
  // The stream has an owner of its own, apart from the socket's. Without this call the reply would
  // never reach m_owner.received.
  input->SetOwner(&m_owner, nullptr);
  SSsl3Script script = Script();
  // The server holds its reply until five bytes have arrived, so receiving "world" also proves
  // that "hello" got through.
  script.expectBytes = 5;
  script.sendAfter = {'w', 'o', 'r', 'l', 'd'};
  Connect(socket, script);
  ASSERT_EQ(m_owner.established, 1);
  // The hop was asked for exactly one plain socket, so the connection did go through it.
  EXPECT_EQ(hop.made, 1);
  EXPECT_EQ(socket->Connect(u"127.0.0.1", m_server->Port(), nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(socket->SetNoDelay(true), E_NOTIMPL);
  EXPECT_EQ(socket->SetNoDelay(false), E_NOTIMPL);
  int32_t port = 0;
  // The address may be left out with a null pointer when only the port is wanted.
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, &port), S_OK);
  EXPECT_EQ(port, m_server->Port());
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  int32_t written = 0;
  ASSERT_EQ(output->Write(5, hello, &written), S_OK);
  EXPECT_EQ(written, 5);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_owner.received.size() == 5; }));
  EXPECT_EQ(m_owner.received, (TBytes{'w', 'o', 'r', 'l', 'd'}));
  input->SetOwner(nullptr, nullptr);
  EXPECT_EQ(socket->Close(), S_OK);
  ASSERT_TRUE(m_server->WaitEnded(1));
  // The server saw the plaintext after decryption, so the bytes survived the trip in this
  // direction too.
  EXPECT_EQ(m_server->Outcomes()[0].appData, (TBytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, &port), E_UNEXPECTED);
  EXPECT_EQ(m_owner.closed.size(), 0u) << "Close reports nothing";
}

TEST_F(SslSocketTest, StatusesOfFailedHandshakesAndCloses) {
  const TBytes expired = m_pki.Issue("/CN=localhost", "20200101000000Z", "20210101000000Z");
  struct SCase {
    const char* what;
    const char16_t* name;
    std::function<void(SSsl3Script&)> change;
    // Separates failed handshakes (0) from sessions that come up and are closed afterwards (1).
    int established;
    SocketStatus status;
  } cases[] = {
      {"expired certificate", u"localhost", [&](SSsl3Script& s) { s.chain = {expired}; }, 0,
       static_cast<SocketStatus>(22)},
      // An empty certificate name checks the connect host, 127.0.0.1.
      {"connect host as the name", u"", [](SSsl3Script&) {}, 0, SocketStatus_SslHandshakeFailure},
      {"second ServerHello", u"localhost", [](SSsl3Script& s) { s.fault = SSsl3Script::kSecondServerHello; },
       0, SocketStatus_SslUnexpectedMessage},
      {"peer closes without close_notify", u"localhost", [](SSsl3Script& s) { s.closeWithoutNotify = true; },
       1, SocketStatus_HostClosed},
  };
  for (const auto& c : cases) {
    // Both fields are reset because the owner is shared; a leftover status would end the wait in
    // Connect before the new connection has an outcome.
    m_owner.established = 0;
    m_owner.closed.clear();
    SSsl3Script script = Script();
    c.change(script);
    ISslSocket* socket = NewSocket(nullptr, c.name);
    Connect(socket, script);
    // For these cases Connect has returned on the established notice, so the close still has to be
    // waited for.
    if (c.established) {
      ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_owner.closed.empty(); })) << c.what;
    }
    EXPECT_EQ(m_owner.established, c.established) << c.what;
    ASSERT_FALSE(m_owner.closed.empty()) << c.what;
    // The first status is compared, as it is the one that tells why the connection ended.
    EXPECT_EQ(m_owner.closed.front(), c.status) << c.what;
    socket->Close();
  }
}

TEST_F(SslSocketTest, ListensAndAcceptsIntoSslSockets) {
  ISslSocket* withHop = NewSocket(&m_hop);
  KVET::CComPtr<IServerSocket> refused;
  ASSERT_EQ(withHop->QueryInterface(IID_IServerSocket, reinterpret_cast<void**>(&refused)), S_OK);
  // A socket that was given a hop can connect out but refuses to listen.
  EXPECT_EQ(refused->Listen(0, nullptr), E_UNEXPECTED);

  ISslSocket* socket = NewSocket();
  KVET::CComPtr<IServerSocket> listener;
  ASSERT_EQ(socket->QueryInterface(IID_IServerSocket, reinterpret_cast<void**>(&listener)), S_OK);
  ISocket* none = nullptr;
  // Accept is refused while the socket is not yet listening, whatever pointers it is given.
  EXPECT_EQ(listener->Accept(&none, nullptr, nullptr), E_UNEXPECTED);
  listener->SetOwner(&m_owner);
  // Port 0 lets the system choose a free port, so GetLocalAddress below is needed to learn where
  // to connect.
  ASSERT_EQ(listener->Listen(0, u"127.0.0.1"), S_OK);
  EXPECT_EQ(listener->Accept(nullptr, nullptr, nullptr), E_POINTER);
  int32_t port = 0;
  ASSERT_EQ(listener->GetLocalAddress(nullptr, &port), S_OK);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = NetTest::LoopbackAddress(port);
  // The system completes this connect from the listen queue, so it returns before Accept is called
  // and does not block the thread that must run the messages.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_owner.incoming == 1; }));
  KVET::CComPtr<ISocket> accepted;
  int32_t peerPort = 0;
  ASSERT_EQ(listener->Accept(&accepted, nullptr, &peerPort), S_OK);
  ASSERT_TRUE(accepted);
  EXPECT_NE(peerPort, 0);
  KVET::CComPtr<ISslSocket> acceptedSsl;
  // The accepted socket must itself be an SSL socket. The client is a plain one that sends
  // nothing, so no handshake is tested here.
  EXPECT_EQ(accepted->QueryInterface(IID_ISslSocket, reinterpret_cast<void**>(&acceptedSsl)), S_OK);
  int32_t remotePort = 0;
  EXPECT_EQ(accepted->GetRemoteAddress(nullptr, &remotePort), S_OK);
  EXPECT_EQ(remotePort, peerPort);
  // The accepted socket is not in m_sockets, so TearDown would not close it.
  accepted->Close();
  close(client);
}

}  // namespace
