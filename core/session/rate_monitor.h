// ZOLT::TRateMonitor (CLSID_RateMonitor): the client-side mirror of one rate class. It
// recomputes the moving average at each send, predicts when a send may go, refuses
// sends while limited, watches the average with a ready timer (so listeners hear of
// recovery without a send) and with alarms, and takes the server's figures by the
// rules of RateUpdateType. State changes reach IRateMonitorListener one dispatch
// later, through the monitor's own message queue.
//
// Threads: the connection's thread only; timers and state messages come back to it.
#ifndef CORE_SESSION_RATE_MONITOR_H
#define CORE_SESSION_RATE_MONITOR_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/event_message.h"
#include "core/component/listenable.h"
#include "core/session/rate_monitor_data.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_rate.h"

namespace ZOLT {

class TRateMonitor : public IListenableImpl<IRateMonitorListener, &IID_IRateMonitorListener>,
                     public IRateMonitorInternal,
                     public ITimerOwner,
                     public IMessageQueueOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TRateMonitor, &CLSID_RateMonitor> {
 public:
  KVET_BEGIN_COM_MAP(TRateMonitor)
  KVET_COM_INTERFACE_ENTRY(IRateMonitor)
  KVET_COM_INTERFACE_ENTRY(IRateMonitorInternal)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // One alarm: the requestor (raw), its context and the band of averages it waits in.
  class SAlarm : public KVET::TUnknown {
   public:
    SAlarm(IRateAlarmRequestor* requestor, int32_t low, int32_t high, IUnknown* context)
        : m_requestor(requestor), m_context(context), m_low(low), m_high(high) {}
    IRateAlarmRequestor* m_requestor;
    KVET::CComPtr<IUnknown> m_context;
    int32_t m_low;
    int32_t m_high;
  };

  // A posted state change: Dispatch tells every listener.
  class TStateChangeMessage : public KVET::TEventMessage<TRateMonitor> {
   public:
    TStateChangeMessage(TRateMonitor* monitor, RateState state)
        : TEventMessage(monitor), m_state(state) {}
    HRESULT Dispatch() override;

   private:
    RateState m_state;
  };

  void FinalRelease();

  HRESULT GetLastState(RateState* state) override;
  HRESULT GetNewState(RateState* state) override;
  HRESULT GetLastAverage(int32_t* average, int32_t* since) override;
  HRESULT GetNewAverage(int32_t* average) override;
  HRESULT GetThresholds(int32_t* disconnect, int32_t* lower, int32_t* upper,
                        int32_t* max) override;
  HRESULT IsPossibleToSend(int32_t count, int32_t* delay) override;
  HRESULT SetAlarm(IRateAlarmRequestor* requestor, int32_t low, int32_t high,
                   IUnknown* context) override;
  HRESULT CancelAlarms(IRateAlarmRequestor* requestor, IUnknown* context) override;
  HRESULT Init(SRateParams params) override;
  HRESULT Term(bool keep) override;
  HRESULT Update(SRateParams params, RateUpdateType kind, uint32_t requestId) override;
  HRESULT GetParameters(SRateParams* params) override;
  HRESULT RegisterAttemptedSend(uint32_t requestId) override;

  HRESULT OnTimer(ITimer* timer) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

 private:
  // Stores a new state at once and posts it to the listeners.
  void SetState(RateState state);
  void RecomputeState(int32_t average);
  // Ready timer: while not clear, until the average should pass the next level.
  void PlanReadyTimer();
  void SetAlarmTimer();
  void CheckForAlarms();
  void NotifyStateChange(RateState state);

  TRateMonitorData m_data;
  KVET::CComPtr<ITimer> m_readyTimer;
  KVET::CComPtr<ITimer> m_alarmTimer;
  KVET::CComPtr<IMessageQueue> m_queue;
  QUIB::TTypedComPtrList<SAlarm*> m_alarms;  // newest first
  uint32_t m_lastRequestId = 0;
};

// Posts a state change of monitor through queue (shared by both monitor kinds).
template <class TMonitor>
void ZoltPostRateState(IMessageQueue* queue, TMonitor* monitor, RateState state) {
  if (!queue) return;
  KVET::CComPtr<IDwemMessage> message = new typename TMonitor::TStateChangeMessage(monitor, state);
  if (message) queue->Post(message);
}

}  // namespace ZOLT

#endif  // CORE_SESSION_RATE_MONITOR_H
