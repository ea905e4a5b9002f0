// The buddy list end to end: a client session signed on with the stored list against
// the PELAN servers, the list's groups and buddies, presence, the offline group, host
// changes reaching the server with paced commits, and changes from elsewhere.
#include "tests/client/conversations/buddy_list_fixture.h"

namespace BuddyListTest {
namespace {

TEST_F(BuddyListSessionTest, GroupsAndBuddiesComeInStoredOrder) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Friends", "Work", "Family"}));
  for (size_t g = 0; g < ZoltTest::BuddyListGroups().size(); ++g)
    EXPECT_EQ(BuddyNames(Group(static_cast<int32_t>(g))), ZoltTest::BuddyListGroups()[g].buddies);
  // Ann stands in two groups and is one user object.
  IQelUser* inFriends = nullptr;
  IQelUser* inWork = nullptr;
  ASSERT_EQ(Group(0)->GetBuddyByIndex(0, &inFriends), S_OK);
  ASSERT_EQ(Group(1)->GetBuddyByIndex(3, &inWork), S_OK);
  EXPECT_EQ(inFriends, inWork);
  VARIANT groups;
  DwemVarInit(&groups);
  ASSERT_EQ(inFriends->get_Groups(&groups), S_OK);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(groups.parray, 1, &upper);
  EXPECT_EQ(upper, 1);
  DwemVarClear(&groups);
  inFriends->Release();
  inWork->Release();
}

TEST_F(BuddyListSessionTest, ArrivalsFireUserChangesAndTheListBecomesReadyOnce) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  Notices(0x0B, ZoltTest::BuddyListNames());
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready); }));
  QuibDispatchMessages(-1);
  EXPECT_EQ(Count(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready), 1u);
  EXPECT_EQ(Count(QelEvent_OnUserChange, QelUserProp_State), ZoltTest::BuddyListNames().size());
  VARIANT count;
  DwemVarInit(&count);
  ASSERT_EQ(Group(0)->get_Property(QelGroupProp_OnlineCount, &count), S_OK);
  EXPECT_EQ(count.lVal, 4);
}

TEST_F(BuddyListSessionTest, OfflineGroupShownAndHidden) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  Notices(0x0C, ZoltTest::BuddyListNames());
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready); }));
  m_sink.Clear();
  SetHideOffline(false);
  const size_t buddies = ZoltTest::BuddyListNames().size();
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyAdded) == buddies; }))
      << Count(QelEvent_OnBuddyAdded) << " " << Count(QelEvent_OnGroupAdded) << " "
      << GroupNames().size();
  EXPECT_EQ(GroupNames().back(), "Offline");
  std::vector<DISPID> ids = Ids();
  ids.erase(std::remove(ids.begin(), ids.end(), DISPID(QelEvent_OnPreferenceChange)), ids.end());
  std::vector<DISPID> expected(1, QelEvent_OnGroupAdded);
  expected.insert(expected.end(), buddies, QelEvent_OnBuddyAdded);
  EXPECT_EQ(ids, expected);

  m_sink.Clear();
  SetHideOffline(true);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnGroupRemoved) == 1; }));
  ids = Ids();
  ids.erase(std::remove(ids.begin(), ids.end(), DISPID(QelEvent_OnPreferenceChange)), ids.end());
  expected.assign(buddies, QelEvent_OnBuddyRemoved);
  expected.push_back(QelEvent_OnGroupRemoved);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(GroupNames().size(), 3u);
}

TEST_F(BuddyListSessionTest, HostChangesReachTheServerInPacedCommits) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  const size_t startsBefore = Commands(0x11);
  IQelGroup* added = nullptr;
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"New Group");
  ASSERT_EQ(BuddyList()->InsertGroup(name, -1, &added), S_OK);
  DwemVarClear(&name);
  m_held.emplace_back(added);
  VARIANT dirty;
  DwemVarInit(&dirty);
  ASSERT_EQ(BuddyList()->get_Property(QelBuddyListProp_Dirty, &dirty), S_OK);
  EXPECT_EQ(dirty.boolVal, VARIANT_TRUE);
  // The first change commits at once; the host hears when the list is clean again.
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Dirty); }));
  EXPECT_EQ(Commands(0x11), startsBefore + 1);
  // Two more changes within the second: no commit until five seconds after the first.
  m_sink.Clear();
  ASSERT_EQ(BuddyList()->MoveBuddy(0, 1, 1, 0), S_OK);
  ASSERT_EQ(Group(0)->RemoveBuddy(1), S_OK);
  ASSERT_EQ(BuddyList()->get_Property(QelBuddyListProp_Dirty, &dirty), S_OK);
  EXPECT_EQ(dirty.boolVal, VARIANT_TRUE);
  m_timers->Advance(1000);
  QuibDispatchMessages(-1);
  EXPECT_EQ(Commands(0x11), startsBefore + 1);
  m_timers->Advance(4100);
  ASSERT_TRUE(WaitCommands(0x11, startsBefore + 2));
  EXPECT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Dirty); }));
  m_timers->Advance(6000);
  QuibDispatchMessages(-1);
  EXPECT_EQ(Commands(0x11), startsBefore + 2);
  // The server's list has the new group, Bob moved to Work and lost Cy.
  ZoltTest::TBody list = m_stowbin->List();
  bool hasGroup = false, hasCy = false, bobInWork = false;
  for (const ZoltTest::TBodyItem& item : list.items) {
    hasGroup |= item.name == "New Group" && item.classNumber == 1;
    hasCy |= item.name == "Cy";
    bobInWork |= item.name == "Bob" && item.groupId == 2;
  }
  EXPECT_TRUE(hasGroup);
  EXPECT_TRUE(bobInWork);
  EXPECT_FALSE(hasCy) << "the buddy at index 1 after the move was Cy";
}

}  // namespace
}  // namespace BuddyListTest
