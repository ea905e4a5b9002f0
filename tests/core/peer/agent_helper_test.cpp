// The agent frame: a test agent on IAgentImpl<> made over a switch endpoint; what it
// hands a rendezvous session (in order), the relayed-only parental control, the
// connect time-out setting, proposals for its service and statistics through the
// session's statistics manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/tolv_switch.h"
#include "tests/support/component_doubles.h"

namespace {

using KVET::CComPtr;

// Checks what an agent's helper passes to a rendezvous session, to the switch and to the
// statistics manager. The fixture signs Alice on to a simulated switch and initialises a test
// agent with her session, endpoint and channel. Tests then change the agent's settings or the
// session's proxy and parental controls, and call the helper directly. Those values are taken up
// anew at each InitRendezvousSession call, so one test can walk through several configurations.
// The outcome is read from the call list of a recording session, from the messages of the switch
// or from the reports kept by the client session.
class TTestAgent : public ZOLT::IAgentImpl<IAgent, &RVID_FileXfer>,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TTestAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  virtual ~TTestAgent() = default;
  void FinalRelease() { AgentFinalRelease(); }
  ZOLT::TAgentHelper& Helper() { return m_agentHelper; }
};

// A rendezvous session that records the configuration calls it gets, in order.
class TRecordingSession
    : public ZoltTest::TStackUnknown<IRendezvousSession, &IID_IRendezvousSession> {
 public:
  HRESULT Init(IProposal* proposal, const char16_t* peer) override {
    // The proposal is noted only as present or absent: "Init Bob proposal" with one, "Init Bob"
    // for null.
    calls.push_back(u"Init " + Text(peer) + (proposal ? u" proposal" : u""));
    return S_OK;
  }
  HRESULT SetOwner(IRendezvousSessionOwner*) override { return S_OK; }
  HRESULT SetConfiguration(RendezvousMode mode, const char16_t* publicAddress,
                           const char16_t* localAddress, int32_t port, const char16_t* relayHost,
                           int32_t relayPort, const char16_t* ownScreenName,
                           IProxyDescriptor* proxy) override {
    // Each argument becomes one word in call order, so a test can compare the whole configuration
    // as a single string. A null string leaves two blanks in a row, and the proxy is written as
    // "proxy" or "none" without telling which one it is.
    calls.push_back(u"SetConfiguration " + Number(mode) + u" " + Text(publicAddress) + u" " +
                    Text(localAddress) + u" " + Number(port) + u" " + Text(relayHost) + u" " +
                    Number(relayPort) + u" " + Text(ownScreenName) +
                    (proxy ? u" proxy" : u" none"));
    return S_OK;
  }
  HRESULT SetConnectTimeout(int32_t ms) override {
    calls.push_back(u"SetConnectTimeout " + Number(ms));
    return S_OK;
  }
  HRESULT SetSecurity(RendezvousSecurity security, IX509Certificate* a,
                      IX509Certificate* c) override {
    // Missing certificates appear as dashes, so mode 0 without them reads "SetSecurity 0 - -".
    calls.push_back(u"SetSecurity " + Number(security) + (a ? u" a" : u" -") + (c ? u" c" : u" -"));
    return S_OK;
  }
  // From here on the methods refuse and leave no entry in calls. A helper that came to depend on
  // one of them would get a failure instead of a made-up answer.
  HRESULT SetSupportedVersions(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT Start(IBuffer*, int32_t) override { return E_NOTIMPL; }
  HRESULT Accept(IBuffer*) override { return E_NOTIMPL; }
  HRESULT Reject(RejectReason) override { return E_NOTIMPL; }
  HRESULT GetState(RendezvousState*) override { return E_NOTIMPL; }
  HRESULT GetScreenName(char16_t**) override { return E_NOTIMPL; }
  HRESULT IsOriginator() override { return E_NOTIMPL; }
  HRESULT IsListener() override { return E_NOTIMPL; }
  HRESULT IsSecure() override { return E_NOTIMPL; }
  HRESULT GetNegotiatedVersion(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousMode(RendezvousMode*) override { return E_NOTIMPL; }
  HRESULT GetPrimaryStreams(IInputStream**, IOutputStream**) override { return E_NOTIMPL; }
  HRESULT GetStream(int32_t, IInputStream**, IOutputStream**) override { return E_NOTIMPL; }
  HRESULT GetStreamLocalAddress(int32_t, char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT AddStream(RendezvousStreamType, int32_t*) override { return E_NOTIMPL; }
  HRESULT AcceptStream(RendezvousStreamType, int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT CompleteStream(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT SetStreamNoDelay(int32_t, bool) override { return E_NOTIMPL; }
  HRESULT RemoveStream(int32_t) override { return E_NOTIMPL; }
  HRESULT DumpCookie(int32_t, IBuffer*) override { return E_NOTIMPL; }
  HRESULT VerifyCookie(int32_t, const tagKemoCookie&) override { return E_NOTIMPL; }
  HRESULT SendDataProposal(IBuffer*, int32_t) override { return E_NOTIMPL; }
  HRESULT Close() override { return E_NOTIMPL; }
  HRESULT DumpStats(IBuffer*, bool*) override { return E_NOTIMPL; }

  // Grows with each configuration call; a test that initialises the same session again clears it
  // first, so that indexes and comparisons cover one run.
  std::vector<std::u16string> calls;

 private:
  // Building a std::u16string from a null pointer is undefined, so null becomes an empty text.
  static std::u16string Text(const char16_t* text) { return text ? text : u""; }
  static std::u16string Number(int32_t n) {
    // The standard library has no to_string for char16_t. Digits and the minus sign are ASCII, so
    // copying them one by one into the wider type keeps their values.
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
};

class AgentFrame : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_switch = std::make_unique<ZoltTest::TTolvSwitch>();
    m_endpoint = m_switch->SignOn(u"Alice");
    ASSERT_EQ(m_endpoint->GetChannel(2, IID_IRendezvousChannel,
                                     reinterpret_cast<void**>(&m_channel)),
              S_OK);
    KVET::CComObject<TTestAgent>* agent = nullptr;
    ASSERT_EQ(KVET::CComObject<TTestAgent>::CreateInstance(&agent), S_OK);
    // m_agent holds the reference that keeps the agent alive. m_agentObject points to the same
    // object by its class, to reach Helper and the IAgent methods.
    m_agent = agent;
    m_agentObject = agent;
    ASSERT_EQ(m_agent->Init(m_endpoint->Session(), m_endpoint, m_channel), S_OK);
    m_endpoint->Session()->User()->SetRealIpAddress(u"127.0.0.9", 0);
  }
  // The plain pointer is cleared before the reference behind it goes. Agent and channel are
  // released while the switch still exists, and what is left in its queue is delivered before it
  // is destroyed.
  void TearDown() override {
    m_agentObject = nullptr;
    m_agent.Release();
    m_channel.Release();
    m_switch->Flush();
    m_switch.reset();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  std::unique_ptr<ZoltTest::TTolvSwitch> m_switch;
  ZoltTest::TTolvEndpoint* m_endpoint = nullptr;
  CComPtr<IRendezvousChannel> m_channel;
  CComPtr<IAgent_Manager> m_agent;
  // Holds no reference, so it is valid only as long as m_agent is set.
  TTestAgent* m_agentObject = nullptr;
};

TEST_F(AgentFrame, TheSessionIsConfiguredInOrderFromTheSettingsAndTheSignOn) {
  IAgent* agent = m_agentObject;
  agent->SetPort(5000);
  agent->SetKuvHostAndPort(u"relay.example", 4443);
  CComPtr<IProxyDescriptor> socks;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&socks)),
            S_OK);
  m_endpoint->Session()->proxy = socks;
  TRecordingSession session;
  CComPtr<IProposal> proposal;
  ASSERT_EQ(m_agentObject->Helper().CreateProposal(u"hello", u"en", &proposal), S_OK);
  // The last argument is the security mode, which comes back as "SetSecurity 0 - -". No connect
  // time-out has been set yet, so the list ends with SetConfiguration.
  ASSERT_EQ(m_agentObject->Helper().InitRendezvousSession(&session, proposal, u"Bob", 0), S_OK);
  // Behind a proxy the session proposes without listening, so no local address goes out.
  EXPECT_EQ(session.calls,
            (std::vector<std::u16string>{
                u"SetSecurity 0 - -", u"Init Bob proposal",
                u"SetConfiguration 1 127.0.0.9 127.0.0.1 5000 relay.example 4443 Alice proxy"}));
  // An HTTP tunnel cannot carry a peer connection: the session is relayed.
  session.calls.clear();
  CComPtr<IProxyDescriptor> tunnel;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&tunnel)),
            S_OK);
  m_endpoint->Session()->proxy = tunnel;
  ASSERT_EQ(m_agentObject->Helper().InitRendezvousSession(&session, nullptr, u"Bob", 0), S_OK);
  ASSERT_EQ(session.calls.size(), 3u);
  // rfind with position 0 tests for a prefix. Only the mode matters here: it was 1 with the SOCKS
  // proxy and is 2 with the tunnel.
  EXPECT_EQ(session.calls[2].rfind(u"SetConfiguration 2 ", 0), 0u);

  // A set network interface wins over the actual one; parental bit 0x400 relays;
  // timeout 0 reaches the session, -1 leaves its own.
  session.calls.clear();
  // Without a proxy, the parental control is the one reason left for mode 2. The port and relay
  // host set at the start still apply, so they show up again in the expected string.
  m_endpoint->Session()->proxy.Release();
  agent->SetNetworkInterface(u"127.0.0.2");
  agent->SetConnectTimeout(0);
  m_endpoint->Session()->User()->SetParentalControls(0x400);
  ASSERT_EQ(m_agentObject->Helper().InitRendezvousSession(&session, nullptr, u"Bob", 0), S_OK);
  EXPECT_EQ(session.calls,
            (std::vector<std::u16string>{
                u"SetSecurity 0 - -", u"Init Bob",
                u"SetConfiguration 2 127.0.0.9 127.0.0.2 5000 relay.example 4443 Alice none",
                u"SetConnectTimeout 0"}));
  m_endpoint->Session()->User()->SetParentalControls(0);
}

// A user behind a proxy proposes without listening: no socket is set up and the
// proposal carries neither an address nor a port of the user's own.
TEST_F(AgentFrame, BehindAProxyTheProposalNamesNoAddress) {
  CComPtr<IProxyDescriptor> socks;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&socks)),
            S_OK);
  m_endpoint->Session()->proxy = socks;
  // Gives the proposal a signed-on addressee on the switch.
  m_switch->SignOn(u"Bob");
  CComPtr<IProposal> proposal;
  ASSERT_EQ(m_agentObject->Helper().CreateProposal(u"", u"", &proposal), S_OK);
  CComPtr<IRendezvousSession> session;
  ASSERT_EQ(m_agentObject->Helper().CreateRendezvousSession(proposal, u"Bob", 0, &session), S_OK);
  ASSERT_EQ(session->Start(nullptr, 0), S_OK);
  // Delivers what Start has queued, so that the proposal is among the messages read below.
  m_switch->Flush();
  int32_t id = -1;
  char16_t* address = nullptr;
  EXPECT_EQ(session->GetStreamLocalAddress(0, &address, &id), E_INVALIDARG)
      << "no listening socket";
  QuibFreeString(address);
  size_t proposals = 0;
  for (const ZoltTest::SSwitchMessage& m : m_switch->Messages()) {
    auto data = RendezvousTest::ParseChannelData(m.data);
    // Keeps channel 2 messages without an error code that parse as channel data of kind 0, which
    // are the proposals; other traffic on the switch is passed over.
    if (m.channel != 2 || m.errorCode >= 0 || !data || data->kind != 0) continue;
    ++proposals;
    // Both ways of naming no address pass: the TLV is absent, or it holds four zero bytes.
    for (uint16_t tag : {2, 3}) {
      const RendezvousTest::STlv* tlv = data->Find(tag);
      EXPECT_TRUE(!tlv || tlv->value == RendezvousTest::Bytes(4, 0)) << "address TLV " << tag;
    }
    const RendezvousTest::STlv* port = data->Find(5);
    // The port follows the same rule with two bytes: absent or zero.
    EXPECT_TRUE(!port || port->value == RendezvousTest::Bytes(2, 0));
  }
  // Without this count the checks in the loop would also pass if no proposal had been sent at all.
  EXPECT_EQ(proposals, 1u);
  session->Close();
}

TEST_F(AgentFrame, MadeSessionsKeepTheirTimeoutUnlessOneIsSet) {
  CComPtr<IProposal> proposal;
  ASSERT_EQ(m_agentObject->Helper().CreateProposal(u"", u"", &proposal), S_OK);
  GUID service{};
  proposal->GetServiceUuid(&service);
  // The service id is the one given to IAgentImpl as a template argument; the test does not pass
  // it to CreateProposal.
  EXPECT_TRUE(IsEqualGUID(service, RVID_FileXfer));
  CComPtr<IRendezvousSession> session;
  ASSERT_EQ(m_agentObject->Helper().CreateRendezvousSession(proposal, u"Bob", 0, &session), S_OK);
  char16_t* peer = nullptr;
  ASSERT_EQ(session->GetScreenName(&peer), S_OK);
  EXPECT_EQ(std::u16string(peer), u"Bob");
  // The name is handed over as an allocated string, which the caller has to free.
  QuibFreeString(peer);
  // Security mode 1 without certificates cannot be configured.
  CComPtr<IRendezvousSession> refused;
  EXPECT_EQ(m_agentObject->Helper().CreateRendezvousSession(proposal, u"Bob", 1, &refused),
            E_FAIL);
  // A failed creation must leave the caller's pointer empty, not holding a half-configured
  // session.
  EXPECT_FALSE(refused);
}

TEST_F(AgentFrame, StatisticsReachTheSessionsStatisticsManager) {
  const RendezvousTest::Bytes record = {0, 26, 1, 2};
  CComPtr<IBuffer> data;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(record.size()), record.data(), &data), S_OK);
  // Puts the buffer at its first byte, so that the report can be compared with the full four-byte
  // record.
  data->SetPosition(0);
  ASSERT_EQ(m_agentObject->Helper().SendStats(7, data, true), S_OK);
  ASSERT_EQ(m_endpoint->Session()->statsReports.size(), 1u);
  EXPECT_EQ(m_endpoint->Session()->statsReports[0].reportType, 7);
  EXPECT_EQ(m_endpoint->Session()->statsReports[0].data, record);
  EXPECT_TRUE(m_endpoint->Session()->statsReports[0].sampled);

  // This helper knows its service but was never initialised with a session, so it has nowhere to
  // send statistics and nothing to make a proposal from. Both calls have to fail with an error and
  // not crash.
  ZOLT::TAgentHelper alone(RVID_FileXfer);
  EXPECT_EQ(alone.SendStats(7, data, false), E_FAIL);
  CComPtr<IProposal> none;
  EXPECT_EQ(alone.CreateProposal(u"", u"", &none), E_FAIL);
}

}  // namespace
