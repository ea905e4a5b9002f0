// Idle tasks under virtual time: one timer planned for the first task due, OnIdle once
// per silence, and the owner changing the set from inside OnIdle.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// Drives the activity monitor with a hand-moved clock and checks when, how often and for which
// task it reports idleness. The owner defined first stores each task together with the virtual
// time of the notice, then runs an optional hook through which a test can change the task set in
// the middle of a notice. Nothing happens between calls to Advance, so due times can be compared
// exactly. The tasks are reference-counting dummies whose counts show whether the monitor still
// holds them.
class TIdleOwner : public IActivityMonitorOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IActivityMonitorOwner, static_cast<IActivityMonitorOwner*>(this)})
 public:
  explicit TIdleOwner(const ZoltTest::TManualTimers* timers) : m_timers(timers) {}
  HRESULT OnIdle(IActivityMonitor* monitor, IUnknown* task) override {
    // Stored before the hook runs, so the notice is on record even if the hook removes the task.
    idles.push_back({task, m_timers->Elapsed()});
    if (onIdle) onIdle(monitor, task);
    return S_OK;
  }
  std::vector<std::pair<IUnknown*, uint64_t>> idles;
  std::function<void(IActivityMonitor*, IUnknown*)> onIdle;

 private:
  const ZoltTest::TManualTimers* m_timers;
};

class ActivityMonitorTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    // The base creates the manual timers that both the monitor and the owner rely on, so it must
    // run first.
    TTimedFixture::SetUp();
    m_monitor.Attach(
        ZoltTest::CreateCore<IActivityMonitor>(CLSID_ActivityMonitor, IID_IActivityMonitor));
    ASSERT_TRUE(m_monitor);
    m_owner = std::make_unique<TIdleOwner>(m_timers.get());
    ASSERT_EQ(m_monitor->SetOwner(m_owner.get()), S_OK);
  }
  void TearDown() override {
    // Released by hand because members are destroyed in reverse order: the owner would otherwise
    // be gone before the monitor that was given its raw pointer. The timers also have to outlast
    // the monitor.
    m_monitor.Release();
    TTimedFixture::TearDown();
  }

  CComPtr<IActivityMonitor> m_monitor;
  std::unique_ptr<TIdleOwner> m_owner;
  ZoltTest::TCountingUnknown m_a, m_b, m_c;
};

TEST_F(ActivityMonitorTest, AShorterTaskReplansTheTimer) {
  ASSERT_EQ(m_monitor->AddTask(&m_a, 2000), S_OK);
  m_timers->Advance(100);
  // Added at 100 with a timeout of 500, b is due at 600, well before a at 2000. A monitor that
  // kept its first timer would report b too late.
  ASSERT_EQ(m_monitor->AddTask(&m_b, 500), S_OK);
  m_timers->Advance(2000);
  ASSERT_EQ(m_owner->idles.size(), 2u);
  EXPECT_EQ(m_owner->idles[0], std::make_pair(static_cast<IUnknown*>(&m_b), uint64_t{600}));
  EXPECT_EQ(m_owner->idles[1], std::make_pair(static_cast<IUnknown*>(&m_a), uint64_t{2000}));
  EXPECT_EQ(m_timers->RunningCount(), 0) << "idle tasks need no timer";
}

TEST_F(ActivityMonitorTest, ReportedActivityKeepsATaskActiveAndIdleIsToldOnce) {
  ASSERT_EQ(m_monitor->AddTask(&m_a, 500), S_OK);
  // Reports come every 400, under the timeout of 500, so the task never falls due although 4000
  // pass in total.
  for (int i = 0; i < 10; ++i) {
    m_timers->Advance(400);
    ASSERT_EQ(m_monitor->ReportActivity(&m_a), S_OK);
  }
  EXPECT_TRUE(m_owner->idles.empty());
  int32_t idle = -1;
  ASSERT_EQ(m_monitor->GetIdleTime(&m_a, &idle), S_OK);
  EXPECT_EQ(idle, 0);
  // The clock goes from 4000 to 7000. The task is due at 4500, and six timeouts of silence must
  // still give a single notice; the upper bound allows the timer 100 of delay.
  m_timers->Advance(3000);  // last report at 4000
  ASSERT_EQ(m_owner->idles.size(), 1u);
  EXPECT_GE(m_owner->idles[0].second, 4500u);
  EXPECT_LE(m_owner->idles[0].second, 4600u);
  // Activity after the idle notice arms it again.
  ASSERT_EQ(m_monitor->ReportActivity(&m_a), S_OK);
  m_timers->Advance(500);
  EXPECT_EQ(m_owner->idles.size(), 2u);
}

TEST_F(ActivityMonitorTest, SetOwnerNullRemovesEveryTask) {
  ASSERT_EQ(m_monitor->AddTask(&m_a, 100), S_OK);
  ASSERT_EQ(m_monitor->AddTask(&m_b, 100), S_OK);
  // One reference per task in the set. Clearing the owner has to give it back, not just stop the
  // notices.
  EXPECT_EQ(m_a.count, 1);
  EXPECT_EQ(m_monitor->SetOwner(nullptr), S_OK);
  EXPECT_EQ(m_a.count, 0);
  EXPECT_EQ(m_b.count, 0);
  int32_t timeout = 0;
  EXPECT_EQ(m_monitor->GetIdleTimeout(&m_a, &timeout), E_FAIL);
  EXPECT_EQ(m_timers->RunningCount(), 0);
}

TEST_F(ActivityMonitorTest, TheOwnerMayRemoveTasksFromOnIdle) {
  ASSERT_EQ(m_monitor->AddTask(&m_a, 100), S_OK);
  ASSERT_EQ(m_monitor->AddTask(&m_b, 100), S_OK);
  ASSERT_EQ(m_monitor->AddTask(&m_c, 300), S_OK);
  // Tasks a and b fall due at the same moment, 100. The first one told removes both, so the
  // monitor must cope with its set shrinking during the pass and must not report the removed one:
  // two notices in all, one from the pair and one for c at 300.
  m_owner->onIdle = [&](IActivityMonitor* monitor, IUnknown* task) {
    // Whichever of a and b is told first removes the other and itself.
    if (task == &m_c) return;
    monitor->RemoveTask(task == &m_a ? &m_b : &m_a);
    monitor->RemoveTask(task);
  };
  m_timers->Advance(1000);
  ASSERT_EQ(m_owner->idles.size(), 2u);
  EXPECT_EQ(m_owner->idles[1], std::make_pair(static_cast<IUnknown*>(&m_c), uint64_t{300}));
  EXPECT_EQ(m_a.count + m_b.count, 0);
  EXPECT_EQ(m_c.count, 1) << "an idle task stays in the set";
}

TEST_F(ActivityMonitorTest, TasksNeedAUsableTimeout) {
  // A timeout of 0 asks for the configured default, which reads as -1 until it is set. After
  // SetConfiguration(250) the same call succeeds and the task gets 250.
  EXPECT_EQ(m_monitor->AddTask(&m_a, 0), E_UNEXPECTED) << "no default yet";
  int32_t value = 0;
  EXPECT_EQ(m_monitor->GetConfiguration(&value), S_OK);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(m_monitor->GetConfiguration(nullptr), E_POINTER);
  EXPECT_EQ(m_monitor->SetConfiguration(0), E_UNEXPECTED);
  ASSERT_EQ(m_monitor->SetConfiguration(250), S_OK);
  ASSERT_EQ(m_monitor->AddTask(&m_a, 0), S_OK);
  // Adding a task twice changes nothing: the 10 is dropped and the timeout read back below is
  // still 250.
  EXPECT_EQ(m_monitor->AddTask(&m_a, 10), S_FALSE) << "already present";
  EXPECT_EQ(m_monitor->SetConfiguration(300), E_UNEXPECTED) << "tasks exist";
  EXPECT_EQ(m_monitor->GetIdleTimeout(&m_a, &value), S_OK);
  EXPECT_EQ(value, 250);
  EXPECT_EQ(m_monitor->GetIdleTimeout(&m_a, nullptr), E_POINTER);
  // For a task not in the set, reporting and querying fail with E_FAIL, whereas removing it is
  // harmless and gives S_FALSE.
  EXPECT_EQ(m_monitor->ReportActivity(&m_b), E_FAIL);
  EXPECT_EQ(m_monitor->GetIdleTime(&m_b, &value), E_FAIL);
  EXPECT_EQ(m_monitor->RemoveTask(&m_b), S_FALSE);
  EXPECT_EQ(m_monitor->RemoveTask(&m_a), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 0);
}

}  // namespace
