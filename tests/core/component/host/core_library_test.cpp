// The core library as a host sees it: linked by the system loader, loaded again through
// QUIB::TLibrary, and driven through its C header from C.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/component/core_module.h"
#include "runtime/library.h"
#include "tests/support/message_fixture.h"

#ifndef ZOLT_TEST_CORE_LIBRARY
#error "ZOLT_TEST_CORE_LIBRARY names the built core library"
#endif

extern "C" int DwemFromC(void);

namespace {

std::string FileSpec() {
  const QUIB::TBstr spec = ModuleGetFileSpec();
  const char* bytes = spec.GetEncodedString(u"utf-8");
  return bytes ? bytes : "";
}

TEST(CoreLibrary, KeepsThePathOnlyWhenLoadedThroughTLibrary) {
  EXPECT_EQ(FileSpec(), "") << "linked by the system loader";
  const std::string path = ZOLT_TEST_CORE_LIBRARY;
  QUIB::TLibrary library;
  ASSERT_TRUE(library.Load(std::u16string(path.begin(), path.end()).c_str()));
  const std::string kept = FileSpec();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(kept, path)) << kept;
  ASSERT_TRUE(library.Free());
  EXPECT_EQ(FileSpec(), "") << "the unload hook freed it";
}

TEST(CoreLibrary, ACHostStartsLooksUpAndStops) {
  QuibTest::TTempHome home;
  EXPECT_EQ(DwemFromC(), 0);
}

}  // namespace
