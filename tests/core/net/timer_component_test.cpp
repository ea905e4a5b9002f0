// The timer and message-queue components over the runtime's own timers and queue. The
// runtime's clock is driven by a test source, and the timer thread is made to look at
// it (QuibTimerTestPoke), so nothing waits on real time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "runtime/timer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// Read by the timer thread as well.
std::atomic<uint32_t> g_now{0};
uint32_t TestClock() { return g_now.load(); }

// Counts before it runs the hook, so a firing is counted even when the hook restarts or releases
// the timer.
class TTimerRecorder : public ITimerOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITimerOwner, static_cast<ITimerOwner*>(this)})
 public:
  HRESULT OnTimer(ITimer* timer) override {
    ++fired;
    if (onTimer) onTimer(timer);
    return S_OK;
  }
  int fired = 0;
  std::function<void(ITimer*)> onTimer;
};

class TimerComponentTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    g_now = 1000;
    // The test clock goes in before the core is set up and comes out after it is torn down, so the
    // core does not run on real time in between.
    QuibSetMillisecondSource(TestClock);
    TCoreFixture::SetUp();
    // Attach takes over the reference that CreateCore returns without adding another.
    m_timer.Attach(ZoltTest::CreateCore<ITimer>(CLSID_Timer, IID_ITimer));
    ASSERT_TRUE(m_timer);
    m_timer->SetOwner(&m_owner);
  }
  void TearDown() override {
    m_timer.Release();
    TCoreFixture::TearDown();
    QuibSetMillisecondSource(nullptr);
  }
  // Moves the clock, lets the timer thread post what is due, and dispatches it.
  static void Advance(uint32_t ms) {
    // The expiry reaches OnTimer in the dispatch, so the counter can be checked as soon as Advance
    // returns.
    g_now += ms;
    QuibTimerTestPoke();
    QuibDispatchMessages(-1);
  }

  CComPtr<ITimer> m_timer;
  TTimerRecorder m_owner;
};

TEST_F(TimerComponentTest, StartOnARunningTimerFailsAndStopOnAStoppedOneGivesOne) {
  ASSERT_EQ(m_timer->Start(100, false), S_OK);
  EXPECT_EQ(m_timer->Start(10, false), E_UNEXPECTED);
  // Were the refused Start(10) to count, this step of 50 would already fire. The timer fires at 50
  // + 50 = 100.
  Advance(50);
  EXPECT_EQ(m_owner.fired, 0) << "the first start holds";
  Advance(50);
  EXPECT_EQ(m_owner.fired, 1);
  EXPECT_EQ(m_timer->Stop(), S_FALSE) << "a one-shot timer stops when it fires";
}

TEST_F(TimerComponentTest, AOneShotTimerRestartedInOnTimerFiresAgain) {
  m_owner.onTimer = [](ITimer* timer) {
    // S_OK here shows that a one-shot timer already counts as stopped when its owner is called; a
    // running one would answer E_UNEXPECTED.
    EXPECT_EQ(timer->Start(20, false), S_OK);
  };
  ASSERT_EQ(m_timer->Start(20, false), S_OK);
  Advance(20);
  Advance(20);
  EXPECT_EQ(m_owner.fired, 2);
  // The second firing has already restarted the timer, so a third one still comes after the hook
  // is gone. Nothing restarts it then, and the count stays at 3.
  m_owner.onTimer = nullptr;
  Advance(20);
  EXPECT_EQ(m_owner.fired, 3);
  Advance(20);
  EXPECT_EQ(m_owner.fired, 3);
}

TEST_F(TimerComponentTest, StopDropsAnExpiryAlreadyQueued) {
  ASSERT_EQ(m_timer->Start(10, true), S_OK);
  // Does the first two steps of Advance by hand, leaving out the dispatch, so that Stop meets an
  // expiry that is still in the queue.
  g_now += 10;
  QuibTimerTestPoke();  // the expiry is posted, not yet dispatched
  EXPECT_EQ(m_timer->Stop(), S_OK);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_owner.fired, 0);
}

TEST_F(TimerComponentTest, ARepeatingTimerKeepsRunningAndItsOwnerMayReleaseIt) {
  ASSERT_EQ(m_timer->Start(10, true), S_OK);
  Advance(10);
  Advance(10);
  EXPECT_EQ(m_owner.fired, 2);
  // Drops the fixture's reference from inside the timer's own call to its owner, so the component
  // has to get through the rest of that call.
  m_owner.onTimer = [this](ITimer*) { m_timer.Release(); };
  Advance(10);
  EXPECT_EQ(m_owner.fired, 3);
  EXPECT_FALSE(m_timer);
  Advance(10);
  EXPECT_EQ(m_owner.fired, 3) << "a destroyed timer is stopped";
}

// Keeps bare pointers without a reference. They serve to compare identity and order, and the
// counts of the items stay those of the queue.
class TQueueRecorder : public IMessageQueueOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IMessageQueueOwner, static_cast<IMessageQueueOwner*>(this)})
 public:
  HRESULT OnMessage(IMessageQueue*, IUnknown* item) override {
    items.push_back(item);
    return S_OK;
  }
  std::vector<IUnknown*> items;
};

class MessageQueueComponentTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_queue.Attach(ZoltTest::CreateCore<IMessageQueue>(CLSID_MessageQueue, IID_IMessageQueue));
    ASSERT_TRUE(m_queue);
    m_queue->SetOwner(&m_owner);
  }
  void TearDown() override {
    m_queue.Release();
    TCoreFixture::TearDown();
  }
  CComPtr<IMessageQueue> m_queue;
  TQueueRecorder m_owner;
};

TEST_F(MessageQueueComponentTest, ItemsComeBackInOrderOneDispatchLater) {
  ZoltTest::TCountingUnknown a, b;
  ASSERT_EQ(m_queue->Post(&a), S_OK);
  ASSERT_EQ(m_queue->Post(&b), S_OK);
  // A null item is legal and keeps its place in the order.
  ASSERT_EQ(m_queue->Post(nullptr), S_OK);
  EXPECT_TRUE(m_owner.items.empty()) << "nothing is delivered inside Post";
  // The queue holds one reference while the item waits and gives it up once the item is delivered.
  EXPECT_EQ(a.count, 1);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_owner.items, (std::vector<IUnknown*>{&a, &b, nullptr}));
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(b.count, 0);
}

TEST_F(MessageQueueComponentTest, AnItemQueuedForAQueueWithoutOwnerIsOnlyReleased) {
  ZoltTest::TCountingUnknown item;
  ASSERT_EQ(m_queue->Post(&item), S_OK);
  // The item is already queued when the owner goes, so the dispatch has nobody to hand it to and
  // just drops its reference.
  m_queue->SetOwner(nullptr);
  m_queue.Release();  // the queued message keeps the component alive
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_owner.items.empty());
  EXPECT_EQ(item.count, 0);
}

}  // namespace
