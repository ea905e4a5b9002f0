// Fixture base for tests of the core library: starts the component runtime (and with
// it the runtime library and the core's module) in SetUp, under a private HOME, and
// stops it in TearDown after checking that no core object is left alive.
//
// A derived SetUp calls TCoreFixture::SetUp() first; a derived TearDown releases what
// the test holds and then calls TCoreFixture::TearDown(). Messages still queued on the
// test's thread are dispatched before the check, since a posted message holds its
// target until it is delivered.
#ifndef TESTS_SUPPORT_CORE_FIXTURE_H
#define TESTS_SUPPORT_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "runtime/message_queue.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"

namespace ZoltTest {

class TCoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DwemInitialize(m_host), S_OK)
        << "the component runtime was running already (an earlier test did not stop it)";
    m_started = true;
  }
  void TearDown() override {
    if (!m_started) return;
    QuibDispatchMessages(-1);
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "core objects or class-factory references leaked";
    DwemUninitialize();
    m_started = false;
  }

  QuibTest::TTempHome m_home;  // the external message pipe lives under HOME
  // The allocator the runtime starts on (null: its own); a derived fixture may set it.
  const QUIB::SAllocator* m_host = nullptr;

 private:
  bool m_started = false;
};

// A core fixture whose runtime starts on the counting allocator, so that a test can
// refuse one chosen allocation (QuibTest::TAllocationCounter::FailOnceAfter).
template <class TFixture>
class TOnCountingAllocator : public TFixture {
 protected:
  TOnCountingAllocator() {
    QuibTest::TAllocationCounter::Reset();
    this->m_host = &QuibTest::TAllocationCounter::Host();
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_CORE_FIXTURE_H
