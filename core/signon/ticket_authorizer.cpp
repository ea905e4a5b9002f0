/*
 * Hands a ticket it already holds to a requestor, but through a message queue, so the answer comes
 * from a later dispatch and not from RequestTicket's own code. Init takes a ready ticket or parses
 * one from a buffer, RequestTicket posts a message, and OnMessage dispatches it to Reply. Reply
 * gives the ticket away, so another Init is needed before the next request.
 */
#include "core/signon/ticket_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/component/object_map.h"
#include "core/signon/yut_ticket.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTicketAuthorizer)

namespace {

constexpr uint16_t kFormReservation = 0x0001;
constexpr uint16_t kFormTicketInformation = 0x0005;
constexpr int32_t kReservationPort = 5190;

// The posted reply; it holds the authorizer until it is dispatched.
class TReplyMessage : public KVET::TEventMessage<TTicketAuthorizer> {
 public:
  explicit TReplyMessage(TTicketAuthorizer* target) : TEventMessage(target) {}
  HRESULT Dispatch() override { return m_target->Reply(); }
};

}  // namespace

HRESULT TTicketAuthorizer::FinalConstruct() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                      reinterpret_cast<void**>(&m_messages))) ||
      !m_messages) {
    return E_FAIL;
  }
  m_messages->SetOwner(this);
  return S_OK;
}

void TTicketAuthorizer::FinalRelease() {
  // The queue may outlive the authorizer, so it is detached before the reference is dropped.
  if (m_messages) m_messages->SetOwner(nullptr);
  m_messages.Release();
}

HRESULT TTicketAuthorizer::Init(IUnknown* source) {
  if (!source) return E_POINTER;
  // Tried before IBuffer, so a source that answers both interfaces is used as the ticket itself
  // and not parsed.
  KVET::CComQIPtr<ITicket, &IID_ITicket> ticket(source);
  if (ticket) {
    m_ticket = ticket;
    return S_OK;
  }
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> buffer(source);
  if (!buffer) return E_INVALIDARG;
  return LoadSerialized(buffer);
}

// The leading U16 selects the format. A reservation has two more U16 values, read and not used, so
// its TLVs start 6 bytes after the initial position.
HRESULT TTicketAuthorizer::LoadSerialized(IBuffer* buffer) {
  int32_t start = 0;
  uint16_t form = 0;
  if (buffer->GetPosition(&start) != S_OK || buffer->GetU16(&form) != S_OK) return E_INVALIDARG;
  if (form == kFormReservation) {
    uint16_t kind = 0;
    uint16_t unused = 0;
    KVET::CComPtr<ITicket> ticket;
    if (buffer->GetU16(&kind) != S_OK || buffer->GetU16(&unused) != S_OK) return E_INVALIDARG;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                          reinterpret_cast<void**>(&ticket));
    if (FAILED(hr) || !ticket) return E_FAIL;
    hr = ticket->Load(buffer, kReservationPort, nullptr);
    if (FAILED(hr)) return hr;
    m_ticket = ticket;  // a reservation carrying an error is kept too
    return S_OK;
  }
  if (form != kFormTicketInformation) return E_INVALIDARG;
  KVET::CComPtr<TYutTicketObject> ticket;
  HRESULT hr = TYutTicket::Create(&ticket);
  // The form word belongs to the data this ticket's Load reads, so the cursor goes back to where
  // it was before that word was taken.
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(start);
  if (SUCCEEDED(hr)) hr = static_cast<IBufferable*>(ticket.Get())->Load(buffer, 0);
  if (FAILED(hr)) return hr;
  m_ticket = static_cast<ITicket*>(ticket.Get());
  return S_OK;
}

HRESULT TTicketAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!m_ticket) return E_FAIL;
  // One request at a time: a second call before Reply has run gives E_UNEXPECTED.
  if (m_state != TicketProgress_Idle || m_requestor || m_context) return E_UNEXPECTED;
  if (!requestor) return E_POINTER;
  KVET::CComPtr<IUnknown> message;
  message = static_cast<IDwemMessage*>(new TReplyMessage(this));
  if (!message) return E_OUTOFMEMORY;
  // State, requestor and context are set before Post, because Reply refuses to run unless it finds
  // them in place.
  m_state = TicketProgress_Queued;
  m_requestor = requestor;
  m_context = context;
  HRESULT hr = m_messages->Post(message);
  if (FAILED(hr)) {
    // Nothing will answer: the request did not start.
    m_state = TicketProgress_Idle;
    m_requestor.Release();
    m_context.Release();
  }
  return hr;
}

HRESULT TTicketAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TTicketAuthorizer::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // Only this authorizer's replies are posted through its queue.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

HRESULT TTicketAuthorizer::Reply() {
  if (!m_requestor || m_state != TicketProgress_Queued) return E_UNEXPECTED;
  KVET::CComPtr<ITicketRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
  KVET::CComPtr<ITicket> ticket;
  // The references are moved to locals and the state is reset before the callback, so the
  // requestor may call Init and RequestTicket again from inside OnTicketReply without meeting
  // leftovers of this request.
  requestor.Attach(m_requestor.Detach());
  context.Attach(m_context.Detach());
  ticket.Attach(m_ticket.Detach());
  m_state = TicketProgress_Idle;
  requestor->OnTicketReply(context, ticket);
  return S_OK;
}

}  // namespace ZOLT
