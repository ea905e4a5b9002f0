// TAuthRendezvousSession between two users of the message switch on loopback: the
// per-stream handshake against a digest computed here with libcrypto, played from a
// plain session on the other side (requests and replies good and bad, in pieces, with
// application bytes behind), and two authenticated sessions talking to each other.
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "core/peer/auth_rendezvous_session.h"
#include "tests/core/peer/rendezvous_session_test.h"

namespace PeerTest {
namespace {

using RendezvousTest::Bytes;

// SHA-1 over the cookie and the two names, as the test expects it.
Bytes ExpectedDigest(const RendezvousTest::Cookie& cookie, const std::string& first,
                     const std::string& second) {
  std::string input(cookie.begin(), cookie.end());
  input += first + second;
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return digest;
}

Bytes Request(const Bytes& digest) {
  Bytes request = {5, 1, 0, 3, 20};
  request.insert(request.end(), digest.begin(), digest.end());
  request.push_back(0);
  request.push_back(0);
  return request;
}

void WriteAll(IRendezvousSession* session, int32_t id, const Bytes& bytes) {
  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(session->GetStream(id, &in, &out), S_OK);
  int32_t written = 0;
  ASSERT_EQ(out->Write(static_cast<int32_t>(bytes.size()), bytes.data(), &written), S_OK);
  ASSERT_EQ(written, static_cast<int32_t>(bytes.size()));
}

// Reads from a stream until n bytes came (or the deadline passed).
Bytes ReadBytes(IInputStream* in, size_t n) {
  Bytes got;
  QuibTest::RunUntil([&] {
    uint8_t block[64];
    int32_t read = 0;
    while (got.size() < n &&
           SUCCEEDED(in->Read(static_cast<int32_t>(std::min(sizeof block, n - got.size())),
                              block, &read)) &&
           read > 0)
      got.insert(got.end(), block, block + read);
    return got.size() >= n;
  });
  return got;
}

Bytes ReadStream(IRendezvousSession* session, int32_t id, size_t n) {
  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  EXPECT_EQ(session->GetStream(id, &in, &out), S_OK);
  return in ? ReadBytes(in, n) : Bytes{};
}

// Bytes written on one side's stream 0 arrive on the other's.
void ExpectBytesPass(IRendezvousSession* from, IRendezvousSession* to, const std::string& text) {
  const Bytes bytes(text.begin(), text.end());
  WriteAll(from, 0, bytes);
  EXPECT_EQ(ReadStream(to, 0, bytes.size()), bytes);
}

class AuthRendezvousSessionTest : public RendezvousSessionFixture {
 protected:
  static SessionPtr NewAuthSession(SParty& party) {
    SessionPtr session;
    EXPECT_EQ(ZOLT::TAuthRendezvousSession::Create(&session), S_OK);
    if (session) session->SetOwner(&party.owner);
    party.session = session;
    return session;
  }
  // Alice (the originator) proposes with an authenticated or a plain session.
  SessionPtr AliceStarts(bool authenticated) {
    SessionPtr alice = authenticated ? NewAuthSession(m_alice) : NewSession(m_alice);
    KVET::CComPtr<IProposal> proposal;
    EXPECT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &proposal), S_OK);
    EXPECT_EQ(alice->Init(proposal, kBob), S_OK);
    Configure(alice, RendezvousMode_Direct, kAlice);
    EXPECT_EQ(alice->Start(nullptr, 0), S_OK);
    return alice;
  }
  // Bob takes the proposal he received with an authenticated or a plain session.
  SessionPtr BobAccepts(bool authenticated, const char16_t* ownName = kBob) {
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    if (m_bob.listener.received.empty()) return nullptr;
    SessionPtr bob = authenticated ? NewAuthSession(m_bob) : NewSession(m_bob);
    EXPECT_EQ(bob->Init(m_bob.listener.received[0], u""), S_OK);
    Configure(bob, RendezvousMode_Direct, ownName);
    EXPECT_EQ(bob->Accept(nullptr), S_OK);
    return bob;
  }
  // Waits until the session (the inner one of an authenticated session) is connected,
  // then forgets what its owner heard before: the states on the way are passed on.
  static bool ConnectedUnderneath(SParty& party) {
    const bool connected = QuibTest::RunUntil([&] {
      RendezvousState state = 0;
      return party.session && party.session->GetState(&state) == S_OK && state == 500;
    });
    for (const SSessionEvent& e : party.owner.events)
      EXPECT_NE(e.state, 500) << "500 before the handshake";
    party.owner.events.clear();
    return connected;
  }
  // Alice authenticated, Bob plain and connected.
  void AuthenticatedAlicePlainBob() {
    AliceStarts(true);
    BobAccepts(false);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Reached(500); }));
    ASSERT_TRUE(ConnectedUnderneath(m_alice));
  }
  Bytes GoodDigest() { return ExpectedDigest(SentCookie(), "alice", "bobb"); }
  bool Reported(const TSessionOwner& owner, const SSessionEvent& event) {
    for (const SSessionEvent& e : owner.events)
      if (e == event) return true;
    return false;
  }
};

TEST_F(AuthRendezvousSessionTest, OriginatorChecksTheRequest) {
  struct SCase {
    const char* name;
    int offset;      // byte changed, -1 for none
    uint8_t value;
    bool swapNames;  // digest over the names in the other order
    bool opens;
  };
  const SCase cases[] = {
      {"correct", -1, 0, false, true},         {"names in the other order", -1, 0, true, false},
      {"version 4", 0, 4, false, false},       {"command 2", 1, 2, false, false},
      {"address type 1", 3, 1, false, false},  {"name length 19", 4, 19, false, false},
      {"reserved byte ignored", 2, 9, false, true}, {"port ignored", 26, 7, false, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    AuthenticatedAlicePlainBob();
    if (HasFatalFailure()) return;
    Bytes request = Request(c.swapNames ? ExpectedDigest(SentCookie(), "bobb", "alice")
                                        : GoodDigest());
    if (c.offset >= 0) request[static_cast<size_t>(c.offset)] = c.value;
    WriteAll(m_bob.session, 0, request);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_alice.owner.events.empty(); }));
    RendezvousState inner = 0;
    m_alice.session->GetState(&inner);
    EXPECT_EQ(inner, 500) << "the inner session stays connected";
    if (c.opens) {
      EXPECT_EQ(m_alice.owner.events,
                (std::vector<SSessionEvent>{{0, 500}, {-1, 500}}));
      EXPECT_EQ(ReadStream(m_bob.session, 0, 10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    } else {
      EXPECT_EQ(m_alice.owner.events,
                (std::vector<SSessionEvent>{{0, 0, 10, 1, 0}, {-1, 0, 10, 1, 0}}));
    }
    TearDownParties();
  }
}

// A peer that connects and then says nothing (no request to the originator, no reply
// to the other side) ends the stream and the session with a time-out at the connect
// time-out, not before.
TEST_F(AuthRendezvousSessionTest, ASilentPeerEndsTheHandshakeAtTheConnectTimeout) {
  constexpr int32_t kLimitMs = 4000;
  for (const bool aliceAuthenticated : {true, false}) {
    SCOPED_TRACE(aliceAuthenticated ? "originator waits for the request" : "other side waits for the reply");
    SessionPtr alice = AliceStarts(aliceAuthenticated);
    if (aliceAuthenticated) {
      EXPECT_EQ(alice->SetConnectTimeout(kLimitMs), E_UNEXPECTED);
    }
    SParty& waiting = aliceAuthenticated ? m_alice : m_bob;
    SessionPtr bob;
    {
      EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
      bob = aliceAuthenticated ? NewSession(m_bob) : NewAuthSession(m_bob);
      ASSERT_EQ(bob->Init(m_bob.listener.received[0], u""), S_OK);
      Configure(bob, RendezvousMode_Direct, kBob);
      ASSERT_EQ(bob->SetConnectTimeout(kLimitMs), S_OK);
      ASSERT_EQ(bob->Accept(nullptr), S_OK);
    }
    if (!aliceAuthenticated) {
      ASSERT_TRUE(ConnectedUnderneath(m_bob));
    } else {
      ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Reached(500); }));
      ASSERT_TRUE(ConnectedUnderneath(m_alice));
    }
    m_timers->Advance(kLimitMs - 500);
    EXPECT_TRUE(waiting.owner.events.empty());
    m_timers->Advance(1000);
    if (!aliceAuthenticated) {
      EXPECT_EQ(waiting.owner.events,
                (std::vector<SSessionEvent>{{0, 0, 10, 3, 0}, {-1, 0, 10, 3, 0}}));
    } else {
      // The originator keeps the default limit: a time-out all the same, later.
      m_timers->Advance(ZOLT::TAuthRendezvousSession::kDefaultHandshakeLimitMs);
      EXPECT_EQ(waiting.owner.events,
                (std::vector<SSessionEvent>{{0, 0, 10, 3, 0}, {-1, 0, 10, 3, 0}}));
    }
    TearDownParties();
  }
}

TEST_F(AuthRendezvousSessionTest, RequestInPiecesIsCheckedOnceComplete) {
  AuthenticatedAlicePlainBob();
  const Bytes request = Request(GoodDigest());
  WriteAll(m_bob.session, 0, Bytes(request.begin(), request.begin() + 10));
  QuibDispatchMessages(-1);
  WriteAll(m_bob.session, 0, Bytes(request.begin() + 10, request.begin() + 20));
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_alice.owner.events.empty());
  WriteAll(m_bob.session, 0, Bytes(request.begin() + 20, request.end()));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Reached(500); }));
  EXPECT_EQ(m_alice.owner.events, (std::vector<SSessionEvent>{{0, 500}, {-1, 500}}));
}

TEST_F(AuthRendezvousSessionTest, OtherSideSendsTheRequestAndWaitsForTheReply) {
  struct SCase {
    const char* name;
    Bytes reply;
    bool opens;
  };
  const SCase cases[] = {
      {"succeeded, application bytes behind", {5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 'h', 'i', '!'}, true},
      {"second byte 1", {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"version 4", {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    AliceStarts(false);
    SessionPtr bob = BobAccepts(true);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Reached(500); }));
    ASSERT_TRUE(ConnectedUnderneath(m_bob));
    EXPECT_EQ(ReadStream(m_alice.session, 0, 27), Request(GoodDigest()));
    // Before the reply the wrapper takes nothing.
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out;
    ASSERT_EQ(bob->GetStream(0, &in, &out), S_OK);
    int32_t written = -1;
    EXPECT_EQ(out->Write(3, reinterpret_cast<const uint8_t*>("abc"), &written), S_OK);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(m_bob.owner.events.empty());

    WriteAll(m_alice.session, 0, c.reply);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.owner.events.empty(); }));
    if (c.opens) {
      EXPECT_EQ(m_bob.owner.events, (std::vector<SSessionEvent>{{0, 500}, {-1, 500}}));
      EXPECT_EQ(ReadBytes(in, 3), (Bytes{'h', 'i', '!'}));
      ExpectBytesPass(bob, m_alice.session, "after the handshake");
    } else {
      EXPECT_EQ(m_bob.owner.events,
                (std::vector<SSessionEvent>{{0, 0, 10, 1, 0}, {-1, 0, 10, 1, 0}}));
    }
    in.Release();
    out.Release();
    bob.Release();
    TearDownParties();
  }
}

TEST_F(AuthRendezvousSessionTest, TwoAuthenticatedSessionsOpenWithNamesInAnySpelling) {
  SessionPtr alice = AliceStarts(true);
  // Bob calls himself "BOBB" while Alice knows him as "Bob B": one normal form.
  SessionPtr bob = BobAccepts(true, u"BOBB");
  ASSERT_TRUE(BothConnected());
  for (SParty* party : {&m_alice, &m_bob})
    EXPECT_EQ(party->owner.Last(), (SSessionEvent{-1, 500}));
  ExpectBytesPass(alice, bob, "from Alice");
  ExpectBytesPass(bob, alice, "from Bob");

  KVET::CComPtr<IInputStream> in;
  KVET::CComPtr<IOutputStream> out;
  EXPECT_EQ(alice->GetStream(0, nullptr, &out), E_POINTER);
  EXPECT_EQ(alice->GetStream(1, &in, &out), E_INVALIDARG);
  EXPECT_EQ(alice->GetPrimaryStreams(&in, &out), S_OK);

  // The session goes while a caller still holds its wrapper: it moves nothing.
  alice->SetOwner(nullptr);
  alice->Close();
  alice.Release();
  m_alice.session.Release();
  QuibDispatchMessages(-1);
  int32_t written = -1;
  EXPECT_EQ(out->Write(2, reinterpret_cast<const uint8_t*>("zz"), &written), S_OK);
  EXPECT_EQ(written, 0);
}

TEST_F(AuthRendezvousSessionTest, FailureOnAnotherStreamEndsOnlyThatStream) {
  AuthenticatedAlicePlainBob();
  WriteAll(m_bob.session, 0, Request(GoodDigest()));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Reached(500); }));
  int32_t one = -1, port = 0, bobOne = -1;
  ASSERT_EQ(m_alice.session->AddStream(RendezvousStreamType_Bytes, &one), S_OK);
  ASSERT_EQ(m_alice.session->GetStreamLocalAddress(one, nullptr, &port), S_OK);
  ASSERT_EQ(m_bob.session->AcceptStream(RendezvousStreamType_Bytes, port, &bobOne), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Reported(m_bob.owner, {bobOne, 500}); }));
  Bytes bad = Request(GoodDigest());
  bad[10] ^= 1;
  WriteAll(m_bob.session, bobOne, bad);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Reported(m_alice.owner, {one, 0, 10, 1, 0}); }));
  EXPECT_EQ(m_alice.owner.States(), (std::vector<RendezvousState>{500}));
  RendezvousState state = 0;
  m_alice.session->GetState(&state);
  EXPECT_EQ(state, 500);
}

}  // namespace
}  // namespace PeerTest
