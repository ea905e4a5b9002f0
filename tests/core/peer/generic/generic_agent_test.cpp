// TGenericAgent between two users of the message switch: authenticated sessions of a
// service of its own made and received through the agent (the received one names the
// proposer though no name is passed), the raw variants without the stream handshake,
// and the agent's own answers and refusals.
#include <string>

#include "interfaces/peer_agents.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/core/peer/rendezvous_session_test.h"

namespace PeerTest {
namespace {

// A service id no agent of its own serves.
constexpr GUID kCustomService = {
    0x5D1C0A7E, 0x0B1D, 0x4E63, {0x9A, 0x52, 0x61, 0x0C, 0x33, 0x7F, 0x2E, 0x10}};

using AgentPtr = KVET::CComPtr<IGenericAgentInternal>;

// A session reports the name of the other side: Alice's gives kBob, and Bob's gives a spelling of
// kAlice.
std::u16string PeerName(IRendezvousSession* session) {
  char16_t* text = nullptr;
  EXPECT_EQ(session->GetScreenName(&text), S_OK);
  return TakeString(text);
}

// Bytes written on one side's stream 0 arrive on the other's, and nothing before them.
void ExpectBytesPass(IRendezvousSession* from, IRendezvousSession* to, const std::string& text) {
  // The text has to match from the first byte read, so handshake bytes left in the stream would
  // show up as a wrong prefix. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  KVET::CComPtr<IInputStream> fromIn, toIn;
  KVET::CComPtr<IOutputStream> fromOut, toOut;
  ASSERT_EQ(from->GetStream(0, &fromIn, &fromOut), S_OK);
  ASSERT_EQ(to->GetStream(0, &toIn, &toOut), S_OK);
  int32_t written = 0;
  ASSERT_EQ(fromOut->Write(static_cast<int32_t>(text.size()),
                           reinterpret_cast<const uint8_t*>(text.data()), &written),
            S_OK);
  ASSERT_EQ(written, static_cast<int32_t>(text.size()));
  std::string got;
  // Delivery needs the message loop, so each pass reads until the stream is empty and then lets
  // the loop run again. Waiting for at least the expected size makes surplus bytes fail the
  // comparison below instead of ending in a timeout.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    uint8_t block[256];
    int32_t n = 0;
    while (SUCCEEDED(toIn->Read(sizeof block, block, &n)) && n > 0)
      got.append(reinterpret_cast<char*>(block), static_cast<size_t>(n));
    return got.size() >= text.size();
  }));
  EXPECT_EQ(got, text);
}

class GenericAgentTest : public RendezvousSessionFixture {
 protected:
  void SetUp() override {
    RendezvousSessionFixture::SetUp();
    m_aliceAgent = AgentOf(m_alice);
    m_bobAgent = AgentOf(m_bob);
  }
  // The parties go first, while the agents are still held. The agents came from the endpoints, so
  // they are released before the base fixture is torn down.
  void TearDown() override {
    TearDownParties();
    m_aliceAgent.Release();
    m_bobAgent.Release();
    RendezvousSessionFixture::TearDown();
  }
  // The agent of a user whose sign-on record gives a loopback address.
  static AgentPtr AgentOf(SParty& party) {
    // The address is set before the agent is requested, and so before any session is made through
    // it.
    party.endpoint->Session()->User()->SetRealIpAddress(u"127.0.0.1", 0);
    AgentPtr agent;
    EXPECT_EQ(party.endpoint->GetAgent(GUID_NULL, IID_IGenericAgentInternal,
                                       reinterpret_cast<void**>(&agent)),
              S_OK);
    return agent;
  }
  // The proposal Bob received, once it came.
  IProposal* Received() {
    // Returns a pointer without a reference of its own: the entry in the listener's list has to
    // stay while the caller uses it. When nothing arrives the result is null, which the tests
    // assert against. It is the first proposal received, not the latest.
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    return m_bob.listener.received.empty() ? nullptr : m_bob.listener.received[0].Get();
  }
  // The tests call this before Start or Accept, so the party's owner is in place by the time the
  // session has something to report.
  void Own(SParty& party, IRendezvousSession* session) {
    party.session = session;
    session->SetOwner(&party.owner);
  }

  AgentPtr m_aliceAgent;
  AgentPtr m_bobAgent;
};

TEST_F(GenericAgentTest, AuthenticatedSessionsThroughTheAgent) {
  IRendezvousSession* made = nullptr;
  ASSERT_EQ(m_aliceAgent->CreateRendezvousSession(kCustomService, kBob, 0, &made), S_OK);
  SessionPtr alice;
  // Attach takes over the reference the agent handed out without adding another, so the session is
  // released exactly once.
  alice.Attach(made);
  Own(m_alice, alice);
  EXPECT_EQ(PeerName(alice), kBob);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  IProposal* received = Received();
  ASSERT_NE(received, nullptr);
  // The GUID starts as zero and the result of GetServiceUuid is not checked; a call that fills in
  // nothing makes the comparison below fail.
  GUID service{};
  received->GetServiceUuid(&service);
  EXPECT_TRUE(IsEqualGUID(service, kCustomService));

  // Cleared so that the pointer to Alice's session cannot pass for Bob's.
  made = nullptr;
  ASSERT_EQ(m_bobAgent->ReceiveProposalRS(received, &made), S_OK);
  SessionPtr bob;
  bob.Attach(made);
  Own(m_bob, bob);
  // The two names need only be equal under CompareNormal; the spelling may differ.
  EXPECT_EQ(QUIB::TBstr(PeerName(bob).c_str()).CompareNormal(kAlice), 0);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  ExpectBytesPass(alice, bob, "custom bytes");
  ExpectBytesPass(bob, alice, "and back");
}

TEST_F(GenericAgentTest, RawSessionsHaveNoHandshake) {
  IRendezvousSession* made = nullptr;
  // The last argument, which receives the proposal, may be null. The one that receives the session
  // may not, as CreateRawHandsOutTheProposalWhenAsked checks.
  ASSERT_EQ(m_aliceAgent->CreateRawRS(kCustomService, kBob, u"join me", u"en", 0, &made, nullptr),
            S_OK);
  SessionPtr alice;
  alice.Attach(made);
  Own(m_alice, alice);
  EXPECT_EQ(PeerName(alice), kBob);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  IProposal* received = Received();
  ASSERT_NE(received, nullptr);
  char16_t* invitation = nullptr;
  received->GetInvitation(&invitation);
  EXPECT_EQ(TakeString(invitation), u"join me");

  made = nullptr;
  // Bob takes the proposal through the raw variant too, so neither end puts a handshake on the
  // stream.
  ASSERT_EQ(m_bobAgent->ReceiveRawRS(received, &made), S_OK);
  SessionPtr bob;
  bob.Attach(made);
  Own(m_bob, bob);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  // The first bytes Bob reads are Alice's own.
  ExpectBytesPass(alice, bob, "no handshake before these");
}

// The session and the proposal are two separate references, and each is attached to its own smart
// pointer. The invitation text and its language may both be null. The session is not started.
TEST_F(GenericAgentTest, CreateRawHandsOutTheProposalWhenAsked) {
  IRendezvousSession* made = nullptr;
  IProposal* proposal = nullptr;
  ASSERT_EQ(m_aliceAgent->CreateRawRS(kCustomService, kBob, nullptr, nullptr, 0, &made, &proposal),
            S_OK);
  SessionPtr session;
  session.Attach(made);
  KVET::CComPtr<IProposal> held;
  held.Attach(proposal);
  ASSERT_TRUE(held);
  GUID service{};
  held->GetServiceUuid(&service);
  EXPECT_TRUE(IsEqualGUID(service, kCustomService));
  EXPECT_EQ(m_aliceAgent->CreateRawRS(kCustomService, kBob, nullptr, nullptr, 0, nullptr,
                                      nullptr),
            E_POINTER);
}

TEST_F(GenericAgentTest, AnswersAndRefusals) {
  // A non-null value that must not be dereferenced. It is there so that the null check at the end
  // of the test means something.
  IRendezvousSession* made = reinterpret_cast<IRendezvousSession*>(1);
  EXPECT_EQ(m_aliceAgent->ReceiveProposalRS(nullptr, &made), E_UNEXPECTED);
  EXPECT_EQ(m_aliceAgent->CreateRendezvousSession(kCustomService, kBob, 0, nullptr),
            E_UNEXPECTED);

  KVET::CComPtr<ITolvManagerInternal> manager;
  EXPECT_EQ(m_aliceAgent->GetTolvManager(nullptr), E_POINTER);
  ASSERT_EQ(m_aliceAgent->GetTolvManager(&manager), S_OK);
  // The manager is the endpoint itself and not a wrapper. The cast gives the address of the same
  // interface base, without which the two pointers could differ for one object.
  EXPECT_EQ(manager.Get(), static_cast<ITolvManagerInternal*>(m_alice.endpoint));

  char16_t* name = nullptr;
  ASSERT_EQ(m_aliceAgent->GetScreenName(&name), S_OK);
  EXPECT_EQ(TakeString(name), kAlice);

  // An agent that was never given a session knows no name and no manager.
  KVET::CComPtr<IGenericAgentInternal> bare;
  // Created directly from its class and not requested from an endpoint, so nothing has tied it to
  // a user.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericAgent, IID_IGenericAgentInternal,
                                     reinterpret_cast<void**>(&bare)),
            S_OK);
  EXPECT_EQ(bare->GetScreenName(&name), E_FAIL);
  // Still holds Alice's endpoint from above. Without the release, a call that left its output
  // untouched would look as if the bare agent had a manager.
  manager.Release();
  // Success with a null manager: a caller has to check the pointer as well as the result.
  ASSERT_EQ(bare->GetTolvManager(&manager), S_OK);
  EXPECT_FALSE(manager);
  EXPECT_EQ(bare->CreateRendezvousSession(kCustomService, kBob, 0, &made), E_FAIL);
  // made began as the pointer 1, so null here means that a refused call has cleared its output.
  EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace PeerTest
