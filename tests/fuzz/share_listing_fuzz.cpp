// libFuzzer target: a peer's share listing. The first input byte picks the folder the
// listing was asked for; the rest is the listing, parsed into a fresh tree, whose every
// folder met on the way is then read back entry by entry. Any read outside a buffer,
// leak or crash is a finding, and so is an entry count that does not match what the
// entries give.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/xfer_hierarchy.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/alloc_string.h"

namespace {

const char16_t* const kRoots[] = {u"", u"music/", u"a/b", u"/"};

// Reads every entry of the folder, then the folders it lists, to a bounded depth.
void ReadFolder(ZOLT::TXferHierarchy& tree, const QUIB::TBstr& folder, int depth) {
  int32_t count = 0;
  if (tree.GetNumEntries(folder, &count) != S_OK) return;
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name;
    FileXferEntryInfo info{};
    if (tree.GetEntry(folder, i, name.GetBstrPtr(), &info) != S_OK) abort();
    if (info.reserved != 0) abort();
    if (depth > 0 && info.kind != FileXferEntryKind_File) {
      QUIB::TBstr child(folder);
      if (!child.IsEmpty() && !child.TryAppend(u'/')) return;
      ReadFolder(tree, child.Append(name), depth - 1);
    }
  }
  FileXferEntryInfo info{};
  if (tree.GetEntry(folder, count, nullptr, &info) != E_INVALIDARG) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x40000) return 0;
  const QUIB::TBstr root(kRoots[data[0] % (sizeof kRoots / sizeof kRoots[0])]);
  KVET::CComPtr<IBuffer> listing;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size - 1), data + 1, &listing))) abort();
  ZOLT::TXferHierarchy tree;
  tree.AddBinaryListingData(root, listing);
  ReadFolder(tree, ZOLT::RemoveTrailingLogicalSeparator(root), 8);
  tree.NeedLeadingSeparator();
  return 0;
}
