// The presence manager against a scripted family-3 service: rights and start-up, the
// watch map (stored and temporary buddies, one record per normal form), presence
// notices as listener events, the ready notice, temporary-buddy commands and their
// undoing on an error reply, the stored list's buddies, and feed subscriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/contacts_presence.h"
#include "interfaces/session_listener.h"
#include "runtime/alloc_string.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::Names;
using ContactsTest::Strings;
using ContactsTest::U16Text;

// Expected when the limit leaves no room for even one new name. It is a failure code, while a
// batch that got some names in before the limit returns S_FALSE, which is a success code.
constexpr HRESULT kLimitReached = static_cast<HRESULT>(0x80040200);

// A plain copy of one change notice, so a test can check it after the callback has returned.
// flagsBefore records whether the flags field was valid in the old user object, not what its value
// was.
struct SEvent {
  std::string name;
  UserChangeMask mask;
  bool flagsBefore;
  uint32_t flagsAfter;
};

// Records what the manager reports and decides nothing itself. Tests clear events between steps,
// but ready is a running total over a whole test, so later expectations build on earlier ones.
class TListener : public IBuddyManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBuddyManagerListener, static_cast<IBuddyManagerListener*>(this)})
 public:
  std::vector<SEvent> events;
  int ready = 0;
  HRESULT OnBuddyInfoChange(IBuddyManager*, IUser* before, IUser* after,
                            const UserChangeMask* changed) override {
    // Zeroed first, so flagsAfter reads 0 if GetFlags writes nothing.
    SEvent event{};
    char16_t* name = nullptr;
    after->GetScreenName(&name);
    // The narrowing cast suits the ASCII names used here. The test on name covers a null string
    // when GetScreenName yields none.
    for (const char16_t* p = name; p && *p; ++p) event.name.push_back(static_cast<char>(*p));
    // The string belongs to the caller, so it is freed once its characters are copied.
    QuibFreeString(name);
    event.mask = *changed;
    event.flagsBefore = before->AreFieldsValid(UserField_Flags) == S_OK;
    after->GetFlags(&event.flagsAfter);
    events.push_back(event);
    return S_OK;
  }
  HRESULT OnBuddyListReady(IBuddyManager*) override {
    ++ready;
    return S_OK;
  }
};

// Rights reply: maximum buddies, VYX entries, temporary buddies.
Bytes Rights(uint16_t maxBuddies, uint16_t maxTemp) {
  // The middle value is fixed at 7, which LimitsAndStateBeforeAndAfterRights reads back through
  // GetMaxVyxBroadcastInfo.
  Bytes out;
  ContactsTest::PutTlv(out, 0x01, ContactsTest::U16(maxBuddies));
  ContactsTest::PutTlv(out, 0x03, ContactsTest::U16(7));
  ContactsTest::PutTlv(out, 0x04, ContactsTest::U16(maxTemp));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Holds one manager between a scripted service and session. A test moves it through Start,
// UseList, Notice and Stop, and may repeat that cycle on the same manager, so Stop has to leave it
// ready for another Start. The ASSERT checks inside these helpers end the helper, not the test
// that called it.
class BuddyManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BuddyManager, IID_IBuddyManagerInternal,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
    // Init must have registered the manager with the session exactly once. TearDown checks the
    // other half, that releasing the manager removes it.
    ASSERT_EQ(session.listeners.size(), 1u);
    KVET::CComPtr<IListenable> listenable;
    ASSERT_EQ(manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &listener), S_OK);
  }
  void TearDown() override {
    // Pending dispatches run first, while the manager is alive and the listener is still
    // registered.
    QuibDispatchMessages(-1);
    // The manager is null if SetUp stopped at its creation, and TearDown still runs then.
    if (manager) {
      KVET::CComPtr<IListenable> listenable;
      manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
      listenable->UnregisterListener(GUID_NULL, &listener);
    }
    manager.Release();
    EXPECT_TRUE(session.listeners.empty()) << "the session listener was not unregistered";
    // Recorded commands hold references to context objects, which are dropped before the base
    // fixture tears down.
    service.sent.clear();
    ZoltTest::TCoreFixture::TearDown();
  }

  IServiceOwner* Owner() { return service.owner; }
  // Plays the whole start-up. The capabilities go in first because SetCapsFlags is refused once
  // the service runs. OnStartup returns S_FALSE, as start-up stays open until the rights reply
  // 0x03 arrives, and that reply must complete it exactly once. sent is cleared at the end, so a
  // test sees just the commands it causes itself.
  void Start(uint32_t caps = 0x3, uint16_t maxBuddies = 100, uint16_t maxTemp = 10) {
    ASSERT_EQ(manager->SetCapsFlags(caps), S_OK);
    service.state = ConnectionState_Online;
    ASSERT_EQ(Owner()->OnStartup(&service, false), S_FALSE);
    ASSERT_FALSE(service.sent.empty());
    EXPECT_EQ(service.sent.back().subtype, 0x02);
    EXPECT_TRUE(service.sent.back().bypass);
    // Tag 5, length 2, then the capability flags as two bytes.
    EXPECT_EQ(service.sent.back().payload, Concat({{0, 5, 0, 2}, ContactsTest::U16(caps)}));
    ASSERT_EQ(service.Deliver(0x03, Rights(maxBuddies, maxTemp), nullptr), S_OK);
    EXPECT_EQ(service.startupCompletes, 1);
    Owner()->OnFinalStartup(&service, false);
    service.sent.clear();
  }
  // Takes the service offline and resets the completion count, which the next Start expects to be
  // exactly 1.
  void Stop() {
    service.state = ConnectionState_Offline;
    Owner()->OnStateChange(&service, ConnectionState_Offline, nullptr);
    service.startupCompletes = 0;
  }
  // Hands the manager a complete stored list. A second call replaces the first, so a name missing
  // from the new list stops being a stored buddy.
  void UseList(const std::vector<std::string>& buddies,
               const std::vector<std::string>& hidden = {}) {
    KVET::CComPtr<IStowbin> copy = ContactsTest::MakeCopy(ContactsTest::BuddyBody(buddies, hidden));
    ASSERT_EQ(manager->StowbinInit(copy), S_OK);
  }
  HRESULT Notice(uint16_t subtype, const Bytes& payload) {
    return service.Deliver(subtype, payload, nullptr);
  }
  // False has two meanings: the name is not watched, or it is watched but no presence data has
  // arrived. True proves both that it is watched and that its flags are known.
  bool HasFlags(const std::string& name) {
    KVET::CComPtr<IUser> snapshot;
    if (manager->GetBuddySnapshot(U16Text(name).c_str(), &snapshot) != S_OK) return false;
    return snapshot->AreFieldsValid(UserField_Flags) == S_OK;
  }
  // Looks at the first command of this subtype and ignores later ones. Names are sorted, so a test
  // does not depend on the manager's order. An empty result can mean no such command or one
  // without names.
  std::vector<std::string> Sent(uint16_t subtype) {
    for (const ZoltTest::SSentKemo& kemo : service.sent) {
      if (kemo.subtype == subtype) {
        std::vector<std::string> names = ContactsTest::ReadNames(kemo.payload);
        std::sort(names.begin(), names.end());
        return names;
      }
    }
    return {};
  }

  ZoltTest::TFakeStowbinService service;
  ZoltTest::TFakeStowbinSession session;
  TListener listener;
  KVET::CComPtr<IBuddyManagerInternal> manager;
};

// How a name is watched, which notice arrives for it, and what listeners hear.
struct SPresenceCase {
  const char* what;
  bool stored;
  bool temporary;
  // 0x0B is an arrival and 0x0C a departure, both carrying user records; 0x0A is a rejection and
  // carries bare names.
  uint16_t subtype;
  size_t events;
  uint32_t flagsAfter;
};

// Each case runs its own Start and Stop on the same manager. The unwatched cases follow watched
// ones and expect no event, so they also depend on Stop dropping both stored and temporary watches
// of the earlier cases.
TEST_F(BuddyManagerTest, PresenceNoticesBecomeChangeEventsForWatchedNames) {
  const SPresenceCase cases[] = {
      {"stored buddy arrives", true, false, 0x0B, 1, 0x10},
      {"temporary buddy arrives", false, true, 0x0B, 1, 0x10},
      {"buddy of both kinds arrives", true, true, 0x0B, 1, 0x10},
      {"unwatched name arrives", false, false, 0x0B, 0, 0},
      {"stored buddy departs", true, false, 0x0C, 1, 0},
      {"stored buddy is rejected", true, false, 0x0A, 1, 0},
      {"unwatched name is rejected", false, false, 0x0A, 0, 0},
  };
  for (const SPresenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    if (c.stored) UseList({"Alice Adams"});
    if (c.temporary) {
      ASSERT_EQ(manager->WatchTempBuddy(u"aliceadams"), S_OK);
    }
    // Events raised by setting up the watch are dropped, so the count below covers the notice
    // alone.
    listener.events.clear();
    // The notice spells the name differently from both the list ("Alice Adams") and the temporary
    // watch ("aliceadams"). All three share one normal form and must reach the same record.
    const Bytes record = c.subtype == 0x0A ? ContactsTest::NameList({"ALICE ADAMS"})
                                           : ContactsTest::UserRecord("ALICE ADAMS", c.flagsAfter);
    // A second record for an unwatched name follows: its block is skipped.
    const Bytes other = c.subtype == 0x0A ? ContactsTest::NameList({"zed"})
                                          : ContactsTest::UserRecord("zed", 0x10);
    EXPECT_EQ(Notice(c.subtype, Concat({record, other})), S_OK);
    ASSERT_EQ(listener.events.size(), c.events);
    if (c.events) {
      // The flags were unknown before and are known afterwards. That is why a departure or
      // rejection of a buddy not yet seen still gives one event, although its flags end as 0: the
      // change is from unknown to 0.
      EXPECT_FALSE(listener.events[0].flagsBefore);
      EXPECT_NE(listener.events[0].mask.added & UserField_Flags, 0u);
      EXPECT_EQ(listener.events[0].flagsAfter, c.flagsAfter);
    }
    if (c.stored) {
      EXPECT_TRUE(HasFlags("alice adams"));
    }
    // Nothing changes on a second, equal notice.
    listener.events.clear();
    Notice(c.subtype, record);
    EXPECT_TRUE(listener.events.empty());
    Stop();
  }
}

// A batch is handled record by record, not checked as a whole first. Alice's event stands although
// the call then fails on bob, and bob's record stays without flags.
TEST_F(BuddyManagerTest, CutRecordStopsTheBatchAfterTheRecordsBeforeIt) {
  Start();
  UseList({"alice", "bob"});
  const Bytes bob = ContactsTest::UserRecord("bob", 0x10);
  // Three bytes short, so the name is whole but the data after it is cut.
  const Bytes cut(bob.begin(), bob.end() - 3);
  EXPECT_EQ(Notice(0x0B, Concat({ContactsTest::UserRecord("alice", 0x10), cut})), E_FAIL);
  ASSERT_EQ(listener.events.size(), 1u);
  EXPECT_EQ(listener.events[0].name, "alice");
  EXPECT_FALSE(HasFlags("bob"));
  // The length byte promises three characters and one follows.
  EXPECT_EQ(Notice(0x0B, Bytes{3, 'b'}), E_FAIL);  // a cut name
  // Skipping an unwatched name still means reading past the block behind it. A bare name in a 0x0B
  // notice therefore fails, though nobody watches zed.
  EXPECT_EQ(Notice(0x0B, ContactsTest::NameList({"zed"})), E_FAIL);  // unwatched, no block
}

// Ready needs capability 0x2, a session that has come online and presence data for each stored
// buddy. The notice is queued rather than made inside the call that completes the condition, so
// each step dispatches before it checks the count.
TEST_F(BuddyManagerTest, ReadyOncePerServiceStartWhenEveryStoredBuddyHasFlags) {
  // Empty list: ready as soon as the session is online, one dispatch later.
  Start();
  UseList({});
  // An empty list has nobody to wait for, yet the manager is not ready until the session is
  // online.
  EXPECT_EQ(manager->IsReady(), S_FALSE);
  KVET::CComPtr<ISessionListener> sessionListener;
  ASSERT_EQ(manager->QueryInterface(IID_ISessionListener, reinterpret_cast<void**>(&sessionListener)),
            S_OK);
  sessionListener->OnSessionOnline(&session);
  EXPECT_EQ(listener.ready, 0);
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 1);
  EXPECT_EQ(manager->IsReady(), S_OK);
  // Going online again within the same service run must not repeat the notice.
  sessionListener->OnSessionOnline(&session);
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 1);

  // After a restart, a partial list is not ready; the notice that completes it is.
  Stop();
  EXPECT_EQ(manager->IsReady(), S_FALSE);
  Start();
  // "hidden one" is an ordinary buddy despite its name and must be waited for. Carol is the hidden
  // entry: no notice for her arrives below, and the list still becomes complete.
  UseList({"alice", "bob", "hidden one"}, {"carol"});
  Notice(0x0B, ContactsTest::UserRecord("alice", 0x10));
  sessionListener->OnSessionOnline(&session);
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 1);
  // A temporary buddy's notice does not complete the list.
  ASSERT_EQ(manager->WatchTempBuddy(u"dave"), S_OK);
  Notice(0x0B, ContactsTest::UserRecord("dave", 0x10));
  Notice(0x0A, ContactsTest::NameList({"bob"}));  // a rejection counts as presence data
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 1);
  // The last buddy without data. A departure with flags 0 completes the list just as an arrival
  // does.
  Notice(0x0C, ContactsTest::UserRecord("hidden one", 0));
  EXPECT_EQ(listener.ready, 1) << "told one dispatch later";
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 2);
  // Further presence data after the notice does not raise a second one in this run.
  Notice(0x0B, ContactsTest::UserRecord("bob", 0x10));
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 2);

  // A buddy without flags that leaves the list no longer holds it up.
  Stop();
  // This run makes no further OnSessionOnline call, so the check has to come from a presence
  // batch.
  Start();
  UseList({"alice", "bob"});
  Notice(0x0B, ContactsTest::UserRecord("alice", 0x10));
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 2);
  UseList({"alice"});
  Notice(0x0B, ContactsTest::UserRecord("zed", 0x10));  // any batch runs the check
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 3);
  Stop();

  // Without capability 0x2 there is no ready notice.
  Start(0x1);
  UseList({});
  sessionListener->OnSessionOnline(&session);
  QuibDispatchMessages(-1);
  EXPECT_EQ(listener.ready, 3);
  EXPECT_EQ(manager->IsReady(), S_FALSE);
}

// Names that differ in case or spaces are one buddy. The wire gets the normal form, while the list
// handed to callers keeps a spelling the caller used.
TEST_F(BuddyManagerTest, TemporaryBuddiesGoOnTheWireByNormalForm) {
  // There is no limit to check against before the rights reply, and the call is refused.
  EXPECT_EQ(manager->WatchTempBuddy(u"carol"), E_UNEXPECTED);
  Start();
  EXPECT_EQ(manager->WatchTempBuddies(Names({"Carol", "c a r o l", "Dave"})), S_OK);
  EXPECT_EQ(Sent(0x0F), (std::vector<std::string>{"carol", "dave"}));
  IStringList* list = nullptr;
  ASSERT_EQ(manager->GetTempBuddyList(&list), S_OK);
  // "Carol" and "c a r o l" merged into one entry, which shows the later spelling of the batch.
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"Dave", "c a r o l"}));
  list->Release();
  service.sent.clear();
  EXPECT_EQ(manager->WatchTempBuddy(u"DAVE"), S_FALSE) << "already watched";
  EXPECT_TRUE(service.sent.empty());
  // A name that is not watched is passed over without spoiling the result, and just dave goes on
  // the wire.
  EXPECT_EQ(manager->UnwatchTempBuddies(Names({"dave", "nobody"})), S_OK);
  EXPECT_EQ(Sent(0x10), (std::vector<std::string>{"dave"}));
  EXPECT_EQ(manager->IsUserWatched(u"carol"), S_FALSE) << "temporary only";
}

struct SLimitCase {
  uint16_t maximum;
  std::vector<std::string> names;
  HRESULT result;
  size_t watched;
};

// Separates the outcomes at the limit. With maximum 0 nothing is added and the call fails; with
// maximum 1, "a" and "b" leave one name watched and S_FALSE. Each Start brings a new maximum in
// its rights reply.
TEST_F(BuddyManagerTest, TemporaryBuddyLimit) {
  const SLimitCase cases[] = {
      {0, {"a"}, kLimitReached, 0},
      {2, {"a", "b"}, S_OK, 2},
      {1, {"a", "b"}, S_FALSE, 1},  // some were added before the limit
  };
  for (const SLimitCase& c : cases) {
    Start(0x3, 100, c.maximum);
    EXPECT_EQ(manager->WatchTempBuddies(Names(c.names)), c.result);
    IStringList* list = nullptr;
    manager->GetTempBuddyList(&list);
    EXPECT_EQ(Strings(list).size(), c.watched);
    list->Release();
    Stop();
  }
}

// An error reply hands back the context object sent with the command, and the manager uses it to
// find what to undo. Undoing must cover what that command changed, not the names it was given.
TEST_F(BuddyManagerTest, ErrorReplyUndoesTheTemporaryBuddyCommand) {
  Start();
  ASSERT_EQ(manager->WatchTempBuddy(u"erin"), S_OK);
  // Erin is watched already, so this command really adds carol and dave. Its context must not take
  // erin along when it is undone.
  ASSERT_EQ(manager->WatchTempBuddies(Names({"carol", "dave", "Erin"})), S_OK);
  KVET::CComPtr<IUnknown> addContext = service.sent.back().context;
  ASSERT_TRUE(addContext);
  ASSERT_EQ(manager->UnwatchTempBuddy(u"dave"), S_OK);
  KVET::CComPtr<IUnknown> removeContext = service.sent.back().context;
  // The removal is refused, so dave must be watched again. The next call proves it by returning
  // S_OK.
  service.Deliver(0x01, ContactsTest::U16(4), removeContext);
  EXPECT_EQ(manager->UnwatchTempBuddy(u"dave"), S_OK) << "dave came back";
  // Dave is already gone by now, so undoing the add takes away carol and must cope with the
  // missing dave.
  service.Deliver(0x01, ContactsTest::U16(4), addContext);
  IStringList* list = nullptr;
  manager->GetTempBuddyList(&list);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"erin"}))
      << "only what the refused command added is undone";
  list->Release();
  service.Deliver(0x01, ContactsTest::U16(4), nullptr);  // other errors change nothing
}

// Being stored and being temporary are two marks on one record. The record lives until both are
// gone, so the presence data survives the end of the temporary watch and disappears with the
// stored entry.
TEST_F(BuddyManagerTest, OneRecordPerNameWhateverTheKindsOfWatching) {
  Start();
  UseList({"Alice"});
  ASSERT_EQ(manager->WatchTempBuddy(u"ALICE"), S_OK);
  Notice(0x0B, ContactsTest::UserRecord("alice", 0x10));
  EXPECT_EQ(listener.events.size(), 1u) << "one record, one event";
  EXPECT_EQ(manager->IsUserWatched(u"a lice"), S_OK);
  ASSERT_EQ(manager->UnwatchTempBuddy(u"alice"), S_OK);
  EXPECT_TRUE(HasFlags("alice")) << "the record stays with the other kind";
  // Starts at -1, so a call that writes nothing cannot pass for a count.
  int32_t count = -1;
  manager->GetNumBuddies(&count);
  EXPECT_EQ(count, 1);
  UseList({});
  EXPECT_EQ(manager->IsUserWatched(u"alice"), S_FALSE);
  KVET::CComPtr<IUser> snapshot;
  // A failed lookup must also leave the output pointer null.
  EXPECT_EQ(manager->GetBuddySnapshot(u"alice", &snapshot), E_FAIL);
  EXPECT_FALSE(snapshot);
}

TEST_F(BuddyManagerTest, StoredListDecidesTheBuddies) {
  // A maximum of two buddies, which the three-name list below exceeds. It also leaves room for
  // dave next to alice later on.
  Start(0x3, 2, 10);
  EXPECT_EQ(manager->Reset(), S_FALSE) << "nothing watched yet, not in stored-list mode";
  UseList({"alice", "bob", "carol"}, {"hidden"});
  int32_t count = -1;
  manager->GetNumBuddies(&count);
  EXPECT_EQ(count, 2) << "the maximum holds";
  EXPECT_EQ(manager->IsUserWatched(u"hidden"), S_FALSE);
  // Once a stored list is in use it decides the buddies, so Reset is refused.
  EXPECT_EQ(manager->Reset(), E_UNEXPECTED);
  EXPECT_TRUE(service.sent.empty()) << "stored buddies are never sent";

  // A separate copy containing dave, needed for its item object and as the list passed along with
  // the changes.
  KVET::CComPtr<IStowbin> copy = ContactsTest::MakeCopy(ContactsTest::BuddyBody({"dave"}));
  KVET::CComPtr<IStowerItem> dave;
  {
    KVET::CComPtr<IObjectList> items;
    copy->GetItemsOfClass(SBID_Buddy, &items);
    items->GetObjectWithInterface(0, IID_IStowerItem, reinterpret_cast<void**>(&dave));
  }
  UseList({"alice"});
  EXPECT_EQ(manager->StowbinChange(copy, StowbinChangeKind_Insert, SBID_Buddy, u"dave", dave), S_OK);
  EXPECT_EQ(manager->IsUserWatched(u"dave"), S_OK);
  // A deletion is checked against the list passed with it. That copy still contains dave, so he
  // stays watched; the same deletion with the empty list below removes him.
  EXPECT_EQ(manager->StowbinChange(copy, StowbinChangeKind_Delete, SBID_Buddy, u"dave", dave), S_OK);
  EXPECT_EQ(manager->IsUserWatched(u"dave"), S_OK) << "the list still holds a dave";
  KVET::CComPtr<IStowbin> empty = ContactsTest::MakeCopy(ContactsTest::BuddyBody({}));
  manager->StowbinChange(empty, StowbinChangeKind_Delete, SBID_Buddy, u"dave", dave);
  EXPECT_EQ(manager->IsUserWatched(u"dave"), S_FALSE);
  manager->StowbinChange(empty, StowbinChangeKind_Insert, SBID_Deny, u"eve", dave);
  EXPECT_EQ(manager->IsUserWatched(u"eve"), S_FALSE) << "other classes are ignored";
}

// Subscriptions made before the service runs are kept until final start-up. The second one for
// feed 9 returns S_FALSE, and the payload shows that the first buffer's bytes 1, 2, 3 stay behind
// the two-byte feed number.
TEST_F(BuddyManagerTest, FeedSubscriptionsAreSentAtFinalStartup) {
  Bytes first = {1, 2, 3};
  KVET::CComPtr<IBuffer> a;
  KVET::CComPtr<IBuffer> b;
  CreateBuffer(3, first.data(), &a);
  CreateBuffer(1, first.data(), &b);
  EXPECT_EQ(manager->SubscribeToFeed(9, a), S_OK);
  EXPECT_EQ(manager->SubscribeToFeed(9, b), S_FALSE);
  service.state = ConnectionState_Online;
  // The steps are played by hand because Start clears the sent commands, and the command under
  // test goes out in the last step.
  Owner()->OnStartup(&service, false);
  service.Deliver(0x03, Rights(1, 1), nullptr);
  Owner()->OnFinalStartup(&service, false);
  ASSERT_EQ(service.sent.back().subtype, 0x0D);
  EXPECT_EQ(service.sent.back().payload, (Bytes{0, 9, 1, 2, 3}));
}

TEST_F(BuddyManagerTest, LimitsAndStateBeforeAndAfterRights) {
  int32_t value = 0;
  EXPECT_EQ(manager->GetMaxBuddies(&value), E_UNEXPECTED);
  // The null check comes before the state check: no rights are known yet, but the result is
  // E_POINTER.
  EXPECT_EQ(manager->GetMaxBuddies(nullptr), E_POINTER);
  Start(0x3, 40, 6);
  EXPECT_EQ(manager->SetCapsFlags(0), E_UNEXPECTED) << "the service runs";
  manager->GetMaxBuddies(&value);
  EXPECT_EQ(value, 40);
  manager->GetMaxTempBuddies(&value);
  EXPECT_EQ(value, 6);
  manager->GetMaxVyxBroadcastInfo(&value);
  EXPECT_EQ(value, 7);
  // Tag 1 announces nine bytes and none follow.
  EXPECT_EQ(service.Deliver(0x03, Bytes{0, 1, 0, 9}, nullptr), E_FAIL) << "cut TLV";
  Stop();
  // The limits belong to one service run and are forgotten when it goes offline.
  EXPECT_EQ(manager->GetMaxBuddies(&value), E_UNEXPECTED);
}

}  // namespace
