// Test helpers for the client library: a fixture that starts the library under a
// private HOME and checks at the end that it stops with no core object left; a
// recording event sink; stand-in core managers registered over the managers' class
// ids; a scripted core error object.
#ifndef TESTS_SUPPORT_QEL_FIXTURE_H
#define TESTS_SUPPORT_QEL_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/session/qel_library.h"
#include "client/session/qel_session.h"
#include "core/component/core_module.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_error.h"
#include "interfaces/qel_api.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/support/component_doubles.h"
#include "tests/support/message_fixture.h"

namespace QelTest {

// The library started for the test (the test's own start), stopped at the end.
class TQelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QELOS::LibraryStartCount(), 0) << "an earlier test left the library started";
    ASSERT_EQ(QelInitialize(), S_OK);
  }
  void TearDown() override {
    QuibDispatchMessages(-1);
    DwemSetErrorInfo(nullptr);  // the recorded error information is a core object
    EXPECT_EQ(QELOS::LibraryStartCount(), 1) << "a session or start was left behind";
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "core objects leaked";
    QelUninitialize();
  }
  // A new session with identity unset (null on failure).
  QELOS::TQelSession* NewSession() {
    IQelSession* session = nullptr;
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&session)) != S_OK) return nullptr;
    return static_cast<QELOS::TQelSession*>(session);
  }

  QuibTest::TTempHome m_home;
};

// One delivered event: its number, the session argument and the other arguments in
// event-table order (copies).
struct SEvent {
  DISPID id = 0;
  IDispatch* session = nullptr;
  std::vector<VARIANT> args;
};

// A host sink answering IDispatch and DIID_DQelEvents that records what it gets and
// may run an action inside each event. Lives on the test's stack: its count never
// deletes it.
class TRecordingSink : public IDispatch {
 public:
  ~TRecordingSink() { Clear(); }
  // Drops the recorded events (and the references their arguments hold).
  void Clear() {
    for (SEvent& event : events)
      for (VARIANT& arg : event.args) DwemVarClear(&arg);
    events.clear();
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != DIID_DQelEvents) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const GUID&, uint32_t, uint16_t flags, DISPPARAMS* params, VARIANT*,
                 EXCEPINFO*, uint32_t*) override {
    SEvent event;
    event.id = id;
    EXPECT_EQ(flags, DISPATCH_METHOD);
    uint32_t count = params->cArgs;
    const VARIANT& first = params->rgvarg[count - 1];
    if (first.vt == VT_DISPATCH) event.session = first.pdispVal;
    for (uint32_t i = count - 1; i-- > 0;) {
      VARIANT copy;
      DwemVarInit(&copy);
      DwemVarCopy(&copy, &params->rgvarg[i]);
      event.args.push_back(copy);
    }
    events.push_back(event);
    if (action) action(id);
    return S_OK;
  }

  int refs = 0;
  std::vector<SEvent> events;
  std::function<void(DISPID)> action;
};

// Connects sink to the session's event point; the cookie (0 on failure).
inline uint32_t Connect(QELOS::TQelSession* session, IUnknown* sink, HRESULT* result = nullptr) {
  IConnectionPoint* point = nullptr;
  uint32_t cookie = 0;
  HRESULT hr = session->FindConnectionPoint(DIID_DQelEvents, &point);
  if (SUCCEEDED(hr)) {
    hr = point->Advise(sink, &cookie);
    point->Release();
  }
  if (result) *result = hr;
  return cookie;
}

inline HRESULT Disconnect(QELOS::TQelSession* session, uint32_t cookie) {
  IConnectionPoint* point = nullptr;
  HRESULT hr = session->FindConnectionPoint(DIID_DQelEvents, &point);
  if (FAILED(hr)) return hr;
  hr = point->Unadvise(cookie);
  point->Release();
  return hr;
}

// A stand-in core manager: IManager and IListenable, counting live listeners. It also
// answers the buddy-art manager's interface (every operation E_NOTIMPL), which the
// session's client buddy-art manager requires.
class TStandInManager final : public IPixoManager, public IListenable {
 public:
  explicit TStandInManager(int* alive, int* listeners) : m_alive(alive), m_listeners(listeners) {
    ++*m_alive;
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    IUnknown* face = nullptr;
    if (iid == IID_IUnknown || iid == IID_IManager || iid == IID_IPixoManager)
      face = static_cast<IPixoManager*>(this);
    if (iid == IID_IListenable) face = static_cast<IListenable*>(this);
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) {
      --*m_alive;
      delete this;
    }
    return left;
  }
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT InitCache(IPixoCache*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT AddCachedItem(IPixoItem*, IBuffer*) override { return E_NOTIMPL; }
  HRESULT GetCachedItem(IPixoItem*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT PurgeCache(int64_t) override { return E_NOTIMPL; }
  HRESULT DownloadItem(IPixoDownloadRequestor*, const char16_t*, IPixoItem*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT DownloadUserItem(IPixoDownloadRequestor*, const char16_t*, PixoItemType,
                           IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT UploadItem(IPixoUploadRequestor*, PixoItemType, IBuffer*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT UploadCachedItem(IPixoUploadRequestor*, IPixoItem*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT SetTimeoutPeriod(int32_t) override { return E_NOTIMPL; }
  HRESULT RegisterListener(const GUID&, IUnknown*) override {
    ++*m_listeners;
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown*) override {
    --*m_listeners;
    return S_OK;
  }

 private:
  uint32_t m_refs = 0;
  int* m_alive;
  int* m_listeners;
};

// Class objects making stand-in managers, registered over the class ids of the
// session's thirteen manager groups while the object lives (the library must be
// started).
class TStandInManagers : public IClassFactory {
 public:
  TStandInManagers() {
    for (int32_t group : QELOS::kQelManagerGroups) {
      GUID clsid = ClassIdOf(group);
      EXPECT_EQ(DwemRegisterClassObject(clsid, this), S_OK);
    }
  }
  ~TStandInManagers() {
    for (int32_t group : QELOS::kQelManagerGroups) DwemUnregisterClassObject(ClassIdOf(group));
  }
  static GUID ClassIdOf(int32_t group) {
    GUID clsid = {0x5BE60000u | static_cast<uint32_t>(group), 0x43F9, 0x11D2,
                  {0x9F, 0xE0, 0x00, 0x60, 0xB0, 0x88, 0x3B, 0x25}};
    return clsid;
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    if (failCreation) return E_FAIL;
    auto* made = new TStandInManager(&alive, &listeners);
    made->AddRef();
    HRESULT hr = made->QueryInterface(iid, out);
    made->Release();
    ++created;
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }

  int refs = 0;
  int alive = 0;
  int listeners = 0;
  int created = 0;
  bool failCreation = false;
};

// A scripted core error.
class TFakeError : public ZoltTest::TStackUnknown<IError, &IID_IError> {
 public:
  TFakeError(int32_t category, int32_t code, int32_t subcode = 0, const char16_t* message = u"",
             const char16_t* url = u"")
      : m_category(category), m_code(code), m_subcode(subcode), m_message(message), m_url(url) {}
  HRESULT SetCategory(ErrorCategory) override { return S_OK; }
  HRESULT GetCategory(ErrorCategory* out) override {
    *out = static_cast<ErrorCategory>(m_category);
    return S_OK;
  }
  HRESULT SetCode(int32_t) override { return S_OK; }
  HRESULT GetCode(int32_t* out) override {
    *out = m_code;
    return S_OK;
  }
  HRESULT SetSubcode(int32_t) override { return S_OK; }
  HRESULT GetSubcode(int32_t* out) override {
    *out = m_subcode;
    return S_OK;
  }
  HRESULT SetUrl(const char16_t*) override { return S_OK; }
  HRESULT GetUrl(char16_t** out) override {
    *out = QuibAllocString(m_url);
    return S_OK;
  }
  HRESULT SetMessage(const char16_t*) override { return S_OK; }
  HRESULT GetMessage(char16_t** out) override {
    *out = QuibAllocString(m_message);
    return S_OK;
  }
  HRESULT SetTlvBlock(ITlvBlock*) override { return S_OK; }
  HRESULT GetErrorInfoData(const GUID&, IBuffer**) override { return E_NOTIMPL; }

 private:
  int32_t m_category, m_code, m_subcode;
  const char16_t* m_message;
  const char16_t* m_url;
};

// The text of an allocated string, freed.
inline std::u16string TakeString(char16_t* text) {
  std::u16string copy = text ? text : u"";
  QuibFreeString(text);
  return copy;
}

}  // namespace QelTest

#endif  // TESTS_SUPPORT_QEL_FIXTURE_H
