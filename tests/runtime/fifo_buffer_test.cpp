/*
 * Checks that queued bytes come out in order across reads, discards and growth, and that a refused
 * allocation changes nothing and leaks nothing.
 */
#include "runtime/fifo_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/counting_allocator.h"

namespace {

using QUIB::TFifoBuffer;
using QuibTest::TCountingAllocator;

TEST(FifoBuffer, BytesComeOutInTheOrderTheyWentIn) {
  TFifoBuffer fifo;
  EXPECT_EQ(fifo.Write("hello ", 6), 6u);
  // Prepare counts its 5 bytes at once, so they must be filled before the next read.
  uint8_t* tail = fifo.Prepare(5);
  ASSERT_NE(tail, nullptr);
  memcpy(tail, "world", 5);
  EXPECT_EQ(fifo.GetCount(), 11u);
  char out[16] = {};
  EXPECT_EQ(fifo.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out), "hel");
  EXPECT_EQ(fifo.Read(nullptr, 3), 3u);  // discarded
  // "world" is still unread here and must survive any move to a larger buffer.
  std::string big(1000, 'x');
  EXPECT_EQ(fifo.Write(big.data(), big.size()), 1000u);
  memset(out, 0, sizeof(out));
  EXPECT_EQ(fifo.Read(out, 5), 5u);
  EXPECT_EQ(std::string(out), "world");
  EXPECT_EQ(fifo.Read(nullptr, 5000), 1000u);  // up to what is there
  EXPECT_EQ(fifo.Read(out, 1), 0u);
}

TEST(FifoBuffer, FailedGrowthAppendsNothing) {
  TCountingAllocator counting;
  {
    TFifoBuffer fifo;
    EXPECT_EQ(fifo.Write("ab", 2), 2u);
    TCountingAllocator::FailAfter(0);
    std::string big(100, 'y');
    EXPECT_EQ(fifo.Write(big.data(), big.size()), 0u);
    EXPECT_EQ(fifo.Prepare(100), nullptr);
    EXPECT_EQ(fifo.GetCount(), 2u);
    TCountingAllocator::FailAfter(-1);
  }
  // Read after the inner scope, once the queue has released its memory.
  EXPECT_EQ(TCountingAllocator::Live(), 0);
}

}  // namespace
