/*
 * Implements an item record that has no class object and no group, refuses a new name, and leaves
 * its limits and change notices to the list that owns it. Create makes the object, Init gives it
 * its attributes with an empty name and id 0, and SetStowbin attaches it to an owner once. Until
 * then GetMaxAttributesLen and OnModify answer E_UNEXPECTED.
 */
#include "core/contacts/stower_root.h"

#include "core/contacts/stowbin_records.h"
#include "interfaces/unknown.h"

namespace ZOLT {

TStowerRoot* TStowerRoot::Create() {
  KVET::CComObject<TStowerRoot>* root = nullptr;
  if (KVET::CComObject<TStowerRoot>::CreateInstance(&root) != S_OK) return nullptr;
  // This reference passes to the caller. Clone hands it on through its out parameter, or releases
  // it when the copy fails.
  root->AddRef();
  return root;
}

HRESULT TStowerRoot::SetName(const char16_t*) { return E_UNEXPECTED; }

HRESULT TStowerRoot::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  return StowbinWriteItemRecord(buffer, m_name, 0, 0, 1, *this);
}

// Success comes with a null pointer, so a caller must test the pointer as well as the result.
// GetGroup reports its null with S_FALSE instead.
HRESULT TStowerRoot::GetClass(IStowerClass** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_OK;
}

HRESULT TStowerRoot::GetClassUuid(GUID* out) {
  if (!out) return E_POINTER;
  *out = SBID_Group;
  return S_OK;
}

// S_FALSE is a success code too: compare the answer with S_OK, not with SUCCEEDED.
HRESULT TStowerRoot::IsOfClass(const GUID& uuid) { return uuid == SBID_Group ? S_OK : S_FALSE; }

HRESULT TStowerRoot::GetGroup(IStowerGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_FALSE;
}

// The record's own id serves as its group id, which is 0 after Init.
HRESULT TStowerRoot::GetGroupId(uint16_t* out) { return GetIdOut(out); }

HRESULT TStowerRoot::GetFrequencyScore(double*) { return E_NOTIMPL; }

HRESULT TStowerRoot::Init(IBuffer* attributes) {
  m_name.Empty();
  m_id = 0;
  InitAttributes(attributes);
  return S_OK;
}

HRESULT TStowerRoot::SetStowbin(IStowbinInternal* owner) {
  // A second owner is refused and the first one stays.
  if (m_owner) return E_UNEXPECTED;
  AssignOwner(owner);
  return S_OK;
}

HRESULT TStowerRoot::Clone(IStowerItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TStowerRoot* clone = Create();
  if (!clone) return E_OUTOFMEMORY;
  // Releasing the sole reference destroys a clone whose copy failed, and the caller's pointer is
  // still null from above.
  if (clone->Copy(*this) != S_OK) {
    clone->GetUnknown()->Release();
    return E_OUTOFMEMORY;
  }
  *out = clone;
  return S_OK;
}

HRESULT TStowerRoot::GetMaxAttributesLen(int32_t* out) {
  return m_owner ? m_owner->GetMaxItemAttributesLen(out) : E_UNEXPECTED;
}

HRESULT TStowerRoot::OnModify() { return m_owner ? m_owner->OnModifyItem(this) : E_UNEXPECTED; }

}  // namespace ZOLT
