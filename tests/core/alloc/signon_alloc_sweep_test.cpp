// The sign-on, reconnect and sign-off of a session against the loopback PELAN servers,
// run once per allocation with that one allocation refused (the counting allocator is
// the runtime's allocator from DwemInitialize on). Every run must end online or at 0
// with an error within the virtual-time limit, tell listeners one outcome, and leave no
// core object and no block behind once released (and nothing for the leak sanitizer).
// ZOLT_ALLOC_FAIL_AT=N runs the one N in this process (ZOLT_ALLOC_TRACE=1 prints the
// refused call's stack); otherwise every N runs, spread over a few child processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/class_ids.h"
#include "tests/core/session/session_recorder.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"

namespace {

using PelanTest::TPelanGenericService;
using PelanTest::TPelanLoginService;
using PelanTest::TPelanServer;
using QuibTest::TAllocationCounter;
using SessionTest::TSessionRecorder;

const char kAccount[] = "Test User";
const char16_t kAccount16[] = u"Test User";
const char kPassword[] = "Secret-Pw42";
const char16_t kPassword16[] = u"Secret-Pw42";
const PelanTest::Bytes kCookie = {9, 8, 7, 6, 5};
constexpr uint32_t kFlags = 0x4 | SessionFlags_AutoReconnect;
constexpr uint64_t kVirtualLimitMs = 300000;

// What one run saw: the refused allocation's place and how the run ended.
struct SRun {
  long startupAllocations = 0;  // made by DwemInitialize
  long allocations = 0;         // made by the whole run
  std::string failure;          // empty when the run ended soundly
};

class TScenario {
 public:
  // failAt: the allocation (0-based, from DwemInitialize on) refused; -1 none.
  explicit TScenario(long failAt) : m_failAt(failAt) {}

  SRun Run() {
    {
      TAllocationCounter::Reset();
      Arm(0);
      const HRESULT started = DwemInitialize(&TAllocationCounter::Host());
      m_run.startupAllocations = TAllocationCounter::Allocations();
      TAllocationCounter::FailAfter(-1);
      if (started == S_OK) {
        RunStarted();
        DwemUninitialize();
      } else if (m_failAt < 0 || SUCCEEDED(started)) {
        Fail("start-up answered " + std::to_string(started));
      }
      m_run.allocations += TAllocationCounter::Allocations();
      if (TAllocationCounter::Live() != 0) {
        Fail(std::to_string(TAllocationCounter::Live()) + " blocks left");
      }
    }
    return m_run;
  }

 private:
  // Arms the refusal for the allocations from now on; made counts those already made.
  void Arm(long made) {
    if (m_failAt >= made) TAllocationCounter::FailOnceAfter(m_failAt - made);
  }
  void Fail(const std::string& what) {
    if (m_run.failure.empty()) m_run.failure = what;
  }

  // The test's own helpers are made with nothing refused; the scenario runs armed.
  void RunStarted() {
    const long made = TAllocationCounter::Allocations();
    {
      auto timers = std::make_unique<ZoltTest::TManualTimers>();
      TPelanServer loginServer;
      TPelanServer mainServer;
      if (timers->Registered() != S_OK || !loginServer.Start() || !mainServer.Start()) {
        Fail("test helpers not made");
        return;
      }
      TPelanLoginService login(loginServer);
      login.SetAccount(kAccount, kPassword);
      login.SetProductText(ZOLT::kVonkProductText);
      login.SetTicket("127.0.0.1", mainServer.Port(), kCookie);
      loginServer.SetDefaultScript(TPelanLoginService::LoginScript());
      TPelanGenericService host(mainServer);
      host.SetCookie(kCookie);
      mainServer.SetDefaultScript(host.SignOnScript());
      m_timers = timers.get();
      m_mainServer = &mainServer;
      const long helpers = TAllocationCounter::Allocations() - made;
      Arm(m_run.startupAllocations + helpers);
      Scenario(loginServer.Port());
      TAllocationCounter::FailAfter(-1);
      QuibDispatchMessages(-1);
      if (loginServer.FailureText() != "" || mainServer.FailureText() != "") {
        Fail("server: " + loginServer.FailureText() + mainServer.FailureText());
      }
      loginServer.Stop();
      mainServer.Stop();
      m_run.allocations -= helpers;
    }
    QuibDispatchMessages(-1);
    if (DllCanUnloadNow() != S_OK) Fail("core objects left alive");
  }

  void Scenario(uint16_t loginPort) {
    KVET::CComPtr<ISession> session;
    if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                        reinterpret_cast<void**>(&session)))) {
      return;  // refused at once: the caller heard it
    }
    m_session = session;
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(session);
    if (listenable && session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0) == S_OK &&
        session->SetConfiguration(u"127.0.0.1", loginPort, nullptr, kFlags) == S_OK &&
        listenable->RegisterListener(GUID_NULL, &m_recorder) == S_OK) {
      SignOnReconnectSignOff();
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
    }
    m_session = nullptr;
  }

  void SignOnReconnectSignOff() {
    if (m_session->SignOn(kAccount16, kPassword16) != S_OK) {
      // Refused: at 0, and listeners that heard the start hear the end.
      QuibDispatchMessages(-1);
      if (State() != ConnectionState_Offline) Fail("refused sign-on left the session running");
      if (m_recorder.Count("connecting") > 0) Ended();
      return;
    }
    if (!Drive([&] { return Online(1); }, "sign-on") || Ended()) return;
    if (!m_mainServer->Post(0, [](PelanTest::TPelanConnection& c) { c.Reset(); })) {
      Fail("no reset posted");
      return;
    }
    if (!Drive([&] { return Online(2); }, "reconnect") || Ended()) return;
    HRESULT signedOff = m_session->SignOff(SignOffFlags_None);
    if (signedOff != S_OK) signedOff = m_session->SignOff(SignOffFlags_None);  // one retry
    if (signedOff != S_OK) {
      Fail("sign-off answered " + std::to_string(signedOff));
      return;
    }
    if (!Drive([&] { return State() == ConnectionState_Offline && Heard(ConnectionState_Offline); },
               "sign-off")) {
      return;
    }
    QuibDispatchMessages(-1);
    if (m_recorder.Count("offline") != 1) Fail("offline heard " + Times("offline"));
  }

  // The run has ended at 0 (with an error, heard once) while waiting for a step.
  bool Ended() {
    if (State() != ConnectionState_Offline) return false;
    QuibDispatchMessages(-1);
    if (m_recorder.Count("offline") != 1) Fail("offline heard " + Times("offline"));
    if (m_recorder.states.empty() || m_recorder.states.back().state != ConnectionState_Offline) {
      Fail("state 0 not heard");
    } else if (m_recorder.states.back().category == 0) {
      Fail("ended at 0 without an error");
    }
    return true;
  }

  // Runs the loop until done() holds or the session is at 0, moving virtual time on while
  // the client waits; false (and a failure) when the limit passes first.
  template <typename Done>
  bool Drive(Done done, const char* step) {
    const uint64_t start = m_timers->Elapsed();
    auto finished = [&] { return done() || State() == ConnectionState_Offline; };
    while (!finished()) {
      if (m_timers->Elapsed() - start > kVirtualLimitMs) {
        Fail(std::string("hangs at ") + step + ", state " + std::to_string(State()) +
             " heard " + ::testing::PrintToString(m_recorder.events));
        return false;
      }
      auto waiting = [&] { return State() == ConnectionState_ReconnectPending; };
      if (waiting()) {
        m_timers->Advance(100);
      } else if (!QuibTest::RunUntil([&] { return finished() || waiting(); }, 100)) {
        m_timers->Advance(5000);
      }
    }
    return true;
  }

  ConnectionState State() {
    ConnectionState state = ConnectionState_Offline;
    m_session->GetState(&state);
    return state;
  }
  bool Heard(ConnectionState state) { return m_recorder.Heard(state); }
  bool Online(size_t times) {
    size_t n = 0;
    for (const auto& s : m_recorder.states) n += s.state == ConnectionState_Online;
    return State() == ConnectionState_Online && n >= times;
  }
  std::string Times(const char* event) { return std::to_string(m_recorder.Count(event)); }

  const long m_failAt;
  SRun m_run;
  TSessionRecorder m_recorder;
  ISession* m_session = nullptr;
  ZoltTest::TManualTimers* m_timers = nullptr;
  TPelanServer* m_mainServer = nullptr;
};

// The runs are spread over child processes, each taking every kShards-th N: a run mostly
// waits for loopback round trips, so the children overlap well even on two cores.
constexpr int kShards = 4;

// In a child: a clean run for the count, then N = shard, shard + kShards, ... somewhat past
// it (the count varies a little with how the bytes arrive). Writes one line per failed
// N and a last line "= runs allocations".
void RunShard(int shard, int fd) {
  QuibTest::TTempHome home;  // each child its own external message pipe
  const SRun clean = TScenario(-1).Run();
  std::ostringstream out;
  if (!clean.failure.empty()) out << "clean run: " << clean.failure << "\n";
  const long last = clean.allocations + clean.allocations / 10;
  long runs = 0;
  for (long n = shard; n <= last; n += kShards) {
    ++runs;
    const SRun run = TScenario(n).Run();
    if (!run.failure.empty()) {
      out << "N=" << n << " (start-up " << run.startupAllocations << "): " << run.failure << "\n";
    }
  }
  out << "= " << runs << " " << clean.allocations << "\n";
  QuibTest::WriteAll(fd, out.str());
}

class SignOnAllocationSweep : public ::testing::Test {
 protected:
  QuibTest::TTempHome m_home;  // the external message pipe lives under HOME
};

TEST_F(SignOnAllocationSweep, EveryRefusedAllocationEndsTheRun) {
  const long chosen = QuibTest::ChosenN();
  if (chosen >= -1) {
    const SRun run = TScenario(chosen).Run();
    EXPECT_EQ(run.failure, "") << "N=" << chosen << " of " << run.allocations;
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  int fds[kShards];
  pid_t children[kShards];
  for (int shard = 0; shard < kShards; ++shard) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    children[shard] = fork();
    ASSERT_GE(children[shard], 0);
    if (children[shard] == 0) {
      close(ends[0]);
      RunShard(shard, ends[1]);
      close(ends[1]);
      exit(0);  // the leak check of the sanitizer runs here
    }
    close(ends[1]);
    fds[shard] = ends[0];
  }
  long runs = 0, allocations = 0, failed = 0, hangs = 0, leaks = 0;
  for (int shard = 0; shard < kShards; ++shard) {
    std::istringstream lines(QuibTest::ReadAll(fds[shard]));
    close(fds[shard]);
    int status = 0;
    waitpid(children[shard], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "shard " << shard << " ended with status " << status << " (a leak report?)";
    bool summary = false;
    for (std::string line; std::getline(lines, line);) {
      long shardRuns = 0, count = 0;
      if (sscanf(line.c_str(), "= %ld %ld", &shardRuns, &count) == 2) {
        runs += shardRuns;
        allocations = std::max(allocations, count);
        summary = true;
        continue;
      }
      ++failed;
      hangs += line.find("hangs") != std::string::npos;
      leaks += line.find("left") != std::string::npos;
      ADD_FAILURE() << line;
    }
    EXPECT_TRUE(summary) << "shard " << shard << " did not finish";
  }
  EXPECT_GT(allocations, 100);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::cout << "[ sweep    ] " << runs << " runs over " << allocations << " allocations: "
            << failed << " failed (" << hangs << " hangs, " << leaks << " leaks), "
            << took.count() << " ms\n";
}

}  // namespace
