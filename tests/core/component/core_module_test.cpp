// The core library's load hooks, its kept path and its busy state.
#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "tests/core/component/core_test_classes.h"
#include "tests/support/core_fixture.h"

namespace {

// Checks what the core library does when it is loaded and unloaded, and when it says it may be
// unloaded. The path tests pass UTF-8 paths to the load hook and read them back as UTF-16; a
// missing string counts as empty here, so an unset path and an empty one compare equal. The busy
// test runs with the fixture's runtime and a one-class test map in place of the module's own, and
// asks DllCanUnloadNow after each reference, object or lock is taken or given back.
std::u16string FileSpec() {
  const QUIB::TBstr spec = ModuleGetFileSpec();
  return std::u16string(spec.GetString() ? spec.GetString() : u"");
}

// Leaves the kept path as the static initialisation set it.
class CoreLoadHooksTest : public ::testing::Test {
 protected:
  // The kept path belongs to the whole process, and TearDown also runs after a failed check, so no
  // test leaves its path to the next.
  void TearDown() override { SharedLibInig(); }
};

TEST_F(CoreLoadHooksTest, SharedLibInitKeepsThePathAndSharedLibTermDropsIt) {
  EXPECT_EQ(FileSpec(), u"") << "linked by the system loader, the path is empty";
  EXPECT_EQ(SharedLibInit("/opt/first/libzoltcore52.so"), 1);
  EXPECT_EQ(FileSpec(), u"/opt/first/libzoltcore52.so");
  // The bytes C3 A9 are the UTF-8 form of U+00E9. They must come back as one UTF-16 unit, which a
  // byte-by-byte widening would not give.
  EXPECT_EQ(SharedLibInit("/opt/caf\xc3\xa9/libzoltcore52.so"), 1) << "replaces the first";
  EXPECT_EQ(FileSpec(), u"/opt/caf\u00e9/libzoltcore52.so");
  SharedLibTerm();
  EXPECT_EQ(FileSpec(), u"");
  SharedLibTerm();  // twice does no harm
  EXPECT_EQ(SharedLibInig(), 1);
  EXPECT_EQ(FileSpec(), u"");
}

TEST_F(CoreLoadHooksTest, TheModuleHooksDoNothingAtLoad) {
  EXPECT_EQ(ModuleInit(nullptr), 1);
  EXPECT_EQ(ModuleGetInstance(), nullptr);
  ModuleTerm();
  // This fixture does not start the runtime, so the map pointer must still be null after
  // ModuleInit and ModuleTerm have run.
  EXPECT_EQ(KVET::g_module.m_pObjMap, nullptr) << "the module starts with the runtime";
}

using TCoreModuleGizmoOne = ZoltTest::TGizmo<1>;

class CoreBusyTest : public ZoltTest::TCoreFixture {
 protected:
  // The second, zeroed entry ends the map: walks such as the one in ~TCoreMapOverride stop at its
  // null pclsid.
  KVET::KVET_OBJMAP_ENTRY m_map[2] = {KVET_OBJECT_ENTRY(TCoreModuleGizmoOne), {}};
};

TEST_F(CoreBusyTest, CachedFactoriesDoNotKeepTheLibraryBusyButObjectsAndLocksDo) {
  // Being a local, the override ends with the test body, before TearDown: it releases the factory
  // cached in m_map and puts the old map back.
  ZoltTest::TCoreMapOverride map(m_map);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  KVET::CComPtr<IClassFactory> factory;
  ASSERT_EQ(DwemGetSimpleClassFactory(ZoltTest::CLSID_TestGizmo, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a factory reference is held";
  KVET::CComPtr<ZoltTest::IGizmo> gizmo;
  ASSERT_EQ(factory->CreateInstance(nullptr, ZoltTest::IID_IGizmo, reinterpret_cast<void**>(&gizmo)),
            S_OK);
  ASSERT_EQ(factory->LockServer(1), S_OK);
  // This gives up only the test's own reference; the entry's pCF still holds one.
  factory.Release();
  EXPECT_NE(m_map[0].pCF, nullptr) << "the factory stays cached";
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "an object and a lock";
  gizmo.Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a lock";
  // The lock belongs to the module, not to one factory pointer, so it can be undone through a
  // factory fetched anew after the first reference has gone.
  IClassFactory* again = nullptr;
  ASSERT_EQ(DllGetClassObject(ZoltTest::CLSID_TestGizmo, IID_IClassFactory,
                              reinterpret_cast<void**>(&again)),
            S_OK);
  again->LockServer(0);
  again->Release();
  // The factory is still cached in m_map at this point, yet the answer is S_OK: the cache's own
  // reference does not count as use.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
