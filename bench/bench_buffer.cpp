// Byte buffer and TLV block: typed big-endian writes and reads over a 1 KiB payload,
// loading a 64-TLV payload and looking every tag up, appending 1 MiB byte by byte,
// and the cost of a sub-buffer of a small and of a large buffer (which should not
// depend on the size). Baselines: hand-written big-endian code over std::vector and
// memcpy of the same bytes, and a linear scan over the raw TLV bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"

namespace {

// 256 values of 4 bytes are 1024 bytes; the byte counts reported below use the same product.
constexpr int kWords = 256;  // 1 KiB of U32s
constexpr int kTlvs = 64;

// Starts the component runtime once for the whole run.
struct TRuntime {
  TRuntime() {
    // Supplies a HOME only when the environment has none, and does so before DwemInitialize so
    // that the variable is present during startup.
    if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
    if (FAILED(DwemInitialize(nullptr))) abort();
  }
};

// The function-local static is built on the first call, so the runtime is up before the first
// buffer is created and later calls skip that step. A failed creation aborts, which is why callers
// use the returned pointer without a check.
KVET::CComPtr<IBuffer> NewBuffer() {
  static TRuntime runtime;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)))) {
    abort();
  }
  return buffer;
}

void BM_U32_Write(benchmark::State& state) {
  auto buffer = NewBuffer();
  for (auto _ : state) {
    // Rewinding makes every pass write the same 1 KiB; without it the buffer would grow with the
    // iteration count.
    buffer->SetPosition(0);
    // The unsigned product wraps modulo 2^32 and so varies all four bytes: i = 1 gives 2654435761
    // and i = 2 gives 1013904226.
    for (uint32_t i = 0; i < kWords; ++i) buffer->PutU32(i * 2654435761u);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_U32_Write);

void BM_U32_Write_Baseline_Vector(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  // Room is reserved once and clear() keeps the capacity, so no allocation happens inside the
  // timed loop.
  bytes.reserve(kWords * 4);
  for (auto _ : state) {
    bytes.clear();
    for (uint32_t i = 0; i < kWords; ++i) {
      uint32_t v = i * 2654435761u;
      // Most significant byte first: 0x9E3779B1, the value for i = 1, is stored as 9E 37 79 B1.
      bytes.push_back(static_cast<uint8_t>(v >> 24));
      bytes.push_back(static_cast<uint8_t>(v >> 16));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v));
    }
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_U32_Write_Baseline_Vector);

// A lower bound for both directions: it moves the same 1024 bytes with no byte order work and no
// call per value.
void BM_U32_Baseline_FloorMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kWords * 4, 0x5A), to(kWords * 4);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_U32_Baseline_FloorMemcpy);

void BM_U32_Read(benchmark::State& state) {
  auto buffer = NewBuffer();
  for (uint32_t i = 0; i < kWords; ++i) buffer->PutU32(i);
  for (auto _ : state) {
    // The writes above, and each earlier pass, leave the position at the end, so reading has to
    // start over from 0.
    buffer->SetPosition(0);
    uint32_t sum = 0, v = 0;
    for (int i = 0; i < kWords; ++i) {
      buffer->GetU32(&v);
      // Adding every value into the sum that is kept makes each read count; here the total is 0 +
      // 1 + ... + 255 = 32640.
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_U32_Read);

void BM_U32_Read_Baseline_Vector(benchmark::State& state) {
  std::vector<uint8_t> bytes(kWords * 4);
  // The cast keeps the low byte, so the pattern repeats every 256 bytes and the first word reads
  // as 0x00010203.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      // The casts to uint32_t matter for the top byte: shifted as a plain int, a value of 0x80 or
      // more would reach the sign bit.
      sum += static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
             static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_U32_Read_Baseline_Vector);

// 64 TLVs with tags 1..64 and 4-byte values.
KVET::CComPtr<IBuffer> TlvPayload() {
  auto buffer = NewBuffer();
  for (uint16_t tag = 1; tag <= kTlvs; ++tag) {
    // Each record is tag, length, value, 8 bytes in all: tag 3 becomes 00 03 00 04 00 00 00 15,
    // since 3 * 7 is 21. The whole payload is 512 bytes.
    buffer->PutU16(tag);
    buffer->PutU16(4);
    buffer->PutU32(tag * 7u);
  }
  return buffer;
}

void BM_TlvLoadAndLookUp(benchmark::State& state) {
  auto payload = TlvPayload();
  for (auto _ : state) {
    // Building the payload left the position at its end, so it is rewound before each load.
    payload->SetPosition(0);
    // The block lives for one pass, so its creation and release are timed along with the 64
    // lookups.
    KVET::CComPtr<ITlvBlock> block;
    payload->GetTlvBlock(&block);
    uint32_t sum = 0, v = 0;
    for (int32_t tag = 1; tag <= kTlvs; ++tag) {
      block->GetValueAsUnsignedInteger(tag, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_TlvLoadAndLookUp);

void BM_TlvLoadAndLookUp_Baseline_LinearScan(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  for (uint16_t tag = 1; tag <= kTlvs; ++tag) {
    uint32_t v = tag * 7u;
    // Tags stop at 64 and the length is 4, so the high byte of both fields can be a constant 0.
    const uint8_t tlv[8] = {0, static_cast<uint8_t>(tag), 0, 4, static_cast<uint8_t>(v >> 24),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
    bytes.insert(bytes.end(), tlv, tlv + 8);
  }
  for (auto _ : state) {
    uint32_t sum = 0;
    // Every lookup restarts at the first record, so finding tag k reads k headers: 1 + 2 + ... +
    // 64 = 2080 headers per pass.
    for (int32_t want = 1; want <= kTlvs; ++want) {
      // The condition only guarantees a whole 4-byte header; the value needs its own bounds test,
      // at + 8, before it is read.
      for (size_t at = 0; at + 4 <= bytes.size();) {
        int32_t tag = bytes[at] << 8 | bytes[at + 1];
        size_t length = static_cast<size_t>(bytes[at + 2] << 8 | bytes[at + 3]);
        if (tag == want && length == 4 && at + 8 <= bytes.size()) {
          sum += static_cast<uint32_t>(bytes[at + 4]) << 24 | static_cast<uint32_t>(bytes[at + 5]) << 16 |
                 static_cast<uint32_t>(bytes[at + 6]) << 8 | bytes[at + 7];
          break;
        }
        // Steps over the header and the value, so with 4-byte values the offsets run 0, 8, 16 and
        // so on.
        at += 4 + length;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_TlvLoadAndLookUp_Baseline_LinearScan);

void BM_Append1MiBBytewise(benchmark::State& state) {
  for (auto _ : state) {
    // A new buffer each time makes the growth from empty part of the measurement; the one creation
    // is spread over 1,048,576 appends.
    auto buffer = NewBuffer();
    for (int i = 0; i < (1 << 20); ++i) buffer->PutU08(static_cast<uint8_t>(i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Append1MiBBytewise)->Unit(benchmark::kMillisecond);

void BM_Append1MiBBytewise_Baseline_Vector(benchmark::State& state) {
  for (auto _ : state) {
    // No reserve here, unlike the word-writing baseline, so the vector's reallocations are timed
    // too.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < (1 << 20); ++i) bytes.push_back(static_cast<uint8_t>(i));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Append1MiBBytewise_Baseline_Vector)->Unit(benchmark::kMillisecond);

// A sub-buffer shares storage: its cost must not grow with the buffer.
void BM_SubBuffer(benchmark::State& state) {
  auto buffer = NewBuffer();
  // The buffer gets its size once, before the loop, so that work stays out of the timing.
  buffer->SetTotalBytes(static_cast<int32_t>(state.range(0)), 0);
  for (auto _ : state) {
    // The request below is for the full length, so it has to begin at position 0 each time.
    buffer->SetPosition(0);
    KVET::CComPtr<IBuffer> view;
    buffer->GetBuffer(static_cast<int32_t>(state.range(0)), &view);
    benchmark::DoNotOptimize(view.Get());
  }
}
// 1 KiB and 1 MiB; the two times should come out about equal if the cost is independent of the
// size.
BENCHMARK(BM_SubBuffer)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
