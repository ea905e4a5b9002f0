/*
 * Drives the input and output stream bases through an in-memory fake and counts which owner hears
 * that the stream is ready. The tests raise readiness by calling HandleMessage on a base, swap
 * owners with SetOwner, and run the runtime's message queue to let a waiting announcement through.
 * A stream that is already ready tells a new owner from the queue and not from inside SetOwner, so
 * a test has to dispatch before it reads that owner's counter. A read or write that moves nothing
 * ends the readiness, and so does closing the input.
 */
#include <string.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "runtime/message_queue.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"

namespace {

// A stream over an in-memory source: reads take what is there, writes take up to
// `room` bytes. The test raises readiness as the stream's own message handling would.
class TFakeStream : public ZOLT::IInputStreamImpl,
                    public ZOLT::IOutputStreamImpl,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TFakeStream)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_END_COM_MAP()

  ~TFakeStream() {
    if (destroyed) *destroyed = true;
  }
  // An empty source gives S_OK with a count of 0, not an error. With "abc" stored, a read of 10
  // gives 3 and the next gives 0, and that zero is what ends the readiness.
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override {
    int32_t n = size < static_cast<int32_t>(source.size()) ? size : static_cast<int32_t>(source.size());
    memcpy(data, source.data(), static_cast<size_t>(n));
    source.erase(0, static_cast<size_t>(n));
    *read = n;
    return S_OK;
  }
  // Only counts: the bytes are dropped and the room shrinks. With room 4 a write of 8 reports 4,
  // and the next one reports 0, still with S_OK.
  HRESULT InternalWrite(int32_t size, const uint8_t*, int32_t* written) override {
    *written = size < room ? size : room;
    room -= *written;
    return S_OK;
  }
  void DataArrived(const std::string& bytes) {
    // The bytes go in before the message, so an owner that reads from inside OnDataAvailable finds
    // them.
    source += bytes;
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  }

  std::string source;
  int32_t room = 0;
  // Points at a flag of the test, which has to outlive the stream; null when nobody watches the
  // destruction.
  bool* destroyed = nullptr;
};

// Lives inside the fixture, so the reference calls are dummies that never delete it.
class TOwner : public IInputStreamOwner, public IOutputStreamOwner {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT OnDataAvailable(IInputStream*, IUnknown* cookie) override {
    ++available;
    lastCookie = cookie;
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override {
    ++inputClosed;
    return S_OK;
  }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    ++ready;
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override {
    ++outputClosed;
    return S_OK;
  }
  int available = 0, inputClosed = 0, ready = 0, outputClosed = 0;
  IUnknown* lastCookie = nullptr;
};

class StreamImplTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(KVET::CComObject<TFakeStream>::CreateInstance(&m_object), S_OK);
    // This reference is separate from the two smart pointers. TearDown gives it back, or a test
    // does so itself and then sets m_object to null.
    m_object->AddRef();
    m_input = m_object;
    m_output = m_object;
  }
  void TearDown() override {
    m_input.Release();
    m_output.Release();
    if (m_object) m_object->Release();
    TCoreFixture::TearDown();
  }
  void Dispatch() { QuibDispatchMessages(-1); }
  int32_t Read(int32_t size) {
    uint8_t data[64];
    // Starts at -1 so that a count left unwritten is not taken for an empty read. The size asked
    // for must stay within the 64 bytes above.
    int32_t got = -1;
    EXPECT_EQ(m_input->Read(size, data, &got), S_OK);
    return got;
  }

  KVET::CComObject<TFakeStream>* m_object = nullptr;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  TOwner m_a, m_b, m_c;
};

TEST_F(StreamImplTest, NewOwnerOfAReadyStreamHearsOneDispatchLater) {
  ZoltTest::TCountingUnknown cookie;
  m_input->SetOwner(&m_a, nullptr);
  m_object->DataArrived("abc");
  EXPECT_EQ(m_a.available, 1);

  EXPECT_EQ(m_input->SetOwner(&m_b, &cookie), S_OK);
  EXPECT_EQ(m_b.available, 0) << "never from inside SetOwner";
  EXPECT_EQ(cookie.count, 1);
  Dispatch();
  EXPECT_EQ(m_b.available, 1);
  EXPECT_EQ(m_b.lastCookie, &cookie);
  // A second dispatch finds nothing more to tell: the announcement is not repeated.
  Dispatch();
  EXPECT_EQ(m_b.available, 1);
  EXPECT_EQ(m_a.available, 1);
  // Clearing the owner gives up the cookie's reference while the local cookie still exists.
  m_input->SetOwner(nullptr, nullptr);
  EXPECT_EQ(cookie.count, 0);
}

TEST_F(StreamImplTest, EachReadinessIsToldOnce) {
  m_object->DataArrived("abc");  // no owner yet: nobody told, the stream is ready
  m_input->SetOwner(&m_a, nullptr);
  m_input->SetOwner(&m_b, nullptr);
  // Three owners in a row before one dispatch: the last one hears once, the two before it nothing.
  m_input->SetOwner(&m_c, nullptr);
  Dispatch();
  EXPECT_EQ(m_a.available + m_b.available, 0);
  EXPECT_EQ(m_c.available, 1);

  // Told directly by the source while an announcement waits: the announcement drops.
  m_input->SetOwner(&m_a, nullptr);
  m_object->DataArrived("d");
  EXPECT_EQ(m_a.available, 1);
  Dispatch();
  EXPECT_EQ(m_a.available, 1);
}

TEST_F(StreamImplTest, ReadThatFindsNothingEndsTheReadiness) {
  m_input->SetOwner(&m_a, nullptr);
  m_object->DataArrived("abc");
  EXPECT_EQ(Read(10), 3);
  // The stream is not told that it ran dry; it learns it from this read of 0 bytes.
  EXPECT_EQ(Read(10), 0);
  m_input->SetOwner(&m_b, nullptr);
  Dispatch();
  EXPECT_EQ(m_b.available, 0);

  // Drained between the new owner and the dispatch: nothing left to announce.
  m_object->DataArrived("xy");
  m_input->SetOwner(&m_c, nullptr);
  EXPECT_EQ(Read(10), 2);
  EXPECT_EQ(Read(10), 0);
  Dispatch();
  EXPECT_EQ(m_c.available, 0);

  // Data left behind by a read keeps the readiness.
  m_object->DataArrived("12345");
  EXPECT_EQ(Read(2), 2);
  m_input->SetOwner(&m_a, nullptr);
  Dispatch();
  // One notice came from "abc" at the start and one from this dispatch. The arrival of "12345" was
  // told to m_c, the owner at that moment.
  EXPECT_EQ(m_a.available, 2);
}

TEST_F(StreamImplTest, ClearedOwnerLetsTheQueuedMessageReleaseTheStream) {
  bool destroyed = false;
  m_object->destroyed = &destroyed;
  m_object->DataArrived("abc");
  m_input->SetOwner(&m_a, nullptr);
  // Setting and clearing the owner leaves the message in the queue, where it still counts as a
  // reference to the stream.
  m_input->SetOwner(nullptr, nullptr);
  m_input.Release();
  m_output.Release();
  m_object->Release();
  m_object = nullptr;
  EXPECT_FALSE(destroyed) << "the queued message holds the stream";
  Dispatch();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(m_a.available, 0);
}

TEST_F(StreamImplTest, ClosedEndsTheReadiness) {
  m_input->SetOwner(&m_a, nullptr);
  m_object->DataArrived("abc");
  m_object->IInputStreamImpl::HandleMessage(ZOLT::IInputStreamImpl::kInputClosed);
  EXPECT_EQ(m_a.inputClosed, 1);
  m_input->SetOwner(&m_b, nullptr);
  Dispatch();
  // "abc" was never read, yet the close alone is enough to keep the new owner from being told.
  EXPECT_EQ(m_b.available, 0);
}

TEST_F(StreamImplTest, OutputSideFollowsTheSameRules) {
  m_object->room = 4;
  m_output->SetOwner(&m_a, nullptr);
  m_object->IOutputStreamImpl::HandleMessage(ZOLT::IOutputStreamImpl::kReadyForData);
  EXPECT_EQ(m_a.ready, 1);
  int32_t written = -1;
  const uint8_t data[8] = {};
  EXPECT_EQ(m_output->Write(8, data, &written), S_OK);
  EXPECT_EQ(written, 4);
  m_output->SetOwner(&m_b, nullptr);
  EXPECT_EQ(m_b.ready, 0);
  Dispatch();
  EXPECT_EQ(m_b.ready, 1) << "a partial write leaves the stream ready";

  // The room is used up, so this write takes 0 bytes and ends the readiness that the partial write
  // had kept.
  EXPECT_EQ(m_output->Write(8, data, &written), S_OK);
  EXPECT_EQ(written, 0);
  m_output->SetOwner(&m_c, nullptr);
  Dispatch();
  EXPECT_EQ(m_c.ready, 0) << "a write that took nothing waits for OnReadyForData";
  EXPECT_EQ(m_a.available + m_b.available + m_c.available, 0);
}

TEST_F(StreamImplTest, UnsetOwnerNeedsAStream) {
  KVET::CComPtr<IInputStream> none;
  // The null stream is reported instead of being called through.
  EXPECT_EQ(ZOLT::ZoltUnsetOwner(none), E_POINTER);
  ZoltTest::TCountingUnknown cookie;
  m_input->SetOwner(&m_a, &cookie);
  EXPECT_EQ(ZOLT::ZoltUnsetOwner(m_input), S_OK);
  EXPECT_EQ(cookie.count, 0);
}

}  // namespace
