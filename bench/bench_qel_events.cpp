// Host events through a session's connection point: an event with 3 and 6 arguments
// delivered at once to 1 and 4 sinks, and a deferred event (allocate, copy, post,
// dispatch, clear), beside a bare Invoke loop over prebuilt DISPPARAMS. Each reports
// the runtime allocations per event ("allocs").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_api.h"
#include "runtime/message_queue.h"
#include "runtime/startup.h"

namespace {

// Atomic, so that allocations made on different threads are all counted.
std::atomic<long> g_allocations{0};
void* Allocate(size_t size) {
  ++g_allocations;
  return malloc(size);
}
void* Reallocate(void* block, size_t size) {
  // A resize counts as one allocation even if the block grows in place, so the figure is the
  // number of requests and not of new blocks.
  ++g_allocations;
  return realloc(block, size);
}
void Release(void* block) { free(block); }

// A sink that only counts.
class TCountingSink : public IDispatch {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // No reference is added for the returned pointer, since the counts below are constants and the
    // sinks belong to a vector.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != DIID_DQelEvents) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const GUID&, uint32_t, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 uint32_t*) override {
    // Adds the number of arguments, not 1, so that the call has to read its parameters: an event
    // with six arguments adds 6.
    calls += params->cArgs;
    return S_OK;
  }
  long calls = 0;
};

// The library started with the counting allocator, one session with sinks.
class TEventBench {
 public:
  // The allocator goes in before QelInitialize so that the client library's allocations pass
  // through the counters. The sink vector gets its full size here and must not be resized later,
  // because the connection point is given the addresses of its elements.
  explicit TEventBench(int sinks) : m_sinks(static_cast<size_t>(sinks)) {
    const QUIB::SAllocator allocator = {Allocate, Reallocate, Release};
    QuibInitialize(&allocator);
    QelInitialize();
    QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&m_session));
    IConnectionPoint* point = nullptr;
    m_session->FindConnectionPoint(DIID_DQelEvents, &point);
    for (TCountingSink& sink : m_sinks) {
      uint32_t cookie = 0;
      point->Advise(&sink, &cookie);
    }
    point->Release();
  }
  // The sinks are not unadvised one by one; they are members and outlive this body, so they still
  // exist when the session is released. The shutdown mirrors the start: client library first,
  // runtime last.
  ~TEventBench() {
    m_session->Release();
    QelUninitialize();
    QuibUninitialize();
  }
  QELOS::TQelSession* Session() { return m_session; }

 private:
  std::vector<TCountingSink> m_sinks;
  QELOS::TQelSession* m_session = nullptr;
};

// The arguments of an event after the session: integers, and one string for six.
void FillArgs(QELOS::TQelEventArgs& args, int64_t count) {
  // Starts at 1 because the session takes the first place. A count of 3 adds the integers 1 and 2;
  // a count of 6 adds 1, 2, the string, 4 and 5.
  for (int64_t i = 1; i < count; ++i) {
    if (i == 3)
      args.AddBstr(u"qelos.away.message");
    else
      args.AddI4(static_cast<int32_t>(i));
  }
}

void ReportAllocations(benchmark::State& state, long before) {
  // The counter is divided by the number of iterations: 5,000 allocations over 1,000 iterations
  // are shown as 5.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocations - before), benchmark::Counter::kAvgIterations);
}

void BM_Fire_Now(benchmark::State& state) {
  TEventBench bench(static_cast<int>(state.range(1)));
  // Read after the session and sinks are made, so their allocations stay out of the result.
  long before = g_allocations;
  for (auto _ : state) {
    // Built anew for each event, so the cost of filling the arguments is part of the measured time
    // and of the allocation count.
    QELOS::TQelEventArgs args;
    FillArgs(args, state.range(0));
    bench.Session()->Events().FireEvent(QelEvent_OnPreferenceRequestResult, args);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Fire_Now)->ArgsProduct({{3, 6}, {1, 4}});

void BM_Fire_Deferred(benchmark::State& state) {
  TEventBench bench(static_cast<int>(state.range(1)));
  long before = g_allocations;
  for (auto _ : state) {
    QELOS::TQelEventArgs args;
    FillArgs(args, state.range(0));
    bench.Session()->Events().FireEventDeferred(QelEvent_OnPreferenceRequestResult, args);
    // The deferred event reaches the sinks only in this dispatch. Without it the loop would
    // measure posting alone and the queue would grow with each iteration.
    QuibDispatchMessages(-1);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Fire_Deferred)->ArgsProduct({{3, 6}, {1, 4}});

// Baseline: the sinks' Invoke over arguments built once.
void BM_Fire_Baseline_BareInvoke(benchmark::State& state) {
  std::vector<TCountingSink> sinks(static_cast<size_t>(state.range(1)));
  // Room for eight arguments; the benchmark's counts must not exceed that.
  VARIANT args[8] = {};
  for (int64_t i = 0; i < state.range(0); ++i) {
    args[i].vt = VT_I4;
    args[i].lVal = static_cast<int32_t>(i);
  }
  DISPPARAMS params = {args, nullptr, static_cast<uint32_t>(state.range(0)), 0};
  long before = g_allocations;
  for (auto _ : state) {
    for (TCountingSink& sink : sinks)
      sink.Invoke(QelEvent_OnPreferenceRequestResult, GUID_NULL, 0, DISPATCH_METHOD, &params,
                  nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(sinks.data());
  }
  // Nothing in this loop goes through the counting allocator, so the expected figure is 0.
  ReportAllocations(state, before);
}
BENCHMARK(BM_Fire_Baseline_BareInvoke)->ArgsProduct({{3, 6}, {1, 4}});

}  // namespace
