// File transfer between two users of the tests' message switch on loopback, through
// the real agents and sessions (white-box core objects): MB/s of one file of 1 MiB or
// 64 MiB, PFT3 and PFT2 direct and PFT3 through the scripted relay. Beside them, the
// same file copied from disk to disk over loopback TCP (two threads, 32 KiB writes and
// reads, the connection made inside the timer), straight and through the same relay.
// Every iteration removes its target with the timer paused, ours and the baselines
// alike. The PFT3 resume check's CRC over a file beside zlib's crc32 reading the same
// file in the same blocks.
//
// With ZOLT_BENCH_QUICK set (CI) the large file is 8 MiB. The files live in a folder of
// their own, removed when the process ends.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dispatch.h"
#include "bench/bench_loopback.h"
#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/filexfer/pft3_engine.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_xfer.h"
#include "tests/support/component_doubles.h"
#include "tests/support/relay_server.h"
#include "tests/support/switch_pair.h"

namespace {

using KVET::CComPtr;
using ZoltBench::ListenOnLoopback;
using ZoltBench::RunUntil;
using ZoltBench::TRuntime;
using ZoltTest::ListenOn;
using ZoltTest::TSwitchPair;

constexpr int64_t kSmall = 0;  // the size argument: 0 for 1 MiB, 1 for the large file
size_t FileBytes(int64_t size) {
  if (size == kSmall) return 1u << 20;
  return (getenv("ZOLT_BENCH_QUICK") ? 8u : 64u) << 20;
}

// A folder of its own holding one file of random bytes per size, made on first use and
// removed with everything in it when the process ends.
class TFiles {
 public:
  ~TFiles() {
    for (const std::string& file : m_made) unlink(file.c_str());
    if (!m_dir.empty()) rmdir(m_dir.c_str());
  }
  const std::string& Source(int64_t size) {
    std::string& path = m_sources[size == kSmall ? 0 : 1];
    if (path.empty()) path = Make("source" + std::to_string(size) + ".bin", FileBytes(size));
    return path;
  }
  // A target path in the folder, removed at the end.
  std::string Target(const std::string& name) {
    const std::string path = Dir() + "/" + name;
    m_made.push_back(path);
    return path;
  }

 private:
  const std::string& Dir() {
    if (m_dir.empty()) {
      char pattern[] = "/tmp/benchxferXXXXXX";
      if (mkdtemp(pattern)) m_dir = pattern;
    }
    return m_dir;
  }
  std::string Make(const std::string& name, size_t bytes) {
    const std::string file = Target(name);
    std::mt19937 gen(1);
    std::vector<char> block(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < bytes; done += block.size()) {
      for (char& c : block) c = static_cast<char>(gen());
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
    return file;
  }
  std::string m_dir;
  std::string m_sources[2];
  std::vector<std::string> m_made;
};

TFiles& Files() {
  static TFiles files;
  return files;
}

class TEndWatcher
    : public ZoltTest::TStackUnknown<IFileXferSessionListener, &IID_IFileXferSessionListener> {
 public:
  HRESULT OnStateChange(IFileXferSession*, RendezvousState state, IError* error) override {
    if (state == 0) {
      ended = true;
      failed = error != nullptr;
    }
    return S_OK;
  }
  HRESULT OnFileCollision(IFileXferSession* s, const char16_t*, const char16_t*) override {
    return s->ResolveFileCollision(true, nullptr);
  }
  HRESULT OnFileProgress(IFileXferSession*, const char16_t*, const char16_t*,
                         const FileXferProgress*) override {
    return S_OK;
  }
  HRESULT OnFileComplete(IFileXferSession*, const char16_t*, const char16_t*,
                         FileXferResult) override {
    return S_OK;
  }
  HRESULT OnSessionComplete(IFileXferSession*, bool) override { return S_OK; }
  bool ended = false;
  bool failed = false;
};

// One transfer; false when it did not end cleanly.
bool TransferOnce(ZoltTest::TTolvSwitch& hub, IFileXferAgent* alice, IFileXferAgent* bob,
                  PeerTest::TListenerRecorder& bobListener, bool pft2,
                  const std::u16string& source, const std::u16string& target) {
  TEndWatcher sent, received;
  CComPtr<IFileXferSession> sender, receiver;
  if (FAILED(alice->SendFile(u"Bob", source.c_str(), u"", u"en", 0, 0, &sender, 0))) return false;
  ListenOn(sender, &sent, true);
  bool ok = RunUntil([&] { return !bobListener.received.empty(); }, 60);
  if (ok && !pft2) {
    ok = SUCCEEDED(bob->ReceiveProposal(bobListener.received[0], &receiver));
  } else if (ok) {
    CComPtr<IFileXferSessionInternal> session;
    CComPtr<IRendezvousSession> rendezvous;
    CComPtr<IFileXferAgentInternal> agent;
    CComPtr<IBuffer> data;
    bob->QueryInterface(IID_IFileXferAgentInternal, reinterpret_cast<void**>(&agent));
    ok = SUCCEEDED(ZOLT::TFileXferSession::Create(&session)) &&
         SUCCEEDED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                            reinterpret_cast<void**>(&rendezvous))) &&
         SUCCEEDED(rendezvous->Init(bobListener.received[0], u""));
    if (ok) {
      rendezvous->SetConfiguration(0, u"127.0.0.1", u"127.0.0.1", 0, u"", 0, u"Bob", nullptr);
      rendezvous->SetSupportedVersions(1, 1);
      bobListener.received[0]->GetServiceData(&data);
      ok = SUCCEEDED(session->InitRecv(agent, rendezvous, data));
      receiver = session.Get();
    }
  }
  if (ok) {
    ListenOn(receiver, &received, true);
    ok = SUCCEEDED(receiver->AcceptSend(target.c_str()));
  }
  ok = ok && RunUntil([&] { return sent.ended && received.ended; }, 60) && !sent.failed &&
       !received.failed;
  for (const auto& pair : {std::make_pair(sender.Get(), &sent), std::make_pair(receiver.Get(), &received)}) {
    if (!pair.first) continue;
    ListenOn(pair.first, pair.second, false);
    pair.first->Close();
  }
  bobListener.Clear();
  hub.Flush();
  return ok;
}

// road: 0 PFT3 direct, 1 PFT2 direct, 2 PFT3 relayed.
void BM_FileXfer(benchmark::State& state) {
  const std::string& file = Files().Source(state.range(1));
  TRuntime runtime;
  if (!runtime.StartedFor(state)) return;
  {
    PeerTest::TRelayServer relay;
    TSwitchPair users;
    users.UseLoopbackAddresses();
    CComPtr<IFileXferAgent> alice, bob;
    users.alice->GetAgent(RVID_FileXfer, IID_IFileXferAgent, reinterpret_cast<void**>(&alice));
    users.bob->GetAgent(RVID_FileXfer, IID_IFileXferAgent, reinterpret_cast<void**>(&bob));
    if (state.range(0) == 2) {
      for (IFileXferAgent* agent : {alice.Get(), bob.Get()}) {
        agent->SetRendezvousMode(RendezvousMode_Relayed);
        agent->SetKuvHostAndPort(u"127.0.0.1", relay.Port());
      }
    }
    const std::u16string source(QUIB::TBstr(file.c_str(), u"utf-8").GetString());
    const std::string targetText = Files().Target("copy.bin");
    const std::u16string target(QUIB::TBstr(targetText.c_str(), u"utf-8").GetString());
    for (auto _ : state) {
      state.PauseTiming();
      unlink(targetText.c_str());
      state.ResumeTiming();
      if (!TransferOnce(users.hub, alice, bob, users.proposals, state.range(0) == 1, source,
                        target)) {
        state.SkipWithError("the transfer failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes(state.range(1))));
    unlink(targetText.c_str());
    users.StopRecording();
    alice.Release();
    bob.Release();
  }
}
BENCHMARK(BM_FileXfer)
    ->ArgsProduct({{0, 1, 2}, {kSmall, 1}})
    ->ArgNames({"road", "large"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Sends the file on a connected socket, 32 KiB at a time, and closes it.
void SendFileOn(int socket, const std::string& file) {
  FILE* in = fopen(file.c_str(), "rb");
  std::vector<char> block(32768);
  size_t n = 0;
  while (in && (n = fread(block.data(), 1, block.size(), in)) > 0) {
    for (size_t at = 0; at < n;) {
      const ssize_t w = send(socket, block.data() + at, n - at, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
  }
  if (in) fclose(in);
  close(socket);
}

// Writes what a socket carries to a fresh file until the peer closes; closes it.
void ReceiveFileFrom(int socket, const std::string& target) {
  FILE* out = fopen(target.c_str(), "wb");
  std::vector<char> block(32768);
  ssize_t r = 0;
  while ((r = recv(socket, block.data(), block.size(), 0)) > 0)
    fwrite(block.data(), 1, static_cast<size_t>(r), out);
  fclose(out);
  close(socket);
}

int ConnectTo(const sockaddr_in& address) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return client;
}

// Runs one copy per iteration, its target removed before with the timer paused.
void CopyFile(benchmark::State& state, const std::string& target,
              const std::function<void()>& copyOnce) {
  const int64_t size = state.range(1);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
    copyOnce();
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes(size)));
}

// The baseline of the direct roads: the file over a fresh loopback TCP connection.
void BM_FileXfer_Baseline_TcpCopy(benchmark::State& state) {
  const std::string target = Files().Target("tcp.bin");
  const std::string& file = Files().Source(state.range(1));
  CopyFile(state, target, [&] {
    sockaddr_in address;
    const int server = ListenOnLoopback(1, &address);
    std::thread writer([&] { SendFileOn(ConnectTo(address), file); });
    ReceiveFileFrom(accept(server, nullptr, nullptr), target);
    writer.join();
    close(server);
  });
}
BENCHMARK(BM_FileXfer_Baseline_TcpCopy)
    ->ArgsProduct({{0, 1}, {kSmall, 1}})
    ->ArgNames({"road", "large"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A request to the scripted relay: listen (command 2) or connect (4) for a cookie.
std::vector<uint8_t> RelayRequest(uint16_t command) {
  std::vector<uint8_t> body = {0x04, 0x4A, 0, static_cast<uint8_t>(command), 0, 0, 0, 0, 0, 1};
  body.push_back(1);
  body.push_back('b');
  if (command == 4) body.insert(body.end(), {0x11, 0x5B});
  body.insert(body.end(), 8, 0x42);                     // the cookie
  body.insert(body.end(), {0, 1, 0, 16});               // TLV 1: the service
  body.insert(body.end(), 16, 0x24);
  std::vector<uint8_t> out = {static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads whole replies of the given sizes from a relay leg.
void ReadReplies(int leg, std::initializer_list<size_t> replies) {
  for (size_t bytes : replies) {
    std::vector<uint8_t> reply(bytes);
    for (size_t at = 0; at < bytes;) {
      const ssize_t n = recv(leg, reply.data() + at, bytes - at, 0);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
}

// Sends a relay request on a fresh connection and reads the replies of the given sizes.
int RelayLeg(const sockaddr_in& relay, uint16_t command, std::initializer_list<size_t> replies) {
  const int leg = ConnectTo(relay);
  const std::vector<uint8_t> request = RelayRequest(command);
  send(leg, request.data(), request.size(), MSG_NOSIGNAL);
  ReadReplies(leg, replies);
  return leg;
}

// The baseline of the relayed road: the file through the same scripted relay, both legs
// set up inside the timer (listen and acknowledge, connect and ready to both).
void BM_FileXfer_Baseline_RelayCopy(benchmark::State& state) {
  PeerTest::TRelayServer relay;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(relay.Port()));
  const std::string target = Files().Target("tcp.bin");
  const std::string& file = Files().Source(state.range(1));
  constexpr size_t kAcknowledge = 18, kReady = 12;
  CopyFile(state, target, [&] {
    const int listener = RelayLeg(address, 2, {kAcknowledge});
    std::thread writer([&] { SendFileOn(RelayLeg(address, 4, {kReady}), file); });
    ReadReplies(listener, {kReady});
    ReceiveFileFrom(listener, target);
    writer.join();
  });
}
BENCHMARK(BM_FileXfer_Baseline_RelayCopy)
    ->ArgsProduct({{2}, {kSmall, 1}})
    ->ArgNames({"road", "large"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The resume check's CRC over the whole file (the digest job's reading), beside zlib's
// crc32 reading the same file in 32 KiB blocks.
void BM_ResumeCrc(benchmark::State& state) {
  const std::string& file = Files().Source(1);
  TRuntime runtime;
  const QUIB::TBstr path(file.c_str(), u"utf-8");
  for (auto _ : state) {
    uint32_t crc = 0;
    ZOLT::TPft3Engine::CrcOf(path, FileBytes(1), &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes(1)));
}
BENCHMARK(BM_ResumeCrc)->Unit(benchmark::kMillisecond);

void BM_ResumeCrc_Baseline_ZlibOverTheFile(benchmark::State& state) {
  const std::string& file = Files().Source(1);
  std::vector<unsigned char> block(32768);
  for (auto _ : state) {
    FILE* in = fopen(file.c_str(), "rb");
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n = 0;
    while (in && (n = fread(block.data(), 1, block.size(), in)) > 0)
      crc = crc32(crc, block.data(), static_cast<uInt>(n));
    if (in) fclose(in);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes(1)));
}
BENCHMARK(BM_ResumeCrc_Baseline_ZlibOverTheFile)->Unit(benchmark::kMillisecond);

}  // namespace
