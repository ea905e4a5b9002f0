/*
 * Implements a record type of the stored list, with checked setters and a writer for its wire
 * form. Init fills the record without an owner, but SetName, SetUrl and the attribute limit need
 * the one given through SetStowbin and return E_UNEXPECTED until then. Number and GUID are tied: a
 * GUID of the known family fixes the number as its low 16 bits, and other classes get 1024 or
 * above through SetId.
 */
#include "core/contacts/stower_class.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "interfaces/unknown.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStowerClass)

HRESULT TStowerClass::SetText(QUIB::TBstr& field, const char16_t* text, int32_t maxBytes) {
  if (!m_owner) return E_UNEXPECTED;
  if (field.Compare(text) == 0) return S_FALSE;
  // The limit counts UTF-8 bytes, not characters: nine two-byte letters make 18 and do not fit the
  // 16 of a name.
  if (StowbinUtf8Length(text) > maxBytes) return E_INVALIDARG;
  // The owner is asked while the field still has its old text, so a refusal leaves the record
  // unchanged.
  if (FAILED(m_owner->OnModifyClass(this))) return E_UNEXPECTED;
  if (!field.TryAssign(text)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TStowerClass::SetName(const char16_t* name) { return SetText(m_name, name, kMaxNameBytes); }

HRESULT TStowerClass::SetUrl(const char16_t* url) { return SetText(m_url, url, kMaxUrlBytes); }

HRESULT TStowerClass::Dump(IBuffer* buffer) {
  if (!buffer) return E_UNEXPECTED;
  if (buffer->PutU16(m_id) != S_OK || buffer->PutUtf8String(m_name.GetString()) != S_OK ||
      buffer->PutUuid(m_uuid) != S_OK || buffer->PutUtf8String(m_url.GetString()) != S_OK ||
      DumpAttributes(buffer) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TStowerClass::GetUuid(GUID* out) {
  if (!out) return E_POINTER;
  *out = m_uuid;
  return S_OK;
}

HRESULT TStowerClass::GetUrl(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_url.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TStowerClass::Init(const GUID& uuid, const char16_t* name, const char16_t* url,
                           IBuffer* attributes) {
  // A later Init may replace the name and URL but has to bring the same GUID.
  if (m_uuid != GUID_NULL && m_uuid != uuid) return E_UNEXPECTED;
  m_uuid = uuid;
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  if (!m_url.TryAssign(url)) return E_OUTOFMEMORY;
  if (StowbinIsKnownUuid(uuid) == S_OK) m_id = static_cast<uint16_t>(uuid.Data1 & 0xFFFF);
  InitAttributes(attributes);
  return S_OK;
}

HRESULT TStowerClass::SetStowbin(IStowbinInternal* owner) { return SetOwner(owner); }

HRESULT TStowerClass::SetId(uint16_t id) {
  // A nonzero number is final: the same one again gives S_FALSE, another one E_UNEXPECTED.
  if (m_id != 0) return m_id == id ? S_FALSE : E_UNEXPECTED;
  const bool family = StowbinIsKnownUuid(m_uuid) == S_OK;
  if ((family && (m_uuid.Data1 & 0xFFFF) != id) || (!family && id < 1024)) return E_INVALIDARG;
  m_id = id;
  return S_OK;
}

HRESULT TStowerClass::Clone(IStowerClassInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStowerClass>* clone = nullptr;
  if (KVET::CComObject<TStowerClass>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  KVET::CComPtr<IStowerClassInternal> hold(clone);
  if (clone->Copy(*this) != S_OK) return E_OUTOFMEMORY;
  // Copy comes from the base class, so the GUID and URL declared in this class are carried over
  // separately.
  clone->m_uuid = m_uuid;
  clone->m_url = m_url;
  *out = hold.Detach();
  return S_OK;
}

HRESULT TStowerClass::GetMaxAttributesLen(int32_t* out) {
  return m_owner ? m_owner->GetMaxClassAttributesLen(out) : E_UNEXPECTED;
}

HRESULT TStowerClass::OnModify() { return m_owner ? m_owner->OnModifyClass(this) : E_UNEXPECTED; }

}  // namespace ZOLT
