// libFuzzer target: the server commands the user-information and user-lookup managers
// read. The first byte chooses the command - a user-information reply, a group-
// information reply, a directory entry or keywords reply, a location reply (each to a
// request in flight), the rights reply, or a lookup reply - and the second byte's low
// bit turns the reply into an error command instead; the rest is the payload. Any read
// outside a buffer, leak, overflow or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_user_lookup.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;

// One object stands in for all five requestor interfaces, so any request either manager takes can
// name it. Its callbacks ignore their arguments and return S_OK, because the run exercises how the
// managers read a reply and not what they report.
class TAnyRequestor : public ILocateInfoRequestor,
                      public ILocateGroupInfoRequestor,
                      public ILocateDirectoryRequestor,
                      public ILocateLocationRequestor,
                      public IUserLookupRequestor {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<ILocateInfoRequestor*>(this);
    return S_OK;
  }
  // The counts are constants and Release deletes nothing: the one instance is a global that
  // outlives every request holding it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnRequestUserInfoComplete(const char16_t*, uint32_t, IUnknown*, IUser*,
                                    IUnknown*) override {
    return S_OK;
  }
  HRESULT OnRequestUserInfoError(const char16_t*, uint32_t, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnRequestGroupInfoComplete(IStringList*, IUnknown*, IObjectList*) override {
    return S_OK;
  }
  HRESULT OnRequestGroupInfoError(IStringList*, IUnknown*, IError*) override { return S_OK; }
  HRESULT OnSetDirectoryInfoComplete(DirectoryInfoType, IUnknown*, IUnknown*) override {
    return S_OK;
  }
  HRESULT OnSetDirectoryInfoError(DirectoryInfoType, IUnknown*, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnRequestDirectoryInfoComplete(const char16_t*, DirectoryInfoType, IUnknown*,
                                         IUnknown*) override {
    return S_OK;
  }
  HRESULT OnRequestDirectoryInfoError(const char16_t*, DirectoryInfoType, IUnknown*,
                                      IError*) override {
    return S_OK;
  }
  HRESULT OnRequestLocationInfoComplete(IUnknown*, IObjectList*) override { return S_OK; }
  HRESULT OnRequestLocationInfoError(IUnknown*, IError*) override { return S_OK; }
  HRESULT OnRequestScreenNamesComplete(const char16_t*, IUnknown*, IStringList*) override {
    return S_OK;
  }
  HRESULT OnRequestScreenNamesError(const char16_t*, IUnknown*, IError*) override { return S_OK; }
};

// Each manager gets its own service, so a command recorded in one sent list can't be mistaken for
// the other manager's. These globals are set up once and reused by each input, which is why a run
// has to clear what it leaves behind.
ZoltTest::TFakeStowbinService g_locateService;
ZoltTest::TFakeStowbinService g_lookupService;
ZoltTest::TFakeStowbinSession g_session;
TAnyRequestor g_requestor;
CComPtr<ILocateManager> g_locate;
CComPtr<IUserLookupManager> g_lookup;

// Brings the locate manager online as a session would. Init comes first, since the calls below go
// through the service's owner, then the online state, OnStartup, the rights reply and
// OnFinalStartup.
void StartLocate() {
  DwemCreateSimpleInstance(CLSID_LocateManager, IID_ILocateManager,
                           reinterpret_cast<void**>(&g_locate));
  if (!g_locate || FAILED(g_locate->Init(&g_session, &g_locateService))) abort();
  g_locateService.state = ConnectionState_Online;
  g_locateService.owner->OnStartup(&g_locateService, false);
  // The rights reply comes with no context, as kind 5 later delivers it, and falls between the two
  // startup calls.
  g_locateService.Deliver(0x03, {0, 1, 0, 2, 1, 0, 0, 3, 0, 2, 0, 5}, nullptr);
  g_locateService.owner->OnFinalStartup(&g_locateService, false);
  DwemCreateSimpleInstance(CLSID_UserLookupManager, IID_IUserLookupManager,
                           reinterpret_cast<void**>(&g_lookup));
  // The lookup manager is given Init alone, with no startup calls on its service.
  if (!g_lookup || FAILED(g_lookup->Init(&g_session, &g_lookupService))) abort();
}

// Sends the request the command answers; its reply subtype.
uint16_t Ask(int kind) {
  // The returned subtype has to belong to the request just made, since the caller delivers the
  // payload under it unless the input asks for an error.
  switch (kind) {
    case 0:
      g_locate->RequestUserInfo(&g_requestor, u"alice", 0x41F, nullptr);
      return 0x06;
    case 1: {
      CComPtr<IStringList> names;
      CreateStringList(&names);
      names->AddString(u"alice");
      names->AddString(u"bob");
      g_locate->RequestGroupInfo(&g_requestor, names, nullptr);
      return 0x14;
    }
    // This case and the next make the same call with a different directory type, and each type has
    // its own reply subtype: 0x0C for 1, 0x12 for 2.
    case 2:
      g_locate->RequestDirectoryInfo(&g_requestor, u"alice", 1, nullptr);
      return 0x0C;
    case 3:
      g_locate->RequestDirectoryInfo(&g_requestor, u"alice", 2, nullptr);
      return 0x12;
    // Reached for kind 4 alone, as the caller handles 5 and 6 itself.
    default: {
      CComPtr<IUnknown> query;
      DwemCreateSimpleInstance(CLSID_PublicPlace, IID_IUnknown, reinterpret_cast<void**>(&query));
      g_locate->RequestLocationInfo(&g_requestor, query, 0, nullptr);
      return 0x17;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  if (DwemInitialize(nullptr) != S_OK) return 1;
  // Needs the runtime started above, because both managers are created through it.
  StartLocate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both selector bytes must be present; an input of exactly two bytes is valid and gives an empty
  // payload.
  if (size < 2 || size > 0x10000) return 0;
  const std::vector<uint8_t> payload(data + 2, data + size);
  const bool error = (data[1] & 1) != 0;
  // Emptied before the request is made, so that the last entry afterwards is this input's own
  // command.
  g_locateService.sent.clear();
  g_lookupService.sent.clear();
  // For example, a first byte of 0x09 gives 9 % 7 = 2, a directory entry, and 0x0D gives 13 % 7 =
  // 6, a lookup.
  const int kind = data[0] % 7;
  // The rights reply answers no request here, so it has no context and the error bit has no effect
  // on it.
  if (kind == 5) {
    g_locateService.Deliver(0x03, payload, nullptr);
  } else if (kind == 6) {
    g_lookup->RequestScreenNames(&g_requestor, u"a@b.test", nullptr);
    g_lookupService.Deliver(error ? 0x01 : 0x03, payload, g_lookupService.sent.back().context);
  } else {
    const uint16_t reply = Ask(kind);
    // If the request sent no command, there is no context to answer with and the payload goes
    // unused.
    if (!g_locateService.sent.empty()) {
      // Holds its own reference, so the context stays alive through both the delivery and the
      // timeout.
      CComPtr<IUnknown> context = g_locateService.sent.back().context;
      g_locateService.Deliver(error ? 0x01 : reply, payload, context);
      // Whatever is still waiting times out, so nothing stays from one input to the next.
      g_locateService.owner->OnTimeout(&g_locateService, 1, context);
    }
  }
  // Runs whatever the replies queued while this input is still current; otherwise it would run
  // during a later input and a finding would be blamed on the wrong bytes.
  QuibDispatchMessages(-1);
  return 0;
}
