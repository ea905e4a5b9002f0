// The presence manager at sign-on: 5,000 arrivals for a 5,000-buddy watch set, one
// record per command and 50 per command, each batch followed by the readiness check;
// beside loading the same user blocks into records with IUser::Load alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/stowbin_body.h"

namespace {

using KVET::CComPtr;
using Bytes = std::vector<uint8_t>;

// Times a presence manager taking in 5,000 arrival records from a fake service, and the same
// records loaded straight into user objects. Records builds one byte block per buddy, Commands
// joins the blocks into command bodies, and List loads the buddy list the manager is to watch.
// Before each timed pass Restart takes the service offline and online again, untimed, so that
// every pass starts from a fresh sign-on. The constant must equal the 200 groups of 25 generated
// in Records and List, since item counts are computed from it.
constexpr int kBuddies = 5000;

struct TRuntime {
  TRuntime() {
    // Fills in HOME only when it is unset, and does so before the core library is initialized.
    if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
    if (FAILED(DwemInitialize(nullptr))) abort();
  }
};

// The list's buddies ("buddy g_i", 200 groups of 25) as the server's user blocks.
const std::vector<Bytes>& Records() {
  // Initialized on the first call, ahead of the records, and kept until the process exits. Both
  // benchmarks reach Records before they create their first object, which is what brings the core
  // library up in time.
  static TRuntime runtime;
  static const std::vector<Bytes> records = [] {
    std::vector<Bytes> out;
    for (const ZoltTest::TBodyItem& item : ZoltTest::GenerateBody(200, 25, 0).items) {
      if (item.classNumber != 0) continue;
      // A record starts with a one-byte name length, so names must stay under 256 bytes: "buddy
      // 0_0" gives 9 and then its nine characters. The 18 bytes that follow are the same for every
      // buddy.
      Bytes record = {static_cast<uint8_t>(item.name.size())};
      record.insert(record.end(), item.name.begin(), item.name.end());
      const Bytes block = {0, 0, 0, 2, 0, 1, 0, 2, 0, 0x10, 0, 6, 0, 4, 0, 0, 0, 0};
      record.insert(record.end(), block.begin(), block.end());
      out.push_back(record);
    }
    return out;
  }();
  return records;
}

// Splits the records in order, with a shorter last body if they don't divide evenly: 50 per
// command makes 100 bodies, 1 makes 5,000. perCommand must not be 0, or the outer loop would never
// advance.
std::vector<Bytes> Commands(size_t perCommand) {
  const std::vector<Bytes>& records = Records();
  std::vector<Bytes> out;
  for (size_t i = 0; i < records.size(); i += perCommand) {
    Bytes body;
    for (size_t j = i; j < records.size() && j < i + perCommand; ++j) {
      body.insert(body.end(), records[j].begin(), records[j].end());
    }
    out.push_back(body);
  }
  return out;
}

CComPtr<IStowbin> List() {
  CComPtr<IStowbin> copy;
  DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&copy));
  const Bytes body = ZoltTest::WriteBody(ZoltTest::GenerateBody(200, 25, 0));
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(body.size()), body.data(), &buffer);
  buffer->SetPosition(0);
  // Only S_OK itself is accepted, so another success code also aborts rather than timing a list
  // that loaded differently.
  if (!copy || copy->Load(buffer) != S_OK) abort();
  return copy;
}

// Lives on the benchmark's stack, so AddRef and Release return fixed numbers and never delete it.
// It must therefore be unregistered before the benchmark returns.
class TReadyCounter : public IBuddyManagerListener {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<IBuddyManagerListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnBuddyInfoChange(IBuddyManager*, IUser*, IUser*, const UserChangeMask*) override {
    ++changes;
    return S_OK;
  }
  HRESULT OnBuddyListReady(IBuddyManager*) override {
    ++ready;
    return S_OK;
  }
  int changes = 0;
  int ready = 0;
};

// A started manager watching the list's 5,000 buddies, none with presence data yet.
void Restart(ZoltTest::TFakeStowbinService& service, IBuddyManagerInternal* manager,
             IStowbin* list) {
  // The state field is changed before each notification, so an owner that asks the service during
  // the call sees the new state.
  service.state = ConnectionState_Offline;
  service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
  service.state = ConnectionState_Online;
  service.owner->OnStartup(&service, false);
  // The last two bytes hold the watch limit, high byte first: 0x13 * 256 + 0x88 = 4,864 + 136 =
  // 5,000. A larger kBuddies needs a larger value here.
  service.Deliver(0x03, {0, 1, 0, 2, 0x13, 0x88}, nullptr);  // 5,000 buddies
  service.owner->OnFinalStartup(&service, false);
  manager->StowbinInit(list);
  // Drops what the restart sent, so the fake's log doesn't grow from one iteration to the next.
  service.sent.clear();
}

void BM_Arrivals(benchmark::State& state) {
  const std::vector<Bytes> commands = Commands(static_cast<size_t>(state.range(0)));
  // The service, session and listener are declared before the manager and so are destroyed after
  // it.
  ZoltTest::TFakeStowbinService service;
  ZoltTest::TFakeStowbinSession session;
  TReadyCounter listener;
  CComPtr<IBuddyManagerInternal> manager;
  DwemCreateSimpleInstance(CLSID_BuddyManager, IID_IBuddyManagerInternal,
                           reinterpret_cast<void**>(&manager));
  if (!manager || FAILED(manager->Init(&session, &service))) abort();
  CComPtr<IListenable> listenable;
  manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  listenable->RegisterListener(GUID_NULL, &listener);
  manager->SetCapsFlags(0x3);
  CComPtr<IStowbin> list = List();
  for (auto _ : state) {
    state.PauseTiming();
    Restart(service, manager, list);
    state.ResumeTiming();
    for (const Bytes& command : commands) service.Deliver(0x0B, command, nullptr);
    // Dispatching is inside the timed part, so work the manager posts to this thread's queue while
    // handling arrivals is counted too.
    QuibDispatchMessages(-1);
  }
  // The list must have become ready exactly as often as there were iterations; a missing or
  // repeated notification would mean the timings cover the wrong work.
  if (listener.ready != static_cast<int>(state.iterations())) abort();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBuddies);
  listenable->UnregisterListener(GUID_NULL, &listener);
}
BENCHMARK(BM_Arrivals)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

// Baseline: the same blocks loaded into one record each, nothing else.
void BM_Arrivals_Baseline_UserLoad(benchmark::State& state) {
  const std::vector<Bytes>& records = Records();
  // The user objects and buffers are created once and reused, which keeps their allocation out of
  // the timing.
  std::vector<CComPtr<IUser>> users(records.size());
  for (CComPtr<IUser>& user : users) {
    DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user));
    if (!user) abort();
  }
  std::vector<CComPtr<IBuffer>> buffers;
  for (const Bytes& record : records) {
    CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(record.size()), record.data(), &buffer);
    buffers.push_back(buffer);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < records.size(); ++i) {
      // Each buffer is read again in every iteration, so it has to be rewound before the load.
      buffers[i]->SetPosition(0);
      benchmark::DoNotOptimize(KemoLoadObject(users[i], buffers[i], 0));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBuddies);
}
BENCHMARK(BM_Arrivals_Baseline_UserLoad)->Unit(benchmark::kMillisecond);

}  // namespace
