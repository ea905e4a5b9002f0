// The run-time binding of NSS and NSPR: the five libraries all or none under the
// delay-load root, the use count, binding on first call and unbinding at the last
// free, and stubs whose function no library exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/security/nss_binding.h"
#include "runtime/library.h"
#include "tests/support/core_fixture.h"

namespace {

bool Bound(int index) { return ZOLT::g_nssCallEntries[index].address.load() != nullptr; }

// A delay-load root holding links to some of the system's NSS libraries, under other
// names when asked (name → system file).
class TFakeRoot {
 public:
  explicit TFakeRoot(const std::vector<std::pair<std::string, std::string>>& links) {
    char pattern[] = "/tmp/zoltnssrootXXXXXX";
    const char* made = mkdtemp(pattern);
    m_dir = made ? made : "";
    for (const auto& [name, target] : links) {
      std::filesystem::create_symlink(std::string(ZOLT_TEST_NSS_LIBDIR) + "/" + target, m_dir + "/" + name);
    }
    const std::u16string root(m_dir.begin(), m_dir.end());
    QuibSetDelayLoadRoot(root.c_str());
  }
  ~TFakeRoot() {
    QuibSetDelayLoadRoot(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  TFakeRoot(const TFakeRoot&) = delete;
  TFakeRoot& operator=(const TFakeRoot&) = delete;

 private:
  std::string m_dir;
};

class NssBindingTest : public ZoltTest::TCoreFixture {
 protected:
  void TearDown() override {
    while (ZOLT::NssDLUseCount() > 0) ZOLT::NssDLFreeAll();
    TCoreFixture::TearDown();
  }
};

TEST_F(NssBindingTest, LoadsTwiceAndUnloadsAtTheLastFree) {
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  EXPECT_EQ(ZOLT::NssDLUseCount(), 2);
  EXPECT_NE(ZOLT::PR_Now(), 0);  // bound on its first call, through libnspr4
  EXPECT_TRUE(Bound(ZOLT::kNss_PR_Now));
  ZOLT::PR_Initialized();
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 2);

  ZOLT::NssDLFreeAll();  // one use left: still bound
  EXPECT_TRUE(Bound(ZOLT::kNss_PR_Now));
  ZOLT::NssDLFreeAll();
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0);
  EXPECT_FALSE(Bound(ZOLT::kNss_PR_Now));
  EXPECT_FALSE(Bound(ZOLT::kNss_PR_Initialized));
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 0);

  // Unloaded: a stub calls nothing and gives its type's failure value.
  EXPECT_EQ(ZOLT::PR_Now(), 0);
  EXPECT_EQ(ZOLT::PORT_NewArena(2048), nullptr);
  EXPECT_EQ(ZOLT::SECITEM_CopyItem(nullptr, nullptr, nullptr), SECFailure);
  EXPECT_EQ(ZOLT::PR_Close(nullptr), PR_FAILURE);
  EXPECT_EQ(ZOLT::PR_Recv(nullptr, nullptr, 0, 0, 0), -1);
  EXPECT_FALSE(Bound(ZOLT::kNss_PR_Now));

  // An unpaired free leaves the count at 0, so a later load is a first load again.
  ZOLT::NssDLFreeAll();
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0);
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  EXPECT_EQ(ZOLT::NssDLUseCount(), 1);
  EXPECT_NE(ZOLT::PR_Now(), 0);  // looked up again
  EXPECT_TRUE(Bound(ZOLT::kNss_PR_Now));
}

TEST_F(NssBindingTest, EveryListedFunctionIsDefinedByOneOfTheLibraries) {
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  for (int i = 0; i < ZOLT::kNssFunctionCount; ++i) {
    EXPECT_NE(ZOLT::NssBindEntry(i), nullptr) << ZOLT::g_nssCallEntries[i].name;
  }
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), ZOLT::kNssFunctionCount);
  ZOLT::NssDLFreeAll();
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 0);
}

TEST_F(NssBindingTest, MissingLibraryUnderTheRootLoadsNothing) {
  TFakeRoot root({{"libnss3.so", "libnss3.so"}, {"libssl3.so", "libssl3.so"}});
  EXPECT_FALSE(ZOLT::NssDLLoadAll());
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0);
  EXPECT_EQ(ZOLT::PK11_GetInternalSlot(), nullptr);
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 0);
}

TEST_F(NssBindingTest, FunctionNoLibraryExportsFailsOnEveryCall) {
  // libsmime3.so stands for the S/MIME library but is NSPR's helper library, so the CMS
  // functions are exported by none of the five.
  TFakeRoot root({{"libnss3.so", "libnss3.so"},
                  {"libssl3.so", "libssl3.so"},
                  {"libsmime3.so", "libplc4.so"},
                  {"libplc4.so", "libplc4.so"},
                  {"libnspr4.so", "libnspr4.so"}});
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  EXPECT_NE(ZOLT::PR_Now(), 0);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(ZOLT::NSS_CMSMessage_Create(nullptr), nullptr);
    EXPECT_EQ(ZOLT::NSS_CMSMessage_IsSigned(nullptr), PR_FALSE);
    EXPECT_FALSE(Bound(ZOLT::kNss_NSS_CMSMessage_Create));
  }
  char* copy = ZOLT::PL_strdup("x");  // from libplc4, the fourth library
  EXPECT_STREQ(copy, "x");
  ZOLT::PR_Free(copy);
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 3) << "the list holds only the bound entries";
  ZOLT::NssDLFreeAll();
  EXPECT_EQ(ZOLT::NssBoundEntryCount(), 0);
}

}  // namespace
