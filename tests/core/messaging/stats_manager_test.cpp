// The statistics manager (group 0x0B) through a signed-on session and the PELAN server's
// statistics family: the server's minimum interval under the manual timers, sampling by
// a scripted draw, the final report at shut-down (held until the server acknowledges
// it) and records dropped when the service goes offline.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "core/messaging/stats_manager.h"
#include "interfaces/messaging_services.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/pelan_stats_service.h"

namespace {

using MessagingTest::Bytes;
using PelanTest::SFamilyReply;
using PelanTest::STlv;
using PelanTest::TPelanStatsService;
using PelanTest::TTlvList;

// Counts the notifications the alert manager hands on: the alert family's pushes mark
// how far the connection's commands have been read.
class TAlertCounter : public IAlertManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAlertManagerListener, static_cast<IAlertManagerListener*>(this)})
 public:
  int notifications = 0;
  HRESULT OnStateChange(ConnectionState, IError*) override { return S_OK; }
  HRESULT OnNotificationReceived(const GUID&, const SAlertNotification*) override {
    ++notifications;
    return S_OK;
  }
  HRESULT OnInteractiveAlertNotificationReceived(IBuffer*, uint16_t, uint32_t, ITlvBlock*,
                                                 IBuffer*) override {
    return S_OK;
  }
};

// Draws handed out in order; the test fails when more are asked for.
std::deque<int> g_draws;
int ScriptedDraw() {
  if (g_draws.empty()) {
    ADD_FAILURE() << "an unexpected draw";
    return 0;
  }
  const int draw = g_draws.front();
  g_draws.pop_front();
  return draw;
}

class StatsManagerTest : public MessagingTest::ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    if (HasFatalFailure()) return;
    m_host->SetGroups({PelanTest::kGenericGroup, PelanTest::kTolvGroup, PelanTest::kAlertGroup,
                       PelanTest::kStatsGroup});
    m_server.SetDefaultScript(m_host->SignOnScript());
    m_stats = std::make_unique<TPelanStatsService>(m_server);
    m_manager = Manager<IStatsManager>(PelanTest::kStatsGroup, IID_IStatsManager);
    ASSERT_TRUE(m_manager);
    m_alertManager = Manager<IAlertManager>(PelanTest::kAlertGroup, IID_IAlertManager);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_alertManager);
    ASSERT_TRUE(listenable);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_counter), S_OK);
    SignOn();
  }
  void ReleaseManagers() override {
    ZOLT::TStatsManager::SetRandomSource(nullptr);
    g_draws.clear();
    if (m_alertManager) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_alertManager);
      listenable->UnregisterListener(GUID_NULL, &m_counter);
    }
    m_alertManager.Release();
    m_manager.Release();
  }

  // Pushes the interval and sampling table and waits until the session has read it.
  void SetInterval(uint16_t seconds, const std::vector<std::pair<uint16_t, uint16_t>>& ratios) {
    ASSERT_TRUE(m_stats->Push(Connection(), 2, TPelanStatsService::Interval(seconds, ratios)));
    const int seen = m_counter.notifications;
    const Bytes mark = PelanTest::TPelanAlertService::Notification(
        Bytes(8, 1), MessagingTest::GuidBytes(ALID_News), {});
    ASSERT_TRUE(m_alerts->Push(Connection(), 7, mark));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_counter.notifications > seen; }));
  }
  HRESULT Send(int32_t type, const Bytes& bytes, bool sampled = false) {
    KVET::CComPtr<IBuffer> record;
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &record), S_OK);
    return m_manager->SendStatsBuffer(type, record, sampled);
  }
  // The records of the n-th report (from 0).
  TTlvList Report(size_t n) {
    TTlvList records;
    const auto reports = m_stats->Commands(3);
    EXPECT_GT(reports.size(), n);
    if (reports.size() > n) {
      EXPECT_TRUE(TPelanStatsService::ReadReport(reports[n].body, &records));
    }
    return records;
  }
  static std::vector<uint16_t> Tags(const TTlvList& records) {
    std::vector<uint16_t> tags;
    for (const STlv& record : records) tags.push_back(record.tag);
    return tags;
  }

  std::unique_ptr<TPelanStatsService> m_stats;
  KVET::CComPtr<IStatsManager> m_manager;
  KVET::CComPtr<IAlertManager> m_alertManager;
  TAlertCounter m_counter;
};

// With interval 30 the first record goes at once; two more given within the interval
// go out together when the timer fires.
TEST_F(StatsManagerTest, RecordsWithinTheIntervalGoOutTogether) {
  SetInterval(30, {});
  ASSERT_EQ(Send(10, {0xA1}), S_OK);
  ASSERT_TRUE(WaitCommands(*m_stats, 3));
  const TTlvList first = Report(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].tag, 10);
  EXPECT_EQ(first[0].value, (Bytes{0xA1}));

  ASSERT_EQ(Send(13, {0xB1, 0xB2}), S_OK);
  ASSERT_EQ(Send(10, {0xC1}), S_OK);
  m_timers->Advance(29999);
  EXPECT_EQ(m_stats->Commands(3).size(), 1u);
  m_timers->Advance(1);
  ASSERT_TRUE(WaitCommands(*m_stats, 3, 2));
  const TTlvList second = Report(1);
  EXPECT_EQ(Tags(second), (std::vector<uint16_t>{13, 10}));
  EXPECT_EQ(second[0].value, (Bytes{0xB1, 0xB2}));
  EXPECT_EQ(second[1].value, (Bytes{0xC1}));
  EXPECT_EQ(m_stats->Commands(3).size(), 2u);
}

// A sampled record of a type with ratio 4 is kept only for a draw that is a multiple
// of 4; unsampled records, ratio 1 and types missing from the table take no draw.
TEST_F(StatsManagerTest, SamplingKeepsOneRecordInTheRatio) {
  SetInterval(30, {{10, 4}, {11, 1}});
  ZOLT::TStatsManager::SetRandomSource(ScriptedDraw);
  g_draws = {5, 8};
  struct Case {
    int32_t type;
    bool sampled;
    HRESULT result;
  } cases[] = {
      {10, true, S_FALSE},  // draw 5: dropped
      {10, true, S_OK},     // draw 8: kept
      {10, false, S_OK},
      {11, true, S_OK},
      {12, true, S_OK},
  };
  uint8_t mark = 0;
  for (const Case& c : cases)
    EXPECT_EQ(Send(c.type, {++mark}, c.sampled), c.result) << "record " << int(mark);
  EXPECT_TRUE(g_draws.empty());
  m_timers->Advance(30000);
  ASSERT_TRUE(WaitCommands(*m_stats, 3, 2));
  // Record 2 went out at once; the others waited for the interval.
  EXPECT_EQ(Report(0)[0].value, (Bytes{2}));
  const TTlvList waited = Report(1);
  ASSERT_EQ(waited.size(), 3u);
  EXPECT_EQ(waited[0].value, (Bytes{3}));
  EXPECT_EQ(waited[2].value, (Bytes{5}));
}

// At shut-down the queued records go in a final report ending with an empty TLV 3, and
// the sign-off waits for the server's acknowledgement.
TEST_F(StatsManagerTest, FinalReportHoldsTheShutDownUntilAcknowledged) {
  m_stats->SetReplies(3, {});
  SetInterval(0, {});
  ASSERT_EQ(Send(10, {0x01}), S_OK);
  ASSERT_EQ(Send(13, {0x02}), S_OK);  // no interval: waits for the final report
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  ASSERT_TRUE(WaitCommands(*m_stats, 3, 2));
  const TTlvList final = Report(1);
  ASSERT_EQ(final.size(), 2u);
  EXPECT_EQ(final[0].tag, 13);
  EXPECT_EQ(final[1].tag, 3);
  EXPECT_TRUE(final[1].value.empty());
  QuibDispatchMessages(-1);
  EXPECT_NE(State(), ConnectionState_Offline) << "the shut-down waits for the answer";
  ASSERT_TRUE(m_stats->Push(Connection(), 4, {}));
  EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
}

// A server that never answers the final report holds the sign-off 30 seconds at most.
TEST_F(StatsManagerTest, UnansweredFinalReportEndsTheShutDownAfterAWait) {
  m_stats->SetReplies(3, {});
  SetInterval(0, {});
  ASSERT_EQ(Send(10, {0x01}), S_OK);
  ASSERT_EQ(Send(10, {0x02}), S_OK);
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  ASSERT_TRUE(WaitCommands(*m_stats, 3, 2));
  m_timers->Advance(29999);
  EXPECT_NE(State(), ConnectionState_Offline);
  m_timers->Advance(1);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
}

// With nothing queued the shut-down completes at once and sends no report.
TEST_F(StatsManagerTest, ShutDownWithoutRecordsSendsNothing) {
  m_stats->SetReplies(3, {});
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
  EXPECT_TRUE(m_stats->Commands(3).empty());
}

// Going offline drops the queued records and the interval; the next record goes alone.
TEST_F(StatsManagerTest, OfflineDropsQueuedRecords) {
  SetInterval(30, {});
  ASSERT_EQ(Send(10, {0x01}), S_OK);
  ASSERT_EQ(Send(10, {0x02}), S_OK);
  KVET::CComQIPtr<IServiceOwner, &IID_IServiceOwner> owner(m_manager);
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->OnStateChange(nullptr, ConnectionState_Offline, nullptr), S_OK);
  ASSERT_EQ(Send(10, {0x03}), S_OK);
  ASSERT_TRUE(WaitCommands(*m_stats, 3, 2));
  const TTlvList next = Report(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].value, (Bytes{0x03}));
}

TEST_F(StatsManagerTest, RefusesBadRecords) {
  EXPECT_EQ(m_manager->SendStatsBuffer(10, nullptr, false), E_INVALIDARG);
  EXPECT_EQ(Send(0x10000, {1}), E_INVALIDARG);
  EXPECT_TRUE(m_stats->Commands(3).empty());
}

}  // namespace
