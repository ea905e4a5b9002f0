/*
 * Turns a monitor's thresholds and average into a number of lit segments and keeps that number
 * current. Init attaches the meter to a monitor; from then on a state change or a fired alarm runs
 * Recompute, which reads the monitor afresh, lays out m_zones and then looks up the reading in
 * them, so the zones must come first. Outside RateStateNone each pass swaps the meter's alarm for
 * one around the segment now shown, and that alarm starts a later pass.
 */
#include "core/session/rate_meter_driver.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRateMeterDriver)

namespace {

// The first value of the k-th of n segments over values [low, low + width).
int64_t SegmentStart(int64_t low, int64_t width, int64_t k, int64_t n) {
  // With 10 values from 0 in 3 segments, segment 1 starts at (10 + 2) / 3 = 4, the first offset
  // for which ComputeReading's offset * 3 / 10 gives 1. Rounding down would put the alarm band out
  // of step with that lookup.
  return low + (k * width + n - 1) / n;  // rounded up
}

}  // namespace

void TRateMeterDriver::FinalRelease() { Detach(); }

void TRateMeterDriver::Detach() {
  if (!m_monitor) return;
  // The null context matches the one ComputeReading gives to SetAlarm. The monitor keeps the
  // requestor as a raw pointer, so no alarm may outlive the meter.
  m_monitor->CancelAlarms(this, nullptr);
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(
      static_cast<IUnknown*>(m_monitor.Get()));
  if (listenable) listenable->UnregisterListener(GUID_NULL, static_cast<IRateMonitorListener*>(this));
  m_monitor.Release();
}

HRESULT TRateMeterDriver::Init(IRateMonitor* monitor, int32_t segments) {
  if (!monitor) return E_POINTER;
  if (segments < 1) return E_INVALIDARG;
  Detach();
  m_monitor = monitor;
  m_segments = segments;
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(static_cast<IUnknown*>(monitor));
  if (listenable) listenable->RegisterListener(GUID_NULL, static_cast<IRateMonitorListener*>(this));
  Recompute();
  return S_OK;
}

HRESULT TRateMeterDriver::GetZones(int32_t* danger, int32_t* warning, int32_t* safe) {
  if (m_segments == 0) return E_UNEXPECTED;
  if (!danger || !warning || !safe) return E_POINTER;
  *danger = m_zones[kDanger].Segments();
  *warning = m_zones[kWarning].Segments();
  *safe = m_zones[kSafe].Segments();
  return S_OK;
}

HRESULT TRateMeterDriver::GetSegments(int32_t* lit) {
  if (m_segments == 0) return E_UNEXPECTED;
  if (!lit) return E_POINTER;
  *lit = m_reading;
  return S_OK;
}

HRESULT TRateMeterDriver::OnStateChange(IRateMonitor* /*monitor*/, RateState /*state*/) {
  // The state passed in was posted earlier and may be out of date, so Recompute asks the monitor
  // again.
  Recompute();
  return S_OK;
}

HRESULT TRateMeterDriver::OnAlarm(IRateMonitor* /*monitor*/, int32_t /*average*/,
                                  IUnknown* /*context*/) {
  // The fired alarm has already left the monitor's list; Recompute sets the next one.
  Recompute();
  return S_OK;
}

void TRateMeterDriver::Recompute() {
  if (m_segments == 0 || !m_monitor) return;
  KVET::CComPtr<IRateMeterDriver> self(this);  // listeners may release the meter
  int32_t d = 0, l = 0, u = 0, m = 0;
  RateState state = RateStateNone;
  m_monitor->GetThresholds(&d, &l, &u, &m);
  m_monitor->GetLastState(&state);
  int32_t average = 0;
  // A monitor without its own prediction shows its last figures.
  if (FAILED(m_monitor->GetNewAverage(&average))) m_monitor->GetLastAverage(&average, nullptr);
  ComputeZones(state, d, l, u, m);
  ComputeReading(state, average, d);
}

void TRateMeterDriver::ComputeZones(RateState state, int64_t d, int64_t l, int64_t u,
                                    int64_t m) {
  SZone zones[kZones];
  zones[kDanger] = {d, state == RateStateNone ? m : l, 0, -1};
  if (state == RateStateNone) {
    zones[kWarning] = {m + 1, m, 0, -1};
    zones[kSafe] = {m + 1, m, 0, -1};
  } else if (state == RateStateLimited) {
    zones[kWarning] = {l + 1, l, 0, -1};
    zones[kSafe] = {l + 1, m, 0, -1};
  } else {
    zones[kWarning] = {l + 1, u, 0, -1};
    zones[kSafe] = {u + 1, m, 0, -1};
  }
  const int64_t range = m - d + 1;
  const int64_t s = m_segments;
  auto count = [&](int64_t width) {
    if (range <= 0 || width <= 0) return int64_t{0};
    // Rounds width * s / range to the nearest whole number. With d 1000, l 2000, u 3000, m 5999
    // and 10 segments the range is 5000: warning gets (5000 + 20000) / 10000 = 2, safe gets (5000
    // + 59980) / 10000 = 6, and danger keeps the remaining 2.
    int64_t n = (range + 2 * width * s) / (2 * range);
    return n > s ? s : n;
  };
  const int64_t warningWidth = state == RateStateNone || state == RateStateLimited ? 0 : u - l;
  const int64_t safeWidth = state == RateStateNone ? 0 : (state == RateStateLimited ? m - l : m - u);
  int64_t safe = count(safeWidth);
  int64_t warning = count(warningWidth);
  // Thresholds out of order could give the two zones more than s segments together; the cap keeps
  // danger from going negative.
  if (safe + warning > s) warning = s - safe;
  const int64_t danger = s - safe - warning;
  const int64_t counts[kZones] = {danger, warning, safe};
  int32_t next = 0;
  bool changed = false;
  for (int z = 0; z < kZones; ++z) {
    zones[z].first = next;
    zones[z].last = next + static_cast<int32_t>(counts[z]) - 1;
    next = zones[z].last + 1;
    // Only segment counts are compared: thresholds that move without changing a count update
    // m_zones but tell no listener.
    changed = changed || zones[z].Segments() != m_zones[z].Segments();
    m_zones[z] = zones[z];
  }
  if (!changed) return;
  m_listeners.ForEach([&](IRateMeterDriverListener* listener) {
    listener->OnZonesChange(this, m_zones[kDanger].Segments(), m_zones[kWarning].Segments(),
                            m_zones[kSafe].Segments());
  });
}

void TRateMeterDriver::ComputeReading(RateState state, int64_t a, int64_t d) {
  if (state == RateStateNone) {
    SetReading(0);
    return;
  }
  int64_t low = 0, high = d - 1;
  int32_t reading = 0;
  if (a >= d) {
    const SZone* zone = &m_zones[kSafe];
    if (a <= m_zones[kDanger].high) {
      zone = &m_zones[kDanger];
    } else if (a <= m_zones[kWarning].high) {
      zone = &m_zones[kWarning];
    }
    const int64_t width = zone->high - zone->low + 1;
    const int64_t n = zone->Segments();
    if (n <= 0 || width <= 0) {
      // A zone without segments: the segments below it are lit, and its whole range
      // is the band.
      reading = zone->first;
      low = zone->low;
      high = zone->high;
    } else {
      int64_t k = (a - zone->low) * n / width;
      // The safe zone also takes averages above its high end, which would otherwise light more
      // segments than exist.
      if (k >= n) k = n - 1;
      // With the thresholds above, average 2500 falls in warning, 2001 to 3000: k = 499 * 2 / 1000
      // = 0, the reading is 2 + 0 + 1 = 3 and the band is 2001 to 2500.
      reading = zone->first + static_cast<int32_t>(k) + 1;
      low = SegmentStart(zone->low, width, k, n);
      high = SegmentStart(zone->low, width, k + 1, n) - 1;
    }
  }
  auto clamp = [](int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
  };
  // One alarm per meter: the band of the segment shown now.
  m_monitor->CancelAlarms(this, nullptr);
  m_monitor->SetAlarm(this, clamp(low), clamp(high), nullptr);
  SetReading(reading);
}

void TRateMeterDriver::SetReading(int32_t reading) {
  if (reading == m_reading) return;
  m_reading = reading;
  m_listeners.ForEach(
      [&](IRateMeterDriverListener* listener) { listener->OnReadingChange(this, reading); });
}

}  // namespace ZOLT
