// Fixture base for tests of timed core components: the component runtime started
// (TCoreFixture) with the manual timer class and its fake clock in place.
// m_timers->Advance(ms) drives time. A derived TearDown releases what the test holds
// and then calls TTimedFixture::TearDown().
#ifndef TESTS_SUPPORT_TIMED_FIXTURE_H
#define TESTS_SUPPORT_TIMED_FIXTURE_H

#include <memory>

#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"

namespace ZoltTest {

class TTimedFixture : public TCoreFixture {
 protected:
  explicit TTimedFixture(uint32_t clockStart = 0x10000000u) : m_clockStart(clockStart) {}

  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<TManualTimers>(m_clockStart);
    ASSERT_EQ(m_timers->Registered(), S_OK);
  }
  void TearDown() override {
    TManualTimers::DispatchAll();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  uint32_t m_clockStart;
  std::unique_ptr<TManualTimers> m_timers;
};

// A new core object of clsid asked for interface I (null when that fails).
template <class I>
I* CreateCore(const CLSID& clsid, const GUID& iid) {
  I* object = nullptr;
  if (FAILED(DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object)))) return nullptr;
  return object;
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_TIMED_FIXTURE_H
