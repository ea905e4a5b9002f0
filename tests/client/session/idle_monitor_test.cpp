// The idle monitor through the session properties 12 to 16: its rules, one shared
// implementation per thread, and the state changes with the host's event 102, driven by
// a platform part that reports a chosen inactivity (this platform reports none) and the
// manual clock.
#include <functional>

#include "client/session/qel_idle_monitor.h"
#include "tests/support/manual_timer.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelSession;

VARIANT Number(uint32_t n) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_UI4;
  value.ulVal = n;
  return value;
}

// A platform part whose system reports `inactive` seconds without input. `atNextHold`,
// when set, runs once as the next reference is taken on the part: the monitor takes one
// as each round of callbacks starts, which lets a test act inside the after-change
// round (those callbacks reach no host code yet).
class TReportingIdleImpl : public QELOS::TQelIdleMonitorImpl {
 public:
  uint32_t inactive = 0;
  std::function<void()> atNextHold;

  uint32_t AddRef() override {
    if (atNextHold) {
      std::function<void()> action = std::move(atNextHold);
      atNextHold = nullptr;
      action();
    }
    return QELOS::TQelIdleMonitorImpl::AddRef();
  }

 protected:
  bool IsPollingRequired() override { return false; }
  uint32_t GetSecondsOfInactivityPS() override { return inactive; }
};

class QelIdleMonitorTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
  }
  void TearDown() override {
    m_timers.reset();
    TQelFixture::TearDown();
  }
  static uint32_t Get(TQelSession* session, int32_t id, HRESULT expected = S_OK) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(session->get_Property(id, &value), expected) << id;
    uint32_t n = value.vt == VT_BOOL ? (value.boolVal ? 1u : 0u) : value.ulVal;
    DwemVarClear(&value);
    return n;
  }
  static HRESULT Put(TQelSession* session, int32_t id, uint32_t n) {
    return session->put_Property(id, Number(n));
  }
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
};

TEST_F(QelIdleMonitorTest, PropertyRulesOfANewMonitor) {
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Get(session, QelSessionProp_IdleThreshold), 600u);
  EXPECT_EQ(Get(session, QelSessionProp_Idle), 0u);
  EXPECT_EQ(Get(session, QelSessionProp_SecondsUntilIdle), 600u);
  EXPECT_EQ(Get(session, QelSessionProp_InactivityTime), 0u);
  EXPECT_EQ(Get(session, QelSessionProp_UserActivity, E_NOTIMPL), 0u);
  struct SCase {
    int32_t id;
    uint32_t value;
    HRESULT expected;
  } puts[] = {
      {QelSessionProp_InactivityTime, 5, E_INVALIDARG},
      {QelSessionProp_UserActivity, 1, E_INVALIDARG},
      {QelSessionProp_InactivityTime, 0, S_OK},
      {QelSessionProp_UserActivity, 0, S_OK},
      {QelSessionProp_SecondsUntilIdle, 100, S_OK},  // below the remaining time: no change
  };
  for (const SCase& c : puts) EXPECT_EQ(Put(session, c.id, c.value), c.expected) << c.id;
  EXPECT_EQ(Get(session, QelSessionProp_SecondsUntilIdle), 600u);
  EXPECT_EQ(Put(session, QelSessionProp_SecondsUntilIdle, 900), S_OK);
  EXPECT_EQ(Get(session, QelSessionProp_SecondsUntilIdle), 900u);
  m_timers->Advance(300 * 1000);
  EXPECT_EQ(Get(session, QelSessionProp_SecondsUntilIdle), 600u);
  EXPECT_EQ(Put(session, QelSessionProp_IdleThreshold, 1200), S_OK);
  EXPECT_EQ(Get(session, QelSessionProp_IdleThreshold), 1200u);
  // This platform reports no inactivity: the user never becomes idle by waiting.
  m_timers->Advance(2000 * 1000);
  EXPECT_EQ(Get(session, QelSessionProp_Idle), 0u);
  session->Release();
}

TEST_F(QelIdleMonitorTest, SessionsOfOneThreadShareOneImplementation) {
  TQelSession* first = NewSession();
  TQelSession* second = NewSession();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->IdleMonitor()->Impl(), second->IdleMonitor()->Impl());
  EXPECT_EQ(Put(first, QelSessionProp_IdleThreshold, 42), S_OK);
  EXPECT_EQ(Get(second, QelSessionProp_IdleThreshold), 42u);
  first->Release();
  EXPECT_EQ(Get(second, QelSessionProp_IdleThreshold), 42u) << "kept for the other session";
  second->Release();
  // With the last session the implementation went: a new session starts afresh.
  TQelSession* third = NewSession();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Get(third, QelSessionProp_IdleThreshold), 600u);
  third->Release();
}

class QelIdleStateTest : public QelIdleMonitorTest {
 protected:
  void SetUp() override {
    QelIdleMonitorTest::SetUp();
    m_impl = new TReportingIdleImpl();
    ASSERT_EQ(m_impl->Init(), S_OK);
    ASSERT_EQ(m_impl->Install(), S_OK);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->IdleMonitor()->Impl(), m_impl);
    m_cookie = QelTest::Connect(m_session, &m_sink);
  }
  void TearDown() override {
    QelTest::Disconnect(m_session, m_cookie);
    m_session->Release();
    m_impl->Release();
    QelIdleMonitorTest::TearDown();
  }
  // The values of the OnIdleStateChange events so far.
  std::vector<int32_t> IdleEvents() const {
    std::vector<int32_t> values;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnIdleStateChange) values.push_back(event.args[0].lVal);
    return values;
  }

  TReportingIdleImpl* m_impl = nullptr;
  TQelSession* m_session = nullptr;
  QelTest::TRecordingSink m_sink;
  uint32_t m_cookie = 0;
};

TEST_F(QelIdleStateTest, BecomesIdleAndActiveWithEvents) {
  m_impl->inactive = 700;
  m_timers->Advance(700 * 1000);
  EXPECT_TRUE(IdleEvents().empty()) << "without polling the monitor acts on property changes";
  ASSERT_EQ(Put(m_session, QelSessionProp_IdleThreshold, 600), S_OK);
  EXPECT_EQ(IdleEvents(), std::vector<int32_t>{700});
  EXPECT_EQ(Get(m_session, QelSessionProp_Idle), 1u);
  EXPECT_EQ(Get(m_session, QelSessionProp_SecondsUntilIdle), 0u);
  // The host reports activity: the inactivity counts from now, so the user is active.
  ASSERT_EQ(Put(m_session, QelSessionProp_UserActivity, 0), S_OK);
  EXPECT_EQ(IdleEvents(), (std::vector<int32_t>{700, 0}));
  EXPECT_EQ(Get(m_session, QelSessionProp_Idle), 0u);
  EXPECT_EQ(Get(m_session, QelSessionProp_InactivityTime), 0u);
}

TEST_F(QelIdleStateTest, ChangesInsideTheHostEventWaitForItsEnd) {
  m_impl->inactive = 700;
  m_timers->Advance(700 * 1000);
  HRESULT inside = E_FAIL;
  uint32_t thresholdInside = 0;
  m_sink.action = [&](DISPID id) {
    if (id != QelEvent_OnIdleStateChange || m_sink.events.back().args[0].lVal == 0) return;
    inside = Put(m_session, QelSessionProp_IdleThreshold, 800);
    thresholdInside = Get(m_session, QelSessionProp_IdleThreshold);
  };
  ASSERT_EQ(Put(m_session, QelSessionProp_SecondsUntilIdle, 0), S_OK);
  EXPECT_EQ(inside, S_OK);
  EXPECT_EQ(thresholdInside, 600u) << "applied once the handler returns";
  // The new threshold puts the idle moment 100 s off: the change is revoked.
  EXPECT_EQ(IdleEvents(), (std::vector<int32_t>{700, 0}));
  EXPECT_EQ(Get(m_session, QelSessionProp_IdleThreshold), 800u);
  EXPECT_EQ(Get(m_session, QelSessionProp_Idle), 0u);
  EXPECT_EQ(Get(m_session, QelSessionProp_SecondsUntilIdle), 100u);
}

TEST_F(QelIdleStateTest, ChangesInsideTheAfterChangeCallbacksAreRefused) {
  m_impl->inactive = 700;
  m_timers->Advance(700 * 1000);
  std::vector<HRESULT> inside;
  // The host event is the last before-change callback; the next round is the after one.
  m_sink.action = [&](DISPID id) {
    if (id != QelEvent_OnIdleStateChange || m_sink.events.back().args[0].lVal == 0) return;
    m_impl->atNextHold = [&] {
      inside = {Put(m_session, QelSessionProp_IdleThreshold, 800),
                Put(m_session, QelSessionProp_SecondsUntilIdle, 1000),
                Put(m_session, QelSessionProp_UserActivity, 0)};
    };
  };
  ASSERT_EQ(Put(m_session, QelSessionProp_SecondsUntilIdle, 0), S_OK);
  ASSERT_EQ(inside.size(), 3u) << "the after-change round ran";
  for (HRESULT hr : inside) EXPECT_EQ(hr, E_UNEXPECTED);
  EXPECT_EQ(IdleEvents(), std::vector<int32_t>{700}) << "nothing revoked the change";
  EXPECT_EQ(Get(m_session, QelSessionProp_Idle), 1u);
  EXPECT_EQ(Get(m_session, QelSessionProp_IdleThreshold), 600u);
  EXPECT_EQ(Get(m_session, QelSessionProp_SecondsUntilIdle), 0u);

  // Once the round is over, changes are taken again.
  m_sink.action = nullptr;
  ASSERT_EQ(Put(m_session, QelSessionProp_IdleThreshold, 800), S_OK);
  EXPECT_EQ(IdleEvents(), (std::vector<int32_t>{700, 0}));
  EXPECT_EQ(Get(m_session, QelSessionProp_Idle), 0u);
}

}  // namespace
