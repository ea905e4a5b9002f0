// Leak check for component tests: the module lock count of the library whose objects
// the test links (KVET::g_module) must be back to 0 when a test ends, i.e. no component
// is alive and nobody but the object map holds a class factory.
#ifndef TESTS_SUPPORT_MODULE_LEAK_CHECK_H
#define TESTS_SUPPORT_MODULE_LEAK_CHECK_H

#include <gtest/gtest.h>

#include "core/component/com_module.h"

namespace ZoltTest {

inline int32_t ModuleLockCount() {
  return __atomic_load_n(&KVET::g_module.m_nLockCnt, __ATOMIC_SEQ_CST);
}

// Fixture base: fails the test when components or factory references outlive it.
// A derived TearDown calls TModuleLeakCheck::TearDown() after its own cleanup.
class TModuleLeakCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ModuleLockCount(), 0) << "an earlier test left components alive";
  }
  void TearDown() override {
    EXPECT_EQ(ModuleLockCount(), 0) << "components or class-factory references leaked";
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_MODULE_LEAK_CHECK_H
