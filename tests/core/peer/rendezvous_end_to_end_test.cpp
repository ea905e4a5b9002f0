// Two core sessions signed on to the PELAN test server agree on rendezvous proposals
// through their real message service managers and rendezvous channels: a proposal and
// its acceptance, and a rejection that travels back as a client error.
#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/pelan_tolv_service.h"
#include "tests/support/rendezvous_codec.h"

namespace {

using KVET::CComPtr;

// The server's account for this user is "bobb", so proposals are addressed to another spelling of
// the account name and must still arrive.
constexpr const char16_t* kRendezvousEndToEndBob = u"Bob B";

// One side of the exchange, from its session up to its channel. The listener keeps the address of
// owner in the same object, so an SParty must stay where it was built.
struct SParty {
  CComPtr<ISession> session;
  SessionTest::TManualAuthorizer authorizer;
  SessionTest::TSessionRecorder recorder;
  CComPtr<ITolvManager> manager;
  CComPtr<IRendezvousChannel> channel;
  PeerTest::TOwnerRecorder owner;
  PeerTest::TListenerRecorder listener{&owner};
};

// Runs both parties in this process against one test server. Unlike on the switch, replies come
// through real connections, so tests wait with RunUntil instead of flushing.
class RendezvousEndToEnd : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_server);
    m_host->SetGroups({1, 4});
    m_host->SetCookie(SessionTest::kCookie);
    m_tolv = std::make_unique<PelanTest::TPelanTolvService>(m_server);
    // Account 0 is Alice and 1 is Bob, matching the order in which both tests sign on.
    // MessageTlvs(0) later reads what Alice sent, so that order must be kept.
    m_tolv->SetAccount(0, "Alice");
    m_tolv->SetAccount(1, "bobb");
    m_server.SetDefaultScript(m_host->SignOnScript());
  }
  void TearDown() override {
    // Recorders are unhooked from both parties before either is released, since signing one off
    // could still cause events for the other.
    for (SParty* party : {&m_alice, &m_bob}) {
      party->owner.Detach();
      party->listener.Clear();
      if (party->channel) {
        CComPtr<IListenable> listenable;
        party->channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->listener);
      }
    }
    m_sent.Release();
    for (SParty* party : {&m_alice, &m_bob}) {
      party->channel.Release();
      party->manager.Release();
      SessionTest::SignOffAndRelease(party->session, party->recorder, party->authorizer);
    }
    QuibDispatchMessages(-1);
    // Problems the server noted fail the test here, even if its own checks passed. The text is
    // read after both parties have signed off and before the server stops.
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    TCoreFixture::TearDown();
  }
  // Climbs from the session to its message manager, then to channel 2, where the listener is
  // registered. Each step uses the pointer filled by the one before.
  void SignOn(SParty& party) {
    SessionTest::SignOnByHand(party.session, party.recorder, party.authorizer, m_server);
    // A failed assert inside SignOnByHand ends that helper alone, so without this check the code
    // would go on with a session that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(party.session->GetManager(4, nullptr, IID_ITolvManager,
                                        reinterpret_cast<void**>(&party.manager)),
              S_OK);
    ASSERT_EQ(party.manager->GetChannel(2, IID_IRendezvousChannel,
                                        reinterpret_cast<void**>(&party.channel)),
              S_OK);
    CComPtr<IListenable> listenable;
    party.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &party.listener), S_OK);
  }
  IProposal* Propose() {
    m_sent.Release();
    // The record is not cleared between proposals, so arrival means one more entry than before,
    // and the newest one is returned.
    const size_t before = m_bob.listener.received.size();
    EXPECT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
    m_sent->SetOwner(&m_alice.owner);
    m_sent->SetInvitation(u"a file");
    EXPECT_EQ(m_sent->Send(kRendezvousEndToEndBob, 0), S_OK);
    // Waits for the proposal at Bob and an event at Alice, as the two may come in either order. If
    // the wait fails, the server's own account of the trouble is printed.
    EXPECT_TRUE(QuibTest::RunUntil([&] {
      return m_bob.listener.received.size() > before && m_alice.owner.events.size() > 0;
    })) << m_server.FailureText();
    return m_bob.listener.received.size() > before ? m_bob.listener.received.back().Get()
                                                    : nullptr;
  }

  PelanTest::TPelanServer m_server;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
  std::unique_ptr<PelanTest::TPelanTolvService> m_tolv;
  SParty m_alice;
  SParty m_bob;
  CComPtr<IProposal> m_sent;
};

TEST_F(RendezvousEndToEnd, ProposalAndAcceptThroughTheServer) {
  SignOn(m_alice);
  SignOn(m_bob);
  IProposal* received = Propose();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));
  char16_t* text = nullptr;
  received->GetProposerName(&text);
  // Compared in normal form, so the capital letter in the account name "Alice" makes no
  // difference.
  EXPECT_EQ(QUIB::TBstr(text).CompareNormal(u"alice"), 0);
  QuibFreeString(text);
  received->GetInvitation(&text);
  EXPECT_EQ(std::u16string(text), u"a file");
  QuibFreeString(text);

  const std::vector<PelanTest::TTlvList> sent = m_tolv->MessageTlvs(0);
  ASSERT_EQ(sent.size(), 1u);
  // TLV 5 of the message holds the rendezvous channel data, which is parsed here from what the
  // server received.
  const PelanTest::STlv* data = PelanTest::FindTlv(sent[0], 5);
  ASSERT_NE(data, nullptr);
  const auto parsed = RendezvousTest::ParseChannelData(data->value);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, 0);
  EXPECT_NE(PelanTest::FindTlv(sent[0], 3), nullptr) << "the acknowledgement request";

  const ProposalAcceptParams params{2, true};
  ASSERT_EQ(received->Accept(&params), S_OK);
  // Two events are the acknowledgement seen in Propose and the answer to the accept. Once the
  // second is there, m_sent already has the accepted version and secure flag.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.events.size() == 2; }));
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "accepted"}));
  int32_t version = 0;
  bool secure = false;
  m_sent->GetProtocolVersions(&version, nullptr);
  m_sent->GetSecureFlag(&secure);
  EXPECT_EQ(version, 2);
  EXPECT_TRUE(secure);
}

TEST_F(RendezvousEndToEnd, RejectTravelsBackAsAClientError) {
  SignOn(m_alice);
  SignOn(m_bob);
  IProposal* received = Propose();
  ASSERT_NE(received, nullptr);
  // Sent without data, so the reason alone has to survive the trip through the server and arrive
  // as 5.
  ASSERT_EQ(received->Reject(5, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.events.size() == 2; }));
  ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "rejected"}));
  EXPECT_EQ(m_alice.owner.events[1].value, 5);
}

}  // namespace
