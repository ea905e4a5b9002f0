// libFuzzer target: arbitrary bytes as the host's answers on the service-ticket group
// (0x23: error, access reply, ticket push, nonce reply) to an agent with a request in
// flight, or as a tunnel-reservation reply (group 0x62) to the reservation authorizer.
// The first byte picks the receiver, the answer's type, the request's flags and whether
// the answer came through the secure channel; the rest is the answer's data. Any read
// outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_kemo_stream.h"
#include "interfaces/signon_service_ticket.h"
#include "tests/support/component_doubles.h"

namespace {

using KVET::CComPtr;

// Objects that live for the whole run: counted, never deleted.
template <class I>
using TStatic = ZoltTest::TStackNoInterface<I>;

// Keeps the context of the last command so the answer can carry it.
class TStream : public TStatic<IKemoStream> {
 public:
  HRESULT SetOwner(IKemoStreamOwner* owner) override {
    this->owner = owner;
    return S_OK;
  }
  HRESULT SendKemo(const KemoHeaderInfo&, IBuffer*, IUnknown* context) override {
    last = context;
    return S_OK;
  }
  IKemoStreamOwner* owner = nullptr;
  CComPtr<IUnknown> last;
};

class THook : public TStatic<IServiceTicketHook> {
 public:
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RequestTicket(IServiceTicketRequestor*, IServiceTicket*, const char16_t*,
                        IServiceTicketHookCtx*) override {
    return E_NOTIMPL;
  }
  HRESULT ProcessServerData(IServiceTicketInternal* ticket, IBuffer** out) override {
    CComPtr<IBuffer> first, second;
    ticket->GetServerData(&first, &second);
    CComPtr<IBuffer> data, extra;
    ticket->GetEmbeddedData(&data, &extra);
    *out = nullptr;
    return S_OK;
  }
  HRESULT CheckServerAuthenticator(IServiceTicketInternal* ticket) override {
    CComPtr<IBuffer> proof;
    int32_t kind = 0;
    ticket->GetServerAuthenticator(&proof, &kind);
    return S_OK;
  }
  HRESULT OnTicketPushed(const char16_t*, IBuffer*) override { return S_OK; }
};

class TAgentRequestor : public TStatic<IServiceTicketAgentRequestor> {
 public:
  HRESULT OnAccessGranted(IServiceTicketAgent*, IServiceTicket*, IUnknown*) override {
    return S_OK;
  }
  HRESULT OnAccessDenied(IServiceTicketAgent*, IServiceTicket*, IUnknown*, IError*) override {
    return S_OK;
  }
};

class TTicketRequestor : public TStatic<ITicketRequestor> {
 public:
  HRESULT OnTicketReply(IUnknown*, ITicket* ticket) override {
    int32_t port = 0;
    ticket->GetPort(&port);
    return S_OK;
  }
  HRESULT OnTicketError(IUnknown*, IError*) override { return S_OK; }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return S_OK; }
};

template <class T>
CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

CComPtr<IBuffer> DataOf(const uint8_t* data, size_t size) {
  auto buffer = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  buffer->PutBlock(static_cast<int32_t>(size), data);
  buffer->SetPosition(0);
  return buffer;
}

void ToAgent(uint8_t control, const uint8_t* data, size_t size) {
  static const uint16_t kTypes[] = {1, 3, 4, 7};
  TStream stream;
  THook hook;
  TAgentRequestor requestor;
  auto agent = Make<IServiceTicketAgent>(CLSID_ServiceTicketAgent, IID_IServiceTicketAgent);
  auto ticket = Make<IServiceTicket>(CLSID_ServiceTicket, IID_IServiceTicket);
  ticket->Init(u"svc", u"name");
  ticket->SetTicket(DataOf(data, size > 4 ? 4 : size));
  agent->Init(&stream, &hook);
  agent->RequestAccess(ticket, &requestor, (control >> 4) & 3, nullptr);
  const KemoHeaderInfo info = {0x23, kTypes[(control >> 2) & 3], 0, (control & 0x40) != 0,
                               nullptr};
  stream.owner->OnKemoReceived(&stream, info, DataOf(data, size), 0, stream.last);
  // A second answer on the same request: after a nonce it meets the access request.
  stream.owner->OnKemoReceived(&stream, info, DataOf(data, size), 0, stream.last);
  stream.last.Release();
  agent.Release();
}

void ToReservation(uint8_t control, const uint8_t* data, size_t size) {
  TStream stream;
  TTicketRequestor requestor;
  auto authorizer = Make<IMurnWoxAuthorizer>(CLSID_MurnWoxAuthorizer, IID_IMurnWoxAuthorizer);
  authorizer->Init(&stream);
  authorizer->SetFlags((control & 0x10) ? 0x400 : 0);
  authorizer->RequestTicket(&requestor, nullptr);
  const KemoHeaderInfo info = {0x62, 0x0A, 0, (control & 0x40) != 0, nullptr};
  stream.owner->OnKemoReceived(&stream, info, DataOf(data, size), 0, nullptr);
  authorizer.Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  if (data[0] & 1) {
    ToReservation(data[0], data + 1, size - 1);
  } else {
    ToAgent(data[0], data + 1, size - 1);
  }
  return 0;
}
