/*
 * Connects a transfer session to the sharing code: path mapping and listings go to the share
 * functions, and received listings go into a tree that the entry queries then read. Collecting a
 * folder's files is the one job done here, by a collector that the recursive folder walk calls for
 * each entry. AddListing has to come before GetNumEntries or GetEntry can answer for a folder.
 */
#include "core/peer/filesharing/file_sharing_side.h"

#include "core/peer/filesharing/share_listing.h"
#include "core/peer/filesharing/share_paths.h"
#include "runtime/file_info.h"

namespace ZOLT {

namespace {

// Collects the files of a served folder that the access check allows.
class TFileCollector : public TShareEnumerator {
 public:
  TFileCollector(TXferAccessCheck& check, std::vector<QUIB::TBstr>& names, uint64_t& total)
      : m_check(check), m_names(names), m_total(total) {}

  HRESULT operator()(const QUIB::TBstr& logical, const QUIB::TBstr& physical,
                     const QUIB::TFileInfo& info, bool& skipChildren) override {
    if (FAILED(m_check.CheckAccess(logical, physical))) {
      // Refusing a folder also keeps the walk out of it, so its files are not even offered to the
      // check. The answer is still S_OK, since another code would end the whole walk.
      skipChildren = true;
      return S_OK;
    }
    // Folders and special files are not sent themselves. With skipChildren left unset, the walk
    // still goes into an allowed folder.
    if ((info.attributes & (QUIB::TFileInfo::kAttrDirectory | QUIB::TFileInfo::kAttrSpecial)) !=
        0)
      return S_OK;
    m_names.push_back(logical);
    m_total += static_cast<uint64_t>(info.size);
    return S_OK;
  }

 private:
  // These refer to the caller's objects, so the collector must not outlive the call that made it.
  TXferAccessCheck& m_check;
  std::vector<QUIB::TBstr>& m_names;
  uint64_t& m_total;
};

}  // namespace

HRESULT TFileSharingSide::MapServedPath(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                                        QUIB::TBstr& local) {
  return MapSharedPath(agent, logical, local);
}

HRESULT TFileSharingSide::BuildListing(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                                       bool binary, bool oneLevel, TXferAccessCheck& check,
                                       SXferListing& out) {
  return BuildShareListing(agent, logical, binary ? kListingFormatBinary : kListingFormatText,
                           oneLevel, &check, out);
}

HRESULT TFileSharingSide::ListFolderFiles(const QUIB::TBstr& logical, const QUIB::TBstr& local,
                                          TXferAccessCheck& check,
                                          std::vector<QUIB::TBstr>& names, uint64_t& totalSize) {
  // The collector appends and adds up, so both results have to start empty.
  names.clear();
  totalSize = 0;
  TFileCollector collector(check, names, totalSize);
  // Compared with S_OK because a walk ended early answers S_FALSE, which SUCCEEDED would let
  // through. After a failure the results may hold part of the folder.
  return EnumShareFiles(logical, local, true, collector) == S_OK ? S_OK : E_FAIL;
}

HRESULT TFileSharingSide::AddListing(const QUIB::TBstr& root, IBuffer* listing) {
  return m_tree.AddBinaryListingData(root, listing);
}

HRESULT TFileSharingSide::GetNumEntries(const QUIB::TBstr& folder, int32_t* count) {
  return m_tree.GetNumEntries(folder, count);
}

HRESULT TFileSharingSide::GetEntry(const QUIB::TBstr& folder, int32_t index, char16_t** name,
                                   FileXferEntryInfo* info) {
  return m_tree.GetEntry(folder, index, name, info);
}

}  // namespace ZOLT
