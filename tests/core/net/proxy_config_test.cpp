// The proxy configuration: stored configurations, the choice without trials (from the
// system's proxies, given here through the reader seam), and detection by trial framing
// streams to PELAN test servers, direct and through the loopback tunnel server. A socket
// class over CLSID_Socket maps the fixed service ports to test servers or to refusals
// (no test binds a fixed port) and records every connection attempt.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/component/com_object.h"
#include "core/net/proxy_config.h"
#include "core/net/socket.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/pelan_server.h"
#include "tests/support/tunnel_server.h"

namespace ProxyConfigTest {
namespace {

using PelanTest::TPelanServer;
using PelanTest::TScript;

// Where a connection to a port really goes (a port not in the map is left alone), and
// every port asked for.
std::map<int, int> g_portMap;
std::vector<int> g_connects;

class TMappedSocket : public ZOLT::TSocket {
 public:
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override {
    g_connects.push_back(port);
    auto mapped = g_portMap.find(port);
    return TSocket::Connect(host, mapped == g_portMap.end() ? port : mapped->second,
                            localInterface, flags);
  }
};

class TMappedSocketFactory : public IClassFactory {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IClassFactory, static_cast<IClassFactory*>(this)})
 public:
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (outer) return E_INVALIDARG;
    KVET::CComObject<TMappedSocket>* socket = nullptr;
    HRESULT hr = KVET::CComObject<TMappedSocket>::CreateInstance(&socket);
    if (FAILED(hr)) return hr;
    socket->AddRef();
    hr = socket->QueryInterface(iid, out);
    socket->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

class TRequestor : public IProxyConfigRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IProxyConfigRequestor, static_cast<IProxyConfigRequestor*>(this)})
 public:
  HRESULT OnDetectionSucceeded(IProxyConfig* config, IUnknown* context) override {
    return Note("succeeded", config, context, nullptr);
  }
  HRESULT OnDetectionFailed(IProxyConfig* config, IUnknown* context, IError* error) override {
    return Note("failed", config, context, error);
  }
  std::vector<std::string> events;
  IUnknown* context = nullptr;
  bool hadError = false;
  // What the configuration answered inside the call.
  HRESULT configResult = E_FAIL;
  ProxyType type = ProxyType_Socks4;
  int32_t serverPort = -1;

 private:
  HRESULT Note(const char* what, IProxyConfig* config, IUnknown* given, IError* error) {
    events.push_back(what);
    context = given;
    hadError = error != nullptr;
    configResult = config->GetConfiguration(&type, nullptr, nullptr, nullptr, nullptr, &serverPort);
    return S_OK;
  }
};

// The system proxies a case gives through the reader seam.
SProxySettings g_http, g_https, g_socks;
HRESULT FakeSystem(SProxySettings* http, SProxySettings* https, SProxySettings* socks) {
  auto take = [](SProxySettings* out, const SProxySettings& given) {
    if (!given.present) return;
    const int32_t type = out->type;
    *out = given;
    out->type = type;
  };
  take(http, g_http);
  take(https, g_https);
  take(socks, g_socks);
  return S_OK;
}
SProxySettings Present(const char16_t* host, int32_t port) {
  SProxySettings s;
  s.present = 1;
  s.SetConfiguration(host, port, u"user", u"secret");
  return s;
}

class ProxyConfigTest : public NetTest::TSocketFixture {
 protected:
  void SetUp() override {
    TSocketFixture::SetUp();
    g_portMap.clear();
    g_connects.clear();
    g_http = g_https = g_socks = SProxySettings();
    ASSERT_EQ(DwemRegisterClassObject(CLSID_Socket, &m_sockets), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ProxyConfig, IID_IProxyConfig,
                                       reinterpret_cast<void**>(&m_config)),
              S_OK);
    m_tunnel.SetMonitorWait(300);
    // The tunnel server's changes wake the test's message loop.
    m_wakeId = QuibRequestMessageId();
    ASSERT_TRUE(QuibRegisterMessageCallback(m_wakeId, [](uint32_t, void*, void*) {}));
    void* queue = QuibGetMessageQueue();
    const uint32_t id = m_wakeId;
    m_tunnel.OnRequest([queue, id] { QuibPostMessage(queue, id, nullptr, nullptr); });
  }
  void TearDown() override {
    m_config.Release();
    QuibDispatchMessages(-1);
    ZOLT::TProxyConfig::SetSystemReader(nullptr);
    m_tunnel.Stop();
    m_pelan.Stop();
    QuibDispatchMessages(-1);
    QuibUnregisterMessageCallback(m_wakeId);
    QuibReleaseMessageId(m_wakeId);
    QuibTest::RunUntil([] { return !ZOLT::TSocket::SocketThreadRunning(); }, 5000);
    DwemUnregisterClassObject(CLSID_Socket);
    EXPECT_EQ(m_requestor.refs, 0) << "the requestor was not let go";
    TSocketFixture::TearDown();
  }
  // A PELAN server that greets every connection with its sign-on frame.
  void StartGreetingServer() {
    m_pelan.SetDefaultScript(TScript().SendSignOn());
    ASSERT_TRUE(m_pelan.Start());
  }
  bool Answered() {
    return QuibTest::RunUntil([&] { return !m_requestor.events.empty(); }, 15000);
  }

  TMappedSocketFactory m_sockets;
  TPelanServer m_pelan;
  TunnelTest::TTunnelServer m_tunnel;
  TRequestor m_requestor;
  KVET::CComPtr<IProxyConfig> m_config;
  TRequestor m_contextObject;  // any object will do as a context
  uint32_t m_wakeId = 0;
};

TEST_F(ProxyConfigTest, StoresAConfiguration) {
  EXPECT_EQ(m_config->GetConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_UNEXPECTED)
      << "nothing configured yet";
  EXPECT_EQ(m_config->GetProxyDescriptor(nullptr, nullptr), E_UNEXPECTED);
  ASSERT_EQ(m_config->SetConfiguration(ProxyType_Socks5, u"socks.example", 1080, u"me", u"pw", 443),
            S_OK);
  ProxyType type = ProxyType_None;
  QUIB::TBstr host, user, password;
  int32_t port = 0, serverPort = 0;
  ASSERT_EQ(m_config->GetConfiguration(&type, host.GetBstrPtr(), &port, user.GetBstrPtr(),
                                       password.GetBstrPtr(), &serverPort),
            S_OK);
  EXPECT_EQ(type, ProxyType_Socks5);
  EXPECT_EQ(host.Compare(u"socks.example"), 0);
  EXPECT_EQ(port, 1080);
  EXPECT_EQ(user.Compare(u"me"), 0);
  EXPECT_EQ(password.Compare(u"pw"), 0);
  EXPECT_EQ(serverPort, 443);
  KVET::CComPtr<IProxyDescriptor> descriptor;
  ASSERT_EQ(m_config->GetProxyDescriptor(&descriptor, nullptr), S_OK);
  KVET::CComPtr<ISocks5Descriptor> socks5;
  EXPECT_EQ(descriptor->QueryInterface(IID_ISocks5Descriptor, reinterpret_cast<void**>(&socks5)),
            S_OK);

  ASSERT_EQ(m_config->SetUvtHostAndPort(u"tunnel.example", 0), S_OK);
  ASSERT_EQ(m_config->GetUvtHostAndPort(host.GetBstrPtr(), &port), S_OK);
  EXPECT_EQ(host.Compare(u"tunnel.example"), 0);
  EXPECT_EQ(port, 80) << "port 0 is stored as 80";
  EXPECT_EQ(m_config->DetectConfiguration(&m_requestor, u"", 0, ProxyConfigFlags(0), nullptr),
            E_INVALIDARG);
}

// The choice without trials, from the system's proxies.
struct SChoiceCase {
  const char* name;
  bool http, https, socks;
  int32_t flags;
  int32_t port;  // asked for (0: the default)
  ProxyType type;
  int32_t serverPort;
};

class ProxyChoiceTest : public ProxyConfigTest, public ::testing::WithParamInterface<SChoiceCase> {};

TEST_P(ProxyChoiceTest, ChoosesAtOnce) {
  const SChoiceCase& c = GetParam();
  if (c.http) g_http = Present(u"http.example", 3128);
  if (c.https) g_https = Present(u"https.example", 8443);
  if (c.socks) g_socks = Present(u"socks.example", 1080);
  ZOLT::TProxyConfig::SetSystemReader(FakeSystem);
  ASSERT_EQ(m_config->DetectConfiguration(nullptr, nullptr, c.port, ProxyConfigFlags(c.flags), nullptr),
            S_FALSE);
  ProxyType type = ProxyType_Socks4;
  int32_t serverPort = 0;
  QUIB::TBstr host;
  ASSERT_EQ(m_config->GetConfiguration(&type, host.GetBstrPtr(), nullptr, nullptr, nullptr,
                                       &serverPort),
            S_OK);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(serverPort, c.serverPort);
  KVET::CComPtr<IProxyDescriptor> descriptor;
  int32_t descriptorPort = 0;
  ASSERT_EQ(m_config->GetProxyDescriptor(&descriptor, &descriptorPort), S_OK);
  EXPECT_EQ(descriptorPort, c.serverPort);
  EXPECT_EQ(descriptor.Get() == nullptr, c.type == ProxyType_None);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ProxyChoiceTest,
    ::testing::Values(SChoiceCase{"NoneOnThisPlatform", false, false, false, 0, 0, ProxyType_None, 5190},
                      SChoiceCase{"SocksFirst", true, true, true, 0, 0, ProxyType_Socks5, 5190},
                      SChoiceCase{"HttpsOn443", true, true, false, 0, 0, ProxyType_HttpsConnect, 443},
                      SChoiceCase{"HttpsKeepsOtherPorts", false, true, false, 0, 8000,
                                  ProxyType_HttpsConnect, 8000},
                      SChoiceCase{"HttpOnlyWithFlag4", true, true, false, 4, 0, ProxyType_HttpTunnel, 5190},
                      SChoiceCase{"HttpIgnoredWithoutFlag4", true, false, false, 0, 0, ProxyType_None,
                                  5190}),
    [](const ::testing::TestParamInfo<SChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyConfigTest, DetectsTheDirectWayToTheServersPort) {
  StartGreetingServer();
  m_config->SetUvtHostAndPort(u"127.0.0.1", m_tunnel.Port());
  ASSERT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", m_pelan.Port(),
                                          ProxyConfigFlags_WaitForPeer, &m_contextObject),
            S_OK);
  // While trials run, nothing else goes.
  EXPECT_EQ(m_config->GetConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_UNEXPECTED);
  EXPECT_EQ(m_config->SetConfiguration(ProxyType_None, nullptr, 0, nullptr, nullptr, 1), E_UNEXPECTED);
  EXPECT_EQ(m_config->GetProxyDescriptor(nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", m_pelan.Port(),
                                          ProxyConfigFlags_WaitForPeer, nullptr),
            E_UNEXPECTED);
  ASSERT_TRUE(Answered());
  EXPECT_EQ(m_requestor.events, std::vector<std::string>{"succeeded"});
  EXPECT_EQ(m_requestor.context, &m_contextObject);
  EXPECT_EQ(m_requestor.configResult, S_OK) << "reported once detection is over";
  EXPECT_EQ(m_requestor.type, ProxyType_None);
  EXPECT_EQ(m_requestor.serverPort, m_pelan.Port());
  EXPECT_EQ(m_pelan.ConnectionCount(), 2u) << "direct and through the tunnel";
  EXPECT_EQ(m_tunnel.StreamsConnected(), 1);
  EXPECT_EQ(m_pelan.FailureText(), "");
}

// To the default port, 5190, 443, 143 and 80 are tried too. Here only 443 and the
// tunnel reach a server: 443 (the second trial) beats the tunnel (the fifth) although
// the tunnel's server answers first, and the answer comes after the last trial.
TEST_F(ProxyConfigTest, ThePreferredWayWinsOverTheFirstToAnswer) {
  m_pelan.SetDefaultScript(TScript().WaitGate(1).SendSignOn());
  ASSERT_TRUE(m_pelan.Start());
  TPelanServer behindTunnel;
  behindTunnel.SetDefaultScript(TScript().SendSignOn());
  ASSERT_TRUE(behindTunnel.Start());
  const int refused = NetTest::RefusedPort();
  g_portMap = {{5190, refused}, {443, m_pelan.Port()}, {143, refused}, {80, refused}};
  m_tunnel.MapPort(5190, behindTunnel.Port());
  m_config->SetUvtHostAndPort(u"127.0.0.1", m_tunnel.Port());
  ASSERT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", 0,
                                          ProxyConfigFlags_WaitForPeer, nullptr),
            S_OK);
  // The tunnel's trial reaches its server and ends (its tunnel goes, and with it every
  // HTTP connection); the direct one still waits.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return behindTunnel.ScriptDone(0) && m_tunnel.Connections() > 0 &&
           m_tunnel.OpenConnections() == 0;
  }, 10000));
  EXPECT_TRUE(m_requestor.events.empty()) << "the direct trial has not ended yet";
  m_pelan.OpenGate(1);
  ASSERT_TRUE(Answered());
  EXPECT_EQ(m_requestor.events, std::vector<std::string>{"succeeded"});
  EXPECT_EQ(m_requestor.type, ProxyType_None);
  EXPECT_EQ(m_requestor.serverPort, 443);
  EXPECT_EQ(m_pelan.ConnectionCount(), 1u);
  const std::vector<int> expected = {5190, 443, 143, 80, m_tunnel.Port()};
  ASSERT_GE(g_connects.size(), expected.size());
  EXPECT_EQ(std::vector<int>(g_connects.begin(), g_connects.begin() + 5), expected)
      << "four direct trials, then the tunnel's HTTP connection";
  KVET::CComPtr<IProxyDescriptor> descriptor;
  int32_t serverPort = 0;
  ASSERT_EQ(m_config->GetProxyDescriptor(&descriptor, &serverPort), S_OK);
  EXPECT_EQ(descriptor.Get(), nullptr);
  EXPECT_EQ(serverPort, 443);
  m_config.Release();
  QuibDispatchMessages(-1);
  m_tunnel.Stop();
  behindTunnel.Stop();
}

TEST_F(ProxyConfigTest, TheTunnelWhenNothingElseWorks) {
  StartGreetingServer();
  const int refused = NetTest::RefusedPort();
  g_portMap = {{5190, refused}, {443, refused}, {143, refused}, {80, refused}};
  m_tunnel.MapPort(5190, m_pelan.Port());
  m_config->SetUvtHostAndPort(u"127.0.0.1", m_tunnel.Port());
  ASSERT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", 0,
                                          ProxyConfigFlags_WaitForPeer, nullptr),
            S_OK);
  ASSERT_TRUE(Answered());
  EXPECT_EQ(m_requestor.events, std::vector<std::string>{"succeeded"});
  EXPECT_EQ(m_requestor.type, ProxyType_HttpTunnel);
  EXPECT_EQ(m_requestor.serverPort, 5190);
  KVET::CComPtr<IProxyDescriptor> descriptor;
  ASSERT_EQ(m_config->GetProxyDescriptor(&descriptor, nullptr), S_OK);
  KVET::CComPtr<IHttpTunnel> tunnel;
  EXPECT_EQ(descriptor->QueryInterface(IID_IHttpTunnel, reinterpret_cast<void**>(&tunnel)), S_OK);
}

// Every system proxy adds its trials, in order: SOCKS5 and SOCKS4 through the SOCKS
// proxy, the HTTPS proxy (to 443), the tunnel alone, the tunnel behind the HTTP proxy.
// None of them reaches a server here: the answer is a failure with the last error, and
// the configuration keeps what it held.
TEST_F(ProxyConfigTest, EverySystemProxyIsTriedAndAFailureKeepsTheConfiguration) {
  const int refused = NetTest::RefusedPort();
  g_http = Present(u"127.0.0.1", 3128);
  g_https = Present(u"127.0.0.1", 8443);
  g_socks = Present(u"127.0.0.1", 1080);
  g_portMap = {{3128, refused}, {8443, refused}, {1080, refused}};
  ZOLT::TProxyConfig::SetSystemReader(FakeSystem);
  ASSERT_EQ(m_config->SetConfiguration(ProxyType_Socks4, u"kept.example", 1, nullptr, nullptr, 7),
            S_OK);
  m_config->SetUvtHostAndPort(u"127.0.0.1", refused);
  ASSERT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", refused, ProxyConfigFlags(0),
                                          nullptr),
            S_OK);
  ASSERT_TRUE(Answered());
  EXPECT_EQ(m_requestor.events, std::vector<std::string>{"failed"});
  EXPECT_TRUE(m_requestor.hadError);
  EXPECT_EQ(m_requestor.type, ProxyType_Socks4) << "the previous configuration stays";
  EXPECT_EQ(m_requestor.serverPort, 7);
  const std::vector<int> expected = {refused, 1080, 1080, 8443, refused, 3128};
  EXPECT_EQ(g_connects, expected);
}

TEST_F(ProxyConfigTest, NoTrialThatCanStartFailsAtOnce) {
  // No tunnel server known: the tunnel trial cannot be made; a host the socket refuses
  // at once leaves no direct trial either.
  EXPECT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", 70000,
                                          ProxyConfigFlags(0), nullptr),
            E_FAIL);
  EXPECT_EQ(m_requestor.refs, 0);
}

// Released with trials under way: they are disconnected, nobody is told, nothing stays.
TEST_F(ProxyConfigTest, ReleaseDuringDetectionIsClean) {
  ASSERT_TRUE(m_pelan.Start());  // accepts, says nothing: the trials wait
  m_config->SetUvtHostAndPort(u"127.0.0.1", m_tunnel.Port());
  ASSERT_EQ(m_config->DetectConfiguration(&m_requestor, u"127.0.0.1", m_pelan.Port(),
                                          ProxyConfigFlags_WaitForPeer, &m_contextObject),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_pelan.ConnectionCount() >= 2; }, 10000));
  m_config.Release();
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_requestor.events.empty());
  EXPECT_EQ(m_requestor.refs, 0);
  EXPECT_EQ(m_contextObject.refs, 0);
}

}  // namespace
}  // namespace ProxyConfigTest
