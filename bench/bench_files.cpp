// Small reads and writes through TBufferedFile against the C library's buffered files,
// and appends to TMemStream against std::vector.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/buffered_file.h"
#include "runtime/mem_stream.h"

namespace {

// Times one pass over 1 MiB per iteration, cut into chunks of 4 to 64 bytes, so the cost per call
// dominates. The file benchmarks share one scratch file, made on first use: the write runs
// truncate or overwrite it, and the read runs refill it before their timed loop. Opening and
// closing lie inside the timed loop on both sides of each comparison. The stream appends touch no
// file and start from an empty container in each iteration.
constexpr int kFileBytes = 1 << 20;
constexpr int kBufferSize = 32768;

// A scratch file under /tmp holding kFileBytes bytes, removed at exit.
const std::string& ScratchFile() {
  // The lambda runs once, on the first call. mkstemp fills in the X's in place, so the name must
  // be a writable array. A failed or short write aborts, since the read benchmarks count on the
  // full length.
  static const std::string path = [] {
    char name[] = "/tmp/quib_bench_files_XXXXXX";
    const int fd = mkstemp(name);
    std::vector<char> bytes(kFileBytes, 'x');
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != kFileBytes) abort();
    close(fd);
    return std::string(name);
  }();
  // Constructed after path and therefore destroyed before it, so the destructor can still read the
  // name it unlinks.
  static const struct Cleanup {
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup;
  return path;
}

// Widens byte by byte without decoding, which is right only while the scratch path is plain ASCII.
std::u16string Path16() {
  const std::string& path = ScratchFile();
  return std::u16string(path.begin(), path.end());
}

void BM_BufferedFileWrite(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  const std::vector<char> data(chunk, 'a');
  const std::u16string path = Path16();
  for (auto _ : state) {
    QUIB::TBufferedFile file(kBufferSize);
    file.Open(path.c_str(), QUIB::TFile::kAccessWrite, true);
    // Writes whole chunks only; a remainder shorter than chunk is never written.
    for (int done = 0; done + chunk <= kFileBytes; done += chunk) file.Write(data.data(), chunk);
    file.Close();
  }
  // Integer division comes first, so this counts the bytes really written: a chunk of 64 gives
  // 16384 * 64 = 1048576, while one of 48 would give 21845 * 48 = 1048560.
  state.SetBytesProcessed(state.iterations() * (kFileBytes / chunk * chunk));
}

void BM_BufferedFileWrite_Baseline_Fwrite(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  const std::vector<char> data(chunk, 'a');
  for (auto _ : state) {
    FILE* file = fopen(ScratchFile().c_str(), "w+b");
    // setvbuf must come before any other operation on the stream, hence directly after fopen.
    setvbuf(file, nullptr, _IOFBF, kBufferSize);
    for (int done = 0; done + chunk <= kFileBytes; done += chunk) fwrite(data.data(), 1, chunk, file);
    fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * (kFileBytes / chunk * chunk));
}

void BM_BufferedFileRead(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> data(chunk);
  const std::u16string path = Path16();
  {
    // The write benchmarks share this file, so it is rewritten to its full length here, untimed,
    // whichever benchmarks ran before.
    std::vector<char> bytes(kFileBytes, 'x');
    FILE* file = fopen(ScratchFile().c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  }
  for (auto _ : state) {
    QUIB::TBufferedFile file(kBufferSize);
    file.Open(path.c_str(), QUIB::TFile::kAccessRead, false);
    // The first read that returns less than a full chunk ends the pass. With 64-byte chunks that
    // is 16384 full reads and one more that meets the end of the file.
    while (file.Read(data.data(), chunk) == chunk) {
    }
    benchmark::DoNotOptimize(data.data());
    file.Close();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BufferedFileRead_Baseline_Fread(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> data(chunk);
  {
    std::vector<char> bytes(kFileBytes, 'x');
    FILE* file = fopen(ScratchFile().c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  }
  for (auto _ : state) {
    FILE* file = fopen(ScratchFile().c_str(), "rb");
    setvbuf(file, nullptr, _IOFBF, kBufferSize);
    while (fread(data.data(), 1, chunk, file) == static_cast<size_t>(chunk)) {
    }
    benchmark::DoNotOptimize(data.data());
    fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_MemStreamAppend(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  const std::vector<char> data(chunk, 'm');
  for (auto _ : state) {
    // A new stream each time keeps the growth from empty, and the release of the memory, in the
    // measurement.
    QUIB::TMemStream stream;
    for (int done = 0; done + chunk <= kFileBytes; done += chunk) stream.Write(data.data(), chunk);
    benchmark::DoNotOptimize(stream.GetData());
  }
  state.SetBytesProcessed(state.iterations() * (kFileBytes / chunk * chunk));
}

void BM_MemStreamAppend_Baseline_Vector(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  const std::vector<uint8_t> data(chunk, 'm');
  for (auto _ : state) {
    // No reserve here, so the vector also pays for its reallocations as it grows.
    std::vector<uint8_t> bytes;
    for (int done = 0; done + chunk <= kFileBytes; done += chunk) {
      bytes.insert(bytes.end(), data.begin(), data.end());
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * (kFileBytes / chunk * chunk));
}

// Expands to chained calls, so it must follow the arrow of a BENCHMARK line; the chunks are 4, 8,
// 16, 32 and 64 bytes.
#define SMALL_CHUNKS RangeMultiplier(2)->Range(4, 64)

BENCHMARK(BM_BufferedFileWrite)->SMALL_CHUNKS;
BENCHMARK(BM_BufferedFileWrite_Baseline_Fwrite)->SMALL_CHUNKS;
BENCHMARK(BM_BufferedFileRead)->SMALL_CHUNKS;
BENCHMARK(BM_BufferedFileRead_Baseline_Fread)->SMALL_CHUNKS;
BENCHMARK(BM_MemStreamAppend)->SMALL_CHUNKS;
BENCHMARK(BM_MemStreamAppend_Baseline_Vector)->SMALL_CHUNKS;

}  // namespace
