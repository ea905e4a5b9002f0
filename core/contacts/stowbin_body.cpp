// TStowbin: the stored-list body, the one wire and cache form of a whole list:
// U8 class count, class records, U16 item count, item records, U32 timestamp. Item
// records come as the group-order item, the root items, then each group followed by
// its items; an item whose group record was not the last one read is kept aside as
// an orphan and not written again.
#include "core/contacts/stowbin.h"
#include "core/contacts/stower_group.h"
#include "core/net/kemo.h"
#include "interfaces/unknown.h"

using KVET::CComPtr;

namespace ZOLT {

HRESULT TStowbin::Init(IBuffer* body) {
  CComPtr<IBuffer> empty;
  if (!body) {
    if (CreateBuffer(&empty) != S_OK || empty->PutU08(0) != S_OK || empty->PutU16(0) != S_OK ||
        empty->PutU32(0) != S_OK || empty->SetPosition(0) != S_OK) {
      return E_FAIL;
    }
    body = empty;
  }
  return Load(body);
}

GUID TStowbin::UuidOfNumber(uint16_t number) {
  if (number < 1024) return StowbinFamilyUuid(number);
  GUID uuid = GUID_NULL;
  TStowbinRef<IStowerClassInternal> record;
  if (m_classesById.Lookup(number, record) && record.p) record.p->GetUuid(&uuid);
  return uuid;
}

HRESULT TStowbin::LoadClasses(IBuffer* body) {
  uint8_t count = 0;
  if (body->GetU08(&count) != S_OK) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    SStowbinClassRecord record;
    if (StowbinReadClassRecord(body, record) != S_OK) return E_FAIL;
    ++m_classCount;
    CComPtr<IStowerClassInternal> created;
    if (CreateClass(record.uuid, record.name.GetString(), record.url.GetString(),
                    record.attributes, &created) == S_OK) {
      InsertClassWithId(created, record.number);
    }
  }
  return S_OK;
}

HRESULT TStowbin::LoadItems(IBuffer* body) {
  uint16_t count = 0;
  if (body->GetU16(&count) != S_OK) return E_FAIL;
  CComPtr<IStowerGroupInternal> current;
  for (int32_t i = 0; i < count; ++i) {
    SStowbinItemRecord record;
    if (StowbinReadItemRecord(body, record) != S_OK) return E_FAIL;
    // Groups and the group-order item count under SBID_Group.
    const GUID uuid = record.itemId == 0 ? SBID_Group : UuidOfNumber(record.classNumber);
    CountItem(uuid, 1);
    const char16_t* name = record.name.GetString();
    if (record.groupId != 0 && record.itemId == 0) {
      current.Release();
      CComPtr<IStowerGroupInternal> group;
      if (CreateGroup(name, record.attributes, &group) == S_OK &&
          InsertGroupWithId(group, record.groupId) == S_OK) {
        current = group;
      }
    } else if (record.groupId != 0) {
      if (current && IdOfGroup(current) != record.groupId) current.Release();
      CComPtr<IStowerItemInternal> item;
      if (CreateItem(name, uuid, record.attributes, &item) != S_OK) continue;
      if (current) {
        current->InternalInsertItem(item, record.itemId);
      } else {
        item->SetId(record.itemId);
        item->SetGroupId(record.groupId);
        item->SetStowbin(this);
        m_orphans.Add({static_cast<IStowerItem*>(item)});
      }
    } else if (record.itemId != 0) {
      CComPtr<IStowerItemInternal> item;
      if (CreateItem(name, uuid, record.attributes, &item) == S_OK)
        InsertRootItemWithId(item, record.itemId);
    } else {
      InstallRoot(record.attributes);
    }
  }
  return S_OK;
}

uint16_t TStowbin::IdOfGroup(IStowerGroupInternal* group) {
  uint16_t id = 0;
  group->GetId(&id);
  return id;
}

HRESULT TStowbin::Load(IBuffer* body) {
  if (!body) return E_POINTER;
  // A body that ends inside a record or before its counts are met keeps the records
  // read whole, and says so: a caller must not take it for a whole list.
  if (LoadClasses(body) != S_OK || LoadItems(body) != S_OK) return E_FAIL;
  uint32_t timestamp = 0;
  if (body->GetU32(&timestamp) != S_OK) return E_FAIL;
  m_timestamp = timestamp;
  return S_OK;
}

HRESULT TStowbin::Dump(IBuffer* out) {
  if (!out) return E_POINTER;
  if (out->PutU08(static_cast<uint8_t>(m_classesById.GetCount())) != S_OK) return E_FAIL;
  for (QUIB::POSITION pos = m_classesById.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerClassInternal> record;
    m_classesById.GetNextAssoc(pos, id, record);
    if (record.p->Dump(out) != S_OK) return E_FAIL;
  }
  int32_t countAt = 0;
  out->GetPosition(&countAt);
  if (out->PutU16(0) != S_OK) return E_FAIL;
  int32_t written = 0;
  auto write = [&](IStowerObject* record) {
    ++written;
    return record->Dump(out) == S_OK;
  };
  if (m_root && !write(m_root)) return E_FAIL;
  for (QUIB::POSITION pos = m_rootsById.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerItemInternal> item;
    m_rootsById.GetNextAssoc(pos, id, item);
    if (!write(item.p)) return E_FAIL;
  }
  const int32_t groups = m_groupsById.GetCount();
  for (int32_t g = 0; g < groups; ++g) {
    CComPtr<IStowerGroupInternal> group;
    if (GroupAt(g, &group) != S_OK) continue;
    if (!write(group)) return E_FAIL;
    int32_t items = 0;
    group->GetNumItems(&items);
    for (int32_t i = 0; i < items; ++i) {
      CComPtr<IStowerItem> item;
      if (group->GetItem(i, &item) == S_OK && !write(item)) return E_FAIL;
    }
  }
  if (out->PutU16AtPosition(countAt, static_cast<uint16_t>(written)) != S_OK ||
      out->PutU32(m_timestamp) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace ZOLT
