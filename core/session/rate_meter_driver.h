// ZOLT::TRateMeterDriver (CLSID_RateMeterDriver): drives a segmented display of one rate
// class. The segments are divided into the zones danger, warning and safe in proportion
// to the class's thresholds; the reading is the number of lit segments for the current
// average. The meter listens to the monitor's state changes and sets an alarm for the
// value band of the current segment, so the reading follows the average; its listeners
// (IRateMeterDriverListener) hear when the zones or the reading change.
//
// Threads: the monitor's thread only.
#ifndef CORE_SESSION_RATE_METER_DRIVER_H
#define CORE_SESSION_RATE_METER_DRIVER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_rate.h"

namespace ZOLT {

class TRateMeterDriver
    : public IListenableImpl<IRateMeterDriverListener, &IID_IRateMeterDriverListener>,
      public IRateMeterDriver,
      public IRateMonitorListener,
      public IRateAlarmRequestor,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TRateMeterDriver, &CLSID_RateMeterDriver> {
 public:
  KVET_BEGIN_COM_MAP(TRateMeterDriver)
  KVET_COM_INTERFACE_ENTRY(IRateMeterDriver)
  KVET_COM_INTERFACE_ENTRY(IRateMonitorListener)
  KVET_COM_INTERFACE_ENTRY(IRateAlarmRequestor)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // The average values [low, high] a zone covers (high = low - 1 when empty) and its
  // segments [first, last] (last = first - 1 when it has none).
  struct SZone {
    int64_t low = 0;
    int64_t high = -1;
    int32_t first = 0;
    int32_t last = -1;
    int32_t Segments() const { return last - first + 1; }
  };

  void FinalRelease();

  HRESULT Init(IRateMonitor* monitor, int32_t segments) override;
  HRESULT GetZones(int32_t* danger, int32_t* warning, int32_t* safe) override;
  HRESULT GetSegments(int32_t* lit) override;

  HRESULT OnStateChange(IRateMonitor* monitor, RateState state) override;
  HRESULT OnAlarm(IRateMonitor* monitor, int32_t average, IUnknown* context) override;

 private:
  enum { kDanger, kWarning, kSafe, kZones };

  void Detach();
  void Recompute();
  // Zones and segments from the thresholds; tells the listeners when they changed.
  void ComputeZones(RateState state, int64_t d, int64_t l, int64_t u, int64_t m);
  // The reading for average a (and the alarm band of its segment).
  void ComputeReading(RateState state, int64_t a, int64_t d);
  void SetReading(int32_t reading);

  KVET::CComPtr<IRateMonitor> m_monitor;
  int32_t m_segments = 0;
  int32_t m_reading = 0;
  SZone m_zones[kZones];
};

}  // namespace ZOLT

#endif  // CORE_SESSION_RATE_METER_DRIVER_H
