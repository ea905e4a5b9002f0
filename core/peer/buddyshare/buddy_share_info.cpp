/*
 * Keeps a buddy's two names and converts either one between memory and buffer, with the kind
 * argument choosing which. Loads read into a local string and assign the member last, so a failed
 * read leaves the old name. The friendly-name forms differ by direction: Dump writes a bare TLV,
 * while Load expects a U16 length before it, which the code calling Dump has to supply.
 */
#include "core/peer/buddyshare/buddy_share_info.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuddyShareInfo)

namespace {

constexpr uint16_t kTlvFriendlyName = 1;

}  // namespace

HRESULT TBuddyShareInfo::GetUserName(char16_t** out) { return m_userName.CopyOut(out); }

HRESULT TBuddyShareInfo::SetUserName(const char16_t* name) {
  m_userName = name;
  return S_OK;
}

HRESULT TBuddyShareInfo::GetFriendlyName(char16_t** out) { return m_friendlyName.CopyOut(out); }

HRESULT TBuddyShareInfo::SetFriendlyName(const char16_t* name) {
  m_friendlyName = name;
  return S_OK;
}

HRESULT TBuddyShareInfo::HasAdditionalInfo() {
  // The answer is the HRESULT itself, so callers compare it with ZOLT_YES instead of testing for
  // success.
  return m_friendlyName.IsEmpty() ? ZOLT_NO : ZOLT_YES;
}

HRESULT TBuddyShareInfo::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_UNEXPECTED;
  if (kind == BuddyShareInfoKind_FriendlyName) return LoadFriendlyName(buffer);
  if (kind != BuddyShareInfoKind_UserName) return E_FAIL;
  QUIB::TBstr name;
  if (FAILED(buffer->GetUtf8String(name.GetBstrPtr()))) return E_FAIL;
  m_userName = name;
  return S_OK;
}

// The entry's length bounds its TLVs: a TLV that runs past it fails the entry.
HRESULT TBuddyShareInfo::LoadFriendlyName(IBuffer* buffer) {
  uint16_t length = 0;
  KVET::CComPtr<IBuffer> entry;
  KVET::CComPtr<ITlvBlock> tlvs;
  QUIB::TBstr name;
  // The order matters: each call uses what the one before it produced. "Bob" arrives as length 7,
  // a 4-byte TLV header and 3 bytes of text.
  if (FAILED(buffer->GetU16(&length)) || FAILED(buffer->GetBuffer(length, &entry)) ||
      FAILED(entry->GetTlvBlock(&tlvs)) ||
      FAILED(tlvs->GetValueAsEncodedString(kTlvFriendlyName, QUIB::kUtf8Encoding,
                                           name.GetBstrPtr()))) {
    return E_FAIL;
  }
  m_friendlyName = name;
  return S_OK;
}

HRESULT TBuddyShareInfo::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_UNEXPECTED;
  switch (kind) {
    case BuddyShareInfoKind_UserName:
      return SUCCEEDED(buffer->PutUtf8String(m_userName.GetString())) ? S_OK : E_FAIL;
    case BuddyShareInfoKind_FriendlyName:
      return KemoPutEncodedStringTlv(buffer, kTlvFriendlyName, QUIB::kUtf8Encoding,
                                     m_friendlyName.GetString());
    default:
      return E_FAIL;
  }
}

}  // namespace ZOLT
