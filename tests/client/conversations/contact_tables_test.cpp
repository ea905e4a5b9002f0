// Tables over the contact objects: the order-list reorder, key escaping, the property
// sets of the buddy list, groups and users, presence changes and their events, blocking,
// the three group forms, frequent buddies and the user registry, through a signed-on
// session over the test list.
#include "client/conversations/qel_order_list.h"
#include "interfaces/class_ids.h"
#include "tests/support/counting_unknown.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace BuddyListTest {
namespace {

using QELOS::TQelBuddyList;
using QELOS::TQelUser;

// Each row gives an old order, a new order and the moves expected between them. Ids that appear in
// only one of the two lists and repeats after the first are left out before the moves are worked
// out, so a row can differ in content and still need no move.
TEST(ContactReorderTest, MovesTurnTheOldOrderIntoTheNew) {
  struct SCase {
    std::vector<uint16_t> before, after;
    // Pairs of (from, to) positions. They are applied one after another, so each pair counts
    // positions in the list as the earlier moves left it, not in the old order.
    std::vector<std::pair<int32_t, int32_t>> moves;
  };
  // Row three traced: 1 2 3 4 with (3,0) gives 4 1 2 3, then (3,1) gives 4 3 1 2, then (3,2) gives
  // 4 3 2 1. In the row with repeats, 1 1 2 3 counts as 1 2 3 and 3 2 1 3 as 3 2 1, so (2,0) gives
  // 3 1 2 and (2,1) gives 3 2 1.
  const SCase cases[] = {
      {{1, 2, 3}, {1, 2, 3}, {}},
      {{1, 2, 3}, {3, 1, 2}, {{2, 0}}},
      {{1, 2, 3, 4}, {4, 3, 2, 1}, {{3, 0}, {3, 1}, {3, 2}}},
      {{1, 2, 3}, {2, 3, 4}, {}},          // ids on one side only take no part
      {{1, 2}, {3, 4}, {}},
      {{}, {1, 2}, {}},
      {{1, 1, 2, 3}, {3, 2, 1, 3}, {{2, 0}, {2, 1}}},  // repeats count once
      {{5, 5, 5}, {5}, {}},
      {{7, 8, 7, 8}, {8, 8, 7}, {{1, 0}}},
  };
  for (const SCase& c : cases) {
    std::vector<uint16_t> ids;
    EXPECT_EQ(QELOS::QelReorderMoves(c.before, c.after, &ids), c.moves);
    // The ids come back in step with the moves, one for each pair. Only their number is checked
    // here.
    EXPECT_EQ(ids.size(), c.moves.size());
  }
}

// A dot becomes %2E and a percent sign becomes %25. The percent sign has to be escaped as well, or
// the names "x." and "x%2E" would end up with the same key; here the second becomes x%252E.
TEST(ContactKeyTest, NamesAreEscapedForBuddyKeys) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"plain", u"plain"}, {u"a.b%c", u"a%2Eb%25c"}, {u"%.", u"%25%2E"}, {u"", u""},
      {u"x%2E", u"x%252E"}};
  for (auto& [name, key] : cases) EXPECT_EQ(Narrow(TQelUser::EscapeKeyName(name).GetString()), Narrow(key));
}

// Adds lookups and record building to the signed-on session. References obtained by the helpers go
// into m_held, so the pointers they return are borrowed and stay usable for as long as m_held
// keeps its entry.
class ContactTablesTest : public BuddyListSessionTest {
 protected:
  // Finds a user the session already knows. GetUser does not create one, so the name has to belong
  // to the list or to a user made earlier and still referenced.
  TQelUser* User(const char16_t* name) {
    TQelUser* user = nullptr;
    EXPECT_EQ(m_session->GetUser(name, &user), S_OK);
    m_held.emplace_back(static_cast<IQelUser*>(user));
    return user;
  }
  // Builds a bare user record. Without withFlags the flags are left unset, which is not the same
  // as flags set to zero: the presence table uses the difference to tell a user never seen before
  // from one known to be offline.
  IUser* Record(const char16_t* name, uint32_t flags, bool withFlags) {
    IUser* record = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&record)), S_OK);
    record->SetScreenName(name);
    if (withFlags) record->SetFlags(flags);
    m_held.emplace_back(record);
    return record;
  }
  // Collects the property ids of the user change events in the order they were fired, so comparing
  // the result with a list checks order, number and the absence of extra events together. The
  // property id travels in args[2].
  std::vector<int32_t> UserChanges() const {
    std::vector<int32_t> properties;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnUserChange) properties.push_back(event.args[2].lVal);
    return properties;
  }
};

TEST_F(ContactTablesTest, BuddyListProperties) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    int32_t id;
    HRESULT hr;
    VARTYPE vt;
    // Compared for VT_I4 and VT_BOOL rows. INT32_MIN marks a number whose type alone is checked.
    int32_t value;
  };
  // Id -1 answers with an object and so has the type VT_DISPATCH. Id 7 is not a property of the
  // list, and the failing call has to leave the value empty.
  const SCase cases[] = {{-1, S_OK, VT_DISPATCH, 0},
                         {QelBuddyListProp_FixedValue, S_OK, VT_I4, 48},
                         {QelBuddyListProp_Ready, S_OK, VT_BOOL, VARIANT_FALSE},
                         {QelBuddyListProp_Dirty, S_OK, VT_BOOL, VARIANT_FALSE},
                         {QelBuddyListProp_MaxGroups, S_OK, VT_I4, INT32_MIN},
                         {QelBuddyListProp_MaxBuddies, S_OK, VT_I4, INT32_MIN},
                         {7, E_INVALIDARG, VT_EMPTY, 0}};
  for (const SCase& c : cases) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(BuddyList()->get_Property(static_cast<QelBuddyListProp>(c.id), &value), c.hr) << c.id;
    EXPECT_EQ(value.vt, c.vt) << c.id;
    if (c.vt == VT_I4 && c.value != INT32_MIN) {
      EXPECT_EQ(value.lVal, c.value);
    }
    if (c.vt == VT_BOOL) {
      EXPECT_EQ(value.boolVal, c.value);
    }
    // The first row puts an object into the value, so each pass has to clear it before the next
    // one initialises it again.
    DwemVarClear(&value);
  }
  VARIANT any = Bool(true);
  // The value has the type the property is read with, so the refusal is about the property itself
  // and not about the argument.
  EXPECT_EQ(BuddyList()->put_Property(QelBuddyListProp_Dirty, any), E_FAIL);
  EXPECT_EQ(BuddyList()->get_Property(QelBuddyListProp_Dirty, nullptr), E_POINTER);
}

// Compares the three forms a group can take: stored in the list, detached (created but not yet
// inserted) and the offline group. The same property id can be answered by one form and refused by
// another.
TEST_F(ContactTablesTest, GroupPropertiesPerForm) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The offline group takes a place in the list only while offline buddies are not hidden. It then
  // comes last, which is why four groups are expected and index 3 is the offline one.
  SetHideOffline(false);
  int32_t count = 0;
  BuddyList()->get_GroupCount(&count);
  ASSERT_EQ(count, 4);
  IQelGroup* detached = nullptr;
  // Never inserted in this test, so the group stays detached and has no place in the list.
  ASSERT_EQ(m_session->CreateGroup(u"Club", &detached), S_OK);
  m_held.emplace_back(detached);
  IQelGroup* stored = Group(0);
  IQelGroup* readOnly = Group(2);
  IQelGroup* offline = Group(3);
  struct SCase {
    IQelGroup* group;
    QelGroupProp id;
    HRESULT hr;
    int32_t flag;  // VT_BOOL value, or -1 when not a flag
  };
  // The result code depends on the form as well as on the id. Attr353 gives QEL_E_NOT_FOUND on the
  // stored group, E_FAIL on the offline group and E_UNEXPECTED on the detached one. IsOfflineGroup
  // is answered by all three forms, while Collapsed and ReadOnly fail on the detached group.
  const SCase cases[] = {
      {stored, QelGroupProp_Collapsed, S_OK, VARIANT_FALSE},
      {stored, QelGroupProp_ReadOnly, S_OK, VARIANT_FALSE},
      {readOnly, QelGroupProp_ReadOnly, S_OK, VARIANT_TRUE},
      {readOnly, QelGroupProp_Attr100, S_OK, VARIANT_TRUE},
      {readOnly, QelGroupProp_Attr106, S_OK, VARIANT_FALSE},
      {stored, QelGroupProp_Attr353, QEL_E_NOT_FOUND, -1},
      {stored, QelGroupProp_IsOfflineGroup, S_OK, VARIANT_FALSE},
      {offline, QelGroupProp_IsOfflineGroup, S_OK, VARIANT_TRUE},
      {offline, QelGroupProp_ReadOnly, S_OK, VARIANT_TRUE},
      {offline, QelGroupProp_Attr106, S_OK, VARIANT_FALSE},
      {offline, QelGroupProp_Attr353, E_FAIL, -1},
      {detached, QelGroupProp_Collapsed, E_FAIL, -1},
      {detached, QelGroupProp_ReadOnly, E_FAIL, -1},
      {detached, QelGroupProp_Attr353, E_UNEXPECTED, -1},
      {detached, QelGroupProp_IsOfflineGroup, S_OK, VARIANT_FALSE},
      {stored, static_cast<QelGroupProp>(10), E_INVALIDARG, -1},
  };
  for (const SCase& c : cases) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(c.group->get_Property(c.id, &value), c.hr) << c.id;
    if (c.flag != -1) {
      EXPECT_EQ(value.boolVal, c.flag) << c.id;
    }
    DwemVarClear(&value);
  }
  BSTR name = nullptr;
  ASSERT_EQ(offline->get_Name(&name), S_OK);
  EXPECT_EQ(TakeName(name), "Offline");
  // The read-only group without 106, and the offline group, refuse removals.
  EXPECT_EQ(readOnly->RemoveBuddy(0), E_ACCESSDENIED);
  EXPECT_EQ(offline->RemoveBuddy(0), E_ACCESSDENIED);
  // The refused removal left the group as it was, with its three buddies.
  EXPECT_EQ(BuddyNames(readOnly).size(), 3u);
  // Collapsing: the same value again answers 1; the offline group writes the preference.
  VARIANT off = Bool(false), on = Bool(true);
  // The group starts out expanded, as the first table row reads it, so writing false changes
  // nothing. S_FALSE is still a success code, so a host has to compare with it directly to notice.
  EXPECT_EQ(stored->put_Property(QelGroupProp_Collapsed, off), S_FALSE);
  // Cleared here so that the collapse event awaited at the end can come only from the offline
  // group.
  m_sink.Clear();
  EXPECT_EQ(offline->put_Property(QelGroupProp_Collapsed, on), S_OK);
  VARIANT collapsed;
  DwemVarInit(&collapsed);
  // The preference is read back through the session rather than through the group, which shows
  // that the collapsed state of the offline group is kept there.
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.buddyList.offlineGroupCollapsed", &collapsed), S_OK);
  EXPECT_EQ(collapsed.vt, VT_BOOL);
  EXPECT_NE(collapsed.boolVal, VARIANT_FALSE);
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnGroupChange, QelGroupProp_Collapsed); }));
}

// Follows one group from CreateGroup through being filled while detached to its insertion, and
// checks that its names and the events about them come out in order.
TEST_F(ContactTablesTest, DetachedGroupBecomesStoredWithItsNames) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  Notices(0x0B, ZoltTest::BuddyListNames());
  // After sign-on alone Ready still reads false, as BuddyListProperties shows. The notices for the
  // listed names bring the change awaited here, and the message loop has to run for them to
  // arrive.
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready); }));
  IQelGroup* club = nullptr;
  ASSERT_EQ(m_session->CreateGroup(u"Club", &club), S_OK);
  m_held.emplace_back(club);
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  for (const char16_t* buddy : {u"Nia", u"Oz", u"Pat"}) {
    // Clearing the value at the end of each pass frees the string and also resets the type, so the
    // type has to be set again along with the new string.
    name.vt = VT_BSTR;
    name.bstrVal = QuibAllocString(buddy);
    // Index -1 appends, so the names keep the order of this loop: Nia, Oz, Pat.
    EXPECT_EQ(club->InsertBuddy(name, -1, nullptr), S_OK);
    DwemVarClear(&name);
  }
  name.vt = VT_BSTR;
  // Names are compared in normal form, without regard to spaces and case, so this is the Nia
  // already in the group.
  name.bstrVal = QuibAllocString(u"n i a");
  EXPECT_EQ(club->InsertBuddy(name, -1, nullptr), QEL_E_ALREADY_EXISTS);
  // The name is still a duplicate, yet the answer is about the index: 7 lies past the three
  // buddies and is refused before the name is looked at.
  EXPECT_EQ(club->InsertBuddy(name, 7, nullptr), E_INVALIDARG);
  DwemVarClear(&name);
  m_sink.Clear();
  VARIANT group;
  DwemVarInit(&group);
  group.vt = VT_DISPATCH;
  // The value borrows the pointer without a reference of its own. It must therefore not be cleared
  // later, since that would release a reference that m_held owns.
  group.pdispVal = club;
  IQelGroup* inserted = nullptr;
  ASSERT_EQ(BuddyList()->InsertGroup(group, -1, &inserted), S_OK);
  m_held.emplace_back(inserted);
  // Inserting hands back the same object. The detached group itself becomes the stored one, so
  // pointers a host already holds stay valid.
  EXPECT_EQ(inserted, club);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyAdded) == 3; }));
  std::vector<DISPID> ids;
  // Other events may arrive in between, so only the two kinds whose order matters are kept. The
  // group has to be announced before its buddies, or a host would hear of buddies in a group it
  // does not know.
  for (DISPID id : Ids())
    if (id == QelEvent_OnGroupAdded || id == QelEvent_OnBuddyAdded) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<DISPID>{QelEvent_OnGroupAdded, QelEvent_OnBuddyAdded,
                                      QelEvent_OnBuddyAdded, QelEvent_OnBuddyAdded}));
  EXPECT_EQ(BuddyNames(club), (std::vector<std::string>{"Nia", "Oz", "Pat"}));
  // Neither the offline group nor a value of another type can be inserted.
  SetHideOffline(false);
  int32_t count = 0;
  BuddyList()->get_GroupCount(&count);
  // With offline buddies shown, the last group is the offline one.
  group.pdispVal = Group(count - 1);
  EXPECT_EQ(BuddyList()->InsertGroup(group, -1, nullptr), E_INVALIDARG);
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  EXPECT_EQ(BuddyList()->InsertGroup(number, -1, nullptr), E_INVALIDARG);
  // Source and target name the same place, so nothing moves and the answer is S_FALSE.
  EXPECT_EQ(BuddyList()->MoveBuddy(0, 1, 0, 1), S_FALSE);
}

// Runs through the user properties of a buddy without presence. Then it checks a user outside the
// list and the delayed answer to a property request.
TEST_F(ContactTablesTest, UserProperties) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"bob");
  struct SCase {
    int32_t id;
    HRESULT hr;
    VARTYPE vt;
  };
  // A value that cannot be read is reported in different ways. QEL_E_NOT_FOUND means there is
  // none, and QEL_E_MUST_REQUEST means it has to be asked for first. E_NOTIMPL and E_INVALIDARG
  // are about the id itself. In each of these cases the value has to stay empty.
  const SCase cases[] = {{QelUserProp_Name, S_OK, VT_BSTR},
                         {QelUserProp_FriendlyName, QEL_E_NOT_FOUND, VT_EMPTY},
                         {QelUserProp_State, S_OK, VT_I4},
                         {QelUserProp_Ignored, S_OK, VT_BOOL},
                         {QelUserProp_Blocked, S_OK, VT_BOOL},
                         {QelUserProp_FrequencyScore, S_OK, VT_R8},
                         {QelUserProp_InBuddyList, S_OK, VT_BOOL},
                         {QelUserProp_TrustedAsBuddy, S_OK, VT_BOOL},
                         {QelUserProp_Date340, QEL_E_NOT_FOUND, VT_EMPTY},
                         {QelUserProp_Profile, QEL_E_MUST_REQUEST, VT_EMPTY},
                         {QelUserProp_AwayMessage, QEL_E_MUST_REQUEST, VT_EMPTY},
                         {QelUserProp_LocateInfo1024, QEL_E_MUST_REQUEST, VT_EMPTY},
                         // Offline: no capability set; no certificate item.
                         {QelUserProp_Capabilities, E_POINTER, VT_EMPTY},
                         {QelUserProp_Certificate, QEL_E_NOT_FOUND, VT_EMPTY},
                         {200, E_NOTIMPL, VT_EMPTY},
                         {100001, S_OK, VT_I4},
                         {10002, QEL_E_NOT_FOUND, VT_EMPTY},  // no record update yet
                         {99, E_INVALIDARG, VT_EMPTY}};
  for (const SCase& c : cases) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(bob->get_Property(static_cast<QelUserProp>(c.id), &value), c.hr) << c.id;
    EXPECT_EQ(value.vt, c.vt) << c.id;
    if (c.id == QelUserProp_State) {
      // No notice about Bob has come in, and a user without presence reads as state -1.
      EXPECT_EQ(value.lVal, -1);
    }
    if (c.id == QelUserProp_InBuddyList || c.id == QelUserProp_TrustedAsBuddy) {
      EXPECT_EQ(value.boolVal, VARIANT_TRUE) << c.id;
    }
    if (c.id == 100001) {
      EXPECT_EQ(value.lVal, 97);
    }
    DwemVarClear(&value);
  }
  // A stranger is neither in the list nor trusted.
  IQelUser* stranger = nullptr;
  // CreateUser registers the user without adding a buddy to the list.
  EXPECT_EQ(m_session->CreateUser(u"Stranger", &stranger), S_OK);
  m_held.emplace_back(stranger);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(stranger->get_Property(QelUserProp_TrustedAsBuddy, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_FALSE);
  // RequestProperty answers a readable property one dispatch later.
  int32_t id = 0;
  m_sink.Clear();
  ASSERT_EQ(bob->RequestProperty(QelUserProp_Name, &id), S_OK);
  EXPECT_NE(id, 0);
  // The result must not be fired from inside the call, because the caller gets the id only when
  // the call returns and needs it to match the answer.
  EXPECT_EQ(Count(QelEvent_OnUserRequestPropertyResult), 0u);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnUserRequestPropertyResult) == 1; }));
  // The event carries the request id in args[2] and the property value in args[4].
  EXPECT_EQ(m_sink.events.back().args[2].lVal, id);
  EXPECT_EQ(Narrow(m_sink.events.back().args[4].bstrVal), "Bob");
}

// A host may pass an uninitialised VARIANT for a value: whatever it happens to hold
// (here an object the call must not release) is overwritten, never cleared, on success
// and on failure alike.
TEST_F(ContactTablesTest, OutValuesOverwriteWhatTheVariantHeld) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelBuddyList* list = BuddyList();
  IQelGroup* group = Group(0);
  TQelUser* bob = User(u"bob");
  const auto listId = [](int32_t id) { return static_cast<QelBuddyListProp>(id); };
  const auto groupId = [](int32_t id) { return static_cast<QelGroupProp>(id); };
  const auto userId = [](int32_t id) { return static_cast<QelUserProp>(id); };
  // Pairs a readable property with an unset or unknown one for the list, the group and the user,
  // so both the success path and the failure path of each get_Property run against the same kind
  // of leftover.
  const std::pair<const char*, std::function<HRESULT(VARIANT*)>> calls[] = {
      {"list value",
       [&](VARIANT* v) { return list->get_Property(QelBuddyListProp_FixedValue, v); }},
      {"list unknown id", [&](VARIANT* v) { return list->get_Property(listId(7), v); }},
      {"frequent buddies", [&](VARIANT* v) { return list->GetFrequentBuddies(2, v); }},
      {"group name", [&](VARIANT* v) { return group->get_Property(QelGroupProp_Name, v); }},
      {"group unknown id", [&](VARIANT* v) { return group->get_Property(groupId(10), v); }},
      {"user name", [&](VARIANT* v) { return bob->get_Property(QelUserProp_Name, v); }},
      {"user value unset",
       [&](VARIANT* v) { return bob->get_Property(QelUserProp_FriendlyName, v); }},
      {"user unknown id", [&](VARIANT* v) { return bob->get_Property(userId(99), v); }},
  };
  for (const auto& [what, call] : calls) {
    // A new counter for each call, so a release is charged to the call that made it.
    ZoltTest::TCountingUnknown held;
    held.count = 1;
    VARIANT value;
    // Fills the value with junk first and then sets just the type and the pointer. A call that
    // cleared the value before writing would take it for a real object and release it.
    memset(&value, 0xA5, sizeof value);
    value.vt = VT_UNKNOWN;
    value.punkVal = &held;
    const HRESULT hr = call(&value);
    EXPECT_EQ(held.releases, 0) << what;
    if (FAILED(hr)) {
      // An empty value is required after a failure because the host clears its value either way.
      // Had the old contents been left in place, the clearing at the end of this pass would
      // release the held object.
      EXPECT_EQ(value.vt, VT_EMPTY) << what;
    } else {
      EXPECT_NE(value.vt, VT_EMPTY) << what;
    }
    DwemVarClear(&value);
  }
}

// Feeds pairs of records straight into HandleUserInfoChange and compares the properties announced,
// without going through the presence service.
TEST_F(ContactTablesTest, PresenceChangesAndTheirEvents) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    uint32_t oldFlags;
    bool oldValid;
    uint32_t newFlags;
    // Tells which fields of the record changed. It goes into the second of the three mask words.
    uint32_t mask;
    std::vector<int32_t> properties;
  };
  // In these rows 0x10 in the flags means online. When the state itself changes, the state event
  // replaces those for the fields. Flags are compared bit by bit: 0x10 and 0x30 differ only in
  // 0x20 and give a state change, while 0x10 and 0x14 differ in 0x4 and give a flags change.
  const SCase cases[] = {
      // Signing on fires the state only, whatever else changed.
      {0, true, 0x10, 0x1000 | 0x800 | 0x8, {QelUserProp_State}},
      // Staying online: the fields.
      {0x10, true, 0x10, 0x8, {QelUserProp_OnlineTime}},
      {0x10, true, 0x10, 0x2000 | 0x1000, {QelUserProp_Profile, QelUserProp_AwayMessage}},
      // Flags that differ only in 0x20 (away) change the state, not the flags.
      {0x10, true, 0x30, 0x4, {QelUserProp_State}},
      {0x10, true, 0x14, 0x4, {QelUserProp_Flags}},
      // Staying offline: the fields.
      {0, true, 0, 0x2, {QelUserProp_WarningPercent}},
      // First sight of an offline user: the state only.
      {0, false, 0, 0x2, {QelUserProp_State}},
      // Signing off.
      {0x10, true, 0, 0x8, {QelUserProp_State}},
  };
  for (const SCase& c : cases) {
    IUser* before = Record(u"Tess", c.oldFlags, c.oldValid);
    IUser* after = Record(u"Tess", c.newFlags, true);
    TQelUser* user = nullptr;
    // Each row gets a user of its own, so no state carries over from the row before.
    ASSERT_EQ(TQelUser::Create(m_session, before, nullptr, false, false, &user), S_OK);
    m_held.emplace_back(static_cast<IQelUser*>(user));
    const UserChangeMask none = {0, 0, 0};
    // Passing the same record twice with an empty mask settles the user in the old state. The sink
    // is cleared only afterwards, so events from this step are not counted.
    user->HandleUserInfoChange(before, before, &none);  // the state as it was
    m_sink.Clear();
    const UserChangeMask mask = {0, c.mask, 0};
    EXPECT_EQ(user->HandleUserInfoChange(before, after, &mask), S_OK);
    EXPECT_EQ(UserChanges(), c.properties) << c.oldFlags << " " << c.newFlags << " " << c.mask;
  }
}

// Blocks a buddy through the property and follows the effect into the events, the property itself
// and the session's list of blocked names.
TEST_F(ContactTablesTest, BlockingAnswersAndEvents) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"bob");
  VARIANT on = Bool(true);
  m_sink.Clear();
  ASSERT_EQ(bob->put_Property(QelUserProp_Blocked, on), S_OK);
  // No message loop runs between the write and this check, so the event has to be fired before
  // put_Property returns.
  EXPECT_EQ(UserChanges(), std::vector<int32_t>{QelUserProp_Blocked});
  EXPECT_EQ(Count(QelEvent_OnPreferenceChange), 2u) << "the privacy mode and the denied users";
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(bob->get_Property(QelUserProp_Blocked, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  IStringList* blockedNames = nullptr;
  ASSERT_EQ(m_session->GetBlockedUserNames(&blockedNames), S_OK);
  int32_t blockedCount = 0;
  blockedNames->GetCount(&blockedCount);
  ASSERT_EQ(blockedCount, 1);
  char16_t* blockedName = nullptr;
  blockedNames->GetString(0, &blockedName);
  // The name is stored as the user writes it, not in the normal form "bob" used for the lookup.
  EXPECT_EQ(Narrow(blockedName), "Bob");
  QuibFreeString(blockedName);
  blockedNames->Release();
  // Blocking again changes nothing and tells nothing.
  m_sink.Clear();
  // Repeating the value answers S_OK here, unlike the Collapsed property of a group, which answers
  // S_FALSE.
  ASSERT_EQ(bob->put_Property(QelUserProp_Blocked, on), S_OK);
  EXPECT_TRUE(UserChanges().empty());
  EXPECT_EQ(Count(QelEvent_OnPreferenceChange), 0u);
}

TEST_F(ContactTablesTest, FrequentBuddiesHighestScoreFirst) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    int32_t count;
    std::vector<std::string> first;
    // The full length of the result. The names in first cover only its beginning, so the order of
    // the remaining users is left open.
    size_t length;
  };
  // Ten buddies (Ann once) and two interaction items are the candidates.
  const SCase cases[] = {{0, {"Kim", "Eve", "Bob", "Lou"}, 10}, {2, {"Kim", "Eve"}, 2},
                         {50, {"Kim", "Eve", "Bob", "Lou"}, 12}};
  for (const SCase& c : cases) {
    VARIANT users;
    DwemVarInit(&users);
    ASSERT_EQ(BuddyList()->GetFrequentBuddies(c.count, &users), S_OK);
    ASSERT_EQ(users.vt, VT_ARRAY | VT_VARIANT);
    // The upper bound is the last index, so the length is one more. Starting from -1 makes a
    // failed query look like an empty array.
    int32_t upper = -1;
    DwemSafeArrayGetUBound(users.parray, 1, &upper);
    EXPECT_EQ(static_cast<size_t>(upper + 1), c.length) << c.count;
    // Also stops at the real end of the array, so a result that is too short fails on its length
    // and is not read past its end.
    for (size_t i = 0; i < c.first.size() && static_cast<int32_t>(i) <= upper; ++i) {
      VARIANT element;
      DwemVarInit(&element);
      int32_t index = static_cast<int32_t>(i);
      DwemSafeArrayGetElement(users.parray, &index, &element);
      IQelUser* user = nullptr;
      // The elements hold plain dispatch pointers. The user interface has to be queried for, and
      // that gives a reference of its own to release.
      element.pdispVal->QueryInterface(IID_IQelUser, reinterpret_cast<void**>(&user));
      BSTR name = nullptr;
      user->get_Name(&name);
      EXPECT_EQ(TakeName(name), c.first[i]) << c.count << " " << i;
      user->Release();
      DwemVarClear(&element);
    }
    DwemVarClear(&users);
  }
}

// Follows one user outside the list from creation to release, and shows how the session's registry
// and the watching on the server side keep up with it.
TEST_F(ContactTablesTest, UserRegistryAndTemporaryWatching) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  IQelUser* first = nullptr;
  IQelUser* again = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"Stranger", &first), S_OK);
  m_held.emplace_back(first);
  // The second name has the same normal form, so the registered user is returned, and S_FALSE
  // tells that none was created. It still gives a second reference.
  ASSERT_EQ(m_session->CreateUser(u"s t r a n g e r", &again), S_FALSE);
  m_held.emplace_back(again);
  EXPECT_EQ(first, again);
  // The server side learns of the new user only after messages have run, and it lists the user
  // under the normal form of the name.
  ASSERT_TRUE(RunUntil([&] { return m_presence->TemporaryBuddies().count("stranger") == 1; }));
  // The empty name is the own user.
  IQelUser* self = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"", &self), S_FALSE);
  m_held.emplace_back(self);
  BSTR name = nullptr;
  ASSERT_EQ(self->get_Name(&name), S_OK);
  EXPECT_EQ(QuibCompareNormal(name, kAccount16), 0) << Narrow(name);
  QuibFreeString(name);
  // A user released stops being watched and leaves the registry.
  m_held.pop_back();
  m_held.pop_back();
  m_held.pop_back();
  ASSERT_TRUE(RunUntil([&] { return m_presence->TemporaryBuddies().count("stranger") == 0; }));
  QELOS::TQelUser* gone = nullptr;
  EXPECT_EQ(m_session->GetUser(u"stranger", &gone), E_FAIL);
  // The question can be asked about a name that has no registered user.
  EXPECT_EQ(m_session->IsUserIgnored(u"Stranger"), S_FALSE);
}

}  // namespace
}  // namespace BuddyListTest

namespace BuddyListTest {
namespace {

class ContactRegistryTest : public BuddyListSessionTest {};

// Runs without signing on. A user can be created in that state, but both starting and stopping the
// watch are refused and the flag stays off.
TEST_F(ContactRegistryTest, WatchingNeedsTheSessionOnline) {
  QELOS::TQelUser* user = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"Early", true, &user), S_OK);
  EXPECT_EQ(user->WatchTempBuddy(true), E_FAIL);
  EXPECT_EQ(user->WatchTempBuddy(false), E_FAIL);
  EXPECT_FALSE(user->IsTempWatched());
  // This reference was not handed to m_held, so it is released by hand.
  user->Release();
}

// Ann is in the first group at index 0 and in the second at index 3. Each membership counts as one
// registration, and she stops being a buddy only when the count reaches zero.
TEST_F(ContactRegistryTest, BuddyInTwoGroupsStaysABuddyWhenOneGoes) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  QELOS::TQelUser* ann = nullptr;
  ASSERT_EQ(m_session->GetUser(u"ann", &ann), S_OK);
  m_held.emplace_back(static_cast<IQelUser*>(ann));
  EXPECT_EQ(ann->BuddyRegistrations(), 2);
  ASSERT_EQ(Group(0)->RemoveBuddy(0), S_OK);
  EXPECT_EQ(ann->BuddyRegistrations(), 1);
  EXPECT_EQ(ann->InBuddyList(), S_OK);
  ASSERT_EQ(Group(1)->RemoveBuddy(3), S_OK);
  EXPECT_EQ(ann->BuddyRegistrations(), 0);
  // The answer for a user outside the list is -1, not S_FALSE.
  EXPECT_EQ(ann->InBuddyList(), -1);
  // Out of the list, the user is watched as a temporary buddy once the notice is out.
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyRemoved) == 2; }));
  EXPECT_TRUE(ann->IsTempWatched());
  // The user's own flag is set first. The request reaches the server side only after further
  // messages have run.
  ASSERT_TRUE(RunUntil([&] { return m_presence->TemporaryBuddies().count("ann") == 1; }));
}

// Reports a change about the signed-on account itself. The session accepts the call but neither
// fires an event nor replaces the record the own user holds.
TEST_F(ContactRegistryTest, OwnNameFromThePresenceManagerIsNotPassedOn) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  QELOS::TQelUser* self = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"", true, &self), S_FALSE);
  m_held.emplace_back(static_cast<IQelUser*>(self));
  IUser* before = nullptr;
  IUser* after = nullptr;
  DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&before));
  DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&after));
  m_held.emplace_back(before);
  m_held.emplace_back(after);
  before->SetScreenName(u"listowner");
  after->SetScreenName(u"listowner");
  // Only the later record has flags, so for another user this would be a change worth an event.
  after->SetFlags(0x10);
  const UserChangeMask mask = {0, 0x4, 0};
  m_sink.Clear();
  EXPECT_EQ(m_session->OnBuddyInfoChange(nullptr, before, after, &mask), S_OK);
  EXPECT_EQ(Count(QelEvent_OnUserChange), 0u);
  EXPECT_NE(self->Record(), after);
}

TEST_F(ContactRegistryTest, NamedUserWarningPercent) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  EXPECT_EQ(m_session->GetNamedUserWarningPercent(u"Bob"), 0) << "no presence yet";
  // The level is sent in tenths of a percent: 150 is read back as 15.
  ASSERT_TRUE(m_presence->SendNotices(0, 0x0B, {{"Bob", 0x0010, 150}}, 1));
  ASSERT_TRUE(RunUntil([&] { return m_session->GetNamedUserWarningPercent(u"b o b") == 15; }));
  // An unknown name gives 0, the same as a known user without presence, so the result cannot tell
  // the two apart.
  EXPECT_EQ(m_session->GetNamedUserWarningPercent(u"Somebody New"), 0);
}

TEST_F(ContactRegistryTest, IgnoredUsersByNormalName) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  Pref(u"qelos.privacy.ignoredUsers", u"Some One");
  EXPECT_EQ(m_session->IsUserIgnored(u"someone"), S_OK);
  // The whole normal name has to match; beginning with an ignored name is not enough.
  EXPECT_EQ(m_session->IsUserIgnored(u"Someone Else"), S_FALSE);
  QELOS::TQelUser* user = nullptr;
  // The user is created after the preference was set and under yet another spelling, and still
  // reads as ignored.
  ASSERT_EQ(m_session->CreateUser(u"SOME one", true, &user), S_OK);
  m_held.emplace_back(static_cast<IQelUser*>(user));
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(user->get_Property(QelUserProp_Ignored, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
}

}  // namespace
}  // namespace BuddyListTest
