// Fixture for tests of the SIP media engine over the library stand-in: engines made
// for agent doubles on their own loopback addresses, the manual timer class, scoped
// SIPX_CONFIG_* variables, and waiting on the test thread's queue for what the
// stand-in's threads post.
#ifndef TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H
#define TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/rtav_agent_impl_sipx.h"
#include "interfaces/net_error.h"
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

// An owner of engine calls that writes down what it hears, one text per callback:
// "ready 1", "state 500 10/19" (category/code, "-" without an error), "stream 1 0 2",
// "level 1 70", "info type|content", "notify type|content", "substatus 1". The content of
// INFO and NOTIFY is kept with its full length (embedded zero units included).
class TCallOwner : public ZOLT::TRtavSessionImplOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUnknown, static_cast<IUnknown*>(this)})

 public:
  std::vector<std::string> heard;
  std::vector<std::u16string> contents;
  // Runs after a state change is written down (the owner may release the call there).
  std::function<void(ZOLT::TRtavSessionImpl*, RendezvousState)> onState;

  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& text : heard) n += text.rfind(prefix, 0) == 0;
    return n;
  }
  bool Heard(const std::string& text) const {
    for (const std::string& one : heard) {
      if (one == text) return true;
    }
    return false;
  }

  HRESULT OnReady(ZOLT::TRtavSessionImpl*, bool flag) override {
    heard.push_back(std::string("ready ") + (flag ? "1" : "0"));
    return S_OK;
  }
  HRESULT OnStateChange(ZOLT::TRtavSessionImpl* call, RendezvousState state,
                        IError* error) override {
    std::string text = "state " + std::to_string(state) + " ";
    if (error) {
      ErrorCategory category = {};
      int32_t code = 0;
      error->GetCategory(&category);
      error->GetCode(&code);
      text += std::to_string(category) + "/" + std::to_string(code);
    } else {
      text += "-";
    }
    heard.push_back(text);
    if (onState) onState(call, state);
    return S_OK;
  }
  HRESULT OnStreamStateChange(ZOLT::TRtavSessionImpl*, ZOLT::RtavStreamKind stream,
                              RendezvousState state, ZOLT::RtavStreamReason reason) override {
    heard.push_back("stream " + std::to_string(stream) + " " + std::to_string(state) + " " +
                    std::to_string(reason));
    return S_OK;
  }
  HRESULT OnAudioLevelChange(ZOLT::TRtavSessionImpl*, RtavAudioDevice device,
                             int32_t level) override {
    heard.push_back("level " + std::to_string(device) + " " + std::to_string(level));
    return S_OK;
  }
  HRESULT OnPropertyChange(ZOLT::TRtavSessionImpl*) override { return S_OK; }
  HRESULT OnInfoReceived(ZOLT::TRtavSessionImpl*, const char16_t* type,
                         const char16_t* content) override {
    Keep("info ", type, content);
    return S_OK;
  }
  HRESULT OnSubscriptionStatus(ZOLT::TRtavSessionImpl*, const char16_t*, bool flag) override {
    heard.push_back(std::string("substatus ") + (flag ? "1" : "0"));
    return S_OK;
  }
  HRESULT OnNotifyReceived(ZOLT::TRtavSessionImpl*, const char16_t*, const char16_t* type,
                           const char16_t* content) override {
    Keep("notify ", type, content);
    return S_OK;
  }

 private:
  static std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
    return out;
  }
  // A non-empty content is an allocated string: its length prefix counts every unit.
  void Keep(const char* kind, const char16_t* type, const char16_t* content) {
    const uint32_t bytes =
        content && content[0] ? reinterpret_cast<const uint32_t*>(content)[-1] : 0;
    contents.emplace_back(content ? content : u"", bytes / 2);
    heard.push_back(kind + Narrow(type ? type : u"") + "|" + Narrow(contents.back()));
  }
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

  // For what no message announces (files the stand-in's media thread writes): checks
  // done every millisecond, dispatching in between, until it holds (10 s at most).
  static bool PollFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      TManualTimers::DispatchAll();
      if (std::chrono::steady_clock::now() > deadline) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::unique_ptr<TManualTimers> m_timers;
  std::vector<ZOLT::TRtavAgentImplSipX*> m_engines;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_SIPX_ENGINE_FIXTURE_H
