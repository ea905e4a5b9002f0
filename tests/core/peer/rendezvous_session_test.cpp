// TRendezvousSession between two users of the message switch on loopback: the direct
// road (states, bytes, statistics), the reverse and relayed roads, the version and
// security checks, the failures and what each reports, and the stream table.
#include "tests/core/peer/rendezvous_session_test.h"

#include "tests/support/relay_server.h"

namespace PeerTest {
namespace {

using RendezvousTest::STlv;

std::vector<RendezvousState> StreamStates(const TSessionOwner& owner, int32_t stream) {
  std::vector<RendezvousState> out;
  for (const SSessionEvent& e : owner.events)
    if (e.stream == stream) out.push_back(e.state);
  return out;
}

class RendezvousSessionTest : public RendezvousSessionFixture {};

TEST_F(RendezvousSessionTest, DirectRoadConnectsCarriesBytesAndKeepsStatistics) {
  SessionPtr bob = AliceStartsBobReceives();
  SessionPtr alice = m_alice.session;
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
  EXPECT_EQ(RendezvousTest::ParseChannelData(m_switch->Messages().back().data)->kind, 2);

  EXPECT_EQ(alice->IsOriginator(), S_OK);
  EXPECT_EQ(bob->IsOriginator(), S_FALSE);
  EXPECT_EQ(alice->IsListener(), S_OK);
  EXPECT_EQ(bob->IsListener(), S_FALSE);
  char16_t* peer = nullptr;
  ASSERT_EQ(bob->GetScreenName(&peer), S_OK);
  EXPECT_EQ(std::u16string(peer), kAlice);
  QuibFreeString(peer);
  ExpectEcho(alice, bob, 0, "hello bob");
  ExpectEcho(bob, alice, 0, "hello alice");
  EXPECT_EQ(StreamStates(m_bob.owner, 0), (std::vector<RendezvousState>{100, 500}));

  // Alice closes in order; Bob sees the connection end in order (socket status 0: no
  // error object).
  ASSERT_EQ(alice->Close(), S_OK);
  EXPECT_EQ(m_alice.owner.Last(), Closed());
  ASSERT_TRUE(Ends(m_bob));
  EXPECT_EQ(m_bob.owner.Last(), Closed());
  bool succeeded = false;
  const RendezvousTest::Bytes a = Stats(alice, &succeeded);
  EXPECT_TRUE(succeeded);
  const RendezvousTest::Bytes b = Stats(bob, &succeeded);
  EXPECT_TRUE(succeeded);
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

TEST_F(RendezvousSessionTest, ConfigurationOnlyBeforeTheStart) {
  SessionPtr alice = AliceSession();
  KVET::CComPtr<IX509Certificate> none;
  EXPECT_EQ(alice->SetSecurity(RendezvousSecurity_IfPossible, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(alice->SetSupportedVersions(1, 2), E_INVALIDARG);
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  EXPECT_EQ(alice->SetConnectTimeout(10), E_UNEXPECTED);
  EXPECT_EQ(alice->SetSecurity(RendezvousSecurity_None, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->SetSupportedVersions(2, 1), E_UNEXPECTED);
  EXPECT_EQ(alice->SetConfiguration(1, u"", u"", 0, u"", 0, u"", nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->Init(nullptr, u"x"), E_UNEXPECTED);
  IInputStream* in = nullptr;
  EXPECT_EQ(alice->GetStream(0, &in, nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->IsListener(), E_UNEXPECTED);
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(&buffer);
  EXPECT_EQ(alice->DumpStats(buffer, nullptr), E_UNEXPECTED);
  EXPECT_EQ(alice->Accept(nullptr), E_UNEXPECTED);  // the originator cannot accept
}

TEST_F(RendezvousSessionTest, CloseWithoutProposalAndCloseWhileProposing) {
  SessionPtr idle = NewSession(m_bob);
  EXPECT_EQ(idle->Close(), S_FALSE);
  idle->SetOwner(nullptr);
  m_bob.session.Release();

  SessionPtr alice = AliceSession();
  ASSERT_EQ(alice->Start(nullptr, 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  ASSERT_EQ(alice->Close(), S_OK);
  EXPECT_EQ(m_alice.owner.Last(), Closed());
  m_switch->Flush();
  const ZoltTest::SSwitchMessage& cancel = m_switch->Messages().back();
  auto data = RendezvousTest::ParseChannelData(cancel.data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, 1);
  ASSERT_NE(data->Find(11), nullptr);
  EXPECT_EQ(RendezvousTest::ReadNumber(data->Find(11)->value), 1u);
}

}  // namespace
}  // namespace PeerTest
