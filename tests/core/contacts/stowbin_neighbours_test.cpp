// The stored-list manager feeding the presence and privacy managers it fetches from
// the session: the list's buddies and privacy settings when the list is put to use,
// and every item change the server accepts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "interfaces/contacts_presence.h"
#include "interfaces/contacts_privacy.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::Strings;

// A session whose GetManager makes the real managers of groups 3 and 9, each over a
// scripted service of its own.
class TManagingSession : public ZoltTest::TFakeStowbinSession {
 public:
  // Managers are built on first request and kept, so each later request for a group gets the same
  // object through QueryInterface. A group other than 3 or 9 gets E_NOTIMPL and a null pointer.
  HRESULT GetManager(int32_t group, IBuffer*, const GUID& iid, void** out) override {
    *out = nullptr;
    if (group != 3 && group != 9) return E_NOTIMPL;
    // Indexing the map makes an empty slot, and the reference lets DwemCreateSimpleInstance fill
    // it in place.
    KVET::CComPtr<IManager>& manager = managers[group];
    if (!manager) {
      const GUID& clsid = group == 3 ? CLSID_BuddyManager : CLSID_CavManager;
      HRESULT hr = DwemCreateSimpleInstance(clsid, IID_IManager, reinterpret_cast<void**>(&manager));
      if (FAILED(hr)) return hr;
      // A std::map does not move its elements when others are added, so the service address given
      // to the manager of group 3 stays good once group 9 has its own.
      hr = manager->Init(this, &services[group]);
      if (FAILED(hr)) return hr;
    }
    return manager->QueryInterface(iid, out);
  }
  std::map<int32_t, KVET::CComPtr<IManager>> managers;
  std::map<int32_t, ZoltTest::TFakeStowbinService> services;
};

// Stored-list rights: class limits (buddies, groups, permits, denies, ...), name length.
Bytes StowbinRights() {
  // The values are 16-bit numbers with the high byte first, so tag 0x04 allows 100 buddies, 5
  // groups, 10 permits and 10 denies.
  Bytes tlvs;
  ContactsTest::PutTlv(tlvs, 0x04, {0, 100, 0, 5, 0, 10, 0, 10, 0, 1, 0, 1});
  ContactsTest::PutTlv(tlvs, 0x02, {0, 200});
  ContactsTest::PutTlv(tlvs, 0x03, {0x03, 0xE8});
  ContactsTest::PutTlv(tlvs, 0x06, {0, 48});
  ContactsTest::PutTlv(tlvs, 0x0C, {0, 50});
  return tlvs;
}

// Brings all three managers up over scripted services. Tests call StartWith() to load a list into
// the stored-list manager, then UseStowbin(), and read the effect through `presence` and
// `privacy`.
class StowbinNeighboursTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_StowbinManager, IID_IStowbinManagerInternal,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
    // Nothing but Init has touched the session so far, so the two entries prove that Init asked
    // for both managers.
    ASSERT_EQ(session.managers.size(), 2u) << "presence and privacy fetched at Init";
    ASSERT_EQ(session.managers[3]->QueryInterface(IID_IBuddyManager,
                                                  reinterpret_cast<void**>(&presence)),
              S_OK);
    ASSERT_EQ(session.managers[9]->QueryInterface(IID_ICavManager,
                                                  reinterpret_cast<void**>(&privacy)),
              S_OK);
    // Both services start and get their rights.
    Bytes buddyRights, cavRights;
    ContactsTest::PutTlv(buddyRights, 0x01, ContactsTest::U16(50));
    ContactsTest::PutTlv(cavRights, 0x02, ContactsTest::U16(50));
    for (int32_t group : {3, 9}) {
      // The order matters: the service is online before OnStartup, the rights arrive between the
      // two start-up calls, and `sent` is emptied last so that a test can assert that nothing was
      // sent afterwards.
      ZoltTest::TFakeStowbinService& s = session.services[group];
      s.state = ConnectionState_Online;
      s.owner->OnStartup(&s, false);
      s.Deliver(0x03, group == 3 ? buddyRights : cavRights, nullptr);
      s.owner->OnFinalStartup(&s, false);
      s.sent.clear();
    }
    path = m_home.Path() + "/list.cache";
  }
  void TearDown() override {
    // Every pointer of the fixture goes before the session's managers do, and pending messages are
    // run before the check, so a listener still registered at that point was really left behind.
    presence.Release();
    privacy.Release();
    stowbin.Release();
    manager.Release();
    session.managers.clear();
    QuibDispatchMessages(-1);
    EXPECT_TRUE(session.listeners.empty());
    ZoltTest::TCoreFixture::TearDown();
  }
  // Plays a start-up by hand up to a loaded list, without calling UseStowbin(), so that a test can
  // look at the state before the hand-over.
  void StartWith(const ZoltTest::TBody& body) {
    ASSERT_EQ(manager->InitStowbin(nullptr, ContactsTest::U16Text(path).c_str()), S_OK);
    ASSERT_EQ(service.owner->OnStartup(&service, false), S_FALSE);
    service.state = ConnectionState_Online;
    service.Deliver(0x03, StowbinRights(), nullptr);
    // The list reply carries the context of the last command sent, which after the rights is the
    // request for the list. Sending anything in between would pair the reply with the wrong
    // request.
    service.Deliver(0x06, ZoltTest::WriteBody(body), service.sent.back().context);
    ASSERT_EQ(manager->GetStowbin(&stowbin), S_OK);
    service.sent.clear();
  }
  // Commits the copy and accepts every change command, also those the copy sends once
  // earlier ones are answered.
  void CommitAccepted() {
    service.sent.clear();
    ASSERT_EQ(stowbin->Commit(), S_OK);
    // The loop goes by index and reads the size anew each time because Deliver() can make the copy
    // send its next batch, which appends to `sent` while it is being walked.
    for (size_t next = 0; next < service.sent.size(); ++next) {
      const uint16_t subtype = service.sent[next].subtype;
      if (subtype < 0x08 || subtype > 0x0A) continue;
      // A reference of its own keeps the context alive if `sent` grows during Deliver().
      KVET::CComPtr<IUnknown> context = service.sent[next].context;
      // Forty zero bytes give more accepted codes than these small commits have records, so one
      // reply fits every batch.
      service.Deliver(0x0E, Bytes(40, 0), context);
    }
    EXPECT_EQ(service.sent.back().subtype, 0x12) << "the cluster ended";
    service.sent.clear();
  }
  std::vector<std::string> Denies() {
    IStringList* list = nullptr;
    privacy->GetDenyList(&list);
    std::vector<std::string> out = Strings(list);
    if (list) list->Release();
    return out;
  }

  ZoltTest::TFakeStowbinService service;
  TManagingSession session;
  KVET::CComPtr<IStowbinManagerInternal> manager;
  KVET::CComPtr<IStowbin> stowbin;
  KVET::CComPtr<IBuddyManager> presence;
  KVET::CComPtr<ICavManager> privacy;
  std::string path;
};

TEST_F(StowbinNeighboursTest, UsingTheListHandsItToPresenceAndPrivacy) {
  ZoltTest::TBody body = ContactsTest::BuddyBody({"alice", "bob"}, {"hidden"});
  // Attribute 202 of this class 4 item holds the privacy mode. Its value 4 is what GetCavMode()
  // reports below as CavMode_DenySome.
  ZoltTest::TBodyItem privacyItem{"", 0, 20, 4, {}};
  ZoltTest::PutTlv(privacyItem.attributes, 202, {4});
  body.items.insert(body.items.begin() + 1, privacyItem);
  // Class 3 is the deny class, so Dan must appear in the privacy manager's deny list.
  body.items.insert(body.items.begin() + 2, {"Dan", 0, 21, 3, {}});
  StartWith(body);
  EXPECT_EQ(presence->IsUserWatched(u"alice"), S_FALSE) << "not before UseStowbin";
  ASSERT_EQ(manager->UseStowbin(), S_OK);
  EXPECT_EQ(presence->IsUserWatched(u"alice"), S_OK);
  EXPECT_EQ(presence->IsUserWatched(u"bob"), S_OK);
  EXPECT_EQ(presence->IsUserWatched(u"hidden"), S_FALSE);
  CavMode mode = 0;
  privacy->GetCavMode(&mode);
  EXPECT_EQ(mode, CavMode_DenySome);
  EXPECT_EQ(Denies(), (std::vector<std::string>{"Dan"}));
  EXPECT_EQ(privacy->SetCavMode(CavMode_PermitAll), E_UNEXPECTED) << "the list is in charge";
  // Taking the list over is purely local: neither manager may send its service a command of its
  // own.
  for (int32_t group : {3, 9}) EXPECT_TRUE(session.services[group].sent.empty()) << group;
}

TEST_F(StowbinNeighboursTest, AcceptedItemChangesReachPresenceAndPrivacy) {
  StartWith(ContactsTest::BuddyBody({"alice"}));
  ASSERT_EQ(manager->UseStowbin(), S_OK);
  service.sent.clear();
  KVET::CComPtr<IStowerGroup> group;
  ASSERT_EQ(stowbin->GetGroup(0, &group), S_OK);
  KVET::CComPtr<IStowerItem> added;
  ASSERT_EQ(group->AddItem(u"New Pal", SBID_Buddy, &added, false), S_OK);
  ASSERT_EQ(stowbin->AddRootItem(u"Eve", SBID_Deny, nullptr), S_OK);
  // The lookup uses "newpal" for the item added as "New Pal", since names match without regard to
  // case and spaces.
  EXPECT_EQ(presence->IsUserWatched(u"newpal"), S_FALSE) << "not before the server accepts";
  CommitAccepted();
  EXPECT_EQ(presence->IsUserWatched(u"newpal"), S_OK);
  EXPECT_EQ(Denies(), (std::vector<std::string>{"Eve"}));

  // Index 1 is the new buddy, because alice was loaded first and holds index 0.
  ASSERT_EQ(group->RemoveItem(1), S_OK);
  CommitAccepted();
  EXPECT_EQ(presence->IsUserWatched(u"newpal"), S_FALSE);
  EXPECT_EQ(presence->IsUserWatched(u"alice"), S_OK);
}

TEST_F(StowbinNeighboursTest, ReflectedChangesHandTheListOverAgain) {
  StartWith(ContactsTest::BuddyBody({"alice"}));
  ASSERT_EQ(manager->UseStowbin(), S_OK);
  // Another session added "new pal1" to group 1: name, group 1, item 200, class 0.
  const Bytes record = {0, 8, 'n', 'e', 'w', ' ', 'p', 'a', 'l', '1', 0, 1, 0, 200, 0, 0, 0, 0};
  // A null context means that this answers no request. In the record the length 8 counts the space
  // in "new pal1", and the last two zero bytes are an empty attribute block.
  service.Deliver(0x08, record, nullptr);
  EXPECT_EQ(presence->IsUserWatched(u"newpal1"), S_OK);
  EXPECT_EQ(presence->IsUserWatched(u"alice"), S_OK);
}

}  // namespace
