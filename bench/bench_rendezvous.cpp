// Rendezvous set-up from Start to both sides connected (state 500) between two users of
// the in-process message switch on loopback: direct, reverse (the proposer's port
// rewritten to a closed one) and relayed (the scripted relay server), each with the
// number of messages dispatched; beside one plain loopback TCP connect and accept.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_dispatch.h"
#include "bench/bench_loopback.h"
#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_session.h"
#include "tests/support/component_doubles.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/relay_server.h"
#include "tests/support/switch_pair.h"

namespace {

using KVET::CComPtr;
using ZoltBench::DispatchWaiting;
using ZoltBench::ListenOnLoopback;
using ZoltBench::TRuntime;
using ZoltTest::TSwitchPair;

// Counts the session's state reports; 500 is what the benchmark waits for.
class TStateCounter
    : public ZoltTest::TStackUnknown<IRendezvousSessionOwner, &IID_IRendezvousSessionOwner> {
 public:
  HRESULT OnStateChange(IRendezvousSession*, RendezvousState state, IError*) override {
    // Both flags latch and are never reset, so each run needs fresh counters.
    if (state == 500) connected = true;
    if (state == 0) ended = true;
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState, IError*) override {
    return S_OK;
  }
  HRESULT OnDataProposal(IRendezvousSession*, IBuffer*) override { return S_OK; }
  bool connected = false;
  bool ended = false;
};

CComPtr<IRendezvousSession> NewSession(TStateCounter* owner, RendezvousMode mode,
                                       const char16_t* self, int32_t relayPort) {
  CComPtr<IRendezvousSession> session;
  DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                           reinterpret_cast<void**>(&session));
  if (!session) return session;
  session->SetOwner(owner);
  session->SetConfiguration(mode, u"127.0.0.1", u"127.0.0.1", 0, u"127.0.0.1", relayPort, self,
                            nullptr);
  return session;
}

// One set-up: 0 direct, 1 reverse, 2 relayed. Returns the messages dispatched, -1 on
// failure.
int RunOnce(ZoltTest::TTolvSwitch& hub, IRendezvousChannel* aliceChannel,
            PeerTest::TListenerRecorder& bobListener, int road, int32_t relayPort) {
  TStateCounter aliceOwner, bobOwner;
  CComPtr<IProposal> proposal;
  aliceChannel->CreateProposal(RVID_FileXfer, &proposal);
  // Only road 2 asks for Relayed. Roads 0 and 1 build the same Direct session and differ in the
  // address rewrite below.
  CComPtr<IRendezvousSession> alice =
      NewSession(&aliceOwner, road == 2 ? RendezvousMode_Relayed : RendezvousMode_Direct,
                 u"Alice", relayPort);
  if (!alice || !proposal || FAILED(alice->Init(proposal, u"Bob")) || FAILED(alice->Start(nullptr, 0)))
    return -1;
  // Set before the first dispatch below, so that the proposal reaches Bob with a port that refuses
  // connections and his direct attempt cannot succeed.
  if (road == 1)
    hub.rewriteAddress =
        std::make_pair(std::string("127.0.0.1"), static_cast<uint16_t>(NetTest::RefusedPort()));
  int rounds = 0;
  // One five-second limit covers both waits: if the proposal takes 2 seconds to arrive, 3 are left
  // for connecting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bobListener.received.empty() && std::chrono::steady_clock::now() < deadline)
    rounds += DispatchWaiting();
  // Reset ahead of the failure return, since the hub is shared and the next run would inherit the
  // rewrite.
  hub.rewriteAddress.reset();
  if (bobListener.received.empty()) return -1;
  // Bob is Direct on every road; his session is initialised from the proposal that arrived, not
  // from one he creates.
  CComPtr<IRendezvousSession> bob = NewSession(&bobOwner, RendezvousMode_Direct, u"Bob", relayPort);
  if (!bob || FAILED(bob->Init(bobListener.received[0], u"")) || FAILED(bob->Accept(nullptr)))
    return -1;
  // Leaves early when either side reports state 0, so a failed set-up does not use up the whole
  // time limit.
  while (!(aliceOwner.connected && bobOwner.connected) && !aliceOwner.ended && !bobOwner.ended &&
         std::chrono::steady_clock::now() < deadline)
    rounds += DispatchWaiting();

  const bool ok = aliceOwner.connected && bobOwner.connected;
  for (IRendezvousSession* s : {alice.Get(), bob.Get()}) {
    // The owner is cleared first, so that reports caused by Close do not reach counters on this
    // stack frame.
    s->SetOwner(nullptr);
    s->Close();
  }
  // A non-empty list is taken as the proposal's arrival and element 0 as the current one, so a
  // leftover would mislead the next run.
  bobListener.Clear();
  hub.Flush();
  return ok ? rounds : -1;
}

void BM_RendezvousSetUp(benchmark::State& state) {
  TRuntime runtime;
  if (!runtime.StartedFor(state)) return;
  {
    // The relay and the two users serve all passes, are made outside the timed loop, and are gone
    // before the runtime's destructor drains the queue and stops it.
    PeerTest::TRelayServer relay;
    TSwitchPair users;
    int64_t rounds = 0;
    for (auto _ : state) {
      const int n = RunOnce(users.hub, users.aliceChannel, users.proposals,
                            static_cast<int>(state.range(0)), relay.Port());
      if (n < 0) {
        state.SkipWithError("the rendezvous failed");
        break;
      }
      rounds += n;
    }
    // kAvgIterations divides the sum by the passes: 300 messages over 10 set-ups show as 30.
    state.counters["dispatches"] =
        benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_RendezvousSetUp)->Arg(0)->Arg(1)->Arg(2)->ArgName("road")->UseRealTime();

// The baseline: one loopback TCP connect and accept with plain sockets.
void BM_RendezvousSetUp_Baseline_FloorTcpConnect(benchmark::State& state) {
  sockaddr_in address;
  const int server = ListenOnLoopback(16, &address);
  for (auto _ : state) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listening socket's backlog, so connect
    // returns before accept is called and one thread can play both ends.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      close(client);
      break;
    }
    const int accepted = accept(server, nullptr, nullptr);
    close(accepted);
    close(client);
  }
  close(server);
}
BENCHMARK(BM_RendezvousSetUp_Baseline_FloorTcpConnect)->UseRealTime();

}  // namespace
