/*
 * Drives TLibrary, the delay-load root and the version comparison, using shared objects built for
 * the tests. Their hooks report into an STestLibCounters record whose address the fixture passes
 * through an environment variable, so a test reads the number of starts and stops from its own
 * counters member. The delay-load root is shared by the whole process, and the fixture clears it
 * before and after a test. Some tests also ask dlopen with RTLD_NOLOAD whether a library is still
 * mapped, so a library left loaded by one test would disturb another.
 */
#include "runtime/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/encoding.h"
#include "tests/runtime/testlib/testlib_counters.h"

namespace {

using QUIB::TBstr;
using QUIB::TLibrary;

// Paths are built as bytes and taken as UTF-8, while TLibrary wants UTF-16.
std::u16string Utf16(const std::string& text) {
  TBstr converted(text.c_str(), QUIB::kUtf8Encoding);
  return std::u16string(converted.GetString());
}

// Gives an absolute path without links, because the tests compare it in full with the path that
// the init hook reports. If realpath fails, the configured folder is used as it stands.
std::string TestLibDir() {
  char resolved[PATH_MAX];
  return realpath(QUIB_TESTLIB_DIR, resolved) ? resolved : QUIB_TESTLIB_DIR;
}

std::u16string LibPath(const char* file) { return Utf16(TestLibDir() + "/" + file); }

typedef int (*TValueFunc)();

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counters = STestLibCounters();
    // The address travels as text, so the counters object must stay in place until TearDown
    // removes the variable. A 64-bit pointer printed by glibc takes at most 18 characters and a
    // terminator, which fits into 32.
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<void*>(&counters));
    setenv(QUIB_TESTLIB_COUNTERS_VAR, address, 1);
    QuibSetDelayLoadRoot(u"");
  }
  void TearDown() override {
    QuibSetDelayLoadRoot(u"");
    unsetenv(QUIB_TESTLIB_COUNTERS_VAR);
  }
  STestLibCounters counters;
};

TEST_F(LibraryTest, LoadRunsHooksOnceAndFindsSymbols) {
  TLibrary library;
  const std::u16string path = LibPath("libquibtestlib.so");
  ASSERT_TRUE(library.Load(path.c_str()));
  EXPECT_TRUE(library.IsLoaded());
  EXPECT_EQ(std::u16string(library.GetFileSpec().GetString()), path);
  EXPECT_EQ(counters.inits, 1);
  EXPECT_EQ(std::string(counters.initPath), TestLibDir() + "/libquibtestlib.so");

  TValueFunc value = reinterpret_cast<TValueFunc>(library.GetProcAddress("TestLibValue"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 43);
  EXPECT_EQ(library.GetProcAddress("NoSuchSymbol"), nullptr);
  EXPECT_FALSE(library.Load(path.c_str()));  // already loaded

  EXPECT_TRUE(library.Free());
  EXPECT_EQ(counters.terms, 1);
  // Still 1, so neither the refused second Load nor the Free ran the start hook again.
  EXPECT_EQ(counters.inits, 1);
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_TRUE(library.GetFileSpec().IsEmpty());
  EXPECT_EQ(library.GetProcAddress("TestLibValue"), nullptr);
  EXPECT_FALSE(library.Free());
}

TEST_F(LibraryTest, DestructorFreesTheLibrary) {
  {
    // The inner scope ends the object before the counters are read, so the stop must come from its
    // destructor.
    TLibrary library;
    ASSERT_TRUE(library.Load(LibPath("libquibtestlib.so").c_str()));
  }
  EXPECT_EQ(counters.inits, 1);
  EXPECT_EQ(counters.terms, 1);
}

// Two holders of one library share one start and one stop: the first Free must not
// stop the library under the second holder.
TEST_F(LibraryTest, HooksRunAtFirstLoadAndLastFree) {
  TLibrary first, second;
  ASSERT_TRUE(first.Load(LibPath("libquibtestlib.so").c_str()));
  ASSERT_TRUE(second.Load(LibPath("libquibtestlib.so").c_str()));
  EXPECT_EQ(counters.inits, 1);
  EXPECT_TRUE(first.Free());
  EXPECT_EQ(counters.terms, 0);
  // Calling into the library proves that its code is still mapped after the first holder let go.
  TValueFunc value = reinterpret_cast<TValueFunc>(second.GetProcAddress("TestLibValue"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 43);
  EXPECT_TRUE(second.Free());
  EXPECT_EQ(counters.terms, 1);
}

TEST_F(LibraryTest, RefusingInitUnloadsAfterTerm) {
  TLibrary library;
  EXPECT_FALSE(library.Load(LibPath("libquibtestrefuse.so").c_str()));
  EXPECT_FALSE(library.IsLoaded());
  // A refused start is still paired with one stop.
  EXPECT_EQ(counters.inits, 1);
  EXPECT_EQ(counters.terms, 1);
  const std::string path = TestLibDir() + "/libquibtestrefuse.so";
  // RTLD_NOLOAD returns a handle just for a library that is already mapped, so null shows that the
  // failed Load released it.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// dlsym alone finds a dependency's symbols through the library; they are refused.
TEST_F(LibraryTest, SymbolOfADependencyIsRefused) {
  TLibrary library;
  ASSERT_TRUE(library.Load(LibPath("libquibtestlib.so").c_str()));
  const std::string path = TestLibDir() + "/libquibtestlib.so";
  // This dlopen adds a reference to the library that Load mapped, and the dlclose below gives it
  // back. Without that, the library would stay mapped after its holder is gone.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // Shows that dlsym does reach the dependency, so the null further down is a refusal by
  // GetProcAddress and not a missing symbol.
  EXPECT_NE(dlsym(handle, "TestDepValue"), nullptr);
  dlclose(handle);
  EXPECT_EQ(library.GetProcAddress("TestDepValue"), nullptr);
}

// The plain library links the hooked one: the dependency's hooks are not its own.
TEST_F(LibraryTest, HooksOfADependencyDoNotRun) {
  TLibrary library;
  ASSERT_TRUE(library.Load(LibPath("libquibtestplain.so").c_str()));
  EXPECT_NE(library.GetProcAddress("TestPlainValue"), nullptr);
  EXPECT_TRUE(library.Free());
  EXPECT_EQ(counters.inits, 0);
  EXPECT_EQ(counters.terms, 0);
}

TEST_F(LibraryTest, BareNameLoadsFromTheDelayLoadRoot) {
  const std::u16string root = Utf16(TestLibDir());
  // The result is the root's length in UTF-16 units.
  ASSERT_EQ(QuibSetDelayLoadRoot(root.c_str()), static_cast<int32_t>(root.size()));
  TLibrary library;
  ASSERT_TRUE(library.Load(u"libquibtestlib.so"));
  EXPECT_EQ(counters.inits, 1);
  EXPECT_EQ(std::string(counters.initPath), TestLibDir() + "/libquibtestlib.so");
  // The file spec keeps the name as it was passed to Load, although the hook saw the full path.
  EXPECT_EQ(std::u16string(library.GetFileSpec().GetString()), u"libquibtestlib.so");
  EXPECT_TRUE(library.Free());
  EXPECT_EQ(counters.terms, 1);
}

TEST_F(LibraryTest, BareNameIsNotLoadedFromTheWorkingDirectory) {
  // If the library were still mapped, the loader could satisfy the bare name without searching any
  // folder, and the test would prove nothing.
  ASSERT_EQ(dlopen("libquibtestlib.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(TestLibDir().c_str()), 0);
  TLibrary library;
  // The results are stored and checked after the old directory is back, because a failing ASSERT
  // in between would leave the process in the test folder.
  const bool loaded = library.Load(u"libquibtestlib.so");
  const bool loadedRelative = TLibrary().Load(u"./libquibtestlib.so");  // explicit folder
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(loadedRelative);
  EXPECT_EQ(counters.inits, 1);
}

TEST_F(LibraryTest, MissingLibrariesFail) {
  TLibrary library;
  EXPECT_FALSE(library.Load(nullptr));
  EXPECT_FALSE(library.Load(u""));
  EXPECT_FALSE(library.Load(u"libquibnosuchlibrary.so"));
  EXPECT_FALSE(library.Load(LibPath("libquibnosuchlibrary.so").c_str()));
  EXPECT_FALSE(library.Load(u"/no/such/folder/libquibtestlib.so"));
  EXPECT_FALSE(library.Load(LibPath("").c_str()));  // a folder, no file name
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(counters.inits, 0);
}

TEST_F(LibraryTest, OverLongDelayLoadRootIsRefused) {
  ASSERT_EQ(QuibSetDelayLoadRoot(u"/opt/libs"), 9);
  const std::u16string tooLong(300, u'a');
  // A root that is too long is refused whole and not cut, yet its full length is returned: 300
  // comes back while /opt/libs stays. Lengths up to 255 are stored, so a caller recognises a
  // refusal by a larger result.
  EXPECT_EQ(QuibSetDelayLoadRoot(tooLong.c_str()), 300);
  EXPECT_EQ(std::u16string(QuibGetDelayLoadRoot()), u"/opt/libs");
  const std::u16string longest(255, u'b');
  EXPECT_EQ(QuibSetDelayLoadRoot(longest.c_str()), 255);
  EXPECT_EQ(std::u16string(QuibGetDelayLoadRoot()), longest);
  EXPECT_EQ(QuibSetDelayLoadRoot(nullptr), 0);
  EXPECT_EQ(std::u16string(QuibGetDelayLoadRoot()), u"");
}

TEST(LibraryExtension, IsSo) { EXPECT_EQ(std::u16string(TLibrary::kLibraryExtension), u"so"); }

TEST(CompareVersions, Table) {
  // Fields compare as numbers, so 2 is below 10. Missing fields and a null text count as 0, a
  // fifth field is ignored, and a dash separates fields like a dot.
  struct {
    const char* a;
    const char* b;
    int expected;
  } const cases[] = {
      {"1.2.3", "1.2.3", 0},     {"2", "10", -1},        {"1.2.3.4.5", "1.2.3.4", 0},
      {"1.2", "1.2.0.0", 0},     {"1.10", "1.9", 1},     {"3.11.5", "3.11", 1},
      {"", "0", 0},              {nullptr, "0.0.1", -1}, {"1-2", "1.2", 0},
      {"0.65536", "1.0", 0},  // a field is not masked: 65536 spills into the next one up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuibCompareVersionsA(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " " << c.b;
    // Swapping the operands must flip the sign exactly, so the result has to be -1, 0 or 1 and not
    // just some negative or positive number.
    EXPECT_EQ(QuibCompareVersionsA(c.b, c.a), -c.expected) << c.b;
  }
}

}  // namespace
