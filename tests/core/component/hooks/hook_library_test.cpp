// The two hook class ids, served by the stand-in hook libraries: loaded by name through
// the delay-load root on first creation, once per file spec, and freed when idle or at
// the runtime's stop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/component/com_impl.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/service_ticket_hook.h"
#include "runtime/library.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"

#if !defined(ZOLT_TEST_HOOK_DIR) || !defined(ZOLT_TEST_PLAIN_LIBRARY)
#error "ZOLT_TEST_HOOK_DIR names the stand-in hook libraries' folder, ZOLT_TEST_PLAIN_LIBRARY a plain library"
#endif

namespace {

// Creates classes that live in separate shared libraries and watches when those libraries are
// loaded and freed. A class id leads to a file name, which is looked up under the delay-load root;
// the runtime loads the file once, asks it for the class, and keeps it until it is idle or the
// runtime stops. Each test sets the root before the first creation that needs it, then checks the
// runtime's own library count and, through dlopen, whether the file is really in the process. The
// root is process-wide, so TearDown resets it.
const CLSID CLSID_TestSharing = {0x6C1D7E31, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x31}};

// Widens each byte by itself, which is right only for ASCII paths.
std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Whether the process has the hook library file loaded.
bool IsLoaded(const char* file) {
  // RTLD_NOLOAD gives a handle only if the file is loaded already. That handle adds a reference,
  // so it must be closed, or the check itself would keep the library in the process.
  const std::string path = std::string(ZOLT_TEST_HOOK_DIR) + "/" + file;
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

int LibraryCount() { return DWEM::TComImpl::Get()->GetLibraryCount(); }

// Points the delay-load root at folder for the test's life.
class HookLibraryTest : public ZoltTest::TCoreFixture {
 protected:
  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  void UseRoot(const std::string& folder) {
    m_root = Utf16(folder);
    // On success the call returns the length of the root, counted in UTF-16 units.
    ASSERT_EQ(QuibSetDelayLoadRoot(m_root.c_str()), static_cast<int32_t>(m_root.size()));
  }
  // The runtime stops first, while the root is still set; only then is the root cleared for the
  // next test.
  void TearDown() override {
    TCoreFixture::TearDown();
    QuibSetDelayLoadRoot(nullptr);
  }

  // A member, so the text lives until TearDown has reset the root.
  std::u16string m_root;
};

TEST_F(HookLibraryTest, BothHooksAreMadeFromTheirLibrariesLoadedOnce) {
  UseRoot(ZOLT_TEST_HOOK_DIR);
  KVET::CComPtr<IServiceTicketHook> hook;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicketHook, IID_IServiceTicketHook,
                                     reinterpret_cast<void**>(&hook)),
            S_OK);
  KVET::CComPtr<IUnknown> port;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PortMagic, IID_IUnknown, reinterpret_cast<void**>(&port)),
            S_OK);
  EXPECT_EQ(LibraryCount(), 2);
  KVET::CComPtr<IUnknown> second;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PortMagic, IID_IUnknown,
                                     reinterpret_cast<void**>(&second)),
            S_OK);
  // CLSID_PortMagic was created before, so its second object comes from the library that is
  // already loaded and the count stays at 2.
  EXPECT_EQ(LibraryCount(), 2) << "a library is loaded once per file spec";
  EXPECT_TRUE(IsLoaded("zoltee52.so"));

  DwemFreeUnusedLibraries();
  // A library may go only when it reports itself idle; here hook keeps one busy, and port and
  // second the other.
  EXPECT_EQ(LibraryCount(), 2) << "both libraries still have live objects";
  hook.Release();
  DwemFreeUnusedLibraries();
  // Only the library of the released hook is freed. The other still serves port and second.
  EXPECT_EQ(LibraryCount(), 1);
  EXPECT_FALSE(IsLoaded("zoltee52.so"));
  EXPECT_TRUE(IsLoaded("zoltpm52.so"));
  port.Release();
  // Both objects have to go before their library is idle; either one alone would keep it loaded.
  second.Release();
  DwemFreeUnusedLibraries();
  EXPECT_EQ(LibraryCount(), 0);
  EXPECT_FALSE(IsLoaded("zoltpm52.so"));

  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PortMagic, IID_IUnknown, reinterpret_cast<void**>(&port)),
            S_OK)
      << "a freed library is loaded again when needed";
  port.Release();
}

TEST_F(HookLibraryTest, ClassIdsRegisteredToOneFileShareItsLibrary) {
  UseRoot(ZOLT_TEST_HOOK_DIR);
  // Names the same file that serves CLSID_PortMagic, so two class ids now lead to one library.
  ASSERT_EQ(DwemRegisterClass(CLSID_TestSharing, u"zoltpm52.so"), S_OK);
  // Set to a non-null value so that the null checked below must come from the failed call.
  void* out = &out;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestSharing, IID_IUnknown, &out),
            CLASS_E_CLASSNOTAVAILABLE)
      << "the library decides, and it does not serve this class id";
  EXPECT_EQ(out, nullptr);
  // The refusal comes from the library after it was loaded, so the library is kept, unlike one
  // that cannot be loaded at all.
  EXPECT_EQ(LibraryCount(), 1);
  KVET::CComPtr<IUnknown> port;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PortMagic, IID_IUnknown, reinterpret_cast<void**>(&port)),
            S_OK);
  // The count stays at 1, since libraries are kept by file spec and not by class id.
  EXPECT_EQ(LibraryCount(), 1);
}

TEST_F(HookLibraryTest, HookObjectsRefuseAnOuterObject) {
  UseRoot(ZOLT_TEST_HOOK_DIR);
  ZoltTest::TCountingUnknown outer;
  void* out = &out;
  // IID_IUnknown is the one interface an aggregated object may be asked for at creation, so the
  // refusal is due to the outer object and not to the interface id.
  EXPECT_EQ(DwemCreateInstance(CLSID_ServiceTicketHook, &outer, 0, IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  // The refused creation never took a reference on the outer object.
  EXPECT_EQ(outer.addRefs, 0);
}

TEST_F(HookLibraryTest, AnAbsentHookLibraryCannotBeLoaded) {
  // An existing but empty folder, so the root itself is valid and only the library files are
  // absent.
  const std::filesystem::path empty = std::filesystem::path(m_home.Path()) / "nolibs";
  std::filesystem::create_directory(empty);
  UseRoot(empty.string());
  // The first class id comes round again at the end: a second try after a failure must fail in the
  // same way and leave nothing behind.
  for (const GUID* clsid : {&CLSID_ServiceTicketHook, &CLSID_PortMagic, &CLSID_ServiceTicketHook}) {
    void* out = &out;
    EXPECT_EQ(DwemCreateSimpleInstance(*clsid, IID_IUnknown, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(LibraryCount(), 0) << "a library that failed to load is not kept";
}

TEST_F(HookLibraryTest, ALibraryWithoutAClassObjectEntryIsNotKept) {
  const std::string plain = ZOLT_TEST_PLAIN_LIBRARY;  // a library without component entries
  // Registered with the path the build supplies and without UseRoot, so this test does not depend
  // on a delay-load root.
  ASSERT_EQ(DwemRegisterClass(CLSID_TestSharing, Utf16(plain).c_str()), S_OK);
  void* out = &out;
  // Gives the same code as an absent file, although this file can be loaded: without a class
  // object entry it is of no use to the runtime.
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TestSharing, IID_IUnknown, &out), E_ACCESSDENIED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LibraryCount(), 0);
  void* handle = dlopen(plain.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(handle, nullptr) << "it was unloaded again";
  // Runs only if the check above failed; it returns the reference dlopen added.
  if (handle) dlclose(handle);
}

TEST_F(HookLibraryTest, TheRuntimesStopFreesLibrariesThatAreStillBusy) {
  UseRoot(ZOLT_TEST_HOOK_DIR);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DwemGetSimpleClassFactory(CLSID_PortMagic, reinterpret_cast<void**>(&factory)), S_OK);
  // The lock stays after the factory reference is released, so the library is busy with no object
  // alive.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  DwemFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded("zoltpm52.so")) << "a locked library is busy";
  // Called by hand to stop the runtime within the test. The fixture's own TearDown calls it once
  // more afterwards, so it has to bear a second call.
  TCoreFixture::TearDown();  // the runtime stops here
  EXPECT_FALSE(IsLoaded("zoltpm52.so"));
}

}  // namespace

namespace {

// Every operation of the stand-in hook answers E_NOTIMPL: it obtains, processes and
// checks nothing.
TEST_F(HookLibraryTest, TheStandInHookRefusesEveryOperation) {
  UseRoot(ZOLT_TEST_HOOK_DIR);
  KVET::CComPtr<IServiceTicketHook> hook;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicketHook, IID_IServiceTicketHook,
                                     reinterpret_cast<void**>(&hook)),
            S_OK);
  KVET::CComPtr<IServiceTicketInternal> ticket;
  // The hook's operations take a ticket object, and this one is created by its class id like any
  // other object.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicketInternal,
                                     reinterpret_cast<void**>(&ticket)),
            S_OK);
  // Points at itself only to be non-null and is never followed. The null check below proves that
  // ProcessServerData clears its output even when it refuses.
  IBuffer* out = reinterpret_cast<IBuffer*>(&out);
  EXPECT_EQ(hook->Reserved(), E_NOTIMPL);
  EXPECT_EQ(hook->RequestTicket(nullptr, ticket, u"pw", nullptr), E_NOTIMPL);
  EXPECT_EQ(hook->ProcessServerData(ticket, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(hook->CheckServerAuthenticator(ticket), E_NOTIMPL);
  EXPECT_EQ(hook->OnTicketPushed(u"name", nullptr), E_NOTIMPL);
}

}  // namespace
