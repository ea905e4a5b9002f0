/*
 * Carries each access request from the first command to one final callback on its requestor.
 * RequestAccess wraps the ticket, requestor and flags in an SRequestContext, which goes out as the
 * context of every command and is recovered from the answer or timeout, so the agent keeps no list
 * of requests. SendNextKemo picks the next command from the request's state; the reply handlers
 * check that state, store what the host sent in the ticket and finish in Grant or Deny. Init has
 * to come first, since RequestAccess refuses to run without a stream and a hook.
 */
#include "core/signon/service_ticket_agent.h"

#include <new>

#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TServiceTicketAgent)

namespace {

constexpr uint16_t kGroup = 0x23;
constexpr uint16_t kTypeError = 1;
constexpr uint16_t kTypeAccessRequest = 2;
constexpr uint16_t kTypeAccessReply = 3;
constexpr uint16_t kTypeTicketPush = 4;
constexpr uint16_t kTypeNonceRequest = 6;
constexpr uint16_t kTypeNonceReply = 7;
// TLVs of the access reply.
constexpr int32_t kTlvAuthenticator1 = 1;
constexpr int32_t kTlvAuthenticator2 = 2;
constexpr int32_t kTlvServerData1 = 3;
constexpr int32_t kTlvServerData2 = 4;

// Answers only a request context of this agent: how an answer's context is recognised.
constexpr GUID kIidRequestContext = {0xC9B697AD, 0x211E, 0x4ABF,
                                     {0x8C, 0x5F, 0x63, 0x8C, 0x19, 0xF7, 0xF4, 0x32}};

// The state names the answer a request waits for. kIdle holds both before the first command and
// after the end; the ended flag tells the two apart.
enum EState { kIdle = 0, kNonceRequested = 1, kAccessRequested = 2 };

// The value of tag, or null when absent.
CComPtr<IBuffer> ValueOf(ITlvBlock* block, int32_t tag) {
  CComPtr<IBuffer> value;
  if (block->IsTagPresent(tag) == ZOLT_YES) block->GetValueAsBuffer(tag, &value);
  return value;
}

// U32 length, then that many bytes (no more than the data holds); the cursor ends after them.
HRESULT ReadLengthPrefixed(IBuffer* data, CComPtr<IBuffer>& out) {
  uint32_t length = 0;
  int32_t remaining = 0;
  // The length is compared as unsigned before it is cast to int32_t, so a value such as 0x80000000
  // fails here instead of turning negative. With 8 bytes left, a length of 8 passes and 9 gives
  // E_FAIL.
  if (data->GetU32(&length) != S_OK || data->GetRemainingBytes(&remaining) != S_OK ||
      length > static_cast<uint32_t>(remaining)) {
    return E_FAIL;
  }
  CComPtr<IBuffer> view;
  if (data->GetBuffer(static_cast<int32_t>(length), &view) != S_OK) return E_FAIL;
  out = view;
  return S_OK;
}

}  // namespace

// One access request: the context of the commands it sends. It ends once: later
// answers with it are ignored.
class TServiceTicketAgent::SRequestContext : public IUnknown {
 public:
  SRequestContext(IServiceTicket* ticket, IServiceTicketAgentRequestor* requestor,
                  uint32_t flags, IUnknown* context)
      : ticket(ticket), requestor(requestor), flags(flags), context(context) {
    // internal stays null when the ticket does not offer the interface. The request is still sent;
    // OnNonceReply and CheckGrant test for the null and deny it.
    if (ticket) ticket->QueryInterface(IID_IServiceTicketInternal, reinterpret_cast<void**>(&internal));
  }
  virtual ~SRequestContext() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // kIidRequestContext is known to this file alone, so another component's context object does
    // not answer it and From returns null for it.
    if (iid != IID_IUnknown && iid != kIidRequestContext) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  // The count is copied to a local because m_refs is gone once the object has deleted itself.
  uint32_t Release() override {
    const uint32_t refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }

  // The request behind an answer's context, or null.
  static CComPtr<SRequestContext> From(IUnknown* context) {
    CComPtr<SRequestContext> request;
    IUnknown* found = nullptr;
    if (context && context->QueryInterface(kIidRequestContext, reinterpret_cast<void**>(&found)) == S_OK) {
      // QueryInterface has already added a reference, so Attach takes it over without adding
      // another. The downcast holds because no other class answers this id.
      request.Attach(static_cast<SRequestContext*>(found));
    }
    return request;
  }

  int32_t state = kIdle;
  // Set before the requestor is called, and also when RequestAccess fails. Once it is true,
  // answers, timeouts, Grant and Deny leave the request alone.
  bool ended = false;
  CComPtr<IServiceTicket> ticket;
  CComPtr<IServiceTicketInternal> internal;
  CComPtr<IServiceTicketAgentRequestor> requestor;
  uint32_t flags = 0;
  CComPtr<IUnknown> context;

 private:
  uint32_t m_refs = 0;
};

void TServiceTicketAgent::FinalRelease() {
  // The stream may outlive the agent, so it has to forget its owner before the reference is
  // dropped; otherwise it would call a destroyed object.
  if (m_stream) m_stream->SetOwner(nullptr);
  m_stream.Release();
  m_hook.Release();
}

HRESULT TServiceTicketAgent::Init(IKemoStream* stream, IServiceTicketHook* hook) {
  if (!stream || !hook) return E_POINTER;
  // Moving to another stream takes the agent off the old one, which would otherwise go on
  // delivering here. Calling Init again with the same stream skips this.
  if (m_stream && m_stream != stream) m_stream->SetOwner(nullptr);
  m_stream = stream;
  m_hook = hook;
  return m_stream->SetOwner(this);
}

HRESULT TServiceTicketAgent::RequestAccess(IServiceTicket* ticket,
                                           IServiceTicketAgentRequestor* requestor,
                                           uint32_t flags, IUnknown* context) {
  if (!ticket || !requestor) return E_POINTER;
  if (!m_stream || !m_hook) return E_UNEXPECTED;
  // The request starts with a count of 0 and this pointer takes the first reference, which keeps
  // it alive through the send even if the answer arrives and ends it inside that call.
  CComPtr<SRequestContext> request(new (std::nothrow)
                                       SRequestContext(ticket, requestor, flags, context));
  if (!request) return E_OUTOFMEMORY;
  const HRESULT hr = SendNextKemo(request);
  if (FAILED(hr)) request->ended = true;  // the caller has its answer; nothing is reported
  return hr;
}

// Chooses the command by state. With the nonce flag, the first call sees kIdle and sends type 6;
// the call from OnNonceReply sees kNonceRequested and sends type 2 with the dumped ticket. Without
// the flag, the first call sends type 2 at once. A call in kAccessRequested gives E_UNEXPECTED.
HRESULT TServiceTicketAgent::SendNextKemo(SRequestContext* request) {
  CComPtr<IBuffer> body;
  if (CreateBuffer(&body) != S_OK) return E_FAIL;
  if (request->state == kIdle && (request->flags & ServiceTicketAgentFlags_Nonce)) {
    if (body->PutU16(0) != S_OK) return E_FAIL;
    return SendCommand(request, kTypeNonceRequest, body);
  }
  if (request->state != kIdle && request->state != kNonceRequested) return E_UNEXPECTED;
  const HRESULT hr = KemoDumpObject(request->ticket, body, 0);
  if (FAILED(hr)) return hr;
  return SendCommand(request, kTypeAccessRequest, body);
}

// Enters the state the command waits in before sending, since an answer may come at
// once; a failed send goes back.
HRESULT TServiceTicketAgent::SendCommand(SRequestContext* request, uint16_t type, IBuffer* body) {
  const int32_t before = request->state;
  const int32_t waiting = type == kTypeNonceRequest ? kNonceRequested : kAccessRequested;
  request->state = waiting;
  const KemoHeaderInfo info = {kGroup, type, 0, false, nullptr};
  if (body->SetPosition(0) != S_OK) return E_FAIL;
  const HRESULT hr = m_stream->SendKemo(info, body, static_cast<IUnknown*>(request));
  // The state is put back only if it is still the one entered above. If a nonce reply handled
  // inside SendKemo has moved the request from 1 to 2, or an answer has ended it, that newer state
  // stays.
  if (FAILED(hr) && request->state == waiting) request->state = before;
  return hr;
}

HRESULT TServiceTicketAgent::OnKemoReceived(IKemoStream* /*stream*/, const KemoHeaderInfo& info,
                                            IBuffer* data, uint16_t /*requestIdLow*/,
                                            IUnknown* context) {
  // S_FALSE means the command belongs to another group; S_OK means it was taken, even when it is
  // then ignored.
  if (info.group != kGroup) return S_FALSE;
  CComPtr<IServiceTicketAgent> self(this);  // a requestor may let the agent go
  // A pushed ticket answers no request and needs no context, so it is handled before the context
  // lookup that would drop it.
  if (info.type == kTypeTicketPush) return OnTicketPush(data);
  CComPtr<SRequestContext> request = SRequestContext::From(context);
  if (!request || request->ended) return S_OK;
  switch (info.type) {
    case kTypeNonceReply:
      OnNonceReply(request, data);
      break;
    case kTypeAccessReply:
      OnAccessReply(request, data);
      break;
    case kTypeError:
      OnErrorReply(request, data);
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT TServiceTicketAgent::OnKemoTimeout(IKemoStream* /*stream*/, uint16_t group,
                                           uint16_t type, IUnknown* context) {
  if (group != kGroup) return S_FALSE;
  CComPtr<IServiceTicketAgent> self(this);
  CComPtr<SRequestContext> request = SRequestContext::From(context);
  // The subcode is the type of the command that got no answer: 6 for the nonce request, 2 for the
  // access request.
  if (request && !request->ended) Deny(request, ServiceTicketError_RequestTimeout, type);
  return S_OK;
}

void TServiceTicketAgent::OnNonceReply(SRequestContext* request, IBuffer* data) {
  if (request->state != kNonceRequested) return Deny(request, ServiceTicketError_Error, 0);
  uint16_t status = 0;
  if (!data || data->GetU16(&status) != S_OK) {
    return Deny(request, ServiceTicketError_BustedPayload, 0);
  }
  if (status != 0) return Deny(request, ServiceTicketError_WonkyNonce, status);
  CComPtr<IBuffer> nonce;
  // The order matters: the nonce must be in the ticket before SendNextKemo dumps it. A failure in
  // any of these steps ends the request with one code. If the request already ended during the
  // send, Deny does nothing.
  if (!request->internal || ReadLengthPrefixed(data, nonce) != S_OK ||
      request->internal->SetNonce(nonce) != S_OK || FAILED(SendNextKemo(request))) {
    Deny(request, ServiceTicketError_TicketPresentmentFailed, 0);
  }
}

void TServiceTicketAgent::OnAccessReply(SRequestContext* request, IBuffer* data) {
  if (request->state != kAccessRequested) return Deny(request, ServiceTicketError_Error, 0);
  uint16_t status = 0;
  CComPtr<ITlvBlock> block;
  if (!data || data->GetU16(&status) != S_OK) {
    return Deny(request, ServiceTicketError_BustedPayload, 0);
  }
  // The block is read before the status is judged. A status of 5 with an unreadable block gives
  // BustedPayload with subcode 5; with a readable block it gives HostRejectedTicket with subcode
  // 5.
  if (data->GetCountPrefixedTlvBlock(&block) != S_OK) {
    return Deny(request, ServiceTicketError_BustedPayload, status);
  }
  if (status != 0) return Deny(request, ServiceTicketError_HostRejectedTicket, status);
  const int32_t code = CheckGrant(request, block);
  if (code != 0) return Deny(request, code, 0);
  Grant(request);
}

// The server data stored, the server's proof checked, the data processed by the hook:
// 0, or the code that ends the request.
int32_t TServiceTicketAgent::CheckGrant(SRequestContext* request, ITlvBlock* block) {
  IServiceTicketInternal* ticket = request->internal;
  if (!ticket) return ServiceTicketError_ServerDataMalformed;
  // Stored before the hook runs, since the hook is given just the ticket and has to find the
  // server's values there.
  if (ticket->SetServerData(ValueOf(block, kTlvServerData1), ValueOf(block, kTlvServerData2)) !=
      S_OK) {
    return ServiceTicketError_ServerDataMalformed;
  }
  if (request->flags & ServiceTicketAgentFlags_MutualAuth) {
    // TLV 2 is preferred, and TLV 1 is looked at only when TLV 2 is absent. The kind tells the
    // hook, through the ticket, which one it is checking.
    int32_t kind = 2;
    CComPtr<IBuffer> proof = ValueOf(block, kTlvAuthenticator2);
    if (!proof) {
      kind = 1;
      proof = ValueOf(block, kTlvAuthenticator1);
    }
    if (!proof || ticket->SetServerAuthenticator(proof, kind) != S_OK ||
        FAILED(m_hook->CheckServerAuthenticator(ticket))) {
      return ServiceTicketError_MutualAuthFailed;
    }
  }
  CComPtr<IBuffer> processed;
  if (FAILED(m_hook->ProcessServerData(ticket, &processed)) ||
      ticket->SetServerData(nullptr, processed) != S_OK) {
    return ServiceTicketError_ServerDataMalformed;
  }
  return 0;
}

void TServiceTicketAgent::OnErrorReply(SRequestContext* request, IBuffer* data) {
  CComPtr<IError> error;
  if (!data || FAILED(KemoMakeError(data, &error)) || !error) {
    // Emptied so that the second KemoMakeError writes into a null pointer and the requestor gets a
    // general error instead of a half-read one.
    error.Release();
    KemoMakeError(ErrorCategory_ServiceTicket, ServiceTicketError_Error, &error);
  }
  Deny(request, error);
}

// U32 length, the ticket bytes, String name; handed to the hook.
HRESULT TServiceTicketAgent::OnTicketPush(IBuffer* data) {
  if (!m_hook) return E_UNEXPECTED;
  CComPtr<IBuffer> ticket;
  char16_t* name = nullptr;
  // A malformed push is dropped with S_OK, as there is no request to deny.
  if (!data || ReadLengthPrefixed(data, ticket) != S_OK || data->GetString(&name) != S_OK) {
    return S_OK;
  }
  m_hook->OnTicketPushed(name, ticket);
  // GetString allocated the name and it is freed here, so a hook that wants it after the call must
  // copy it.
  QuibFreeString(name);
  return S_OK;
}

void TServiceTicketAgent::Grant(SRequestContext* request) {
  if (request->ended) return;
  request->state = kIdle;
  // Marked as ended before the callback, so that whatever the requestor does from inside it cannot
  // cause a second report for this request.
  request->ended = true;
  request->requestor->OnAccessGranted(this, request->ticket, request->context);
}

void TServiceTicketAgent::Deny(SRequestContext* request, int32_t code, int32_t subcode) {
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_ServiceTicket, code, subcode, nullptr, &error);
  Deny(request, error);
}

void TServiceTicketAgent::Deny(SRequestContext* request, IError* error) {
  if (request->ended) return;
  request->state = kIdle;
  request->ended = true;
  request->requestor->OnAccessDenied(this, request->ticket, request->context, error);
}

}  // namespace ZOLT
