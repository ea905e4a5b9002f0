// The session object: its interfaces, creation of the managers for an identity (over
// stand-in core managers), the user cache folder, subscribers and teardown.
#include <filesystem>

#include "client/io/qel_device_manager.h"
#include "client/session/qel_session_subscriber.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelSession;
using QelTest::TQelFixture;

// The tests share the fixture's NewSession and m_home and work on raw session pointers. A test
// that takes a session releases it itself, because several of them check what that last Release
// undoes.
class QelSessionTest : public TQelFixture {};

TEST_F(QelSessionTest, AnswersItsInterfacesAndRefusesTheRest) {
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  const GUID* answered[] = {&IID_IUnknown, &IID_IQelSession, &IID_IDispatch,
                            &IID_IConnectionPointContainer, &IID_IProvideClassInfo,
                            &IID_IProvideClassInfo2, &IID_ISupportErrorInfo, &IID_ISessionListener};
  // A successful QueryInterface hands back a counted reference, so each turn gives its face back.
  // A face kept here would hold the session alive past the Release at the end of the test.
  for (const GUID* iid : answered) {
    IUnknown* face = nullptr;
    EXPECT_EQ(session->QueryInterface(*iid, reinterpret_cast<void**>(&face)), S_OK);
    if (face) face->Release();
  }
  IUnknown* face = nullptr;
  // IConnectionPoint belongs to the object that the container hands out, not to the session
  // itself, so the session must refuse it although it answers IConnectionPointContainer.
  EXPECT_EQ(session->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&face)),
            E_NOINTERFACE);
  EXPECT_EQ(session->InterfaceSupportsErrorInfo(IID_IQelSession), S_OK);
  EXPECT_EQ(session->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  uint32_t count = 0;
  // The session answers IDispatch but offers neither type information nor Invoke. A client finds
  // the event interface through GetGUID or the connection points instead.
  EXPECT_EQ(session->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(session->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);
  GUID events = GUID_NULL;
  EXPECT_EQ(session->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
  EXPECT_EQ(events, DIID_DQelEvents);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(session->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(session->FindConnectionPoint(DIID_DQelEvents, nullptr), E_POINTER);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(session->EnumConnectionPoints(&points), S_OK);
  // COM lets the count pointer be null when exactly one item is requested. The point that comes
  // back carries a reference, released after its interface id is read.
  ASSERT_EQ(points->Next(1, &point, nullptr), S_OK);
  GUID pointIid = GUID_NULL;
  point->GetConnectionInterface(&pointIid);
  EXPECT_EQ(pointIid, DIID_DQelEvents);
  point->Release();
  EXPECT_EQ(points->Next(1, &point, nullptr), S_FALSE);  // only one
  points->Release();
  IUnknown* manager = nullptr;
  EXPECT_EQ(session->GetSecondaryManager(1, &manager), E_NOTIMPL);
  EXPECT_EQ(session->SignOn(u"pw"), QEL_E_INVALID_ACCOUNT) << "no identity yet";
  BSTR identity = nullptr;
  EXPECT_EQ(session->get_Identity(&identity), QEL_E_INVALID_ACCOUNT);
  // The state starts at -1 so that the 0 below must have been written by get_State, which answers
  // even when the session has no identity.
  QelSessionState state = -1;
  EXPECT_EQ(session->get_State(&state), S_OK);
  EXPECT_EQ(state, 0);
  session->Release();
}

TEST_F(QelSessionTest, IdentityCreatesTheManagersAndReleaseUndoesThem) {
  QelTest::TStandInManagers managers;
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->put_Identity(u"Some User"), S_OK);
  EXPECT_EQ(managers.created, QELOS::kManagerSlots);
  EXPECT_EQ(managers.alive, QELOS::kManagerSlots);
  EXPECT_EQ(managers.listeners, 3);  // buddy, stored list and alert managers
  for (int32_t slot = 0; slot < QELOS::kManagerSlots; ++slot) {
    IManager* manager = nullptr;
    EXPECT_EQ(session->GetCoreManager(static_cast<QELOS::EQelManagerSlot>(slot), &manager), S_OK);
    if (manager) manager->Release();
  }
  // Kinds 2 to 5 answer once an identity is set, while the test above shows kind 1 returning
  // E_NOTIMPL.
  for (int32_t kind = 2; kind <= 5; ++kind) {
    IUnknown* manager = nullptr;
    EXPECT_EQ(session->GetSecondaryManager(kind, &manager), S_OK) << kind;
    if (manager) manager->Release();
  }
  // The folder name is the identity without its spaces and in lower case, so "Some User" becomes
  // "someuser".
  EXPECT_TRUE(std::filesystem::is_directory(m_home.Path() + "/.qelcore/caches/users/someuser"));
  // The device manager is the process's one, shared with a session without managers.
  QELOS::TQelDeviceManager* devices = nullptr;
  ASSERT_EQ(session->GetDeviceManager(&devices), S_OK);
  TQelSession* other = NewSession();
  QELOS::TQelDeviceManager* none = nullptr;
  // This session has no identity and so no managers, which makes GetDeviceManager fail. Create
  // with the same session still succeeds and returns the object that the first session uses.
  EXPECT_EQ(other->GetDeviceManager(&none), E_FAIL);
  QELOS::TQelDeviceManager* shared = nullptr;
  ASSERT_EQ(QELOS::TQelDeviceManager::Create(other, &shared), S_OK);
  EXPECT_EQ(shared, devices);
  shared->Release();
  devices->Release();
  other->Release();

  BSTR identity = nullptr;
  ASSERT_EQ(session->get_Identity(&identity), S_OK);
  EXPECT_EQ(QelTest::TakeString(identity), u"Some User");
  // S_FALSE is a success code, so a caller who needs to know whether the identity changed must
  // compare with S_OK.
  EXPECT_EQ(session->put_Identity(u"Some User"), S_FALSE);
  EXPECT_EQ(managers.created, QELOS::kManagerSlots);  // the same name changes nothing

  // The references taken above have been given back, so this Release is the last one and teardown
  // must release the managers and unregister their listeners.
  session->Release();
  EXPECT_EQ(managers.alive, 0);
  EXPECT_EQ(managers.listeners, 0);
}

TEST_F(QelSessionTest, FailedManagerCreationLeavesNoManagers) {
  QelTest::TStandInManagers managers;
  managers.failCreation = true;
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->put_Identity(u"someone"), E_FAIL);
  IManager* manager = nullptr;
  // After a failed creation both lookups must fail, so no half-built set of managers can be
  // reached.
  EXPECT_EQ(session->GetCoreManager(QELOS::kBuddyManager, &manager), E_FAIL);
  IUnknown* secondary = nullptr;
  EXPECT_EQ(session->GetSecondaryManager(2, &secondary), E_FAIL);
  // A later identity with working managers succeeds.
  managers.failCreation = false;
  // The name differs from the failed one, so the result does not depend on whether the session
  // kept that name.
  EXPECT_EQ(session->put_Identity(u"someone else"), S_OK);
  EXPECT_EQ(managers.alive, QELOS::kManagerSlots);
  session->Release();
  EXPECT_EQ(managers.alive, 0);
}

TEST(QelUserCacheFolder, IdentitiesThatCannotNameAFolderGetNone) {
  struct Case {
    const char16_t* identity;
    const char16_t* folder;  // null: none
  } cases[] = {{u"Some User", u"/c/users/someuser"},
               {u"a/b", nullptr},
               {u"../x", nullptr},
               {u".", nullptr},
               {u" . . ", nullptr},  // ".." once spaces are removed
               {u"", nullptr},
               {u"..x", u"/c/users/..x"}};
  for (const Case& c : cases) {
    QUIB::TBstr folder;
    // UserCacheFolder is static and needs no session. "Some User" gives /c/users/someuser, and
    // "..x" is accepted because leading dots alone do not make a name a relative path.
    bool made = TQelSession::UserCacheFolder(u"/c", c.identity, folder);
    EXPECT_EQ(made, c.folder != nullptr) << std::u16string(c.identity).size();
    if (c.folder) {
      EXPECT_EQ(std::u16string(folder.GetString()), c.folder);
    }
  }
}

TEST_F(QelSessionTest, UnsafeIdentityCreatesNoUserFolder) {
  QelTest::TStandInManagers managers;
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->put_Identity(u".."), S_OK);  // the managers still come
  EXPECT_EQ(managers.alive, QELOS::kManagerSlots);
  // The check is on the users folder itself, since a ".." below it would resolve to the caches
  // folder.
  EXPECT_FALSE(std::filesystem::exists(m_home.Path() + "/.qelcore/caches/users"));
  session->Release();
}

class TSubscriber : public QELOS::TQelSessionSubscriber {};

TEST_F(QelSessionTest, SubscriberOutlivingItsSessionSeesNoSession) {
  TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  TSubscriber subscriber;
  // Init already registers the subscriber, which is why the AddSubscriber that follows answers
  // S_FALSE.
  ASSERT_EQ(subscriber.Init(session), S_OK);
  EXPECT_EQ(session->AddSubscriber(&subscriber), S_FALSE);
  EXPECT_EQ(subscriber.GetSession(), session);
  {
    // The inner scope destroys this subscriber while the session is alive. If it stayed
    // registered, the session's teardown would reach a dead stack object.
    TSubscriber shortLived;
    ASSERT_EQ(shortLived.Init(session), S_OK);
  }  // unregisters itself
  TSubscriber never;
  EXPECT_EQ(session->RemoveSubscriber(&never), S_FALSE);
  EXPECT_EQ(session->AddSubscriber(nullptr), E_POINTER);
  // Teardown must clear the pointer in subscribers that are still registered, so that the
  // subscriber's later destructor does not reach the released session.
  session->Release();
  EXPECT_EQ(subscriber.GetSession(), nullptr);
}

}  // namespace
