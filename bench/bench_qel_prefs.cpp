// Preference look-ups through a session's tree: a key the host store holds, a key
// only the built-in defaults answer, a key that matches a wildcard row, and the
// children of "qelos"; beside one std::unordered_map look-up of a key.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "client/session/qel_preferences.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_api.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

// Times reads of a session's preference tree, with the session and its data set up before the
// loop. Each look-up benchmark builds its own fixture, which starts the library, creates a session
// and attaches an in-memory hook that holds one key. The loops then ask the session's preferences
// for a value or for child names. The hash map baseline uses none of this.
class TPrefsBench {
 public:
  TPrefsBench() : m_hook(false) {
    QelInitialize();
    QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&m_session));
    m_hook.values[u"qelos.connect.host.address"] = u"login.example";
    m_session->put_PrefsHook(&m_hook);
  }
  ~TPrefsBench() {
    // Detached first, because m_hook is a member and goes away right after this body, whoever may
    // still hold the session.
    m_session->put_PrefsHook(nullptr);
    m_session->Release();
    QelUninitialize();
  }
  QELOS::TQelPreferences* Prefs() { return m_session->Prefs(); }

 private:
  QelTest::TMemoryPrefsHook m_hook;
  QELOS::TQelSession* m_session = nullptr;
};

void GetValue(benchmark::State& state, const char16_t* key) {
  TPrefsBench bench;
  for (auto _ : state) {
    VARIANT value;
    DwemVarInit(&value);
    benchmark::DoNotOptimize(bench.Prefs()->GetValue(key, &value));
    // Each pass starts from a fresh VARIANT, so a result not released here would leak once per
    // iteration; the release is part of the measured time.
    DwemVarClear(&value);
  }
}

void BM_GetValue_HookKey(benchmark::State& state) { GetValue(state, u"qelos.connect.host.address"); }
BENCHMARK(BM_GetValue_HookKey);

void BM_GetValue_DefaultOnly(benchmark::State& state) { GetValue(state, u"qelos.shareBuddies.permissions.nonBuddies"); }
BENCHMARK(BM_GetValue_DefaultOnly);

void BM_GetValue_WildcardKey(benchmark::State& state) { GetValue(state, u"qelos.buddies.someone.note"); }
BENCHMARK(BM_GetValue_WildcardKey);

void BM_ChildSpecifiersOfRoot(benchmark::State& state) {
  TPrefsBench bench;
  for (auto _ : state) {
    VARIANT children;
    DwemVarInit(&children);
    benchmark::DoNotOptimize(bench.Prefs()->GetChildSpecifiers(u"qelos", &children));
    DwemVarClear(&children);
  }
}
BENCHMARK(BM_ChildSpecifiersOfRoot);

void BM_GetValue_Baseline_UnorderedMap(benchmark::State& state) {
  std::unordered_map<std::u16string, std::u16string> map;
  // The characters run from 65 ('A') to 212, so the 148 keys are distinct and the map holds 149
  // entries with the address below.
  for (int i = 0; i < 148; ++i) map[u"qelos.key." + std::u16string(1, static_cast<char16_t>(u'A' + i))] = u"v";
  map[u"qelos.connect.host.address"] = u"login.example";
  const std::u16string key = u"qelos.connect.host.address";
  for (auto _ : state) benchmark::DoNotOptimize(map.find(key));
}
BENCHMARK(BM_GetValue_Baseline_UnorderedMap);

}  // namespace
