// ZOLT::TWoxSession: tunnelled-service requests, their tickets and the sign-on that
// waits for them.
#include "core/signon/wox_session.h"
#include "core/signon/wox_session_internal.h"

using KVET::CComPtr;

namespace ZOLT {

using namespace wox_detail;

// Tunnelled services.

HRESULT TWoxSession::RequestTunneledService(const char16_t* service,
                                            IServiceTicketAgentRequestor* requestor,
                                            IUnknown* context) {
  if ((m_flags & WoxSessionFlags_NoYir) || !(m_flags & WoxSessionFlags_TicketLogin)) {
    return E_UNEXPECTED;
  }
  if (!service || !*service) return E_INVALIDARG;
  if (!requestor) return E_POINTER;
  if (!m_hook) return E_UNEXPECTED;
  CComPtr<IWoxSession> keep(this);
  CComPtr<IServiceTicket> ticket;
  if (DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicket,
                               reinterpret_cast<void**>(&ticket)) != S_OK ||
      ticket->Init(service, m_screenName.GetString() ? m_screenName.GetString() : u"") != S_OK) {
    return E_FAIL;
  }
  const bool own = requestor == static_cast<IServiceTicketAgentRequestor*>(this);
  CComPtr<TTunSvcRequest> request(new TTunSvcRequest(own ? nullptr : requestor, context, ticket));
  if (!own && (m_flags & WoxSessionFlags_Ssl)) {
    // Tickets are presented inside the secure channel, which the connection's TLS
    // replaces: this request could only wait for a handshake that never comes.
    m_tunRequests.push_back(request);
    DenyTunSvcReqs(nullptr, request);
    return S_OK;
  }
  if (m_state == WoxState_Offline || m_state == WoxState_ClientInfoSent) {
    HRESULT hr = StartTunneledSignOn();
    if (FAILED(hr)) return hr;
  }
  m_tunRequests.push_back(request);
  if (m_state == WoxState_Online || m_tunRequests.size() == 1) request->stage = kStageReady;
  // A step that fails from here on is this request's outcome, reported once.
  AdvanceTunSvcReqs(kStageReady);
  return S_OK;
}

// Offline the host is found first in tunnel mode; a kept connection logs in again.
HRESULT TWoxSession::StartTunneledSignOn() {
  if (m_state == WoxState_Offline && m_tunnelMode) return StartDiscovery();
  return DoSignOn();
}

// Advances, in order, every listed request at the given stage or above. The hook and
// the agent may answer from inside their calls, changing or ending any request, so
// the walk goes over a copy and looks each request up again.
void TWoxSession::AdvanceTunSvcReqs(int minimum) {
  CComPtr<IWoxSession> keep(this);
  const std::vector<CComPtr<TTunSvcRequest>> requests = m_tunRequests;
  for (const CComPtr<TTunSvcRequest>& request : requests) {
    if (!FindTunSvcReq(request->Identity()) || request->stage < minimum) continue;
    const int before = request->stage;
    const HRESULT hr = AdvanceTunSvcReq(request);
    // A failure counts only while the request still waits in the step that failed.
    if (FAILED(hr) && FindTunSvcReq(request->Identity()) &&
        (request->stage == before ||
         request->stage == (before >= kStageGranted ? kStagePresented : kStageAsked))) {
      FailTunSvcReq(request, before >= kStageGranted ? ServiceTicketError_TicketPresentmentFailed
                                                     : ServiceTicketError_TicketRequestFailed);
    }
  }
}

HRESULT TWoxSession::AdvanceTunSvcReq(TTunSvcRequest* request) {
  switch (request->stage) {
    case kStageNew:
    case kStageReady: {
      HRESULT hr = EnsureAgent();
      if (FAILED(hr)) return hr;
      request->stage = kStageAsked;
      CComPtr<IServiceTicketHook> hook(m_hook);
      if (!hook) return E_UNEXPECTED;
      return hook->RequestTicket(this, request->ticket, m_password.GetString(), request);
    }
    case kStageGranted: {
      if (!m_secureReady) return S_OK;  // tickets wait for the secure channel
      HRESULT hr = EnsureAgent();
      if (FAILED(hr)) return hr;
      request->stage = kStagePresented;
      CComPtr<IServiceTicketAgent> agent(m_agent);
      return agent->RequestAccess(request->ticket, this, 0, request->Identity());
    }
    default:
      return S_OK;  // waiting for the hook or the host
  }
}

HRESULT TWoxSession::EnsureAgent() {
  if (m_agent) return S_OK;
  if (!m_hook) return E_UNEXPECTED;
  CComPtr<IServiceTicketAgent> agent;
  CComPtr<IKemoStream> stream;
  if (DwemCreateSimpleInstance(CLSID_ServiceTicketAgent, IID_IServiceTicketAgent,
                               reinterpret_cast<void**>(&agent)) != S_OK) {
    return E_FAIL;
  }
  HRESULT hr = GetKemoStream(kGroupServiceTicket, &stream);
  if (FAILED(hr)) return hr;
  hr = agent->Init(stream, m_hook);
  if (FAILED(hr)) return hr;
  m_agent = agent;
  return S_OK;
}

void TWoxSession::FailTunSvcReq(TTunSvcRequest* request, int32_t code) {
  TunSvcDenied(request, MakeError(ErrorCategory_ServiceTicket, code));
}

// Once signed on a denial ends that request alone; before, it ends the sign-on, which
// denies every request with the same error.
void TWoxSession::TunSvcDenied(TTunSvcRequest* request, IError* error) {
  CComPtr<IWoxSession> keep(this);
  if (SignedOn()) {
    DenyTunSvcReqs(error, request);
  } else {
    EndSignOn(error);
  }
}

// Ends the given request (null: all of them) with the error, or 14/9 without one. The
// session's own request is not reported: its end is the end of the sign-on.
void TWoxSession::DenyTunSvcReqs(IError* error, TTunSvcRequest* only) {
  if (m_tunRequests.empty()) return;
  CComPtr<IError> reason(error);
  if (!reason) reason = MakeError(ErrorCategory_ServiceTicket, ServiceTicketError_RequestTimeout);
  std::vector<CComPtr<TTunSvcRequest>> denied;
  if (only) {
    CComPtr<TTunSvcRequest> hold(only);
    if (!RemoveTunSvcReq(only)) return;
    denied.push_back(hold);
  } else {
    denied.swap(m_tunRequests);
  }
  CComPtr<IWoxSession> keep(this);
  CComPtr<IServiceTicketAgent> agent(m_agent);
  for (const CComPtr<TTunSvcRequest>& request : denied) {
    if (request->requestor) {
      request->requestor->OnAccessDenied(agent, request->ticket, request->context, reason);
    }
  }
}

CComPtr<TTunSvcRequest> TWoxSession::FindTunSvcReq(IUnknown* context) const {
  for (const CComPtr<TTunSvcRequest>& request : m_tunRequests) {
    if (context && request->Identity() == context) return request;
  }
  return CComPtr<TTunSvcRequest>();
}

bool TWoxSession::RemoveTunSvcReq(TTunSvcRequest* request) {
  for (auto it = m_tunRequests.begin(); it != m_tunRequests.end(); ++it) {
    if (it->Get() != request) continue;
    m_tunRequests.erase(it);
    return true;
  }
  return false;
}

void TWoxSession::EndSignOn(IError* error) {
  if (m_connection) {
    BeginDisconnect(error);  // its completion denies every request
    return;
  }
  if (m_state == WoxState_TunnelDiscovery) EndDiscovery(false);
  DenyTunSvcReqs(error, nullptr);
  if (m_state != WoxState_Offline) SetState(WoxState_Offline, error);
}

bool TWoxSession::SignedOn() const {
  return m_state == WoxState_Online || m_state == WoxState_Reconnecting ||
         m_state == WoxState_Paused;
}

// The hook's answers; the context must be one of the listed requests that waits for
// the hook, anything else is ignored.
HRESULT TWoxSession::OnTicketGranted(IServiceTicket* /*ticket*/, IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStageAsked) return S_OK;
  request->stage = kStageGranted;
  AdvanceTunSvcReqs(kStageGranted);
  return S_OK;
}

HRESULT TWoxSession::OnTicketDenied(IServiceTicket* /*ticket*/, IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStageAsked) return S_OK;
  FailTunSvcReq(request, ServiceTicketError_TicketRequestFailed);
  return S_OK;
}

// The host's answers through the agent: a grant before the session is signed on is
// the ticket login's success.
HRESULT TWoxSession::OnAccessGranted(IServiceTicketAgent* agent, IServiceTicket* ticket,
                                     IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStagePresented) return S_OK;
  CComPtr<IWoxSession> keep(this);
  if (!SignedOn()) GoOnline(true);
  RemoveTunSvcReq(request);
  if (request->requestor) request->requestor->OnAccessGranted(agent, ticket, request->context);
  AdvanceTunSvcReqs(kStageNew);
  return S_OK;
}

HRESULT TWoxSession::OnAccessDenied(IServiceTicketAgent* /*agent*/, IServiceTicket* /*ticket*/,
                                    IUnknown* context, IError* error) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request) return S_OK;
  TunSvcDenied(request, error);
  return S_OK;
}

HRESULT TWoxSession::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_connection) return E_UNEXPECTED;
  return m_connection->GetLocalAddress(host, port);
}

HRESULT TWoxSession::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (!m_connection) return E_UNEXPECTED;
  return m_connection->GetRemoteAddress(host, port);
}

}  // namespace ZOLT
