// The stored-list copy on a generated 5,000-item list (200 groups of 25 buddies plus
// 500 root items and the privacy, preference and group-order items): Load, Dump and
// VerifyIntegrity of the whole list; and the stored-list manager on the same list
// arriving as a reply in 10 parts (merged, loaded and written to the cache file) and
// starting from that cache (read, built and confirmed by a not-modified reply); each
// beside memcpy of the same body bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "tests/support/fake_stowbin_service.h"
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

void BM_Stowbin_Load(benchmark::State& state) {
  auto body = BodyBuffer();
  for (auto _ : state) {
    CComPtr<IStowbin> copy;
    DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&copy));
    body->SetPosition(0);
    benchmark::DoNotOptimize(copy->Load(body));
  }
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_Load)->Unit(benchmark::kMillisecond);

void BM_Stowbin_Dump(benchmark::State& state) {
  auto copy = LoadedCopy();
  for (auto _ : state) {
    CComPtr<IBuffer> out;
    DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&out));
    benchmark::DoNotOptimize(copy->Dump(out));
  }
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_Dump)->Unit(benchmark::kMillisecond);

void BM_Stowbin_VerifyIntegrity(benchmark::State& state) {
  auto copy = LoadedCopy();
  for (auto _ : state) benchmark::DoNotOptimize(copy->VerifyIntegrity());
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_VerifyIntegrity)->Unit(benchmark::kMillisecond);

// A manager on a scripted service and session, with its cache file in a private folder.
class TManagerBench {
 public:
  TManagerBench() {
    Body();  // starts the runtime
    char folder[] = "/tmp/bench_stowbin_XXXXXX";
    if (!mkdtemp(folder)) abort();
    m_folder = folder;
    m_path = m_folder + "/list.cache";
    if (FAILED(DwemCreateSimpleInstance(CLSID_StowbinManager, IID_IStowbinManagerInternal,
                                        reinterpret_cast<void**>(&m_manager))) ||
        m_manager->Init(&m_session, &m_service) != S_OK) {
      abort();
    }
    const std::u16string path(m_path.begin(), m_path.end());
    if (m_manager->InitStowbin(nullptr, path.c_str()) != S_OK) abort();
    for (const std::vector<uint8_t>& part :
         ZoltTest::SplitBody(ZoltTest::GenerateBody(200, 25, 500), 10)) {
      CComPtr<IBuffer> buffer;
      if (FAILED(CreateBuffer(static_cast<int32_t>(part.size()), part.data(), &buffer))) abort();
      m_parts.push_back(buffer);
    }
  }
  ~TManagerBench() {
    m_manager.Release();
    m_service.sent.clear();
    remove(m_path.c_str());
    rmdir(m_folder.c_str());
  }
  void RemoveCache() { remove(m_path.c_str()); }
  // Start-up: the rights query and the list query, whose context the replies answer.
  IUnknown* Start() {
    m_service.sent.clear();
    if (m_service.owner->OnStartup(&m_service, false) != S_FALSE) abort();
    return m_service.sent.back().context;
  }
  void DeliverParts(IUnknown* query) {
    for (size_t i = 0; i < m_parts.size(); ++i) {
      m_parts[i]->SetPosition(0);
      m_service.owner->OnKemoArrival(&m_service, 0x06, m_parts[i], 1, query,
                                     i + 1 < m_parts.size());
    }
  }
  void DeliverNotModified(IUnknown* query) {
    m_service.Deliver(0x0F, {0, 0, 0, 7}, query);
  }
  // Whether the manager holds a copy of the whole list.
  bool Loaded() {
    CComPtr<IStowbin> copy;
    int32_t items = 0;
    return m_manager->GetStowbin(&copy) == S_OK && copy->GetTotalNumItems(&items) == S_OK &&
           items == 3 + 500 + 200 * 26;
  }

 private:
  ZoltTest::TFakeStowbinService m_service;
  ZoltTest::TFakeStowbinSession m_session;
  CComPtr<IStowbinManagerInternal> m_manager;
  std::vector<CComPtr<IBuffer>> m_parts;
  std::string m_folder;
  std::string m_path;
};

void BM_Stowbin_ManagerReplyInTenParts(benchmark::State& state) {
  TManagerBench bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.RemoveCache();
    IUnknown* query = bench.Start();
    state.ResumeTiming();
    bench.DeliverParts(query);
  }
  if (!bench.Loaded()) state.SkipWithError("the merged reply did not load");
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_ManagerReplyInTenParts)->Unit(benchmark::kMillisecond);

void BM_Stowbin_ManagerStartupFromCache(benchmark::State& state) {
  TManagerBench bench;
  bench.DeliverParts(bench.Start());  // writes the cache
  for (auto _ : state) bench.DeliverNotModified(bench.Start());
  if (!bench.Loaded()) state.SkipWithError("the cached copy was not used");
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_ManagerStartupFromCache)->Unit(benchmark::kMillisecond);

void BM_Stowbin_Baseline_FloorMemcpyBody(benchmark::State& state) {
  std::vector<uint8_t> copy(Body().size());
  for (auto _ : state) {
    memcpy(copy.data(), Body().data(), Body().size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_Stowbin_Baseline_FloorMemcpyBody)->Unit(benchmark::kMillisecond);

}  // namespace
