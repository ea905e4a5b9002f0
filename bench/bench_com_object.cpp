// QueryInterface walks and reference counting of the component templates, against a
// plain static_cast and a plain increment.
#include <benchmark/benchmark.h>

#include "core/component/com_object.h"

namespace {

// The argument is both pasted into the name and added to the first field: BENCH_IID(3) defines
// IID_I3 beginning with 0x7B000003. The other fields are identical, so two of these ids differ in
// their first 32 bits only.
#define BENCH_IID(n) \
  const GUID IID_I##n = {0x7B000000 + n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
BENCH_IID(1)
BENCH_IID(2)
BENCH_IID(3)
BENCH_IID(4)
BENCH_IID(5)

struct I1 : IUnknown { virtual int F1() = 0; };
struct I2 : IUnknown { virtual int F2() = 0; };
struct I3 : IUnknown { virtual int F3() = 0; };
struct I4 : IUnknown { virtual int F4() = 0; };
struct I5 : IUnknown { virtual int F5() = 0; };

// Each interface derives from IUnknown on its own, so an object contains five IUnknown parts and a
// direct cast to IUnknown would be ambiguous. That is why the code below goes through
// GetUnknown().
template <class ThreadModel>
class TFive : public I1, public I2, public I3, public I4, public I5,
              public KVET::CComObjectRootEx<ThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TFive)
  KVET_COM_INTERFACE_ENTRY(I1)
  KVET_COM_INTERFACE_ENTRY(I2)
  KVET_COM_INTERFACE_ENTRY(I3)
  KVET_COM_INTERFACE_ENTRY(I4)
  KVET_COM_INTERFACE_ENTRY(I5)
  KVET_END_COM_MAP()
  int F1() override { return 1; }
  int F2() override { return 2; }
  int F3() override { return 3; }
  int F4() override { return 4; }
  int F5() override { return 5; }
};

typedef KVET::CComObject<TFive<KVET::CComSingleThreadModel>> TPlain;
typedef KVET::CComObject<TFive<KVET::CComMultiThreadModel>> TAtomic;

void QueryEntry(benchmark::State& state, const GUID& iid) {
  TPlain* object = nullptr;
  TPlain::CreateInstance(&object);
  // This reference is held across the whole loop, so the Release inside it is never the last one;
  // the Release after the loop gives it up.
  object->GetUnknown()->AddRef();
  for (auto _ : state) {
    void* out = nullptr;
    object->GetUnknown()->QueryInterface(iid, &out);
    benchmark::DoNotOptimize(out);
    // A successful QueryInterface adds a reference, which must be returned here or the count would
    // climb with every pass. The measured time is therefore query, AddRef and Release together.
    static_cast<IUnknown*>(out)->Release();
  }
  object->GetUnknown()->Release();
}

void BM_Query_FirstEntry(benchmark::State& state) { QueryEntry(state, IID_I1); }
void BM_Query_FifthEntry(benchmark::State& state) { QueryEntry(state, IID_I5); }

void BM_Query_Baseline_StaticCast(benchmark::State& state) {
  TPlain* object = nullptr;
  TPlain::CreateInstance(&object);
  object->GetUnknown()->AddRef();
  for (auto _ : state) {
    // The compiler knows the offset of the I5 part, so this is at most a pointer adjustment, with
    // no table walk and no counting.
    I5* part = static_cast<I5*>(object);
    benchmark::DoNotOptimize(part);
  }
  object->GetUnknown()->Release();
}

template <class T>
void CountPair(benchmark::State& state) {
  T* object = nullptr;
  T::CreateInstance(&object);
  // Fetched once, so the loop times just the two calls through the interface.
  IUnknown* unknown = object->GetUnknown();
  unknown->AddRef();
  for (auto _ : state) {
    unknown->AddRef();
    benchmark::DoNotOptimize(unknown->Release());
  }
  unknown->Release();
}

void BM_AddRefReleasePlain(benchmark::State& state) { CountPair<TPlain>(state); }
void BM_AddRefReleaseAtomic(benchmark::State& state) { CountPair<TAtomic>(state); }

void BM_CreateAndDestroy(benchmark::State& state) {
  for (auto _ : state) {
    TPlain* object = nullptr;
    TPlain::CreateInstance(&object);
    // Takes a first reference so that the Release after it is the one that destroys the object.
    object->GetUnknown()->AddRef();
    object->GetUnknown()->Release();
  }
}

BENCHMARK(BM_Query_FirstEntry);
BENCHMARK(BM_Query_FifthEntry);
BENCHMARK(BM_Query_Baseline_StaticCast);
BENCHMARK(BM_AddRefReleasePlain);
BENCHMARK(BM_AddRefReleaseAtomic);
BENCHMARK(BM_CreateAndDestroy);

}  // namespace
