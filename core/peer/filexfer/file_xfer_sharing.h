// What a file-sharing session needs beyond a transfer: the mapping of served paths
// into their shares, the building of listings and the tree of the listings received.
// The file-sharing side supplies it (TFileXferSession::CreateSharing takes one over);
// a plain transfer session has none.
//
// Threads: the owning session's thread only.
#ifndef CORE_PEER_FILEXFER_FILE_XFER_SHARING_H
#define CORE_PEER_FILEXFER_FILE_XFER_SHARING_H

#include <stdint.h>

#include <vector>

#include "interfaces/net_buffer.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/bstr.h"
#include "runtime/memory.h"

namespace ZOLT {

// The largest listing a requester takes; a bigger one is refused before any of it is
// stored or parsed.
inline constexpr int32_t kMaxListingBytes = 64 * 1024 * 1024;

// The host's say over one listed or sent entry: 0 allows, a failure code denies.
class TXferAccessCheck {
 public:
  virtual ~TXferAccessCheck() = default;
  virtual HRESULT CheckAccess(const QUIB::TBstr& logical, const QUIB::TBstr& local) = 0;
};

// A listing ready to send: the temporary file that holds it (the sender removes it),
// how many entries it lists and its size in bytes.
struct SXferListing {
  QUIB::TBstr file;
  uint32_t entriesListed = 0;
  uint32_t bytes = 0;
};

class TFileXferSharing : public QUIB::TQuibAllocated {
 public:
  virtual ~TFileXferSharing() = default;

  // The local path of a served logical path, kept only when it lies inside its share
  // and no step below the share's folder is a symbolic link; E_FAIL otherwise.
  virtual HRESULT MapServedPath(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                                QUIB::TBstr& local) = 0;
  // The listing of a logical folder (the empty path: the shares). E_FAIL when the path
  // does not map or the listing cannot be built; E_ACCESSDENIED when the check denies.
  virtual HRESULT BuildListing(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                               bool binary, bool oneLevel, TXferAccessCheck& check,
                               SXferListing& out) = 0;
  // The logical names of the files under a served folder that the check allows (a
  // denied folder is not entered; links are passed over), and their total size.
  virtual HRESULT ListFolderFiles(const QUIB::TBstr& logical, const QUIB::TBstr& local,
                                  TXferAccessCheck& check, std::vector<QUIB::TBstr>& names,
                                  uint64_t& totalSize) = 0;

  // Files a received binary listing under the logical folder root.
  virtual HRESULT AddListing(const QUIB::TBstr& root, IBuffer* listing) = 0;
  virtual HRESULT GetNumEntries(const QUIB::TBstr& folder, int32_t* count) = 0;
  virtual HRESULT GetEntry(const QUIB::TBstr& folder, int32_t index, char16_t** name,
                           FileXferEntryInfo* info) = 0;
  // True when the server's listed names began with U+0001.
  virtual bool NeedLeadingSeparator() const = 0;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_FILE_XFER_SHARING_H
