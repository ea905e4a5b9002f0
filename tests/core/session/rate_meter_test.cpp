// The rate meter over a scripted monitor (thresholds, state, average) and over a real
// client-side monitor under virtual time.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_rate.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// A monitor whose figures the test sets; it records the meter's alarm and listener.
class TScriptedMonitor : public IRateMonitor, public IListenable {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRateMonitor, static_cast<IRateMonitor*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})
 public:
  HRESULT GetLastState(RateState* s) override {
    *s = state;
    return S_OK;
  }
  HRESULT GetNewState(RateState* s) override {
    *s = state;
    return S_OK;
  }
  HRESULT GetLastAverage(int32_t* a, int32_t*) override {
    *a = average;
    return S_OK;
  }
  HRESULT GetNewAverage(int32_t* a) override {
    *a = average;
    return S_OK;
  }
  HRESULT GetThresholds(int32_t* d, int32_t* l, int32_t* u, int32_t* m) override {
    *d = disconnect;
    *l = lower;
    *u = upper;
    *m = max;
    return S_OK;
  }
  HRESULT IsPossibleToSend(int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetAlarm(IRateAlarmRequestor* requestor, int32_t low, int32_t high, IUnknown*) override {
    band = {low, high};
    alarmRequestor = requestor;
    ++alarmsSet;
    return S_OK;
  }
  HRESULT CancelAlarms(IRateAlarmRequestor*, IUnknown*) override {
    ++cancels;
    return S_OK;
  }
  HRESULT RegisterListener(const GUID& iid, IUnknown* l) override {
    EXPECT_TRUE(IsEqualGUID(iid, GUID_NULL));
    HRESULT hr = l->QueryInterface(IID_IRateMonitorListener, reinterpret_cast<void**>(&listener));
    if (listener) listener->Release();  // kept bare, like the real listener lists
    return hr;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown*) override {
    listener = nullptr;
    return S_OK;
  }

  RateState state = RateStateClear;
  int32_t average = 0, disconnect = 1000, lower = 2000, upper = 3000, max = 4999;
  std::pair<int32_t, int32_t> band{-1, -1};
  IRateAlarmRequestor* alarmRequestor = nullptr;
  int alarmsSet = 0, cancels = 0;
  IRateMonitorListener* listener = nullptr;  // while registered
};

class TMeterListener : public IRateMeterDriverListener {
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_IRateMeterDriverListener, static_cast<IRateMeterDriverListener*>(this)})
 public:
  HRESULT OnZonesChange(IRateMeterDriver*, int32_t d, int32_t w, int32_t s) override {
    zones.push_back({d, w, s});
    return S_OK;
  }
  HRESULT OnReadingChange(IRateMeterDriver*, int32_t lit) override {
    readings.push_back(lit);
    return S_OK;
  }
  std::vector<std::vector<int32_t>> zones;
  std::vector<int32_t> readings;
};

class RateMeterTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    m_meter.Attach(
        ZoltTest::CreateCore<IRateMeterDriver>(CLSID_RateMeterDriver, IID_IRateMeterDriver));
    ASSERT_TRUE(m_meter);
    CComPtr<IListenable> listenable;
    ASSERT_EQ(m_meter->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)),
              S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_listener), S_OK);
  }
  void TearDown() override {
    m_meter.Release();
    TTimedFixture::TearDown();
  }
  std::vector<int32_t> Zones() {
    int32_t d = -1, w = -1, s = -1;
    EXPECT_EQ(m_meter->GetZones(&d, &w, &s), S_OK);
    return {d, w, s};
  }
  int32_t Reading() {
    int32_t lit = -1;
    EXPECT_EQ(m_meter->GetSegments(&lit), S_OK);
    return lit;
  }
  // The scripted monitor's state changed: the meter recomputes.
  void Change(RateState state) {
    m_monitor.state = state;
    ASSERT_TRUE(m_monitor.listener);
    m_monitor.listener->OnStateChange(&m_monitor, state);
  }

  CComPtr<IRateMeterDriver> m_meter;
  TScriptedMonitor m_monitor;
  TMeterListener m_listener;
};

// D 1000, L 2000, U 3000, M 4999 (R 4000), 20 segments, clear: safe
// (4000 + 2*1999*20)/8000 = 10, warning (4000 + 2*1000*20)/8000 = 5, danger 5. An
// average of 3500 lies in segment 12 (reading 13), whose band is [3401, 3600].
TEST_F(RateMeterTest, ZonesAndReadingOfAClearClass) {
  int32_t value = 0;
  EXPECT_EQ(m_meter->GetSegments(&value), E_UNEXPECTED) << "before Init";
  m_monitor.average = 3500;
  ASSERT_EQ(m_meter->Init(&m_monitor, 20), S_OK);
  EXPECT_EQ(Zones(), (std::vector<int32_t>{5, 5, 10}));
  EXPECT_EQ(Reading(), 13);
  EXPECT_EQ(m_monitor.band, std::make_pair(3401, 3600));
  EXPECT_EQ(m_listener.zones, (std::vector<std::vector<int32_t>>{{5, 5, 10}}));
  EXPECT_EQ(m_listener.readings, std::vector<int32_t>{13});
  EXPECT_EQ(m_meter->GetZones(&value, &value, nullptr), E_POINTER);
  EXPECT_EQ(m_meter->GetSegments(nullptr), E_POINTER);
}

TEST_F(RateMeterTest, TheReadingFollowsTheStateAndAlarms) {
  m_monitor.average = 3500;
  ASSERT_EQ(m_meter->Init(&m_monitor, 20), S_OK);
  // Limited: the clear level is both thresholds, and the warning zone has no segments.
  m_monitor.lower = m_monitor.upper = 2500;
  m_monitor.average = 2400;
  Change(RateStateLimited);
  EXPECT_EQ(m_listener.zones.back(), (std::vector<int32_t>{8, 0, 12}));
  EXPECT_EQ(Reading(), 8) << "the last danger segment";
  // Below the disconnect level nothing is lit.
  m_monitor.lower = 2000;
  m_monitor.upper = 3000;
  m_monitor.average = 900;
  Change(RateStateAlert);
  EXPECT_EQ(Reading(), 0);
  EXPECT_EQ(m_monitor.band, std::make_pair(0, 999));
  // The alarm fires when the average leaves the band.
  m_monitor.average = 1000;
  ASSERT_TRUE(m_monitor.alarmRequestor);
  m_monitor.alarmRequestor->OnAlarm(&m_monitor, 1000, nullptr);
  EXPECT_EQ(Reading(), 1);
  // A terminated monitor: nothing lit, the whole meter danger.
  Change(RateStateNone);
  EXPECT_EQ(Reading(), 0);
  EXPECT_EQ(Zones(), (std::vector<int32_t>{20, 0, 0}));
  EXPECT_EQ(m_listener.readings, (std::vector<int32_t>{13, 8, 0, 1, 0}));
}

// A zone too narrow for a segment: the average in it lights the segments below it.
TEST_F(RateMeterTest, AnAverageInAZoneWithoutSegments) {
  m_monitor.disconnect = 0;
  m_monitor.lower = 100;
  m_monitor.upper = 102;
  m_monitor.max = 9999;
  m_monitor.average = 101;
  ASSERT_EQ(m_meter->Init(&m_monitor, 2), S_OK);
  EXPECT_EQ(Zones(), (std::vector<int32_t>{0, 0, 2}));
  EXPECT_EQ(Reading(), 0);
  EXPECT_EQ(m_monitor.band, std::make_pair(101, 102)) << "the zone's whole range";
}

TEST_F(RateMeterTest, ReleasingTheMeterLeavesTheMonitor) {
  ASSERT_EQ(m_meter->Init(&m_monitor, 10), S_OK);
  EXPECT_TRUE(m_monitor.listener);
  const int cancels = m_monitor.cancels;
  m_meter.Release();
  EXPECT_EQ(m_monitor.cancels, cancels + 1);
  EXPECT_EQ(m_monitor.listener, nullptr);
  EXPECT_EQ(m_monitor.refs, 0);
}

// Over a real monitor: the meter's alarm moves the reading as the average rises.
TEST_F(RateMeterTest, FollowsAClientSideMonitorOverTime) {
  CComPtr<IRateMonitorInternal> monitor;
  monitor.Attach(ZoltTest::CreateCore<IRateMonitorInternal>(CLSID_RateMonitor,
                                                           IID_IRateMonitorInternal));
  ASSERT_TRUE(monitor);
  SRateParams p{};
  p.window = 10;
  p.currentAverage = 1200;
  p.disconnectLevel = 1000;
  p.limitLevel = 2000;
  p.alertLevel = 3000;
  p.clearLevel = 3500;
  p.maxAverage = 4999;
  ASSERT_EQ(monitor->Init(p), S_OK);  // limited: 1200 is below the limit level
  ASSERT_EQ(m_meter->Init(monitor, 20), S_OK);
  const int32_t first = Reading();
  m_timers->Advance(60000);
  EXPECT_GT(Reading(), first);
  EXPECT_EQ(Reading(), 20) << "the average has reached the max";
  m_meter.Release();
  monitor.Release();
}

}  // namespace
