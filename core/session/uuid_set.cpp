/*
 * Keeps GUIDs as the keys of a hash map, so adding, removing and testing are single lookups and a
 * GUID cannot appear twice. Load and Dump turn the set into bytes and back in a long or a short
 * form; the short one keeps 16 bits of each GUID and can express one family only. Load adds to
 * what the set already holds.
 */
#include "core/session/uuid_set.h"

#include <stdint.h>

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "runtime/memory.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TUuidSet)

namespace {

// A member of the short family: everything but the low 16 bits of Data1 as in
// RVID_ShortCaps.
bool IsShortCap(const GUID& uuid) {
  // Compares a copy with the low 16 bits cleared, so RVID_ShortCaps itself must have them zero.
  GUID base = uuid;
  base.Data1 &= 0xFFFF0000u;
  return base == RVID_ShortCaps;
}

GUID ShortCap(uint16_t value) {
  // Everything but the low 16 bits comes from RVID_Talk, which must agree with RVID_ShortCaps
  // there for the result to pass IsShortCap.
  GUID uuid = RVID_Talk;
  uuid.Data1 = (uuid.Data1 & 0xFFFF0000u) | value;
  return uuid;
}

}  // namespace

bool TUuidSet::Contains(const GUID& uuid) {
  void* value = nullptr;
  return m_map.Lookup(const_cast<GUID*>(&uuid), value);
}

HRESULT TUuidSet::GetCount(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_map.GetCount();
  return S_OK;
}

HRESULT TUuidSet::GetUuids(int32_t count, GUID* out) {
  if (!out) return E_POINTER;
  // Asking for fewer GUIDs than the set holds is allowed and gives the first ones in map order.
  if (count < 0 || count > m_map.GetCount()) return E_INVALIDARG;
  QUIB::POSITION pos = m_map.GetStartPosition();
  for (int32_t i = 0; i < count && pos; ++i) {
    out[i] = *static_cast<const GUID*>(m_map.GetNextKey(pos));
  }
  return S_OK;
}

HRESULT TUuidSet::AddUuid(const GUID& uuid) {
  if (Contains(uuid)) return S_FALSE;
  void* order = reinterpret_cast<void*>(static_cast<intptr_t>(m_map.GetCount()));
  return m_map.SetAt(const_cast<GUID*>(&uuid), order) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TUuidSet::RemoveUuid(const GUID& uuid) {
  return m_map.RemoveKey(const_cast<GUID*>(&uuid)) ? S_OK : S_FALSE;
}

HRESULT TUuidSet::ContainsUuid(const GUID& uuid) { return Contains(uuid) ? S_OK : S_FALSE; }

HRESULT TUuidSet::Clone(IUuidSet** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TUuidSet>* clone = nullptr;
  if (KVET::CComObject<TUuidSet>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  // Owns the clone from here, so the early return below frees it; Detach passes that reference to
  // the caller.
  CComPtr<IUuidSet> hold(clone);
  for (QUIB::POSITION pos = m_map.GetStartPosition(); pos;) {
    if (FAILED(clone->AddUuid(*static_cast<const GUID*>(m_map.GetNextKey(pos))))) {
      return E_OUTOFMEMORY;
    }
  }
  *out = hold.Detach();
  return S_OK;
}

HRESULT TUuidSet::IsEqual(IUuidSet* other) {
  int32_t count = 0;
  // A null set counts as empty, so it equals a set without members.
  if (other) other->GetCount(&count);
  if (count != m_map.GetCount()) return S_FALSE;
  if (count == 0) return S_OK;
  GUID* uuids = static_cast<GUID*>(QuibMemAlloc(sizeof(GUID) * static_cast<size_t>(count)));
  if (!uuids) return E_OUTOFMEMORY;
  // With equal counts and no duplicates on either side, finding each of the other's GUIDs here is
  // enough; the reverse check would add nothing.
  HRESULT hr = other->GetUuids(count, uuids) == S_OK ? S_OK : S_FALSE;
  for (int32_t i = 0; hr == S_OK && i < count; ++i) {
    if (!Contains(uuids[i])) hr = S_FALSE;
  }
  QuibMemFree(uuids);
  return hr;
}

HRESULT TUuidSet::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return S_FALSE;
  while (buffer->AtEndOfBuffer() == ZOLT_NO) {
    GUID uuid;
    if (kind == kShortForm) {
      uint16_t value = 0;
      HRESULT hr = buffer->GetU16(&value);
      if (hr != S_OK) return hr;
      uuid = ShortCap(value);
    } else {
      HRESULT hr = buffer->GetUuid(&uuid);
      if (hr != S_OK) return hr;
    }
    // A GUID already present gives S_FALSE, which is no failure, so repeated input is folded into
    // one entry.
    if (FAILED(AddUuid(uuid))) return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT TUuidSet::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  for (QUIB::POSITION pos = m_map.GetStartPosition(); pos;) {
    const GUID& uuid = *static_cast<const GUID*>(m_map.GetNextKey(pos));
    if (kind != kShortForm) {
      // The long form takes every GUID; the short form below leaves out those outside the family,
      // so a short dump may hold fewer than GetCount tells.
      buffer->PutUuid(uuid);
    } else if (IsShortCap(uuid)) {
      buffer->PutU16(static_cast<uint16_t>(uuid.Data1 & 0xFFFF));
    }
  }
  return S_OK;
}

}  // namespace ZOLT
