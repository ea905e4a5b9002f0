// The HTTP receiver fed through an in-memory stream: each stream of the table gives the
// same events whether it arrives whole, byte by byte or in random pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/core/http/http_test_util.h"
#include "tests/support/memory_byte_stream.h"

namespace {

using ZoltTest::TMemoryByteStream;

// Records the receiver's events as text: "H<status>;" for a head, "P(<body>);" when a
// body completes, "E<error>;" for an error.
class TRecordingOwner : public IHttpReceiverOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpReceiverOwner, static_cast<IHttpReceiverOwner*>(this)})
 public:
  HRESULT OnHeaderReceived(IHttpReceiver*, IHttpHeader* header, IOutputStream** body) override {
    int32_t status = 0;
    // A head whose status cannot be read counts as status 0, which is how the request row "GET /
    // HTTP/1.1" comes to expect "H0;".
    if (FAILED(header->GetStatusCode(&status))) status = 0;
    events += "H" + std::to_string(status) + ";";
    // Starts each message with an empty sink, so bytes of a body that was cut short by an error
    // cannot turn up in the next "P(...)".
    m_sink.m_written.clear();
    if (acceptBodies) {
      // The receiver gets a reference of its own and has to give it back; Run checks that the
      // count returns to 0. With acceptBodies false the output stays unset, and the body must
      // still be consumed: "declined body" expects "H200;P();H204;P();".
      m_sink.AddRef();
      *body = &m_sink;
    }
    return S_OK;
  }
  HRESULT OnPayloadReceived(IHttpReceiver*) override {
    events += "P(" + std::string(m_sink.m_written.begin(), m_sink.m_written.end()) + ");";
    m_sink.m_written.clear();
    return S_OK;
  }
  HRESULT OnError(IHttpReceiver*, HttpError error) override {
    events += "E" + std::to_string(static_cast<int>(error)) + ";";
    return S_OK;
  }

  std::string events;
  bool acceptBodies = true;
  TMemoryByteStream m_sink;
};

// Lets a test switch reads to failure in the middle of a message. The flag is looked at before the
// base class is called, so a failed read takes no bytes from the stream.
class TFailingStream : public TMemoryByteStream {
 public:
  using TMemoryByteStream::TMemoryByteStream;
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override {
    if (fail) return E_FAIL;
    return TMemoryByteStream::Read(size, data, read);
  }
  bool fail = false;
};

// One row of the table: the bytes fed in and the exact event text expected. closeAtEnd makes Run
// report the end of the stream after the last byte, which a body without any length needs in order
// to complete.
struct SStreamCase {
  const char* name;
  std::string bytes;
  bool closeAtEnd;
  bool acceptBodies;
  const char* events;
};

std::string Big(size_t n) { return std::string(n, 'a'); }

// Some rows rest on arithmetic: chunk size "A" is hexadecimal for the ten digits after it, and
// "80000000" is 2147483648, one more than an int32_t holds. Others pin what is left out: the 100
// head gives no event, an error ends the text even when a good response follows, and the 000
// status line gives nothing at all, not even an "E".
const SStreamCase kStreams[] = {
    {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, "H200;P();"},
    {"chunked with trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n "
     "world\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n",
     false, true, "H200;P(hello world);"},
    {"chunked then next message",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
     false, true, "H200;P(0123456789);H201;P(x);"},
    {"100 then 200",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true,
     "H200;P(ok);"},
    {"two responses and blank lines",
     "\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na\r\n\r\nHTTP/1.1 404 Not "
     "Found\r\nContent-Length: 2\r\n\r\nno",
     false, true, "H200;P(a);H404;P(no);"},
    {"declined body",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\nContent-Length: "
     "0\r\n\r\n",
     false, false, "H200;P();H204;P();"},
    {"close-delimited body", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, true,
     "H200;P(until the end);"},
    {"request without body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, true, "H0;P();"},
    {"body longer than its length",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 202 OK\r\nContent-Length: 0\r\n\r\n",
     false, true, "H200;P(abc);H202;P();"},
    {"oversized head", "HTTP/1.1 200 OK\r\nX: " + Big(70000) +
                           "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     false, true, "E1;"},
    {"chunk size above 2^31-1",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nxyz", false, true,
     "H200;E1;"},
    {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nxyz",
     false, true, "H200;E1;"},
    {"oversized trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + Big(70000) + "\r\n\r\n",
     false, true, "H200;E1;"},
    {"unreadable head keeps what follows", "HTTP/1.1 000 X\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
     false, true, ""},
};

// One receiver serves all rows of a test. Run moves it to a new stream with Init, so the table
// also depends on Init dropping whatever the row before left behind, such as the state after an
// "E1;".
class HttpReceiverTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_receiver.Attach(ZoltTest::CreateCore<IHttpReceiver>(CLSID_HttpReceiver, IID_IHttpReceiver));
    ASSERT_TRUE(m_receiver);
  }
  void TearDown() override {
    m_receiver.Release();
    TCoreFixture::TearDown();
  }

  // Feeds the case's bytes in pieces chosen by split (the size of the next piece).
  template <class TSplit>
  std::string Run(const SStreamCase& c, int32_t chunk, TSplit split) {
    TMemoryByteStream stream(chunk);
    TRecordingOwner owner;
    owner.acceptBodies = c.acceptBodies;
    m_receiver->Init(&stream);
    m_receiver->SetOwner(&owner);
    for (size_t at = 0; at < c.bytes.size();) {
      // The last piece is cut to what remains: with 5 bytes left and a split of 9, n is 5. A split
      // that returned 0 would keep this loop from ending.
      size_t n = std::min(split(), c.bytes.size() - at);
      stream.Feed(reinterpret_cast<const uint8_t*>(c.bytes.data()) + at, n);
      // Delivering after each piece makes the receiver work on it before the next one exists, so
      // it has to carry a half-read line or chunk over.
      stream.Deliver();
      at += n;
    }
    if (c.closeAtEnd) stream.m_reader->OnClosed(&stream, nullptr);
    // Stream and owner are locals, so the receiver has to let go of both before they are
    // destroyed. The checks below confirm it: no reader registered, and no reference left on
    // stream or sink.
    m_receiver->SetOwner(nullptr);
    m_receiver->Init(nullptr);
    EXPECT_EQ(stream.m_reader, nullptr);
    EXPECT_EQ(stream.refs, 0);
    EXPECT_EQ(owner.m_sink.refs, 0) << "the body output was not given back";
    return owner.events;
  }

  KVET::CComPtr<IHttpReceiver> m_receiver;
};

TEST_F(HttpReceiverTest, EveryStreamGivesItsEventsWhateverTheSplit) {
  // The fixed seed repeats the same pieces in every run, so a failing split can be reproduced.
  std::mt19937 random(29);
  for (const SStreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c, 1 << 30, [&] { return c.bytes.size(); }), c.events) << "whole";
    // Also a single Feed, but the stream's chunk argument is 1 here; 1 << 30 is larger than any
    // row and so cuts nothing.
    EXPECT_EQ(Run(c, 1, [&] { return c.bytes.size(); }), c.events) << "byte by byte";
    for (int round = 0; round < 5; ++round) {
      // Pieces this short can end inside a CRLF, a chunk size or a field name. The lower bound of
      // 1 keeps Run's loop moving.
      std::uniform_int_distribution<size_t> piece(1, 9);
      EXPECT_EQ(Run(c, 1 << 30, [&] { return piece(random); }), c.events) << "random split";
    }
  }
}

TEST_F(HttpReceiverTest, CloseDelimitedBodyEndsOnlyWithTheStream) {
  TMemoryByteStream stream;
  TRecordingOwner owner;
  m_receiver->Init(&stream);
  m_receiver->SetOwner(&owner);
  // With neither Content-Length nor chunked coding, only the end of the stream ends the body. The
  // bytes reach the sink as they arrive, but "P" has to wait for OnClosed.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\npart";
  stream.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  stream.Deliver();
  EXPECT_EQ(owner.events, "H200;");
  EXPECT_EQ(std::string(owner.m_sink.m_written.begin(), owner.m_sink.m_written.end()), "part");
  stream.m_reader->OnClosed(&stream, nullptr);
  EXPECT_EQ(owner.events, "H200;P(part);");
  stream.m_reader->OnClosed(&stream, nullptr);  // nothing more once idle
  EXPECT_EQ(owner.events, "H200;P(part);");
  m_receiver->Init(nullptr);
}

TEST_F(HttpReceiverTest, FailedReadIsAnErrorOnlyInsideABody) {
  TFailingStream stream;
  TRecordingOwner owner;
  m_receiver->Init(&stream);
  m_receiver->SetOwner(&owner);
  // Nine bytes are promised and three are sent, so the receiver is still inside the body when the
  // read fails.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc";
  stream.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  stream.Deliver();
  stream.fail = true;
  stream.m_reader->OnDataAvailable(&stream, nullptr);
  EXPECT_EQ(owner.events, "H200;E1;");

  // A second Init leaves the unfinished body behind but keeps the owner, which gets the next event
  // without another SetOwner. The same failed read now gives a bare "P();" with no head before it
  // and no error.
  m_receiver->Init(&stream);
  owner.events.clear();
  // Without this the "abc" of the first message would still be in the sink and the event would
  // read "P(abc);".
  owner.m_sink.m_written.clear();
  stream.m_reader->OnDataAvailable(&stream, nullptr);
  EXPECT_EQ(owner.events, "P();");
  m_receiver->Init(nullptr);
}

TEST_F(HttpReceiverTest, ActivityIsReportedOncePerDataEvent) {
  TMemoryByteStream stream;
  m_receiver->Init(&stream);
  EXPECT_EQ(m_receiver->WasActivity(), S_FALSE);
  // A blank line completes no message, yet it counts as activity.
  stream.Feed(reinterpret_cast<const uint8_t*>("\r\n"), 2);
  stream.Deliver();
  EXPECT_EQ(m_receiver->WasActivity(), S_OK);
  // Asking clears the mark, so the second call gives S_FALSE until more data arrives.
  EXPECT_EQ(m_receiver->WasActivity(), S_FALSE);
  m_receiver->Init(nullptr);
}

}  // namespace
