/*
 * Reads received binary listings into a tree and answers queries by folder and index. The tree is
 * a flat map from folder path to an array of entries; a subfolder is an entry in its parent's
 * array and also a key of its own. AddBinaryListingData reads one entry at a time through
 * ReadEntry, and AddEntry files it, making missing folders first. Limits on listing bytes, entries
 * and key length bound what a peer's data can make the tree hold.
 */
#include "core/peer/filesharing/xfer_hierarchy.h"

#include <string.h>

#include "core/peer/rendezvous_helpers.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

namespace ZOLT {

namespace {

constexpr char16_t kSeparator = u'/';
constexpr char16_t kLeadingXferSeparator = 0x0001;

// Map keys carry no trailing '/', so "music/" and "music" find the same folder. The empty key is
// the root.
QUIB::TBstr KeyOf(const QUIB::TBstr& folder) { return RemoveTrailingLogicalSeparator(folder); }

// The parent key of a key: everything before its last '/', or the root key.
QUIB::TBstr ParentOf(const QUIB::TBstr& key) {
  const int last = key.ReverseFind(kSeparator);
  // "music/live" gives "music", and "music" gives the root key.
  return last < 0 ? QUIB::TBstr() : KeyOf(key.Left(last));
}

QUIB::TBstr LeafOf(const QUIB::TBstr& key) {
  QUIB::TBstr leaf(key);
  SplitLogicalPath(key, nullptr, &leaf);
  return leaf;
}

}  // namespace

// What one entry has gathered while its TLVs are read.
struct TXferHierarchy::SEntryReader {
  SXferFileInfoEx entry;
  // Starts as the listing's root; FileName replaces it when the entry's name holds a path.
  QUIB::TBstr folder;
  // Taken from the character-set tag and used when the name tag is read, so it has effect only if
  // it comes first.
  QUIB::TBstr charset;
};

TXferEntryArray* TXferHierarchy::Find(const QUIB::TBstr& key) {
  QUIB::POSITION at = m_folders.Lookup(key.GetString());
  return at ? TFolderMap::GetValueAt(at) : nullptr;
}

HRESULT TXferHierarchy::CreateEntryArray(const QUIB::TBstr& folder) {
  const QUIB::TBstr key = KeyOf(folder);
  // A folder listed again gets a fresh array under its old key, so the key's length is charged to
  // the budget only the first time. The extra unit means that even the empty root key costs
  // something.
  const bool known = Find(key) != nullptr;
  TXferEntryArray* array = new TXferEntryArray;
  if (!array) return E_OUTOFMEMORY;
  if (!m_folders.SetAt(key.GetString(), array)) {
    delete array;
    return E_OUTOFMEMORY;
  }
  if (!known) m_keyUnits += key.GetLength() + 1;
  return S_OK;
}

HRESULT TXferHierarchy::Append(const QUIB::TBstr& key, const SXferFileInfoEx& entry) {
  if (m_entries >= kMaxListingEntries) return E_FAIL;
  TXferEntryArray* array = Find(key);
  SXferFileInfoEx* copy = new SXferFileInfoEx(entry);
  if (!array || !copy) {
    // Until Add succeeds the copy belongs to this method; afterwards the array holds it.
    delete copy;
    return E_FAIL;
  }
  if (array->Add(copy) < 0) {
    delete copy;
    return E_FAIL;
  }
  ++m_entries;
  return S_OK;
}

// Walks up from the key to the nearest folder that exists (or the root), then makes
// each missing folder on the way down: its entry in its parent, then its array. A loop,
// not recursion, so that a path of many components cannot exhaust the stack; the walk
// stops as soon as the new keys would pass the tree's budget.
HRESULT TXferHierarchy::MakeMissingFolders(const QUIB::TBstr& key) {
  if (Find(key)) return S_OK;
  QUIB::TBstrListT<QUIB::TBstrCompTraits> missing;
  int64_t units = m_keyUnits;
  for (QUIB::TBstr at(key);;) {
    units += at.GetLength() + 1;
    // Adding at the head turns the upward walk into top-down order. For "a/b/c" with "a" present,
    // the list becomes "a/b", "a/b/c" and the units grow by 4 + 6 = 10. Nothing is created until
    // the whole path has passed the budget.
    if (units > kMaxFolderKeyUnits || !missing.AddHead(at.GetString())) return E_FAIL;
    if (at.IsEmpty()) break;
    at = ParentOf(at);
    if (Find(at)) break;
  }
  while (!missing.IsEmpty()) {
    QUIB::TBstr folder;
    folder.Attach(missing.RemoveHead());
    // The root has no parent to be entered in, so it gets just its array.
    if (!folder.IsEmpty()) {
      SXferFileInfoEx entry;
      entry.info.kind = FileXferEntryKind_Folder;
      entry.name = LeafOf(folder);
      // Append fails without the parent's array, which is why parents come out of the list before
      // their children.
      if (FAILED(Append(ParentOf(folder), entry))) return E_FAIL;
    }
    if (FAILED(CreateEntryArray(folder))) return E_FAIL;
  }
  return S_OK;
}

HRESULT TXferHierarchy::AddEntry(const QUIB::TBstr& folder, const SXferFileInfoEx& entry) {
  const QUIB::TBstr key = KeyOf(folder);
  if (FAILED(MakeMissingFolders(key))) return E_FAIL;
  return Append(key, entry);
}

HRESULT TXferHierarchy::GetNumEntries(const QUIB::TBstr& folder, int32_t* count) {
  if (!count) return E_POINTER;
  TXferEntryArray* array = Find(KeyOf(folder));
  // A folder that was not listed is an error, unlike a listed folder with no entries, which gives
  // a count of 0.
  if (!array) return E_UNEXPECTED;
  *count = array->GetCount();
  return S_OK;
}

HRESULT TXferHierarchy::GetEntry(const QUIB::TBstr& folder, int32_t index, char16_t** name,
                                 FileXferEntryInfo* info) {
  TXferEntryArray* array = Find(KeyOf(folder));
  if (!array) return E_UNEXPECTED;
  if (index < 0 || index >= array->GetCount()) return E_INVALIDARG;
  const SXferFileInfoEx* entry = array->GetAt(index);
  // Either output may be null when the caller does not want it. The name comes first, so info
  // stays untouched if its allocation fails.
  if (name) {
    *name = QuibAllocString(entry->name.GetString());
    if (!*name) return E_OUTOFMEMORY;
  }
  if (info) *info = entry->info;
  return S_OK;
}

HRESULT TXferHierarchy::AddTextListingData(const QUIB::TBstr&, IBuffer*) { return E_NOTIMPL; }

// The entry's path is the root joined with the name in logical form (the name alone
// under the empty root); the part after its last '/' names the entry, the part before
// is the folder it is filed under.
HRESULT TXferHierarchy::FileName(const QUIB::TBstr& root, const QUIB::TBstr& name,
                                 SEntryReader& reader) {
  // Tested on the raw name, since the conversion below changes the separators. The flag belongs to
  // the tree and stays set for later entries.
  if (name.GetAt(0) == kLeadingXferSeparator) m_leadingSeparator = true;
  QUIB::TBstr path = RemoveTrailingLogicalSeparator(root);
  if (!path.IsEmpty() && !path.TryAppend(kSeparator)) return E_OUTOFMEMORY;
  if (!path.TryAppend(XferToLogicalPath(name))) return E_OUTOFMEMORY;
  QUIB::TBstr leaf;
  reader.folder.Empty();
  // With root "music" and a name that reads "live/a.mp3" in logical form, the path is
  // "music/live/a.mp3", the folder "music/live" and the entry "a.mp3".
  SplitLogicalPath(path, &reader.folder, &leaf);
  reader.entry.name = leaf;
  return S_OK;
}

HRESULT TXferHierarchy::ReadEntry(IBuffer* buffer, const QUIB::TBstr& root,
                                  SEntryReader& reader) {
  // Only the end tag finishes an entry with success. Data that stops short of it makes a read
  // fail, and the entry is dropped as a whole.
  for (;;) {
    uint16_t tag = 0, length = 0;
    if (FAILED(buffer->GetU16(&tag)) || FAILED(buffer->GetU16(&length))) return E_FAIL;
    FileXferEntryInfo& info = reader.entry.info;
    HRESULT hr = S_OK;
    uint32_t value = 0;
    uint16_t code = 0;
    switch (tag) {
      case kListingTagModified:
        hr = buffer->GetU32(&info.modified);
        break;
      case kListingTagValue:
        hr = buffer->GetU32(&info.value0202);
        break;
      case kListingTagSize:
        hr = buffer->GetU32(&value);
        info.size = value;
        break;
      case kListingTagKind:
        hr = buffer->GetU32(&info.kind);
        break;
      case kListingTagCharset:
        hr = buffer->GetU16(&code);
        if (SUCCEEDED(hr)) QuibZukToIsoEncoding(code, &reader.charset);
        break;
      case kListingTagName: {
        QUIB::TBstr name;
        hr = buffer->GetEncodedStringData(length, reader.charset.GetString(), name.GetBstrPtr());
        if (SUCCEEDED(hr)) hr = FileName(root, name, reader);
        break;
      }
      case kListingTagBytes7:
      case kListingTagBytes8:
        // The target has a fixed size, so just that length is read into it. Another length is
        // skipped, which keeps the position at the next tag.
        if (length == sizeof info.bytes0707) {
          hr = buffer->GetBlock(length, tag == kListingTagBytes7 ? info.bytes0707 : info.bytes0808);
        } else {
          hr = buffer->SkipBytes(length);
        }
        break;
      case kListingTagIgnored:
        // The number is read to move past it; its value is not kept.
        hr = buffer->GetUnsignedInteger(length, &value);
        break;
      case kListingTagEnd:
        return buffer->SkipBytes(length);
      default:
        // Unknown tags are passed over by their length, so a listing with additional fields can
        // still be read.
        hr = buffer->SkipBytes(length);
        break;
    }
    if (FAILED(hr)) return E_FAIL;
  }
}

HRESULT TXferHierarchy::AddBinaryListingData(const QUIB::TBstr& root, IBuffer* buffer) {
  if (!buffer) return E_FAIL;
  int32_t total = 0;
  if (FAILED(buffer->GetTotalBytes(&total)) || total > kMaxListingBytes) return E_FAIL;
  uint8_t magic[sizeof kListingMagic] = {};
  // The buffer's position may be anywhere when it arrives, so reading starts from the beginning.
  if (FAILED(buffer->SetPosition(0)) || FAILED(buffer->GetBlock(sizeof magic, magic)) ||
      memcmp(magic, kListingMagic, sizeof magic) != 0) {
    return E_FAIL;
  }
  // Made before the first entry, so a listing without entries still counts as an answered folder,
  // and a repeated listing does not add to the old one.
  if (FAILED(CreateEntryArray(root))) return E_FAIL;
  while (buffer->AtEndOfBuffer() != ZOLT_YES) {
    SEntryReader reader;
    reader.folder = root;
    // An entry that ends without a name cannot be filed and fails the listing. Entries filed
    // before a failure stay in the tree.
    if (FAILED(ReadEntry(buffer, root, reader)) || reader.entry.name.IsEmpty()) return E_FAIL;
    if (FAILED(AddEntry(reader.folder, reader.entry))) return E_FAIL;
  }
  return S_OK;
}

}  // namespace ZOLT
