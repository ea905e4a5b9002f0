// TDatagramRendezvousSocket over loopback UDP: binding with and without a NAT mapping,
// two sockets exchanging datagrams, the cookie and state rules, and a failed mapping
// reported as the end of both streams (manual clock).
#include <gtest/gtest.h>

#include <memory>

#include "tests/core/peer/rendezvous_pair_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/natmap_responder.h"

namespace PeerTest {
namespace {

using QuibTest::RunUntil;

// Returns an initialized socket for the tests to drive. The default empty server with port 0 asks
// for no NAT mapping, while the mapping tests pass a "snatmap:" server and the responder's port.
// If creation fails, the failure is recorded, Init is skipped and null comes back.
RendezvousPtr NewDatagram(const char16_t* server = u"", int32_t port = 0) {
  RendezvousPtr socket;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_DatagramRendezvousSocket, IID_IRendezvousSocket,
                                     reinterpret_cast<void**>(&socket)),
            S_OK);
  const GUID service{};
  if (socket) {
    EXPECT_EQ(socket->Init(server, port, u"me", service, 0), S_OK);
  }
  return socket;
}

class DatagramSocketTest : public TRendezvousPairFixture {
 protected:
  void TearDown() override {
    // Order matters: the sockets close while the manual clock is still installed, then whatever
    // they left pending is dispatched, and only then does the clock go, ahead of the base
    // teardown.
    CloseBoth();
    if (m_timers) m_timers->DispatchAll();
    m_timers.reset();
    TRendezvousPairFixture::TearDown();
  }
  // Null unless a test installs it, so the plain loopback test runs without a manual clock.
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
};

TEST_F(DatagramSocketTest, TwoSocketsExchangeDatagrams) {
  m_a = NewDatagram();
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), S_OK);
  EXPECT_TRUE(m_recA.events.empty());
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("listening"); })) << "posted, not from Listen";
  std::u16string host;
  const int32_t portA = LocalPort(m_a, &host);
  EXPECT_EQ(host, u"") << "no interface, no mapping";
  EXPECT_GT(portA, 0);
  EXPECT_EQ(WriteText(m_a, "early"), E_UNEXPECTED) << "no peer yet";

  m_b = NewDatagram();
  m_recB.Attach(m_b);
  ASSERT_EQ(m_b->Connect(u"127.0.0.1", portA, CookieOf(2), u"127.0.0.1", 0), S_OK);
  // Datagrams have no handshake, so each side has to be told the other's port. B connects first
  // because its port is known only once it is bound; A's was known from Listen.
  ASSERT_EQ(m_a->Connect(u"127.0.0.1", LocalPort(m_b), CookieOf(1), nullptr, 0), S_OK);
  EXPECT_EQ(LocalPort(m_a), portA) << "connecting keeps the bound port";
  // A second Connect is refused and must leave the peer alone: had it moved A to port 1, the
  // "pong" below would not reach B.
  EXPECT_EQ(m_a->Connect(u"127.0.0.1", 1, CookieOf(1), nullptr, 0), E_UNEXPECTED);
  ASSERT_EQ(WriteText(m_b, "ping"), S_OK);
  std::string got;
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_a); return got == "ping"; }));
  ASSERT_EQ(WriteText(m_a, "pong"), S_OK);
  got.clear();
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_b); return got == "pong"; }));

  BufferPtr cookie;
  CreateBuffer(&cookie);
  m_b->DumpCookie(cookie);
  // CookieOf(2) is eight bytes counting up from 2, so the dump ends in 9. It is the cookie B
  // itself passed to Connect.
  EXPECT_EQ(BytesOf(cookie), (TBytes{2, 3, 4, 5, 6, 7, 8, 9})) << "whether proven or not";
  // Neither side used cookie 77, yet it is accepted.
  EXPECT_EQ(m_b->VerifyCookie(CookieOf(77)), S_OK);
  EXPECT_EQ(m_b->GetRemoteAddress(nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(m_b->SetNoDelay(true), S_FALSE);
  EXPECT_FALSE(m_recA.Saw("established")) << "no connection events for datagrams";
  EXPECT_EQ(m_b->Close(), S_OK);
  EXPECT_EQ(m_b->Close(), S_FALSE);
}

TEST_F(DatagramSocketTest, ListenThroughAMapping) {
  m_timers = std::make_unique<ZoltTest::TManualTimers>();
  TNatmapResponder responder(TNatmapResponder::kSnatmap, TNatmapResponder::kAnswer);
  m_a = NewDatagram(u"snatmap:127.0.0.1", responder.Port());
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), u"127.0.0.3", true), S_OK);
  EXPECT_EQ(m_a->GetLocalAddress(nullptr, nullptr), E_UNEXPECTED) << "still mapping";
  m_timers->Advance(1);
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("listening"); }));
  std::u16string host;
  const int32_t port = LocalPort(m_a, &host);
  ASSERT_EQ(responder.Requests().size(), 1u);
  EXPECT_EQ(host, u"127.0.0.3") << "the public address the server saw";
  EXPECT_EQ(port, responder.Requests()[0].port);
  // The socket is bound to the mapped port: a datagram sent there arrives.
  m_b = NewDatagram();
  ASSERT_EQ(m_b->Connect(u"127.0.0.3", port, CookieOf(2), u"127.0.0.1", 0), S_OK);
  ASSERT_EQ(m_a->Connect(u"127.0.0.1", LocalPort(m_b), CookieOf(1), nullptr, 0), S_OK);
  ASSERT_EQ(WriteText(m_b, "mapped"), S_OK);
  std::string got;
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_a); return got == "mapped"; }));
}

TEST_F(DatagramSocketTest, AFailedMappingClosesBothStreams) {
  m_timers = std::make_unique<ZoltTest::TManualTimers>();
  TNatmapResponder silent(TNatmapResponder::kSnatmap, TNatmapResponder::kSilent);
  m_a = NewDatagram(u"snatmap:127.0.0.1", silent.Port());
  m_recA.Attach(m_a);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), u"127.0.0.3", true), S_OK);
  // The waits double after the first tick: 100, 200, 400, then 800. Stopping at 799 makes 1500 in
  // total, one tick before the mapping gives up, so nothing may be reported yet.
  for (uint32_t step : {1u, 100u, 200u, 400u, 799u}) m_timers->Advance(step);
  EXPECT_TRUE(m_recA.events.empty());
  m_timers->Advance(1);
  // The whole list is compared, so the input stream must close first and no "listening" may
  // appear.
  EXPECT_EQ(m_recA.events, (std::vector<std::string>{"in-closed", "out-closed"}));
}

TEST_F(DatagramSocketTest, RefusesWithAProxy) {
  m_a = NewDatagram();
  KVET::CComPtr<IProxyDescriptor> proxy;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&proxy)),
            S_OK);
  // Setting the proxy succeeds; the refusal comes from Listen and Connect.
  ASSERT_EQ(m_a->SetProxy(proxy), S_OK);
  EXPECT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), E_FAIL);
  EXPECT_EQ(m_a->Connect(u"127.0.0.1", 1, CookieOf(1), nullptr, 0), E_FAIL);
  // S_FALSE, as for a socket already closed: the refused calls left nothing open.
  EXPECT_EQ(m_a->Close(), S_FALSE);
  EXPECT_EQ(m_a->GetLocalAddress(nullptr, nullptr), E_UNEXPECTED);
}

}  // namespace
}  // namespace PeerTest
