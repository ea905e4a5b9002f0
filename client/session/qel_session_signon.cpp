// TQelSession's sign-on and sign-off: the host's SignOn becomes a configured sign-on
// of the core session (connection preferences, proxy chain, flags, authorizer and
// password; a session with a parent signs on through it), SignOff a sign-off request,
// and the private authorizer and confidante hooks of the session properties.
#include <string.h>

#include "client/session/qel_helpers.h"
#include "client/session/qel_idle_monitor.h"
#include "client/session/qel_library.h"
#include "client/session/qel_pref_hosts.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "client/session/qel_session_list.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_proxy_config.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_vonk.h"
#include "runtime/alloc_string.h"

// Turns one SignOn call into an ordered set-up of the core session. SignOn checks the core's
// state, lets the host's hook refuse, then either copies a parent's settings or runs
// SetConfiguration. The latter collects preferences in one SQelConnectPrefs, builds the proxy
// chain, computes the flags and lets the chosen authorizer alter host, port, flags and password
// mode before the core receives them. That mode then selects the core call in SignOnByMode.
// Sign-off works the other way round: pending list changes are committed before the offline
// tear-down drops them.
QEL_API uint8_t gEnableCleartextVUBPassword = 1;

namespace QELOS {

// The connection preferences of one sign-on.
struct SQelConnectPrefs {
  // Host and port are not final once read: quick detection may replace the port and
  // AdjustForAuthorizer may replace both, so they reach the core only at the end of
  // SetConfiguration.
  QUIB::TBstr host;
  int32_t port = 0;
  QUIB::TBstr zeqHost;
  int32_t zeqPort = 0;
  QUIB::TBstr zeqUrl;
  int32_t retryTimeout = 0;
  bool autoDetect = false;
  bool quickDetect = false;
  bool proxyEnabled = false;
  int32_t proxyProtocol = 0;
  // The tunnel address and port serve two paths: DetectProxyChain hands them to the proxy
  // configuration component, and protocol 3 uses them as the end point of the HTTP tunnel.
  QUIB::TBstr tunnelHost;
  int32_t tunnelPort = 0;
  QUIB::TBstr redirectHost;
  // Zero means that no port was set; the open authorizer then receives the sign-on's own port
  // instead.
  int32_t redirectPort = 0;
};

namespace {

// The process's confidante hook, held without a reference (the host keeps it alive
// until it unregisters it; the library forgets it when it stops).
IQelConfidante* ConfidanteHook() { return static_cast<IQelConfidante*>(Confidante()); }

struct SAuthorizerEntry {
  const char16_t* name;
  const GUID* clsid;
};
// The position in this table is what m_authorizerIndex stores and what kDefaultAuthorizer refers
// to, so reordering the rows changes which authorizer is created. Index 3, the default, is
// OpenAuthorizer.
const SAuthorizerEntry kAuthorizers[TQelSession::kAuthorizerCount] = {
    {u"VonkAuthorizer", &CLSID_VonkAuthorizer},   {u"YutAuthorizer", &CLSID_YutAuthorizer},
    {u"WoxAuthorizer", &CLSID_WoxAuthorizer},     {u"OpenAuthorizer", &CLSID_OpenAuthorizer},
    {u"TicketAuthorizer", &CLSID_TicketAuthorizer}};
constexpr int32_t kDefaultAuthorizer = 3;

// Preferences that add a core session flag when true (the value starts at 0x5).
struct SFlagPref {
  const char16_t* key;
  uint32_t flag;
};
// ComputeFlags reads each key in turn and fails the sign-on at the first one that cannot be read
// as a boolean, so a row added here needs a preference with a readable value.
const SFlagPref kFlagPrefs[] = {
    {u"qelos.connect.autoReconnect", 0x2},          {u"qelos.connect.allowMultipleInstances", 0x8},
    {u"qelos.connect.localAuthentication", 0x200},  {u"qelos.connect.secure", 0x400},
    {u"qelos.connect.useStowbin", 0x800},           {u"qelos.connect.openAuthentication", 0x2000},
    {u"qelos.connect.vupAuthentication", 0x1000},   {u"qelos.connect.wireless", 0x20},
    {u"qelos.connect.enterprise", 0x4000}};
constexpr uint32_t kBaseFlags = 0x5;
constexpr uint32_t kFlagYut = 0x40;
constexpr uint32_t kFlagSecure = 0x400;
constexpr uint32_t kFlagEnterprise = 0x4000;
// Set only when the enterprise flag itself is absent; ComputeFlags keeps the two from appearing
// together.
constexpr uint32_t kFlagEnterpriseOnFailure = 0x10000;
constexpr uint32_t kFlagClientRateMonitors = 0x8000;

// Tests for an interface without keeping it: the reference gained by the query is given back at
// once, and the caller's own reference keeps the object alive. A query that succeeds with a null
// pointer counts as no.
bool Answers(IUnknown* object, const GUID& iid) {
  IUnknown* face = nullptr;
  if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&face))) || !face) return false;
  face->Release();
  return true;
}

bool IsHostOneOf(const QUIB::TBstr& host, std::initializer_list<const char16_t*> hosts) {
  for (const char16_t* known : hosts)
    if (host.Compare(known) == 0) return true;
  return false;
}

// Clears a VARIANT that may hold a secret, wiping the text first.
void ClearSecret(VARIANT& value) {
  // The wipe has to come before the clear, while the text is still owned by the VARIANT. The
  // length is counted in 16-bit characters, hence the multiplication: a text of 8 characters wipes
  // 16 bytes. Values of another type, or with a null string, have no text to wipe.
  if (value.vt == VT_BSTR && value.bstrVal)
    explicit_bzero(value.bstrVal, sizeof(char16_t) * static_cast<size_t>(QuibStringLen(value.bstrVal)));
  DwemVarClear(&value);
}

// Creates a proxy descriptor of the wanted interface. A creation that reports success but yields
// no object is turned into E_OUTOFMEMORY, so callers may use the pointer after testing the result
// alone.
template <class I>
HRESULT MakeDescriptor(const GUID& clsid, const GUID& iid, TQelPtr<I>& out) {
  HRESULT hr = DwemCreateSimpleInstance(clsid, iid, out.OutVoid());
  if (SUCCEEDED(hr) && !out) hr = E_OUTOFMEMORY;
  return hr;
}

}  // namespace

// Preference reads.

HRESULT TQelSession::ReadText(const char16_t* key, QUIB::TBstr& out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetPref(key, &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BSTR);
  // A null string is stored as an empty one, so callers can pass the text on without a null test.
  // When the read or the conversion fails, out keeps its former value.
  if (SUCCEEDED(hr) && !out.TryAssign(value.bstrVal ? value.bstrVal : u"")) hr = E_OUTOFMEMORY;
  DwemVarClear(&value);
  return hr;
}

HRESULT TQelSession::ReadInt(const char16_t* key, int32_t& out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetPref(key, &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_I4);
  // Written only on success, so the caller's initial value survives a failed read.
  if (SUCCEEDED(hr)) out = value.lVal;
  DwemVarClear(&value);
  return hr;
}

// The value is converted first, so a preference stored in another type is accepted as long as it
// converts. The comparison with VARIANT_FALSE makes every non-zero value true.
HRESULT TQelSession::ReadBool(const char16_t* key, bool& out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetPref(key, &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BOOL);
  if (SUCCEEDED(hr)) out = value.boolVal != VARIANT_FALSE;
  DwemVarClear(&value);
  return hr;
}

// For preferences that must not fail the caller: a missing value and one that does not convert
// both give the fallback. The sign-on's own settings use ReadBool instead, where a failure stops
// the sign-on.
bool TQelSession::ReadBoolOr(const char16_t* key, bool fallback) {
  bool value = fallback;
  return SUCCEEDED(ReadBool(key, value)) ? value : fallback;
}

// Authorizer settings.

HRESULT TQelSession::SetAuthorizer(IAuthorizer* authorizer, int32_t index) {
  // An object and a table index exclude each other, so an object must come with a negative index.
  // With neither, index -1 leaves the choice to AcquireAuthorizer's default.
  if ((authorizer && index >= 0) || index >= kAuthorizerCount) return E_INVALIDARG;
  m_hostAuthorizer.Assign(authorizer);
  m_authorizerIndex = index;
  return S_OK;
}

HRESULT TQelSession::SetAuthorizer(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
      return SetAuthorizer(nullptr, -1);
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* object = value.vt == VT_UNKNOWN ? value.punkVal : value.pdispVal;
      // A null object is treated like an empty value: it removes the host's choice instead of
      // failing.
      if (!object) return SetAuthorizer(nullptr, -1);
      TQelPtr<IAuthorizer> authorizer;
      if (FAILED(object->QueryInterface(IID_IAuthorizer, authorizer.OutVoid())) || !authorizer)
        return E_INVALIDARG;
      // The query's reference is held by the local pointer and released on return;
      // m_hostAuthorizer takes its own through Assign.
      return SetAuthorizer(authorizer.Get(), -1);
    }
    case VT_BSTR: {
      if (!value.bstrVal || !*value.bstrVal) return SetAuthorizer(nullptr, -1);
      QUIB::TBstr name(value.bstrVal);
      // Names match without regard to case and become table positions: "yutauthorizer" gives index
      // 1. An unknown name is refused before anything is stored, so the earlier setting stays in
      // force.
      for (int32_t i = 0; i < kAuthorizerCount; ++i)
        if (name.CompareNoCase(kAuthorizers[i].name) == 0) return SetAuthorizer(nullptr, i);
      return E_INVALIDARG;
    }
    default:
      return E_INVALIDARG;
  }
}

// Picks the authorizer of this sign-on, a host object before a table entry, and installs it in the
// core session. The caller also gets it in out, because AdjustForAuthorizer has to query its
// interfaces.
HRESULT TQelSession::AcquireAuthorizer(TQelPtr<IAuthorizer>& out) {
  if (m_hostAuthorizer) {
    out.Assign(m_hostAuthorizer.Get());
  } else {
    int32_t index = m_authorizerIndex < 0 ? kDefaultAuthorizer : m_authorizerIndex;
    // Index -1 has already become 3 on the line above; any lower value is invalid and must be
    // refused through the member, since index itself no longer shows it. The upper bound protects
    // the table access below.
    if (m_authorizerIndex < -1 || index >= kAuthorizerCount) return E_UNEXPECTED;
    HRESULT hr = DwemCreateSimpleInstance(*kAuthorizers[index].clsid, IID_IAuthorizer, out.OutVoid());
    if (FAILED(hr)) return hr;
    if (!out) return E_OUTOFMEMORY;
  }
  return m_coreSession->SetAuthorizer(out.Get());
}

// Configuration.

HRESULT TQelSession::ReadConnectPrefs(SQelConnectPrefs& prefs) {
  // The chain of && stops at the first setting that cannot be read, leaving the later fields at
  // their defaults. The caller must therefore not use prefs after a failure, and the cause is
  // reduced to E_FAIL.
  bool read = SUCCEEDED(ReadText(u"qelos.connect.host.address", prefs.host)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.host.port", prefs.port)) &&
              SUCCEEDED(ReadText(u"qelos.connect.zeqHost.address", prefs.zeqHost)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.zeqHost.port", prefs.zeqPort)) &&
              SUCCEEDED(ReadText(u"qelos.connect.zeqHost.url", prefs.zeqUrl)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.autoReconnectTimeout", prefs.retryTimeout)) &&
              SUCCEEDED(ReadBool(u"qelos.connect.autoDetect", prefs.autoDetect)) &&
              SUCCEEDED(ReadBool(u"qelos.connect.quickDetect", prefs.quickDetect)) &&
              SUCCEEDED(ReadBool(u"qelos.connect.proxy.enabled", prefs.proxyEnabled)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.proxy.protocol", prefs.proxyProtocol)) &&
              SUCCEEDED(ReadText(u"qelos.connect.tunnel.address", prefs.tunnelHost)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.tunnel.port", prefs.tunnelPort)) &&
              SUCCEEDED(ReadText(u"qelos.connect.cavoxRedirect.address", prefs.redirectHost)) &&
              SUCCEEDED(ReadInt(u"qelos.connect.cavoxRedirect.port", prefs.redirectPort));
  return read ? S_OK : E_FAIL;
}

HRESULT TQelSession::DetectProxyChain(SQelConnectPrefs& prefs,
                                      TQelPtr<IProxyDescriptor>& chain) {
  // Quick detection: the proxy configuration component chooses from the system's proxies
  // at once (no host is given, so no trial runs); its server port replaces the host port.
  TQelPtr<IProxyConfig> config;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_ProxyConfig, IID_IProxyConfig, config.OutVoid());
  if (SUCCEEDED(hr) && !config) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) hr = config->SetUvtHostAndPort(prefs.tunnelHost.GetString(), prefs.tunnelPort);
  if (SUCCEEDED(hr))
    hr = config->DetectConfiguration(nullptr, nullptr, prefs.port, ProxyConfigFlags(0), nullptr);
  // The port is received in a local that starts as the host port, so prefs.port changes only when
  // the whole detection has succeeded.
  int32_t serverPort = prefs.port;
  if (SUCCEEDED(hr)) hr = config->GetProxyDescriptor(chain.Out(), &serverPort);
  if (FAILED(hr)) {
    // A failed call could have left a descriptor behind; the caller gets either a complete result
    // or no chain.
    chain.Reset();
    return hr;
  }
  prefs.port = serverPort;
  return S_OK;
}

HRESULT TQelSession::BuildProxyChain(SQelConnectPrefs& prefs,
                                     TQelPtr<IProxyDescriptor>& chain) {
  // Quick detection applies only while autoDetect is off, and it takes precedence over the proxy
  // settings below. With autoDetect on, quickDetect has no effect here.
  if (!prefs.autoDetect && prefs.quickDetect) return DetectProxyChain(prefs, chain);
  // A disabled proxy or a protocol outside 1 to 4 is no error: the chain stays null and
  // SetConfiguration passes that null to the core. This test also means that the default case of
  // the switch below stands for protocol 4 only.
  if (!prefs.proxyEnabled || prefs.proxyProtocol < 1 || prefs.proxyProtocol > 4) return S_OK;
  QUIB::TBstr address, user, agent;
  int32_t port = 0;
  VARIANT password;
  DwemVarInit(&password);
  HRESULT hr = SUCCEEDED(ReadText(u"qelos.connect.proxy.address", address)) &&
                       SUCCEEDED(ReadInt(u"qelos.connect.proxy.port", port)) &&
                       SUCCEEDED(ReadText(u"qelos.connect.proxy.userName", user)) &&
                       SUCCEEDED(ReadText(u"qelos.connect.userAgent", agent)) &&
                       SUCCEEDED(ReadSecurePref(u"qelos.connect.proxy.password", &password)) &&
                       SUCCEEDED(DwemVarChangeType(&password, &password, VT_BSTR))
                   ? S_OK
                   : E_FAIL;
  // Points into the password VARIANT instead of copying it, so it is valid only until ClearSecret
  // at the end of the method.
  const char16_t* secret = password.vt == VT_BSTR && password.bstrVal ? password.bstrVal : u"";
  if (SUCCEEDED(hr)) {
    switch (prefs.proxyProtocol) {
      case 1: {
        TQelPtr<ISocks4Descriptor> hop;
        hr = MakeDescriptor(CLSID_Socks4Descriptor, IID_ISocks4Descriptor, hop);
        if (SUCCEEDED(hr)) hr = hop->Init(address.GetString(), port, user.GetString());
        // Detach gives up the local reference and Adopt takes it over without adding one, so the
        // descriptor ends with a single owner. The other cases hand over their result in the same
        // way.
        if (SUCCEEDED(hr)) chain = TQelPtr<IProxyDescriptor>::Adopt(hop.Detach());
        break;
      }
      case 2: {
        TQelPtr<ISocks5Descriptor> hop;
        hr = MakeDescriptor(CLSID_Socks5Descriptor, IID_ISocks5Descriptor, hop);
        if (SUCCEEDED(hr)) hr = hop->Init(address.GetString(), port, user.GetString(), secret);
        if (SUCCEEDED(hr)) chain = TQelPtr<IProxyDescriptor>::Adopt(hop.Detach());
        break;
      }
      case 3: {
        TQelPtr<IHttpTunnel> tunnel;
        hr = MakeDescriptor(CLSID_HttpTunnel, IID_IHttpTunnel, tunnel);
        if (SUCCEEDED(hr))
          hr = tunnel->Init(prefs.tunnelHost.GetString(), prefs.tunnelPort, nullptr, nullptr,
                            agent.GetString(), 0);
        // The HTTP tunnel can be reached directly or through a proxy. Only with a proxy address is
        // a second descriptor made and set on the tunnel, and only then are the user name and
        // password used.
        if (SUCCEEDED(hr) && !address.IsEmpty()) {
          TQelPtr<IGenericProxy> hop;
          hr = MakeDescriptor(CLSID_GenericProxy, IID_IGenericProxy, hop);
          if (SUCCEEDED(hr)) hr = hop->Init(address.GetString(), port);
          if (SUCCEEDED(hr)) hr = hop->SetUsername(user.GetString());
          if (SUCCEEDED(hr)) hr = hop->SetPassword(secret);
          if (SUCCEEDED(hr)) hr = tunnel->SetProxy(hop.Get());
        }
        if (SUCCEEDED(hr)) chain = TQelPtr<IProxyDescriptor>::Adopt(tunnel.Detach());
        break;
      }
      default: {
        // The HTTPS descriptor depends on the security manager, so its start-up must have
        // succeeded. The break leaves the switch, not the method, and the password is still wiped
        // below.
        hr = m_securityManager ? m_securityManager->GetStartupResult() : E_UNEXPECTED;
        if (FAILED(hr)) break;
        TQelPtr<IHttpsDescriptor> hop;
        hr = MakeDescriptor(CLSID_HttpsDescriptor, IID_IHttpsDescriptor, hop);
        if (SUCCEEDED(hr))
          hr = hop->Init(address.GetString(), port, user.GetString(), secret, agent.GetString());
        if (SUCCEEDED(hr)) chain = TQelPtr<IProxyDescriptor>::Adopt(hop.Detach());
        break;
      }
    }
  }
  // Reached on success and failure alike, because the code above records errors in hr instead of
  // returning. An early return added between the password read and this line would skip the wipe.
  ClearSecret(password);
  return hr;
}

// Builds the core's flag word from the base value and the preferences. With only autoReconnect and
// secure on, 0x5 | 0x2 | 0x400 gives 0x407; if disableLocalRateLimits is false as well, 0x8000 is
// added and the result is 0x8407.
HRESULT TQelSession::ComputeFlags(uint32_t& flags) {
  flags = kBaseFlags;
  for (const SFlagPref& pref : kFlagPrefs) {
    bool on = false;
    if (FAILED(ReadBool(pref.key, on))) return E_FAIL;
    if (on) flags |= pref.flag;
  }
  bool localLimitsOff = true, onFailure = false;
  if (FAILED(ReadBool(u"qelos.connect.disableLocalRateLimits", localLimitsOff)) ||
      FAILED(ReadBool(u"qelos.connect.enterpriseOnFailure", onFailure)))
    return E_FAIL;
  // The preference is negative and the flag positive: the client's rate monitors are requested
  // when the local limits are not disabled.
  if (!localLimitsOff) flags |= kFlagClientRateMonitors;
  if (onFailure && !(flags & kFlagEnterprise)) flags |= kFlagEnterpriseOnFailure;
  return S_OK;
}

// Fits the settings to the authorizer, recognized by the interfaces it answers to. The tests run
// in a fixed order and the first match decides, so an object with several of these interfaces gets
// the treatment of the earliest one. The caller must apply checkSecurity and send the altered
// host, port and flags to the core.
HRESULT TQelSession::AdjustForAuthorizer(IAuthorizer* authorizer, bool passwordGiven,
                                         SQelConnectPrefs& prefs, uint32_t& flags,
                                         EPasswordMode& mode, bool& checkSecurity) {
  const EPasswordMode byPassword = passwordGiven ? kPasswordGiven : kPasswordStored;
  checkSecurity = true;
  if (Answers(authorizer, IID_IVonkAuthorizer)) {
    mode = byPassword;
    // Without the secure flag, the host decides: the secure login host switches the flag on, while
    // another host signs on without it and needs no working security manager.
    if (!(flags & kFlagSecure)) {
      if (prefs.host.CompareNoCase(kQelSecureLoginHost) == 0)
        flags |= kFlagSecure;
      else
        checkSecurity = false;
    }
    // The flag may have been set just above or by the preferences. A secure sign-on aimed at one
    // of the two ordinary login hosts is moved to the secure one; a host of the user's own is left
    // as it is.
    if ((flags & kFlagSecure) && IsHostOneOf(prefs.host, {kQelVonkLoginHost, kQelSecondLoginHost}) &&
        !prefs.host.TryAssign(kQelSecureLoginHost))
      return E_OUTOFMEMORY;
    return S_OK;
  }
  if (Answers(authorizer, IID_IYutAuthorizer)) {
    flags |= kFlagYut;
    mode = byPassword;
    return S_OK;
  }
  TQelPtr<IOpenAuthorizer> open;
  if (SUCCEEDED(authorizer->QueryInterface(IID_IOpenAuthorizer, open.OutVoid())) && open) {
    flags |= kFlagYut;
    mode = byPassword;
    // Known service hosts are replaced by the login host on port 443, while a custom host keeps
    // its own port. This has to precede the redirect port, which falls back to prefs.port: after a
    // replacement, an unset redirect port becomes 443.
    if (IsHostOneOf(prefs.host, {kQelVonkLoginHost, kQelSecondLoginHost, kQelSecureLoginHost,
                                 kQelMainServiceHost, kQelYutHost})) {
      if (!prefs.host.TryAssign(kQelLoginHost)) return E_OUTOFMEMORY;
      prefs.port = 443;
    }
    int32_t redirectPort = prefs.redirectPort != 0 ? prefs.redirectPort : prefs.port;
    return open->SetConfiguration2(prefs.redirectHost.GetString(), redirectPort);
  }
  if (Answers(authorizer, IID_IWoxAuthorizer)) {
    flags |= kFlagYut;
    mode = byPassword;
    return S_OK;
  }
  // Other authorizers receive no name or password from this class, so the sign-on goes through
  // SignOnEx.
  mode = kPasswordNone;
  TQelPtr<IMurnWoxAuthorizer> murn;
  if (SUCCEEDED(authorizer->QueryInterface(IID_IMurnWoxAuthorizer, murn.OutVoid())) && murn)
    return murn->SetFlags(flags);
  // The security manager is required only if a flag calls for it: flags 0x5 skip the check, 0x405
  // demands it. The Murn branch above returns earlier and leaves the check on.
  checkSecurity = (flags & (kFlagYut | kFlagSecure)) != 0;
  return S_OK;
}

HRESULT TQelSession::SetConfiguration(bool passwordGiven, EPasswordMode& mode) {
  TQelPtr<IQelClientInfo> info;
  HRESULT hr = get_ClientInfo(info.Out());
  // m_clientInfo is touched only after get_ClientInfo has succeeded; the local pointer merely
  // receives that call's result.
  if (SUCCEEDED(hr)) hr = m_clientInfo->CheckValid();
  if (FAILED(hr)) return hr;
  SQelConnectPrefs prefs;
  if (FAILED(ReadConnectPrefs(prefs))) return E_FAIL;
  hr = m_coreSession->SetRetryTimeout(prefs.retryTimeout);
  if (FAILED(hr)) return hr;
  TQelPtr<IProxyDescriptor> chain;
  // Must run before the port is used further, since quick detection may replace prefs.port.
  hr = BuildProxyChain(prefs, chain);
  if (FAILED(hr)) return hr;
  uint32_t flags = 0;
  if (FAILED(ComputeFlags(flags))) return E_FAIL;
  TQelPtr<IAuthorizer> authorizer;
  hr = AcquireAuthorizer(authorizer);
  if (FAILED(hr)) return hr;
  bool checkSecurity = true;
  hr = AdjustForAuthorizer(authorizer.Get(), passwordGiven, prefs, flags, mode, checkSecurity);
  if (FAILED(hr)) return hr;
  if (checkSecurity) {
    hr = m_securityManager ? m_securityManager->GetStartupResult() : E_UNEXPECTED;
    if (FAILED(hr)) return hr;
  }
  hr = m_coreSession->SetDomainConfigServerConfig(prefs.zeqHost.GetString(), prefs.zeqPort,
                                                  prefs.zeqUrl.GetString(), nullptr);
  if (FAILED(hr)) return hr;
  // Comes last because host, port and flags may have been changed by the proxy detection and the
  // authorizer in the steps above.
  return m_coreSession->SetConfiguration(prefs.host.GetString(), prefs.port, chain.Get(), flags);
}

// The parent's account-linking sign-on.

namespace {

// The library's session behind a host's session pointer (null for any other object).
TQelSession* OwnSession(IQelSession* face) {
  // A host may pass an object that only implements the interface. Comparing the pointer with the
  // sessions in the library's list proves that it is a TQelSession before private members are
  // reached through it. The callback captures nothing, so its input and result travel in SFind.
  TQelSessionList* list = TQelSessionList::Get();
  if (!list || !face) return nullptr;
  struct SFind {
    IQelSession* face;
    TQelSession* found;
  } find = {face, nullptr};
  list->Enum(
      [](TQelSession* session, void* data) -> int {
        SFind* wanted = static_cast<SFind*>(data);
        if (static_cast<IQelSession*>(session) != wanted->face) return 0;
        wanted->found = session;
        return 1;
      },
      &find);
  return find.found;
}

}  // namespace

// The parent core session's host, port, proxy and flags, its enterprise configuration
// server without proxy, and the parent's client information, which both then share.
HRESULT TQelSession::CopySettingsFrom(TQelSession& parent) {
  ISession* from = parent.m_coreSession.Get();
  char16_t* host = nullptr;
  int32_t port = 0;
  TQelPtr<IProxyDescriptor> proxy;
  uint32_t flags = 0;
  HRESULT hr = from->GetConfiguration(&host, &port, proxy.Out(), &flags);
  if (SUCCEEDED(hr)) hr = m_coreSession->SetConfiguration(host, port, proxy.Get(), flags);
  // Freed before the result is tested, so the failure path releases the string too. The two
  // configuration server strings below follow the same order.
  QuibFreeString(host);
  if (FAILED(hr)) return hr;
  char16_t* zeqHost = nullptr;
  char16_t* zeqUrl = nullptr;
  int32_t zeqPort = 0;
  hr = from->GetDomainConfigServerConfig(&zeqHost, &zeqPort, &zeqUrl, nullptr);
  if (SUCCEEDED(hr)) hr = m_coreSession->SetDomainConfigServerConfig(zeqHost, zeqPort, zeqUrl, nullptr);
  QuibFreeString(zeqHost);
  QuibFreeString(zeqUrl);
  if (FAILED(hr)) return hr;
  TQelPtr<IQelClientInfo> info;
  hr = parent.get_ClientInfo(info.Out());
  if (FAILED(hr)) return hr;
  m_clientInfo.Assign(parent.m_clientInfo.Get());
  return m_clientInfo->SaveInSession(this);
}

// Prepares a sign-on through the parent: its settings are copied, then a linking authorizer is
// bound to the parent's core session and given this session's name. SignOn leaves the mode at
// kPasswordNone on this path, so no password reaches the core.
HRESULT TQelSession::EstablishQovAuthorizer() {
  if (!m_coreSession || !m_parentSession) return E_UNEXPECTED;
  TQelSession* parent = OwnSession(m_parentSession.Get());
  // The parent must be another session of this library with a core session of its own.
  // CopySettingsFrom stands last in the test because it relies on these conditions.
  if (m_identity.IsEmpty() || !parent || parent == this || !parent->m_coreSession ||
      FAILED(CopySettingsFrom(*parent)))
    return E_FAIL;
  TQelPtr<IQovAuthorizer> linking;
  if (FAILED(DwemCreateSimpleInstance(CLSID_QovAuthorizer, IID_IQovAuthorizer, linking.OutVoid())) ||
      !linking || FAILED(linking->Init(parent->m_coreSession.Get())) ||
      FAILED(linking->SetUsername(m_identity.GetString())) ||
      FAILED(m_coreSession->SetAuthorizer(linking.Get())))
    return E_FAIL;
  return S_OK;
}

HRESULT TQelSession::ReadSecurePref(const char16_t* key, VARIANT* out) {
  HRESULT hr = m_prefs->GetSecureValue(key, out);
  // Only a value that was not found is replaced by the default; other errors are returned, so a
  // failing store is not mistaken for an unset preference.
  return hr == QEL_E_NOT_FOUND ? m_prefs->GetDefaultValue(key, out) : hr;
}

// Sign-on.

HRESULT TQelSession::ReadStoredPassword(VARIANT& secret, bool& isHash) {
  isHash = false;
  HRESULT hr = m_prefs->GetSecureValue(u"qelos.connect.host.password", &secret);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&secret, &secret, VT_BSTR);
  if (SUCCEEDED(hr)) return S_OK;
  ClearSecret(secret);
  isHash = true;
  hr = GetPref(u"qelos.connect.host.passwordHash", &secret);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&secret, &secret, VT_BSTR);
  if (FAILED(hr)) ClearSecret(secret);
  return hr;
}

HRESULT TQelSession::SignOnByMode(EPasswordMode mode, const char16_t* password) {
  switch (mode) {
    case kPasswordNone: {
      HRESULT hr = InitCaches(kCacheStowbin);
      if (FAILED(hr)) return hr;
      if (gEnableCleartextVUBPassword && ConfidanteHook())
        ConfidanteHook()->OnSignOnPassword(this, password);
      // The null argument leaves the credentials to the authorizer installed earlier, either the
      // linking one or one that AdjustForAuthorizer gave no password mode.
      return m_coreSession->SignOnEx(nullptr);
    }
    case kPasswordGiven: {
      HRESULT hr = InitCaches(kCacheStowbin);
      return FAILED(hr) ? hr : m_coreSession->SignOn(m_identity.GetString(), password);
    }
    case kPasswordStored: {
      VARIANT secret;
      DwemVarInit(&secret);
      bool isHash = false;
      HRESULT hr = ReadStoredPassword(secret, isHash);
      // The caches are set up only once a stored secret has been found, so a sign-on without one
      // fails before touching them.
      if (SUCCEEDED(hr)) hr = InitCaches(kCacheStowbin);
      const char16_t* text = secret.vt == VT_BSTR && secret.bstrVal ? secret.bstrVal : u"";
      if (SUCCEEDED(hr))
        hr = isHash ? m_coreSession->SignOnWithStoredPassword(m_identity.GetString(), text)
                    : m_coreSession->SignOn(m_identity.GetString(), text);
      ClearSecret(secret);
      return hr;
    }
  }
  return E_UNEXPECTED;
}

HRESULT TQelSession::SignOn(const char16_t* password) {
  if (!m_coreSession) return E_UNEXPECTED;
  if (m_identity.IsEmpty()) return QEL_E_INVALID_ACCOUNT;
  ConnectionState state = ConnectionState_Offline;
  HRESULT hr = m_coreSession->GetState(&state);
  if (FAILED(hr)) return hr;
  // Null and empty text both mean that no password was given; the stored one is then used if the
  // authorizer works with passwords.
  const bool passwordGiven = password && *password;
  // A paused or waiting connection is resumed by the core with what it already has, so no settings
  // are read again. With a password given this shortcut is skipped, and the next test refuses the
  // call because the state is not offline.
  if (!passwordGiven &&
      (state == ConnectionState_Paused || state == ConnectionState_ReconnectPending))
    return m_coreSession->SignOn(nullptr, nullptr);
  if (state != ConnectionState_Offline) return E_UNEXPECTED;
  // Removes the authorizer of an earlier sign-on before the hook runs and a new one is chosen.
  m_coreSession->SetAuthorizer(nullptr);
  if (IQelConfidante* hook = ConfidanteHook()) {
    // The hook can refuse the sign-on by returning a failure. It runs before the preferences are
    // read, so changes it makes to them still count for this sign-on.
    hr = hook->OnSignOn(this);
    if (FAILED(hr)) return hr;
  }
  EPasswordMode mode = kPasswordNone;
  hr = m_parentSession ? EstablishQovAuthorizer() : SetConfiguration(passwordGiven, mode);
  if (FAILED(hr)) return hr;
  // The core's authorizer is kept alive for the rest of the call.
  TQelPtr<IAuthorizer> authorizer;
  m_coreSession->GetAuthorizer(authorizer.Out());
  hr = SignOnByMode(mode, password ? password : u"");
  if (SUCCEEDED(hr) && m_pluginManager) m_pluginManager->Startup();
  return hr;
}

HRESULT TQelSession::SignOff() { return SignOffInternal(SignOffFlags_None); }

// Flags of 0 mark an ordinary sign-off: the host is told and the first part of the offline
// tear-down runs at once. With other flags both are skipped and the request goes straight to the
// core after the pending commit.
HRESULT TQelSession::SignOffInternal(uint32_t flags) {
  if (!m_coreSession) return E_UNEXPECTED;
  TKeepAlive alive(this);
  ConnectionState state = ConnectionState_Offline;
  m_coreSession->GetState(&state);
  if (flags == 0 && state == ConnectionState_Online)
    ChangeState(QelSessionState_SignOffRequested, S_OK);
  // The last local changes leave now: a paced or queued commit would be dropped with the
  // sign-on.
  if (m_stowbinMode == EStowbinMode::InUse && m_stowbin.HasPendingCommit()) {
    // The timer is stopped and the commit made directly, before HandleOffline, which drops
    // whatever is still pending.
    m_stowbin.StopCommitTimer();
    CommitInternal();
  }
  if (flags == 0) HandleOffline(true);
  return m_coreSession->SignOff(static_cast<SignOffFlags>(flags));
}

HRESULT TQelSession::SetSecurIdKey(const char16_t* code) {
  if (!m_coreSession) return E_UNEXPECTED;
  // The code has arrived, so a timeout must no longer be reported by OnTimer.
  if (m_securIdTimer) m_securIdTimer->Stop();
  return m_coreSession->SetTokenKey(code);
}

HRESULT TQelSession::VerifyPassword(const char16_t* password, VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = VARIANT_FALSE;
  if (!m_prefs) return S_OK;
  VARIANT stored;
  DwemVarInit(&stored);
  bool isHash = false;
  // The absence of a stored password is an answer, not an error: the call succeeds and out stays
  // false.
  if (FAILED(ReadStoredPassword(stored, isHash))) return S_OK;
  char16_t* hashed = nullptr;
  const char16_t* given = password ? password : u"";
  // Brings both sides to the same form: a stored hash is compared with the hash of the given text,
  // a stored password with the text itself. If hashing fails, the comparison is skipped and the
  // answer remains false.
  if (isHash && SUCCEEDED(HashPassword(given, &hashed))) given = hashed;
  if (!isHash || hashed) {
    const char16_t* text = stored.bstrVal ? stored.bstrVal : u"";
    if (QUIB::TBstr(text).Compare(given) == 0) *out = VARIANT_TRUE;
  }
  if (hashed) {
    explicit_bzero(hashed, sizeof(char16_t) * static_cast<size_t>(QuibStringLen(hashed)));
    QuibFreeString(hashed);
  }
  ClearSecret(stored);
  return S_OK;
}

HRESULT TQelSession::SetConfidante(const VARIANT& value) {
  IUnknown* object = nullptr;
  if (value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH)
    object = value.vt == VT_UNKNOWN ? value.punkVal : value.pdispVal;
  else if (value.vt == VT_I4 && value.lVal == 0)
    object = nullptr;
  else if (value.vt != VT_EMPTY)
    return E_INVALIDARG;
  if (!object) {
    ClearConfidante();
    return S_OK;
  }
  IQelConfidante* hook = nullptr;
  if (FAILED(object->QueryInterface(IID_IQelConfidante, reinterpret_cast<void**>(&hook))) || !hook)
    return E_INVALIDARG;
  hook->Release();  // held without a reference
  Confidante() = hook;
  return S_OK;
}

void TQelSession::TellConfidanteReleased() {
  if (IQelConfidante* hook = ConfidanteHook()) hook->OnSessionReleased(this);
}

}  // namespace QELOS
