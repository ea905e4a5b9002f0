// libFuzzer target: what a login host sends to the login-host session. The real session
// runs over a stand-in connection (registered in place of the login-host connection) and
// manual timers; once the connection reports itself up, the session sends its client
// information and logs in, and the input's packets reach it as the connection would
// hand them on: login and SecurID commands, host logoff texts, heartbeats, reconnect
// tickets, screen-name switch answers, "yO" replies and KEMO commands for streams and
// listeners. Once online the session has an external-service request and a KEMO
// request with a context pending, so that replies find something to answer.
//
// Input: one options byte (bit 0 ticket login with a hook granting at once, bit 1 the
// connection's TLS in place of the challenge, bit 2 a command stream for group 0x30),
// then packets, each a U16 big-endian token, a U16 big-endian length and bytes; token 0
// lets ten seconds of virtual time pass.
//
// Any read outside a buffer, leak or crash is a finding, and so is an object left alive
// once the session is released.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_ticket.h"
#include "interfaces/signon_wox.h"
#include "interfaces/signon_wox_session.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"
#include "tests/support/manual_timer.h"

namespace {

using KVET::CComPtr;

constexpr uint32_t kTimeStepMs = 10000;

// The connection the session makes: always up, accepts every packet, reports its end
// after the session's call returns (as the real one does).
class TConnection : public ZoltTest::TStackUnknown<IWoxConnection, &IID_IWoxConnection> {
 public:
  HRESULT SetOwner(IWoxConnectionOwner* o) override {
    owner = o;
    return S_OK;
  }
  HRESULT Connect(const char16_t*, int32_t, IProxyDescriptor*, uint32_t) override {
    if (connected) return S_FALSE;
    connected = true;
    return S_OK;
  }
  HRESULT Disconnect() override {
    ending = connected;
    connected = false;
    return S_OK;
  }
  HRESULT SendPacket(unsigned short, IBuffer*) override { return connected ? S_OK : E_UNEXPECTED; }
  HRESULT GetLocalAddress(char16_t**, int32_t*) override { return E_FAIL; }
  HRESULT GetRemoteAddress(char16_t**, int32_t*) override { return E_FAIL; }
  HRESULT IsYIR() override { return S_OK; }
  HRESULT SetTicket(IBuffer*) override { return S_OK; }
  HRESULT SetRetryTimeout(int32_t) override { return S_OK; }

  // Tells the owner of an end the session asked for.
  void ReportEnd() {
    if (!ending) return;
    ending = false;
    if (owner) owner->OnStateChange(this, WoxState_Offline, nullptr);
  }

  IWoxConnectionOwner* owner = nullptr;
  bool connected = false;
  bool ending = false;
};

class THook : public ZoltTest::TStackUnknown<IServiceTicketHook, &IID_IServiceTicketHook> {
 public:
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RequestTicket(IServiceTicketRequestor* requestor, IServiceTicket* ticket,
                        const char16_t*, IServiceTicketHookCtx* context) override {
    return requestor->OnTicketGranted(ticket, context);
  }
  HRESULT ProcessServerData(IServiceTicketInternal*, IBuffer** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT CheckServerAuthenticator(IServiceTicketInternal*) override { return S_OK; }
  HRESULT OnTicketPushed(const char16_t*, IBuffer*) override { return S_OK; }
};

// Takes the replies and time-outs of the requests made and does nothing with them.
class TQuiet : public ITicketRequestor, public IKemoStreamOwner {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnTicketReply(IUnknown*, ITicket*) override { return S_OK; }
  HRESULT OnTicketError(IUnknown*, IError*) override { return S_OK; }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return S_OK; }
  HRESULT OnKemoReceived(IKemoStream*, const KemoHeaderInfo&, IBuffer*, uint16_t,
                         IUnknown*) override {
    return S_OK;
  }
  HRESULT OnKemoTimeout(IKemoStream*, uint16_t, uint16_t, IUnknown*) override { return S_OK; }
};

CComPtr<IBuffer> Payload(const uint8_t* bytes, size_t size) {
  CComPtr<IBuffer> buffer;
  if (CreateBuffer(static_cast<int32_t>(size), bytes, &buffer) != S_OK) abort();
  buffer->SetPosition(0);
  return buffer;
}

// Once online: a "yO" request and a command waiting for its answer.
void MakeRequests(IWoxSession* session, TQuiet& quiet, CComPtr<IBuffer>& context) {
  session->RequestExternalService(ESID_Imap, nullptr, &quiet, nullptr);
  if (CreateBuffer(&context) != S_OK) abort();
  session->SendKemo(0x30, 2, 1, nullptr, context);
}

void Run(uint8_t options, const uint8_t* data, size_t size, ZoltTest::TManualTimers& timers) {
  TConnection connection;
  ZoltTest::TObjectFactory factory(static_cast<IWoxConnection*>(&connection));
  if (DwemRegisterClassObject(CLSID_WoxConnection, &factory) != S_OK) abort();
  THook hook;
  TQuiet quiet;
  {
    CComPtr<IWoxSession> session;
    CComPtr<IZukClientInfo> info;
    if (DwemCreateSimpleInstance(CLSID_WoxSession, IID_IWoxSession,
                                 reinterpret_cast<void**>(&session)) != S_OK ||
        DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                 reinterpret_cast<void**>(&info)) != S_OK) {
      abort();
    }
    uint32_t flags = WoxSessionFlags_NoRetransmit;
    if (options & 1) flags |= WoxSessionFlags_TicketLogin;
    if (options & 2) flags |= WoxSessionFlags_Ssl;
    session->SetConfiguration(u"127.0.0.1", 5190, nullptr, flags);
    session->SetClientInfo(info);
    session->SetServiceTicketHook(&hook);
    CComPtr<IKemoStream> stream;
    if (options & 4) {
      session->GetKemoStream(0x30, &stream);
      if (stream) stream->SetOwner(&quiet);
    }
    session->SignOn(u"alice", u"secret", false, nullptr);
    if (connection.owner) connection.owner->OnStateChange(&connection, WoxState_Online, nullptr);
    CComPtr<IBuffer> context;
    for (size_t pos = 0; size - pos >= 4;) {
      const uint16_t token = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
      const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
      pos += 4;
      const size_t taken = length < size - pos ? length : size - pos;
      if (token == 0) {
        timers.Advance(kTimeStepMs);
      } else if (connection.owner) {
        connection.owner->ProcessPacket(token, Payload(data + pos, taken));
      }
      pos += taken;
      QuibDispatchMessages(-1);
      connection.ReportEnd();
      WoxState state = WoxState_Offline;
      session->GetState(&state);
      if (state == WoxState_Online && !context) MakeRequests(session, quiet, context);
    }
    session->SignOff(WoxSignOffFlags_NoWait);
    connection.ReportEnd();
    if (stream) stream->SetOwner(nullptr);
    stream.Release();
    session.Release();
  }
  DwemUnregisterClassObject(CLSID_WoxConnection);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the session
}

ZoltTest::TManualTimers* g_timers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  if (DwemInitialize(nullptr) != S_OK) return 1;
  g_timers = new ZoltTest::TManualTimers();
  return g_timers->Registered() == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  Run(data[0], data + 1, size - 1, *g_timers);
  return 0;
}
