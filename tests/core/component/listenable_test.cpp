// Listener registration: results, order, and listeners that change the list from
// inside a notification.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/component/listenable.h"
#include "interfaces/session_rate.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"

namespace {

using THelper = ZOLT::TListenableHelper<IRateMonitorListener, &IID_IRateMonitorListener>;

// Test double that logs its name on each state change and then runs an optional hook, so a test
// can change the listener list from inside a notification.
class TListener : public IRateMonitorListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRateMonitorListener, static_cast<IRateMonitorListener*>(this)})
 public:
  TListener(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
  HRESULT OnStateChange(IRateMonitor*, RateState) override {
    // The name goes into the log before the hook runs, so a listener that unregisters itself still
    // shows up in the round that called it.
    m_log->push_back(m_name);
    if (onEvent) onEvent();
    return S_OK;
  }
  std::function<void()> onEvent;

 private:
  std::string m_name;
  std::vector<std::string>* m_log;
};

class ListenableTest : public ::testing::Test {
 protected:
  void Notify() {
    m_list.ForEach([](IRateMonitorListener* l) { l->OnStateChange(nullptr, RateStateClear); });
  }
  std::vector<std::string> Round() {
    m_log.clear();
    Notify();
    return m_log;
  }
  THelper m_list;
  std::vector<std::string> m_log;
  TListener m_a{"a", &m_log}, m_b{"b", &m_log}, m_c{"c", &m_log};
};

TEST_F(ListenableTest, RegistrationResults) {
  EXPECT_EQ(m_list.Register(IID_IRateMonitorListener, &m_a), S_OK);
  EXPECT_EQ(m_list.Register(GUID_NULL, &m_a), S_FALSE) << "GUID_NULL names the same interface";
  // A foreign interface id is refused, so m_b stays out of the list. The later Unregister of m_b
  // relies on that to get S_FALSE.
  EXPECT_EQ(m_list.Register(IID_IRateAlarmRequestor, &m_b), E_INVALIDARG);
  EXPECT_EQ(m_list.Register(GUID_NULL, nullptr), E_POINTER);
  ZoltTest::TCountingUnknown stranger;  // has no IRateMonitorListener
  EXPECT_EQ(m_list.Register(GUID_NULL, &stranger), E_NOINTERFACE);
  EXPECT_EQ(m_list.Unregister(GUID_NULL, &m_b), S_FALSE) << "never registered";
  EXPECT_EQ(m_list.Unregister(IID_IRateAlarmRequestor, &m_a), E_INVALIDARG);
  EXPECT_EQ(m_list.Unregister(GUID_NULL, nullptr), S_FALSE);
  // m_a was registered under both ids, yet one round logs it once: the second call answered
  // S_FALSE and added no entry.
  EXPECT_EQ(Round(), std::vector<std::string>{"a"}) << "registered once, told once";
  EXPECT_EQ(m_a.refs, 0) << "the list keeps bare pointers";
  EXPECT_EQ(stranger.count, 0);
}

TEST_F(ListenableTest, AListenerMayRemoveItselfAndAnotherDuringAnEvent) {
  for (TListener* l : {&m_a, &m_b, &m_c}) ASSERT_EQ(m_list.Register(GUID_NULL, l), S_OK);
  // The hook removes the entry being called and the one due next. The walk must neither stop early
  // nor call b, so the first round gives a, c.
  m_a.onEvent = [&] {
    EXPECT_EQ(m_list.Unregister(GUID_NULL, &m_a), S_OK);
    EXPECT_EQ(m_list.Unregister(GUID_NULL, &m_b), S_OK);
  };
  EXPECT_EQ(Round(), (std::vector<std::string>{"a", "c"}));
  // With a gone its hook no longer fires, so the S_OK checks inside it run just once.
  EXPECT_EQ(Round(), std::vector<std::string>{"c"});
  // The next listener removing the one being called, which is the last.
  m_c.onEvent = [&] { m_list.Unregister(GUID_NULL, &m_c); };
  // c is logged and then removes itself, so this round still reports it and the next one is empty.
  EXPECT_EQ(Round(), std::vector<std::string>{"c"});
  EXPECT_TRUE(Round().empty());
  EXPECT_EQ(m_list.Register(GUID_NULL, &m_a), S_OK) << "registering again appends";
}

TEST_F(ListenableTest, AListenerRegisteredDuringAnEventIsToldUnlessTheCallerWasLast) {
  ASSERT_EQ(m_list.Register(GUID_NULL, &m_a), S_OK);
  ASSERT_EQ(m_list.Register(GUID_NULL, &m_b), S_OK);
  m_a.onEvent = [&] { m_list.Register(GUID_NULL, &m_c); };
  // c is appended while a is being called. As b still follows a, the walk has not reached its end
  // and goes on to c in the same round.
  EXPECT_EQ(Round(), (std::vector<std::string>{"a", "b", "c"}));

  THelper other;
  std::vector<std::string> log;
  TListener x{"x", &log}, y{"y", &log};
  ASSERT_EQ(other.Register(GUID_NULL, &x), S_OK);
  x.onEvent = [&] { other.Register(GUID_NULL, &y); };
  // x is the sole entry, so y is appended while the last listener is being called. The walk ends
  // after x, and y would first be told in a later round.
  other.ForEach([](IRateMonitorListener* l) { l->OnStateChange(nullptr, RateStateClear); });
  EXPECT_EQ(log, std::vector<std::string>{"x"}) << "x was last when y came";
}

}  // namespace
