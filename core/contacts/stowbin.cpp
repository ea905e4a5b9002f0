// TStowbin: the structure of the copy: classes, groups, items and root items, their
// maps and ids, lookups and totals, and record creation.
#include "core/contacts/stowbin.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/contacts/stower_group.h"
#include "core/net/kemo.h"
#include "interfaces/unknown.h"
#include "runtime/crt_table.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStowbin)

namespace {

// Serves both as the highest id and as the mask that brings a random number into 15 bits.
constexpr uint16_t kMaxId = 0x7FFF;
constexpr uint16_t kFirstCustomClassId = 1024;

// Classes a root item may have: Permit to Weather, Ignore, Timestamp, External, Vosk,
// Pixo, PixoList, Location, PixoPdInfo, Distributor, CustomEmoticons.
constexpr uint64_t kRootItemClasses = (0xFFFull & ~0x3ull) | (1ull << 14) | (1ull << 15) |
                                      (1ull << 16) | (1ull << 18) | (1ull << 20) | (1ull << 22) |
                                      (1ull << 30) | (1ull << 31) | (1ull << 32) | (1ull << 36);

// The group name map is keyed by this form, so "Work" and "work" count as the same group name.
QUIB::TBstr LowerName(const char16_t* name) {
  QUIB::TBstr lower(name);
  lower.MakeLower();
  return lower;
}

GUID ClassOf(IStowerItem* item) {
  GUID uuid = GUID_NULL;
  if (item) item->GetClassUuid(&uuid);
  return uuid;
}

// Gives 0 for a null record. DrawId does not hand out 0 as an id, so 0 can stand for "none"
// throughout.
uint16_t IdOf(IStowerObject* record) {
  uint16_t id = 0;
  if (record) record->GetId(&id);
  return id;
}

// A random id in 1..32767 (above 1023 for custom classes) not yet used in map.
template <class TMap>
uint16_t DrawId(const TMap& map, uint16_t lowest) {
  // Without this check the loop below would not end once the range is full. There are 32767 ids
  // from 1 and 31744 from 1024. Entries below lowest are counted too, so a class map may be
  // refused slightly early, but a map that passes has a free id.
  if (map.GetCount() >= kMaxId - lowest + 1) return 0;
  for (;;) {
    const uint16_t id = static_cast<uint16_t>(quib_rand() & kMaxId);
    if (id >= lowest && !map.Lookup(id)) return id;
  }
}

}  // namespace

// Records were given this object's pointer through SetStowbin, and a caller may hold a record for
// longer than the stowbin lives. DetachAll therefore runs before Clear drops the stowbin's own
// references.
TStowbin::~TStowbin() {
  TStowerObject::DetachAll(this);
  Clear();
}

void TStowbin::Clear() {
  m_manager = nullptr;
  m_classFactory.Release();
  m_groupFactory.Release();
  m_itemFactory.Release();
  m_classesById.RemoveAll();
  m_classesByUuid.RemoveAll();
  m_rootsById.RemoveAll();
  // The map holds plain pointers to name maps made with new in InsertRootItemWithId, so RemoveAll
  // alone would leak them. GetNextAssoc has already moved pos on when the entry's name map is
  // deleted.
  for (QUIB::POSITION pos = m_rootsByClass.GetStartPosition(); pos;) {
    GUID uuid;
    TRootNames* names = nullptr;
    m_rootsByClass.GetNextAssoc(pos, uuid, names);
    delete names;
  }
  m_rootsByClass.RemoveAll();
  m_groupsById.RemoveAll();
  m_groupsByName.RemoveAll();
  m_orphans.RemoveAll();
  m_classQueue.RemoveAll();
  m_itemQueue.RemoveAll();
  m_pending.RemoveAll();
  m_inFlight.RemoveAll();
  m_root.Release();
}

// --- creation and insertion --------------------------------------------------------

HRESULT TStowbin::Create(const GUID& clsid, CComPtr<IClassFactory>& factory, const GUID& iid,
                         void** out) {
  *out = nullptr;
  // The factory is fetched on first use and kept in the member the caller passed, so later records
  // of that kind skip the lookup.
  if (!factory) {
    HRESULT hr = DwemGetSimpleClassFactory(clsid, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Guards the call below against a lookup that reports success without giving a factory.
    if (!factory) return E_FAIL;
  }
  return factory->CreateInstance(nullptr, iid, out);
}

HRESULT TStowbin::CreateClass(const GUID& uuid, const char16_t* name, const char16_t* url,
                              IBuffer* attributes, IStowerClassInternal** out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerClassInternal> record;
  HRESULT hr = Create(CLSID_StowerClass, m_classFactory, IID_IStowerClassInternal,
                      reinterpret_cast<void**>(&record));
  if (FAILED(hr)) return hr;
  hr = record->Init(uuid, name, url, attributes);
  if (FAILED(hr)) return hr;
  *out = record.Detach();
  return S_OK;
}

HRESULT TStowbin::CreateGroup(const char16_t* name, IBuffer* attributes,
                              IStowerGroupInternal** out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerGroupInternal> group;
  HRESULT hr = Create(CLSID_StowerGroup, m_groupFactory, IID_IStowerGroupInternal,
                      reinterpret_cast<void**>(&group));
  if (FAILED(hr)) return hr;
  hr = group->Init(name, attributes);
  if (FAILED(hr)) return hr;
  *out = group.Detach();
  return S_OK;
}

HRESULT TStowbin::CreateItem(const char16_t* name, const GUID& uuid, IBuffer* attributes,
                             IStowerItemInternal** out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerItemInternal> item;
  HRESULT hr = Create(CLSID_StowerItem, m_itemFactory, IID_IStowerItemInternal,
                      reinterpret_cast<void**>(&item));
  if (FAILED(hr)) return hr;
  hr = item->Init(name, uuid, attributes);
  if (FAILED(hr)) return hr;
  *out = item.Detach();
  return S_OK;
}

HRESULT TStowbin::InsertClassWithId(IStowerClassInternal* record, uint16_t id) {
  GUID uuid = GUID_NULL;
  record->GetUuid(&uuid);
  // A non-zero id is used as given. For 0, a known class keeps the id its record already carries,
  // while a custom class draws one from 1024 to 32767.
  if (id == 0) id = StowbinIsKnownUuid(uuid) == S_OK ? IdOf(record)
                                                     : DrawId(m_classesById, kFirstCustomClassId);
  // Reached when the draw finds no room, and also when a known class's record carries no id.
  if (id == 0) return kStowbinLimitReached;
  HRESULT hr = record->SetId(id);
  if (FAILED(hr)) return hr;
  if (!m_classesById.SetAt(id, {record}) ||
      !m_classesByUuid.SetAt(uuid, {static_cast<IStowerClass*>(record)})) {
    return E_OUTOFMEMORY;
  }
  record->SetStowbin(this);
  return S_OK;
}

HRESULT TStowbin::InsertGroupWithId(IStowerGroupInternal* group, uint16_t id) {
  // Zero asks for a new id; any other value is used as given.
  if (id == 0) id = DrawId(m_groupsById, 1);
  if (id == 0) return kStowbinLimitReached;
  HRESULT hr = group->SetId(id);
  if (FAILED(hr)) return hr;
  // SetAt runs without a check for an existing name. A caller that must refuse duplicates, as
  // InsertGroup does, has to look first.
  if (!m_groupsById.SetAt(id, {group}) ||
      !m_groupsByName.SetAt(LowerName(StowbinNameOf(group).GetString()),
                            {static_cast<IStowerGroup*>(group)})) {
    return E_OUTOFMEMORY;
  }
  // The cast relies on the group being a TStowerGroup, which holds for groups made through
  // CLSID_StowerGroup. Another implementation of the interface would break here.
  static_cast<TStowerGroup*>(group)->AdoptItems(this);
  group->SetStowbin(this);
  return S_OK;
}

HRESULT TStowbin::InsertRootItemWithId(IStowerItemInternal* item, uint16_t id) {
  if (id == 0) id = DrawId(m_rootsById, 1);
  if (id == 0) return kStowbinLimitReached;
  HRESULT hr = item->SetId(id);
  if (FAILED(hr)) return hr;
  const GUID uuid = ClassOf(item);
  TRootNames* names = nullptr;
  // Root items are indexed by id and also by class and then normalized name, so two classes may
  // each have an item of the same name. The first item of a class creates its name map, which
  // m_rootsByClass owns from the SetAt on.
  if (!m_rootsByClass.Lookup(uuid, names)) {
    names = new TRootNames;
    if (!names || !m_rootsByClass.SetAt(uuid, names)) {
      delete names;
      return E_OUTOFMEMORY;
    }
  }
  if (!m_rootsById.SetAt(id, {item}) ||
      !names->SetAt(StowbinNormalName(StowbinNameOf(item).GetString()),
                    {static_cast<IStowerItem*>(item)})) {
    return E_OUTOFMEMORY;
  }
  // Group id 0 marks an item that sits in no group; GetGroupById answers S_FALSE for it.
  item->SetGroupId(0);
  item->SetStowbin(this);
  return S_OK;
}

void TStowbin::RemoveGroupFromMaps(IStowerGroupInternal* group) {
  // The maps may hold the last references, and the group's id is still needed after its name entry
  // is gone.
  CComPtr<IStowerGroupInternal> hold(group);
  const QUIB::TBstr lower = LowerName(StowbinNameOf(group).GetString());
  TStowbinRef<IStowerGroup> named;
  // Groups whose names differ only in case share one key, and a later insert takes it over. The
  // entry is removed only if it still points to this group, so the other one stays reachable by
  // name.
  if (m_groupsByName.Lookup(lower, named) && named.p == static_cast<IStowerGroup*>(group))
    m_groupsByName.RemoveKey(lower);
  m_groupsById.RemoveKey(IdOf(group));
}

void TStowbin::RemoveRootItemFromMaps(IStowerItemInternal* item) {
  // Keeps the item alive between the two removals, as its id is read after the name entry is
  // dropped.
  CComPtr<IStowerItemInternal> hold(item);
  TRootNames* names = nullptr;
  // The class's name map stays even when this empties it; a later item of the class reuses it, and
  // Clear deletes it.
  if (m_rootsByClass.Lookup(ClassOf(item), names))
    names->RemoveKey(StowbinNormalName(StowbinNameOf(item).GetString()));
  m_rootsById.RemoveKey(IdOf(item));
}

// Sets up a root from attributes supplied by the caller and does not go through OnInsertItem,
// unlike EnsureRoot.
HRESULT TStowbin::InstallRoot(IBuffer* attributes) {
  TStowerRoot* root = TStowerRoot::Create();
  if (!root) return E_FAIL;
  // Attach takes over the reference from Create without adding one.
  m_root.Attach(root);
  root->Init(attributes);
  root->SetStowbin(this);
  return S_OK;
}

HRESULT TStowbin::EnsureRoot() {
  if (m_root) return S_OK;
  TStowerRoot* root = TStowerRoot::Create();
  if (!root) return E_FAIL;
  CComPtr<IStowerItem> hold;
  hold.Attach(root);
  root->SetStowbin(this);
  // m_root is set only after OnInsertItem accepts the new root. On failure the local pointer
  // releases it, m_root stays empty, and the next call tries again.
  HRESULT hr = OnInsertItem(root);
  if (FAILED(hr)) return hr;
  m_root = hold;
  return S_OK;
}

void TStowbin::CountItem(const GUID& uuid, int32_t delta) {
  int32_t count = 0;
  // A class with no entry yet starts from 0, and SetAt then creates the entry.
  m_itemsPerClass.Lookup(uuid, count);
  m_itemsPerClass.SetAt(uuid, count + delta);
  // Classes that are not known also share one combined count.
  if (StowbinIsKnownUuid(uuid) != S_OK) m_customItemCount += delta;
}

int32_t TStowbin::ItemsOfClass(const GUID& uuid) const {
  int32_t count = 0;
  m_itemsPerClass.Lookup(uuid, count);
  return count;
}

// --- classes -----------------------------------------------------------------------

HRESULT TStowbin::GetNumClasses(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_classesById.GetCount();
  return S_OK;
}

HRESULT TStowbin::GetClass(const GUID& uuid, IStowerClass** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TStowbinRef<IStowerClass> record;
  if (!m_classesByUuid.Lookup(uuid, record) || !record.p) return E_INVALIDARG;
  *out = record.p.Detach();
  return S_OK;
}

HRESULT TStowbin::AddClass(const GUID& uuid, const char16_t* name, const char16_t* url,
                           IStowerClass** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_classesByUuid.Lookup(uuid)) return kStowbinAlreadyPresent;
  // The limits are in UTF-8 bytes, not characters: nine letters of two bytes each make 18 and are
  // refused as a name.
  if (StowbinUtf8Length(name) > 16 || StowbinUtf8Length(url) > 80) return E_INVALIDARG;
  CComPtr<IStowerClassInternal> record;
  HRESULT hr = CreateClass(uuid, name, url, nullptr, &record);
  if (FAILED(hr)) return hr;
  // Runs before the maps are changed, so a refusal leaves them as they were.
  hr = OnInsertClass(record);
  if (FAILED(hr)) return hr;
  hr = InsertClassWithId(record, 0);
  if (FAILED(hr)) return hr;
  *out = record.Detach();
  return S_OK;
}

HRESULT TStowbin::RemoveClass(const GUID& uuid) {
  TStowbinRef<IStowerClass> record;
  if (!m_classesByUuid.Lookup(uuid, record)) return S_FALSE;
  // The removal must be accepted before the maps change. The local reference in record keeps the
  // object alive for the id lookup that follows.
  if (FAILED(OnRemoveClass(record.p))) return E_UNEXPECTED;
  m_classesById.RemoveKey(IdOf(record.p));
  m_classesByUuid.RemoveKey(uuid);
  return S_OK;
}

// --- groups ------------------------------------------------------------------------

HRESULT TStowbin::GetNumGroups(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_groupsById.GetCount();
  return S_OK;
}

HRESULT TStowbin::GroupAt(int32_t index, IStowerGroupInternal** out) {
  *out = nullptr;
  // The index is a position in the order kept by the root, not in the map. The order turns it into
  // an id, and the map turns the id into a group: with the order 7, 300, index 1 gives group 300.
  // An id in the order with no group in the map gives E_FAIL.
  if (index < 0 || index >= m_groupsById.GetCount()) return E_INVALIDARG;
  uint16_t id = 0;
  TStowbinRef<IStowerGroupInternal> group;
  if (!Root() || Root()->OrderGetId(index, &id) != S_OK || !m_groupsById.Lookup(id, group))
    return E_FAIL;
  *out = group.p.Detach();
  return S_OK;
}

HRESULT TStowbin::GetGroup(int32_t index, IStowerGroup** out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerGroupInternal> group;
  // GroupAt clears its result first, so on failure the caller receives null along with the error.
  HRESULT hr = GroupAt(index, &group);
  *out = group.Detach();
  return hr;
}

HRESULT TStowbin::GetGroupByName(const char16_t* name, IStowerGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TStowbinRef<IStowerGroup> group;
  if (!m_groupsByName.Lookup(LowerName(name), group) || !group.p) return E_INVALIDARG;
  *out = group.p.Detach();
  return S_OK;
}

HRESULT TStowbin::GetGroupIndex(IStowerGroup* group, int32_t* out) {
  if (!group || !out) return E_POINTER;
  *out = -1;
  // The order lives in the root, so without a root no group has an index and out stays -1.
  if (!Root()) return E_FAIL;
  return Root()->OrderGetIndex(IdOf(group), out);
}

HRESULT TStowbin::GetGroupById(uint16_t id, IStowerGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Zero is the group id of root items, so asking for their group gives null and S_FALSE, not an
  // error.
  if (id == 0) return S_FALSE;
  TStowbinRef<IStowerGroupInternal> group;
  if (!m_groupsById.Lookup(id, group) || !group.p) return E_INVALIDARG;
  *out = group.p.Detach();
  return S_OK;
}

HRESULT TStowbin::AddGroup(const char16_t* name, IStowerGroup** out) {
  // An index equal to the count is allowed by InsertGroup and means the end.
  return InsertGroup(m_groupsById.GetCount(), name, out);
}

HRESULT TStowbin::InsertGroup(int32_t index, const char16_t* name, IStowerGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index < 0 || index > m_groupsById.GetCount()) return E_INVALIDARG;
  if (m_groupsByName.Lookup(LowerName(name))) return kStowbinAlreadyPresent;
  if (QUIB::TBstr(name).IsEmpty()) return E_INVALIDARG;
  if (StowbinUtf8Length(name) > kMaxGroupNameBytes) return kStowbinNameTooLong;
  // The root keeps the group order, so it must exist before a group can be placed. It is created
  // only after the name checks, so a refused name does not leave a new root behind.
  HRESULT hr = EnsureRoot();
  if (FAILED(hr)) return hr;
  CComPtr<IStowerGroupInternal> group;
  hr = CreateGroup(name, nullptr, &group);
  if (FAILED(hr)) return hr;
  hr = OnInsertItem(group);
  if (FAILED(hr)) return hr;
  hr = InsertGroupWithId(group, 0);
  if (FAILED(hr)) return hr;
  // The order stores ids, so this step has to wait until InsertGroupWithId has given the group its
  // id.
  hr = Root()->OrderInsertId(index, IdOf(group));
  if (FAILED(hr)) return hr;
  *out = group.Detach();
  return S_OK;
}

HRESULT TStowbin::MoveGroup(int32_t from, int32_t to) {
  const int32_t count = m_groupsById.GetCount();
  // Both ends must be existing positions; unlike in InsertGroup, an index equal to the count is
  // refused.
  if (from < 0 || to < 0 || from >= count || to >= count) return E_INVALIDARG;
  if (from == to) return S_FALSE;
  if (!Root()) return E_FAIL;
  return Root()->OrderMoveId(from, to);
}

HRESULT TStowbin::RemoveGroup(int32_t index) {
  CComPtr<IStowerGroupInternal> group;
  if (GroupAt(index, &group) != S_OK) return E_INVALIDARG;
  // The group is emptied first, and if that fails the group itself stays in the order and the
  // maps.
  HRESULT hr = group->RemoveAllItems();
  if (FAILED(hr)) return hr;
  if (FAILED(OnRemoveItem(group))) return E_UNEXPECTED;
  int32_t position = -1;
  // The position is looked up again by id, so the entry removed is this group's own even if the
  // order changed during the steps above.
  if (Root()->OrderGetIndex(IdOf(group), &position) == S_OK) Root()->OrderRemoveId(position);
  RemoveGroupFromMaps(group);
  return S_OK;
}

HRESULT TStowbin::RemoveAllGroups() {
  HRESULT hr = S_OK;
  // Going from last to first keeps the remaining indexes valid, as a removal shifts only later
  // positions. A failure stops the loop and leaves the groups not yet reached.
  for (int32_t index = m_groupsById.GetCount() - 1; index >= 0; --index) {
    hr = RemoveGroup(index);
    if (FAILED(hr)) return hr;
  }
  m_groupsById.RemoveAll();
  m_groupsByName.RemoveAll();
  return hr;
}

HRESULT TStowbin::SortGroups() {
  if (!Root()) return S_OK;
  // The order knows only ids, so the callback looks up both groups and compares their names. It
  // captures nothing and receives the stowbin through the context argument.
  return Root()->OrderSortIds(
      [](uint16_t a, uint16_t b, void* context) {
        auto* self = static_cast<TStowbin*>(context);
        TStowbinRef<IStowerGroupInternal> first, second;
        self->m_groupsById.Lookup(a, first);
        self->m_groupsById.Lookup(b, second);
        return StowbinNameOf(first.p).CompareNormal(StowbinNameOf(second.p).GetString());
      },
      this);
}

HRESULT TStowbin::MoveItem(int32_t fromGroup, int32_t fromIndex, int32_t toGroup, int32_t toIndex,
                           bool takeExisting) {
  CComPtr<IStowerGroupInternal> source, target;
  HRESULT hr = GroupAt(fromGroup, &source);
  if (FAILED(hr)) return hr;
  hr = GroupAt(toGroup, &target);
  if (FAILED(hr)) return hr;
  // Within one group the item is only reordered. Between groups, the code below inserts an item in
  // the target and removes the original, so name, class and attributes are saved first.
  if (source == target) return source->MoveItem(fromIndex, toIndex);
  CComPtr<IStowerItem> item;
  hr = source->GetItem(fromIndex, &item);
  if (FAILED(hr)) return hr;
  const QUIB::TBstr name = StowbinNameOf(item);
  const GUID uuid = ClassOf(item);
  CComPtr<IBuffer> attributes;
  item->GetAttributesBuffer(&attributes);
  CountItem(uuid, -1);  // a class at its limit can still move
  CComPtr<IStowerItem> moved;
  // The insert comes before the removal, so a refusal by the target leaves the source untouched.
  hr = target->InsertItem(toIndex, name.GetString(), uuid, &moved, takeExisting);
  if (SUCCEEDED(hr)) {
    hr = source->RemoveItem(fromIndex);
    if (FAILED(hr)) {
      // The source kept its item, so the one just inserted is taken out again to avoid having it
      // in both groups.
      target->RemoveItem(toIndex);
    } else {
      CComPtr<IStowerItemInternal> internal;
      moved->QueryInterface(IID_IStowerItemInternal, reinterpret_cast<void**>(&internal));
      // InsertItem has no parameter for attributes, so the saved buffer is put in through Init.
      if (internal) internal->Init(name.GetString(), uuid, attributes);
      hr = S_OK;
    }
  }
  // Balances the -1 above on success and failure alike. A new return between the two would leave
  // the class count wrong.
  CountItem(uuid, 1);
  return hr;
}

// --- enumeration -------------------------------------------------------------------

template <class TVisit>
void TStowbin::ForEachItem(const GUID& uuid, const char16_t* name, TVisit visit) {
  // Visits groups in the root's order. The group and item counts are read before their loops, so
  // visit must not add or remove groups or items.
  const int32_t groups = m_groupsById.GetCount();
  for (int32_t g = 0; g < groups; ++g) {
    CComPtr<IStowerGroupInternal> group;
    if (GroupAt(g, &group) != S_OK) continue;
    auto take = [&](IStowerItem* item) {
      // GUID_NULL matches items of any class.
      if (item && (uuid == GUID_NULL || item->IsOfClass(uuid) == S_OK)) visit(item);
    };
    // With a name, each group is asked directly and yields at most one item; the class test still
    // applies to it.
    if (name) {
      CComPtr<IStowerItem> item;
      if (group->GetItemByName(name, &item) == S_OK) take(item);
      continue;
    }
    int32_t count = 0;
    group->GetNumItems(&count);
    for (int32_t i = 0; i < count; ++i) {
      CComPtr<IStowerItem> item;
      if (group->GetItem(i, &item) == S_OK) take(item);
    }
  }
}

HRESULT TStowbin::GetItemsOfClass(const GUID& uuid, IObjectList** out) {
  return GetItemsOfClassWithName(uuid, nullptr, out);
}

HRESULT TStowbin::GetItemsOfClassWithName(const GUID& uuid, const char16_t* name,
                                          IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IObjectList> list;
  if (CreateObjectList(&list) != S_OK) return E_FAIL;
  ForEachItem(uuid, name, [&](IStowerItem* item) { list->AddObject(item); });
  *out = list.Detach();
  return S_OK;
}

HRESULT TStowbin::GetItemNamesOfClass(const GUID& uuid, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStringList> list;
  if (CreateStringList(&list) != S_OK) return E_FAIL;
  ForEachItem(uuid, nullptr,
              [&](IStowerItem* item) { list->AddString(StowbinNameOf(item).GetString()); });
  *out = list.Detach();
  return S_OK;
}

HRESULT TStowbin::IsItemPresent(const char16_t* name, const GUID& uuid) {
  // Walks the map and not the group order, so it does not need a root. GUID_NULL has no special
  // meaning here and goes straight to IsOfClass.
  for (QUIB::POSITION pos = m_groupsById.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerGroupInternal> group;
    m_groupsById.GetNextAssoc(pos, id, group);
    CComPtr<IStowerItem> item;
    if (group.p->GetItemByName(name, &item) == S_OK && item->IsOfClass(uuid) == S_OK) return S_OK;
  }
  return S_FALSE;
}

HRESULT TStowbin::GetBuddyList(IStringList** out) {
  if (!out) return E_POINTER;
  return GetItemNamesOfClass(SBID_Buddy, out);
}

// --- root items --------------------------------------------------------------------

HRESULT TStowbin::FindRootItem(const char16_t* name, const GUID& uuid, IStowerItemInternal** out) {
  *out = nullptr;
  TRootNames* names = nullptr;
  TStowbinRef<IStowerItem> item;
  // The class is looked up first, so names is used only once it points to a map. A missing class
  // and a missing name give the same result.
  if (!m_rootsByClass.Lookup(uuid, names) || !names->Lookup(StowbinNormalName(name), item) ||
      !item.p) {
    return E_INVALIDARG;
  }
  return item.p->QueryInterface(IID_IStowerItemInternal, reinterpret_cast<void**>(out));
}

HRESULT TStowbin::GetRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out) {
  if (!out) return E_UNEXPECTED;
  CComPtr<IStowerItemInternal> item;
  HRESULT hr = FindRootItem(name, uuid, &item);
  *out = item.Detach();
  return hr;
}

HRESULT TStowbin::AddRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out) {
  if (out) *out = nullptr;
  CComPtr<IStowerItemInternal> item;
  if (FindRootItem(name, uuid, &item) == S_OK) return kStowbinAlreadyPresent;
  int32_t maximum = 0;
  // The limit comes from the manager, so without one the call fails with E_UNEXPECTED and nothing
  // is added.
  HRESULT hr = GetMaxItemNameLen(&maximum);
  if (FAILED(hr)) return hr;
  if (StowbinUtf8Length(name) > maximum) return kStowbinNameTooLong;
  if (StowbinIsValidUuid(uuid, kRootItemClasses) != S_OK) return E_INVALIDARG;
  hr = CreateItem(name, uuid, nullptr, &item);
  if (FAILED(hr)) return hr;
  // Comes before the item enters the maps, so a refusal leaves no trace there.
  hr = OnInsertItem(item);
  if (FAILED(hr)) return hr;
  hr = InsertRootItemWithId(item, 0);
  if (FAILED(hr)) return hr;
  if (out) *out = item.Detach();
  return S_OK;
}

HRESULT TStowbin::GetAddRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out) {
  // With a null out, GetRootItem fails and AddRootItem runs even for an item that exists; the
  // result is then kStowbinAlreadyPresent.
  if (GetRootItem(name, uuid, out) == S_OK) return S_OK;
  return AddRootItem(name, uuid, out);
}

HRESULT TStowbin::RemoveRootItem(const char16_t* name, const GUID& uuid) {
  CComPtr<IStowerItemInternal> item;
  if (FindRootItem(name, uuid, &item) != S_OK) return E_INVALIDARG;
  // The removal must be accepted first; otherwise the item stays in both maps.
  if (FAILED(OnRemoveItem(item))) return E_UNEXPECTED;
  RemoveRootItemFromMaps(item);
  return S_OK;
}

HRESULT TStowbin::GetRootItemsOfClass(const GUID& uuid, IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IObjectList> list;
  if (CreateObjectList(&list) != S_OK) return E_FAIL;
  // Items come in the order of the id map, which says nothing about their names or when they were
  // added.
  for (QUIB::POSITION pos = m_rootsById.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerItemInternal> item;
    m_rootsById.GetNextAssoc(pos, id, item);
    if (uuid == GUID_NULL || item.p->IsOfClass(uuid) == S_OK)
      list->AddObject(static_cast<IStowerItem*>(item.p));
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT TStowbin::GetRootItemNamesOfClass(const GUID& uuid, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStringList> list;
  if (CreateStringList(&list) != S_OK) return E_FAIL;
  for (QUIB::POSITION pos = m_rootsById.GetStartPosition(); pos;) {
    uint16_t id = 0;
    TStowbinRef<IStowerItemInternal> item;
    m_rootsById.GetNextAssoc(pos, id, item);
    if (uuid == GUID_NULL || item.p->IsOfClass(uuid) == S_OK)
      list->AddString(StowbinNameOf(item.p).GetString());
  }
  *out = list.Detach();
  return S_OK;
}

// --- totals and limits -------------------------------------------------------------

HRESULT TStowbin::GetTimestamp(int32_t* out) {
  if (!out) return E_UNEXPECTED;
  *out = static_cast<int32_t>(m_timestamp);
  return S_OK;
}

HRESULT TStowbin::GetTotalNumItems(int32_t* out) {
  if (!out) return E_UNEXPECTED;
  int32_t total = 0;
  // Adds up the raw class counts, without the correction for the root that GetTotalNumItemsOfClass
  // makes.
  for (QUIB::POSITION pos = m_itemsPerClass.GetStartPosition(); pos;) {
    GUID uuid;
    int32_t count = 0;
    m_itemsPerClass.GetNextAssoc(pos, uuid, count);
    total += count;
  }
  *out = total;
  return S_OK;
}

HRESULT TStowbin::GetTotalNumItemsOfClass(const GUID& uuid, int32_t* out) {
  // The root is counted under the group class but is not a group to callers: a count of 4 with a
  // root present is reported as 3.
  if (!out) return E_UNEXPECTED;
  *out = ItemsOfClass(uuid) - (uuid == SBID_Group && m_root ? 1 : 0);
  return S_OK;
}

HRESULT TStowbin::GetMaxItemNameLen(int32_t* out) {
  // The limits belong to the manager, so this and the three methods below fail before SetManager
  // and after Clear.
  return m_manager ? m_manager->GetMaxItemNameLen(out) : E_UNEXPECTED;
}

HRESULT TStowbin::GetMaxClassAttributesLen(int32_t* out) {
  return m_manager ? m_manager->GetMaxClassAttributesLen(out) : E_UNEXPECTED;
}

HRESULT TStowbin::GetMaxItemAttributesLen(int32_t* out) {
  return m_manager ? m_manager->GetMaxItemAttributesLen(out) : E_UNEXPECTED;
}

HRESULT TStowbin::ComputeFrequencyScore(double score, int32_t time, double* out) {
  return m_manager ? m_manager->ComputeFrequencyScore(score, time, out) : E_UNEXPECTED;
}

HRESULT TStowbin::SetManager(IStowbinManagerInternal* manager) {
  // A manager cannot be replaced directly; it has to be set to null first.
  if (m_manager && manager) return E_UNEXPECTED;
  m_manager = manager;
  return S_OK;
}

HRESULT TStowbin::OnRenameGroup(IStowerGroup* group, const char16_t* newName) {
  // Reads the old key from the group itself, so this must be called while the group still has its
  // old name.
  const QUIB::TBstr before = LowerName(StowbinNameOf(group).GetString());
  const QUIB::TBstr after = LowerName(newName);
  // A change of case only, such as "Work" to "WORK", keeps the same key, so the map needs no
  // update.
  if (before.Compare(after.GetString()) == 0) return S_FALSE;
  if (m_groupsByName.Lookup(after)) return E_INVALIDARG;
  TStowbinRef<IStowerGroup> named;
  // The old key may belong to another group with the same lowercase name, and that entry must
  // stay.
  if (m_groupsByName.Lookup(before, named) && named.p == group) m_groupsByName.RemoveKey(before);
  return m_groupsByName.SetAt(after, {group}) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ZOLT
