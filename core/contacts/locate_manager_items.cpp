// The own items of the user-information manager: their size checks against the
// rights' limits and their set-information TLVs.
#include <vector>

#include "core/contacts/locate_manager.h"
#include "core/contacts/locate_manager_wire.h"
#include "core/net/kemo.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/session_session.h"
#include "interfaces/session_values.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

using namespace LocateWire;

namespace {

constexpr HRESULT kTooLarge = ZOLT_E_TOO_LARGE;
constexpr int kMaxMimeTypeLength = 64;

// A capability of the short family {0946vvvv-4C7F-11D1-8222-444553540000}.
bool IsShortCap(const GUID& uuid) {
  // Clearing the low 16 bits of Data1 removes the part that varies within the family: 0x09461341
  // becomes 0x09460000, and the rest of the GUID must match as it is.
  GUID base = uuid;
  base.Data1 &= 0xFFFF0000u;
  return IsEqualGUID(base, RVID_ShortCaps);
}

std::vector<GUID> UuidsOf(IUuidSet* set) {
  int32_t count = 0;
  // A null set, a failed call and a count of 0 all give an empty vector, so callers treat an
  // absent item like an empty one.
  if (!set || FAILED(set->GetCount(&count)) || count <= 0) return {};
  std::vector<GUID> uuids(static_cast<size_t>(count));
  if (FAILED(set->GetUuids(count, uuids.data()))) return {};
  return uuids;
}

// The blob's full MIME type and data (either may be absent).
HRESULT ReadBlob(IMimeBlob* blob, QUIB::TBstr* type, IBuffer** data) {
  char16_t* text = nullptr;
  // The text is taken over and freed before the result is looked at, so a failed call leaks
  // nothing.
  const HRESULT hr = blob->GetDataAsBuffer(data, &text);
  *type = text;
  QuibFreeString(text);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CheckMime(IUnknown* item, int32_t limit) {
  KVET::CComPtr<IMimeBlob> blob;
  if (FAILED(item->QueryInterface(IID_IMimeBlob, reinterpret_cast<void**>(&blob)))) {
    return E_INVALIDARG;
  }
  QUIB::TBstr type;
  KVET::CComPtr<IBuffer> data;
  if (FAILED(ReadBlob(blob, &type, &data))) return E_FAIL;
  // Stays 0 for a blob without data, which therefore passes even a limit of 0.
  int32_t size = 0;
  if (data) data->GetTotalBytes(&size);
  // Both bounds are inclusive: a type of 64 characters passes and one of 65 is too large.
  return type.GetLength() > kMaxMimeTypeLength || size > limit ? kTooLarge : S_OK;
}

HRESULT CheckCapabilities(IUnknown* item, int32_t limit, int32_t shortLimit) {
  KVET::CComPtr<IUuidSet> set;
  if (FAILED(item->QueryInterface(IID_IUuidSet, reinterpret_cast<void**>(&set)))) {
    return E_INVALIDARG;
  }
  // This changes the caller's own set: the family's base stays in it, counts as one short
  // capability below, and is among the UUIDs that WriteCapabilities sends.
  set->AddUuid(RVID_ShortCaps);
  const std::vector<GUID> uuids = UuidsOf(set);
  int32_t shortCount = 0;
  for (const GUID& uuid : uuids) shortCount += IsShortCap(uuid) ? 1 : 0;
  const auto fullCount = static_cast<int32_t>(uuids.size()) - shortCount;
  // Short capabilities are limited by number, full ones by bytes. Five full UUIDs take 80 bytes,
  // so a limit of 80 accepts them and 64 does not.
  return shortCount > shortLimit || 16 * fullCount > limit ? kTooLarge : S_OK;
}

HRESULT WriteMime(IBuffer* payload, const TMimeTags& tags, IUnknown* item) {
  KVET::CComPtr<IMimeBlob> blob;
  QUIB::TBstr type;
  KVET::CComPtr<IBuffer> data;
  if (item && SUCCEEDED(item->QueryInterface(IID_IMimeBlob, reinterpret_cast<void**>(&blob))) &&
      FAILED(ReadBlob(blob, &type, &data))) {
    return E_FAIL;
  }
  if (!type.IsEmpty() && FAILED(KemoPutStringTlv(payload, tags.type, type.GetString()))) {
    return E_FAIL;
  }
  if (data) return SUCCEEDED(KemoPutBufferTlv(payload, tags.data, data)) ? S_OK : E_FAIL;
  // A null item, an item that is no MIME blob and a blob without data all end here, so clearing an
  // item still sends its data tag, with nothing in it.
  return SUCCEEDED(KemoPutEmptyTlv(payload, tags.data)) ? S_OK : E_FAIL;
}

HRESULT WriteCapabilities(IBuffer* payload, IUnknown* item) {
  KVET::CComPtr<IUuidSet> set;
  if (item) item->QueryInterface(IID_IUuidSet, reinterpret_cast<void**>(&set));
  const std::vector<GUID> uuids = UuidsOf(set);
  // The TLV is written by hand as tag, length and UUIDs: three UUIDs give a length of 48, and an
  // empty set a length of 0 with nothing after it.
  if (FAILED(payload->PutU16(kTagCapabilities)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(uuids.size() * 16)))) {
    return E_FAIL;
  }
  for (const GUID& uuid : uuids) {
    if (FAILED(payload->PutUuid(uuid))) return E_FAIL;
  }
  return S_OK;
}

}  // namespace

HRESULT TLocateManager::CheckItem(LocateInfoType type, IUnknown* item) {
  // Null means that the slot is to be emptied, so no limit applies.
  if (!item) return S_OK;
  const int index = ItemIndex(type);
  if (index < 0) return E_INVALIDARG;
  const int32_t limit = m_maxSizes[index];
  TMimeTags tags{};
  if (MimeTags(type, &tags)) return CheckMime(item, limit);
  if (type == LocateInfoType_Capabilities) return CheckCapabilities(item, limit, m_maxShortCaps);
  // No size is measured for the other types; they need only a limit of at least 1, so a type for
  // which the rights named none is refused.
  return 1 > limit ? kTooLarge : S_OK;
}

HRESULT TLocateManager::WriteItem(IBuffer* payload, LocateInfoType type, IUnknown* item,
                                  LocateInfoFlags flags) {
  KVET::CComPtr<ILocateInfo> info;
  // PreDump runs before anything of the item is written, and its failure stops the command. Items
  // without ILocateInfo skip this step.
  if (item && SUCCEEDED(item->QueryInterface(IID_ILocateInfo, reinterpret_cast<void**>(&info))) &&
      FAILED(info->PreDump(this, nullptr))) {
    return E_FAIL;
  }
  // Only a profile has this byte. It goes ahead of the MIME TLVs, also when the profile is being
  // cleared.
  if (type == LocateInfoType_Profile &&
      FAILED(KemoPutU08Tlv(payload, kTagHostBased, (flags & LocateInfoFlag_HostBased) ? 1 : 0))) {
    return E_FAIL;
  }
  TMimeTags tags{};
  if (MimeTags(type, &tags)) return WriteMime(payload, tags, item);
  if (type == LocateInfoType_Capabilities) return WriteCapabilities(payload, item);
  if (type == LocateInfoType_Certificate) {
    const HRESULT hr = item ? KemoPutObjectTlv(payload, kTagCertificate, item, 0)
                            : KemoPutEmptyTlv(payload, kTagCertificate);
    return SUCCEEDED(hr) ? S_OK : E_FAIL;
  }
  return E_INVALIDARG;
}

}  // namespace ZOLT
