// Reading a 16 MB deflated entry through TZipStream over a TMemStream, against minizip
// reading the same archive from a file with its own file functions.
#include <benchmark/benchmark.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/mem_stream.h"
#include "runtime/zip_archive.h"

namespace {

constexpr size_t kEntrySize = 16 << 20;
constexpr char kEntryName[] = "payload.txt";

// A 16 MB text entry written once to a temporary archive; its bytes kept for memory.
struct Fixture {
  // The archive on disk, opened by the minizip baseline on each pass and deleted by the
  // destructor.
  std::string path;
  // The same archive's bytes, which the memory stream reads.
  std::string image;

  Fixture() {
    char name[] = "/tmp/bench_zip_XXXXXX";
    // mkstemp overwrites the X's in place, so name must be a writable array and path is copied
    // from it only afterwards. The descriptor is closed because zipOpen opens the file by its
    // path.
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    std::string data;
    data.reserve(kEntrySize);
    unsigned seed = 7;
    static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
    while (data.size() < kEntrySize) {
      // A linear congruential step with a fixed seed, so the text is the same on each run.
      // Unsigned arithmetic wraps by definition, and the word is picked from the upper bits
      // because the low bits of such a generator repeat quickly.
      seed = seed * 1103515245u + 12345u;
      data += words[(seed >> 16) % 5];
    }
    // The last word can run up to seven bytes past the target ("epsilon " has eight), so the text
    // is cut to exactly kEntrySize, the figure the throughput is computed from.
    data.resize(kEntrySize);
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info = {};
    zipOpenNewFileInZip(zip, kEntryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                        Z_DEFAULT_COMPRESSION);
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
    // Closing writes the archive's central directory, so it must come before the file is read back
    // into image.
    zipClose(zip, nullptr);
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Fixture() { unlink(path.c_str()); }
};

const Fixture& Archive() {
  // Built on the first call, which both benchmarks make before their timed loop, then shared by
  // them until the program exits.
  static Fixture fixture;
  return fixture;
}

void BM_ZipStreamOverMemory(benchmark::State& state) {
  const Fixture& fixture = Archive();
  static char buffer[64 << 10];
  for (auto _ : state) {
    QUIB::TMemStream memory(fixture.image.data(), static_cast<int>(fixture.image.size()));
    QUIB::TZipArchive archive(memory);
    QUIB::TStream* stream = archive.ExtractAt(archive.Find(u"payload.txt"));
    if (!stream) {
      state.SkipWithError("entry not opened");
      break;
    }
    long long total = 0;
    // Zero or a negative count ends the loop. With a 64 KB buffer, 16 MB takes at least 256 reads.
    for (int n; (n = stream->Read(buffer, sizeof buffer)) > 0;) total += n;
    stream->Close();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntrySize));
}
BENCHMARK(BM_ZipStreamOverMemory)->Unit(benchmark::kMillisecond);

void BM_ZipStreamOverMemory_Baseline_Minizip(benchmark::State& state) {
  const Fixture& fixture = Archive();
  static char buffer[64 << 10];
  for (auto _ : state) {
    unzFile zip = unzOpen64(fixture.path.c_str());
    // The 1 asks for a case-sensitive name match. Opening and locating the entry are timed here,
    // as they are in the memory benchmark.
    if (!zip || unzLocateFile(zip, kEntryName, 1) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK) {
      state.SkipWithError("entry not opened");
      break;
    }
    long long total = 0;
    for (int n; (n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0;) total += n;
    unzCloseCurrentFile(zip);
    unzClose(zip);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntrySize));
}
BENCHMARK(BM_ZipStreamOverMemory_Baseline_Minizip)->Unit(benchmark::kMillisecond);

}  // namespace
