// Looks up the runtime's exported C API by name in the built libquib6.so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/crt_table.h"

namespace {

// Opens the library for each test and looks symbols up through its own handle. RTLD_NOW resolves
// undefined symbols at once, so a missing one fails in SetUp and not in some later call;
// RTLD_LOCAL keeps the library's names out of the process-wide scope.
class RuntimeSo : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(QUIB6_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  // Runs even after the ASSERT in SetUp has failed, when handle is null.
  void TearDown() override { if (handle) dlclose(handle); }
  void* handle = nullptr;
};

TEST_F(RuntimeSo, ExportsTheCApi) {
  // The names are looked up unmangled, so a function that loses its C linkage fails here even if
  // it is still exported. EXPECT lets the loop report all missing names in one run.
  for (const char* name : {"QuibMemAlloc", "QuibMemRealloc", "QuibMemFree", "QuibFlipMem",
                           "QuibAtomicIncrement", "QuibAtomicDecrement", "QuibAtomicTestAndSet",
                           "QuibGetSystemInfo", "QuibGetMilliseconds", "QuibGetMicroseconds64",
                           "QuibCreateThread", "QuibDestroyThread", "QuibTlsRequestKey",
                           // start-up, messages and timers
                           "QuibInitialize", "QuibUninitialize", "QuibGetMessageQueue",
                           "QuibRequestMessageId", "QuibReleaseMessageId",
                           "QuibRegisterMessageCallback", "QuibUnregisterMessageCallback",
                           "QuibPostMessage", "QuibMessageLoop", "QuibDispatchMessages",
                           "QuibPostQuitMessage", "QuibSetMessageAvailableCallback",
                           "QuibGetExternalMessageSourceName",
                           // strings, encodings, codecs, random numbers
                           "QuibAllocString", "QuibAllocStringLen", "QuibFreeString",
                           "QuibStringLen", "QuibCompareNormal", "QuibHashNormal",
                           "QuibCompareWildcard", "QuibUnicodeToMultibyte", "QuibMultibyteToUnicode",
                           "QuibBinToBase64", "QuibBase64ToBin", "QuibBinToHex", "QuibHexToBin",
                           "QuibGenerateRandom", "QuibSeedRandom",
                           // libraries, addresses, URLs, screen names
                           "QuibSetDelayLoadRoot", "QuibGetDelayLoadRoot", "QuibInetAtoN",
                           "QuibInetNtoA", "QuibInetIsNonroutable", "QuibUrlEncode", "QuibUrlDecode",
                           "QuibCanonicalizeScreenName", "QuibSetScreenNameDomains"}) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST_F(RuntimeSo, ExportsTheClassesForHosts) {
  // C++ symbols carry their parameter types: the third one is QUIB::TCmdLine::Parse(int, char**).
  // Changing a signature therefore changes the name, and hosts built against the former one no
  // longer find it.
  for (const char* name : {"_ZN4QUIB8TCmdLineC1EPKcj", "_ZN4QUIB8TCmdLineC1EPKNS0_9SMapEntryEj",
                           "_ZN4QUIB8TCmdLine5ParseEiPPc", "_ZN4QUIB11TZipArchiveC1ERNS_7TStreamE",
                           "_ZN4QUIB11TZipArchive9ExtractAtEPNS_10__POSITIONE"}) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST_F(RuntimeSo, HidesInternals) {
  // Null is the pass here: dlsym sees only exported symbols, so a function with hidden visibility
  // is not found even by its full mangled name.
  EXPECT_EQ(dlsym(handle, "_ZN4QUIB7MemInitEPKNS_10SAllocatorE"), nullptr);
}

// Reads an entry of the exported function table by name.
template <typename Fn>
Fn TableEntry(void* handle, const char* name) {
  // Each table name is a variable holding a function pointer, so dlsym yields the variable's
  // address and one more load gives the function. Fn must match the entry's real type, as nothing
  // checks the cast.
  void* symbol = dlsym(handle, name);
  return symbol ? *static_cast<const Fn*>(symbol) : nullptr;
}

TEST_F(RuntimeSo, ExportsTheFunctionTable) {
  const char* names[] = {
      "quib_time",     "quib_rand",     "quib_pow",      "quib_log",      "quib_exp",
      "quib_abs",      "quib_touupper", "quib_toulower", "quib_snuprintf", "quib_ucslcat",
      "quib_ucslcpy",  "quib_ucsftime", "quib_ucstod",   "quib_ucstoul",  "quib_ucstol",
      "quib_ucsstr",   "quib_ucsrchr",  "quib_ucschr",   "quib_ucsnicmp", "quib_ucsicmp",
      "quib_ucsncmp",  "quib_ucscmp",   "quib_ucslen",   "quib_strlcat",  "quib_strlcpy",
      "quib_toupper",  "quib_tolower",  "quib_strftime", "quib_strtoul",  "quib_strtok",
      "quib_strtol",   "quib_strstr",   "quib_strrchr",  "quib_strchr",   "quib_strnicmp",
      "quib_stricmp",  "quib_strncmp",  "quib_strcmp",   "quib_strlen",   "quib_sscanf",
      "quib_snprintf", "quib_memchr",   "quib_memcmp",   "quib_memmove",  "quib_memcpy",
      "quib_memset"};
  static_assert(sizeof(names) / sizeof(names[0]) == 46);
  for (const char* name : names) {
    void* symbol = dlsym(handle, name);
    ASSERT_NE(symbol, nullptr) << name;
    // A lookup through a handle also searches the library's dependencies, so dladdr confirms that
    // the variable itself lies in libquib6.
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0) << name;
    EXPECT_NE(std::string(info.dli_fname).find("libquib6"), std::string::npos) << name;
    EXPECT_NE(*static_cast<void* const*>(symbol), nullptr) << name;
  }
}

TEST_F(RuntimeSo, FunctionTableEntriesWork) {
  EXPECT_EQ(TableEntry<quib_ucslen_fn>(handle, "quib_ucslen")(u"abc"), 3u);
  char16_t out[16];
  // %s takes a char16_t string in this variant, and the result counts characters without the
  // terminator: id, the colon and beef make 7.
  EXPECT_EQ(TableEntry<quib_snuprintf_fn>(handle, "quib_snuprintf")(out, 16, u"%s:%04x", u"id",
                                                                       0xBEEF), 7);
  EXPECT_EQ(std::u16string(out), u"id:beef");
  // The expected result is one above the number in the text; strtol with a 64-bit long would
  // return -2147483648 here.
  EXPECT_EQ(TableEntry<quib_ucstol_fn>(handle, "quib_ucstol")(u"-2147483648", nullptr, 10),
            -2147483647);
  EXPECT_EQ(TableEntry<quib_ucsicmp_fn>(handle, "quib_ucsicmp")(u"ABC", u"abc"), 0);
  EXPECT_EQ(TableEntry<quib_stricmp_fn>(handle, "quib_stricmp")("ABC", "abc"), 0);
  EXPECT_EQ(TableEntry<quib_abs_fn>(handle, "quib_abs")(-9), 9);
  char narrow[8];
  EXPECT_EQ(TableEntry<quib_snprintf_fn>(handle, "quib_snprintf")(narrow, 8, "%d", 12), 2);
  EXPECT_STREQ(narrow, "12");
}

}  // namespace
