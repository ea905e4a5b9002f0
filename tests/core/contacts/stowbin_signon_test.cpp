// The stored list through a signed-on session and the PELAN test server: the first
// sign-on loads the list in parts and writes the cache; the next asks if it changed and
// uses the cached copy; commits reach the server and complete on its answers; changes
// from the account's other sessions and authorization notices arrive from the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/core/contacts/stowbin_signon_fixture.h"

namespace {

using ContactsTest::StowbinSignOnTest;
using PelanTest::Bytes;
using PelanTest::SStowbinAnswer;
using ZoltTest::TBody;
using ZoltTest::TBodyItem;

const Bytes kCacheHeader = {'Z', 'U', 'K', ' ', 'S', 't', 'o', 'w', 'b', 'i', 'n', ' ', '1', '.', '1', 0};

Bytes CacheBytes(const TBody& body) {
  Bytes out = kCacheHeader;
  const Bytes written = ZoltTest::WriteBody(body);
  out.insert(out.end(), written.begin(), written.end());
  return out;
}

int32_t TotalItems(IStowbin* copy) {
  int32_t items = -1;
  if (copy) copy->GetTotalNumItems(&items);
  return items;
}

const TBodyItem* FindItem(const TBody& body, const std::string& name) {
  for (const TBodyItem& item : body.items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

class StowbinEndToEndTest : public StowbinSignOnTest {
 protected:
  // 300 records: the group-order, privacy and preference items, 17 root items and 10
  // groups of 27 buddies; too large for one reply, so it comes in two parts.
  static TBody ServerList() { return ZoltTest::GenerateBody(10, 27, 17, 1000); }

  void SetUp() override {
    StowbinSignOnTest::SetUp();
    if (HasFatalFailure()) return;
    m_stowbinServer->SetList(ServerList());
    m_stowbinServer->SetReplyParts(2);
  }
  // Adds a buddy to the first group and commits.
  void AddBuddy(const char16_t* name) {
    KVET::CComPtr<IStowbin> copy = Stowbin();
    ASSERT_TRUE(copy);
    KVET::CComPtr<IStowerGroup> group;
    ASSERT_EQ(copy->GetGroup(0, &group), S_OK);
    KVET::CComPtr<IStowerItem> item;
    ASSERT_EQ(group->AddItem(name, SBID_Buddy, &item, false), S_OK);
    ASSERT_EQ(copy->Commit(), S_OK);
  }
};

TEST_F(StowbinEndToEndTest, LoadsInPartsThenUsesTheCacheAndCommits) {
  SignOnWithStowbin();
  EXPECT_EQ(m_stowbinServer->Subtypes(0), (std::vector<uint16_t>{0x02, 0x04}))
      << "no cache yet: the whole list is asked for";
  EXPECT_EQ(m_stowbinServer->Replies(0), (std::vector<uint16_t>{0x03, 0x06, 0x06}));
  EXPECT_EQ(TotalItems(Stowbin()), 300);
  EXPECT_EQ(CacheFile(), CacheBytes(ServerList())) << "the two parts merged are the list";
  struct stat st {};
  ASSERT_EQ(stat(m_cachePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SignOffToOffline();

  SignOnWithStowbin();
  const std::vector<PelanTest::SKemo> second = m_stowbinServer->Commands(1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].type, 0x05);
  EXPECT_EQ(second[1].body, (Bytes{0, 0, 0x03, 0xE8, 0x01, 0x2C}))
      << "the cached copy's timestamp and its 300 records";
  EXPECT_EQ(m_stowbinServer->Replies(1), (std::vector<uint16_t>{0x03, 0x0F}));
  EXPECT_EQ(TotalItems(Stowbin()), 300) << "the cached copy is used";
  EXPECT_EQ(CacheFile(), CacheBytes(ServerList()));
  ASSERT_EQ(StowbinManager()->UseStowbin(), S_OK);
  ASSERT_TRUE(WaitCommands(1, 0x07));

  AddBuddy(u"brand new buddy");
  ASSERT_TRUE(WaitEvent("complete")) << m_mainServer.FailureText();
  EXPECT_EQ(m_events.events, (std::vector<std::string>{"complete"}));
  ASSERT_TRUE(WaitCommands(1, 0x12));  // sent before the last answer came, read maybe after
  const std::vector<uint16_t> subtypes = m_stowbinServer->Subtypes(1);
  EXPECT_EQ(std::vector<uint16_t>(subtypes.begin() + 3, subtypes.end()),
            (std::vector<uint16_t>{0x11, 0x08, 0x09, 0x12}))
      << "the buddy, then (once it is in) its group's new order, in one cluster";
  const TBody held = m_stowbinServer->List();
  const TBodyItem* added = FindItem(held, "brand new buddy");
  ASSERT_TRUE(added) << "the buddy reached the server";
  EXPECT_EQ(added->groupId, 1);
  EXPECT_EQ(added->classNumber, 0);
  EXPECT_EQ(held.timestamp, 1002u) << "both commands changed the server's list";
  EXPECT_EQ(TotalItems(Stowbin()), 301);
}

// A lost link and the session's reconnect: the new connection's start-up asks if the
// list changed since the copy it cached and goes on with that copy.
TEST_F(StowbinEndToEndTest, ReconnectAsksIfModified) {
  Configure(SessionTest::kBaseFlags | SessionFlags_AutoReconnect);
  SignOnWithStowbin();
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending));
  m_timers->Advance(1);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online, 2)) << m_mainServer.FailureText();
  EXPECT_EQ(m_stowbinServer->Subtypes(1), (std::vector<uint16_t>{0x02, 0x05}));
  EXPECT_EQ(m_stowbinServer->Replies(1), (std::vector<uint16_t>{0x03, 0x0F}));
  EXPECT_EQ(TotalItems(Stowbin()), 300);
  AddBuddy(u"after the reconnect");
  ASSERT_TRUE(WaitEvent("complete")) << m_mainServer.FailureText();
  EXPECT_TRUE(FindItem(m_stowbinServer->List(), "after the reconnect"));
}

// The server's answers to a one-buddy commit (the insert, then the group's update),
// each reaching the copy and the listener.
TEST_F(StowbinEndToEndTest, CommitAnswersFromTheServer) {
  struct SCase {
    const char* name;
    std::vector<SStowbinAnswer> answers;  // buddy insert, group update (default: accepted)
    bool timeout;
    std::string event;
    int32_t failedItems;
    bool kept;  // the buddy stays in the copy and is on the server
  } cases[] = {
      {"accepted", {}, false, "complete", -1, true},
      {"buddy refused", {SStowbinAnswer::Codes({14})}, false, "error", 1, false},
      {"no code for the buddy", {SStowbinAnswer::Codes({})}, false, "error", 1, false},
      {"error reply", {SStowbinAnswer::Error(4)}, false, "error", 1, false},
      {"silence", {SStowbinAnswer::Silence()}, true, "error", 1, false},
  };
  SignOnWithStowbin();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const SStowbinAnswer& answer : c.answers) m_stowbinServer->QueueAnswer(answer);
    m_events.events.clear();
    const std::string narrow = std::string("buddy ") + c.name;
    const std::u16string name(narrow.begin(), narrow.end());
    AddBuddy(name.c_str());
    if (c.timeout) {
      ASSERT_TRUE(QuibTest::RunUntil([&] { return m_stowbinServer->Subtypes(0).back() == 0x08; }));
      m_timers->Advance(44000);
      EXPECT_TRUE(m_events.events.empty()) << "the request time-out is 45 seconds";
      m_timers->Advance(60000);
    }
    ASSERT_TRUE(WaitEvent(c.event)) << m_mainServer.FailureText();
    EXPECT_EQ(m_events.events.size(), 1u);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return m_stowbinServer->Subtypes(0).back() == 0x12; }))
        << "the commit's cluster is closed on the server";
    if (c.failedItems >= 0) {
      EXPECT_EQ(m_events.lastItemChanges, c.failedItems);
    }
    KVET::CComPtr<IStowerGroup> group;
    ASSERT_EQ(Stowbin()->GetGroup(0, &group), S_OK);
    KVET::CComPtr<IStowerItem> item;
    EXPECT_EQ(group->GetItemByName(name.c_str(), &item) == S_OK, c.kept);
    EXPECT_EQ(FindItem(m_stowbinServer->List(), narrow) != nullptr, c.kept);
  }
}

// A commit of two batches (the buddy, then its group's new order) whose second batch
// cannot be sent: the server puts the rate class into its limited state ahead of its
// answer to the first. The commit still ends, with the group's change reported as not
// applied and undone in the copy.
TEST_F(StowbinEndToEndTest, CommitWhoseLaterBatchCannotBeSentEndsWithAnError) {
  SignOnWithStowbin();
  SStowbinAnswer accepted = SStowbinAnswer::Codes({0});
  accepted.before = [](PelanTest::TPelanConnection& connection) {
    connection.SendKemo(PelanTest::TPelanGenericService::RateNotice(1500));
  };
  m_stowbinServer->QueueAnswer(accepted);
  KVET::CComPtr<IStowerGroup> group;
  ASSERT_EQ(Stowbin()->GetGroup(0, &group), S_OK);
  AddBuddy(u"sent alone");
  ASSERT_TRUE(WaitEvent("error")) << "the commit ends " << m_mainServer.FailureText();
  EXPECT_EQ(m_events.events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(m_events.lastItemChanges, 1) << "the group's update was not applied";
  KVET::CComPtr<IStowerItem> item;
  EXPECT_EQ(group->GetItemByName(u"sent alone", &item), S_OK) << "the server took the buddy";
  EXPECT_EQ(m_stowbinServer->Subtypes(0), (std::vector<uint16_t>{0x02, 0x04, 0x11, 0x08}));
}

// Changes made by another session arrive as one cluster; authorization notices reach
// the listener, and the manager's own authorization commands reach the server.
TEST_F(StowbinEndToEndTest, ReflectedChangesAndAuthorization) {
  SignOnWithStowbin();
  TBodyItem pal{"pal from elsewhere", 1, 500, 0, {}};
  TBodyItem group = ServerList().items[3 + 17];  // "Group 0" with its order list
  ASSERT_EQ(group.name, "Group 0");
  std::vector<uint16_t> order;
  for (uint16_t id = 1; id <= 27; ++id) order.push_back(id);
  order.push_back(500);
  group.attributes = ZoltTest::OrderList(order);
  ASSERT_TRUE(m_stowbinServer->Reflect(0, {{0x09, {group}, {}}, {0x08, {pal}, {}}}, true));
  ASSERT_TRUE(WaitEvent("change")) << m_mainServer.FailureText();
  EXPECT_EQ(m_events.lastItemChanges, 2);
  KVET::CComPtr<IStowerGroup> first;
  ASSERT_EQ(Stowbin()->GetGroup(0, &first), S_OK);
  int32_t buddies = 0;
  first->GetNumItems(&buddies);
  EXPECT_EQ(buddies, 28);
  KVET::CComPtr<IStowerItem> item;
  EXPECT_EQ(first->GetItemByName(u"pal from elsewhere", &item), S_OK);

  m_events.events.clear();
  ASSERT_TRUE(m_stowbinServer->SendAuthorization(0, 0x19, "Ann", -1, "may I?", "de"));
  ASSERT_TRUE(m_stowbinServer->SendAuthorization(0, 0x1B, "Bob", 0, "no", ""));
  ASSERT_TRUE(m_stowbinServer->SendAuthorization(0, 0x1C, "Cid", -1, "", ""));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_events.events.size() >= 3; }));
  EXPECT_EQ(m_events.events,
            (std::vector<std::string>{"request Ann", "rejected Bob", "added Cid"}));
  IStowbinManager* manager = StowbinManager();
  ASSERT_EQ(manager->AcceptAuthorizationRequest(u"Ann"), S_OK);
  ASSERT_EQ(manager->SendAuthorizationRequest(u"Dee", u"hello", u"fr"), S_OK);
  ASSERT_TRUE(WaitCommands(0, 0x18));
  const std::vector<PelanTest::SStowbinAuthorization> sent = m_stowbinServer->Authorizations(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].subtype, 0x1A);
  EXPECT_EQ(sent[0].name, "Ann");
  EXPECT_EQ(sent[0].accept, 1);
  EXPECT_EQ(sent[1].name, "Dee");
  EXPECT_EQ(sent[1].reason, "hello");
  EXPECT_EQ(sent[1].language, "fr");
}

}  // namespace
