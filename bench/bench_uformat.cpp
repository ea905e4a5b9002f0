// 16-bit formatting against the C library's narrow formatter.
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stdio.h>

#include "runtime/ucs.h"

namespace {

// Takes its arguments variadically and passes them on as a va_list, the form vsnuprintf accepts.
// Narrow has the same shape, so both sides of each benchmark pair carry the same wrapper.
int Wide(char16_t* buffer, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = QUIB::vsnuprintf(buffer, size, format, args);
  va_end(args);
  return count;
}

int Narrow(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = vsnprintf(buffer, size, format, args);
  va_end(args);
  return count;
}

void BM_UFormatDecimal(benchmark::State& state) {
  char16_t buffer[64];
  int value = 123456789;
  for (auto _ : state) {
    // The mask keeps the second number between 0 and 4095, so %5d has padding to do on each pass.
    // The first pass gives 123456789 & 0xFFF = 3349, padded to " 3349".
    benchmark::DoNotOptimize(Wide(buffer, 64, u"id=%d seq=%5d", value, value & 0xFFF));
    ++value;
  }
}

void BM_UFormatDecimal_Baseline_Snprintf(benchmark::State& state) {
  char buffer[64];
  int value = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Narrow(buffer, 64, "id=%d seq=%5d", value, value & 0xFFF));
    ++value;
  }
}

void BM_UFormatHex(benchmark::State& state) {
  char16_t buffer[64];
  unsigned value = 0xDEADBEEF;
  for (auto _ : state) {
    // %08X prints the whole value and %04x its low 16 bits, so the first pass formats
    // "{DEADBEEF-beef}". The value is unsigned, so the increment may wrap.
    benchmark::DoNotOptimize(Wide(buffer, 64, u"{%08X-%04x}", value, value & 0xFFFF));
    ++value;
  }
}

void BM_UFormatHex_Baseline_Snprintf(benchmark::State& state) {
  char buffer[64];
  unsigned value = 0xDEADBEEF;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Narrow(buffer, 64, "{%08X-%04x}", value, value & 0xFFFF));
    ++value;
  }
}

void BM_UFormatString(benchmark::State& state) {
  char16_t buffer[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Wide(buffer, 128, u"%s <%-12s> %.4s", u"screen name", u"buddy", u"group one"));
  }
}

void BM_UFormatString_Baseline_Snprintf(benchmark::State& state) {
  char buffer[128];
  for (auto _ : state) {
    // By printf rules the three conversions copy, pad and cut: "screen name" goes in whole,
    // "buddy" gets seven spaces on its right to reach 12, and "group one" stops after four
    // characters as "grou".
    benchmark::DoNotOptimize(
        Narrow(buffer, 128, "%s <%-12s> %.4s", "screen name", "buddy", "group one"));
  }
}

void BM_UFormatFloat(benchmark::State& state) {
  char16_t buffer[64];
  double value = 3.14159;
  for (auto _ : state) {
    // The first pass has 3.14159 and 3141.59 to print, so "%.2f" rounds to 3.14 and "%f" writes
    // six decimals, 3141.590000. The step of 0.001 changes the digits between passes.
    benchmark::DoNotOptimize(Wide(buffer, 64, u"%.2f %f", value, value * 1000));
    value += 0.001;
  }
}

void BM_UFormatFloat_Baseline_Snprintf(benchmark::State& state) {
  char buffer[64];
  double value = 3.14159;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Narrow(buffer, 64, "%.2f %f", value, value * 1000));
    value += 0.001;
  }
}

}  // namespace

BENCHMARK(BM_UFormatDecimal);
BENCHMARK(BM_UFormatDecimal_Baseline_Snprintf);
BENCHMARK(BM_UFormatHex);
BENCHMARK(BM_UFormatHex_Baseline_Snprintf);
BENCHMARK(BM_UFormatString);
BENCHMARK(BM_UFormatString_Baseline_Snprintf);
BENCHMARK(BM_UFormatFloat);
BENCHMARK(BM_UFormatFloat_Baseline_Snprintf);
