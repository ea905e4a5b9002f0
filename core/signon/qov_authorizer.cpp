/*
 * Passes a ticket request on to another session and its answers back to whoever asked. Init has to
 * supply the session before RequestTicket, which packs the name into a TLV buffer and names this
 * object as the receiver of the answers. Progress and key prompts leave the request open, while a
 * ticket or an error goes through EndRequest, which clears the stored requestor and context before
 * the outcome is relayed.
 */
#include "core/signon/qov_authorizer.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TQovAuthorizer)

namespace {

constexpr uint32_t kFlagSecure = 0x400;
constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvSecure = 0x008C;

constexpr int32_t kKemoServiceUnavailable = 5;
constexpr int32_t kServiceRequestTimeout = 3;
constexpr int32_t kAuthorizerResvTimeout = 26;

}  // namespace

HRESULT TQovAuthorizer::Init(ISession* session) {
  if (!session) return E_POINTER;
  m_session = session;
  return S_OK;
}

HRESULT TQovAuthorizer::SetUsername(const char16_t* name) {
  if (!m_screenName.TryAssign(name ? name : u"")) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TQovAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!m_session) return E_UNEXPECTED;
  if (!requestor) return E_INVALIDARG;
  // Stored before the service call, so that an answer arriving during that call would find its
  // requestor.
  m_requestor = requestor;
  m_context = context;
  uint32_t flags = 0;
  m_session->GetFlags(&flags);
  KVET::CComPtr<IBuffer> tlvs;
  HRESULT hr = CreateBuffer(&tlvs);
  if (SUCCEEDED(hr)) hr = KemoPutStringTlv(tlvs, kTlvScreenName, m_screenName.GetString());
  if (SUCCEEDED(hr) && (flags & kFlagSecure)) hr = KemoPutEmptyTlv(tlvs, kTlvSecure);
  KVET::CComQIPtr<ISessionInternal, &IID_ISessionInternal> parent(m_session.Get());
  // A session without ISessionInternal and a refused service request both end as E_FAIL, while a
  // buffer error keeps its own code.
  if (SUCCEEDED(hr) && (!parent || FAILED(parent->RequestExternalService(
                                       ESID_AccountLinking, tlvs, this, context)))) {
    hr = E_FAIL;
  }
  // Lets the requestor go without calling it; the caller learns of the failure from the return
  // value.
  if (FAILED(hr)) EndRequest();
  return hr;
}

HRESULT TQovAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_progress;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The parent session's answers, relayed

void TQovAuthorizer::RewriteError(IError* error) {
  if (!error) return;
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  if (category == ErrorCategory_Kemo && code == kKemoServiceUnavailable) {
    // The service's refusal reason reads as a login error.
    int32_t subcode = 0;
    // For example, Kemo code 5 with subcode 24 becomes Authorizer code 24 with subcode 0.
    error->GetSubcode(&subcode);
    error->SetCategory(ErrorCategory_Authorizer);
    error->SetCode(subcode);
    error->SetSubcode(0);
  } else if (category == ErrorCategory_Service && code == kServiceRequestTimeout) {
    error->SetCategory(ErrorCategory_Authorizer);
    error->SetCode(kAuthorizerResvTimeout);
  }
}

// The requestor (the linked session, which holds this authorizer) is let go once it has
// its outcome, so the two do not keep each other alive.
KVET::CComPtr<ITicketRequestor> TQovAuthorizer::EndRequest() {
  m_progress = TicketProgress_Idle;
  m_context.Release();
  KVET::CComPtr<ITicketRequestor> requestor;
  // Moves the reference out, so the member is already null when the outcome is relayed: the
  // requestor can ask for a new ticket from inside its callback, and a second answer to the same
  // request finds nobody to call and returns S_OK.
  requestor.Attach(m_requestor.Detach());
  return requestor;
}

HRESULT TQovAuthorizer::OnTicketReply(IUnknown* context, ITicket* ticket) {
  // Keeps this object alive through the callback, in which the requestor may drop the last other
  // reference.
  KVET::CComPtr<IQovAuthorizer> self(this);
  KVET::CComPtr<ITicketRequestor> requestor = EndRequest();
  return requestor ? requestor->OnTicketReply(context, ticket) : S_OK;
}

HRESULT TQovAuthorizer::OnTicketError(IUnknown* context, IError* error) {
  KVET::CComPtr<IQovAuthorizer> self(this);
  RewriteError(error);
  KVET::CComPtr<ITicketRequestor> requestor = EndRequest();
  return requestor ? requestor->OnTicketError(context, error) : S_OK;
}

HRESULT TQovAuthorizer::OnTicketProgress(IUnknown* context, TicketProgress progress) {
  m_progress = progress;
  // The local reference keeps the requestor alive if the callback ends the request and so clears
  // the member.
  KVET::CComPtr<ITicketRequestor> requestor = m_requestor;
  return requestor ? requestor->OnTicketProgress(context, progress) : S_OK;
}

HRESULT TQovAuthorizer::OnTokenKeyRequired(IUnknown* context, const char16_t* prompt,
                                           uint32_t retry) {
  KVET::CComPtr<ITicketRequestor> requestor = m_requestor;
  return requestor ? requestor->OnTokenKeyRequired(context, prompt, retry) : S_OK;
}

HRESULT TQovAuthorizer::OnPasswordRequired(IUnknown* /*context*/) { return E_NOTIMPL; }

}  // namespace ZOLT
