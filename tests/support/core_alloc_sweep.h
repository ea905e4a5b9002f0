// The frame of an allocation sweep over the core under the counting allocator: a test
// whose run(failAt) starts the runtime on TAllocationCounter::Host(), plays its scenario
// with allocation failAt refused (-1: none), releases everything and ends with
// EndSweepRun; SweepEveryAllocation then plays it once per allocation it makes.
#ifndef TESTS_SUPPORT_CORE_ALLOC_SWEEP_H
#define TESTS_SUPPORT_CORE_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include <string>

#include "core/component/core_module.h"
#include "interfaces/dwem_api.h"
#include "runtime/message_queue.h"
#include "tests/support/counting_allocator.h"

namespace QuibTest {

// Dispatches what is still queued and stops the runtime; the run's failure: `failure`
// when there is one, else a core object or a block left behind ("" when sound).
inline std::string EndSweepRun(std::string failure) {
  QuibDispatchMessages(-1);
  if (failure.empty() && DllCanUnloadNow() != S_OK) failure = "core objects left alive";
  DwemUninitialize();
  if (failure.empty() && TAllocationCounter::Live() != 0) {
    failure = std::to_string(TAllocationCounter::Live()) + " blocks left";
  }
  return failure;
}

// run(-1) must be sound and leave in `allocations` more than `least` allocations made by
// the scenario; then run(n) with the n-th of them refused must be sound for every n.
template <class FRun>
void SweepEveryAllocation(FRun&& run, const long& allocations, long least) {
  ASSERT_EQ(run(-1), "");
  const long total = allocations;
  ASSERT_GT(total, least);
  for (long failAt = 0; failAt < total; ++failAt) {
    EXPECT_EQ(run(failAt), "") << "allocation " << failAt << " of " << total;
  }
}

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_CORE_ALLOC_SWEEP_H
