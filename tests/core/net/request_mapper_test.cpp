// Request ids, pending contexts and their expiry under virtual time (also across the
// wrap of the 32-bit millisecond clock).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_request_mapper.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

// Notes each time-out with its virtual time, then runs an optional hook from which a test can call
// back into the mapper while it is still telling its owner.
class TMapperOwner : public IRequestMapperOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRequestMapperOwner, static_cast<IRequestMapperOwner*>(this)})
 public:
  explicit TMapperOwner(const ZoltTest::TManualTimers* timers) : m_timers(timers) {}
  HRESULT OnTimeout(IRequestMapper* mapper, uint32_t id, IUnknown* context) override {
    timeouts.push_back({id, m_timers->Elapsed()});
    // Kept without a reference and meant only for comparing addresses; an extra reference here
    // would spoil the tests that count them.
    contexts.push_back(context);
    if (onTimeout) onTimeout(mapper, id);
    return S_OK;
  }
  std::vector<std::pair<uint32_t, uint64_t>> timeouts;  // id, virtual time
  std::vector<IUnknown*> contexts;
  std::function<void(IRequestMapper*, uint32_t)> onTimeout;

 private:
  const ZoltTest::TManualTimers* m_timers;
};

class RequestMapperTest : public ZoltTest::TTimedFixture {
 protected:
  // The start value of the 32-bit clock can be chosen so that a derived fixture can place the wrap
  // inside a test.
  explicit RequestMapperTest(uint32_t clockStart = 0x10000000u) : TTimedFixture(clockStart) {}
  void SetUp() override {
    TTimedFixture::SetUp();
    // Attach takes over the pointer that CreateCore returns, so the Release in TearDown gives back
    // that reference.
    m_mapper.Attach(ZoltTest::CreateCore<IRequestMapper>(CLSID_RequestMapper, IID_IRequestMapper));
    ASSERT_TRUE(m_mapper);
    m_owner = std::make_unique<TMapperOwner>(m_timers.get());
    ASSERT_EQ(m_mapper->SetOwner(m_owner.get()), S_OK);
  }
  void TearDown() override {
    // The mapper goes while its owner and the timers still exist, since it may have a purge timer
    // running and entries pending.
    m_mapper.Release();
    TTimedFixture::TearDown();
  }

  CComPtr<IRequestMapper> m_mapper;
  std::unique_ptr<TMapperOwner> m_owner;
};

// Time-out 30 s, purge every 10 s: a request is older than 30 s only at the tick of
// 40 s; keeping it pending restarts its time.
TEST_F(RequestMapperTest, ARequestExpiresAtTheFirstPurgeAfterItsTimeout) {
  ZoltTest::TCountingUnknown context;
  ASSERT_EQ(m_mapper->AddRequest(7, &context), S_OK);
  m_timers->Advance(5000);
  ASSERT_EQ(m_mapper->AddRequest(8, nullptr), S_OK);
  m_timers->Advance(30000);  // t = 35 s: 7 is 30 s old, not older
  EXPECT_TRUE(m_owner->timeouts.empty());
  // Restarts the time of 8 at 35 s. Without it, 8 would be 35 s old at the tick of 40 s and expire
  // together with 7.
  EXPECT_EQ(m_mapper->KeepRequestPending(8), S_OK);
  m_timers->Advance(5000);  // the tick of 40 s
  ASSERT_EQ(m_owner->timeouts.size(), 1u);
  EXPECT_EQ(m_owner->timeouts[0], std::make_pair(7u, uint64_t{40000}));
  EXPECT_EQ(m_owner->contexts[0], &context);
  EXPECT_EQ(context.count, 0) << "the entry released its context";
  // The null out pointer is what is refused here; an unknown id with a valid pointer gives E_FAIL
  // instead.
  EXPECT_EQ(m_mapper->LookupRequest(7, nullptr), E_POINTER);
  // Runs on to 80 s. At the ticks of 50, 60 and 70 s the request is 15, 25 and 35 s old, so the
  // third is the first beyond 30 s.
  m_timers->Advance(40000);  // 8 was kept at 35 s: expires at the tick of 70 s
  ASSERT_EQ(m_owner->timeouts.size(), 2u);
  EXPECT_EQ(m_owner->timeouts[1], std::make_pair(8u, uint64_t{70000}));
  EXPECT_EQ(m_timers->RunningCount(), 0) << "the purge timer runs only while requests wait";
}

class RequestMapperWrapTest : public RequestMapperTest {
 protected:
  // The clock reaches 0xFFFFFFFF after 15000 ms and starts again from 0 one millisecond later. At
  // the tick of 40 s it reads 24999, and only a difference taken modulo 2^32 still gives an age of
  // 40000.
  RequestMapperWrapTest() : RequestMapperTest(0xFFFFFFFFu - 15000) {}
};

// The clock wraps 15 s after the request is added: it must neither expire at once nor
// stay forever.
TEST_F(RequestMapperWrapTest, ExpiryHoldsAcrossTheClockWrap) {
  ASSERT_EQ(m_mapper->AddRequest(1, nullptr), S_OK);
  m_timers->Advance(30000);
  EXPECT_TRUE(m_owner->timeouts.empty());
  m_timers->Advance(10000);
  ASSERT_EQ(m_owner->timeouts.size(), 1u);
  EXPECT_EQ(m_owner->timeouts[0].second, 40000u);
}

TEST_F(RequestMapperTest, LookupGivesTheContextAndRemovalStopsThePurge) {
  ZoltTest::TCountingUnknown context;
  ASSERT_EQ(m_mapper->AddRequest(3, &context), S_OK);
  ASSERT_EQ(m_mapper->AddRequest(4, nullptr), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 1);
  IUnknown* found = nullptr;
  ASSERT_EQ(m_mapper->LookupRequest(3, &found), S_OK);
  EXPECT_EQ(found, &context);
  // LookupRequest hands out a reference of its own. If it were kept, the count of 0 after the
  // removal below could not be reached.
  found->Release();
  // found still holds the old address, so the null check that follows proves that a missing
  // context is written out as null.
  ASSERT_EQ(m_mapper->LookupRequest(4, &found), S_OK);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(m_mapper->LookupRequest(5, &found), E_FAIL);
  EXPECT_EQ(m_mapper->KeepRequestPending(5), E_FAIL);
  // Removing an unknown id is S_FALSE and no failure, unlike looking it up or keeping it pending.
  EXPECT_EQ(m_mapper->RemoveRequest(5), S_FALSE);
  EXPECT_EQ(m_mapper->RemoveRequest(3), S_OK);
  EXPECT_EQ(context.count, 0);
  EXPECT_EQ(m_mapper->RemoveRequest(4), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 0);
  // Configuration is free again once nothing is pending.
  EXPECT_EQ(m_mapper->SetConfiguration(5, 1), S_OK);
  ASSERT_EQ(m_mapper->AddRequest(9, nullptr), S_OK);
  // Both calls are refused because 9 is pending; the range [10, 100) would be valid in itself.
  EXPECT_EQ(m_mapper->SetConfiguration(30, 10), E_FAIL);
  EXPECT_EQ(m_mapper->SetMinMaxRequestId(100, 10), E_FAIL);
  // With a time-out of 5 s and a purge each second, 9 is exactly 5 s old at the fifth tick and
  // expires at the sixth. This also shows that the refused values of 30 and 10 did not take
  // effect.
  m_timers->Advance(6000);
  EXPECT_EQ(m_owner->timeouts.size(), 1u);
}

TEST_F(RequestMapperTest, PurgeRequestsTellsOfEveryEntryWhenAsked) {
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(m_mapper->AddRequest(id, nullptr), S_OK);
  EXPECT_EQ(m_mapper->PurgeRequests(true), S_OK);
  EXPECT_EQ(m_owner->timeouts.size(), 3u);
  ASSERT_EQ(m_mapper->AddRequest(4, nullptr), S_OK);
  // Without the flag the entry is dropped in silence: the number of time-outs stays at 3, and the
  // removal that follows finds nothing.
  EXPECT_EQ(m_mapper->PurgeRequests(false), S_OK);
  EXPECT_EQ(m_owner->timeouts.size(), 3u);
  EXPECT_EQ(m_mapper->RemoveRequest(4), S_FALSE);
  EXPECT_EQ(m_timers->RunningCount(), 0);
}

// The owner removes another entry and adds a new one while being told.
TEST_F(RequestMapperTest, TheOwnerMayChangeEntriesFromOnTimeout) {
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(m_mapper->AddRequest(id, nullptr), S_OK);
  std::set<uint32_t> told;
  // Runs inside the purge, when all four requests have expired at the same tick. The first call
  // removes one other entry and adds 99, so the owner hears of the first and of the two that
  // remain, three in all.
  m_owner->onTimeout = [&](IRequestMapper* mapper, uint32_t id) {
    told.insert(id);
    if (told.size() == 1) {
      for (uint32_t other = 1; other <= 4; ++other) {
        if (other != id && mapper->RemoveRequest(other) == S_OK) break;
      }
      mapper->AddRequest(99, nullptr);
    }
  };
  m_timers->Advance(40000);
  EXPECT_EQ(told.size(), 3u) << "one entry was removed by the owner";
  EXPECT_EQ(told.count(99), 0u) << "the new entry is not yet old enough";
  IUnknown* found = nullptr;
  EXPECT_EQ(m_mapper->LookupRequest(99, &found), S_OK);
}

TEST_F(RequestMapperTest, GeneratedIdsLieInTheirRangeAndAreNotPending) {
  // The upper bound comes first here but second in GetMinMaxRequestId. The lower bound belongs to
  // the range and the upper does not: [2, 0x30000).
  ASSERT_EQ(m_mapper->SetMinMaxRequestId(0x30000, 2), S_OK);
  uint32_t lower = 0, upper = 0;
  EXPECT_EQ(m_mapper->GetMinMaxRequestId(&lower, &upper), S_OK);
  EXPECT_EQ(lower, 2u);
  EXPECT_EQ(upper, 0x30000u);
  for (int i = 0; i < 200; ++i) {
    uint32_t id = 0, withData = 0;
    ASSERT_EQ(m_mapper->GenerateId(&id), S_OK);
    EXPECT_GE(id, 2u);
    EXPECT_LT(id, 0x30000u);
    // The data fills the lower 16 bits and the upper bits are drawn from the lower bound up to
    // upper >> 16, here 3. Only 2 is possible, so the id is 0x0002BEEF.
    ASSERT_EQ(m_mapper->GenerateIdWithData(0xBEEF, &withData), S_OK);
    EXPECT_EQ(withData & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(withData >> 16, 2u) << "the upper half comes from [2, 3)";
  }
  // With every id of a small range pending, generation fails instead of looping.
  ASSERT_EQ(m_mapper->SetMinMaxRequestId(4, 1), S_OK);
  // The range [1, 4) holds just 1, 2 and 3. Each id is made pending before the next is generated,
  // so a repeat would mean that a pending id was handed out.
  std::set<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(m_mapper->GenerateId(&id), S_OK);
    EXPECT_TRUE(ids.insert(id).second);
    ASSERT_EQ(m_mapper->AddRequest(id, nullptr), S_OK);
  }
  uint32_t id = 0;
  EXPECT_EQ(m_mapper->GenerateId(&id), E_FAIL);
  EXPECT_EQ(m_mapper->GenerateIdWithData(1, &id), E_FAIL) << "4 >> 16 leaves no upper half";
  EXPECT_EQ(m_mapper->GenerateId(nullptr), E_POINTER);
}

TEST_F(RequestMapperTest, BoundsWithoutAnIdAreRefused) {
  struct SCase {
    uint32_t upper, lower;
    HRESULT expected;
  };
  const SCase cases[] = {
      {10, 0, E_FAIL},           // lower 0
      {0x80000000u, 1, E_FAIL},  // beyond 31 bits
      {5, 5, E_FAIL},            // empty range
      {5, 9, E_FAIL},            // reversed
      {0x7FFFFFFF, 1, S_OK},     // the defaults
      {6, 5, S_OK},              // one id
  };
  // The rows run on one mapper and in this order: the last one leaves [5, 6) in force, from which
  // the generation below can only draw 5.
  for (const SCase& c : cases) {
    EXPECT_EQ(m_mapper->SetMinMaxRequestId(c.upper, c.lower), c.expected)
        << "upper " << c.upper << " lower " << c.lower;
  }
  uint32_t id = 0;
  EXPECT_EQ(m_mapper->GenerateId(&id), S_OK);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(m_mapper->SetOwner(nullptr), E_POINTER);
}

TEST_F(RequestMapperTest, ANegativePurgePeriodStartsNoTimer) {
  // A time-out of 1 s would have passed long before the 100 s are over, but without a purge timer
  // no one looks. The request stays until it is removed, which is why the final call gives S_OK.
  ASSERT_EQ(m_mapper->SetConfiguration(1, -1), S_OK);
  ASSERT_EQ(m_mapper->AddRequest(1, nullptr), S_OK);
  EXPECT_EQ(m_timers->RunningCount(), 0);
  m_timers->Advance(100000);
  EXPECT_TRUE(m_owner->timeouts.empty());
  EXPECT_EQ(m_mapper->RemoveRequest(1), S_OK);
}

}  // namespace
