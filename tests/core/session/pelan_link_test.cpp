// A connection against the scripted PELAN test server over loopback: the whole start-up,
// a refusing host, the start-up limit, pause and resume, migration to a second server
// and the sign-off on disconnect.
#include <gtest/gtest.h>

#include "tests/core/session/link_fixture.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_generic_service.h"

namespace {

using namespace SessionTest;
using PelanTest::TPelanGenericService;
using PelanTest::TPelanServer;

// Runs a connection through real sockets while its timers stay manual, so a time limit passes only
// when a test advances it. ConnectTo queues the host's sign-on script and connects; the test then
// pumps messages until a state or an effect at the server appears. The client's side is read from
// the connection and the states the session recorded, the host's side from the commands it
// received, looked up by connection index from 0. The two sides do not change at the same moment,
// so an effect at the server is waited for separately.
const Bytes kCookie = {1, 2, 3, 4};

class PelanLinkTest : public TLinkFixture {
 protected:
  // This must be set in the constructor: the base SetUp reads it to decide whether to register the
  // fake stream factory.
  PelanLinkTest() { m_fakeStream = false; }
  void SetUp() override {
    TLinkFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    // These must be the four bytes that Ticket() puts into its tickets, since the connection
    // presents them at sign-on.
    m_host.SetCookie(kCookie);
    m_host.SetGroups({1, 2});
  }
  // Both connections are closed before the base teardown releases the session they were
  // initialized with. The failure text is read only afterwards, so script failures during the
  // closing count too, and the servers stop last.
  void TearDown() override {
    if (m_connection) m_connection->Disconnect();
    if (m_second) m_second->Disconnect();
    m_second.Release();
    TLinkFixture::TearDown();
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    m_other.Stop();
  }
  // The script is queued before Connect so that it is waiting when the server accepts the
  // connection. Create also makes the connection the session's primary one.
  void ConnectTo(TPelanServer& server, TPelanGenericService& host) {
    server.AddScript(host.SignOnScript());
    Create();
    ASSERT_EQ(m_connection->Connect(Ticket(u"127.0.0.1", server.Port()), nullptr, nullptr), S_OK);
  }
  bool WaitState(IConnectionInternal* connection, ConnectionState state) {
    return QuibTest::RunUntil([&] {
      ConnectionState now = ConnectionState_Offline;
      connection->GetState(&now);
      return now == state;
    });
  }
  // Frames on other channels, such as the sign-off, and payloads that do not decode are left out,
  // so the result counts commands of the group only.
  size_t DataFramesOfGroup(TPelanServer& server, size_t connection, uint16_t group) {
    size_t count = 0;
    for (const auto& frame : server.Received(connection)) {
      PelanTest::SKemo kemo;
      if (frame.channel == PelanTest::kChannelData && PelanTest::DecodeKemo(frame.payload, &kemo) &&
          kemo.group == group) {
        ++count;
      }
    }
    return count;
  }

  TPelanServer m_server;
  // Each host is built on a reference to its server, so the server has to be declared before it.
  TPelanGenericService m_host{m_server};
  TPelanServer m_other;
  TPelanGenericService m_otherHost{m_other};
  KVET::CComPtr<IConnectionInternal> m_second;
};

TEST_F(PelanLinkTest, StartsUpToOnline) {
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Online)) << m_server.FailureText();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_host.Online(0); }));
  EXPECT_EQ(SessionStates(),
            (std::vector<ConnectionState>{ConnectionState_Authorizing, ConnectionState_Connected,
                                          ConnectionState_HostOnline,
                                          ConnectionState_RatesReceived, ConnectionState_Online}));
  // The manager of group 2 hears nothing of the earlier steps; its first state is the arrival of
  // the rates.
  EXPECT_EQ(States(m_session->managers[2]),
            (std::vector<ConnectionState>{ConnectionState_RatesReceived, ConnectionState_Online}));
  // The order is part of the check: 14, the self-info query, comes before 2, which declares the
  // client online.
  EXPECT_EQ(m_host.Commands(0), (std::vector<uint16_t>{23, 6, 8, 14, 2}));
  EXPECT_EQ(m_host.LastBody(0, 8), U16s({1}));
  // The service of group 2 got the class's monitor for its subtypes.
  KVET::CComPtr<IRateMonitor> monitor;
  EXPECT_EQ(m_session->managers[2]->service->GetRateMonitor(6, &monitor), S_OK);
  EXPECT_TRUE(monitor);
  PelanTest::TTlvList signOn = m_host.SignOnTlvs(0);
  ASSERT_NE(PelanTest::FindTlv(signOn, 0x0006), nullptr);
  EXPECT_EQ(PelanTest::FindTlv(signOn, 0x0006)->value, kCookie);
}

TEST_F(PelanLinkTest, ObsoleteHostEndsTheLink) {
  m_host.SetHostVersion(1, 2);
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return !m_session->states.empty() && m_session->states.back().first == ConnectionState_Offline;
  }));
  EXPECT_EQ(m_session->states.back().second, ConnectionError_HostObsolete);
  // Command 23 is the only one sent, so the link ends on the version answer, before the rest of
  // the start-up.
  EXPECT_EQ(m_host.Commands(0), (std::vector<uint16_t>{23}));
}

TEST_F(PelanLinkTest, StartupLimitEndsTheLinkWhenSelfInfoNeverComes) {
  m_host.SetAnswerSelfInfo(false);
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_RatesReceived));
  // The limit is tested on its exact edge: one millisecond short changes nothing, and the next one
  // ends the link. The state is read right after Advance, without pumping messages.
  m_timers->Advance(ZOLT::kStartupTimeoutMs - 1);
  EXPECT_EQ(State(), ConnectionState_RatesReceived);
  m_timers->Advance(1);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_session->states.back().second, ConnectionError_StartupFailure);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(0); }));
  EXPECT_FALSE(m_host.Online(0));
}

TEST_F(PelanLinkTest, PauseQueuesUntilResume) {
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Online));
  ASSERT_TRUE(m_host.Pause(0));
  // Waiting for the client's answer, command 12, proves that the pause has been handled; a command
  // sent earlier could still go straight out.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_host.LastBody(0, 12).empty(); }));
  EXPECT_EQ(m_host.LastBody(0, 12).size(), 4u);
  IService* service2 = m_session->managers[2]->service;
  // S_FALSE is a success code that here means queued, not sent. The single group 2 frame after the
  // resume is this command.
  EXPECT_EQ(service2->SendKemo(9, nullptr, nullptr), S_FALSE);
  ASSERT_TRUE(m_host.Resume(0));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return DataFramesOfGroup(m_server, 0, 2) == 1; }));
}

TEST_F(PelanLinkTest, MigratesAGroupToASecondServer) {
  ASSERT_TRUE(m_other.Start());
  m_otherHost.SetCookie({7, 7});
  m_otherHost.SetGroups({1, 2});
  // The second server must be listening with its script queued before the migration starts,
  // because the callback below connects to it at once.
  m_other.AddScript(m_otherHost.SignOnScript());
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Online));
  m_session->onMigrate = [&](int32_t count, IServiceInternal** services, ITicket* ticket) {
    DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                             reinterpret_cast<void**>(&m_second));
    m_second->Init(m_sessionRef, true, false);
    // The services are handed over before Connect, so they are already in place when the new link
    // starts up.
    m_second->AttachServices(count, services);
    EXPECT_EQ(m_second->Connect(ticket, nullptr, nullptr), S_OK);
  };
  // The cookie here has to equal the one set on the second host, as the new connection signs on
  // with the ticket made from this notice.
  ASSERT_TRUE(m_host.Migrate(0, {2}, "127.0.0.1", m_other.Port(), {7, 7}));
  // m_second stays null until the callback has run, so it is tested first. Index 0 is the first
  // connection of the second server, not of the first.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_second && m_otherHost.Online(0); }))
      << m_other.FailureText();
  ASSERT_TRUE(WaitState(m_second, ConnectionState_Online));
  EXPECT_EQ(m_session->migrated, (std::vector<int32_t>{2}));
  EXPECT_EQ(m_connection->IsMigrating(), S_OK);
  // Absence is reported as S_FALSE, also a success code, so the exact value is compared.
  EXPECT_EQ(m_connection->IsGroupPresent(2), S_FALSE);
  EXPECT_EQ(m_second->IsGroupPresent(2), S_OK);
  KVET::CComPtr<IConnection> carrier;
  m_session->managers[2]->service->GetConnection(&carrier);
  EXPECT_EQ(carrier.Get(), static_cast<IConnection*>(m_second.Get()));
  // Not the primary connection: no self-info query there.
  EXPECT_EQ(m_otherHost.Commands(0), (std::vector<uint16_t>{23, 6, 8, 2}));
  EXPECT_EQ(m_otherHost.SignOnTlvs(0).empty(), false);
}

TEST_F(PelanLinkTest, DisconnectSendsOneSignOff) {
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Online));
  // The start-up states are cleared so that the final comparison shows just what the disconnect
  // reports: one Offline with code 0.
  m_session->states.clear();
  ASSERT_EQ(m_connection->Disconnect(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(0); }));
  // The count is taken after the peer has closed, when no further sign-off frame can follow.
  EXPECT_EQ(m_server.ReceivedCount(0, PelanTest::kChannelSignOff), 1u);
  EXPECT_EQ(m_session->states,
            (std::vector<std::pair<ConnectionState, int32_t>>{{ConnectionState_Offline, 0}}));
}

TEST_F(PelanLinkTest, RefusedClientOnlineEndsTheLink) {
  ConnectTo(m_server, m_host);
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Online));
  // The error answers command 2 when the connection is already Online: the client does not wait
  // for the host's consent, so a late refusal must still take it offline.
  ASSERT_TRUE(m_host.Error(0, 2, 1));
  ASSERT_TRUE(WaitState(m_connection, ConnectionState_Offline));
  EXPECT_EQ(m_session->states.back().second, ConnectionError_Error);
}

}  // namespace
