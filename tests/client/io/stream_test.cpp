// The client's stream objects: reads and writes with their results and remaining
// counts, events (posted inside the host's calls, at once for the core's notices) to
// both kinds of listener, clones, lengths, seeks and Stat, over memory, arrays, files
// and doubles of the core's streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/io/qel_stream_on_file.h"
#include "client/io/qel_stream_on_in_out_streams.h"
#include "client/io/qel_stream_on_memory.h"
#include "client/io/qel_stream_on_safe_array.h"
#include "interfaces/dwem_api.h"
#include "runtime/message_queue.h"
#include "tests/support/core_stream_doubles.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelStream;
using QELOS::TQelStreamOnMemory;
using ZoltTest::TFakeInputStream;
using ZoltTest::TFakeOutputStream;

// One notification as a listener got it. Tests compare whole vectors of these, so a missing,
// repeated or reordered event fails along with a wrong value.
struct SHeard {
  int event;  // TQelStream::Event, or the dispatch id for dispatch listeners
  // The close result for Event_Closed and 0 for the other two events. TDispatchListener stores -1
  // where the call carried no integer.
  int32_t value;
  bool operator==(const SHeard& other) const {
    return event == other.event && value == other.value;
  }
};
std::ostream& operator<<(std::ostream& out, const SHeard& h) {
  return out << "{" << h.event << ", " << h.value << "}";
}
using Heard = std::vector<SHeard>;
constexpr int kData = TQelStream::Event_DataAvailable;
constexpr int kReady = TQelStream::Event_ReadyForData;
constexpr int kClosed = TQelStream::Event_Closed;

// Records what arrives through the typed listener interface. It lives on the test's stack, so
// tests call SetAsyncListener(nullptr) before it goes out of scope; otherwise a stream could be
// left holding a dead object.
class TStreamListener : public IQelStreamListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IQelStreamListener, static_cast<IQelStreamListener*>(this)})

 public:
  HRESULT OnDataAvailable(IQelStream* stream) override { return Note(stream, kData, 0); }
  HRESULT OnReadyForData(IQelStream* stream) override { return Note(stream, kReady, 0); }
  HRESULT OnClosed(IQelStream* stream, int32_t result) override {
    return Note(stream, kClosed, result);
  }
  Heard heard;
  // Kept for comparing identity and not counted, so it must not be called through once the stream
  // may be gone.
  IQelStream* from = nullptr;

 private:
  HRESULT Note(IQelStream* stream, int event, int32_t value) {
    from = stream;
    heard.push_back({event, value});
    return S_OK;
  }
};

// A listener with IDispatch only: names resolve to 10 + the event, or namesResult.
class TDispatchListener : public IDispatch {
  // IQelStreamListener is not offered here, which leaves the stream no way to report except
  // through Invoke.
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IDispatch, static_cast<IDispatch*>(this)})

 public:
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  // The name is recorded before the failure check, so a test can see what was asked even when no
  // id is given. Ids follow the order of asking: the first name gets 11, the second 12, the third
  // 13. A test that expects these ids must therefore raise the events in that order.
  HRESULT GetIDsOfNames(const GUID&, char16_t** names, uint32_t count, uint32_t,
                        DISPID* ids) override {
    EXPECT_EQ(count, 1u);
    asked.push_back(std::u16string(names[0]));
    if (FAILED(namesResult)) return namesResult;
    ids[0] = 10 + static_cast<DISPID>(asked.size());
    return S_OK;
  }
  // Arguments lie in reverse order in rgvarg. A close brings two: the result in rgvarg[0] and the
  // stream in rgvarg[1]. Data and room events bring the stream alone.
  HRESULT Invoke(DISPID id, const GUID&, uint32_t, uint16_t flags, DISPPARAMS* params, VARIANT*,
                 EXCEPINFO*, uint32_t*) override {
    EXPECT_EQ(flags, DISPATCH_METHOD);
    EXPECT_EQ(params->cNamedArgs, 0u);
    // The stream comes first in the call, so last in the array.
    const VARIANT& stream = params->rgvarg[params->cArgs - 1];
    EXPECT_EQ(stream.vt, VT_DISPATCH);
    streamArg = stream.pdispVal;
    // -1 stands for "no integer argument", so that a close with result 0 can be told from a call
    // that passed nothing.
    const int32_t value = params->cArgs == 2 && params->rgvarg[0].vt == VT_I4
                              ? params->rgvarg[0].lVal
                              : -1;
    heard.push_back({id, value});
    return S_OK;
  }
  HRESULT namesResult = S_OK;
  std::vector<std::u16string> asked;
  Heard heard;
  // Borrowed like TStreamListener::from. It stays null when no Invoke comes, so check it only
  // where a call is expected.
  IDispatch* streamArg = nullptr;
};

// Answers IUnknown only.
class TPlainListener : public IUnknown {
 public:
  // The output is cleared first, so a refused interface leaves null behind. A granted one is
  // counted, and the caller has to release it for refs to return to 0.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = this;
    ++refs;
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  // Nothing is deleted at zero, because the object belongs to the test's stack frame.
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  int refs = 0;
};

class StreamTest : public QelTest::TQelFixture {
 protected:
  // Runs the messages posted so far. Events caused by the host's own calls show up in a listener
  // after this, while those caused by the core's notices are there without it.
  static void Drain() { QuibDispatchMessages(-1); }
  // Gives the caller one reference to release. The check is EXPECT_EQ because the ASSERT form
  // returns without a value and does not compile in a function that returns a pointer.
  static TQelStream* Memory(const std::vector<uint8_t>& bytes, uint32_t flags = 0,
                            const char16_t* name = nullptr) {
    TQelStream* stream = nullptr;
    EXPECT_EQ(TQelStreamOnMemory::Create(bytes.data(), static_cast<int64_t>(bytes.size()), name,
                                         flags, &stream),
              S_OK);
    return stream;
  }
  // Each byte equals its own offset, so the value of a byte read tells the position it came from.
  static std::vector<uint8_t> Ten() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }
};

TEST_F(StreamTest, ListenerOnAFreshMemoryStreamHearsDataThenRoomOneDispatchLater) {
  TQelStream* stream = Memory(Ten());
  TStreamListener listener;
  EXPECT_EQ(stream->SetAsyncListener(&listener), S_OK);
  EXPECT_TRUE(listener.heard.empty());  // posted, not fired inside the host's call
  Drain();
  EXPECT_EQ(listener.heard, (Heard{{kData, 0}, {kReady, 0}}));
  // The listener must be handed the same interface pointer that AsQelStream gives, so a host can
  // tell its streams apart by comparing pointers.
  EXPECT_EQ(listener.from, stream->AsQelStream());
  stream->SetAsyncListener(nullptr);
  stream->Release();
  EXPECT_EQ(listener.refs, 0);
}

// Reads ten bytes through a buffer of four. The third read reaches the end, so it returns S_FALSE
// and posts the close in place of another data event. The pass without a listener shows that
// results and counts do not depend on anyone listening.
TEST_F(StreamTest, MemoryReadsOfFourFourTwoPostDataDataClosed) {
  for (bool withListener : {true, false}) {
    SCOPED_TRACE(withListener ? "with a listener" : "without a listener");
    TQelStream* stream = Memory(Ten());
    TStreamListener listener;
    if (withListener) stream->SetAsyncListener(&listener);
    // Attaching has already posted the opening data and room events. They are run and dropped here
    // so that the steps below see just their own.
    Drain();
    listener.heard.clear();
    struct Step {
      uint32_t got;
      HRESULT result;
      Heard posted;
    } steps[] = {{4, S_OK, {{kData, 0}}}, {4, S_OK, {{kData, 0}}}, {2, S_FALSE, {{kClosed, 0}}}};
    uint8_t buffer[4];
    uint8_t expected = 0;
    for (const Step& step : steps) {
      // 99 is a count no read here can give, so an untouched output variable is noticed.
      uint32_t read = 99;
      EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), step.result);
      // Fatal on purpose: with a wrong count such as 99 the loop below would run past the four
      // bytes of the buffer.
      ASSERT_EQ(read, step.got);
      for (uint32_t i = 0; i < read; ++i) EXPECT_EQ(buffer[i], expected++);
      EXPECT_TRUE(stream->DataAvailable());
      EXPECT_TRUE(listener.heard.empty());
      Drain();
      // Without a listener attached, the local one must stay empty whatever was posted.
      EXPECT_EQ(listener.heard, withListener ? step.posted : Heard{});
      listener.heard.clear();
    }
    EXPECT_EQ(stream->RemainingBytes(), 0);
    uint32_t read = 99;
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);  // complete: no pending
    EXPECT_EQ(read, 0u);
    stream->SetAsyncListener(nullptr);
    stream->Release();
  }
}

// Covers the reads that move no bytes. An empty stream is complete from the start: it answers
// S_FALSE with a count of 0 and posts no event for that read.
TEST_F(StreamTest, EmptyAndZeroCountReads) {
  TQelStream* empty = Memory({});
  TStreamListener listener;
  empty->SetAsyncListener(&listener);
  Drain();
  listener.heard.clear();
  uint8_t buffer[4];
  uint32_t read = 99;
  EXPECT_EQ(empty->Read(buffer, sizeof buffer, &read), S_FALSE);
  EXPECT_EQ(read, 0u);
  Drain();
  EXPECT_TRUE(listener.heard.empty());
  empty->SetAsyncListener(nullptr);
  empty->Release();

  TQelStream* stream = Memory(Ten());
  EXPECT_TRUE(stream->DataAvailable());
  // A read of zero bytes succeeds and takes nothing, yet it turns DataAvailable off although ten
  // bytes are still left.
  EXPECT_EQ(stream->Read(buffer, 0, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(stream->DataAvailable());
  EXPECT_EQ(stream->RemainingBytes(), 10);
  uint8_t all[10];
  EXPECT_EQ(stream->Read(all, sizeof all, &read), S_FALSE);
  // Once the stream is complete even a zero-byte read says S_FALSE, and the count pointer may be
  // null. A null buffer with a count above zero is still refused with E_POINTER.
  EXPECT_EQ(stream->Read(buffer, 0, nullptr), S_FALSE);
  EXPECT_EQ(stream->Read(nullptr, 4, &read), E_POINTER);
  stream->Release();
}

// After a seek, what is left to read is the length less the new position, whatever
// the origin: a read takes exactly the bytes from there to the end.
TEST_F(StreamTest, SeekLeavesTheBytesAfterTheNewPosition) {
  struct SCase {
    int64_t firstRead;  // bytes read before the seek
    int64_t offset;
    uint32_t origin;
    uint64_t position;
    int64_t remaining;
  };
  // For example {6, -4, STREAM_SEEK_CUR, 2, 8}: six bytes are read, four steps back lead to
  // position 2, and 10 - 2 = 8 bytes are left. The rows that first read ten show that a finished
  // stream can be read again after a seek.
  const SCase cases[] = {
      {0, 4, STREAM_SEEK_SET, 4, 6},    {0, 0, STREAM_SEEK_END, 10, 0},
      {0, -3, STREAM_SEEK_END, 7, 3},   {10, 0, STREAM_SEEK_SET, 0, 10},  // a rewind
      {10, 2, STREAM_SEEK_SET, 2, 8},   {6, -4, STREAM_SEEK_CUR, 2, 8},
      {4, 3, STREAM_SEEK_CUR, 7, 3},    {3, 0, STREAM_SEEK_CUR, 3, 7},
  };
  for (const SCase& c : cases) {
    TQelStream* stream = Memory(Ten());
    uint8_t buffer[10];
    uint32_t read = 0;
    if (c.firstRead > 0) stream->Read(buffer, static_cast<uint32_t>(c.firstRead), &read);
    uint64_t position = 99;
    EXPECT_EQ(stream->Seek(c.offset, c.origin, &position), S_OK) << c.offset;
    EXPECT_EQ(position, c.position) << c.offset;
    EXPECT_EQ(stream->RemainingBytes(), c.remaining) << c.offset << " from " << c.origin;
    read = 0;
    // The buffer holds the whole block, so this read reaches the end in every row and returns
    // S_FALSE, also where nothing is left.
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE) << c.offset;
    EXPECT_EQ(read, static_cast<uint32_t>(c.remaining)) << c.offset << " from " << c.origin;
    // At position 10 no byte arrives and the buffer has nothing to compare. Elsewhere the first
    // byte must equal the position, since the bytes are their own offsets.
    if (read > 0) {
      EXPECT_EQ(buffer[0], c.position);
    }
    stream->Release();
    // Runs what this case posted, after the test's reference is gone, so that it does not spill
    // into the next case.
    Drain();
  }
  TQelStream* stream = Memory(Ten());
  uint64_t position = 99;
  // Position 10, just after the last byte, is accepted above; 11 is not. A refused seek leaves
  // both the caller's position variable and the remaining count as they were.
  EXPECT_EQ(stream->Seek(11, STREAM_SEEK_SET, &position), E_FAIL);  // beyond the end
  EXPECT_EQ(position, 99u);
  EXPECT_EQ(stream->RemainingBytes(), 10);
  stream->Release();
}

// The close result depends on the announced length: 5 of 8 bytes gives E_FAIL, 8 of 8 gives S_OK.
// With -1 there is no length to fall short of, so the close after five bytes is S_OK too.
TEST_F(StreamTest, CoreInputCloseReportsWhetherTheLengthPassed) {
  struct Case {
    const char* what;
    int64_t length;
    size_t fed;
    int32_t closeResult;
  } cases[] = {{"5 of 8 bytes", 8, 5, E_FAIL},
               {"all 8 bytes", 8, 8, S_OK},
               {"unknown length", -1, 5, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeInputStream input;
    TQelStream* stream = nullptr;
    ASSERT_EQ(QELOS::TQelStreamOnInputStream::Create(&input, c.length, u"x", &stream), S_OK);
    // The stream registers itself as the core stream's owner when it is created, and has to
    // withdraw by its last release, as checked at the end of the loop.
    EXPECT_NE(input.owner, nullptr);
    TStreamListener listener;
    stream->SetAsyncListener(&listener);
    Drain();
    EXPECT_TRUE(listener.heard.empty());  // nothing known before the core tells
    input.Feed(std::vector<uint8_t>(c.fed, 7));
    input.Notify();
    // No Drain comes between Notify and this check: the core's notice reaches the listener inside
    // the call.
    EXPECT_EQ(listener.heard, (Heard{{kData, 0}}));  // at once
    std::vector<uint8_t> buffer(16);
    uint32_t read = 0;
    HRESULT hr = stream->Read(buffer.data(), 16, &read);
    EXPECT_EQ(read, c.fed);
    // S_FALSE means the announced length has been reached. Five bytes of eight, or of an unknown
    // length, return S_OK because more may follow.
    EXPECT_EQ(hr, c.length == static_cast<int64_t>(c.fed) ? S_FALSE : S_OK);
    // Before completion an empty input gives E_PENDING, not an end, and DataAvailable goes off.
    // The 8 of 8 case is left out because its stream is already complete.
    if (c.length == -1 || c.fed < static_cast<size_t>(c.length)) {
      EXPECT_EQ(stream->Read(buffer.data(), 16, &read), E_PENDING);
      EXPECT_FALSE(stream->DataAvailable());
    }
    input.Close();
    input.Close();  // told twice, reported once
    EXPECT_EQ(listener.heard, (Heard{{kData, 0}, {kClosed, c.closeResult}}));
    stream->SetAsyncListener(nullptr);
    stream->Release();
    EXPECT_EQ(input.owner, nullptr);
    EXPECT_EQ(input.refs, 0);
  }
}

TEST_F(StreamTest, NoBytesPassTheAnnouncedLength) {
  // A peer sending more than it announced: the stream still ends at the length.
  TFakeInputStream input;
  TQelStream* reader = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnInputStream::Create(&input, 4, nullptr, &reader), S_OK);
  TStreamListener listener;
  reader->SetAsyncListener(&listener);
  input.Feed({1, 2, 3, 4, 5, 6});
  uint8_t buffer[16];
  uint32_t n = 0;
  // Six bytes are waiting and the buffer has room for sixteen, but the announced four are the
  // limit. The read stops there with S_FALSE, and the next one gets nothing although two bytes are
  // still in the input.
  EXPECT_EQ(reader->Read(buffer, sizeof buffer, &n), S_FALSE);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(reader->Read(buffer, sizeof buffer, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(reader->RemainingBytes(), 0);
  input.Close();
  // Feed without Notify tells the stream nothing, so no data event appears. The close carries 0
  // because all four announced bytes were read.
  EXPECT_EQ(listener.heard, (Heard{{kClosed, 0}}));
  reader->SetAsyncListener(nullptr);
  reader->Release();

  TFakeOutputStream output;
  TQelStream* writer = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnOutputStream::Create(&output, 3, nullptr, &writer), S_OK);
  // The same limit for writing: of five bytes offered three are taken, and S_FALSE says that the
  // length is reached. The caller must look at the count to learn that two were left out.
  EXPECT_EQ(writer->Write(buffer, 5, &n), S_FALSE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(output.bytes.size(), 3u);
  writer->Release();
}

// An error from the core's read is handed on unchanged. The count variable keeps its 99 and the
// remaining length stays at 8, so a failed read does not count as progress. The rest checks that
// an input stream offers no writing, seeking or cloning.
TEST_F(StreamTest, CoreReadFailureReachesTheHostWithCountsUnchanged) {
  TFakeInputStream input;
  TQelStream* stream = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnInputStream::Create(&input, 8, nullptr, &stream), S_OK);
  input.readResult = static_cast<HRESULT>(0x80000019u);
  uint8_t buffer[8];
  uint32_t read = 99;
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), static_cast<HRESULT>(0x80000019u));
  EXPECT_EQ(read, 99u);
  EXPECT_EQ(stream->RemainingBytes(), 8);
  uint8_t data[1] = {1};
  EXPECT_EQ(stream->Write(data, 1, nullptr), E_NOTIMPL);  // read only
  EXPECT_EQ(stream->Seek(0, STREAM_SEEK_SET, nullptr), E_NOTIMPL);
  IStream* clone = nullptr;
  EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
  stream->Release();
  EXPECT_EQ(input.refs, 0);
}

// Follows one output stream through failure, partial write, waiting and completion. The listener
// hears of room once, and again only after a write has found none, so a host has to write until
// E_PENDING before it can wait for the next event.
TEST_F(StreamTest, CoreOutputTakesWhatFitsAndWaitsForRoom) {
  TFakeOutputStream output;
  TQelStream* stream = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnOutputStream::Create(&output, 6, nullptr, &stream), S_OK);
  uint8_t buffer[2];
  EXPECT_EQ(stream->Read(buffer, 2, nullptr), E_NOTIMPL);  // write only
  output.writeResult = E_ACCESSDENIED;
  EXPECT_EQ(stream->Write(buffer, 2, nullptr), E_ACCESSDENIED);
  // The failed write used up none of the six announced bytes.
  EXPECT_EQ(stream->RemainingBytes(), 6);
  output.writeResult = S_OK;
  TStreamListener listener;
  stream->SetAsyncListener(&listener);
  output.Ready();
  output.Ready();  // latched: told once until a write finds no room
  EXPECT_EQ(listener.heard, (Heard{{kReady, 0}}));
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  output.room = 4;
  uint32_t written = 0;
  // Six bytes are offered and there is room for four. A partial write is still S_OK, so the count
  // alone tells the caller where to go on.
  EXPECT_EQ(stream->Write(data, 6, &written), S_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(stream->Write(data + 4, 2, &written), E_PENDING);
  EXPECT_EQ(written, 0u);
  // The E_PENDING above reset the latch. Without that the next Ready would not be reported.
  EXPECT_FALSE(stream->ReadyForData());
  output.room = 10;
  output.Ready();
  // These two bytes after the first four make up the announced six, hence S_FALSE.
  EXPECT_EQ(stream->Write(data + 4, 2, &written), S_FALSE);  // the announced length
  EXPECT_EQ(output.bytes, std::vector<uint8_t>(data, data + 6));
  output.Close();
  EXPECT_EQ(listener.heard, (Heard{{kReady, 0}, {kReady, 0}, {kClosed, 0}}));
  stream->SetAsyncListener(nullptr);
  stream->Release();
  EXPECT_EQ(output.refs, 0);
  EXPECT_EQ(output.owner, nullptr);
}

// One object sits on both core streams and is the owner of each. Both sides close here, yet the
// listener hears a single close.
TEST_F(StreamTest, InOutStreamReadsWritesAndClosesOnce) {
  TFakeInputStream input;
  TFakeOutputStream output;
  TQelStream* stream = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnInOutStreams::Create(&input, &output, -1, nullptr, &stream), S_OK);
  TStreamListener listener;
  stream->SetAsyncListener(&listener);
  input.Feed({9, 8});
  input.Notify();
  output.Ready();
  uint8_t buffer[4];
  uint32_t n = 0;
  EXPECT_EQ(stream->Read(buffer, 4, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(stream->Write(buffer, 2, &n), S_OK);
  EXPECT_EQ(output.bytes, (std::vector<uint8_t>{9, 8}));
  input.Close();
  output.Close();
  EXPECT_EQ(listener.heard, (Heard{{kData, 0}, {kReady, 0}, {kClosed, 0}}));
  // The one object answers for every face.
  IInputStreamOwner* reader = input.owner;
  IUnknown* viaReader = nullptr;
  // Asking through the input's owner pointer must lead to the same IQelStream pointer as asking
  // the stream itself. The reference it adds is given back below.
  ASSERT_EQ(reader->QueryInterface(IID_IQelStream, reinterpret_cast<void**>(&viaReader)), S_OK);
  EXPECT_EQ(viaReader, static_cast<IUnknown*>(stream->AsQelStream()));
  viaReader->Release();
  stream->SetAsyncListener(nullptr);
  stream->Release();
  EXPECT_EQ(input.refs, 0);
  EXPECT_EQ(output.refs, 0);
  // Both core streams are required. The variable still holds the old pointer at this point, so the
  // null check after this shows that a refused Create clears its output.
  EXPECT_EQ(QELOS::TQelStreamOnInOutStreams::Create(&input, nullptr, -1, nullptr, &stream),
            E_POINTER);
  EXPECT_EQ(stream, nullptr);
}

// The stream asks for an id by name before each call. If names are not supported (E_NOTIMPL) it
// falls back to 2000, 2001 and 2002; after any other failure, shown with E_FAIL, it makes no call.
// The close is the one event with an integer, here 0; the others record -1.
TEST_F(StreamTest, DispatchListenersAreCalledByNameOrByTheFixedIds) {
  struct Case {
    const char* what;
    HRESULT namesResult;
    Heard expected;
  } cases[] = {
      {"names resolve", S_OK, {{11, -1}, {12, -1}, {13, 0}}},
      {"names not supported", E_NOTIMPL, {{2000, -1}, {2001, -1}, {2002, 0}}},
      {"names fail otherwise", E_FAIL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeInputStream input;
    TFakeOutputStream output;
    TQelStream* stream = nullptr;
    ASSERT_EQ(QELOS::TQelStreamOnInOutStreams::Create(&input, &output, -1, nullptr, &stream),
              S_OK);
    TDispatchListener listener;
    listener.namesResult = c.namesResult;
    stream->SetAsyncListener(&listener);
    // This order gives the ids 11, 12 and 13, as the listener numbers names by when they are asked
    // for. Closing the input alone is enough for the close event.
    input.Notify();
    output.Ready();
    input.Close();
    EXPECT_EQ(listener.heard, c.expected);
    // The three names are asked for in every case, even the one where no call follows.
    EXPECT_EQ(listener.asked, (std::vector<std::u16string>{u"onDataAvailable", u"onReadyForData",
                                                            u"onClosed"}));
    if (!c.expected.empty()) {
      EXPECT_EQ(listener.streamArg, static_cast<IDispatch*>(stream->AsQelStream()));
    }
    stream->SetAsyncListener(nullptr);
    stream->Release();
    EXPECT_EQ(listener.refs, 0);
    EXPECT_EQ(input.refs, 0);
  }
}

TEST_F(StreamTest, ListenerWithNeitherInterfaceHearsNothing) {
  TFakeInputStream input;
  TQelStream* stream = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnInputStream::Create(&input, -1, nullptr, &stream), S_OK);
  TPlainListener listener;
  stream->SetAsyncListener(&listener);
  input.Notify();
  input.Close();
  Drain();
  // Checked while the listener is still set: the stream keeps no reference to an object it cannot
  // call.
  EXPECT_EQ(listener.refs, 0);
  stream->SetAsyncListener(nullptr);
  stream->Release();
}

// A length of 0 can still be fixed later; a different one or an unknown one cannot. Setting the
// current length again is harmless and answers S_FALSE. Since nothing has been read, the remaining
// count equals the total in each row.
TEST_F(StreamTest, SetTotalBytesFixesOnlyALengthOfZero) {
  struct Case {
    const char* what;
    int64_t created;
    int64_t set;
    HRESULT expected;
    int64_t total;
  } cases[] = {{"length 0", 0, 7, S_OK, 7},
               {"the current length", 4, 4, S_FALSE, 4},
               {"another length", 4, 7, E_FAIL, 4},
               {"unknown length", -1, 7, E_FAIL, TQelStream::kUnknownLength}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeInputStream input;
    TQelStream* stream = nullptr;
    ASSERT_EQ(QELOS::TQelStreamOnInputStream::Create(&input, c.created, nullptr, &stream), S_OK);
    EXPECT_EQ(stream->SetTotalBytes(c.set), c.expected);
    EXPECT_EQ(stream->TotalBytes(), c.total);
    EXPECT_EQ(stream->RemainingBytes(), c.total);
    stream->Release();
  }
  // Clones follow.
  static const uint8_t none[1] = {0};
  TQelStream* stream = nullptr;
  ASSERT_EQ(TQelStreamOnMemory::Create(none, 0, nullptr, 0, &stream), S_OK);
  IStream* clone = nullptr;
  ASSERT_EQ(stream->Clone(&clone), S_OK);
  // Set on the parent after cloning and seen through the clone's Stat, so the two share the length
  // and the clone holds no copy of it.
  EXPECT_EQ(stream->SetTotalBytes(7), S_OK);
  STATSTG stat;
  // Leaving the name out means there is no string to free afterwards.
  ASSERT_EQ(clone->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize, 7u);
  clone->Release();
  stream->Release();
}

// Parent and clone share the bytes but each has its own position. The test runs once with copied
// bytes and once with borrowed ones; in the borrowed case the vector has to stay unchanged until
// both streams are gone.
TEST_F(StreamTest, MemoryCloneReadsFromTheStartAndOutlivesItsParent) {
  for (uint32_t flags : {0u, static_cast<uint32_t>(TQelStreamOnMemory::kBorrowBytes)}) {
    SCOPED_TRACE(flags);
    std::vector<uint8_t> bytes = Ten();
    TQelStream* stream = Memory(bytes, flags, u"image/png");
    uint8_t buffer[10];
    uint32_t read = 0;
    ASSERT_EQ(stream->Read(buffer, 3, &read), S_OK);
    IStream* clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    ASSERT_EQ(clone->Read(buffer, 5, &read), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(stream->Read(buffer, 1, &read), S_OK);
    EXPECT_EQ(buffer[0], 3);  // the parent kept its place

    TStreamListener listener;
    QELOS::TQelStream* cloneObject = nullptr;
    // SetAsyncListener is not part of IStream, so the object behind the clone is fetched. This
    // adds a reference, which must be released separately from the clone's own.
    ASSERT_EQ(clone->QueryInterface(QELOS::IID_TQelStream, reinterpret_cast<void**>(&cloneObject)),
              S_OK);
    cloneObject->SetAsyncListener(&listener);
    Drain();
    listener.heard.clear();
    // Commit on the parent is heard by the clone's listener with no Drain between. Flags other
    // than 0, such as the 1 below, are refused.
    EXPECT_EQ(stream->Commit(0), S_OK);
    EXPECT_EQ(listener.heard, (Heard{{kData, 0}}));  // clones hear at once
    EXPECT_EQ(stream->Commit(1), E_INVALIDARG);
    cloneObject->SetAsyncListener(nullptr);
    cloneObject->Release();

    stream->Release();  // the parent first
    if (flags == 0) bytes.assign(10, 0xEE);  // a copied block no longer needs the caller's
    // The clone took five bytes earlier, so five of the ten asked for are left. They come back
    // intact with the parent gone and, for the copied block, with the caller's bytes overwritten.
    ASSERT_EQ(clone->Read(buffer, 10, &read), S_FALSE);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + read), (std::vector<uint8_t>{5, 6, 7, 8, 9}));
    STATSTG stat;
    ASSERT_EQ(clone->Stat(&stat, 0), S_OK);
    EXPECT_EQ(std::u16string(stat.pwcsName), u"image/png");
    // Stat hands over a name allocated for the caller, who has to free it.
    DwemTaskMemFree(stat.pwcsName);
    clone->Release();
  }
}

TEST_F(StreamTest, StatGivesLengthAndNameUnlessLeftOut) {
  struct Case {
    const char16_t* name;
    uint32_t flags;
    const char16_t* expected;
  } cases[] = {{u"a.txt", 0, u"a.txt"}, {u"a.txt", STATFLAG_NONAME, nullptr},
               {nullptr, 0, nullptr}, {u"", 0, nullptr}};
  for (const Case& c : cases) {
    TQelStream* stream = Memory(Ten(), 0, c.name);
    STATSTG stat;
    // Filled with a pattern so that a field Stat fails to set cannot pass for 0 or null by chance.
    // An empty name comes back as null, just like a missing one.
    memset(&stat, 0xAB, sizeof stat);
    ASSERT_EQ(stream->Stat(&stat, c.flags), S_OK);
    EXPECT_EQ(stat.cbSize, 10u);
    EXPECT_EQ(stat.grfMode, 0u);
    if (c.expected) {
      ASSERT_NE(stat.pwcsName, nullptr);
      EXPECT_EQ(std::u16string(stat.pwcsName), c.expected);
      DwemTaskMemFree(stat.pwcsName);
    } else {
      EXPECT_EQ(stat.pwcsName, nullptr);
    }
    EXPECT_EQ(stream->Stat(nullptr, 0), E_POINTER);
    stream->Release();
  }
}

TEST_F(StreamTest, UnsupportedOperationsAndFaces) {
  TQelStream* stream = Memory(Ten());
  IStream* face = stream->AsIStream();
  EXPECT_EQ(face->SetSize(4), E_NOTIMPL);
  EXPECT_EQ(face->CopyTo(face, 4, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(face->Revert(), E_NOTIMPL);
  EXPECT_EQ(face->LockRegion(0, 4, 0), E_NOTIMPL);
  EXPECT_EQ(face->UnlockRegion(0, 4, 0), E_NOTIMPL);
  EXPECT_EQ(face->Clone(nullptr), E_POINTER);
  uint32_t count = 0;
  EXPECT_EQ(stream->AsQelStream()->GetTypeInfoCount(&count), E_NOTIMPL);
  const uint8_t data[1] = {1};
  // Not E_NOTIMPL as on an input stream: writing to a memory stream exists as an operation but
  // finds no room.
  EXPECT_EQ(face->Write(data, 1, nullptr), E_PENDING);  // a fixed block takes nothing
  for (const GUID* iid : {&IID_IStream, &IID_ISequentialStream, &IID_IQelStream, &IID_IDispatch,
                          &IID_IUnknown}) {
    IUnknown* got = nullptr;
    EXPECT_EQ(face->QueryInterface(*iid, reinterpret_cast<void**>(&got)), S_OK);
    got->Release();
  }
  void* none = nullptr;
  EXPECT_EQ(face->QueryInterface(IID_IQelStreamListener, &none), E_NOINTERFACE);
  stream->Release();
}

// The refused inputs are a plain integer, an array of integers and a byte array with a null
// pointer. None of them may change the output variant or take over the array, which is why the
// test destroys the integer array itself.
TEST_F(StreamTest, ArrayStreamTakesOnlyByteArraysAndOwnsThem) {
  SAFEARRAYBOUND bound = {4, 0};
  SAFEARRAY* ints = DwemSafeArrayCreate(VT_I4, 1, &bound);
  struct Case {
    VARTYPE vt;
    SAFEARRAY* array;
  } bad[] = {{VT_I4, nullptr}, {VT_ARRAY | VT_I4, ints}, {VT_ARRAY | VT_UI1, nullptr}};
  for (const Case& c : bad) {
    VARIANT value;
    value.vt = c.vt;
    value.parray = c.array;
    VARIANT out;
    DwemVarInit(&out);
    EXPECT_EQ(QELOS::TQelStreamOnSafeArray::CreateAndTransfer(value, &out), E_INVALIDARG) << c.vt;
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
  DwemSafeArrayDestroy(ints);

  // Five elements with a lower bound of 3: the stream counts from the first element, whatever
  // index the array gives it.
  SAFEARRAYBOUND bytesBound = {5, 3};
  VARIANT bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = DwemSafeArrayCreate(VT_UI1, 1, &bytesBound);
  memcpy(bytes.parray->pvData, "hello", 5);
  VARIANT out;
  DwemVarInit(&out);
  ASSERT_EQ(QELOS::TQelStreamOnSafeArray::CreateAndTransfer(bytes, &out), S_OK);
  ASSERT_EQ(out.vt, VT_DISPATCH);
  DwemVarClear(&bytes);  // the caller's clear leaves the held array alone
  IStream* stream = nullptr;
  ASSERT_EQ(out.pdispVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
  char text[8] = {};
  uint32_t read = 0;
  // Reading after the caller's variant was cleared shows that the stream still has its bytes.
  // Eight are asked for and five come, with S_FALSE for the end.
  EXPECT_EQ(stream->Read(text, sizeof text, &read), S_FALSE);
  EXPECT_EQ(std::string(text, read), "hello");
  IStream* clone = nullptr;
  EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
  stream->Release();
  DwemVarClear(&out);  // the last reference destroys the array (checked by the sanitizer)
}

class FileStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    m_dir = m_home.Path() + "/files";
    std::filesystem::create_directories(m_dir);
  }
  // Widens byte by byte, which is right for plain ASCII paths and no others.
  std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  std::string m_dir;
};

TEST_F(FileStreamTest, LengthIsTheFilesExactSizeBeyondFourGigabytes) {
  const std::string path = m_dir + "/big.bin";
  {
    // The inner block closes the file, so "head" has been written out before truncate sets the
    // size.
    std::ofstream file(path);
    file << "head";
  }
  const int64_t size = 3LL * 1024 * 1024 * 1024 + 5;
  ASSERT_EQ(truncate(path.c_str(), size), 0);  // sparse
  struct Case {
    int64_t length;
    int64_t expected;
  } cases[] = {{-1, size}, {5, 5}, {0x100000000LL, 0x100000000LL}};
  // -1 takes the size from the file, 3221225477 bytes, which does not fit in a signed 32-bit
  // number. A given length is used as it stands, whether shorter than the file (5) or longer
  // (4294967296).
  for (const Case& c : cases) {
    TQelStream* stream = nullptr;
    ASSERT_EQ(QELOS::TQelStreamOnFile::Create(U16(path).c_str(), 17, false, -1, c.length, nullptr,
                                              &stream),
              S_OK);
    EXPECT_EQ(stream->TotalBytes(), c.expected);
    // No name was passed, so the stream takes the last part of the path.
    EXPECT_EQ(stream->Name().Compare(u"big.bin"), 0);
    EXPECT_TRUE(stream->DataAvailable());
    EXPECT_FALSE(stream->ReadyForData());
    char head[4];
    uint32_t read = 0;
    // Even with a length of 5 one byte is left after these four, so the result is S_OK in all
    // rows.
    EXPECT_EQ(stream->Read(head, 4, &read), S_OK);
    EXPECT_EQ(std::string(head, read), "head");
    stream->Release();
  }
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays
  TQelStream* stream = nullptr;
  EXPECT_EQ(QELOS::TQelStreamOnFile::Create(U16(m_dir + "/missing").c_str(), 17, false, -1, -1,
                                            nullptr, &stream),
            E_FAIL);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(QELOS::TQelStreamOnFile::Create(U16(path).c_str(), 17, false, -1, -2, nullptr, &stream),
            E_INVALIDARG);
}

// Follows a temporary file from creation to removal. Parent and clone share the file, its length
// and its lifetime: the file goes when the last of their references does, not when the stream that
// created it is released.
TEST_F(FileStreamTest, TemporaryFileIsPrivateAndGoneAfterTheLastRelease) {
  TQelStream* stream = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnFile::CreateTemp(3, -1, -1, u"report.txt", &stream), S_OK);
  const QUIB::TBstr path = static_cast<QELOS::TQelStreamOnFile*>(stream)->Path();
  // An independent copy, needed because the path is checked again after the stream has been
  // released.
  const std::string narrow(path.GetString(), path.GetString() + path.GetLength());
  struct stat status;
  // lstat does not follow links, so the path itself has to be a regular file. Mode 0600 leaves it
  // readable and writable by its owner alone.
  ASSERT_EQ(lstat(narrow.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(stream->TotalBytes(), 0);
  IStream* clone = nullptr;
  ASSERT_EQ(stream->Clone(&clone), S_OK);
  TQelStream* cloneObject = nullptr;
  ASSERT_EQ(clone->QueryInterface(QELOS::IID_TQelStream, reinterpret_cast<void**>(&cloneObject)),
            S_OK);
  TStreamListener listener;
  cloneObject->SetAsyncListener(&listener);
  Drain();
  listener.heard.clear();
  EXPECT_EQ(stream->SetTotalBytes(3), S_OK);
  EXPECT_EQ(cloneObject->TotalBytes(), 3);  // the clone follows
  uint32_t written = 0;
  // The length was set to 3 just before, so these three bytes complete the stream and give
  // S_FALSE.
  EXPECT_EQ(stream->Write("abc", 3, &written), S_FALSE);
  EXPECT_EQ(listener.heard, (Heard{{kData, 0}}));  // told of the write at once
  EXPECT_EQ(stream->Commit(0), S_OK);
  cloneObject->SetAsyncListener(nullptr);
  cloneObject->Release();
  stream->Release();
  EXPECT_TRUE(std::filesystem::exists(narrow));  // the clone still holds it
  char text[3];
  uint32_t read = 0;
  // The clone was made before anything was written and still reads the parent's bytes, starting
  // from the beginning of the file.
  EXPECT_EQ(clone->Read(text, 3, &read), S_FALSE);
  EXPECT_EQ(std::string(text, read), "abc");
  // The last reference. The one from QueryInterface had to be released earlier, or the file would
  // still exist at the next check.
  clone->Release();
  EXPECT_FALSE(std::filesystem::exists(narrow));
}

TEST_F(StreamTest, HostFactoryMakesAMemoryStream) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  IQelStream* stream = nullptr;
  ASSERT_EQ(QelStreamCreateFromMemory(bytes, 4, u"image/png", 0, &stream), S_OK);
  IStream* face = nullptr;
  // The factory returns an IQelStream, so reading goes through IStream on the same object. Both
  // references have to be released.
  ASSERT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&face)), S_OK);
  uint8_t got[4];
  uint32_t read = 0;
  EXPECT_EQ(face->Read(got, 4, &read), S_FALSE);
  EXPECT_EQ(read, 4u);
  face->Release();
  stream->Release();
}

}  // namespace
