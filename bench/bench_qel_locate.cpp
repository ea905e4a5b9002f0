// User information against the scripted PELAN test servers on loopback:
// - 1,000 `RequestProperty(profile)` calls on 1,000 users in one dispatch through a
//   signed-on client session (the client's locate manager batches them into one flush),
//   until the host has all 1,000 answers (event 121);
// - beside 1,000 user-information requests made directly on the core's locate manager
//   of a signed-on core session, until the requestor has all 1,000 answers.
// The difference is the client library's cost per request (batching, the user objects'
// records, the IM made of each answer and the event).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/dwem_api.h"
#include "bench/qel_bench_support.h"
#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_listener.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

const char kAccount[] = "Locate Bench";
const char16_t kAccount16[] = u"Locate Bench";
const char kPassword[] = "bench-password-2";
const char16_t kPassword16[] = u"bench-password-2";
constexpr int kRequests = 1000;
// Applies to sign-on as well as to a whole round of 1,000 answers, so it has to be generous enough
// for the longer of the two.
constexpr int kDeadlineMs = 20000;

// Calls the shared helper with this file's own deadline as the default. The result is false when
// the condition was not met in time.
template <class TCondition>
bool RunUntil(TCondition done, int deadlineMs = kDeadlineMs) {
  return QelBench::RunUntil(done, deadlineMs);
}

// Gives user0 to user999 for the 1,000 requests. The names are distinct, so no two requests ask
// about the same user; copying byte by byte is enough for ASCII.
std::u16string UserName(int i) {
  const std::string name = "user" + std::to_string(i);
  return std::u16string(name.begin(), name.end());
}

// A host sink counting states and property answers.
class TSink : public QelBench::TEventSink {
 public:
  int answers = 0;

 protected:
  // Counts each result event without looking at its arguments, so an answer that reports a failure
  // counts as well.
  void OnEvent(DISPID id, DISPPARAMS*) override {
    if (id == QelEvent_OnUserRequestPropertyResult) ++answers;
  }
};

// The servers, the library's start and one signed-on client session, for the process.
struct TWorld {
  // ok stays false when the library or the servers do not start, and otherwise tells whether the
  // client session signed on. The port is known only after Start.
  TWorld() {
    if (QelInitialize() < 0 || !servers.Start(kAccount, kPassword)) return;
    const std::string port = std::to_string(servers.LoginPort());
    hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    ok = SignOnClient();
  }
  bool SignOnClient() {
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&session)) != S_OK) return false;
    IQelClientInfo* info = nullptr;
    VARIANT name;
    QelVarInit(&name);
    name.vt = VT_BSTR;
    QelStringAllocUtf8("Locate Bench Client", &name.bstrVal);
    VARIANT authorizer;
    QelVarInit(&authorizer);
    authorizer.vt = VT_BSTR;
    QelStringAllocUtf8("VonkAuthorizer", &authorizer.bstrVal);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    uint32_t cookie = 0;
    // The steps run in order and stop at the first failure. Advising the sink is the last of them
    // and still comes before SignOn, so no state event is missed.
    bool set = session->put_PrefsHook(&hook) == S_OK && session->get_ClientInfo(&info) == S_OK &&
               SUCCEEDED(info->put_Property(QelClientInfoProp_Description, name)) &&
               session->put_Identity(kAccount16) == S_OK &&
               session->put_Property(QelSessionProp_PrivateAuthorizer, authorizer) == S_OK &&
               session->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(&container)) == S_OK &&
               container->FindConnectionPoint(DIID_DQelEvents, &point) == S_OK &&
               point->Advise(&sink, &cookie) == S_OK;
    // The chain may have stopped early, so each pointer starts as null and is released only if it
    // was obtained. The two variants own their strings and are cleared on either outcome.
    if (info) info->Release();
    if (container) container->Release();
    if (point) point->Release();  // the sink stays advised for the process
    QelVarClear(&name);
    QelVarClear(&authorizer);
    return set && session->SignOn(kPassword16) == S_OK &&
           RunUntil([this] { return sink.state == 500; });
  }
  PelanTest::TPelanTestServers servers;
  QelTest::TMemoryPrefsHook hook{true};
  TSink sink;
  IQelSession* session = nullptr;
  bool ok = false;
};

// Both benchmarks share this world. The baseline uses only its servers and makes a core session of
// its own.
TWorld& World() {
  static TWorld* world = new TWorld;  // lives to the end of the process
  return *world;
}

void BM_UserInfo_ClientRequestPropertyInOneDispatch(benchmark::State& state) {
  TWorld& world = World();
  if (!world.ok) return state.SkipWithError("the servers or the client session did not start");
  std::vector<IQelUser*> users;
  for (int i = 0; i < kRequests; ++i) {
    IQelUser* user = nullptr;
    // Stops at the first failure, which leaves the vector shorter than kRequests.
    if (FAILED(world.session->CreateUser(UserName(i).c_str(), &user))) break;
    users.push_back(user);
  }
  // After an error is reported the loop below runs no iterations, so control goes on to the
  // release of the users that were made.
  if (users.size() != static_cast<size_t>(kRequests)) state.SkipWithError("users not made");
  for (auto _ : state) {
    // The previous iteration waited for all its answers, so the count can start again from zero
    // without old answers running into it.
    world.sink.answers = 0;
    const auto start = std::chrono::steady_clock::now();
    int32_t id = 0;
    // No messages are dispatched between these calls, so all requests are made before the first
    // answer can be handled. The id is overwritten by each call and not used, since answers are
    // counted and not matched to their requests.
    for (IQelUser* user : users) user->RequestProperty(QelUserProp_Profile, &id);
    if (!RunUntil([&] { return world.sink.answers >= kRequests; })) {
      state.SkipWithError("not every answer arrived");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The benchmarks are registered with manual time, so each completed iteration has to report
    // its own duration, in seconds.
    state.SetIterationTime(took.count());
  }
  for (IQelUser* user : users) user->Release();
}

// The core alone: a signed-on core session and a requestor counting answers.
class TCoreClient : public ISessionListenerImpl, public ILocateInfoRequestor {
 public:
  virtual ~TCoreClient() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // IUnknown is reached through both bases, so it is answered through the session listener each
    // time; an object has to show one identity.
    if (iid == IID_IUnknown || iid == IID_ISessionListener) {
      *out = static_cast<ISessionListener*>(this);
    } else if (iid == IID_ILocateInfoRequestor) {
      *out = static_cast<ILocateInfoRequestor*>(this);
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // The client lives on the benchmark's stack, so its counts are constants and Release deletes
  // nothing.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ISession*, ConnectionState now, IError*) override {
    state = now;
    return S_OK;
  }
  HRESULT OnRequestUserInfoComplete(const char16_t*, uint32_t, IUnknown*, IUser*,
                                    IUnknown*) override {
    ++answers;
    return S_OK;
  }
  // An error counts as an answer too. Otherwise one failed request would hold the benchmark until
  // the deadline.
  HRESULT OnRequestUserInfoError(const char16_t*, uint32_t, IUnknown*, IError*) override {
    ++answers;
    return S_OK;
  }
  int32_t state = -1;
  int answers = 0;
};

void BM_UserInfo_Baseline_CoreRequest(benchmark::State& state) {
  if (!World().ok) return state.SkipWithError("the servers or the library did not start");
  TCoreClient client;
  ISession* session = nullptr;
  IListenable* listenable = nullptr;
  ILocateManager* locate = nullptr;
  // Each step relies on the one before it. The listener is registered before SignOn so that the
  // wait can see the online state, and the locate manager is fetched only after that.
  const bool online =
      SUCCEEDED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                         reinterpret_cast<void**>(&session))) &&
      SUCCEEDED(session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable))) &&
      SUCCEEDED(listenable->RegisterListener(GUID_NULL, static_cast<ISessionListener*>(&client))) &&
      SUCCEEDED(session->SetClientIdentity(u"Bench", 0, 1, 0, 0, 0, 0)) &&
      SUCCEEDED(session->SetConfiguration(u"127.0.0.1", World().servers.LoginPort(), nullptr, 0xF)) &&
      SUCCEEDED(session->SignOn(kAccount16, kPassword16)) &&
      RunUntil([&] { return client.state == ConnectionState_Online; }) &&
      SUCCEEDED(session->GetManager(2, nullptr, IID_ILocateManager,
                                    reinterpret_cast<void**>(&locate))) &&
      locate;
  // Built ahead of the loop, so the measured time holds the requests alone and no string
  // conversion.
  std::vector<std::u16string> names;
  for (int i = 0; i < kRequests; ++i) names.push_back(UserName(i));
  for (auto _ : state) {
    // Checked inside the loop and not by an early return, so that a failed sign-on still passes
    // through the cleanup below.
    if (!online) {
      state.SkipWithError("the core session did not reach online");
      break;
    }
    client.answers = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::u16string& name : names)
      locate->RequestUserInfo(&client, name.c_str(), LocateInfoType_Profile, nullptr);
    if (!RunUntil([&] { return client.answers >= kRequests; })) {
      state.SkipWithError("not every answer arrived");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  if (locate) locate->Release();
  // The sign-off is waited for while the listener is still registered, as the offline state
  // arrives through it. If SignOff does not return S_OK, there is no state to wait for.
  if (session && session->SignOff(SignOffFlags_None) == S_OK)
    RunUntil([&] { return client.state == ConnectionState_Offline; });
  if (listenable) {
    // Has to happen before the function returns, because the session was given a pointer to an
    // object on this stack.
    listenable->UnregisterListener(GUID_NULL, static_cast<ISessionListener*>(&client));
    listenable->Release();
  }
  if (session) session->Release();
  // Runs messages still posted while the client exists, so they do not reach into a later
  // benchmark.
  QelDispatchMessages(-1);
}

// The iteration count is fixed because each iteration is already a large batch: 5 iterations make
// 5,000 requests.
BENCHMARK(BM_UserInfo_ClientRequestPropertyInOneDispatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UserInfo_Baseline_CoreRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
