// The buddy list end to end: a client session signed on with the stored list against
// the PELAN servers, the list's groups and buddies, presence, the offline group, host
// changes reaching the server with paced commits, and changes from elsewhere.
#include "tests/client/conversations/buddy_list_fixture.h"

namespace BuddyListTest {
namespace {

// Exercises the buddy list from both ends: the host's calls and recorded events on one side, the
// commands and stored list of the test server on the other. A test signs on, usually clears the
// sink so that only its own events count, causes a change by a host call, a presence notice or a
// server push, and then runs the message loop until the expected event or command appears. Events
// arrive through that loop, so counts are checked after waiting. Group positions in the list start
// at 0, while the server's ids for the same groups start at 1.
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
  // An upper bound of 1 in a zero-based array means two entries, one for each group Ann stands in.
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
  // The wait stops at the first ready event; running the rest of the queue lets a wrong second one
  // be counted.
  QuibDispatchMessages(-1);
  EXPECT_EQ(Count(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready), 1u);
  // One state change is expected for each name, not for each place in the list: Ann stands in two
  // groups but counts once.
  EXPECT_EQ(Count(QelEvent_OnUserChange, QelUserProp_State), ZoltTest::BuddyListNames().size());
  VARIANT count;
  DwemVarInit(&count);
  ASSERT_EQ(Group(0)->get_Property(QelGroupProp_OnlineCount, &count), S_OK);
  // Friends holds Ann, Bob, Cy and Dee, and all four have arrived.
  EXPECT_EQ(count.lVal, 4);
}

TEST_F(BuddyListSessionTest, OfflineGroupShownAndHidden) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Departures for every name make the whole list known as offline, so each buddy belongs in the
  // offline group once it is shown.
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
  // Setting the preference records its own event between the list events; it is taken out so that
  // the rest can be compared in exact order.
  ids.erase(std::remove(ids.begin(), ids.end(), DISPID(QelEvent_OnPreferenceChange)), ids.end());
  // The group must be announced before its buddies, so that a host has somewhere to put them.
  std::vector<DISPID> expected(1, QelEvent_OnGroupAdded);
  expected.insert(expected.end(), buddies, QelEvent_OnBuddyAdded);
  EXPECT_EQ(ids, expected);

  m_sink.Clear();
  SetHideOffline(true);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnGroupRemoved) == 1; }));
  ids = Ids();
  ids.erase(std::remove(ids.begin(), ids.end(), DISPID(QelEvent_OnPreferenceChange)), ids.end());
  // Hiding runs the other way round: the buddies leave first and the group goes last.
  expected.assign(buddies, QelEvent_OnBuddyRemoved);
  expected.push_back(QelEvent_OnGroupRemoved);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(GroupNames().size(), 3u);
}

TEST_F(BuddyListSessionTest, HostChangesReachTheServerInPacedCommits) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Later checks are relative to this count, so commits made while signing on do not matter.
  const size_t startsBefore = Commands(0x11);
  IQelGroup* added = nullptr;
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"New Group");
  ASSERT_EQ(BuddyList()->InsertGroup(name, -1, &added), S_OK);
  DwemVarClear(&name);
  // Hands the reference from InsertGroup to the fixture, which releases it at teardown before the
  // session goes.
  m_held.emplace_back(added);
  VARIANT dirty;
  DwemVarInit(&dirty);
  // Read before any message is dispatched: the list is dirty as soon as the host's call returns.
  ASSERT_EQ(BuddyList()->get_Property(QelBuddyListProp_Dirty, &dirty), S_OK);
  EXPECT_EQ(dirty.boolVal, VARIANT_TRUE);
  // The first change commits at once; the host hears when the list is clean again.
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Dirty); }));
  EXPECT_EQ(Commands(0x11), startsBefore + 1);
  // Two more changes within the second: no commit until five seconds after the first.
  m_sink.Clear();
  // Friends goes from Ann, Bob, Cy, Dee to Ann, Cy, Dee, as Bob moves to the front of Work. Index
  // 1 in the next call is therefore Cy; swapping the two calls would remove Bob instead.
  ASSERT_EQ(BuddyList()->MoveBuddy(0, 1, 1, 0), S_OK);
  ASSERT_EQ(Group(0)->RemoveBuddy(1), S_OK);
  ASSERT_EQ(BuddyList()->get_Property(QelBuddyListProp_Dirty, &dirty), S_OK);
  EXPECT_EQ(dirty.boolVal, VARIANT_TRUE);
  m_timers->Advance(1000);
  QuibDispatchMessages(-1);
  EXPECT_EQ(Commands(0x11), startsBefore + 1);
  // With the 1000 ms before, the clock stands 5100 ms after the first commit, just past the
  // five-second gap.
  m_timers->Advance(4100);
  ASSERT_TRUE(WaitCommands(0x11, startsBefore + 2));
  EXPECT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Dirty); }));
  // More than another full gap passes without a change and no third commit follows, so the move
  // and the removal shared the second one.
  m_timers->Advance(6000);
  QuibDispatchMessages(-1);
  EXPECT_EQ(Commands(0x11), startsBefore + 2);
  // The server's list has the new group, Bob moved to Work and lost Cy.
  ZoltTest::TBody list = m_stowbin->List();
  bool hasGroup = false, hasCy = false, bobInWork = false;
  for (const ZoltTest::TBodyItem& item : list.items) {
    hasGroup |= item.name == "New Group" && item.classNumber == 1;
    hasCy |= item.name == "Cy";
    // Group id 2 is Work, which stands at index 1 in the list.
    bobInWork |= item.name == "Bob" && item.groupId == 2;
  }
  EXPECT_TRUE(hasGroup);
  EXPECT_TRUE(bobInWork);
  EXPECT_FALSE(hasCy) << "the buddy at index 1 after the move was Cy";
}

}  // namespace
}  // namespace BuddyListTest

namespace BuddyListTest {
namespace {

// The events of interest in delivery order (preference and user events left out).
std::vector<DISPID> ListEvents(const std::vector<DISPID>& ids) {
  // Order and repeats are kept, so the result can be compared element by element with the expected
  // sequence.
  std::vector<DISPID> out;
  for (DISPID id : ids)
    if (id != QelEvent_OnPreferenceChange && id != QelEvent_OnUserChange) out.push_back(id);
  return out;
}

// Adds changes pushed by the server, as if made from elsewhere. SignOnReady must come first: it
// waits until the list is ready and then empties the sink, so what Reflect waits for comes from
// the pushed change.
class BuddyListReflectedTest : public BuddyListSessionTest {
 protected:
  // Signed on with every buddy's presence known, so buddy events are posted.
  void SignOnReady() {
    ASSERT_NO_FATAL_FAILURE(SignOnWithList());
    Notices(0x0B, ZoltTest::BuddyListNames());
    ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready); }));
    m_sink.Clear();
  }
  // Returns once a batch end has been recorded since the last Clear. A second call in the same
  // test needs the sink cleared first, or it would return at once on the earlier batch's end.
  bool Reflect(const std::vector<PelanTest::SStowbinChange>& changes) {
    if (!m_stowbin->Reflect(0, changes, true)) return false;
    return RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; });
  }
};

TEST_F(BuddyListReflectedTest, InsertedGroupComesBeforeItsBuddyWhateverTheOrder) {
  ASSERT_NO_FATAL_FAILURE(SignOnReady());
  PelanTest::SStowbinChange inserts{0x08, {}, {}};
  // The buddy of group 4 is listed ahead of group 4 itself, the reverse of the order the host must
  // see.
  inserts.items.push_back({"Max", 4, 1, 0, {}});
  inserts.items.push_back({"Pals", 4, 0, 1, ZoltTest::OrderList({1})});
  // The unnamed item with both ids 0 carries the order of the groups; ending its list with 4
  // places Pals last.
  PelanTest::SStowbinChange order{0x09, {{"", 0, 0, 1, ZoltTest::OrderList({1, 2, 3, 4})}}, {}};
  ASSERT_TRUE(Reflect({inserts, order}));
  EXPECT_EQ(ListEvents(Ids()), (std::vector<DISPID>{QelEvent_OnChangeBatchBegin, QelEvent_OnGroupAdded,
                                                    QelEvent_OnBuddyAdded, QelEvent_OnChangeBatchEnd}));
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Friends", "Work", "Family", "Pals"}));
  EXPECT_EQ(BuddyNames(Group(3)), (std::vector<std::string>{"Max"}));
}

TEST_F(BuddyListReflectedTest, DeletedGroupLosesItsBuddiesFirst) {
  ASSERT_NO_FATAL_FAILURE(SignOnReady());
  PelanTest::SStowbinChange deletes{0x0A, {}, {}};
  // The group is deleted ahead of its buddies here, yet the host must see the three buddies go
  // before the group.
  deletes.items.push_back({"Family", 3, 0, 1, ZoltTest::OrderList({1, 2, 3})});
  // Item ids follow the position in the group plus one, matching the order list 1, 2, 3 above.
  for (uint16_t i = 0; i < 3; ++i)
    deletes.items.push_back({ZoltTest::BuddyListGroups()[2].buddies[i], 3, static_cast<uint16_t>(i + 1), 0, {}});
  PelanTest::SStowbinChange order{0x09, {{"", 0, 0, 1, ZoltTest::OrderList({1, 2})}}, {}};
  ASSERT_TRUE(Reflect({deletes, order}));
  EXPECT_EQ(ListEvents(Ids()),
            (std::vector<DISPID>{QelEvent_OnChangeBatchBegin, QelEvent_OnBuddyRemoved,
                                 QelEvent_OnBuddyRemoved, QelEvent_OnBuddyRemoved,
                                 QelEvent_OnGroupRemoved, QelEvent_OnChangeBatchEnd}));
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Friends", "Work"}));
}

TEST_F(BuddyListReflectedTest, ReorderedGroupsAndBuddiesArriveAsMoves) {
  ASSERT_NO_FATAL_FAILURE(SignOnReady());
  PelanTest::SStowbinChange updates{0x09, {}, {}};
  // Going from 1, 2, 3 to 3, 1, 2 is expected as a single move, since groups 1 and 2 keep their
  // order relative to each other.
  updates.items.push_back({"", 0, 0, 1, ZoltTest::OrderList({3, 1, 2})});
  updates.items.push_back({"Friends", 1, 0, 1, ZoltTest::OrderList({2, 1, 3, 4})});
  ASSERT_TRUE(Reflect({updates}));
  EXPECT_EQ(ListEvents(Ids()), (std::vector<DISPID>{QelEvent_OnChangeBatchBegin, QelEvent_OnGroupMoved,
                                                    QelEvent_OnBuddyMoved, QelEvent_OnChangeBatchEnd}));
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id == QelEvent_OnGroupMoved) {
      // Group moves carry the old and new index in arguments 1 and 2; buddy moves carry them in
      // arguments 2 and 4.
      EXPECT_EQ(event.args[1].lVal, 2);  // Family moved from 2 to 0
      EXPECT_EQ(event.args[2].lVal, 0);
    }
    if (event.id == QelEvent_OnBuddyMoved) {
      EXPECT_EQ(event.args[2].lVal, 1);  // Bob moved from 1 to 0
      EXPECT_EQ(event.args[4].lVal, 0);
    }
  }
  // Friends is looked up at index 1 because Family now stands in front of it.
  EXPECT_EQ(BuddyNames(Group(1)), (std::vector<std::string>{"Bob", "Ann", "Cy", "Dee"}));
}

TEST_F(BuddyListReflectedTest, RefusedItemStillReachesTheHostWithItsError) {
  ASSERT_NO_FATAL_FAILURE(SignOnReady());
  // Queued before the insert, so that the server has this answer ready when the command arrives.
  m_stowbin->QueueAnswer(PelanTest::SStowbinAnswer::Codes({3}));
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"Zed");
  // The call succeeds because the server has not answered yet; the refusal reaches the host later,
  // through an event.
  ASSERT_EQ(Group(0)->InsertBuddy(name, -1, nullptr), S_OK);
  DwemVarClear(&name);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnChangeBatchEnd) >= 1; }));
  QuibDispatchMessages(-1);
  bool refused = false;
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnBuddyAdded && event.id != QelEvent_OnBuddyRemoved) continue;
    // The error is looked for in the last argument, and either an added or a removed event may
    // carry it.
    refused |= event.args.back().vt == VT_I4 && event.args.back().lVal != 0;
  }
  std::string ids;
  for (DISPID id : Ids()) ids += std::to_string(id) + " ";
  EXPECT_TRUE(refused) << ids;
  // The refused name does not stay in the group.
  EXPECT_EQ(BuddyNames(Group(0)), (std::vector<std::string>{"Ann", "Bob", "Cy", "Dee"}));
}

}  // namespace
}  // namespace BuddyListTest

namespace BuddyListTest {
namespace {

TEST_F(BuddyListSessionTest, SecondInstanceSignsOnAndOff) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  ASSERT_TRUE(m_servers.m_host.PushInstance(0, 7, true));
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnInstanceChange) == 1; }));
  VARIANT instances;
  DwemVarInit(&instances);
  ASSERT_EQ(m_session->get_OtherInstances(&instances), S_OK);
  ASSERT_EQ(instances.vt, VT_ARRAY | VT_DISPATCH);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(instances.parray, 1, &upper);
  // An upper bound of 0 means exactly one other instance.
  EXPECT_EQ(upper, 0);
  DwemVarClear(&instances);
  // Signing off fires once more and leaves the list.
  ASSERT_TRUE(m_servers.m_host.PushInstance(0, 7, false));
  // The sink was not cleared after the sign-on, so the second event brings the count to 2.
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnInstanceChange) == 2; }));
  ASSERT_EQ(m_session->get_OtherInstances(&instances), S_OK);
  DwemSafeArrayGetUBound(instances.parray, 1, &upper);
  // With no other instance the property still gives an array, an empty one. upper held 0 from the
  // check above, so the -1 was written by this call.
  EXPECT_EQ(upper, -1);
  DwemVarClear(&instances);
}

}  // namespace
}  // namespace BuddyListTest

namespace BuddyListTest {
namespace {

TEST_F(BuddyListReflectedTest, OtherClassesAndOddOrderListsAreHarmless) {
  ASSERT_NO_FATAL_FAILURE(SignOnReady());
  // Class 2 is neither a buddy (0) nor a group (1), so the item must not show up in the list.
  PelanTest::SStowbinChange inserts{0x08, {{"Zoe", 0, 9, 2, {}}}, {}};
  ZoltTest::TBodyItem root{"", 0, 0, 1, {}};
  ZoltTest::PutTlv(root.attributes, 200, {0, 1, 0, 1, 0, 3, 0, 2, 0x7F});  // repeat, odd end
  PelanTest::SStowbinChange order{0x09, {root}, {}};
  ASSERT_TRUE(Reflect({inserts})) << "insert";
  // Without this, the next Reflect would see the batch end of the insert and return before the
  // order change was handled.
  m_sink.Clear();
  ASSERT_TRUE(Reflect({order})) << "order";
  QuibDispatchMessages(-1);
  for (DISPID id : ListEvents(Ids())) {
    // The odd order list may shift groups, but it must not add or remove a group or buddy.
    EXPECT_TRUE(id == QelEvent_OnChangeBatchBegin || id == QelEvent_OnChangeBatchEnd ||
                id == QelEvent_OnGroupMoved)
        << id;
  }
  std::vector<std::string> names = GroupNames();
  // Sorted because only the set of groups is checked; the order that such a list leads to is left
  // open.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Family", "Friends", "Work"}));
  // Presence for a name nobody watches changes nothing.
  m_sink.Clear();
  // Sent ahead of Ann's notice, so that any event it caused would be in the sink by the time hers
  // are seen.
  Notices(0x0C, {"Nobody Here"});
  Notices(0x0C, {"Ann"});
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnUserChange) >= 2; }));
  QuibDispatchMessages(-1);
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnUserChange) continue;
    IQelUser* user = nullptr;
    // QueryInterface adds a reference of its own, which the Release at the end of the loop body
    // gives back.
    ASSERT_EQ(event.args[1].pdispVal->QueryInterface(IID_IQelUser, reinterpret_cast<void**>(&user)), S_OK);
    BSTR name = nullptr;
    user->get_Name(&name);
    EXPECT_EQ(TakeName(name), "Ann");  // its state and flags; nothing about the stranger
    user->Release();
  }
}

}  // namespace
}  // namespace BuddyListTest

namespace BuddyListTest {
namespace {

TEST_F(BuddyListSessionTest, PresenceMovesBuddiesOutOfAndBackIntoTheOfflineGroup) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  Notices(0x0C, ZoltTest::BuddyListNames());
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnBuddyListChange, QelBuddyListProp_Ready); }));
  SetHideOffline(false);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyAdded) == 10; }));
  // The offline group follows the three stored groups. The fixture holds the reference, so the
  // pointer stays good while buddies leave and return.
  IQelGroup* offline = Group(3);
  EXPECT_EQ(BuddyNames(offline), ZoltTest::BuddyListNames());
  m_sink.Clear();
  Notices(0x0B, {"Bob"});
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyRemoved) == 1; }));
  std::vector<std::string> left = ZoltTest::BuddyListNames();
  // Mirrors the expected effect: Bob leaves and the others keep their order.
  left.erase(std::find(left.begin(), left.end(), "Bob"));
  EXPECT_EQ(BuddyNames(offline), left);
  EXPECT_EQ(Count(QelEvent_OnUserChange, QelUserProp_State), 1u);
  m_sink.Clear();
  Notices(0x0C, {"Bob"});
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnBuddyAdded) == 1; }));
  left.push_back("Bob");
  EXPECT_EQ(BuddyNames(offline), left) << "back at the end";
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id == QelEvent_OnBuddyAdded) {
      // Nine buddies remained at indexes 0 to 8, so Bob comes back at index 9 and not at his old
      // place.
      EXPECT_EQ(event.args[2].lVal, 9);
    }
  }
}

TEST_F(BuddyListSessionTest, MovedGroupKeepsTheListInStoredOrder) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  ASSERT_EQ(BuddyList()->MoveGroup(2, 0), S_OK);
  // Checked before waiting for the event: the list is already in its new order when MoveGroup
  // returns.
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Family", "Friends", "Work"}));
  std::vector<std::string> order;
  // Walks the session's own group objects, while GroupNames asks by index; the two views must
  // agree after a move.
  for (QELOS::TQelGroup* group : BuddyList()->Groups()) {
    BSTR name = nullptr;
    group->get_Name(&name);
    order.push_back(TakeName(name));
  }
  EXPECT_EQ(order, GroupNames()) << "the group objects follow the stored order";
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnGroupMoved) == 1; }));
  EXPECT_EQ(m_sink.events.back().args[1].lVal, 2);
  EXPECT_EQ(m_sink.events.back().args[2].lVal, 0);
}

TEST_F(BuddyListSessionTest, SignOffSendsTheLastChanges) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Counts the insert commands sent so far, so that only the one for the late buddy satisfies the
  // wait at the end.
  const size_t inserts = Commands(0x08);
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"Late");
  ASSERT_EQ(Group(0)->InsertBuddy(name, -1, nullptr), S_OK);
  DwemVarClear(&name);
  // Signed off before the queued commit is dispatched: the change still leaves.
  ASSERT_EQ(m_session->SignOff(), S_OK);
  // Looks at what the server received, because the point is that the change left the client and
  // not just that the host was told.
  EXPECT_TRUE(WaitCommands(0x08, inserts + 1));
}

}  // namespace
}  // namespace BuddyListTest
