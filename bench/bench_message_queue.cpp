// Message queues: post-and-dispatch throughput on one thread and cross-thread round-trip
// latency, against a plain std::mutex + std::deque + std::condition_variable queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/message_queue.h"
#include "runtime/startup.h"
#include "runtime/thread.h"

namespace {

// Measures how fast messages are posted and dispatched in batches of 256 on one thread, and how
// long a ping to another thread takes to be answered. The runtime's queues are driven through
// callbacks registered under a requested id, and TStdQueue repeats the same patterns with
// standard-library parts. In the runtime round trip the worker hands over its queue under a mutex
// before timing starts. Both round trips end with a quit message to the worker and a wait for its
// exit, since the worker uses state on the benchmark's stack.
constexpr int kBatch = 256;

// The baseline: the same {id, p1, p2} records and callback call per message.
class TStdQueue {
 public:
  void Post(uint32_t id, void* p1, void* p2) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool wasEmpty = m_items.empty();
    m_items.push_back({id, p1, p2});
    // Waking only on the change from empty is enough for one consumer, which never sleeps while
    // items remain. With two blocked consumers, a second post made before the first item is taken
    // would wake nobody.
    if (wasEmpty) m_ready.notify_one();
  }
  QUIB::SMessage Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a post made before the wait began as well as spurious wakeups, so
    // front() always has an item.
    m_ready.wait(lock, [this] { return !m_items.empty(); });
    QUIB::SMessage m = m_items.front();
    m_items.pop_front();
    return m;
  }
  bool TryTake(QUIB::SMessage* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.empty()) return false;
    *out = m_items.front();
    m_items.pop_front();
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<QUIB::SMessage> m_items;
};

uint64_t g_sink = 0;
// Adding to a global gives each call a visible effect. The sum is not atomic, which works because
// only the posting thread dispatches to it.
void Sink(uint32_t id, void* p1, void*) { g_sink += id + reinterpret_cast<uintptr_t>(p1); }

struct TRuntime {
  TRuntime() { QuibInitialize(nullptr); }
  ~TRuntime() { QuibUninitialize(); }
};

void BM_PostDispatch(benchmark::State& state) {
  TRuntime runtime;
  const uint32_t id = QuibRequestMessageId();
  QuibRegisterMessageCallback(id, Sink);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) QuibPostMessage(nullptr, id, &g_sink, nullptr);
    QuibDispatchMessages(-1);
  }
  // Counts messages rather than batches: 10 iterations report 2,560 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatch);

// The callback mode: a no-op notification on every empty-to-non-empty change.
void BM_PostDispatch_WithNotification(benchmark::State& state) {
  TRuntime runtime;
  const uint32_t id = QuibRequestMessageId();
  QuibRegisterMessageCallback(id, Sink);
  QuibSetMessageAvailableCallback([](void*) { benchmark::ClobberMemory(); }, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) QuibPostMessage(nullptr, id, &g_sink, nullptr);
    QuibDispatchMessages(-1);
  }
  QuibSetMessageAvailableCallback(nullptr, nullptr);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatch_WithNotification);

void BM_PostDispatch_Baseline_Std(benchmark::State& state) {
  TStdQueue queue;
  QuibMessageCallback fn = Sink;
  // Hides the pointer's value from the optimizer, so that the loop keeps a real indirect call
  // instead of inlining Sink.
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Post(1, &g_sink, nullptr);
    QUIB::SMessage m;
    while (queue.TryTake(&m)) fn(m.id, m.p1, m.p2);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatch_Baseline_Std);

// Round trip: this thread posts a ping to a worker's queue; the worker's callback
// answers with a quit message that ends this thread's loop.
struct SPingPong {
  void* mainQueue = nullptr;
  // Null until the worker has started its runtime; written and tested under the mutex. The main
  // queue and ping id need no lock, being set before the worker is created.
  void* workerQueue = nullptr;
  uint32_t pingId = 0;
  std::mutex mutex;
  std::condition_variable ready;
};
SPingPong* g_pingPong = nullptr;

int PingWorker(void*) {
  QuibInitialize(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_pingPong->mutex);
    g_pingPong->workerQueue = QuibGetMessageQueue();
  }
  g_pingPong->ready.notify_one();
  // Serves pings until the benchmark posts the quit message after its timed loop.
  QuibMessageLoop();
  QuibUninitialize();
  return 0;
}

void BM_CrossThreadRoundTrip(benchmark::State& state) {
  TRuntime runtime;
  SPingPong pingPong;
  g_pingPong = &pingPong;
  pingPong.mainQueue = QuibGetMessageQueue();
  pingPong.pingId = QuibRequestMessageId();
  // Runs on the worker, because pings are posted to the worker's queue. It takes its target from
  // the global, as the ping carries only null pointers.
  QuibRegisterMessageCallback(pingPong.pingId, [](uint32_t, void*, void*) {
    QuibPostQuitMessage(g_pingPong->mainQueue, 0);
  });
  QUIB::TThread worker;
  worker.Create(PingWorker, nullptr, false);
  {
    std::unique_lock<std::mutex> lock(pingPong.mutex);
    pingPong.ready.wait(lock, [&] { return pingPong.workerQueue != nullptr; });
  }
  for (auto _ : state) {
    QuibPostMessage(pingPong.workerQueue, pingPong.pingId, nullptr, nullptr);
    QuibMessageLoop();
  }
  // The order matters: the worker must have exited before the global is cleared and pingPong
  // leaves the stack.
  QuibPostQuitMessage(pingPong.workerQueue, 0);
  worker.WaitForExit(nullptr);
  g_pingPong = nullptr;
}
// Wall time is used because this thread sleeps while it waits for the answer, which CPU time would
// leave out.
BENCHMARK(BM_CrossThreadRoundTrip)->UseRealTime();

void BM_CrossThreadRoundTrip_Baseline_Std(benchmark::State& state) {
  TStdQueue toWorker;
  TStdQueue toMain;
  std::thread worker([&] {
    for (;;) {
      const QUIB::SMessage m = toWorker.Wait();
      if (m.id == QUIB::kQuitMessageId) return;
      toMain.Post(QUIB::kQuitMessageId, nullptr, nullptr);
    }
  });
  for (auto _ : state) {
    toWorker.Post(1, nullptr, nullptr);
    benchmark::DoNotOptimize(toMain.Wait());
  }
  toWorker.Post(QUIB::kQuitMessageId, nullptr, nullptr);
  worker.join();
}
BENCHMARK(BM_CrossThreadRoundTrip_Baseline_Std)->UseRealTime();

}  // namespace
