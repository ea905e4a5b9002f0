// Throughput of the buffer spool and the in-memory pipe: 100 MB moved through each,
// against a plain memcpy loop over the same block sizes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_stream.h"
#include "runtime/message_queue.h"

namespace {

// A multiple of both block sizes in use: 102,400 blocks of 1,024 or 1,600 of 65,536. Each loop
// therefore moves exactly this amount, as the byte counts claim.
constexpr int64_t kTotal = 100 * 1024 * 1024;

// The component runtime for the whole run.
struct SRuntime {
  SRuntime() { started = DwemInitialize(nullptr) == S_OK; }
  ~SRuntime() {
    if (started) DwemUninitialize();
  }
  bool started;
};

// The static is built on the first call and destroyed at program exit, so the benchmarks share one
// runtime, and a failed start is remembered instead of being tried again.
bool Started() {
  static SRuntime runtime;
  return runtime.started;
}

template <class I>
KVET::CComPtr<I> Create(const CLSID& clsid, const GUID& iid) {
  KVET::CComPtr<I> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  return object;
}

// A sink that copies what it takes into a fixed area, as a socket's send would.
class TSink : public IOutputStream {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Sinks live on the benchmark's stack; the constant counts never reach zero and nothing is
  // deleted through them.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // The owner is called back before SetOwner returns, so it must already be able to handle
  // OnReadyForData at that point.
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown*) override {
    if (owner) owner->OnReadyForData(this, nullptr);  // ready at once
    return S_OK;
  }
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    // The offset wraps at 1 MB, but a copy may run past that point into the extra 65,536 bytes.
    // From the last offset, 1,048,575, a 65,536-byte block ends at 1,114,111 of 1,114,112, so size
    // must not exceed 65,536.
    memcpy(m_area.data() + (m_taken % kArea), data, static_cast<size_t>(size));
    m_taken += size;
    if (written) *written = size;
    return S_OK;
  }
  int64_t Taken() const { return m_taken; }

 private:
  static constexpr size_t kArea = 1 << 20;
  std::vector<uint8_t> m_area = std::vector<uint8_t>(kArea + 65536);
  int64_t m_taken = 0;
};

void BM_Transfer_Baseline_FloorMemcpy(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source(block, 0x5A), target(1 << 20);
  for (auto _ : state) {
    size_t at = 0;
    for (int64_t done = 0; done < kTotal; done += static_cast<int64_t>(block)) {
      // Starts over when the next block would not fit: sixteen 65,536-byte blocks fill the target
      // and the seventeenth goes to offset 0.
      if (at + block > target.size()) at = 0;
      memcpy(target.data() + at, source.data(), block);
      at += block;
    }
    // Makes the target count as used, so that the compiler cannot drop the copies.
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_Transfer_Baseline_FloorMemcpy)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// Writes and reads the pipe in blocks of the given size.
void BM_Transfer_Pipe(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the component runtime did not start");
  const int32_t block = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> source(static_cast<size_t>(block), 0x5A), target(source.size());
  // Both ends belong to one object: it is created through its output side and then asked for its
  // input side.
  auto out = Create<IOutputStream>(CLSID_FifoQueue, IID_IOutputStream);
  KVET::CComPtr<IInputStream> in;
  out->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&in));
  for (auto _ : state) {
    // Each block is read back right after it is written, so the queue need not grow towards 100
    // MB.
    for (int64_t done = 0; done < kTotal; done += block) {
      out->Write(block, source.data(), nullptr);
      int32_t read = 0;
      in->Read(block, target.data(), &read);
    }
    // Runs once per 100 MB inside the timed loop, so the cost of dispatching is part of the
    // result.
    QuibDispatchMessages(-1);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_Transfer_Pipe)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// SendBlock of the given size into a stream that takes everything (the direct path).
void BM_Transfer_SpoolSendBlock(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the component runtime did not start");
  const int32_t block = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> source(static_cast<size_t>(block), 0x5A);
  TSink sink;
  auto spool = Create<IBufferSpool>(CLSID_BufferSpool, IID_IBufferSpool);
  // The spool is given a pointer to a stack object, so the sink is declared first and the spool is
  // released before it goes.
  spool->Init(&sink);
  for (auto _ : state) {
    for (int64_t done = 0; done < kTotal; done += block) spool->SendBlock(block, source.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  spool.Release();
}
BENCHMARK(BM_Transfer_SpoolSendBlock)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// Send of whole buffers of the given size (written out in 1024-byte pieces).
void BM_Transfer_SpoolSendBuffer(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the component runtime did not start");
  const int32_t block = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> source(static_cast<size_t>(block), 0x5A);
  TSink sink;
  auto spool = Create<IBufferSpool>(CLSID_BufferSpool, IID_IBufferSpool);
  spool->Init(&sink);
  auto buffer = Create<IBuffer>(CLSID_Buffer, IID_IBuffer);
  // Filled once before the timing starts; the same buffer is sent on every pass, so the loop
  // measures Send and not the filling.
  buffer->PutBlock(block, source.data());
  for (auto _ : state) {
    for (int64_t done = 0; done < kTotal; done += block) spool->Send(buffer);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  spool.Release();
}
BENCHMARK(BM_Transfer_SpoolSendBuffer)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
