// Test helpers around the runtime's message queues: a private HOME folder per test (the
// external pipe lives there), the message and timer modules started without the rest of
// the runtime, and loops that run the calling thread's queue until a condition holds or
// a deadline passes.
#ifndef TESTS_SUPPORT_MESSAGE_FIXTURE_H
#define TESTS_SUPPORT_MESSAGE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/message_queue.h"
#include "tests/support/wait_on_queue.h"
#include "runtime/timer.h"

namespace QuibTest {

// Sets HOME to a fresh temporary folder for the object's life.
class TTempHome {
 public:
  TTempHome() {
    const char* old = getenv("HOME");
    m_hadHome = old != nullptr;
    if (old) m_oldHome = old;
    char pattern[] = "/tmp/quibhomeXXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made ? made : "";
    setenv("HOME", m_path.c_str(), 1);
  }
  ~TTempHome() {
    if (m_hadHome)
      setenv("HOME", m_oldHome.c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_oldHome;
  bool m_hadHome = false;
};

// Starts the message and timer modules and gives the test's thread its queue.
class TMessageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QUIB::MessageInit());
    ASSERT_TRUE(QUIB::TTimer::Init());
    ASSERT_TRUE(QUIB::MessageThreadInit());
  }
  void TearDown() override {
    QUIB::MessageThreadTerm();
    QUIB::TTimer::Term();
    QUIB::MessageTerm();
  }

  TTempHome m_home;
};

// Dispatches until done() holds.
inline bool RunUntil(const std::function<bool()>& done, int32_t ms = 5000) {
  return WaitOnQueue([] { QuibDispatchMessages(-1); }, done, ms);
}

// Takes the raw messages (quit included, nothing dispatched) until done() holds.
inline bool CollectUntil(std::vector<QUIB::SMessage>* got, const std::function<bool()>& done,
                         int32_t ms = 5000) {
  return WaitOnQueue(
      [got] {
        QUIB::SMessage m;
        while (QuibGetMessage(&m.id, &m.p1, &m.p2)) got->push_back(m);
      },
      done, ms);
}

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_MESSAGE_FIXTURE_H
