// The HTTP tunnel with the real HTTP client against the loopback tunnel server: a
// stream relayed to an echo peer, the server's scripted failures, a hello naming
// another server, and tinyproxy as the HTTP proxy in front (with and without
// credentials).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interfaces/net_tunnel.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/proxy_hops.h"
#include "tests/support/tunnel_server.h"

namespace TunnelTest {
namespace {

using NetTest::TLoopbackPeer;
using NetTest::TSocketRecorder;
using ProxyTest::TDaemonSet;

// Drives a tunnel client through a loopback tunnel server to an echo peer and judges the outcome
// from two sides: the events and closedStatus of m_owner, and the request log of the server. The
// fixture gives each test a fresh server and tunnel, while g_daemons is shared by the whole suite.
// A test first scripts the server or sets a proxy, then calls ConnectEcho, then Echo or Closed.
// That order matters, because a failure of the hello or a proxy has to be in place before the
// stream connects. A closedStatus of -1 means the stream has not closed.
TDaemonSet* g_daemons = nullptr;

class TunnelServerTest : public NetTest::TSocketFixture {
 public:
  static void SetUpTestSuite() { g_daemons = new TDaemonSet; }
  static void TearDownTestSuite() {
    delete g_daemons;
    g_daemons = nullptr;
  }

 protected:
  void SetUp() override {
    TSocketFixture::SetUp();
    m_server = std::make_unique<TTunnelServer>();
    m_server->SetMonitorWait(500);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IHttpTunnelInternal,
                                       reinterpret_cast<void**>(&m_tunnel)),
              S_OK);
    // The server has to exist by now, since the tunnel is told its port here. Tests can still
    // script the hello after this call, because it is sent only once a stream connects.
    ASSERT_EQ(m_tunnel->Init(u"127.0.0.1", m_server->Port(), nullptr, nullptr, u"Tester/1.0", 0),
              S_OK);
  }
  // Takes the client side down before the servers: the socket is closed and detached from its
  // recorder, then the tunnel is released and pending messages are dispatched. m_socket is null
  // when a test never connected or has already released it.
  void TearDown() override {
    if (m_socket) {
      m_socket->Close();
      m_owner.Detach(m_socket);
      m_socket.Release();
    }
    m_tunnel.Release();
    QuibDispatchMessages(-1);
    m_server->Stop();
    m_echo.Stop();
    // Gives the socket thread time to end before the base fixture is torn down, as it may still be
    // running after the last release.
    QuibTest::RunUntil([] { return !ZOLT::TSocket::SocketThreadRunning(); }, 5000);
    TSocketFixture::TearDown();
  }

  // A tunnel stream to the echo peer; true once it is connected.
  bool ConnectEcho() {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns bool. The null check below does the early exit instead.
    EXPECT_EQ(m_tunnel->CreateSocket(&m_socket), S_OK);
    if (!m_socket) return false;
    m_owner.Attach(m_socket);
    EXPECT_EQ(m_socket->Connect(u"127.0.0.1", m_echo.Port(), nullptr, 0), S_OK);
    // The wait ends at the first event of whatever kind, so a refused stream does not use up the
    // full 10000. Saw then tells an established stream from a failed one.
    return QuibTest::RunUntil([&] { return !m_owner.events.empty(); }, 10000) &&
           m_owner.Saw("established");
  }
  // Writes text and waits until it has come back.
  std::string Echo(const std::string& text) {
    NetTest::OutputPtr output(m_socket.Get());
    int32_t written = 0;
    EXPECT_EQ(output->Write(static_cast<int32_t>(text.size()),
                            reinterpret_cast<const uint8_t*>(text.data()), &written),
              S_OK);
    std::string got;
    // Replies can arrive in pieces, so got is filled across polls until it is as long as text. A
    // closed stream ends the wait early; the caller then gets what has arrived, and its comparison
    // with the sent text fails.
    QuibTest::RunUntil([&] {
      NetTest::Drain(m_socket.Get(), &got);
      return got.size() >= text.size() || m_owner.closedStatus >= 0;
    }, 10000);
    return got;
  }
  bool Closed() {
    return QuibTest::RunUntil([&] { return m_owner.closedStatus >= 0; }, 10000);
  }

  TLoopbackPeer m_echo{TLoopbackPeer::Echo()};
  std::unique_ptr<TTunnelServer> m_server;
  KVET::CComPtr<IHttpTunnelInternal> m_tunnel;
  KVET::CComPtr<ISocket> m_socket;
  TSocketRecorder m_owner;
};

TEST_F(TunnelServerTest, AStreamIsRelayedBothWays) {
  ASSERT_TRUE(ConnectEcho()) << m_owner.closedStatus;
  std::string big(3000, '\0');
  // The period 251 does not divide 512, so neighbouring pieces start with different values: piece
  // 0 with 0, piece 1 with 512 % 251 = 10, the last with 2560 % 251 = 50. Swapped, lost or doubled
  // pieces therefore show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(Echo("ping"), "ping");
  EXPECT_EQ(Echo(big), big);
  EXPECT_EQ(m_server->SequenceFaults(), 0) << "sid and seq of every data request";
  EXPECT_EQ(m_server->Sessions(), 1);
  int data = 0;
  for (const STunnelRequest& r : m_server->Requests()) {
    if (r.target.rfind("/data", 0) == 0) ++data;
  }
  // 3000 bytes make five full pieces (2560 bytes) and one of 440, so six requests; with the
  // connect and the ping that is eight.
  EXPECT_EQ(data, 1 + 1 + 6) << "connect, ping, 3000 bytes in pieces of 512";
  EXPECT_EQ(m_owner.closedStatus, -1);
}

// Scripted failures: the tunnel goes on (the echo still answers) or the stream hears the
// status.
struct SServerCase {
  const char* name;
  std::function<void(TTunnelServer&)> script;
  bool beforeConnect;  // scripted before the stream connects (else once it stands)
  int closed;          // -1: the stream still echoes
};

class TunnelServerFailureTest : public TunnelServerTest,
                                public ::testing::WithParamInterface<SServerCase> {};

TEST_P(TunnelServerFailureTest, EndsOrGoesOn) {
  const SServerCase& c = GetParam();
  // The hello goes out while the stream connects, so its failure has to be scripted first.
  if (c.beforeConnect) c.script(*m_server);
  const bool connected = ConnectEcho();
  if (!c.beforeConnect) {
    ASSERT_TRUE(connected);
    // Scripted only now so that the failure meets a standing stream. The connect itself uses a
    // data request, which would otherwise take the 504 meant for later traffic.
    c.script(*m_server);
  }
  if (c.closed < 0) {
    ASSERT_TRUE(connected) << m_owner.closedStatus;
    EXPECT_EQ(Echo("after"), "after");
    // The second round trip shows that the stream keeps working after the one that followed the
    // failure.
    EXPECT_EQ(Echo("again"), "again");
    EXPECT_EQ(m_owner.closedStatus, -1);
  } else {
    // Gives a scripted data failure a request to hit. The reply is ignored, since the stream may
    // close before the echo returns.
    if (connected) Echo("x");
    ASSERT_TRUE(Closed());
    EXPECT_EQ(m_owner.closedStatus, c.closed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TunnelServerFailureTest,
    ::testing::Values(
        SServerCase{"Monitor500", [](TTunnelServer& s) { s.FailNext("/monitor", 500, 2); }, false, -1},
        SServerCase{"Monitor502", [](TTunnelServer& s) { s.FailNext("/monitor", 502); }, false, -1},
        SServerCase{"Monitor504", [](TTunnelServer& s) { s.FailNext("/monitor", 504); }, false, -1},
        SServerCase{"Data504", [](TTunnelServer& s) { s.FailNext("/data", 504); }, false,
                    SocketStatus_TunnelClosed},
        SServerCase{"Hello407", [](TTunnelServer& s) { s.FailNext("/hello", 407); }, true,
                    SocketStatus_ProxyAuthError},
        SServerCase{"Hello500", [](TTunnelServer& s) { s.FailNext("/hello", 500); }, true,
                    SocketStatus_TunnelClosed},
        SServerCase{"MalformedBody", [](TTunnelServer& s) { s.MalformNextMonitor(); }, false,
                    SocketStatus_TunnelClosed}),
    [](const ::testing::TestParamInfo<SServerCase>& info) { return std::string(info.param.name); });

TEST_F(TunnelServerTest, ADroppedFirstDataRequestIsSentAgainWithConnectionClose) {
  m_server->DropFirstData();
  ASSERT_TRUE(ConnectEcho()) << m_owner.closedStatus;
  EXPECT_EQ(Echo("ping"), "ping");
  std::vector<std::string> data;
  for (const STunnelRequest& r : m_server->Requests()) {
    if (r.target.rfind("/data", 0) == 0) data.push_back(r.connection);
  }
  // The connect frame, its repeat and the ping make at least three data requests.
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data[0], "keep-alive");
  EXPECT_EQ(data[1], "close") << "the same frame again";
  EXPECT_EQ(data[2], "close") << "keep-alive stays off";
  EXPECT_EQ(m_server->SequenceFaults(), 0);
}

TEST_F(TunnelServerTest, AHelloNamingAnotherServerMovesTheSession) {
  TTunnelServer other;
  other.SetMonitorWait(500);
  m_server->RedirectHello("127.0.0.1", other.Port(), &other);
  ASSERT_TRUE(ConnectEcho()) << m_owner.closedStatus;
  EXPECT_EQ(Echo("moved"), "moved");
  // The first server may see the hello and nothing after it; the session's other traffic belongs
  // to the second one.
  for (const STunnelRequest& r : m_server->Requests()) EXPECT_EQ(r.target, "/hello");
  EXPECT_GT(other.Requests().size(), 2u);
  EXPECT_EQ(other.SequenceFaults(), 0);
  // other is a local and goes away before TearDown runs, so the client is shut down here first.
  // TearDown then finds m_socket null and skips it.
  m_socket->Close();
  m_owner.Detach(m_socket);
  m_socket.Release();
  m_tunnel.Release();
  QuibDispatchMessages(-1);
  other.Stop();
}

// tinyproxy in front of the tunnel (the generic hop): with its credentials the stream
// works. Without them the proxy's 407 ends the tunnel with ProxyAuthError, so that the
// host can ask for the proxy's password. Wrong ones tinyproxy refuses with 401, which
// ends the tunnel with TunnelClosed (a 401 may as well come from the tunnel server).
struct SProxyCase {
  const char* name;
  const char* user;
  const char* password;
  int closed;
};

class TunnelProxyTest : public TunnelServerTest, public ::testing::WithParamInterface<SProxyCase> {};

TEST_P(TunnelProxyTest, ThroughTinyproxy) {
  const SProxyCase& c = GetParam();
  std::string why;
  bool skip = false;
  // No daemon with skip set means the test cannot run here and is skipped; without skip it is a
  // failure. Both carry the reason in why.
  ProxyTest::TProxyDaemon* proxy = g_daemons->Tinyproxy(&why, &skip);
  if (!proxy) {
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
  KVET::CComPtr<IGenericProxy> hop;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IGenericProxy,
                                     reinterpret_cast<void**>(&hop)),
            S_OK);
  ASSERT_EQ(hop->Init(u"127.0.0.1", proxy->Port()), S_OK);
  // A null user leaves the hop without credentials, and the password is then not read.
  if (c.user) {
    hop->SetUsername(ProxyTest::Wide(c.user).c_str());
    hop->SetPassword(ProxyTest::Wide(c.password).c_str());
  }
  ASSERT_EQ(m_tunnel->SetProxy(hop), S_OK);
  const bool connected = ConnectEcho();
  if (c.closed < 0) {
    ASSERT_TRUE(connected) << m_owner.closedStatus << proxy->Log();
    EXPECT_EQ(Echo("proxied"), "proxied");
    EXPECT_EQ(m_server->SequenceFaults(), 0);
  } else {
    ASSERT_TRUE(Closed());
    EXPECT_EQ(m_owner.closedStatus, c.closed);
    // Shows that the refusal came from the proxy, as no session was opened at the tunnel server.
    EXPECT_EQ(m_server->Sessions(), 0) << "the proxy let nothing through";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, TunnelProxyTest,
    ::testing::Values(SProxyCase{"Right", TDaemonSet::kHttpUser, TDaemonSet::kHttpPassword, -1},
                      SProxyCase{"None", nullptr, nullptr, SocketStatus_ProxyAuthError},
                      SProxyCase{"Wrong", TDaemonSet::kHttpUser, "not-it", SocketStatus_TunnelClosed}),
    [](const ::testing::TestParamInfo<SProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TunnelTest
