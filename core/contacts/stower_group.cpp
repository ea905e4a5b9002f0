/*
 * Keeps a named group of items in two maps, by item id and by normalized name, next to an order
 * list of ids that gives the items their positions. Calls that take an index go from the order
 * list to an id and from there to the item in m_byId. InsertItem, RemoveItem and SetName consult
 * the owner before they change anything, so they need one to be set. The Internal methods work on
 * the maps and items alone, which leaves the order list to their caller; VerifyIntegrity brings
 * that list back in line with m_byId.
 */
#include "core/contacts/stower_group.h"

#include "core/component/object_map.h"
#include "core/contacts/stowbin_records.h"
#include "core/contacts/stower_item.h"
#include "interfaces/unknown.h"
#include "runtime/array2.h"
#include "runtime/crt_table.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStowerGroup)

namespace {
constexpr int32_t kReadOnlyTags[] = {335, 100, 106};
constexpr uint16_t kGroupClassNumber = 1;

// The order list as a value array.
bool LoadIds(TStowerObject& object, QUIB::TArray2<uint16_t>& ids) {
  int32_t count = 0;
  object.OrderGetNumIds(&count);
  if (!ids.SetCount(count)) return false;
  // An empty order list counts as loaded, so VerifyIntegrity can still rebuild it from the map.
  return count == 0 || object.OrderGetIds(count, ids.GetData()) == S_OK;
}
}  // namespace

// Makes the key form of m_byName. Each lookup, insertion and removal there has to use it, or a
// stored item would not be found.
QUIB::TBstr StowbinNormalName(const char16_t* name) {
  QUIB::TBstr normal(name);
  normal.Normalize();
  return normal;
}

// Gives an empty string for a null record, which CompareByName relies on when an id has no item.
QUIB::TBstr StowbinNameOf(IStowerObject* record) {
  QUIB::TBstr name;
  if (record) record->GetName(name.GetBstrPtr());
  return name;
}

HRESULT TStowerGroup::IsReadOnly() {
  for (int32_t tag : kReadOnlyTags) {
    // One of the tags is enough, and only its presence counts, not its value.
    if (IsPresent(tag) == S_OK) return S_OK;
  }
  return S_FALSE;
}

HRESULT TStowerGroup::SetName(const char16_t* name) {
  if (ReadOnly()) return E_ACCESSDENIED;
  if (!m_owner) return E_UNEXPECTED;
  if (m_name.Compare(name) == 0) return S_FALSE;
  CComPtr<IStowerGroup> other;
  // Finding this same group is no clash, so a new spelling that the owner's lookup takes for the
  // current name can still be set.
  if (m_owner->GetGroupByName(name, &other) == S_OK && other &&
      other != static_cast<IStowerGroup*>(this)) {
    return kStowbinAlreadyPresent;
  }
  if (QUIB::TBstr(name).IsEmpty()) return E_INVALIDARG;
  int32_t maximum = 0;
  if (FAILED(m_owner->GetMaxItemNameLen(&maximum))) return E_UNEXPECTED;
  if (StowbinUtf8Length(name) > maximum) return kStowbinNameTooLong;
  if (FAILED(m_owner->OnModifyItem(this))) return E_UNEXPECTED;
  // This has to come before the assignment: the owner receives the new name while the group still
  // carries the old one.
  m_owner->OnRenameGroup(this, name);
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TStowerGroup::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  return StowbinWriteItemRecord(buffer, m_name, m_id, 0, kGroupClassNumber, *this);
}

HRESULT TStowerGroup::GetClass(IStowerClass** out) {
  if (!m_owner) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  return m_owner->GetClass(SBID_Group, out);
}

HRESULT TStowerGroup::GetClassUuid(GUID* out) {
  if (!out) return E_POINTER;
  *out = SBID_Group;
  return S_OK;
}

HRESULT TStowerGroup::IsOfClass(const GUID& uuid) { return uuid == SBID_Group ? S_OK : S_FALSE; }

// A group lies in no other group. The answer is null with S_OK, so a caller has to test the
// pointer as well as the result.
HRESULT TStowerGroup::GetGroup(IStowerGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_OK;
}

HRESULT TStowerGroup::GetGroupId(uint16_t* out) { return GetIdOut(out); }

HRESULT TStowerGroup::GetFrequencyScore(double*) { return E_NOTIMPL; }

HRESULT TStowerGroup::GetNumItems(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_byId.GetCount();
  return S_OK;
}

HRESULT TStowerGroup::ItemAt(int32_t index, IStowerItemInternal** out) {
  uint16_t id = 0;
  TStowbinRef<IStowerItemInternal> item;
  // An id in the order list without an item in the map ends in E_FAIL. On success the reference
  // held by item passes to the caller.
  if (OrderGetId(index, &id) != S_OK || !m_byId.Lookup(id, item) || !item.p) return E_FAIL;
  *out = item.p.Detach();
  return S_OK;
}

HRESULT TStowerGroup::GetItem(int32_t index, IStowerItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // An index out of range gives E_INVALIDARG, which keeps it apart from the E_FAIL of ItemAt for
  // an order list that disagrees with the map.
  if (index < 0 || index >= m_byId.GetCount()) return E_INVALIDARG;
  CComPtr<IStowerItemInternal> item;
  HRESULT hr = ItemAt(index, &item);
  if (hr == S_OK) *out = item.Detach();
  return hr;
}

HRESULT TStowerGroup::GetItemByName(const char16_t* name, IStowerItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TStowbinRef<IStowerItem> item;
  if (!m_byName.Lookup(StowbinNormalName(name), item)) return E_INVALIDARG;
  *out = item.p.Detach();
  return S_OK;
}

// Searches the order list by the item's id, not by pointer; the index is preset to -1.
HRESULT TStowerGroup::GetItemIndex(IStowerItem* item, int32_t* index) {
  if (!item || !index) return E_POINTER;
  *index = -1;
  uint16_t id = 0;
  item->GetId(&id);
  return OrderGetIndex(id, index);
}

HRESULT TStowerGroup::AddItem(const char16_t* name, const GUID& uuid, IStowerItem** out,
                              bool takeExisting) {
  if (ReadOnly()) return E_ACCESSDENIED;
  // The current count as index means the place after the last item.
  return InsertItem(m_byId.GetCount(), name, uuid, out, takeExisting);
}

HRESULT TStowerGroup::InsertItem(int32_t index, const char16_t* name, const GUID& uuid,
                                 IStowerItem** out, bool takeExisting) {
  if (ReadOnly()) return E_ACCESSDENIED;
  if (!m_owner || !out) return E_POINTER;
  *out = nullptr;
  const int32_t count = m_byId.GetCount();
  if (index < 0 || index > count) return E_INVALIDARG;
  TStowbinRef<IStowerItem> found;
  CComPtr<IStowerItem> existing;
  if (m_byName.Lookup(StowbinNormalName(name), found)) existing = found.p;
  if (existing) {
    if (!takeExisting) return kStowbinAlreadyPresent;
    int32_t from = -1;
    GetItemIndex(existing, &from);
    // An existing item does not make the list longer, so the end position becomes the last index:
    // with 5 items, index 5 turns into 4. If the item is already there, MoveItem returns S_FALSE,
    // which is not a failure.
    HRESULT hr = MoveItem(from, index == count ? count - 1 : index);
    if (FAILED(hr)) return hr;
    *out = existing.Detach();
    return S_OK;
  }
  if (QUIB::TBstr(name).IsEmpty()) return E_INVALIDARG;
  int32_t maximum = 0;
  if (FAILED(m_owner->GetMaxItemNameLen(&maximum))) return E_UNEXPECTED;
  if (StowbinUtf8Length(name) > maximum) return kStowbinNameTooLong;
  // Bits 0 and 13 are set in the mask, so of the family only class numbers 0 and 13 may be added;
  // a GUID outside the family passes too.
  if (StowbinIsValidUuid(uuid, 0x2001) != S_OK) return E_INVALIDARG;
  CComPtr<IStowerItemInternal> item;
  HRESULT hr = m_owner->CreateItem(name, uuid, nullptr, &item);
  if (FAILED(hr)) return hr;
  // The owner can still refuse here, before the item is in either map or the order list.
  hr = m_owner->OnInsertItem(item);
  if (FAILED(hr)) return hr;
  // Id 0 asks for a free id to be drawn. The order list needs the result, so it is read back from
  // the item below.
  hr = InternalInsertItem(item, 0);
  if (FAILED(hr)) return hr;
  uint16_t id = 0;
  item->GetId(&id);
  hr = OrderInsertId(index, id);
  if (FAILED(hr)) return hr;
  *out = item.Detach();
  return S_OK;
}

HRESULT TStowerGroup::MoveItem(int32_t from, int32_t to) {
  if (ReadOnly()) return E_ACCESSDENIED;
  const int32_t count = m_byId.GetCount();
  if (from < 0 || to < 0 || from >= count || to >= count) return E_INVALIDARG;
  if (from == to) return S_FALSE;
  return OrderMoveId(from, to);
}

HRESULT TStowerGroup::RemoveItem(int32_t index) {
  if (!m_owner) return E_POINTER;
  CComPtr<IStowerItemInternal> item;
  // The item has to be fetched while the order list still names it; the pointer then keeps it
  // alive through the removal.
  if (ItemAt(index, &item) != S_OK) return E_FAIL;
  if (FAILED(m_owner->OnRemoveItem(item))) return E_UNEXPECTED;
  OrderRemoveId(index);
  return InternalRemoveItem(item);
}

HRESULT TStowerGroup::RemoveAllItems() {
  int32_t count = 0;
  OrderGetNumIds(&count);
  // Going from the end keeps the remaining indexes valid as the list shrinks. The first failure
  // stops the loop and leaves the earlier items in place.
  for (int32_t index = count - 1; index >= 0; --index) {
    HRESULT hr = RemoveItem(index);
    if (FAILED(hr)) return hr;
  }
  // RemoveItem reaches only items named in the order list, so this drops entries the list did not
  // mention.
  m_byId.RemoveAll();
  m_byName.RemoveAll();
  return S_OK;
}

// Sort callback for SortItems, which passes the group as context. An id without an item compares
// as an empty name.
int TStowerGroup::CompareByName(uint16_t a, uint16_t b, void* context) {
  auto* group = static_cast<TStowerGroup*>(context);
  TStowbinRef<IStowerItemInternal> first, second;
  group->m_byId.Lookup(a, first);
  group->m_byId.Lookup(b, second);
  return StowbinNameOf(first.p).CompareNormal(StowbinNameOf(second.p).GetString());
}

HRESULT TStowerGroup::SortItems() {
  if (ReadOnly()) return E_ACCESSDENIED;
  return OrderSortIds(&TStowerGroup::CompareByName, this);
}

HRESULT TStowerGroup::Init(const char16_t* name, IBuffer* attributes) {
  // As in SetName, the owner hears of the new name before it replaces the old one. Without an
  // owner the group is simply filled, and the checks of SetName are not made here.
  if (m_owner) m_owner->OnRenameGroup(this, name);
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  InitAttributes(attributes);
  return S_OK;
}

HRESULT TStowerGroup::SetStowbin(IStowbinInternal* owner) { return SetOwner(owner); }

HRESULT TStowerGroup::SetId(uint16_t id) { return StowbinSetOnce(m_id, id); }

// Rebuilds the order list so that it names the items of m_byId once each. Order 5, 5, 9, 7 with
// items 5, 7 and 8 keeps 5 and 7 in the first pass, dropping the repeat and the unknown 9, and the
// second pass appends 8. S_FALSE reports a rewritten list; a failed attribute check is returned
// without touching the list.
HRESULT TStowerGroup::VerifyIntegrity() {
  HRESULT result = VerifyAttributeIntegrity();
  QUIB::TArray2<uint16_t> ids;
  if (!LoadIds(*this, ids)) return E_OUTOFMEMORY;
  if (ids.IsEmpty() && m_byId.IsEmpty()) return result;
  QUIB::TArray2<uint16_t> kept;
  QUIB::TArray2<uint8_t> seen;  // one bit per item id
  if (!seen.SetCount((kMaxItemId + 1) / 8)) return E_OUTOFMEMORY;
  auto mark = [&seen](uint16_t id) {
    // Id 13, for example, is bit 5 of byte 1. The return value tells whether the id had been
    // marked before.
    const bool was = seen[id / 8] & (1u << (id % 8));
    seen[id / 8] = static_cast<uint8_t>(seen[id / 8] | (1u << (id % 8)));
    return was;
  };
  for (int32_t i = 0; i < ids.GetCount(); ++i) {
    const uint16_t id = ids[i];
    // The order of the tests matters: the range check keeps mark inside the array, and marking
    // last means that only ids with an item are recorded.
    if (id > kMaxItemId || !m_byId.Lookup(id) || mark(id)) continue;
    if (kept.Add(id) < 0) return E_OUTOFMEMORY;
  }
  bool changed = kept.GetCount() != ids.GetCount();
  // The kept ids are distinct and all in the map, so equal counts mean that none is missing and
  // the walk can stop.
  for (QUIB::POSITION pos = m_byId.GetStartPosition(); pos && kept.GetCount() < m_byId.GetCount();) {
    uint16_t id = 0;
    TStowbinRef<IStowerItemInternal> item;
    m_byId.GetNextAssoc(pos, id, item);
    if (id > kMaxItemId || mark(id)) continue;
    if (kept.Add(id) < 0) return E_OUTOFMEMORY;
    changed = true;
  }
  if (!changed || FAILED(result)) return result;
  HRESULT hr = OrderSetIds(kept.GetCount(), kept.GetData());
  return hr == S_OK ? S_FALSE : hr;
}

HRESULT TStowerGroup::InternalGetItemById(uint16_t id, IStowerItemInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TStowbinRef<IStowerItemInternal> item;
  if (!m_byId.Lookup(id, item) || !item.p) return E_INVALIDARG;
  *out = item.p.Detach();
  return S_OK;
}

// Tries random ids until one is free; 0 is never a valid id and reports that none is left.
uint16_t TStowerGroup::DrawItemId() const {
  // Without this test the loop below would never end in a full group.
  if (m_byId.GetCount() >= kMaxItemId) return 0;
  for (;;) {
    const uint16_t id = static_cast<uint16_t>(quib_rand() & kMaxItemId);
    if (id != 0 && !m_byId.Lookup(id)) return id;
  }
}

HRESULT TStowerGroup::InternalInsertItem(IStowerItemInternal* item, uint16_t id) {
  if (!item) return E_POINTER;
  if (id == 0) id = DrawItemId();
  if (id == 0) return kStowbinLimitReached;  // every item id of the group is taken
  // The item takes its id before it enters the maps, so a refusal leaves them as they were.
  HRESULT hr = item->SetId(id);
  if (FAILED(hr)) return hr;
  if (!m_byId.SetAt(id, {item}) ||
      !m_byName.SetAt(StowbinNormalName(StowbinNameOf(item).GetString()),
                      {static_cast<IStowerItem*>(item)})) {
    // An item has to be in both maps or in neither, so the id entry is taken back when the name
    // entry fails.
    m_byId.RemoveKey(id);
    return E_OUTOFMEMORY;
  }
  item->SetGroupId(m_id);
  item->SetStowbin(m_owner);
  return S_OK;
}

HRESULT TStowerGroup::InternalModifyItem(IStowerItemInternal* item, const char16_t* name,
                                         const GUID& uuid, IBuffer* attributes,
                                         IStowerItem** before) {
  if (!item || !before) return E_POINTER;
  *before = nullptr;
  CComPtr<IStowerItemInternal> clone;
  // The clone preserves the state before the change and is handed out through before once Init has
  // succeeded.
  HRESULT hr = item->Clone(&clone);
  if (FAILED(hr)) return hr;
  // The old key has to be taken before Init, which replaces the name it is made from.
  const QUIB::TBstr oldKey = StowbinNormalName(StowbinNameOf(item).GetString());
  hr = item->Init(name, uuid, attributes);
  if (FAILED(hr)) return hr;
  const QUIB::TBstr newKey = StowbinNormalName(name);
  // The name map changes only if the normalized names differ and the old key was present, so an
  // item missing from it is not added here.
  if (newKey.Compare(oldKey.GetString()) != 0 && m_byName.RemoveKey(oldKey))
    m_byName.SetAt(newKey, {static_cast<IStowerItem*>(item)});
  *before = clone.Detach();
  return S_OK;
}

HRESULT TStowerGroup::InternalRemoveItem(IStowerItemInternal* item) {
  if (!item) return E_POINTER;
  // The maps may hold the last references, and the name is still read after the id entry is gone.
  CComPtr<IStowerItemInternal> hold(item);
  uint16_t id = 0;
  item->GetId(&id);
  m_byId.RemoveKey(id);
  m_byName.RemoveKey(StowbinNormalName(StowbinNameOf(item).GetString()));
  return S_OK;
}

HRESULT TStowerGroup::Clone(IStowerGroupInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStowerGroup>* clone = nullptr;
  if (KVET::CComObject<TStowerGroup>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  CComPtr<IStowerGroupInternal> hold(clone);
  if (clone->Copy(*this) != S_OK) return E_OUTOFMEMORY;
  *out = hold.Detach();
  return S_OK;
}

HRESULT TStowerGroup::GetMaxAttributesLen(int32_t* out) {
  // A group is bound by the attribute limit of items, not by that of classes.
  return m_owner ? m_owner->GetMaxItemAttributesLen(out) : E_UNEXPECTED;
}

// InternalInsertItem gives an item the owner the group has at that moment; this passes a later one
// on to every item in the map.
void TStowerGroup::AdoptItems(IStowbinInternal* owner) {
  for (QUIB::POSITION pos = m_byId.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerItemInternal> item;
    m_byId.GetNextAssoc(pos, id, item);
    item.p->SetStowbin(owner);
  }
}

// The owner is told of a changed group through the same call as for an item.
HRESULT TStowerGroup::OnModify() { return m_owner ? m_owner->OnModifyItem(this) : E_UNEXPECTED; }

}  // namespace ZOLT
