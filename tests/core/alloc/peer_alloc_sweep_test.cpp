// Two users' peer sessions on the in-process message switch over loopback, run once per
// allocation with that one allocation refused: Alice sends Bob a folder (two files and
// a subfolder with one more) and, in the other road, opens a direct-IM session with him
// and sends three messages. Every run must end (no session left open once virtual time
// passes every limit), leave no core object or block behind, and write no file outside
// Bob's download folder (the run works in an empty folder that must stay empty, and the
// offered names must not appear at the filesystem root); a transfer that ends cleanly on
// both sides has every file whole, and a message whose send answered 0 on a session that
// ended cleanly has arrived with its text.
//
// Each run has a child process of its own, which exits normally so that the leak
// sanitizer checks it. ZOLT_ALLOC_ROAD=xfer|dim picks the road (both without it);
// ZOLT_ALLOC_PART=k/n runs only the Ns with N mod n = k (CTest runs the parts side by
// side); ZOLT_ALLOC_STRIDE=s runs every s-th N of those. ZOLT_ALLOC_FAIL_AT=N runs the
// one N in this process (ZOLT_ALLOC_TRACE=1 prints the refused call's stack).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_buffer.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/bstr.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/fake_object.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/switch_pair.h"

namespace PeerSweep {

namespace fs = std::filesystem;
using KVET::CComPtr;
using QuibTest::TAllocationCounter;

// Past every limit a session has: the proposal's 300 s, the transfer's waits.
constexpr uint64_t kVirtualLimitMs = 400000;
// A run takes well under a second; one still running after this never returns.
constexpr unsigned kRealLimitSeconds = 30;

std::u16string U16(const std::string& text) {
  return std::u16string(QUIB::TBstr(text.c_str(), u"utf-8").GetString());
}

// Every listener call counts: the road's driver moves time on in small steps while
// something happens, in growing ones while nothing does.
long g_events = 0;

// What a session's listener heard: its end, and whether with an error.
struct SEnd {
  bool ended = false;
  bool failed = false;
  void Heard(RendezvousState state, IError* error) {
    ++g_events;
    if (state != 0) return;
    ended = true;
    failed = failed || error != nullptr;
  }
};

class TXferEvents : public IFileXferSessionListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IFileXferSessionListener, static_cast<IFileXferSessionListener*>(this)})
  HRESULT OnStateChange(IFileXferSession*, RendezvousState state, IError* error) override {
    end.Heard(state, error);
    return S_OK;
  }
  HRESULT OnFileCollision(IFileXferSession* session, const char16_t*, const char16_t*) override {
    session->ResolveFileCollision(true, nullptr);
    return S_OK;
  }
  HRESULT OnFileProgress(IFileXferSession*, const char16_t*, const char16_t*,
                         const FileXferProgress*) override {
    ++g_events;
    return S_OK;
  }
  HRESULT OnFileComplete(IFileXferSession*, const char16_t*, const char16_t*,
                         FileXferResult result) override {
    ++g_events;
    failedFiles += result != FileXferResult_Done;
    return S_OK;
  }
  HRESULT OnSessionComplete(IFileXferSession*, bool) override { return S_OK; }

 public:
  SEnd end;
  int failedFiles = 0;
};

class TDimEvents : public IDirectImSessionListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IDirectImSessionListener, static_cast<IDirectImSessionListener*>(this)})
  HRESULT OnStateChange(IDirectImSession*, RendezvousState state, IError* error) override {
    if (state == 500) connected = true;
    end.Heard(state, error);
    return S_OK;
  }
  HRESULT OnMessageReceived(IDirectImSession*, IIm* im, int64_t, IInputStream*) override {
    ++g_events;
    // The copy of the text is the listener's own allocation: when that one is refused,
    // the message still came, and is counted as come without its text.
    char16_t* text = nullptr;
    if (SUCCEEDED(im->GetText(&text)) && text) {
      texts.push_back(text);
    } else {
      ++unread;
    }
    QuibFreeString(text);
    return S_OK;
  }
  HRESULT OnInputStateChange(IDirectImSession*, InputState) override { return S_OK; }
  HRESULT OnSessionFlagsChange(IDirectImSession*, uint32_t, uint32_t) override { return S_OK; }

 public:
  SEnd end;
  bool connected = false;
  std::vector<std::u16string> texts;
  size_t unread = 0;  // messages that came but whose text the listener could not copy
};

// The folder Alice offers, by relative path and content, named after the process so
// that a run that writes them at the root is told apart from the runs beside it.
std::vector<std::pair<std::string, std::string>> Files() {
  const std::string id = std::to_string(getpid());
  return {{"a" + id + ".txt", "the first file"},
          {"b" + id + ".bin", std::string(70000, 'b')},
          {"sub" + id + "/c" + id + ".txt", "third"}};
}

class TRoad {
 public:
  TRoad(std::string road, long failAt) : m_road(std::move(road)), m_failAt(failAt) {}

  struct SRun {
    long allocations = 0;
    std::string failure;
  };

  SRun Run() {
    QuibTest::TTempHome home;
    m_home = home.Path();
    m_tree = "zsweep_tree_" + std::to_string(getpid());
    m_files = Files();
    const fs::path work = m_home + "/work";
    fs::create_directories(work);
    fs::create_directories(m_home + "/download");
    for (const auto& [name, content] : m_files) {
      const fs::path path = fs::path(m_home) / "source" / m_tree / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    // What a run that loses the download folder writes at the root: the offered names,
    // each judged by whether the run made or changed it, and removed when it made it.
    std::vector<fs::path> atRoot = {"/" + m_tree};
    for (const auto& file : m_files) {
      const fs::path name(file.first);
      atRoot.push_back("/" / *name.begin());
      if (name.has_parent_path()) atRoot.push_back("/" / name.filename());
    }
    std::map<fs::path, fs::file_time_type> stamps;
    std::error_code ignored;
    for (const fs::path& path : atRoot)
      if (fs::exists(path, ignored)) stamps[path] = fs::last_write_time(path, ignored);
    const fs::path before = fs::current_path();
    fs::current_path(work);
    RunRoad();
    fs::current_path(before);
    for (const auto& entry : fs::recursive_directory_iterator(work))
      Fail("written into the working folder: " + entry.path().lexically_relative(work).string());
    for (const fs::path& path : atRoot) {
      if (!fs::exists(path, ignored)) continue;
      const auto stamp = stamps.find(path);
      if (stamp != stamps.end() && fs::last_write_time(path, ignored) == stamp->second) continue;
      // Worse than what the run found inside, so it is what the run reports.
      m_run.failure = "written at the root: " + path.string() +
                      (m_run.failure.empty() ? "" : " (and " + m_run.failure + ")");
      if (stamp == stamps.end()) fs::remove_all(path, ignored);
    }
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
      QuibDispatchMessages(-1);
      if (DllCanUnloadNow() != S_OK) Fail("core objects left alive");
      DwemUninitialize();
    } else if (m_failAt < 0 || SUCCEEDED(started)) {
      Fail("start-up answered " + std::to_string(started));
    }
    m_run.allocations += TAllocationCounter::Allocations();
    if (TAllocationCounter::Live() != 0) Fail(std::to_string(TAllocationCounter::Live()) + " blocks left");
  }

  void Arm(long made) {
    if (m_failAt >= made) TAllocationCounter::FailOnceAfter(m_failAt - made);
  }
  void Fail(const std::string& what) {
    if (m_run.failure.empty()) m_run.failure = what;
  }

  // The switch and the clock are made with nothing refused; the road runs armed.
  void RunStarted(long startup) {
    // A refused start-up allocation may leave the runtime without the core's classes:
    // then no session can be made and the road has nothing to run.
    CComPtr<IBuffer> probe;
    if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&probe))))
      return;
    probe.Release();
    const long made = TAllocationCounter::Allocations();
    auto timers = std::make_unique<ZoltTest::TManualTimers>();
    auto users = std::make_unique<ZoltTest::TSwitchPair>();
    users->UseLoopbackAddresses();
    m_timers = timers.get();
    m_users = users.get();
    const long helpers = TAllocationCounter::Allocations() - made;
    Arm(startup + helpers);
    if (m_road == "xfer") {
      Transfer();
    } else {
      DirectIm();
    }
    TAllocationCounter::FailAfter(-1);
    QuibDispatchMessages(-1);
    users.reset();
    QuibDispatchMessages(-1);
    m_timers = nullptr;
    timers.reset();
    m_run.allocations -= helpers;
  }

  // Runs the loop until done() holds, moving virtual time on while nothing happens (a
  // pump tick at first, doubling while no listener hears anything); false (and a
  // failure) when the virtual limit passes first.
  bool Drive(const std::function<bool()>& done, const char* step,
             uint64_t limit = kVirtualLimitMs) {
    const uint64_t start = m_timers->Elapsed();
    uint32_t advance = 100;
    long events = g_events;
    while (!done()) {
      if (m_timers->Elapsed() - start > limit) {
        if (step) Fail(std::string("hangs at ") + step);
        return false;
      }
      if (QuibTest::RunUntil(done, 5)) break;
      advance = g_events != events ? 100 : std::min<uint32_t>(advance * 2, 20000);
      events = g_events;
      m_timers->Advance(advance);
    }
    return true;
  }

  template <class I>
  CComPtr<I> Agent(ZoltTest::TTolvEndpoint* user, const GUID& service, const IID& iid) {
    CComPtr<I> agent;
    user->GetAgent(service, iid, reinterpret_cast<void**>(&agent));
    return agent;
  }

  // Registers the listener; a host that cannot listen closes the session and lets it go.
  template <class S>
  static bool Listened(CComPtr<S>& session, IUnknown* listener) {
    CComPtr<IListenable> listenable;
    if (SUCCEEDED(session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable))) &&
        SUCCEEDED(listenable->RegisterListener(GUID_NULL, listener)))
      return true;
    session->Close();
    session.Release();
    return false;
  }

  // Bob's proposal, once it came (null when the road ends before).
  IProposal* BobsProposal(const SEnd& alice) {
    const auto& received = m_users->proposals.received;
    Drive([&] { return !received.empty() || alice.ended; }, "the proposal");
    return received.empty() ? nullptr : received.back().Get();
  }

  void Transfer() {
    auto alice = Agent<IFileXferAgent>(m_users->alice, RVID_FileXfer, IID_IFileXferAgent);
    auto bob = Agent<IFileXferAgent>(m_users->bob, RVID_FileXfer, IID_IFileXferAgent);
    if (!alice || !bob) return;
    const fs::path download = fs::path(m_home) / "download";
    if (bob->SetDownloadDirectory(U16(download.string()).c_str()) != S_OK) return;
    CComPtr<IFileXferSession> sender, receiver;
    TXferEvents sent, received;
    const std::u16string path = U16(m_home + "/source/" + m_tree);
    if (FAILED(alice->SendFile(u"Bob", path.c_str(), u"", u"en", 0, 0, &sender, 0)) || !sender)
      return;
    if (!Listened(sender, static_cast<IFileXferSessionListener*>(&sent))) return;
    if (IProposal* proposal = BobsProposal(sent.end)) {
      if (SUCCEEDED(bob->ReceiveProposal(proposal, &receiver)) && receiver &&
          Listened(receiver, static_cast<IFileXferSessionListener*>(&received)) &&
          receiver->AcceptSend(nullptr) != S_OK)
        receiver->Close();
    }
    const bool ended =
        Drive([&] { return sent.end.ended && (!receiver || received.end.ended); }, "the transfer");
    const bool clean = receiver && !sent.end.failed && !received.end.failed && !received.failedFiles;
    if (ended && clean) CheckFilesWhole(download / m_tree);
    if (ended && !clean && m_failAt < 0) Fail("the transfer failed with nothing refused");
    for (auto* s : {std::addressof(sender), std::addressof(receiver)}) {
      if (!*s) continue;
      ZoltTest::ListenOn(*s, static_cast<IFileXferSessionListener*>(s == std::addressof(sender) ? &sent : &received),
                         false);
      (*s)->Close();
      s->Release();
    }
  }

  void CheckFilesWhole(const fs::path& folder) {
    for (const auto& [name, content] : m_files) {
      std::ifstream in(folder / name, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && got.empty()) Fail("missing after a clean end: " + name);
      else if (got != content) Fail("not whole after a clean end: " + name);
    }
  }

  void DirectIm() {
    auto alice = Agent<IDirectImAgent>(m_users->alice, RVID_DirectIm, IID_IDirectImAgent);
    auto bob = Agent<IDirectImAgent>(m_users->bob, RVID_DirectIm, IID_IDirectImAgent);
    if (!alice || !bob) return;
    CComPtr<IDirectImSession> from, to;
    TDimEvents sent, received;
    if (FAILED(alice->StartSession(u"Bob", RendezvousSecurity_None, &from, 0, 0)) || !from) return;
    if (!Listened(from, static_cast<IDirectImSessionListener*>(&sent))) return;
    if (IProposal* proposal = BobsProposal(sent.end)) {
      if (SUCCEEDED(bob->ReceiveProposal(proposal, &to)) && to &&
          Listened(to, static_cast<IDirectImSessionListener*>(&received)) && to->Accept() != S_OK)
        to->Close();
    }
    std::vector<std::u16string> accepted;  // texts whose send answered 0
    if (Drive([&] { return (to && sent.connected && received.connected) || sent.end.ended ||
                           (to && received.end.ended); }, "the connection") &&
        sent.connected && !sent.end.ended) {
      for (const char16_t* text : {u"first message", u"second", u"the third one"}) {
        IOutputStream* binary = nullptr;
        if (from->SendMessage(text, u"en", 0, 0, &binary) == S_OK) accepted.push_back(text);
        if (binary) binary->Release();
      }
      // A message that never comes leaves the session open: waited for a while only,
      // and judged below.
      Drive([&] { return received.texts.size() + received.unread >= accepted.size() ||
                         sent.end.ended || received.end.ended; }, nullptr, 60000);
    }
    from->Close();
    Drive([&] { return sent.end.ended && (!to || received.end.ended); }, "the close");
    if (m_failAt < 0 && (received.texts.size() != 3 || sent.end.failed || received.end.failed))
      Fail("the messages did not all arrive with nothing refused");
    if (to && !sent.end.failed && !received.end.failed) {
      size_t unread = received.unread;
      for (const std::u16string& text : accepted) {
        if (std::find(received.texts.begin(), received.texts.end(), text) != received.texts.end())
          continue;
        if (unread > 0) {
          --unread;  // came, its text not copied
          continue;
        }
        Fail("a message sent with 0 never arrived: " + std::string(text.begin(), text.end()));
      }
    }
    for (auto* s : {std::addressof(from), std::addressof(to)}) {
      if (!*s) continue;
      ZoltTest::ListenOn(*s, static_cast<IDirectImSessionListener*>(s == std::addressof(from) ? &sent : &received),
                         false);
      (*s)->Close();
      s->Release();
    }
  }

  const std::string m_road;
  const long m_failAt;
  SRun m_run;
  std::string m_home;
  std::string m_tree;
  std::vector<std::pair<std::string, std::string>> m_files;
  ZoltTest::TManualTimers* m_timers = nullptr;
  ZoltTest::TSwitchPair* m_users = nullptr;
};

QuibTest::SSweepChild RunChild(const std::string& road, long n) {
  return QuibTest::RunSweepChild([&] { return TRoad(road, n).Run(); }, kRealLimitSeconds);
}

void Sweep(const std::string& road) {
  const auto began = std::chrono::steady_clock::now();
  long part = 0, parts = 1;
  QuibTest::SweepPart(&part, &parts);
  const long stride = std::max(1L, QuibTest::EnvNumber("ZOLT_ALLOC_STRIDE", 1));
  const QuibTest::SSweepChild clean = RunChild(road, -1);
  ASSERT_EQ(clean.failure, "") << road;
  ASSERT_TRUE(clean.exited) << road << ": the clean run leaks";
  ASSERT_GT(clean.allocations, 100) << road;
  // Somewhat past the count: it varies a little with how the bytes arrive.
  const long last = clean.allocations + clean.allocations / 10;
  long runs = 0, failed = 0;
  for (long n = part; n <= last; n += parts * stride) {
    ++runs;
    const QuibTest::SSweepChild run = RunChild(road, n);
    if (!run.exited && run.failure.find("hangs") == std::string::npos)
      ADD_FAILURE() << road << " N=" << n << " did not exit normally (a leak report?)";
    if (run.failure.empty()) continue;
    ++failed;
    ADD_FAILURE() << road << " N=" << n << ": " << run.failure;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::cout << "[ sweep    ] " << road << " part " << part << "/" << parts << ", stride " << stride
            << ": " << runs << " runs over " << clean.allocations << " allocations, " << failed
            << " failed, " << took.count() << " ms\n";
}

class PeerAllocationSweep : public ::testing::Test {
 protected:
  QuibTest::TTempHome m_home;  // the external message pipe lives under HOME
};

TEST_F(PeerAllocationSweep, EveryRefusedAllocationEndsBothRoadsSoundly) {
  const char* only = getenv("ZOLT_ALLOC_ROAD");
  const std::vector<std::string> roads =
      only && *only ? std::vector<std::string>{only} : std::vector<std::string>{"xfer", "dim"};
  const long chosen = QuibTest::ChosenN();
  for (const std::string& road : roads) {
    if (chosen >= -1) {
      const TRoad::SRun run = TRoad(road, chosen).Run();
      EXPECT_EQ(run.failure, "") << road << " N=" << chosen << " of " << run.allocations;
      continue;
    }
    Sweep(road);
  }
}

}  // namespace PeerSweep
