// Reads through the client's stream objects: a memory stream and a file stream read
// whole in 4 KiB and 64 KiB pieces (with a listener set, so every read that fills its
// buffer posts an event, dispatched after each pass), beside memcpy over the same bytes
// and fread of the same file.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/io/qel_stream_on_file.h"
#include "client/io/qel_stream_on_memory.h"
#include "interfaces/qel_api.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"

namespace {

// Measures bytes per second by pulling the same 8 MiB out of a memory stream and a file stream.
// Each stream pass creates the stream, sets the listener, reads to the end, detaches, releases and
// drains the message queue, all inside the timed loop. The source bytes and the temporary file are
// built once and shared. The size is a multiple of both buffer sizes, which the memcpy loop
// depends on.
constexpr size_t kBytes = 8 << 20;

// A listener that only counts.
class TCountingListener
    : public ZoltTest::TStackUnknown<IQelStreamListener, &IID_IQelStreamListener> {
 public:
  HRESULT OnDataAvailable(IQelStream*) override { return ++events, S_OK; }
  HRESULT OnReadyForData(IQelStream*) override { return ++events, S_OK; }
  HRESULT OnClosed(IQelStream*, int32_t) override { return ++events, S_OK; }
  long events = 0;
};

struct SStarted {
  SStarted() { QelInitialize(); }
  ~SStarted() { QelUninitialize(); }
};

const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBytes);
    // The value wraps at 256, as in 9 * 31 = 279 stored as 23; 31 is odd, so each run of 256 bytes
    // holds every value once.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
    return b;
  }();
  return bytes;
}

// The source bytes in a file, removed when the benchmark ends.
struct SSourceFile {
  SSourceFile() : path("/tmp/bench_qel_stream_" + std::to_string(getpid())) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    fwrite(Source().data(), 1, Source().size(), file);
    fclose(file);
  }
  ~SSourceFile() { unlink(path.c_str()); }
  std::string path;
};

const std::string& SourceFile() {
  // A function-local static: the file is written on the first call and unlinked at normal process
  // exit, so the runs for both buffer sizes share it.
  static const SSourceFile file;
  return file.path;
}

void ReadAll(benchmark::State& state, QELOS::TQelStream* stream, std::vector<uint8_t>& buffer) {
  uint32_t read = 0;
  size_t total = 0;
  while (stream->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &read) == S_OK) {
    total += read;
  }
  // The call that ends the loop can still deliver a last partial piece, so its count is added too.
  // This relies on Read setting the count on that call; a value left from the call before would be
  // counted twice.
  total += read;
  if (total != kBytes) state.SkipWithError("short read");
}

void BM_MemoryStream(benchmark::State& state) {
  SStarted started;
  Source();  // made before timing
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  TCountingListener listener;
  for (auto _ : state) {
    QELOS::TQelStream* stream = nullptr;
    QELOS::TQelStreamOnMemory::Create(Source().data(), kBytes, nullptr,
                                      QELOS::TQelStreamOnMemory::kBorrowBytes, &stream);
    stream->SetAsyncListener(&listener);
    ReadAll(state, stream, buffer);
    stream->SetAsyncListener(nullptr);
    stream->Release();
    // Drained in every pass, so that events posted by the reads do not pile up from one pass to
    // the next.
    QuibDispatchMessages(-1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemoryStream)->Arg(4096)->Arg(65536);

void BM_MemoryStream_Baseline_FloorMemcpy(benchmark::State& state) {
  Source();
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // No tail handling: 8 MiB is 2048 pieces of 4 KiB or 128 of 64 KiB, while a size that does not
    // divide it would run past the source.
    for (size_t at = 0; at < kBytes; at += buffer.size()) {
      memcpy(buffer.data(), Source().data() + at, buffer.size());
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemoryStream_Baseline_FloorMemcpy)->Arg(4096)->Arg(65536);

void BM_FileStream(benchmark::State& state) {
  SStarted started;
  // Widening char by char is enough because the path is plain ASCII.
  const std::u16string path(SourceFile().begin(), SourceFile().end());
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  TCountingListener listener;
  for (auto _ : state) {
    QELOS::TQelStream* stream = nullptr;
    if (QELOS::TQelStreamOnFile::Create(path.c_str(), 17, false, -1, -1, nullptr, &stream) !=
        S_OK) {
      state.SkipWithError("open");
      break;
    }
    stream->SetAsyncListener(&listener);
    ReadAll(state, stream, buffer);
    stream->SetAsyncListener(nullptr);
    stream->Release();
    QuibDispatchMessages(-1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_FileStream)->Arg(4096)->Arg(65536);

void BM_FileStream_Baseline_Fread(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FILE* file = fopen(SourceFile().c_str(), "rb");
    // Ends on the first short read, here one of 0 bytes after 128 full pieces at 64 KiB.
    while (fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
      benchmark::DoNotOptimize(buffer.data());
    }
    fclose(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_FileStream_Baseline_Fread)->Arg(4096)->Arg(65536);

}  // namespace
