/*
 * Walks shares and folders and turns the entries found into a listing file. BuildShareListing maps
 * and checks the requested path, then runs one of the two walks with a TInfoBlobber, which checks
 * each entry again and writes it to a shared buffer; SaveListing puts that buffer on disk. The
 * walks know nothing of listings: they report through TShareEnumerator, and the file collector of
 * a served folder uses the same interface. The binary entries written here are what TXferHierarchy
 * reads back on the requesting side.
 */
#include "core/peer/filesharing/share_listing.h"

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/share_paths.h"
#include "core/peer/filesharing/xfer_hierarchy.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/file_finder.h"

namespace ZOLT {

namespace {

constexpr char16_t kLogicalSeparator = u'/';
constexpr char16_t kAllEntries[] = u"*";

// The leaf of a logical path, a trailing '/' ignored.
QUIB::TBstr LogicalLeaf(const QUIB::TBstr& logical) {
  QUIB::TBstr path = RemoveTrailingLogicalSeparator(logical);
  QUIB::TBstr leaf(path);
  SplitLogicalPath(path, nullptr, &leaf);
  return leaf;
}

// The number of components tells a share from a folder: "music" is a share, "music/live" a folder.
// A trailing '/' is dropped first, or "music/" would count as a folder.
uint32_t KindOf(const QUIB::TBstr& logical, const QUIB::TFileInfo& info) {
  if (!(info.attributes & QUIB::TFileInfo::kAttrDirectory)) return FileXferEntryKind_File;
  return RemoveTrailingLogicalSeparator(logical).Find(kLogicalSeparator) < 0
             ? FileXferEntryKind_Share
             : FileXferEntryKind_Folder;
}

}  // namespace

HRESULT WriteBinaryListingEntry(IBuffer* buffer, const QUIB::TBstr& name, uint32_t modified,
                                uint32_t size, uint32_t kind) {
  const QUIB::TBstr charset = name.GetBestEncoding();
  uint32_t code = 0;
  QuibIsoToZukEncoding(charset.GetString(), &code);
  // The order matters to the reader: it decodes the name with the character set read so far, so
  // that code must stand before the name. The end tag closes the entry, and without it the next
  // entry's fields would run into this one.
  if (FAILED(KemoPutU32Tlv(buffer, kListingTagModified, modified)) ||
      FAILED(KemoPutU32Tlv(buffer, kListingTagSize, size)) ||
      FAILED(KemoPutU16Tlv(buffer, kListingTagCharset, static_cast<uint16_t>(code))) ||
      FAILED(KemoPutEncodedStringTlv(buffer, kListingTagName, charset.GetString(),
                                     name.GetString())) ||
      FAILED(KemoPutU32Tlv(buffer, kListingTagKind, kind)) ||
      FAILED(KemoPutEmptyTlv(buffer, kListingTagEnd))) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT WriteTextListingEntry(IBuffer* buffer, const QUIB::TBstr& name,
                              const QUIB::TTime& modified, uint32_t size) {
  QUIB::TBstr line;
  if (!line.Format(u"%02d/%02d/%d %02d:%02d %10u %s\r\n", modified.GetMonth(),
                   modified.GetDay(), modified.GetYear(), modified.GetHour(),
                   modified.GetMinute(), size, name.GetString())) {
    return E_FAIL;
  }
  const int32_t length = line.GetEncodedByteLength(u"utf-8");
  const char* bytes = line.GetEncodedString(u"utf-8");
  // The line holds at least its date and CR LF, so a length of zero can only mean that the
  // conversion failed.
  if (length <= 0 ||
      FAILED(buffer->PutBlock(length, reinterpret_cast<const uint8_t*>(bytes)))) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT EnumShareFiles(const QUIB::TBstr& logicalRoot, const QUIB::TBstr& physicalRoot,
                       bool recursive, TShareEnumerator& enumerator) {
  // Both roots get their separator here, so entry paths can be made by plain cutting and joining
  // below. A logical root that comes back shorter than it went in was not copied in full.
  const QUIB::TBstr logical = AddTrailingLogicalSeparator(logicalRoot);
  QUIB::TBstr physical, pattern;
  if (logical.GetLength() < logicalRoot.GetLength() ||
      FAILED(QUIB::TFile::AddTrailingSeparator(physicalRoot.GetString(), physical)) ||
      FAILED(QUIB::TFile::AppendFileNameToSpec(physical.GetString(), kAllEntries, pattern)))
    return E_OUTOFMEMORY;
  const unsigned int flags =
      recursive ? static_cast<unsigned int>(QUIB::TFileFinder::kSearchRecursive) : 0u;
  QUIB::TFileFinder finder;
  for (bool found = finder.Find(pattern.GetString(), flags); found;) {
    QUIB::TBstr spec;
    if (FAILED(finder.GetFileSpec(spec))) return E_OUTOFMEMORY;
    bool skipChildren = false;
    if (IsSymbolicLink(spec)) {
      // A link is not reported to the enumerator, and the flag keeps the finder from entering the
      // folder it may point to.
      skipChildren = true;
    } else {
      // An entry's name is never empty: an empty one would stand for its own folder.
      const QUIB::TBstr relative = PhysicalToLogicalPath(spec.Mid(physical.GetLength()));
      // The local root is cut off and the logical one put in its place: with roots "music" and
      // "/srv/music/" (11 characters), "/srv/music/live/a.mp3" becomes "live/a.mp3" and then
      // "music/live/a.mp3".
      QUIB::TBstr entry;
      if (relative.IsEmpty() || !entry.TryAssign(logical) || !entry.TryAppend(relative))
        return E_OUTOFMEMORY;
      if (enumerator(entry, spec, finder.GetFileInfo(), skipChildren) != S_OK) return S_FALSE;
    }
    // The flags of this call decide whether the entry just reported is entered, so the enumerator
    // must have answered before the search moves on.
    found = finder.FindNext(skipChildren ? 0 : flags);
  }
  return finder.Failed() ? E_OUTOFMEMORY : S_OK;
}

HRESULT EnumShares(IFileSharingAgent* agent, bool recursive, TShareEnumerator& enumerator) {
  KVET::CComPtr<IStringList> names;
  int32_t count = 0;
  if (!agent || FAILED(agent->GetAllShareNames(&names)) || !names ||
      FAILED(names->GetCount(&count))) {
    return E_FAIL;
  }
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name, folder;
    QUIB::TFileInfo info;
    if (FAILED(names->GetString(i, name.GetBstrPtr())) ||
        FAILED(agent->MapShareSpec(name.GetString(), folder.GetBstrPtr())) ||
        !QUIB::TFile::GetInfo(folder.GetString(), info)) {
      // One missing or unreadable folder does not hide the remaining shares.
      continue;
    }
    bool skipChildren = false;
    if (enumerator(name, folder, info, skipChildren) != S_OK) return S_FALSE;
    // The share name serves as the logical root, so entries below it read "music/...", the form
    // MapShareSpec takes apart again.
    if (recursive && !skipChildren && EnumShareFiles(name, folder, true, enumerator) != S_OK) {
      return S_FALSE;
    }
  }
  return S_OK;
}

HRESULT TInfoBlobber::operator()(const QUIB::TBstr& logical, const QUIB::TBstr& physical,
                                 const QUIB::TFileInfo& info, bool& skipChildren) {
  if (m_check && FAILED(m_check->CheckAccess(logical, physical))) {
    // A denied entry leaves no trace in the listing, and the S_OK lets the walk go on with its
    // neighbours.
    skipChildren = true;
    return S_OK;
  }
  const bool folder = (info.attributes & QUIB::TFileInfo::kAttrDirectory) != 0;
  // In the whole-path form a folder gets no entry of its own, but a recursive walk still enters
  // it. The receiver makes the folders again from the paths of the files in them.
  if (folder && !m_oneLevel) return S_OK;
  const QUIB::TBstr name = m_oneLevel ? LogicalLeaf(logical) : LogicalToXferPath(logical);
  const uint32_t size = static_cast<uint32_t>(info.size);
  HRESULT hr = m_format == kListingFormatBinary
                   ? WriteBinaryListingEntry(m_buffer, name,
                                             static_cast<uint32_t>(info.modified.GetTime64()),
                                             size, KindOf(logical, info))
                   : WriteTextListingEntry(m_buffer, name, info.modified, size);
  if (FAILED(hr)) return E_FAIL;
  ++m_entriesListed;
  return S_OK;
}

namespace {

HRESULT SaveListing(IBuffer* buffer, SShareListing& out) {
  int32_t total = 0;
  QUIB::TBstr file = QUIB::TFile::CreateTempFileSpec();
  if (file.IsEmpty() || FAILED(buffer->GetTotalBytes(&total)) ||
      FAILED(KemoSaveBuffer(file.GetString(), buffer))) {
    // A failed save may leave a partly written file, and no one else knows its name yet. The
    // result is filled in only after success, when the file passes to the caller.
    if (!file.IsEmpty()) QUIB::TFile::Remove(file.GetString());
    return E_FAIL;
  }
  out.file = file;
  out.bytes = static_cast<uint32_t>(total);
  return S_OK;
}

}  // namespace

HRESULT BuildShareListing(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                          EListingFormat format, bool oneLevel, TShareAccessCheck* check,
                          SShareListing& out) {
  QUIB::TBstr local;
  if (FAILED(MapSharedPath(agent, logical, local))) return E_FAIL;
  // An empty local path is the list of shares: there is no folder to check, and the blobber checks
  // each share instead.
  if (!local.IsEmpty() && check && FAILED(check->CheckAccess(logical, local))) {
    return E_ACCESSDENIED;
  }
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(&buffer))) return E_FAIL;
  // The magic must stand ahead of the first entry; AddBinaryListingData refuses a listing that
  // does not start with it. The text form has no such mark.
  if (format == kListingFormatBinary &&
      FAILED(buffer->PutBlock(sizeof kListingMagic, kListingMagic))) {
    return E_FAIL;
  }
  // The blobber keeps plain pointers to the buffer and the check, so both have to last until the
  // walk is over.
  TInfoBlobber blobber(buffer, format, oneLevel, check);
  const HRESULT walked = local.IsEmpty() ? EnumShares(agent, !oneLevel, blobber)
                                         : EnumShareFiles(logical, local, false, blobber);
  if (FAILED(walked) || FAILED(SaveListing(buffer, out))) return E_FAIL;
  out.entriesListed = blobber.EntriesListed();
  return S_OK;
}

}  // namespace ZOLT
