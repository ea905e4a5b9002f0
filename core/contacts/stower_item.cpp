/*
 * Implements one stored-list entry, adding a class, a group id and a frequency score to the name,
 * id and attributes kept by the base. Init supplies name, class and attribute buffer, while
 * SetStowbin, SetId and SetGroupId tie the item to its owner and place. Class, group and score
 * lookups go through m_owner, so they return E_UNEXPECTED until it is set.
 */
#include "core/contacts/stower_item.h"

#include <cstring>

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/contacts/stowbin_records.h"
#include "interfaces/unknown.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStowerItem)

namespace {
constexpr int32_t kFrequencyTag = 109;
constexpr int32_t kFrequencyBytes = 8;
}  // namespace

HRESULT TStowerItem::SetName(const char16_t* name) {
  if (ReadOnly()) return E_ACCESSDENIED;
  if (!m_owner) return E_UNEXPECTED;
  // An identical name returns S_FALSE before OnModifyItem is reached, so the owner hears nothing
  // of a rename that changes nothing.
  if (m_name.Compare(name) == 0) return S_FALSE;
  int32_t maximum = 0;
  if (FAILED(m_owner->GetMaxItemNameLen(&maximum))) return E_UNEXPECTED;
  if (StowbinUtf8Length(name) > maximum || m_name.CompareNormal(name) != 0) return E_INVALIDARG;
  // The owner is told while m_name still holds the old name; a refusal leaves the item unchanged.
  if (FAILED(m_owner->OnModifyItem(this))) return E_UNEXPECTED;
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TStowerItem::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  return StowbinWriteItemRecord(buffer, m_name, m_groupId, m_id, StowbinClassNumber(m_owner, m_uuid),
                                *this);
}

HRESULT TStowerItem::GetClass(IStowerClass** out) {
  if (!m_owner) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  return m_owner->GetClass(m_uuid, out);
}

HRESULT TStowerItem::GetClassUuid(GUID* out) {
  if (!out) return E_POINTER;
  *out = m_uuid;
  return S_OK;
}

HRESULT TStowerItem::IsOfClass(const GUID& uuid) { return m_uuid == uuid ? S_OK : S_FALSE; }

HRESULT TStowerItem::GetGroup(IStowerGroup** out) {
  if (!m_owner) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  return m_owner->GetGroupById(m_groupId, out);
}

HRESULT TStowerItem::GetGroupId(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_groupId;
  return S_OK;
}

HRESULT TStowerItem::GetFrequencyScore(double* out) {
  if (!out) return E_POINTER;
  if (!m_owner) return E_UNEXPECTED;
  int32_t position = 0, length = 0;
  uint32_t time = 0, bits = 0;
  // U32 time, then a big-endian IEEE single.
  if (!Find(kFrequencyTag, &position, &length) || length < kFrequencyBytes ||
      m_attributes->GetU32AtPosition(position, &time) != S_OK ||
      m_attributes->GetU32AtPosition(position + 4, &bits) != S_OK) {
    return E_FAIL;
  }
  // GetU32AtPosition yields the float's bit pattern as an integer, so the bits are copied rather
  // than converted: 0x3F800000 becomes 1.0, not 1065353216.
  float score = 0;
  memcpy(&score, &bits, sizeof(score));
  return m_owner->ComputeFrequencyScore(score, static_cast<int32_t>(time), out);
}

HRESULT TStowerItem::Init(const char16_t* name, const GUID& uuid, IBuffer* attributes) {
  // A repeated Init may respell the name within its normal form; only an item already of class
  // SBID_Interaction may take a different one. The class itself can be filled in from GUID_NULL
  // but not changed.
  if (!m_name.IsEmpty() && m_name.CompareNormal(name) != 0 && m_uuid != SBID_Interaction)
    return E_UNEXPECTED;
  if (m_uuid != GUID_NULL && m_uuid != uuid) return E_UNEXPECTED;
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  m_uuid = uuid;
  InitAttributes(attributes);
  return S_OK;
}

HRESULT TStowerItem::SetStowbin(IStowbinInternal* owner) { return SetOwner(owner); }

// Zero counts as unset, so after SetId(0) a real id is still accepted.
HRESULT TStowerItem::SetId(uint16_t id) { return StowbinSetOnce(m_id, id); }

HRESULT TStowerItem::SetGroupId(uint16_t id) { return StowbinSetOnce(m_groupId, id); }

HRESULT TStowerItem::Clone(IStowerItemInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStowerItem>* clone = nullptr;
  if (KVET::CComObject<TStowerItem>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  KVET::CComPtr<IStowerItemInternal> hold(clone);
  // Copy brings name, id, owner and attributes; the class and group id belong to this type and are
  // added below.
  if (clone->Copy(*this) != S_OK) return E_OUTOFMEMORY;
  clone->m_uuid = m_uuid;
  clone->m_groupId = m_groupId;
  *out = hold.Detach();
  return S_OK;
}

HRESULT TStowerItem::GetMaxAttributesLen(int32_t* out) {
  return m_owner ? m_owner->GetMaxItemAttributesLen(out) : E_UNEXPECTED;
}

HRESULT TStowerItem::OnModify() { return m_owner ? m_owner->OnModifyItem(this) : E_UNEXPECTED; }

}  // namespace ZOLT
