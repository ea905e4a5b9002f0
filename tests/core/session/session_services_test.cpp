// The session's services and managers by group: managers made by class id (stub
// managers registered over the class ids of groups 3 and 0x0E), kept pairs, pairs for
// qualifiers, the group mapper, groups without a manager class, the end of a kept
// service, and the requests that need a primary connection.
#include <gtest/gtest.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_connection.h"
#include "tests/core/session/session_harness.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

// Exercises the session's service and manager calls without signing on, using stub managers for
// groups 3 and 0x0E. The fixture registers a counting factory for each of the two class ids,
// creates the session, and takes the class ids back after releasing it. The tests ask for managers
// by group and judge the outcome by pointer identity, by the factories' counts and by Kept, which
// asks whether the session still holds a pair for a group. Class ids are built by or-ing the group
// into the first field, so group 0x0E gives 0x5BE6000E.
GUID ManagerClass(int32_t group) {
  GUID id = {0x5BE60000, 0x43F9, 0x11D2, {0x9F, 0xE0, 0x00, 0x60, 0xB0, 0x88, 0x3B, 0x25}};
  id.Data1 |= static_cast<uint32_t>(group);
  return id;
}

// A manager as the real ones hold their parts: session and service strongly.
class TStubManager : public IManager, public IServiceOwner {
 public:
  virtual ~TStubManager() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Both bases bring their own IUnknown, so one must be chosen. IUnknown is answered through
    // IManager each time, which keeps the object's identity stable for pointer comparison.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IManager)) {
      *out = static_cast<IManager*>(this);
    } else if (IsEqualGUID(iid, IID_IServiceOwner)) {
      *out = static_cast<IServiceOwner*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // The count is copied before the delete, because m_refs is gone together with the object.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  // Keeps both parts, then registers with the service as its owner. The result is SetOwner's, so a
  // service that refuses the owner makes Init fail.
  HRESULT Init(ISession* session, IService* service) override {
    m_session = session;
    m_service = service;
    return service->SetOwner(this);
  }
  HRESULT OnStartup(IService*, bool) override { return S_OK; }
  HRESULT OnFinalStartup(IService*, bool) override { return S_OK; }
  HRESULT OnShutdown(IService*) override { return S_OK; }
  HRESULT OnKemoArrival(IService*, uint16_t, IBuffer*, uint16_t, IUnknown*, bool) override {
    return S_OK;
  }
  HRESULT OnTimeout(IService*, uint16_t, IUnknown*) override { return S_OK; }
  HRESULT OnStateChange(IService*, ConnectionState, IError*) override { return S_OK; }
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override {
    *lowest = *highest = 1;
    return S_OK;
  }
  HRESULT UseProtocolVersion(int32_t) override { return S_OK; }
  HRESULT GetImplementationInfo(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT OnConnect() override { return S_OK; }

  // Asks the service received in Init, so Init must have run. The result stays -1 if the service
  // does not fill in a group.
  int32_t Group() {
    int32_t group = -1;
    m_service->GetGroup(&group);
    return group;
  }

 private:
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
  uint32_t m_refs = 0;
};

using TStubManagerFactory = SessionTest::TManagerFactory<TStubManager>;

// Maps one group to another group's manager class; fails for the rest.
class TMapper : public ZoltTest::TStackUnknown<IFoodgroupMapper, &IID_IFoodgroupMapper> {
 public:
  HRESULT GetManagerClassId(int32_t group, GUID* out) override {
    // A refused group leaves out untouched, so the caller has to go by the result code.
    if (group != from) return E_FAIL;
    *out = ManagerClass(to);
    return S_OK;
  }
  // With these values group 0x40 gets the class id 0x5BE60003, which is the one m_buddy is
  // registered for.
  int32_t from = 0x40;
  int32_t to = 3;
};

class SessionServicesTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemRegisterClassObject(ManagerClass(3), &m_buddy), S_OK);
    ASSERT_EQ(DwemRegisterClassObject(ManagerClass(0x0E), &m_rooms), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISessionInternal,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
  }
  void TearDown() override {
    // The session goes first, so what it holds is let go while the class objects are still
    // registered and the core fixture is still up.
    m_session.Release();
    DwemUnregisterClassObject(ManagerClass(3));
    DwemUnregisterClassObject(ManagerClass(0x0E));
    TCoreFixture::TearDown();
  }
  // A failed request is recorded as a test failure and the pointer is returned as it is, so
  // callers check it before use. The caller owns a reference and has to drop it before the pair
  // can end.
  KVET::CComPtr<IManager> Manager(int32_t group, IBuffer* qualifiers = nullptr) {
    KVET::CComPtr<IManager> manager;
    EXPECT_EQ(
        m_session->GetManager(group, qualifiers, IID_IManager, reinterpret_cast<void**>(&manager)),
        S_OK);
    return manager;
  }
  // Gives S_OK while the session keeps a pair for the group and S_FALSE when it does not. The
  // local pointers release what the lookup handed out, so asking does not prolong the pair's life.
  HRESULT Kept(int32_t group) {
    KVET::CComPtr<IServiceInternal> service;
    KVET::CComPtr<IManager> manager;
    return m_session->GetServiceAndManager(group, &service, &manager);
  }

  TStubManagerFactory m_buddy;
  TStubManagerFactory m_rooms;
  KVET::CComPtr<ISessionInternal> m_session;
};

TEST_F(SessionServicesTest, GroupsOutsideSixteenBitsAreRefused) {
  void* out = nullptr;
  EXPECT_EQ(m_session->GetManager(3, nullptr, IID_IManager, nullptr), E_POINTER);
  // 0x10000 is the first value past 16 bits and -1 lies just below the range, so both ends are
  // covered.
  EXPECT_EQ(m_session->GetManager(0x10000, nullptr, IID_IManager, &out), E_INVALIDARG);
  EXPECT_EQ(m_session->GetManager(-1, nullptr, IID_IManager, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  // No manager was made, so the refusal comes before any creation.
  EXPECT_EQ(m_buddy.created, 0);
}

TEST_F(SessionServicesTest, AGroupsManagerIsMadeOnceAndKeptWhileItsServiceLives) {
  KVET::CComPtr<IManager> first = Manager(3);
  KVET::CComPtr<IManager> second = Manager(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(m_buddy.created, 1);
  EXPECT_EQ(Kept(3), S_OK);
  // The downcast holds because the class object registered for group 3 makes TStubManager objects.
  EXPECT_EQ(static_cast<TStubManager*>(first.Get())->Group(), 3);
  // The manager holds its service; when both go the session forgets the group.
  first.Release();
  second.Release();
  EXPECT_EQ(Kept(3), S_FALSE);
  KVET::CComPtr<IManager> again = Manager(3);
  EXPECT_EQ(m_buddy.created, 2);
}

TEST_F(SessionServicesTest, QualifiersGiveAManagerPerInstanceNeverKept) {
  KVET::CComPtr<IBuffer> qualifiers;
  ASSERT_EQ(
      DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&qualifiers)),
      S_OK);
  qualifiers->PutU16(4);
  // The same buffer is passed twice, so it is the presence of qualifiers, not a difference in
  // them, that yields a new manager each time.
  KVET::CComPtr<IManager> one = Manager(0x0E, qualifiers);
  KVET::CComPtr<IManager> two = Manager(0x0E, qualifiers);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one.Get(), two.Get());
  EXPECT_EQ(Kept(0x0E), S_FALSE);
  EXPECT_EQ(m_rooms.created, 2);
}

TEST_F(SessionServicesTest, AGroupWithoutAManagerClassFailsAndKeepsNothing) {
  // Creating the class directly shows which error the system gives for it. The session must pass
  // on that same code, so the test needs no fixed value.
  KVET::CComPtr<IUnknown> direct;
  const HRESULT creation =
      DwemCreateSimpleInstance(ManagerClass(0x30), IID_IManager, reinterpret_cast<void**>(&direct));
  ASSERT_TRUE(FAILED(creation));
  void* out = nullptr;
  EXPECT_EQ(m_session->GetManager(0x30, nullptr, IID_IManager, &out), creation);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Kept(0x30), S_FALSE);
}

TEST_F(SessionServicesTest, TheGroupMapperChoosesTheClassAndAFailingOneIsIgnored) {
  TMapper mapper;
  ASSERT_EQ(m_session->SetFoodgroupMapper(&mapper), S_OK);
  KVET::CComPtr<IManager> mapped = Manager(0x40);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(m_buddy.created, 1);
  EXPECT_EQ(static_cast<TStubManager*>(mapped.Get())->Group(), 0x40);
  // The mapper fails for group 3: the formula's class id is used.
  KVET::CComPtr<IManager> own = Manager(3);
  EXPECT_TRUE(own);
  EXPECT_EQ(m_buddy.created, 2);
  // The mapper lives on this test's stack, so the session must give it up before the function
  // returns.
  m_session->SetFoodgroupMapper(nullptr);
}

TEST_F(SessionServicesTest, OnDestroyForgetsOnlyTheKeptService) {
  KVET::CComPtr<IManager> kept = Manager(3);
  KVET::CComPtr<IServiceInternal> other;
  KVET::CComPtr<IManager> otherManager;
  // Passing false makes a second pair for group 3 that does not replace the kept one.
  ASSERT_EQ(m_session->CreateServiceAndManager(3, false, &other, &otherManager), S_OK);
  EXPECT_EQ(m_session->OnDestroy(other), S_OK);
  EXPECT_EQ(Kept(3), S_OK);
  EXPECT_EQ(m_session->OnDestroy(nullptr), E_INVALIDARG);
  KVET::CComPtr<IServiceInternal> unkept;
  KVET::CComPtr<IManager> unkeptManager;
  ASSERT_EQ(m_session->CreateServiceAndManager(0x0E, false, &unkept, &unkeptManager), S_OK);
  // The answer depends on the group. Group 3 has a kept service, so even a different service of
  // that group got S_OK; group 0x0E has none, hence E_FAIL.
  EXPECT_EQ(m_session->OnDestroy(unkept), E_FAIL) << "no kept service for the group";
}

TEST_F(SessionServicesTest, RequestsWithoutAPrimaryConnection) {
  KVET::CComPtr<IBuffer> data;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data)),
            S_OK);
  EXPECT_EQ(m_session->RequestInternalService(0x0D, data, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(m_session->RequestExternalService(ESID_AccountLinking, nullptr, nullptr, nullptr),
            E_UNEXPECTED);
  // The missing arguments are reported ahead of the missing connection here, so the code differs
  // from the calls around it.
  EXPECT_EQ(m_session->RequestNamedService(u"abc", nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_session->QueryPixoItems(nullptr, 0, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(m_session->PushBuddyFeed(nullptr, nullptr, nullptr), E_UNEXPECTED);
  // Starts at -1, so a size that was not filled in cannot pass for the expected 0.
  int32_t size = -1;
  data->GetTotalBytes(&size);
  EXPECT_EQ(size, 0) << "the caller's data is left as it was";
}

TEST_F(SessionServicesTest, LinkedSessionsForAnEmptyList) {
  KVET::CComPtr<IStringList> names;
  ASSERT_EQ(
      DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(&names)),
      S_OK);
  KVET::CComPtr<IObjectList> sessions;
  // An empty list of names is a success that yields a list object with no items, not a null
  // pointer.
  EXPECT_EQ(m_session->CreateLinkedSessions(names, &sessions), S_OK);
  ASSERT_TRUE(sessions);
  int32_t count = -1;
  sessions->GetCount(&count);
  EXPECT_EQ(count, 0);
  IObjectList* none = nullptr;
  EXPECT_EQ(m_session->CreateLinkedSessions(nullptr, &none), E_POINTER);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
