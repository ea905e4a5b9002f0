// Client sessions against the scripted PELAN test servers on loopback, through the
// client library's C entry points and IQelSession:
// - sign-on to online (the host's event 500), beside the core session's own sign-on to
//   online over the same servers (the client library's overhead is the difference), and
//   beside the floor of the one hop the sign-on makes from the login server to the main
//   server: one request and reply with each on a fresh loopback TCP connection;
// - the resident memory of idle signed-on client sessions, 1 and then 20 in one
//   process (counters: KiB for the first session and per session beyond it).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "bench/qel_bench_support.h"
#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_listener.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

const char kAccount[] = "Bench User";
const char16_t kAccount16[] = u"Bench User";
const char kPassword[] = "bench-password-1";
const char16_t kPassword16[] = u"bench-password-1";

// The servers and the library's start, for the whole process.
struct TWorld {
  TWorld() {
    ok = QelInitialize() >= 0 && servers.Start(kAccount, kPassword);
    std::string port = std::to_string(servers.LoginPort());
    hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
  }
  PelanTest::TPelanTestServers servers;
  QelTest::TMemoryPrefsHook hook{true};
  bool ok = false;
};

TWorld& World() {
  static TWorld* world = new TWorld;  // lives to the end of the process
  return *world;
}

using QelBench::RunUntil;

using TStateSink = QelBench::TEventSink;

// One client session set up for the test servers, its sink connected.
class TClientSession {
 public:
  TClientSession() {
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&m_session)) != S_OK) return;
    IQelClientInfo* info = nullptr;
    VARIANT name;
    QelVarInit(&name);
    name.vt = VT_BSTR;
    QelStringAllocUtf8("Bench Client", &name.bstrVal);
    VARIANT authorizer;
    QelVarInit(&authorizer);
    authorizer.vt = VT_BSTR;
    QelStringAllocUtf8("VonkAuthorizer", &authorizer.bstrVal);
    ok = m_session->put_PrefsHook(&World().hook) == S_OK &&
         m_session->get_ClientInfo(&info) == S_OK &&
         SUCCEEDED(info->put_Property(QelClientInfoProp_Description, name)) &&
         m_session->put_Identity(kAccount16) == S_OK &&
         m_session->put_Property(QelSessionProp_PrivateAuthorizer, authorizer) == S_OK &&
         Advise();
    if (info) info->Release();
    QelVarClear(&name);
    QelVarClear(&authorizer);
  }
  ~TClientSession() {
    if (!m_session) return;
    if (m_session->SignOff() == S_OK) RunUntil([this] { return sink.state == 0; });
    if (m_point) {
      m_point->Unadvise(m_cookie);
      m_point->Release();
    }
    m_session->put_PrefsHook(nullptr);
    m_session->Release();
    QelDispatchMessages(-1);
  }
  bool SignOn() { return ok && m_session->SignOn(kPassword16) == S_OK; }
  bool ok = false;
  TStateSink sink;

 private:
  bool Advise() {
    IConnectionPointContainer* container = nullptr;
    if (m_session->QueryInterface(IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(&container)) != S_OK)
      return false;
    bool advised = container->FindConnectionPoint(DIID_DQelEvents, &m_point) == S_OK &&
                   m_point->Advise(&sink, &m_cookie) == S_OK;
    container->Release();
    return advised;
  }
  IQelSession* m_session = nullptr;
  IConnectionPoint* m_point = nullptr;
  uint32_t m_cookie = 0;
};

void BM_SignOnToOnline(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the library did not start");
  for (auto _ : state) {
    TClientSession session;
    const auto start = std::chrono::steady_clock::now();
    if (!session.SignOn() || !RunUntil([&] { return session.sink.state == 500; })) {
      state.SkipWithError("the sign-on did not reach online");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
}

// The core session alone, over the same servers.
class TCoreStates : public ISessionListenerImpl {
 public:
  virtual ~TCoreStates() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_ISessionListener) return E_NOINTERFACE;
    *out = static_cast<ISessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ISession*, ConnectionState now, IError*) override {
    state = now;
    return S_OK;
  }
  int32_t state = -1;
};

void BM_SignOnToOnline_Baseline_CoreSession(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the library did not start");
  for (auto _ : state) {
    TCoreStates states;
    ISession* session = nullptr;
    IListenable* listenable = nullptr;
    if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                        reinterpret_cast<void**>(&session))) ||
        FAILED(session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable))) ||
        FAILED(listenable->RegisterListener(GUID_NULL, &states)) ||
        FAILED(session->SetClientIdentity(u"Bench", 0, 1, 0, 0, 0, 0)) ||
        FAILED(session->SetConfiguration(u"127.0.0.1", World().servers.LoginPort(), nullptr, 0xF))) {
      state.SkipWithError("the core session could not be set up");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool online = SUCCEEDED(session->SignOn(kAccount16, kPassword16)) &&
                        RunUntil([&] { return states.state == ConnectionState_Online; });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (session->SignOff(SignOffFlags_None) == S_OK)
      RunUntil([&] { return states.state == ConnectionState_Offline; });
    listenable->UnregisterListener(GUID_NULL, &states);
    listenable->Release();
    session->Release();
    QelDispatchMessages(-1);
    if (!online) {
      state.SkipWithError("the sign-on did not reach online");
      break;
    }
    state.SetIterationTime(took.count());
  }
}

// A loopback server that answers each connection's one request of kRequest bytes with
// kReply bytes, then closes it.
class TOneReplyServer {
 public:
  static constexpr size_t kRequest = 64, kReply = 64;
  TOneReplyServer() {
    m_listen = ZoltBench::ListenOnLoopback(4, &address);
    m_thread = std::thread([this] { Serve(); });
  }
  ~TOneReplyServer() {
    shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    close(m_listen);
  }
  sockaddr_in address{};

 private:
  void Serve() {
    for (;;) {
      const int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      char block[kRequest];
      size_t got = 0;
      ssize_t n = 0;
      while (got < kRequest && (n = recv(fd, block + got, kRequest - got, 0)) > 0) got += n;
      const char reply[kReply] = {};
      send(fd, reply, sizeof reply, MSG_NOSIGNAL);
      close(fd);
    }
  }
  int m_listen = -1;
  std::thread m_thread;
};

// One request and its reply on a fresh connection; false when the reply fell short.
bool AskOnce(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const char request[TOneReplyServer::kRequest] = {};
  ok = ok && send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  char reply[TOneReplyServer::kReply];
  size_t got = 0;
  ssize_t n = 0;
  while (ok && got < sizeof reply && (n = recv(fd, reply + got, sizeof reply - got, 0)) > 0) got += n;
  close(fd);
  return ok && got == sizeof reply;
}

// The floor: the login server's reply hands the client to the main server (one hop);
// each is one request and reply on a fresh connection, without the protocol's content.
void BM_SignOnToOnline_Baseline_FloorOneRelayHop(benchmark::State& state) {
  TOneReplyServer login, main;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!AskOnce(login.address) || !AskOnce(main.address)) {
      state.SkipWithError("a reply fell short");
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

bool SignOnAll(std::vector<std::unique_ptr<TClientSession>>& sessions, size_t from) {
  for (size_t i = from; i < sessions.size(); ++i)
    if (!sessions[i]->SignOn()) return false;
  return RunUntil([&] {
    for (size_t i = from; i < sessions.size(); ++i)
      if (sessions[i]->sink.state != 500) return false;
    return true;
  });
}

void BM_IdleClientSessionMemory(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the library did not start");
  const size_t count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<TClientSession>> sessions;
    QelDispatchMessages(-1);
    const double before = ResidentKiB();
    sessions.push_back(std::make_unique<TClientSession>());
    const bool first = SignOnAll(sessions, 0);
    const double afterFirst = ResidentKiB();
    for (size_t i = 1; i < count; ++i) sessions.push_back(std::make_unique<TClientSession>());
    const bool rest = first && SignOnAll(sessions, 1);
    const double afterAll = ResidentKiB();
    sessions.clear();
    if (!rest) {
      state.SkipWithError("not every session reached online");
      break;
    }
    state.counters["first_session_KiB"] = afterFirst - before;
    if (count > 1)
      state.counters["per_extra_session_KiB"] = (afterAll - afterFirst) / static_cast<double>(count - 1);
  }
}

BENCHMARK(BM_SignOnToOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignOnToOnline_Baseline_CoreSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignOnToOnline_Baseline_FloorOneRelayHop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IdleClientSessionMemory)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
