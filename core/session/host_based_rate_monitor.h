// ZOLT::THostBasedRateMonitor: a rate monitor that holds the server's figures only. Its
// state changes only on the server's notices, and it refuses sends only while limited.
// Not creatable by class id: the connection makes it with Create.
//
// Threads: the connection's thread only; state messages come back to it.
#ifndef CORE_SESSION_HOST_BASED_RATE_MONITOR_H
#define CORE_SESSION_HOST_BASED_RATE_MONITOR_H

#include "core/component/com_ptr.h"
#include "core/component/event_message.h"
#include "core/component/listenable.h"
#include "core/session/rate_monitor_data.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_rate.h"

namespace ZOLT {

class THostBasedRateMonitor
    : public IListenableImpl<IRateMonitorListener, &IID_IRateMonitorListener>,
      public IRateMonitorInternal,
      public IMessageQueueOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(THostBasedRateMonitor)
  KVET_COM_INTERFACE_ENTRY(IRateMonitor)
  KVET_COM_INTERFACE_ENTRY(IRateMonitorInternal)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  class TStateChangeMessage : public KVET::TEventMessage<THostBasedRateMonitor> {
   public:
    TStateChangeMessage(THostBasedRateMonitor* monitor, RateState state)
        : TEventMessage(monitor), m_state(state) {}
    HRESULT Dispatch() override;

   private:
    RateState m_state;
  };

  // A new monitor with one reference for the caller; E_OUTOFMEMORY.
  static HRESULT Create(IRateMonitorInternal** out);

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

  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

 private:
  void SetState(RateState state);
  void NotifyStateChange(RateState state);

  TRateMonitorData m_data;
  KVET::CComPtr<IMessageQueue> m_queue;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_HOST_BASED_RATE_MONITOR_H
