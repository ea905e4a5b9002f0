// libFuzzer target: the server commands the alert and directory search managers read.
// The first byte chooses the command - an alert notification, an interactive alert, a
// search answer or a keyword answer (each answer to a request in flight) - and the
// second byte's low bit marks a search answer as one of several parts; the rest is the
// payload. The listener and requestors read every string and list handed to them. Any
// read outside a buffer, leak, overflow or crash is a finding.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_rilk.h"
#include "interfaces/messaging_services.h"
#include "interfaces/session_listenable.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;

// Sums the units of a text so that every byte of it is read.
volatile uint32_t g_sink = 0;
void Touch(const char16_t* text) {
  for (const char16_t* p = text; p && *p; ++p) g_sink = g_sink + *p;
}

class TAnyListener : public IAlertManagerListener,
                     public IRilkSearchRequestor,
                     public IRilkKeywordsRequestor {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IRilkSearchRequestor)) {
      *out = static_cast<IRilkSearchRequestor*>(this);
    } else if (IsEqualGUID(iid, IID_IRilkKeywordsRequestor)) {
      *out = static_cast<IRilkKeywordsRequestor*>(this);
    } else {
      *out = static_cast<IAlertManagerListener*>(this);
    }
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ConnectionState, IError*) override { return S_OK; }
  HRESULT OnNotificationReceived(const GUID& id, const SAlertNotification* record) override {
    if (IsEqualGUID(id, ALID_Mail)) {
      Touch(record->kind.mail.text1);
      Touch(record->kind.mail.text2);
      for (const char16_t* text : record->kind.mail.texts) Touch(text);
    } else if (IsEqualGUID(id, ALID_Net2Phone)) {
      Touch(record->kind.telephony.text);
    } else if (IsEqualGUID(id, ALID_Morvane)) {
      Touch(record->kind.morvane.text);
    } else if (IsEqualGUID(id, ALID_Rendered)) {
      const auto& r = record->kind.rendered;
      for (const char16_t* text : {r.text1, r.text2, r.text3, r.text4, r.language4}) Touch(text);
    }
    return S_OK;
  }
  HRESULT OnInteractiveAlertNotificationReceived(IBuffer* data, uint16_t, uint32_t, ITlvBlock*,
                                                 IBuffer* tail) override {
    int32_t n = 0;
    data->GetTotalBytes(&n);
    tail->GetTotalBytes(&n);
    return S_OK;
  }
  HRESULT OnSearchComplete(IUnknown*, IObjectList* entries) override {
    int32_t count = 0;
    entries->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      CComPtr<IRilkEntry> entry;
      entries->GetObjectWithInterface(i, IID_IRilkEntry, reinterpret_cast<void**>(&entry));
      char16_t* text = nullptr;
      if (entry && SUCCEEDED(entry->GetField(1, &text))) Touch(text);
      QuibFreeString(text);
    }
    return S_OK;
  }
  HRESULT OnSearchError(IUnknown*, IError*) override { return S_OK; }
  HRESULT OnKeywordsComplete(IUnknown*, IStringList* keywords) override {
    int32_t count = 0;
    keywords->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      char16_t* text = nullptr;
      keywords->GetString(i, &text);
      Touch(text);
      QuibFreeString(text);
    }
    return S_OK;
  }
  HRESULT OnKeywordsError(IUnknown*, IError*) override { return S_OK; }
};

ZoltTest::TFakeStowbinService g_alertService;
ZoltTest::TFakeStowbinService g_rilkService;
ZoltTest::TFakeStowbinSession g_session;
TAnyListener g_listener;
CComPtr<IAlertManager> g_alerts;
CComPtr<IRilkManager> g_rilk;
CComPtr<IRilkEntry> g_entry;

void Start() {
  DwemCreateSimpleInstance(CLSID_AlertManager, IID_IAlertManager,
                           reinterpret_cast<void**>(&g_alerts));
  if (!g_alerts || FAILED(g_alerts->Init(&g_session, &g_alertService))) abort();
  CComPtr<IListenable> listenable;
  g_alerts->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  IAlertManagerListener* listener = &g_listener;
  if (!listenable || FAILED(listenable->RegisterListener(GUID_NULL, listener))) abort();
  DwemCreateSimpleInstance(CLSID_RilkManager, IID_IRilkManager, reinterpret_cast<void**>(&g_rilk));
  if (!g_rilk || FAILED(g_rilk->Init(&g_session, &g_rilkService))) abort();
  DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry, reinterpret_cast<void**>(&g_entry));
  if (!g_entry) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  if (DwemInitialize(nullptr) != S_OK) return 1;
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  const std::vector<uint8_t> payload(data + 2, data + size);
  const bool partial = (data[1] & 1) != 0;
  g_rilkService.sent.clear();
  switch (data[0] % 4) {
    case 0: g_alertService.Deliver(0x07, payload, nullptr); break;
    case 1: g_alertService.Deliver(0x23, payload, nullptr); break;
    case 2:
    case 3: {
      const bool search = data[0] % 4 == 2;
      if (search) {
        g_rilk->SearchDirectory(&g_listener, DirectoryInfoType_Entry, g_entry, nullptr);
      } else {
        g_rilk->RequestAvailableKeywords(&g_listener, nullptr);
      }
      if (g_rilkService.sent.empty()) break;
      CComPtr<IUnknown> context = g_rilkService.sent.back().context;
      g_rilkService.Deliver(search ? 0x03 : 0x05, payload, context, partial);
      // A search left open by a partial answer is closed by a final one.
      if (search && partial) g_rilkService.Deliver(0x03, {0, 5, 0, 0, 0, 0}, context);
      break;
    }
  }
  QuibDispatchMessages(-1);
  return 0;
}
