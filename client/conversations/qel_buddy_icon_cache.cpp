/*
 * Remembers which icon id belongs to which screen name and keeps that table in a file between
 * sessions. The map holds ids only; the image bytes sit with the pixo manager, so inserting an
 * icon stores its data there first and then records the id. Names are brought to a normal form
 * before they touch the map. Init loads the table when a path is given, and FinalRelease writes it
 * back, by way of text with a leading byte order mark.
 */
#include "client/conversations/qel_buddy_icon_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "client/conversations/qel_icon_cache_file.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace QELOS {
namespace {

// An item with either of these two bits set is not recorded by SetPixoItem.
constexpr uint32_t kNotCachedFlags = 0x6;
constexpr uint16_t kByteOrderMark = 0xFEFF;

// Map keys are made here for lookups, inserts, erasures and loading alike. A key built any other
// way could miss an existing record. A null name gives the empty string.
std::u16string NormalForm(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return std::u16string(normal.GetString() ? normal.GetString() : u"");
}

// Writes buffer's content to a new private file beside path and renames it into place.
bool SavePrivately(const char16_t* path, IBuffer* buffer) {
  QUIB::TBstr target(path);
  // The temporary name extends the target's own path, so both are in one directory and the rename
  // can replace the old file in a single step.
  std::string temp = std::string(target.GetEncodedString(u"utf-8")) + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // 0600, created exclusively
  if (fd < 0) return false;
  int32_t count = 0;
  uint8_t* bytes = nullptr;
  // Building the text leaves the position at its end, so the rewind must come before the remaining
  // bytes are counted. An empty buffer skips GetPointer and gives an empty file.
  bool ok = SUCCEEDED(buffer->SetPosition(0)) && SUCCEEDED(buffer->GetRemainingBytes(&count)) &&
            (count == 0 || SUCCEEDED(buffer->GetPointer(count, &bytes)));
  // write may accept less than it was offered: if 60 of 100 bytes go out, the next call starts at
  // offset 60 with 40 left. Zero or an error stops the loop as a failure.
  for (int32_t done = 0; ok && done < count;) {
    const ssize_t n = write(fd, bytes + done, static_cast<size_t>(count - done));
    ok = n > 0;
    if (ok) done += static_cast<int32_t>(n);
  }
  // close stands on the left so that it runs even when a write has failed; the other order would
  // leak the descriptor.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), target.GetEncodedString(u"utf-8")) == 0) return true;
  // Reached after any failure past mkstemp. It removes the temporary file, while the previous file
  // at path stays as it was.
  unlink(temp.c_str());
  return false;
}

}  // namespace

HRESULT TQelBuddyIconCache::Create(TQelSession* session, const char16_t* path,
                                   TQelBuddyIconCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Holds the first reference, so a failed Init releases the half-made cache on return.
  auto cache = TQelPtr<TQelBuddyIconCache>::Adopt(new TQelBuddyIconCache());
  if (!cache) return E_OUTOFMEMORY;
  HRESULT hr = cache->Init(session, path);
  if (FAILED(hr)) return hr;
  *out = cache.Detach();
  return S_OK;
}

HRESULT TQelBuddyIconCache::Init(TQelSession* session, const char16_t* path) {
  if (!session) return E_POINTER;
  if (FAILED(session->GetPixoManager(m_pixoManager.Out())) ||
      FAILED(session->GetBuddyManager(m_buddyManager.Out()))) {
    m_pixoManager.Reset();
    m_buddyManager.Reset();
    return E_FAIL;
  }
  // Set only once both managers are there. After a failed Init the path is still empty, so
  // FinalRelease does not write an empty table over an existing file.
  m_path = path ? path : u"";
  // The load result is not passed on: with a missing or unreadable file the cache simply starts
  // without those records.
  if (!m_path.empty()) LoadFromFile(m_path.c_str());
  return S_OK;
}

void TQelBuddyIconCache::FinalRelease() {
  // Saving must come before the map is cleared. With no path the table lives in memory only.
  if (!m_path.empty()) SaveToFile(m_path.c_str());
  m_map.clear();
}

HRESULT TQelBuddyIconCache::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

HRESULT TQelBuddyIconCache::GetPixoItem(const char16_t* name, PixoItemType type, IPixoItem** out) {
  if (type != 1) return E_NOTIMPL;
  if (!name || !out) return E_POINTER;
  *out = nullptr;
  auto found = m_map.find(NormalForm(name));
  if (found == m_map.end()) return E_FAIL;
  // Each call builds a new item from the stored id, carrying type and id but no image data.
  // Changing it does not affect the record.
  TQelPtr<IPixoItem> item;
  if (FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, item.OutVoid())) || !item ||
      FAILED(item->SetType(1)) || FAILED(item->SetId(found->second.id.c_str())))
    return E_FAIL;
  *out = item.Detach();
  return S_OK;
}

HRESULT TQelBuddyIconCache::SetPixoItem(const char16_t* name, IPixoItem* item) {
  if (!name || !item) return E_POINTER;
  PixoItemType type = -1;
  HRESULT hr = item->GetType(&type);
  if (FAILED(hr)) return hr;
  if (type != 1) return E_NOTIMPL;
  uint32_t flags = 0;
  hr = item->GetFlags(&flags);
  if (FAILED(hr)) return hr;
  // S_FALSE passes a FAILED check, so callers carry on as if the item had been stored, while any
  // earlier record for the name stays in place.
  if (flags & kNotCachedFlags) return S_FALSE;
  char16_t* id = nullptr;
  if (FAILED(item->GetId(&id)) || !id) return E_FAIL;
  SNonPixoIconInfo info;
  info.id = id;
  QuibFreeString(id);
  // Replaces the whole record for the name; overridePixo is not carried over from the earlier one.
  m_map[NormalForm(name)] = info;
  return S_OK;
}

HRESULT TQelBuddyIconCache::InsertBuddyIcon(const char16_t* name, IBuffer* data) {
  if (!name || !data) return E_POINTER;
  // The old record goes first, so if a later step fails the name has no icon rather than an
  // outdated one.
  m_map.erase(NormalForm(name));
  int32_t remaining = 0;
  int32_t position = 0;
  TQelPtr<IPixoItem> item;
  // Computing the digest may move the read position, so the position is saved before and restored
  // after it. AddCachedItem then gets the buffer where the caller left it.
  if (!m_pixoManager || FAILED(data->GetRemainingBytes(&remaining)) || remaining <= 0 ||
      FAILED(data->GetPosition(&position)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, item.OutVoid())) || !item ||
      FAILED(item->SetType(1)) || FAILED(item->SetIdFromComputedDigest(data)) ||
      FAILED(data->SetPosition(position)))
    return E_FAIL;
  // The data is stored before the name is recorded, so a failure here leaves no id without an
  // image behind it.
  HRESULT hr = m_pixoManager->AddCachedItem(item.Get(), data);
  if (FAILED(hr)) return hr;
  return SetPixoItem(name, item.Get());
}

HRESULT TQelBuddyIconCache::SetIconFromProposal(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  TQelPtr<IUnknown> service;
  TQelPtr<IBuddyIcon> icon;
  if (FAILED(proposal->GetServiceObject(service.Out())) || !service ||
      FAILED(service->QueryInterface(IID_IBuddyIcon, icon.OutVoid())) || !icon)
    return E_FAIL;
  TQelPtr<IBuffer> data;
  char16_t* proposer = nullptr;
  // Stays E_FAIL unless both the data and the proposer's name are obtained, and every outcome
  // passes through the single release of the name below.
  HRESULT hr = E_FAIL;
  if (SUCCEEDED(icon->GetData(data.Out())) && data &&
      SUCCEEDED(proposal->GetProposerName(&proposer)) && proposer)
    hr = InsertBuddyIcon(proposer, data.Get());
  QuibFreeString(proposer);
  return hr;
}

HRESULT TQelBuddyIconCache::CachePixoItems(IUser* user) {
  if (!user) return E_POINTER;
  char16_t* name = nullptr;
  HRESULT hr = user->GetScreenName(&name);
  if (FAILED(hr)) return hr;
  TQelPtr<IPixoItem> icon;
  // A user without an icon is no error and leaves the map untouched. The last line also turns
  // SetPixoItem's S_FALSE into S_OK.
  if (SUCCEEDED(user->GetPixoItem(1, icon.Out())) && icon) hr = SetPixoItem(name, icon.Get());
  QuibFreeString(name);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelBuddyIconCache::IsSameBuddyIcon(const char16_t* name,
                                            const BuddyIconDescription* description, bool* same) {
  if (!name || !description || !same) return E_POINTER;
  *same = false;
  TQelPtr<IPixoItem> item;
  TQelPtr<IBuffer> data;
  // An unknown name or an image that is no longer cached answers "not the same" with S_OK, not
  // with an error.
  if (FAILED(GetPixoItem(name, 1, item.Out())) || !m_pixoManager ||
      FAILED(m_pixoManager->GetCachedItem(item.Get(), data.Out())) || !data)
    return S_OK;
  TQelPtr<IBuddyIcon> icon;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon, icon.OutVoid());
  if (FAILED(hr)) return hr;
  int32_t size = 0;
  uint16_t checksum = 0;
  // The cached image is wrapped in an icon object only to obtain its size and checksum. Both must
  // equal the description's; the bytes themselves are not compared.
  if (FAILED(icon->Init(data.Get(), 0, nullptr)) || FAILED(icon->GetSize(&size)) ||
      FAILED(icon->GetChecksum(&checksum)))
    return S_OK;
  *same = size == description->size && checksum == description->checksum;
  return S_OK;
}

HRESULT TQelBuddyIconCache::SaveToFile(const char16_t* path) {
  if (!path) return E_POINTER;
  TQelPtr<IBuffer> buffer;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid());
  if (SUCCEEDED(hr)) hr = Flatten(buffer.Get());
  if (FAILED(hr)) return hr;
  SavePrivately(path, buffer.Get());
  return S_OK;
}

HRESULT TQelBuddyIconCache::LoadFromFile(const char16_t* path) {
  if (!path) return E_POINTER;
  TQelPtr<IBuffer> buffer;
  HRESULT hr = QelLoadBuffer(path, buffer.Out());
  if (FAILED(hr)) return hr;
  return Unflatten(buffer.Get());
}

HRESULT TQelBuddyIconCache::Flatten(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  std::vector<SQelIconCacheEntry> entries;
  for (const auto& [name, info] : m_map) entries.push_back({name, info.id, info.overridePixo});
  const std::u16string text = QelIconCacheFileText(entries);
  std::vector<uint16_t> units(text.begin(), text.end());
  HRESULT hr = buffer->SetPosition(0);
  // The mark is the first unit, so a text of 10 units makes 11 units, or 22 bytes. Unflatten does
  // not strip it but passes it to the text reader with the rest.
  if (SUCCEEDED(hr)) hr = buffer->PutU16(kByteOrderMark);
  if (SUCCEEDED(hr))
    hr = buffer->PutU16Block(static_cast<int32_t>(units.size()), units.data());
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelBuddyIconCache::Unflatten(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  int32_t bytes = 0;
  HRESULT hr = buffer->GetRemainingBytes(&bytes);
  if (FAILED(hr)) return hr;
  // Whole 16-bit units only: an odd last byte is dropped.
  std::vector<uint16_t> units(static_cast<size_t>(bytes / 2));
  // A buffer of zero or one byte gives no units, so the block read is skipped and the reader
  // decides about an empty text.
  if (!units.empty()) {
    hr = buffer->GetU16Block(static_cast<int32_t>(units.size()), units.data());
    if (FAILED(hr)) return hr;
  }
  std::vector<SQelIconCacheEntry> entries;
  // Entries are collected apart from the map, so a text the reader rejects leaves the map
  // unchanged.
  if (!QelReadIconCacheFileText(std::u16string(units.begin(), units.end()), entries)) return E_FAIL;
  for (const SQelIconCacheEntry& entry : entries) {
    SNonPixoIconInfo info;
    info.id = entry.id;
    info.overridePixo = entry.overridePixo;
    m_map.emplace(NormalForm(entry.name.c_str()), info);  // a name already there keeps its record
  }
  return S_OK;
}

}  // namespace QELOS
