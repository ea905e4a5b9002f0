// ZOLT::TAutoRetry (CLSID_AutoRetry): schedules repeated attempts of an operation with a
// growing delay, a cap on the attempts and an optional overall time limit, and tells
// its owner when to try (OnRetry) and when to give up (OnTimeout).
//
// Threads: the owner's thread only; its two timers fire there.
#ifndef CORE_NET_AUTO_RETRY_H
#define CORE_NET_AUTO_RETRY_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_timer.h"

namespace ZOLT {

class TAutoRetry : public IAutoRetry,
                   public ITimerOwner,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TAutoRetry, &CLSID_AutoRetry> {
 public:
  KVET_BEGIN_COM_MAP(TAutoRetry)
  KVET_COM_INTERFACE_ENTRY(IAutoRetry)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  void FinalRelease();

  HRESULT SetOwner(IAutoRetryOwner* owner) override;
  HRESULT GetConfiguration(int32_t* attempts, int32_t* firstDelay, int32_t* largestDelay,
                           int32_t* factor, int32_t* overallSeconds) override;
  HRESULT SetConfiguration(int32_t attempts, int32_t firstDelay, int32_t largestDelay,
                           int32_t factor, int32_t overallSeconds) override;
  HRESULT Start(IUnknown* context) override;
  HRESULT Stop() override;
  HRESULT InProgress() override;
  HRESULT RetryFailed() override;

  HRESULT OnTimer(ITimer* timer) override;

 private:
  bool IsLastAttempt() const;
  void NextDelay();
  void OnAttemptTimer();
  // Stop, then OnTimeout.
  void Abort();

  int32_t m_currentDelay = 0;
  int32_t m_firstDelay = 1000;
  int32_t m_largestDelay = ZOLT_RETRY_NO_LIMIT;
  int32_t m_factor = 2;
  int32_t m_attemptsMade = 0;
  int32_t m_attemptsAllowed = 5;  // 0: unlimited
  int32_t m_overallSeconds = ZOLT_RETRY_NO_LIMIT;
  bool m_inProgress = false;
  KVET::CComPtr<ITimer> m_attemptTimer;
  KVET::CComPtr<ITimer> m_overallTimer;
  IAutoRetryOwner* m_owner = nullptr;
  KVET::CComPtr<IUnknown> m_context;
};

// A new auto-retry made by class id, with owner and schedule set (no overall limit): 0
// and *out with one reference for the caller; E_FAIL when it cannot be made or
// refuses the owner or the schedule (*out null).
HRESULT ZoltCreateAutoRetry(IAutoRetryOwner* owner, int32_t attempts, int32_t firstDelay,
                            int32_t largestDelay, int32_t factor, IAutoRetry** out);

}  // namespace ZOLT

#endif  // CORE_NET_AUTO_RETRY_H
