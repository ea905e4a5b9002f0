// The capabilities manager of a signed-on session: the set goes to the PELAN locate
// service at start-up and again, once, for each change that alters it while online
// (watched preferences, host ids); unwatched preferences and unchanged sets send nothing.
#include <string>

#include "client/session/qel_capabilities_manager.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace {

constexpr uint16_t kSetInfo = 4;

class CapabilitiesOnlineTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The set-information commands the server has had.
  size_t SetInfos() {
    size_t n = 0;
    for (const PelanTest::SLocateCommand& command : m_servers.m_locate.Commands(0))
      n += command.subtype == kSetInfo;
    return n;
  }
  // Waits for the count to reach at least n; the count then.
  size_t WaitForSetInfos(size_t n) {
    RunUntil([&] { return SetInfos() >= n; });
    QuibDispatchMessages(-1);
    return SetInfos();
  }
  void SetInt(const char16_t* key, int32_t value) {
    VARIANT number;
    DwemVarInit(&number);
    number.vt = VT_I4;
    number.lVal = value;
    EXPECT_TRUE(SUCCEEDED(m_session->Prefs()->SetValue(key, number)));
  }
  bool Holds(const GUID& id) {
    IUuidSet* set = m_session->CapabilitiesManager()->CurrentSet();
    return set && set->ContainsUuid(id) == S_OK;
  }
};

TEST_F(CapabilitiesOnlineTest, ChangesWhileOnlineArePublishedOnce) {
  Pref(u"qelos.im.direct.permissions.buddies", u"1");
  Pref(u"qelos.im.direct.permissions.nonBuddies", u"1");
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  size_t sent = WaitForSetInfos(1);
  ASSERT_GE(sent, 1u) << "the set goes out at start-up";
  EXPECT_FALSE(Holds(RVID_DirectIm));

  // An unwatched preference sends nothing; the watched one that follows sends once.
  SetInt(u"qelos.connect.autoReconnectTimeout", 45);
  SetInt(u"qelos.im.direct.permissions.buddies", 0);
  EXPECT_EQ(WaitForSetInfos(sent + 1), sent + 1);
  EXPECT_TRUE(Holds(RVID_DirectIm));
  sent = SetInfos();

  // A watched key whose change leaves the set as it was sends nothing; a host id does.
  SetInt(u"qelos.im.direct.permissions.nonBuddies", 2);
  VARIANT id;
  DwemVarInit(&id);
  id.vt = VT_BSTR;
  id.bstrVal = QuibAllocString(u"{8D844082-344A-44E3-8070-CDE91F8C91C7}");
  EXPECT_EQ(m_session->AddCapabilities(id), S_OK);
  EXPECT_EQ(WaitForSetInfos(sent + 1), sent + 1);
  EXPECT_TRUE(Holds(RVID_Utf8Aware));
  sent = SetInfos();
  EXPECT_EQ(m_session->RemoveCapabilities(id), S_OK);
  EXPECT_EQ(m_session->RemoveCapabilities(id), E_FAIL);
  DwemVarClear(&id);
  EXPECT_EQ(WaitForSetInfos(sent + 1), sent + 1);
  EXPECT_FALSE(Holds(RVID_Utf8Aware));
}

}  // namespace
