// The message-loop helpers the peer benchmarks wait with: they dispatch on the calling
// thread until a condition holds, yielding the thread while nothing is queued.
#pragma once

#include <chrono>
#include <thread>

#include "runtime/message_queue.h"

namespace ZoltBench {

// Dispatches every message waiting now (yielding the thread when there was none); the
// number dispatched.
inline int DispatchWaiting() {
  int n = 0;
  uint32_t id = 0;
  void* p1 = nullptr;
  void* p2 = nullptr;
  while (QuibGetMessage(&id, &p1, &p2)) {
    QuibGiveMessage(id, p1, p2);
    ++n;
  }
  if (n == 0) std::this_thread::yield();
  return n;
}

// Dispatches until done() holds; false when `seconds` pass first.
template <class F>
bool RunUntil(F&& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    DispatchWaiting();
  }
  return true;
}

}  // namespace ZoltBench
