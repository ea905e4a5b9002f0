// Shared parts of the rendezvous-session tests: a recording session owner and a
// fixture with two users (Alice proposes, Bob receives) on the in-process message
// switch, under the manual timer, with their real rendezvous channels.
#ifndef TESTS_CORE_PEER_RENDEZVOUS_SESSION_TEST_H
#define TESTS_CORE_PEER_RENDEZVOUS_SESSION_TEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_listenable.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/core/peer/peer_socket_recorder.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/tolv_switch.h"

namespace PeerTest {

using SessionPtr = KVET::CComPtr<IRendezvousSession>;

// One owner event: stream -1 for the session's own state.
struct SSessionEvent {
  int32_t stream = -1;
  RendezvousState state = 0;
  int32_t category = -1;  // -1 without an error object
  int32_t code = 0;
  int32_t subcode = 0;
  bool operator==(const SSessionEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SSessionEvent& e) {
  out << "{" << e.stream << " " << e.state;
  if (e.category >= 0) out << " error " << e.category << "," << e.code << "," << e.subcode;
  return out << "}";
}

// The event a state report makes, with the error's category, code and subcode if any.
inline SSessionEvent SessionEventOf(int32_t stream, RendezvousState state, IError* error) {
  SSessionEvent e{stream, state};
  if (error) {
    ErrorCategory category = ErrorCategory_None;
    error->GetCategory(&category);
    e.category = category;
    error->GetCode(&e.code);
    error->GetSubcode(&e.subcode);
  }
  return e;
}

class TSessionOwner : public IRendezvousSessionOwner {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRendezvousSessionOwner))
      return E_NOINTERFACE;
    *out = static_cast<IRendezvousSessionOwner*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IRendezvousSession*, RendezvousState state, IError* error) override {
    return Add(-1, state, error);
  }
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t id, RendezvousState state,
                              IError* error) override {
    return Add(id, state, error);
  }
  HRESULT OnDataProposal(IRendezvousSession*, IBuffer* data) override {
    dataProposals.push_back(ZoltTest::BufferBytes(data));
    return S_OK;
  }

  // The session's own states, in order.
  std::vector<RendezvousState> States() const {
    std::vector<RendezvousState> out;
    for (const SSessionEvent& e : events)
      if (e.stream == -1) out.push_back(e.state);
    return out;
  }
  bool Reached(RendezvousState state) const {
    for (const SSessionEvent& e : events)
      if (e.stream == -1 && e.state == state) return true;
    return false;
  }
  // The session's last event, or an empty one.
  SSessionEvent Last() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->stream == -1) return *it;
    return {};
  }
  bool Ended() const { return !events.empty() && Reached(0); }

  std::vector<SSessionEvent> events;
  std::vector<RendezvousTest::Bytes> dataProposals;

 private:
  HRESULT Add(int32_t stream, RendezvousState state, IError* error) {
    events.push_back(SessionEventOf(stream, state, error));
    return S_OK;
  }
};

struct SParty {
  ZoltTest::TTolvEndpoint* endpoint = nullptr;
  KVET::CComPtr<IRendezvousChannel> channel;
  TListenerRecorder listener{nullptr};
  TSessionOwner owner;
  SessionPtr session;
};

inline SSessionEvent Closed(int32_t category = -1, int32_t code = 0, int32_t subcode = 0) {
  return {-1, 0, category, code, subcode};
}

class RendezvousSessionFixture : public NetTest::TSocketFixture {
 protected:
  static constexpr const char16_t* kAlice = u"Alice";
  static constexpr const char16_t* kBob = u"Bob B";

  void SetUp() override {
    TSocketFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_switch = std::make_unique<ZoltTest::TTolvSwitch>();
    m_switch->verifiedAddress = "127.0.0.1";
    Join(m_alice, kAlice);
    Join(m_bob, kBob);
  }
  void TearDown() override {
    TearDownParties();
    for (SParty* party : {&m_alice, &m_bob}) {
      party->listener.Clear();
      if (party->channel) {
        KVET::CComPtr<IListenable> listenable;
        party->channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->listener);
      }
      party->channel.Release();
    }
    QuibDispatchMessages(-1);
    m_switch.reset();
    m_timers.reset();
    TSocketFixture::TearDown();
  }
  // Ends both sessions and forgets what the parties saw, for the next case.
  void TearDownParties() {
    for (SParty* party : {&m_alice, &m_bob}) {
      if (party->session) {
        party->session->SetOwner(nullptr);
        party->session->Close();
        party->session.Release();
      }
    }
    m_switch->Flush();
    for (SParty* party : {&m_alice, &m_bob}) {
      party->listener.Clear();
      party->owner.events.clear();
      party->owner.dataProposals.clear();
    }
    QuibDispatchMessages(-1);
  }
  // The cookie of the exchange Bob received.
  RendezvousTest::Cookie SentCookie() {
    tagKemoCookie cookie{};
    if (!m_bob.listener.received.empty()) m_bob.listener.received[0]->GetRendezvousCookie(&cookie);
    return ZoltTest::FromKemoCookie(cookie);
  }
  // An accept of that exchange naming a version.
  RendezvousTest::Bytes AcceptNaming(uint16_t version) {
    RendezvousTest::SChannelData data;
    data.kind = 2;
    data.cookie = SentCookie();
    data.service = RendezvousTest::GuidBytes(RVID_FileXfer);
    data.tlvs = {{18, RendezvousTest::U16(version)}};
    return RendezvousTest::EncodeChannelData(data);
  }
  void Join(SParty& party, const char16_t* name) {
    party.endpoint = m_switch->SignOn(name);
    ASSERT_EQ(party.endpoint->GetChannel(2, IID_IRendezvousChannel,
                                         reinterpret_cast<void**>(&party.channel)),
              S_OK);
    KVET::CComPtr<IListenable> listenable;
    party.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &party.listener), S_OK);
  }
  static SessionPtr NewSession(SParty& party) {
    SessionPtr session;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                       reinterpret_cast<void**>(&session)),
              S_OK);
    session->SetOwner(&party.owner);
    party.session = session;
    return session;
  }
  // Loopback configuration of one side.
  static void Configure(IRendezvousSession* session, RendezvousMode mode, const char16_t* self,
                        const char16_t* publicAddress = u"127.0.0.1", int32_t basePort = 0,
                        const char16_t* relayHost = u"", int32_t relayPort = 0) {
    ASSERT_EQ(session->SetConfiguration(mode, publicAddress, u"127.0.0.1", basePort, relayHost,
                                        relayPort, self, nullptr),
              S_OK);
  }
  // Alice's session, initialised with a new file-transfer proposal to Bob.
  SessionPtr AliceSession(RendezvousMode mode = RendezvousMode_Direct) {
    SessionPtr session = NewSession(m_alice);
    KVET::CComPtr<IProposal> proposal;
    EXPECT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &proposal), S_OK);
    EXPECT_EQ(session->Init(proposal, kBob), S_OK);
    Configure(session, mode, kAlice);
    return session;
  }
  // Alice starts; Bob's session takes the proposal he receives.
  SessionPtr AliceStartsBobReceives(RendezvousMode aliceMode = RendezvousMode_Direct,
                                    RendezvousMode bobMode = RendezvousMode_Direct) {
    SessionPtr alice = AliceSession(aliceMode);
    EXPECT_EQ(alice->Start(nullptr, 0), S_OK);
    return BobReceives(bobMode);
  }
  SessionPtr BobReceives(RendezvousMode bobMode = RendezvousMode_Direct,
                         const char16_t* bobPublic = u"127.0.0.1") {
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    if (m_bob.listener.received.empty()) return nullptr;
    SessionPtr bob = NewSession(m_bob);
    EXPECT_EQ(bob->Init(m_bob.listener.received[0], u""), S_OK);
    Configure(bob, bobMode, kBob, bobPublic);
    return bob;
  }
  bool BothConnected() {
    return QuibTest::RunUntil(
        [&] { return m_alice.owner.Reached(500) && m_bob.owner.Reached(500); });
  }
  bool Ends(SParty& party) {
    return QuibTest::RunUntil([&] { return party.owner.Ended(); });
  }
  // Bytes written on one side's stream arrive on the other's.
  void ExpectEcho(IRendezvousSession* from, IRendezvousSession* to, int32_t id,
                  const std::string& text) {
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out, unused;
    ASSERT_EQ(from->GetStream(id, nullptr, &out), S_OK);
    ASSERT_EQ(to->GetStream(id, &in, &unused), S_OK);
    int32_t written = 0;
    ASSERT_EQ(out->Write(static_cast<int32_t>(text.size()),
                         reinterpret_cast<const uint8_t*>(text.data()), &written),
              S_OK);
    ASSERT_EQ(written, static_cast<int32_t>(text.size()));
    std::string got;
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      uint8_t block[256];
      int32_t n = 0;
      while (SUCCEEDED(in->Read(sizeof block, block, &n)) && n > 0)
        got.append(reinterpret_cast<char*>(block), static_cast<size_t>(n));
      return got.size() >= text.size();
    }));
    EXPECT_EQ(got, text);
  }
  // The dumped statistics record of a closed session.
  static RendezvousTest::Bytes Stats(IRendezvousSession* session, bool* succeeded = nullptr) {
    KVET::CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(&buffer), S_OK);
    EXPECT_EQ(session->DumpStats(buffer, succeeded), S_OK);
    return ZoltTest::BufferBytes(buffer);
  }
  // Every propose message Alice or Bob sent, in order.
  std::vector<RendezvousTest::SChannelData> Proposes(const std::u16string& from) const {
    std::vector<RendezvousTest::SChannelData> out;
    for (const ZoltTest::SSwitchMessage& m : m_switch->Messages()) {
      if (m.channel != 2 || m.errorCode >= 0 || m.from != from) continue;
      auto data = RendezvousTest::ParseChannelData(m.data);
      if (data && data->kind == 0) out.push_back(*data);
    }
    return out;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  std::unique_ptr<ZoltTest::TTolvSwitch> m_switch;
  SParty m_alice;
  SParty m_bob;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_RENDEZVOUS_SESSION_TEST_H
