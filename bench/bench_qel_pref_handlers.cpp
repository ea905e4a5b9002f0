// Preference reads served by the stored-list handlers of a client session signed on to
// the PELAN test servers (through IQelPreferences): a stored-list boolean
// ("qelos.buddyList.flat"), a buddy's note, and an ignore list of 1,000 names (the
// server's list joined with the host's and sorted), beside a key only the host store
// holds. Each benchmark signs on once, in a private HOME.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "interfaces/dwem_api.h"
#include "bench/qel_bench_support.h"
#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_prefs.h"
#include "tests/support/buddy_list_body.h"
#include "tests/support/pelan_presence_service.h"
#include "tests/support/pelan_stowbin_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

const char kAccount[] = "Bench Owner";
const char16_t kAccount16[] = u"Bench Owner";
const char kPassword[] = "bench-password-2";
const char16_t kPassword16[] = u"bench-password-2";
constexpr int kIgnored = 1000;

// Takes the state by reference, since the sink changes it during the dispatching inside the wait;
// a copy would never reach the wanted value.
bool RunUntil(int32_t& state, int32_t wanted) {
  return QelBench::RunUntil([&] { return state == wanted; });
}

using TStateSink = QelBench::TEventSink;

// A private HOME (the session keeps its copy of the stored list there) for the object's
// life.
class TBenchHome {
 public:
  TBenchHome() {
    // A writable array and not a literal pointer, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/qelbenchXXXXXX";
    const char* made = mkdtemp(pattern);
    // If no directory could be made, the path stays empty, HOME is left alone and the destructor
    // does nothing.
    m_path = made ? made : "";
    if (const char* old = getenv("HOME")) m_old = old;
    if (!m_path.empty()) setenv("HOME", m_path.c_str(), 1);
  }
  ~TBenchHome() {
    if (m_path.empty()) return;
    setenv("HOME", m_old.c_str(), 1);
    // With an error code the removal does not throw, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }

 private:
  std::string m_path;
  std::string m_old;
};

// The servers (with the stored-list and presence groups) and a stored list ignoring
// 1,000 names, and one signed-on session.
class TWorld {
 public:
  // Prepares the stored list, the rights and the host preferences before signing on, so the
  // session finds all of them at its first connection. The services are attached to the main
  // server here, ahead of its start.
  TWorld() : m_stowbin(m_servers.m_main), m_presence(m_servers.m_main) {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    const std::string note = "met at the conference";
    // The note goes only to the item named Ann of class 0; BM_PrefKey_BuddyNote reads it back
    // through a key with that name.
    for (ZoltTest::TBodyItem& item : body.items)
      if (item.name == "Ann" && item.classNumber == 0)
        ZoltTest::PutTlv(item.attributes, 316, {note.begin(), note.end()});
    // The buddy-list preferences: 201 preferences 0..31, 215 and 216 the bytes of those
    // from 32 on and of their stored mask.
    ZoltTest::TBodyItem prefs{"", 0, 0x7101, 5, {}};
    ZoltTest::PutTlv(prefs.attributes, 201, {0, 0, 0, 9});
    ZoltTest::PutTlv(prefs.attributes, 215, {0, 0, 0x20, 0, 0, 0});
    ZoltTest::PutTlv(prefs.attributes, 216, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Goes in behind the first item, so the prepared body must not be empty.
    body.items.insert(body.items.begin() + 1, prefs);
    // The ids run from 0x6000 to 0x63E7 for 1,000 names. They fit in 16 bits and stay below the
    // 0x7101 used for the preferences item, so none collide with it.
    for (int i = 0; i < kIgnored; ++i)
      body.items.push_back({"ignored " + std::to_string(i), 0, static_cast<uint16_t>(0x6000 + i), 14, {}});
    m_stowbin.SetList(body);
    // The limit for class 14 equals the number of ignored names, so the list just fits.
    m_stowbin.SetRights(PelanTest::StowbinRights({{14, kIgnored}}));
    ok = QelInitialize() >= 0 && m_servers.Start(kAccount, kPassword, {1, 2, 3, 4, 0x13});
    if (!ok) return;
    m_servers.m_host.SetSelfName(kAccount);
    const std::string login = std::to_string(m_servers.LoginPort());
    m_hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    m_hook.values[u"qelos.connect.host.port"] = std::u16string(login.begin(), login.end());
    m_hook.values[u"qelos.connect.usestowbin"] = u"1";
    m_hook.values[u"qelos.privacy.ignoreduserspersist"] = u"1";
    ok = SignOn();
  }
  // Signs off while the sink is still advised, because the wait for state 0 depends on its events.
  // After that the sink is disconnected and the session released, and posted messages run before
  // the library is shut down.
  ~TWorld() {
    if (m_session) {
      if (m_session->SignOff() == S_OK) RunUntil(m_sink.state, 0);
      if (m_point) {
        m_point->Unadvise(m_cookie);
        m_point->Release();
      }
      if (m_prefs) m_prefs->Release();
      // The session was given the address of a member of this object, so the hook is taken away
      // before the session is released.
      m_session->put_PrefsHook(nullptr);
      m_session->Release();
    }
    QelDispatchMessages(-1);
    QelUninitialize();
  }
  IQelPreferences* Prefs() const { return m_prefs; }
  bool ok = false;

 private:
  bool SignOn() {
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&m_session)) != S_OK) return false;
    IQelClientInfo* info = nullptr;
    VARIANT name;
    QelVarInit(&name);
    name.vt = VT_BSTR;
    QelStringAllocUtf8("Bench Client", &name.bstrVal);
    VARIANT authorizer;
    QelVarInit(&authorizer);
    authorizer.vt = VT_BSTR;
    QelStringAllocUtf8("VonkAuthorizer", &authorizer.bstrVal);
    IConnectionPointContainer* container = nullptr;
    // Each step runs only if the earlier ones succeeded. The preferences and the connection point
    // are kept in members, because the benchmarks read through the one and the destructor needs
    // the other to disconnect the sink.
    bool ready = m_session->put_PrefsHook(&m_hook) == S_OK && m_session->get_ClientInfo(&info) == S_OK &&
                 SUCCEEDED(info->put_Property(QelClientInfoProp_Description, name)) &&
                 m_session->put_Identity(kAccount16) == S_OK &&
                 m_session->put_Property(QelSessionProp_PrivateAuthorizer, authorizer) == S_OK &&
                 m_session->get_Prefs(&m_prefs) == S_OK &&
                 m_session->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) == S_OK &&
                 container->FindConnectionPoint(DIID_DQelEvents, &m_point) == S_OK &&
                 m_point->Advise(&m_sink, &m_cookie) == S_OK;
    if (info) info->Release();
    if (container) container->Release();
    QelVarClear(&name);
    QelVarClear(&authorizer);
    return ready && m_session->SignOn(kPassword16) == S_OK && RunUntil(m_sink.state, 500);
  }

  // The order of the members matters. HOME is changed before anything else is built and restored
  // last, after the library has shut down; the servers come before the two services that are
  // constructed on them and so outlive them.
  TBenchHome m_home;
  PelanTest::TPelanTestServers m_servers;
  PelanTest::TPelanStowbinService m_stowbin;
  PelanTest::TPelanPresenceService m_presence;
  QelTest::TMemoryPrefsHook m_hook{true};
  TStateSink m_sink;
  IQelSession* m_session = nullptr;
  IQelPreferences* m_prefs = nullptr;
  IConnectionPoint* m_point = nullptr;
  uint32_t m_cookie = 0;
};

// The body shared by the benchmarks below, which differ only in the key. The world is built before
// the loop, and its destructor signs off on every way out.
void GetValue(benchmark::State& state, const char16_t* key) {
  TWorld world;
  if (!world.ok) return state.SkipWithError("the session did not sign on");
  VARIANT probe;
  QelVarInit(&probe);
  // A first read outside the timing. It reports a key that cannot be read, which would otherwise
  // be measured as a fast failure, and keeps any cost of the first access out of the result.
  if (FAILED(world.Prefs()->GetValue(key, &probe))) state.SkipWithError("the key cannot be read");
  QelVarClear(&probe);
  for (auto _ : state) {
    VARIANT value;
    // Each read gets an empty variant and clears it afterwards, so a returned string is freed in
    // every round. That cleanup is part of the time for all keys alike.
    QelVarInit(&value);
    benchmark::DoNotOptimize(world.Prefs()->GetValue(key, &value));
    QelVarClear(&value);
  }
}

// The world's constructor puts this key into the host store, so the read gives the cost of the
// common path without a stored-list handler.
void BM_PrefKey_Baseline_HostStore(benchmark::State& state) { GetValue(state, u"qelos.connect.host.address"); }
BENCHMARK(BM_PrefKey_Baseline_HostStore);

void BM_PrefKey_Stowbin(benchmark::State& state) { GetValue(state, u"qelos.buddyList.flat"); }
BENCHMARK(BM_PrefKey_Stowbin);

void BM_PrefKey_BuddyNote(benchmark::State& state) { GetValue(state, u"qelos.buddies.Ann.note"); }
BENCHMARK(BM_PrefKey_BuddyNote);

// The list holds 1,000 names, so this read grows with kIgnored, unlike the single values above.
void BM_PrefKey_IgnoreListOf1000(benchmark::State& state) { GetValue(state, u"qelos.privacy.ignoredUsers"); }
BENCHMARK(BM_PrefKey_IgnoreListOf1000);

}  // namespace
