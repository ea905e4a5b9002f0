// Rate monitors: the moving-average arithmetic (as a table), which server figures the
// client-side monitor takes (the update table), states and their posting, the ready
// timer and alarms under virtual time, and the host-based monitor's answers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/session/host_based_rate_monitor.h"
#include "core/session/rate_monitor_data.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_rate.h"
#include "runtime/thread.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// ---------------------------------------------------------------------------------
// Arithmetic.

uint32_t g_clock = 0;
// Time stands still unless a test moves g_clock, so an interval is exactly the dt of its row.
uint32_t TestClock() { return g_clock; }

// One row of the table: the figures given to the monitor, the idle time dt and the number of sends
// asked for, then the three expected answers. The count affects the send check alone, not the
// average.
struct SArithmeticCase {
  const char* name;
  uint32_t window;
  int32_t average;
  uint32_t dt;
  int32_t maxAverage;
  int32_t count;
  int32_t newAverage;
  HRESULT possible;
  int32_t delay;
};

class RateArithmeticTest : public ::testing::TestWithParam<SArithmeticCase> {
 protected:
  void SetUp() override { QuibSetMillisecondSource(TestClock); }
  // The hook would outlast the test, so it is cleared before other tests of this program read the
  // time.
  void TearDown() override { QuibSetMillisecondSource(nullptr); }
};

TEST_P(RateArithmeticTest, NewAverageAndPossibleSends) {
  const SArithmeticCase& c = GetParam();
  SRateParams params{};
  params.window = c.window;
  params.currentAverage = static_cast<uint32_t>(c.average);
  params.maxAverage = static_cast<uint32_t>(c.maxAverage);
  params.alertLevel = 1000;
  params.limitLevel = 500;
  params.clearLevel = 1500;
  // The start lies 256 ms below 2^31, so a dt of 320 or 500 crosses the point where a signed
  // 32-bit clock turns negative, and the 25-day row wraps the unsigned clock past zero. Intervals
  // must therefore come from unsigned subtraction.
  g_clock = 0x7FFFFF00u;
  ZOLT::TRateMonitorData data;
  data.TakeLimits(params);
  data.TakeAverage(params);
  g_clock += c.dt;
  // The average is (dt + (window - 1) * average + window / 2) / window, cut to maxAverage. For dt
  // 500 that is (500 + 9 * 1200 + 5) / 10 = 1130; a maximum of 1100 cuts the same figure to 1100.
  EXPECT_EQ(data.NewAverage(), c.newAverage);
  int32_t delay = -1;
  // The wait for one send is average + window * (alert - average), and a negative result means
  // none: 1200 + 10 * (1000 - 1200) = -800 gives 0, while window 2 gives 1200 - 400 = 800. More
  // sends raise the needed average first. Once that passes maxAverage, waiting cannot help: 1112
  // is over 1100, hence E_FAIL and the largest delay.
  EXPECT_EQ(data.PossibleToSend(c.count, &delay), c.possible);
  EXPECT_EQ(delay, c.delay);
}

// Alert level 1000 throughout.
const SArithmeticCase kArithmeticCases[] = {
    {"dt0", 10, 1200, 0, 5000, 1, 1080, S_OK, 0},
    {"dt500", 10, 1200, 500, 5000, 1, 1130, S_OK, 0},
    {"cappedAtMax", 10, 1200, 500, 1100, 1, 1100, S_OK, 0},
    // T raised once to (1000*10 + 9)/9 = 1112; 1200 + 10*(1112 - 1200) = 320 ms.
    {"twoAtOnce", 10, 1200, 0, 5000, 2, 1080, S_FALSE, 320},
    {"twoAfterTheWait", 10, 1200, 320, 5000, 2, 1112, S_OK, 0},
    {"neverAboveMax", 10, 1200, 0, 1100, 3, 1080, E_FAIL, 0x7FFFFFFF},
    {"hugeCount", 10, 1200, 0, 5000, 0x7FFFFFFF, 1080, E_FAIL, 0x7FFFFFFF},
    // Windows below 2 are taken as 2: (0 + 1200 + 1)/2.
    {"windowOne", 1, 1200, 0, 5000, 1, 600, S_FALSE, 800},
    {"windowZero", 0, 1200, 0, 5000, 1, 600, S_FALSE, 800},
    // Idle for 25 days: the interval does not overflow, the average is capped.
    {"idleForDays", 10, 1200, 2160000000u, 5000, 1, 5000, S_OK, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, RateArithmeticTest, ::testing::ValuesIn(kArithmeticCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// The client-side monitor under virtual time.

// Limit 500, alert 1000, clear 1500, max 5000, window 10.
SRateParams ClassParams(int32_t average, bool limited = false) {
  SRateParams p{};
  p.classId = 3;
  p.limited = limited ? 1 : 0;
  p.currentAverage = static_cast<uint32_t>(average);
  // The server's figure counts as taken at the moment of the call, so an Advance(10000) after Init
  // is an interval of exactly 10000 ms.
  p.timeSinceLast = 0;
  p.window = 10;
  p.disconnectLevel = 100;
  p.maxAverage = 5000;
  p.alertLevel = 1000;
  p.limitLevel = 500;
  p.clearLevel = 1500;
  return p;
}

// Records both kinds of notice in order of arrival. The same object also serves as an alarm's
// context, so its one reference count shows what the monitor still holds.
class TStateListener : public IRateMonitorListener, public IRateAlarmRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRateMonitorListener, static_cast<IRateMonitorListener*>(this)},
                         {&IID_IRateAlarmRequestor, static_cast<IRateAlarmRequestor*>(this)})
 public:
  HRESULT OnStateChange(IRateMonitor*, RateState state) override {
    states.push_back(state);
    return S_OK;
  }
  HRESULT OnAlarm(IRateMonitor*, int32_t average, IUnknown*) override {
    alarms.push_back(average);
    return S_OK;
  }
  std::vector<RateState> states;
  std::vector<int32_t> alarms;
};

// Each test gets a fresh monitor, with the listener registered before Init so that no later change
// is missed. Posted notices reach the listener when a test advances the timers or calls
// DispatchAll, not during the call that caused them.
class RateMonitorTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    m_monitor.Attach(ZoltTest::CreateCore<IRateMonitorInternal>(CLSID_RateMonitor,
                                                                IID_IRateMonitorInternal));
    ASSERT_TRUE(m_monitor);
    CComPtr<IListenable> listenable;
    ASSERT_EQ(m_monitor->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)),
              S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, Unknown()), S_OK);
  }
  void TearDown() override {
    // The monitor has to go while the fixture's timers still exist and before m_listener, which it
    // was told to call, is destroyed.
    m_monitor.Release();
    TTimedFixture::TearDown();
  }
  int32_t LastAverage() {
    int32_t average = 0;
    EXPECT_EQ(m_monitor->GetLastAverage(&average, nullptr), S_OK);
    return average;
  }
  // The cast names one base because the listener has two interfaces and a direct conversion to
  // IUnknown would be ambiguous. Using the same route each time also gives SetAlarm and
  // CancelAlarms the same context pointer.
  IUnknown* Unknown() { return static_cast<IRateMonitorListener*>(&m_listener); }
  RateState LastState() {
    RateState state = RateStateNone;
    EXPECT_EQ(m_monitor->GetLastState(&state), S_OK);
    return state;
  }

  CComPtr<IRateMonitorInternal> m_monitor;
  TStateListener m_listener;
};

// The server's figure is compared with an own average of 2800, so 1200 is the lower case and 3000
// the higher one. The id matters for RateUpdateForRequest; the other rows pass 0.
struct SUpdateCase {
  const char* name;
  RateUpdateType kind;
  int32_t serverAverage;
  uint32_t requestId;  // the last registered send is 42
  bool taken;
};

class RateUpdateTest : public RateMonitorTest,
                       public ::testing::WithParamInterface<SUpdateCase> {};

TEST_P(RateUpdateTest, TheServersAverageIsTakenByKind) {
  const SUpdateCase& c = GetParam();
  ASSERT_EQ(m_monitor->Init(ClassParams(2000)), S_OK);
  // Ten idle seconds lift the average from 2000 to 2800 at the send, which sets it apart from both
  // server figures in the table.
  m_timers->Advance(10000);
  ASSERT_EQ(m_monitor->RegisterAttemptedSend(42), S_OK);
  const int32_t own = LastAverage();  // (10000 + 9 * 2000 + 5) / 10 = 2800
  ASSERT_EQ(own, 2800);
  SRateParams server = ClassParams(c.serverAverage);
  server.alertLevel = 900;  // the limits are always taken
  ASSERT_EQ(m_monitor->Update(server, c.kind, c.requestId), S_OK);
  EXPECT_EQ(LastAverage(), c.taken ? c.serverAverage : own);
  int32_t disconnect = 0, lower = 0, upper = 0, max = 0;
  ASSERT_EQ(m_monitor->GetThresholds(&disconnect, &lower, &upper, &max), S_OK);
  EXPECT_EQ(upper, 900);
}

// A change of limits leaves the average alone in both directions. A notice can lower it but not
// raise it, and a reply replaces it either way. An answer to a request counts when its id is that
// of the last registered send.
const SUpdateCase kUpdateCases[] = {
    {"limitsChangedLower", RateUpdateLimitsChanged, 1200, 0, false},
    {"limitsChangedHigher", RateUpdateLimitsChanged, 3000, 0, false},
    {"noticeLower", RateUpdateNotice, 1200, 0, true},
    {"noticeHigher", RateUpdateNotice, 3000, 0, false},
    {"replyLower", RateUpdateReply, 1200, 0, true},
    {"replyHigher", RateUpdateReply, 3000, 0, true},
    {"forTheLastSend", RateUpdateForRequest, 3000, 42, true},
    {"forAnotherSend", RateUpdateForRequest, 1200, 41, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RateUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RateMonitorTest, ALimitedClassClearsOnlyAboveTheClearLevel) {
  ASSERT_EQ(m_monitor->Init(ClassParams(400, true)), S_OK);
  EXPECT_EQ(LastState(), RateStateLimited);
  // This update carries limited = 0, yet the class stays limited, because 1200 has not passed the
  // clear level of 1500.
  ASSERT_EQ(m_monitor->Update(ClassParams(1200), RateUpdateReply, 0), S_OK);
  EXPECT_EQ(LastState(), RateStateLimited) << "above the alert level, not above clear";
  int32_t d = 0, lower = 0, upper = 0, max = 0;
  ASSERT_EQ(m_monitor->GetThresholds(&d, &lower, &upper, &max), S_OK);
  // While the class is limited, the next change comes at the clear level, so both bounds give 1500
  // instead of the limit and alert levels.
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(1500, 1500));
  ASSERT_EQ(m_monitor->Update(ClassParams(1600), RateUpdateReply, 0), S_OK);
  EXPECT_EQ(LastState(), RateStateClear);
  EXPECT_TRUE(m_listener.states.empty()) << "listeners hear one dispatch later";
  ZoltTest::TManualTimers::DispatchAll();
  EXPECT_EQ(m_listener.states, std::vector<RateState>{RateStateClear});
}

TEST_F(RateMonitorTest, SendsAreCountedAndRefusedWhileLimited) {
  ASSERT_EQ(m_monitor->Init(ClassParams(510)), S_OK);
  // 510 is above the limit level of 500 but below the alert level of 1000.
  EXPECT_EQ(LastState(), RateStateAlert);
  // (0 + 9 * 510 + 5) / 10 = 459: at the limit level or below.
  EXPECT_EQ(m_monitor->RegisterAttemptedSend(1), S_FALSE) << "counted, but refused";
  EXPECT_EQ(LastAverage(), 459);
  EXPECT_EQ(LastState(), RateStateLimited);
  EXPECT_EQ(m_monitor->RegisterAttemptedSend(2), S_FALSE);
  // Had the refused send been counted, the average would have dropped to (0 + 9 * 459 + 5) / 10 =
  // 413.
  EXPECT_EQ(LastAverage(), 459) << "a limited class counts nothing";
  // Two changes before the next dispatch arrive in order, each with its own state.
  ASSERT_EQ(m_monitor->Update(ClassParams(2000), RateUpdateReply, 0), S_OK);
  ZoltTest::TManualTimers::DispatchAll();
  EXPECT_EQ(m_listener.states, (std::vector<RateState>{RateStateLimited, RateStateClear}));
}

TEST_F(RateMonitorTest, TermPostsOneChangeToNone) {
  ASSERT_EQ(m_monitor->Init(ClassParams(2000)), S_OK);
  EXPECT_EQ(m_monitor->Term(true), S_OK);
  EXPECT_EQ(m_monitor->Term(false), S_OK);
  EXPECT_EQ(m_monitor->Term(false), S_OK);
  ZoltTest::TManualTimers::DispatchAll();
  EXPECT_EQ(m_listener.states, std::vector<RateState>{RateStateNone});
}

// Limited at 400: the ready timer waits until the average passes the clear level,
// 400 + 10 * (1500 - 400) = 11400 ms, plus 100 ms.
TEST_F(RateMonitorTest, TheReadyTimerReportsRecoveryWithoutASend) {
  ASSERT_EQ(m_monitor->Init(ClassParams(400, true)), S_OK);
  m_timers->Advance(11499);
  EXPECT_TRUE(m_listener.states.empty());
  // At 11400 ms the average is (11400 + 9 * 400 + 5) / 10 = 1500, level with the clear level but
  // not above it. The extra 100 ms bring it to 1510, so the timer finds the class clear on its
  // first run.
  m_timers->Advance(1);
  EXPECT_EQ(m_listener.states, std::vector<RateState>{RateStateClear});
  EXPECT_EQ(m_timers->RunningCount(), 0) << "a clear class needs no ready timer";
  RateState next = RateStateNone;
  ASSERT_EQ(m_monitor->GetNewState(&next), S_OK);
  EXPECT_EQ(next, RateStateClear);
}

// Average 1200: the band [0, 1300] is left when the rising average passes 1300, about
// 1200 + 10 * 100 = 2200 ms later (plus 100 ms); each alarm fires once.
TEST_F(RateMonitorTest, AnAlarmFiresOnceWhenTheAverageLeavesItsBand) {
  ASSERT_EQ(m_monitor->Init(ClassParams(1200)), S_OK);
  ASSERT_EQ(m_monitor->SetAlarm(&m_listener, 0, 1300, nullptr), S_OK);
  // This band reaches far above the maximum average of 5000, so the alarm cannot fire and is still
  // set, holding its context, when CancelAlarms is called below.
  ASSERT_EQ(m_monitor->SetAlarm(&m_listener, 0, 100000, Unknown()), S_OK);
  m_timers->Advance(2299);
  EXPECT_TRUE(m_listener.alarms.empty());
  m_timers->Advance(1);
  // The alarm reports the average at the time it fires: (2300 + 9 * 1200 + 5) / 10 = 1310.
  EXPECT_EQ(m_listener.alarms, std::vector<int32_t>{1310});
  m_timers->Advance(100000);
  EXPECT_EQ(m_listener.alarms.size(), 1u);
  EXPECT_EQ(m_monitor->CancelAlarms(&m_listener, Unknown()), S_OK);
  // The count is zero although the listener is still registered, so the registration holds no
  // reference and the listener must outlive the monitor.
  EXPECT_EQ(m_listener.refs, 0) << "the cancelled alarm released its context";
}

TEST_F(RateMonitorTest, ArgumentsAreChecked) {
  ASSERT_EQ(m_monitor->Init(ClassParams(1200)), S_OK);
  int32_t delay = 0;
  EXPECT_EQ(m_monitor->IsPossibleToSend(0, &delay), E_INVALIDARG);
  EXPECT_EQ(m_monitor->IsPossibleToSend(1, nullptr), E_POINTER);
  EXPECT_EQ(m_monitor->SetAlarm(nullptr, 0, 1, nullptr), E_POINTER);
  EXPECT_EQ(m_monitor->GetLastState(nullptr), E_POINTER);
  // One variable serves for the first three results; a single null pointer among the four is
  // enough for a refusal.
  EXPECT_EQ(m_monitor->GetThresholds(&delay, &delay, &delay, nullptr), E_POINTER);
  SRateParams out{};
  // 77 differs from the class id 3 given to Init, so an overwritten field would show.
  out.classId = 77;
  ASSERT_EQ(m_monitor->GetParameters(&out), S_OK);
  EXPECT_EQ(out.classId, 77) << "the caller keeps the class id";
  EXPECT_EQ(out.currentAverage, 1200u);
  EXPECT_EQ(out.clearLevel, 1500u);
}

// ---------------------------------------------------------------------------------
// The host-based monitor.

class HostBasedRateMonitorTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(ZOLT::THostBasedRateMonitor::Create(&m_monitor), S_OK);
  }
  void TearDown() override {
    m_monitor.Release();
    TCoreFixture::TearDown();
  }
  CComPtr<IRateMonitorInternal> m_monitor;
};

TEST_F(HostBasedRateMonitorTest, OnlyTheServersFiguresCount) {
  int32_t value = 0;
  EXPECT_EQ(m_monitor->IsPossibleToSend(1, &value), S_FALSE) << "state none";
  ASSERT_EQ(m_monitor->Init(ClassParams(700)), S_OK);  // alert
  EXPECT_EQ(m_monitor->IsPossibleToSend(1, &value), S_OK);
  EXPECT_EQ(m_monitor->IsPossibleToSend(2, &value), S_FALSE) << "more than one only when clear";
  EXPECT_EQ(m_monitor->IsPossibleToSend(0, &value), E_INVALIDARG);
  EXPECT_EQ(m_monitor->RegisterAttemptedSend(1), S_OK);
  EXPECT_EQ(m_monitor->GetNewAverage(&value), E_NOTIMPL);
  // The null requestor makes no difference here, whereas the client-side monitor answers it with
  // E_POINTER.
  EXPECT_EQ(m_monitor->SetAlarm(nullptr, 0, 0, nullptr), E_NOTIMPL);
  // The client-side monitor keeps its own average on an update of this kind. Here 300 is taken,
  // and being under the limit level of 500 it limits the class.
  ASSERT_EQ(m_monitor->Update(ClassParams(300), RateUpdateLimitsChanged, 0), S_OK);
  EXPECT_EQ(m_monitor->RegisterAttemptedSend(2), S_FALSE) << "limited";
  ASSERT_EQ(m_monitor->GetLastAverage(&value, nullptr), S_OK);
  EXPECT_EQ(value, 300) << "every update takes the server's average";
}

}  // namespace
