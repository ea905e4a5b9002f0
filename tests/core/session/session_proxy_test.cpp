// A whole sign-on (challenge login, then the main connection's start-up to online)
// through each kind of hop set with ISession::SetProxy, against real proxies on
// loopback: dante for SOCKS4 and SOCKS5, tinyproxy for HTTPS CONNECT, and the chain of
// the two. Both connections must pass through the proxy: its log names the login and
// the main server's ports (in a chain, each hop's log names the next hop). Through the
// HTTP tunnel (the loopback tunnel server, alone or behind tinyproxy as the HTTP proxy)
// both connections are streams of the tunnel. A proxy that cannot run skips its case
// with a message.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "tests/core/session/signon_fixture.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/proxy_hops.h"
#include "tests/support/tunnel_server.h"

namespace {

using ProxyTest::DescriptorPtr;
using ProxyTest::TDaemonSet;
using ProxyTest::TProxyDaemon;
using ProxyTest::Wide;

using SessionTest::kAccount16;
using SessionTest::kPassword16;

TDaemonSet* g_daemons = nullptr;
TunnelTest::TTunnelServer* g_tunnel = nullptr;

// What a case needs of the daemons it uses: the reason and whether it skips (the daemon
// cannot run here) or fails (it could not start).
struct SNeed {
  std::string why;
  bool skip = false;
};

// The hop chain for a case and its daemons in chain order; false when one is missing.
using THopMaker = std::function<bool(DescriptorPtr&, std::vector<TProxyDaemon*>*, SNeed*)>;

struct SHopCase {
  const char* name;
  THopMaker make;
  bool tunnel = false;  // the last hop is the HTTP tunnel, the daemons are in front of it
};

void PrintTo(const SHopCase& c, std::ostream* os) { *os << c.name; }

bool Socks4(DescriptorPtr& hop, std::vector<TProxyDaemon*>* logs, SNeed* need) {
  TProxyDaemon* dante = g_daemons->Dante(&need->why, &need->skip);
  if (!dante) return false;
  hop = ProxyTest::Socks4Hop(dante->Port(), u"tester");
  logs->push_back(dante);
  return true;
}

// With the password method when the account is there, else without authentication.
bool Socks5(DescriptorPtr& hop, std::vector<TProxyDaemon*>* logs, SNeed* need) {
  std::string user, password;
  TProxyDaemon* dante = ProxyTest::SocksAccount(&user, &password)
                            ? g_daemons->DanteWithPassword(&need->why, &need->skip)
                            : g_daemons->Dante(&need->why, &need->skip);
  if (!dante) return false;
  hop = ProxyTest::Socks5Hop(dante->Port(), Wide(user), Wide(password));
  logs->push_back(dante);
  return true;
}

bool Https(DescriptorPtr& hop, std::vector<TProxyDaemon*>* logs, SNeed* need) {
  TProxyDaemon* tinyproxy = g_daemons->Tinyproxy(&need->why, &need->skip);
  if (!tinyproxy) return false;
  hop = ProxyTest::HttpsHop(tinyproxy->Port(), Wide(TDaemonSet::kHttpUser),
                            Wide(TDaemonSet::kHttpPassword));
  logs->push_back(tinyproxy);
  return true;
}

bool Socks5ThenHttps(DescriptorPtr& hop, std::vector<TProxyDaemon*>* logs, SNeed* need) {
  DescriptorPtr first;
  if (!Socks5(first, logs, need) || !Https(hop, logs, need)) return false;
  return SUCCEEDED(hop->SetProxy(first));
}

bool Tunnel(DescriptorPtr& hop, std::vector<TProxyDaemon*>* /*logs*/, SNeed* /*need*/) {
  KVET::CComPtr<IHttpTunnel> tunnel;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IHttpTunnel,
                                      reinterpret_cast<void**>(&tunnel))) ||
      FAILED(tunnel->Init(u"127.0.0.1", g_tunnel->Port(), nullptr, nullptr, u"Tester/1.0", 0)))
    return false;
  hop = DescriptorPtr(tunnel.Get());
  return true;
}

// The tunnel's requests go through tinyproxy as a plain HTTP proxy, with its credentials.
bool TunnelBehindTinyproxy(DescriptorPtr& hop, std::vector<TProxyDaemon*>* logs, SNeed* need) {
  TProxyDaemon* tinyproxy = g_daemons->Tinyproxy(&need->why, &need->skip);
  if (!tinyproxy || !Tunnel(hop, logs, need)) return false;
  KVET::CComPtr<IGenericProxy> front;
  if (FAILED(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IGenericProxy,
                                      reinterpret_cast<void**>(&front))) ||
      FAILED(front->Init(u"127.0.0.1", tinyproxy->Port())) ||
      FAILED(front->SetUsername(Wide(TDaemonSet::kHttpUser).c_str())) ||
      FAILED(front->SetPassword(Wide(TDaemonSet::kHttpPassword).c_str())))
    return false;
  logs->push_back(tinyproxy);
  return SUCCEEDED(hop->SetProxy(front));
}

// True when the log names a connection to 127.0.0.1 and port ("127.0.0.1:port" or
// dante's "127.0.0.1.port").
bool Mentions(const std::string& log, int port) {
  for (const char* form : {"127.0.0.1:", "127.0.0.1."}) {
    const std::string text = form + std::to_string(port);
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      const size_t end = at + text.size();
      if (end == log.size() || log[end] < '0' || log[end] > '9') return true;
    }
  }
  return false;
}

// The sign-on fixture with the proxies and the tunnel server of a test suite.
class TProxySignOnFixture : public SessionTest::SessionSignOnTest {
 public:
  static void SetUpTestSuite() {
    g_daemons = new TDaemonSet;
    g_tunnel = new TunnelTest::TTunnelServer;
    g_tunnel->SetMonitorWait(500);
  }
  static void TearDownTestSuite() {
    delete g_tunnel;
    g_tunnel = nullptr;
    delete g_daemons;
    g_daemons = nullptr;
  }

 protected:
  // A proxied sign-on may take longer than the loop's default deadline (much longer
  // on a loaded machine: the tunnel behind a proxy is four hops).
  bool HeardOnline() {
    return QuibTest::RunUntil([&] { return HeardCount(ConnectionState_Online) > 0; }, 30000);
  }
};

class SessionProxyTest : public TProxySignOnFixture,
                         public ::testing::WithParamInterface<SHopCase> {};

TEST_P(SessionProxyTest, SignsOnThroughTheHop) {
  DescriptorPtr hop;
  std::vector<TProxyDaemon*> proxies;
  SNeed need;
  if (!GetParam().make(hop, &proxies, &need)) {
    if (need.skip) GTEST_SKIP() << need.why;
    FAIL() << need.why;
  }
  const int streamsBefore = g_tunnel->StreamsConnected();
  ASSERT_EQ(m_session->SetConfiguration(u"127.0.0.1", m_loginServer.Port(), nullptr, 0x4), S_OK);
  ASSERT_EQ(m_session->SetProxy(hop), S_OK);
  ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
  const bool online = HeardOnline();
  std::string logs;
  for (TProxyDaemon* proxy : proxies) logs += proxy->Log();
  ASSERT_TRUE(online) << m_loginServer.FailureText() << m_mainServer.FailureText() << logs;
  EXPECT_EQ(m_session->SetProxy(nullptr), E_FAIL) << "the proxy stays while signed on";
  if (GetParam().tunnel) {
    EXPECT_EQ(g_tunnel->StreamsConnected() - streamsBefore, 2) << "login and main connection";
    EXPECT_EQ(g_tunnel->SequenceFaults(), 0);
    for (TProxyDaemon* proxy : proxies)
      EXPECT_TRUE(Mentions(proxy->Log(), g_tunnel->Port())) << proxy->Log();
    return;
  }
  // Each hop's log shows the connection to the next one; the last hop's both servers.
  for (size_t i = 0; i < proxies.size(); ++i) {
    const std::string log = proxies[i]->Log();
    std::vector<int> ports = {m_loginServer.Port(), m_mainServer.Port()};
    if (i + 1 < proxies.size()) ports = {proxies[i + 1]->Port()};
    for (int port : ports)
      EXPECT_TRUE(Mentions(log, port))
          << "no connection to port " << port << " through hop " << i << ":\n"
          << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Hops, SessionProxyTest,
                         ::testing::Values(SHopCase{"Socks4", Socks4}, SHopCase{"Socks5", Socks5},
                                           SHopCase{"Https", Https},
                                           SHopCase{"Socks5ThenHttps", Socks5ThenHttps},
                                           SHopCase{"Tunnel", Tunnel, true},
                                           SHopCase{"TunnelBehindTinyproxy", TunnelBehindTinyproxy,
                                                    true}),
                         [](const ::testing::TestParamInfo<SHopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A proxy that wants credentials the host gave none of: whatever carries its demand (the
// CONNECT reply, or the reply to a request of the tunnel behind it), the sign-on ends
// with the proxy-authentication status, so the host knows to ask for the password.
struct SNoCredentialsCase {
  const char* name;
  bool tunnel;
  bool connectHop;  // tinyproxy as an HTTPS CONNECT hop, else as the tunnel's HTTP proxy
};

void PrintTo(const SNoCredentialsCase& c, std::ostream* os) { *os << c.name; }

class SessionProxyWithoutCredentialsTest
    : public TProxySignOnFixture,
      public ::testing::WithParamInterface<SNoCredentialsCase> {
 protected:
  DescriptorPtr Hop(TProxyDaemon* tinyproxy) {
    const SNoCredentialsCase& c = GetParam();
    if (!c.tunnel) return ProxyTest::HttpsHop(tinyproxy->Port(), u"", u"");
    DescriptorPtr tunnel;
    SNeed need;
    std::vector<TProxyDaemon*> logs;
    if (!Tunnel(tunnel, &logs, &need)) return DescriptorPtr();
    DescriptorPtr front;
    if (c.connectHop) {
      front = ProxyTest::HttpsHop(tinyproxy->Port(), u"", u"");
    } else {
      KVET::CComPtr<IGenericProxy> generic;
      if (FAILED(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IGenericProxy,
                                          reinterpret_cast<void**>(&generic))) ||
          FAILED(generic->Init(u"127.0.0.1", tinyproxy->Port())))
        return DescriptorPtr();
      front = DescriptorPtr(generic.Get());
    }
    if (FAILED(tunnel->SetProxy(front))) return DescriptorPtr();
    return tunnel;
  }
};

TEST_P(SessionProxyWithoutCredentialsTest, EndsWithTheProxyAuthenticationStatus) {
  SNeed need;
  TProxyDaemon* tinyproxy = g_daemons->Tinyproxy(&need.why, &need.skip);
  if (!tinyproxy) {
    if (need.skip) GTEST_SKIP() << need.why;
    FAIL() << need.why;
  }
  DescriptorPtr hop = Hop(tinyproxy);
  ASSERT_TRUE(hop);
  ASSERT_EQ(m_session->SetConfiguration(u"127.0.0.1", m_loginServer.Port(), nullptr, 0x4), S_OK);
  ASSERT_EQ(m_session->SetProxy(hop), S_OK);
  ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_recorder.Count("offline") > 0; }, 30000))
      << tinyproxy->Log();
  ASSERT_FALSE(m_recorder.states.empty());
  EXPECT_EQ(m_recorder.states.back().state, ConnectionState_Offline);
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Socket);
  EXPECT_EQ(m_recorder.states.back().code, SocketStatus_ProxyAuthError) << tinyproxy->Log();
  EXPECT_EQ(m_loginServer.ConnectionCount(), 0u) << "the proxy let nothing through";
}

INSTANTIATE_TEST_SUITE_P(
    Hops, SessionProxyWithoutCredentialsTest,
    ::testing::Values(SNoCredentialsCase{"Https", false, false},
                      SNoCredentialsCase{"TunnelBehindHttps", true, true},
                      SNoCredentialsCase{"TunnelBehindTinyproxy", true, false}),
    [](const ::testing::TestParamInfo<SNoCredentialsCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
