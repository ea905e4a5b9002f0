// Buddy-list sharing of the host API over a double of the core buddy-sharing agent:
// groups sent from group objects, the values Send refuses, the peer's capability,
// received groups built once, the permissions, and the silent ends.
#include <string>
#include <utility>
#include <vector>

#include "client/peer/qel_share_buddies_manager.h"
#include "client/peer/qel_share_buddies_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_share_buddies.h"
#include "tests/client/peer/peer_xfer_fixture.h"

namespace XferTest {
namespace {

using ImTest::TakeText;
using SBuddies = std::vector<std::pair<std::u16string, std::u16string>>;

// Runs Alice's signed-on session against the double of the buddy-sharing agent and checks both
// directions of a share. Outgoing, Group builds group objects, Array wraps them in a variant, the
// manager's Send takes it, and the result is read from the agent's sends list. Incoming, the
// agent's incoming list is filled first, Propose then delivers a proposal, and the test plays core
// states on the session the agent made and compares the events Alice's sink recorded. Groups turns
// a property value back into plain names for comparison. The group objects stay referenced in
// m_groups until TearDown.
class ShareBuddiesTest : public PeerXferFixture {
 protected:
  // The base puts the agent doubles and the hub in place before Alice signs on, so her session
  // finds them from its first use. The macro is needed because an ASSERT that fails inside SignOn
  // returns from SignOn, not from this method.
  void SetUp() override {
    PeerXferFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  }
  void TearDown() override {
    for (IQelGroup* group : m_groups) group->Release();
    m_groups.clear();
    PeerXferFixture::TearDown();
  }

  // The caller owns the returned reference and releases it. When the service gives no manager the
  // result is null, which the tests check before use.
  IQelShareBuddiesManager* Manager() {
    IUnknown* raw = nullptr;
    EXPECT_EQ(m_alice.session->GetSecondaryManager(QelSecondarySessionServiceId_ShareBuddies,
                                                   &raw),
              S_OK);
    IQelShareBuddiesManager* manager = nullptr;
    if (raw) raw->QueryInterface(IID_IQelShareBuddiesManager, reinterpret_cast<void**>(&manager));
    if (raw) raw->Release();
    return manager;
  }
  // A detached group of Alice's session with the buddies (name, friendly name).
  IQelGroup* Group(const char16_t* name, const SBuddies& buddies) {
    IQelGroup* group = nullptr;
    EXPECT_EQ(m_alice.session->CreateGroup(name, &group), S_OK);
    if (!group) return nullptr;
    // Inserting buddy i at index i keeps the list's order, which the tests compare: kThree puts
    // carol at 0, dave at 1 and erin at 2.
    for (size_t i = 0; i < buddies.size(); ++i) {
      VARIANT buddy;
      DwemVarInit(&buddy);
      buddy.vt = VT_BSTR;
      buddy.bstrVal = QuibAllocString(buddies[i].first.c_str());
      IQelUser* user = nullptr;
      EXPECT_EQ(group->InsertBuddy(buddy, static_cast<int32_t>(i), &user), S_OK);
      DwemVarClear(&buddy);
      if (!user) continue;
      VARIANT friendly;
      DwemVarInit(&friendly);
      friendly.vt = VT_BSTR;
      friendly.bstrVal = QuibAllocString(buddies[i].second.c_str());
      EXPECT_EQ(user->put_Property(QelUserProp_FriendlyName, friendly), S_OK);
      DwemVarClear(&friendly);
      user->Release();
    }
    // The list takes over the reference from CreateGroup, so callers use the returned pointer
    // without releasing it.
    m_groups.push_back(group);
    return group;
  }
  // VT_ARRAY|VT_VARIANT of the objects (VT_DISPATCH each, or VT_I4 0 for null).
  static VARIANT Array(const std::vector<IDispatch*>& objects) {
    // The bound is an element count and a lower bound of 0: two objects give the indexes 0 and 1,
    // and an empty vector gives an array with no elements.
    SAFEARRAYBOUND bound{static_cast<uint32_t>(objects.size()), 0};
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    for (int32_t i = 0; i < static_cast<int32_t>(objects.size()); ++i) {
      VARIANT element;
      DwemVarInit(&element);
      if (objects[i]) {
        element.vt = VT_DISPATCH;
        // The pointer is borrowed from the caller without AddRef, so element is not cleared after
        // the put; clearing it would give up a reference this method never took.
        element.pdispVal = objects[i];
      } else {
        element.vt = VT_I4;
      }
      DwemSafeArrayPutElement(value.parray, &i, &element);
    }
    return value;
  }
  // The groups of a property-1000 value as (name, buddies) with their objects.
  struct SGroupSeen {
    std::u16string name;
    SBuddies buddies;
    // For comparing identity. No reference is held, so it can be used as an object just while
    // something else keeps the group alive.
    IDispatch* object;
  };
  static std::vector<SGroupSeen> Groups(const VARIANT& value) {
    std::vector<SGroupSeen> seen;
    if (value.vt != (VT_ARRAY | VT_VARIANT)) return seen;
    // An array without elements has the upper bound -1, so the inclusive loop below runs zero
    // times; two elements give 1 and two rounds.
    int32_t upper = -1;
    DwemSafeArrayGetUBound(value.parray, 1, &upper);
    for (int32_t i = 0; i <= upper; ++i) {
      VARIANT element;
      DwemVarInit(&element);
      DwemSafeArrayGetElement(value.parray, &i, &element);
      IQelGroup* group = nullptr;
      if (element.vt == VT_DISPATCH &&
          element.pdispVal->QueryInterface(IID_IQelGroup, reinterpret_cast<void**>(&group)) == S_OK) {
        BSTR name = nullptr;
        group->get_Name(&name);
        SGroupSeen entry{TakeText(name), {}, element.pdispVal};
        int32_t count = 0;
        group->get_BuddyCount(&count);
        for (int32_t b = 0; b < count; ++b) {
          IQelUser* user = nullptr;
          group->GetBuddyByIndex(b, &user);
          if (!user) continue;
          BSTR userName = nullptr;
          user->get_Name(&userName);
          VARIANT friendly;
          DwemVarInit(&friendly);
          user->get_Property(QelUserProp_FriendlyName, &friendly);
          entry.buddies.emplace_back(TakeText(userName),
                                     friendly.vt == VT_BSTR ? friendly.bstrVal : u"");
          DwemVarClear(&friendly);
          user->Release();
        }
        seen.push_back(std::move(entry));
        group->Release();
      }
      // Gives up the reference the element copy held; entry.object stays behind as a bare address.
      DwemVarClear(&element);
    }
    return seen;
  }

  std::vector<IQelGroup*> m_groups;  // one reference each
};

const SBuddies kThree = {{u"carol", u"Carol C"}, {u"dave", u"Dave D"}, {u"erin", u"Erin E"}};

// Two groups, one of three buddies with friendly names, reach the core session in
// order and go out in one proposal to the peer.
TEST_F(ShareBuddiesTest, SendGivesTheGroupsToTheCore) {
  IQelShareBuddiesManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  VARIANT groups = Array({Group(u"Friends", kThree), Group(u"Work", {{u"frank", u""}})});
  IQelShareBuddiesSession* shared = nullptr;
  ASSERT_EQ(manager->Send(u"Bob", groups, 0, &shared), S_OK);
  // Clearing the input before the checks shows that what the core session holds doesn't depend on
  // the caller's array.
  DwemVarClear(&groups);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(m_buddyAgent.sends.size(), 1u);
  EXPECT_EQ(m_buddyAgent.sends[0].second, u"Bob");
  const TFakeBuddySession* core = m_buddyAgent.sends[0].first;
  ASSERT_EQ(core->groups.size(), 2u);
  EXPECT_EQ(core->groups[0].name, u"Friends");
  EXPECT_EQ(core->groups[0].buddies, kThree);
  EXPECT_EQ(core->groups[1].name, u"Work");
  EXPECT_EQ(core->groups[1].buddies, (SBuddies{{u"frank", u""}}));
  // The double's SendGroups plays no callback, so state 75 comes from the client's own handling of
  // Send.
  EXPECT_EQ(ImTest::IntPropertyOf(shared, QelSecondarySessionProp_State), 75);
  EXPECT_EQ(ImTest::IntPropertyOf(shared, QelSecondarySessionProp_ServiceId), 5);

  // An empty array proposes without groups.
  VARIANT none = Array({});
  IQelShareBuddiesSession* empty = nullptr;
  ASSERT_EQ(manager->Send(u"Bob", none, 0, &empty), S_OK);
  DwemVarClear(&none);
  ASSERT_EQ(m_buddyAgent.sends.size(), 2u);
  EXPECT_TRUE(m_buddyAgent.sends[1].first->groups.empty());
  empty->Release();
  shared->Release();
  manager->Release();
}

// Values that are not an array of group objects are refused with nothing sent; a peer
// whose capabilities lack buddy sharing is not proposed to.
TEST_F(ShareBuddiesTest, SendRefusesBadGroupsAndIncapablePeers) {
  IQelShareBuddiesManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  IQelGroup* group = Group(u"Friends", kThree);
  VARIANT single;
  DwemVarInit(&single);
  single.vt = VT_DISPATCH;
  single.pdispVal = group;
  // Array turns the null into a number, which puts a bad element after a good one: the whole value
  // has to be refused, not just cut short.
  VARIANT withNumber = Array({group, nullptr});
  VARIANT text;
  DwemVarInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = QuibAllocString(u"Friends");
  for (const VARIANT* value : {&single, &withNumber, &text}) {
    IQelShareBuddiesSession* shared = nullptr;
    EXPECT_EQ(manager->Send(u"Bob", *value, 0, &shared), E_INVALIDARG) << value->vt;
    EXPECT_EQ(shared, nullptr);
  }
  EXPECT_TRUE(m_buddyAgent.sends.empty());
  // A refused Send may or may not have created a core session by then. One that exists must have
  // been closed exactly once, and the loop also passes when none was made.
  for (const auto& made : m_buddyAgent.sessions) EXPECT_EQ(made->closed, 1);
  DwemVarClear(&withNumber);
  DwemVarClear(&text);

  // Carol's known set holds chat and file transfer but not buddy sharing, while Dave's holds chat
  // and buddy sharing, so the two results differ by that capability.
  ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, u"Carol", &RVID_FileXfer));
  ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, u"Dave", &RVID_ShareBuddies));
  VARIANT groups = Array({group});
  const size_t made = m_buddyAgent.sessions.size();
  IQelShareBuddiesSession* shared = nullptr;
  EXPECT_EQ(manager->Send(u"Carol", groups, 0, &shared), QEL_E_NOT_SUPPORTED_BY_PEER);
  // An unchanged count shows that the capability is checked before a core session is created.
  EXPECT_EQ(m_buddyAgent.sessions.size(), made);
  EXPECT_EQ(manager->Send(u"Dave", groups, 0, &shared), S_OK);
  EXPECT_EQ(m_buddyAgent.sends.size(), 1u);
  if (shared) shared->Release();
  EXPECT_EQ(manager->Send(u"Dave", groups, 0, nullptr), E_POINTER);
  DwemVarClear(&groups);
  manager->Release();
}

// A proposal under Ask is announced; its groups are built once, in order, with the
// buddies' friendly names, and each read of 1000 hands out the same objects. Accept
// reaches the core; the core's 50 or 75 at 100 changes nothing; EndSession is silent.
TEST_F(ShareBuddiesTest, ReceivedGroupsAreBuiltOnce) {
  PutPermissions(m_alice, u"qelos.shareBuddies", u"0");
  // Must be set before Propose, because the agent copies the list into the session while it
  // receives the proposal.
  m_buddyAgent.incoming = {{u"Friends", kThree}, {u"Work", {{u"frank", u"Frank F"}}}};
  ASSERT_NE(Propose(RVID_ShareBuddies), nullptr);
  IQelShareBuddiesSession* shared =
      Announced<IQelShareBuddiesSession>(m_alice, IID_IQelShareBuddiesSession);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(StateValues(m_alice), std::vector<int32_t>{50});
  TFakeBuddySession* core = m_buddyAgent.Last();

  VARIANT first;
  VARIANT second;
  DwemVarInit(&first);
  DwemVarInit(&second);
  ASSERT_EQ(shared->get_Property(QelShareBuddiesSessionProp_Groups, &first), S_OK);
  ASSERT_EQ(shared->get_Property(QelShareBuddiesSessionProp_Groups, &second), S_OK);
  const auto seen = Groups(first);
  const auto again = Groups(second);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(seen[0].name, u"Friends");
  EXPECT_EQ(seen[0].buddies, kThree);
  EXPECT_EQ(seen[1].name, u"Work");
  EXPECT_EQ(seen[1].buddies, (SBuddies{{u"frank", u"Frank F"}}));
  EXPECT_EQ(seen[0].object, again[0].object);
  EXPECT_EQ(seen[1].object, again[1].object);
  EXPECT_NE(first.parray, second.parray) << "each read is a copy of the array";
  // Two property reads but one count read: the second was answered from the groups already built.
  EXPECT_EQ(core->groupCountReads, 1);
  DwemVarClear(&first);
  DwemVarClear(&second);

  ASSERT_EQ(shared->Accept(), S_OK);
  EXPECT_EQ(core->accepted, 1);
  // State calls the listeners before it returns, so the recorded events can be compared directly
  // after. The three calls here leave just one new value in the list, 100.
  core->State(RendezvousState_Connecting);
  core->State(RendezvousState_Proposed);
  core->State(RendezvousState_Accepted);
  EXPECT_EQ(StateValues(m_alice), (std::vector<int32_t>{50, 100}));
  core->State(RendezvousState_Connected);
  EXPECT_EQ(StateValues(m_alice), (std::vector<int32_t>{50, 100, 500}));

  const size_t events = m_alice.sink.events.size();
  EXPECT_EQ(shared->EndSession(), S_OK);
  EXPECT_EQ(shared->EndSession(), S_OK);
  EXPECT_EQ(m_alice.sink.events.size(), events);
  EXPECT_EQ(core->closed, 1);
  // The double keeps raw listener pointers, so the client has to unregister when it ends, or a
  // later callback would reach a dead object.
  EXPECT_TRUE(core->listeners.empty());
  EXPECT_EQ(ImTest::IntPropertyOf(shared, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(shared->Accept(), E_UNEXPECTED);
  shared->Release();
}

// Permissions of an incoming share: Deny rejects with QEL_E_DECLINED, away with
// auto-reject rejects silently with QEL_E_DECLINED_AWAY, Allow accepts.
TEST_F(ShareBuddiesTest, IncomingSharesFollowThePermissions) {
  // Going by the results in these tests, "0" announces the share and waits, "1" rejects it and "2"
  // accepts it.
  PutPermissions(m_alice, u"qelos.shareBuddies", u"1");
  // Propose returns a proposal when the hub received one, whatever Alice's side answered, so this
  // also holds for a rejected share.
  ASSERT_NE(Propose(RVID_ShareBuddies), nullptr);
  EXPECT_EQ(m_buddyAgent.Last()->rejected,
            std::vector<RejectReason>{QELOS::QelToZoltRejectReason(QEL_E_DECLINED)});
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 0u);

  PutPermissions(m_alice, u"qelos.shareBuddies", u"2");
  ASSERT_NE(Propose(RVID_ShareBuddies), nullptr);
  EXPECT_EQ(m_buddyAgent.Last()->accepted, 1);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);

  // The permission is still "2" from the step before, so this case shows that auto-reject while
  // away wins over Allow.
  Put(m_alice, u"qelos.away.autoReject", u"1");
  ASSERT_NO_FATAL_FAILURE(SetAway(m_alice));
  m_alice.sink.Clear();
  ASSERT_NE(Propose(RVID_ShareBuddies), nullptr);
  EXPECT_EQ(m_buddyAgent.Last()->rejected,
            std::vector<RejectReason>{QELOS::QelToZoltRejectReason(QEL_E_DECLINED_AWAY)});
  // The double's Reject plays Closed at once, so zero also rules out an event raised from that
  // callback.
  EXPECT_EQ(m_alice.Count(QelEvent_OnSecondarySessionStateChange), 0u);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 0u);
}

// The session's own answers: properties, the calls without meaning, and put.
TEST_F(ShareBuddiesTest, PropertiesAndRefusedCalls) {
  IQelShareBuddiesManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  VARIANT none = Array({});
  IQelShareBuddiesSession* shared = nullptr;
  ASSERT_EQ(manager->Send(u"Bob", none, 0, &shared), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(shared->get_Property(QelSecondarySessionProp_RemoteUserName, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"Bob");
  ASSERT_EQ(shared->get_Property(QelSecondarySessionProp_Invitation, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"");
  ASSERT_EQ(shared->get_Property(QelSecondarySessionProp_Session, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DISPATCH);
  // 999 and 1001 are the neighbours of the groups property 1000, so a range check in place of an
  // exact match would show.
  for (int32_t id : {3, 5, 999, 1001}) EXPECT_EQ(shared->get_Property(id, &value), E_INVALIDARG);
  EXPECT_EQ(shared->put_Property(QelSecondarySessionProp_State, none), E_INVALIDARG);
  EXPECT_EQ(shared->put_Property(QelShareBuddiesSessionProp_Groups, none), E_INVALIDARG);
  EXPECT_EQ(shared->get_Property(0, nullptr), E_POINTER);
  EXPECT_EQ(shared->Invite(u"x", u"y", nullptr), QEL_E_NOT_SUPPORTED);
  EXPECT_EQ(shared->CancelProposal(u"x"), E_FAIL);
  EXPECT_EQ(shared->Eject(u"x", u"y", nullptr), E_FAIL);
  DwemVarClear(&value);
  DwemVarClear(&none);
  shared->Release();
  // The agent still owns the core session, so its counter can be read after the client object is
  // gone.
  EXPECT_EQ(m_buddyAgent.Last()->closed, 1) << "the last release ends the session";
  manager->Release();
}

}  // namespace
}  // namespace XferTest
