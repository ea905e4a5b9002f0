// TRendezvousSession between two users of the message switch on loopback: the direct
// road (states, bytes, statistics), the reverse and relayed roads, the version and
// security checks, the failures and what each reports, and the stream table; TLS also
// through the NSS box with certificates naming the users.
#include "tests/core/peer/rendezvous_session_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "interfaces/security_services.h"
#include "tests/core/peer/scripted_ssl_box.h"
#include "tests/support/qel_signon_doubles.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/nss_store.h"
#include "tests/support/relay_server.h"
#include "tests/support/test_pki.h"

namespace PeerTest {
namespace {

using RendezvousTest::STlv;

// Keeps the recorded order, so a test can compare the whole path of one stream and leave out the
// events of streams added later.
std::vector<RendezvousState> StreamStates(const TSessionOwner& owner, int32_t stream) {
  std::vector<RendezvousState> out;
  for (const SSessionEvent& e : owner.events)
    if (e.stream == stream) out.push_back(e.state);
  return out;
}


// A base port whose first three ports are free, below the ephemeral range so that no
// outgoing connection of the test takes one of them.
int32_t FreeBase() {
  // Bases go up by 7 and three ports are tried from each (5000 to 5002, then 5007 to 5009), so
  // candidates never overlap and one busy port spoils one base only.
  for (int32_t base = 5000; base < 30000; base += 7) {
    bool free = true;
    for (int32_t i = 0; i < 3 && free; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(base + i));
      // A successful bind is the whole probe. The close after it gives the port back at once, so
      // the session under test can bind it itself. If socket() fails, bind on -1 fails too and the
      // base counts as taken.
      free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
    }
    if (free) return base;
  }
  // 0 means that no triple was free; TheStreamTable stops on it instead of configuring a session
  // with port 0.
  return 0;
}

// A missing TLV gives 0xFFFFFFFF, which none of the expected reasons (1, 2, 10) equals, so the
// comparison fails with a readable value instead of reading through a null pointer.
uint32_t NumberOf(const RendezvousTest::SChannelData& data, uint16_t tag) {
  const STlv* tlv = data.Find(tag);
  return tlv ? RendezvousTest::ReadNumber(tlv->value) : 0xFFFFFFFFu;
}

// The tests look only at whether this TLV is there, which tells a relayed proposal from a direct
// one; its value is not compared.
constexpr uint16_t kTlvRelay = 16;
// Carries 10 in a reverse proposal made after a failed connect. When the reverse road was chosen
// at once, the reason is 0 and the TLV is left out, so look for null there, not for a zero.
constexpr uint16_t kTlvCounterReason = 20;

// A certificate double whose subject holds a screen name, or, like a class that keeps
// no screen name (E_NOTIMPL for that part), only a common name.
class TNamedCertificate : public QelTest::TCertificateDouble {
 public:
  // The usage goes to the base unchanged. Values used here are 16, 32 and 48; 48 is 16 + 32 and so
  // passes the usage check whether the session's box is the server or the client.
  TNamedCertificate(std::u16string screenName, uint32_t usage, bool commonNameOnly = false)
      : TCertificateDouble(u"cert", usage),
        screenName(std::move(screenName)),
        commonNameOnly(commonNameOnly) {}
  // Exactly one part holds the name, chosen by commonNameOnly; other parts fall through to the
  // base double. The string is allocated for the caller, who has to free it.
  HRESULT GetSubjectInfo(CertificateNamePart part, char16_t** out) override {
    const CertificateNamePart holder =
        commonNameOnly ? CertificateNamePart_CommonName : CertificateNamePart_ScreenName;
    // This test has to come before the fall-through below, or the base class would answer for the
    // screen name and the common-name path of the session would not be exercised.
    if (commonNameOnly && part == CertificateNamePart_ScreenName) return E_NOTIMPL;
    if (part != holder) return TCertificateDouble::GetSubjectInfo(part, out);
    *out = QuibAllocString(screenName.c_str());
    return S_OK;
  }
  std::u16string screenName;
  bool commonNameOnly;
};

// Adds to the base fixture the two halves of a secured exchange and the relay set-up. SecureAlice
// sends the proposal and SecureBob waits for it, so they are called in that order; neither answers
// the proposal, which is left to the test.
class RendezvousSessionTest : public RendezvousSessionFixture {
 protected:
  // Alice's session with a security mode and her two certificates (or one certificate
  // for both), started.
  SessionPtr SecureAlice(RendezvousSecurity security, IX509Certificate* own = nullptr) {
    SessionPtr session = NewSession(m_alice);
    // Security is set before Start because a started session refuses it with E_UNEXPECTED, as
    // ConfigurationOnlyBeforeTheStart shows. A certificate passed in serves both roles; otherwise
    // each role gets its own double.
    EXPECT_EQ(session->SetSecurity(security, own ? own : &m_aliceAccepting,
                                   own ? own : &m_aliceConnecting),
              S_OK);
    KVET::CComPtr<IProposal> proposal;
    EXPECT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &proposal), S_OK);
    EXPECT_EQ(session->Init(proposal, kBob), S_OK);
    Configure(session, RendezvousMode_Direct, kAlice);
    EXPECT_EQ(session->Start(nullptr, 0), S_OK);
    return session;
  }
  SessionPtr SecureBob(RendezvousSecurity security, IX509Certificate* own = nullptr) {
    // Pumps until Alice's proposal has reached Bob's listener; without a proposal started before
    // this call the wait can only run out.
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    SessionPtr session = NewSession(m_bob);
    EXPECT_EQ(session->SetSecurity(security, own ? own : &m_bobAccepting,
                                   own ? own : &m_bobConnecting),
              S_OK);
    // The session is built on the received proposal, with an empty name where Alice's side names
    // Bob.
    EXPECT_EQ(session->Init(m_bob.listener.received[0], u""), S_OK);
    Configure(session, RendezvousMode_Direct, kBob);
    return session;
  }
  // Two objects for each side, alike in content, let a test tell by address which one the TLS box
  // was given: the accepting one on the side that took the connection, the connecting one on the
  // other.
  TNamedCertificate m_aliceAccepting{u"Alice", 48}, m_aliceConnecting{u"Alice", 48};
  TNamedCertificate m_bobAccepting{u"Bob B", 48}, m_bobConnecting{u"Bob B", 48};

  // Both sides know the scripted relay server.
  void UseRelay(IRendezvousSession* session, RendezvousMode mode, const char16_t* self,
                const TRelayServer& relay, const char16_t* publicAddress = u"127.0.0.1") {
    // The 0 stands in the place where TheStreamTable passes its base port, so no fixed listening
    // ports are asked for here.
    Configure(session, mode, self, publicAddress, 0, u"127.0.0.1", relay.Port());
  }
  // Alice proposes through the relay; Bob's session, on the same relay, takes it.
  SessionPtr RelayedProposalToBob(const TRelayServer& relay) {
    // Alice's session stays reachable as m_alice.session, which is where the callers pick it up
    // after this method returns Bob's.
    SessionPtr alice = AliceSession();
    UseRelay(alice, RendezvousMode_Relayed, kAlice, relay);
    EXPECT_EQ(alice->Start(nullptr, 0), S_OK);
    SessionPtr bob = BobReceives();
    // Bob stays in direct mode: it is the relay named in Alice's proposal that sends his connect
    // to the relay he is configured with. The guard lets a null result pass to the caller, who
    // checks it.
    if (bob) UseRelay(bob, RendezvousMode_Direct, kBob, relay);
    return bob;
  }
};

// The states tell the two ends apart: the side that listens passes through 50 and 75, the side
// that connects through 100, and both arrive at 500. The other road tests read their expected
// lists the same way.
TEST_F(RendezvousSessionTest, DirectRoadConnectsCarriesBytesAndKeepsStatistics) {
  SessionPtr bob = AliceStartsBobReceives();
  SessionPtr alice = m_alice.session;
  // Alice is already listening (75) by the time Bob holds her proposal, so his connect cannot come
  // too early.
  EXPECT_EQ(m_alice.owner.States(), (std::vector<RendezvousState>{50, 75}));
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  EXPECT_EQ(m_bob.owner.States(), (std::vector<RendezvousState>{100}));
  ASSERT_TRUE(BothConnected());
  EXPECT_EQ(m_alice.owner.States(), (std::vector<RendezvousState>{50, 75, 500}));
  EXPECT_EQ(m_bob.owner.States(), (std::vector<RendezvousState>{100, 500}));
  // Bob sent the accept only once his connection was up: the last message of the
  // exchange is his accept.
  ASSERT_FALSE(m_switch->Messages().empty());
  EXPECT_EQ(m_switch->Messages().back().from, kBob);
  // Kind 2 is an accept; the other tests meet kind 1 as a cancel and build kind 0 for a proposal.
  EXPECT_EQ(RendezvousTest::ParseChannelData(m_switch->Messages().back().data)->kind, 2);

  // These calls answer yes with S_OK and no with S_FALSE. Both are success codes, so a check with
  // SUCCEEDED would not tell them apart.
  EXPECT_EQ(alice->IsOriginator(), S_OK);
  EXPECT_EQ(bob->IsOriginator(), S_FALSE);
  EXPECT_EQ(alice->IsListener(), S_OK);
  EXPECT_EQ(bob->IsListener(), S_FALSE);
  char16_t* peer = nullptr;
  // The returned string belongs to the caller, hence the copy for the comparison and the free
  // after it.
  ASSERT_EQ(bob->GetScreenName(&peer), S_OK);
  EXPECT_EQ(std::u16string(peer), kAlice);
  QuibFreeString(peer);
  ExpectEcho(alice, bob, 0, "hello bob");
  ExpectEcho(bob, alice, 0, "hello alice");
  // The list is the same as before the echoes: carrying bytes raises no further state event on
  // stream 0.
  EXPECT_EQ(StreamStates(m_bob.owner, 0), (std::vector<RendezvousState>{100, 500}));

  // Alice closes in order; Bob sees the connection end in order (socket status 0: no
  // error object).
  ASSERT_EQ(alice->Close(), S_OK);
  EXPECT_EQ(m_alice.owner.Last(), Closed());
  ASSERT_TRUE(Ends(m_bob));
  EXPECT_EQ(m_bob.owner.Last(), Closed());
  // Statistics are read after both sides have ended, when the close result is known as well as the
  // open result.
  bool succeeded = false;
  const RendezvousTest::Bytes a = Stats(alice, &succeeded);
  EXPECT_TRUE(succeeded);
  const RendezvousTest::Bytes b = Stats(bob, &succeeded);
  EXPECT_TRUE(succeeded);
  // The size is asserted, not just expected, because the lines below index into the block.
  ASSERT_EQ(a.size(), 26u);
  ASSERT_EQ(b.size(), 26u);
  EXPECT_EQ(a[2], 1);   // originator
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(a[5], 1);   // came in on the listening socket
  EXPECT_EQ(b[5], 2);   // connected out
  EXPECT_EQ(a[6], 0);   // open result
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(a[7], 0);  // close result: orderly
  EXPECT_EQ(b[7], 0);
}

// Settings are accepted up to Start and refused with E_UNEXPECTED after it, while bad values
// before it give E_INVALIDARG. Calls that need a connection are refused too while the session is
// only proposing.
TEST_F(RendezvousSessionTest, ConfigurationOnlyBeforeTheStart) {
  SessionPtr alice = AliceSession();
  KVET::CComPtr<IX509Certificate> none;
  // A mode that may use TLS needs certificates, so null ones are refused at once and not when the
  // handshake would begin.
  EXPECT_EQ(alice->SetSecurity(RendezvousSecurity_IfPossible, nullptr, nullptr), E_INVALIDARG);
  // The highest version comes first, so (1, 2) is a range with its top below its bottom. The call
  // after the start uses (2, 1), a proper range, so that only the session's state can be the cause
  // of its refusal.
  EXPECT_EQ(alice->SetSupportedVersions(1, 2), E_INVALIDARG);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  EXPECT_EQ(alice->SetConnectTimeout(10), E_UNEXPECTED);
  EXPECT_EQ(alice->SetSecurity(RendezvousSecurity_None, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->SetSupportedVersions(2, 1), E_UNEXPECTED);
  EXPECT_EQ(alice->SetConfiguration(1, u"", u"", 0, u"", 0, u"", nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->Init(nullptr, u"x"), E_UNEXPECTED);
  IInputStream* in = nullptr;
  EXPECT_EQ(alice->GetStream(0, &in, nullptr), E_UNEXPECTED);
  // Which side listens is still open at this point: the reverse road can swap the roles until the
  // connection stands.
  EXPECT_EQ(alice->IsListener(), E_UNEXPECTED);
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(&buffer);
  EXPECT_EQ(alice->DumpStats(buffer, nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->Accept(nullptr), E_UNEXPECTED);  // the originator cannot accept
}

// Closing a session that has no proposal does nothing and says so with S_FALSE; closing one whose
// proposal is out also has to tell the peer, with a cancel.
TEST_F(RendezvousSessionTest, CloseWithoutProposalAndCloseWhileProposing) {
  SessionPtr idle = NewSession(m_bob);
  EXPECT_EQ(idle->Close(), S_FALSE);
  idle->SetOwner(nullptr);
  m_bob.session.Release();

  SessionPtr alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  // Waits until the proposal has been delivered, so that the close happens with a receiver who
  // knows of it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  ASSERT_EQ(alice->Close(), S_OK);
  EXPECT_EQ(m_alice.owner.Last(), Closed());
  // The cancel may still be on its way when Close returns; without the flush, back() could be the
  // proposal.
  m_switch->Flush();
  const ZoltTest::SSwitchMessage& cancel = m_switch->Messages().back();
  auto data = RendezvousTest::ParseChannelData(cancel.data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, 1);
  // TLV 11 holds the reason of a cancel: 1 here for a close by the user, 2 in the timeout case of
  // TheFailuresAndWhatTheyReport.
  ASSERT_NE(data->Find(11), nullptr);
  EXPECT_EQ(RendezvousTest::ReadNumber(data->Find(11)->value), 1u);
}

// The switch rewrites the address in Alice's proposal to a port that refuses, so Bob's connect
// fails and he answers with a proposal of his own, to which Alice connects.
TEST_F(RendezvousSessionTest, ReverseRoadAfterAFailedConnect) {
  m_switch->rewriteAddress =
      std::make_pair(std::string("127.0.0.1"), static_cast<uint16_t>(NetTest::RefusedPort()));
  SessionPtr bob = AliceStartsBobReceives();
  // The rewriting ends before Bob accepts; left on, it would also spoil the address in his counter
  // proposal and the reverse connection would fail.
  m_switch->rewriteAddress.reset();
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  // Bob's 100 is the failed connect; 50 and 75 are his own proposal and listening. Alice mirrors
  // him, listening first and then passing through 100 as she connects out.
  EXPECT_EQ(m_bob.owner.States(), (std::vector<RendezvousState>{100, 50, 75, 500}));
  EXPECT_EQ(m_alice.owner.States(), (std::vector<RendezvousState>{50, 75, 100, 500}));
  const auto counters = Proposes(kBob);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(NumberOf(counters[0], kTlvCounterReason), 10u);
  // The listener is now the receiver of the first proposal, so being originator and being listener
  // are separate facts.
  EXPECT_EQ(bob->IsListener(), S_OK);
  EXPECT_EQ(m_alice.session->IsListener(), S_FALSE);
  ExpectEcho(m_alice.session, bob, 0, "reversed");
}

// The address the switch vouches for differs from the one Alice proposes, which marks her as
// unreachable from outside. Bob then skips the connect instead of waiting for it to fail.
TEST_F(RendezvousSessionTest, ANatedProposerIsReachedInReverseAtOnce) {
  m_switch->verifiedAddress = "127.0.0.9";
  SessionPtr bob = AliceStartsBobReceives();
  // Restored before the accept, so that Bob's counter proposal does not look as if it came from
  // behind a NAT too.
  m_switch->verifiedAddress = "127.0.0.1";
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  // No 100 in the list: unlike in ReverseRoadAfterAFailedConnect, no outgoing connect was tried.
  EXPECT_EQ(m_bob.owner.States(), (std::vector<RendezvousState>{50, 75, 500}));
  const auto counters = Proposes(kBob);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].Find(kTlvCounterReason), nullptr);  // reason 0
}

// A receiver behind a NAT of its own asks its listening socket for a public mapping;
// the direct socket cannot, so the attempt goes through the relay instead.
TEST_F(RendezvousSessionTest, AReceiverBehindItsOwnNatEndsRelayed) {
  TRelayServer relay;
  m_switch->verifiedAddress = "127.0.0.8";
  SessionPtr alice = AliceSession();
  UseRelay(alice, RendezvousMode_Direct, kAlice, relay);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  SessionPtr bob = BobReceives();
  UseRelay(bob, RendezvousMode_Direct, kBob, relay, u"127.0.0.9");
  m_switch->verifiedAddress = "127.0.0.1";
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  const auto counters = Proposes(kBob);
  // One counter only: the attempt that could not get a mapping ended before a proposal of its own
  // went out.
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_NE(counters[0].Find(kTlvRelay), nullptr);
  ExpectEcho(bob, alice, 0, "through the relay");
  ASSERT_EQ(bob->Close(), S_OK);
  const RendezvousTest::Bytes stats = Stats(bob);
  // Byte 5 takes three values in these tests: 1 for a connection that came in directly, 2 for one
  // made outwards, 3 for one that came in through the relay.
  EXPECT_EQ(stats[5], 3);  // came in on the listening socket, relayed
}

// Alice, the proposer, listens at the relay from the start, so her first proposal already names it
// and no counter proposal is needed.
TEST_F(RendezvousSessionTest, RelayedRoad) {
  TRelayServer relay;
  SessionPtr bob = RelayedProposalToBob(relay);
  ASSERT_NE(bob, nullptr);
  SessionPtr alice = m_alice.session;
  const auto proposals = Proposes(kAlice);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_NE(proposals[0].Find(kTlvRelay), nullptr);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  ExpectEcho(alice, bob, 0, "relayed bytes");
  // Starts at -1 so that a call which succeeds without writing the mode is noticed.
  RendezvousMode mode = -1;
  EXPECT_EQ(alice->GetRendezvousMode(&mode), S_OK);
  EXPECT_EQ(mode, RendezvousMode_Relayed);
}

// The relay refuses each login with an error that asks for another try. The session grants one,
// then gives up with that status.
TEST_F(RendezvousSessionTest, RelayStatus40RetriesOnceThenCloses) {
  TRelayServer::SKnobs knobs;
  // Error 13 alone ends a session with status 12, as the last case of TheFailuresAndWhatTheyReport
  // shows; the extra TLV turns it into the status that is worth a retry.
  knobs.errorCode = 13;
  knobs.errorTlv8 = 0xFF00;  // status 40
  TRelayServer relay(knobs);
  SessionPtr alice = AliceSession();
  UseRelay(alice, RendezvousMode_Relayed, kAlice, relay);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Socket, SocketStatus_RelayRetry));
  EXPECT_EQ(relay.Requests().size(), 2u);
  // One 50 for each of the two attempts, then 0 for the end. 75 is missing because the relay never
  // let the socket listen.
  EXPECT_EQ(StreamStates(m_alice.owner, 0), (std::vector<RendezvousState>{50, 50, 0}));
}

// The proposer's relay asks it to log in again after its proposal went out: its new
// proposal reaches the receiver before the user answered. The receiver takes it in
// place of the first, neither connecting nor listening until the accept, which then
// reaches the proposer through the relay.
TEST_F(RendezvousSessionTest, RelayRetryBeforeTheAnswerIsTaken) {
  TRelayServer relay;
  SessionPtr bob = RelayedProposalToBob(relay);
  ASSERT_NE(bob, nullptr);
  SessionPtr alice = m_alice.session;
  // Alice has to be logged in at the relay first, or the request to retry would reach nobody.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return relay.Listeners() == 1; }));
  relay.AskListenersToRetry();
  // Both conditions matter: the second proposal must be out, and Alice must be listening again,
  // before Bob's accept can find her.
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return Proposes(kAlice).size() == 2 && relay.Listeners() == 1; }));
  // Flush delivers the second proposal and the dispatch runs what it queued, so an event raised
  // wrongly on Bob's side would be recorded before the check.
  m_switch->Flush();
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_bob.owner.events.empty());
  // Command 2 is what Alice's listening logins send. No other command may show up yet, since Bob
  // must not connect before his accept.
  for (const TRelayServer::SRequest& request : relay.Requests()) EXPECT_EQ(request.command, 2);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  ExpectEcho(alice, bob, 0, "after the retry");
}

// A proposer in relayed mode has no other road to turn to, so a counter proposal ends the session
// with an error instead of starting a reverse connection.
TEST_F(RendezvousSessionTest, ACounterWhileRelayedEndsTheProposer) {
  TRelayServer relay;
  SessionPtr alice = AliceSession();
  UseRelay(alice, RendezvousMode_Relayed, kAlice, relay);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  // The counter is made on the bare proposal, without a session for Bob, because the test needs it
  // sent whatever a session would have decided.
  KVET::CComPtr<IProposal> counter;
  ASSERT_EQ(m_bob.listener.received[0]->CreateCounter(&counter), S_OK);
  ASSERT_EQ(counter->Send(kAlice, 0), S_OK);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Error));
  counter->SetOwner(nullptr);
}

// The result is the lower of the two highest versions, provided it is not below either side's
// lowest. 3..1 against 5..1 gives 3, and 3..1 against 2..1 gives 2. With 3..2 against 1..1 the
// candidate 1 lies below Alice's lowest, so there is none.
TEST_F(RendezvousSessionTest, VersionsAreNegotiated) {
  struct SCase {
    int32_t aliceHighest, aliceLowest, bobHighest, bobLowest;
    int32_t negotiated;  // 0: Bob rejects with reason 9
  } cases[] = {{3, 1, 5, 1, 3}, {3, 1, 2, 1, 2}, {3, 2, 1, 1, 0}};
  for (const SCase& c : cases) {
    // Packs the four versions into one number for the failure text: the first case shows as 3151.
    SCOPED_TRACE(c.aliceHighest * 1000 + c.aliceLowest * 100 + c.bobHighest * 10 + c.bobLowest);
    SessionPtr alice = NewSession(m_alice);
    ASSERT_EQ(alice->SetSupportedVersions(c.aliceHighest, c.aliceLowest), S_OK);
    KVET::CComPtr<IProposal> proposal;
    ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &proposal), S_OK);
    ASSERT_EQ(alice->Init(proposal, kBob), S_OK);
    Configure(alice, RendezvousMode_Direct, kAlice);
    ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
    SessionPtr bob = BobReceives();
    ASSERT_EQ(bob->SetSupportedVersions(c.bobHighest, c.bobLowest), S_OK);
    // Accept returns S_OK even when the versions do not fit; the mismatch reaches Bob through his
    // owner, already recorded when the call returns.
    ASSERT_EQ(bob->Accept(nullptr), S_OK);
    if (c.negotiated == 0) {
      EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_VersionMismatch));
      ASSERT_TRUE(Ends(m_alice));
      // The proposer does not see a version mismatch as such: she gets a rejection, with reason 9
      // as its detail.
      EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Rejected, 9));
    } else {
      ASSERT_TRUE(BothConnected());
      int32_t a = 0, b = 0;
      EXPECT_EQ(alice->GetNegotiatedVersion(&a), S_OK);
      EXPECT_EQ(bob->GetNegotiatedVersion(&b), S_OK);
      EXPECT_EQ(a, c.negotiated);
      EXPECT_EQ(b, c.negotiated);
    }
    // Each case needs both users without sessions or old events, or BobReceives could pick up the
    // proposal of the case before.
    TearDownParties();
  }
}

// The accepts are injected at the switch with the cookie of the real proposal, so the session
// takes them for its own although no peer session sent them.
TEST_F(RendezvousSessionTest, AnAcceptOutsideTheRangeOrOutOfTurnEndsTheSession) {
  // Alice accepts versions 1 to 3; an accept naming 9 reaches her while she listens.
  SessionPtr alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  SessionPtr bob = BobReceives();
  // Waits for 75, so that the accept meets a listening session and its version is the only thing
  // wrong with it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Reached(75); }));
  m_switch->InjectChannelData(kBob, kAlice, 2, SentCookie(), AcceptNaming(9));
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_VersionMismatch));
  EXPECT_EQ(alice->GetStreamLocalAddress(0, nullptr, nullptr), E_INVALIDARG);  // nothing listens

  // An accept of the proposal Bob received, before he answered it, is out of turn
  // (though its version suits him).
  TearDownParties();
  bob = AliceStartsBobReceives();
  m_switch->InjectChannelData(kAlice, kBob, 2, SentCookie(), AcceptNaming(1));
  ASSERT_TRUE(Ends(m_bob));
  EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Error));
}

// Each case ends one session and checks what both owners hear. Closed takes the category, the code
// and, where there is one, the detail: the reason number the other side sent.
TEST_F(RendezvousSessionTest, TheFailuresAndWhatTheyReport) {
  // No reply in time: a cancel with reason 2, then 10,3.
  SessionPtr alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  SessionPtr bob = BobReceives();
  m_switch->Flush();
  // Time comes from the test's timers: 300 * 1000 + 1 is one step past the limit for an answer,
  // and nothing really waits that long.
  m_timers->Advance(300 * 1000 + 1);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Timeout));
  auto cancel = RendezvousTest::ParseChannelData(m_switch->Messages().back().data);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->kind, 1);
  // The same 2 appears below as the detail in Bob's event: the reason travels in the cancel.
  EXPECT_EQ(NumberOf(*cancel, 11), 2u);
  ASSERT_TRUE(Ends(m_bob));
  EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Cancelled, 2));
  TearDownParties();

  // The peer rejects: 10,4,reason on the proposer, no error on the rejecting side.
  bob = AliceStartsBobReceives();
  // Reason 5 is passed through unchanged and comes out as the detail on Alice's side, while Bob,
  // who chose to end, sees no error.
  ASSERT_EQ(bob->Reject(5), S_OK);
  EXPECT_EQ(m_bob.owner.Last(), Closed());
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Rejected, 5));
  TearDownParties();

  // The server refuses the proposal message: its error as received.
  m_switch->nextHostError = 4;
  alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last().category, ErrorCategory_Kemo);
  EXPECT_EQ(m_alice.owner.Last().code, 4);
  TearDownParties();

  // Bob's relayed connect fails: he rejects with reason 4 and ends with 4, status.
  {
    // The relay lives only in this block, so the parties are torn down inside it, while it is
    // still there to be disconnected from.
    TRelayServer relay;
    alice = AliceSession();
    UseRelay(alice, RendezvousMode_Relayed, kAlice, relay);
    ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
    bob = BobReceives();
    // Only Bob's relay port refuses; Alice keeps the working relay, so the failure is certain to
    // be his connect and not her login.
    Configure(bob, RendezvousMode_Direct, kBob, u"127.0.0.1", 0, u"127.0.0.1",
              NetTest::RefusedPort());
    ASSERT_EQ(bob->Accept(nullptr), S_OK);
    ASSERT_TRUE(Ends(m_bob));
    EXPECT_EQ(m_bob.owner.Last().category, ErrorCategory_Socket);
    ASSERT_TRUE(Ends(m_alice));
    EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Rejected, 4));
    TearDownParties();
  }

  // The relay refuses the listening socket of a proposer: 4, status.
  TRelayServer::SKnobs knobs;
  // Without the extra TLV of RelayStatus40RetriesOnceThenCloses this error is final: there is no
  // retry, and the status is 12.
  knobs.errorCode = 13;
  TRelayServer relay(knobs);
  alice = AliceSession();
  UseRelay(alice, RendezvousMode_Relayed, kAlice, relay);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Socket, 12));
}

// The receiver requires TLS and the proposal does not offer it. Bob ends with a security mismatch,
// and Alice gets a rejection with reason 10, next to the 9 used for versions.
TEST_F(RendezvousSessionTest, TlsRequiredRefusesAPlainProposal) {
  QelTest::TCertificateDouble double_(u"Bob B", 48);
  IX509Certificate* certificate = &double_;
  SessionPtr alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  SessionPtr bob = NewSession(m_bob);
  ASSERT_EQ(bob->SetSecurity(RendezvousSecurity_Required, certificate, certificate), S_OK);
  ASSERT_EQ(bob->Init(m_bob.listener.received[0], u""), S_OK);
  Configure(bob, RendezvousMode_Direct, kBob);
  // Accept itself succeeds; the refusal is reported through the owner, as with versions that do
  // not fit.
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_SecurityMismatch));
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_Rejected, 10));
  bob.Release();
  TearDownParties();  // before the certificate goes
}

// Stream n of the listening side listens on base port + n: stream 0 on base, stream 2 on base + 2.
// That is why FreeBase looks for three free ports in a row.
TEST_F(RendezvousSessionTest, TheStreamTable) {
  const int32_t base = FreeBase();
  ASSERT_NE(base, 0);
  SessionPtr alice = NewSession(m_alice);
  KVET::CComPtr<IProposal> proposal;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &proposal), S_OK);
  ASSERT_EQ(alice->Init(proposal, kBob), S_OK);
  Configure(alice, RendezvousMode_Direct, kAlice, u"127.0.0.1", base);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  SessionPtr bob = BobReceives();
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  int32_t port = 0;
  ASSERT_EQ(alice->GetStreamLocalAddress(0, nullptr, &port), S_OK);
  EXPECT_EQ(port, base);
  int32_t one = -1, two = -1;
  ASSERT_EQ(alice->AddStream(RendezvousStreamType_Bytes, &one), S_OK);
  ASSERT_EQ(alice->AddStream(RendezvousStreamType_Bytes, &two), S_OK);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  ASSERT_EQ(alice->GetStreamLocalAddress(2, nullptr, &port), S_OK);
  EXPECT_EQ(port, base + 2);
  EXPECT_EQ(bob->AddStream(RendezvousStreamType_Bytes, &one), E_UNEXPECTED);  // not the listener
  // Stream 0 belongs to the session and cannot be removed. It and a negative number are invalid
  // arguments, while 7, merely not in the table, gives S_FALSE.
  EXPECT_EQ(alice->RemoveStream(0), E_INVALIDARG);
  EXPECT_EQ(alice->RemoveStream(-1), E_INVALIDARG);
  EXPECT_EQ(alice->RemoveStream(7), S_FALSE);
  EXPECT_EQ(alice->RemoveStream(1), S_OK);
  EXPECT_EQ(alice->GetStream(1, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(alice->GetStream(-1, nullptr, nullptr), E_INVALIDARG);
  int32_t again = -1;
  ASSERT_EQ(alice->AddStream(RendezvousStreamType_Bytes, &again), S_OK);
  // The lowest free number is given out again: 1 was removed and 2 is still in use, so the new
  // stream is 1 and not 3.
  EXPECT_EQ(again, 1);
  // Bob connects his stream 1 to Alice's second listening stream.
  int32_t bobOne = -1;
  ASSERT_EQ(bob->AcceptStream(RendezvousStreamType_Bytes, base + 2, &bobOne), S_OK);
  // Stream numbers are local to each side: Bob's stream 1 is connected to Alice's stream 2.
  EXPECT_EQ(bobOne, 1);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    for (const SSessionEvent& e : m_bob.owner.events)
      if (e.stream == 1 && e.state == 500) return true;
    return false;
  }));
  EXPECT_EQ(m_bob.session->RemoveStream(1), S_OK);
}

// Attach puts a session straight into the connected state on a proposal and socket made elsewhere;
// Detach does the reverse for one not yet connected, giving up its parts without ending them.
TEST_F(RendezvousSessionTest, AttachAndDetach) {
  // A proposal Alice received with sequence 2 marks her as originator.
  KVET::CComPtr<IProposal> sent;
  TOwnerRecorder aliceOwner;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &sent), S_OK);
  sent->SetOwner(&aliceOwner);
  ASSERT_EQ(sent->Send(kBob, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  KVET::CComPtr<IProposal> counter;
  // The counter is the second step of the exchange. Alice's owner receives it and keeps it in
  // held, from where it goes into the session.
  ASSERT_EQ(m_bob.listener.received[0]->CreateCounter(&counter), S_OK);
  ASSERT_EQ(counter->Send(kAlice, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !aliceOwner.held.empty(); }));
  KVET::CComPtr<IRendezvousSocket> socket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_RendezvousSocket, IID_IRendezvousSocket,
                                     reinterpret_cast<void**>(&socket)),
            S_OK);
  SessionPtr alice = NewSession(m_alice);
  KVET::CComQIPtr<IRendezvousSessionInternal, &IID_IRendezvousSessionInternal> internal(alice);
  ASSERT_TRUE(internal);
  ASSERT_EQ(internal->Attach(aliceOwner.held[0], socket, false), S_OK);
  // 500 is the only state reported; an attached session does not replay the steps that led to the
  // connection.
  EXPECT_EQ(m_alice.owner.States(), (std::vector<RendezvousState>{500}));
  EXPECT_EQ(alice->IsOriginator(), S_OK);
  // Once connected, a session no longer gives up its proposal and socket.
  EXPECT_EQ(internal->Detach(nullptr, nullptr, nullptr), E_UNEXPECTED);
  ASSERT_EQ(alice->Close(), S_OK);
  // The recorder is declared after sent and so destroyed before it; the proposals must forget
  // their owner here or they would keep a pointer to a dead object.
  aliceOwner.Detach();
  sent->SetOwner(nullptr);
  counter->SetOwner(nullptr);

  // Detach below 500 hands out the proposal and the listening socket, quietly.
  TearDownParties();
  SessionPtr proposer = AliceSession();
  ASSERT_EQ(proposer->Start(nullptr, 0), S_OK);
  KVET::CComQIPtr<IRendezvousSessionInternal, &IID_IRendezvousSessionInternal> detaching(proposer);
  // Comparing the event count before and after is how the test shows that the detach told the
  // owner nothing.
  const size_t before = m_alice.owner.events.size();
  KVET::CComPtr<IProposal> taken;
  KVET::CComPtr<IRendezvousSocket> listening;
  // Starts as true, so the false expected below must have been written by Detach.
  bool listener = true;
  ASSERT_EQ(detaching->Detach(&taken, &listening, &listener), S_OK);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(listening);
  EXPECT_FALSE(listener);
  EXPECT_EQ(m_alice.owner.events.size(), before);
  RendezvousState state = -1;
  proposer->GetState(&state);
  EXPECT_EQ(state, 0);
  // After the detach the socket is the caller's, and with it the duty to close it.
  listening->Close();
}

// A counter to a proposal this side has not answered replaces it; nothing connects or
// listens before the answer.
TEST_F(RendezvousSessionTest, ACounterToAnUnansweredProposalWaitsForTheAnswer) {
  SessionPtr bob = AliceStartsBobReceives();
  // Written by hand rather than sent by a session, since Alice's own session would not make a
  // counter to her own proposal. It names loopback and port 1, so an early connect by Bob would
  // show up as events.
  RendezvousTest::SChannelData counter;
  counter.kind = 0;
  counter.cookie = SentCookie();
  counter.service = RendezvousTest::GuidBytes(RVID_FileXfer);
  counter.tlvs = {{10, RendezvousTest::U16(2)},
                  {2, {127, 0, 0, 1}},
                  {5, RendezvousTest::U16(1)}};
  // The 2 is the same as for the injected accepts and is not the message kind; the kind, 0 here,
  // is inside the encoded data.
  m_switch->InjectChannelData(kAlice, kBob, 2, counter.cookie,
                              RendezvousTest::EncodeChannelData(counter));
  m_switch->Flush();
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_bob.owner.events.empty());
  RendezvousState state = -1;
  // State 0 together with an empty event list: the session holds the new proposal and still waits
  // for Accept or Reject.
  ASSERT_EQ(bob->GetState(&state), S_OK);
  EXPECT_EQ(state, 0);
}

// Data proposals travel through the switch beside the stream, in both directions, and leave the
// connected state alone.
TEST_F(RendezvousSessionTest, DataProposalsWhileConnected) {
  SessionPtr bob = AliceStartsBobReceives();
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  // 0x27, 0x11 is 0x2711 = 10001, the type; 0, 2 is the length of the two letters after it.
  const RendezvousTest::Bytes payload = {0x27, 0x11, 0, 2, 'h', 'i'};  // service TLV 10001
  KVET::CComPtr<IBuffer> data;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &data), S_OK);
  ASSERT_EQ(bob->SendDataProposal(data, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_alice.owner.dataProposals.empty(); }));

  // The owner gets the TLV whole, header included, not just its value.
  EXPECT_EQ(m_alice.owner.dataProposals[0], payload);
  ASSERT_EQ(m_alice.session->SendDataProposal(data, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.owner.dataProposals.empty(); }));
  EXPECT_EQ(m_bob.owner.Last().state, 500);
}

// Scripted boxes stand in for TLS, so the test decides when the handshake ends and can look at the
// session before, during and after it.
TEST_F(RendezvousSessionTest, TlsWrapsThePrimaryStreamWithTheSidesCertificates) {
  TScriptedSslBoxes boxes;
  ASSERT_EQ(boxes.registered, S_OK);
  SessionPtr alice = SecureAlice(RendezvousSecurity_IfPossible);
  SessionPtr bob = SecureBob(RendezvousSecurity_IfPossible);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  // One box is made on each side once the sockets are connected; until then Box gives null, hence
  // the wait.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return boxes.Box(SslBoxMode_Server) && boxes.Box(SslBoxMode_Client);
  }));
  TScriptedSslBox* server = boxes.Box(SslBoxMode_Server);  // Alice took the connection
  TScriptedSslBox* client = boxes.Box(SslBoxMode_Client);
  EXPECT_EQ(server->certificate, &m_aliceAccepting);
  EXPECT_EQ(client->certificate, &m_bobConnecting);
  EXPECT_EQ(client->handshakePeer, kAlice);
  EXPECT_TRUE(server->lowerInput && server->lowerOutput);
  // The sockets are connected, but 500 is held back until the box reports its session established.
  // IsSecure already says yes at this point.
  EXPECT_FALSE(m_alice.owner.Reached(500));
  ASSERT_EQ(alice->IsSecure(), S_OK);

  // The test plays the end of the handshake here; without both calls neither side would reach 500.
  server->owner->OnSessionEstablished(server);
  client->owner->OnSessionEstablished(client);
  ASSERT_TRUE(BothConnected());
  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(alice->GetStream(0, &in, &out), S_OK);
  // Stream 0 now hands out the box's clear-text streams, so users of the session read and write
  // without knowing of TLS.
  EXPECT_EQ(in.Get(), static_cast<IInputStream*>(&server->clearInput));
  EXPECT_EQ(out.Get(), static_cast<IOutputStream*>(&server->clearOutput));
  // A second stream hands out its raw socket's streams.
  int32_t id = -1;
  ASSERT_EQ(alice->AddStream(RendezvousStreamType_Bytes, &id), S_OK);
  in.Release();
  out.Release();
  ASSERT_EQ(alice->GetStream(1, &in, &out), S_OK);
  EXPECT_NE(in.Get(), static_cast<IInputStream*>(&server->clearInput));
  // A raw stream can be asked for its socket interface, which tells it from a box's stream. The
  // NSS tests use the same check.
  KVET::CComQIPtr<IRendezvousSocket, &IID_IRendezvousSocket> raw(in);
  EXPECT_TRUE(raw);
  in.Release();
  out.Release();

  // The wrapper closing ends the session with 11, its reason.
  client->owner->OnSessionClosed(client, SessionCloseReason_HandshakeFailure);
  // The code is the wrapper's own close reason, passed on under the security category, and the
  // session closes its box in turn.
  EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Security, SessionCloseReason_HandshakeFailure));
  EXPECT_TRUE(client->closed);
  alice.Release();
  bob.Release();
  // The fixture holds references to the sessions too, so it has to drop them before boxes goes out
  // of scope.
  TearDownParties();
}

// Calls the session's certificate check directly, with a box that has only a mode. As server the
// peer's certificate needs usage 16, as client 32, and in either mode it must name Bob.
TEST_F(RendezvousSessionTest, TheCertificateCheckWantsTheUsageAndThePeersName) {
  TScriptedSslBoxes boxes;
  SessionPtr alice = SecureAlice(RendezvousSecurity_IfPossible);
  KVET::CComQIPtr<ISslControl, &IID_ISslControl> control(alice);
  ASSERT_TRUE(control);
  TScriptedSslBox box;
  // The cases about names use usage 48, which satisfies both modes, so only the name can make them
  // fail; the cases about usage carry the right name for the same reason.
  struct SCase {
    SslBoxMode mode;
    const char16_t* name;
    uint32_t usage;
    HRESULT result;
    bool commonNameOnly = false;
  } cases[] = {
      {SslBoxMode_Server, u"bobb", 16, S_OK},     // the normal form of the peer's name
      {SslBoxMode_Client, u"Bob B", 32, S_OK},
      {SslBoxMode_Server, u"Bob B", 32, E_FAIL},  // not valid for signing
      {SslBoxMode_Client, u"Bob B", 16, E_FAIL},
      {SslBoxMode_Server, u"Carol", 48, E_FAIL},  // another user's certificate
      {SslBoxMode_Server, u"", 48, E_FAIL},
      // A class without screen names: the common name counts, in its normal form.
      {SslBoxMode_Server, u"BOBB", 48, S_OK, true},
      {SslBoxMode_Server, u"Carol", 48, E_FAIL, true},
      {SslBoxMode_Client, u"", 48, E_FAIL, true},
  };
  for (const SCase& c : cases) {
    // The mode is that of Alice's own box and decides which usage the certificate must have.
    box.mode = c.mode;
    TNamedCertificate certificate(c.name, c.usage, c.commonNameOnly);
    EXPECT_EQ(control->OnCertificateVerify(&box, &certificate, 0), c.result)
        << c.mode << " " << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  control.Release();
  alice.Release();
  TearDownParties();
}

// The opposite of TlsRequiredRefusesAPlainProposal: here the receiver accepts without TLS, and it
// is the proposer who finds the answer not good enough and ends.
TEST_F(RendezvousSessionTest, AReceiverWithoutTlsDropsItAndARequiringProposerEnds) {
  SessionPtr alice = SecureAlice(RendezvousSecurity_Required);
  SessionPtr bob = BobReceives();
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(Ends(m_alice));
  EXPECT_EQ(m_alice.owner.Last(), Closed(ErrorCategory_Rendezvous, RendezvousError_SecurityMismatch));
  auto accept = RendezvousTest::ParseChannelData(m_switch->Messages().back().data);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->kind, 2);
  EXPECT_EQ(accept->Find(17), nullptr);  // no secure flag
  alice.Release();
  bob.Release();
  TearDownParties();
}

// An opened connection that is reset counts as failed in the statistics although its open result
// is 0; byte 7 holds the cause.
TEST_F(RendezvousSessionTest, AResetConnectionIsCloseResult11) {
  // Bob connects to a plain listener of the test, which then resets the connection.
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = NetTest::LoopbackAddress(0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  // Sends Bob to the test's own listener instead of Alice's, so the test holds the other end of
  // his connection.
  m_switch->rewriteAddress = std::make_pair(std::string("127.0.0.1"),
                                            static_cast<uint16_t>(NetTest::BoundPort(server)));
  SessionPtr bob = AliceStartsBobReceives();
  m_switch->rewriteAddress.reset();
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  // Bob gets to 500 before accept is called: the kernel completes the connection from the listen
  // backlog.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Reached(500); }));
  const int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Linger switched on with a time of 0 makes close send a reset; an ordinary close would end the
  // connection in order and give result 0.
  const linger reset{1, 0};
  setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(accepted);
  close(server);
  ASSERT_TRUE(Ends(m_bob));
  EXPECT_EQ(m_bob.owner.Last(), Closed(ErrorCategory_Socket, SocketStatus_HostClosed));
  // Starts as true, so the false expected below must come from the statistics.
  bool succeeded = true;
  const RendezvousTest::Bytes stats = Stats(bob, &succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(stats[6], 0);   // it had opened
  EXPECT_EQ(stats[7], 11);  // and was reset
}


// Alice, Bob and Carol, each with a certificate naming them in its subject and a key,
// under one trusted root.
struct TPeerPki {
  SecTest::TTestPki pki;
  std::string aliceP12, bobP12, carolP12;
  // Issues and exports in one go, because LastPem names the latest certificate only. An empty
  // string means that one of the two steps failed.
  std::string Holder(const std::string& subject, const std::string& nickname) {
    return pki.Issue(subject).empty() ? std::string()
                                      : pki.ExportPkcs12(pki.LastPem(), nickname, "p12pass", true);
  }
  bool Make() {
    // Set before the root is made, so that it applies to the root as well as to the three users.
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Peer Root")) return false;
    aliceP12 = Holder("/CN=Alice", "alice");
    bobP12 = Holder("/CN=Bob B", "bob");
    carolP12 = Holder("/CN=Carol", "carol");
    return !aliceP12.empty() && !bobP12.empty() && !carolP12.empty();
  }
};

// TLS through the NSS box on a store made by certutil: the certificate class gives the
// holder's name as the subject's common name.
class RendezvousSessionNssTest : public RendezvousSessionTest {
 protected:
  static void SetUpTestSuite() {
    // Leaves s_pki empty when openssl is missing; SetUp checks for the tool itself and skips, so
    // that is not taken for a failure.
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TPeerPki>();
    // A half-made set is dropped, so a non-null s_pki means that all three users have a
    // certificate and key.
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    RendezvousSessionTest::SetUp();
    // A skip leaves SetUp here, but TearDown still runs, so it must cope with services that were
    // never created.
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
    // The three trust fields of certutil cover SSL, e-mail and object signing; C lets the root
    // vouch for servers and T for clients, and the two sessions need one each.
    ASSERT_TRUE(m_store.AddCertificate("Peer Root", s_pki->pki.Tool().Path("ca.pem"), "CT,CT,CT"))
        << m_store.Log();
    // All users go into one store under the password used for the export. Alice's and Bob's
    // sessions share it and differ only in the nickname they ask for.
    for (const std::string* p12 : {&s_pki->aliceP12, &s_pki->bobP12, &s_pki->carolP12})
      ASSERT_TRUE(m_store.ImportPkcs12(*p12, "p12pass")) << m_store.Log();
    ASSERT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&m_services)),
              S_OK);
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
  }
  void TearDown() override {
    // Sessions go first, then the calls still queued, then the services whose certificates they
    // used, and the base fixture last. Releasing the services earlier would pull them from under
    // live sessions.
    TearDownParties();
    QuibDispatchMessages(-1);
    m_services.Release();
    RendezvousSessionTest::TearDown();
  }
  // Looks up by the nickname given at export. A failure is recorded and gives null, which the
  // callers assert on before using it.
  KVET::CComPtr<IX509Certificate> Own(const char16_t* nickname) {
    KVET::CComPtr<IX509Certificate> certificate;
    EXPECT_EQ(m_services->GetCertificate(nickname, CertificateUsage_EmailSigner, &certificate), S_OK);
    return certificate;
  }

  // Declared before the services, so the folder of the store outlives them if a test ends early.
  SecTest::TNssStore m_store;
  KVET::CComPtr<ISecurityServices> m_services;
  static std::unique_ptr<TPeerPki> s_pki;
};
std::unique_ptr<TPeerPki> RendezvousSessionNssTest::s_pki;

// Both sides get one certificate for both roles, and the real handshake runs by itself, so
// BothConnected also covers the name check on each side.
TEST_F(RendezvousSessionNssTest, TlsCarriesThePrimaryStreamBetweenNamedCertificates) {
  KVET::CComPtr<IX509Certificate> aliceOwn = Own(u"alice"), bobOwn = Own(u"bob");
  ASSERT_TRUE(aliceOwn && bobOwn);
  SessionPtr alice = SecureAlice(RendezvousSecurity_IfPossible, aliceOwn);
  SessionPtr bob = SecureBob(RendezvousSecurity_IfPossible, bobOwn);
  ASSERT_EQ(bob->Accept(nullptr), S_OK);
  ASSERT_TRUE(BothConnected());
  EXPECT_EQ(alice->IsSecure(), S_OK);
  EXPECT_EQ(bob->IsSecure(), S_OK);
  for (IRendezvousSession* side : {alice.Get(), bob.Get()}) {
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out;
    ASSERT_EQ(side->GetStream(0, &in, &out), S_OK);
    KVET::CComQIPtr<IRendezvousSocket, &IID_IRendezvousSocket> raw(in);
    EXPECT_FALSE(raw) << "stream 0 should be the TLS box's";
  }
  ExpectEcho(alice, bob, 0, "over tls to bob");
  ExpectEcho(bob, alice, 0, "and back to alice");
  int32_t id = -1;
  ASSERT_EQ(alice->AddStream(RendezvousStreamType_Bytes, &id), S_OK);
  // Only stream 0 goes through the TLS box; a stream added later hands out its socket's own
  // streams, as in the scripted test.
  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(alice->GetStream(1, &in, &out), S_OK);
  KVET::CComQIPtr<IRendezvousSocket, &IID_IRendezvousSocket> raw(in);
  EXPECT_TRUE(raw) << "stream 1 should be its raw socket's";
}

// In the first case Bob shows Carol's certificate and Alice must refuse it; in the second Alice
// shows it and Bob must. The refuser's error has the security category.
TEST_F(RendezvousSessionNssTest, AnotherUsersCertificateIsRefused) {
  // Alice takes the connection (the TLS server); each side in turn shows Carol's.
  struct SCase {
    const char16_t* aliceShows;
    const char16_t* bobShows;
    bool aliceRefuses;
  } cases[] = {{u"alice", u"carol", true}, {u"carol", u"bob", false}};
  for (const SCase& c : cases) {
    KVET::CComPtr<IX509Certificate> aliceOwn = Own(c.aliceShows), bobOwn = Own(c.bobShows);
    ASSERT_TRUE(aliceOwn && bobOwn);
    SessionPtr alice = SecureAlice(RendezvousSecurity_IfPossible, aliceOwn);
    SessionPtr bob = SecureBob(RendezvousSecurity_IfPossible, bobOwn);
    ASSERT_EQ(bob->Accept(nullptr), S_OK);
    // The refusing side ends with a security error and never connects; the other
    // learns of it at the latest when it reads (a TLS 1.3 client may finish first).
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out;
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      // Bob may reach 500 before Alice has refused him. He then learns of it only by reading, so
      // the wait fetches his stream once and reads on every turn.
      if (!in && m_bob.owner.Reached(500)) bob->GetStream(0, &in, &out);
      uint8_t block[64];
      int32_t read = 0;
      if (in) in->Read(sizeof block, block, &read);
      return m_alice.owner.Ended() && m_bob.owner.Ended();
    }));
    SParty& refuser = c.aliceRefuses ? m_alice : m_bob;
    EXPECT_FALSE(refuser.owner.Reached(500));
    EXPECT_EQ(refuser.owner.Last().category, ErrorCategory_Security);
    // Holds in both cases: Alice either refuses herself or, as TLS server, never gets the client's
    // end of the handshake.
    EXPECT_FALSE(m_alice.owner.Reached(500));
    // Streams and sessions are let go before the teardown, so the next case starts without
    // anything of this connection still held.
    in.Release();
    out.Release();
    alice.Release();
    bob.Release();
    TearDownParties();
  }
}

}  // namespace
}  // namespace PeerTest
