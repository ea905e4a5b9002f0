// The jitter buffer: frames come out in sequence order whatever order they arrived in,
// a missing frame is a gap of silence, late and duplicate frames are dropped, and a
// peer that jumps far ahead restarts the buffer instead of stalling it.
#include "sipXcall/media/media_jitter_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using SipX::Media::TFrame;
using SipX::Media::TJitterBuffer;

TFrame Marked(uint16_t sequence) {
  TFrame frame{};
  frame[0] = static_cast<int16_t>(sequence & 0x7fff);
  return frame;
}

// What Take gives, call by call: the mark of the frame, or -1 for a gap.
std::vector<int> TakeAll(TJitterBuffer& buffer, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    TFrame frame{};
    out.push_back(buffer.Take(&frame) ? frame[0] : -1);
  }
  return out;
}

struct SCase {
  const char* name;
  std::vector<uint16_t> arrivals;
  std::vector<int> taken;
};

TEST(MediaJitterBuffer, OrdersFillsGapsAndDropsLateFrames) {
  const SCase cases[] = {
      {"in order", {100, 101, 102}, {100, 101, 102, -1}},
      {"reordered", {100, 102, 101, 103}, {100, 101, 102, 103}},
      {"gap", {100, 101, 103}, {100, 101, -1, 103}},
      {"duplicate", {100, 101, 101, 102}, {100, 101, 102, -1}},
      {"wraps", {65535, 0, 1}, {32767, 0, 1, -1}},
  };
  for (const SCase& c : cases) {
    TJitterBuffer buffer;
    for (uint16_t sequence : c.arrivals) buffer.Put(sequence, Marked(sequence));
    EXPECT_EQ(TakeAll(buffer, int(c.taken.size())), c.taken) << c.name;
  }
}

TEST(MediaJitterBuffer, WaitsForPrefillAndDropsFramesAlreadyPlayed) {
  TJitterBuffer buffer;
  buffer.Put(10, Marked(10));
  EXPECT_EQ(TakeAll(buffer, 1), std::vector<int>{-1});  // filling
  buffer.Put(11, Marked(11));
  EXPECT_EQ(TakeAll(buffer, 2), (std::vector<int>{10, 11}));
  buffer.Put(9, Marked(9));  // too late
  buffer.Put(12, Marked(12));
  EXPECT_EQ(TakeAll(buffer, 1), std::vector<int>{12});
}

TEST(MediaJitterBuffer, PeerJumpingAheadRestartsAtTheNewSequence) {
  TJitterBuffer buffer;
  buffer.Put(1, Marked(1));
  buffer.Put(2, Marked(2));
  EXPECT_EQ(TakeAll(buffer, 1), std::vector<int>{1});
  buffer.Put(5000, Marked(5000));
  buffer.Put(5001, Marked(5001));
  EXPECT_EQ(TakeAll(buffer, 2), (std::vector<int>{5000, 5001}));
}

}  // namespace
