// A fake owner of stored-list records (IStowbinInternal) for record tests: fixed
// limits, an OnModify recorder that keeps a dump of the record as it was before each
// change, class and group lookups from tables the test fills, records created by
// class id, and a fixed frequency-score decay (score times kDecay, time kept). Every
// hook can be made to refuse. The copy's own operations answer E_NOTIMPL. Lives on
// the test's stack; the records keep it as a raw pointer.
#ifndef TESTS_SUPPORT_FAKE_STOWBIN_OWNER_H
#define TESTS_SUPPORT_FAKE_STOWBIN_OWNER_H

#include <map>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

// Plays the list that class, group and item records report to. The change hooks file a notice with
// the hook's name and a fresh dump, the lookups answer from maps that the test fills, and the
// Create calls build record objects by class id and initialise them. A negative refuse makes the
// hooks and the limit getters fail before they record or write anything, while lookups, creation
// and the score ignore it. GuidLess orders GUIDs by their raw bytes, which is enough for a map
// key, though the order has no meaning of its own.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

class TFakeStowbinOwner : public IStowbinInternal {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IStowbinInternal, static_cast<IStowbinInternal*>(this)},
                         {&IID_IStowbin, static_cast<IStowbin*>(this)})
 public:
  // One half is exact in binary floating point, so a test can compare decayed scores for equality:
  // 8.0 gives 4.0.
  static constexpr double kDecay = 0.5;

  // One change notice: which hook, and the record's dump before the change.
  struct SNotice {
    std::string hook;
    // Empty when the dump failed, so an empty snapshot does not prove that the record had no
    // content.
    std::vector<uint8_t> snapshot;
  };

  int32_t maxNameLen = 48;
  int32_t maxClassAttributesLen = 200;
  int32_t maxItemAttributesLen = 1000;
  // Only negative values count: S_FALSE is positive and refuses nothing. The limit getters obey
  // this field as well.
  HRESULT refuse = S_OK;  // answered by every hook when negative
  std::vector<SNotice> notices;
  // Keyed by the whole GUID. Each entry holds a reference, so a class lives at least until the
  // test drops it from here.
  std::map<GUID, KVET::CComPtr<IStowerClass>, GuidLess> classes;
  // Keyed by group id. GetGroupById answers 0 before it looks here, so an entry under 0 can be
  // found by name only.
  std::map<uint16_t, KVET::CComPtr<IStowerGroup>> groups;
  // The inputs of the latest ComputeFrequencyScore call, kept so that a test can check what a
  // record passed in. Both are 0 before the first call, so a call with two zeros looks the same as
  // none.
  double lastScore = 0;
  int32_t lastTime = 0;

  // Matches the exact names that Note files, case included. After InsertItem, ModifyItem and
  // ModifyItem, the count for "ModifyItem" is 2; a misspelt name gives 0, not an error.
  size_t Count(const std::string& hook) const {
    size_t n = 0;
    for (const SNotice& notice : notices) n += notice.hook == hook;
    return n;
  }

  // Has the record write itself into a fresh buffer and copies the bytes out. An empty result
  // covers three cases: no buffer, a Dump answer other than S_OK, and a record that writes
  // nothing. The manager fake uses it too, so dumps from both fakes can be compared byte for byte.
  static std::vector<uint8_t> DumpOf(IStowerObject* record) {
    KVET::CComPtr<IBuffer> buffer;
    // The pointer starts out null, so the test below catches a creation that yields no buffer.
    DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
    std::vector<uint8_t> bytes;
    if (!buffer || record->Dump(buffer) != S_OK) return bytes;
    int32_t total = 0;
    buffer->GetTotalBytes(&total);
    bytes.resize(static_cast<size_t>(total));
    // Goes back to the first byte, whatever position Dump left, so that the block read below
    // covers the whole dump.
    buffer->SetPosition(0);
    // Skipped for an empty dump, because data() of an empty vector may be null.
    if (total > 0) buffer->GetBlock(total, bytes.data());
    return bytes;
  }

  // A class that is not in the table is an error, E_INVALIDARG, with the out pointer set to null.
  // A class that is found goes out with a reference of its own, which the caller releases.
  HRESULT GetClass(const GUID& uuid, IStowerClass** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto found = classes.find(uuid);
    if (found == classes.end()) return E_INVALIDARG;
    return found->second.CopyTo(out);
  }
  // Walks the map in ascending id order and ignores case, so with "Work" under id 3 and "WORK"
  // under id 7 either spelling finds id 3. Each group is asked for its name at every call; no
  // names are cached here.
  HRESULT GetGroupByName(const char16_t* name, IStowerGroup** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (auto& [id, group] : groups) {
      char16_t* text = nullptr;
      group->GetName(&text);
      const bool same = QuibCompareNoCase(text, name) == 0;
      // Freed before the result is tested, so the early return on a match does not leak the
      // string.
      QuibFreeString(text);
      if (same) return group.CopyTo(out);
    }
    return E_INVALIDARG;
  }

  // No manager is kept: changes end in notices and are not passed on to a Transact call.
  HRESULT SetManager(IStowbinManagerInternal*) override { return E_NOTIMPL; }
  HRESULT HandleFailedTransactions(int32_t*, IStowerClass***, IError***, int32_t*,
                                   IStowerItem***, IError***, IStowbinChanges*) override {
    return E_NOTIMPL;
  }
  HRESULT HandleReflectedTransactions(int32_t, int32_t*, IBuffer**, int32_t, int32_t*,
                                      IBuffer**, IStowbinChanges*) override {
    return E_NOTIMPL;
  }
  HRESULT VerifyIntegrity() override { return E_NOTIMPL; }
  HRESULT OnTransactComplete(bool) override { return E_NOTIMPL; }
  // Creates the object, then runs Init on it; a creation error is returned unchanged. When Init
  // fails, the out pointer still holds the new object and the caller has to release it. The class
  // is not put into classes, so GetClass finds it only after the test adds it.
  HRESULT CreateClass(const GUID& uuid, const char16_t* name, const char16_t* url,
                      IBuffer* attributes, IStowerClassInternal** out) override {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_StowerClass, IID_IStowerClassInternal,
                                          reinterpret_cast<void**>(out));
    return hr == S_OK ? (*out)->Init(uuid, name, url, attributes) : hr;
  }
  // Works in the same two steps as CreateClass. The new group stays out of groups, so neither
  // lookup sees it until the test files it under an id.
  HRESULT CreateGroup(const char16_t* name, IBuffer* attributes,
                      IStowerGroupInternal** out) override {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_StowerGroup, IID_IStowerGroupInternal,
                                          reinterpret_cast<void**>(out));
    return hr == S_OK ? (*out)->Init(name, attributes) : hr;
  }
  // Here the name comes before the uuid, the reverse of CreateClass, and Init takes them in that
  // same order.
  HRESULT CreateItem(const char16_t* name, const GUID& uuid, IBuffer* attributes,
                     IStowerItemInternal** out) override {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_StowerItem, IID_IStowerItemInternal,
                                          reinterpret_cast<void**>(out));
    return hr == S_OK ? (*out)->Init(name, uuid, attributes) : hr;
  }
  // Has three outcomes: id 0 gives S_FALSE and null, an id in the table gives the group, and any
  // other id gives E_INVALIDARG. S_FALSE passes SUCCEEDED, so a caller must also test the pointer
  // before using it.
  HRESULT GetGroupById(uint16_t id, IStowerGroup** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == 0) return S_FALSE;
    auto found = groups.find(id);
    return found == groups.end() ? E_INVALIDARG : found->second.CopyTo(out);
  }
  HRESULT GetMaxItemNameLen(int32_t* out) override { return Limit(maxNameLen, out); }
  HRESULT GetMaxClassAttributesLen(int32_t* out) override {
    return Limit(maxClassAttributesLen, out);
  }
  HRESULT GetMaxItemAttributesLen(int32_t* out) override {
    return Limit(maxItemAttributesLen, out);
  }
  // The time is recorded but does not enter the result. A score of 10 gives 5, and feeding that 5
  // back in gives 2.5.
  HRESULT ComputeFrequencyScore(double score, int32_t time, double* out) override {
    lastScore = score;
    lastTime = time;
    *out = score * kDecay;
    return S_OK;
  }
  // The dump is taken while the hook runs, so a notice shows the old state only if the record
  // calls the hook before it changes itself. The same holds for the hooks below.
  HRESULT OnInsertClass(IStowerClass* record) override { return Note("InsertClass", record); }
  HRESULT OnModifyClass(IStowerClass* record) override { return Note("ModifyClass", record); }
  HRESULT OnRemoveClass(IStowerClass* record) override { return Note("RemoveClass", record); }
  HRESULT OnInsertItem(IStowerItem* record) override { return Note("InsertItem", record); }
  HRESULT OnModifyItem(IStowerItem* record) override { return Note("ModifyItem", record); }
  HRESULT OnRemoveItem(IStowerItem* record) override { return Note("RemoveItem", record); }
  // The string argument is dropped; the notice holds only the hook name and the group's dump.
  HRESULT OnRenameGroup(IStowerGroup* group, const char16_t*) override {
    return Note("RenameGroup", group);
  }

  // The copy's own operations are not part of the fake.
  HRESULT Init(IBuffer*) override { return E_NOTIMPL; }
  // These answers leave the out arguments unwritten, so a caller has to test the result before it
  // reads them.
  HRESULT GetNumClasses(int32_t*) override { return E_NOTIMPL; }
  HRESULT AddClass(const GUID&, const char16_t*, const char16_t*, IStowerClass**) override { return E_NOTIMPL; }
  HRESULT RemoveClass(const GUID&) override { return E_NOTIMPL; }
  HRESULT GetNumGroups(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetGroup(int32_t, IStowerGroup**) override { return E_NOTIMPL; }
  HRESULT GetGroupIndex(IStowerGroup*, int32_t*) override { return E_NOTIMPL; }
  HRESULT AddGroup(const char16_t*, IStowerGroup**) override { return E_NOTIMPL; }
  HRESULT InsertGroup(int32_t, const char16_t*, IStowerGroup**) override { return E_NOTIMPL; }
  HRESULT MoveGroup(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT RemoveGroup(int32_t) override { return E_NOTIMPL; }
  HRESULT RemoveAllGroups() override { return E_NOTIMPL; }
  HRESULT SortGroups() override { return E_NOTIMPL; }
  HRESULT MoveItem(int32_t, int32_t, int32_t, int32_t, bool) override { return E_NOTIMPL; }
  HRESULT GetItemsOfClass(const GUID&, IObjectList**) override { return E_NOTIMPL; }
  HRESULT GetItemsOfClassWithName(const GUID&, const char16_t*, IObjectList**) override { return E_NOTIMPL; }
  HRESULT GetItemNamesOfClass(const GUID&, IStringList**) override { return E_NOTIMPL; }
  HRESULT IsItemPresent(const char16_t*, const GUID&) override { return E_NOTIMPL; }
  HRESULT GetBuddyList(IStringList**) override { return E_NOTIMPL; }
  HRESULT GetCavMode(CavMode*) override { return E_NOTIMPL; }
  HRESULT SetCavMode(CavMode) override { return E_NOTIMPL; }
  HRESULT GetCavSubMode(CavSubMode, CavSubModeSetting*) override { return E_NOTIMPL; }
  HRESULT SetCavSubMode(CavSubMode, CavSubModeSetting) override { return E_NOTIMPL; }
  HRESULT GetCavPrefs(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetCavPrefs(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetPermitMask(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetPermitMask(uint32_t) override { return E_NOTIMPL; }
  HRESULT BlockUser(const char16_t*) override { return E_NOTIMPL; }
  HRESULT UnblockUser(const char16_t*) override { return E_NOTIMPL; }
  HRESULT IsUserBlocked(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetDenyList(IStringList**) override { return E_NOTIMPL; }
  HRESULT SetDenyList(IStringList*) override { return E_NOTIMPL; }
  HRESULT GetPermitList(IStringList**) override { return E_NOTIMPL; }
  HRESULT SetPermitList(IStringList*) override { return E_NOTIMPL; }
  HRESULT GetIgnoreList(IStringList**) override { return E_NOTIMPL; }
  HRESULT SetIgnoreList(IStringList*) override { return E_NOTIMPL; }
  HRESULT GetPreference(StowbinPreference, bool*) override { return E_NOTIMPL; }
  HRESULT SetPreference(StowbinPreference, bool) override { return E_NOTIMPL; }
  HRESULT GetIntegerPreference(StowbinIntegerPreference, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetIntegerPreference(StowbinIntegerPreference, int32_t) override { return E_NOTIMPL; }
  HRESULT GetPixoItem(PixoItemType, IPixoItem**, char16_t**) override { return E_NOTIMPL; }
  HRESULT SetPixoItem(PixoItemType, IPixoItem*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetPixoList(const char16_t*, IObjectList**) override { return E_NOTIMPL; }
  HRESULT SetPixoList(const char16_t*, IObjectList*) override { return E_NOTIMPL; }
  HRESULT GetPixoListEx(const char16_t*, StowbinPixoListKind, IObjectList**) override { return E_NOTIMPL; }
  HRESULT SetPixoListEx(const char16_t*, StowbinPixoListKind, IObjectList*) override { return E_NOTIMPL; }
  HRESULT GetVoskUri(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetVoskUri(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetRootItem(const char16_t*, const GUID&, IStowerItem**) override { return E_NOTIMPL; }
  HRESULT AddRootItem(const char16_t*, const GUID&, IStowerItem**) override { return E_NOTIMPL; }
  HRESULT RemoveRootItem(const char16_t*, const GUID&) override { return E_NOTIMPL; }
  HRESULT GetRootItemsOfClass(const GUID&, IObjectList**) override { return E_NOTIMPL; }
  HRESULT GetRootItemNamesOfClass(const GUID&, IStringList**) override { return E_NOTIMPL; }
  HRESULT GetTimestamp(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetTotalNumItems(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetTotalNumItemsOfClass(const GUID&, int32_t*) override { return E_NOTIMPL; }
  // Nothing here is transactional: notices keeps growing until the test clears it.
  HRESULT Commit() override { return E_NOTIMPL; }
  HRESULT Rollback() override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT EnableImportMode(bool) override { return E_NOTIMPL; }
  HRESULT Load(IBuffer*) override { return E_NOTIMPL; }
  // The list as a whole has no dump here; the snapshots come from each record's own Dump.
  HRESULT Dump(IBuffer*) override { return E_NOTIMPL; }

 private:
  // A refusal leaves the out value untouched. Unlike the lookups, this does not test out for null,
  // so callers must pass a valid pointer.
  HRESULT Limit(int32_t value, int32_t* out) {
    if (refuse < 0) return refuse;
    *out = value;
    return S_OK;
  }
  // Shared end of the seven hooks. A refusal returns before the push, so notices counts accepted
  // changes only. A failed dump still files a notice, with an empty snapshot, and the hook answers
  // S_OK.
  HRESULT Note(const char* hook, IStowerObject* record) {
    if (refuse < 0) return refuse;
    notices.push_back({hook, DumpOf(record)});
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_FAKE_STOWBIN_OWNER_H
