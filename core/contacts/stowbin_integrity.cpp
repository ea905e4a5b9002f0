// TStowbin: changes made by other sessions of the account (reflected by the server)
// and the integrity check that repairs the copy after a load or a failed commit.
#include "core/contacts/stowbin.h"
#include "core/contacts/stower_group.h"
#include "core/net/kemo.h"
#include "interfaces/unknown.h"

using KVET::CComPtr;

namespace ZOLT {

namespace {

// ApplyReflectedClass and ApplyReflectedItem use 1 - kind as the step of a count, which needs the
// values 0, 1 and 2: an insert adds 1, an update 0, a delete takes 1 away.
constexpr int32_t kInsert = StowbinChangeKind_Insert;
constexpr int32_t kUpdate = StowbinChangeKind_Update;
constexpr int32_t kDelete = StowbinChangeKind_Delete;

using TGroupsById = QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>>;

GUID ClassOf(IStowerItem* item) {
  GUID uuid = GUID_NULL;
  item->GetClassUuid(&uuid);
  return uuid;
}

// object is the record after an insert or update, but the one taken away for a delete, where it
// goes in the before place. A null object means that nothing was found, and nothing is reported.
void Report(IStowbinChanges* changes, int32_t kind, IStowerItem* before, IStowerItem* object) {
  if (!object) return;
  const auto change = static_cast<StowbinChangeKind>(kind);
  if (kind == kInsert) changes->AddItemChange(change, nullptr, object, nullptr);
  if (kind == kUpdate) changes->AddItemChange(change, before, object, nullptr);
  if (kind == kDelete) changes->AddItemChange(change, object, nullptr, nullptr);
}

}  // namespace

// --- reflected changes -------------------------------------------------------------

HRESULT TStowbin::ApplyReflectedClass(int32_t kind, IBuffer* body, IStowbinChanges* changes) {
  if (!body) return E_UNEXPECTED;
  body->SetPosition(0);
  while (body->AtEndOfBuffer() != S_OK) {
    SStowbinClassRecord record;
    HRESULT hr = StowbinReadClassRecord(body, record);
    if (FAILED(hr)) return hr;
    TStowbinRef<IStowerClassInternal> found;
    m_classesById.Lookup(record.number, found);
    if (kind == kInsert) {
      CComPtr<IStowerClassInternal> created;
      if (CreateClass(record.uuid, record.name.GetString(), record.url.GetString(),
                      record.attributes, &created) == S_OK &&
          InsertClassWithId(created, record.number) == S_OK) {
        changes->AddClassChange(StowbinChangeKind_Insert, nullptr, created, nullptr);
      }
    } else if (kind == kUpdate) {
      CComPtr<IStowerClassInternal> clone;
      // The clone is taken before Init overwrites the class, so that listeners can compare old
      // with new.
      if (found.p && found.p->Clone(&clone) == S_OK) {
        found.p->Init(record.uuid, record.name.GetString(), record.url.GetString(),
                      record.attributes);
      }
      changes->AddClassChange(StowbinChangeKind_Update, clone, found.p, nullptr);
    } else {
      if (found.p) {
        GUID uuid = GUID_NULL;
        found.p->GetUuid(&uuid);
        m_classesById.RemoveKey(record.number);
        m_classesByUuid.RemoveKey(uuid);
      }
      changes->AddClassChange(StowbinChangeKind_Delete, found.p, nullptr, nullptr);
    }
    // The count follows the records, as in LoadClasses, and moves even when a class could not be
    // created.
    m_classCount += 1 - kind;
  }
  return S_OK;
}

HRESULT TStowbin::ApplyReflectedItem(int32_t kind, const SStowbinItemRecord& record,
                                     IStowbinChanges* changes, TGroupsById& placeholders,
                                     TGroupsById& deleted) {
  const GUID uuid = record.itemId == 0 ? SBID_Group : UuidOfNumber(record.classNumber);
  const char16_t* name = record.name.GetString();
  CountItem(uuid, 1 - kind);
  CComPtr<IStowerItem> before;
  if (record.groupId != 0 && record.itemId != 0) {  // an item in a group
    TStowbinRef<IStowerGroupInternal> group;
    // An insert may name a group whose own record has not come yet, so a placeholder group takes
    // the item until it does. A group deleted earlier in the same call is still found through
    // deleted, so the deletes of its items can be carried out and reported. An update or delete
    // for an unknown group ends at the null test below.
    if (!m_groupsById.Lookup(record.groupId, group) &&
        !placeholders.Lookup(record.groupId, group) && !deleted.Lookup(record.groupId, group) &&
        kind == kInsert) {
      CComPtr<IStowerGroupInternal> placeholder;
      if (CreateGroup(nullptr, nullptr, &placeholder) != S_OK) return S_OK;
      placeholder->SetId(record.groupId);
      group.p = placeholder;
      placeholders.SetAt(record.groupId, group);
    }
    if (!group.p) return S_OK;
    CComPtr<IStowerItemInternal> item;
    if (kind == kInsert) {
      if (CreateItem(name, uuid, record.attributes, &item) != S_OK ||
          group.p->InternalInsertItem(item, record.itemId) != S_OK) {
        return S_OK;
      }
    } else if (group.p->InternalGetItemById(record.itemId, &item) == S_OK) {
      if (kind == kUpdate) {
        group.p->InternalModifyItem(item, name, uuid, record.attributes, &before);
      } else {
        group.p->InternalRemoveItem(item);
      }
    }
    Report(changes, kind, before, item);
  } else if (record.groupId != 0) {  // a group
    TStowbinRef<IStowerGroupInternal> group;
    if (kind == kInsert) {
      // If items came first, their placeholder becomes the real group and keeps them; a new group
      // here would lose them.
      if (placeholders.Lookup(record.groupId, group)) {
        placeholders.RemoveKey(record.groupId);
        group.p->Init(name, record.attributes);
      } else if (CreateGroup(name, record.attributes, &group.p) != S_OK) {
        return S_OK;
      }
      if (InsertGroupWithId(group.p, record.groupId) != S_OK) return S_OK;
    } else if (m_groupsById.Lookup(record.groupId, group)) {
      if (kind == kUpdate) {
        CComPtr<IStowerGroupInternal> clone;
        if (group.p->Clone(&clone) == S_OK) before = clone;
        group.p->Init(name, record.attributes);
      } else {
        // Kept aside before it leaves the maps, since delete records for its items may follow.
        deleted.SetAt(record.groupId, group);
        RemoveGroupFromMaps(group.p);
      }
    }
    Report(changes, kind, before, group.p);
  } else if (record.itemId == 0) {  // the group-order item
    CComPtr<IStowerItem> object;
    if (kind == kInsert) {
      if (InstallRoot(record.attributes) != S_OK) return S_OK;
    } else if (m_root) {
      if (kind == kUpdate) {
        Root()->Clone(&before);
        Root()->Init(record.attributes);
      } else {
        object = m_root;
        m_root.Release();
      }
    }
    if (!object) object = m_root;
    Report(changes, kind, before, object);
  } else {  // a root item
    CComPtr<IStowerItemInternal> item;
    TStowbinRef<IStowerItemInternal> found;
    if (kind == kInsert) {
      if (CreateItem(name, uuid, record.attributes, &item) != S_OK ||
          InsertRootItemWithId(item, record.itemId) != S_OK) {
        return S_OK;
      }
    } else if (m_rootsById.Lookup(record.itemId, found)) {
      item = found.p;
      // An update takes the item out of the maps, changes it and inserts it again under the same
      // id, because Init can change the name. A delete stops after the removal. The item keeps its
      // present class, which is passed back to Init.
      RemoveRootItemFromMaps(item);
      if (kind == kUpdate) {
        CComPtr<IStowerItemInternal> clone;
        if (item->Clone(&clone) == S_OK) before = clone;
        item->Init(name, ClassOf(item), record.attributes);
        InsertRootItemWithId(item, record.itemId);
      }
    }
    Report(changes, kind, before, item);
  }
  return S_OK;
}

HRESULT TStowbin::ApplyReflectedItems(int32_t kind, IBuffer* body, IStowbinChanges* changes,
                                      TGroupsById& placeholders, TGroupsById& deleted) {
  if (!body) return E_UNEXPECTED;
  body->SetPosition(0);
  while (body->AtEndOfBuffer() != S_OK) {
    SStowbinItemRecord record;
    HRESULT hr = StowbinReadItemRecord(body, record);
    if (FAILED(hr)) return hr;
    // The result is S_OK on every path, so a record that cannot be applied is skipped and the
    // batch goes on; only one that cannot be read ends it.
    ApplyReflectedItem(kind, record, changes, placeholders, deleted);
  }
  return S_OK;
}

HRESULT TStowbin::HandleReflectedTransactions(int32_t classBatches, int32_t classKinds[],
                                              IBuffer* classBodies[], int32_t itemBatches,
                                              int32_t itemKinds[], IBuffer* itemBodies[],
                                              IStowbinChanges* changes) {
  if (!changes) return E_POINTER;
  // Classes go first because the item records name their class by number, which UuidOfNumber looks
  // up in the class map from 1024 on. The kind is checked here because the methods below treat
  // whatever is not an insert or update as a delete.
  for (int32_t b = 0; b < classBatches; ++b) {
    if (classKinds[b] < kInsert || classKinds[b] > kDelete) return E_INVALIDARG;
    HRESULT hr = ApplyReflectedClass(classKinds[b], classBodies[b], changes);
    if (FAILED(hr)) return hr;
  }
  // Shared by all item batches of the call, so an item in one batch can meet its group's record in
  // a later one.
  TGroupsById placeholders, deleted;
  HRESULT hr = S_OK;
  for (int32_t b = 0; b < itemBatches && SUCCEEDED(hr); ++b) {
    if (itemKinds[b] < kInsert || itemKinds[b] > kDelete) return E_INVALIDARG;
    hr = ApplyReflectedItems(itemKinds[b], itemBodies[b], changes, placeholders, deleted);
  }
  // Placeholders that never received their group record go with their items.
  placeholders.RemoveAll();
  return FAILED(hr) ? hr : S_OK;
}

// --- integrity ---------------------------------------------------------------------

HRESULT TStowbin::VerifyGroupOrder(HRESULT result) {
  // Rebuilds the order so that it names each known group once. With groups 3, 5 and 9 and the
  // order 5, 7, 5, 9, the first loop keeps 5 and 9 and the second appends 3. Root() must exist,
  // and the result is S_FALSE when the order was repaired.
  QUIB::TArray2<uint16_t> ids, kept;
  int32_t count = 0;
  Root()->OrderGetNumIds(&count);
  if (!ids.SetCount(count) || (count > 0 && Root()->OrderGetIds(count, ids.GetData()) != S_OK))
    return E_OUTOFMEMORY;
  QUIB::TMap2<uint16_t, bool> seen;
  for (int32_t i = 0; i < count; ++i) {
    if (!m_groupsById.Lookup(ids[i]) || seen.Lookup(ids[i])) continue;
    seen.SetAt(ids[i], true);
    kept.Add(ids[i]);
  }
  bool changed = kept.GetCount() != count;
  for (QUIB::POSITION pos = m_groupsById.GetStartPosition(); pos && SUCCEEDED(result);) {
    uint16_t id = 0;
    TStowbinRef<IStowerGroupInternal> group;
    m_groupsById.GetNextAssoc(pos, id, group);
    // kept holds distinct known ids only, so once the counts match no group is missing and the
    // lookup can be left out.
    if (kept.GetCount() < m_groupsById.GetCount() && !seen.Lookup(id)) {
      seen.SetAt(id, true);
      kept.Add(id);
      changed = true;
    }
    HRESULT groupResult = group.p->VerifyIntegrity();
    if (groupResult != S_OK) result = groupResult;
  }
  if (!changed || FAILED(result)) return result;
  HRESULT hr = Root()->OrderSetIds(kept.GetCount(), kept.GetData());
  return hr == S_OK ? S_FALSE : hr;
}

HRESULT TStowbin::RenameDuplicateGroups(HRESULT result) {
  int32_t count = 0;
  Root()->OrderGetNumIds(&count);
  // m_groupsByName has one entry for each lower-case name, so fewer entries than ordered ids means
  // that names clash: Work, work and Family give 2 entries for 3 ids. This needs the order already
  // repaired by VerifyGroupOrder.
  if (m_groupsByName.GetCount() >= count || FAILED(result)) return result;
  int32_t maximum = 0;
  GetMaxItemNameLen(&maximum);
  for (int32_t i = 0; i < count && SUCCEEDED(result); ++i) {
    CComPtr<IStowerGroupInternal> group;
    if (GroupAt(i, &group) != S_OK) continue;
    QUIB::TBstr name = StowbinNameOf(group);
    QUIB::TBstr lower(name);
    lower.MakeLower();
    m_groupsByName.SetAt(lower, {static_cast<IStowerGroup*>(group)});
    // The counter runs on over all later groups of this name and past numbers already taken: Work,
    // work and WORK become Work, work2 and WORK3.
    int32_t counter = 2;
    for (int32_t j = i + 1; j < count && SUCCEEDED(result); ++j) {
      CComPtr<IStowerGroupInternal> later;
      if (GroupAt(j, &later) != S_OK ||
          StowbinNameOf(later).CompareNoCase(name.GetString()) != 0) {
        continue;
      }
      // The later group keeps its own spelling with a number after it.
      QUIB::TBstr base = StowbinNameOf(later);
      // A name already at the limit gives up its last character to make room for a digit.
      if (StowbinUtf8Length(base.GetString()) == maximum) base = base.Left(base.GetLength() - 1);
      HRESULT hr = kStowbinAlreadyPresent;
      while (hr == kStowbinAlreadyPresent) {
        QUIB::TBstr candidate;
        if (!candidate.Format(u"%s%d", base.GetString(), counter++)) return E_OUTOFMEMORY;
        hr = later->SetName(candidate.GetString());
      }
      result = FAILED(hr) ? hr : S_FALSE;
    }
  }
  return result;
}

HRESULT TStowbin::VerifyIntegrity() {
  // LoadItems counted the orphans although no group holds them, so OnRemoveItem is called for each
  // before they are let go.
  for (int32_t i = 0; i < m_orphans.GetCount(); ++i) OnRemoveItem(m_orphans[i].p);
  m_orphans.RemoveAll();
  HRESULT result = Root() ? Root()->VerifyAttributeIntegrity() : S_OK;
  int32_t count = 0;
  if (Root()) Root()->OrderGetNumIds(&count);
  if (count == 0 && m_groupsById.IsEmpty()) return result;
  if (!Root()) {
    HRESULT hr = EnsureRoot();
    if (FAILED(hr)) return hr;
  }
  // The order is repaired before names are compared, since the renaming walks the groups by their
  // place in it.
  result = VerifyGroupOrder(result);
  return RenameDuplicateGroups(result);
}

}  // namespace ZOLT
