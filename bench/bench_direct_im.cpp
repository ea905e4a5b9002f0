// Direct IM between two users of the tests' message switch, both running the core's
// direct-IM agent over loopback TCP: small messages sent one after the other (each
// waited for on the receiving side), and a 64 MiB binary part written and read through
// the sessions' own streams; beside a raw loopback TCP copy of the same 64 MiB (two
// threads, 32 KiB writes and reads).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench/bench_dispatch.h"
#include "bench/bench_loopback.h"
#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/peer_direct_im.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_object.h"
#include "tests/support/switch_pair.h"

namespace {

using KVET::CComPtr;
using ZoltBench::ListenOnLoopback;
using ZoltBench::RunUntil;
using ZoltBench::TRuntime;
using ZoltTest::ListenOn;
using ZoltTest::TSwitchPair;

// 67,108,864 bytes, which is 1024 full blocks of the size below.
constexpr int64_t kPartBytes = 64 << 20;
constexpr int32_t kBlock = 64 << 10;

// Counts messages and reads whatever binary part arrives, to its end.
class TReceiver : public IDirectImSessionListener, public IInputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_IDirectImSessionListener, static_cast<IDirectImSessionListener*>(this)},
      {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)})
  HRESULT OnStateChange(IDirectImSession*, RendezvousState state, IError*) override {
    // TPair waits for this flag on both sides before it reports a usable connection.
    if (state == 500) connected = true;
    if (state == 0) ended = true;
    return S_OK;
  }
  HRESULT OnMessageReceived(IDirectImSession*, IIm*, int64_t, IInputStream* stream) override {
    // The small-message benchmark watches this count to learn that its message has arrived.
    ++messages;
    // A stream comes only with a binary part. Becoming its owner is what routes OnDataAvailable
    // and OnClosed to this object.
    if (stream) stream->SetOwner(this, nullptr);
    return S_OK;
  }
  HRESULT OnInputStateChange(IDirectImSession*, InputState) override { return S_OK; }
  HRESULT OnSessionFlagsChange(IDirectImSession*, uint32_t, uint32_t) override { return S_OK; }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    // Reads until a read fails or brings nothing, so one notification drains all that is ready.
    // The data itself is dropped; only its length is added up.
    int32_t n = 0;
    while (SUCCEEDED(stream->Read(kBlock, m_block.data(), &n)) && n > 0) bytes += n;
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override {
    // Counted on close, not on the last byte, so a waiting benchmark sees the part as done only
    // when its stream has ended.
    ++parts;
    return S_OK;
  }
  bool connected = false;
  bool ended = false;
  int64_t messages = 0;
  int64_t parts = 0;
  int64_t bytes = 0;

 private:
  // One block is overwritten by every read. The longer form is needed because a member initializer
  // cannot use plain parentheses, and braces would make a one-element vector.
  std::vector<uint8_t> m_block = std::vector<uint8_t>(kBlock);
};

// Writes a part of a given length into the stream a send handed out.
class TSender : public ZoltTest::TStackUnknown<IOutputStreamOwner, &IID_IOutputStreamOwner> {
 public:
  void Start(IOutputStream* stream, int64_t length) {
    // The stream and the remaining length are stored before SetOwner, so a callback finds them in
    // place. The first Write is made directly; OnReadyForData continues whenever the stream stops
    // accepting data.
    m_stream = stream;
    m_left = length;
    stream->SetOwner(this, nullptr);
    Write();
  }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    Write();
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream* stream, IUnknown*) override {
    // Gives up ownership before dropping the reference. Releasing the pointer also clears it,
    // which keeps a later Write from touching the stream.
    stream->SetOwner(nullptr, nullptr);
    m_stream.Release();
    return S_OK;
  }

 private:
  void Write() {
    while (m_stream && m_left > 0) {
      int32_t n = 0;
      // The minimum is taken in 64 bits because the remaining length is 64-bit; the result is at
      // most 65,536 and fits the narrower type.
      const int32_t size = static_cast<int32_t>(std::min<int64_t>(m_left, kBlock));
      // A failed or empty write is not reported: the loop just stops with m_left unchanged, and
      // the next OnReadyForData tries again.
      if (FAILED(m_stream->Write(size, m_block.data(), &n)) || n <= 0) return;
      // Only what the stream accepted is subtracted, so a short write is made up by later ones.
      m_left -= n;
    }
  }
  CComPtr<IOutputStream> m_stream;
  int64_t m_left = 0;
  std::vector<uint8_t> m_block = [] {
    std::vector<uint8_t> block(kBlock, 'x');
    const char marker[] = "<BINARY>";  // a part opens with the marker
    // Copies 8 characters and leaves out the terminator of the array. The same block is sent again
    // and again, so the first write puts the marker at the head of the part.
    std::copy(marker, marker + 8, block.begin());
    return block;
  }();
};

// Alice and Bob connected through their agents, each side heard by a TReceiver.
class TPair {
 public:
  TPair() {
    users.UseLoopbackAddresses();
    users.alice->GetAgent(RVID_DirectIm, IID_IDirectImAgent,
                          reinterpret_cast<void**>(&m_aliceAgent));
    users.bob->GetAgent(RVID_DirectIm, IID_IDirectImAgent, reinterpret_cast<void**>(&m_bobAgent));
    // A reference, so the wait below sees proposals that are recorded after this line.
    const auto& proposals = users.proposals.received;
    // Each step runs only if the one before it worked; any failure leaves ok false, and Run then
    // skips the benchmark.
    if (m_aliceAgent && m_bobAgent &&
        SUCCEEDED(m_aliceAgent->StartSession(u"Bob", 0, &alice, 0, 0))) {
      ListenOn(alice, Face(aliceSide), true);
      if (RunUntil([&] { return !proposals.empty(); }) &&
          SUCCEEDED(m_bobAgent->ReceiveProposal(proposals[0], &bob))) {
        // Bob's listener is attached before Accept so that his change to connected cannot be
        // missed.
        ListenOn(bob, Face(bobSide), true);
        bob->Accept();
        ok = RunUntil([&] { return aliceSide.connected && bobSide.connected; });
      }
    }
    users.StopRecording();
  }
  ~TPair() {
    // Sessions are closed first, then the agents released, and then the remaining messages are
    // delivered while the users and both receivers still exist, since members are destroyed only
    // after this body.
    End(alice, aliceSide);
    End(bob, bobSide);
    m_aliceAgent.Release();
    m_bobAgent.Release();
    users.hub.Flush();
    QuibDispatchMessages(-1);
  }

  // A TReceiver inherits IUnknown twice, through two interfaces; this picks the listener side
  // explicitly.
  static IDirectImSessionListener* Face(TReceiver& listener) { return &listener; }
  static void End(CComPtr<IDirectImSession>& session, TReceiver& listener) {
    // A setup that failed early leaves the session null, so there is nothing to close.
    if (!session) return;
    // Detached before Close, so the receiver is no longer listening while the session shuts down.
    ListenOn(session, Face(listener), false);
    session->Close();
    session.Release();
  }

  // Declared first and so destroyed last, after the sessions, receivers and agents that work on
  // top of it.
  TSwitchPair users;
  CComPtr<IDirectImSession> alice;
  CComPtr<IDirectImSession> bob;
  TReceiver aliceSide;
  TReceiver bobSide;
  bool ok = false;

 private:
  CComPtr<IDirectImAgent> m_aliceAgent;
  CComPtr<IDirectImAgent> m_bobAgent;
};

// Runs body(pair) on a connected pair under a runtime of its own; skips the benchmark
// when either is missing.
template <class F>
void Run(benchmark::State& state, F&& body) {
  // Declared before the pair, so the runtime outlives it, including the message dispatch in the
  // pair's destructor.
  TRuntime runtime;
  if (!runtime.StartedFor(state)) return;
  TPair pair;
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  body(pair);
}

void BM_DirectImSmallMessages(benchmark::State& state) {
  Run(state, [&](TPair& pair) {
    for (auto _ : state) {
      // Taken before sending, so the wait ends only on a new arrival. At most one message is under
      // way, and a pass measures a one-way delivery.
      const int64_t before = pair.bobSide.messages;
      CComPtr<IOutputStream> none;
      if (FAILED(pair.alice->SendMessage(u"<HTML>hello there</HTML>", u"en", 0, 0, &none)) ||
          !RunUntil([&] { return pair.bobSide.messages > before; })) {
        state.SkipWithError("a message was lost");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  });
}
// Wall time is used because part of each pass may be spent waiting, which CPU time would not show.
BENCHMARK(BM_DirectImSmallMessages)->UseRealTime();

void BM_DirectImBinaryPart(benchmark::State& state) {
  Run(state, [&](TPair& pair) {
    // Lives across the passes, since it owns the stream while a part is being written; Start sets
    // it up afresh for each part.
    TSender sender;
    for (auto _ : state) {
      const int64_t parts = pair.bobSide.parts;
      CComPtr<IOutputStream> out;
      if (FAILED(pair.alice->SendMessage(u"part", u"en", 0, kPartBytes, &out))) {
        state.SkipWithError("send failed");
        break;
      }
      // Writes as much as the stream takes at once; the rest goes out from callbacks while
      // RunUntil is waiting.
      sender.Start(out, kPartBytes);
      if (!RunUntil([&] { return pair.bobSide.parts > parts; }, 120)) {
        state.SkipWithError("the part did not arrive");
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * kPartBytes);
  });
}
BENCHMARK(BM_DirectImBinaryPart)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same bytes through a plain loopback TCP connection.
void BM_DirectImBinaryPart_Baseline_TcpCopy(benchmark::State& state) {
  sockaddr_in address;
  const int server = ListenOnLoopback(1, &address);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake for a listening socket, so connect can return before accept
  // is called and one thread can do both.
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
    close(client);
    close(server);
    return;
  }
  const int accepted = accept(server, nullptr, nullptr);
  std::vector<uint8_t> out(32 << 10, 'x'), in(32 << 10);
  for (auto _ : state) {
    // Sending needs its own thread: 64 MiB is far more than socket buffers normally hold, so a
    // single thread would block in send with nobody reading.
    std::thread writer([&] {
      int64_t left = kPartBytes;
      while (left > 0) {
        // send may take fewer bytes than offered, hence the running remainder. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(client, out.data(), std::min<int64_t>(left, out.size()), MSG_NOSIGNAL);
        if (n <= 0) return;
        left -= n;
      }
    });
    int64_t got = 0;
    while (got < kPartBytes) {
      const ssize_t n = recv(accepted, in.data(), in.size(), 0);
      // Zero means the peer closed and a negative value is an error; either one ends the read loop
      // early.
      if (n <= 0) break;
      got += n;
    }
    // Required in every pass: the thread uses locals by reference, and destroying a std::thread
    // that is still joinable terminates the program. Starting and joining it are part of the
    // measured time.
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
  close(accepted);
  close(client);
  close(server);
}
BENCHMARK(BM_DirectImBinaryPart_Baseline_TcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
