// A buddy's stored fields as preferences ("qelos.buddies.<name>.<field>") through a
// signed-on session with the PELAN stored list: reading, writing to the server, the
// children of "qelos.buddies" and of one buddy, and names written with "%2E".
#include <gtest/gtest.h>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBodyItem;

// A VARIANT that is not an array of VARIANTs gives an empty result. The bounds are inclusive and
// start as 0 and -1, so the loop does not run unless the calls below report elements.
std::vector<std::u16string> Strings(const VARIANT& array) {
  std::vector<std::u16string> out;
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return out;
  int32_t lower = 0, upper = -1;
  DwemSafeArrayGetLBound(array.parray, 1, &lower);
  DwemSafeArrayGetUBound(array.parray, 1, &upper);
  for (int32_t i = lower; i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    DwemSafeArrayGetElement(array.parray, &i, &element);
    out.push_back(QelTest::VariantText(element));
    DwemVarClear(&element);
  }
  return out;
}

// The caller owns the string in the result and has to clear it.
VARIANT PrefHandlerUserText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class UserPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The list with one more buddy in Friends whose name holds a dot and a note.
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    for (size_t i = 0; i < body.items.size(); ++i) {
      TBodyItem& item = body.items[i];
      if (item.classNumber != 1 || item.name != "Friends") continue;
      // The group's order list has to name the new item 5 as well as the items it had before.
      item.attributes = ZoltTest::OrderList({1, 2, 3, 4, 5});
      TBodyItem dotted{"Ann.Smith", item.groupId, 5, 0, {}};
      const std::string note = "dotted";
      ZoltTest::PutTlv(dotted.attributes, 316, ZoltTest::TBodyBytes(note.begin(), note.end()));
      // The insertion can move the vector's storage and so invalidate the reference to the group;
      // everything needed from it is read before this point, and the loop ends right after.
      body.items.insert(body.items.begin() + static_cast<long>(i) + 1, dotted);
      break;
    }
    m_stowbin->SetList(body);
  }
  std::vector<std::u16string> Children(const char16_t* key) {
    VARIANT children;
    DwemVarInit(&children);
    EXPECT_EQ(m_session->Prefs()->GetChildSpecifiers(key, &children), S_OK);
    std::vector<std::u16string> out = Strings(children);
    DwemVarClear(&children);
    return out;
  }
  // Whether the server's item of the buddy holds the attribute with text.
  bool ServerHolds(const std::string& buddy, uint16_t tag, const std::string& text) {
    // The whole attribute is built and searched for as bytes, so tag and length must match along
    // with the text. For "Bobby" under 305 that is 01 31 00 05 and the five letters; a longer
    // stored text would fail on its length.
    ZoltTest::TBodyBytes want;
    ZoltTest::PutTlv(want, tag, ZoltTest::TBodyBytes(text.begin(), text.end()));
    for (const TBodyItem& item : m_stowbin->List().items)
      if (item.classNumber == 0 && item.name == buddy &&
          std::search(item.attributes.begin(), item.attributes.end(), want.begin(), want.end()) !=
              item.attributes.end())
        return true;
    return false;
  }
};

TEST_F(UserPrefTest, BuddiesAndTheirFieldsAreListed) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  std::vector<std::u16string> buddies = Children(u"qelos.buddies");
  std::vector<std::u16string> expected;
  for (const std::string& name : ZoltTest::BuddyListNames()) {
    std::u16string key = u"qelos.buddies.";
    // The listed keys carry buddy names in lower case, whatever the case in the stored item.
    for (char c : name) key += static_cast<char16_t>(std::tolower(c));
    expected.push_back(key);
  }
  // Added by hand because a dot in a name would read as a separator between key parts; it is
  // listed as %2E, with a capital E although the letters of the name are lowered.
  expected.push_back(u"qelos.buddies.ann%2Esmith");
  // Both sides are sorted, so the order of the buddies is left open while a missing or doubled
  // name still fails.
  std::sort(buddies.begin(), buddies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(buddies, expected) << "Ann, in two groups, is listed once";
  // The listed key of the dotted buddy leads back to it.
  VARIANT note;
  DwemVarInit(&note);
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.buddies.ann%2Esmith.note", &note), S_OK);
  EXPECT_EQ(QelTest::VariantText(note), u"dotted");
  DwemVarClear(&note);
  // This list is compared unsorted, so the order of the fields is checked too. The eight fields
  // are expected whether or not the buddy has a value stored for them.
  EXPECT_EQ(Children(u"qelos.buddies.ann"),
            (std::vector<std::u16string>{
                u"qelos.buddies.ann.cellNumber", u"qelos.buddies.ann.emailAddress",
                u"qelos.buddies.ann.friendlyName", u"qelos.buddies.ann.note",
                u"qelos.buddies.ann.otherPhoneNumber", u"qelos.buddies.ann.phoneNumber",
                u"qelos.buddies.ann.smsNumber", u"qelos.buddies.ann.workPhoneNumber"}));
}

TEST_F(UserPrefTest, WrittenFieldReachesTheServerAndReadsBack) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  struct SCase {
    const char16_t* key;
    const char16_t* text;
    uint16_t tag;
  };
  // The two spellings of the name, bob and Bob, must lead to the same stored item, which the
  // server check looks up as "Bob".
  const SCase cases[] = {
      {u"qelos.buddies.bob.note", u"met at work", 316},
      {u"qelos.buddies.Bob.friendlyName", u"Bobby", 305},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    VARIANT text = PrefHandlerUserText(c.text);
    EXPECT_EQ(m_session->Prefs()->SetValue(c.key, text), S_OK);
    DwemVarClear(&text);
    VARIANT back;
    DwemVarInit(&back);
    // The new value must read back at once, before the wait below has seen it arrive at the
    // server.
    ASSERT_EQ(m_session->Prefs()->GetValue(c.key, &back), S_OK);
    EXPECT_EQ(QelTest::VariantText(back), c.text);
    DwemVarClear(&back);
    const std::string narrow = BuddyListTest::Narrow(c.text);
    EXPECT_TRUE(RunUntil([&] {
      // Moves the test's timers on at each poll, so work waiting on a timer can run while the test
      // waits.
      m_timers->Advance(6000);
      return ServerHolds("Bob", c.tag, narrow);
    })) << m_servers.m_main.FailureText();
  }
  // A lower bound, one event for each of the two writes, so further change events do not fail the
  // test.
  EXPECT_GE(Count(QelEvent_OnPreferenceChange), 2u);
}

// The user named by the key: unknown names are not found; "%2E" stands for ".".
TEST_F(UserPrefTest, KeyNamesTheUser) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    HRESULT get;
  };
  const SCase cases[] = {
      {u"qelos.buddies.ann%2Esmith.note", S_OK},
      {u"qelos.buddies.ANN%2esmith.note", S_OK},
      {u"qelos.buddies.annsmith.note", QEL_E_NOT_FOUND},
      {u"qelos.buddies.nobody.friendlyName", QEL_E_NOT_FOUND},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    QELOS::TQelPrefHandler* handler = nullptr;
    // Getting a handler succeeds even for a name that is not in the list, because the key's
    // pattern alone picks it; the unknown user shows up in the read and the write.
    ASSERT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, c.key, &handler), S_OK);
    m_held.emplace_back(handler);
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(handler->GetValue(c.key, &value), c.get);
    if (c.get == S_OK) {
      EXPECT_EQ(QelTest::VariantText(value), u"dotted");
    }
    DwemVarClear(&value);
    VARIANT text = PrefHandlerUserText(u"dotted");
    // The text equals the stored note, yet the handler accepts it as a change and does not answer
    // QEL_S_UNCHANGED. For the names not found, any result other than acceptance passes.
    EXPECT_EQ(handler->SetValue(c.key, text) == QEL_S_CHANGE_ACCEPTED, c.get == S_OK);
    DwemVarClear(&text);
  }
}

}  // namespace
