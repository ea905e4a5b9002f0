// The privacy lists as preferences through a signed-on session with the PELAN stored
// list: sorted lists and entry keys, the blocked-user bursts by privacy mode, and the
// ignore list's need for a host store.
#include <gtest/gtest.h>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_string_lists.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBodyItem;

// Exercises the denied, permitted and ignored user lists as preferences: whole lists, numbered
// entries, and adding or removing by name. The fixture seeds the stored list with three denied
// names and a privacy mode before sign-on, and subclasses alter the mode or the server's item
// limits at that same stage. Denied and permitted names live in the stored list, so exceeding its
// limit is an error, while ignored names that do not fit spill into the host store behind m_hook.
// Whether a list change also fires user events depends on the mode.
constexpr char16_t kDeny[] = u"qelos.privacy.deniedUsers";

VARIANT Text(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Builds the array form a whole-list SetValue takes. The caller owns the result and clears it
// after use; an empty vector would give an array of no elements.
VARIANT Names(const std::vector<const char16_t*>& names) {
  // The bound is the element count followed by the lower bound, so indexes run from 0 to size - 1.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(names.size()), 0};
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i) {
    VARIANT name = Text(names[static_cast<size_t>(i)]);
    DwemSafeArrayPutElement(value.parray, &i, &name);
    DwemVarClear(&name);
  }
  return value;
}

// BeforeStart reads m_mode, so a subclass that wants another mode must set it before the base
// SetUp runs, as PermitOnlyModeTest does. A subclass that overrides BeforeStart has to call this
// one first to keep the seeded names.
class PermitDenyTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // Bob, Cy and Dee on the deny list, in the privacy mode of m_mode.
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    for (TBodyItem& item : body.items)
      if (item.classNumber == 4) {
        // The old attributes go first, so that the mode written next is the only one the item
        // carries.
        item.attributes.clear();
        ZoltTest::PutTlv(item.attributes, 202, {m_mode});
      }
    uint16_t id = 0x7201;
    // Inserting at one fixed position leaves Cy, Bob, Dee in the list, with ids running Dee, Bob,
    // Cy. Neither order is alphabetical, so a sorted result cannot come from the stored order by
    // chance.
    for (const char* name : {"Dee", "Bob", "Cy"}) body.items.insert(body.items.begin() + 2, {name, 0, id++, 3, {}});
    m_stowbin->SetList(body);
  }
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  std::vector<std::u16string> List(const char16_t* key) {
    VARIANT value;
    DwemVarInit(&value);
    std::vector<std::u16string> out;
    // A failed read or a value that is not an array gives the single entry "!", so it cannot pass
    // for an empty list, which gives no entries.
    if (m_session->Prefs()->GetValue(key, &value) != S_OK || value.vt != (VT_ARRAY | VT_VARIANT)) return {u"!"};
    int32_t lower = 0, upper = -1;
    DwemSafeArrayGetLBound(value.parray, 1, &lower);
    DwemSafeArrayGetUBound(value.parray, 1, &upper);
    // The bounds are taken from the array; an empty one has an upper bound of -1 and the loop does
    // not run.
    for (int32_t i = lower; i <= upper; ++i) {
      VARIANT element;
      DwemVarInit(&element);
      DwemSafeArrayGetElement(value.parray, &i, &element);
      out.push_back(QelTest::VariantText(element));
      DwemVarClear(&element);
    }
    DwemVarClear(&value);
    return out;
  }
  std::vector<std::string> UserEvents() const {
    std::vector<std::string> out;
    // Only batch marks and user changes are kept. Preference events are left out here, and a test
    // that needs them reads the sink itself.
    for (const QelTest::SEvent& event : m_sink.events) {
      if (event.id == QelEvent_OnChangeBatchBegin) out.push_back("210");
      if (event.id == QelEvent_OnChangeBatchEnd) out.push_back("211");
      if (event.id == QelEvent_OnUserChange && event.args.size() >= 4) {
        IQelUser* user = nullptr;
        BSTR name = nullptr;
        if (event.args[0].vt == VT_DISPATCH && event.args[0].pdispVal &&
            SUCCEEDED(event.args[0].pdispVal->QueryInterface(IID_IQelUser, reinterpret_cast<void**>(&user)))) {
          user->get_Name(&name);
          user->Release();
        }
        out.push_back("209 " + BuddyListTest::TakeName(name) + " " + std::to_string(event.args[2].lVal));
      }
    }
    return out;
  }

  uint8_t m_mode = 4;
};

TEST_F(PermitDenyTest, SortedListAndEntryKeys) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  const std::vector<std::u16string> three = {u"Bob", u"Cy", u"Dee"};
  EXPECT_EQ(List(kDeny), three);
  // The same names in another order and case change nothing.
  VARIANT reordered = Names({u"dee", u"BOB", u"cy"});
  // The whole list is compared as a set of names without case, so nothing is committed.
  EXPECT_EQ(m_session->Prefs()->SetValue(kDeny, reordered), QEL_S_UNCHANGED);
  DwemVarClear(&reordered);
  struct SCase {
    const char16_t* key;
    const char16_t* name;
    HRESULT result;
  };
  // Entry 1 of Bob, Cy, Dee is Cy. Writing the same name back is accepted as no change, any other
  // name on a taken index is refused, and the index has to be a number. Unlike the whole list, a
  // single entry does distinguish "cy" from "Cy".
  const SCase cases[] = {
      {u"qelos.privacy.deniedUsers.1", u"Cy", QEL_S_UNCHANGED},
      {u"qelos.privacy.deniedUsers.1", u"Zed", E_FAIL},
      {u"qelos.privacy.deniedUsers.1", u"cy", E_FAIL},  // compared with case
      {u"qelos.privacy.deniedUsers.x", u"Zed", E_INVALIDARG},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    VARIANT name = Text(c.name);
    EXPECT_EQ(Handler(c.key)->SetValue(c.key, name), c.result);
    DwemVarClear(&name);
  }
  // None of the four writes may have touched the list, the refused ones included.
  EXPECT_EQ(List(kDeny), three);
  // Index 7 on three names appends; the name then stands at its sorted place.
  m_sink.Clear();
  VARIANT ann = Text(u"Ann");
  EXPECT_EQ(Handler(u"qelos.privacy.deniedUsers.7")->SetValue(u"qelos.privacy.deniedUsers.7", ann),
            QEL_S_NEEDS_COMMIT);
  DwemVarClear(&ann);
  EXPECT_EQ(List(kDeny), (std::vector<std::u16string>{u"Ann", u"Bob", u"Cy", u"Dee"}));
  // Mode 4 blocks the denied users, so adding Ann changes property 5 for her alone.
  EXPECT_EQ(UserEvents(), (std::vector<std::string>{"210", "209 Ann 5", "211"})) << "mode 4";
  VARIANT first;
  DwemVarInit(&first);
  // Ann was written at index 7 but is read at index 0: an index is a place in the sorted list and
  // moves as names come and go.
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.privacy.deniedUsers.0", &first), S_OK);
  EXPECT_EQ(QelTest::VariantText(first), u"Ann");
  DwemVarClear(&first);
  VARIANT children;
  DwemVarInit(&children);
  ASSERT_EQ(m_session->Prefs()->GetChildSpecifiers(kDeny, &children), S_OK);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(children.parray, 1, &upper);
  // Four names give children 0 to 3.
  EXPECT_EQ(upper, 3);
  DwemVarClear(&children);
  // Removing by name and by index.
  EXPECT_EQ(Handler(kDeny)->ResetIndexedString(kDeny, u"ANN"), QEL_S_NEEDS_COMMIT);
  EXPECT_EQ(Handler(kDeny)->ResetIndexedString(kDeny, u"nobody"), QEL_S_UNCHANGED);
  // With Ann gone, index 0 is Bob, which leaves Cy and Dee.
  EXPECT_EQ(Handler(u"qelos.privacy.deniedUsers.0")->Reset(u"qelos.privacy.deniedUsers.0"), QEL_S_NEEDS_COMMIT);
  EXPECT_EQ(List(kDeny), (std::vector<std::u16string>{u"Cy", u"Dee"}));
}

class PermitOnlyModeTest : public PermitDenyTest {
 protected:
  void SetUp() override {
    // The mode has to be in place before the base SetUp, because the list is built from it during
    // the start.
    m_mode = 3;
    PermitDenyTest::SetUp();
  }
};

TEST_F(PermitOnlyModeTest, DenyListChangeBlocksNobodyInMode3) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // The entry itself is new, hence the commit, but in mode 3 the deny list decides nothing and no
  // user event may follow.
  EXPECT_EQ(Handler(kDeny)->AddIndexedString(kDeny, u"Ann"), QEL_S_NEEDS_COMMIT);
  EXPECT_TRUE(UserEvents().empty());
  // The permit list does: Eve joins it and is no longer blocked.
  EXPECT_EQ(Handler(u"qelos.privacy.permittedUsers")
                ->AddIndexedString(u"qelos.privacy.permittedUsers", u"Eve"),
            QEL_S_NEEDS_COMMIT);
  // Property 5 is reported when a user stops being blocked as well as when blocking starts.
  EXPECT_EQ(UserEvents(), (std::vector<std::string>{"210", "209 Eve 5", "211"}));
}

TEST_F(PermitDenyTest, IgnoreListNeedsTheHostStore) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT two = Names({u"Gus", u"Hal"});
  ASSERT_EQ(m_session->Prefs()->SetValue(u"qelos.privacy.ignoredUsers", two), S_OK);
  DwemVarClear(&two);
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), (std::vector<std::u16string>{u"Gus", u"Hal"}));
  // Taking the hook away leaves the session without a host store, which the reset below depends
  // on.
  ASSERT_EQ(m_session->put_PrefsHook(nullptr), S_OK);
  m_sink.Clear();
  // The reset fails as a whole and fires nothing; reading the list once the hook is back shows
  // that both names survived.
  EXPECT_EQ(Handler(u"qelos.privacy.ignoredUsers")->Reset(u"qelos.privacy.ignoredUsers"), E_FAIL);
  EXPECT_TRUE(UserEvents().empty());
  ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), (std::vector<std::u16string>{u"Gus", u"Hal"}));
  EXPECT_EQ(m_session->Prefs()->Reset(u"qelos.privacy.ignoredUsers"), S_OK);
  // An empty vector, not {"!"}: after a reset the key still reads as a list with no names.
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), (std::vector<std::u16string>{}));
}

// Rights with room for 2 items of class 2 (permit), 4 of class 3 (deny) and 2 of class
// 14 (ignore); the rest as the server's defaults.
class ListLimitTest : public PermitDenyTest {
 protected:
  void BeforeStart() override {
    PermitDenyTest::BeforeStart();
    // The limits are added after the base has set its list, and both must be there before the
    // session starts.
    m_stowbin->SetRights(PelanTest::StowbinRights({{2, 2}, {3, 4}, {14, 2}}));
  }
  // Reads the names the server holds, not the session's copy, so a test can tell what was really
  // committed. Sorting makes the result independent of the server's item order.
  std::vector<std::string> ServerNames(uint16_t classNumber) {
    std::vector<std::string> names;
    for (const TBodyItem& item : m_stowbin->List().items)
      if (item.classNumber == classNumber) names.push_back(item.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ListLimitTest, IgnoreListPastTheLimitKeepsTheRestInTheHostStore) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT four = Names({u"Gus", u"Hal", u"Ida", u"Jo"});
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.privacy.ignoredUsers", four), S_OK);
  DwemVarClear(&four);
  const std::vector<std::u16string> all = {u"Gus", u"Hal", u"Ida", u"Jo"};
  // The list read back joins both places, so the caller sees four names although the server takes
  // two.
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), all);
  // The server keeps the first two; the host's store the other two.
  ASSERT_TRUE(RunUntil([&] { return ServerNames(14).size() >= 2; }));
  EXPECT_EQ(ServerNames(14), (std::vector<std::string>{"Gus", "Hal"}));
  // The host's keys are in lower case and count from 0 again: Ida is entry 2 of the full list but
  // entry 0 in the host store.
  EXPECT_EQ(m_hook.values[u"qelos.privacy.ignoredusers.0"], u"Ida");
  EXPECT_EQ(m_hook.values[u"qelos.privacy.ignoredusers.1"], u"Jo");
  // count() is used to show an absent key, because looking it up with [] would create it.
  EXPECT_EQ(m_hook.values.count(u"qelos.privacy.ignoredusers.2"), 0u);
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), all) << "after the commit";
  // A shorter list fits the server again and clears the host's copy.
  VARIANT one = Names({u"Ida"});
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.privacy.ignoredUsers", one), S_OK);
  DwemVarClear(&one);
  // Ida was held by the host until now. As the only name she fits within the server's limit of 2,
  // so her host entry must disappear.
  EXPECT_EQ(List(u"qelos.privacy.ignoredUsers"), (std::vector<std::u16string>{u"Ida"}));
  EXPECT_EQ(m_hook.values.count(u"qelos.privacy.ignoredusers.0"), 0u);
}

TEST_F(ListLimitTest, DenyAndPermitListsPastTheLimitAreRefused) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    std::vector<const char16_t*> names;
    HRESULT result;
  };
  // Each list is first filled to its exact limit (4 denied, 2 permitted) and then given one name
  // more. The rows depend on this order, since the final lists are checked after the refused
  // writes.
  const SCase cases[] = {
      {kDeny, {u"Ann", u"Bob", u"Cy", u"Dee"}, S_OK},
      {kDeny, {u"Ann", u"Bob", u"Cy", u"Dee", u"Eve"}, QEL_E_LIMIT_REACHED},
      {u"qelos.privacy.permittedUsers", {u"Fay", u"Gus"}, S_OK},
      {u"qelos.privacy.permittedUsers", {u"Fay", u"Gus", u"Hal"}, QEL_E_LIMIT_REACHED},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key) + " " + std::to_string(c.names.size()));
    VARIANT names = Names(c.names);
    EXPECT_EQ(m_session->Prefs()->SetValue(c.key, names), c.result);
    DwemVarClear(&names);
  }
  // The local copy keeps the names that fitted, the list's first ones.
  EXPECT_EQ(List(kDeny), (std::vector<std::u16string>{u"Ann", u"Bob", u"Cy", u"Dee"}));
  EXPECT_EQ(List(u"qelos.privacy.permittedUsers"), (std::vector<std::u16string>{u"Fay", u"Gus"}));
}

TEST_F(PermitDenyTest, ServerChangeOfTheDenyListInMode4) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // Eve arrives as a new class 3 item with an id not used before, as if denied from another place.
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x08, {{"Eve", 0, 0x7301, 3, {}}}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  std::vector<std::string> events = UserEvents();
  // The test looks for Eve among the events instead of comparing the full sequence, so other user
  // changes in the batch do not matter.
  EXPECT_NE(std::find(events.begin(), events.end(), "209 Eve 5"), events.end());
  std::vector<std::u16string> keys;
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnPreferenceChange) keys.push_back(QelTest::VariantText(event.args[0]));
  // The server's change is reported under the key of the whole list, not under the numbered entry
  // where Eve lands.
  EXPECT_EQ(keys, (std::vector<std::u16string>{kDeny}));
}

}  // namespace
