/*
 * Exercises threads, the locks, the condition variable, thread-local values and the clock, using
 * real threads wherever behaviour between threads matters. Thread bodies are lambdas without
 * captures, so what they share with the test is static, and several tests reset such values first
 * because statics keep their contents when a test is repeated in one process. A body's return
 * value becomes the exit code that WaitForExit delivers. Where a plain variable is shared, a lock
 * or the join orders the accesses.
 */
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using QUIB::TThread;

TEST(Thread, JoinGivesExitCode) {
  TThread thread;
  static std::atomic<int> ran{0};
  static int three = 3;
  ASSERT_TRUE(
      thread.Create([](void* arg) { ran = *static_cast<int*>(arg); return 7; }, &three, false));
  int code = 0;
  ASSERT_TRUE(thread.WaitForExit(&code));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(thread.WaitForExit(&code));  // already joined
  // Once joined, the object has no thread left to resume.
  EXPECT_FALSE(thread.Resume());
}

TEST(Thread, CreateRefusesNullFunctionAndWaitWithoutThreadSucceeds) {
  TThread thread;
  EXPECT_FALSE(thread.Create(nullptr, nullptr, false));
  EXPECT_TRUE(thread.WaitForExit(nullptr));
  EXPECT_EQ(QuibCreateThread(nullptr, nullptr), nullptr);
  EXPECT_FALSE(QuibSignalThread(nullptr, 0));
  // There is no result to compare: the check is that the call returns for a null thread.
  QuibDestroyThread(nullptr, 1);
}

TEST(Thread, DestroyWithWaitReturnsAfterTheFunction) {
  static std::atomic<bool> done{false};
  done = false;
  // The 20 ms sleep makes a destroy that fails to wait return while done is still false.
  QUIB::TThread* thread = QuibCreateThread([](void*) { TThread::Sleep(20); done = true; return 0; },
                                           nullptr);
  ASSERT_NE(thread, nullptr);
  QuibDestroyThread(thread, 1);
  EXPECT_TRUE(done.load());
}

TEST(Thread, DestroyWithoutWaitLetsTheThreadRunOnItsOwn) {
  // The object may go before the new thread has even begun: the thread must not need it.
  static std::atomic<int> ran;
  ran = 0;
  // Many short rounds, so that in some of them the object is likely to go before its thread has
  // begun.
  constexpr int kThreads = 200;
  for (int i = 0; i < kThreads; ++i) {
    QUIB::TThread* thread = QuibCreateThread([](void*) { ++ran; return 0; }, nullptr);
    ASSERT_NE(thread, nullptr);
    QuibDestroyThread(thread, 0);
  }
  // No object is left to join, so the test polls the counter for up to ten seconds. The unsigned
  // difference stays right even if the clock wraps meanwhile.
  const uint32_t start = QuibGetMilliseconds();
  while (ran.load() < kThreads && QuibGetMilliseconds() - start < 10000) TThread::Sleep(1);
  EXPECT_EQ(ran.load(), kThreads);
}

TEST(SpinLock, ReentrantAndOwnedByOneThread) {
  static QUIB::TSpinLockRE lock;  // zero-filled: unlocked
  // Lock returns the number of holds after it, and Unlock the number that remain.
  EXPECT_EQ(lock.Lock(), 1);
  EXPECT_EQ(lock.Lock(), 2);  // would deadlock if not re-entrant

  // Another thread's Unlock changes nothing and its Lock waits for the owner.
  static std::atomic<int> phase{0};
  phase = 0;
  TThread other;
  ASSERT_TRUE(other.Create(
      [](void*) {
        // Comes from a thread that is not the owner. If it lowered the count from 2, the owner's
        // first Unlock below would return 0 instead of 1.
        lock.Unlock();
        phase = 1;
        // Blocks until the owner's count reaches 0, which is why phase can still be 1 between the
        // owner's two unlocks.
        lock.Lock();
        phase = 2;
        lock.Unlock();
        return 0;
      },
      nullptr, false));
  while (phase.load() == 0) TThread::Sleep(1);
  EXPECT_EQ(lock.Unlock(), 1);
  EXPECT_EQ(phase.load(), 1);  // still held once by this thread
  EXPECT_EQ(lock.Unlock(), 0);
  ASSERT_TRUE(other.WaitForExit(nullptr));
  EXPECT_EQ(phase.load(), 2);
}

TEST(SpinLock, CountsUnderContention) {
  static QUIB::TSpinLockRE lock;
  // Deliberately a plain int, guarded by the lock alone: two threads with 10000 rounds each must
  // give 20000, and a lost increment would make it less.
  static int counter = 0;
  counter = 0;
  // The count an Unlock returns is the caller's own, even when another thread takes the
  // lock at once.
  static std::atomic<int> wrongCounts{0};
  auto work = [](void*) {
    for (int i = 0; i < 10000; ++i) {
      lock.Lock();
      lock.Lock();
      ++counter;
      if (lock.Unlock() != 1) ++wrongCounts;
      if (lock.Unlock() != 0) ++wrongCounts;
    }
    return 0;
  };
  TThread a, b;
  ASSERT_TRUE(a.Create(work, nullptr, false));
  ASSERT_TRUE(b.Create(work, nullptr, false));
  a.WaitForExit(nullptr);
  b.WaitForExit(nullptr);
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(wrongCounts.load(), 0);
}

TEST(CritSec, Recursive) {
  // Init comes before the first Lock and Term after the last Unlock. A lock that is not recursive
  // would hang at the second Lock.
  QUIB::TCritSec cs;
  cs.Init();
  cs.Lock();
  cs.Lock();
  cs.Unlock();
  cs.Unlock();
  cs.Term();
}

TEST(CondVar, ZeroWaitTimesOutAndSignalWakes) {
  static QUIB::TCondVar cv;
  cv.Init();
  cv.Lock();
  // A timed-out wait returns with the lock held again, so no new Lock is needed before the waits
  // below.
  EXPECT_FALSE(cv.Wait(0));
  static std::atomic<bool> ready{false};
  ready = false;
  TThread signaller;
  // Started while this thread holds the lock, so the signaller cannot set ready or signal until
  // Wait(-1) gives the lock up; the signal cannot be missed. The loop tests ready again after each
  // wake-up, so an early one does no harm.
  ASSERT_TRUE(signaller.Create(
      [](void*) {
        cv.Lock();
        ready = true;
        cv.Signal();
        cv.Unlock();
        return 0;
      },
      nullptr, false));
  while (!ready.load()) cv.Wait(-1);
  cv.Unlock();
  signaller.WaitForExit(nullptr);
  cv.Term();
}

TEST(CondVar, DeadlineCarriesNanoseconds) {
  struct Case { long sec, nsec; int32_t ms; long wantSec, wantNsec; };
  const Case cases[] = {
      {10, 999000000, 1, 11, 0},            // exactly 1e9 is carried
      {10, 999999999, 1, 11, 999000},       // sub-microsecond part is dropped
      {10, 500000000, 1500, 12, 0},
      {10, 0, 0, 10, 0},
      {10, 123456000, 2345, 12, 468456000},
  };
  // The nanoseconds must stay below 1e9 or a timed wait would reject the deadline. For 999999999
  // ns plus 1 ms the sum is 1000999999: one second is carried, 999999 remain, and cutting to whole
  // microseconds leaves 999000.
  for (const Case& c : cases) {
    struct timespec now = {c.sec, c.nsec};
    struct timespec d = QUIB::TCondVar::Deadline(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.wantSec) << c.ms;
    EXPECT_EQ(d.tv_nsec, c.wantNsec) << c.ms;
  }
}

TEST(Tls, PerThreadValues) {
  int32_t key = QuibTlsRequestKey();
  ASSERT_NE(key, -1);
  EXPECT_EQ(QuibTlsGetValue(key), nullptr);
  int here = 1;
  ASSERT_TRUE(QuibTlsSetValue(key, &here));
  static int32_t s_key;
  s_key = key;
  TThread other;
  // Exit code 1 means the other thread saw null, so the value set here did not leak into it.
  ASSERT_TRUE(other.Create([](void*) { return QuibTlsGetValue(s_key) == nullptr ? 1 : 0; },
                           nullptr, false));
  int code = 0;
  other.WaitForExit(&code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(QuibTlsGetValue(key), &here);
  QuibTlsReleaseKey(key);
}

TEST(Clock, MicrosecondsAgreeAndTestSourceDrivesMilliseconds) {
  int64_t wide = QuibGetMicroseconds64();
  uint32_t low = QuibGetMicroseconds();
  // The 64-bit value is read first, so low is the later one. Subtracting in 32 bits works across a
  // wrap, and the two readings may lie up to a second apart.
  EXPECT_LT(low - static_cast<uint32_t>(wide), 1000000u);  // the low 32 bits of the same clock
  // 1.6e15 microseconds is about 50 years, too much for a clock that counts from system start.
  EXPECT_GT(wide, int64_t{1600000000} * 1000000);

  static uint32_t fake = 0xFFFFFFF0u;
  QuibSetMillisecondSource([] { return fake; });
  EXPECT_EQ(QuibGetMilliseconds(), 0xFFFFFFF0u);
  fake += 0x20;  // wraps
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, yet the unsigned difference is still 0x20; callers can
  // measure intervals this way.
  EXPECT_EQ(QuibGetMilliseconds() - 0xFFFFFFF0u, 0x20u);
  // Null brings the real clock back. Without this, later tests would go on reading the frozen
  // value and their timeouts would never expire.
  QuibSetMillisecondSource(nullptr);
  uint32_t a = QuibGetMilliseconds();
  TThread::Sleep(5);
  EXPECT_GE(QuibGetMilliseconds() - a, 5u);
}

}  // namespace
