// TFileSharingSide: what the file-sharing agent's sessions get beyond a transfer. It
// maps served paths into their shares (links refused), builds listings, collects the
// files of a served folder and keeps the tree of the listings a requester received.
//
// Threads: the owning session's thread only.
#ifndef CORE_PEER_FILESHARING_FILE_SHARING_SIDE_H
#define CORE_PEER_FILESHARING_FILE_SHARING_SIDE_H

#include "core/peer/filesharing/xfer_hierarchy.h"
#include "core/peer/filexfer/file_xfer_sharing.h"

namespace ZOLT {

class TFileSharingSide : public TFileXferSharing {
 public:
  HRESULT MapServedPath(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                        QUIB::TBstr& local) override;
  HRESULT BuildListing(IFileSharingAgent* agent, const QUIB::TBstr& logical, bool binary,
                       bool oneLevel, TXferAccessCheck& check, SXferListing& out) override;
  HRESULT ListFolderFiles(const QUIB::TBstr& logical, const QUIB::TBstr& local,
                          TXferAccessCheck& check, std::vector<QUIB::TBstr>& names,
                          uint64_t& totalSize) override;
  HRESULT AddListing(const QUIB::TBstr& root, IBuffer* listing) override;
  HRESULT GetNumEntries(const QUIB::TBstr& folder, int32_t* count) override;
  HRESULT GetEntry(const QUIB::TBstr& folder, int32_t index, char16_t** name,
                   FileXferEntryInfo* info) override;
  bool NeedLeadingSeparator() const override { return m_tree.NeedLeadingSeparator() == S_OK; }

 private:
  TXferHierarchy m_tree;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILESHARING_FILE_SHARING_SIDE_H
