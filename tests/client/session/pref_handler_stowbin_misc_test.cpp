// The privacy mode, permit mask, web presence mode and custom client data of the stored
// list through a signed-on session with the PELAN stored list: the burst of user
// changes when the mode blocks users, the events of server changes, and bad input.
#include <gtest/gtest.h>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBodyItem;

// Drives privacy mode, permit mask, web presence mode and custom data through a signed-on session
// and checks result codes, values read back and events. The fixture puts its names on the stored
// list before the session starts; a test then changes a preference locally, or has the server
// reflect an item, and looks at the outcome. Calls made on a handler can answer
// QEL_S_NEEDS_COMMIT, while the same kind of change made through the tree is committed and answers
// S_OK. Tests that look at events clear the sink after sign-on, so only their own change is
// counted.
constexpr char16_t kGuidKey[] = u"qelos.customData.{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

VARIANT PrefHandlerStowbinMiscI4(int32_t value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// A null VT_UNKNOWN has no numeric reading, which is what the permit mask case needs to get
// E_INVALIDARG.
VARIANT NoNumber() {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = nullptr;
  return v;
}

VARIANT PrefHandlerStowbinMiscText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class MiscPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The list with Bob, Cy and Dee on the deny list (mode 1: nobody blocked yet).
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    uint16_t id = 0x7201;
    // Each name is inserted at the same position, so they stand in reverse: Dee (0x7203), Cy
    // (0x7202), Bob (0x7201). The base body must already hold two items for begin() + 2 to be
    // valid.
    for (const char* name : {"Bob", "Cy", "Dee"}) body.items.insert(body.items.begin() + 2, {name, 0, id++, 3, {}});
    m_stowbin->SetList(body);
  }
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    // The handler is parked in m_held, so callers use the returned pointer without releasing it.
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  std::u16string Read(const char16_t* key) {
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = m_session->Prefs()->GetValue(key, &value);
    // Every code but S_OK becomes "!", other success codes included, which keeps a missing key
    // apart from an empty text.
    if (hr != S_OK) return u"!";
    // Numbers are turned into text so that one helper serves all keys: a VT_I4 of 1 reads as u"1".
    if (value.vt != VT_BSTR) DwemVarChangeType(&value, &value, VT_BSTR);
    std::u16string text = QelTest::VariantText(value);
    DwemVarClear(&value);
    return text;
  }
  // The events as short texts: "210", "209 <name> <prop>", "300 <key>", "211".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const QelTest::SEvent& event : m_sink.events) {
      if (event.id == QelEvent_OnChangeBatchBegin) out.push_back("210");
      if (event.id == QelEvent_OnChangeBatchEnd) out.push_back("211");
      if (event.id == QelEvent_OnPreferenceChange)
        out.push_back("300 " + BuddyListTest::Narrow(QelTest::VariantText(event.args[0]).c_str()));
      // The user comes from args[0] and the changed property from args[2], so a change of property
      // 5 on Bob becomes "209 Bob 5".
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
};

TEST_F(MiscPrefTest, ModeThatBlocksThreeUsersFiresOneBurst) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  EXPECT_EQ(Read(u"qelos.privacy.mode"), u"1");
  m_sink.Clear();
  VARIANT four = PrefHandlerStowbinMiscI4(4);
  // Going to the handler directly shows its own answer; the tree would commit and report S_OK
  // instead.
  EXPECT_EQ(Handler(u"qelos.privacy.mode")->SetValue(u"qelos.privacy.mode", four), QEL_S_NEEDS_COMMIT);
  std::vector<std::string> events = Events();
  // Three blocked users plus the begin and end marks make five. ASSERT is needed because front(),
  // back() and the iterator arithmetic below rely on a filled vector.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.front(), "210");
  EXPECT_EQ(events.back(), "211");
  std::vector<std::string> users(events.begin() + 1, events.end() - 1);
  // The order of users inside the burst is not part of the check, so the names are sorted before
  // comparing.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"209 Bob 5", "209 Cy 5", "209 Dee 5"}));
  EXPECT_EQ(Read(u"qelos.privacy.mode"), u"4");
  // The same mode again changes nothing and fires nothing.
  m_sink.Clear();
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.privacy.mode", four), QEL_S_UNCHANGED);
  EXPECT_TRUE(Events().empty());
}

TEST_F(MiscPrefTest, ServerChangeOfTheModeAloneTellsEveryUserButTheOwn) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  TBodyItem privacy{"", 0, 1, 4, {}};
  // Attribute 202 of the class 4 item carries the privacy mode, here 4.
  ZoltTest::PutTlv(privacy.attributes, 202, {4});
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {privacy}, {}}}, true));
  // The wait ends at the second batch end, so the counts below cover both batches and not just the
  // first.
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 2; }));
  std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "300 qelos.privacy.mode"), 1);
  // Together with the count above this shows that the mode's key is the only preference that
  // fires.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("300 ", 0) == 0; }),
            1);
  size_t userChanges = 0;
  for (const std::string& e : events) {
    if (e.rfind("209 ", 0) != 0) continue;
    ++userChanges;
    EXPECT_EQ(e.find(BuddyListTest::kAccount), std::string::npos) << e;
    // The space is part of the comparison: "209 Bob 5" passes, while a property of 15 would end in
    // "15" and fail.
    EXPECT_EQ(e.substr(e.size() - 2), " 5") << e;
  }
  // Unlike the local change above, which names just the three denied users, the server's change
  // must report as many users as the buddy list has names.
  EXPECT_EQ(userChanges, ZoltTest::BuddyListNames().size());
}

TEST_F(MiscPrefTest, CustomDataAndWebPresence) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    VARIANT value;
    HRESULT result;
    const char16_t* after;  // read back through the tree ("!" not found)
    // (the results are the tree's: a committed change reports 0)
  };
  // The rows run in order and build on each other: the second is unchanged only because the first
  // stored the same text.
  const SCase cases[] = {
      {kGuidKey, PrefHandlerStowbinMiscText(u"blob one"), S_OK, u"blob one"},
      {kGuidKey, PrefHandlerStowbinMiscText(u"blob one"), QEL_S_UNCHANGED, u"blob one"},
      {u"qelos.customData.not-a-guid", PrefHandlerStowbinMiscText(u"x"), E_INVALIDARG, u"!"},
      {u"qelos.privacy.webPresenceMode", PrefHandlerStowbinMiscI4(2), S_OK, u"2"},
      {u"qelos.privacy.permitMask", NoNumber(), E_INVALIDARG, u"-1"},
  };
  EXPECT_EQ(Read(u"qelos.privacy.webPresenceMode"), u"0");
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    EXPECT_EQ(m_session->Prefs()->SetValue(c.key, c.value), c.result);
    EXPECT_EQ(Read(c.key), c.after);
    // The rows own their strings, and this is each row's last use, so the value is freed here in
    // spite of the const table.
    DwemVarClear(const_cast<VARIANT*>(&c.value));
  }
  VARIANT children;
  DwemVarInit(&children);
  ASSERT_EQ(m_session->Prefs()->GetChildSpecifiers(u"qelos.customData", &children), S_OK);
  ASSERT_EQ(children.vt, VT_ARRAY | VT_VARIANT);
  int32_t index = 0;
  VARIANT first;
  DwemVarInit(&first);
  ASSERT_EQ(DwemSafeArrayGetElement(children.parray, &index, &first), S_OK);
  // The specifier is a full key, not just the last part, and is compared without regard to case.
  EXPECT_EQ(QuibCompareNoCase(QelTest::VariantText(first).c_str(), kGuidKey), 0);
  DwemVarClear(&first);
  DwemVarClear(&children);
  // Custom data answers S_OK from its handler, while the web presence mode below asks for a
  // commit.
  EXPECT_EQ(Handler(kGuidKey)->Reset(kGuidKey), S_OK);
  EXPECT_EQ(Handler(u"qelos.privacy.webPresenceMode")->Reset(u"qelos.privacy.webPresenceMode"),
            QEL_S_NEEDS_COMMIT);
  EXPECT_EQ(Read(u"qelos.privacy.webPresenceMode"), u"0");
}

TEST_F(MiscPrefTest, ServerChangeOfCustomDataFiresItsKey) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // The item's name, braces included, becomes the last part of the preference key, and attribute
  // 205 holds its text.
  TBodyItem data{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", 0, 0x7301, 9, {}};
  const std::string text = "from elsewhere";
  ZoltTest::PutTlv(data.attributes, 205, ZoltTest::TBodyBytes(text.begin(), text.end()));
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x08, {data}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "210", "300 qelos.customData.{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "211"}));
  EXPECT_EQ(Read(kGuidKey), u"from elsewhere");
}

}  // namespace
