// Personalities and buddy-art privacy modes through a signed-on session with the PELAN
// stored list: the keys left to the host store, type 2 going to the session, items read
// as item objects, an item appended to a personality and removed by an empty string,
// the default personality's item replaced, modes never stored, bad values and server
// changes.
#include <gtest/gtest.h>

#include "client/conversations/qel_pixo_item.h"
#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBodyItem;

// Tests personality items and the per-type privacy modes kept in the stored list. A default item,
// a personality called "work" and two mode items are seeded before sign-on; tests then read and
// write them through handlers or the tree, and look at the server's own bytes to see what was
// committed. A write on a handler changes only the local copy, and a later write through the tree
// commits it too. Commits reach the server later, so server bytes are checked after RunUntil. Keys
// for whole personalities are declined by the handler, and type 2 is passed on to the session.
constexpr uint16_t kPixoClass = 0x14;
constexpr uint16_t kPixoListClass = 0x16;
constexpr uint16_t kPixoPdClass = 0x1F;

// Personality items as stored in a list: U16 type, U8 flags, U8 length, the data.
const std::vector<uint8_t> kIconItem = {0, 1, 0, 2, 0xAB, 0xCD};
// Type 9, flags 4, length 3 and the text "hey", seven bytes in all.
const std::vector<uint8_t> kTextItem = {0, 9, 4, 3, 'h', 'e', 'y'};

VARIANT I4(int32_t value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT PrefHandlerStowbinPixoText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Finds one attribute in a run of tag, length and data, both numbers two bytes with the high byte
// first. For the bytes 00 CA 00 01 03 and tag 202 the length is 1 and the result is {3}. An absent
// tag and an attribute without data both give an empty vector.
std::vector<uint8_t> Attribute(const ZoltTest::TBodyBytes& list, uint16_t tag) {
  for (size_t at = 0; at + 4 <= list.size();) {
    const uint16_t found = static_cast<uint16_t>(list[at] << 8 | list[at + 1]);
    const size_t length = static_cast<size_t>(list[at + 2] << 8 | list[at + 3]);
    // A length that runs past the end stops the search, so nothing is read beyond the list.
    if (at + 4 + length > list.size()) break;
    if (found == tag)
      return std::vector<uint8_t>(list.begin() + static_cast<long>(at) + 4,
                                  list.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return {};
}

// Seeds the three kinds of items the tests work on. An item's name is its type number for default
// items and modes, and the personality's name for lists; tests that reflect a change reuse the
// name and id given here.
class PixoPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The own icon (type 1), personality "work" (an icon and a status text), the modes
  // of types 1 (3) and 9 (an item without a mode).
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    TBodyItem icon{"1", 0, 0x7601, kPixoClass, {}};
    // A default item takes its type from the item's name, so the attribute starts at the flags:
    // flags 0, length 1, data 0x2A.
    ZoltTest::PutTlv(icon.attributes, 213, {0, 1, 0x2A});
    TBodyItem work{"work", 0, 0x7602, kPixoListClass, {}};
    std::vector<uint8_t> items = kIconItem;
    // A personality keeps its items back to back in attribute 217: 6 bytes of icon followed by 7
    // bytes of text, 13 in all.
    items.insert(items.end(), kTextItem.begin(), kTextItem.end());
    ZoltTest::PutTlv(work.attributes, 217, items);
    TBodyItem iconMode{"1", 0, 0x7603, kPixoPdClass, {}};
    ZoltTest::PutTlv(iconMode.attributes, 202, {3});
    // This item deliberately has no attribute 202. It differs from a type with no item at all:
    // type 9 reads as mode 0, type 4 as mode 5.
    TBodyItem textMode{"9", 0, 0x7604, kPixoPdClass, {}};
    for (const TBodyItem& item : {icon, work, iconMode, textMode}) body.items.push_back(item);
    m_stowbin->SetList(body);
    m_stowbin->SetRights(PelanTest::StowbinRights({}, 31));
  }
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  // The handler's answer and value as text ("" when it fails).
  std::pair<HRESULT, std::u16string> Read(const char16_t* key) {
    VARIANT value;
    DwemVarInit(&value);
    // The handler is asked directly, so codes such as E_NOINTERFACE arrive as the handler gave
    // them and not as the tree would answer.
    HRESULT hr = Handler(key)->GetValue(key, &value);
    if (SUCCEEDED(hr) && value.vt != VT_BSTR) DwemVarChangeType(&value, &value, VT_BSTR);
    std::u16string text = SUCCEEDED(hr) ? QelTest::VariantText(value) : u"";
    DwemVarClear(&value);
    return {hr, text};
  }
  std::vector<std::u16string> Children(const char16_t* key) {
    VARIANT children;
    DwemVarInit(&children);
    std::vector<std::u16string> out;
    // The "!" entry marks a failed call, which an empty result would hide.
    if (m_session->Prefs()->GetChildSpecifiers(key, &children) != S_OK) return {u"!"};
    int32_t lower = 0, upper = -1;
    DwemSafeArrayGetLBound(children.parray, 1, &lower);
    DwemSafeArrayGetUBound(children.parray, 1, &upper);
    for (int32_t i = lower; i <= upper; ++i) {
      VARIANT child;
      DwemVarInit(&child);
      DwemSafeArrayGetElement(children.parray, &i, &child);
      out.push_back(QelTest::VariantText(child));
      DwemVarClear(&child);
    }
    DwemVarClear(&children);
    return out;
  }
  // Looks at the server's list, not the session's. Until a commit has arrived, a new item gives an
  // empty vector, which the RunUntil conditions use as their signal.
  std::vector<uint8_t> ServerAttribute(uint16_t classNumber, const std::string& name, uint16_t tag) {
    for (const TBodyItem& item : m_stowbin->List().items)
      if (item.classNumber == classNumber && item.name == name) return Attribute(item.attributes, tag);
    return {};
  }
  std::vector<std::u16string> ChangedKeys() const {
    std::vector<std::u16string> keys;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceChange) keys.push_back(QelTest::VariantText(event.args[0]));
    return keys;
  }
};

TEST_F(PixoPrefTest, ModesPerType) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT none;
  DwemVarInit(&none);
  none.vt = VT_UNKNOWN;
  none.punkVal = nullptr;
  struct SCase {
    const char16_t* key;
    VARIANT value;  // VT_EMPTY: read only
    HRESULT result;
    std::u16string after;
  };
  // Rows without a value only read. The rest run in order on the same state, so type 4 reads 5
  // before it is set and 2 afterwards. A number given as text is accepted, while 300 and -1 do not
  // fit the single byte a mode is stored in and leave the old mode in place.
  const SCase cases[] = {
      {u"qelos.privacy.pixo.1.mode", {}, S_OK, u"3"},
      {u"qelos.privacy.pixo.9.mode", {}, S_OK, u"0"},
      {u"qelos.privacy.pixo.4.mode", {}, S_OK, u"5"},  // never stored
      {u"qelos.privacy.pixo.4.mode", I4(2), QEL_S_NEEDS_COMMIT, u"2"},
      {u"qelos.privacy.pixo.1.mode", I4(3), QEL_S_UNCHANGED, u"3"},
      {u"qelos.privacy.pixo.1.mode", PrefHandlerStowbinPixoText(u"1"), QEL_S_NEEDS_COMMIT, u"1"},
      {u"qelos.privacy.pixo.9.mode", none, E_INVALIDARG, u"0"},
      {u"qelos.privacy.pixo.9.mode", I4(300), E_INVALIDARG, u"0"},
      {u"qelos.privacy.pixo.9.mode", I4(-1), E_INVALIDARG, u"0"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key) + " vt " + std::to_string(c.value.vt));
    if (c.value.vt != VT_EMPTY) {
      EXPECT_EQ(Handler(c.key)->SetValue(c.key, c.value), c.result);
    }
    std::pair<HRESULT, std::u16string> read = Read(c.key);
    EXPECT_EQ(read.first, S_OK);
    EXPECT_EQ(read.second, c.after);
  }
  for (const SCase& c : cases) {
    // The copy shares the row's string pointer, so clearing it frees the string. That is why this
    // waits until the rows are no longer used.
    VARIANT value = c.value;
    DwemVarClear(&value);
  }
  // The tree commits what the handler changed: the new item of type 4 reaches the server.
  VARIANT two = I4(2);
  // This write goes through the tree for type 9, yet it also carries out the mode of type 4, which
  // its handler had changed without a commit.
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.privacy.pixo.9.mode", two), S_OK);
  // The write returns before the server has the items, so both must be waited for.
  ASSERT_TRUE(RunUntil([&] {
    return !ServerAttribute(kPixoPdClass, "9", 202).empty() && !ServerAttribute(kPixoPdClass, "4", 202).empty();
  }));
  EXPECT_EQ(ServerAttribute(kPixoPdClass, "9", 202), std::vector<uint8_t>{2});
  EXPECT_EQ(ServerAttribute(kPixoPdClass, "4", 202), std::vector<uint8_t>{2});
}

TEST_F(PixoPrefTest, ServerChangeOfAModeFiresItsKey) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // The same name and id as the seeded mode item, so this is a change to it and not a second item.
  TBodyItem mode{"1", 0, 0x7603, kPixoPdClass, {}};
  ZoltTest::PutTlv(mode.attributes, 202, {4});
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {mode}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return !ChangedKeys().empty(); }));
  EXPECT_EQ(ChangedKeys(), (std::vector<std::u16string>{u"qelos.privacy.pixo.1.mode"}));
  EXPECT_EQ(Read(u"qelos.privacy.pixo.1.mode").second, u"4");
}

TEST_F(PixoPrefTest, KeysLeftToTheHostAndToTheSession) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    HRESULT get;
  };
  // Three kinds of refusal are kept apart. Container keys answer E_NOINTERFACE, which leaves them
  // to the host store, and the ".data" keys answer E_NOTIMPL. A well-formed type or personality
  // that is not stored is QEL_E_NOT_FOUND, while a type that is not a number is E_INVALIDARG.
  const SCase cases[] = {
      {u"qelos.personalities", E_NOINTERFACE},
      {u"qelos.personalityDefault", E_NOINTERFACE},
      {u"qelos.personalities.work", E_NOINTERFACE},
      {u"qelos.personalities.work.1.data", E_NOTIMPL},
      {u"qelos.personalityDefault.1.data", E_NOTIMPL},
      {u"qelos.personalityDefault.5", QEL_E_NOT_FOUND},
      {u"qelos.personalityDefault.x", E_INVALIDARG},
      {u"qelos.personalities.work.3", QEL_E_NOT_FOUND},
      {u"qelos.personalities.home.1", QEL_E_NOT_FOUND},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    EXPECT_EQ(Read(c.key).first, c.get);
  }
  VARIANT text = PrefHandlerStowbinPixoText(u"x");
  for (const char16_t* key : {u"qelos.personalities", u"qelos.personalityDefault", u"qelos.personalities.work"}) {
    SCOPED_TRACE(BuddyListTest::Narrow(key));
    EXPECT_EQ(Handler(key)->SetValue(key, text), E_NOINTERFACE);
  }
  EXPECT_EQ(Handler(u"qelos.personalityDefault")->Reset(u"qelos.personalityDefault"), E_NOINTERFACE);
  // Type 2 is the session's own status-text item, not the stored list's.
  HRESULT session = m_session->put_Property(10002, text);
  EXPECT_EQ(Handler(u"qelos.personalityDefault.2")->SetValue(u"qelos.personalityDefault.2", text), session);
  VARIANT value;
  DwemVarInit(&value);
  HRESULT read = m_session->get_Property(10002, &value);
  DwemVarClear(&value);
  EXPECT_EQ(Read(u"qelos.personalityDefault.2").first, read);
  DwemVarClear(&text);
  // Only type 1 is listed, because type 2 belongs to the session and is not an item of the stored
  // list.
  EXPECT_EQ(Children(u"qelos.personalityDefault"), (std::vector<std::u16string>{u"qelos.personalityDefault.1"}));
  // A reset of a type never stored changes nothing.
  EXPECT_EQ(Handler(u"qelos.personalityDefault.5")->Reset(u"qelos.personalityDefault.5"), QEL_S_UNCHANGED);
}

TEST_F(PixoPrefTest, AnEmptyStringRemovesAPersonalitysItem) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  EXPECT_EQ(Children(u"qelos.personalities"), (std::vector<std::u16string>{u"qelos.personalities.work"}));
  EXPECT_EQ(Children(u"qelos.personalities.work"),
            (std::vector<std::u16string>{u"qelos.personalities.work.1", u"qelos.personalities.work.9"}));
  VARIANT empty = PrefHandlerStowbinPixoText(u"");
  m_sink.Clear();
  // An empty text means removal here, not an item with empty data.
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.personalities.work.9", empty), S_OK);
  EXPECT_EQ(Children(u"qelos.personalities.work"), (std::vector<std::u16string>{u"qelos.personalities.work.1"}));
  // The server must be left with exactly the icon's six bytes, which shows that the neighbouring
  // item was not damaged.
  ASSERT_TRUE(RunUntil([&] { return ServerAttribute(kPixoListClass, "work", 217) == kIconItem; }));
  // Removing an item a second time is no change, so it asks for no commit.
  EXPECT_EQ(Handler(u"qelos.personalities.work.9")->SetValue(u"qelos.personalities.work.9", empty),
            QEL_S_UNCHANGED);
  EXPECT_EQ(Handler(u"qelos.personalities.home.9")->SetValue(u"qelos.personalities.home.9", empty),
            QEL_S_UNCHANGED)
      << "a personality never stored is empty";
  DwemVarClear(&empty);
  // One event in total: the two writes without effect add none, and neither does the commit that
  // has reached the server by now.
  EXPECT_EQ(ChangedKeys(), (std::vector<std::u16string>{u"qelos.personalities.work.9"}));
  // A change made elsewhere fires the personality's key.
  m_sink.Clear();
  TBodyItem work{"work", 0, 0x7602, kPixoListClass, {}};
  // The new content swaps the icon for the text item, yet the event names the personality as a
  // whole and not its single types.
  ZoltTest::PutTlv(work.attributes, 217, kTextItem);
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {work}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return !ChangedKeys().empty(); }));
  EXPECT_EQ(ChangedKeys(), (std::vector<std::u16string>{u"qelos.personalities.work"}));
}

// The type and id of the item object a key reads ({-1, ""} when it is none).
std::pair<int32_t, std::u16string> ItemAt(QELOS::TQelPrefHandler* handler, const char16_t* key) {
  // The start value {-1, ""} is returned unchanged if any step fails, so a test sees a plain
  // mismatch.
  VARIANT value;
  DwemVarInit(&value);
  std::pair<int32_t, std::u16string> out{-1, u""};
  QELOS::TQelPixoItem* item = nullptr;
  // The value must be an object and one that FromUnknown recognises as a TQelPixoItem; a text or a
  // number under the key counts as no item.
  if (handler->GetValue(key, &value) == S_OK && value.vt == VT_DISPATCH &&
      QELOS::TQelPixoItem::FromUnknown(value.pdispVal, &item) == S_OK) {
    IPixoItem* core = nullptr;
    if (item->get_PixoItem(&core) == S_OK) {
      PixoItemType type = -1;
      char16_t* id = nullptr;
      core->GetType(&type);
      core->GetId(&id);
      // The id is copied into the result before its buffer is freed on the next line.
      out = {type, id ? id : u""};
      QuibFreeString(id);
      core->Release();
    }
    item->Release();
  }
  DwemVarClear(&value);
  return out;
}

TEST_F(PixoPrefTest, StoredItemsAreReadAsItemObjects) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The id is the item's data in Base64: the seeded byte 0x2A reads as "Kg==", and AB CD below as
  // "q80=".
  EXPECT_EQ(ItemAt(Handler(u"qelos.personalityDefault.1"), u"qelos.personalityDefault.1"),
            (std::pair<int32_t, std::u16string>{1, u"Kg=="}));
  EXPECT_EQ(ItemAt(Handler(u"qelos.personalities.work.1"), u"qelos.personalities.work.1"),
            (std::pair<int32_t, std::u16string>{1, u"q80="}));
  // Only the type is compared for the text item; its id is left open.
  EXPECT_EQ(ItemAt(Handler(u"qelos.personalities.work.9"), u"qelos.personalities.work.9").first, 9);
}

TEST_F(PixoPrefTest, ANewTypeIsAppendedToAPersonalityAndAnEmptyStringRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The personality's bytes as seeded, used both to check that they stay in front and as the state
  // expected after the removal.
  std::vector<uint8_t> before = kIconItem;
  before.insert(before.end(), kTextItem.begin(), kTextItem.end());
  const char16_t* key = u"qelos.personalities.work.3";
  VARIANT id = PrefHandlerStowbinPixoText(u"AQID");  // the bytes 01 02 03
  EXPECT_EQ(m_session->Prefs()->SetValue(key, id), S_OK);
  // Children come in stored order, not by number, so the appended type 3 stands after 9.
  EXPECT_EQ(Children(u"qelos.personalities.work"),
            (std::vector<std::u16string>{u"qelos.personalities.work.1", u"qelos.personalities.work.9",
                                         u"qelos.personalities.work.3"}));
  EXPECT_EQ(ItemAt(Handler(key), key), (std::pair<int32_t, std::u16string>{3, u"AQID"}));
  // Waiting for the size to grow past 13 bytes also makes the comparison of the first 13 below
  // valid.
  ASSERT_TRUE(RunUntil([&] { return ServerAttribute(kPixoListClass, "work", 217).size() > before.size(); }));
  const std::vector<uint8_t> stored = ServerAttribute(kPixoListClass, "work", 217);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), stored.begin())) << "the old items keep their place";
  // The new part is type 3, flags 0, length 3 and the data 1, 2, 3: seven more bytes, 20 in all.
  EXPECT_TRUE((std::vector<uint8_t>(stored.begin() + static_cast<long>(before.size()), stored.end()) ==
               std::vector<uint8_t>{0, 3, 0, 3, 1, 2, 3}));
  // Equality is judged by the item's content, so a repeated write needs no commit.
  EXPECT_EQ(Handler(key)->SetValue(key, id), QEL_S_UNCHANGED) << "an equal item";
  DwemVarClear(&id);
  VARIANT empty = PrefHandlerStowbinPixoText(u"");
  EXPECT_EQ(m_session->Prefs()->SetValue(key, empty), S_OK);
  DwemVarClear(&empty);
  // The local copy loses the item at once, before the server has heard of the removal.
  EXPECT_EQ(Read(key).first, QEL_E_NOT_FOUND);
  // Commits are spaced: the second one waits for its timer, which runs from the first
  // commit's answer, so the clock moves on until the server has the change.
  ASSERT_TRUE(RunUntil([&] {
    // Each try moves the clock, because a single advance could come before the first answer has
    // started the timer.
    m_timers->Advance(6000);
    return ServerAttribute(kPixoListClass, "work", 217) == before;
  }));
}

TEST_F(PixoPrefTest, TheDefaultPersonalitysItemIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  const char16_t* key = u"qelos.personalityDefault.1";
  // This is the id of the seeded item, so the write must be seen as no change.
  VARIANT same = PrefHandlerStowbinPixoText(u"Kg==");
  EXPECT_EQ(Handler(key)->SetValue(key, same), QEL_S_UNCHANGED);
  DwemVarClear(&same);
  VARIANT id = PrefHandlerStowbinPixoText(u"AQID");
  EXPECT_EQ(m_session->Prefs()->SetValue(key, id), S_OK);
  DwemVarClear(&id);
  // The type stays 1, since it comes from the key, and only the id is new.
  EXPECT_EQ(ItemAt(Handler(key), key), (std::pair<int32_t, std::u16string>{1, u"AQID"}));
  // The failure differs from the modes' E_INVALIDARG for a bad value. The number owns no memory,
  // so the temporary needs no clearing.
  EXPECT_EQ(Handler(key)->SetValue(key, I4(7)), E_FAIL) << "a value no item is made from";
}

}  // namespace
