// The HTTP stream on a connected socket to a loopback peer: messages arriving back to
// back, the exact bytes of a response, a large message drained after the user let go,
// a peer that goes away mid-drain, and bad calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/http_stream.h"
#include "tests/core/http/http_test_util.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"

namespace {

using HttpTest::BufferBytes;
using HttpTest::BufferOf;
using HttpTest::NewHeader;
using HttpTest::Take;
using NetTest::TGate;
using NetTest::TLoopbackPeer;
using NetTest::TSocketRecorder;
using NetTest::TWatch;
using QuibTest::RunUntil;

using StreamPtr = KVET::CComPtr<IHttpStream>;

// Turns each message into one line of text, "<method> <path> <body> @<position>", and counts the
// closing notices, so tests can compare order, content and repetition directly.
class TStreamOwner : public IHttpStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpStreamOwner, static_cast<IHttpStreamOwner*>(this)})
 public:
  HRESULT OnMessageReceived(IHttpStream*, IHttpHeader* header, IBuffer* body) override {
    // Starts at -1, so a position that was never filled in cannot pass for 0. The expected "@0"
    // means the body buffer is handed over set to its start.
    int32_t position = -1;
    body->GetPosition(&position);
    char16_t* method = nullptr;
    char16_t* path = nullptr;
    header->GetMethod(&method);
    header->GetUrlPath(&path);
    std::u16string text = Take(method) + u" " + Take(path);
    messages.push_back(std::string(text.begin(), text.end()) + " " + BufferBytes(body) + " @" +
                       std::to_string(position));
    return S_OK;
  }
  HRESULT OnClosed(IHttpStream*, IUnknown* reserved) override {
    ++closed;
    reservedWasNull = reserved == nullptr;
    return S_OK;
  }

  std::vector<std::string> messages;
  int closed = 0;
  bool reservedWasNull = false;
};

// Builds the two halves separately: Connected gives a socket that is already established, and
// NewStream takes it over. The owner given to NewStream is a local of the test, so it must outlive
// the stream or be removed with SetOwner(nullptr).
class HttpStreamTest : public NetTest::TSocketFixture {
 protected:
  // A core socket connected to the peer, its events no one's yet.
  KVET::CComPtr<ISocket> Connected(int port) {
    KVET::CComPtr<ISocket> socket = NetTest::NewSocket();
    TSocketRecorder recorder;
    recorder.Attach(socket);
    EXPECT_EQ(socket->Connect(u"127.0.0.1", port, nullptr, 0), S_OK);
    EXPECT_TRUE(RunUntil([&] { return recorder.Saw("established"); }));
    // The recorder is a local and must leave the socket before it is destroyed; that also frees
    // the socket's events for the stream attached next.
    recorder.Detach(socket);
    return socket;
  }

  StreamPtr NewStream(ISocket* socket, TStreamOwner* owner) {
    StreamPtr stream;
    stream.Attach(ZoltTest::CreateCore<IHttpStream>(CLSID_HttpStream, IID_IHttpStream));
    EXPECT_TRUE(stream);
    EXPECT_EQ(stream->Init(socket), S_OK);
    stream->SetOwner(owner);
    return stream;
  }
};

TEST_F(HttpStreamTest, TwoRequestsInOneWriteArriveInOrderAndTheResponseGoesOutAsGiven) {
  // Sent in one write, so only the two Content-Length values show where one message ends: 0 bytes
  // after the first head, 3 after the second.
  const std::string requests =
      "GET /first HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  TWatch watch;
  std::string answer;
  TLoopbackPeer peer([&](TLoopbackPeer& p, int descriptor) {
    p.WriteAll(descriptor, requests.data(), requests.size());
    std::string got(expected.size(), '\0');
    bool whole = p.ReadExactly(descriptor, got.data(), got.size());
    // The handler changes answer under the watch, which wakes WaitFor below. "short" makes an
    // early end of the connection fail the comparison at once instead of leaving the test waiting.
    watch.Change([&] { answer = whole ? got : "short"; });
  });
  TStreamOwner owner;
  KVET::CComPtr<ISocket> socket = Connected(peer.Port());
  StreamPtr stream = NewStream(socket, &owner);
  ASSERT_TRUE(RunUntil([&] { return owner.messages.size() == 2; }));
  // The two spaces before "@0" surround an empty body.
  EXPECT_EQ(owner.messages[0], "GET /first  @0");
  EXPECT_EQ(owner.messages[1], "POST /second xyz @0");

  KVET::CComPtr<IHttpHeader> response = NewHeader();
  response->SetStatusCode(200);
  response->SetStatusText(u"OK");
  response->SetContentLength(3);
  EXPECT_EQ(stream->Send(response, BufferOf("abc")), S_OK);
  ASSERT_TRUE(watch.WaitFor([&] { return !answer.empty(); }));
  EXPECT_EQ(answer, expected);

  ASSERT_TRUE(RunUntil([&] { return owner.closed > 0; }));  // the peer closes after reading
  // Dispatches once more so that a second closing notice would be counted by the check below.
  QuibDispatchMessages(-1);
  EXPECT_EQ(owner.closed, 1);
  EXPECT_TRUE(owner.reservedWasNull);
  stream->SetOwner(nullptr);
}

// 8 MiB to a peer that reads nothing until the stream has been released: the stream
// stays alive until every byte has gone, then closes its socket (the peer sees the end).
TEST_F(HttpStreamTest, AReleasedStreamFinishesALargeMessageToASlowReader) {
  const size_t total = 8u * 1024 * 1024;
  std::string body(total, '\0');
  // The pattern i * 13 alone repeats every 256 bytes; i / 509 shifts it so that lost or swapped
  // blocks show. Byte 0 is 0, while byte 512 is (6656 + 1) & 0xFF = 1.
  for (size_t i = 0; i < total; ++i) body[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  TGate reading;
  TWatch watch;
  std::string received;
  bool ended = false;
  TLoopbackPeer peer(TLoopbackPeer::SlowReader(&reading, [&](const uint8_t* data, size_t n) {
    watch.Change([&] {
      received.append(reinterpret_cast<const char*>(data), n);
      // A call with no bytes is the peer's end of stream, which here shows that the stream has
      // closed its socket.
      if (n == 0) ended = true;
    });
  }));
  TStreamOwner owner;
  {
    KVET::CComPtr<ISocket> socket = Connected(peer.Port());
    StreamPtr stream = NewStream(socket, &owner);
    KVET::CComPtr<IHttpHeader> response = NewHeader();
    response->SetStatusCode(200);
    response->SetStatusText(u"OK");
    response->SetContentLength(static_cast<int32_t>(total));
    ASSERT_EQ(stream->Send(response, BufferOf(body)), S_OK);
    // With the owner removed here and the pointers gone at the end of the block, the test no
    // longer holds the stream. It has to keep itself alive until the message is out, and closed
    // must still be 0 at the end.
    stream->SetOwner(nullptr);
  }
  // Opened only after the release, so that the peer cannot drain the message while the test still
  // holds the stream.
  reading.Open();
  // The peer's end of stream posts nothing here: dispatch in short turns.
  auto peerDone = [&] {
    bool done = false;
    // Reads the flag inside Change, under the same guard the peer's handler uses to write it.
    watch.Change([&] { done = ended; });
    return done;
  };
  // The body only counts; the work is done by RunUntil in the condition. At 100 ms a turn, 200
  // turns bound the wait to about 20 seconds.
  for (int turn = 0; turn < 200 && !RunUntil(peerDone, 100);) ++turn;
  ASSERT_TRUE(peerDone());
  ASSERT_EQ(received.size(), head.size() + total);
  EXPECT_EQ(received.substr(0, head.size()), head);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of text.
  EXPECT_TRUE(received.compare(head.size(), total, body) == 0);
  EXPECT_EQ(owner.closed, 0);
}

// The peer resets the connection while a large message still waits: the owner hears of
// it once and the released stream goes (the fixture checks that nothing is left).
TEST_F(HttpStreamTest, APeerLeavingMidDrainEndsTheReleasedStreamWithOneClosedNotice) {
  TGate leave;
  TLoopbackPeer peer([&](TLoopbackPeer& p, int descriptor) {
    if (!leave.Wait(p.Stopping())) return;
    // Lingering switched on with a time of 0 makes the close of this socket a reset instead of an
    // orderly end, so the stream meets a broken connection with data still waiting.
    struct linger hard = {1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  TStreamOwner owner;
  {
    KVET::CComPtr<ISocket> socket = Connected(peer.Port());
    StreamPtr stream = NewStream(socket, &owner);
    KVET::CComPtr<IHttpHeader> request = NewHeader();
    request->SetMethod(u"PUT");
    request->SetUrl(u"http://127.0.0.1/big");
    // The peer reads nothing, and 8 MiB is far more than socket buffers usually take, so a large
    // part is still waiting when the block ends. The owner stays set this time and must hear of
    // the loss although the test has released the stream.
    ASSERT_EQ(stream->Send(request, BufferOf(std::string(8u * 1024 * 1024, 'q'))), S_OK);
  }
  leave.Open();
  ASSERT_TRUE(RunUntil([&] { return owner.closed > 0; }, 10000));
  QuibDispatchMessages(-1);
  EXPECT_EQ(owner.closed, 1);
}

TEST_F(HttpStreamTest, BadCallsAreRefusedWithoutWriting) {
  // Made by hand because NewStream would attach it at once, and the calls below need a stream
  // without a socket.
  StreamPtr stream;
  stream.Attach(ZoltTest::CreateCore<IHttpStream>(CLSID_HttpStream, IID_IHttpStream));
  ASSERT_TRUE(stream);
  KVET::CComPtr<IHttpHeader> request = NewHeader();
  request->SetMethod(u"GET");
  request->SetUrl(u"http://127.0.0.1/x");
  EXPECT_EQ(stream->Init(nullptr), E_POINTER);
  EXPECT_EQ(stream->Send(request, nullptr), E_FAIL) << "not attached";

  TWatch watch;
  std::string got;
  bool ended = false;
  TLoopbackPeer peer([&](TLoopbackPeer& p, int descriptor) {
    char block[256];
    for (;;) {
      ssize_t n = p.ReadSome(descriptor, block, sizeof block);
      watch.Change([&] {
        if (n > 0) got.append(block, static_cast<size_t>(n));
        else ended = true;
      });
      if (n <= 0) return;
    }
  });
  KVET::CComPtr<ISocket> socket = Connected(peer.Port());
  // The refused Init and Send above must leave the stream usable: the same object is attached here
  // for the remaining calls.
  ASSERT_EQ(stream->Init(socket), S_OK);
  KVET::CComPtr<IHttpHeader> broken = NewHeader();  // neither method nor status
  // Without a method or a status there is no first line to write, so the body must not go out
  // either.
  EXPECT_EQ(stream->Send(broken, BufferOf("body")), E_FAIL);
  KVET::CComPtr<IHttpHeader> injected = NewHeader();
  injected->SetStatusCode(200);
  // Written as it stands, the line break in the value would start a second field, "Set-Cookie: b".
  // The whole message is refused instead.
  injected->SetField(u"X-Note", u"a\r\nSet-Cookie: b", false);
  EXPECT_EQ(stream->Send(injected, nullptr), E_FAIL);
  // Closing ends the peer's reading loop. Only after that end is an empty result final, since
  // bytes could otherwise still be on their way.
  socket->Close();
  stream.Release();
  ASSERT_TRUE(watch.WaitFor([&] { return ended; }));
  EXPECT_EQ(got, "");
}

}  // namespace
