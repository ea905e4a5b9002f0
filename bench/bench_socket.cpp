// Loopback throughput (100 MB one way) and 64-byte ping-pong latency through ISocket,
// each beside the same transfer over plain blocking sockets, with 0 and with 1000 idle
// sockets open (UDP sockets registered with the socket thread and never used). The
// ping-pong has a second baseline: one relay thread between the blocking socket and the
// reader, as the socket thread stands between ISocket and its owner; the floor of that
// design.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_stream.h"
#include "runtime/message_queue.h"
#include "tests/support/loopback_peer.h"

namespace {

using NetTest::TLoopbackPeer;

// The product is 104,857,600, which fits an int before it widens to int64_t, and it is an exact
// 1,600 chunks of kChunk.
constexpr int64_t kThroughputBytes = 100 * 1024 * 1024;
constexpr int kRoundTrips = 2000;
constexpr int32_t kPing = 64;
// Upper bound of one write as well as the size of the driver's block: a larger write would read
// past the end of that vector.
constexpr int32_t kChunk = 64 * 1024;

using ZoltBench::TRuntime;

// UDP sockets that stay registered and idle for the benchmark's run.
class TIdleSockets {
 public:
  // A failed creation ends the loop, and the run goes on with the sockets made so far.
  explicit TIdleSockets(int count) {
    for (int i = 0; i < count; ++i) {
      IDatagramSocket* udp = nullptr;
      if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                          reinterpret_cast<void**>(&udp))))
        break;
      udp->Create(0, u"127.0.0.1", false);
      m_sockets.push_back(udp);
    }
    QuibDispatchMessages(-1);
  }
  // The vector holds raw pointers that each own the reference from creation. The benchmarks
  // declare this object after the runtime, so these releases happen while the runtime is still up.
  ~TIdleSockets() {
    for (IDatagramSocket* udp : m_sockets) {
      udp->Close();
      udp->Release();
    }
  }

 private:
  std::vector<IDatagramSocket*> m_sockets;
};

// Reads and drops everything; counts the bytes.
TLoopbackPeer::THandler Sink(std::atomic<int64_t>* received) {
  // Only the pointer is captured, so the counter has to outlive the peer; both throughput
  // benchmarks declare it before the peer for that reason.
  return [received](TLoopbackPeer& peer, int descriptor) {
    // Static keeps the megabyte off the stack. The content is never looked at, so it does not
    // matter what overwrites it.
    static uint8_t block[1 << 20];
    for (;;) {
      ssize_t n = peer.ReadSome(descriptor, block, sizeof block);
      if (n <= 0) return;
      *received += n;
    }
  };
}

// Owner of a stream socket driving one benchmark run; posts the quit message when the
// run is done so that QuibMessageLoop returns.
class TDriver : public ISocketOwner, public IInputStreamOwner, public IOutputStreamOwner {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The driver lives on the benchmark's stack, so the counts are constants and a Release never
  // deletes it. RunThroughSocket takes it off the socket and both streams before a finished run
  // returns.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  HRESULT OnConnectionEstablished(ISocket*) override { return S_OK; }
  // A close before the run is complete counts as failure; after Finish has run, this call changes
  // nothing.
  HRESULT OnConnectionClosed(ISocket*, SocketStatus) override { return Finish(false); }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return S_OK; }

  // In throughput mode this writes until everything is accepted or the stream takes nothing, and a
  // later call resumes at sent. In ping-pong mode only the first call matters: it sends the
  // opening ping, and each reply triggers the next one.
  HRESULT OnReadyForData(IOutputStream* output, IUnknown*) override {
    if (pingPong) {
      if (!started) {
        started = true;
        SendPing(output);
      }
      return S_OK;
    }
    while (sent < total) {
      // The minimum is taken in 64 bits and is at most kChunk, so the narrowing loses nothing; the
      // last write shrinks to what is left.
      int32_t want = static_cast<int32_t>(std::min<int64_t>(kChunk, total - sent));
      int32_t taken = 0;
      if (FAILED(output->Write(want, block.data(), &taken))) return Finish(false);
      if (taken == 0) return S_OK;
      sent += taken;
    }
    // Success here means that the stream accepted all the bytes, not that the peer has them, so
    // BM_SocketThroughput still waits on its received counter.
    return Finish(true);
  }
  // Collects one 64-byte reply, which may come in pieces. With 40 bytes first, pending becomes 40
  // and the next call asks for 24; at 64 it goes back to 0 and the round counts.
  HRESULT OnDataAvailable(IInputStream* input, IUnknown*) override {
    uint8_t reply[kPing];
    int32_t got = 0;
    // Asking only for the missing bytes keeps the read inside reply and never runs into a
    // following reply.
    if (FAILED(input->Read(kPing - pending, reply, &got))) return Finish(false);
    pending += got;
    if (pending < kPing) return S_OK;
    pending = 0;
    // The last reply sends no further ping, so a full run sends 2,000: one from OnReadyForData and
    // 1,999 from here.
    if (++rounds == kRoundTrips) return Finish(true);
    KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(static_cast<IUnknown*>(socket));
    SendPing(output);
    return S_OK;
  }

  void SendPing(IOutputStream* output) {
    int32_t taken = 0;
    output->Write(kPing, block.data(), &taken);
  }
  // The first outcome wins. Without the done flag a later close could overturn the result or post
  // a second quit message, which could end the next run's loop early.
  HRESULT Finish(bool success) {
    if (done) return S_OK;
    done = true;
    ok = success;
    QuibPostQuitMessage(nullptr, 0);
    return S_OK;
  }

  // Not owned: RunThroughSocket holds the reference for as long as the loop runs.
  ISocket* socket = nullptr;
  bool pingPong = false;
  bool started = false;
  int64_t total = 0;
  int64_t sent = 0;
  int32_t pending = 0;
  int rounds = 0;
  bool done = false;
  bool ok = false;
  std::vector<uint8_t> block = std::vector<uint8_t>(kChunk, 0x5A);
};

// One run through ISocket: connects to port, attaches the driver, runs the loop.
bool RunThroughSocket(int port, TDriver* driver) {
  KVET::CComPtr<ISocket> socket;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket,
                                      reinterpret_cast<void**>(&socket))))
    return false;
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(static_cast<IUnknown*>(socket.Get()));
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(static_cast<IUnknown*>(socket.Get()));
  driver->socket = socket;
  // The owners are set before Connect so that no callback of the new connection is missed.
  socket->SetOwner(driver);
  input->SetOwner(driver, nullptr);
  output->SetOwner(driver, nullptr);
  if (FAILED(socket->Connect(u"127.0.0.1", port, nullptr, 0))) return false;
  // Turns off the delaying of small segments, which would otherwise distort the time of a 64-byte
  // ping; the throughput run keeps the default.
  if (driver->pingPong) socket->SetNoDelay(true);
  QuibMessageLoop();
  // Detaching the driver before Close keeps the closing from calling back into an object that the
  // caller is about to destroy.
  socket->SetOwner(nullptr);
  input->SetOwner(nullptr, nullptr);
  output->SetOwner(nullptr, nullptr);
  socket->Close();
  return driver->ok;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int BlockingConnect(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = NetTest::LoopbackAddress(port);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

void BM_SocketThroughput(benchmark::State& state) {
  TRuntime runtime;
  TIdleSockets idle(static_cast<int>(state.range(0)));
  std::atomic<int64_t> received{0};
  TLoopbackPeer sink(Sink(&received));
  for (auto _ : state) {
    // Resetting is sound because a completed iteration waits until the sink has counted the full
    // amount, so no earlier bytes are still to come.
    received = 0;
    TDriver driver;
    driver.total = kThroughputBytes;
    if (!runtime.ok || !RunThroughSocket(sink.Port(), &driver)) {
      state.SkipWithError("transfer failed");
      break;
    }
    while (received < kThroughputBytes) std::this_thread::yield();
  }
  state.SetBytesProcessed(state.iterations() * kThroughputBytes);
}

void BM_SocketThroughput_Baseline_FloorBlocking(benchmark::State& state) {
  std::atomic<int64_t> received{0};
  TLoopbackPeer sink(Sink(&received));
  std::vector<uint8_t> block(kChunk, 0x5A);
  for (auto _ : state) {
    received = 0;
    int descriptor = BlockingConnect(sink.Port());
    int64_t sent = 0;
    while (descriptor >= 0 && sent < kThroughputBytes) {
      // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = send(descriptor, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      // A send may take less than a whole block, so the total can pass 100 MB on the last one. The
      // wait below therefore compares with sent and not with the constant.
      sent += n;
    }
    close(descriptor);
    while (received < sent) std::this_thread::yield();
  }
  state.SetBytesProcessed(state.iterations() * kThroughputBytes);
}

void BM_SocketPingPong(benchmark::State& state) {
  TRuntime runtime;
  TIdleSockets idle(static_cast<int>(state.range(0)));
  TLoopbackPeer echo(TLoopbackPeer::Echo());
  for (auto _ : state) {
    TDriver driver;
    driver.pingPong = true;
    if (!runtime.ok || !RunThroughSocket(echo.Port(), &driver)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_SocketPingPong_Baseline_FloorBlocking(benchmark::State& state) {
  TLoopbackPeer echo(TLoopbackPeer::Echo());
  uint8_t ping[kPing] = {};
  for (auto _ : state) {
    int descriptor = BlockingConnect(echo.Port());
    int one = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < kRoundTrips && descriptor >= 0; ++i) {
      send(descriptor, ping, sizeof ping, MSG_NOSIGNAL);
      // TCP keeps no message boundaries, so one 64-byte echo may need several recv calls.
      size_t got = 0;
      while (got < sizeof ping) {
        ssize_t n = recv(descriptor, ping + got, sizeof ping - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    close(descriptor);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// Receives on its own thread whatever arrives on a connected socket and hands the bytes
// to the reader through a mutex and a condition variable; ends when the socket is shut
// down.
class TRelayThread {
 public:
  explicit TRelayThread(int descriptor) : m_thread([this, descriptor] { Run(descriptor); }) {}
  // The join returns only after Run has seen the end of the stream, so the socket must be shut
  // down before this object is destroyed, or the destructor blocks.
  ~TRelayThread() { m_thread.join(); }
  TRelayThread(const TRelayThread&) = delete;
  TRelayThread& operator=(const TRelayThread&) = delete;

  // Takes `size` bytes into `out`, waiting up to two seconds; false when they did not come.
  bool Take(uint8_t* out, size_t size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The size is tested again because the wait also ends when the stream does. Bytes that came
    // before the end are still handed out if there are enough of them.
    if (!m_arrived.wait_for(lock, std::chrono::seconds(2), [&] { return m_bytes.size() >= size || m_ended; }) ||
        m_bytes.size() < size)
      return false;
    std::copy(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(size), out);
    // Surplus bytes stay at the front for the next call.
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
  }

 private:
  void Run(int descriptor) {
    uint8_t block[4096];
    for (;;) {
      // The mutex is taken only after recv returns; holding it while blocked here would keep Take
      // from ever getting at the bytes.
      const ssize_t n = recv(descriptor, block, sizeof block, 0);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (n <= 0) {
        // End of stream and error are treated alike, and the notification spares the reader the
        // rest of its two seconds.
        m_ended = true;
        m_arrived.notify_one();
        return;
      }
      m_bytes.insert(m_bytes.end(), block, block + n);
      m_arrived.notify_one();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<uint8_t> m_bytes;
  bool m_ended = false;
  // Declared last so that the mutex, the condition variable, the bytes and the flag exist before
  // the thread starts to use them.
  std::thread m_thread;
};

void BM_SocketPingPong_Baseline_RelayThread(benchmark::State& state) {
  TLoopbackPeer echo(TLoopbackPeer::Echo());
  uint8_t ping[kPing] = {};
  for (auto _ : state) {
    const int descriptor = BlockingConnect(echo.Port());
    if (descriptor < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    int one = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = true;
    {
      TRelayThread relay(descriptor);
      for (int i = 0; i < kRoundTrips && ok; ++i)
        ok = send(descriptor, ping, sizeof ping, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping) &&
             relay.Take(ping, sizeof ping);
      shutdown(descriptor, SHUT_RDWR);  // ends the relay's recv
    }
    // The order is shutdown, join at the end of the inner scope, then close. Closing earlier would
    // let the descriptor number be reused while the relay still reads from it.
    close(descriptor);
    if (!ok) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// Real time is used because much of the work happens on other threads, which the CPU time of the
// benchmark's thread would not show.
BENCHMARK(BM_SocketThroughput)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SocketThroughput_Baseline_FloorBlocking)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Each iteration is a connection with 2,000 round trips, so five iterations time 10,000 of them,
// connecting included.
BENCHMARK(BM_SocketPingPong)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SocketPingPong_Baseline_FloorBlocking)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SocketPingPong_Baseline_RelayThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
