// The folder tree of the listings a file-sharing requester received: per folder key (a
// logical path without trailing '/'; the empty key is the root of the share list) the
// entries listed in it, in listing order. Listings arrive in the binary "Lst1" form:
// the magic, then per entry a run of TLVs (U16 tag, U16 length, big-endian) ended by
// tag 0x0909.
//
// Threads: the owning session's thread only.
// Ownership: the tree owns its arrays and their names; names handed out are new copies.
#ifndef CORE_PEER_FILESHARING_XFER_HIERARCHY_H
#define CORE_PEER_FILESHARING_XFER_HIERARCHY_H

#include <stdint.h>

#include "core/peer/filexfer/file_xfer_sharing.h"
#include "interfaces/net_buffer.h"
#include "interfaces/peer_file_sharing.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// The tags of a binary listing entry.
enum EListingTag : uint16_t {
  kListingTagModified = 0x0101,
  kListingTagValue = 0x0202,
  kListingTagSize = 0x0303,
  kListingTagName = 0x0404,
  kListingTagCharset = 0x0505,
  kListingTagBytes7 = 0x0707,
  kListingTagBytes8 = 0x0808,
  kListingTagIgnored = 0x0850,
  kListingTagKind = 0x0900,
  kListingTagEnd = 0x0909,
};

// The magic that opens a binary listing.
inline constexpr uint8_t kListingMagic[4] = {'L', 's', 't', '1'};

// The most units (the terminators counted) that the folder keys of one tree may hold
// together; a listing whose paths need more fails where it passes the mark.
inline constexpr int64_t kMaxFolderKeyUnits = 16 * 1024 * 1024;
// The most entries (made folders counted) one tree holds; a listing that would pass it
// fails there.
inline constexpr int32_t kMaxListingEntries = 256 * 1024;

// One listed entry: its record and its name (the leaf).
struct SXferFileInfoEx : public QUIB::TQuibAllocated {
  FileXferEntryInfo info{};
  QUIB::TBstr name;
};

using TXferEntryArray = QUIB::TOwnedPtrArray<SXferFileInfoEx>;

class TXferHierarchy {
 public:
  TXferHierarchy() = default;
  TXferHierarchy(const TXferHierarchy&) = delete;
  TXferHierarchy& operator=(const TXferHierarchy&) = delete;

  // Parses a binary listing from the buffer's start; its entries belong under the
  // logical folder root. E_FAIL without the magic, for a listing above
  // kMaxListingBytes, for an entry without a name, past kMaxListingEntries, or when a
  // tag, length or value cannot be read; what was filed before the failure stays.
  HRESULT AddBinaryListingData(const QUIB::TBstr& root, IBuffer* buffer);
  // Text listings cannot fill the tree: E_NOTIMPL.
  HRESULT AddTextListingData(const QUIB::TBstr& root, IBuffer* buffer);
  // Files a copy of the entry under the folder; every missing folder of the path is
  // made first (a kind-1 entry in its parent and an empty array). E_FAIL when memory
  // fails, the new folders would pass kMaxFolderKeyUnits or the tree would pass
  // kMaxListingEntries.
  HRESULT AddEntry(const QUIB::TBstr& folder, const SXferFileInfoEx& entry);
  // Makes (or replaces) the empty array of the folder's key; E_OUTOFMEMORY.
  HRESULT CreateEntryArray(const QUIB::TBstr& folder);
  // E_UNEXPECTED for a folder never listed, E_POINTER for a null out.
  HRESULT GetNumEntries(const QUIB::TBstr& folder, int32_t* count);
  // Also E_INVALIDARG for an index outside 0..count-1. name (optional) gets a new
  // string for the caller.
  HRESULT GetEntry(const QUIB::TBstr& folder, int32_t index, char16_t** name,
                   FileXferEntryInfo* info);
  // 0 (yes) when a listed name began with U+0001: file requests then put one in front
  // of the requested name. Else 1.
  HRESULT NeedLeadingSeparator() const { return m_leadingSeparator ? S_OK : S_FALSE; }

 private:
  using TFolderMap = QUIB::TOwnedPtrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits>,
                                        const char16_t*, TXferEntryArray>;
  struct SEntryReader;

  TXferEntryArray* Find(const QUIB::TBstr& key);
  HRESULT MakeMissingFolders(const QUIB::TBstr& key);
  HRESULT Append(const QUIB::TBstr& key, const SXferFileInfoEx& entry);
  HRESULT ReadEntry(IBuffer* buffer, const QUIB::TBstr& root, SEntryReader& reader);
  HRESULT FileName(const QUIB::TBstr& root, const QUIB::TBstr& name, SEntryReader& reader);

  TFolderMap m_folders;
  int64_t m_keyUnits = 0;  // the units of all folder keys, terminators counted
  int32_t m_entries = 0;   // every entry ever filed (a replaced folder's too)
  bool m_leadingSeparator = false;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILESHARING_XFER_HIERARCHY_H
