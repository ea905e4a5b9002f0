#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "tests/support/message_fixture.h"

namespace {

using QUIB::TTimer;

std::atomic<uint32_t> g_now{0};

// Counts expiries and runs an optional action inside OnTimer.
struct TCounter : QUIB::TTimerCallback {
  int fired = 0;
  bool runningInCallback = true;
  std::function<void(TTimer*)> action;
  void OnTimer(TTimer* timer) override {
    ++fired;
    runningInCallback = timer->IsRunning();
    if (action) action(timer);
  }
};

// The timer module under the test clock: time moves only when a test sets it.
class Timer : public QuibTest::TMessageFixture {
 protected:
  void SetUp() override {
    g_now = 1000;
    QuibSetMillisecondSource([] { return g_now.load(); });
    QuibTest::TMessageFixture::SetUp();
    timer.SetCallback(&counter);
  }
  void TearDown() override {
    timer.Stop();
    QuibTest::TMessageFixture::TearDown();
    QuibSetMillisecondSource(nullptr);
  }
  // Moves the clock to t, lets the timer thread post what is due, and delivers it.
  int AdvanceTo(uint32_t t) {
    g_now = t;
    QuibTimerTestPoke();
    const int before = counter.fired;
    QuibDispatchMessages(-1);
    return counter.fired - before;
  }

  TCounter counter;
  TTimer timer;
};

TEST_F(Timer, OneShotFiresOnceAtItsIntervalAndIsStoppedInItsCallback) {
  ASSERT_TRUE(timer.Start(100, false));
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(AdvanceTo(1099), 0);
  EXPECT_EQ(AdvanceTo(1100), 1);
  EXPECT_FALSE(counter.runningInCallback);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(AdvanceTo(5000), 0);
}

TEST_F(Timer, NonPositiveIntervalGivesAOneShotOfOneMillisecond) {
  for (int32_t ms : {0, -5}) {
    ASSERT_TRUE(timer.Start(ms, true)) << ms;
    const uint32_t start = g_now;
    EXPECT_EQ(AdvanceTo(start + 1), 1) << ms;
    EXPECT_EQ(AdvanceTo(start + 10), 0) << ms;
    EXPECT_FALSE(timer.IsRunning());
  }
}

TEST_F(Timer, StartingARunningTimerFailsAndChangesNothing) {
  ASSERT_TRUE(timer.Start(100, false));
  EXPECT_FALSE(timer.Start(5, true));
  EXPECT_EQ(AdvanceTo(1005), 0);
  EXPECT_EQ(AdvanceTo(1100), 1);
}

TEST_F(Timer, LateRepeatingTimerCatchesUpAndKeepsItsPhase) {
  ASSERT_TRUE(timer.Start(100, true));
  EXPECT_EQ(AdvanceTo(1350), 3);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(AdvanceTo(1399), 0);
  EXPECT_EQ(AdvanceTo(1400), 1);
  EXPECT_EQ(AdvanceTo(1500), 1);
}

TEST_F(Timer, StopAfterTheExpiryWasPostedSuppressesTheCallback) {
  ASSERT_TRUE(timer.Start(10, false));
  g_now = 1010;
  QuibTimerTestPoke();  // the expiry is now in the queue
  timer.Stop();
  QuibDispatchMessages(-1);
  EXPECT_EQ(counter.fired, 0);
}

TEST_F(Timer, RestartFromTheCallbackGetsANewIdAndIgnoresTheOldOnes) {
  counter.action = [](TTimer* t) {
    t->Stop();
    EXPECT_TRUE(t->Start(50, true));
  };
  ASSERT_TRUE(timer.Start(10, true));
  // Three expiries of the first run are queued; after the restart in the first
  // callback the other two belong to a dead id.
  EXPECT_EQ(AdvanceTo(1030), 1);
  counter.action = nullptr;
  EXPECT_EQ(AdvanceTo(1079), 0);
  EXPECT_EQ(AdvanceTo(1080), 1);
}

TEST_F(Timer, FiresAcrossTheWrapOfTheMillisecondClock) {
  g_now = 0xFFFFFFF6u;  // 10 ms before the wrap
  ASSERT_TRUE(timer.Start(20, false));
  EXPECT_EQ(AdvanceTo(0xFFFFFFFFu), 0);
  EXPECT_EQ(AdvanceTo(9), 0);
  EXPECT_EQ(AdvanceTo(10), 1);
}

TEST_F(Timer, DestroyingTheTimerInItsCallbackIsSafe) {
  auto* owned = new TTimer;
  TCounter local;
  local.action = [](TTimer* t) { delete t; };
  owned->SetCallback(&local);
  ASSERT_TRUE(owned->Start(5, true));
  g_now = 1020;  // four expiries queued
  QuibTimerTestPoke();
  QuibDispatchMessages(-1);
  EXPECT_EQ(local.fired, 1);
}

TEST_F(Timer, ExpiryGoesToTheStartingThreadAndItsQueueEndStopsTheTimer) {
  struct SWorker {
    TTimer timer;
    TCounter counter;
    void* queue = nullptr;
    bool stoppedByQueueEnd = false;
  };
  static SWorker worker;
  static std::atomic<int> step{0};
  static void* mainQueue;
  mainQueue = QuibGetMessageQueue();
  QUIB::TThread thread;
  ASSERT_TRUE(thread.Create(
      [](void*) {
        QUIB::MessageThreadInit();
        worker.queue = QuibGetMessageQueue();
        worker.timer.SetCallback(&worker.counter);
        worker.timer.Start(100, true);
        step = 1;
        QuibPostMessage(mainQueue, 0, nullptr, nullptr);  // wakes the main thread
        // The main thread moves the clock; wait for the expiry on this thread's queue.
        QuibTest::RunUntil([] { return worker.counter.fired > 0; });
        QUIB::MessageThreadTerm();
        worker.stoppedByQueueEnd = !worker.timer.IsRunning();
        return 0;
      },
      nullptr, false));
  ASSERT_TRUE(QuibTest::RunUntil([] { return step.load() == 1; }));
  ASSERT_TRUE(timer.Start(100, false));
  g_now = 1100;
  QuibTimerTestPoke();
  thread.WaitForExit(nullptr);
  EXPECT_EQ(worker.counter.fired, 1);
  EXPECT_TRUE(worker.stoppedByQueueEnd);
  QuibDispatchMessages(-1);
  EXPECT_EQ(counter.fired, 1);  // this thread's own timer came here, not there
}

TEST_F(Timer, TermMarksRunningTimersStopped) {
  ASSERT_TRUE(timer.Start(100, true));
  TTimer::Term();
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_FALSE(timer.Start(10, false));  // module ended
  timer.Stop();                          // touches nothing
  ASSERT_TRUE(TTimer::Init());           // for the fixture's tear-down
}

TEST_F(Timer, StartNeedsAQueue) {
  static bool started = true;
  QUIB::TThread thread;
  ASSERT_TRUE(thread.Create(
      [](void*) {
        TTimer t;
        started = t.Start(10, false);
        return 0;
      },
      nullptr, false));
  thread.WaitForExit(nullptr);
  EXPECT_FALSE(started);
}

// The real clock: never earlier than the interval, less the clock's 1 ms granularity (no
// upper bound is asserted).
TEST(TimerRealClock, FiresNoEarlierThanItsInterval) {
  QuibTest::TTempHome home;
  ASSERT_TRUE(QUIB::MessageInit());
  ASSERT_TRUE(TTimer::Init());
  ASSERT_TRUE(QUIB::MessageThreadInit());
  TCounter counter;
  TTimer timer;
  timer.SetCallback(&counter);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer.Start(30, false));
  EXPECT_TRUE(QuibTest::RunUntil([&] { return counter.fired == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  QUIB::MessageThreadTerm();
  TTimer::Term();
  QUIB::MessageTerm();
}

}  // namespace
