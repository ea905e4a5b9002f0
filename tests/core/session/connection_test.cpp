// The connection and its generic service, with the host's side played through the
// connection's stream-owner interface and a recording stream.
#include "core/session/connection.h"

#include <algorithm>

#include "interfaces/session_listenable.h"
#include "tests/core/session/link_fixture.h"
#include "tests/support/component_doubles.h"

namespace {

using namespace SessionTest;
using ZOLT::TConnection;

// The tests walk one start-up path in a fixed order. Open() leaves the connection Authorizing,
// ToRates() plays the host up to the rate reply for the listed groups (RatesReceived), and
// SelfInfo() takes a primary connection to Online. Each step builds on the state left by the one
// before, so they cannot be swapped.
class ConnectionTest : public TLinkFixture {};

TEST_F(ConnectionTest, ConnectNeedsATicket) {
  KVET::CComPtr<IConnectionInternal> connection;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                     reinterpret_cast<void**>(&connection)),
            S_OK);
  ASSERT_EQ(connection->Init(m_sessionRef, false, false), S_OK);
  // Init has succeeded by now, so the refusal is about the null ticket, the first argument.
  EXPECT_EQ(connection->Connect(nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ConnectionTest, SignOnBlockHasTicketClientInfoAndReconnectFlag) {
  Open();
  EXPECT_EQ(m_stream->connectPort, 5190);
  // Only the SSL bit is masked out and checked; other connect flags may change without failing
  // this test.
  EXPECT_EQ(m_stream->connectFlags & GirtConnectFlags_Ssl, 0u);
  PelanTest::TTlvList tlvs;
  ASSERT_TRUE(PelanTest::ParseTlvs(m_stream->signOn.data(), m_stream->signOn.size(), &tlvs));
  ASSERT_FALSE(tlvs.empty());
  // The ticket has to be the first TLV of the block, hence front(). The other tags are looked up
  // with FindTlv and may stand anywhere after it.
  EXPECT_EQ(tlvs.front().tag, 0x0006);
  EXPECT_EQ(tlvs.front().value, (Bytes{1, 2, 3, 4}));
  ASSERT_NE(PelanTest::FindTlv(tlvs, 0x0003), nullptr);
  const PelanTest::STlv* reconnecting = PelanTest::FindTlv(tlvs, 0x0094);
  ASSERT_NE(reconnecting, nullptr);
  // One byte, 0 for a first sign-on. ReconnectSignOnSaysReconnecting expects 1 in the same tag
  // after a lost link.
  EXPECT_EQ(reconnecting->value, (Bytes{0}));
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x00AB), nullptr);
  // Connecting reports Authorizing and nothing further; the later states wait for the host.
  EXPECT_EQ(SessionStates(), (std::vector<ConnectionState>{ConnectionState_Authorizing}));
}

TEST_F(ConnectionTest, ExtraBlockWithReconnectFlagIsNotDoubled) {
  KVET::CComPtr<ITlvBlock> extra;
  // The session's additional sign-on data can carry the reconnect flag (0x0094) that the
  // connection also writes itself, so the merged block could hold the tag twice.
  ASSERT_EQ(static_cast<ZOLT::TSession*>(m_session)->CreateAdditionalSignonData(&extra), S_OK);
  // The connection is built by hand, because the extra block has to be passed as the third
  // argument of Connect.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                     reinterpret_cast<void**>(&m_connection)),
            S_OK);
  m_connection->Init(m_sessionRef, false, false);
  ASSERT_EQ(m_connection->Connect(Ticket(u"127.0.0.1", 1), nullptr, extra), S_OK);
  PelanTest::TTlvList tlvs;
  const Bytes& block = m_streams.last->signOn;
  ASSERT_TRUE(PelanTest::ParseTlvs(block.data(), block.size(), &tlvs));
  int count = 0;
  // The comparison adds 1 for a match and 0 otherwise. A lookup with FindTlv could not tell one
  // occurrence from two.
  for (const auto& tlv : tlvs) count += tlv.tag == 0x0094;
  EXPECT_EQ(count, 1);
}

TEST_F(ConnectionTest, SslRulesOfTheTicketMethod) {
  // Plain ticket while the session requires SSL.
  ASSERT_EQ(m_session->SetFlags(SessionFlags_Ssl), S_OK);
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                     reinterpret_cast<void**>(&m_connection)),
            S_OK);
  m_connection->Init(m_sessionRef, false, false);
  EXPECT_EQ(m_connection->Connect(Ticket(u"127.0.0.1", 1), nullptr, nullptr), E_FAIL);
  // The refusal comes before any state change: the connection stays Offline and never shows
  // Authorizing.
  EXPECT_EQ(State(), ConnectionState_Offline);
}

TEST_F(ConnectionTest, GoesOnlineThroughEveryStateAndServicesFollow) {
  Open();
  ToRates({1, 2});
  TFakeManager* group2 = m_session->managers[2];
  ASSERT_NE(group2, nullptr);
  EXPECT_EQ(State(), ConnectionState_RatesReceived);
  EXPECT_TRUE(Sent(ZOLT::kGenericSelfInfoQuery));
  // Client online is held back until the self info reply has arrived, although the rates are
  // already known.
  EXPECT_FALSE(Sent(ZOLT::kGenericClientOnline));
  SelfInfo();
  EXPECT_EQ(State(), ConnectionState_Online);
  EXPECT_EQ(SessionStates(),
            (std::vector<ConnectionState>{ConnectionState_Authorizing, ConnectionState_Connected,
                                          ConnectionState_HostOnline,
                                          ConnectionState_RatesReceived, ConnectionState_Online}));
  // Made at host online, after the connection reported 350: it hears 400 and 500.
  EXPECT_EQ(States(group2),
            (std::vector<ConnectionState>{ConnectionState_RatesReceived, ConnectionState_Online}));
  // The managers' start-ups come before the online event, so a group is started by the time the
  // session hears that the link is usable.
  EXPECT_EQ(m_session->events,
            (std::vector<std::string>{"startup1", "startup2", "online"}));
  EXPECT_EQ(m_session->selfInfos, 1);
  EXPECT_EQ(group2->used, 1);
  // The whole list is compared, so an extra, repeated or reordered command fails here. The order
  // follows the host's replies: versions after its host online, the rate query after its versions,
  // the subscription after its rates, and client online after its self info.
  EXPECT_EQ(m_stream->SentTypes(),
            (std::vector<uint16_t>{ZOLT::kGenericClientVersions, ZOLT::kGenericRateQuery,
                                   ZOLT::kGenericRateSubscription, ZOLT::kGenericSelfInfoQuery,
                                   ZOLT::kGenericClientOnline}));
}

// The bodies of the start-up commands, byte for byte.
TEST_F(ConnectionTest, StartupCommandBodies) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  std::map<uint16_t, Bytes> bodies;
  // Bodies are keyed by command type, so a type sent twice would leave its last body here.
  for (const auto& kemo : m_stream->Kemos()) bodies[kemo.type] = kemo.body;
  // Collecting the pairs in a map makes the check independent of the order in which groups are
  // written. The words 1, 4, 2, 1 become {1: {4}, 2: {1}}, and reading stops when no full pair is
  // left. The value is a vector, so a group listed twice would show up as two entries.
  auto versionsOf = [](const Bytes& body) {  // (group, value) pairs in any order
    std::map<uint16_t, std::vector<uint16_t>> out;
    PelanTest::TReader reader(body);
    uint16_t group = 0, a = 0, b = 0, c = 0;
    while (reader.U16(&group) && reader.U16(&a)) out[group].push_back(a);
    (void)b;
    (void)c;
    return out;
  };
  EXPECT_EQ(versionsOf(bodies[ZOLT::kGenericClientVersions]),
            (std::map<uint16_t, std::vector<uint16_t>>{{1, {4}}, {2, {1}}}));
  EXPECT_EQ(bodies[ZOLT::kGenericRateQuery], Bytes{});
  EXPECT_EQ(bodies[ZOLT::kGenericRateSubscription], U16s({1}));
  EXPECT_EQ(bodies[ZOLT::kGenericSelfInfoQuery], Bytes{});
  // Client online: per group its version, tool id with platform 29 (primary), tool
  // version; group 2's manager does not implement the info (14, 1).
  std::map<uint16_t, Bytes> online;
  PelanTest::TReader reader(bodies[ZOLT::kGenericClientOnline]);
  uint16_t group = 0;
  // Each record is eight bytes: the group, then three 16-bit words taken as one six-byte piece. A
  // cut-off record fails at Take instead of ending the loop quietly.
  while (reader.U16(&group)) {
    Bytes rest;
    ASSERT_TRUE(reader.Take(6, &rest));
    online[group] = rest;
  }
  // The tool word has the platform in its high byte and the tool id in its low byte: (29 << 8) |
  // 16 is 7424 + 16 = 7440, or 0x1D10.
  EXPECT_EQ(online[1], U16s({4, (29 << 8) | 16, 5982}));
  // Without info from the manager the connection falls back to tool 14 and tool version 1; the
  // group version 1 and platform 29 are still filled in.
  EXPECT_EQ(online[2], U16s({1, (29 << 8) | 14, 1}));
}

TEST_F(ConnectionTest, HostOnlineDropsGroupsItDoesNotServe) {
  Open();
  PeerSignOn();
  KVET::CComPtr<IServiceInternal> service4;
  KVET::CComPtr<IManager> manager4;
  ASSERT_EQ(m_session->CreateServiceAndManager(4, true, &service4, &manager4), S_OK);
  IServiceInternal* list[1] = {service4};
  m_connection->AttachServices(1, list);
  // No ticket exchange takes place in this test, so the service is put into TicketReceived by
  // hand.
  service4->ChangeState(ConnectionState_TicketReceived, nullptr);
  // The service for group 4 was attached before the host named its groups. The list 1, 2, 3 lacks
  // it, so it is taken off the link and told why, while the link itself goes on.
  Deliver(1, ZOLT::kGenericHostOnline, U16s({1, 2, 3}));
  TFakeManager* group4 = m_session->managers[4];
  ASSERT_FALSE(group4->states.empty());
  EXPECT_EQ(group4->states.back(),
            (std::pair<ConnectionState, int32_t>{ConnectionState_Offline,
                                                 ConnectionError_UnsupportedGroup}));
  // IsGroupPresent answers "no" with S_FALSE, which is a success code. The tests therefore compare
  // the exact value; a SUCCEEDED check would accept both answers.
  EXPECT_EQ(m_connection->IsGroupPresent(4), S_FALSE);
  EXPECT_EQ(m_connection->IsGroupPresent(2), S_OK);
  EXPECT_EQ(m_connection->IsGroupPresent(3), S_OK);
}

TEST_F(ConnectionTest, HostVersionChoice) {
  // The client offers version 4 of group 1 (see StartupCommandBodies). A host at 5 is met at 4, a
  // host at 3 is still accepted, and a host at 2 is too old. The loop uses the chosen column only
  // as zero or not zero.
  struct SCase {
    uint16_t host;
    int32_t chosen;  // 0: the link ends as obsolete
  } cases[] = {{4, 4}, {5, 4}, {3, 3}, {2, 0}};
  for (const SCase& c : cases) {
    Open();
    PeerSignOn();
    Deliver(1, ZOLT::kGenericHostOnline, U16s({1}));
    Deliver(1, ZOLT::kGenericHostVersions, U16s({1, c.host}));
    if (c.chosen) {
      EXPECT_TRUE(Sent(ZOLT::kGenericRateQuery)) << c.host;
      EXPECT_EQ(State(), ConnectionState_HostOnline) << c.host;
    } else {
      EXPECT_FALSE(Sent(ZOLT::kGenericRateQuery));
      EXPECT_EQ(State(), ConnectionState_Offline);
      EXPECT_EQ(m_session->states.back().second, ConnectionError_HostObsolete);
    }
    // Each case needs a new connection and an empty state record; otherwise the states.back()
    // check of a later case could read a result left by an earlier one.
    m_connection->Disconnect();
    m_connection.Release();
    m_session->states.clear();
  }
}

TEST_F(ConnectionTest, RateReplyWithoutClassesSendsNoSubscription) {
  Open();
  PeerSignOn();
  Deliver(1, ZOLT::kGenericHostOnline, U16s({1}));
  Deliver(1, ZOLT::kGenericHostVersions, U16s({1, 4}));
  // With no rate classes there is nothing to subscribe to, so the command is left out, yet
  // start-up still moves on to RatesReceived instead of stalling.
  Deliver(1, ZOLT::kGenericRateReply, RateReply({}));
  EXPECT_FALSE(Sent(ZOLT::kGenericRateSubscription));
  EXPECT_EQ(State(), ConnectionState_RatesReceived);
}

TEST_F(ConnectionTest, SecondaryConnectionSkipsTheSelfInfoQuery) {
  // Passing false opens a secondary connection. It does not wait for self info, so it is Online
  // straight after the rates, without a SelfInfo() call.
  Open(false);
  ToRates({1, 2});
  EXPECT_FALSE(Sent(ZOLT::kGenericSelfInfoQuery));
  EXPECT_EQ(State(), ConnectionState_Online);
}

TEST_F(ConnectionTest, StartupLimitDropsLateGroups) {
  Open();
  PeerSignOn();
  KVET::CComPtr<IServiceInternal> service2;
  KVET::CComPtr<IManager> manager2;
  ASSERT_EQ(m_session->CreateServiceAndManager(2, true, &service2, &manager2), S_OK);
  // S_FALSE from a manager's start-up means that it is still working, so the connection has to
  // wait for group 2.
  m_session->managers[2]->startupAnswer = S_FALSE;  // never completes
  Deliver(1, ZOLT::kGenericHostOnline, U16s({1, 2}));
  Deliver(1, ZOLT::kGenericHostVersions, U16s({1, 4, 2, 1}));
  Deliver(1, ZOLT::kGenericRateReply, RateReply({}));
  // With the self info in hand, the unfinished group is the one thing that keeps the connection
  // from going online. That is why the limit drops the group here, whereas in
  // StartupLimitEndsTheLinkWithoutSelfInfo it ends the link.
  SelfInfo();
  EXPECT_EQ(State(), ConnectionState_RatesReceived);
  // Stopping one millisecond short and then advancing by one pins the limit exactly: nothing may
  // happen early, and the drop may not come late.
  m_timers->Advance(ZOLT::kStartupTimeoutMs - 1);
  EXPECT_EQ(State(), ConnectionState_RatesReceived);
  m_timers->Advance(1);
  EXPECT_EQ(State(), ConnectionState_Online);
  EXPECT_EQ(m_session->managers[2]->states.back(),
            (std::pair<ConnectionState, int32_t>{ConnectionState_Offline,
                                                 ConnectionError_StartupFailure}));
  EXPECT_EQ(m_connection->IsGroupPresent(2), S_FALSE);
}

// A link lost during its start-up takes the start-up limit with it: the ended
// connection never goes online later.
TEST_F(ConnectionTest, StartupLimitEndsWithTheLink) {
  Open();
  ToRates({1});
  KVET::CComPtr<IError> error;
  // Socket error 6 is one that a secondary connection would reconnect after. This link is primary,
  // so it goes Offline instead.
  KemoMakeError(ErrorCategory_Socket, 6, &error);
  Owner()->OnDisconnect(m_stream, nullptr, error);
  ASSERT_EQ(State(), ConnectionState_Offline);
  // A limit still armed from the lost link would fire within this stretch and change the state.
  m_timers->Advance(ZOLT::kStartupTimeoutMs);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(std::count(m_session->events.begin(), m_session->events.end(), "online"), 0);
  EXPECT_EQ(m_session->states.back().first, ConnectionState_Offline);
}

// The session signs on again through the same connection: the limit of the lost link
// does not reach the next one, which has a limit of its own for a silent host.
TEST_F(ConnectionTest, StartupLimitOfALostLinkDoesNotReachTheNextLink) {
  Open();
  ToRates({1});
  // Ten milliseconds of the first link's limit remain when the link is lost, so a leftover timer
  // would fire early in the life of the next link.
  m_timers->Advance(ZOLT::kStartupTimeoutMs - 10);
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Socket, 6, &error);
  Owner()->OnDisconnect(m_stream, nullptr, error);
  ASSERT_EQ(State(), ConnectionState_Offline);
  ASSERT_EQ(m_connection->Connect(Ticket(u"127.0.0.1", 5191), nullptr, nullptr), S_OK);
  ASSERT_EQ(State(), ConnectionState_Authorizing);
  // This passes the old deadline by far and stops one millisecond before the new one. Authorizing
  // afterwards shows both that the old limit is gone and that the new one counts from the second
  // Connect.
  m_timers->Advance(ZOLT::kStartupTimeoutMs - 1);
  EXPECT_EQ(State(), ConnectionState_Authorizing) << "the next link waits for its host";
  m_timers->Advance(1);
  EXPECT_EQ(State(), ConnectionState_Offline) << "a silent host is not waited for";
  // The error is a host timeout rather than the start-up failure reported once the rates are in,
  // because on this link the host has not said anything.
  EXPECT_EQ(m_session->states.back(),
            (std::pair<ConnectionState, int32_t>{ConnectionState_Offline, SocketStatus_HostTimeout}));
  EXPECT_EQ(std::count(m_session->events.begin(), m_session->events.end(), "online"), 0);
}

// A reconnect whose connect fails at once is one failed attempt: the next one follows.
TEST_F(ConnectionTest, ReconnectGoesOnAfterAConnectThatFailsAtOnce) {
  // Reconnecting needs this session flag, a secondary connection, and a group that asks for it
  // through SetReconnect.
  m_session->SetFlags(SessionFlags_AutoReconnect);
  Open(false);
  ToRates({1, 2});
  m_session->managers[2]->service->SetReconnect(true);
  HRESULT connected = S_OK;
  // Plays the session's part in a reconnect: when the ticket arrives, it connects the same
  // connection again. The result is kept outside the lambda because the call happens deep inside
  // OnTicketReply.
  m_session->onMigrate = [&](int32_t, IServiceInternal**, ITicket* ticket) {
    connected = m_connection->Connect(ticket, nullptr, nullptr);
  };
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Socket, 6, &error);
  Owner()->OnDisconnect(m_stream, nullptr, error);
  // Set only now, since Open() above needed a connect that works.
  m_streams.connectResult = E_FAIL;
  // The first attempt is due on the next timer dispatch, and one millisecond is enough to reach
  // it. It shows up as a reservation, the request for a new ticket.
  m_timers->Advance(1);
  ASSERT_EQ(m_session->reservations.size(), 1u);
  m_session->reservationRequestor->OnTicketReply(nullptr, Ticket(u"127.0.0.1", 5191));
  EXPECT_EQ(connected, E_FAIL);
  // The failed connect must leave the connection waiting; ending in Offline would stop the
  // retries.
  EXPECT_EQ(State(), ConnectionState_ReconnectPending);
  m_streams.connectResult = S_OK;
  // The delay before the second attempt is two seconds, as ReconnectAttemptsFollowTheRetryDelays
  // measures.
  m_timers->Advance(2000);
  ASSERT_EQ(m_session->reservations.size(), 2u) << "the retry went on";
  m_session->reservationRequestor->OnTicketReply(nullptr, Ticket(u"127.0.0.1", 5191));
  EXPECT_EQ(connected, S_OK);
  EXPECT_EQ(State(), ConnectionState_Authorizing);
}

TEST_F(ConnectionTest, StartupLimitEndsTheLinkWithoutSelfInfo) {
  Open();
  ToRates({1});
  // The self info never comes, and the connection cannot go online without it, so the limit ends
  // the whole link instead of dropping single groups.
  m_timers->Advance(ZOLT::kStartupTimeoutMs);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_session->states.back().second, ConnectionError_StartupFailure);
  EXPECT_FALSE(Sent(ZOLT::kGenericClientOnline));
}

TEST_F(ConnectionTest, PauseQueuesAndResumeSends) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  Deliver(1, ZOLT::kGenericPause, {});
  ASSERT_TRUE(Sent(ZOLT::kGenericPauseAck));
  Bytes ack;
  for (const auto& kemo : m_stream->Kemos()) {
    if (kemo.type == ZOLT::kGenericPauseAck) ack = kemo.body;
  }
  // The acknowledgement lists the paused groups, two bytes each: 2 groups * 2 bytes = 4.
  EXPECT_EQ(ack.size(), 4u);  // groups 1 and 2
  IService* service2 = m_session->managers[2]->service;
  const size_t before = m_stream->sent.size();
  // S_FALSE says that the command was queued, not sent; the stream count on the next line confirms
  // it.
  EXPECT_EQ(service2->SendKemo(6, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(m_stream->sent.size(), before);
  // With the last argument set, the command passes the pause and goes out at once, ahead of
  // command 6, which was queued earlier.
  EXPECT_EQ(service2->SendKemoEx(7, nullptr, nullptr, false, true), S_OK);
  EXPECT_EQ(m_stream->sent.size(), before + 1);
  Deliver(1, ZOLT::kGenericResume, {});
  // The total is command 7, sent during the pause, plus command 6, released by the resume. Command
  // 6 being last shows that it really waited.
  ASSERT_EQ(m_stream->sent.size(), before + 2);
  EXPECT_EQ(m_stream->Kemos().back().type, 6);
}

TEST_F(ConnectionTest, WarningLevels) {
  Open();
  PeerSignOn();
  // The host sends tenths of a percent and the session gets whole percents, rounded to the nearest
  // with halves going up: 153 is 15.3 and gives 15, while 155 is 15.5 and gives 16.
  struct SCase {
    uint16_t tenths;
    int32_t percent;
  } cases[] = {{153, 15}, {155, 16}, {0, 0}, {1000, 100}};
  for (const SCase& c : cases) Deliver(1, ZOLT::kGenericWarning, U16s({c.tenths}));
  ASSERT_EQ(m_session->warnings.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m_session->warnings[i].first, cases[i].percent);
    EXPECT_FALSE(m_session->warnings[i].second);
  }
}

TEST_F(ConnectionTest, MigrateAllButGroupOne) {
  Open();
  ToRates({1, 2, 4});
  SelfInfo();
  // A migrate body starts with a count of groups and then their ids. A count of 0 lists none and
  // means all groups of the link, group 1 excepted.
  Bytes body = U16s({0});
  // The new server goes in tag 5 as host and port in one string; the 9 after the colon is the port
  // checked at the end. Tag 6 holds the ticket for that server.
  PelanTest::PutTlv(body, 0x0005, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '9'});
  PelanTest::PutTlv(body, 0x0006, Bytes{9, 9});
  Deliver(1, ZOLT::kGenericMigrate, body);
  std::vector<int32_t> migrated = m_session->migrated;
  // The order in which the groups are handed over is not part of the rule, so it is sorted away
  // before comparing.
  std::sort(migrated.begin(), migrated.end());
  EXPECT_EQ(migrated, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(m_connection->IsMigrating(), S_OK);
  ASSERT_TRUE(m_session->migrateTicket);
  int32_t port = 0;
  m_session->migrateTicket->GetPort(&port);
  EXPECT_EQ(port, 9);
}

// Group 1 is the link's own: a migration that names it moves only the other groups.
TEST_F(ConnectionTest, MigrationNamingGroupOneKeepsIt) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  // The first 2 is the count; the groups named are 1 and 2.
  Bytes body = U16s({2, 1, 2});
  PelanTest::PutTlv(body, 0x0005, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '9'});
  PelanTest::PutTlv(body, 0x0006, Bytes{9, 9});
  Deliver(1, ZOLT::kGenericMigrate, body);
  EXPECT_EQ(m_session->migrated, (std::vector<int32_t>{2}));
  EXPECT_EQ(m_connection->IsGroupPresent(1), S_OK);
}

// A host online without group 1 drops the link's own service; what the connection then
// sends through it fails instead of asking the session for a group-1 connection.
TEST_F(ConnectionTest, DroppedGroupOneAsksForNoConnection) {
  Open();
  PeerSignOn();
  // A host online body has no leading count, unlike a migrate body: the 2 is the one group served.
  Deliver(1, ZOLT::kGenericHostOnline, U16s({2}));
  EXPECT_TRUE(m_session->reservations.empty());
  EXPECT_FALSE(Sent(ZOLT::kGenericClientVersions));
}

// A migrate command that gives no usable ticket moves nothing: the groups stay here and
// still hear the connection's states.
class MigrateWithoutTicketTest : public ConnectionTest,
                                 public ::testing::WithParamInterface<Bytes> {};

TEST_P(MigrateWithoutTicketTest, KeepsTheGroups) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  TFakeManager* group2 = m_session->managers[2];
  ASSERT_NE(group2, nullptr);
  Deliver(1, ZOLT::kGenericMigrate, GetParam());
  EXPECT_TRUE(m_session->migrated.empty());
  EXPECT_EQ(m_connection->IsMigrating(), S_FALSE);
  EXPECT_EQ(m_connection->IsGroupPresent(2), S_OK);
  // Clearing first means that the final comparison sees only what the group hears from Disconnect.
  // A single Offline with code 0 shows that it is still attached and is told once.
  group2->states.clear();
  ASSERT_EQ(m_connection->Disconnect(), S_OK);
  EXPECT_EQ(group2->states,
            (std::vector<std::pair<ConnectionState, int32_t>>{{ConnectionState_Offline, 0}}));
}

Bytes RefusedMigration() {  // a login error and no server
  Bytes body = U16s({0});
  PelanTest::PutTlvU16(body, 0x0008, 5);
  return body;
}

INSTANTIATE_TEST_SUITE_P(Bodies, MigrateWithoutTicketTest,
                         ::testing::Values(RefusedMigration(),
                                           U16s({2, 2})));  // two groups listed, one given

// Groups moving to a connection whose connect fails at once go back to where they were.
TEST_F(ConnectionTest, MigrationToAConnectionThatCannotConnectGivesTheGroupsBack) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  HRESULT migrated = S_OK;
  // The hook runs the session's real migration in place of the fake one; the qualified name
  // switches off virtual dispatch, so the call goes straight to TSession. The first argument is
  // the connection the groups come from, which is where they return on failure.
  m_session->onMigrate = [&](int32_t count, IServiceInternal** services, ITicket* ticket) {
    migrated = m_session->ZOLT::TSession::MigrateServices(m_connection, count, services, ticket);
  };
  // The existing link is already up, so this makes only the connect to the new server fail.
  m_streams.connectResult = E_FAIL;
  Bytes body = U16s({1, 2});
  PelanTest::PutTlv(body, 0x0005, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '9'});
  PelanTest::PutTlv(body, 0x0006, Bytes{9, 9});
  Deliver(1, ZOLT::kGenericMigrate, body);
  EXPECT_EQ(migrated, E_FAIL);
  EXPECT_EQ(m_connection->IsGroupPresent(2), S_OK);
  KVET::CComPtr<IConnection> carrier;
  m_session->managers[2]->service->GetConnection(&carrier);
  // The service must point back to the very connection it left, not merely to some connection. The
  // cast brings both pointers to the same interface type before they are compared.
  EXPECT_EQ(carrier.Get(), static_cast<IConnection*>(m_connection.Get()));
}

// With nowhere to go back to, the services end (state 0 with the error) and nothing keeps
// the failed connection alive (the fixture checks that no core object is left).
TEST_F(ConnectionTest, ServicesOfAConnectionThatCannotConnectEnd) {
  KVET::CComPtr<IServiceInternal> service;
  KVET::CComPtr<IManager> manager;
  ASSERT_EQ(m_session->CreateServiceAndManager(4, false, &service, &manager), S_OK);
  service->ChangeState(ConnectionState_TicketReceived, nullptr);
  m_streams.connectResult = E_FAIL;
  IServiceInternal* list[1] = {service};
  // A null source means that the services were on no connection before, so there is none to hand
  // them back to.
  EXPECT_EQ(m_session->ZOLT::TSession::MigrateServices(nullptr, 1, list, Ticket(u"127.0.0.1", 9)),
            E_FAIL);
  KVET::CComPtr<IConnection> carrier;
  service->GetConnection(&carrier);
  EXPECT_FALSE(carrier);
  EXPECT_EQ(m_session->managers[4]->states.back(),
            (std::pair<ConnectionState, int32_t>{ConnectionState_Offline, 1}));
}

TEST_F(ConnectionTest, RepeatedPeerSignOnLeavesTheLinkOnline) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  m_session->states.clear();
  // A second sign-on from the host must not restart the start-up sequence. The record was cleared
  // just before, so even a repeated report of Online would be seen.
  PeerSignOn();
  EXPECT_EQ(State(), ConnectionState_Online);
  EXPECT_TRUE(m_session->states.empty());
}

TEST_F(ConnectionTest, DisconnectSignsOffOnceAndReportsOffline) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  TFakeManager* group2 = m_session->managers[2];
  m_session->states.clear();
  group2->states.clear();
  ASSERT_EQ(m_connection->Disconnect(), S_OK);
  EXPECT_EQ(m_stream->signOffs, 1);
  EXPECT_EQ(group2->states,
            (std::vector<std::pair<ConnectionState, int32_t>>{{ConnectionState_Offline, 0}}));
  EXPECT_EQ(m_session->states,
            (std::vector<std::pair<ConnectionState, int32_t>>{{ConnectionState_Offline, 0}}));
  EXPECT_EQ(m_session->events.back(), "offline");
  // A second Disconnect still succeeds but does nothing: there is no second sign-off on the stream
  // and no second offline event.
  EXPECT_EQ(m_connection->Disconnect(), S_OK);
  EXPECT_EQ(m_stream->signOffs, 1);
  EXPECT_EQ(std::count(m_session->events.begin(), m_session->events.end(), "offline"), 1)
      << "offline is reported once";
}

// The primary link ends instead: its groups' reservations would need it online, so the
// session's own reconnect takes over.
TEST_F(ConnectionTest, LostLinkReconnectsOnlyForPassingErrors) {
  // The first two cases differ only in the error: 6 leads to a reconnect, 4 does not. The first
  // and third differ only in the link being primary, which rules out a reconnect here even for
  // error 6.
  struct SCase {
    int32_t socketCode;
    bool primary;
    ConnectionState expected;
  } cases[] = {{6, false, ConnectionState_ReconnectPending},
               {4, false, ConnectionState_Offline},
               {6, true, ConnectionState_Offline}};
  for (const SCase& c : cases) {
    m_session->SetFlags(SessionFlags_AutoReconnect);
    Open(c.primary);
    ToRates({1, 2});
    SelfInfo();
    m_session->managers[2]->service->SetReconnect(true);
    KVET::CComPtr<IError> error;
    KemoMakeError(ErrorCategory_Socket, c.socketCode, &error);
    Owner()->OnDisconnect(m_stream, nullptr, error);
    EXPECT_EQ(State(), c.expected) << c.socketCode << " primary " << c.primary;
    // The group must end up in the same state as the connection, so that its manager knows whether
    // to wait or to give up.
    EXPECT_EQ(m_session->managers[2]->states.back().first, c.expected) << c.socketCode;
    // This also ends a reconnect still pending from the first case. The session's own pointer to
    // the primary is cleared along with the test's reference, so that the next round does not
    // start with the old link.
    m_connection->Disconnect();
    m_session->primary = nullptr;
    m_connection.Release();
    m_session->ReleaseAll();
  }
}

TEST_F(ConnectionTest, ReconnectAttemptsFollowTheRetryDelays) {
  m_session->SetFlags(SessionFlags_AutoReconnect);
  Open(false);
  ToRates({1, 2});
  m_session->managers[2]->service->SetReconnect(true);
  m_session->reservationResult = E_FAIL;  // every attempt fails at once
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Socket, 6, &error);
  Owner()->OnDisconnect(m_stream, nullptr, error);
  ASSERT_EQ(State(), ConnectionState_ReconnectPending);
  std::vector<uint64_t> at;
  uint64_t start = m_timers->Elapsed();
  // Steps of one millisecond give the exact time of each attempt. Five attempts need about 2 + 4 +
  // 8 + 8 = 22 seconds, so 40000 steps leave room and still end the loop if the retries stop.
  for (int step = 0; step < 40000 && at.size() < 5; ++step) {
    const size_t before = m_session->reservations.size();
    m_timers->Advance(1);
    // The fake session records each ticket request even though it refuses it, so a longer list
    // marks an attempt.
    if (m_session->reservations.size() > before) at.push_back(m_timers->Elapsed() - start);
  }
  // The first attempt comes on the next dispatch, then 2 s, doubling up to 8 s.
  ASSERT_EQ(at.size(), 5u);
  EXPECT_LE(at[0], 1u);
  EXPECT_EQ(at[1] - at[0], 2000u);
  EXPECT_EQ(at[2] - at[1], 4000u);
  EXPECT_EQ(at[3] - at[2], 8000u);
  EXPECT_EQ(at[4] - at[3], 8000u);
}

// A reconnect attempt: the group asks for a ticket, the session reconnects the same
// connection with it, and the new sign-on says it is a reconnect.
TEST_F(ConnectionTest, ReconnectSignOnSaysReconnecting) {
  m_session->SetFlags(SessionFlags_AutoReconnect);
  Open(false);
  ToRates({1, 2});
  m_session->managers[2]->service->SetReconnect(true);
  m_session->onMigrate = [&](int32_t, IServiceInternal**, ITicket* ticket) {
    EXPECT_EQ(m_connection->Connect(ticket, nullptr, nullptr), S_OK);
  };
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Socket, 6, &error);
  Owner()->OnDisconnect(m_stream, nullptr, error);
  m_timers->Advance(1);
  // Only group 2 asks for a ticket; group 1 belongs to the link itself and makes no reservation.
  ASSERT_EQ(m_session->reservations, (std::vector<int32_t>{2}));
  ASSERT_NE(m_session->reservationRequestor, nullptr);
  // The old stream is remembered to show that the reconnect opens a new one. From here on the test
  // must read m_streams.last, because m_stream still refers to the first link.
  TFakeStream* first = m_stream;
  m_session->reservationRequestor->OnTicketReply(nullptr, Ticket(u"127.0.0.1", 5191));
  ASSERT_NE(m_streams.last, first);
  PelanTest::TTlvList tlvs;
  const Bytes& block = m_streams.last->signOn;
  ASSERT_TRUE(PelanTest::ParseTlvs(block.data(), block.size(), &tlvs));
  ASSERT_NE(PelanTest::FindTlv(tlvs, 0x0094), nullptr);
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x0094)->value, (Bytes{1}));
  EXPECT_EQ(m_streams.last->connectPort, 5191);
  EXPECT_EQ(m_session->states.back().first, ConnectionState_Authorizing);
}

TEST_F(ConnectionTest, RefusedClientOnlineEndsTheLink) {
  Open();
  ToRates({1});
  SelfInfo();
  ASSERT_EQ(State(), ConnectionState_Online);
  // The fourth argument ties the error to the client online command. The connection reports Online
  // without waiting for an answer to that command, so a refusal reaches a link that is already
  // online and has to take it down.
  Deliver(1, ZOLT::kGenericError, U16s({1}), ZOLT::kGenericClientOnline);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_session->states.back().second, ConnectionError_Error);
}

TEST_F(ConnectionTest, UnattachedGroupIsDropped) {
  Open();
  PeerSignOn();
  // Nothing is attached for group 9. A message from the host must not cause a manager to be made
  // for it.
  Deliver(9, 1, {});
  EXPECT_EQ(m_session->managers.count(9), 0u);
}

TEST_F(ConnectionTest, ServerParametersFromMessageOfTheDay) {
  Open();
  PeerSignOn();
  // Before the host has sent its parameters the answer is an error, which keeps "not known yet"
  // apart from the "no" (S_FALSE) given below for parameter 8.
  EXPECT_EQ(m_connection->GetBooleanParameter(7), E_UNEXPECTED);
  // After one leading word, each parameter is a TLV whose tag is the parameter's number: number 7
  // with the value 42. Read as a boolean, a value that is not zero counts as true.
  Bytes body = U16s({5});
  PelanTest::PutTlvU16(body, 7, 42);
  Deliver(1, ZOLT::kGenericMessageOfTheDay, body);
  int32_t value = 0;
  EXPECT_EQ(m_connection->GetIntegerParameter(7, &value), S_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(m_connection->GetBooleanParameter(7), S_OK);
  EXPECT_EQ(m_connection->GetBooleanParameter(8), S_FALSE);
}

TEST_F(ConnectionTest, ErrorsThatEndALinkOrNot) {
  struct SCase {
    ErrorCategory category;
    int32_t code;
    bool fatal;
  } cases[] = {{ErrorCategory_Socket, 6, false},  {ErrorCategory_Socket, 4, true},
               {ErrorCategory_Socket, 30, false}, {ErrorCategory_Kemo, 26, false},
               {ErrorCategory_Kemo, 1, true},     {ErrorCategory_Service, 3, false},
               {ErrorCategory_Connection, 5, true}};
  for (const SCase& c : cases) {
    KVET::CComPtr<IError> error;
    KemoMakeError(c.category, c.code, &error);
    EXPECT_EQ(TConnection::IsErrorFatal(error), c.fatal) << c.category << "/" << c.code;
  }
  // A link lost without any error object counts as fatal, so it is not reconnected.
  EXPECT_TRUE(TConnection::IsErrorFatal(nullptr));
}

}  // namespace

namespace {

using namespace SessionTest;

// Client-side rate monitors made over CLSID_RateMonitor that record their updates.
class TRecordingMonitor : public IRateMonitorInternal, public IListenable {
 public:
  // The object lives on the heap and deletes itself in Release. Its count starts at 0, and the
  // QueryInterface call in the factory gives the caller the first reference.
  virtual ~TRecordingMonitor() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // Both base interfaces bring in their own IUnknown. IUnknown requests go through
    // IRateMonitorInternal each time, since COM requires one object to give the same IUnknown
    // pointer on every request.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRateMonitor) ||
        IsEqualGUID(iid, IID_IRateMonitorInternal)) {
      *out = static_cast<IRateMonitorInternal*>(this);
    } else if (IsEqualGUID(iid, IID_IListenable)) {
      *out = static_cast<IListenable*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override {
    // The count is copied first because the member must not be read after delete this.
    uint32_t left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetLastState(RateState*) override { return E_NOTIMPL; }
  HRESULT GetNewState(RateState*) override { return E_NOTIMPL; }
  HRESULT GetLastAverage(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetNewAverage(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetThresholds(int32_t*, int32_t*, int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT IsPossibleToSend(int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetAlarm(IRateAlarmRequestor*, int32_t, int32_t, IUnknown*) override { return E_NOTIMPL; }
  HRESULT CancelAlarms(IRateAlarmRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT Init(SRateParams) override { return S_OK; }
  HRESULT Term(bool) override { return S_OK; }
  // Keeps the class, kind and request id of each update in order of arrival; the rate limits in
  // the parameters are not recorded.
  HRESULT Update(SRateParams params, RateUpdateType kind, uint32_t requestId) override {
    updates.push_back({params.classId, kind, requestId});
    return S_OK;
  }
  HRESULT GetParameters(SRateParams*) override { return S_OK; }
  HRESULT RegisterAttemptedSend(uint32_t) override { return S_OK; }
  HRESULT RegisterListener(const GUID&, IUnknown* l) override {
    // The listener is kept as a plain pointer without AddRef, so recording it does not prolong its
    // life.
    listener = l;
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown*) override {
    listener = nullptr;
    return S_OK;
  }
  struct SUpdate {
    uint16_t classId;
    RateUpdateType kind;
    uint32_t requestId;
    // Lets the tests compare whole vectors of updates with EXPECT_EQ.
    bool operator==(const SUpdate&) const = default;
  };
  std::vector<SUpdate> updates;
  IUnknown* listener = nullptr;
  uint32_t refs = 0;
};

class TMonitorFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    // The pointer kept in last holds no reference: it is valid only as long as the caller keeps
    // the monitor alive. With several monitors it refers to the newest one.
    last = new TRecordingMonitor();
    return last->QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }
  TRecordingMonitor* last = nullptr;
};

class RateClassTest : public TLinkFixture {
 protected:
  void SetUp() override {
    TLinkFixture::SetUp();
    // The factory must be registered and the session flag set before a test calls Open(), so that
    // the monitors made during start-up are recording ones.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_RateMonitor, &m_monitors), S_OK);
    ASSERT_EQ(m_session->SetFlags(SessionFlags_ClientRateMonitors), S_OK);
  }
  void TearDown() override {
    // The class factory is a member of this fixture and must not stay registered once the fixture
    // is gone.
    DwemUnregisterClassObject(CLSID_RateMonitor);
    TLinkFixture::TearDown();
  }
  TMonitorFactory m_monitors;
};

TEST_F(RateClassTest, RateChangesUpdateTheClassMonitor) {
  Open();
  ToRates({1, 2});
  SelfInfo();
  TRecordingMonitor* monitor = m_monitors.last;
  ASSERT_NE(monitor, nullptr);
  // The connection must also listen to the monitor it made; LimitedBeforeOnlineEndsTheLink uses
  // that path.
  EXPECT_NE(monitor->listener, nullptr);
  Bytes tlv2;
  PelanTest::PutTlvU32(tlv2, 2, 0x10004);
  // The same extension has a different effect by code. Code 1 ignores it and passes request id 0,
  // code 2 takes 0x10004 from its tag 2 as the request id, and code 3 comes without one.
  struct SCase {
    uint16_t code;
    Bytes extension;
    TRecordingMonitor::SUpdate expected;
  } cases[] = {
      {1, tlv2, {1, RateUpdateLimitsChanged, 0}},
      {2, tlv2, {1, RateUpdateForRequest, 0x10004}},
      {3, {}, {1, RateUpdateNotice, 0}},
  };
  for (const SCase& c : cases) {
    Bytes body = U16s({c.code});
    PelanTest::PutBytes(body, RateRecord(1));
    PelanTest::PutBytes(body, RateRecord(9));  // unknown class: skipped
    monitor->updates.clear();
    Deliver(1, ZOLT::kGenericRateChange, body, 0x80000002u, 0, c.extension);
    // The body held two records, but exactly one update is expected: class 9 was not in the rate
    // reply, and its record must not disturb the one for class 1.
    EXPECT_EQ(monitor->updates, (std::vector<TRecordingMonitor::SUpdate>{c.expected})) << c.code;
  }
}

TEST_F(RateClassTest, LimitedBeforeOnlineEndsTheLink) {
  Open();
  ToRates({1});
  ASSERT_EQ(State(), ConnectionState_RatesReceived);
  // The monitor stored the listener as IUnknown, so the listener interface has to be asked for
  // before the test can call it.
  KVET::CComQIPtr<IRateMonitorListener, &IID_IRateMonitorListener> listener(
      m_monitors.last->listener);
  ASSERT_TRUE(listener);
  // Plays the monitor reporting that the class is limited. While the connection is still starting
  // up, this ends the link with an error code of its own, distinct from the ordinary start-up
  // failure.
  listener->OnStateChange(m_monitors.last, RateStateLimited);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_session->states.back().second, ConnectionError_StartupRateLimited);
}

}  // namespace
