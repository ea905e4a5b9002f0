// The TURN client socket as the leg of a relay socket in mode 3, against the scripted
// draft relay server, on the manual clock: allocation and refresh, the way from Send
// Requests to plain datagrams (one Set Active Destination, 439 retried after 2000 ms,
// the 3000 ms lock), Data Indications by state, the release on Close, and the time-out
// against a silent server and against coturn, which does not speak the draft.
#include <gtest/gtest.h>

#include <memory>

#include "core/peer/proxied_rendezvous_socket.h"
#include "core/peer/turn_socket.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/core/peer/peer_socket_recorder.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/stun_daemons.h"
#include "tests/support/turn_server.h"

namespace PeerTest {
namespace {

using QuibTest::RunUntil;

const GUID kService = {0x09461345, 0x4C7F, 0x11D1, {0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Request types on the wire. The answers add 0x0100, as 0x0103 does for Allocate.
constexpr uint16_t kAllocate = 0x0003, kSend = 0x0004, kSetDestination = 0x0006;

// Two clocks run here. Datagrams on loopback take real time, which RunUntil and the receive
// helpers wait for; the socket's own delays pass only through m_timers. A reliable request leaves
// only after an Advance, hence the steps of 1 ms after actions that start one.
class TurnSocketTest : public NetTest::TSocketFixture {
 protected:
  void SetUp() override {
    NetTest::TSocketFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_peer = BindUdp("127.0.0.1");
  }
  void TearDown() override {
    if (m_socket) {
      // Without an owner the socket cannot report its closing to the recorder. A test that
      // released the socket itself leaves nothing to do here.
      m_socket->SetOwner(nullptr);
      m_socket->Close();
      m_socket.Release();
    }
    m_timers->DispatchAll();
    m_timers.reset();
    close(m_peer);
    NetTest::TSocketFixture::TearDown();
  }
  // A relay socket in TURN mode on the server at port; Listen allocates.
  void Listen(int port) {
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IRendezvousSocket,
                                       reinterpret_cast<void**>(&m_socket)),
              S_OK);
    ASSERT_EQ(m_socket->Init(u"127.0.0.1", port, u"abc", kService, RendezvousRelayMode_Turn), S_OK);
    m_recorder.Attach(m_socket);
    ASSERT_EQ(m_socket->Listen(0, CookieOf(1), u"127.0.0.1", false), S_OK);
    m_timers->Advance(1);  // the first attempt of a reliable request
  }
  void Allocate(TTurnServer& server) {
    Listen(server.Port());
    // A failed ASSERT returns from this helper alone, so the test goes on and may show further
    // failures behind the first one.
    ASSERT_TRUE(RunUntil([&] { return m_recorder.Saw("listening"); }));
  }
  ZOLT::TTurnSocket* Turn() {
    // The concrete class is reached through the interface, so that tests can read its state. The
    // pointer is borrowed: it counts on the reference in m_socket and must not be kept beyond it.
    KVET::CComQIPtr<IProxiedRendezvousSocket, &IID_IProxiedRendezvousSocket> proxied(m_socket.Get());
    return static_cast<ZOLT::TProxiedRendezvousSocket*>(proxied.Get())->Turn();
  }
  // Runs the loop, reading the socket (so that it handles what arrives), until done.
  bool ReadUntil(const std::function<bool()>& done, std::string* got = nullptr) {
    return RunUntil([&] {
      // Reading comes before the check, since reading is what moves the state on; got already
      // holds the new bytes when done looks at it.
      std::string read = ReadAll(m_socket);
      if (got) *got += read;
      return done();
    });
  }
  std::string PeerReceives() {
    TBytes data;
    sockaddr_in from{};
    if (!ReceiveUdp(m_peer, &data, &from, 5000)) return "(nothing)";
    return std::string(data.begin(), data.end());
  }
  // From allocation to the active destination (locked).
  void Activate(TTurnServer& server) {
    // Data written after Connect travels in a Send Request, which the server unwraps for the peer.
    // Its Send Response moves the socket to kSettingDestination, the next millisecond sends Set
    // Active Destination, and the answer to that makes it kActive. At the end the server has
    // counted one Send Request and, unless it refuses, one Set Active Destination, and the 3000 ms
    // lock is running.
    Allocate(server);
    ASSERT_EQ(m_socket->Connect(u"127.0.0.1", UdpPort(m_peer), CookieOf(1), nullptr, 0), S_OK);
    ASSERT_EQ(WriteText(m_socket, "one"), S_OK);
    m_timers->Advance(1);
    ASSERT_EQ(PeerReceives(), "one");
    ASSERT_TRUE(ReadUntil([&] { return Turn()->State() == ZOLT::TTurnSocket::kSettingDestination; }));
    m_timers->Advance(1);
    ASSERT_TRUE(ReadUntil([&] { return Turn()->State() == ZOLT::TTurnSocket::kActive; }));
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  RendezvousPtr m_socket;
  TPeerSocketRecorder m_recorder;
  int m_peer = -1;
};

TEST_F(TurnSocketTest, AllocatesWithASignedRequest) {
  TTurnServer server;
  Allocate(server);
  // This is a copy, so the reference into it below stays valid.
  const auto records = server.Records();
  ASSERT_EQ(records.size(), 1u);
  const TStunWire& request = records[0].message;
  EXPECT_EQ(request.type, kAllocate);
  EXPECT_TRUE(records[0].signedOk) << "MESSAGE-INTEGRITY with the empty key, last";
  EXPECT_EQ(request.attributes.front().first, 0x000F) << "the magic cookie first";
  uint32_t lifetime = 0;
  EXPECT_TRUE(request.U32(0x000D, &lifetime));
  EXPECT_EQ(lifetime, 60u);
  EXPECT_EQ(request.Find(0x0010), nullptr) << "no BANDWIDTH asked";
  ASSERT_NE(request.Find(0x0006), nullptr);
  EXPECT_EQ(std::string(request.Find(0x0006)->begin(), request.Find(0x0006)->end()), "abc ");
  char16_t* host = nullptr;
  int32_t port = 0;
  // The socket gives the relayed address as its local one, since that is where peers reach it.
  ASSERT_EQ(m_socket->GetLocalAddress(&host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"127.0.0.1");
  EXPECT_EQ(port, server.RelayPort());
  KVET::CComQIPtr<IProxiedRendezvousSocket, &IID_IProxiedRendezvousSocket> proxied(m_socket.Get());
  int32_t bandwidth = 0;
  proxied->GetMaxBandwidth(&bandwidth);
  EXPECT_EQ(bandwidth, 100) << "the granted bandwidth";
  EXPECT_EQ(WriteText(m_socket, "too early"), E_FAIL) << "no destination yet";
}

TEST_F(TurnSocketTest, SendRequestsThenOneDestinationThenPlainDatagrams) {
  TTurnServer server;
  Activate(server);
  EXPECT_EQ(server.Count(kSetDestination), 1u) << "the first Send Response asks once";
  ASSERT_EQ(WriteText(m_socket, "two"), S_OK);
  m_timers->Advance(1);
  EXPECT_EQ(PeerReceives(), "two");
  EXPECT_EQ(server.Count(kSend), 2u) << "during the lock data still goes in Send Requests";
  // The answer has to be read before the clock jumps: a request still outstanding would be
  // repeated within the 3000 ms and raise the count of Send Requests.
  ASSERT_TRUE(ReadUntil([&] { return Turn()->Outstanding() == 0; })) << "its Send Response";
  m_timers->Advance(3000);
  // No Advance follows, as a plain datagram is not a request that waits for the clock.
  ASSERT_EQ(WriteText(m_socket, "three"), S_OK);
  EXPECT_EQ(PeerReceives(), "three") << "a plain datagram, relayed to the active peer";
  EXPECT_EQ(server.Count(kSend), 2u);
  EXPECT_EQ(server.Count(kSetDestination), 1u);
  // 27 bytes that start like a relay message: too short to carry the cookie, so plain.
  TBytes shortOne(27, 'a');
  // The cookie's value would take bytes 24 to 27, behind the 20-byte header and the 4-byte
  // attribute header. Three of its bytes match and the fourth is not there.
  shortOne[0] = 0x01, shortOne[1] = 0x15, shortOne[24] = 0x72, shortOne[25] = 0xC6, shortOne[26] = 0x4B;
  SendUdp(m_peer, shortOne, AddressOf("127.0.0.1", server.RelayPort()));
  // Read 10 bytes at a time: what a short read leaves comes with the next reads.
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(m_socket.Get());
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    uint8_t block[10];
    // The reads bring 10, 10 and 7 bytes. The starting value 1 only lets the loop begin; a read of
    // 0 ends it until RunUntil calls again.
    for (int32_t read = 1; read > 0 && got.size() < 27;) {
      if (FAILED(input->Read(sizeof block, block, &read))) break;
      got.append(reinterpret_cast<char*>(block), static_cast<size_t>(read));
    }
    return got.size() >= 27;
  }));
  EXPECT_EQ(got, std::string(shortOne.begin(), shortOne.end())) << "a short datagram is plain data";
}

TEST_F(TurnSocketTest, ABusyDestinationIsAskedAgainAfter2000Ms) {
  STurnKnobs knobs;
  knobs.answers439 = 1;
  TTurnServer server(knobs);
  Allocate(server);
  ASSERT_EQ(m_socket->Connect(u"127.0.0.1", UdpPort(m_peer), CookieOf(1), nullptr, 0), S_OK);
  ASSERT_EQ(WriteText(m_socket, "one"), S_OK);
  m_timers->Advance(1);
  ASSERT_TRUE(ReadUntil([&] { return Turn()->State() == ZOLT::TTurnSocket::kSettingDestination; }));
  m_timers->Advance(1);
  ASSERT_TRUE(server.WaitFor(kSetDestination, 1));
  // The 439 answer arrives; nothing is asked before 2000 ms.
  ASSERT_TRUE(ReadUntil([&] { return server.Records().size() >= 3; }));
  m_timers->Advance(1999);
  ReadAll(m_socket);
  EXPECT_EQ(server.Count(kSetDestination), 1u);
  // The first step completes the 2000 ms, and the second sends the new request.
  m_timers->Advance(1);
  m_timers->Advance(1);
  ASSERT_TRUE(server.WaitFor(kSetDestination, 2));
  EXPECT_TRUE(ReadUntil([&] { return Turn()->State() == ZOLT::TTurnSocket::kActive; }));
}

TEST_F(TurnSocketTest, RefreshesAfterThreeQuartersOfTheLifetime) {
  // Three quarters of 60 s are 45 s; of 61 s they are 45.75 s, or 45 in whole seconds. The checks
  // at 44990 and 45010 ms after the allocation enclose the 45 s, so a refresh at 45750 ms would
  // come too late for them.
  for (uint32_t lifetime : {60u, 61u}) {
    STurnKnobs knobs;
    knobs.lifetime = lifetime;
    TTurnServer server(knobs);
    TPeerSocketRecorder recorder;
    // Allocate waits for "listening", which the recorder of the round before would already hold.
    m_recorder = TPeerSocketRecorder();
    Allocate(server);
    m_timers->Advance(44990);
    EXPECT_EQ(server.Count(kAllocate), 1u) << lifetime;
    m_timers->Advance(20);
    ASSERT_TRUE(server.WaitFor(kAllocate, 2)) << "refreshed at 45 s for lifetime " << lifetime;
    uint32_t asked = 0;
    EXPECT_TRUE(server.Records().back().message.U32(0x000D, &asked));
    // The first request asks for 60; the refresh asks for what the server granted.
    EXPECT_EQ(asked, lifetime) << "the current lifetime";
    m_socket->SetOwner(nullptr);
    m_socket->Close();
    m_socket.Release();
  }
}

TEST_F(TurnSocketTest, ALifetimeLongerThanTheClockCountsIsTakenWithoutARefreshSoon) {
  STurnKnobs knobs;
  // Three quarters are 1610612735 s. In 32-bit milliseconds this would wrap to -1000, read as
  // signed, and call for a refresh at once.
  knobs.lifetime = 0x7FFFFFFFu;  // seconds: three quarters of it in ms overflows 32 bits
  TTurnServer server(knobs);
  Allocate(server);
  m_timers->Advance(45001);
  EXPECT_EQ(server.Count(kAllocate), 1u);
  EXPECT_EQ(Turn()->State(), ZOLT::TTurnSocket::kAllocated);
}

TEST_F(TurnSocketTest, DataIndicationsByState) {
  {
    TTurnServer server;
    Allocate(server);
    server.InjectDataIndication("127.0.0.7", 9, {'x'});
    ASSERT_TRUE(RunUntil([&] { return m_recorder.Saw("closed:1"); }))
        << "before the destination is active any Data Indication ends the socket";
    m_socket->SetOwner(nullptr);
    m_socket->Close();
    m_socket.Release();
  }
  // The closed:1 recorded in the first part would otherwise fail the check below.
  m_recorder = TPeerSocketRecorder();
  TTurnServer server;
  Activate(server);
  // The stranger's data is sent first: if it were let through, got would begin with "foe" and
  // could not become "ok".
  server.InjectDataIndication("127.0.0.7", 9, {'f', 'o', 'e'});
  server.InjectDataIndication("127.0.0.1", static_cast<uint16_t>(UdpPort(m_peer)), {'o', 'k'});
  std::string got;
  ASSERT_TRUE(ReadUntil([&] { return got == "ok"; }, &got)) << "only the destination's data" << got << " state " << Turn()->State() << " " << server.Records().size();
  EXPECT_FALSE(m_recorder.Saw("closed:1"));
  // A datagram that claims to be a relay message but does not load fails the read.
  TBytes bogus(40, 0);
  // Bytes 24 to 27 now hold the whole cookie, so the datagram is taken for a relay message. Its
  // length field, 0x7F00, announces 32512 bytes where only 20 follow the header, so it cannot
  // load.
  bogus[24] = 0x72, bogus[25] = 0xC6, bogus[26] = 0x4B, bogus[27] = 0xC6;
  bogus[2] = 0x7F;
  server.SendToClient(bogus);
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(m_socket.Get());
  HRESULT hr = S_OK;
  ASSERT_TRUE(RunUntil([&] {
    if (FAILED(hr)) return true;  // RunUntil asks once more at the end
    uint8_t block[64];
    int32_t read = 0;
    hr = input->Read(sizeof block, block, &read);
    return FAILED(hr);
  }));
  EXPECT_EQ(hr, E_FAIL);
}

// Each fault the Part calls fatal ends the socket with Error (1), at its stage.
TEST_F(TurnSocketTest, FatalAnswersEndWithError) {
  // The stage tells how far the socket must get with the server before the fault can show.
  enum EStage { kAllocating, kSettingDestination, kRefreshing };
  struct SCase {
    const char* name;
    STurnKnobs knobs;
    EStage stage;
  };
  std::vector<SCase> cases(4);
  cases[0] = {"Allocate Error Response", {}, kAllocating};
  cases[0].knobs.allocateError = 437;
  cases[1] = {"no BANDWIDTH in the first answer", {}, kAllocating};
  cases[1].knobs.omitBandwidth = true;
  cases[2] = {"Set Active Destination error other than 439", {}, kSettingDestination};
  cases[2].knobs.destinationError = 400;
  cases[3] = {"another relayed address on refresh", {}, kRefreshing};
  cases[3].knobs.moveOnRefresh = true;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed:1 left from the case before would satisfy this case's wait at once.
    m_recorder = TPeerSocketRecorder();
    TTurnServer server(c.knobs);
    // These cases do not get as far as "listening", so Allocate would wait in vain.
    if (c.stage == kAllocating) {
      Listen(server.Port());
    } else {
      Allocate(server);
    }
    if (c.stage == kSettingDestination) {
      ASSERT_EQ(m_socket->Connect(u"127.0.0.1", UdpPort(m_peer), CookieOf(1), nullptr, 0), S_OK);
      ASSERT_EQ(WriteText(m_socket, "one"), S_OK);
      m_timers->Advance(1);
      ASSERT_TRUE(ReadUntil([&] { return Turn()->State() == ZOLT::TTurnSocket::kSettingDestination; }));
      m_timers->Advance(1);
    }
    // The refresh falls due at 45 s, and the extra millisecond sends it.
    if (c.stage == kRefreshing) m_timers->Advance(45001);
    EXPECT_TRUE(ReadUntil([&] { return m_recorder.Saw("closed:1"); }));
    EXPECT_FALSE(m_recorder.Saw("listening") && c.stage == kAllocating);
    m_socket->SetOwner(nullptr);
    m_socket->Close();
    m_socket.Release();
  }
}

// A success answer that fails its integrity check is dropped, and its request is not
// sent again: the socket neither allocates nor times out.
TEST_F(TurnSocketTest, AnUnsignedAnswerEndsTheRequestQuietly) {
  STurnKnobs knobs;
  knobs.unsignedAnswers = true;
  TTurnServer server(knobs);
  Listen(server.Port());
  ASSERT_TRUE(server.WaitFor(kAllocate, 1));
  // Once nothing is outstanding, the answer has been handled. Only then does the clock move, by
  // more than the 7900 ms time-out, so a request still alive would show itself by a repeat or an
  // event.
  ASSERT_TRUE(RunUntil([&] { return Turn()->Outstanding() == 0; }));
  m_timers->Advance(10000);
  EXPECT_EQ(server.Count(kAllocate), 1u);
  EXPECT_TRUE(m_recorder.events.empty());
}

TEST_F(TurnSocketTest, CloseGivesTheAllocationBack) {
  TTurnServer server;
  Allocate(server);
  m_socket->Close();
  // The release is a second Allocate Request, with lifetime 0. It leaves without an Advance,
  // outside the schedule of reliable requests.
  ASSERT_TRUE(server.WaitFor(kAllocate, 2));
  uint32_t lifetime = 99;
  EXPECT_TRUE(server.Records().back().message.U32(0x000D, &lifetime));
  EXPECT_EQ(lifetime, 0u);
  m_timers->Advance(10000);
  EXPECT_EQ(server.Count(kAllocate), 2u) << "sent once, not retried";
}

TEST_F(TurnSocketTest, ASilentServerTimesOutAt7900Ms) {
  STurnKnobs knobs;
  knobs.silent = true;
  TTurnServer server(knobs);
  Listen(server.Port());
  // Listen sent the first attempt. The seven waits add up to 6300 ms with one attempt after each,
  // eight in all; the last one is given 1600 ms more, which makes 7900.
  for (uint32_t step : {100u, 200u, 400u, 800u, 1600u, 1600u, 1600u}) m_timers->Advance(step);
  ASSERT_TRUE(server.WaitFor(kAllocate, 8));
  m_timers->Advance(1599);
  EXPECT_FALSE(m_recorder.Saw("closed:10"));
  m_timers->Advance(1);
  EXPECT_TRUE(m_recorder.Saw("closed:10"));
  EXPECT_EQ(server.Count(kAllocate), 8u);
}

TEST_F(TurnSocketTest, CoturnNeverAnswersTheDraftAllocate) {
  TStunDaemon coturn;
  std::string why;
  if (!coturn.StartCoturn(&why)) {
    if (coturn.Missing()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  // This shows that the server is up and answering, so the silence that follows is about the draft
  // request.
  EXPECT_FALSE(coturn.Bind("127.0.0.1", 0, 2000).empty()) << "it answers a plain Binding Request";
  Listen(coturn.Port());
  m_timers->Advance(7899);
  EXPECT_FALSE(m_recorder.Saw("listening"));
  EXPECT_FALSE(m_recorder.Saw("closed:10"));
  m_timers->Advance(1);
  EXPECT_TRUE(m_recorder.Saw("closed:10")) << "ProxyTimeout at 7900 ms";
}

}  // namespace
}  // namespace PeerTest
