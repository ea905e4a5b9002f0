// TBstr copy, append and format against std::u16string (and snprintf for formatting).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace {

// Sixteen units, three of them capitals and two of them spaces; BM_CompareNormal sets it against a
// spelling without either.
const char16_t kName[] = u"Some Screen Name";

void BM_BstrCopy(benchmark::State& state) {
  // The temporary std::u16string lives until the end of this declaration, so c_str() stays valid
  // while the constructor reads it.
  QUIB::TBstr source(std::u16string(size_t(state.range(0)), u'x').c_str());
  for (auto _ : state) {
    // The copy dies at the end of each pass, so the timing covers its release as well as its
    // construction.
    QUIB::TBstr copy(source);
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_BstrCopy)->Arg(16)->Arg(256)->Arg(4096);

void BM_BstrCopy_Baseline_U16String(benchmark::State& state) {
  std::u16string source(size_t(state.range(0)), u'x');
  for (auto _ : state) {
    std::u16string copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_BstrCopy_Baseline_U16String)->Arg(16)->Arg(256)->Arg(4096);

// One unit at a time: exact-size blocks make this quadratic by design.
void BM_BstrAppendUnits(benchmark::State& state) {
  for (auto _ : state) {
    QUIB::TBstr s;
    for (int64_t i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(s.TryAppend(u'a'));
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_BstrAppendUnits)->Arg(16)->Arg(256)->Arg(1024);

void BM_BstrAppendUnits_Baseline_U16String(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    for (int64_t i = 0; i < state.range(0); ++i) s.push_back(u'a');
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_BstrAppendUnits_Baseline_U16String)->Arg(16)->Arg(256)->Arg(1024);

void BM_BstrAppendWords(benchmark::State& state) {
  for (auto _ : state) {
    QUIB::TBstr s;
    // Eight appends of 16 units each end at 128 units, growing from an empty string in every pass.
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(s.TryAppend(kName));
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_BstrAppendWords);

void BM_BstrAppendWords_Baseline_U16String(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    for (int i = 0; i < 8; ++i) s.append(kName);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_BstrAppendWords_Baseline_U16String);

// A short record as the protocol code formats them.
void BM_BstrFormat(benchmark::State& state) {
  // Declared outside the loop, so from the second pass on Format replaces a string that already
  // holds the previous result.
  QUIB::TBstr s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Format(u"%s:%d (%08X)", kName, 5190, 0xBEEFu));
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_BstrFormat);

void BM_BstrFormat_Baseline_Snprintf(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[128];
    // The text is "Some Screen Name:5190 (0000BEEF)", so n is 32, well inside the 128 bytes; n
    // leaves out the terminator.
    int n = snprintf(buffer, sizeof buffer, "%s:%d (%08X)", "Some Screen Name", 5190, 0xBEEFu);
    // Widens each char to a 16-bit unit, so the baseline also pays for producing a UTF-16 string.
    std::u16string s(buffer, buffer + n);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_BstrFormat_Baseline_Snprintf);

void BM_CompareNormal(benchmark::State& state) {
  // The two spellings differ only in case and spaces.
  for (auto _ : state) benchmark::DoNotOptimize(QuibCompareNormal(kName, u"somescreenname"));
}
BENCHMARK(BM_CompareNormal);

void BM_HashNormal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QuibHashNormal(kName));
}
BENCHMARK(BM_HashNormal);

}  // namespace
