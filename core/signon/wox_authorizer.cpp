/*
 * Gets a ticket in two stages: it signs a Wox session of its own on to the login host, then lets
 * m_reservation ask for the ticket over that session's stream. RequestTicket starts the sign-on,
 * and OnStateChange either passes the requestor to m_reservation when the session is online or
 * reports an error when it goes offline. m_requestor, m_context and m_progress describe the
 * sign-on stage alone and are cleared by Forget before the second stage or a report. If the
 * session is not offline when a request comes, the first stage is skipped.
 */
#include "core/signon/wox_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/wipe.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TWoxAuthorizer)

namespace {

// The KEMO group whose stream FinalConstruct takes from the session for the ticket requests.
constexpr uint16_t kReservationGroup = 0x62;
constexpr int32_t kAuthorizerError = 3;
// SessionFlags bits read here.
constexpr uint32_t kSessionFlagOne = 0x1;
constexpr uint32_t kSessionFlagSecureChannel = 0x40;
constexpr uint32_t kSessionFlagTicketLogin = 0x100;
constexpr uint32_t kSessionFlagSecureLogin = 0x400;

}  // namespace

HRESULT TWoxAuthorizer::FinalConstruct() {
  CComPtr<IListenable> listenable;
  // The order matters: the session supplies both the listener list and the stream, and
  // m_reservation is initialized with that stream. The first step that fails stops the chain and
  // fails the construction, with the later members left unset.
  if (DwemCreateSimpleInstance(CLSID_WoxSession, IID_IWoxSession,
                               reinterpret_cast<void**>(&m_session)) != S_OK ||
      m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)) != S_OK ||
      listenable->RegisterListener(GUID_NULL, static_cast<IWoxSessionListener*>(this)) != S_OK ||
      m_session->GetKemoStream(kReservationGroup, &m_stream) != S_OK ||
      DwemCreateSimpleInstance(CLSID_MurnWoxAuthorizer, IID_IMurnWoxAuthorizer,
                               reinterpret_cast<void**>(&m_reservation)) != S_OK ||
      m_reservation->Init(m_stream) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

void TWoxAuthorizer::FinalRelease() {
  // The session and stream are tested because a failed FinalConstruct can leave them null.
  if (m_session) {
    CComPtr<IListenable> listenable;
    if (m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)) == S_OK) {
      // The listener is removed before the sign-off below, so the state change that the sign-off
      // causes is not delivered to an object that is going away.
      listenable->UnregisterListener(GUID_NULL, static_cast<IWoxSessionListener*>(this));
    }
    WoxState state = WoxState_Offline;
    m_session->GetState(&state);
    if (state != WoxState_Offline) m_session->SignOff(WoxSignOffFlags_NoWait);
  }
  m_reservation.Release();  // lets go of the stream's owner slot
  if (m_stream) m_stream->SetOwner(nullptr);
  m_stream.Release();
  m_session.Release();
  ZoltWipeText(m_password);
}

// Requests.

HRESULT TWoxAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  // Only the sign-on stage is refused here. After the hand-over m_progress is idle again, and a
  // further request goes straight to m_reservation.
  if (m_progress != TicketProgress_Idle) return E_UNEXPECTED;
  WoxState state = WoxState_Offline;
  m_session->GetState(&state);
  if (state != WoxState_Offline) return SendTicketRequest(requestor, context);
  // Requestor, context and progress are stored before the report, so a call back from inside it
  // finds the request in place.
  m_requestor = requestor;
  m_context = context;
  m_progress = TicketProgress_Started;
  // The requestor may release its last reference to this object during the report; self keeps the
  // members valid until the method returns.
  CComPtr<IWoxAuthorizer> self(this);
  requestor->OnTicketProgress(context, TicketProgress_Started);
  if (m_requestor != requestor) return S_OK;  // ended from inside the report
  HRESULT hr = StartSignOn();
  // A sign-on that cannot start reports nothing later: the caller has the failure.
  if (FAILED(hr) && m_requestor == requestor) Forget();
  return hr;
}

// Two independent choices are made here: tunnel mode selects how the session is reached, and a
// service name selects a tunneled service request instead of a plain sign-on. Configuration and
// client information are set before either kind of sign-on begins.
HRESULT TWoxAuthorizer::StartSignOn() {
  const uint32_t flags = SessionFlags();
  if (m_tunnelMode) {
    m_session->SetTunnelConfiguration(m_tunnelAddress, m_tunnelNetmask, flags, m_loginPort,
                                      m_gatewayPort);
  } else {
    m_session->SetConfiguration(m_host.GetString(), m_port, m_proxy, flags);
  }
  m_session->SetClientInfo(ClientInfoFor(m_context));
  if (m_serviceName.IsEmpty()) {
    return m_session->SignOn(m_username.GetString(), m_password.GetString(), false, nullptr);
  }
  m_session->SetScreenName(m_username.GetString());
  m_session->SetPassword(m_password.GetString());
  return m_session->RequestTunneledService(m_serviceName.GetString(), this, nullptr);
}

// Translates the authorizer's flag bits into those of the Wox session and drops the rest. m_flags
// of 0x500, for example, gives NoRetransmit with TicketLogin and Ssl.
uint32_t TWoxAuthorizer::SessionFlags() const {
  uint32_t flags = WoxSessionFlags_NoRetransmit;
  if (m_flags & kSessionFlagOne) flags |= 0x1;
  if (m_flags & kSessionFlagSecureChannel) flags |= WoxSessionFlags_SecureChannel;
  if (m_flags & kSessionFlagTicketLogin) flags |= WoxSessionFlags_TicketLogin;
  if (m_flags & kSessionFlagSecureLogin) flags |= WoxSessionFlags_Ssl;
  return flags;
}

// The held record, or one filled from the core session given as context.
CComPtr<IZukClientInfo> TWoxAuthorizer::ClientInfoFor(IUnknown* context) {
  // Information set by the caller takes precedence. A record built below is not stored, so the
  // next sign-on reads its own context afresh.
  if (m_clientInfo || !context) return m_clientInfo;
  CComPtr<ISessionInternal> session;
  CComPtr<IZukClientInfo> info;
  if (context->QueryInterface(IID_ISessionInternal, reinterpret_cast<void**>(&session)) != S_OK ||
      DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                               reinterpret_cast<void**>(&info)) != S_OK) {
    return info;
  }
  char16_t* name = nullptr;
  int32_t clientId = 0, major = 0, minor = 0, point = 0, build = 0;
  uint32_t distribution = 0;
  if (session->GetClientIdentity(&name, &clientId, &major, &minor, &point, &build,
                                 &distribution) == S_OK) {
    // Only the major and minor numbers are passed on. Version and locale are both optional: if one
    // cannot be read, the record is still returned without it.
    info->SetVersionNumber(major, minor);
  }
  QuibFreeString(name);
  char16_t* language = nullptr;
  char16_t* country = nullptr;
  char16_t* third = nullptr;
  if (session->GetLocale(&language, &country, &third) == S_OK) {
    if (language) info->SetLanguage(language);
    if (country) info->SetCountry(country);
  }
  QuibFreeString(language);
  QuibFreeString(country);
  QuibFreeString(third);
  return info;
}

HRESULT TWoxAuthorizer::SendTicketRequest(ITicketRequestor* requestor, IUnknown* context) {
  // The flags are passed before each request, so m_reservation works with the latest
  // configuration.
  HRESULT hr = m_reservation->SetFlags(m_flags);
  if (FAILED(hr)) return hr;
  return m_reservation->RequestTicket(requestor, context);
}

HRESULT TWoxAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  // While the sign-on runs, the progress is the one kept here; afterwards m_reservation knows how
  // far the ticket request is.
  if (m_progress != TicketProgress_Idle) {
    *out = m_progress;
    return S_OK;
  }
  return m_reservation->GetState(out);
}

void TWoxAuthorizer::ReportResult(ITicket* ticket, IError* error) {
  // The request is copied to locals and cleared before the requestor is called. The requestor can
  // thus start a new request from inside its callback without being refused or having it wiped out
  // afterwards.
  CComPtr<ITicketRequestor> requestor = m_requestor;
  CComPtr<IUnknown> context = m_context;
  Forget();
  if (!requestor) return;
  CComPtr<IWoxAuthorizer> self(this);  // the requestor may let this authorizer go
  if (error) {
    requestor->OnTicketError(context, error);
  } else {
    requestor->OnTicketReply(context, ticket);
  }
}

// Setting the progress back to idle is what lets RequestTicket accept a new request and makes
// OnStateChange ignore further events.
void TWoxAuthorizer::Forget() {
  m_requestor.Release();
  m_context.Release();
  m_progress = TicketProgress_Idle;
}

// Configuration.

HRESULT TWoxAuthorizer::GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                                         uint32_t* flags) {
  if (!host || !port || !proxy || !flags) return E_POINTER;
  *host = m_host.Copy();
  *port = m_port;
  *proxy = m_proxy;
  if (*proxy) (*proxy)->AddRef();
  *flags = m_flags;
  return S_OK;
}

HRESULT TWoxAuthorizer::SetConfiguration(const char16_t* host, int32_t port,
                                         IProxyDescriptor* proxy, uint32_t flags) {
  // Checked before anything is stored, so a refused call leaves the earlier configuration whole.
  if (!host || port == 0) return E_INVALIDARG;
  m_host = host;
  m_port = port;
  m_proxy = proxy;
  m_flags = flags;
  return S_OK;
}

HRESULT TWoxAuthorizer::GetUsername(char16_t** out) {
  if (!out) return E_POINTER;
  *out = m_username.Copy();
  return S_OK;
}

HRESULT TWoxAuthorizer::SetUsername(const char16_t* name) {
  m_username = name;
  return S_OK;
}

HRESULT TWoxAuthorizer::SetPassword(const char16_t* password) {
  // The old text is wiped first, because an assignment alone could free its memory with the
  // password still in it.
  ZoltWipeText(m_password);
  m_password = password;
  return S_OK;
}

// The password is never handed back in the clear.
HRESULT TWoxAuthorizer::GetStoredPassword(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

// There is no separate stored form here: the text is used as the password itself.
HRESULT TWoxAuthorizer::SetStoredPassword(const char16_t* text) { return SetPassword(text); }

// Answers the question that OnSecurIdKeyRequired passes to the requestor; the key goes directly to
// the session.
HRESULT TWoxAuthorizer::SetTokenKey(const char16_t* key) { return m_session->SetSecurIdKey(key); }

HRESULT TWoxAuthorizer::GetLocalAddress(char16_t** host, int32_t* port) {
  return m_session->GetLocalAddress(host, port);
}

HRESULT TWoxAuthorizer::GetRemoteAddress(char16_t** host, int32_t* port) {
  return m_session->GetRemoteAddress(host, port);
}

HRESULT TWoxAuthorizer::SetZukClientInfo(IZukClientInfo* info) {
  m_clientInfo = info;
  return S_OK;
}

HRESULT TWoxAuthorizer::GetZukClientInfo(IZukClientInfo** info) {
  if (!info) return E_POINTER;
  *info = m_clientInfo;
  if (*info) (*info)->AddRef();
  return S_OK;
}

HRESULT TWoxAuthorizer::SetTunnelConfiguration(uint32_t address, uint32_t netmask,
                                               uint32_t flags, int32_t loginPort,
                                               int32_t gatewayPort) {
  if (address == 0) return E_INVALIDARG;
  m_tunnelAddress = address;
  m_tunnelNetmask = netmask;
  // The flags share one field with SetConfiguration, so the later of the two calls decides them.
  m_flags = flags;
  m_loginPort = loginPort;
  m_gatewayPort = gatewayPort;
  // From now on StartSignOn uses the tunnel values in place of host, port and proxy.
  m_tunnelMode = true;
  return S_OK;
}

HRESULT TWoxAuthorizer::GetTunnelConfiguration(uint32_t* address, uint32_t* netmask,
                                               uint32_t* flags, int32_t* loginPort,
                                               int32_t* gatewayPort) {
  // Without an earlier SetTunnelConfiguration there are no values to return, and this is reported
  // even before the pointers are checked.
  if (!m_tunnelMode) return E_UNEXPECTED;
  if (!address || !netmask || !flags || !loginPort || !gatewayPort) return E_POINTER;
  *address = m_tunnelAddress;
  *netmask = m_tunnelNetmask;
  *flags = m_flags;
  *loginPort = m_loginPort;
  *gatewayPort = m_gatewayPort;
  return S_OK;
}

HRESULT TWoxAuthorizer::GetServiceTicketHook(IServiceTicketHook** hook) {
  return m_session->GetServiceTicketHook(hook);
}

HRESULT TWoxAuthorizer::SetServiceTicketHook(IServiceTicketHook* hook) {
  return m_session->SetServiceTicketHook(hook);
}

HRESULT TWoxAuthorizer::SetServiceName(const char16_t* name) {
  // A name that is not empty makes StartSignOn request the tunneled service; an empty one brings
  // back the plain sign-on.
  m_serviceName = name;
  return S_OK;
}

// Login-host session events.

HRESULT TWoxAuthorizer::OnStateChange(IWoxSession* /*session*/, WoxState state, IError* error) {
  // No sign-on is under way. This is also the case after the hand-over, so a later offline event
  // is not reported from here.
  if (m_progress == TicketProgress_Idle) return S_OK;
  // The calls below reach the requestor, which may let go of this object.
  CComPtr<IWoxAuthorizer> self(this);
  if (state == WoxState_Offline) {
    // An end without an error still ends the request.
    CComPtr<IError> reported(error);
    if (!reported) KemoMakeError(ErrorCategory_WoxConnection, 10, &reported);
    ReportResult(nullptr, reported);
  } else if (state == WoxState_Online) {
    // Forget releases the members, so these locals keep requestor and context alive for the
    // hand-over.
    CComPtr<ITicketRequestor> requestor = m_requestor;
    CComPtr<IUnknown> context = m_context;
    Forget();  // the reservation answers the requestor from now on
    if (FAILED(SendTicketRequest(requestor, context))) {
      // The failed hand-over left the members empty. They are put back because ReportResult takes
      // its recipient from them.
      m_requestor = requestor;
      m_context = context;
      CComPtr<IError> failure;
      KemoMakeError(ErrorCategory_Authorizer, kAuthorizerError, 0, nullptr, &failure);
      ReportResult(nullptr, failure);
    }
  }
  return S_OK;
}

HRESULT TWoxAuthorizer::OnSecurIdKeyRequired(IWoxSession* /*session*/, bool /*nextCode*/) {
  // After the hand-over m_requestor is empty, and the question is then not passed on.
  if (m_requestor) m_requestor->OnTokenKeyRequired(m_context, nullptr, 0);
  return S_OK;
}

HRESULT TWoxAuthorizer::OnPasswordRequired(IWoxSession* session) {
  // The question is answered at once with a null password; the requestor is not asked.
  session->SetPassword(nullptr);
  return S_OK;
}

// Packets need no handling here, since the ticket answer comes through m_reservation and the
// stream it was given.
HRESULT TWoxAuthorizer::OnPacketReceived(IWoxSession*, unsigned short, IBuffer*) { return S_OK; }

HRESULT TWoxAuthorizer::OnKemoReceived(IWoxSession*, const KemoHeaderInfo&, IBuffer*, uint16_t,
                                       IUnknown*) {
  return S_OK;
}

HRESULT TWoxAuthorizer::OnKemoTimeout(IWoxSession*, uint16_t, uint16_t, IUnknown*) {
  return S_OK;
}

// A grant needs no step of its own: the request moves on when OnStateChange sees the session
// online.
HRESULT TWoxAuthorizer::OnAccessGranted(IServiceTicketAgent*, IServiceTicket*, IUnknown*) {
  return S_OK;
}

HRESULT TWoxAuthorizer::OnAccessDenied(IServiceTicketAgent*, IServiceTicket*, IUnknown*,
                                       IError*) {
  return S_OK;
}

}  // namespace ZOLT
