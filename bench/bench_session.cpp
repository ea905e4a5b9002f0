// Core sessions against the scripted PELAN test servers on loopback (a login server
// handing out a ticket and a main server running the connection's start-up):
// - sign-on to online, beside the same round trips over bare blocking sockets (two
//   connections: three exchanges on the first, four on the second);
// - the resident memory of idle signed-on sessions, 1 and then 100 in one process
//   (counters: KiB for the first session and per session beyond it).
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_listener.h"
#include "runtime/message_queue.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"
#include "tests/support/wait_on_queue.h"

namespace {

const char kAccount[] = "Bench User";
const char16_t kAccount16[] = u"Bench User";
const char kPassword[] = "bench-password-1";
const char16_t kPassword16[] = u"bench-password-1";
const PelanTest::Bytes kCookie = {0x10, 0x20, 0x30, 0x40};
constexpr int kDeadlineMs = 10000;
// Many sessions sign on together; each still needs its own round trips.
constexpr int kManyDeadlineMs = 120000;

// The component runtime (under a private HOME, where it keeps its message pipe) and
// both servers, started once for the whole run.
class TWorld {
 public:
  TWorld() : m_login(m_loginServer), m_host(m_mainServer) {
    char pattern[] = "/tmp/benchsessXXXXXX";
    const char* home = mkdtemp(pattern);
    setenv("HOME", home ? home : "/tmp", 1);
    if (home) {
      s_home = home;
      atexit([] {  // the world is never destroyed: its HOME goes when the process ends
        std::error_code ignored;
        std::filesystem::remove_all(s_home, ignored);
      });
    }
    ok = DwemInitialize(nullptr) >= 0 && m_loginServer.Start() && m_mainServer.Start();
    m_login.SetAccount(kAccount, kPassword);
    m_login.SetProductText(ZOLT::kVonkProductText);
    m_login.SetTicket("127.0.0.1", m_mainServer.Port(), kCookie);
    m_loginServer.SetDefaultScript(PelanTest::TPelanLoginService::LoginScript());
    m_host.SetCookie(kCookie);
    m_mainServer.SetDefaultScript(m_host.SignOnScript());
  }
  uint16_t LoginPort() const { return m_loginServer.Port(); }
  bool ok = false;

 private:
  static inline std::string s_home;
  PelanTest::TPelanServer m_loginServer;
  PelanTest::TPelanServer m_mainServer;
  PelanTest::TPelanLoginService m_login;
  PelanTest::TPelanGenericService m_host;
};

TWorld& World() {
  static TWorld* world = new TWorld;  // lives to the end of the process
  return *world;
}

// Remembers the last state each session reported.
class TStates : public ISessionListenerImpl {
 public:
  virtual ~TStates() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ISessionListener)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ISessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ISession* session, ConnectionState state, IError*) override {
    last[session] = state;
    return S_OK;
  }
  std::map<ISession*, ConnectionState> last;
};

// A session of its own with the listener registered; SignOn starts it.
class TBenchSession {
 public:
  explicit TBenchSession(TStates* states) : m_states(states) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                        reinterpret_cast<void**>(&m_session))))
      return;
    states->last.erase(m_session.Get());  // an earlier session may have had this address
    m_listenable = KVET::CComQIPtr<IListenable, &IID_IListenable>(m_session.Get());
    ok = m_listenable && SUCCEEDED(m_listenable->RegisterListener(GUID_NULL, states)) &&
         SUCCEEDED(m_session->SetClientIdentity(u"Bench", 0, 1, 0, 0, 0, 0)) &&
         SUCCEEDED(m_session->SetConfiguration(u"127.0.0.1", World().LoginPort(), nullptr, 0x4));
  }
  ~TBenchSession() {
    if (m_session && m_session->SignOff(SignOffFlags_None) == S_OK)
      RunUntil([this] { return Is(ConnectionState_Offline); });
    QuibDispatchMessages(-1);
    if (m_listenable) m_listenable->UnregisterListener(GUID_NULL, m_states);
  }
  bool SignOn() { return ok && SUCCEEDED(m_session->SignOn(kAccount16, kPassword16)); }
  bool Is(ConnectionState state) const {
    auto found = m_states->last.find(m_session.Get());
    return found != m_states->last.end() && found->second == state;
  }
  // Dispatches until done() holds or the deadline passes, sleeping while the queue is
  // empty (as a host's loop does) rather than polling it: a polling thread would hold a
  // processor the socket thread and the servers need.
  static bool RunUntil(const std::function<bool()>& done, int deadlineMs = kDeadlineMs) {
    return QuibTest::WaitOnQueue([] { QuibDispatchMessages(-1); }, done, deadlineMs);
  }
  bool ok = false;

 private:
  TStates* m_states;
  KVET::CComPtr<ISession> m_session;
  KVET::CComQIPtr<IListenable, &IID_IListenable> m_listenable;
};

void BM_SessionSignOnToOnline(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the runtime did not start");
  TStates states;
  for (auto _ : state) {
    TBenchSession session(&states);
    const auto start = std::chrono::steady_clock::now();
    if (!session.SignOn() ||
        !TBenchSession::RunUntil([&] { return session.Is(ConnectionState_Online); })) {
      state.SkipWithError("the sign-on did not reach online");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
}

// The same shape over bare blocking sockets: connect, exchanges of 64 bytes, close.
void BM_SessionSignOnToOnline_Baseline_BareSockets(benchmark::State& state) {
  NetTest::TLoopbackPeer echo(NetTest::TLoopbackPeer::Echo());
  uint8_t block[64] = {};
  const auto exchanges = [&](int count) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = NetTest::LoopbackAddress(echo.Port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      ok = send(fd, block, sizeof block, MSG_NOSIGNAL) == sizeof block;
      size_t got = 0;
      while (ok && got < sizeof block) {
        const ssize_t n = recv(fd, block + got, sizeof block - got, 0);
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
      }
    }
    close(fd);
    return ok;
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!exchanges(3) || !exchanges(4)) {
      state.SkipWithError("an exchange failed");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
}

// Resident set size in KiB.
double ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Signs on sessions [from, end) and runs until every one is online; a session that
// ends offline fails the run at once rather than when the deadline passes.
bool SignOnAll(std::vector<TBenchSession*>& sessions, size_t from) {
  for (size_t i = from; i < sessions.size(); ++i) {
    if (!sessions[i]->SignOn()) return false;
  }
  bool ended = false;
  const bool settled = TBenchSession::RunUntil(
      [&] {
        bool online = true;
        for (size_t i = from; i < sessions.size(); ++i) {
          ended = ended || sessions[i]->Is(ConnectionState_Offline);
          online = online && sessions[i]->Is(ConnectionState_Online);
        }
        return online || ended;
      },
      kManyDeadlineMs);
  return settled && !ended;
}

void BM_IdleSessionMemory(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the runtime did not start");
  const size_t count = static_cast<size_t>(state.range(0));
  TStates states;
  for (auto _ : state) {
    std::vector<TBenchSession*> sessions;
    QuibDispatchMessages(-1);
    const double before = ResidentKiB();
    sessions.push_back(new TBenchSession(&states));
    const bool first = SignOnAll(sessions, 0);
    const double afterFirst = ResidentKiB();
    for (size_t i = 1; i < count; ++i) sessions.push_back(new TBenchSession(&states));
    const bool rest = first && SignOnAll(sessions, 1);
    const double afterAll = ResidentKiB();
    for (TBenchSession* session : sessions) delete session;
    if (!rest) {
      state.SkipWithError("not every session reached online");
      break;
    }
    state.counters["first_session_KiB"] = afterFirst - before;
    if (count > 1) {
      state.counters["per_extra_session_KiB"] =
          (afterAll - afterFirst) / static_cast<double>(count - 1);
    }
  }
}

BENCHMARK(BM_SessionSignOnToOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SessionSignOnToOnline_Baseline_BareSockets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IdleSessionMemory)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
