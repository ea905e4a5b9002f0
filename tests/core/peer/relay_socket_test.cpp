// TProxiedRendezvousSocket in relay-server mode against the scripted relay server: the
// request bytes, a whole relayed rendezvous, acknowledge and ready in one read, replies
// split anywhere, the refusals and their statuses, legs cut by the relay, and the
// relay reached through a SOCKS5 proxy (dante).
#include <gtest/gtest.h>

#include "tests/core/peer/rendezvous_pair_fixture.h"
#include "tests/support/message_fixture.h"
#include "tests/support/proxy_daemons.h"
#include "tests/support/relay_server.h"

namespace PeerTest {
namespace {

using QuibTest::RunUntil;

// Runs proxied rendezvous sockets against a scripted relay and checks both the requests they send
// and the events their owners hear. NewRelayed makes a socket with its recorder attached, and
// Rendezvous joins two of them: A listens and learns a relayed address, then B connects to it with
// the same cookie. S_OK from Listen or Connect means only that the attempt began, so the outcome
// is awaited with RunUntil on the recorded events. A test that needs other relay behaviour fills
// in SKnobs before it constructs the server.
const GUID kService = {0x09461343, 0x4C7F, 0x11D1, {0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

using ProxiedPtr = KVET::CComPtr<IProxiedRendezvousSocket>;

class RelaySocketTest : public TRendezvousPairFixture {
 protected:
  // The sockets are closed first and messages dispatched next, so that work still queued runs
  // before the base fixture is taken down.
  void TearDown() override {
    CloseBoth();
    QuibDispatchMessages(-1);
    TRendezvousPairFixture::TearDown();
  }
  RendezvousPtr NewRelayed(const TRelayServer& server, TPeerSocketRecorder* recorder,
                           int32_t mode = RendezvousRelayMode_Server) {
    RendezvousPtr socket;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IRendezvousSocket,
                                       reinterpret_cast<void**>(&socket)),
              S_OK);
    EXPECT_EQ(socket->Init(u"127.0.0.1", server.Port(), u"abc", kService, mode), S_OK);
    // Attached before the socket is returned, so the recorder is in place by the time a test calls
    // Listen or Connect.
    recorder->Attach(socket);
    return socket;
  }
  // A listens, B connects to the relayed address A learned.
  void Rendezvous(TRelayServer& server) {
    m_a = NewRelayed(server, &m_recA);
    ASSERT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), S_OK);
    // The relayed address is known only once the relay has acknowledged; until then
    // GetLocalAddress gives an empty host and port 0.
    ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("listening"); }));
    char16_t* host = nullptr;
    int32_t port = 0;
    ASSERT_EQ(m_a->GetLocalAddress(&host, &port), S_OK);
    m_b = NewRelayed(server, &m_recB);
    // TakeString frees the host text, and its temporary copy lives until the whole call expression
    // ends, so the pointer from c_str stays valid during Connect.
    ASSERT_EQ(m_b->Connect(TakeString(host).c_str(), port, CookieOf(1), nullptr, 0), S_OK);
    ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("established") && m_recB.Saw("established"); }));
  }
};

TEST_F(RelaySocketTest, ListenAndConnectRequestBytes) {
  TRelayServer server;
  Rendezvous(server);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes.size(), 44u);
  // The leading length does not count its own two bytes: 44 bytes in all give 42, and the connect
  // request below gives 44 for 46.
  EXPECT_EQ(U16At(requests[0].bytes, 0), 42u);
  EXPECT_EQ(requests[0].command, 2);
  EXPECT_EQ(requests[0].name, "abc");
  EXPECT_EQ(requests[0].cookie, (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The GUID's number fields go out high byte first, so 0x09461343 is sent as 09 46 13 43; the
  // last eight bytes keep their order.
  EXPECT_EQ(requests[0].service,
            (TBytes{0x09, 0x46, 0x13, 0x43, 0x4C, 0x7F, 0x11, 0xD1, 0x82, 0x22, 0x44, 0x45, 0x53,
                    0x54, 0x00, 0x00}));
  EXPECT_EQ(requests[1].bytes.size(), 46u);
  EXPECT_EQ(U16At(requests[1].bytes, 0), 44u);
  EXPECT_EQ(requests[1].command, 4);
  EXPECT_EQ(requests[1].port, TRelayServer::kRelayPort);
}

TEST_F(RelaySocketTest, ARelayedRendezvousCarriesBytesAndTheCookieRules) {
  TRelayServer server;
  m_a = NewRelayed(server, &m_recA);
  char16_t* host = nullptr;
  int32_t port = -1;
  ASSERT_EQ(m_a->GetLocalAddress(&host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"") << "before the acknowledge";
  EXPECT_EQ(port, 0);
  // This socket never listened; it is dropped so that Rendezvous can put a new one into m_a.
  m_a.Release();
  Rendezvous(server);
  ASSERT_EQ(m_a->GetLocalAddress(&host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"127.0.0.1");
  EXPECT_EQ(port, TRelayServer::kRelayPort);
  BufferPtr cookieA, cookieB;
  CreateBuffer(&cookieA);
  CreateBuffer(&cookieB);
  m_a->DumpCookie(cookieA);
  m_b->DumpCookie(cookieB);
  // A was given the cookie in Listen yet dumps eight zero bytes, while B, which connected, dumps
  // the real one.
  EXPECT_EQ(BytesOf(cookieA), TBytes(8, 0)) << "the listener must see the cookie first";
  EXPECT_EQ(BytesOf(cookieB), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(m_a->Connect(u"127.0.0.1", 1, CookieOf(1), nullptr, 0), E_UNEXPECTED)
      << "a listening relay socket does not connect";
  ASSERT_EQ(WriteText(m_b, "through the relay"), S_OK);
  std::string got;
  // The text may arrive in pieces, so each poll appends what is there, and the wait ends only when
  // the whole text matches.
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_a); return got == "through the relay"; }));
  ASSERT_EQ(WriteText(m_a, "and back"), S_OK);
  got.clear();
  ASSERT_TRUE(RunUntil([&] { got += ReadAll(m_b); return got == "and back"; }));
}

TEST_F(RelaySocketTest, AcknowledgeAndReadyInOneRead) {
  TRelayServer::SKnobs knobs;
  knobs.ackWithReady = true;
  TRelayServer server(knobs);
  m_a = NewRelayed(server, &m_recA);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), S_OK);
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("established"); }));
  // Both events may already be recorded when the wait ends, so the first entry is checked to prove
  // the order.
  EXPECT_EQ(m_recA.events.front(), "listening") << "listening first, then the leg opens";
}

TEST_F(RelaySocketTest, RepliesSplitAnywhereWaitForTheRest) {
  for (size_t split : {size_t{1}, size_t{2}, size_t{7}, size_t{13}}) {
    TRelayServer::SKnobs knobs;
    knobs.splitAt = {split};
    // The knobs are handed to the constructor, so each split position gets its own server,
    // recorder and socket.
    TRelayServer server(knobs);
    TPeerSocketRecorder recorder;
    RendezvousPtr socket = NewRelayed(server, &recorder);
    ASSERT_EQ(socket->Listen(0, CookieOf(3), nullptr, false), S_OK);
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("listening"); })) << "split at " << split;
    int32_t port = 0;
    socket->GetLocalAddress(nullptr, &port);
    EXPECT_EQ(port, TRelayServer::kRelayPort);
    socket->SetOwner(nullptr);
    socket->Close();
  }
}

TEST_F(RelaySocketTest, RefusalsCloseWithTheirStatus) {
  // Status 40 needs both code 13 and 0xFF00. Code 13 with another value or with -1, and code 5
  // even with 0xFF00, all end in 12.
  struct SCase {
    int code;
    int tlv8;
    int status;
  } cases[] = {{13, 0xFF00, 40}, {13, 0x0001, 12}, {13, -1, 12}, {5, 0xFF00, 12}};
  for (const SCase& c : cases) {
    // Each refusal is tried on a listening and on a connecting socket, and both must report the
    // same status.
    for (bool listen : {true, false}) {
      TRelayServer::SKnobs knobs;
      knobs.errorCode = c.code;
      knobs.errorTlv8 = c.tlv8;
      TRelayServer server(knobs);
      TPeerSocketRecorder recorder;
      RendezvousPtr socket = NewRelayed(server, &recorder);
      ASSERT_EQ(listen ? socket->Listen(0, CookieOf(1), nullptr, false)
                       : socket->Connect(u"127.0.0.1", 4443, CookieOf(1), nullptr, 0),
                S_OK);
      // The empty check comes first because back() must not be called on an empty vector; rfind
      // from position 0 is a prefix test that accepts whatever status follows.
      ASSERT_TRUE(RunUntil([&] { return !recorder.events.empty() && recorder.events.back().rfind("closed:", 0) == 0; }))
          << c.code << "/" << c.tlv8;
      EXPECT_EQ(recorder.events.back(), "closed:" + std::to_string(c.status)) << c.code << "/" << c.tlv8;
      EXPECT_FALSE(recorder.Saw("listening"));
      socket->SetOwner(nullptr);
      socket->Close();
    }
  }
}

TEST_F(RelaySocketTest, RefusesWhatItCannotDo) {
  TRelayServer server;
  RendezvousPtr socket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IRendezvousSocket,
                                     reinterpret_cast<void**>(&socket)),
            S_OK);
  EXPECT_EQ(socket->Init(u"127.0.0.1", 1, u"abc", kService, 2), E_INVALIDARG);
  EXPECT_EQ(socket->Listen(0, CookieOf(1), nullptr, true), E_INVALIDARG);
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(socket->SetNoDelay(true), E_UNEXPECTED);
  EXPECT_EQ(WriteText(socket, "x"), E_UNEXPECTED);
  KVET::CComQIPtr<IProxiedRendezvousSocket, &IID_IProxiedRendezvousSocket> proxied(socket.Get());
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->GetMaxBandwidth(nullptr), E_POINTER);
  // The requested bandwidth is what GetMaxBandwidth then reports, even though the socket was never
  // connected.
  EXPECT_EQ(proxied->SetRequestedBandwidth(77), S_OK);
  int32_t bandwidth = 0;
  EXPECT_EQ(proxied->GetMaxBandwidth(&bandwidth), S_OK);
  EXPECT_EQ(bandwidth, 77);
  // Init can be called again after a refused one, and in TURN mode it accepts port 0.
  EXPECT_EQ(socket->Init(u"127.0.0.1", 0, u"abc", kService, RendezvousRelayMode_Turn), S_OK);
  EXPECT_EQ(socket->Connect(u"127.0.0.1", 1, CookieOf(1), nullptr, 0), E_UNEXPECTED)
      << "TURN mode connects only after listening";
}

TEST_F(RelaySocketTest, TheRelayCutsBothLegs) {
  TRelayServer::SKnobs knobs;
  knobs.cutAfter = 5;
  TRelayServer server(knobs);
  Rendezvous(server);
  ASSERT_EQ(WriteText(m_b, "hello world"), S_OK);
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    // Reading goes on inside the wait, so bytes that arrive ahead of the cut are collected: of
    // "hello world" only the first five get through.
    got += ReadAll(m_a);
    return m_recA.Saw("in-closed") && m_recB.Saw("in-closed");
  }));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(m_recA.events.back().rfind("closed:", 0), 0u);
}

TEST_F(RelaySocketTest, TheRelayThroughASocksProxy) {
  ProxyTest::TProxyDaemon dante;
  std::string why;
  if (!dante.StartDante(false, &why)) {
    // A proxy that is unavailable on the machine skips the test, while any other failure to start
    // counts as an error.
    if (dante.Unavailable()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  TRelayServer server;
  m_a = NewRelayed(server, &m_recA);
  KVET::CComPtr<ISocks5Descriptor> socks;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_ISocks5Descriptor,
                                     reinterpret_cast<void**>(&socks)),
            S_OK);
  ASSERT_EQ(socks->Init(u"127.0.0.1", dante.Port(), u"", u""), S_OK);
  // The proxy is set before Listen, since Listen is what starts the connection to the relay.
  ASSERT_EQ(m_a->SetProxy(socks), S_OK);
  ASSERT_EQ(m_a->Listen(0, CookieOf(1), nullptr, false), S_OK);
  // This wait is given an explicit limit, and dante's log is printed if "listening" does not come
  // in time.
  ASSERT_TRUE(RunUntil([&] { return m_recA.Saw("listening"); }, 10000)) << dante.Log();
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace PeerTest
