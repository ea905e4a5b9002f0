/*
 * Checks how QuibInitialize and QuibUninitialize bring a fixed sequence of modules up and down:
 * once, nested, on two threads, after a refused step and with a host allocator. The step hook logs
 * a start as "+name" and a stop as "-name" into g_steps, and the tests compare that log with lists
 * built from kOrder. Naming a module in g_failing makes the hook refuse its start. The fixture
 * clears both globals and installs the hook before each test, then removes the hook again.
 */
#include "runtime/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/message_queue.h"
#include "runtime/thread.h"
#include "tests/support/message_fixture.h"

namespace {

std::vector<std::string> g_steps;
std::string g_failing;

// Logs before it decides, so a refused start still leaves its "+" entry. Stops are accepted
// whatever g_failing holds.
bool RecordStep(const char* step, bool starting) {
  g_steps.push_back(std::string(starting ? "+" : "-") + step);
  return !(starting && g_failing == step);
}

// The start order the log is checked against, entry by entry; a module added, removed or moved at
// startup has to change here too.
const std::vector<std::string> kOrder = {"Mem",  "Thread", "System", "Bstr",  "Debug",
                                         "Message", "Rand", "Xml", "Inet", "FileOp",
                                         "Timer", "ThreadCounts"};

std::vector<std::string> Starts(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back("+" + kOrder[i]);
  return out;
}

// Counts down with kOrder[i - 1] so that the unsigned index never passes below zero: Stops(2)
// gives "-Thread", "-Mem", and Stops(0) gives an empty list.
std::vector<std::string> Stops(size_t count) {
  std::vector<std::string> out;
  for (size_t i = count; i > 0; --i) out.push_back("-" + kOrder[i - 1]);
  return out;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps.clear();
    g_failing.clear();
    QUIB::SetStartupStepHook(RecordStep);
  }
  void TearDown() override { QUIB::SetStartupStepHook(nullptr); }

  QuibTest::TTempHome m_home;
};

TEST_F(Startup, FirstStartRunsEveryModuleInOrderAndLastStopReversesIt) {
  ASSERT_EQ(QuibInitialize(nullptr), 1);
  EXPECT_EQ(g_steps, Starts(kOrder.size()));
  // The timer module took the first message id and bound it.
  EXPECT_NE(QuibLookupMessageCallback(QUIB::kFirstMessageId), nullptr);
  EXPECT_EQ(QuibRequestMessageId(), QUIB::kFirstMessageId + 1);
  g_steps.clear();
  QuibUninitialize();
  EXPECT_EQ(g_steps, Stops(kOrder.size()));
  EXPECT_EQ(QuibRequestMessageId(), 0u);
  g_steps.clear();
  QuibUninitialize();  // unmatched: nothing happens
  EXPECT_TRUE(g_steps.empty());
}

TEST_F(Startup, NestedStartsOnOneThreadShareOneQueue) {
  ASSERT_EQ(QuibInitialize(nullptr), 1);
  void* queue = QuibGetMessageQueue();
  ASSERT_NE(queue, nullptr);
  g_steps.clear();
  ASSERT_EQ(QuibInitialize(nullptr), 1);
  EXPECT_TRUE(g_steps.empty());
  EXPECT_EQ(QuibGetMessageQueue(), queue);
  // Undoes the inner start alone; queue and modules stay until the second stop matches the first
  // start.
  QuibUninitialize();
  EXPECT_EQ(QuibGetMessageQueue(), queue);
  EXPECT_TRUE(g_steps.empty());
  QuibUninitialize();
  EXPECT_EQ(QuibGetMessageQueue(), nullptr);
  EXPECT_EQ(g_steps, Stops(kOrder.size()));
}

TEST_F(Startup, EachThreadGetsItsOwnQueueAndLosesOnlyThatOne) {
  ASSERT_EQ(QuibInitialize(nullptr), 1);
  void* mine = QuibGetMessageQueue();
  // Static because the thread body is a lambda without captures. Both are read after WaitForExit,
  // when the thread has finished writing them.
  static void* theirs;
  static bool goneAfterStop;
  QUIB::TThread thread;
  ASSERT_TRUE(thread.Create(
      [](void*) {
        if (QuibInitialize(nullptr) != 1) return 1;
        theirs = QuibGetMessageQueue();
        QuibUninitialize();
        goneAfterStop = QuibGetMessageQueue() == nullptr;
        return 0;
      },
      nullptr, false));
  // A value the thread body does not return, so a wait that fails to deliver the exit code shows
  // up in the check.
  int result = -1;
  thread.WaitForExit(&result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(goneAfterStop);
  // The pointer outlived its queue, which went with the other thread's stop, so the post has to be
  // refused.
  EXPECT_FALSE(QuibPostMessage(theirs, 5, nullptr, nullptr));
  EXPECT_EQ(QuibGetMessageQueue(), mine);
  EXPECT_NE(QuibRequestMessageId(), 0u);  // still started
  QuibUninitialize();
}

TEST_F(Startup, AFailingModuleUnwindsTheOnesBeforeItAndTheNextStartBeginsAfresh) {
  for (size_t failing = 0; failing < kOrder.size(); ++failing) {
    g_steps.clear();
    g_failing = kOrder[failing];
    EXPECT_EQ(QuibInitialize(nullptr), 0) << g_failing;
    // The refused module has a "+" but no "-", since it never came up. With failing = 2 the log is
    // +Mem, +Thread, +System, -Thread, -Mem.
    std::vector<std::string> expected = Starts(failing + 1);
    const std::vector<std::string> stops = Stops(failing);
    expected.insert(expected.end(), stops.begin(), stops.end());
    EXPECT_EQ(g_steps, expected) << g_failing;
    EXPECT_EQ(QuibGetMessageQueue(), nullptr) << g_failing;
    EXPECT_EQ(QuibRequestMessageId(), 0u) << g_failing;
    QuibUninitialize();  // not started: nothing to do
  }
  g_failing.clear();
  g_steps.clear();
  ASSERT_EQ(QuibInitialize(nullptr), 1);
  EXPECT_EQ(g_steps, Starts(kOrder.size()));
  EXPECT_NE(QuibGetMessageQueue(), nullptr);
  // Numbering starts over, so the failed rounds left no message id taken.
  EXPECT_EQ(QuibRequestMessageId(), QUIB::kFirstMessageId + 1);
  QuibUninitialize();
}

int g_hostAllocations = 0;
void* HostAllocate(size_t size) {
  ++g_hostAllocations;
  return malloc(size);
}
void* HostReallocate(void* block, size_t size) { return realloc(block, size); }
void HostRelease(void* block) { free(block); }

TEST_F(Startup, HostAllocatorIsInForceOnlyWhileStartedAndOnlyWhenComplete) {
  // Without a reallocate function the whole table is ignored; its two usable functions are not
  // mixed with the default ones.
  const QUIB::SAllocator partial = {HostAllocate, nullptr, HostRelease};
  const QUIB::SAllocator complete = {HostAllocate, HostReallocate, HostRelease};
  const struct {
    const QUIB::SAllocator* allocator;
    bool host;
  } cases[] = {{&partial, false}, {&complete, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(QuibInitialize(c.allocator), 1);
    // Reset after the start, so that what the start itself allocates is not counted.
    g_hostAllocations = 0;
    void* block = QuibMemAlloc(16);
    EXPECT_EQ(g_hostAllocations > 0, c.host);
    // Freed before the stop, while the allocator that supplied the block is still in force.
    QuibMemFree(block);
    QuibUninitialize();
    g_hostAllocations = 0;
    QuibMemFree(QuibMemAlloc(16));
    EXPECT_EQ(g_hostAllocations, 0);
  }
}

}  // namespace
