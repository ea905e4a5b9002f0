// The buffer spool over a stream that takes scripted amounts (partial writes), and the
// data pump between pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_spool.h"
#include "tests/core/net/stream_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/timed_fixture.h"

namespace {

using KVET::CComPtr;

class TSpoolOwner : public IBufferSpoolOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBufferSpoolOwner, static_cast<IBufferSpoolOwner*>(this)})
 public:
  HRESULT OnEmpty(IBufferSpool*) override {
    ++empties;
    return S_OK;
  }
  int empties = 0;
};

std::string Pattern(int n, int seed = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * 7 + seed) % 53));
  return s;
}

CComPtr<IBuffer> BufferWith(const std::string& bytes) {
  CComPtr<IBuffer> buffer;
  buffer.Attach(ZoltTest::CreateCore<IBuffer>(CLSID_Buffer, IID_IBuffer));
  if (buffer) {
    buffer->PutBlock(static_cast<int32_t>(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  return buffer;  // the cursor is at the end: Send rewinds it
}

class BufferSpoolTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_spool.Attach(ZoltTest::CreateCore<IBufferSpool>(CLSID_BufferSpool, IID_IBufferSpool));
    ASSERT_TRUE(m_spool);
  }
  void TearDown() override {
    m_spool.Release();
    TCoreFixture::TearDown();
  }

  CComPtr<IBufferSpool> m_spool;
  NetTest::TScriptedOutput m_stream;
  TSpoolOwner m_owner;
};

TEST_F(BufferSpoolTest, CallsBeforeInitAreRefused) {
  CComPtr<IBuffer> buffer = BufferWith("abc");
  EXPECT_EQ(m_spool->Send(buffer), E_UNEXPECTED);
  EXPECT_EQ(m_spool->SendBlock(3, reinterpret_cast<const uint8_t*>("abc")), E_UNEXPECTED);
}

TEST_F(BufferSpoolTest, SendWaitsForTheFirstReadyNoticeAndThenEmpties) {
  ASSERT_EQ(m_spool->Init(&m_stream), S_OK);
  ASSERT_EQ(m_spool->SetOwner(&m_owner), S_OK);
  EXPECT_EQ(m_owner.empties, 1) << "a new owner of an empty spool is told at once";
  EXPECT_EQ(m_spool->SetOwner(&m_owner), S_OK);
  EXPECT_EQ(m_owner.empties, 1) << "the same owner again is not";
  const std::string text = Pattern(3000);
  CComPtr<IBuffer> buffer = BufferWith(text);
  EXPECT_EQ(m_spool->Send(buffer), S_FALSE);
  EXPECT_TRUE(m_stream.bytes.empty());
  EXPECT_EQ(m_spool->IsEmpty(), S_FALSE);
  m_stream.Ready();
  EXPECT_EQ(m_stream.bytes, text);
  EXPECT_EQ(m_stream.offered, (std::vector<int32_t>{3000})) << "one write for the buffer";
  EXPECT_EQ(m_owner.empties, 2);
  EXPECT_EQ(m_spool->IsEmpty(), S_OK);
  // Ready now: the next buffer goes straight through.
  EXPECT_EQ(m_spool->Send(BufferWith("xyz")), S_OK);
  EXPECT_EQ(m_stream.bytes, text + "xyz");
  EXPECT_EQ(m_owner.empties, 2) << "no empty notice for a direct write";
}

// The stream takes 700 of the 2000 bytes offered and then nothing: the rest waits, in
// order, for its next ready notice.
TEST_F(BufferSpoolTest, APartialWriteKeepsTheRestAtTheRightPosition) {
  ASSERT_EQ(m_spool->Init(&m_stream), S_OK);
  m_stream.Ready();
  m_stream.script = {700, 0};
  const std::string first = Pattern(2000, 1), second = Pattern(500, 2);
  EXPECT_EQ(m_spool->Send(BufferWith(first)), S_FALSE);
  EXPECT_EQ(m_spool->Send(BufferWith(second)), S_FALSE) << "queued behind the first";
  EXPECT_EQ(m_stream.bytes, first.substr(0, 700));
  m_stream.script = {-1};  // a failing write takes nothing either
  m_stream.Ready();
  EXPECT_EQ(m_stream.bytes, first.substr(0, 700));
  m_stream.Ready();
  EXPECT_EQ(m_stream.bytes, first + second);
  EXPECT_EQ(m_spool->IsEmpty(), S_OK);
}

TEST_F(BufferSpoolTest, SendBlockCopiesOnlyWhatTheStreamRefuses) {
  ASSERT_EQ(m_spool->Init(&m_stream), S_OK);
  m_stream.Ready();
  std::string block = Pattern(1000, 3);
  const std::string original = block;
  EXPECT_EQ(m_spool->SendBlock(1000, reinterpret_cast<const uint8_t*>(block.data())), S_OK);
  m_stream.script = {300, 0};
  EXPECT_EQ(m_spool->SendBlock(1000, reinterpret_cast<const uint8_t*>(block.data())), S_FALSE);
  block.assign(1000, '#');  // the caller's bytes are the caller's again
  EXPECT_EQ(m_spool->SendBlock(4, reinterpret_cast<const uint8_t*>("tail")), S_FALSE)
      << "queued behind the rest";
  m_stream.Ready();
  EXPECT_EQ(m_stream.bytes, original + original + "tail");
}

TEST_F(BufferSpoolTest, AStreamThatKeepsTakingPartlyIsWrittenUntilItRefuses) {
  ASSERT_EQ(m_spool->Init(&m_stream), S_OK);
  m_stream.Ready();
  m_stream.script = {100, 100, 100};  // then everything
  const std::string text = Pattern(1500, 4);
  EXPECT_EQ(m_spool->Send(BufferWith(text)), S_OK);
  EXPECT_EQ(m_stream.bytes, text);
}

// The spool writing into a pipe, the pipe read back.
TEST_F(BufferSpoolTest, BuffersGoThroughAPipeInOrder) {
  CComPtr<IOutputStream> pipe;
  pipe.Attach(ZoltTest::CreateCore<IOutputStream>(CLSID_FifoQueue, IID_IOutputStream));
  CComPtr<IInputStream> reading;
  ASSERT_EQ(pipe->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&reading)), S_OK);
  ASSERT_EQ(m_spool->Init(pipe), S_OK);
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    const std::string part = Pattern(700 + i * 300, i);
    sent += part;
    m_spool->Send(BufferWith(part));
  }
  QuibDispatchMessages(-1);  // the pipe's ready notice drains the spool
  EXPECT_EQ(m_spool->IsEmpty(), S_OK);
  std::string got(sent.size() + 10, '\0');
  int32_t read = 0;
  reading->Read(static_cast<int32_t>(got.size()), reinterpret_cast<uint8_t*>(got.data()), &read);
  got.resize(static_cast<size_t>(read));
  EXPECT_EQ(got, sent);
  m_spool.Release();
  QuibDispatchMessages(-1);
}

// A stream of the core's own kind that is ready from the start: a new writer hears so
// by a posted announcement. It keeps what is written.
class TReadyStream : public ZOLT::IOutputStreamImpl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IOutputStream, static_cast<IOutputStream*>(this)})
 public:
  TReadyStream() { HandleMessage(kReadyForData); }
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override {
    bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    *written = size;
    return S_OK;
  }
  std::string bytes;
};

class BufferSpoolRefusal : public ZoltTest::TOnCountingAllocator<BufferSpoolTest> {};

// When the announcement cannot be made, the spool would never write: Init says so, and
// a second Init takes.
TEST_F(BufferSpoolRefusal, AnAnnouncementThatCannotBeMadeFailsInit) {
  TReadyStream stream;
  QuibTest::TAllocationCounter::FailOnceAfter(0);
  EXPECT_EQ(m_spool->Init(&stream), E_OUTOFMEMORY);
  QuibTest::TAllocationCounter::FailAfter(-1);
  ASSERT_EQ(m_spool->Init(&stream), S_OK);
  m_spool->Send(BufferWith("abc"));
  QuibDispatchMessages(-1);
  EXPECT_EQ(stream.bytes, "abc");
  m_spool.Release();
  QuibDispatchMessages(-1);
}

class TPumpOwner : public IDataPumpOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&GUID_NULL, static_cast<IDataPumpOwner*>(this)})
 public:
  HRESULT OnPumpProgress(IDataPump*, int64_t total) override {
    last = total;
    return S_OK;
  }
  HRESULT OnPumpComplete(IDataPump*) override {
    ++completes;
    return S_OK;
  }
  HRESULT OnPumpOutputClosed(IDataPump*) override { return S_OK; }
  int64_t last = 0;
  int completes = 0;
};

// An input whose reads give nothing: the pump takes it as ended.
class TEmptyInput : public IInputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStream, static_cast<IInputStream*>(this)})
 public:
  HRESULT SetOwner(IInputStreamOwner* owner, IUnknown*) override {
    reader = owner;
    return S_OK;
  }
  HRESULT Read(int32_t, uint8_t*, int32_t* read) override {
    if (read) *read = 0;
    return S_OK;
  }
  IInputStreamOwner* reader = nullptr;
};

TEST_F(BufferSpoolTest, ThePumpCopiesItsInputsOneAfterTheOther) {
  CComPtr<IDataPump> pump;
  pump.Attach(ZoltTest::CreateCore<IDataPump>(CLSID_DataPump, IID_IDataPump));
  ASSERT_TRUE(pump);
  TPumpOwner owner;
  pump->SetOwner(&owner);
  TEmptyInput empty;
  CComPtr<IOutputStream> source;
  source.Attach(ZoltTest::CreateCore<IOutputStream>(CLSID_FifoQueue, IID_IOutputStream));
  CComPtr<IInputStream> sourceIn;
  source->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&sourceIn));
  const std::string text = Pattern(10000, 5);
  source->Write(static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()),
                nullptr);
  m_stream.script = {0};  // the output refuses at first
  ASSERT_EQ(pump->AttachInput(&empty), S_OK);
  ASSERT_EQ(pump->AttachInput(sourceIn), S_OK);
  ASSERT_EQ(pump->AttachOutput(&m_stream), S_OK);
  EXPECT_EQ(pump->AttachOutput(&m_stream), E_UNEXPECTED);
  ASSERT_TRUE(empty.reader);
  empty.reader->OnDataAvailable(&empty, nullptr);  // gives nothing: the next input starts
  EXPECT_EQ(empty.refs, 0) << "the ended input was let go";
  QuibDispatchMessages(-1);  // the pipe tells the pump of its bytes
  EXPECT_TRUE(m_stream.bytes.empty());
  m_stream.Ready();
  // The block refills and goes out until a read gives nothing: the pipe is drained, so
  // its input has ended and, with no input left, the pump is done.
  EXPECT_EQ(m_stream.bytes, text);
  EXPECT_EQ(owner.last, 10000);
  EXPECT_EQ(owner.completes, 1);
  EXPECT_EQ(m_stream.writer, nullptr) << "a finished pump leaves its output";
  EXPECT_EQ(m_stream.refs, 0);
}

}  // namespace
