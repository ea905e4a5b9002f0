// The SIP engine's events and addresses over the library stand-in: address discovery
// reaching calls that wait for it (at once, or one dispatch later when it is known),
// the tunnel's messages in both directions, the local candidates and the choice of the
// local and remote address for a call.
#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/media/rtav_session_impl_sipx.h"
#include "core/net/kemo.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"
#include "tests/support/sipx_engine_fixture.h"

namespace {

using ZoltTest::TCallOwner;
using ZoltTest::TRtavAgentDouble;
using ZoltTest::TSipxEnv;

class SipxEngineEventsTest : public ZoltTest::TSipxEngineFixture {
 protected:
  // A call of the engine with the owner.
  KVET::CComPtr<ZOLT::TRtavSessionImpl> MakeCall(ZOLT::TRtavAgentImplSipX* engine,
                                                 TCallOwner* owner) {
    ZOLT::TRtavSessionImpl* call = nullptr;
    EXPECT_EQ(engine->CreateSession(nullptr, false, &call), S_OK);
    KVET::CComPtr<ZOLT::TRtavSessionImpl> held;
    held.Attach(call);
    if (call) call->SetOwner(owner);
    return held;
  }
  KVET::CComPtr<ZOLT::TRtavSessionImpl> MakeCallFor(ZOLT::TRtavAgentImplSipX* engine) {
    return MakeCall(engine, nullptr);
  }
  void PostConfig(ZOLT::TRtavAgentImplSipX* engine, SIPX_CONFIG_EVENT event) {
    SIPX_CONFIG_INFO info = {sizeof info, event, 0};
    ASSERT_EQ(m_controls.postEvent(engine->Instance(), EVENT_CATEGORY_CONFIG, &info),
              SIPX_RESULT_SUCCESS);
  }
};

TEST_F(SipxEngineEventsTest, CallsWaitingForAddressDiscoveryHearItsResult) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  TCallOwner first;
  auto call = MakeCall(engine, &first);
  ASSERT_EQ(call->Prepare(true, false), S_OK);
  // Start-up turns STUN on; the stand-in reports success from its own thread.
  ASSERT_TRUE(WaitFor([&] { return first.Heard("ready 1"); }));
  EXPECT_TRUE(engine->DiscoverySucceeded());

  PostConfig(engine, CONFIG_STUN_FAILURE);
  ASSERT_TRUE(WaitFor([&] { return !engine->DiscoverySucceeded(); }));
  EXPECT_EQ(first.Count("ready"), 1u) << "a call hears discovery once per Prepare";

  TCallOwner second;
  auto later = MakeCall(engine, &second);
  ASSERT_EQ(later->Prepare(false, false), S_OK);
  EXPECT_TRUE(second.heard.empty()) << "not inside Prepare";
  ZoltTest::TManualTimers::DispatchAll();
  EXPECT_EQ(second.heard, std::vector<std::string>{"ready 0"})
      << "the known result, one dispatch later, without a new library event";
  call->SetOwner(nullptr);
  later->SetOwner(nullptr);
}

TEST_F(SipxEngineEventsTest, TunnelMessagesCrossBetweenTheLibraryAndTheAgent) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Startup(), S_OK);
  ASSERT_NE(engine->TunnelTransport(), 0u);

  const std::string bytes("INVITE\0with a zero", 18);
  ASSERT_EQ(m_controls.transportWrite(engine->TunnelTransport(), "bob!example.com", bytes.data(),
                                      bytes.size()),
            SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return !agent.sent.empty(); }));
  EXPECT_EQ(agent.sent[0].name, u"bob@example.com");
  EXPECT_EQ(agent.sent[0].bytes, bytes);

  KVET::CComPtr<IBuffer> message;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &message),
            S_OK);
  message->SetPosition(5);
  ASSERT_EQ(engine->HandleSipMessage(u"Bob @Example.com", message), S_OK);
  int32_t position = 0;
  message->GetPosition(&position);
  EXPECT_EQ(position, 5) << "the caller's cursor stays";
  char source[64] = {};
  char input[64] = {};
  size_t copied = 0;
  ASSERT_EQ(m_controls.transportInput(engine->TunnelTransport(), source, sizeof source, input,
                                      sizeof input, &copied),
            SIPX_RESULT_SUCCESS);
  EXPECT_STREQ(source, "bob!example.com") << "the sender in normal form, escaped";
  EXPECT_EQ(std::string(input, copied), bytes) << "the whole buffer";
}

TEST_F(SipxEngineEventsTest, CandidatesComeMappedLocalRelayAndTheTunnelLast) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Startup(), S_OK);
  SIPX_CONTACT_ID relay = 0, mapped = 0;
  ASSERT_EQ(m_controls.addContact(engine->Instance(), CONTACT_RELAY, "127.0.0.8", 3478, &relay),
            SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_controls.addContact(engine->Instance(), CONTACT_NAT_MAPPED, "127.0.0.9", 40000,
                                  &mapped),
            SIPX_RESULT_SUCCESS);
  ZOLT::TAddressArray udp;
  ASSERT_EQ(engine->GetCandidateAddresses(false, &udp), S_OK);
  ASSERT_EQ(udp.GetCount(), 4);
  const struct {
    const char16_t* address;
    int32_t port;
    int32_t kind;
  } expected[] = {{u"127.0.0.9", 40000, ZOLT::TAddressArray::kMapped},
                  {u"127.0.0.1", QuibTest::SipTestPort(), ZOLT::TAddressArray::kLocal},
                  {u"127.0.0.8", 3478, ZOLT::TAddressArray::kRelay},
                  {u"tunnel:alice!example.com", -1, ZOLT::TAddressArray::kSipTunnel}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(udp[i].address.Compare(expected[i].address), 0) << i;
    EXPECT_EQ(udp[i].port, expected[i].port) << i;
    EXPECT_EQ(udp[i].kind, expected[i].kind) << i;
  }
  EXPECT_EQ(udp[0].contactId, mapped);
  EXPECT_EQ(udp[2].contactId, relay);

  ZOLT::TAddressArray tunnel;
  ASSERT_EQ(engine->GetCandidateAddresses(true, &tunnel), S_OK);
  ASSERT_EQ(tunnel.GetCount(), 2) << "the tunnel's own contact, then the tunnel";
  EXPECT_EQ(tunnel[0].kind, ZOLT::TAddressArray::kLocal);
  EXPECT_EQ(tunnel[1].kind, ZOLT::TAddressArray::kSipTunnel);
}

// One call per row: the local address (the engine runs on 127.0.0.1; a private address
// is text only, a contact of the stand-in that nothing is sent to), the public
// addresses, and the remote candidates.
struct SRemoteRow {
  const char* name;
  const char16_t* local;       // the agent's local address once started
  const char16_t* peerPublic;  // the peer's address as the service saw it
  bool mappedContact;          // the engine has an address mapped by the NAT
  std::vector<const char16_t*> remote;
  bool tunnelOff;
  HRESULT result;
  const char16_t* best;
  int32_t bestPort;
};

TEST_F(SipxEngineEventsTest, SetRemoteAddressesChoosesTheLocalAddressForThePeer) {
  const std::vector<SRemoteRow> rows = {
      {"a routable local address", u"127.0.0.1", u"127.0.0.2", false, {u"127.0.0.2"}, false,
       S_OK, u"127.0.0.1", QuibTest::SipTestPort()},
      {"private, behind the same NAT", u"192.168.1.5", u"127.0.0.9", false, {u"127.0.0.2"},
       false, S_OK, u"127.0.0.1", QuibTest::SipTestPort()},
      {"private, another NAT: the mapped address", u"192.168.1.5", u"127.0.0.7", true,
       {u"127.0.0.2"}, false, S_OK, u"127.0.0.9", 40000},
      {"private, another NAT, nothing mapped", u"192.168.1.5", u"127.0.0.7", false,
       {u"127.0.0.2"}, false, QEL_E_NO_ADDRESS, nullptr, 0},
      {"a tunnel user of our domain", u"127.0.0.1", u"127.0.0.2", false,
       {u"127.0.0.2", u"tunnel:bob@tunnel.sip.zolt.net"}, false, S_OK,
       u"bob@tunnel.sip.zolt.net", -1},
      {"the last tunnel entry counts", u"127.0.0.1", u"127.0.0.2", false,
       {u"tunnel:carol!example.com", u"tunnel:bob!example.com"}, false, S_OK,
       u"bob!example.com", -1},
      {"a tunnel user of another domain", u"127.0.0.1", u"127.0.0.2", false,
       {u"127.0.0.2", u"tunnel:bob@elsewhere.example"}, false, S_OK, u"127.0.0.1", QuibTest::SipTestPort()},
      {"no tunnel allowed", u"127.0.0.1", u"127.0.0.2", false,
       {u"127.0.0.2", u"tunnel:bob!example.com"}, true, S_OK, u"127.0.0.1", QuibTest::SipTestPort()},
      {"a tunnel user wanting the mapped address takes the local contact", u"192.168.1.5",
       u"127.0.0.7", false, {u"tunnel:bob!example.com"}, false, S_OK, u"bob!example.com", -1},
  };
  for (const SRemoteRow& row : rows) {
    SCOPED_TRACE(row.name);
    TRtavAgentDouble agent;
    agent.publicAddress = u"127.0.0.9";
    ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
    ASSERT_NE(engine, nullptr);
    if (row.tunnelOff) {
      ASSERT_EQ(engine->SetIntConfigParam(10, 0), S_OK);
    }
    ASSERT_EQ(engine->Startup(), S_OK);
    SIPX_CONTACT_ID id = 0;
    ASSERT_EQ(m_controls.addContact(engine->Instance(), CONTACT_LOCAL, "192.168.1.5", QuibTest::SipTestPort(), &id),
              SIPX_RESULT_SUCCESS);
    if (row.mappedContact) {
      ASSERT_EQ(m_controls.addContact(engine->Instance(), CONTACT_NAT_MAPPED, "127.0.0.9", 40000,
                                      &id),
                SIPX_RESULT_SUCCESS);
    }
    agent.localAddress = row.local;
    auto call = MakeCallFor(engine);
    ZOLT::TAddressArray remote;
    for (const char16_t* address : row.remote) remote.Add(address, QuibTest::SipTestPort(), 0, -1);
    EXPECT_EQ(call->SetRemoteAddresses(&remote, u"127.0.0.2", row.peerPublic, false),
              row.result);
    char16_t* best = nullptr;
    int32_t port = 0;
    if (row.best) {
      ASSERT_EQ(call->GetBestAddress(&best, &port), S_OK);
      EXPECT_EQ(std::u16string(best), row.best);
      EXPECT_EQ(port, row.bestPort);
      QuibFreeString(best);
    } else {
      EXPECT_EQ(call->GetBestAddress(&best, &port), E_FAIL);
    }
    engine->Shutdown();  // the next row's engine takes the address
  }
}

TEST_F(SipxEngineEventsTest, TheChosenAddressLeadsTheCandidatesAndProbingReadsItsPort) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Startup(), S_OK);
  SIPX_CONTACT_ID mapped = 0;
  ASSERT_EQ(m_controls.addContact(engine->Instance(), CONTACT_NAT_MAPPED, "127.0.0.9", 40000,
                                  &mapped),
            SIPX_RESULT_SUCCESS);
  auto call = MakeCallFor(engine);
  ZOLT::TAddressArray remote;
  remote.Add(u"127.0.0.2", 5062, 0, -1);
  ASSERT_EQ(call->SetRemoteAddresses(&remote, u"127.0.0.2", u"127.0.0.2", true), S_OK);
  // Heartbeats toward the remote address, from the local interface's contact.
  EXPECT_EQ(m_controls.Recorded(engine->Instance(), "sipxConfigKeepAliveAdd"),
            "1|3|127.0.0.2|5062|28");
  EXPECT_EQ(m_controls.Recorded(engine->Instance(), "sipxConfigGetLocalFeedbackAddress"),
            "127.0.0.2|5062|1000");
  ZOLT::TAddressArray offered;
  ASSERT_EQ(call->GetCandidateAddresses(&offered), S_OK);
  ASSERT_GE(offered.GetCount(), 2);
  EXPECT_EQ(offered[0].address.Compare(u"127.0.0.1"), 0) << "the chosen address first";
  EXPECT_EQ(offered[1].address.Compare(u"127.0.0.9"), 0);
}

}  // namespace
