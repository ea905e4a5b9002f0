/*
 * Calls the owner's OnRetry on a schedule of growing waits until the owner stops it, reports a
 * failure, or the attempts or the overall time run out. Start arms the attempt timer and, when a
 * limit is set, the overall timer; each expiry of the attempt timer counts an attempt, works out
 * the next wait and asks the owner. S_OK from OnRetry arms the next wait, a failure gives up, and
 * another success code arms nothing until the owner calls RetryFailed. Giving up goes through
 * Abort.
 */
#include "core/net/auto_retry.h"

#include <initializer_list>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/timer.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TAutoRetry)

void TAutoRetry::FinalRelease() {
  for (ITimer* timer : {m_attemptTimer.Get(), m_overallTimer.Get()}) {
    if (!timer) continue;
    timer->Stop();
    timer->SetOwner(nullptr);
  }
}

HRESULT TAutoRetry::SetOwner(IAutoRetryOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TAutoRetry::GetConfiguration(int32_t* attempts, int32_t* firstDelay,
                                     int32_t* largestDelay, int32_t* factor,
                                     int32_t* overallSeconds) {
  if (attempts) *attempts = m_attemptsAllowed;
  if (firstDelay) *firstDelay = m_firstDelay;
  if (largestDelay) *largestDelay = m_largestDelay;
  if (factor) *factor = m_factor;
  if (overallSeconds) *overallSeconds = m_overallSeconds;
  return S_OK;
}

HRESULT TAutoRetry::SetConfiguration(int32_t attempts, int32_t firstDelay,
                                     int32_t largestDelay, int32_t factor,
                                     int32_t overallSeconds) {
  if (m_inProgress) return E_UNEXPECTED;
  // Growth of the delay is not counted: 5 attempts with a first delay of 1000 need 4 * 1000 ms, so
  // a limit of 4 seconds passes and 3 is refused.
  if (overallSeconds != ZOLT_RETRY_NO_LIMIT &&
      int64_t{overallSeconds} * 1000 < int64_t{firstDelay} * (int64_t{attempts} - 1)) {
    return E_FAIL;
  }
  m_attemptsAllowed = attempts;
  m_firstDelay = firstDelay;
  m_largestDelay = largestDelay;
  m_factor = factor;
  m_overallSeconds = overallSeconds;
  return S_OK;
}

HRESULT TAutoRetry::Start(IUnknown* context) {
  if (!m_attemptTimer && FAILED(ZoltCreateTimer(this, &m_attemptTimer))) return E_FAIL;
  if (!m_overallTimer && FAILED(ZoltCreateTimer(this, &m_overallTimer))) return E_FAIL;
  m_context = context;
  if (m_inProgress) Stop();  // every Start begins afresh
  m_inProgress = true;
  HRESULT hr = S_OK;
  if (m_overallSeconds != ZOLT_RETRY_NO_LIMIT) {
    int64_t ms = int64_t{m_overallSeconds} * 1000;
    hr = m_overallTimer->Start(static_cast<int32_t>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms), false);
  }
  // Stop leaves the delay at 0, so after it the first OnRetry does not wait for the first delay.
  if (SUCCEEDED(hr)) hr = m_attemptTimer->Start(m_currentDelay, false);
  if (FAILED(hr)) Stop();
  return hr;
}

HRESULT TAutoRetry::Stop() {
  if (!m_inProgress) return S_OK;
  if (!m_attemptTimer || !m_overallTimer) return E_UNEXPECTED;
  m_inProgress = false;
  m_currentDelay = 0;
  m_attemptsMade = 0;
  m_attemptTimer->Stop();
  m_overallTimer->Stop();
  return S_OK;
}

HRESULT TAutoRetry::InProgress() { return m_inProgress ? S_OK : S_FALSE; }

HRESULT TAutoRetry::RetryFailed() {
  if (IsLastAttempt()) {
    Abort();
  } else if (!m_attemptTimer || FAILED(m_attemptTimer->Start(m_currentDelay, false))) {
    Abort();
  }
  return S_OK;
}

HRESULT TAutoRetry::OnTimer(ITimer* timer) {
  KVET::CComPtr<IAutoRetry> self(this);  // the owner may release this object
  if (timer == m_overallTimer.Get()) {
    Abort();
  } else if (timer == m_attemptTimer.Get()) {
    OnAttemptTimer();
  }
  return S_OK;
}

// OnRetry is called at most attempts allowed - 1 times: the first attempt is the
// owner's own.
bool TAutoRetry::IsLastAttempt() const {
  const int32_t allowed = m_attemptsAllowed == 0 ? 0x7FFFFFFF : m_attemptsAllowed;
  return m_attemptsMade == allowed - 1;
}

// With a first delay of 1000, factor 2 and largest delay 5000 the results are 1000, 2000, 4000,
// 5000, 5000. The product is taken in 64 bits so that it is capped before it is narrowed.
void TAutoRetry::NextDelay() {
  if (m_currentDelay == 0) {
    m_currentDelay = m_firstDelay;
    return;
  }
  int64_t next = int64_t{m_currentDelay} * m_factor;
  m_currentDelay = static_cast<int32_t>(next > m_largestDelay ? m_largestDelay : next);
}

void TAutoRetry::OnAttemptTimer() {
  if (IsLastAttempt()) {
    Abort();
    return;
  }
  // Count and delay move on before the call, so that a Stop or RetryFailed made inside OnRetry
  // finds them up to date.
  ++m_attemptsMade;
  NextDelay();
  HRESULT result = m_owner ? m_owner->OnRetry(this, m_context) : S_OK;
  // The owner may have called Stop from OnRetry; arming the timer now would revive the run.
  if (!m_inProgress) return;
  if (result == S_OK) {
    if (FAILED(m_attemptTimer->Start(m_currentDelay, false))) Abort();
  } else if (FAILED(result)) {
    Abort();
  }
}

void TAutoRetry::Abort() {
  // Stopping first lets the owner call Start from OnTimeout without the new run being cancelled.
  Stop();
  if (m_owner) m_owner->OnTimeout(this, m_context);
}

HRESULT ZoltCreateAutoRetry(IAutoRetryOwner* owner, int32_t attempts, int32_t firstDelay,
                            int32_t largestDelay, int32_t factor, IAutoRetry** out) {
  *out = nullptr;
  KVET::CComPtr<IAutoRetry> retry;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_AutoRetry, IID_IAutoRetry,
                                        reinterpret_cast<void**>(&retry));
  if (FAILED(hr) || !retry || FAILED(retry->SetOwner(owner)) ||
      FAILED(retry->SetConfiguration(attempts, firstDelay, largestDelay, factor,
                                     ZOLT_RETRY_NO_LIMIT))) {
    return E_FAIL;
  }
  *out = retry.Detach();
  return S_OK;
}

}  // namespace ZOLT
