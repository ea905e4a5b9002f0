/*
 * Fetches a list of connection routes over HTTP and tries them in turn until an authorizer
 * delivers a ticket, fails for a reason other than a socket error, or no route is left. SignOn
 * stores the session and credentials and posts the request; OnResponse parses the reply and
 * TrySignon moves the route cursor forward. Time-outs and socket errors lead back into TrySignon,
 * while other ticket events are relayed to the session. A ticket reply and a failure both pass
 * through EndSignOn, which clears m_session, and the handlers take a null session to mean that no
 * sign-on is running.
 */
#include "core/signon/enterprise_config_agent.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/proxy_settings.h"
#include "core/net/wipe.h"
#include "core/signon/enterprise_settings.h"
#include "core/signon/open_replies.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"
#include "runtime/library.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TEnterpriseConfigAgent)

namespace {

using Row = QUIB::TXmlSerializable::SXmlMapEntry;
using QUIB::TXmlSerializable;
using QUIB::XmlMemberOffset;
using TData = TEnterpriseConfigAgent::SZeqResponse::SZeqData;

// Session flags that ConfigAuthorizer decides for each route: a yut route adds 0x40 and connection
// type "ssl" adds 0x400, so a yut route over ssl adds 0x440.
constexpr uint32_t kFlagSecureKind = 0x40;
constexpr uint32_t kFlagSecure = 0x400;

constexpr int32_t kErrorCategoryAgent = 19;
constexpr int32_t kAuthorizerError = 3;
// The two default ports apply when a route's port is 0, which is also the member's initial value.
constexpr int32_t kVonkDefaultPort = 5190;
constexpr int32_t kYutDefaultPort = 443;
constexpr int32_t kTunnelPort = 80;
constexpr int32_t kTimerGraceMs = 5000;

HRESULT CopyText(const QUIB::TBstr& text, char16_t** out) {
  // A null out means the caller does not want this value, which counts as success. Otherwise the
  // caller receives a newly allocated string.
  if (!out) return S_OK;
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// False when memory ran out (the query is then unusable).
bool AddParameter(QUIB::TBstr& query, const char16_t* key, const QUIB::TBstr& value) {
  // Only the value is URL-encoded, so the key must already be valid in a query. The ampersand goes
  // in only when the query has text: adding a=1 and then b=2 gives a=1&b=2.
  QUIB::TBstr encoded;
  return QuibUrlEncode(value.GetString(), encoded) &&
         (query.IsEmpty() || query.TryAppend(u'&')) && query.TryAppend(key) &&
         query.TryAppend(u'=') && query.TryAppend(encoded);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The reply record

const Row* TData::GetXmlEntries() const {
  // Each row ties a name to a member by offset, so the type flag has to agree with the member's
  // declared type: kTypeInt for int32_t, kTypeString for TBstr. The null row ends the table.
  static const Row kRows[] = {
      {"", "name", XmlMemberOffset(&TData::name), kAttribute | kTypeString},
      {"", "priority", XmlMemberOffset(&TData::priority), kAttribute | kTypeInt},
      {"", "end-point.hosttype", XmlMemberOffset(&TData::hostType), kTypeString},
      {"", "end-point.host", XmlMemberOffset(&TData::host), kTypeString},
      {"", "end-point.port", XmlMemberOffset(&TData::port), kTypeInt},
      {"", "end-point.conntype", XmlMemberOffset(&TData::connType), kTypeString},
      {"", "end-point.conntimeout", XmlMemberOffset(&TData::connTimeout), kTypeInt},
      {"", "proxy.use_proxy", XmlMemberOffset(&TData::useProxy), kTypeString},
      {"", "proxy.host", XmlMemberOffset(&TData::proxyHost), kTypeString},
      {"", "proxy.port", XmlMemberOffset(&TData::proxyPort), kTypeInt},
      {"", "proxy.protocol", XmlMemberOffset(&TData::proxyProtocol), kTypeString},
      {"", "proxy.username", XmlMemberOffset(&TData::proxyUsername), kTypeString},
      {"", "proxy.password", XmlMemberOffset(&TData::proxyPassword), kTypeString},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

HRESULT TData::GetProxyDescriptor(IProxyDescriptor** out) const {
  *out = nullptr;
  // S_FALSE with a null descriptor means the route runs without a proxy. That is the result when
  // use_proxy is not "true" (in either case) and also when the protocol is none of the four known
  // ones, so an unknown protocol is not an error.
  if (useProxy.CompareNoCase(u"true") != 0) return S_FALSE;
  SProxySettings settings;
  settings.type = proxyProtocol.CompareNoCase(u"http") == 0     ? ProxyType_HttpTunnel
                  : proxyProtocol.CompareNoCase(u"https") == 0  ? ProxyType_HttpsConnect
                  : proxyProtocol.CompareNoCase(u"socks4") == 0 ? ProxyType_Socks4
                  : proxyProtocol.CompareNoCase(u"socks5") == 0 ? ProxyType_Socks5
                                                                : ProxyType_None;
  if (settings.type == ProxyType_None) return S_FALSE;
  settings.SetConfiguration(proxyHost.GetString(), proxyPort, proxyUsername.GetString(),
                            proxyPassword.GetString());
  // The target handed over is the fixed tunnel host and port, not the route's own end point.
  const HRESULT hr = KemoGetProxyDescriptor(settings, QUIB::TBstr(kEnterpriseTunnelHost),
                                            kTunnelPort, 0, out);
  // The settings hold a second copy of the password, wiped here whether or not the descriptor was
  // made. The route's own copy lasts until ~SZeqResponse.
  ZoltWipeText(settings.password);
  return hr;
}

TEnterpriseConfigAgent::SZeqResponse::~SZeqResponse() {
  // Runs when a new reply replaces m_routes and when the agent is released, so the proxy passwords
  // are overwritten before their strings are freed.
  for (int i = 0; i < data.Count(); ++i) ZoltWipeText(data[i].proxyPassword);
}

const Row* TEnterpriseConfigAgent::SZeqResponse::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "statusCode", XmlMemberOffset(&SZeqResponse::statusCode), kTypeInt},
      {"", "statusText", XmlMemberOffset(&SZeqResponse::statusText), kTypeString},
      {"", "data", XmlMemberOffset(&SZeqResponse::data), kMultiple | kTypeRecord},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

// ---------------------------------------------------------------------------------------
// Life

HRESULT TEnterpriseConfigAgent::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_HttpClient, IID_IHttpClient,
                                        reinterpret_cast<void**>(&m_http));
  if (FAILED(hr)) return hr;
  hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&m_timer));
  if (FAILED(hr)) return hr;
  // Paired with SetOwner(nullptr) in FinalRelease, so that the timer does not call an agent that
  // is gone.
  return m_timer->SetOwner(this);
}

void TEnterpriseConfigAgent::FinalRelease() {
  // Both m_timer and m_http can be null when FinalConstruct stopped early. The owner is taken away
  // before the timer is stopped, so no tick can reach the agent during its release.
  if (m_timer) {
    m_timer->SetOwner(nullptr);
    m_timer->Stop();
  }
  if (m_http && m_outstanding) m_http->CancelRequests(this);
  EndSignOn();
  delete m_routes;
  m_routes = nullptr;
}

// ---------------------------------------------------------------------------------------
// IEnterpriseConfigAgent(Internal)

HRESULT TEnterpriseConfigAgent::GetDomainConfiguration(char16_t** out) {
  // Succeeds with a null string, so a caller has to test the pointer and not just the result.
  if (out) *out = nullptr;
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::SetConfiguration(const char16_t* host, int32_t port,
                                                 const char16_t* url, IProxyDescriptor* proxy,
                                                 uint32_t /*flags*/) {
  // One of the two is enough: BuildUrl uses the URL when there is one and otherwise the host and
  // port.
  if (!host && !url) return E_INVALIDARG;
  if (!m_serviceHost.TryAssign(host ? host : u"")) return E_OUTOFMEMORY;
  m_servicePort = port;
  if (!m_serviceUrl.TryAssign(url ? url : u"")) return E_OUTOFMEMORY;
  // The cast leaves the address unchanged, which holds only while IUnknown is the first base.
  // GetConfiguration and SignOn cast back the same way.
  m_proxy = reinterpret_cast<IUnknown*>(proxy);
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::GetConfiguration(char16_t** host, int32_t* port, char16_t** url,
                                                 IProxyDescriptor** proxy, uint32_t* /*flags*/) {
  HRESULT hr = CopyText(m_serviceHost, host);
  if (SUCCEEDED(hr)) hr = CopyText(m_serviceUrl, url);
  if (FAILED(hr)) return hr;
  if (port) *port = m_servicePort;
  if (proxy) {
    // The caller gets a reference of its own to release, or null when no proxy was set.
    if (m_proxy) m_proxy->AddRef();
    *proxy = reinterpret_cast<IProxyDescriptor*>(m_proxy.Get());
  }
  return S_OK;
}

bool TEnterpriseConfigAgent::PlatformLibrariesPresent() {
  // Looked up as the precondition of the platform's adapter and DNS-suffix reading;
  // never called, unloaded again when this returns.
  QUIB::TLibrary adapters, dns;
  return adapters.Load(u"Iphlpapi.dll") && adapters.GetProcAddress("GetAdaptersAddresses") &&
         dns.Load(u"Dnsapi.dll") && dns.GetProcAddress("DnsQueryConfig");
}

HRESULT TEnterpriseConfigAgent::BuildUrl(const QUIB::TBstr& clientName,
                                         const QUIB::TBstr& version, QUIB::TBstr& url) const {
  // No network-adapter parameters and no primary DNS suffix ("pldn") on this platform.
  QUIB::TBstr query;
  // Sends the part of the screen name after the @: "ann@example" gives snd=example. Without an @
  // the parameter is still sent, with an empty value.
  const int32_t at = m_screenName.Find(u'@');
  if (!AddParameter(query, u"snd", at >= 0 ? m_screenName.Mid(at + 1) : QUIB::TBstr()) ||
      !AddParameter(query, u"clientName", clientName) ||
      !AddParameter(query, u"clientVersion", version))
    return E_OUTOFMEMORY;
  // The service URL wins over host and port. Since "/?" is appended to it, it should have neither
  // a trailing slash nor a query: a URL ending in "/cfg" becomes "/cfg/?snd=...".
  if (!m_serviceUrl.IsEmpty()) {
    url = m_serviceUrl;
    if (!url.TryAppend(u"/?")) return E_OUTOFMEMORY;
  } else if (!url.Format(u"https://%s:%d/zeq?", m_serviceHost.GetString(), m_servicePort)) {
    return E_OUTOFMEMORY;
  }
  if (!url.TryAppend(query)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::SignOn(ISession* session, const char16_t* screenName,
                                       const char16_t* password, uint32_t agentFlags,
                                       uint32_t sessionFlags, IUnknown* context) {
  // The checks down to the version text come before any member is changed, so a call turned away
  // by them leaves an earlier sign-on running.
  if (!PlatformLibrariesPresent()) return E_FAIL;
  // A build-only call sets the proxy and builds the URL but sends nothing, and its result tells
  // whether that worked. It may come without a session; the client name and version are then sent
  // to BuildUrl empty.
  const bool buildOnly = (agentFlags & EnterpriseSignOnFlags_BuildOnly) != 0;
  if (!session && !buildOnly) return E_UNEXPECTED;
  QUIB::TBstr clientName, version;
  if (session) {
    int32_t n[5] = {};
    uint32_t distribution = 0;
    const HRESULT hr = session->GetClientIdentity(clientName.GetBstrPtr(), &n[0], &n[1], &n[2],
                                                  &n[3], &n[4], &distribution);
    if (FAILED(hr)) return hr;
    // Five version numbers and the distribution make six parts: 1, 2, 3, 4, 5 with distribution 6
    // gives "1.2.3.4.5.6".
    if (!version.Format(u"%d.%d.%d.%d.%d.%d", n[0], n[1], n[2], n[3], n[4], static_cast<int32_t>(distribution)))
      return E_OUTOFMEMORY;
  }
  // One sign-on at a time: an earlier configuration request answers nobody.
  if (m_outstanding) m_http->CancelRequests(this);
  m_outstanding = false;
  // Must come before the new values are stored, because it drops the session and wipes the
  // credentials. The former session is let go without an event.
  EndSignOn();
  m_session = session;
  m_context = context;
  m_agentFlags = agentFlags;
  // The caller's secure bits are removed because each route sets its own in ConfigAuthorizer; left
  // in, they would carry over to routes that do not ask for them.
  m_sessionFlags = sessionFlags & ~(kFlagSecureKind | kFlagSecure);
  if (!m_screenName.TryAssign(screenName ? screenName : u"")) return E_OUTOFMEMORY;
  if (!m_password.TryAssign(password ? password : u"")) return E_OUTOFMEMORY;
  // This proxy, null when none was configured, serves the configuration request. The routes bring
  // their own through RouteProxy.
  HRESULT hr = m_http->SetSslProxy(reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()));
  QUIB::TBstr url;
  if (SUCCEEDED(hr)) hr = BuildUrl(clientName, version, url);
  if (SUCCEEDED(hr) && !buildOnly) hr = m_http->SendPostRequest(this, url.GetString(), nullptr, nullptr, 0);
  // Built only, or not sent: nothing will answer, so nothing is kept.
  if (FAILED(hr) || buildOnly) {
    EndSignOn();
    return hr;
  }
  m_outstanding = true;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The configuration reply

HRESULT TEnterpriseConfigAgent::OnResponse(IHttpClient* /*client*/, IHttpHeader* header,
                                           IUnknown* payload, IUnknown* /*context*/) {
  // Holds the agent through the call: Fail and TrySignon call out to the session and the
  // authorizer, which might drop the last other reference. The other event handlers do the same.
  CComPtr<IEnterpriseConfigAgent> self(this);
  // Cleared before any callback, so a SignOn started from within one does not cancel a request
  // that has already been answered.
  m_outstanding = false;
  if (!header) return E_UNEXPECTED;
  int32_t status = 0;
  if (FAILED(header->GetStatusCode(&status)) || status != 200) {
    Fail(static_cast<ErrorCategory>(kErrorCategoryAgent), EnterpriseAgentError_Http);
    return S_OK;
  }
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> body(payload);
  auto* routes = new SZeqResponse;
  if (!body || !routes) {
    // Without a body there is nothing to sign on with: the sign-on must not wait.
    delete routes;
    Fail(static_cast<ErrorCategory>(kErrorCategoryAgent), EnterpriseAgentError_Unreadable);
    return S_OK;
  }
  body->SetPosition(0);
  // Routes and proxies are replaced together because m_routeProxies is indexed by position in the
  // route list. A proxy left from the former reply would otherwise be used for whichever new route
  // has the same index.
  delete m_routes;
  m_routes = routes;
  m_routeProxies.RemoveAll();
  // Past the HTTP status there are two more ways to fail: a body that cannot be read, and a
  // readable one whose own statusCode is not 200. They are reported under different codes.
  if (!ReadOpenReply(body, *routes)) {
    Fail(static_cast<ErrorCategory>(kErrorCategoryAgent), EnterpriseAgentError_Unreadable);
  } else if (routes->statusCode != 200) {
    Fail(static_cast<ErrorCategory>(kErrorCategoryAgent), EnterpriseAgentError_Refused);
  } else {
    TrySignon();
  }
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::OnError(IHttpClient* /*client*/, IError* /*error*/,
                                        IUnknown* /*context*/) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  m_outstanding = false;
  // The client's error object is not passed on; the session sees the same code as for an HTTP
  // status other than 200.
  Fail(static_cast<ErrorCategory>(kErrorCategoryAgent), EnterpriseAgentError_Http);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Routes

void TEnterpriseConfigAgent::TrySignon() {
  if (!m_session || !m_routes) return;
  SZeqResponse& routes = *m_routes;
  // The cursor starts at -1 and is raised before each test, so the first call begins at route 0
  // and later calls begin after the route that failed. With the names conn.settings, other,
  // conn.settings, the calls pick 0, then 2, and a third runs off the end and fails the sign-on.
  do {
    ++routes.current;
  } while (routes.current < routes.data.Count() &&
           routes.data[routes.current].name.Compare(u"conn.settings") != 0);
  if (routes.current >= routes.data.Count()) {
    Fail(ErrorCategory_Socket, SocketStatus_HostUnreachable);
    return;
  }
  // Lets the new route's Started event arm the timer again; without this only the first route
  // would have a time limit.
  m_timerStarted = false;
  // A route that cannot be configured, or whose ticket request fails at once, ends the whole
  // sign-on. Only a socket error event or a time-out moves on to the next route. The order of the
  // two tests matters, as m_authorizer is null when ConfigAuthorizer fails.
  if (FAILED(ConfigAuthorizer(routes.data[routes.current])) ||
      FAILED(m_authorizer->RequestTicket(this, m_session))) {
    Fail(ErrorCategory_Authorizer, kAuthorizerError);
  }
}

HRESULT TEnterpriseConfigAgent::RouteProxy(IProxyDescriptor** out) {
  // Needs a valid cursor, which TrySignon ensures before it calls ConfigAuthorizer.
  const int index = m_routes->current;
  if (index < m_routeProxies.GetCount() && m_routeProxies[index]) {
    *out = m_routeProxies[index];
    (*out)->AddRef();
    return S_OK;
  }
  const HRESULT hr = m_routes->data[index].GetProxyDescriptor(out);
  // Only S_OK brings a descriptor to keep. S_FALSE leaves the slot unset and *out null, and passes
  // the caller's FAILED test as "no proxy".
  if (hr == S_OK && !m_routeProxies.SetAtGrow(index, *out)) return E_OUTOFMEMORY;
  return hr;
}

HRESULT TEnterpriseConfigAgent::ConfigAuthorizer(const SZeqResponse::SZeqData& route) {
  KVET::CComQIPtr<ISessionInternal, &IID_ISessionInternal> internal(m_session.Get());
  if (!internal) return E_UNEXPECTED;
  int32_t port = route.port;
  uint32_t flags = m_sessionFlags;
  // The former route's authorizer goes first, and the member is set again only at the end, so any
  // failure in between leaves it null.
  m_authorizer.Release();
  CComPtr<IStandardAuthorizer> authorizer;
  if (route.hostType.CompareNoCase(u"vonk") == 0) {
    if (port == 0) port = kVonkDefaultPort;
    if (FAILED(DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IStandardAuthorizer,
                                        reinterpret_cast<void**>(&authorizer)))) {
      return E_FAIL;
    }
  } else if (route.hostType.CompareNoCase(u"yut") == 0) {
    if (port == 0) port = kYutDefaultPort;
    // This kind of route also needs the session's client information, dumped into a fresh buffer
    // and given to the authorizer before anything else is set on it.
    flags |= kFlagSecureKind;
    CComPtr<IYutAuthorizer> yut;
    CComPtr<IBuffer> info;
    if (FAILED(DwemCreateSimpleInstance(CLSID_YutAuthorizer, IID_IYutAuthorizer,
                                        reinterpret_cast<void**>(&yut))) ||
        FAILED(CreateBuffer(&info)) || FAILED(internal->DumpClientInfo(info, 1)) ||
        FAILED(yut->SetClientInfo(info))) {
      return E_FAIL;
    }
    authorizer = yut;
  } else {
    return E_FAIL;
  }
  if (route.connType.Compare(u"ssl") == 0) flags |= kFlagSecure;
  if (route.host.IsEmpty()) return E_FAIL;
  CComPtr<IProxyDescriptor> proxy;
  if (FAILED(RouteProxy(&proxy))) return E_FAIL;
  // Selects which password setter is called below; a stored password must not be given to the
  // authorizer as a typed one.
  const bool stored = (m_agentFlags & EnterpriseSignOnFlags_StoredPassword) != 0;
  // The steps run in this order and the first failure skips the rest. The session may already hold
  // the new authorizer when a later step fails, but m_authorizer stays null, so TrySignon does not
  // request a ticket from one that is half set up.
  if (FAILED(m_session->SetAuthorizer(authorizer)) ||
      FAILED(internal->SetConfigurationInternal(route.host.GetString(), port, proxy, flags, true)) ||
      FAILED(authorizer->SetUsername(m_screenName.GetString())) ||
      FAILED(stored ? authorizer->SetStoredPassword(m_password.GetString())
                    : authorizer->SetPassword(m_password.GetString()))) {
    return E_FAIL;
  }
  m_authorizer = authorizer;
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::OnTimer(ITimer* /*timer*/) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  // A tick that arrives after the sign-on has ended finds no session and must not start another
  // route.
  if (!m_session) return S_OK;
  // The route did not get connected in time: its authorizer goes, with its connection.
  m_authorizer.Release();
  m_session->SetAuthorizer(nullptr);
  TrySignon();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The route authorizer's events

HRESULT TEnterpriseConfigAgent::OnTicketProgress(IUnknown* /*context*/, TicketProgress progress) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  if (!m_session || !m_routes) return S_OK;
  const int32_t timeout = m_routes->data[m_routes->current].connTimeout;
  // Only the first Started event of a route arms the timer. A time-out of 10 gives 15000 ms, 0
  // still gives the 5000 ms of grace, and a negative value leaves the route without a limit.
  if (progress == TicketProgress_Started && !m_timerStarted && timeout >= 0) {
    m_timerStarted = true;
    m_timer->Start(timeout * 1000 + kTimerGraceMs, false);
  } else if (progress >= 200) {
    // Progress of 200 or more lifts the route's time limit, so OnTimer can no longer abandon it
    // while the rest of the sign-on proceeds.
    m_timer->Stop();
  }
  CComPtr<ISession> session(m_session);
  // The session itself is the receiver, asked for its ITicketRequestor side. It gets the context
  // given to SignOn, not the one the authorizer passed.
  KVET::CComQIPtr<ITicketRequestor, &IID_ITicketRequestor> requestor(session.Get());
  return requestor ? requestor->OnTicketProgress(m_context, progress) : S_OK;
}

HRESULT TEnterpriseConfigAgent::OnTicketReply(IUnknown* /*context*/, ITicket* ticket) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  // Session and context are copied first because EndSignOn releases m_session. The requestor is
  // called last, when the agent is already idle, so it may call SignOn again from the callback
  // without having the new state cleared afterwards.
  CComPtr<ISession> session(m_session);
  CComPtr<IUnknown> context(m_context);
  EndSignOn();
  KVET::CComQIPtr<ITicketRequestor, &IID_ITicketRequestor> requestor(session.Get());
  return requestor ? requestor->OnTicketReply(context, ticket) : S_OK;
}

HRESULT TEnterpriseConfigAgent::OnTicketError(IUnknown* /*context*/, IError* error) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  // Stopped before the next route is tried; a tick left over from this route would otherwise cut
  // the next one short and skip it.
  StopTimer();
  ErrorCategory category = ErrorCategory_None;
  if (error) error->GetCategory(&category);
  // Another route is tried only for a socket error. Any other category ends the sign-on and hands
  // the error object to the session unchanged; a null error counts as ErrorCategory_None and ends
  // it too.
  if (category == ErrorCategory_Socket) {
    TrySignon();
  } else {
    Fail(error);
  }
  return S_OK;
}

HRESULT TEnterpriseConfigAgent::OnTokenKeyRequired(IUnknown* /*context*/, const char16_t* prompt,
                                                   uint32_t retry) {
  CComPtr<IEnterpriseConfigAgent> self(this);
  // The route's time limit must not run out while the session is being asked for a key. The timer
  // stays off for the rest of this route, since m_timerStarted remains set.
  StopTimer();
  CComPtr<ISession> session(m_session);
  KVET::CComQIPtr<ITicketRequestor, &IID_ITicketRequestor> requestor(session.Get());
  return requestor ? requestor->OnTokenKeyRequired(m_context, prompt, retry) : S_OK;
}

// Not relayed to the session: ConfigAuthorizer has already given the authorizer its password.
HRESULT TEnterpriseConfigAgent::OnPasswordRequired(IUnknown* /*context*/) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------------
// Endings

void TEnterpriseConfigAgent::StopTimer() {
  // The timer can be missing if FinalConstruct failed, as FinalRelease also gets here through
  // EndSignOn.
  if (m_timer) m_timer->Stop();
}

void TEnterpriseConfigAgent::EndSignOn() {
  // May be called on an idle agent, where it finds null pointers and empty strings. The service
  // configuration is kept, so another SignOn can follow without a new SetConfiguration.
  StopTimer();
  m_session.Release();
  m_authorizer.Release();
  // Wiped before being emptied, because Empty on its own need not overwrite the characters it
  // gives up.
  ZoltWipeText(m_screenName);
  ZoltWipeText(m_password);
  m_screenName.Empty();
  m_password.Empty();
}

void TEnterpriseConfigAgent::Fail(ErrorCategory category, int32_t code) {
  CComPtr<IError> error;
  KemoMakeError(category, code, &error);
  Fail(error);
}

void TEnterpriseConfigAgent::Fail(IError* error) {
  // Without a session the sign-on has already ended, so a second failure is dropped and the
  // session does not hear of the same sign-on twice.
  if (!m_session) return;
  // As in OnTicketReply, the copies outlive EndSignOn and the session is told last, so it can
  // start a new sign-on from OnTicketError.
  CComPtr<ISession> session(m_session);
  CComPtr<IUnknown> context(m_context);
  EndSignOn();
  KVET::CComQIPtr<ITicketRequestor, &IID_ITicketRequestor> requestor(session.Get());
  if (requestor) requestor->OnTicketError(context, error);
}

}  // namespace ZOLT
