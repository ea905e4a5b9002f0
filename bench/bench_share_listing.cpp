// Share listings of 10,000 files (100 folders of 100, named by whole path as in a
// listing of a share's tree): writing the binary listing, and parsing it into the
// requester's folder tree, beside inserting the same folder and file names into a
// standard hash map of folders.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/share_listing.h"
#include "core/peer/filesharing/xfer_hierarchy.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

struct SName {
  std::u16string folder;
  std::u16string leaf;
};

const std::vector<SName>& Names() {
  static const std::vector<SName> names = [] {
    std::vector<SName> out;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "share/folder" + std::to_string(f);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string leaf = "file" + std::to_string(i) + ".txt";
        out.push_back({std::u16string(folder.begin(), folder.end()),
                       std::u16string(leaf.begin(), leaf.end())});
      }
    }
    return out;
  }();
  return names;
}

// The transfer form of the whole path: 0x01 between components.
QUIB::TBstr XferName(const SName& name) {
  std::u16string path = name.folder + u"/" + name.leaf;
  for (char16_t& unit : path) {
    if (unit == u'/') unit = 0x0001;
  }
  return QUIB::TBstr(path.c_str());
}

KVET::CComPtr<IBuffer> WriteListing() {
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(&buffer))) return buffer;
  buffer->PutBlock(sizeof ZOLT::kListingMagic, ZOLT::kListingMagic);
  for (const SName& name : Names()) {
    ZOLT::WriteBinaryListingEntry(buffer, XferName(name), 1700000000u, 4096, 0);
  }
  return buffer;
}

void BM_ShareListing_Write(benchmark::State& state) {
  ZoltBench::TRuntime runtime;
  for (auto _ : state) benchmark::DoNotOptimize(WriteListing().Get());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
BENCHMARK(BM_ShareListing_Write)->Unit(benchmark::kMillisecond);

void BM_ShareListing_Parse(benchmark::State& state) {
  ZoltBench::TRuntime runtime;
  KVET::CComPtr<IBuffer> listing = WriteListing();
  for (auto _ : state) {
    ZOLT::TXferHierarchy tree;
    if (tree.AddBinaryListingData(u"", listing) != S_OK) state.SkipWithError("parse failed");
    int32_t count = 0;
    tree.GetNumEntries(u"share/folder99", &count);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
BENCHMARK(BM_ShareListing_Parse)->Unit(benchmark::kMillisecond);

// Baseline: the same keys into a standard map of folders to their names.
void BM_ShareListing_Baseline_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::u16string, std::vector<std::u16string>> folders;
    for (const SName& name : Names()) folders[name.folder].push_back(name.leaf);
    benchmark::DoNotOptimize(folders.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
BENCHMARK(BM_ShareListing_Baseline_MapInsert)->Unit(benchmark::kMillisecond);

}  // namespace
