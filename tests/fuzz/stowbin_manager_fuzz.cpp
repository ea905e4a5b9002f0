// libFuzzer target: what the stored-list service and the cache file hand the stored-list
// manager. A real manager on a scripted service and session starts up (from an
// in-memory cache file when the input has one), and the input's commands reach it as
// the service delivers them: rights, list replies in parts, not-modified, status and
// error replies, reflected changes and authorization notices, with the request contexts
// the manager gave its queries and change commands, interleaved with commits of the
// copy, time-outs, shut-downs and the service going offline.
//
// Input: one options byte (bit 0: a cache file follows as the first record; bit 1:
// authorization enabled), then records, each U8 subtype, U8 flags, U16 big-endian
// length and that many bytes. Flags: bit 0 more to come; bits 1-2 the context
// (0 none, 1 the last list query, 2 the last change command, 3 the same as a time-out
// of that change command instead of a delivery). Subtype 0xF0 commits a new buddy named
// by the bytes through the copy, 0xF1 asks the manager to shut down, 0xF2 takes the
// service offline.
//
// Any read outside a buffer, leak or crash is a finding, and so is an object left alive
// once the manager is released.
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_object.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;

constexpr uint8_t kOptionCache = 0x01;
constexpr uint8_t kOptionAuthorization = 0x02;
constexpr uint8_t kFlagMore = 0x01;
constexpr uint8_t kCommit = 0xF0;
constexpr uint8_t kShutdown = 0xF1;
constexpr uint8_t kOffline = 0xF2;
enum { kNoContext = 0, kListContext = 1, kChangeContext = 2, kTimeout = 3 };

// A cache file held in memory.
class TMemoryCache : public IStowbinCache {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IStowbinCache, static_cast<IStowbinCache*>(this)})
 public:
  std::vector<uint8_t> file;
  HRESULT Init(const char16_t*) override { return S_OK; }
  HRESULT GetData(IBuffer** out) override {
    *out = nullptr;
    if (file.empty()) return E_FAIL;
    HRESULT hr = CreateBuffer(static_cast<int32_t>(file.size()), file.data(), out);
    if (SUCCEEDED(hr)) (*out)->SetPosition(0);
    return hr;
  }
  HRESULT SetData(IBuffer*) override { return S_OK; }
};

struct SRecord {
  uint8_t subtype = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> bytes;
};

// The next record, or false when the input ends.
bool NextRecord(const uint8_t*& data, size_t& size, SRecord* record) {
  if (size < 4) return false;
  record->subtype = data[0];
  record->flags = data[1];
  size_t length = static_cast<size_t>((data[2] << 8) | data[3]);
  data += 4;
  size -= 4;
  if (length > size) length = size;
  record->bytes.assign(data, data + length);
  data += length;
  size -= length;
  return true;
}

// The context of the last command sent with a subtype in [low, high], or null.
IUnknown* LastContext(const ZoltTest::TFakeStowbinService& service, uint16_t low, uint16_t high) {
  for (size_t i = service.sent.size(); i-- > 0;) {
    if (service.sent[i].subtype >= low && service.sent[i].subtype <= high) {
      return service.sent[i].context.Get();
    }
  }
  return nullptr;
}

void CommitBuddy(IStowbinManagerInternal* manager, const std::vector<uint8_t>& bytes) {
  CComPtr<IStowbin> copy;
  if (manager->GetStowbin(&copy) != S_OK || !copy) return;
  std::u16string name = u"fuzz ";
  for (uint8_t byte : bytes) name += static_cast<char16_t>(u'a' + byte % 26);
  CComPtr<IStowerGroup> group;
  CComPtr<IStowerItem> item;
  if (copy->GetGroup(0, &group) == S_OK && group) {
    group->AddItem(name.c_str(), SBID_Buddy, &item, false);
  } else {
    copy->AddRootItem(name.c_str(), SBID_Deny, &item);
  }
  copy->Commit();
}

void Deliver(ZoltTest::TFakeStowbinService& service, IStowbinManagerInternal* manager,
             const SRecord& record) {
  if (record.subtype == kCommit) {
    CommitBuddy(manager, record.bytes);
    return;
  }
  if (record.subtype == kShutdown) {
    service.owner->OnShutdown(&service);
    return;
  }
  if (record.subtype == kOffline) {
    service.state = ConnectionState_Offline;
    service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
    return;
  }
  const int which = (record.flags >> 1) & 3;
  CComPtr<IUnknown> context;
  if (which == kListContext) context = LastContext(service, 0x04, 0x05);
  if (which == kChangeContext || which == kTimeout) context = LastContext(service, 0x08, 0x0D);
  if (which == kTimeout) {
    service.owner->OnTimeout(&service, 1, context);
    return;
  }
  service.Deliver(record.subtype, record.bytes, context, (record.flags & kFlagMore) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const uint8_t options = data[0];
  ++data;
  --size;
  {
    ZoltTest::TFakeStowbinService service;
    ZoltTest::TFakeStowbinSession session;
    TMemoryCache cache;
    CComPtr<IStowbinManagerInternal> manager;
    if (FAILED(DwemCreateSimpleInstance(CLSID_StowbinManager, IID_IStowbinManagerInternal,
                                        reinterpret_cast<void**>(&manager))) ||
        manager->Init(&session, &service) != S_OK) {
      abort();
    }
    SRecord record;
    if ((options & kOptionCache) && NextRecord(data, size, &record)) cache.file = record.bytes;
    if (options & kOptionAuthorization) manager->EnableAuthorization();
    if (options & kOptionCache) manager->InitStowbin(&cache, u"memory");
    service.owner->OnStartup(&service, false);
    service.state = ConnectionState_Online;
    while (NextRecord(data, size, &record)) Deliver(service, manager, record);
    service.sent.clear();
    manager.Release();
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the manager
  return 0;
}
