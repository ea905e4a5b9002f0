// Shared pieces of the client-library benchmarks: a loop runner with a deadline and the
// host event sink every benchmark connects to its sessions.
//
// Threads: the benchmark's thread only.
#ifndef BENCH_QEL_BENCH_SUPPORT_H
#define BENCH_QEL_BENCH_SUPPORT_H

#include <chrono>

#include "interfaces/qel_api.h"
#include "tests/support/component_doubles.h"

namespace QelBench {

// Runs the client library's message loop until done() holds (true) or the deadline
// passes (false).
template <class TCondition>
bool RunUntil(TCondition done, int deadlineMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QelDispatchMessages(20);
  }
  return true;
}

// A host event sink that remembers the session's last state and hands every other event
// to OnEvent. Not reference counted: it lives as long as the benchmark holds it.
class TEventSink : public ZoltTest::TStackUnknown<IDispatch, &IID_IDispatch, &DIID_DQelEvents> {
 public:
  virtual ~TEventSink() = default;
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const GUID&, uint32_t, uint16_t, DISPPARAMS* params, VARIANT*,
                 EXCEPINFO*, uint32_t*) override {
    if (id == QelEvent_OnStateChange && params->cArgs == 3) state = params->rgvarg[1].lVal;
    OnEvent(id, params);
    return S_OK;
  }
  int32_t state = -1;

 protected:
  virtual void OnEvent(DISPID, DISPPARAMS*) {}
};

}  // namespace QelBench

#endif  // BENCH_QEL_BENCH_SUPPORT_H
