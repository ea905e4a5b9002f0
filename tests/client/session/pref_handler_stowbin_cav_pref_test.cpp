// The two privacy-preference bits of the stored list's privacy item (attribute 204)
// through a signed-on session with the PELAN stored list.
#include <gtest/gtest.h>

#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

// Works on the handlers directly, so the tests see whether a write needs a commit or changed
// nothing.
class CavPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The handler's reference goes to m_held, so callers use the returned pointer without releasing
  // it.
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  // Returns 1 or 0 for the two boolean values and -1 for a failed read or another type, so a
  // failure cannot pass for false.
  int Read(const char16_t* key) {
    VARIANT value;
    DwemVarInit(&value);
    if (Handler(key)->GetValue(key, &value) != S_OK || value.vt != VT_BOOL) return -1;
    return value.boolVal != VARIANT_FALSE;
  }
};

// (key, value) to (result, both keys read back), in order on one list whose privacy
// item has no preference word yet (both bits clear: both keys read true).
TEST_F(CavPrefTest, BitsOfTheWordWithTheOppositeSense) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    bool value;
    HRESULT result;
    int asymmetric;
    int wireless;
  };
  // Each row starts from the state the one before left. Both bits start clear, so writing true to
  // the first key changes nothing; false sets its bit, and the last row clears it again without
  // touching the wireless bit.
  const SCase cases[] = {
      {u"qelos.privacy.asymmetric", true, QEL_S_UNCHANGED, 1, 1},
      {u"qelos.privacy.asymmetric", false, QEL_S_NEEDS_COMMIT, 0, 1},
      {u"qelos.privacy.discloseWireless", false, QEL_S_NEEDS_COMMIT, 0, 0},
      {u"qelos.privacy.asymmetric", true, QEL_S_NEEDS_COMMIT, 1, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    VARIANT value = BuddyListTest::Bool(c.value);
    EXPECT_EQ(Handler(c.key)->SetValue(c.key, value), c.result);
    EXPECT_EQ(Read(u"qelos.privacy.asymmetric"), c.asymmetric);
    EXPECT_EQ(Read(u"qelos.privacy.discloseWireless"), c.wireless);
  }
  VARIANT none;
  DwemVarInit(&none);
  // An object type cannot be read as a boolean, so the write is refused.
  none.vt = VT_UNKNOWN;
  none.punkVal = nullptr;
  EXPECT_EQ(Handler(u"qelos.privacy.asymmetric")->SetValue(u"qelos.privacy.asymmetric", none),
            E_INVALIDARG);
}

TEST_F(CavPrefTest, ServerChangeOfTheWirelessBitIsReported) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  ZoltTest::TBodyItem privacy{"", 0, 1, 4, {}};
  ZoltTest::PutTlv(privacy.attributes, 202, {1});
  // The word 2 sets the wireless bit, which makes that key read false. The other bit stays clear,
  // so its key must not be reported.
  ZoltTest::PutTlv(privacy.attributes, 204, {0, 0, 0, 2});
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x09, {privacy}, {}}}, true));
  // Waiting for the end of the batch means that an unwanted second change event would already be
  // in the list compared below.
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  std::vector<std::u16string> keys;
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnPreferenceChange) keys.push_back(QelTest::VariantText(event.args[0]));
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"qelos.privacy.discloseWireless"}));
  EXPECT_EQ(Read(u"qelos.privacy.discloseWireless"), 0);
}

}  // namespace
