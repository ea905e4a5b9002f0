// GIRT stream throughput: data frames per second at 64 B, 1 KiB and 8 KiB payloads
// written through a stream over a loopback socket (spool, socket thread, message loop),
// beside a raw blocking socket writing the same frame bytes, with and without the
// stream's TCP_NODELAY. A sink thread reads and counts; each run ends when the sink has
// every byte. Like the raw socket's blocking send, the stream's sender waits when the
// socket is full: a frame the stream only queued makes it sleep on its message queue
// until the socket thread posts, then dispatch.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/bench_dispatch.h"
#include "bench/bench_loopback.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_girt.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"
#include "tests/support/wait_on_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t channel, uint16_t sequence, const Bytes& payload) {
  Bytes frame(6 + payload.size());
  frame[0] = 0x2A;
  frame[1] = channel;
  frame[2] = static_cast<uint8_t>(sequence >> 8);
  frame[3] = static_cast<uint8_t>(sequence);
  frame[4] = static_cast<uint8_t>(payload.size() >> 8);
  frame[5] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 6);
  return frame;
}

// Accepts one connection on 127.0.0.1, sends `greeting`, then counts what arrives.
class TSink {
 public:
  explicit TSink(Bytes greeting) : m_greeting(std::move(greeting)) {
    sockaddr_in address;
    m_listen = ZoltBench::ListenOnLoopback(1, &address);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~TSink() {
    shutdown(m_listen, SHUT_RDWR);  // wakes an accept that never got a connection
    m_thread.join();
    close(m_listen);
  }
  uint16_t Port() const { return m_port; }
  uint64_t Received() const { return m_received.load(std::memory_order_acquire); }

 private:
  void Run() {
    const int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    if (!m_greeting.empty() && send(fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      return;
    }
    uint8_t block[65536];
    for (;;) {
      const ssize_t got = recv(fd, block, sizeof block, 0);
      if (got <= 0) break;
      m_received.fetch_add(static_cast<uint64_t>(got), std::memory_order_release);
    }
    close(fd);
  }

  Bytes m_greeting;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<uint64_t> m_received{0};
  std::thread m_thread;
};

bool StartRuntime() {
  static const bool started = DwemInitialize(nullptr) == S_OK;
  return started;
}

class TQuietOwner : public ZoltTest::TStackNoInterface<IGirtStreamOwner> {
 public:
  HRESULT OnConnect(IGirtStream*, IBuffer*) override {
    signedOn = true;
    return S_OK;
  }
  HRESULT OnDisconnect(IGirtStream*, IBuffer*, IError*) override {
    ended = true;
    return S_OK;
  }
  HRESULT ProcessData(IGirtStream*, IBuffer*) override { return S_OK; }
  bool signedOn = false;
  bool ended = false;
};

// Sleeps until a message has been posted and dispatched (the socket ready for data).
bool WaitUntilWritable() {
  bool dispatched = false;
  return QuibTest::WaitOnQueue([&] { dispatched = ZoltBench::DispatchWaiting() > 0 || dispatched; },
                               [&] { return dispatched; }, 5000);
}

void BM_GirtStream(benchmark::State& state) {
  if (!StartRuntime()) return state.SkipWithError("runtime did not start");
  const size_t size = static_cast<size_t>(state.range(0));
  Bytes signOn = {0, 0, 0, 1, 0x80, 0x01, 0, 4, 0, 0, 0x20, 0};  // version 1, max 8192
  TSink sink(Frame(1, 0, signOn));
  TQuietOwner owner;
  KVET::CComPtr<IGirtStream> stream;
  KVET::CComPtr<IBuffer> payload;
  DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream, reinterpret_cast<void**>(&stream));
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&payload));
  if (!stream || !payload) return state.SkipWithError("no stream");
  Bytes data(size, 0x5A);
  payload->PutBlock(static_cast<int32_t>(size), data.data());
  stream->SetOwner(&owner);
  stream->Connect(u"127.0.0.1", sink.Port(), nullptr, nullptr, GirtConnectFlags_WaitForPeer, nullptr);
  while (!owner.signedOn && !owner.ended) QuibDispatchMessages(-1);
  const uint64_t frameBytes = size + 6;
  uint64_t sent = 6 + 4 + 8;  // our sign-on: version and TLV 0x8003
  for (auto _ : state) {
    const HRESULT hr = stream->SendData(payload);
    if (hr < 0 || (hr == S_FALSE && !WaitUntilWritable())) {
      state.SkipWithError(hr < 0 ? "send failed" : "the socket stayed full");
      break;
    }
    sent += frameBytes;
  }
  while (sink.Received() < sent && !owner.ended) QuibDispatchMessages(-1);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameBytes));
  stream->Disconnect(nullptr);
  stream->SetOwner(nullptr);
}

// The same frames over a raw blocking socket; with noDelay set as the stream sets it,
// so that each frame leaves as its own segment there too.
void RunRawSocket(benchmark::State& state, bool noDelay) {
  const size_t size = static_cast<size_t>(state.range(0));
  TSink sink({});
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(sink.Port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return state.SkipWithError("connect failed");
  }
  const Bytes frame = Frame(2, 1, Bytes(size, 0x5A));
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t at = 0;
    while (at < frame.size()) {
      const ssize_t put = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
      if (put <= 0) {
        close(fd);
        return state.SkipWithError("send failed");
      }
      at += static_cast<size_t>(put);
    }
    sent += frame.size();
  }
  while (sink.Received() < sent) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  close(fd);
}

void BM_GirtStream_Baseline_RawSocket(benchmark::State& state) { RunRawSocket(state, false); }
void BM_GirtStream_Baseline_RawSocketNoDelay(benchmark::State& state) { RunRawSocket(state, true); }

BENCHMARK(BM_GirtStream)->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(BM_GirtStream_Baseline_RawSocket)->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(BM_GirtStream_Baseline_RawSocketNoDelay)->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();

}  // namespace
