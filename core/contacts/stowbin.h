// ZOLT::TStowbin (CLSID_Stowbin): the client's copy of the server-stored buddy list:
// class records, groups with their items, the group-order item and the root items
// (privacy lists and settings, preferences, buddy art). Answers IStowbin and
// IStowbinInternal (interfaces/contacts_stowbin.h).
//
// Every change a record makes reports through the change hooks, which check the
// manager's limits and queue the change (with a dump of the record taken before its
// first update); Commit cuts the queues into batches for the manager's Transact,
// children before their parents. Without a manager the copy reads but refuses every
// change with E_UNEXPECTED.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_STOWBIN_H
#define CORE_CONTACTS_STOWBIN_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_records.h"
#include "core/contacts/stowbin_ref.h"
#include "core/contacts/stower_root.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "runtime/array2.h"
#include "runtime/map2.h"

namespace ZOLT {

// Holds the buddy list in several maps over the same records, so that the public methods can find
// a class, group or item by id, uuid or name. Local edits travel from the record to an On... hook,
// from there into m_classQueue or m_itemQueue, and out in batches once Commit runs. The answer
// comes back through HandleFailedTransactions, which needs the saved dumps to undo refused
// changes, and OnTransactComplete. Changes reported by the server enter through
// HandleReflectedTransactions and end in the same maps. SetManager has to come before the first
// edit.
class TStowbin : public IStowbinInternal,
                 public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                 public KVET::CComCoClass<TStowbin, &CLSID_Stowbin> {
 public:
  // IStowbin is reached through IStowbinInternal, the one interface base of the class, but it
  // still needs its own entry: QueryInterface answers from this map and not from the C++ bases.
  KVET_BEGIN_COM_MAP(TStowbin)
  KVET_COM_INTERFACE_ENTRY(IStowbin)
  KVET_COM_INTERFACE_ENTRY(IStowbinInternal)
  KVET_END_COM_MAP()

  // Batches stay below this many bytes of records: 8192 less the largest record.
  static constexpr int32_t kMaxStowbinClassLen = 373;
  static constexpr int32_t kMaxStowbinItemLen = 615;
  // 8192 - 615 = 7577, so a batch of fewer than 7577 bytes can take one more item of the largest
  // length and still end below 8192. Class records are covered as well because 373 is less than
  // 615; should the class length ever pass the item length, the subtraction has to use the class
  // length instead.
  static constexpr int32_t kBatchCapacity = 8192 - kMaxStowbinItemLen;
  static constexpr int32_t kMaxClasses = 255;
  // A limit in bytes, while names arrive as char16_t. Compare it with the length of the encoded
  // name, not with the number of char16_t units.
  static constexpr int32_t kMaxGroupNameBytes = 48;

  TStowbin() = default;
  ~TStowbin();
  // A memberwise copy would share the raw TRootNames pointers in m_rootsByClass, and its queues
  // would name the same records by address, so two objects would report the same changes.
  TStowbin(const TStowbin&) = delete;
  TStowbin& operator=(const TStowbin&) = delete;

  // IStowbin.
  HRESULT Init(IBuffer* body) override;
  HRESULT GetNumClasses(int32_t* out) override;
  HRESULT GetClass(const GUID& uuid, IStowerClass** out) override;
  HRESULT AddClass(const GUID& uuid, const char16_t* name, const char16_t* url,
                   IStowerClass** out) override;
  HRESULT RemoveClass(const GUID& uuid) override;
  HRESULT GetNumGroups(int32_t* out) override;
  HRESULT GetGroup(int32_t index, IStowerGroup** out) override;
  HRESULT GetGroupByName(const char16_t* name, IStowerGroup** out) override;
  HRESULT GetGroupIndex(IStowerGroup* group, int32_t* out) override;
  HRESULT AddGroup(const char16_t* name, IStowerGroup** out) override;
  HRESULT InsertGroup(int32_t index, const char16_t* name, IStowerGroup** out) override;
  HRESULT MoveGroup(int32_t from, int32_t to) override;
  HRESULT RemoveGroup(int32_t index) override;
  HRESULT RemoveAllGroups() override;
  HRESULT SortGroups() override;
  HRESULT MoveItem(int32_t fromGroup, int32_t fromIndex, int32_t toGroup, int32_t toIndex,
                   bool takeExisting) override;
  HRESULT GetItemsOfClass(const GUID& uuid, IObjectList** out) override;
  HRESULT GetItemsOfClassWithName(const GUID& uuid, const char16_t* name,
                                  IObjectList** out) override;
  HRESULT GetItemNamesOfClass(const GUID& uuid, IStringList** out) override;
  // With no out parameter, the answer has to travel in the HRESULT, as it does for IsUserBlocked
  // and IsDirty. Compare with the exact code: SUCCEEDED is true for S_FALSE as well as for S_OK.
  HRESULT IsItemPresent(const char16_t* name, const GUID& uuid) override;
  HRESULT GetBuddyList(IStringList** out) override;
  HRESULT GetCavMode(CavMode* out) override;
  HRESULT SetCavMode(CavMode mode) override;
  HRESULT GetCavSubMode(CavSubMode kind, CavSubModeSetting* out) override;
  HRESULT SetCavSubMode(CavSubMode kind, CavSubModeSetting value) override;
  HRESULT GetCavPrefs(uint32_t* out) override;
  HRESULT SetCavPrefs(uint32_t value) override;
  HRESULT GetPermitMask(uint32_t* out) override;
  HRESULT SetPermitMask(uint32_t value) override;
  HRESULT BlockUser(const char16_t* name) override;
  HRESULT UnblockUser(const char16_t* name) override;
  HRESULT IsUserBlocked(const char16_t* name) override;
  HRESULT GetDenyList(IStringList** out) override;
  HRESULT SetDenyList(IStringList* names) override;
  HRESULT GetPermitList(IStringList** out) override;
  HRESULT SetPermitList(IStringList* names) override;
  HRESULT GetIgnoreList(IStringList** out) override;
  HRESULT SetIgnoreList(IStringList* names) override;
  HRESULT GetPreference(StowbinPreference preference, bool* out) override;
  HRESULT SetPreference(StowbinPreference preference, bool on) override;
  HRESULT GetIntegerPreference(StowbinIntegerPreference preference, int32_t* out) override;
  HRESULT SetIntegerPreference(StowbinIntegerPreference preference, int32_t value) override;
  HRESULT GetPixoItem(PixoItemType type, IPixoItem** out, char16_t** text) override;
  HRESULT SetPixoItem(PixoItemType type, IPixoItem* item, const char16_t* text) override;
  HRESULT GetPixoList(const char16_t* name, IObjectList** out) override;
  HRESULT SetPixoList(const char16_t* name, IObjectList* list) override;
  HRESULT GetPixoListEx(const char16_t* name, StowbinPixoListKind kind,
                        IObjectList** out) override;
  HRESULT SetPixoListEx(const char16_t* name, StowbinPixoListKind kind,
                        IObjectList* list) override;
  HRESULT GetVoskUri(char16_t** out) override;
  HRESULT SetVoskUri(const char16_t* uri) override;
  HRESULT GetRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out) override;
  HRESULT AddRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out) override;
  HRESULT RemoveRootItem(const char16_t* name, const GUID& uuid) override;
  HRESULT GetRootItemsOfClass(const GUID& uuid, IObjectList** out) override;
  HRESULT GetRootItemNamesOfClass(const GUID& uuid, IStringList** out) override;
  HRESULT GetTimestamp(int32_t* out) override;
  HRESULT GetTotalNumItems(int32_t* out) override;
  HRESULT GetTotalNumItemsOfClass(const GUID& uuid, int32_t* out) override;
  HRESULT Commit() override;
  HRESULT Rollback() override;
  HRESULT IsDirty() override;
  HRESULT EnableImportMode(bool on) override;
  HRESULT Load(IBuffer* body) override;
  HRESULT Dump(IBuffer* out) override;

  // IStowbinInternal.
  HRESULT SetManager(IStowbinManagerInternal* manager) override;
  // The parameters written with [3] are plain pointers to the compiler, so a shorter array is not
  // rejected. Each count belongs to the arrays at the same index: itemCounts[1] gives the length
  // of items[1] and itemErrors[1].
  HRESULT HandleFailedTransactions(int32_t classCounts[3], IStowerClass** classes[3],
                                   IError** classErrors[3], int32_t itemCounts[3],
                                   IStowerItem** items[3], IError** itemErrors[3],
                                   IStowbinChanges* changes) override;
  // The arrays run in parallel: classKinds[i] tells how to apply classBodies[i] for i below
  // classBatches, and the item arrays work the same way with itemBatches.
  HRESULT HandleReflectedTransactions(int32_t classBatches, int32_t classKinds[],
                                      IBuffer* classBodies[], int32_t itemBatches,
                                      int32_t itemKinds[], IBuffer* itemBodies[],
                                      IStowbinChanges* changes) override;
  HRESULT VerifyIntegrity() override;
  HRESULT OnTransactComplete(bool more) override;
  HRESULT CreateClass(const GUID& uuid, const char16_t* name, const char16_t* url,
                      IBuffer* attributes, IStowerClassInternal** out) override;
  HRESULT CreateGroup(const char16_t* name, IBuffer* attributes,
                      IStowerGroupInternal** out) override;
  HRESULT CreateItem(const char16_t* name, const GUID& uuid, IBuffer* attributes,
                     IStowerItemInternal** out) override;
  HRESULT GetGroupById(uint16_t id, IStowerGroup** out) override;
  HRESULT GetMaxItemNameLen(int32_t* out) override;
  HRESULT GetMaxClassAttributesLen(int32_t* out) override;
  HRESULT GetMaxItemAttributesLen(int32_t* out) override;
  HRESULT ComputeFrequencyScore(double score, int32_t time, double* out) override;
  // A record has to heed the result of these hooks. If it changed itself after a refusal, the
  // change would be in no queue, and this copy would differ from the server's with nothing left to
  // send or undo.
  HRESULT OnInsertClass(IStowerClass* record) override;
  HRESULT OnModifyClass(IStowerClass* record) override;
  HRESULT OnRemoveClass(IStowerClass* record) override;
  HRESULT OnInsertItem(IStowerItem* record) override;
  HRESULT OnModifyItem(IStowerItem* record) override;
  HRESULT OnRemoveItem(IStowerItem* record) override;
  // The new name is passed beside the group because m_groupsByName is keyed by name: a rename
  // concerns two keys, the one the group is filed under and the one it asks for.
  HRESULT OnRenameGroup(IStowerGroup* group, const char16_t* newName) override;

  // Attribute `preference` of the unnamed SBID_BuddyPrefs root item as text.
  HRESULT GetStringPreference(int32_t preference, char16_t** out);
  // Neither this nor its getter belongs to the two interfaces, so a caller needs the TStowbin
  // itself; an interface pointer does not offer them.
  HRESULT SetStringPreference(int32_t preference, const char16_t* text);

 private:
  using TRootNames = QUIB::TMap2<QUIB::TBstr, TStowbinRef<IStowerItem>>;
  // A queued change: the record, its kind and the order it was first queued in.
  struct SQueued {
    // The map key is just a number and keeps nothing alive. The reference here holds the record
    // while it is queued, even after a removal has taken it out of the model, so that its address
    // cannot pass to a new record.
    TStowbinRef<IStowerObject> record;
    int32_t kind = 0;
    // The queue is keyed by address, which says nothing about when a change was made; this number
    // keeps that.
    uint32_t order = 0;
  };
  using TQueue = QUIB::TMap2<uintptr_t, SQueued>;
  using TSnapshots = QUIB::TMap2<uintptr_t, TStowbinRef<IBuffer>>;
  struct STransactInfo;

  // Taking IStowerObject* converts each pointer to the same base before it becomes a number.
  // Casting an IStowerItem* or IStowerClassInternal* directly could give a different address for
  // the same record, and the lookup in a queue or snapshot map would miss.
  static uintptr_t KeyOf(IStowerObject* record) { return reinterpret_cast<uintptr_t>(record); }

  // Model (stowbin.cpp).
  TStowerRoot* Root() const { return m_root ? TStowerRoot::From(m_root) : nullptr; }
  // Root() gives null while m_root is empty, and its pointer carries no reference of its own. Code
  // about to add something below the root therefore needs this to succeed first.
  HRESULT EnsureRoot();
  HRESULT InstallRoot(IBuffer* attributes);
  HRESULT InsertClassWithId(IStowerClassInternal* record, uint16_t id);
  HRESULT InsertGroupWithId(IStowerGroupInternal* group, uint16_t id);
  HRESULT InsertRootItemWithId(IStowerItemInternal* item, uint16_t id);
  void RemoveGroupFromMaps(IStowerGroupInternal* group);
  void RemoveRootItemFromMaps(IStowerItemInternal* item);
  HRESULT FindRootItem(const char16_t* name, const GUID& uuid, IStowerItemInternal** out);
  HRESULT GroupAt(int32_t index, IStowerGroupInternal** out);
  // The factory comes by reference so that one obtained for clsid can stay in the caller's member
  // for the next record. Each member must be paired with one clsid, and iid must match the pointer
  // type behind out.
  HRESULT Create(const GUID& clsid, KVET::CComPtr<IClassFactory>& factory, const GUID& iid,
                 void** out);
  // The per-class totals are kept by differences, not by recounting, so each insertion needs its
  // +1 and each removal its -1. One omission leaves the total wrong from then on.
  void CountItem(const GUID& uuid, int32_t delta);
  int32_t ItemsOfClass(const GUID& uuid) const;
  HRESULT GetAddRootItem(const char16_t* name, const GUID& uuid, IStowerItem** out);
  // The visitor is passed by value, so anything it gathers must be captured by reference; a
  // counter held inside the functor would be lost with the copy.
  template <class TVisit>
  void ForEachItem(const GUID& uuid, const char16_t* name, TVisit visit);
  void Clear();

  // Privacy, preferences and buddy art (stowbin_settings.cpp).
  HRESULT GetPdValue(int32_t tag, uint32_t fallback, uint32_t* out);
  // The value comes as 32 bits whatever the setting, so width has to say how much of it is stored,
  // and the value must fit.
  HRESULT SetPdValue(int32_t tag, uint32_t value, int32_t width);
  HRESULT SetList(const GUID& uuid, IStringList* names);

  // Body (stowbin_body.cpp).
  HRESULT LoadClasses(IBuffer* body);
  HRESULT LoadItems(IBuffer* body);
  GUID UuidOfNumber(uint16_t number);
  static uint16_t IdOfGroup(IStowerGroupInternal* group);

  // Changes (stowbin_changes_queue.cpp).
  HRESULT Queue(TQueue& queue, IStowerObject* record, int32_t kind);
  // The dump in m_pending is the state to compare an update with. A preference switched on and off
  // again before Commit ends where it began and leaves nothing to send.
  void DropUnchangedUpdates(TQueue& queue);
  HRESULT SendBatch();
  // The snapshot dates from before the first update, so undoing goes back past all updates since.
  // A record changed from A to B to C returns to A, not to B.
  HRESULT UndoClass(IStowerClassInternal* record, int32_t kind, IBuffer* snapshot,
                    IStowerClass** before);
  HRESULT UndoItem(IStowerItem* record, int32_t kind, IBuffer* snapshot, IStowerItem** before);
  HRESULT ApplyReflectedClass(int32_t kind, IBuffer* body, IStowbinChanges* changes);
  // Both group maps are keyed by group id and shared by reference between calls, so what one batch
  // notes is there for the next. They must live until the last batch has been applied, since an
  // item and its group can come in different batches.
  HRESULT ApplyReflectedItems(int32_t kind, IBuffer* body, IStowbinChanges* changes,
                              QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>>& placeholders,
                              QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>>& deleted);
  HRESULT ApplyReflectedItem(int32_t kind, const SStowbinItemRecord& record,
                             IStowbinChanges* changes,
                             QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>>& placeholders,
                             QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>>& deleted);

  // Integrity (stowbin_integrity.cpp).
  HRESULT VerifyGroupOrder(HRESULT result);
  // Takes the result so far and returns the new one, so the integrity checks can be chained
  // without a later check hiding what an earlier one found.
  HRESULT RenameDuplicateGroups(HRESULT result);

  // This map and m_classesByUuid index the same class records, so an insertion or removal must
  // touch both; otherwise a class found by id would be unknown by uuid.
  QUIB::TMap2<uint16_t, TStowbinRef<IStowerClassInternal>> m_classesById;
  QUIB::TMap2<GUID, TStowbinRef<IStowerClass>> m_classesByUuid;
  KVET::CComPtr<IStowerItem> m_root;
  QUIB::TMap2<uint16_t, TStowbinRef<IStowerItemInternal>> m_rootsById;
  // The inner maps are raw pointers, unlike the references in the other maps, so erasing an entry
  // or clearing this map does not by itself free them.
  QUIB::TMap2<GUID, TRootNames*> m_rootsByClass;
  QUIB::TMap2<uint16_t, TStowbinRef<IStowerGroupInternal>> m_groupsById;
  QUIB::TMap2<QUIB::TBstr, TStowbinRef<IStowerGroup>> m_groupsByName;
  QUIB::TArray2<TStowbinRef<IStowerItem>> m_orphans;
  int32_t m_classCount = 0;
  QUIB::TMap2<GUID, int32_t> m_itemsPerClass;
  int32_t m_customItemCount = 0;
  uint32_t m_timestamp = 0;
  TQueue m_classQueue;
  TQueue m_itemQueue;
  // Dumps of changes still waiting are kept apart from those already sent. A record edited again
  // during a commit can then get a new dump without overwriting the one needed if the sent change
  // fails.
  TSnapshots m_pending;
  TSnapshots m_inFlight;
  // One counter serves both queues, so the order numbers of a class and an item can be compared
  // with each other.
  uint32_t m_queueOrder = 0;
  // A plain pointer, so unlike the CComPtr members it is not released on destruction. Test it for
  // null before use, since the object can exist without a manager.
  IStowbinManagerInternal* m_manager = nullptr;
  bool m_commitInFlight = false;
  bool m_importMode = false;
  KVET::CComPtr<IClassFactory> m_classFactory;
  KVET::CComPtr<IClassFactory> m_groupFactory;
  KVET::CComPtr<IClassFactory> m_itemFactory;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_H
