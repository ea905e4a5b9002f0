// The in-memory pipe: what it takes and gives, and when each side hears of the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_stream.h"
#include "tests/core/net/stream_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;
using KVET::CComQIPtr;
using Events = std::vector<std::string>;

// The pipe is one object with two faces: m_out is created and m_in is queried from it. Each side
// has a recorder as its owner, and notices reach the recorders only while QuibDispatchMessages
// runs, which is why the tests dispatch before they look at events.
class FifoQueueTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_out.Attach(ZoltTest::CreateCore<IOutputStream>(CLSID_FifoQueue, IID_IOutputStream));
    ASSERT_TRUE(m_out);
    ASSERT_EQ(m_out->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_in)), S_OK);
    m_in->SetOwner(&m_reader, nullptr);
    m_out->SetOwner(&m_writer, nullptr);
    QuibDispatchMessages(-1);
    // Taking the event here also keeps it out of the comparisons that the tests make on m_writer
    // later.
    EXPECT_EQ(m_writer.Take(), Events{"ready"}) << "a writer is told once, when it is set";
  }
  void TearDown() override {
    // The recorders are members of this fixture, so the pipe must forget them before they are
    // destroyed.
    if (m_in) m_in->SetOwner(nullptr, nullptr);
    if (m_out) m_out->SetOwner(nullptr, nullptr);
    m_in.Release();
    m_out.Release();
    TCoreFixture::TearDown();
  }
  void Write(const std::string& text) {
    int32_t written = -1;
    ASSERT_EQ(m_out->Write(static_cast<int32_t>(text.size()),
                           reinterpret_cast<const uint8_t*>(text.data()), &written),
              S_OK);
    EXPECT_EQ(written, static_cast<int32_t>(text.size()));
  }
  // Gives back the bytes that Read reports, not the size asked for. S_OK goes with a full read and
  // S_FALSE with a shorter one; a count left at -1 yields an empty string.
  std::string Read(int32_t size, HRESULT expected = S_OK) {
    std::string got(static_cast<size_t>(size), '\0');
    int32_t read = -1;
    EXPECT_EQ(m_in->Read(size, reinterpret_cast<uint8_t*>(got.data()), &read), expected);
    got.resize(static_cast<size_t>(read < 0 ? 0 : read));
    return got;
  }
  // The character at offset i is 'a' + i % 26, so offset 27 holds 'b', and lost or repeated bytes
  // change the text.
  static std::string Pattern(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }

  CComPtr<IOutputStream> m_out;
  CComPtr<IInputStream> m_in;
  NetTest::TStreamRecorder m_reader, m_writer;
};

TEST_F(FifoQueueTest, AReadThatLeavesBytesIsFollowedByDataAvailable) {
  const std::string text = Pattern(100);
  Write(text);
  EXPECT_TRUE(m_reader.events.empty()) << "nothing is told inside Write";
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"data"});
  // 90 of the 100 bytes remain, so the reader is told again without a new write.
  std::string got = Read(10);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"data"});
  got += Read(90);
  EXPECT_EQ(got, text);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_reader.Take().empty()) << "a drained pipe is quiet";
  Write("x");
  Write("y");
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"data"}) << "only the write into the empty pipe tells";
  EXPECT_EQ(Read(5, S_FALSE), "xy");
}

TEST_F(FifoQueueTest, ReadingMoreThanIsThereGivesOneAndTheCount) {
  Write(Pattern(20));
  EXPECT_EQ(Read(50, S_FALSE), Pattern(20));
  EXPECT_EQ(Read(5, S_FALSE), "");
}

TEST_F(FifoQueueTest, TheReaderHearsOfTheWritersDepartureAfterTheLastByte) {
  Write("12345");
  QuibDispatchMessages(-1);
  m_reader.Take();
  // Giving up the owner is how the writer leaves. The reader must first get its 5 bytes: after 3
  // are read it hears "data" for the other 2, and only the read that empties the pipe brings
  // "closed".
  m_out->SetOwner(nullptr, nullptr);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_reader.Take().empty()) << "bytes remain";
  EXPECT_EQ(Read(3), "123");
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"data"});
  EXPECT_EQ(Read(2), "45");
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"closed"});
}

TEST_F(FifoQueueTest, TheWriterHearsOfTheReadersDeparture) {
  m_in->SetOwner(nullptr, nullptr);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_writer.Take(), Events{"closed-out"});
}

TEST_F(FifoQueueTest, AnEmptyWriteDoesNotHideTheNextOne) {
  // If the empty write counted as filling the pipe, "abc" would look like a write into a pipe that
  // already holds bytes, and no notice would follow.
  Write("");
  Write("abc");
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_reader.Take(), Events{"data"});
  EXPECT_EQ(Read(3), "abc");
}

TEST_F(FifoQueueTest, ANewReaderOfAPipeHoldingBytesHearsOfThem) {
  Write("abc");
  NetTest::TStreamRecorder other;
  m_in->SetOwner(&other, nullptr);
  QuibDispatchMessages(-1);
  EXPECT_EQ(other.Take(), (Events{"data", "data"})) << "one for the write, one for the owner";
  EXPECT_TRUE(m_reader.Take().empty()) << "notices go to the reader set at delivery";
  // The recorder is local to this test, so it is replaced as owner before it goes out of scope.
  m_in->SetOwner(&m_reader, nullptr);
  QuibDispatchMessages(-1);
  m_reader.Take();
}

TEST_F(FifoQueueTest, LargeWritesComeBackWhole) {
  const std::string text = Pattern(100000);
  Write(text.substr(0, 33333));
  Write(text.substr(33333));
  // Twelve reads of 7777 give 93324 bytes. The thirteenth finds only 6676, so it is the one
  // expected to return S_FALSE.
  std::string got;
  while (got.size() < text.size()) got += Read(7777, got.size() + 7777 > text.size() ? S_FALSE : S_OK);
  EXPECT_EQ(got, text);
}

}  // namespace
