// The boolean stored-list preferences through a signed-on session and the PELAN
// stored-list service: reading and writing bits of the buddy-list preferences item,
// the commit that a write causes, and the change events of changes made elsewhere.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

using ZoltTest::TBody;
using ZoltTest::TBodyBytes;
using ZoltTest::TBodyItem;

constexpr uint16_t kPrefsClass = 0x05;
constexpr uint16_t kPrefsItemId = 0x7101;

// The attribute TLVs of an item by tag.
std::map<uint16_t, TBodyBytes> Attributes(const TBodyBytes& tlvs) {
  std::map<uint16_t, TBodyBytes> out;
  for (size_t at = 0; at + 4 <= tlvs.size();) {
    const uint16_t tag = static_cast<uint16_t>(tlvs[at] << 8 | tlvs[at + 1]);
    const size_t length = static_cast<size_t>(tlvs[at + 2] << 8 | tlvs[at + 3]);
    if (at + 4 + length > tlvs.size()) break;
    out[tag].assign(tlvs.begin() + static_cast<long>(at + 4),
                    tlvs.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

TBodyBytes U32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The buddy-list preferences item: 201 the word of preferences 0..31, 215 the bytes of
// preferences 32 and up (bit n in byte n / 8), 216 the bytes of the stored ones' mask.
TBodyItem PrefsItem(uint32_t low, const TBodyBytes& high, const TBodyBytes& highMask) {
  TBodyItem item{"", 0, kPrefsItemId, kPrefsClass, {}};
  ZoltTest::PutTlv(item.attributes, 201, U32(low));
  ZoltTest::PutTlv(item.attributes, 215, high);
  ZoltTest::PutTlv(item.attributes, 216, highMask);
  return item;
}

const TBodyBytes kAllStored = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class StowbinPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  void SetUpList(const TBodyItem& prefs) {
    TBody body = ZoltTest::BuddyListBody();
    body.items.insert(body.items.begin() + 1, prefs);
    m_stowbin->SetList(body);
  }
  // The server's copy of the preferences item.
  std::map<uint16_t, TBodyBytes> ServerPrefs() {
    for (const TBodyItem& item : m_stowbin->List().items)
      if (item.classNumber == kPrefsClass) return Attributes(item.attributes);
    return {};
  }
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  // The keys of the change events seen, with their results.
  std::map<std::u16string, int32_t> Changes() const {
    std::map<std::u16string, int32_t> keys;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceChange && event.args.size() == 2)
        keys[QelTest::VariantText(event.args[0])] = event.args[1].lVal;
    return keys;
  }
  bool ReadBool(const char16_t* key, bool& on) {
    VARIANT value;
    DwemVarInit(&value);
    if (m_session->Prefs()->GetValue(key, &value) != S_OK || value.vt != VT_BOOL) return false;
    on = value.boolVal != VARIANT_FALSE;
    return true;
  }
};

TEST_F(StowbinPrefTest, WriteCommitsToTheServerAndReportsTheChange) {
  SetUpList(PrefsItem(0, {0, 0, 0, 0, 0, 0}, kAllStored));
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  bool flat = false;
  ASSERT_TRUE(ReadBool(u"qelos.buddyList.flat", flat));
  EXPECT_TRUE(flat) << "preference 53 has the opposite sense: a clear bit reads true";

  const size_t updates = Commands(0x09);
  m_sink.Clear();
  VARIANT off = BuddyListTest::Bool(false);
  EXPECT_EQ(Handler(u"qelos.buddyList.flat")->SetValue(u"qelos.buddyList.flat", off),
            QEL_S_NEEDS_COMMIT);
  ASSERT_EQ(m_session->Prefs()->SetValue(u"qelos.buddyList.flat", off), QEL_S_UNCHANGED)
      << "the copy already holds the value the handler wrote";

  // Through the tree from a fresh value: the commit reaches the server, then event 300.
  VARIANT on = BuddyListTest::Bool(true);
  ASSERT_EQ(m_session->Prefs()->SetValue(u"qelos.buddyList.flat", on), S_OK);
  ASSERT_EQ(m_session->Prefs()->SetValue(u"qelos.buddyList.flat", off), S_OK);
  EXPECT_EQ(Changes(), (std::map<std::u16string, int32_t>{{u"qelos.buddyList.flat", 0}}));
  ASSERT_TRUE(RunUntil([&] {
    m_timers->Advance(6000);
    auto prefs = ServerPrefs();
    return Commands(0x09) > updates && prefs[215].size() > 2 && (prefs[215][2] & 0x20);
  })) << m_servers.m_main.FailureText();
  ASSERT_TRUE(ReadBool(u"qelos.buddyList.flat", flat));
  EXPECT_FALSE(flat);
}

TEST_F(StowbinPrefTest, UnchangedValueSendsNothing) {
  SetUpList(PrefsItem(1u << 2, {0, 0, 0x20, 0, 0, 0}, kAllStored));
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The baseline once the sign-on's last command, the list's activation (7), is in.
  ASSERT_TRUE(WaitCommands(0x07, 1));
  const size_t sent = m_stowbin->Subtypes(0).size();
  m_sink.Clear();
  VARIANT off = BuddyListTest::Bool(false);
  VARIANT on = BuddyListTest::Bool(true);
  EXPECT_EQ(Handler(u"qelos.buddyList.flat")->SetValue(u"qelos.buddyList.flat", off), QEL_S_UNCHANGED);
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.buddyList.playBuddySignOnSounds", on), QEL_S_UNCHANGED);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_stowbin->Subtypes(0).size(), sent);
  EXPECT_TRUE(Changes().empty());
}

// Reads and writes on the handler itself: (key, value, stored word 201, stored bytes
// 215) to (result, the copy's value read back).
TEST_F(StowbinPrefTest, ReadAndWriteTable) {
  SetUpList(PrefsItem((1u << 2) | (1u << 0), {0, 0, 0, 0, 0, 0}, kAllStored));
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    bool before;  // the key's value as stored
    VARIANT value;
    HRESULT result;
    bool after;
  };
  VARIANT object;  // no boolean form
  DwemVarInit(&object);
  object.vt = VT_UNKNOWN;
  object.punkVal = nullptr;
  VARIANT minusOne;
  DwemVarInit(&minusOne);
  minusOne.vt = VT_I4;
  minusOne.lVal = -1;
  const SCase cases[] = {
      // preference 2, plain sense, bit set
      {u"qelos.buddyList.playBuddySignOnSounds", true, BuddyListTest::Bool(true), QEL_S_UNCHANGED, true},
      {u"qelos.buddyList.playBuddySignOnSounds", true, BuddyListTest::Bool(false), QEL_S_NEEDS_COMMIT, false},
      // preference 0, opposite sense, bit set: reads false
      {u"qelos.buddyList.hideWindow", false, minusOne, QEL_S_NEEDS_COMMIT, true},
      // preference 3, plain, bit clear
      {u"qelos.buddyList.playBuddySignOffSounds", false, object, E_INVALIDARG, false},
      // preference 72, opposite sense, in the sixth byte of 215
      {u"qelos.buddyList.hideOfflineGroup", true, BuddyListTest::Bool(false), QEL_S_NEEDS_COMMIT, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    QELOS::TQelPrefHandler* handler = Handler(c.key);
    ASSERT_NE(handler, nullptr);
    VARIANT value;
    DwemVarInit(&value);
    ASSERT_EQ(handler->GetValue(c.key, &value), S_OK);
    EXPECT_EQ(value.boolVal != VARIANT_FALSE, c.before);
    EXPECT_EQ(handler->SetValue(c.key, c.value), c.result);
    ASSERT_EQ(handler->GetValue(c.key, &value), S_OK);
    EXPECT_EQ(value.boolVal != VARIANT_FALSE, c.after);
  }
}

TEST_F(StowbinPrefTest, PreferenceNeverStoredReadsItsDefault) {
  SetUpList(PrefsItem(0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}));
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(Handler(u"qelos.buddyList.hideOfflineGroup")
                ->GetValue(u"qelos.buddyList.hideOfflineGroup", &value),
            QEL_E_NOT_FOUND);
  // The tree then answers with the built-in default ("-1").
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.buddyList.hideOfflineGroup", &value), S_OK);
  EXPECT_EQ(QelTest::VariantText(value), u"-1");
  DwemVarClear(&value);
}

TEST_F(StowbinPrefTest, ChangeFromAnotherInstanceFiresItsKeysOnly) {
  SetUpList(PrefsItem(0, {0, 0, 0, 0, 0, 0}, kAllStored));
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // Preference 2 (201 bit 2) and preference 53 (215 byte 2 bit 5) change; 216 grows
  // a byte, which moves no preference.
  TBodyItem changed = PrefsItem(1u << 2, {0, 0, 0x20, 0, 0, 0}, kAllStored);
  ZoltTest::PutTlv(changed.attributes, 217, {1});
  PelanTest::SStowbinChange update{0x09, {changed}, {}};
  ASSERT_TRUE(m_stowbin->Reflect(0, {update}, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  EXPECT_EQ(Changes(), (std::map<std::u16string, int32_t>{
                           {u"qelos.buddyList.flat", 0},
                           {u"qelos.buddyList.playBuddySignOnSounds", 0}}));
  EXPECT_EQ(Count(QelEvent_OnPreferenceChange), 2u);
}

}  // namespace
