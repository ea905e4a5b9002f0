// TRendezvousSocket over loopback: one accepted peer, the cookie rules, data both ways,
// the listening notice one dispatch after Listen, refusals, closing statuses, the
// connect time-out against a listener whose backlog is full (manual clock) and a
// connection through a proxy hop.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/core/peer/rendezvous_pair_fixture.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"

namespace PeerTest {
namespace {

using QuibTest::RunUntil;

RendezvousPtr NewDirect() {
  RendezvousPtr socket;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_RendezvousSocket, IID_IRendezvousSocket,
                                     reinterpret_cast<void**>(&socket)),
            S_OK);
  return socket;
}

TBytes CookieBytes(IRendezvousSocket* socket) {
  BufferPtr buffer;
  CreateBuffer(&buffer);
  EXPECT_EQ(socket->DumpCookie(buffer), S_OK);
  return BytesOf(buffer);
}

class RendezvousSocketTest : public TRendezvousPairFixture {
 protected:
  void TearDown() override {
    CloseBoth();
    m_timers.reset();
    TRendezvousPairFixture::TearDown();
  }
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
};

TEST_F(RendezvousSocketTest, AcceptsOnePeerWhoMustProveTheCookie) {
  const tagKemoCookie cookie = CookieOf(1), other = CookieOf(9);
  m_a = NewDirect();
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Listen(0, cookie, nullptr, false), S_OK);
  EXPECT_TRUE(m_recA.events.empty()) << "never inside Listen";
  std::u16string host;
  const int32_t port = LocalPort(m_a, &host);
  EXPECT_EQ(host, u"") << "no interface and no mapping: an empty host";
  EXPECT_GT(port, 0);
  QuibDispatchMessages(0);
  EXPECT_EQ(m_recA.events, std::vector<std::string>{"listening"}) << "one dispatch later";

  m_b = NewDirect();
  m_recB.Attach(m_b);
  ASSERT_EQ(m_b->Connect(u"127.0.0.1", port, cookie, nullptr, 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("established") && m_recB.Saw("established"); }));
  EXPECT_EQ(CookieBytes(m_b), TBytes(cookie.bytes, cookie.bytes + 8)) << "the connecting side";
  EXPECT_EQ(CookieBytes(m_a), TBytes(8, 0)) << "the accepting side, not proven yet";
  EXPECT_EQ(m_a->VerifyCookie(other), E_FAIL);
  EXPECT_EQ(m_a->VerifyCookie(cookie), S_OK);
  EXPECT_EQ(m_a->VerifyCookie(other), S_OK) << "proven once is enough";
  EXPECT_EQ(CookieBytes(m_a), TBytes(cookie.bytes, cookie.bytes + 8));

  // A second peer finds nobody listening.
  int second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = NetTest::LoopbackAddress(port);
  EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(second);

  ASSERT_EQ(WriteText(m_b, "hello"), S_OK);
  std::string got;
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_a); return got == "hello"; }));
  ASSERT_EQ(WriteText(m_a, "back"), S_OK);
  got.clear();
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_b); return got == "back"; }));
  char16_t* remote = nullptr;
  int32_t remotePort = 0;
  ASSERT_EQ(m_a->GetRemoteAddress(&remote, &remotePort), S_OK);
  EXPECT_EQ(TakeString(remote), u"127.0.0.1");
  EXPECT_EQ(m_a->SetNoDelay(true), S_OK);

  EXPECT_EQ(m_a->Close(), S_OK);
  EXPECT_EQ(m_a->Close(), S_FALSE) << "idle again";
  EXPECT_EQ(CookieBytes(m_a), TBytes(8, 0));
  ASSERT_EQ(m_a->Listen(0, cookie, u"127.0.0.1", false), S_OK) << "and usable anew";
  LocalPort(m_a, &host);
  EXPECT_EQ(host, u"127.0.0.1");
}

class RendezvousSocketRefusal : public ZoltTest::TOnCountingAllocator<RendezvousSocketTest> {};

// Whichever allocation is refused while a peer connects, the listening side ends
// established or closed: never with the peer left queued and both sides waiting.
TEST_F(RendezvousSocketRefusal, APeerThatCannotBeTakenEndsTheAttempt) {
  using Counter = QuibTest::TAllocationCounter;
  const auto ended = [&] {
    return m_recA.Saw("established") ||
           std::any_of(m_recA.events.begin(), m_recA.events.end(),
                       [](const std::string& e) { return e.rfind("closed:", 0) == 0; });
  };
  long total = 0;
  for (long refused = -1; refused < total; ++refused) {
    if (refused >= 0) {
      TearDown();
      SetUp();
      m_recA.events.clear();
    }
    m_a = NewDirect();
    m_recA.Attach(m_a);
    ASSERT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), S_OK);
    const sockaddr_in address = NetTest::LoopbackAddress(LocalPort(m_a));
    QuibDispatchMessages(0);
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const long before = Counter::Allocations();
    if (refused >= 0) Counter::FailOnceAfter(refused);
    const bool over = RunUntil(ended);
    Counter::FailAfter(-1);
    if (refused < 0) total = Counter::Allocations() - before;
    close(peer);
    EXPECT_TRUE(over) << "allocation " << refused;
  }
  EXPECT_GT(total, 0);
}

TEST_F(RendezvousSocketTest, RefusesWhatItCannotDo) {
  const tagKemoCookie cookie = CookieOf(1);
  m_a = NewDirect();
  KVET::CComPtr<IProxyDescriptor> proxy;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&proxy)),
            S_OK);
  EXPECT_EQ(m_a->Listen(0, cookie, nullptr, true), E_FAIL) << "no listening through a mapping";
  EXPECT_EQ(m_a->Close(), S_FALSE) << "still idle";
  ASSERT_EQ(m_a->SetProxy(proxy), S_OK);
  EXPECT_EQ(m_a->Listen(0, cookie, nullptr, false), E_FAIL) << "no listening through a proxy";
  ASSERT_EQ(m_a->SetProxy(nullptr), S_OK);
  ASSERT_EQ(m_a->Listen(0, cookie, nullptr, false), S_OK);
  EXPECT_EQ(m_a->Listen(0, cookie, nullptr, false), E_UNEXPECTED);
  EXPECT_EQ(m_a->Connect(u"127.0.0.1", 1, cookie, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(m_a->SetProxy(proxy), E_UNEXPECTED);
  EXPECT_EQ(m_a->GetRemoteAddress(nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(WriteText(m_a, "x"), E_UNEXPECTED) << "no connection yet";
  const GUID service{};
  EXPECT_EQ(m_a->Init(u"127.0.0.1", 1, u"me", service, 0), S_FALSE);
  RendezvousPtr idle = NewDirect();
  EXPECT_EQ(idle->GetLocalAddress(nullptr, nullptr), E_UNEXPECTED);
}

TEST_F(RendezvousSocketTest, ARefusedConnectionClosesEachSideOnce) {
  m_a = NewDirect();
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Connect(u"127.0.0.1", NetTest::RefusedPort(), CookieOf(1), nullptr, 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("closed:4"); }));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recA.Count("in-closed"), 1);
  EXPECT_EQ(m_recA.Count("out-closed"), 1);
  EXPECT_EQ(m_recA.events.back(), "closed:4") << "the stream owners hear it first";
}

TEST_F(RendezvousSocketTest, ConnectTimesOutAgainstAFullListener) {
  m_timers = std::make_unique<ZoltTest::TManualTimers>();
  // A listener with backlog 0 whose queue is filled and never accepted: later SYNs are
  // dropped and a connect hangs.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = NetTest::LoopbackAddress(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  const int port = NetTest::BoundPort(listener);
  address = NetTest::LoopbackAddress(port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(filler, F_SETFL, O_NONBLOCK);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  m_b = NewDirect();
  ASSERT_EQ(m_b->Connect(u"127.0.0.1", port, CookieOf(1), nullptr, 0), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 0) << "a time-out of 0 starts no timer";
  m_b->Close();

  m_a = NewDirect();
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Connect(u"127.0.0.1", port, CookieOf(1), nullptr, 6000), S_OK);
  m_timers->Advance(5999);
  EXPECT_FALSE(m_recA.Saw("established"));
  EXPECT_TRUE(m_recA.events.empty() || !m_recA.Saw("closed:5"));
  m_timers->Advance(1);
  EXPECT_EQ(m_recA.events, (std::vector<std::string>{"in-closed", "out-closed", "closed:5"}));
  for (int filler : fillers) close(filler);
  close(listener);
}

TEST_F(RendezvousSocketTest, ConnectGoesThroughTheProxyChain) {
  m_a = NewDirect();
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), u"127.0.0.1", false), S_OK);
  KVET::CComPtr<IGenericProxy> hop;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IGenericProxy,
                                     reinterpret_cast<void**>(&hop)),
            S_OK);
  // A hop without a handshake: the connection ends at the hop, here the listener.
  ASSERT_EQ(hop->Init(u"127.0.0.1", LocalPort(m_a)), S_OK);
  m_b = NewDirect();
  m_recB.Attach(m_b);
  ASSERT_EQ(m_b->SetProxy(hop), S_OK);
  ASSERT_EQ(m_b->Connect(u"127.0.0.1", 1, CookieOf(1), nullptr, 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("established") && m_recB.Saw("established"); }));
}

}  // namespace
}  // namespace PeerTest
