/*
 * Keeps item data on disk so that it can be found again from an item's type and id alone. Storing
 * and loading both derive the path through PathsOf, so they agree on where an item lives; no index
 * is held in memory, and purging works from a fresh listing of the folder. Init has to supply a
 * folder first: until then storing, loading and purging are refused.
 */
#include "core/contacts/pixo_cache.h"

#include "core/net/kemo.h"
#include "runtime/array2.h"
#include "runtime/base64.h"
#include "runtime/file.h"
#include "runtime/file_finder.h"
#include "runtime/sort_array.h"

namespace ZOLT {

namespace {

constexpr int kMaxIdBytes = 256;
constexpr int kNameBytes = 16;

struct SPixoCacheEntry {
  QUIB::TBstr path;
  int64_t size = 0;
  double accessed = 0;  // seconds
};

// Most recently accessed first.
int MoreRecentFirst(const SPixoCacheEntry& a, const SPixoCacheEntry& b, void*) {
  if (a.accessed == b.accessed) return 0;
  return a.accessed < b.accessed ? 1 : -1;
}

bool ListFiles(const QUIB::TBstr& folder, QUIB::TArray2<SPixoCacheEntry>& out) {
  QUIB::TFileFinder finder;
  QUIB::TBstr pattern;
  if (FAILED(QUIB::TFile::AppendFileNameToSpec(folder.GetString(), u"*", pattern))) return false;
  const unsigned int flags = QUIB::TFileFinder::kSearchRecursive;
  for (bool found = finder.Find(pattern.GetString(), flags); found;
       found = finder.FindNext(flags)) {
    const QUIB::TFileInfo& info = finder.GetFileInfo();
    // The search descends into the type folders, so directories turn up among the results; only
    // files count towards the size.
    if (info.attributes & QUIB::TFileInfo::kAttrDirectory) continue;
    SPixoCacheEntry entry;
    if (FAILED(finder.GetFileSpec(entry.path))) return false;
    entry.size = info.size;
    entry.accessed = info.accessed.Get();
    if (out.Add(entry) < 0) return false;
  }
  // The loop also ends when the search breaks off with an error. Reporting that as failure keeps
  // Purge from working on a partial list.
  return !finder.Failed();
}

}  // namespace

HRESULT TPixoCache::Create(IPixoCache** out) {
  KVET::CComObject<TPixoCache>* cache = nullptr;
  if (KVET::CComObject<TPixoCache>::CreateInstance(&cache) != S_OK || !cache) {
    return E_OUTOFMEMORY;
  }
  return cache->QueryInterface(IID_IPixoCache, reinterpret_cast<void**>(out));
}

QUIB::TBstr TPixoCache::FileNameOf(const char16_t* id) {
  unsigned char bytes[kMaxIdBytes];
  int n = id ? QuibBase64ToBin(id, bytes, kMaxIdBytes) : 0;
  if (n < 0) n = 0;
  // At most 16 bytes give at most 32 characters, and ids that agree in those bytes share one file.
  // The bytes 0A FF give "0AFF".
  if (n > kNameBytes) n = kNameBytes;
  QUIB::TBstr name;
  for (int i = 0; i < n; ++i)
    if (!name.AppendFormat(u"%02X", bytes[i])) return QUIB::TBstr();
  return name;
}

HRESULT TPixoCache::Init(const char16_t* path) {
  m_folder = path ? path : u"";
  return S_OK;
}

HRESULT TPixoCache::PathsOf(IPixoItem* item, QUIB::TBstr& folder, QUIB::TBstr& file) {
  PixoItemType type = 0;
  QUIB::TBstr id;
  if (item->GetType(&type) != S_OK || item->GetId(id.GetBstrPtr()) != S_OK) return E_FAIL;
  const QUIB::TBstr name = FileNameOf(id.GetString());
  // An id that decodes to nothing has no name. Without this check such items of one type would all
  // share one path.
  if (name.IsEmpty()) return E_FAIL;
  QUIB::TBstr typeName;
  if (!typeName.Format(u"%d", type)) return E_FAIL;
  folder = QUIB::TFile::AppendFileNameToSpec(m_folder.GetString(), typeName.GetString());
  file = QUIB::TFile::AppendFileNameToSpec(folder.GetString(), name.GetString());
  return S_OK;
}

HRESULT TPixoCache::AddData(IPixoItem* item, IBuffer* data) {
  if (m_folder.IsEmpty()) return E_UNEXPECTED;
  if (!item || !data) return E_POINTER;
  QUIB::TBstr folder;
  QUIB::TBstr file;
  if (FAILED(PathsOf(item, folder, file))) return E_FAIL;
  // The type folder may not exist yet, as nothing before the first store of a type creates it.
  if (!QUIB::TFile::CreatePath(folder.GetString())) return E_FAIL;
  return FAILED(KemoSaveBuffer(file.GetString(), data)) ? E_FAIL : S_OK;
}

HRESULT TPixoCache::GetData(IPixoItem* item, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_folder.IsEmpty()) return E_UNEXPECTED;
  if (!item) return E_POINTER;
  QUIB::TBstr folder;
  QUIB::TBstr file;
  if (FAILED(PathsOf(item, folder, file))) return E_FAIL;
  if (FAILED(KemoLoadBuffer(file.GetString(), out)) || !*out) return E_FAIL;
  (*out)->SetPosition(0);
  return S_OK;
}

// Keeps the most recently accessed files that fit in limit bytes and deletes the rest.
HRESULT TPixoCache::Purge(int64_t limit) {
  if (m_folder.IsEmpty()) return E_UNEXPECTED;
  QUIB::TArray2<SPixoCacheEntry> files;
  if (!ListFiles(m_folder, files)) return E_OUTOFMEMORY;
  QUIB::QuibSortArray(files.GetData(), files.GetCount(), MoreRecentFirst, nullptr);
  int64_t sum = 0;
  int32_t deleted = 0;
  for (int i = 0; i < files.GetCount(); ++i) {
    // Deleted files stay in the sum, so once the limit is passed every older file with any size
    // goes too. With a limit of 100 and sizes 60, 50 and 10 the sums are 60, 110 and 120: the last
    // two are deleted, although 60 + 10 would fit.
    sum += files[i].size;
    if (sum > limit && QUIB::TFile::Remove(files[i].path.GetString())) ++deleted;
  }
  return deleted > 0 ? S_OK : S_FALSE;
}

}  // namespace ZOLT
