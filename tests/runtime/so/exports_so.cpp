// Looks up the runtime's exported C API by name in the built libquib6.so.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

class RuntimeSo : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(QUIB6_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override { if (handle) dlclose(handle); }
  void* handle = nullptr;
};

TEST_F(RuntimeSo, ExportsTheCApi) {
  for (const char* name : {"QuibMemAlloc", "QuibMemRealloc", "QuibMemFree", "QuibFlipMem",
                           "QuibAtomicIncrement", "QuibAtomicDecrement", "QuibAtomicTestAndSet",
                           "QuibGetSystemInfo", "QuibGetMilliseconds", "QuibGetMicroseconds64",
                           "QuibCreateThread", "QuibDestroyThread", "QuibTlsRequestKey"}) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST_F(RuntimeSo, HidesInternals) {
  EXPECT_EQ(dlsym(handle, "_ZN4QUIB7MemInitEPKNS_10SAllocatorE"), nullptr);
}

}  // namespace
