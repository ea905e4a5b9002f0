// Waiting on the calling thread's message queue without polling it: the loop sleeps
// until the runtime says a message was posted. Free of any test framework, so that
// benchmarks can use it too.
#ifndef TESTS_SUPPORT_WAIT_ON_QUEUE_H
#define TESTS_SUPPORT_WAIT_ON_QUEUE_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "runtime/message_queue.h"

namespace QuibTest {

// Runs step() on the calling thread's queue until done() holds, for at most ms of the
// real clock; true when done() held. Waits for posts through the message-available
// notification, so it never sleeps on a guess (and works under a test clock). step()
// must leave the queue empty.
inline bool WaitOnQueue(const std::function<void()>& step, const std::function<bool()>& done,
                        int32_t ms) {
  struct SWake {
    std::mutex mutex;
    std::condition_variable posted;
    bool ready = false;
  } wake;
  QuibSetMessageAvailableCallback(
      [](void* user) {
        auto* w = static_cast<SWake*>(user);
        std::lock_guard<std::mutex> lock(w->mutex);
        w->ready = true;
        w->posted.notify_one();
      },
      &wake);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    step();
    if (done()) break;
    std::unique_lock<std::mutex> lock(wake.mutex);
    if (!wake.posted.wait_until(lock, deadline, [&] { return wake.ready; })) break;
    wake.ready = false;
  }
  QuibSetMessageAvailableCallback(nullptr, nullptr);
  return done();
}

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_WAIT_ON_QUEUE_H
