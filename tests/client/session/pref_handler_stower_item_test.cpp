// A buddy's alert settings in its stored item through a signed-on session with the
// PELAN stored list: flag keys over the 16-bit word, the sound name, and server changes.
#include <gtest/gtest.h>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBodyBytes;
using ZoltTest::TBodyItem;

VARIANT UI4(uint32_t value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// The returned VARIANT owns a newly allocated BSTR, so whoever uses the value has to clear it; the
// table test does this at the end of each row.
VARIANT PrefHandlerStowerItemText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class StowerItemPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // Bob (Friends, item 2) with alert flags 1 as a 16-bit word.
  static TBodyItem Bob(const TBodyBytes& flags, const std::string& sound) {
    // The numbers are group 1, item 2 and class 0. An empty flags or sound argument leaves its
    // attribute out altogether instead of writing one of length zero, which gives a Bob with no
    // sound name stored.
    TBodyItem bob{"Bob", 1, 2, 0, {}};
    if (!flags.empty()) ZoltTest::PutTlv(bob.attributes, 317, flags);
    if (!sound.empty()) ZoltTest::PutTlv(bob.attributes, 318, TBodyBytes(sound.begin(), sound.end()));
    return bob;
  }
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    // Bob is replaced in place, so the other items and their order stay as the base list has them.
    // The class check leaves an item of another class alone even if it has the same name.
    for (TBodyItem& item : body.items)
      if (item.name == "Bob" && item.classNumber == 0) item = Bob({0x00, 0x01}, "");
    m_stowbin->SetList(body);
  }
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  // The value read through the handler as text ("!" and the result on failure).
  std::string Read(const char16_t* key) {
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = Handler(key)->GetValue(key, &value);
    // A failure becomes text too, so one string column of the table can hold either a value or an
    // expected error.
    if (hr != S_OK) return "!" + std::to_string(hr);
    if (value.vt == VT_BOOL) return value.boolVal ? "true" : "false";
    // Numbers become a BSTR in place, so a flags word of 0x0201 reads as "513"; the clear below
    // then releases that string.
    DwemVarChangeType(&value, &value, VT_BSTR);
    std::string text = BuddyListTest::Narrow(QelTest::VariantText(value).c_str());
    DwemVarClear(&value);
    return text;
  }
  // Walks Bob's attributes as a two-byte tag, a two-byte length (both high byte first) and the
  // value. For the bytes 01 3D 00 02 02 01 the tag is 317 and the length 2, so 02 01 is returned;
  // another tag is passed by moving on 4 + n bytes. The result is empty if Bob or the attribute is
  // absent.
  TBodyBytes ServerFlags() {
    for (const TBodyItem& item : m_stowbin->List().items) {
      if (item.name != "Bob" || item.classNumber != 0) continue;
      for (size_t at = 0; at + 4 <= item.attributes.size();) {
        const size_t tag = static_cast<size_t>(item.attributes[at] << 8 | item.attributes[at + 1]);
        const size_t n = static_cast<size_t>(item.attributes[at + 2] << 8 | item.attributes[at + 3]);
        if (tag == 317) return TBodyBytes(item.attributes.begin() + static_cast<long>(at + 4),
                                          item.attributes.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
      }
    }
    return {};
  }
};

TEST_F(StowerItemPrefTest, FlagsAndSoundTable) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  const std::string notFound = "!" + std::to_string(QEL_E_NOT_FOUND);
  struct SCase {
    const char16_t* key;
    VARIANT value;
    HRESULT result;
    const char16_t* readKey;
    std::string after;
  };
  // The rows share one session and build on each other, so their order matters. Bob's word starts
  // at 1; withSound adds 512 and gives 513, writing 513 again is unchanged, and clearing
  // whenOnline takes off 1 and leaves 512. Cy starts with no word, so the same flag gives 512
  // alone.
  const SCase cases[] = {
      {u"qelos.buddies.bob.alerts.flags.whenOnline", BuddyListTest::Bool(true), QEL_S_UNCHANGED,
       u"qelos.buddies.bob.alerts.flags.whenOnline", "true"},
      {u"qelos.buddies.bob.alerts.flags.withSound", BuddyListTest::Bool(true), QEL_S_NEEDS_COMMIT,
       u"qelos.buddies.bob.alerts.flags", "513"},
      {u"qelos.buddies.bob.alerts.flags", UI4(513), QEL_S_UNCHANGED, u"qelos.buddies.bob.alerts.flags.withWindow",
       "false"},
      {u"qelos.buddies.bob.alerts.flags.whenOnline", BuddyListTest::Bool(false), QEL_S_NEEDS_COMMIT,
       u"qelos.buddies.bob.alerts.flags", "512"},
      {u"qelos.buddies.bob.alerts.soundNameWin", PrefHandlerStowerItemText(u"ding"), QEL_S_NEEDS_COMMIT,
       u"qelos.buddies.bob.alerts.soundNameWin", "ding"},
      {u"qelos.buddies.cy.alerts.flags.withSound", BuddyListTest::Bool(true), QEL_S_NEEDS_COMMIT,
       u"qelos.buddies.cy.alerts.flags", "512"},
      {u"qelos.buddies.nobody.alerts.flags", UI4(1), QEL_E_NOT_FOUND, u"qelos.buddies.nobody.alerts.flags",
       notFound},
  };
  // These reads must come before the loop, whose rows store a sound for Bob and flags for Cy.
  EXPECT_EQ(Read(u"qelos.buddies.bob.alerts.soundNameWin"), notFound);
  EXPECT_EQ(Read(u"qelos.buddies.cy.alerts.flags"), notFound) << "Cy's item has no flags";
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    EXPECT_EQ(Handler(c.key)->SetValue(c.key, c.value), c.result);
    EXPECT_EQ(Read(c.readKey), c.after);
    // The cast is needed because the table is const, while clearing a value modifies it; the sound
    // row holds a string to release.
    DwemVarClear(const_cast<VARIANT*>(&c.value));
  }
}

TEST_F(StowerItemPrefTest, WithSoundWritesTheWordIn16Bits) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT on = BuddyListTest::Bool(true);
  // Through the tree the write answers S_OK, where the handler itself answers QEL_S_NEEDS_COMMIT.
  ASSERT_EQ(m_session->Prefs()->SetValue(u"qelos.buddies.bob.alerts.flags.withSound", on), S_OK);
  EXPECT_TRUE(RunUntil([&] {
    m_timers->Advance(6000);
    // The stored 1 with 512 added is 0x0201, sent high byte first as 02 01.
    return ServerFlags() == TBodyBytes{0x02, 0x01};
  })) << m_servers.m_main.FailureText();
}

TEST_F(StowerItemPrefTest, ServerChangeFiresTheChangedKeysOfTheBuddy) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // The first push adds a sound and repeats the flags, the second repeats the sound and moves the
  // flags from 1 to 3, so each should yield one key. Waiting for the end of the first batch before
  // pushing again keeps the two changes apart and fixes the order of the events.
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {Bob({0x00, 0x01}, "chime")}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {Bob({0x00, 0x03}, "chime")}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 2; }));
  std::vector<std::string> keys;
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnPreferenceChange)
      keys.push_back(BuddyListTest::Narrow(QelTest::VariantText(event.args[0]).c_str()));
  EXPECT_EQ(keys, (std::vector<std::string>{"qelos.buddies.Bob.alerts.soundNameWin",
                                            "qelos.buddies.Bob.alerts.flags"}));
}

}  // namespace
