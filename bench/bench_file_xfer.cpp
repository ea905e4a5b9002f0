// File transfer between two users of the tests' message switch on loopback, through
// the real agents and sessions (white-box core objects): MB/s of one file, PFT3 and
// PFT2, direct and through the scripted relay; beside a plain loopback TCP copy of the
// same bytes (two threads, 32 KiB writes and reads). The PFT3 resume check's CRC over a
// file beside zlib's crc32 over the same bytes in memory.
//
// The file is 64 MiB; with ZOLT_BENCH_QUICK set (CI) it is 8 MiB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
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

size_t FileBytes() { return (getenv("ZOLT_BENCH_QUICK") ? 8u : 64u) << 20; }

// A file of random bytes in a fresh folder, made once per process.
const std::string& SourceFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/benchxferXXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/source.bin";
    std::mt19937 gen(1);
    std::vector<char> block(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < FileBytes(); done += block.size()) {
      for (char& c : block) c = static_cast<char>(gen());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return file;
  }();
  return path;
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
  const std::string& file = SourceFile();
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
    const std::string targetText = file + ".copy";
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
    unlink(targetText.c_str());
    users.StopRecording();
    alice.Release();
    bob.Release();
  }
}
BENCHMARK(BM_FileXfer)->Arg(0)->Arg(1)->Arg(2)->ArgName("road")->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same bytes through a loopback TCP connection, 32 KiB at a time,
// read from the file on one thread and written to a file on the other.
void BM_FileXfer_Baseline_TcpCopy(benchmark::State& state) {
  const std::string& file = SourceFile();
  const std::string target = file + ".tcp";
  for (auto _ : state) {
    sockaddr_in address;
    const int server = ListenOnLoopback(1, &address);
    std::thread writer([&] {
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      FILE* in = fopen(file.c_str(), "rb");
      std::vector<char> block(32768);
      size_t n = 0;
      while (in && (n = fread(block.data(), 1, block.size(), in)) > 0) {
        for (size_t at = 0; at < n;) {
          const ssize_t w = send(client, block.data() + at, n - at, MSG_NOSIGNAL);
          if (w <= 0) break;
          at += static_cast<size_t>(w);
        }
      }
      if (in) fclose(in);
      close(client);
    });
    const int accepted = accept(server, nullptr, nullptr);
    FILE* out = fopen(target.c_str(), "wb");
    std::vector<char> block(32768);
    ssize_t r = 0;
    while ((r = recv(accepted, block.data(), block.size(), 0)) > 0)
      fwrite(block.data(), 1, static_cast<size_t>(r), out);
    fclose(out);
    writer.join();
    close(accepted);
    close(server);
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}
BENCHMARK(BM_FileXfer_Baseline_TcpCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

// The resume check's CRC over the whole file (the digest job's reading), beside zlib
// over the bytes in memory.
void BM_ResumeCrc(benchmark::State& state) {
  const std::string& file = SourceFile();
  TRuntime runtime;
  const QUIB::TBstr path(file.c_str(), u"utf-8");
  for (auto _ : state) {
    uint32_t crc = 0;
    ZOLT::TPft3Engine::CrcOf(path, FileBytes(), &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}
BENCHMARK(BM_ResumeCrc)->Unit(benchmark::kMillisecond);

void BM_ResumeCrc_Baseline_Zlib(benchmark::State& state) {
  std::ifstream in(SourceFile(), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ResumeCrc_Baseline_Zlib)->Unit(benchmark::kMillisecond);

}  // namespace
