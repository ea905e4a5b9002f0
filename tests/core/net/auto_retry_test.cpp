// The retry schedule under virtual time: when OnRetry and OnTimeout come, how the
// owner's answers steer it, and the configuration checks.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// Records the virtual time of each call and answers OnRetry with a chosen result.
class TRetryOwner : public IAutoRetryOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAutoRetryOwner, static_cast<IAutoRetryOwner*>(this)})
 public:
  explicit TRetryOwner(const ZoltTest::TManualTimers* timers) : m_timers(timers) {}
  // The time is recorded before the answer is worked out, so the entry is there even when the
  // callback releases the retry object. A callback in onRetry takes precedence over answer.
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override {
    retries.push_back(m_timers->Elapsed());
    lastContext = context;
    return onRetry ? onRetry(retry) : answer;
  }
  HRESULT OnTimeout(IAutoRetry*, IUnknown* context) override {
    timeouts.push_back(m_timers->Elapsed());
    lastContext = context;
    return S_OK;
  }

  std::vector<uint64_t> retries;
  std::vector<uint64_t> timeouts;
  HRESULT answer = S_OK;
  std::function<HRESULT(IAutoRetry*)> onRetry;
  // Borrowed without a reference, so it serves only for comparing addresses. It shows the context
  // of the latest call of either kind.
  IUnknown* lastContext = nullptr;

 private:
  const ZoltTest::TManualTimers* m_timers;
};

class AutoRetryTest : public ZoltTest::TTimedFixture {
 protected:
  // The base comes first because m_timers, which the owner reads for its timestamps, has to exist
  // by then.
  void SetUp() override {
    TTimedFixture::SetUp();
    m_retry.Attach(ZoltTest::CreateCore<IAutoRetry>(CLSID_AutoRetry, IID_IAutoRetry));
    ASSERT_TRUE(m_retry);
    m_owner = std::make_unique<TRetryOwner>(m_timers.get());
    m_retry->SetOwner(m_owner.get());
  }
  // The retry object goes before the base tears down the timers it runs on. A test may already
  // have released it. The owner is a fixture member and outlives this release.
  void TearDown() override {
    m_retry.Release();
    TTimedFixture::TearDown();
  }

  CComPtr<IAutoRetry> m_retry;
  std::unique_ptr<TRetryOwner> m_owner;
};

// The first attempt is the owner's own: with 5 attempts allowed OnRetry comes four
// times, at once (the timer's 1 ms for an interval of 0) and then 1, 2 and 4 seconds
// apart, and OnTimeout 8 seconds after the fourth.
TEST_F(AutoRetryTest, DefaultsRetryAtOneThreeSevenSecondsAndTimeOutAtFifteen) {
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  EXPECT_EQ(m_retry->InProgress(), S_OK);
  m_timers->Advance(20000);
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1, 1001, 3001, 7001}));
  EXPECT_EQ(m_owner->timeouts, (std::vector<uint64_t>{15001}));
  EXPECT_EQ(m_retry->InProgress(), S_FALSE);
  EXPECT_EQ(m_timers->RunningCount(), 0);
}

TEST_F(AutoRetryTest, DelaysGrowByTheFactorUpToTheLargestDelay) {
  // The first delay of 1000 doubles to 2000. The next doubling, 4000, is cut to the largest delay
  // of 3000 and stays there.
  ASSERT_EQ(m_retry->SetConfiguration(0, 1000, 3000, 2, ZOLT_RETRY_NO_LIMIT), S_OK);
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  // Ends exactly on the sixth retry: 1 + 1000 + 2000 + 3 * 3000 = 12001.
  m_timers->Advance(12001);
  // Unlimited attempts: 1, then +1000, +2000, +3000, +3000, +3000.
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1, 1001, 3001, 6001, 9001, 12001}));
  EXPECT_TRUE(m_owner->timeouts.empty());
  EXPECT_EQ(m_retry->Stop(), S_OK);
  m_timers->Advance(10000);
  EXPECT_EQ(m_owner->retries.size(), 6u);
  EXPECT_TRUE(m_owner->timeouts.empty()) << "Stop ends the schedule silently";
}

TEST_F(AutoRetryTest, OneAttemptAllowedTimesOutWithoutRetrying) {
  // The owner's own attempt uses up the single one allowed, so the first timer, due after 1 ms,
  // brings OnTimeout in place of OnRetry.
  ASSERT_EQ(m_retry->SetConfiguration(1, 1000, ZOLT_RETRY_NO_LIMIT, 2, ZOLT_RETRY_NO_LIMIT), S_OK);
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  m_timers->Advance(10);
  EXPECT_TRUE(m_owner->retries.empty());
  EXPECT_EQ(m_owner->timeouts, (std::vector<uint64_t>{1}));
}

TEST_F(AutoRetryTest, AnAttemptUnderWayWaitsForRetryFailed) {
  m_owner->answer = S_FALSE;  // the attempt is under way
  ZoltTest::TCountingUnknown context;
  ASSERT_EQ(m_retry->Start(&context), S_OK);
  // While the attempt is under way no further retry is scheduled: five seconds pass with only the
  // call at 1 ms.
  m_timers->Advance(5000);
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1}));
  EXPECT_EQ(m_owner->lastContext, &context);
  EXPECT_EQ(m_retry->RetryFailed(), S_OK);  // the next one after the current delay
  // The delay of 1000 counts from RetryFailed at 5000, not from the retry at 1 ms, so the second
  // call comes at 6000.
  m_timers->Advance(1000);
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1, 6000}));
  m_retry.Release();
  EXPECT_EQ(context.count, 0) << "the context is released with the retry object";
}

TEST_F(AutoRetryTest, TheOverallLimitEndsAWaitingAttempt) {
  // The last argument is in seconds while the delays are in milliseconds: 10 here gives the
  // timeout at 10000. It fires even though the owner has not reported the attempt as failed.
  ASSERT_EQ(m_retry->SetConfiguration(5, 1000, ZOLT_RETRY_NO_LIMIT, 2, 10), S_OK);
  m_owner->answer = S_FALSE;
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  m_timers->Advance(20000);
  EXPECT_EQ(m_owner->retries.size(), 1u);
  EXPECT_EQ(m_owner->timeouts, (std::vector<uint64_t>{10000}));
}

TEST_F(AutoRetryTest, ANegativeAnswerGivesUp) {
  // A failure code ends the schedule within the same callback round, so the retry and the timeout
  // both carry the time 1.
  m_owner->answer = E_FAIL;
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  m_timers->Advance(20000);
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1}));
  EXPECT_EQ(m_owner->timeouts, (std::vector<uint64_t>{1}));
}

TEST_F(AutoRetryTest, StartBeginsAfreshAndTheOwnerMayReleaseTheRetryInOnRetry) {
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  m_timers->Advance(1001);
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);  // back to the first delay
  // The restart happens at 1001, so its first retry is due at 1002. The earlier schedule would
  // have waited until 3001.
  m_timers->Advance(1);
  EXPECT_EQ(m_owner->retries, (std::vector<uint64_t>{1, 1001, 1002}));
  m_owner->onRetry = [this](IAutoRetry*) {
    m_retry.Release();  // the last outside reference
    return S_OK;
  };
  // The next retry is due 1000 ms after the one at 1002. The object has to survive its own
  // callback although m_retry drops its reference there, and no timer may stay behind.
  m_timers->Advance(1000);
  EXPECT_FALSE(m_retry);
  EXPECT_EQ(m_timers->LiveCount(), 0) << "its timers went with it";
}

TEST_F(AutoRetryTest, ConfigurationIsCheckedAndFrozenWhileInProgress) {
  // 3 s overall cannot hold 4 waits of at least 1 s.
  EXPECT_EQ(m_retry->SetConfiguration(5, 1000, ZOLT_RETRY_NO_LIMIT, 2, 3), E_FAIL);
  EXPECT_EQ(m_retry->SetConfiguration(5, 1000, ZOLT_RETRY_NO_LIMIT, 2, 4), S_OK);
  int32_t attempts = 0, first = 0, largest = 0, factor = 0, overall = 0;
  EXPECT_EQ(m_retry->GetConfiguration(&attempts, &first, &largest, &factor, &overall), S_OK);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(overall, 4);
  // Each output is optional, so a caller can ask for just the values it wants.
  EXPECT_EQ(m_retry->GetConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(m_retry->Start(nullptr), S_OK);
  // Start has put the schedule in progress, and from then on a change of configuration is refused
  // with E_UNEXPECTED.
  EXPECT_EQ(m_retry->SetConfiguration(3, 10, 10, 1, ZOLT_RETRY_NO_LIMIT), E_UNEXPECTED);
}

}  // namespace
