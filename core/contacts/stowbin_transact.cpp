// TStowbin: local changes. The change hooks check the limits and queue changes with a
// snapshot of each record before its first update; Commit cuts the queues into
// batches of one kind and at most kBatchCapacity bytes, children before their
// parents; refused changes are undone and reported; Rollback undoes everything queued.
#include "core/contacts/stowbin.h"
#include "core/contacts/stowbin_changes.h"
#include "core/contacts/stower_group.h"
#include "core/net/kemo.h"
#include "interfaces/unknown.h"
#include "runtime/sort_array.h"

using KVET::CComPtr;

namespace ZOLT {

namespace {

constexpr int32_t kInsert = StowbinChangeKind_Insert;
constexpr int32_t kUpdate = StowbinChangeKind_Update;
constexpr int32_t kDelete = StowbinChangeKind_Delete;
// SendBatch offers records in this order. The kind values also serve as array indexes and in
// arithmetic: insert 0, update 1, delete 2.
constexpr int32_t kKindsInSendOrder[] = {kDelete, kUpdate, kInsert};

// The buffer is rewound because the dump leaves the cursor at the end, while comparing and reading
// start from the cursor.
HRESULT DumpOf(IStowerObject* record, CComPtr<IBuffer>& out) {
  out.Release();
  if (CreateBuffer(&out) != S_OK) return E_FAIL;
  HRESULT hr = record->Dump(out);
  out->SetPosition(0);
  return hr;
}

GUID ClassOf(IStowerItem* item) {
  GUID uuid = GUID_NULL;
  item->GetClassUuid(&uuid);
  return uuid;
}

uint16_t IdOf(IStowerObject* record) {
  uint16_t id = 0;
  record->GetId(&id);
  return id;
}

}  // namespace

// The budget of one batch. The first record offered fixes the kind; a record of another kind, or
// one that does not fit, closes the batch for good, so that a smaller later record cannot overtake
// it.
struct TStowbin::STransactInfo {
  int32_t capacity = kBatchCapacity;
  int32_t used = 0;
  int32_t kind = -1;
  bool full = false;

  bool HasRoomForMore(int32_t size, int32_t recordKind) {
    if (full) return false;
    if (kind == -1) kind = recordKind;
    // The sum must stay below the capacity: with a capacity of 100 and 60 used, a record of 39
    // fits and one of 40 closes the batch.
    if (recordKind == kind && used + size < capacity) {
      used += size;
      return true;
    }
    full = true;
    return false;
  }
};

// --- change hooks ------------------------------------------------------------------

HRESULT TStowbin::Queue(TQueue& queue, IStowerObject* record, int32_t kind) {
  const uintptr_t key = KeyOf(record);
  QUIB::POSITION pos = queue.Lookup(key);
  if (!pos) {
    SQueued entry;
    entry.record.p = record;
    entry.kind = kind;
    // The map's own order says nothing about time, so this counter records it for Sorted.
    entry.order = m_queueOrder++;
    if (!queue.SetAt(key, entry)) return E_OUTOFMEMORY;
    // The hook has to run before the record is altered. A snapshot taken afterwards would equal
    // the new state, and DropUnchangedUpdates would throw the change away. A snapshot already
    // pending is older and is kept.
    if (kind == kUpdate && !m_pending.Lookup(key)) {
      CComPtr<IBuffer> snapshot;
      if (DumpOf(record, snapshot) == S_OK) m_pending.SetAt(key, {snapshot});
    }
    return S_OK;
  }
  SQueued& entry = TQueue::GetValueAt(pos);
  if (kind == kDelete && entry.kind == kInsert) {
    queue.RemoveAtPos(pos);  // inserted and deleted before a commit: nothing to send
    m_pending.RemoveKey(key);
  } else if (kind == kDelete && entry.kind == kUpdate) {
    // The snapshot stays pending, so undoing the delete also takes back the earlier update.
    entry.kind = kDelete;
  }
  return S_OK;
}

HRESULT TStowbin::OnInsertClass(IStowerClass* record) {
  if (!m_manager) return E_UNEXPECTED;
  // The new class is not counted yet, so a count equal to kMaxClasses already refuses it.
  if (m_classCount > kMaxClasses - 1) return kStowbinLimitReached;
  HRESULT hr = Queue(m_classQueue, record, kInsert);
  if (SUCCEEDED(hr)) ++m_classCount;
  return hr;
}

HRESULT TStowbin::OnModifyClass(IStowerClass* record) {
  if (!m_manager) return E_UNEXPECTED;
  return Queue(m_classQueue, record, kUpdate);
}

HRESULT TStowbin::OnRemoveClass(IStowerClass* record) {
  if (!m_manager) return E_UNEXPECTED;
  GUID uuid = GUID_NULL;
  record->GetUuid(&uuid);
  // A class outside the known families cannot go while items still use it, as their class number
  // is looked up through its record. Known classes have fixed numbers and are exempt.
  if (StowbinIsKnownUuid(uuid) != S_OK && ItemsOfClass(uuid) > 0) return E_UNEXPECTED;
  HRESULT hr = Queue(m_classQueue, record, kDelete);
  if (SUCCEEDED(hr)) --m_classCount;
  return hr;
}

HRESULT TStowbin::OnInsertItem(IStowerItem* record) {
  if (!m_manager) return E_UNEXPECTED;
  const GUID uuid = ClassOf(record);
  int32_t limit = 0;
  if (StowbinIsKnownUuid(uuid) == S_OK) {
    m_manager->GetMaxItemsOfClass(uuid, &limit);
    // The order item has class SBID_Group and is counted with the groups: a limit of 10 becomes
    // 11, leaving room for 10 real groups. A limit of 0 stays 0 and refuses the insert.
    if (uuid == SBID_Group && limit > 0) ++limit;  // the group-order item takes a place
  } else if (!m_classesByUuid.Lookup(uuid)) {
    return E_UNEXPECTED;
  }
  if (ItemsOfClass(uuid) >= limit) return kStowbinLimitReached;
  HRESULT hr = Queue(m_itemQueue, record, kInsert);
  if (SUCCEEDED(hr)) CountItem(uuid, 1);
  return hr;
}

HRESULT TStowbin::OnModifyItem(IStowerItem* record) {
  if (!m_manager) return E_UNEXPECTED;
  return Queue(m_itemQueue, record, kUpdate);
}

HRESULT TStowbin::OnRemoveItem(IStowerItem* record) {
  if (!m_manager) return E_UNEXPECTED;
  HRESULT hr = Queue(m_itemQueue, record, kDelete);
  if (SUCCEEDED(hr)) CountItem(ClassOf(record), -1);
  return hr;
}

// --- batches -----------------------------------------------------------------------

void TStowbin::DropUnchangedUpdates(TQueue& queue) {
  for (QUIB::POSITION pos = queue.GetStartPosition(); pos;) {
    // The position is kept because GetNextAssoc moves pos on; removing the entry behind pos leaves
    // the walk intact.
    QUIB::POSITION here = pos;
    uintptr_t key = 0;
    SQueued entry;
    queue.GetNextAssoc(pos, key, entry);
    if (entry.kind != kUpdate) continue;
    TStowbinRef<IBuffer> snapshot;
    CComPtr<IBuffer> now;
    const bool unchanged = !m_pending.Lookup(key, snapshot) ||
                           (DumpOf(entry.record.p, now) == S_OK &&
                            KemoAreBuffersEqual(now, snapshot.p) == S_OK);
    if (unchanged) {
      queue.RemoveAtPos(here);
      m_pending.RemoveKey(key);
    }
  }
}

namespace {

using TEntries = QUIB::TArray2<TStowbinRef<IStowerObject>>;

// The queue's records of one kind in the order they were queued.
template <class TQueueMap, class TEntry>
void Sorted(TQueueMap& queue, QUIB::TArray2<TEntry>& out) {
  for (QUIB::POSITION pos = queue.GetStartPosition(); pos;) {
    uintptr_t key = 0;
    TEntry entry;
    queue.GetNextAssoc(pos, key, entry);
    out.Add(entry);
  }
  QUIB::QuibSortArray(
      out.GetData(), out.GetCount(),
      [](const TEntry& a, const TEntry& b, void*) {
        return a.order < b.order ? -1 : (a.order > b.order ? 1 : 0);
      },
      nullptr);
}

}  // namespace

// Builds one batch from the queues, hands it to the manager and returns its answer. S_FALSE means
// there was nothing to send. Entries leave the queues after the manager has answered S_OK.
HRESULT TStowbin::SendBatch() {
  STransactInfo info;
  // These references keep the records alive while raw pointers to them are with the manager, and
  // for the key lookups after the call.
  TEntries sent[2][3];  // classes, items; by kind
  QUIB::TArray2<SQueued> classes, items;
  DropUnchangedUpdates(m_classQueue);
  Sorted(m_classQueue, classes);
  QUIB::TMap2<uintptr_t, bool> heldBack;
  // The size is measured on a fresh dump, so it covers changes made since the record was queued.
  // The loops watch info.full to see whether the batch was closed.
  auto offer = [&](const SQueued& entry, int32_t which) {
    CComPtr<IBuffer> dump;
    DumpOf(entry.record.p, dump);
    int32_t size = 0;
    dump->GetTotalBytes(&size);
    if (!info.HasRoomForMore(size, entry.kind)) return false;
    sent[which][entry.kind].Add(entry.record);
    return true;
  };
  // Classes come before items, so a new class is offered ahead of the items that name it.
  for (int32_t kind : kKindsInSendOrder) {
    for (int32_t i = 0; i < classes.GetCount() && !info.full; ++i) {
      if (classes[i].kind == kind) offer(classes[i], 0);
    }
  }
  // When the classes have closed the batch, items wait for the next one and their queue is left as
  // it is.
  if (!info.full) {
    DropUnchangedUpdates(m_itemQueue);
    Sorted(m_itemQueue, items);
    // A parent waits while a change of one of its children is queued.
    for (int32_t i = 0; i < items.GetCount(); ++i) {
      auto* item = static_cast<IStowerItem*>(items[i].record.p.operator IStowerObject*());
      uintptr_t parent = 0;
      // The parent of an ordinary item is its group, and that of a group is the group-order item
      // in m_root. Root items have group id 0, and the group-order item has id 0 itself, so
      // neither has a parent.
      if (item->IsOfClass(SBID_Group) != S_OK) {
        uint16_t groupId = 0;
        item->GetGroupId(&groupId);
        TStowbinRef<IStowerGroupInternal> group;
        if (groupId != 0 && m_groupsById.Lookup(groupId, group))
          parent = KeyOf(static_cast<IStowerGroup*>(group.p));
      } else if (IdOf(item) != 0 && m_root) {
        parent = KeyOf(m_root);
      }
      // A parent that has no change of its own queued needs no holding back. If a buddy is
      // inserted and its group updated, the buddy goes now and the group in a later batch.
      if (parent && m_itemQueue.Lookup(parent)) heldBack.SetAt(parent, true);
    }
    // The kind set by the classes still holds. After a class insert, a queued item delete is
    // offered first, does not match and closes the batch, so it leads the next one.
    for (int32_t kind : kKindsInSendOrder) {
      for (int32_t i = 0; i < items.GetCount() && !info.full; ++i) {
        if (items[i].kind == kind && !heldBack.Lookup(KeyOf(items[i].record.p))) offer(items[i], 1);
      }
    }
  }
  int32_t classCounts[3], itemCounts[3], total = 0;
  QUIB::TArray2<IStowerClass*> classLists[3];
  QUIB::TArray2<IStowerItem*> itemLists[3];
  IStowerClass** classArrays[3];
  IStowerItem** itemArrays[3];
  // The manager takes plain pointer arrays, one per kind, so the held references are copied into
  // lists of raw pointers.
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t i = 0; i < sent[0][k].GetCount(); ++i)
      classLists[k].Add(static_cast<IStowerClass*>(sent[0][k][i].p.operator IStowerObject*()));
    for (int32_t i = 0; i < sent[1][k].GetCount(); ++i)
      itemLists[k].Add(static_cast<IStowerItem*>(sent[1][k][i].p.operator IStowerObject*()));
    classCounts[k] = classLists[k].GetCount();
    itemCounts[k] = itemLists[k].GetCount();
    classArrays[k] = classLists[k].GetData();
    itemArrays[k] = itemLists[k].GetData();
    total += classCounts[k] + itemCounts[k];
  }
  if (total == 0) return S_FALSE;
  // The batch's snapshots go in flight; they come back when nothing was sent, so a
  // later commit still sees the update as a change.
  for (int32_t which = 0; which < 2; ++which) {
    for (int32_t k = 0; k < 3; ++k) {
      for (int32_t i = 0; i < sent[which][k].GetCount(); ++i) {
        const uintptr_t key = KeyOf(sent[which][k][i].p);
        TStowbinRef<IBuffer> snapshot;
        // Records without a snapshot, such as a plain insert, are passed over. The move is made
        // before Transact because HandleFailedTransactions looks for a refused record's snapshot
        // in m_inFlight.
        if (m_pending.Lookup(key, snapshot)) {
          m_inFlight.SetAt(key, snapshot);
          m_pending.RemoveKey(key);
        }
      }
    }
  }
  // Tells the manager that another batch follows. Held-back parents count as well, since they can
  // be left over without the batch being full.
  const bool more = !heldBack.IsEmpty() || info.full;
  HRESULT hr = m_manager->Transact(classCounts, classArrays, itemCounts, itemArrays, more,
                                   m_importMode);
  for (int32_t which = 0; which < 2; ++which) {
    for (int32_t k = 0; k < 3; ++k) {
      for (int32_t i = 0; i < sent[which][k].GetCount(); ++i) {
        const uintptr_t key = KeyOf(sent[which][k][i].p);
        // On another answer than S_OK the entries stay queued and their snapshots return to
        // m_pending, so the same changes can be committed or rolled back later.
        if (hr == S_OK) {
          (which == 0 ? m_classQueue : m_itemQueue).RemoveKey(key);
        } else {
          TStowbinRef<IBuffer> snapshot;
          if (m_inFlight.Lookup(key, snapshot)) {
            m_pending.SetAt(key, snapshot);
            m_inFlight.RemoveKey(key);
          }
        }
      }
    }
  }
  return hr;
}

// S_FALSE means there was nothing to send, either because the queues are empty or because the
// queued updates turned out to be unchanged. One commit runs at a time.
HRESULT TStowbin::Commit() {
  if (!m_manager || m_commitInFlight) return E_UNEXPECTED;
  if (IsDirty() != S_OK) return S_FALSE;
  HRESULT hr = SendBatch();
  // While this is set, Commit, Rollback and EnableImportMode refuse to run; OnTransactComplete
  // clears it.
  if (hr == S_OK) m_commitInFlight = true;
  return hr;
}

HRESULT TStowbin::OnTransactComplete(bool more) {
  // The snapshots of the finished batch are dropped here, so refusals have to be passed to
  // HandleFailedTransactions before this call.
  m_inFlight.RemoveAll();
  // The next batch is built from the live queues, so changes queued while the last one was under
  // way can travel in it.
  const HRESULT hr = more && m_manager ? SendBatch() : S_FALSE;
  if (hr == S_OK) return S_OK;
  // A next batch that sends nothing ends the commit, so it cannot stay in flight.
  const bool ours = m_commitInFlight;
  // Cleared before the closing Transact below: should that call lead back here, ours is false and
  // no second empty batch goes out.
  m_commitInFlight = false;
  // The manager still waits for the batch this commit promised with more (the changes
  // it would have carried were refused and undone): an empty last batch ends the
  // commit there, so that its outcome is told and its cluster closed.
  if (ours && more && hr == S_FALSE && m_manager) {
    int32_t none[3] = {};
    IStowerClass** noClasses[3] = {};
    IStowerItem** noItems[3] = {};
    m_manager->Transact(none, noClasses, none, noItems, false, m_importMode);
  }
  return S_OK;
}

HRESULT TStowbin::IsDirty() {
  return m_classQueue.IsEmpty() && m_itemQueue.IsEmpty() ? S_FALSE : S_OK;
}

HRESULT TStowbin::EnableImportMode(bool on) {
  // The mode is passed with each batch, so it must not change between the batches of one commit.
  if (m_commitInFlight) return E_UNEXPECTED;
  m_importMode = on;
  return S_OK;
}

// --- undo --------------------------------------------------------------------------

HRESULT TStowbin::UndoClass(IStowerClassInternal* record, int32_t kind, IBuffer* snapshot,
                            IStowerClass** before) {
  *before = nullptr;
  SStowbinClassRecord saved;
  if (snapshot && snapshot->SetPosition(0) == S_OK &&
      StowbinReadClassRecord(snapshot, saved) == S_OK) {
    CComPtr<IStowerClassInternal> clone;
    // The copy must be made before Init, or it would show the restored fields instead of the
    // refused ones.
    if (record->Clone(&clone) == S_OK) *before = clone.Detach();
    record->Init(saved.uuid, saved.name.GetString(), saved.url.GetString(), saved.attributes);
  }
  const uint16_t id = IdOf(record);
  GUID uuid = GUID_NULL;
  record->GetUuid(&uuid);
  if (kind == kInsert) {
    TStowbinRef<IStowerClassInternal> held;
    // The id is released only if this record holds it; another class may be stored under the same
    // id.
    if (m_classesById.Lookup(id, held) && held.p == record) m_classesById.RemoveKey(id);
    m_classesByUuid.RemoveKey(uuid);
  } else if (kind == kDelete) {
    InsertClassWithId(record, id);
  }
  // Reverses the count made by the hooks: insert 0 - 1 = -1, update 0, delete 2 - 1 = +1.
  m_classCount += kind - 1;
  return S_OK;
}

// Like UndoClass, but the way back depends on where the item lives: the group-order item, a group,
// a root item or an item within a group. The class and ids are read first because they pick the
// branch.
HRESULT TStowbin::UndoItem(IStowerItem* record, int32_t kind, IBuffer* snapshot,
                           IStowerItem** before) {
  *before = nullptr;
  SStowbinItemRecord saved;
  const bool restore = snapshot && snapshot->SetPosition(0) == S_OK &&
                       StowbinReadItemRecord(snapshot, saved) == S_OK;
  const GUID uuid = ClassOf(record);
  const uint16_t id = IdOf(record);
  uint16_t groupId = 0;
  record->GetGroupId(&groupId);
  CountItem(uuid, kind - 1);
  if (uuid == SBID_Group && id == 0) {  // the group-order item
    TStowerRoot* root = TStowerRoot::From(record);
    if (restore) {
      root->Clone(before);
      root->Init(saved.attributes);
    }
    if (kind == kInsert && m_root == record) m_root.Release();
    return S_OK;
  }
  if (uuid == SBID_Group) {
    CComPtr<IStowerGroupInternal> group;
    record->QueryInterface(IID_IStowerGroupInternal, reinterpret_cast<void**>(&group));
    if (!group) return E_NOINTERFACE;
    if (restore) {
      CComPtr<IStowerGroupInternal> clone;
      if (group->Clone(&clone) == S_OK) *before = clone.Detach();
      group->Init(saved.name.GetString(), saved.attributes);
    }
    if (kind == kInsert) RemoveGroupFromMaps(group);
    if (kind == kDelete) InsertGroupWithId(group, id);
    return S_OK;
  }
  CComPtr<IStowerItemInternal> item;
  record->QueryInterface(IID_IStowerItemInternal, reinterpret_cast<void**>(&item));
  if (!item) return E_NOINTERFACE;
  if (groupId == 0) {  // a root item
    // The item leaves the maps before Init changes its name and returns afterwards, so they do not
    // keep it under the old name. A deleted item is normally absent here and is put back by the
    // delete step below.
    const bool present = m_rootsById.Lookup(id) != nullptr;
    if (restore) {
      CComPtr<IStowerItemInternal> clone;
      if (item->Clone(&clone) == S_OK) *before = clone.Detach();
      if (present) RemoveRootItemFromMaps(item);
      item->Init(saved.name.GetString(), uuid, saved.attributes);
      if (present) InsertRootItemWithId(item, id);
    }
    if (kind == kInsert) RemoveRootItemFromMaps(item);
    if (kind == kDelete) InsertRootItemWithId(item, id);
    return S_OK;
  }
  TStowbinRef<IStowerGroupInternal> group;
  if (!m_groupsById.Lookup(groupId, group)) {
    // With the group gone there is no place to return to: an updated or deleted item is kept among
    // the orphans, while an undone insert is simply let go.
    if (kind != kInsert) m_orphans.Add({record});
    return S_OK;
  }
  if (restore) group.p->InternalModifyItem(item, saved.name.GetString(), uuid, saved.attributes,
                                           before);
  if (kind == kInsert) group.p->InternalRemoveItem(item);
  if (kind == kDelete) group.p->InternalInsertItem(item, id);
  return S_OK;
}

// Undoes both queues without sending or reporting anything; the copies returned in before are
// dropped. It is refused during a commit, because the manager may still answer for records already
// sent.
HRESULT TStowbin::Rollback() {
  if (m_commitInFlight) return E_UNEXPECTED;
  if (IsDirty() != S_OK) return S_FALSE;
  // Working on sorted copies keeps the walk independent of the queues, and the entries hold the
  // records until the end.
  QUIB::TArray2<SQueued> classes, items;
  Sorted(m_classQueue, classes);
  Sorted(m_itemQueue, items);
  for (int32_t i = 0; i < classes.GetCount(); ++i) {
    TStowbinRef<IBuffer> snapshot;
    m_pending.Lookup(KeyOf(classes[i].record.p), snapshot);
    CComPtr<IStowerClassInternal> record;
    classes[i].record.p->QueryInterface(IID_IStowerClassInternal, reinterpret_cast<void**>(&record));
    CComPtr<IStowerClass> before;
    if (record) UndoClass(record, classes[i].kind, snapshot.p, &before);
  }
  // Groups and the group-order item first, so that a deleted group is back before the
  // items that go back into it.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < items.GetCount(); ++i) {
      auto* item = static_cast<IStowerItem*>(items[i].record.p.operator IStowerObject*());
      // Pass 0 takes the items of class SBID_Group and pass 1 the rest.
      if ((item->IsOfClass(SBID_Group) == S_OK) != (pass == 0)) continue;
      TStowbinRef<IBuffer> snapshot;
      m_pending.Lookup(KeyOf(item), snapshot);
      CComPtr<IStowerItem> before;
      UndoItem(item, items[i].kind, snapshot.p, &before);
    }
  }
  // Cleared after the undo, which still needs the snapshots; leftovers would be taken as the base
  // of a later update.
  m_pending.RemoveAll();
  m_classQueue.RemoveAll();
  m_itemQueue.RemoveAll();
  return S_OK;
}

// --- refused changes ---------------------------------------------------------------

HRESULT TStowbin::HandleFailedTransactions(int32_t classCounts[3], IStowerClass** classes[3],
                                           IError** classErrors[3], int32_t itemCounts[3],
                                           IStowerItem** items[3], IError** itemErrors[3],
                                           IStowbinChanges* changes) {
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t i = 0; classCounts && classes && i < classCounts[k]; ++i) {
      IStowerClass* record = classes[k][i];
      const uintptr_t key = KeyOf(record);
      TStowbinRef<IBuffer> inFlight;
      m_inFlight.Lookup(key, inFlight);
      m_inFlight.RemoveKey(key);
      if (m_pending.Lookup(key)) {  // changed again since: the pending change covers both
        // The older snapshot becomes the base again. If A to B was sent and B to C queued
        // meanwhile, the pending snapshot is B; once B is refused it must be A, so that C is
        // compared with A and a rollback returns to A.
        if (inFlight.p) m_pending.SetAt(key, inFlight);
        continue;
      }
      CComPtr<IStowerClassInternal> internal;
      record->QueryInterface(IID_IStowerClassInternal, reinterpret_cast<void**>(&internal));
      if (!internal) continue;
      CComPtr<IStowerClass> before;
      UndoClass(internal, k, inFlight.p, &before);
      IError* error = classErrors && classErrors[k] ? classErrors[k][i] : nullptr;
      if (k == kInsert) {
        // A change queued since then refers to a record the server did not accept, so it must not
        // be sent.
        m_classQueue.RemoveKey(key);
        if (changes) changes->AddClassChange(StowbinChangeKind_Delete, record, nullptr, error);
      } else if (changes) {
        // 2 - k turns the kind round: a refused delete (2) is reported as an insert (0), and a
        // refused update (1) stays an update from the refused state back to the restored record.
        changes->AddClassChange(static_cast<StowbinChangeKind>(2 - k), before, record, error);
      }
    }
  }
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t i = 0; itemCounts && items && i < itemCounts[k]; ++i) {
      IStowerItem* record = items[k][i];
      const uintptr_t key = KeyOf(record);
      TStowbinRef<IBuffer> inFlight;
      m_inFlight.Lookup(key, inFlight);
      m_inFlight.RemoveKey(key);
      // For items just a refused update is merged with a newer change. A refused insert or delete
      // is undone at once, since the item's place in the maps has to be corrected.
      if (k == kUpdate && m_pending.Lookup(key)) {
        if (inFlight.p) m_pending.SetAt(key, inFlight);
        continue;
      }
      CComPtr<IStowerItem> before;
      UndoItem(record, k, inFlight.p, &before);
      IError* error = itemErrors && itemErrors[k] ? itemErrors[k][i] : nullptr;
      if (k == kInsert) {
        // As with classes, later changes to an item whose insert was refused are dropped from the
        // queue.
        m_itemQueue.RemoveKey(key);
        if (changes) changes->AddItemChange(StowbinChangeKind_Delete, record, nullptr, error);
      } else if (changes) {
        changes->AddItemChange(static_cast<StowbinChangeKind>(2 - k), before, record, error);
      }
    }
  }
  return S_OK;
}

}  // namespace ZOLT
