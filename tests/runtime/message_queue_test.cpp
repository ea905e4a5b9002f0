/*
 * Pins down how per-thread message queues behave, from requesting an id and binding a callback to
 * posting, dispatching and quitting. A post names its queue by handle, with null standing for the
 * caller's own, and the callbacks run on the thread that dispatches. Bindings are looked up at
 * dispatch and not at posting, so a message whose id has been unbound in between is dropped.
 * Deliveries land in the global g_received, which the fixture clears before a test. Callbacks are
 * plain functions and cannot capture, so several tests hand them values through statics.
 */
#include "runtime/message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "tests/support/message_fixture.h"

namespace {

using QuibTest::TMessageFixture;

struct SRecord {
  uint32_t id;
  void* p1;
  void* p2;
};
std::vector<SRecord> g_received;

void MessageQueueRecord(uint32_t id, void* p1, void* p2) { g_received.push_back({id, p1, p2}); }

// Packs a number into a pointer parameter; such pointers are carried and compared, not
// dereferenced.
void* P(uintptr_t value) { return reinterpret_cast<void*>(value); }

class MessageQueue : public TMessageFixture {
 protected:
  void SetUp() override {
    TMessageFixture::SetUp();
    g_received.clear();
    m_id = QuibRequestMessageId();
    // 0 is the failure value of QuibRequestMessageId and cannot be bound.
    ASSERT_NE(m_id, 0u);
    ASSERT_TRUE(QuibRegisterMessageCallback(m_id, MessageQueueRecord));
  }
  // Posts the pairs (1, 10), (2, 20) and (3, 30). A failing ASSERT leaves this helper but not the
  // test that called it.
  void PostThree() {
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(QuibPostMessage(nullptr, m_id, P(i), P(i * 10)));
  }
  uint32_t m_id = 0;
};

// Runs without the fixture, because the module must not have been started. With no queue, the loop
// and the dispatch have to return at once instead of waiting.
TEST(MessageModule, NothingWorksBeforeStart) {
  EXPECT_EQ(QuibRequestMessageId(), 0u);
  EXPECT_FALSE(QuibRegisterMessageCallback(5, MessageQueueRecord));
  EXPECT_EQ(QuibGetMessageQueue(), nullptr);
  EXPECT_FALSE(QuibPostMessage(nullptr, 5, nullptr, nullptr));
  EXPECT_FALSE(QuibPostQuitMessage(nullptr, 1));
  EXPECT_EQ(QuibMessageLoop(), nullptr);
  QuibDispatchMessages(-1);
}

TEST_F(MessageQueue, WorkerPostsAndOwnerLoopsUntilQuit) {
  // The worker reads this record from the test's stack frame, so no check that could leave the
  // test stands between Create and WaitForExit. The handle is fetched here because
  // QuibGetMessageQueue answers for the calling thread.
  struct SArgs {
    void* queue;
    uint32_t id;
  } args{QuibGetMessageQueue(), m_id};
  ASSERT_NE(args.queue, nullptr);
  QUIB::TThread worker;
  ASSERT_TRUE(worker.Create(
      [](void* a) {
        auto* args = static_cast<SArgs*>(a);
        for (uintptr_t i = 0; i < 1000; ++i) {
          if (!QuibPostMessage(args->queue, args->id, P(i), P(~i))) return 1;
        }
        // The quit is queued behind the thousand messages, so the loop delivers those first and
        // then returns 7 as its result.
        return QuibPostQuitMessage(args->queue, 7) ? 0 : 1;
      },
      &args, false));
  void* code = QuibMessageLoop();
  int workerResult = -1;
  ASSERT_TRUE(worker.WaitForExit(&workerResult));
  EXPECT_EQ(workerResult, 0);
  EXPECT_EQ(code, P(7));
  ASSERT_EQ(g_received.size(), 1000u);
  for (uintptr_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(g_received[i].id, m_id);
    EXPECT_EQ(g_received[i].p1, P(i));
    EXPECT_EQ(g_received[i].p2, P(~i));  // parameters are pointer-sized
  }
}

TEST_F(MessageQueue, AvailableCallbackRunsOnlyWhenTheQueueStopsBeingEmpty) {
  static int calls;
  static int* user;
  calls = 0;
  int marker = 0;
  void* handle = QuibSetMessageAvailableCallback(
      [](void* u) {
        ++calls;
        user = static_cast<int*>(u);
      },
      &marker);
  EXPECT_EQ(handle, QuibGetMessageQueue());
  // The first post finds the queue empty and triggers the callback. The other two join a queue
  // that already holds messages, so three posts make one call.
  PostThree();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(user, &marker);
  QuibDispatchMessages(-1);
  EXPECT_EQ(g_received.size(), 3u);
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id, nullptr, nullptr));
  EXPECT_EQ(calls, 2);
  // Null removes the callback, so the post into the drained queue below leaves the count at 2.
  QuibSetMessageAvailableCallback(nullptr, nullptr);
  QuibDispatchMessages(-1);
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id, nullptr, nullptr));
  EXPECT_EQ(calls, 2);
}

TEST_F(MessageQueue, DispatchLimits) {
  // A limit of 0 still dispatches one message and -1 runs until the queue is empty. Another
  // negative value such as -7 does not mean endless; it also gives one message.
  const struct {
    int32_t limit;
    size_t dispatched;
  } cases[] = {{0, 1}, {-1, 3}, {-7, 1}};
  for (const auto& c : cases) {
    g_received.clear();
    PostThree();
    QuibDispatchMessages(c.limit);
    EXPECT_EQ(g_received.size(), c.dispatched) << "limit " << c.limit;
    // Drains what the limit left behind, so the next row starts with its own three messages.
    QuibDispatchMessages(-1);
  }
}

std::atomic<uint32_t> g_clock{0};

TEST_F(MessageQueue, TimedDispatchStopsOnceTheBudgetIsSpent) {
  static const uint32_t* id;
  id = &m_id;
  // The id was not requested from the module: binding works for ids that were never handed out.
  ASSERT_TRUE(QuibRegisterMessageCallback(m_id + 1000, [](uint32_t, void*, void*) {
    g_clock += 10;
    MessageQueueRecord(*id, nullptr, nullptr);
  }));
  g_clock = 0xFFFFFFF0u;  // the budget is measured across the clock's wrap
  QuibSetMillisecondSource([] { return g_clock.load(); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(QuibPostMessage(nullptr, m_id + 1000, nullptr, nullptr));
  // The clock advances by 10 per callback, so 10, 20 and 30 ms have passed after the first three
  // messages. The third exceeds the budget of 25, and two of the five stay queued. The clock reads
  // 0xFFFFFFFA, then 4, then 14, and unsigned subtraction of the start value still gives 10, 20
  // and 30.
  QuibDispatchMessages(25);
  // Takes the test clock out again; otherwise later tests would run against a clock that stands
  // still.
  QuibSetMillisecondSource(nullptr);
  EXPECT_EQ(g_received.size(), 3u);
}

TEST_F(MessageQueue, QuitEndsDispatchAndLeavesTheRestQueued) {
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id, P(1), nullptr));
  ASSERT_TRUE(QuibPostQuitMessage(nullptr, 3));
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id, P(2), nullptr));
  // The dispatch consumes the quit message and stops there, so the next message fetched below is
  // the one posted after it.
  QuibDispatchMessages(-1);
  ASSERT_EQ(g_received.size(), 1u);
  uint32_t id = 0;
  void* p1 = nullptr;
  // Starts as non-null, so the null found later proves that the parameter was stored.
  void* p2 = P(9);
  ASSERT_TRUE(QuibGetMessage(&id, &p1, &p2));
  EXPECT_EQ(id, m_id);
  EXPECT_EQ(p1, P(2));
  EXPECT_EQ(p2, nullptr);
  EXPECT_FALSE(QuibGetMessage(&id, &p1, &p2));
}

TEST_F(MessageQueue, CallbackBindings) {
  const uint32_t other = QuibRequestMessageId();
  EXPECT_GT(other, m_id);
  auto second = [](uint32_t, void*, void*) {};
  // An id has at most one callback: the second registration fails and the first stays bound.
  EXPECT_FALSE(QuibRegisterMessageCallback(m_id, second));
  EXPECT_EQ(QuibLookupMessageCallback(m_id), &MessageQueueRecord);
  EXPECT_FALSE(QuibRegisterMessageCallback(0, second));
  EXPECT_FALSE(QuibRegisterMessageCallback(QUIB::kQuitMessageId, second));
  EXPECT_FALSE(QuibRegisterMessageCallback(other, nullptr));
  EXPECT_EQ(QuibLookupMessageCallback(other), nullptr);

  // Giving a message calls the bound callback directly, so the record is there without a dispatch.
  // For an unbound id the result is false.
  EXPECT_TRUE(QuibGiveMessage(m_id, P(4), P(5)));
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].p2, P(5));
  EXPECT_FALSE(QuibGiveMessage(other, nullptr, nullptr));

  // Unbound ids are dropped at dispatch; an unregistered id can be bound again.
  ASSERT_TRUE(QuibPostMessage(nullptr, other, nullptr, nullptr));
  QuibUnregisterMessageCallback(m_id);
  EXPECT_EQ(QuibLookupMessageCallback(m_id), nullptr);
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id, nullptr, nullptr));
  QuibDispatchMessages(-1);
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_TRUE(QuibRegisterMessageCallback(m_id, second));
}

TEST_F(MessageQueue, ManyBindingsSurviveRemovalsInBetween) {
  // Exercises the map's growth and removal paths: every other binding is dropped.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(QuibRequestMessageId());
  ids.push_back(0x01020001u);
  for (uint32_t id : ids) ASSERT_TRUE(QuibRegisterMessageCallback(id, MessageQueueRecord));
  // Drops the even positions 0 to 300, which include the external id at the end. The 150 odd ones
  // must still be found.
  for (size_t i = 0; i < ids.size(); i += 2) QuibUnregisterMessageCallback(ids[i]);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(QuibLookupMessageCallback(ids[i]), i % 2 ? &MessageQueueRecord : nullptr) << ids[i];
}

TEST_F(MessageQueue, CallbacksMayChangeBindingsWhileRunning) {
  static uint32_t next;
  next = QuibRequestMessageId();
  // The callback removes its own binding and adds another while it is being called, so the
  // dispatcher cannot rely on the binding it looked up once the call returns.
  ASSERT_TRUE(QuibRegisterMessageCallback(m_id + 2000, [](uint32_t id, void*, void*) {
    QuibUnregisterMessageCallback(id);
    QuibRegisterMessageCallback(next, MessageQueueRecord);
    QuibPostMessage(nullptr, next, P(1), nullptr);
  }));
  // The second message finds its id unbound by the first and is dropped.
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id + 2000, nullptr, nullptr));
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id + 2000, nullptr, nullptr));
  // The run also delivers the message that the callback posts during it, which is the single one
  // recorded.
  QuibDispatchMessages(-1);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].id, next);
}

TEST_F(MessageQueue, IdsFromConcurrentRequestsAreDistinctAndBelowTheExternalRange) {
  // Each thread fills a vector of its own, so the pushes need no lock, and the vectors are read
  // after the join.
  static std::vector<uint32_t> got[4];
  QUIB::TThread threads[4];
  for (int t = 0; t < 4; ++t) {
    got[t].clear();
    ASSERT_TRUE(threads[t].Create(
        [](void* slot) {
          for (int i = 0; i < 500; ++i)
            static_cast<std::vector<uint32_t>*>(slot)->push_back(QuibRequestMessageId());
          return 0;
        },
        &got[t], false));
  }
  std::vector<uint32_t> all;
  for (int t = 0; t < 4; ++t) {
    threads[t].WaitForExit(nullptr);
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  // Sorting makes duplicates neighbours, so one pass over the 2000 ids finds any. Staying below
  // the external range keeps requested ids apart from those that arrive from outside.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), 0u);
  EXPECT_LT(all.back(), QUIB::kFirstExternalMessageId);
}

// A thread whose queue is gone: posting through its old handle fails cleanly.
TEST_F(MessageQueue, PostingToAnEndedQueueFails) {
  static void* handle;
  QUIB::TThread worker;
  ASSERT_TRUE(worker.Create(
      [](void*) {
        if (!QUIB::MessageThreadInit()) return 1;
        handle = QuibGetMessageQueue();
        QuibPostMessage(handle, 77, nullptr, nullptr);  // left in the queue at its end
        QUIB::MessageThreadTerm();
        return QuibGetMessageQueue() == nullptr ? 0 : 1;
      },
      nullptr, false));
  int result = -1;
  worker.WaitForExit(&result);
  ASSERT_EQ(result, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle, QuibGetMessageQueue());
  // Both an ended queue's handle and an arbitrary number are refused, so a handle must be matched
  // against the live queues before it is followed.
  EXPECT_FALSE(QuibPostMessage(handle, m_id, nullptr, nullptr));
  EXPECT_FALSE(QuibPostMessage(P(0x5eed), m_id, nullptr, nullptr));
  EXPECT_TRUE(QuibPostMessage(QuibGetMessageQueue(), m_id, nullptr, nullptr));
}

// A callback that ends its own thread's queue in the middle of a dispatch.
TEST_F(MessageQueue, QueueDestroyedFromItsOwnCallbackEndsTheDispatch) {
  ASSERT_TRUE(QuibRegisterMessageCallback(m_id + 3000, [](uint32_t, void*, void*) {
    QUIB::MessageThreadTerm();
  }));
  PostThree();
  ASSERT_TRUE(QuibPostMessage(nullptr, m_id + 3000, nullptr, nullptr));
  PostThree();
  // The three messages ahead of the ending callback are delivered. After that call the queue is
  // gone, so the dispatcher must not touch it again, and the three behind it are lost.
  QuibDispatchMessages(-1);
  EXPECT_EQ(g_received.size(), 3u);
  EXPECT_EQ(QuibGetMessageQueue(), nullptr);
  ASSERT_TRUE(QUIB::MessageThreadInit());  // for the fixture's tear-down
  // The new queue starts empty: the undelivered messages did not carry over.
  EXPECT_FALSE(QuibGetMessage(nullptr, nullptr, nullptr));
}

}  // namespace
