// User information, user lookup and invitations through a signed-on session and the
// PELAN test server: a profile set before the final start-up is published then; a
// user's away message and directory entry are read; an address is looked up and an
// invitation sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/contacts_mime_blob.h"
#include "interfaces/contacts_rilk.h"
#include "interfaces/contacts_user_lookup.h"
#include "interfaces/session_listener.h"
#include "tests/core/contacts/locate_doubles.h"
#include "tests/core/contacts/stowbin_signon_fixture.h"
#include "tests/support/pelan_invite_service.h"
#include "tests/support/pelan_locate_service.h"
#include "tests/support/pelan_lookup_service.h"

namespace {

using PelanTest::Bytes;

// Turns text into raw bytes without a terminator, the form in which TLV values are compared and
// served.
Bytes LocateSignonText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sets the profile at the end of the connection's start-up, before the final start-up.
class TPublisher : public ISessionListenerImpl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISessionListener, static_cast<ISessionListener*>(this)})
 public:
  // Neither pointer is owned, so the test has to keep both objects alive through the sign-on.
  // While manager is null the listener does nothing, which is how the lookup test runs.
  ILocateManager* manager = nullptr;
  IUnknown* profile = nullptr;
  HRESULT set = E_FAIL;  // until the start-up
  HRESULT OnConnectionStartup(ISession*, IConnection*) override {
    // The result is stored and not checked here, so the test can judge it once the sign-on has
    // finished.
    if (manager) set = manager->SetUserInfo(LocateInfoType_Profile, profile, 0);
    return S_OK;
  }
};

// Answers both the lookup and the invitation, and puts successes and errors into one list. A test
// can then wait for a number of events, and an error ends the wait as well as a success does.
class TLookupAnswers : public IUserLookupRequestor, public IInviteRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUserLookupRequestor, static_cast<IUserLookupRequestor*>(this)},
                         {&IID_IInviteRequestor, static_cast<IInviteRequestor*>(this)})
 public:
  std::vector<std::string> names;
  std::vector<std::string> events;
  HRESULT OnRequestScreenNamesComplete(const char16_t*, IUnknown*, IStringList* list) override {
    // The list is copied into plain strings during the call, so the test holds no reference to it
    // afterwards.
    names = ContactsTest::Strings(list);
    events.push_back("names");
    return S_OK;
  }
  HRESULT OnRequestScreenNamesError(const char16_t*, IUnknown*, IError*) override {
    events.push_back("names error");
    return S_OK;
  }
  HRESULT OnSendInviteComplete(const char16_t*, IUnknown*) override {
    events.push_back("invited");
    return S_OK;
  }
  HRESULT OnSendInviteError(const char16_t*, IUnknown*, IError*) override {
    events.push_back("invite error");
    return S_OK;
  }
};

// Adds the user-information, lookup and invitation groups to the signed-on session of the base
// class, each with its own service on the test server. The manager and the listener are in place
// before a test signs on.
class LocateEndToEndTest : public ContactsTest::StowbinSignOnTest {
 protected:
  std::vector<uint16_t> Groups() override {
    return {PelanTest::kGenericGroup, PelanTest::kStowbinGroup, PelanTest::kLocateGroup,
            PelanTest::kLookupGroup, PelanTest::kInviteGroup};
  }
  void SetUp() override {
    StowbinSignOnTest::SetUp();
    // A failed ASSERT in the base set-up leaves only that function. Without this check the code
    // below would go on with a session that may be missing.
    if (HasFatalFailure()) return;
    m_locateServer = std::make_unique<PelanTest::TPelanLocateService>(m_mainServer);
    m_lookupServer = std::make_unique<PelanTest::TPelanLookupService>(m_mainServer);
    m_inviteServer = std::make_unique<PelanTest::TPelanInviteService>(m_mainServer);
    // The manager can be had before the sign-on, and it is needed by then, because the publisher
    // calls it during the connection's start-up.
    ASSERT_EQ(m_session->GetManager(PelanTest::kLocateGroup, nullptr, IID_ILocateManager,
                                    reinterpret_cast<void**>(&m_locate)),
              S_OK);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
    // Registered before the sign-on, or the listener would miss the start-up call it is there for.
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_publisher), S_OK);
  }
  void TearDown() override {
    // The session may be missing after a failed set-up. Otherwise the listener has to be taken
    // off, since it is a member of this fixture and must not be called once that is gone.
    if (m_session) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_publisher);
    }
    // Let go before the base class takes the session down.
    m_locate.Release();
    StowbinSignOnTest::TearDown();
  }

  // Members of this class are destroyed before those of the base, so the three services go before
  // the server they were given.
  std::unique_ptr<PelanTest::TPelanLocateService> m_locateServer;
  std::unique_ptr<PelanTest::TPelanLookupService> m_lookupServer;
  std::unique_ptr<PelanTest::TPelanInviteService> m_inviteServer;
  KVET::CComPtr<ILocateManager> m_locate;
  TPublisher m_publisher;
};

TEST_F(LocateEndToEndTest, ProfilePublishedAtStartupAndAwayMessageAndEntryRead) {
  KVET::CComPtr<IMimeBlob> profile;
  ASSERT_EQ(
      DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, reinterpret_cast<void**>(&profile)),
      S_OK);
  // No type is given, and the one expected on the wire below is text/plain with the charset
  // us-ascii.
  ASSERT_EQ(profile->SetDataAsString(u"about me", u""), S_OK);
  m_publisher.manager = m_locate;
  m_publisher.profile = profile;
  Bytes away;
  PelanTest::PutTlv(away, 0x0003, LocateSignonText("text/plain; charset=\"us-ascii\""));
  PelanTest::PutTlv(away, 0x0004, LocateSignonText("out to lunch"));
  m_locateServer->SetUserInfo("buddy", away);
  Bytes entry;
  // The entry starts with its TLV count: the charset and one field.
  PelanTest::PutU16(entry, 2);
  PelanTest::PutTlv(entry, 0x001C, LocateSignonText("us-ascii"));
  PelanTest::PutTlv(entry, 0x0002, LocateSignonText("Jones"));
  m_locateServer->SetDirectory("buddy", 1, entry);

  SignOnWithStowbin();
  EXPECT_EQ(m_publisher.set, S_OK) << "the rights were known at the connection's start-up";
  // The sign-on may return before the server has read the command, so messages are run until it
  // has arrived.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_locateServer->Commands(0).empty(); }));
  // The profile must be the first command on record. The requests below are sent later, so they
  // cannot take its place.
  const PelanTest::SLocateCommand published = m_locateServer->Commands(0)[0];
  EXPECT_EQ(published.subtype, 0x0004);
  Bytes expected;
  PelanTest::PutTlv(expected, 0x000C, Bytes{0});
  PelanTest::PutTlv(expected, 0x0001, LocateSignonText("text/plain; charset=\"us-ascii\""));
  PelanTest::PutTlv(expected, 0x0002, LocateSignonText("about me"));
  EXPECT_EQ(published.body, expected);

  // Lives on the stack, so the test waits for both answers before it ends.
  LocateTest::TLocateRequestors requestors;
  ASSERT_EQ(m_locate->RequestUserInfo(&requestors, u"buddy", LocateInfoType_AwayMessage, nullptr),
            S_OK);
  ASSERT_EQ(m_locate->RequestDirectoryInfo(&requestors, u"buddy", 1, nullptr), S_OK);
  // The answers are expected in the order of the requests, first the user information and then the
  // directory entry.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestors.heard.size() == 2; }))
      << m_mainServer.FailureText();
  ASSERT_EQ(requestors.heard[0].what, "info");
  KVET::CComPtr<IUser> record;
  ASSERT_EQ(
      requestors.heard[0].result->QueryInterface(IID_IUser, reinterpret_cast<void**>(&record)),
      S_OK);
  KVET::CComPtr<IUnknown> item;
  ASSERT_EQ(record->GetLocateInfo(LocateInfoType_AwayMessage, &item), S_OK);
  KVET::CComQIPtr<IMimeBlob, &IID_IMimeBlob> blob(item);
  ASSERT_TRUE(blob);
  char16_t* text = nullptr;
  ASSERT_EQ(blob->GetDataAsString(&text, nullptr), S_OK);
  EXPECT_EQ(LocateTest::Narrow(text), "out to lunch");
  QuibFreeString(text);

  ASSERT_EQ(requestors.heard[1].what, "directory");
  KVET::CComQIPtr<IRilkEntry, &IID_IRilkEntry> got(requestors.heard[1].result);
  ASSERT_TRUE(got);
  char16_t* field = nullptr;
  // Field 2 is the TLV with tag 2 in the entry served above.
  ASSERT_EQ(got->GetField(2, &field), S_OK);
  EXPECT_EQ(LocateTest::Narrow(field), "Jones");
  QuibFreeString(field);
  // The recorded answers hold the result objects, which are dropped here before the session is
  // taken down.
  requestors.heard.clear();
}

TEST_F(LocateEndToEndTest, LookupAndInvitationTravelThroughTheSession) {
  m_lookupServer->SetNames("pat@mail.test", {"PatOne", "pat two"});
  SignOnWithStowbin();
  KVET::CComPtr<IUserLookupManager> lookup;
  KVET::CComPtr<IInviteManager> invite;
  ASSERT_EQ(m_session->GetManager(PelanTest::kLookupGroup, nullptr, IID_IUserLookupManager,
                                  reinterpret_cast<void**>(&lookup)),
            S_OK);
  ASSERT_EQ(m_session->GetManager(PelanTest::kInviteGroup, nullptr, IID_IInviteManager,
                                  reinterpret_cast<void**>(&invite)),
            S_OK);
  TLookupAnswers answers;
  // Both calls go out without waiting in between. The wait below counts two events and leaves open
  // which one comes first.
  ASSERT_EQ(lookup->RequestScreenNames(&answers, u"pat@mail.test", nullptr), S_OK);
  ASSERT_EQ(invite->SendInvite(&answers, u"new@mail.test", u"join me", nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return answers.events.size() == 2; }))
      << m_mainServer.FailureText();
  // The spelling and the order of the names have to be those the server was given.
  EXPECT_EQ(answers.names, (std::vector<std::string>{"PatOne", "pat two"}));
  // Checked on the server's side: exactly one invitation arrived, with its address and message
  // unchanged.
  EXPECT_EQ(m_inviteServer->Invitations(),
            (std::vector<std::pair<std::string, std::string>>{{"new@mail.test", "join me"}}));
  EXPECT_EQ(answers.events.size(), 2u);
}

}  // namespace
