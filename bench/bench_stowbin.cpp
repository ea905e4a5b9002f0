// The stored-list copy on a generated 5,000-item list (200 groups of 25 buddies plus
// 500 root items and the privacy, preference and group-order items): Load, Dump and
// VerifyIntegrity of the whole list, each beside memcpy of the same body bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin.h"
#include "tests/support/stowbin_body.h"

namespace {

using KVET::CComPtr;

struct TRuntime {
  TRuntime() {
    if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
    if (FAILED(DwemInitialize(nullptr))) abort();
  }
};

const std::vector<uint8_t>& Body() {
  static TRuntime runtime;
  static const std::vector<uint8_t> body = ZoltTest::WriteBody(ZoltTest::GenerateBody(200, 25, 500));
  return body;
}

CComPtr<IBuffer> BodyBuffer() {
  const std::vector<uint8_t>& body = Body();  // starts the runtime first
  CComPtr<IBuffer> buffer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer))))
    abort();
  buffer->PutBlock(static_cast<int32_t>(body.size()), body.data());
  return buffer;
}

CComPtr<IStowbinInternal> LoadedCopy() {
  CComPtr<IStowbinInternal> copy;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbinInternal,
                                      reinterpret_cast<void**>(&copy)))) {
    abort();
  }
  auto body = BodyBuffer();
  body->SetPosition(0);
  if (copy->Load(body) != S_OK) abort();
  return copy;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Body().size()));
}

void BM_Load_Stowbin(benchmark::State& state) {
  auto body = BodyBuffer();
  for (auto _ : state) {
    CComPtr<IStowbin> copy;
    DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&copy));
    body->SetPosition(0);
    benchmark::DoNotOptimize(copy->Load(body));
  }
  SetBytes(state);
}
BENCHMARK(BM_Load_Stowbin)->Unit(benchmark::kMillisecond);

void BM_Dump_Stowbin(benchmark::State& state) {
  auto copy = LoadedCopy();
  for (auto _ : state) {
    CComPtr<IBuffer> out;
    DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&out));
    benchmark::DoNotOptimize(copy->Dump(out));
  }
  SetBytes(state);
}
BENCHMARK(BM_Dump_Stowbin)->Unit(benchmark::kMillisecond);

void BM_VerifyIntegrity_Stowbin(benchmark::State& state) {
  auto copy = LoadedCopy();
  for (auto _ : state) benchmark::DoNotOptimize(copy->VerifyIntegrity());
  SetBytes(state);
}
BENCHMARK(BM_VerifyIntegrity_Stowbin)->Unit(benchmark::kMillisecond);

void BM_Memcpy_Body(benchmark::State& state) {
  std::vector<uint8_t> copy(Body().size());
  for (auto _ : state) {
    memcpy(copy.data(), Body().data(), Body().size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_Memcpy_Body)->Unit(benchmark::kMillisecond);

}  // namespace
