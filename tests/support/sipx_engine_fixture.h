// Fixture for tests of the SIP media engine over the library stand-in: engines made
// for agent doubles on their own loopback addresses, the manual timer class, scoped
// SIPX_CONFIG_* variables, and waiting on the test thread's queue for what the
// stand-in's threads post.
#ifndef TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H
#define TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H

#include <stdlib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/rtav_agent_impl_sipx.h"
#include "tests/support/manual_timer.h"
#include "tests/support/rtav_agent_double.h"
#include "tests/support/sipx_standin.h"
#include "tests/support/wait_on_queue.h"

namespace ZoltTest {

// Sets SIPX_CONFIG_<key> variables for its scope and restores what stood before.
class TSipxEnv {
 public:
  TSipxEnv() = default;
  TSipxEnv(const TSipxEnv&) = delete;
  TSipxEnv& operator=(const TSipxEnv&) = delete;
  ~TSipxEnv() {
    for (const auto& [name, old] : m_saved) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& key, const std::string& value) {
    const std::string name = "SIPX_CONFIG_" + key;
    if (!m_saved.count(name)) {
      const char* old = getenv(name.c_str());
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

class TSipxEngineFixture : public TSipxStandinFixture {
 protected:
  void SetUp() override {
    TSipxStandinFixture::SetUp();
    LoadStandin();
    m_timers = std::make_unique<TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
  }
  void TearDown() override {
    // As the owning agent does: shut down (no library event follows), then let go.
    for (ZOLT::TRtavAgentImplSipX* engine : m_engines) {
      engine->Shutdown();
      engine->Release();
    }
    m_engines.clear();
    TManualTimers::DispatchAll();
    m_timers.reset();
    TSipxStandinFixture::TearDown();
  }

  // A new engine for the double (its reference is the fixture's).
  ZOLT::TRtavAgentImplSipX* MakeEngine(TRtavAgentDouble& agent) {
    ZOLT::TRtavAgentImplSipX* engine = nullptr;
    EXPECT_EQ(ZOLT::TRtavAgentImplSipX::Create(&engine), S_OK);
    if (!engine) return nullptr;
    engine->Init(&agent);
    m_engines.push_back(engine);
    return engine;
  }

  // Dispatches the test thread's queue until done holds (10 s at most).
  static bool WaitFor(const std::function<bool()>& done) {
    return QuibTest::WaitOnQueue([] { TManualTimers::DispatchAll(); }, done, 10000);
  }

  std::unique_ptr<TManualTimers> m_timers;
  std::vector<ZOLT::TRtavAgentImplSipX*> m_engines;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H
