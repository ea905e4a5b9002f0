// Building the listing a sharing server sends: the entries of one logical folder, or
// the list of shares, written in the binary "Lst1" form (see xfer_hierarchy.h) or as
// text lines, and saved to a new temporary file that the sending session transfers and
// then removes.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_FILESHARING_SHARE_LISTING_H
#define CORE_PEER_FILESHARING_SHARE_LISTING_H

#include <stdint.h>

#include "core/peer/filexfer/file_xfer_sharing.h"
#include "interfaces/net_buffer.h"
#include "interfaces/peer_file_sharing.h"
#include "runtime/bstr.h"
#include "runtime/file_info.h"
#include "runtime/time_value.h"

namespace ZOLT {

enum EListingFormat : int32_t { kListingFormatText = 0, kListingFormatBinary = 1 };

// One binary entry: 0x0101 time, 0x0303 size, 0x0505 character-set code, 0x0404 the
// name in the narrowest encoding that holds it, 0x0900 kind, 0x0909. E_FAIL when a
// write fails (a name too long for a TLV among them).
HRESULT WriteBinaryListingEntry(IBuffer* buffer, const QUIB::TBstr& name, uint32_t modified,
                                uint32_t size, uint32_t kind);
// One text line in UTF-8: "MM/DD/YYYY hh:mm" in local time, the size right-aligned in
// ten places, the name, CR LF. E_FAIL when a write fails.
HRESULT WriteTextListingEntry(IBuffer* buffer, const QUIB::TBstr& name,
                              const QUIB::TTime& modified, uint32_t size);

// What a folder walk calls per entry: its logical path, its local path and its
// information. Setting skipChildren keeps a folder from being entered; an answer other
// than 0 ends the walk.
class TShareEnumerator {
 public:
  virtual ~TShareEnumerator() = default;
  virtual HRESULT operator()(const QUIB::TBstr& logical, const QUIB::TBstr& physical,
                             const QUIB::TFileInfo& info, bool& skipChildren) = 0;
};

// The host's say over one listed or sent entry: 0 allows, a failure code denies.
using TShareAccessCheck = TXferAccessCheck;

// The entries of a local folder under the logical root, in search order; with
// recursive, the folders' contents follow them. Symbolic links are passed over: they
// are neither reported nor entered. 1 when the enumerator ended the walk, else 0.
HRESULT EnumShareFiles(const QUIB::TBstr& logicalRoot, const QUIB::TBstr& physicalRoot,
                       bool recursive, TShareEnumerator& enumerator);
// Each share, in name order, as (share name, its folder, the folder's information); a
// share whose folder cannot be read is passed over. With recursive each share's
// contents follow it unless the enumerator set skipChildren. 1 when the enumerator
// ended the walk, E_FAIL when the share names cannot be had, else 0.
HRESULT EnumShares(IFileSharingAgent* agent, bool recursive, TShareEnumerator& enumerator);

// Writes each entry the access check allows into a listing buffer. Folders are written
// only in the one-level form, where entries are named by their leaf (a folder directly
// under the root, a share, is kind 3); otherwise an entry is named by its whole logical
// path in transfer form. A denied entry is not entered. A write failure answers
// E_FAIL, which ends the walk.
class TInfoBlobber : public TShareEnumerator {
 public:
  TInfoBlobber(IBuffer* buffer, EListingFormat format, bool oneLevel, TShareAccessCheck* check)
      : m_buffer(buffer), m_format(format), m_oneLevel(oneLevel), m_check(check) {}

  HRESULT operator()(const QUIB::TBstr& logical, const QUIB::TBstr& physical,
                     const QUIB::TFileInfo& info, bool& skipChildren) override;
  uint32_t EntriesListed() const { return m_entriesListed; }

 private:
  IBuffer* m_buffer;
  EListingFormat m_format;
  bool m_oneLevel;
  TShareAccessCheck* m_check;
  uint32_t m_entriesListed = 0;
};

// A listing ready to send.
using SShareListing = SXferListing;

// Builds the listing of a logical folder (the empty path: the list of shares, walked
// into when not one-level) and saves it to a new temporary file. The path must map
// inside its share (E_FAIL) and, when it names a folder, be allowed by the check
// (E_ACCESSDENIED); check may be null (everything allowed). E_FAIL when the walk
// fails or the file cannot be written.
HRESULT BuildShareListing(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                          EListingFormat format, bool oneLevel, TShareAccessCheck* check,
                          SShareListing& out);

}  // namespace ZOLT

#endif  // CORE_PEER_FILESHARING_SHARE_LISTING_H
