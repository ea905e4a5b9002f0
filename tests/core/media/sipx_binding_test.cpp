// The SIP library binding over the stand-in: the use count, unloading and the cached
// addresses, a missing library or entry, and loads and frees from several threads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/media/sipx_binding.h"
#include "tests/support/sipx_standin.h"

namespace {

namespace fs = std::filesystem;

const std::string kStandinPath = std::string(ZOLT_TEST_SIPX_DIR) + "/libsipXcall.so";

// RTLD_NOLOAD gives a handle only when the library is already in the process, but that handle
// counts as a reference. Without the dlclose the probe itself would keep the library loaded.
bool IsLoaded() {
  void* handle = dlopen(kStandinPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// The buffer starts zeroed and must hold text afterwards, so a call that reports success without
// writing anything does not count as an answer.
bool VersionAnswers() {
  char text[256] = {};
  return ZOLT::sipxConfigGetVersion(text, sizeof text) == SIPX_RESULT_SUCCESS && text[0];
}

class SipxBindingTest : public ZoltTest::TSipxStandinFixture {
 protected:
  // The use count is shared by the whole process. Freeing down to zero keeps a test that stopped
  // halfway from leaving the library loaded for the next one.
  void TearDown() override {
    while (ZOLT::sipXDLUseCount() > 0) ZOLT::sipXDLFreeAll();
    TSipxStandinFixture::TearDown();
  }
  // An empty folder of the test's own, as delay-load root.
  std::string UseEmptyRoot() {
    const std::string folder = m_home.Path() + "/libraries";
    fs::create_directories(folder);
    UseRoot(folder);
    return folder;
  }
};

TEST_F(SipxBindingTest, TwoLoadsAndAFreeKeepTheLibraryAndTheSecondFreeForgetsEveryAddress) {
  UseRoot(ZOLT_TEST_SIPX_DIR);
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  ZOLT::sipXDLFreeAll();
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 1);
  EXPECT_TRUE(IsLoaded());
  EXPECT_TRUE(VersionAnswers());
  int32_t count = 0;
  EXPECT_EQ(ZOLT::sipxConfigGetNumVideoCodecs(&count), SIPX_RESULT_SUCCESS);
  // Entries are resolved on first use, not by the load: the version call and the codec count make
  // two.
  EXPECT_EQ(ZOLT::SipXResolvedListLength(), 2);

  ZOLT::sipXDLFreeAll();
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 0);
  EXPECT_FALSE(IsLoaded());
  EXPECT_EQ(ZOLT::SipXResolvedListLength(), 0);
  // An address kept past the unload would point into memory that is no longer mapped, so each
  // entry has to be null again.
  for (const ZOLT::TSipXEntry& entry : ZOLT::g_sipXEntries) {
    EXPECT_EQ(entry.address.load(), nullptr) << entry.name;
  }
  EXPECT_EQ(ZOLT::sipxConfigGetNumVideoCodecs(&count), SIPX_RESULT_MISSING_ENTRY)
      << "nothing is called once the library is gone";
  ZOLT::sipXDLFreeAll();
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 0) << "an unpaired free gives nothing up";
}

TEST_F(SipxBindingTest, AMissingLibraryGivesFalseAndALoadAfterTheFileIsCopiedInSucceeds) {
  const std::string folder = UseEmptyRoot();
  // A failed load takes no use, so no free is owed for it.
  EXPECT_FALSE(ZOLT::sipXDLLoadAll());
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 0);
  EXPECT_EQ(ZOLT::sipxConfigEnableRport(true), SIPX_RESULT_MISSING_ENTRY);

  // The earlier failure is not remembered: the next load looks in the folder again.
  fs::copy_file(kStandinPath, folder + "/libsipXcall.so");
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 1);
  EXPECT_TRUE(VersionAnswers());
  ZOLT::sipXDLFreeAll();
}

TEST_F(SipxBindingTest, AnEntryTheLibraryLacksFailsWithoutACallAndIsListedOnce) {
  UseRoot(ZOLT_TEST_SIPX_DIR);
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  char text[64] = {};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ZOLT::sipxEventToString(EVENT_CATEGORY_CONFIG, nullptr, text, sizeof text),
              SIPX_RESULT_MISSING_ENTRY);
  }
  // Two failed calls leave one line in the list. The address stays null after a failed lookup, so
  // the list is what tells it from an entry never asked for.
  EXPECT_EQ(ZOLT::SipXResolvedListCount("sipxEventToString"), 1);
  EXPECT_EQ(ZOLT::g_sipXEntries[ZOLT::kSipX_sipxEventToString].address.load(), nullptr);
  ZOLT::sipXDLFreeAll();
  EXPECT_EQ(ZOLT::SipXResolvedListCount("sipxEventToString"), 0);
}

TEST_F(SipxBindingTest, AfterTheLastFreeANewLoadResolvesEntriesAgain) {
  UseRoot(ZOLT_TEST_SIPX_DIR);
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  ASSERT_TRUE(VersionAnswers());
  ZOLT::sipXDLFreeAll();
  // The second load may map the library elsewhere, so this check makes sure the addresses below
  // are resolved after a real unload.
  ASSERT_FALSE(IsLoaded());
  ASSERT_TRUE(ZOLT::sipXDLLoadAll());
  EXPECT_TRUE(VersionAnswers());
  EXPECT_NE(ZOLT::g_sipXEntries[ZOLT::kSipX_sipxConfigGetVersion].address.load(), nullptr);
  ZOLT::sipXDLFreeAll();
}

TEST_F(SipxBindingTest, LoadsAndFreesFromFourThreadsKeepTheCount) {
  UseRoot(ZOLT_TEST_SIPX_DIR);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        // A thread holds its own use across the version call, so frees in the other threads cannot
        // unload the library under it. A failed load ends the thread without its kept use, which
        // the count after the joins would show.
        if (!ZOLT::sipXDLLoadAll()) return;
        VersionAnswers();
        ZOLT::sipXDLFreeAll();
      }
      ZOLT::sipXDLLoadAll();  // each thread keeps one use
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The 200 pairs of each thread cancel out, which leaves the one use each of the four keeps.
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 4);
  EXPECT_TRUE(IsLoaded());
  for (int t = 0; t < 4; ++t) ZOLT::sipXDLFreeAll();
  EXPECT_EQ(ZOLT::sipXDLUseCount(), 0);
  EXPECT_FALSE(IsLoaded());
}

// The list binds 99 entries; the stand-in exports the 89 called ones and none of the
// others, nor the entry whose presence would claim video.
TEST_F(SipxBindingTest, TheStandinExportsExactlyTheCalledEntries) {
  EXPECT_EQ(ZOLT::kSipXEntryCount, 99);
  // Opened directly and not through the binding, so the use count stays untouched.
  void* handle = dlopen(kStandinPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  int exported = 0;
// Expands once per listed entry and compares presence with boundOnly, so an export too many fails
// as well as one missing.
#define ZOLT_SIPX_CHECK(name, parameters, arguments, boundOnly) \
  EXPECT_EQ(dlsym(handle, #name) != nullptr, !(boundOnly)) << #name; \
  exported += dlsym(handle, #name) != nullptr;
  ZOLT_SIPX_ENTRIES(ZOLT_SIPX_CHECK)
#undef ZOLT_SIPX_CHECK
  EXPECT_EQ(exported, 89);
  EXPECT_EQ(dlsym(handle, "sipxConfigGetVoiceEngineAudioWizard"), nullptr);
  dlclose(handle);
}

}  // namespace
