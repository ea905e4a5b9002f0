// A host's whole road through the client library's exported API (start, a session,
// client information, identity, the challenge authorizer, the preference hook, sign-on
// to 500 against the scripted PELAN servers, sign-off, release, stop), run once per
// allocation with that one allocation refused (the counting allocator is the runtime's
// allocator from a first DwemInitialize on; QelInitialize nests in it). Every run must
// end online and sign off cleanly, or end at 0 with one error that is not a wrong
// password, within the virtual-time limit; the sink hears one outcome; once released
// nothing is alive (DllCanUnloadNow 0), no block is left and no file was written outside
// the home folder.
//
// Each run has a home folder of its own (no caches of earlier runs) and a child process of
// its own, which exits normally so the leak sanitizer checks it: runs that follow a
// refused one in one process are not independent (the library keeps process-wide
// state). ZOLT_ALLOC_PART=k/n runs only the Ns with N mod n = k (CTest runs
// the parts side by side); ZOLT_ALLOC_STRIDE=s runs every s-th N of those; without them
// every N runs. ZOLT_ALLOC_FAIL_AT=N runs the one N in this process (ZOLT_ALLOC_TRACE=1
// prints the refused call's stack).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/component/core_module.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_prefs.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/component_doubles.h"

namespace {

using QuibTest::TAllocationCounter;

const char kAccount[] = "Sweep User";
const char16_t kAccount16[] = u"Sweep User";
const char kPassword[] = "sweep-password-7";
const char16_t kPassword16[] = u"sweep-password-7";
constexpr uint64_t kVirtualLimitMs = 300000;

// The host's event sink: the states event 100 reports, with their results.
class TStateSink : public ZoltTest::TStackUnknown<IDispatch, &IID_IDispatch, &DIID_DQelEvents> {
 public:
  struct SState {
    int32_t state;
    int32_t result;
  };
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const GUID&, uint32_t, uint16_t, DISPPARAMS* params, VARIANT*,
                 EXCEPINFO*, uint32_t*) override {
    if (id == QelEvent_OnStateChange && params && params->cArgs == 3)
      states.push_back({params->rgvarg[1].lVal, params->rgvarg[0].lVal});
    return S_OK;
  }
  bool Last(int32_t state) const { return !states.empty() && states.back().state == state; }
  int Count(int32_t state) const {
    return static_cast<int>(std::count_if(states.begin(), states.end(),
                                          [&](const SState& s) { return s.state == state; }));
  }
  std::string Text() const {
    std::string text;
    for (const SState& s : states) {
      char one[32];
      snprintf(one, sizeof one, " %d/%08X", static_cast<int>(s.state), static_cast<unsigned>(s.result));
      text += one;
    }
    return text;
  }

  std::vector<SState> states;
};

// What one run saw.
struct SRun {
  long allocations = 0;  // made by the whole run
  std::string failure;   // empty when the run ended soundly
};

HRESULT PutText(IQelClientInfo* info, const char* text) {
  VARIANT value;
  QelVarInit(&value);
  value.vt = VT_BSTR;
  HRESULT hr = QelStringAllocUtf8(text, &value.bstrVal);
  if (SUCCEEDED(hr)) hr = info->put_Property(QelClientInfoProp_Description, value);
  QelVarClear(&value);
  return hr;
}

HRESULT PutAuthorizer(IQelSession* session) {
  VARIANT value;
  QelVarInit(&value);
  value.vt = VT_BSTR;
  HRESULT hr = QelStringAllocUtf8("VonkAuthorizer", &value.bstrVal);
  if (SUCCEEDED(hr)) hr = session->put_Property(QelSessionProp_PrivateAuthorizer, value);
  QelVarClear(&value);
  return hr;
}

class TRoad {
 public:
  explicit TRoad(long failAt) : m_failAt(failAt) {}

  SRun Run() {
    QuibTest::TTempHome home;  // caches of earlier runs stay out of this one
    // Every file belongs under the home folder: the run works in an empty folder that
    // must stay empty (a path that lost its start to a refused allocation lands there).
    const std::filesystem::path work = home.Path() + "/work";
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
    RunRoad();
    std::filesystem::current_path(before);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
      Fail("written into the working folder: " + entry.path().lexically_relative(work).string());
    return m_run;
  }

 private:
  void RunRoad() {
    TAllocationCounter::Reset();
    Arm(0);
    const HRESULT started = DwemInitialize(&TAllocationCounter::Host());
    const long startup = TAllocationCounter::Allocations();
    TAllocationCounter::FailAfter(-1);
    if (started == S_OK) {
      RunStarted(startup);
      DwemUninitialize();
    } else if (m_failAt < 0 || SUCCEEDED(started)) {
      Fail("start-up answered " + std::to_string(started));
    }
    m_run.allocations += TAllocationCounter::Allocations();
    if (TAllocationCounter::Live() != 0)
      Fail(std::to_string(TAllocationCounter::Live()) + " blocks left");
  }

  void Arm(long made) {
    if (m_failAt >= made) TAllocationCounter::FailOnceAfter(m_failAt - made);
  }
  void Fail(const std::string& what) {
    if (m_run.failure.empty()) m_run.failure = what;
  }

  // The test's helpers are made with nothing refused; the host's road runs armed.
  void RunStarted(long startup) {
    const long made = TAllocationCounter::Allocations();
    {
      auto timers = std::make_unique<ZoltTest::TManualTimers>();
      auto servers = std::make_unique<PelanTest::TPelanTestServers>();
      if (timers->Registered() != S_OK || !servers->Start(kAccount, kPassword)) {
        Fail("test helpers not made");
        return;
      }
      QelTest::TMemoryPrefsHook prefs(false);
      prefs.values[u"qelos.connect.host.address"] = u"127.0.0.1";
      const std::string port = std::to_string(servers->LoginPort());
      prefs.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
      m_timers = timers.get();
      const long helpers = TAllocationCounter::Allocations() - made;
      Arm(startup + helpers);
      Road(&prefs);
      TAllocationCounter::FailAfter(-1);
      QuibDispatchMessages(-1);
      const std::string server = servers->m_login.FailureText() + servers->m_main.FailureText();
      if (!server.empty()) Fail("server: " + server);
      servers.reset();
      m_timers = nullptr;
      timers.reset();
      m_run.allocations -= helpers;
    }
    QuibDispatchMessages(-1);
    if (DllCanUnloadNow() != S_OK) Fail("core objects left alive");
  }

  void Road(QelTest::TMemoryPrefsHook* prefs) {
    if (FAILED(QelInitialize())) return;  // refused: the host heard it
    IQelSession* session = nullptr;
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&session)) == S_OK) {
      if (session->put_PrefsHook(prefs) == S_OK && SetUp(session)) Signed(session);
      session->put_PrefsHook(nullptr);
      session->Release();
    } else if (session) {
      Fail("a refused session was handed out");
    }
    QelDispatchMessages(0);
    QelUninitialize();
    if (prefs->refs != 0) Fail("the preference hook is still held");
  }

  bool SetUp(IQelSession* session) {
    IQelClientInfo* info = nullptr;
    if (session->get_ClientInfo(&info) != S_OK) return false;
    const bool described = SUCCEEDED(PutText(info, "Sweep Host"));
    info->Release();
    return described && session->put_Identity(kAccount16) == S_OK && PutAuthorizer(session) == S_OK;
  }

  // With the sink advised: the sign-on and sign-off, and what the sink heard.
  void Signed(IQelSession* session) {
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    uint32_t cookie = 0;
    if (session->QueryInterface(IID_IConnectionPointContainer,
                                reinterpret_cast<void**>(&container)) == S_OK &&
        container->FindConnectionPoint(DIID_DQelEvents, &point) == S_OK &&
        point->Advise(&m_sink, &cookie) == S_OK) {
      SignOnAndOff(session);
      point->Unadvise(cookie);
    }
    if (point) point->Release();
    if (container) container->Release();
  }

  void SignOnAndOff(IQelSession* session) {
    const HRESULT signedOn = session->SignOn(kPassword16);
    if (signedOn != S_OK) {
      m_refused = " (sign-on answered " + std::to_string(signedOn) + ")";
      QelDispatchMessages(0);
      QelSessionState state = QelSessionState_Offline;
      session->get_State(&state);
      if (state != QelSessionState_Offline) Fail("a refused sign-on left the session running");
      // A host that heard the start hears the end.
      if (m_sink.Count(QelSessionState_Authorizing) > 0 &&
          Drive([] { return false; }, "refused sign-on"))
        Ended();
      return;
    }
    if (!Drive([&] { return m_sink.Last(QelSessionState_Online); }, "sign-on")) return;
    if (m_sink.Last(QelSessionState_Offline)) {
      Ended();
      return;
    }
    HRESULT off = session->SignOff();
    if (off != S_OK) off = session->SignOff();  // one retry
    if (off != S_OK) {
      QelDispatchMessages(0);
      if (m_sink.Last(QelSessionState_Offline)) return Ended();  // it ended by itself
      Fail("sign-off answered " + std::to_string(off));
      return;
    }
    if (!Drive([] { return false; }, "sign-off")) return;
    QelDispatchMessages(0);
    if (m_sink.Count(QelSessionState_Offline) != 1 || m_sink.Count(QelSessionState_Online) != 1)
      Fail("heard:" + m_sink.Text());
  }

  // The run ended at 0 before online: once, with an error that says what happened.
  void Ended() {
    QelDispatchMessages(0);
    if (m_sink.Count(QelSessionState_Offline) != 1 || !m_sink.Last(QelSessionState_Offline)) {
      Fail("offline heard:" + m_sink.Text() + m_refused);
    } else if (m_sink.states.back().result == 0) {
      Fail("ended at 0 without an error:" + m_sink.Text());
    } else if (m_sink.states.back().result == static_cast<int32_t>(QEL_E_INCORRECT_PASSWORD)) {
      Fail("a refused allocation reached the host as a wrong password");
    }
  }

  // Runs the loop until done() holds or the sink heard 0, moving virtual time on while
  // the library waits; false (and a failure) when the limit passes first.
  template <typename Done>
  bool Drive(Done done, const char* step) {
    const uint64_t start = m_timers->Elapsed();
    auto finished = [&] { return done() || m_sink.Last(QelSessionState_Offline); };
    while (!finished()) {
      if (m_timers->Elapsed() - start > kVirtualLimitMs) {
        Fail(std::string("hangs at ") + step + ", heard" + m_sink.Text());
        return false;
      }
      if (!QuibTest::RunUntil(finished, 100)) m_timers->Advance(5000);
    }
    return true;
  }

  const long m_failAt;
  SRun m_run;
  TStateSink m_sink;
  std::string m_refused;  // what a refused sign-on answered
  ZoltTest::TManualTimers* m_timers = nullptr;
};

QuibTest::SSweepChild RunChild(long n) {
  return QuibTest::RunSweepChild([&] { return TRoad(n).Run(); });
}

class ClientAllocationSweep : public ::testing::Test {
 protected:
  QuibTest::TTempHome m_home;  // the external message pipe lives under HOME
};

TEST_F(ClientAllocationSweep, EveryRefusedAllocationEndsTheRoad) {
  const long chosen = QuibTest::ChosenN();
  if (chosen >= -1) {
    const SRun run = TRoad(chosen).Run();
    EXPECT_EQ(run.failure, "") << "N=" << chosen << " of " << run.allocations;
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  long part = 0, parts = 1;
  QuibTest::SweepPart(&part, &parts);
  const long stride = std::max(1L, QuibTest::EnvNumber("ZOLT_ALLOC_STRIDE", 1));
  const QuibTest::SSweepChild clean = RunChild(-1);
  ASSERT_EQ(clean.failure, "");
  ASSERT_TRUE(clean.exited) << "the clean run leaks";
  ASSERT_GT(clean.allocations, 100);
  // Somewhat past the count: it varies a little with how the bytes arrive.
  const long last = clean.allocations + clean.allocations / 10;
  long runs = 0, failed = 0, hangs = 0, leaks = 0;
  for (long n = part; n <= last; n += parts * stride) {
    ++runs;
    const QuibTest::SSweepChild run = RunChild(n);
    if (!run.exited) {
      ++leaks;
      ADD_FAILURE() << "N=" << n << " did not exit normally (a leak report?)";
    }
    if (run.failure.empty()) continue;
    ++failed;
    hangs += run.failure.find("hangs") != std::string::npos;
    leaks += run.failure.find("left") != std::string::npos;
    ADD_FAILURE() << "N=" << n << ": " << run.failure;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::cout << "[ sweep    ] part " << part << "/" << parts << ", stride " << stride << ": "
            << runs << " runs over " << clean.allocations << " allocations: " << failed
            << " failed (" << hangs << " hangs, " << leaks << " leaks), " << took.count()
            << " ms\n";
}

}  // namespace
