/*
 * Sends one reservation request over a Kemo stream and turns the answer into a ticket or an error
 * for the requestor. Init has to hand over the stream before RequestTicket, because the send fails
 * without one. A matching reply, the stream's time-out notice and this object's own timer all end
 * in ReportResult, which forgets the request before it calls out. Whichever comes first therefore
 * decides the outcome, and a later one finds no requestor unless a new request has begun.
 */
#include "core/signon/murn_wox_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/timer.h"
#include "runtime/alloc_string.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TMurnWoxAuthorizer)

namespace {

constexpr uint16_t kGroup = 0x0062;
constexpr uint16_t kTypeRequest = 0x0009;
constexpr uint16_t kTypeReply = 0x000A;
constexpr uint16_t kTlvWantCertificate = 0x008C;
constexpr uint32_t kFlagSecureLogin = 0x400;  // SessionFlags bit read here
constexpr int32_t kAuthorizerError = 3;
// How long an unanswered reservation waits.
constexpr int32_t kReplyTimeoutMs = 30000;

}  // namespace

// The stream and the timer refer back to this object as their owner, so that link is cut before
// the references are dropped; someone else may keep the stream alive.
void TMurnWoxAuthorizer::FinalRelease() {
  if (m_stream) m_stream->SetOwner(nullptr);
  m_stream.Release();
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
    m_timer.Release();
  }
}

HRESULT TMurnWoxAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  m_requestor = requestor;
  m_context = context;
  // A call made while a reservation is already running replaces the requestor and sends again, but
  // does not repeat the progress report.
  if (m_progress != TicketProgress_Exchanging) {
    m_progress = TicketProgress_Exchanging;
    CComPtr<ITicketRequestor> keep(requestor);
    CComPtr<IUnknown> keepContext(context);
    requestor->OnTicketProgress(context, TicketProgress_Exchanging);
    if (m_requestor != requestor) return S_OK;  // replaced from inside the report
  }
  // A failure before the reply wait has begun is returned to the caller and not also reported
  // through OnTicketError.
  HRESULT hr = SendMurnTunnelReservationReq();
  if (SUCCEEDED(hr)) hr = StartTimeout();
  if (FAILED(hr)) Forget();  // nothing to answer: the caller has the failure
  return hr;
}

HRESULT TMurnWoxAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_progress;
  return S_OK;
}

HRESULT TMurnWoxAuthorizer::Init(IKemoStream* stream) {
  if (!stream) return E_POINTER;
  // A stream that is being replaced loses its owner first, so that its notices stop arriving here.
  if (m_stream && m_stream != stream) m_stream->SetOwner(nullptr);
  m_stream = stream;
  return m_stream->SetOwner(this);
}

HRESULT TMurnWoxAuthorizer::SetFlags(uint32_t flags) {
  m_flags = flags;
  return S_OK;
}

HRESULT TMurnWoxAuthorizer::SendMurnTunnelReservationReq() {
  if (!m_stream) return E_UNEXPECTED;
  CComPtr<IBuffer> body;
  // The body is one zero byte, followed by an empty TLV 0x8C when flag 0x400 is set. With flags 0
  // it is the single byte alone.
  if (CreateBuffer(&body) != S_OK || body->PutU08(0) != S_OK) return E_FAIL;
  if ((m_flags & kFlagSecureLogin) && KemoPutEmptyTlv(body, kTlvWantCertificate) != S_OK) {
    return E_FAIL;
  }
  if (body->SetPosition(0) != S_OK) return E_FAIL;
  const KemoHeaderInfo info = {kGroup, kTypeRequest, 0, false, nullptr};
  return m_stream->SendKemo(info, body, nullptr);
}

// (Re)starts the reply time-out of the request in progress.
HRESULT TMurnWoxAuthorizer::StartTimeout() {
  if (!m_timer && ZoltCreateTimer(this, &m_timer) != S_OK) return E_FAIL;
  // The timer object is created once and reused; stopping it first gives a repeated request the
  // full 30 seconds.
  m_timer->Stop();
  return m_timer->Start(kReplyTimeoutMs, false) == S_OK ? S_OK : E_FAIL;
}

HRESULT TMurnWoxAuthorizer::OnKemoReceived(IKemoStream* /*stream*/, const KemoHeaderInfo& info,
                                           IBuffer* data, uint16_t /*requestIdLow*/,
                                           IUnknown* /*context*/) {
  if (info.group == kGroup && info.type == kTypeReply) {
    ProcessMurnTunnelReservationReply(data, info.secure);
  }
  return S_OK;
}

HRESULT TMurnWoxAuthorizer::OnKemoTimeout(IKemoStream* /*stream*/, uint16_t /*group*/,
                                          uint16_t /*type*/, IUnknown* /*context*/) {
  ReportFailure();
  return S_OK;
}

HRESULT TMurnWoxAuthorizer::OnTimer(ITimer* /*timer*/) {
  ReportFailure();
  return S_OK;
}

void TMurnWoxAuthorizer::ProcessMurnTunnelReservationReply(IBuffer* data, bool secure) {
  if (!m_requestor) return;
  char16_t* name = nullptr;
  uint8_t unused = 0;
  // The record starts with a name and one byte that are read only to move past them; the ticket
  // data begins right after.
  if (!data || data->GetName(&name) != S_OK || data->GetU08(&unused) != S_OK) {
    QuibFreeString(name);
    return ReportFailure();
  }
  QuibFreeString(name);
  CComPtr<ITicket> ticket;
  CComPtr<IError> error;
  CComPtr<ITlvBlock> block;
  if (DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)) !=
      S_OK) {
    return ReportFailure();
  }
  const HRESULT loaded = ticket->Load(data, m_defaultPort, &error);
  // S_FALSE from Load must come with an error object, which then becomes the outcome; without one
  // there is nothing to tell the requestor, so it counts as unreadable.
  if (FAILED(loaded) || ticket->GetTlvBlock(&block) != S_OK || (loaded == S_FALSE && !error)) {
    return ReportFailure();
  }
  // A certificate name may only come through the secure channel.
  if (block->IsTagPresent(TICKET_TLV_CERT_NAME) == ZOLT_YES && !secure) return ReportFailure();
  ReportResult(ticket, error);
}

void TMurnWoxAuthorizer::ReportFailure() {
  CComPtr<IError> error;
  // Should no error object come out of this, the null ticket still leads ReportResult to
  // OnTicketError.
  KemoMakeError(ErrorCategory_Authorizer, kAuthorizerError, 0, nullptr, &error);
  ReportResult(nullptr, error);
}

// One outcome for the request in progress; nothing without one.
void TMurnWoxAuthorizer::ReportResult(ITicket* ticket, IError* error) {
  // Forget releases the members, so the outcome is delivered through these copies; a request
  // started from inside the callback can then fill the members anew.
  CComPtr<ITicketRequestor> requestor = m_requestor;
  CComPtr<IUnknown> context = m_context;
  Forget();
  if (!requestor) return;
  CComPtr<IMurnWoxAuthorizer> self(this);  // the requestor may let this authorizer go
  if (error || !ticket) {
    requestor->OnTicketError(context, error);
  } else {
    requestor->OnTicketReply(context, ticket);
  }
}

void TMurnWoxAuthorizer::Forget() {
  m_requestor.Release();
  m_context.Release();
  // Back at idle, the next RequestTicket reports Exchanging again.
  m_progress = TicketProgress_Idle;
  if (m_timer) m_timer->Stop();
}

}  // namespace ZOLT
