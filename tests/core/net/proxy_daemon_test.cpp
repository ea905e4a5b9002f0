// The hops against real proxies started by the tests on loopback: dante (SOCKS4 with a
// user id, SOCKS5 without and with user name and password) and tinyproxy (HTTP CONNECT
// with Basic authentication), and a chain of SOCKS5 then HTTPS. Each daemon runs for
// its test suite; a missing program, or a missing account for dante's password method,
// skips the cases with a message.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/net_proxy.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/proxy_hops.h"

namespace NetTest {
namespace {

using ProxyTest::DescriptorPtr;
using ProxyTest::HttpsHop;
using ProxyTest::Socks4Hop;
using ProxyTest::Socks5Hop;
using ProxyTest::TDaemonSet;
using ProxyTest::TProxyDaemon;
using ProxyTest::Wide;
using QuibTest::RunUntil;

// The descriptors take char16_t strings, so the login is widened once here. The right login, the
// chain and the unreachable case of tinyproxy use it; the refused cases replace the password or
// leave both out.
const std::u16string kHttpUser = Wide(TDaemonSet::kHttpUser);
const std::u16string kHttpPassword = Wide(TDaemonSet::kHttpPassword);

// Set for the length of the suite only: SetUpTestSuite creates the set and TearDownTestSuite
// deletes it. The accessors below use it without a check, so they may be called only while the
// suite runs.
TDaemonSet* g_daemons = nullptr;

// Outcome makes a connection and leaves it in m_socket with m_recorder attached; ExpectEcho then
// works on that pair, so it must follow an Outcome that returned -1.
class ProxyDaemonTest : public TSocketFixture {
 public:
  static void SetUpTestSuite() { g_daemons = new TDaemonSet; }
  static void TearDownTestSuite() {
    delete g_daemons;
    g_daemons = nullptr;
  }

 protected:
  // A null result means there is no daemon to use. The macros below then read skip to choose
  // between skipping and failing, and print why.
  static TProxyDaemon* Dante(std::string* why, bool* skip) { return g_daemons->Dante(why, skip); }
  static TProxyDaemon* DanteWithPassword(std::string* why, bool* skip) {
    return g_daemons->DanteWithPassword(why, skip);
  }
  static TProxyDaemon* Tinyproxy(std::string* why, bool* skip) {
    return g_daemons->Tinyproxy(why, skip);
  }

  // Connects through hop to destination and runs until connected or closed; the
  // status, -1 when connected.
  int Outcome(IProxyDescriptor* hop, const char16_t* destination, int port) {
    // Tests call Outcome several times in a row, so the pointer is emptied before CreateSocket
    // fills it again.
    m_socket.Release();
    EXPECT_EQ(hop->CreateSocket(&m_socket), S_OK);
    // Without a fresh recorder, the "established" of an earlier attempt would end the next wait at
    // once and hide a refusal.
    m_recorder = TSocketRecorder();
    m_recorder.Attach(m_socket);
    EXPECT_EQ(m_socket->Connect(destination, port, nullptr, 0), S_OK);
    EXPECT_TRUE(RunUntil(
        [&] { return m_recorder.Saw("established") || m_recorder.closedStatus >= 0; }, 10000));
    // Established is asked first, so a connection that was made and then closed still counts as
    // connected.
    return m_recorder.Saw("established") ? -1 : m_recorder.closedStatus;
  }
  // Bytes sent come back from the echo behind the proxy.
  void ExpectEcho(const std::string& text) {
    std::string got;
    m_recorder.onData = [&] { Drain(m_socket, &got); };
    OutputPtr output(m_socket);
    int32_t sent = 0;
    // The count in sent is not compared; a short write would show as an echo that never becomes
    // equal to text.
    ASSERT_EQ(output->Write(static_cast<int32_t>(text.size()),
                            reinterpret_cast<const uint8_t*>(text.data()), &sent),
              S_OK);
    EXPECT_TRUE(RunUntil([&] { return got == text; }, 10000)) << got;
    // The callback refers to the local string got, so it must not outlive this function.
    m_recorder.onData = nullptr;
  }
  void TearDown() override {
    // A skipped test ends before Outcome and has no socket. Otherwise the recorder is detached
    // first, so that it hears nothing of the Close.
    if (m_socket) {
      m_recorder.Detach(m_socket);
      m_socket->Close();
      m_socket.Release();
    }
    TSocketFixture::TearDown();
  }

  // The destination behind the proxies. GoogleTest builds a new fixture for each test, so each
  // test has its own echo.
  TLoopbackPeer m_echo{TLoopbackPeer::Echo()};
  TSocketRecorder m_recorder;
  SocketPtr m_socket;
};

// Skips when the daemon cannot run here, fails when it could not start.
#define ZOLT_UNLESS_RUNNING(proxy, why, skip) \
  if (!(proxy)) {                             \
    if (skip) GTEST_SKIP() << (why);          \
    FAIL() << (why);                          \
  }

// Declares why, skip and proxy in the test's own scope, so it fits once per test. The skip and the
// failure both return from the enclosing function, which is why it belongs directly in the test
// body.
#define ZOLT_NEED(daemon)                    \
  std::string why;                           \
  bool skip = false;                         \
  TProxyDaemon* proxy = daemon(&why, &skip); \
  ZOLT_UNLESS_RUNNING(proxy, why, skip)

TEST_F(ProxyDaemonTest, DanteSocks4WithAUserIdResolvesTheNameFirst) {
  ZOLT_NEED(Dante)
  for (const char16_t* destination : {u"localhost", u"127.0.0.1"}) {
    // A plain SOCKS4 request has room for an address only, so "localhost" must be resolved on this
    // side before the hop can ask for it.
    DescriptorPtr hop = Socks4Hop(proxy->Port(), u"tester");
    ASSERT_EQ(Outcome(hop, destination, m_echo.Port()), -1) << proxy->Log();
    ExpectEcho("through socks4");
  }
}

TEST_F(ProxyDaemonTest, DanteSocks5WithoutAuthenticationByAddressAndByName) {
  ZOLT_NEED(Dante)
  for (const char16_t* destination : {u"127.0.0.1", u"localhost"}) {
    DescriptorPtr hop = Socks5Hop(proxy->Port(), u"", u"");
    ASSERT_EQ(Outcome(hop, destination, m_echo.Port()), -1) << proxy->Log();
    ExpectEcho("through socks5");
  }
  // The proxy itself works here and the destination refuses, yet the owner sees a proxy status,
  // since the refusal arrives as the proxy's answer.
  DescriptorPtr hop = Socks5Hop(proxy->Port(), u"", u"");
  EXPECT_EQ(Outcome(hop, u"127.0.0.1", RefusedPort()), SocketStatus_ProxyConnectError);
}

TEST_F(ProxyDaemonTest, DanteSocks5UserNameAndPassword) {
  ZOLT_NEED(DanteWithPassword)
  std::string user, password;
  ASSERT_TRUE(ProxyTest::SocksAccount(&user, &password));
  DescriptorPtr right = Socks5Hop(proxy->Port(), Wide(user), Wide(password));
  ASSERT_EQ(Outcome(right, u"127.0.0.1", m_echo.Port()), -1) << proxy->Log();
  ExpectEcho("authenticated");
  // Adding "x" to the real password makes it wrong whatever the account holds. Both refusals end
  // in the connect status, not in the authentication status that tinyproxy's cases expect.
  struct SCase {
    const char* name;
    std::u16string user, password;
  } refused[] = {{"wrong password", Wide(user), Wide(password + "x")},
                 {"no credentials", u"", u""}};
  for (const SCase& c : refused) {
    DescriptorPtr hop = Socks5Hop(proxy->Port(), c.user, c.password);
    EXPECT_EQ(Outcome(hop, u"127.0.0.1", m_echo.Port()), SocketStatus_ProxyConnectError) << c.name;
  }
}

TEST_F(ProxyDaemonTest, TinyproxyConnectWithBasicAuthentication) {
  ZOLT_NEED(Tinyproxy)
  DescriptorPtr right = HttpsHop(proxy->Port(), kHttpUser, kHttpPassword);
  ASSERT_EQ(Outcome(right, u"127.0.0.1", m_echo.Port()), -1) << proxy->Log();
  ExpectEcho("through https");
  // The first two cases differ from the last only in login and port: a bad login gives the
  // authentication status, while a good login with an unreachable port gives the connect status.
  struct SCase {
    const char* name;
    std::u16string user, password;
    int port;
    int status;
  } cases[] = {
      {"none (407)", u"", u"", m_echo.Port(), SocketStatus_ProxyAuthError},
      {"wrong (401)", kHttpUser, u"wrong", m_echo.Port(), SocketStatus_ProxyAuthError},
      {"unreachable (500)", kHttpUser, kHttpPassword, RefusedPort(),
       SocketStatus_ProxyConnectError},
  };
  for (const SCase& c : cases) {
    DescriptorPtr hop = HttpsHop(proxy->Port(), c.user, c.password);
    EXPECT_EQ(Outcome(hop, u"127.0.0.1", c.port), c.status) << c.name;
  }
}

TEST_F(ProxyDaemonTest, AChainOfSocks5ThenHttps) {
  std::string why;
  bool skip = false;
  // ZOLT_NEED would declare its variables twice for two daemons, so the steps are written out and
  // why and skip are shared.
  TProxyDaemon* dante = Dante(&why, &skip);
  ZOLT_UNLESS_RUNNING(dante, why, skip)
  TProxyDaemon* tinyproxy = Tinyproxy(&why, &skip);
  ZOLT_UNLESS_RUNNING(tinyproxy, why, skip)
  DescriptorPtr first = Socks5Hop(dante->Port(), u"", u"");
  DescriptorPtr last = HttpsHop(tinyproxy->Port(), kHttpUser, kHttpPassword);
  // The hop given to SetProxy stands in front, so the way is dante, then tinyproxy, then the echo.
  // The socket is asked of the last hop, the one nearest the destination.
  ASSERT_EQ(last->SetProxy(first), S_OK);
  ASSERT_EQ(Outcome(last, u"127.0.0.1", m_echo.Port()), -1) << dante->Log() << tinyproxy->Log();
  ExpectEcho("through two hops");
  // Null takes the link apart again, so last no longer leads through first.
  EXPECT_EQ(last->SetProxy(nullptr), S_OK);
}

}  // namespace
}  // namespace NetTest
