// TNatMapper: the server text rules (text only), the retry schedule on the manual
// clock, the three request forms against scripted responders, which replies count
// (request id, sender), heartbeats, name resolution, and the unknown-port answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/net/dns_resolver.h"
#include "core/peer/nat_mapper.h"
#include "tests/core/peer/mapping_requestor.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/natmap_responder.h"

namespace PeerTest {
namespace {

using MapperPtr = KVET::CComPtr<IDatagramNatMapper>;

// The requests bind 127.0.0.3: a server on the request's own address would be answered
// at once without a datagram.
MapperPtr NewMapper(const char16_t* server, uint16_t port, const char16_t* interface = u"127.0.0.3") {
  // Creation is checked with EXPECT_EQ because a function that returns a value cannot use ASSERT.
  // After a failed creation the guard skips Init and the caller receives a null pointer.
  MapperPtr mapper;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_DatagramNatMapper, IID_IDatagramNatMapper,
                                     reinterpret_cast<void**>(&mapper)),
            S_OK);
  if (mapper) mapper->Init(server, port, interface);
  return mapper;
}

// The cast is unchecked and holds only because the mappers in these tests are created from
// CLSID_DatagramNatMapper. The pointer returned adds no reference, so it must not outlive the
// caller's MapperPtr.
ZOLT::TNatMapper* Inside(IDatagramNatMapper* mapper) { return static_cast<ZOLT::TNatMapper*>(mapper); }

// Two clocks run side by side here. Retries and heartbeats follow the manual timers and move only
// through Advance, while datagrams and name lookups need the real loop. The tests therefore
// alternate an Advance with a wait for what that step should have caused.
class NatMapperTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
  }
  void TearDown() override {
    // The order matters: the mapper goes first, while the manual timers still exist, then they are
    // dispatched once more and destroyed, and only then does the base fixture close down.
    m_mapper.Release();
    m_timers->DispatchAll();
    m_timers.reset();
    ZoltTest::TCoreFixture::TearDown();
  }
  // Runs the loop (real clock) until the requestor has n answers.
  bool AnswersReach(size_t n) {
    // More than n answers also pass, so a test that needs an exact count has to compare the
    // answers themselves.
    return QuibTest::RunUntil([&] { return m_requestor.answers.size() >= n; });
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  MapperPtr m_mapper;
  // Each callback adds one entry to answers and one to ports, so the same index in both lists
  // belongs to the same answer.
  TMappingRequestor m_requestor;
};

// A scheme's word chooses the kind wherever it stands in the text, even inside a host name such as
// mysnatmaphost. The server is what follows the colon, or the whole text when there is none. Port
// 0 asks for the kind's default, and any other port is kept, as 7000 is in the fourth case.
TEST_F(NatMapperTest, ServerTextChoosesTheKindAndDefaultPort) {
  struct SCase {
    const char16_t* text;
    uint16_t port;
    ZOLT::TNatMapper::EKind kind;
    const char16_t* server;
    uint16_t expectedPort;
  } cases[] = {
      {u"kuvnatmap:10.0.0.1", 0, ZOLT::TNatMapper::kKuvNatmap, u"10.0.0.1", 5190},
      {u"snatmap:10.0.0.1", 0, ZOLT::TNatMapper::kSnatmap, u"10.0.0.1", 5678},
      {u"10.0.0.1", 0, ZOLT::TNatMapper::kStun, u"10.0.0.1", 3478},
      {u"snatmap:10.0.0.1", 7000, ZOLT::TNatMapper::kSnatmap, u"10.0.0.1", 7000},
      {u"mysnatmaphost", 0, ZOLT::TNatMapper::kSnatmap, u"mysnatmaphost", 5678},
      {u"kuvnatmap.example", 0, ZOLT::TNatMapper::kKuvNatmap, u"kuvnatmap.example", 5190},
      {u":10.0.0.1", 0, ZOLT::TNatMapper::kStun, u"10.0.0.1", 3478},
  };
  for (const SCase& c : cases) {
    MapperPtr mapper = NewMapper(c.text, c.port);
    ZOLT::TNatMapper* inside = Inside(mapper);
    EXPECT_EQ(inside->Kind(), c.kind) << Narrow(c.text);
    EXPECT_EQ(std::u16string(inside->Server().GetString()), c.server) << Narrow(c.text);
    EXPECT_EQ(inside->ServerPort(), c.expectedPort) << Narrow(c.text);
  }
}

TEST_F(NatMapperTest, RetriesAt0_100_300_700AndFailsAt1500) {
  TNatmapResponder silent(TNatmapResponder::kStun, TNatmapResponder::kSilent);
  m_mapper = NewMapper(u"127.0.0.1", static_cast<uint16_t>(silent.Port()));
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  // The manual clock runs the first (0 ms) attempt after 1 ms: 1, 101, 301, 701, 1501.
  const uint32_t steps[] = {1, 100, 200, 400};
  // Each request must have arrived before the clock moves on, since delivery takes real time that
  // the manual clock does not measure. Otherwise the counts could not be tied to the steps.
  for (size_t i = 0; i < 4; ++i) {
    m_timers->Advance(steps[i]);
    ASSERT_TRUE(silent.WaitForRequests(i + 1)) << "request " << i + 1;
  }
  // The clock stands at 701 after the loop. 799 more make 1500, one short of the end at 1501, and
  // the last wait sends no fifth request.
  m_timers->Advance(799);
  EXPECT_TRUE(m_requestor.answers.empty()) << "no answer before 1500 ms";
  EXPECT_EQ(silent.Requests().size(), 4u);
  m_timers->Advance(1);
  ASSERT_EQ(m_requestor.answers, std::vector<std::string>{"error"});
  TStunWire request;
  ASSERT_TRUE(request.Decode(silent.Requests()[0].bytes));
  EXPECT_EQ(request.type, 0x0001);
  // 28 bytes are the 20-byte STUN header and one attribute of 4 bytes header and 4 bytes value.
  EXPECT_EQ(silent.Requests()[0].bytes.size(), 28u) << "a Binding Request with CHANGE-REQUEST";
  EXPECT_EQ(silent.Requests()[0].bytes, silent.Requests()[3].bytes) << "the same bytes each time";
  // The failed request's port gets the same S_FALSE as a port that was never mapped.
  EXPECT_EQ(m_mapper->ReleaseMapping(m_requestor.ports[0]), S_FALSE) << "an ended request left";
}

TEST_F(NatMapperTest, EachKindMapsThroughItsResponder) {
  struct SCase {
    TNatmapResponder::EKind kind;
    const char16_t* scheme;
    size_t requestSize;
  } cases[] = {{TNatmapResponder::kStun, u"", 28},
               {TNatmapResponder::kSnatmap, u"snatmap:", 16},
               {TNatmapResponder::kKuvNatmap, u"kuvnatmap:", 14}};
  for (const SCase& c : cases) {
    TNatmapResponder responder(c.kind, TNatmapResponder::kAnswer);
    // The requestor is declared before the mapper so that it is destroyed after it, and the mapper
    // never outlives the object it reports to.
    TMappingRequestor requestor;
    MapperPtr mapper = NewMapper((std::u16string(c.scheme) + u"127.0.0.1").c_str(),
                                 static_cast<uint16_t>(responder.Port()));
    ASSERT_EQ(mapper->RequestMapping(&requestor, 0, nullptr, 0, NatMappingFlags_ChangePort,
                                     nullptr),
              S_OK);
    m_timers->Advance(1);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !requestor.answers.empty(); })) << c.requestSize;
    const auto requests = responder.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.size(), c.requestSize);
    EXPECT_EQ(requestor.answers[0], "complete 127.0.0.3:" + std::to_string(requests[0].port));
    EXPECT_EQ(requestor.ports[0], requests[0].port) << "the port the system chose";
    if (c.kind == TNatmapResponder::kKuvNatmap) {
      // The flags are the last four bytes of the 14, at offset 10. ChangePort survives the mask as
      // 2.
      EXPECT_EQ(U32At(requests[0].bytes, 10), 2u) << "the flags masked with 6";
    }
    if (c.kind == TNatmapResponder::kSnatmap) {
      EXPECT_EQ(U32At(requests[0].bytes, 8), 0u) << "the flags are not sent";
    }
    EXPECT_EQ(mapper->ReleaseMapping(requestor.ports[0]), S_OK) << "a completed request is kept";
  }
}

// In both modes a reply that must not count arrives ahead of the good one. Dropping it has to
// leave the request open, or the good reply would find nothing to complete.
TEST_F(NatMapperTest, OnlyRepliesWithTheIdFromTheServerCount) {
  for (auto mode : {TNatmapResponder::kWrongIdFirst, TNatmapResponder::kForeignFirst}) {
    TNatmapResponder responder(TNatmapResponder::kSnatmap, mode);
    TMappingRequestor requestor;
    MapperPtr mapper = NewMapper(u"snatmap:127.0.0.1", static_cast<uint16_t>(responder.Port()));
    ASSERT_EQ(mapper->RequestMapping(&requestor, 0, nullptr, 0, 0, nullptr), S_OK);
    // The clock stays at 1 ms from here on, so no retry can help: the good reply has to complete
    // the first attempt.
    m_timers->Advance(1);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !requestor.answers.empty(); }));
    EXPECT_EQ(requestor.answers[0],
              "complete 127.0.0.3:" + std::to_string(responder.Requests()[0].port))
        << "the false answer came first and was dropped (mode " << mode << ")";
  }
}

TEST_F(NatMapperTest, WrongIdOnlyTimesOut) {
  TNatmapResponder responder(TNatmapResponder::kKuvNatmap, TNatmapResponder::kWrongId);
  m_mapper = NewMapper(u"kuvnatmap:127.0.0.1", static_cast<uint16_t>(responder.Port()));
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  const uint32_t steps[] = {1, 100, 200, 400};
  for (size_t i = 0; i < 4; ++i) {
    m_timers->Advance(steps[i]);
    ASSERT_TRUE(responder.WaitForRequests(i + 1));
  }
  // 1 + 100 + 200 + 400 + 800 = 1501, the same end as with a silent server: replies with a wrong
  // id neither complete the request nor shorten or extend its schedule.
  m_timers->Advance(800);
  EXPECT_EQ(m_requestor.answers, std::vector<std::string>{"error"});
}

TEST_F(NatMapperTest, HeartbeatsOnlyTowardARemoteHost) {
  TNatmapResponder responder(TNatmapResponder::kSnatmap, TNatmapResponder::kAnswer);
  int peer = BindUdp("127.0.0.1");
  m_mapper = NewMapper(u"snatmap:127.0.0.1", static_cast<uint16_t>(responder.Port()));
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, u"127.0.0.1",
                                     static_cast<uint16_t>(UdpPort(peer)), 0, nullptr),
            S_OK);
  m_timers->Advance(1);
  ASSERT_TRUE(AnswersReach(2));
  // Both requests are answered by now, so their retry timers must be gone too; one left running
  // would raise this count.
  EXPECT_EQ(m_timers->RunningCount(), 1) << "one heartbeat timer, for the request with a peer";
  TBytes beat;
  sockaddr_in from{};
  // The clock has not moved since the answers, so the first heartbeat goes out on completion and
  // not after a first interval. Index 1 is the request with the peer, as the answers are read in
  // request order.
  ASSERT_TRUE(ReceiveUdp(peer, &beat, &from, 5000));
  EXPECT_EQ(beat, (TBytes{0x0D, 0x0A}));
  EXPECT_EQ(ntohs(from.sin_port), m_requestor.ports[1]) << "from the mapped port";
  m_timers->Advance(30000);
  ASSERT_TRUE(ReceiveUdp(peer, &beat, &from, 5000)) << "again after 30 s";
  EXPECT_EQ(m_mapper->UpdateRemoteAddress(m_requestor.ports[1], u"127.0.0.1",
                                          static_cast<uint16_t>(UdpPort(peer))),
            S_OK);
  EXPECT_FALSE(ReceiveUdp(peer, &beat, &from, 0)) << "an unchanged peer sends nothing at once";
  EXPECT_EQ(m_mapper->ReleaseMapping(m_requestor.ports[1]), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 0) << "released: the heartbeats stop";
  close(peer);
}

TEST_F(NatMapperTest, UnknownPortsAndAnEmptyAlternate) {
  m_mapper = NewMapper(u"snatmap:127.0.0.1", 9);
  EXPECT_EQ(m_mapper->ReleaseMapping(4321), S_FALSE);
  EXPECT_EQ(m_mapper->UpdateRemoteAddress(4321, u"127.0.0.1", 5), E_FAIL);
  // No alternate server is known yet: the request has nowhere to go and fails.
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, NatMappingFlags_AlternateServer,
                                     nullptr),
            S_OK);
  // The request is accepted with S_OK and fails at its first attempt, after 1 ms, without going
  // through the retry schedule.
  m_timers->Advance(1);
  EXPECT_EQ(m_requestor.answers, std::vector<std::string>{"error"});
}

// Atomic, so the count holds whichever thread the resolver calls the lookup from.
std::atomic<int> g_lookups{0};
int LoopbackLookup(const char* name, uint32_t* addresses, int capacity, int* count) {
  ++g_lookups;
  *count = 0;
  const std::string host(name);
  if ((host != "mapper.test" && host != "two.mapper.test") || capacity < 2) return 1;
  addresses[0] = htonl(0x7F000001u);
  addresses[1] = htonl(0x7F000004u);
  *count = host == "two.mapper.test" ? 2 : 1;
  return 0;
}

class NatMapperResolveTest : public NatMapperTest {
 protected:
  void SetUp() override {
    NatMapperTest::SetUp();
    // The counter is global and would otherwise carry over from the test before.
    g_lookups = 0;
    m_old = ZOLT::TDnsResolver::SetLookupFunction(LoopbackLookup);
  }
  void TearDown() override {
    // The base goes first so that the mapper is released while the scripted lookup is still
    // installed.
    NatMapperTest::TearDown();
    ZOLT::TDnsResolver::SetLookupFunction(m_old);
  }
  ZOLT::ZoltHostLookup m_old = nullptr;
};

TEST_F(NatMapperResolveTest, OneResolutionServesEveryRequest) {
  TNatmapResponder responder(TNatmapResponder::kSnatmap, TNatmapResponder::kAnswer);
  m_mapper = NewMapper(u"snatmap:mapper.test", static_cast<uint16_t>(responder.Port()));
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  // Both requests wait for the one lookup. The clock may move only once the server text has become
  // an address, because an attempt scheduled after the Advance would not be run by it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Inside(m_mapper)->Server().Compare(u"127.0.0.1") == 0; }));
  m_timers->Advance(1);
  ASSERT_TRUE(AnswersReach(2));
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  m_timers->Advance(1);
  ASSERT_TRUE(AnswersReach(3)) << "a later request starts at once";
  for (const auto& answer : m_requestor.answers) EXPECT_EQ(answer.rfind("complete", 0), 0u);
  EXPECT_EQ(g_lookups.load(), 1);
  EXPECT_EQ(Inside(m_mapper)->AlternatePort(), responder.Port() + 1);
}

// A changed-address reply leaves from another address of the server: it counts when
// the server's name resolves to that address too, and only then.
TEST_F(NatMapperResolveTest, AChangedAddressReplyFromAnotherAddressOfTheName) {
  const struct {
    const char16_t* server;
    bool counts;  // the name resolves to the reply's address too
  } cases[] = {{u"snatmap:two.mapper.test", true}, {u"snatmap:mapper.test", false}};
  for (const auto& [server, counts] : cases) {
    TNatmapResponder responder(TNatmapResponder::kSnatmap, TNatmapResponder::kFromForeign);
    TMappingRequestor requestor;
    MapperPtr mapper = NewMapper(server, static_cast<uint16_t>(responder.Port()));
    ASSERT_EQ(mapper->RequestMapping(&requestor, 0, nullptr, 0, NatMappingFlags_ChangeAddress,
                                     nullptr),
              S_OK);
    ASSERT_TRUE(QuibTest::RunUntil(
        [&] { return Inside(mapper)->Server().Compare(u"127.0.0.1") == 0; }));
    m_timers->Advance(1);
    // When the reply counts, the first request is enough. Otherwise the same reply is ignored each
    // time and the request must run through its whole schedule.
    if (counts) {
      ASSERT_TRUE(QuibTest::RunUntil([&] { return !requestor.answers.empty(); }));
      EXPECT_EQ(requestor.answers[0].rfind("complete", 0), 0u) << requestor.answers[0];
      continue;
    }
    // The clock already stands at 1 ms, so this loop waits first and advances afterwards: 101, 301
    // and 701 bring requests two to four, and the final 800 ends at 1501.
    const uint32_t steps[] = {100, 200, 400};
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(responder.WaitForRequests(i + 1));
      m_timers->Advance(steps[i]);
    }
    ASSERT_TRUE(responder.WaitForRequests(4));
    m_timers->Advance(800);
    EXPECT_EQ(requestor.answers, std::vector<std::string>{"error"});
  }
}

TEST_F(NatMapperResolveTest, AnUnresolvableNameEndsEveryWaitingRequest) {
  m_mapper = NewMapper(u"snatmap:nowhere.test", 5678);
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), S_OK);
  // No Advance is needed: the failed lookup itself ends both requests, before any attempt is
  // timed. Each gets its own error, although they share the name.
  ASSERT_TRUE(AnswersReach(2));
  EXPECT_EQ(m_requestor.answers, (std::vector<std::string>{"error", "error"}));
  EXPECT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, 0, nullptr), E_FAIL)
      << "with no server left a request ends at once";
}

}  // namespace
}  // namespace PeerTest
