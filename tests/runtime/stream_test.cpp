// Memory streams and buffered files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/buffered_file.h"
#include "runtime/mem_stream.h"

namespace {

using QUIB::TBufferedFile;
using QUIB::TFile;
using QUIB::TMemStream;
using QUIB::TStream;

// The i / 251 term keeps the bytes from repeating every 256, which i * 7 alone would do. Byte 0 is
// 0 and byte 256 is 1, so data shifted by a whole 256-byte block does not compare equal.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(MemStream, OwnedBufferGrowsByDoublingFrom256) {
  TMemStream stream;
  EXPECT_EQ(stream.GetCapacity(), 0);
  const std::vector<uint8_t> data = Pattern(300);
  EXPECT_EQ(stream.Write(data.data(), 100), 100);
  EXPECT_EQ(stream.GetCapacity(), 256);
  // 100 + 200 = 300 bytes no longer fit in 256, so the capacity doubles once to 512 and the first
  // 100 bytes must survive the move.
  EXPECT_EQ(stream.Write(data.data() + 100, 200), 200);
  EXPECT_EQ(stream.GetCapacity(), 512);
  EXPECT_EQ(stream.GetLength(), 300);
  EXPECT_EQ(stream.GetPosition(), 300);
  EXPECT_EQ(memcmp(stream.GetData(), data.data(), 300), 0);
}

TEST(MemStream, ManySmallAppendsKeepEveryByte) {
  TMemStream stream;
  const std::vector<uint8_t> data = Pattern(100003);
  // 100003 is 7 * 14286 + 1, so the last append is a single byte. No power of two is a multiple of
  // 7, so each capacity limit falls inside an append rather than between two.
  for (size_t at = 0; at < data.size(); at += 7) {
    const int n = static_cast<int>(std::min<size_t>(7, data.size() - at));
    ASSERT_EQ(stream.Write(data.data() + at, n), n);
  }
  ASSERT_EQ(stream.GetLength(), static_cast<long long>(data.size()));
  ASSERT_TRUE(stream.SetPosition(0, TStream::kSeekBegin));
  // Asks for ten bytes more than there are, so the read must come back short with the true count.
  std::vector<uint8_t> back(data.size() + 10);
  EXPECT_EQ(stream.Read(back.data(), static_cast<int>(back.size())),
            static_cast<int>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(stream.Read(back.data(), 1), 0);  // at the end
}

TEST(MemStream, WriteInsideOverwritesWithoutGrowing) {
  TMemStream stream;
  ASSERT_EQ(stream.Write("abcdef", 6), 6);
  ASSERT_TRUE(stream.SetPosition(2, TStream::kSeekBegin));
  ASSERT_EQ(stream.Write("XY", 2), 2);
  EXPECT_EQ(stream.GetLength(), 6);
  EXPECT_EQ(stream.GetPosition(), 4);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.GetData()), 6), "abXYef");
  // A null source or a negative count writes nothing and reports 0 instead of failing in some
  // other way.
  EXPECT_EQ(stream.Write(nullptr, 3), 0);
  EXPECT_EQ(stream.Write("x", -1), 0);
}

TEST(MemStream, CallerBufferIsReadOnlyAndNotCopied) {
  const char text[] = "fixed bytes";
  TMemStream stream(text, 11);
  EXPECT_EQ(stream.GetData(), static_cast<const void*>(text));
  // -1 marks a buffer that belongs to the caller, as opposed to 0 for an owned stream that has not
  // allocated yet.
  EXPECT_EQ(stream.GetCapacity(), -1);
  char out[4] = {};
  EXPECT_EQ(stream.Read(out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "fix");
  EXPECT_EQ(stream.Write("zz", 2), 0);
  EXPECT_FALSE(stream.SetLength(20));
  // Even shrinking is refused, though it would need no new memory; the length stays 11.
  EXPECT_FALSE(stream.SetLength(5));
  EXPECT_EQ(stream.GetLength(), 11);
  EXPECT_TRUE(stream.Close());
  EXPECT_TRUE(stream.Flush());
}

TEST(MemStream, SetPositionStaysWithinTheData) {
  struct Case {
    long long start;
    long long offset;
    int whence;
    bool ok;
    long long position;
  };
  const Case cases[] = {
      {0, 10, TStream::kSeekBegin, true, 10},   // exactly the length
      {0, 11, TStream::kSeekBegin, false, 0},   // one beyond
      {0, -1, TStream::kSeekBegin, false, 0},
      {4, 3, TStream::kSeekCurrent, true, 7},
      {4, -5, TStream::kSeekCurrent, false, 4},
      {4, -10, TStream::kSeekEnd, true, 0},
      {4, 1, TStream::kSeekEnd, false, 4},
      {4, 0, 3, false, 4},                       // unknown whence
      {0, 1LL << 32, TStream::kSeekBegin, false, 0},  // no wrap to a small target
  };
  // Each case begins at a known position, so a refused seek can be seen to leave it alone. From
  // the end, -10 on ten bytes gives 10 - 10 = 0, the lowest target allowed.
  for (const Case& c : cases) {
    TMemStream stream("0123456789", 10);
    ASSERT_TRUE(stream.SetPosition(c.start, TStream::kSeekBegin));
    EXPECT_EQ(stream.SetPosition(c.offset, c.whence), c.ok) << c.offset << " " << c.whence;
    EXPECT_EQ(stream.GetPosition(), c.position) << c.offset << " " << c.whence;
  }
}

TEST(MemStream, SetLengthGrowsAndPullsThePositionBack) {
  TMemStream stream;
  ASSERT_EQ(stream.Write("abcdef", 6), 6);
  ASSERT_TRUE(stream.SetLength(1000));
  EXPECT_EQ(stream.GetLength(), 1000);
  // The first size reached by doubling from 256 that holds 1000 bytes: 256, 512, 1024.
  EXPECT_EQ(stream.GetCapacity(), 1024);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.GetData()), 6), "abcdef");
  ASSERT_TRUE(stream.SetPosition(0, TStream::kSeekEnd));
  // The position stood at 1000, which would now lie beyond the data, so it moves back to the new
  // end.
  ASSERT_TRUE(stream.SetLength(3));
  EXPECT_EQ(stream.GetPosition(), 3);
  EXPECT_FALSE(stream.SetLength(-1));
}

TEST(MemStream, GrowingTheLengthAddsZerosNotOldBytes) {
  TMemStream stream;
  ASSERT_EQ(stream.Write("secret", 6), 6);
  ASSERT_TRUE(stream.SetLength(2));
  ASSERT_TRUE(stream.SetLength(6));  // within the capacity: the old bytes are still there
  ASSERT_TRUE(stream.SetLength(300));  // a new buffer
  const auto* data = static_cast<const char*>(stream.GetData());
  EXPECT_EQ(std::string(data, 2), "se");
  // 298 is 300 - 2: the four places that held "cret" before the shrink and all the space added
  // after them. Clearing just the newly allocated part would leave the old bytes readable.
  EXPECT_EQ(std::string(data + 2, 298), std::string(298, '\0'));
}

// Buffered files work in a folder of their own.
class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X characters.
    char dir[] = "/tmp/quib_stream_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_path = m_dir + "/data.bin";
    // Widens character by character, which is enough because the path is plain ASCII.
    m_path16 = std::u16string(m_path.begin(), m_path.end());
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Reads through a stream of its own, so it sees what has reached the file and not what a
  // TBufferedFile still holds.
  std::vector<uint8_t> Contents() const {
    std::ifstream in(m_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(m_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }

  std::string m_dir;
  std::string m_path;
  std::u16string m_path16;
};

TEST_F(BufferedFileTest, SmallWritesAcrossBufferBoundaries) {
  const std::vector<uint8_t> data = Pattern(5000);
  {
    TBufferedFile file(64);
    ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessWrite, true));
    size_t at = 0;
    // After 70 the size returns to 1, as 70 % 70 + 1 = 1. The sizes share no rhythm with the
    // 64-byte buffer, so writes end before, at and across its boundary.
    for (int size = 1; at < data.size(); size = size % 70 + 1) {  // 1..70, some above 64
      const int n = static_cast<int>(std::min<size_t>(size, data.size() - at));
      ASSERT_EQ(file.Write(data.data() + at, n), n);
      at += n;
      // Position and length both count bytes that are still pending in the buffer.
      ASSERT_EQ(file.GetPosition(), static_cast<long long>(at));
      ASSERT_EQ(file.GetLength(), static_cast<long long>(at));
    }
    // Whatever is still pending must reach the file ahead of these 200 bytes.
    ASSERT_EQ(file.Write(data.data(), 200), 200);  // larger than the buffer
    EXPECT_TRUE(file.Close());
    // The first Close left nothing open, and closing again reports that.
    EXPECT_FALSE(file.Close());
  }
  std::vector<uint8_t> expected = data;
  expected.insert(expected.end(), data.begin(), data.begin() + 200);
  EXPECT_EQ(Contents(), expected);
}

// Writes of the buffer's size or more with nothing pending go to the file unbuffered;
// mixed with buffered ones, the file holds every byte in order.
TEST_F(BufferedFileTest, LargeWritesWithNothingPendingKeepTheOrder) {
  const std::vector<uint8_t> data = Pattern(2000);
  {
    TBufferedFile file(64);
    ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessWrite, true));
    size_t at = 0;
    // 64 and 200 find nothing pending, while the 3 is held back, so the 128 meets pending bytes
    // and must not overtake them. The sizes add up to 1286, within the 2000 bytes of data.
    for (const int n : {64, 200, 3, 128, 61, 65, 64, 1, 700}) {
      ASSERT_EQ(file.Write(data.data() + at, n), n);
      at += static_cast<size_t>(n);
      ASSERT_EQ(file.GetPosition(), static_cast<long long>(at));
    }
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(Contents(), std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(at)));
  }
}

TEST_F(BufferedFileTest, SmallAndLargeReadsGiveTheFileInOrder) {
  const std::vector<uint8_t> data = Pattern(10000);
  WriteFile(data);
  TBufferedFile file(256);
  ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessRead | TFile::kAccessShare, false));
  std::vector<uint8_t> back;
  // Sizes below, equal to and above the 256-byte buffer, repeated in turn, so large reads often
  // begin with part of the buffer unread. The largest, 700, fits in chunk.
  const int sizes[] = {4, 1, 64, 13, 700, 8, 256, 512, 3};
  for (size_t i = 0; back.size() < data.size(); ++i) {
    uint8_t chunk[1024];
    const int got = file.Read(chunk, sizes[i % std::size(sizes)]);
    // A read of 0 before the end would keep the loop running forever; the assertion ends the test
    // instead.
    ASSERT_GT(got, 0);
    back.insert(back.end(), chunk, chunk + got);
    ASSERT_EQ(file.GetPosition(), static_cast<long long>(back.size()));
  }
  EXPECT_EQ(back, data);
  uint8_t byte;
  EXPECT_EQ(file.Read(&byte, 1), 0);
}

TEST_F(BufferedFileTest, SeeksInsideAndOutsideTheReadBuffer) {
  const std::vector<uint8_t> data = Pattern(4096);
  WriteFile(data);
  TBufferedFile file(512);
  ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessRead, false));
  uint8_t chunk[16];
  ASSERT_EQ(file.Read(chunk, 16), 16);  // the buffer now covers 0..511
  // Each row builds on the one before, including its 16-byte read: 100 + 16 - 50 = 66, and 1000 +
  // 16 + 3 = 1019. The read at 4080 takes exactly the last 16 bytes, and the one at 511 starts on
  // the last byte of a 512-byte block.
  const struct {
    long long offset;
    int whence;
    long long position;
  } seeks[] = {
      {100, TStream::kSeekBegin, 100},  {-50, TStream::kSeekCurrent, 66},
      {-16, TStream::kSeekEnd, 4080},   {511, TStream::kSeekBegin, 511},
      {1000, TStream::kSeekBegin, 1000}, {3, TStream::kSeekCurrent, 1019},
  };
  for (const auto& seek : seeks) {
    ASSERT_TRUE(file.SetPosition(seek.offset, seek.whence));
    ASSERT_EQ(file.GetPosition(), seek.position);
    const int got = file.Read(chunk, 16);
    const int expected = static_cast<int>(std::min<long long>(16, 4096 - seek.position));
    ASSERT_EQ(got, expected);
    EXPECT_EQ(memcmp(chunk, data.data() + seek.position, got), 0) << seek.position;
  }
  // Neither a target before the start nor an unknown whence is accepted.
  EXPECT_FALSE(file.SetPosition(-1, TStream::kSeekBegin));
  EXPECT_FALSE(file.SetPosition(0, 7));
}

TEST_F(BufferedFileTest, WriteAfterReadLandsAtTheLogicalPosition) {
  WriteFile(Pattern(1000));
  {
    TBufferedFile file(256);
    ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessRead | TFile::kAccessWrite, false));
    uint8_t chunk[10];
    ASSERT_EQ(file.Read(chunk, 10), 10);  // the file itself stands at 256
    // Must land at offset 10, where the caller stopped reading, not at 256, where reading ahead
    // left the file. The rest of the read buffer has to be given up first.
    ASSERT_EQ(file.Write("WXYZ", 4), 4);
    EXPECT_EQ(file.GetPosition(), 14);
    ASSERT_EQ(file.Read(chunk, 2), 2);  // pending bytes go first
    EXPECT_EQ(file.GetPosition(), 16);
    // Reading goes on with original byte 14, right behind the four overwritten bytes 10 to 13.
    EXPECT_EQ(chunk[0], Pattern(1000)[14]);
    EXPECT_TRUE(file.Close());
  }
  std::vector<uint8_t> expected = Pattern(1000);
  memcpy(expected.data() + 10, "WXYZ", 4);
  EXPECT_EQ(Contents(), expected);
}

TEST_F(BufferedFileTest, DestructorAndSetLengthKeepPendingBytes) {
  {
    // The buffer is far larger than the 11 bytes and Close is not called, so it falls to the
    // destructor to write them out.
    TBufferedFile file(32768);
    ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessWrite, true));
    ASSERT_EQ(file.Write("hello world", 11), 11);
  }
  EXPECT_EQ(Contents(), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r',
                                              'l', 'd'}));
  {
    TBufferedFile file(32768);
    ASSERT_TRUE(file.Open(m_path16.c_str(), TFile::kAccessWrite, true));
    ASSERT_EQ(file.Write("0123456789", 10), 10);
    ASSERT_TRUE(file.SetLength(4));  // the pending bytes must not come back afterwards
    EXPECT_EQ(file.GetLength(), 4);
    EXPECT_TRUE(file.Close());
  }
  EXPECT_EQ(Contents(), std::vector<uint8_t>({'0', '1', '2', '3'}));
}

// On a file that was never opened, the calls report 0 or false and the test goes on.
TEST_F(BufferedFileTest, ClosedFileDoesNothing) {
  TBufferedFile file(64);
  uint8_t byte = 0;
  EXPECT_EQ(file.Read(&byte, 1), 0);
  EXPECT_EQ(file.Write(&byte, 1), 0);
  EXPECT_FALSE(file.Flush());
  EXPECT_FALSE(file.SetPosition(0, TStream::kSeekBegin));
  EXPECT_EQ(file.GetPosition(), 0);
  EXPECT_EQ(file.GetLength(), 0);
  EXPECT_FALSE(file.Close());
}

}  // namespace
