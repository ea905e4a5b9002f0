// A scripted family-0x13 service and session for tests of the stored-list manager: the
// service records every command it is asked to send (subtype, payload bytes after the
// 10-byte header, context, bypass) and every StartupComplete/ShutdownComplete, answers
// IsPossibleToSend as scripted and keeps a state; the session answers GetHostTime from
// a test clock and keeps its listeners. Both live on the test's stack.
#ifndef TESTS_SUPPORT_FAKE_STOWBIN_SERVICE_H
#define TESTS_SUPPORT_FAKE_STOWBIN_SERVICE_H

#include <string>
#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_service.h"
#include "runtime/alloc_string.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

// Captures what a stored-list manager sends through its service and feeds commands back to it.
// SendKemo runs through SendKemoEx, which appends each accepted command to sent; Deliver goes the
// other way and calls the owner's OnKemoArrival, so SetOwner must have been called with a live
// owner first. The session double supplies the clock, the screen name and the listener list. Tests
// steer both doubles by writing their public fields between calls.
struct SSentKemo {
  uint16_t subtype = 0;
  std::vector<uint8_t> payload;  // after the header
  KVET::CComPtr<IUnknown> context;
  bool bypass = false;
};

class TFakeStowbinService : public IService {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IService, static_cast<IService*>(this)})
 public:
  std::vector<SSentKemo> sent;
  // Borrowed without a reference, so the owner has to outlive every use of Deliver.
  IServiceOwner* owner = nullptr;
  ConnectionState state = ConnectionState_Offline;
  int32_t startupCompletes = 0;
  int32_t shutdownCompletes = 0;
  HRESULT possibleToSend = S_OK;
  // With 2, the first two sends succeed and the third fails. Failed sends are not added to sent,
  // so its size stays at 2 and later sends fail too, until the test changes this field or clears
  // sent.
  int32_t failSendsFrom = -1;  // sends once this many went out fail (-1: none do)
  // Stays at -1 until IsPossibleToSend is called, so a test can tell that the check never ran.
  int32_t lastPossibleCount = -1;
  int32_t timeout = 0;

  // Keeps the send order and any repeats, so a test can compare a whole command sequence at once.
  std::vector<uint16_t> Subtypes() const {
    std::vector<uint16_t> out;
    for (const SSentKemo& kemo : sent) out.push_back(kemo.subtype);
    return out;
  }

  HRESULT GetGroup(int32_t* out) override { *out = 0x13; return S_OK; }
  HRESULT GetConnection(IConnection** out) override { *out = nullptr; return S_FALSE; }
  HRESULT GetSession(ISession** out) override { *out = nullptr; return E_NOTIMPL; }
  HRESULT SetOwner(IServiceOwner* o) override { owner = o; return S_OK; }
  HRESULT GetOwner(IServiceOwner** out) override { *out = nullptr; return E_NOTIMPL; }
  HRESULT GetMaxKemoSize(int32_t* out) override { *out = 8182; return S_OK; }
  // Counts as a send without bypass. As it goes through SendKemoEx, failSendsFrom applies to both
  // forms.
  HRESULT SendKemo(uint16_t subtype, IBuffer* payload, IUnknown* context) override {
    return SendKemoEx(subtype, payload, context, false, false);
  }
  HRESULT SendKemoEx(uint16_t subtype, IBuffer* payload, IUnknown* context, bool,
                     bool bypass) override {
    if (failSendsFrom >= 0 && static_cast<int32_t>(sent.size()) >= failSendsFrom) return E_FAIL;
    SSentKemo kemo;
    kemo.subtype = subtype;
    kemo.context = context;
    kemo.bypass = bypass;
    int32_t total = 0;
    payload->GetTotalBytes(&total);
    // Starts behind the header: a buffer of 14 bytes gives payload bytes 10 to 13, and one of 10
    // bytes or fewer gives an empty payload.
    for (int32_t i = 10; i < total; ++i) {
      uint8_t byte = 0;
      payload->GetU08AtPosition(i, &byte);
      kemo.payload.push_back(byte);
    }
    sent.push_back(kemo);
    return S_OK;
  }
  // Only counts the call. The state stays as it was, so a test that needs another state sets the
  // field itself.
  HRESULT StartupComplete() override { ++startupCompletes; return S_OK; }
  HRESULT ShutdownComplete() override { ++shutdownCompletes; return S_OK; }
  HRESULT Connect() override { return E_NOTIMPL; }
  HRESULT Disconnect() override { return E_NOTIMPL; }
  HRESULT GetState(ConnectionState* out) override { *out = state; return S_OK; }
  HRESULT GetRateMonitor(uint16_t, IRateMonitor** out) override { *out = nullptr; return S_OK; }
  HRESULT SetRequestTimeoutPeriod(int32_t seconds) override { timeout = seconds; return S_OK; }
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override { *out = timeout; return S_OK; }
  HRESULT IsMigrating() override { return S_FALSE; }
  // Notes the count asked for and writes a delay of 0 even when the scripted answer is a refusal.
  HRESULT IsPossibleToSend(int32_t count, uint16_t, int32_t* delay) override {
    lastPossibleCount = count;
    *delay = 0;
    return possibleToSend;
  }
  HRESULT SetReconnect(bool) override { return S_OK; }
  HRESULT ReconnectEnabled() override { return S_FALSE; }

  // Delivers a command of the group to the owner, payload cursor at 0.
  HRESULT Deliver(uint16_t subtype, const std::vector<uint8_t>& payload, IUnknown* context,
                  bool more = false) {
    // Holds the payload alone, without the 10-byte header that sent commands carry.
    KVET::CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer);
    buffer->SetPosition(0);
    // The owner runs inside this call, so whatever it sends in direct response is already in sent
    // when Deliver returns.
    return owner->OnKemoArrival(this, subtype, buffer, 1, context, more);
  }
};

class TFakeStowbinSession : public SignonTest::TSessionInternalStub, public IListenable {
 public:
  // With a screen name the session answers it; without, GetScreenName is E_NOTIMPL.
  explicit TFakeStowbinSession(std::u16string screenName = u"")
      : screenName(std::move(screenName)) {}
  // IUnknown is answered through the ISession base each time, which gives the object one stable
  // identity. No AddRef is made, as the counts below are constants.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IListenable)) {
      *out = static_cast<IListenable*>(this);
      return S_OK;
    }
    if (IsEqualGUID(iid, IID_ISession) || IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<ISession*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the object lives on the stack, where no release may delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetHostTime(int32_t* out) override { *out = hostTime; return S_OK; }
  HRESULT GetScreenName(char16_t** out) override {
    if (screenName.empty()) return TSessionInternalStub::GetScreenName(out);
    *out = QuibAllocString(screenName.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // The interface id is ignored and the pointer is kept without a reference. A listener registered
  // twice is listed twice.
  HRESULT RegisterListener(const GUID&, IUnknown* listener) override {
    listeners.push_back(listener);
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown* listener) override {
    // Removes every equal entry, so one call also undoes a double registration; an unknown
    // listener is no error.
    std::erase(listeners, listener);
    return S_OK;
  }

  std::u16string screenName;
  // Stands still until the test moves it, which keeps results that depend on time repeatable.
  int32_t hostTime = 1000000;
  std::vector<IUnknown*> listeners;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_FAKE_STOWBIN_SERVICE_H
