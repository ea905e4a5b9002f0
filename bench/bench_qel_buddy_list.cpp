// The client's buddy list with 1,000 and 5,000 buddies in 50 groups (white-box, over an
// offline client session and a loaded copy of the stored list): creation with the
// offline group, a presence storm (each buddy online and offline again), a batch of 500
// buddy changes, the reorder of a 1,000-id order list, and TrustedAsBuddy per incoming
// IM. Compare with bench_presence (the presence manager's storm alone); a 1k -> 5k ratio
// near 5 means linear.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_order_list.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_api.h"
#include "runtime/message_queue.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/stowbin_body.h"

namespace {

using QELOS::TQelBuddyList;
using QELOS::TQelSession;
using QELOS::TQelUser;

constexpr int kGroups = 50;

// Item changes handed to the list as one update.
class TChanges : public IStowbinChanges {
 public:
  struct SChange {
    StowbinChangeKind kind;
    IStowerItem* before;
    IStowerItem* after;
  };
  // Each stored change owns one reference on each of its non-null items, taken in AddItemChange,
  // and gives it back here.
  ~TChanges() {
    for (SChange& c : m_changes) {
      if (c.before) c.before->Release();
      if (c.after) c.after->Release();
    }
  }
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  // The counts are constants because the object lives on a benchmark's stack; a Release from the
  // list must never delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT AddClassChange(StowbinChangeKind, IStowerClass*, IStowerClass*, IError*) override {
    return E_NOTIMPL;
  }
  HRESULT GetNumClassChanges(int32_t* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT GetClassChange(int32_t, StowbinChangeKind*, IStowerClass**, IStowerClass**,
                         IError**) override {
    return E_INVALIDARG;
  }
  HRESULT AddItemChange(StowbinChangeKind kind, IStowerItem* before, IStowerItem* after,
                        IError*) override {
    // Either side may be null. The references taken here let the caller release its own pointers
    // straight after the call, as BM_ChangeBatch500 does with its clones.
    if (before) before->AddRef();
    if (after) after->AddRef();
    m_changes.push_back({kind, before, after});
    return S_OK;
  }
  HRESULT GetNumItemChanges(int32_t* out) override {
    *out = static_cast<int32_t>(m_changes.size());
    return S_OK;
  }
  HRESULT GetItemChange(int32_t index, StowbinChangeKind* kind, IStowerItem** before,
                        IStowerItem** after, IError** error) override {
    // The index is not checked, so callers must stay between 0 and one below what
    // GetNumItemChanges reports.
    const SChange& c = m_changes[static_cast<size_t>(index)];
    *kind = c.kind;
    *before = c.before;
    *after = c.after;
    // Each item goes out with a new reference for the caller to release, while the stored one
    // stays. That is why the same batch can be handed to the list again on every iteration.
    if (c.before) c.before->AddRef();
    if (c.after) c.after->AddRef();
    *error = nullptr;
    return S_OK;
  }

 private:
  std::vector<SChange> m_changes;
};

// An offline client session with a preference store showing the offline group, and a
// copy of a list of 50 groups × perGroup buddies.
struct TWorld {
  // The buddies are spread evenly by integer division: 1,000 gives 20 per group and 5,000 gives
  // 100. A count that is not a multiple of 50 would be rounded down, for example 1,020 to 1,000.
  explicit TWorld(int buddies) {
    if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
    if (FAILED(QelInitialize())) abort();
    IQelSession* made = nullptr;
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&made)) != S_OK) abort();
    // The benchmarks call members of the concrete session class, such as
    // UnregisterAndResetAllBuddies, so the interface pointer is cast down once here. It holds the
    // one reference that the destructor releases.
    session = static_cast<TQelSession*>(made);
    hook.values[u"qelos.buddylist.hideofflinegroup"].assign(1, u'0');
    session->put_PrefsHook(&hook);
    if (FAILED(session->put_Identity(u"bench owner"))) abort();
    const std::vector<uint8_t> body =
        ZoltTest::WriteBody(ZoltTest::GenerateBody(kGroups, buddies / kGroups, 0));
    IBuffer* buffer = nullptr;
    DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
    buffer->PutBlock(static_cast<int32_t>(body.size()), body.data());
    // Rewinds the buffer so that Load starts at the first byte of the body and not where the write
    // ended.
    buffer->SetPosition(0);
    DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&stowbin));
    if (stowbin->Load(buffer) != S_OK) abort();
    buffer->Release();
  }
  // Drop needs the live session, so it runs before the session is released. The last dispatch runs
  // what the releases may have posted while the library is still initialized; QelUninitialize
  // therefore comes last.
  ~TWorld() {
    Drop();
    stowbin->Release();
    session->Release();
    QuibDispatchMessages(-1);
    QelUninitialize();
  }
  // Overwrites the list pointer without releasing it, so a second Make needs a Drop in between.
  void Make() {
    if (TQelBuddyList::Create(session, stowbin, &list) != S_OK) abort();
  }
  // May be called with no list, as happens when the destructor runs after
  // BM_CreateWithOfflineGroup has already dropped its last one. The buddies are reset on the
  // session after the list is gone, so that the next Make does not build on the previous round.
  void Drop() {
    if (list) list->Release();
    list = nullptr;
    session->UnregisterAndResetAllBuddies();
    QuibDispatchMessages(-1);
  }
  // Collects the buddies group by group, in list order. Each user comes with a reference that the
  // caller must release before the world is destroyed.
  std::vector<TQelUser*> Buddies() {
    std::vector<TQelUser*> users;
    for (QELOS::TQelGroup* group : list->Groups()) {
      int32_t count = 0;
      // The offline group is passed over so that a buddy it shows is not collected a second time.
      if (group->IsOffline()) continue;
      group->get_BuddyCount(&count);
      for (int32_t i = 0; i < count; ++i) {
        TQelUser* user = nullptr;
        if (group->GetBuddy(i, &user) == S_OK) users.push_back(user);
      }
    }
    return users;
  }

  QelTest::TMemoryPrefsHook hook{true};
  TQelSession* session = nullptr;
  IStowbin* stowbin = nullptr;
  TQelBuddyList* list = nullptr;
};

// Builds a presence record carrying the user's own name and the given flags. The caller owns the
// returned reference; the name string is a copy that has to be freed here.
IUser* Record(TQelUser* user, uint32_t flags) {
  IUser* record = nullptr;
  DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&record));
  BSTR name = nullptr;
  user->get_Name(&name);
  record->SetScreenName(name);
  QuibFreeString(name);
  record->SetFlags(flags);
  return record;
}

void BM_CreateWithOfflineGroup(benchmark::State& state) {
  TWorld world(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    world.Make();
    // The teardown is kept out of the measured time, so only the creation of the list counts.
    state.PauseTiming();
    world.Drop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateWithOfflineGroup)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_PresenceStorm(benchmark::State& state) {
  TWorld world(static_cast<int>(state.range(0)));
  world.Make();
  std::vector<TQelUser*> users = world.Buddies();
  std::vector<std::pair<IUser*, IUser*>> records;
  // The first record of each pair is the offline one and the second the online one. They are made
  // before the loop so that the storm measures only their handling.
  for (TQelUser* user : users) records.push_back({Record(user, 0), Record(user, 0x10)});
  const UserChangeMask mask = {0, 0x4, 0};
  for (TQelUser* user : users) user->HandleUserInfoChange(records[0].first, records[0].first, &mask);
  for (auto _ : state) {
    // All buddies come online before the first goes offline again. Each iteration thus ends in the
    // state it began with, and the next one repeats the same transitions.
    for (size_t i = 0; i < users.size(); ++i)
      users[i]->HandleUserInfoChange(records[i].first, records[i].second, &mask);
    for (size_t i = 0; i < users.size(); ++i)
      users[i]->HandleUserInfoChange(records[i].second, records[i].first, &mask);
    // Dispatched inside the timed loop, so work that the changes post is counted and does not pile
    // up from one iteration to the next.
    QuibDispatchMessages(-1);
  }
  for (auto& [off, on] : records) {
    off->Release();
    on->Release();
  }
  for (TQelUser* user : users) user->Release();
}
BENCHMARK(BM_PresenceStorm)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ChangeBatch500(benchmark::State& state) {
  TWorld world(static_cast<int>(state.range(0)));
  world.Make();
  // Declared after the world and so destroyed before it: the items are released while the stored
  // list and the session still exist.
  TChanges changes;
  std::vector<TQelUser*> users = world.Buddies();
  for (size_t i = 0; i < 500 && i < users.size(); ++i) {
    IStowerItemInternal* internal = nullptr;
    IStowerItemInternal* before = nullptr;
    users[i]->Item()->QueryInterface(IID_IStowerItemInternal, reinterpret_cast<void**>(&internal));
    internal->Clone(&before);
    // The clone plays the old state and the live item the new one. Changing the attribute on the
    // clone makes the two differ without touching the loaded list.
    before->SetAttributeAsString(305, u"Before");
    changes.AddItemChange(StowbinChangeKind_Update, before, users[i]->Item(), nullptr);
    before->Release();
    internal->Release();
  }
  for (auto _ : state) {
    world.list->HandleStowbinChanges(&changes);
    QuibDispatchMessages(-1);
  }
  for (TQelUser* user : users) user->Release();
}
BENCHMARK(BM_ChangeBatch500)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_Reorder(benchmark::State& state) {
  std::vector<uint16_t> before, after;
  for (int i = 0; i < state.range(0); ++i) before.push_back(static_cast<uint16_t>(i + 1));
  // A full reversal, 1..1000 to 1000..1, puts every id in a new place when the count is even, as
  // both arguments are.
  after.assign(before.rbegin(), before.rend());
  for (auto _ : state) benchmark::DoNotOptimize(QELOS::QelReorderMoves(before, after, nullptr));
}
BENCHMARK(BM_Reorder)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_TrustedAsBuddy(benchmark::State& state) {
  TWorld world(static_cast<int>(state.range(0)));
  world.Make();
  std::vector<TQelUser*> users = world.Buddies();
  // The last buddy of the last ordinary group: a lookup that walked the list from the front would
  // have to go the whole way, so such a cost would show in the 1k to 5k ratio.
  TQelUser* last = users.back();
  for (auto _ : state) benchmark::DoNotOptimize(last->TrustedAsBuddy());
  for (TQelUser* user : users) user->Release();
}
BENCHMARK(BM_TrustedAsBuddy)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
