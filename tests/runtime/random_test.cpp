// The digest-based generator: its stepping and seeding rules worked out with MD5
// directly, and the process-wide instance (unpredictable after RandInit, safe from
// several threads).
#include "runtime/random.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Block = std::vector<unsigned char>;

Block Md5(const Block& data) {
  QUIB::TMd5Digest md5;
  md5.Update(data.data(), static_cast<int>(data.size()));
  Block out(16);
  md5.Finish(out.data(), 16);
  return out;
}

Block Concat(const Block& a, const Block& b) {
  Block c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}

// The stepping used while fewer than two seedings were made.
Block StepByOne(Block state) {
  for (int i = 15; i >= 0; --i) {
    if (state[i]++ != 0) break;
  }
  return state;
}

Block AddBigEndian(Block state, const Block& step) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = state[i] + step[i] + carry;
    state[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  return state;
}

Block Generate(QUIB::TDigestPrng& prng, int n) {
  Block out(n);
  prng.Generate(out.data(), n);
  return out;
}

const Block kSeedA = {'s', 'e', 'e', 'd', ' ', 'a'};
const Block kSeedB = {'s', 'e', 'e', 'd', ' ', 'b', '!'};

TEST(DigestPrng, UnseededOutputIsFixed) {
  QUIB::TMd5Prng prng;
  const Block first = Generate(prng, 16);
  EXPECT_EQ(first, Md5(Block(16, 0)));
  // 00..00 steps to 01..01: every byte that held 0 passes the step on.
  EXPECT_EQ(Generate(prng, 16), Md5(Block(16, 1)));
}

TEST(DigestPrng, OneSeedingStepsByOne) {
  QUIB::TMd5Prng prng;
  prng.Seed(kSeedA.data(), static_cast<int>(kSeedA.size()));
  const Block state = Md5(kSeedA);
  EXPECT_EQ(Generate(prng, 32), Concat(Md5(state), Md5(StepByOne(state))));
}

TEST(DigestPrng, SecondSeedingStepsByTheStepBlock) {
  QUIB::TMd5Prng prng;
  prng.Seed(kSeedA.data(), static_cast<int>(kSeedA.size()));
  prng.Seed(kSeedB.data(), static_cast<int>(kSeedB.size()));
  const Block state = Md5(Concat(kSeedA, kSeedB));
  Block step = Md5({});
  step[15] |= 1;
  EXPECT_EQ(Generate(prng, 32), Concat(Md5(state), Md5(AddBigEndian(state, step))));
}

// A seeding after a generation (once two seedings were made) stirs in the old state;
// a request of 0 bytes is a generation that applies the pending seeding.
TEST(DigestPrng, LaterSeedingsStirTheStateIn) {
  QUIB::TMd5Prng prng;
  prng.Seed(kSeedA.data(), static_cast<int>(kSeedA.size()));
  prng.Generate(nullptr, 0);
  prng.Seed(kSeedB.data(), static_cast<int>(kSeedB.size()));
  const Block state = Md5(Concat(Md5(kSeedA), kSeedB));
  EXPECT_EQ(Generate(prng, 16), Md5(state));
}

TEST(DigestPrng, SameSeedsSameOutputAndBlocksHandedOutInOrder) {
  QUIB::TMd5Prng one;
  QUIB::TMd5Prng two;
  for (QUIB::TMd5Prng* prng : {&one, &two}) {
    prng->Seed(kSeedA.data(), static_cast<int>(kSeedA.size()));
    prng->Seed(kSeedB.data(), static_cast<int>(kSeedB.size()));
  }
  const Block whole = Generate(one, 32);
  Block pieces = Generate(two, 5);
  pieces = Concat(pieces, Generate(two, 20));  // bytes 5-15 of block 1, 0-8 of block 2
  pieces = Concat(pieces, Generate(two, 7));   // the 7 left of block 2
  EXPECT_EQ(pieces, whole);

  QUIB::TMd5Prng other;
  other.Seed(kSeedB.data(), static_cast<int>(kSeedB.size()));
  EXPECT_NE(Generate(other, 32), whole);
}

Block GlobalAfterClockSeed() {
  EXPECT_TRUE(QUIB::RandInit());
  const unsigned char clock[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // the same clock each time
  QuibSeedRandom(clock, sizeof clock);
  Block out(32);
  QuibGenerateRandom(out.data(), 32);
  QUIB::RandTerm();
  return out;
}

TEST(Random, NotPredictableFromTheClockSeed) {
  EXPECT_NE(GlobalAfterClockSeed(), GlobalAfterClockSeed());
}

TEST(Random, FillsWithoutTheProcessWideGenerator) {
  Block a(32, 0), b(32, 0);
  QuibGenerateRandom(a.data(), 32);
  QuibGenerateRandom(b.data(), 32);
  EXPECT_NE(a, Block(32, 0));
  EXPECT_NE(a, b);
  QuibSeedRandom(a.data(), 32);  // ignored, no crash
}

// With the generator locked, concurrent callers never get the same block.
TEST(Random, ConcurrentCallersGetDistinctBytes) {
  ASSERT_TRUE(QUIB::RandInit());
  constexpr int kThreads = 4, kBlocks = 2000;
  std::vector<std::vector<Block>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < kBlocks; ++i) {
        Block block(16);
        QuibGenerateRandom(block.data(), 16);
        results[t].push_back(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  QUIB::RandTerm();
  std::set<Block> seen;
  for (const auto& list : results) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), size_t(kThreads * kBlocks));
}

}  // namespace
