// Module record, object map, cached class factories and term functions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_module.h"
#include "core/component/com_ptr.h"
#include "tests/support/module_leak_check.h"

namespace {

// Drives a module record through its life: SetUp fills it in, Init starts the classes of an object
// map, lookups hand out class factories, and Term stops the classes and runs the registered term
// functions. The widget classes write each hook call into one shared log, so the tests compare
// whole call sequences instead of single flags. The module lock count is the second witness: it
// shows which references from outside keep the module in use. A test that gets past Init must give
// back its factories and objects and then call Term.
const CLSID CLSID_TestWidget = {0x5B7F2A01, 0x9C4E, 0x4D21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
const CLSID CLSID_TestGadget = {0x5B7F2A02, 0x9C4E, 0x4D21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x62}};
const CLSID CLSID_TestMissing = {0x5B7F2A03, 0x9C4E, 0x4D21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x63}};
const GUID IID_IWidget = {0x5B7F2A10, 0x9C4E, 0x4D21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x70}};

struct IWidget : public IUnknown {
  virtual int32_t Kind() = 0;
};

using ZoltTest::ModuleLockCount;

// Shared log of hook calls. It is global because the hooks are static functions with no fixture to
// reach, so SetUp has to empty it between tests.
std::vector<std::string> g_calls;
// What UpdateRegistry returns for every widget class; a test changes it to make registration fail
// or answer S_FALSE.
HRESULT g_registerResult = S_OK;

// N tells the instances apart in the log and in Kind(). Only N == 2 takes the gadget class id, so
// TWidget<0> and TWidget<1> share CLSID_TestWidget, and Kind() reveals which of the two map
// entries built an object.
template <int N>
class TWidget : public IWidget,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                public KVET::CComCoClass<TWidget<N>, N == 2 ? &CLSID_TestGadget : &CLSID_TestWidget> {
 public:
  KVET_BEGIN_COM_MAP(TWidget)
  KVET_COM_INTERFACE_ENTRY(IWidget)
  KVET_END_COM_MAP()

  static void ObjectMain(bool starting) {
    g_calls.push_back((starting ? "start " : "stop ") + std::to_string(N));
  }
  static HRESULT UpdateRegistry(bool doRegister) {
    g_calls.push_back((doRegister ? "register " : "unregister ") + std::to_string(N));
    return g_registerResult;
  }
  int32_t Kind() override { return N; }
};

// Entry 0 is hidden (no class-factory creator); entry 1 serves the same class id.
class ComModuleTest : public ZoltTest::TModuleLeakCheck {
 protected:
  void SetUp() override {
    TModuleLeakCheck::SetUp();
    g_calls.clear();
    g_registerResult = S_OK;
    // Without this, entry 0 would come first for CLSID_TestWidget and Kind() would give 0 instead
    // of 1. ObjectMain and UpdateRegistry of the entry still run.
    m_map[0].pfnGetClassObject = nullptr;
    // Init compares this size and refuses the record if it differs, so it must be set before any
    // test calls Init.
    m_module.cbSize = sizeof(KVET::CComModule);
    m_module.m_csStaticDataInit = PTHREAD_MUTEX_INITIALIZER;
  }

  HRESULT GetFactory(const CLSID& clsid, IClassFactory** out) {
    // Hands the result back unchecked, so that callers can expect failures too. On success the
    // caller owns one reference and must release it.
    return KvetModuleGetClassObject(&m_module, clsid, IID_IClassFactory, reinterpret_cast<void**>(out));
  }

  // The empty last entry ends the map, as no count is passed to Init.
  KVET::KVET_OBJMAP_ENTRY m_map[4] = {KVET_OBJECT_ENTRY(TWidget<0>), KVET_OBJECT_ENTRY(TWidget<1>),
                                      KVET_OBJECT_ENTRY(TWidget<2>), {}};
  KVET::CComModule m_module{};
};

TEST_F(ComModuleTest, InitRefusesAWrongSizeAndStartsNothing) {
  // One byte short, with the rest of the record valid, so the size alone causes the refusal. The
  // empty log then proves that no ObjectMain ran before the check.
  m_module.cbSize = sizeof(KVET::CComModule) - 1;
  EXPECT_EQ(KvetModuleInit(&m_module, m_map, nullptr), E_INVALIDARG);
  EXPECT_EQ(KvetModuleInit(nullptr, m_map, nullptr), E_INVALIDARG);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(KvetModuleTerm(nullptr), E_INVALIDARG);
}

// Logs the value that was given with the function to KvetModuleAddTermFunc, which shows the order
// of the calls.
void RecordTerm(uintptr_t value) { g_calls.push_back("term " + std::to_string(value)); }

TEST_F(ComModuleTest, StartAndStopRunInMapOrderThenTermFunctionsNewestFirst) {
  void* instance = &m_module;
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, instance), S_OK);
  EXPECT_EQ(m_module.m_hInstTypeLib, instance);
  ASSERT_EQ(KvetModuleAddTermFunc(&m_module, &RecordTerm, 1), S_OK);
  ASSERT_EQ(KvetModuleAddTermFunc(&m_module, &RecordTerm, 2), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(GetFactory(CLSID_TestWidget, &factory), S_OK);
  // Gives up the outside reference; the map entry still holds the factory in pCF until Term clears
  // it.
  factory->Release();
  ASSERT_NE(m_map[1].pCF, nullptr);
  ASSERT_EQ(KvetModuleTerm(&m_module), S_OK);
  EXPECT_EQ(m_map[1].pCF, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start 0", "start 1", "start 2", "stop 0", "stop 1",
                                               "stop 2", "term 2", "term 1"}));
}

// Two lookups give the same pointer and a lock count of 1, not 2. The count falls to 0 only with
// the last outside reference, so the cache's own reference does not keep the module locked.
TEST_F(ComModuleTest, FactoryIsCachedAndCountsOnlyOutsideReferences) {
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, nullptr), S_OK);
  IClassFactory* first = nullptr;
  IClassFactory* second = nullptr;
  ASSERT_EQ(GetFactory(CLSID_TestWidget, &first), S_OK);
  EXPECT_EQ(ModuleLockCount(), 1);
  ASSERT_EQ(GetFactory(CLSID_TestWidget, &second), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ModuleLockCount(), 1);
  second->Release();
  EXPECT_EQ(ModuleLockCount(), 1);
  first->Release();
  EXPECT_EQ(ModuleLockCount(), 0);

  // The hidden entry is skipped: the class id is served by the next entry.
  ASSERT_EQ(GetFactory(CLSID_TestWidget, &first), S_OK);
  KVET::CComPtr<IWidget> widget;
  ASSERT_EQ(first->CreateInstance(nullptr, IID_IWidget, reinterpret_cast<void**>(&widget)), S_OK);
  first->Release();
  EXPECT_EQ(widget->Kind(), 1);
  // The factory is already released, so this 1 comes from the live widget alone.
  EXPECT_EQ(ModuleLockCount(), 1);
  widget.Release();
  EXPECT_EQ(KvetModuleTerm(&m_module), S_OK);
}

TEST_F(ComModuleTest, LookupFailures) {
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, nullptr), S_OK);
  // Starts as a non-null dummy, so the null seen below must have been written by the failed
  // lookup.
  IClassFactory* factory = reinterpret_cast<IClassFactory*>(&factory);
  EXPECT_EQ(GetFactory(CLSID_TestMissing, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  // The class exists here, but its factory does not answer IID_IWidget, which gives a different
  // error from an unknown class id.
  EXPECT_EQ(KvetModuleGetClassObject(&m_module, CLSID_TestWidget, IID_IWidget,
                                     reinterpret_cast<void**>(&factory)),
            E_NOINTERFACE);
  EXPECT_EQ(KvetModuleGetClassObject(&m_module, CLSID_TestWidget, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(KvetModuleGetClassObject(nullptr, CLSID_TestWidget, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)),
            E_INVALIDARG);
  EXPECT_EQ(KvetModuleTerm(&m_module), S_OK);
}

TEST_F(ComModuleTest, ThreadsRacingForTheFirstFactoryGetTheSameOne) {
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, nullptr), S_OK);
  constexpr int kThreads = 8;
  IClassFactory* got[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own slot, so the array needs no lock; i is captured by value because
    // the loop goes on changing it.
    threads.emplace_back([this, &got, i] { GetFactory(CLSID_TestGadget, &got[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  // Eight references are out, yet the shared factory counts as one lock.
  EXPECT_EQ(ModuleLockCount(), 1);
  for (IClassFactory* factory : got) {
    EXPECT_EQ(factory, got[0]);
    factory->Release();
  }
  EXPECT_EQ(ModuleLockCount(), 0);
  EXPECT_EQ(KvetModuleTerm(&m_module), S_OK);
}

TEST_F(ComModuleTest, LockServerCountsInTheModule) {
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, nullptr), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(GetFactory(CLSID_TestGadget, &factory), S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  EXPECT_EQ(ModuleLockCount(), 1);
  // The factory was released above, but the module's cached reference keeps the pointer usable
  // until Term. The server lock alone had held the count at 1.
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(ModuleLockCount(), 0);
  EXPECT_EQ(KvetModuleTerm(&m_module), S_OK);
}

TEST_F(ComModuleTest, RegistrationCallsTheSelectedHooks) {
  ASSERT_EQ(KvetModuleInit(&m_module, m_map, nullptr), S_OK);
  // Drops the three "start" entries that Init logged.
  g_calls.clear();
  EXPECT_EQ(KvetModuleRegisterServer(&m_module, 1, &CLSID_TestGadget), S_OK);
  // A null class id selects the whole map, hidden entry 0 included; the call before it named one
  // class and reached entry 2 alone.
  EXPECT_EQ(KvetModuleUnregisterServer(&m_module, nullptr), S_OK);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"register 2", "unregister 0", "unregister 1",
                                               "unregister 2"}));
  g_calls.clear();
  g_registerResult = E_FAIL;
  EXPECT_EQ(KvetModuleRegisterServer(&m_module, 0, nullptr), E_FAIL);
  // The first failure ends the walk: entries 1 and 2 are not called.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"register 0"}));
  // S_FALSE is a success code, so the walk is not a failure and the caller sees plain S_OK.
  g_registerResult = S_FALSE;
  EXPECT_EQ(KvetModuleRegisterServer(&m_module, 0, nullptr), S_OK);
  EXPECT_EQ(KvetModuleTerm(&m_module), S_OK);
}

}  // namespace
