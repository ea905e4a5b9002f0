/*
 * Runs one login request at a time. Begin stores who asked, Open starts the time limit and
 * connects the stream, and Finish, StreamEnded, Fail or OnTimer brings the outcome. Outcomes go
 * through Report, which clears the request before it calls the requestor, so that the callback can
 * begin a new one. The ending steps also hold a reference to the stream's owner, because the
 * requestor may let go of it during the callback. Close drops the request without reporting an
 * outcome.
 */
#include "core/signon/login_request.h"

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/wipe.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "runtime/bstr.h"

using KVET::CComPtr;

namespace ZOLT {

namespace {

// Login error codes (category Authorizer).
constexpr int32_t kCodeError = 3;
constexpr int32_t kCodeAdvisoryUpgrade = 28;

bool IsAdvisoryUpgrade(IError* error) {
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  return error && error->GetCategory(&category) == S_OK && category == ErrorCategory_Authorizer &&
         error->GetCode(&code) == S_OK && code == kCodeAdvisoryUpgrade;
}

CComPtr<IError> AuthorizerError(int32_t subcode) {
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Authorizer, kCodeError, subcode, nullptr, &error);
  return error;
}

}  // namespace

HRESULT TLoginRequest::FindSession(ITicketRequestor* requestor, IUnknown* context,
                                   ISessionInternal** out) {
  *out = nullptr;
  // The requestor is asked first, and the context only when the requestor is null or does not
  // offer the session interface.
  if (requestor &&
      requestor->QueryInterface(IID_ISessionInternal, reinterpret_cast<void**>(out)) == S_OK)
    return S_OK;
  if (context && context->QueryInterface(IID_ISessionInternal, reinterpret_cast<void**>(out)) == S_OK)
    return S_OK;
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT TLoginRequest::Begin(ITicketRequestor* requestor, IUnknown* context,
                             ISessionInternal* session) {
  if (!requestor || !session) return E_INVALIDARG;
  // One request at a time: a second one would leave the first without an outcome.
  if (m_stream || m_requestor) return E_UNEXPECTED;
  m_requestor = requestor;
  m_context = context;
  m_session = session;
  return S_OK;
}

HRESULT TLoginRequest::Open(const TLoginConfig& config, uint32_t girtFlags, IBuffer* signOnData) {
  QUIB::TBstr networkInterface;
  HRESULT hr = m_session ? m_session->GetNetworkInterface(networkInterface.GetBstrPtr())
                         : E_UNEXPECTED;
  if (SUCCEEDED(hr)) {
    hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&m_timer));
  }
  if (SUCCEEDED(hr)) hr = m_timer->SetOwner(m_timerOwner);
  // Started before the connection is made, so that the limit covers connecting as well as waiting
  // for the reply.
  if (SUCCEEDED(hr)) hr = m_timer->Start(kTimeoutMs, false);
  CComPtr<IGirtStream> stream;
  if (SUCCEEDED(hr)) {
    hr = DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                  reinterpret_cast<void**>(&stream));
  }
  if (SUCCEEDED(hr)) {
    stream->SetOwner(m_streamOwner);
    if (girtFlags & GirtConnectFlags_Ssl) stream->SetSslRemoteId(config.host.GetString(), nullptr);
    hr = stream->Connect(config.host.GetString(), config.port, config.Proxy(),
                         networkInterface.GetString(), girtFlags, signOnData);
    // The stream must not call back about a request that is being given up here.
    if (FAILED(hr)) stream->SetOwner(nullptr);
  }
  // The requestor gets no callback for a failure to open; the return value alone tells it.
  // Releasing the three references lets Begin accept another request.
  if (FAILED(hr)) {
    ZoltWipeBuffer(signOnData);
    StopTimer();
    m_requestor.Release();
    m_context.Release();
    m_session.Release();
    return hr;
  }
  // Stored before the progress callback, so that a Close made from inside it finds the stream to
  // disconnect.
  m_stream = stream;
  CComPtr<IGirtStreamOwner> hold(m_streamOwner);  // the requestor may let go on the progress
  SetProgress(TicketProgress_Started);
  return S_OK;
}

void TLoginRequest::Close() {
  StopTimer();
  // Detaching clears the stream's owner first, so the disconnect is not reported back to this
  // request.
  CComPtr<IGirtStream> stream = DetachStream();
  if (stream) stream->Disconnect(nullptr);
  m_requestor.Release();
  m_context.Release();
  m_session.Release();
  m_progress = TicketProgress_Idle;
}

void TLoginRequest::SetProgress(TicketProgress progress) {
  if (progress == m_progress) return;
  // Recorded before the callback, so that the same progress set again from within it is dropped.
  m_progress = progress;
  if (!m_requestor) return;
  // A local reference keeps the requestor alive if the callback closes this request and so empties
  // the member.
  CComPtr<ITicketRequestor> requestor = m_requestor;
  requestor->OnTicketProgress(m_context, progress);
}

void TLoginRequest::PauseLimit() {
  if (m_timer) m_timer->Stop();
}

void TLoginRequest::RestartLimit() {
  // Gives the full limit again, not what was left when it was paused.
  if (m_timer) m_timer->Start(kTimeoutMs, false);
}

void TLoginRequest::AskTokenKey(int32_t count) {
  if (!m_requestor) return;
  PauseLimit();  // the user may take their time
  CComPtr<IGirtStreamOwner> hold(m_streamOwner);
  CComPtr<ITicketRequestor> requestor = m_requestor;
  CComPtr<IUnknown> context = m_context;
  // The last argument only tells a first request from a repeat: a count of 1 gives 0, and 2 or
  // more give 1. The limit stays stopped until RestartLimit.
  requestor->OnTokenKeyRequired(context, nullptr, count > 1 ? 1 : 0);
}

void TLoginRequest::Finish(IBuffer* reply, int32_t defaultPort) {
  CComPtr<IGirtStreamOwner> hold(m_streamOwner);
  // Must come before Report, which releases the session.
  OfferUpgradeNotices(m_session, reply);
  // The stream is taken out before the requestor hears the outcome, so that a new
  // request started from the callback keeps its own connection; it goes whatever the
  // outcome (a kept one would refuse every later request).
  CComPtr<IGirtStream> stream = DetachStream();
  CComPtr<ITicket> ticket;
  CComPtr<IError> error;
  // S_OK brings a ticket, possibly with an advisory error beside it, and S_FALSE with an error is
  // a refusal. Anything else, a ticket object that could not be created included, becomes the
  // general error with subcode 0.
  const HRESULT hr =
      DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)) == S_OK
          ? ticket->Load(reply, defaultPort, &error)
          : E_FAIL;
  if (hr == S_OK) {
    if (IsAdvisoryUpgrade(error) && m_session) m_session->AssertUpgradeRecommended();
    Report(ticket, nullptr);
  } else if (hr == S_FALSE && error) {
    Report(nullptr, error);
  } else {
    Report(nullptr, AuthorizerError(0));
  }
  if (stream) stream->Disconnect(nullptr);
}

void TLoginRequest::StreamEnded(IError* error) {
  CComPtr<IGirtStreamOwner> hold(m_streamOwner);
  // The returned stream is let go without a Disconnect, since it has already ended.
  DetachStream();
  // A given error is passed on as it came. With no error and no request running, nothing is
  // reported.
  if (error) {
    Report(nullptr, error);
  } else if (Running()) {
    // The server closed the link before it had answered: no refusal was heard.
    Report(nullptr, AuthorizerError(SocketStatus_HostClosed));
  }
}

void TLoginRequest::Fail() { ReportAndDisconnect(AuthorizerError(0)); }

HRESULT TLoginRequest::OnTimer(ITimer* timer) {
  // Open creates a new timer each time, so a late tick from an earlier one does not match and
  // cannot end the current request.
  if (!timer || timer != m_timer.Get() || !Running()) return S_OK;
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Socket, SocketStatus_HostTimeout, &error);
  ReportAndDisconnect(error);
  return S_OK;
}

void TLoginRequest::Report(ITicket* ticket, IError* error) {
  m_progress = TicketProgress_Idle;
  StopTimer();
  CComPtr<ITicketRequestor> requestor;
  // The references move into locals, which leaves the members empty for a new Begin while the old
  // requestor and context stay alive for the call.
  requestor.Attach(m_requestor.Detach());
  CComPtr<IUnknown> context;
  context.Attach(m_context.Detach());
  m_session.Release();
  // No requestor means that the request was already reported or closed, so a second outcome goes
  // nowhere.
  if (!requestor) return;
  if (ticket) {
    requestor->OnTicketReply(context, ticket);
  } else {
    requestor->OnTicketError(context, error);
  }
}

void TLoginRequest::ReportAndDisconnect(IError* error) {
  CComPtr<IGirtStreamOwner> hold(m_streamOwner);
  CComPtr<IGirtStream> stream = DetachStream();
  Report(nullptr, error);
  // Works on the local stream, so a connection opened by a new request during the callback is left
  // alone.
  if (stream) stream->Disconnect(nullptr);
}

CComPtr<IGirtStream> TLoginRequest::DetachStream() {
  CComPtr<IGirtStream> stream;
  // Moves the member's reference into the local without changing the count. With the member empty,
  // Begin no longer sees a stream in use.
  stream.Attach(m_stream.Detach());
  if (stream) stream->SetOwner(nullptr);
  return stream;
}

void TLoginRequest::StopTimer() {
  if (!m_timer) return;
  m_timer->Stop();
  // Unhooked before the release, so that the timer keeps no owner even if something else still
  // holds it.
  m_timer->SetOwner(nullptr);
  m_timer.Release();
}

}  // namespace ZOLT
