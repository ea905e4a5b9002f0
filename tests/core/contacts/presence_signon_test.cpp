// Presence, privacy and buddy art through a signed-on session and the PELAN test server:
// once the stored list is in use the server's arrivals for its buddies reach the
// presence listeners and complete the list; the privacy manager, with the list in
// charge, sends no list of its own; temporary buddies and buddy art travel both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/net/kemo.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/session_listener.h"
#include "runtime/alloc_string.h"
#include "tests/core/contacts/stowbin_signon_fixture.h"
#include "tests/support/pelan_pixo_service.h"
#include "tests/support/pelan_presence_service.h"
#include "tests/support/pelan_privacy_service.h"

namespace {

using PelanTest::Bytes;

// Puts the stored list to use at the end of the connection's start-up, as the client
// API does, so that presence and privacy have it before the session is online.
class TStarter : public ISessionListenerImpl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISessionListener, static_cast<ISessionListener*>(this)})
 public:
  // Set by the fixture once the session exists. While it is null the start-up passes without
  // touching the stored list.
  IStowbinManager* manager = nullptr;
  HRESULT used = E_FAIL;  // until the start-up
  HRESULT OnConnectionStartup(ISession*, IConnection*) override {
    // The result is kept for the test to check rather than returned, so a failure shows up as a
    // failed expectation and not as a change in the start-up.
    if (manager) used = manager->UseStowbin();
    return S_OK;
  }
};

// The presence events in order: "change <name> <flags>" and "ready".
class TPresenceRecorder : public IBuddyManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBuddyManagerListener, static_cast<IBuddyManagerListener*>(this)})
 public:
  std::vector<std::string> events;
  size_t changes = 0;
  int ready = 0;
  // Records only the state after the change. The flags are written in decimal, so 0x10 appears as
  // "16".
  HRESULT OnBuddyInfoChange(IBuddyManager*, IUser*, IUser* after, const UserChangeMask*) override {
    char16_t* name = nullptr;
    // The name belongs to the caller and is freed below, after it has been copied into the event
    // text.
    after->GetScreenName(&name);
    uint32_t flags = 0;
    after->GetFlags(&flags);
    std::string text = "change ";
    for (const char16_t* p = name; p && *p; ++p) text.push_back(static_cast<char>(*p));
    QuibFreeString(name);
    events.push_back(text + " " + std::to_string(flags));
    ++changes;
    return S_OK;
  }
  HRESULT OnBuddyListReady(IBuddyManager*) override {
    events.push_back("ready");
    ++ready;
    return S_OK;
  }
};

class TArtRequestor : public IPixoDownloadRequestor, public IPixoUploadRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IPixoDownloadRequestor, static_cast<IPixoDownloadRequestor*>(this)},
                         {&IID_IPixoUploadRequestor, static_cast<IPixoUploadRequestor*>(this)})
 public:
  // One line of text per answer, so a test can wait for a number of answers and compare them
  // whole, even when their order is not fixed.
  std::vector<std::string> answers;
  HRESULT OnDownloadComplete(const char16_t*, IPixoItem*, IUnknown*, IBuffer* data,
                             IPixoItem*) override {
    int32_t total = 0;
    data->GetTotalBytes(&total);
    std::string bytes(static_cast<size_t>(total), '\0');
    // The buffer may come from the server's reply or from the cache, so it is rewound before it is
    // read.
    data->SetPosition(0);
    if (total) data->GetBlock(total, reinterpret_cast<uint8_t*>(bytes.data()));
    answers.push_back("data " + bytes);
    return S_OK;
  }
  HRESULT OnDownloadError(const char16_t*, IPixoItem*, IUnknown*, IError* error) override {
    int32_t subcode = 0;
    // Only the subcode is kept, as it carries the code the server put in its reply.
    error->GetSubcode(&subcode);
    answers.push_back("error " + std::to_string(subcode));
    return S_OK;
  }
  HRESULT OnUploadComplete(PixoItemType, IPixoItem*, IUnknown*) override {
    answers.push_back("uploaded");
    return S_OK;
  }
  HRESULT OnUploadError(PixoItemType, IUnknown*, IError*) override {
    // Records a failure too, so that a test waiting for a number of answers stops and shows the
    // difference instead of running into its time limit.
    answers.push_back("upload error");
    return S_OK;
  }
};

class PresenceEndToEndTest : public ContactsTest::StowbinSignOnTest {
 protected:
  // 2 groups of 30 buddies and 8 root items (deny, permit, ignore and buddy-art items,
  // the privacy item in mode 4).
  static ZoltTest::TBody ServerList() { return ZoltTest::GenerateBody(2, 30, 8, 500); }

  // Names each service the tests use, since the session can only reach groups that the server
  // offers.
  std::vector<uint16_t> Groups() override {
    return {PelanTest::kGenericGroup, PelanTest::kStowbinGroup, PelanTest::kPresenceGroup,
            PelanTest::kPrivacyGroup, PelanTest::kPixoGroup};
  }
  void SetUp() override {
    StowbinSignOnTest::SetUp();
    // A fatal failure in the base class only leaves the base method; without this check the code
    // below would go on with members that were never set up.
    if (HasFatalFailure()) return;
    m_stowbinServer->SetList(ServerList());
    m_presenceServer = std::make_unique<PelanTest::TPelanPresenceService>(m_mainServer);
    m_privacyServer = std::make_unique<PelanTest::TPelanPrivacyService>(m_mainServer);
    m_pixoServer = std::make_unique<PelanTest::TPelanPixoService>(m_mainServer);
    // Fetched before sign-on, so the listener below is in place before the first arrival can come
    // in.
    ASSERT_EQ(m_session->GetManager(PelanTest::kPresenceGroup, nullptr, IID_IBuddyManager,
                                    reinterpret_cast<void**>(&m_buddies)),
              S_OK);
    ASSERT_EQ(m_buddies->SetCapsFlags(0x3), S_OK);
    KVET::CComQIPtr<IListenable, &IID_IListenable> buddyListenable(m_buddies);
    ASSERT_EQ(buddyListenable->RegisterListener(GUID_NULL, &m_presence), S_OK);
    m_starter.manager = StowbinManager();
    KVET::CComQIPtr<IListenable, &IID_IListenable> sessionListenable(m_session);
    // Registered before sign-on as well: the start-up event comes during the connection, and a
    // listener added later would miss it and leave used at E_FAIL.
    ASSERT_EQ(sessionListenable->RegisterListener(GUID_NULL, &m_starter), S_OK);
  }
  void TearDown() override {
    // The listeners are members of the fixture, so they are taken off before the base class ends
    // the session. The checks cover a SetUp that stopped early.
    if (m_buddies) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_buddies);
      listenable->UnregisterListener(GUID_NULL, &m_presence);
    }
    if (m_session) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_starter);
    }
    m_buddies.Release();
    m_pixo.Release();
    StowbinSignOnTest::TearDown();
    if (m_presenceServer) m_presenceServer.reset();
  }
  // Builds the list again instead of keeping it, which relies on GenerateBody giving the same
  // items for the same arguments. Class 0 picks out the buddies and leaves out groups and the
  // other items.
  std::vector<PelanTest::SPresenceUser> ListBuddies() {
    std::vector<PelanTest::SPresenceUser> users;
    for (const ZoltTest::TBodyItem& item : ServerList().items) {
      if (item.classNumber == 0) users.push_back({item.name, 0x10, 0});
    }
    return users;
  }

  std::unique_ptr<PelanTest::TPelanPresenceService> m_presenceServer;
  std::unique_ptr<PelanTest::TPelanPrivacyService> m_privacyServer;
  std::unique_ptr<PelanTest::TPelanPixoService> m_pixoServer;
  TStarter m_starter;
  TPresenceRecorder m_presence;
  KVET::CComPtr<IBuddyManager> m_buddies;
  KVET::CComPtr<IPixoManager> m_pixo;
};

TEST_F(PresenceEndToEndTest, ArrivalsCompleteTheListAndPrivacySendsNoList) {
  SignOnWithStowbin();
  EXPECT_EQ(m_starter.used, S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  int32_t watched = 0;
  m_buddies->GetNumBuddies(&watched);
  // Two groups of 30 buddies: the stored list is already being watched once the session is online,
  // though no arrival has been sent.
  EXPECT_EQ(watched, 60);
  // Stays S_FALSE until the server has reported on the watched buddies, which the notices below
  // bring about.
  EXPECT_EQ(m_buddies->IsReady(), S_FALSE);
  EXPECT_EQ(m_privacyServer->Subtypes(0), (std::vector<uint16_t>{0x02}))
      << "the stored list is in charge: no mode, mask or list from the privacy manager";
  EXPECT_EQ(m_presenceServer->Subtypes(0), (std::vector<uint16_t>{0x02}))
      << "the stored buddies are not sent";

  const std::vector<PelanTest::SPresenceUser> users = ListBuddies();
  ASSERT_EQ(users.size(), 60u);
  // Sixty users at 25 a command make 25, 25 and 10, so the ready notice has to wait for more than
  // one command.
  ASSERT_TRUE(m_presenceServer->SendNotices(0, 0x0B, users, 25));  // three commands
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_presence.ready > 0; }))
      << m_presence.changes << " changes heard";
  // Runs what is still pending, so that a surplus change or a second ready notice would be counted
  // before the exact checks.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_presence.changes, 60u);
  EXPECT_EQ(m_presence.ready, 1);
  EXPECT_EQ(m_presence.events.back(), "ready") << "after the last buddy's change";
  EXPECT_EQ(m_presence.events.front(), "change " + users.front().name + " 16");
  EXPECT_EQ(m_buddies->IsReady(), S_OK);

  // Departures are changes too; the ready notice is not repeated.
  ASSERT_TRUE(m_presenceServer->SendNotices(0, 0x0C, {{users[3].name, 0, 0}}, 1));
  // The 61st change is the one departure after the 60 arrivals.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_presence.changes == 61; }));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_presence.ready, 1);
}

TEST_F(PresenceEndToEndTest, TemporaryBuddiesAndTheirRefusal) {
  SignOnWithStowbin();
  ASSERT_EQ(m_buddies->WatchTempBuddy(u"Passer By"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_presenceServer->TemporaryBuddies().empty(); }));
  // The name reaches the server in lower case and without spaces, whatever the caller typed.
  EXPECT_EQ(m_presenceServer->TemporaryBuddies(), (std::set<std::string>{"passerby"}));
  // The notice spells the name in yet another way and must still be matched to the watched buddy.
  ASSERT_TRUE(m_presenceServer->SendNotices(0, 0x0B, {{"PASSER BY", 0x30, 0}}, 1));
  // One change is enough to wait for: this test sends no notices for the stored buddies, so the
  // count starts at zero.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_presence.changes == 1; }));

  m_presenceServer->SetRefuseTemporary(4);
  // The call itself succeeds, because the refusal only comes back from the server later. That is
  // why the list is polled below instead of being read once.
  ASSERT_EQ(m_buddies->WatchTempBuddy(u"refused one"), S_OK);
  KVET::CComPtr<IStringList> list;
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    // The pointer must be empty before its address is passed again, or the list from the previous
    // round would leak.
    list.Release();
    m_buddies->GetTempBuddyList(&list);
    int32_t count = 0;
    list->GetCount(&count);
    return count == 1;
  })) << "the refused buddy is watched no more";
}

TEST_F(PresenceEndToEndTest, BuddyArtDownloadFollowsTheCurrentItemAndIsCached) {
  ASSERT_EQ(m_session->GetManager(PelanTest::kPixoGroup, nullptr, IID_IPixoManager,
                                  reinterpret_cast<void**>(&m_pixo)),
            S_OK);
  const std::string folder = m_folder + "/art";
  // Done before sign-on, since the manager refuses a cache folder once its service runs. Widening
  // character by character is enough as long as the path is ASCII.
  ASSERT_EQ(m_pixo->InitCache(nullptr, std::u16string(folder.begin(), folder.end()).c_str()), S_OK);
  const Bytes icon = {0xA1, 0xB2, 0xC3};
  // The server is told which item is the user's current one and, separately, what data that item
  // holds, so the client has to follow the first to reach the second.
  m_pixoServer->SetCurrent("buddy 0_1", 1, icon);
  m_pixoServer->SetItem(1, icon, "ICON");
  SignOnWithStowbin();

  TArtRequestor requestor;
  // SUCCEEDED accepts S_FALSE as well as S_OK, as a request that must wait for the outstanding
  // command returns S_FALSE.
  ASSERT_TRUE(SUCCEEDED(m_pixo->DownloadUserItem(&requestor, u"Buddy 0_1", 1, nullptr)));
  ASSERT_TRUE(SUCCEEDED(m_pixo->DownloadUserItem(&requestor, u"nobody", 1, nullptr)));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestor.answers.size() == 2; }))
      << m_mainServer.FailureText();
  // The two answers may come in either order; after sorting, "data ICON" stands before "error 4".
  std::sort(requestor.answers.begin(), requestor.answers.end());
  EXPECT_EQ(requestor.answers, (std::vector<std::string>{"data ICON", "error 4"}));
  // The first command asks for Buddy 0_1's current item; the second, sent after its
  // reply, for the other user's and for the item the reply named.
  const auto downloads = m_pixoServer->Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  ASSERT_EQ(downloads[0].size(), 1u);
  EXPECT_EQ(downloads[0][0].first, "Buddy 0_1");
  ASSERT_EQ(downloads[1].size(), 2u);
  EXPECT_TRUE(downloads[1][0].second == (PelanTest::TPixoKey{1, icon}) ||
              downloads[1][1].second == (PelanTest::TPixoKey{1, icon}));

  // The item itself is cached now: no command.
  requestor.answers.clear();
  KVET::CComPtr<IPixoItem> item;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item)),
            S_OK);
  item->SetType(1);
  // The base64 form of the bytes A1 B2 C3, the id that the server gave as the current item.
  item->SetId(u"obLD");
  ASSERT_EQ(m_pixo->DownloadItem(&requestor, u"buddy 0_1", item, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestor.answers.size() == 1; }));
  EXPECT_EQ(requestor.answers[0], "data ICON");
  // Still the two commands from before, so the answer came from the cache although this call names
  // the item itself and not the user's current one.
  EXPECT_EQ(m_pixoServer->Downloads().size(), 2u);

  KVET::CComPtr<IBuffer> data;
  // Exactly four bytes, leaving out the string's terminating zero, which would otherwise be
  // uploaded too.
  CreateBuffer(4, reinterpret_cast<const uint8_t*>("mine"), &data);
  ASSERT_EQ(m_pixo->UploadItem(&requestor, 1, data, nullptr), S_OK);
  // Two, because the answer from the cache is still in the list; the upload's answer comes after
  // it.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestor.answers.size() == 2; }));
  EXPECT_EQ(requestor.answers[1], "uploaded");
  EXPECT_EQ(m_pixoServer->Uploads(), (std::vector<std::string>{"mine"}));
}

}  // namespace
