// libFuzzer target: the server commands the presence and buddy-art managers read. The
// first byte chooses the command - presence notices (rejections, arrivals, departures),
// the presence rights reply, a buddy-art download reply (to a download in flight, the
// second byte's low bit its more flag) or an upload reply - and the rest is its
// payload. Both managers run against the scripted service and watch or ask for a few
// names, so that known and unknown names are crossed. Any read outside a buffer, leak,
// overflow or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/contacts_presence.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;

// A cache that holds nothing, so that inputs leave no files behind.
class TNoCache : public ZoltTest::TStackUnknown<IPixoCache, &IID_IPixoCache> {
 public:
  HRESULT Init(const char16_t*) override { return S_OK; }
  HRESULT AddData(IPixoItem*, IBuffer*) override { return S_OK; }
  HRESULT GetData(IPixoItem*, IBuffer** out) override {
    *out = nullptr;
    return E_FAIL;
  }
  HRESULT Purge(int64_t) override { return S_FALSE; }
};

class TRequestor : public IPixoDownloadRequestor, public IPixoUploadRequestor {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IPixoUploadRequestor)) {
      *out = static_cast<IPixoUploadRequestor*>(this);
      return S_OK;
    }
    *out = static_cast<IPixoDownloadRequestor*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnDownloadComplete(const char16_t*, IPixoItem*, IUnknown*, IBuffer*,
                             IPixoItem*) override {
    return S_OK;
  }
  HRESULT OnDownloadError(const char16_t*, IPixoItem*, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnUploadComplete(PixoItemType, IPixoItem*, IUnknown*) override { return S_OK; }
  HRESULT OnUploadError(PixoItemType, IUnknown*, IError*) override { return S_OK; }
};

ZoltTest::TFakeStowbinService g_buddyService;
ZoltTest::TFakeStowbinService g_pixoService;
ZoltTest::TFakeStowbinSession g_session;
TNoCache g_cache;
TRequestor g_requestor;
CComPtr<IBuddyManagerInternal> g_buddies;
CComPtr<IPixoManager> g_pixo;

IUnknown* LastContext(ZoltTest::TFakeStowbinService& service) {
  return service.sent.empty() ? nullptr : service.sent.back().context.Get();
}

void StartBuddies() {
  DwemCreateSimpleInstance(CLSID_BuddyManager, IID_IBuddyManagerInternal,
                           reinterpret_cast<void**>(&g_buddies));
  if (!g_buddies || FAILED(g_buddies->Init(&g_session, &g_buddyService))) abort();
  IServiceOwner* owner = g_buddyService.owner;
  g_buddies->SetCapsFlags(0x3);
  g_buddyService.state = ConnectionState_Online;
  owner->OnStartup(&g_buddyService, false);
  g_buddyService.Deliver(0x03, {0, 1, 0, 2, 0, 10, 0, 4, 0, 2, 0, 10}, nullptr);
  owner->OnFinalStartup(&g_buddyService, false);
  g_buddies->WatchTempBuddy(u"alice");
  g_buddies->WatchTempBuddy(u"b ob");
}

void StartPixo() {
  DwemCreateSimpleInstance(CLSID_PixoManager, IID_IPixoManager, reinterpret_cast<void**>(&g_pixo));
  if (!g_pixo || FAILED(g_pixo->Init(&g_session, &g_pixoService)) ||
      FAILED(g_pixo->InitCache(&g_cache, u"unused"))) {
    abort();
  }
  g_pixoService.state = ConnectionState_Online;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  if (DwemInitialize(nullptr) != S_OK) return 1;
  StartBuddies();
  StartPixo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  const std::vector<uint8_t> payload(data + 2, data + size);
  const bool more = (data[1] & 1) != 0;
  g_buddyService.sent.clear();
  g_pixoService.sent.clear();
  switch (data[0] % 6) {
    case 0: case 1: case 2:
      g_buddyService.Deliver(static_cast<uint16_t>(0x0A + data[0] % 6), payload, nullptr, more);
      break;
    case 3:
      g_buddyService.Deliver(0x03, payload, nullptr, more);
      break;
    case 4: {
      CComPtr<IPixoItem> item;
      DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item));
      if (!item) abort();
      item->SetType(1);
      item->SetId(u"AQIDBA==");
      g_pixo->DownloadItem(&g_requestor, u"alice", item, nullptr);
      g_pixo->DownloadUserItem(&g_requestor, u"bob", 1, nullptr);
      CComPtr<IUnknown> context = LastContext(g_pixoService);
      g_pixoService.Deliver(0x07, payload, context, more);
      // What is left fails, so that nothing stays queued from one input to the next.
      context = LastContext(g_pixoService);
      if (context) g_pixoService.owner->OnTimeout(&g_pixoService, 1, context);
      break;
    }
    default: {
      g_pixo->UploadItem(&g_requestor, 1, nullptr, nullptr);
      CComPtr<IUnknown> context = LastContext(g_pixoService);
      g_pixoService.Deliver(0x03, payload, context, more);
      break;
    }
  }
  QuibDispatchMessages(-1);
  return 0;
}
