// The component runtime: start and stop counting, the class registry, creation by
// class id in its three sources, and posting of message objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/component/com_impl.h"
#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/startup.h"
#include "tests/core/component/core_test_classes.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/message_fixture.h"

namespace {

using ZoltTest::CLSID_TestGizmo;
using ZoltTest::CLSID_TestOther;
using ZoltTest::KindOf;
using ZoltTest::SMessageRecord;
using ZoltTest::TGizmo;
using ZoltTest::TRecordingMessage;

using TRegistrations = std::vector<std::pair<GUID, std::u16string>>;

// Collects the class registry into a vector through DwemEnumRegistrations. The callback is a plain
// function pointer and can't capture, so the vector travels through the user argument. The walk is
// expected to answer S_OK even when the registry is empty, which the tests of the stopped runtime
// rely on.
TRegistrations Registrations() {
  TRegistrations got;
  EXPECT_EQ(DwemEnumRegistrations(
                [](const GUID& clsid, const char16_t* fileSpec, void* user) -> int32_t {
                  // Builds a GUID and a u16string of its own from the arguments, so the list stays
                  // usable after the walk, whatever becomes of the registry's strings.
                  static_cast<TRegistrations*>(user)->emplace_back(clsid, fileSpec);
                  // Zero asks for the next entry; a non-zero result would cut the list short.
                  return 0;
                },
                &got),
            S_OK);
  return got;
}

// Needs a started runtime: TComImpl::Get() is null while stopped and is dereferenced here without
// a check.
int LibraryCount() { return DWEM::TComImpl::Get()->GetLibraryCount(); }

// --- while stopped -----------------------------------------------------------------

class ComRuntimeStoppedTest : public ::testing::Test {
 protected:
  // This fixture makes the temporary home but doesn't start the runtime. Each test makes its own
  // starts and must match them with stops, or the next test would not begin stopped.
  QuibTest::TTempHome m_home;
};

// Goes through the entry points that need a runtime and expects E_UNEXPECTED from each, with no
// reference kept and no out-pointer written.
TEST_F(ComRuntimeStoppedTest, EveryCallThatNeedsTheRuntimeSaysNotStarted) {
  ASSERT_EQ(DWEM::TComImpl::Get(), nullptr);
  // The variable's own address serves as a marker: it is neither null nor a real object, so a call
  // that cleared or filled the out-pointer would be noticed.
  void* out = &out;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestGizmo, IID_IUnknown, &out), E_UNEXPECTED);
  // The out-pointer is null here, yet the answer is E_UNEXPECTED. Once started, the same call
  // answers E_POINTER, so the check for a runtime comes before the check of the argument.
  EXPECT_EQ(DwemCreateInstance(CLSID_TestGizmo, nullptr, 0, IID_IUnknown, nullptr), E_UNEXPECTED);
  EXPECT_EQ(DwemGetClassObject(CLSID_TestGizmo, 0, nullptr, IID_IClassFactory, &out), E_UNEXPECTED);
  EXPECT_EQ(DwemGetSimpleClassFactory(CLSID_TestGizmo, &out), E_UNEXPECTED);
  EXPECT_EQ(out, &out) << "the out-pointer is left untouched";
  ZoltTest::TCountingUnknown object;
  EXPECT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, &object), E_UNEXPECTED);
  EXPECT_EQ(DwemUnregisterClassObject(CLSID_TestGizmo), E_UNEXPECTED);
  // Looks at the total of AddRef calls and not at the net count, so even a balanced AddRef and
  // Release would fail the test.
  EXPECT_EQ(object.addRefs, 0);
  SMessageRecord record;
  auto* message = new TRecordingMessage(&record);
  // The test's own reference keeps the message alive through both refused posts. A count of 1
  // afterwards shows that neither post kept a reference, and the Release below then drops the last
  // one.
  message->AddRef();
  int queue = 0;
  EXPECT_EQ(DwemPostMessage(message), E_UNEXPECTED);
  EXPECT_EQ(DwemPostMessage2(&queue, message), E_UNEXPECTED);
  EXPECT_EQ(message->Count(), 1);
  message->Release();
  EXPECT_EQ(CoreRegisterServer(u"ZoltSec"), E_UNEXPECTED);
  DwemFreeUnusedLibraries();  // nothing to do, nothing breaks
}

// Registering while stopped answers S_OK but stores nothing, so the unregister that follows finds
// no entry and says S_FALSE.
TEST_F(ComRuntimeStoppedTest, RegistrationsMadeWhileStoppedAreDroppedAndStartAddsTheHooks) {
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, u"/nowhere/gizmo.so"), S_OK);
  EXPECT_TRUE(Registrations().empty());
  EXPECT_EQ(DwemUnregisterClass(CLSID_TestGizmo), S_FALSE);

  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  // The matcher also fixes the number of entries: a fresh start holds exactly these two. The sizes
  // of 2 and 3 expected in the registry tests build on that.
  EXPECT_THAT(Registrations(), ::testing::UnorderedElementsAre(
                                   std::make_pair(CLSID_ServiceTicketHook, u"zoltee52.so"),
                                   std::make_pair(CLSID_PortMagic, u"zoltpm52.so")));
  DwemUninitialize();
  EXPECT_TRUE(Registrations().empty());
}

// Follows the start count through 1 (S_OK), 2 (S_FALSE), 1, 0, then a stop too many, and a new
// start. That last start must answer S_OK again, which shows that the extra stop did not upset the
// count.
TEST_F(ComRuntimeStoppedTest, StartsAndStopsAreCounted) {
  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  EXPECT_EQ(DwemInitializeEx(nullptr, 0, u"ignored"), S_FALSE);
  DwemUninitialize();
  ASSERT_NE(DWEM::TComImpl::Get(), nullptr) << "one start is still unmatched";
  ZoltTest::TCountingUnknown object;
  // The object lives on the test's stack, so the runtime has to let go of it at the full stop,
  // before the object goes out of scope.
  EXPECT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, &object), S_OK);
  DwemUninitialize();
  EXPECT_EQ(DWEM::TComImpl::Get(), nullptr);
  EXPECT_EQ(object.count, 0) << "stopping releases the registered class objects";
  DwemUninitialize();  // an unmatched stop changes nothing
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestGizmo, IID_IUnknown, nullptr), E_UNEXPECTED);
  ASSERT_EQ(DwemInitialize(nullptr), S_OK) << "a full stop lets the next start be the first";
  DwemUninitialize();
}

// The first start makes the main thread the owner. DwemPostMessage from the worker must reach the
// owner's queue, while DwemPostMessage2 delivers to the queue it is given, here the worker's own.
TEST_F(ComRuntimeStoppedTest, StartsOnTwoThreadsShareOneRuntimeOwnedByTheFirst) {
  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  void* mainQueue = QuibGetMessageQueue();
  SMessageRecord toOwner;
  SMessageRecord toWorker;
  std::thread::id workerId;
  HRESULT workerStart = E_FAIL;
  std::thread worker([&] {
    // Taken inside the thread because worker.get_id() no longer names the thread once it has been
    // joined.
    workerId = std::this_thread::get_id();
    workerStart = DwemInitialize(nullptr);
    auto* first = new TRecordingMessage(&toOwner);
    auto* second = new TRecordingMessage(&toWorker);
    first->AddRef();
    second->AddRef();
    EXPECT_EQ(DwemPostMessage(first), S_OK);
    EXPECT_EQ(DwemPostMessage2(QuibGetMessageQueue(), second), S_OK);
    // With the worker's references dropped, the queued post holds the last one, so the place where
    // the message is destroyed shows which thread released it.
    first->Release();
    second->Release();
    // Must run before the worker's DwemUninitialize, while its queue is still there to be emptied.
    // The message for the owner is not touched by this.
    QuibDispatchMessages(-1);  // the worker's own queue
    DwemUninitialize();
  });
  // The join also orders the memory accesses: workerStart, workerId and the records are plain
  // variables that the worker writes and this thread reads below.
  worker.join();
  EXPECT_EQ(workerStart, S_FALSE);
  EXPECT_EQ(toWorker.dispatches, 1);
  EXPECT_EQ(toWorker.dispatchedOn, workerId);
  ASSERT_NE(DWEM::TComImpl::Get(), nullptr) << "the worker's stop left the first start";
  EXPECT_EQ(QuibGetMessageQueue(), mainQueue);
  // Waits for the destruction and not just the dispatch, since the last release comes after the
  // message has run.
  EXPECT_TRUE(QuibTest::RunUntil([&] { return toOwner.destroyed == 1; }));
  EXPECT_EQ(toOwner.dispatches, 1);
  EXPECT_EQ(toOwner.dispatchedOn, std::this_thread::get_id());
  EXPECT_EQ(toOwner.destroyedOn, std::this_thread::get_id());
  DwemUninitialize();
  EXPECT_EQ(DWEM::TComImpl::Get(), nullptr);
}

// --- the class registry --------------------------------------------------------------

class ComRegistryTest : public ZoltTest::TCoreFixture {};

// A new path answers S_OK, the same path again S_FALSE, and a different path S_OK. The size of 3
// is the two start-up entries plus one, so the second path replaced the first and did not add an
// entry.
TEST_F(ComRegistryTest, RegisterReplaceAndUnregister) {
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, u"/opt/a.so"), S_OK);
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, u"/opt/a.so"), S_FALSE);
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, u"/opt/b.so"), S_OK);
  EXPECT_THAT(Registrations(), ::testing::Contains(std::make_pair(CLSID_TestGizmo, u"/opt/b.so")));
  EXPECT_EQ(Registrations().size(), 3u);
  EXPECT_EQ(DwemUnregisterClass(CLSID_TestGizmo), S_OK);
  EXPECT_EQ(DwemUnregisterClass(CLSID_TestGizmo), S_FALSE);
  EXPECT_EQ(Registrations().size(), 2u);
}

TEST_F(ComRegistryTest, BadArgumentsAreRefused) {
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, nullptr), E_INVALIDARG);
  EXPECT_EQ(DwemRegisterClass(CLSID_TestGizmo, u""), E_INVALIDARG);
  EXPECT_EQ(DwemEnumRegistrations(nullptr, nullptr), E_POINTER);
  // Still the two start-up entries, so a refused call left nothing half registered.
  EXPECT_EQ(Registrations().size(), 2u);
}

// Two entries exist after a start, so a single call proves that the walk stopped early. Stopping
// it this way is not an error: the result is still S_OK.
TEST_F(ComRegistryTest, ANonZeroCallbackResultEndsTheWalk) {
  int calls = 0;
  EXPECT_EQ(DwemEnumRegistrations(
                [](const GUID&, const char16_t*, void* user) -> int32_t {
                  ++*static_cast<int*>(user);
                  return 1;
                },
                &calls),
            S_OK);
  EXPECT_EQ(calls, 1);
}

// LockWrites answers S_OK when it changes the state and S_FALSE when the state is already as
// asked. A registration made while locked is stored and can be looked up at once.
TEST_F(ComRegistryTest, LockedWritesStillChangeTheRegistrations) {
  DWEM::TComRegistry* registry = DWEM::TComRegistry::GetInstance(nullptr);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->LockWrites(false), S_FALSE);
  EXPECT_EQ(registry->LockWrites(true), S_OK);
  EXPECT_EQ(registry->RegisterClass(CLSID_TestGizmo, QUIB::TBstr(u"x.so")), S_OK);
  char16_t* fileSpec = nullptr;
  EXPECT_EQ(registry->LookupClass(CLSID_TestGizmo, fileSpec), S_OK);
  EXPECT_EQ(std::u16string(fileSpec), u"x.so");
  // LookupClass hands the string over to the caller, who frees it with QuibFreeString.
  QuibFreeString(fileSpec);
  EXPECT_EQ(registry->LockWrites(false), S_OK);
  EXPECT_EQ(registry->LookupClass(CLSID_TestOther, fileSpec), REGDB_E_CLASSNOTREG);
  // The variable still held the freed string's address, so null here shows that a failed lookup
  // clears its out-parameter.
  EXPECT_EQ(fileSpec, nullptr);
  // GetInstance returned a counted reference, which is given back here.
  EXPECT_EQ(registry->Release(), 1u) << "the runtime holds the other reference";
}

// --- creation ------------------------------------------------------------------------

using TGizmoOne = TGizmo<1>;
using TGizmoOther = TGizmo<2, &CLSID_TestOther>;

class ComCreationTest : public ZoltTest::TCoreFixture {
 protected:
  // Two classes with different kinds, 1 and 2, and an empty closing entry. As a member, the map is
  // built anew for each test, so no test starts from entries that an earlier one has used.
  KVET::KVET_OBJMAP_ENTRY m_map[3] = {KVET_OBJECT_ENTRY(TGizmoOne), KVET_OBJECT_ENTRY(TGizmoOther),
                                      {}};
};

// A class factory object that counts its references (it lives on the test's stack).
class TCountingFactory : public IClassFactory {
 public:
  // Serves two interface ids with the same pointer and adds a reference for the caller; any other
  // id clears the out-pointer.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++count); }
  // Reaching zero deletes nothing, because the object is on the stack. The count starts at 0 with
  // no reference for the creator, so it equals what others hold.
  uint32_t Release() override { return static_cast<uint32_t>(--count); }
  // Makes a gizmo of kind 7, a kind that the core map does not offer, so KindOf reveals whether
  // this factory or the map made the object.
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return KVET::CComCreator<KVET::CComObject<TGizmo<7>>>::CreateInstance(nullptr, iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }

  int32_t count = 0;
};

// Each class id must lead to its own entry in the map, told apart by kind. An outer object is
// refused for IID_IUnknown as well as for another interface, and a refusal clears the out-pointer.
TEST_F(ComCreationTest, TheCoreMapServesItsClassesAndRefusesOuterObjects) {
  ZoltTest::TCoreMapOverride map(m_map);
  int32_t kind = 0;
  EXPECT_EQ(KindOf(CLSID_TestGizmo, &kind), S_OK);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(KindOf(CLSID_TestOther, &kind), S_OK);
  EXPECT_EQ(kind, 2);
  ZoltTest::TCountingUnknown outer;
  void* out = &out;
  EXPECT_EQ(DwemCreateInstance(CLSID_TestGizmo, &outer, 0, IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(DwemCreateInstance(CLSID_TestGizmo, &outer, 0, ZoltTest::IID_IGizmo, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(DwemCreateInstance(CLSID_TestGizmo, nullptr, 0, IID_IUnknown, nullptr), E_POINTER);
}

// While the factory is registered, creation yields kind 7; after it is unregistered, the same
// class id yields kind 1 from the core map.
TEST_F(ComCreationTest, ARegisteredClassObjectWinsOverTheCoreMap) {
  ZoltTest::TCoreMapOverride map(m_map);
  TCountingFactory factory;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, &factory), S_OK);
  EXPECT_EQ(factory.count, 1);
  int32_t kind = 0;
  EXPECT_EQ(KindOf(CLSID_TestGizmo, &kind), S_OK);
  EXPECT_EQ(kind, 7);
  // Repeated so that a leak adds up: if each lookup left a reference behind, the count would end
  // at 4 and not at 1.
  for (int i = 0; i < 3; ++i) {
    IClassFactory* got = nullptr;
    ASSERT_EQ(DwemGetSimpleClassFactory(CLSID_TestGizmo, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, &factory);
    got->Release();
  }
  EXPECT_EQ(factory.count, 1) << "lookups give back their own references";
  IUnknown* unknown = nullptr;
  EXPECT_EQ(DwemGetClassObject(CLSID_TestGizmo, 0, nullptr, ZoltTest::IID_IGizmo,
                               reinterpret_cast<void**>(&unknown)),
            E_NOINTERFACE)
      << "the registered object decides, the map is not asked";

  EXPECT_EQ(DwemUnregisterClassObject(CLSID_TestGizmo), S_OK);
  EXPECT_EQ(factory.count, 0);
  EXPECT_EQ(DwemUnregisterClassObject(CLSID_TestGizmo), S_FALSE);
  EXPECT_EQ(KindOf(CLSID_TestGizmo, &kind), S_OK);
  EXPECT_EQ(kind, 1) << "the core class is found again";
}

// The runtime holds one object per class id. Replacing moves the held reference from first to
// second, and a null object is refused without disturbing the one in place.
TEST_F(ComCreationTest, RegisteringAgainReplacesAndReleasesTheEarlierObject) {
  TCountingFactory first;
  TCountingFactory second;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, &first), S_OK);
  ASSERT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, &second), S_OK);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(DwemRegisterClassObject(CLSID_TestGizmo, nullptr), E_POINTER);
  EXPECT_EQ(second.count, 1);
  // Both factories are on the stack, so the runtime must give up its reference before they go out
  // of scope; the fixture is torn down only after that.
  EXPECT_EQ(DwemUnregisterClassObject(CLSID_TestGizmo), S_OK);
}

// Tells two failures apart: an unregistered class id gives REGDB_E_CLASSNOTREG, while a registered
// one whose library can't be loaded gives E_ACCESSDENIED.
TEST_F(ComCreationTest, UnknownAndUnloadableClassIds) {
  void* out = &out;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestGizmo, IID_IUnknown, &out), REGDB_E_CLASSNOTREG)
      << "not in the core map and not registered";
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(DwemRegisterClass(CLSID_TestGizmo, u"/nonexistent/folder/gizmo52.so"), S_OK);
  // The second attempt shows that a failed load leaves no state behind: the answer is the same and
  // no library is counted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestGizmo, IID_IUnknown, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LibraryCount(), 0);
  }
}

class ComCreationRefusal : public ZoltTest::TOnCountingAllocator<ComCreationTest> {};

// The first creation of a core class makes its factory; when that allocation is
// refused the caller is told so, and the next creation makes it.
TEST_F(ComCreationRefusal, ACoreFactoryThatCannotBeMadeIsOutOfMemory) {
  ZoltTest::TCoreMapOverride map(m_map);
  // Zero refuses the very next allocation, so nothing that allocates may be put between this line
  // and the creation.
  QuibTest::TAllocationCounter::FailOnceAfter(0);
  void* out = &out;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestGizmo, IID_IUnknown, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  int32_t kind = 0;
  // The refusal applied to one allocation, so this call succeeds without disarming anything, and
  // it shows that the failed attempt was not remembered.
  EXPECT_EQ(KindOf(CLSID_TestGizmo, &kind), S_OK);
  EXPECT_EQ(kind, 1);
}

// --- posting -------------------------------------------------------------------------

class ComPostingTest : public ZoltTest::TCoreFixture {};

// The worker drops its own reference before it ends, which leaves the queued post as the holder.
// Both the run and the destruction must then happen on this thread.
TEST_F(ComPostingTest, AMessagePostedFromAWorkerRunsAndIsReleasedOnTheOwnerThread) {
  SMessageRecord record;
  HRESULT posted = E_FAIL;
  std::thread worker([&] {
    auto* message = new TRecordingMessage(&record);
    message->AddRef();
    posted = DwemPostMessage(message);
    message->Release();
  });
  worker.join();
  ASSERT_EQ(posted, S_OK);
  EXPECT_EQ(record.dispatches, 0) << "nothing runs before the owner dispatches";
  EXPECT_TRUE(QuibTest::RunUntil([&] { return record.destroyed == 1; }));
  EXPECT_EQ(record.dispatches, 1);
  EXPECT_EQ(record.dispatchedOn, std::this_thread::get_id());
  EXPECT_EQ(record.destroyedOn, std::this_thread::get_id());
}

// Each refused post must leave the message's count at the test's own single reference and must not
// run the message.
TEST_F(ComPostingTest, BadTargetsLeaveTheMessageAsItWas) {
  SMessageRecord record;
  auto* message = new TRecordingMessage(&record);
  message->AddRef();
  // A null queue gives E_UNEXPECTED even though the runtime is started, the same code as when it
  // is stopped.
  EXPECT_EQ(DwemPostMessage2(nullptr, message), E_UNEXPECTED);
  EXPECT_EQ(message->Count(), 1);
  EXPECT_EQ(DwemPostMessage(nullptr), E_POINTER);

  void* deadQueue = nullptr;
  std::thread worker([&] {
    // Gives the worker a queue of its own, whose address outlives it in deadQueue. The join below
    // makes sure the queue is gone before the post is tried.
    QuibInitialize(nullptr);
    deadQueue = QuibGetMessageQueue();
    QuibUninitialize();  // the worker's queue is destroyed
  });
  worker.join();
  ASSERT_NE(deadQueue, nullptr);
  EXPECT_EQ(DwemPostMessage2(deadQueue, message), E_FAIL);
  EXPECT_EQ(message->Count(), 1) << "the post's reference is given back";
  message->Release();
  EXPECT_EQ(record.dispatches, 0);
  // Destroyed by the test's own Release without ever being dispatched, so no queue still held the
  // message.
  EXPECT_EQ(record.destroyed, 1);
}

TEST_F(ComPostingTest, TaskMemoryComesFromTheRuntimeAllocator) {
  void* block = DwemTaskMemAlloc(16);
  ASSERT_NE(block, nullptr);
  // A reallocation may move the block, so the returned pointer replaces the old one and is the one
  // to free.
  block = DwemTaskMemRealloc(block, 64);
  ASSERT_NE(block, nullptr);
  DwemTaskMemFree(block);
}

}  // namespace
