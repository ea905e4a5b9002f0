/*
 * Holds the settings, identity and account facts of one session and turns them into the client
 * data of its sign-on. The public setters for host, locale, identity, proxy and flags work only
 * while m_state is Offline, so a sign-on under way keeps the values it began with. DumpClientInfo
 * and CreateAdditionalSignonData later read those values to build the TLVs. Getters hand out
 * counted references or allocated copies, and parameter queries are passed on to the primary
 * connection. The auto-retry object made in FinalConstruct holds the reconnect schedule and is
 * also asked whether a reconnect is running.
 */
#include "core/session/session.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/auto_retry.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSession)

namespace {

// Reconnect schedule of a session: unlimited attempts from 500 ms, times 4, up to 32 s.
constexpr int32_t kRetryAttempts = 0;
// Multiplying 500 by 4 three times gives exactly 32000, so the largest delay falls on a step of
// the series: 500, 2000, 8000, 32000.
constexpr int32_t kRetryFirstDelay = 500;
constexpr int32_t kRetryLargestDelay = 32000;
constexpr int32_t kRetryFactor = 4;

// Client identification TLVs of the sign-on frame.
enum : uint16_t {
  kTlvClientName = 0x0003,
  kTlvCountry = 0x000E,
  kTlvLanguage = 0x000F,
  kTlvDistribution = 0x0014,
  kTlvClientId = 0x0016,
  kTlvMajor = 0x0017,
  kTlvMinor = 0x0018,
  kTlvPoint = 0x0019,
  kTlvBuild = 0x001A,
  kTlvMultiConnection = 0x004A,
  kTlvReconnecting = 0x0094,
  // This type and kTlvCoreMajor each start a run of four, one per version part. The runs are 0x9E
  // to 0xA1 and 0xA2 to 0xA5, so they touch without overlapping.
  kTlvQelMajor = 0x009E,
  kTlvCoreMajor = 0x00A2,
};

constexpr int32_t kClientInfoSignOn = 0;
constexpr int32_t kClientInfoYut = 1;
constexpr int32_t kMinClientNameLength = 4;
// The session accepts either of these flags alone but not both together.
constexpr uint32_t kExclusiveFlags =
    SessionFlags_EnterpriseConfiguration | SessionFlags_EnterpriseFailover;

template <class T>
HRESULT CopyOut(const KVET::CComPtr<T>& held, T** out) {
  if (!out) return E_POINTER;
  return held.CopyTo(out);
}

// An allocated copy of text for an optional out-parameter.
HRESULT CopyString(const QUIB::TBstr& text, char16_t** out) {
  // A null out-parameter means the caller does not want this value and is no error. A string that
  // was never set comes back as an empty string, not as null.
  if (!out) return S_OK;
  *out = QuibAllocString(text.GetString() ? text.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateUser(KVET::CComPtr<IUser>& out) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&out));
  return SUCCEEDED(hr) && out ? S_OK : E_FAIL;
}

bool HasBothExclusiveFlags(uint32_t flags) { return (flags & kExclusiveFlags) == kExclusiveFlags; }

}  // namespace

// Other methods use the user records and m_autoRetry without null checks, so construction has to
// fail as soon as one of them cannot be made.
HRESULT TSession::FinalConstruct() {
  if (FAILED(CreateUser(m_ownInstanceRecord)) || FAILED(CreateUser(m_aggregateRecord)) ||
      FAILED(CreateUser(m_assertedInstanceRecord))) {
    return E_FAIL;
  }
  HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue));
  if (FAILED(hr) || !m_queue || FAILED(m_queue->SetOwner(this))) return E_FAIL;
  hr = KemoMakeError(ErrorCategory_Session, kSessionReasonError, &m_spareError);
  if (FAILED(hr)) return hr;
  return ZoltCreateAutoRetry(this, kRetryAttempts, kRetryFirstDelay, kRetryLargestDelay,
                             kRetryFactor, &m_autoRetry);
}

void TSession::FinalRelease() {
  if (m_queue) {
    // Someone else may still hold the queue or the retry object. Clearing the owner first keeps
    // them from calling back into a session that is going away.
    m_queue->SetOwner(nullptr);
    m_queue.Release();
  }
  if (m_autoRetry) {
    m_autoRetry->SetOwner(nullptr);
    m_autoRetry.Release();
  }
}

// Releases in a fixed order instead of leaving it to the order of declaration: the services go
// before the connections, and the authorizer goes last.
TSession::~TSession() {
  m_failoverError.Release();
  m_upgradeInfo3.Release();
  m_upgradeInfo2.Release();
  m_firstError.Release();
  m_spareError.Release();
  m_assertedInstanceRecord.Release();
  m_ownInstanceRecord.Release();
  m_aggregateRecord.Release();
  m_otherInstances.RemoveAll();
  m_proxy.Release();
  m_groupMapper.Release();
  m_services.RemoveAll();
  m_secondaryConnections.RemoveAll();
  m_primaryConnection.Release();
  m_authorizer.Release();
}

// ---------------------------------------------------------------------------------
// ISession accessors

HRESULT TSession::SetTokenKey(const char16_t* key) {
  // The key reaches only an authorizer that offers IStandardAuthorizer. With another kind, or
  // none, the call does nothing and still answers S_OK.
  KVET::CComQIPtr<IStandardAuthorizer, &IID_IStandardAuthorizer> standard(
      static_cast<IUnknown*>(m_authorizer.Get()));
  if (standard) standard->SetTokenKey(key);
  return S_OK;
}

HRESULT TSession::GetState(ConnectionState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TSession::GetHostTime(int32_t* out) {
  if (!out) return E_POINTER;
  // Unsigned subtraction stays right when the clock wraps: with a base of 0xFFFFFC18 and a clock
  // of 2000 the difference is 3000 ms, so 3 seconds are added. This holds while the base is less
  // than 2^32 ms old, about 49.7 days.
  const uint32_t elapsed = QuibGetMilliseconds() - m_localTimeBase;
  *out = m_hostTimeBase + static_cast<int32_t>(elapsed / 1000);
  return S_OK;
}

HRESULT TSession::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  char16_t* name = nullptr;
  // Without a name the answer is still S_OK and *out is left as it was, so callers preset it.
  if (SUCCEEDED(m_aggregateRecord->GetScreenName(&name)) && name) *out = name;
  return S_OK;
}

HRESULT TSession::GetNumInstances(int32_t* out) {
  // The list holds only the other instances; the 1 added is this one.
  if (!out) return E_POINTER;
  *out = m_otherInstances.GetCount() + 1;
  return S_OK;
}

// Index 0 is this instance and 1 to the list count are the others. With two others, index 2 takes
// two steps through the list and returns the second; index 3 gives E_INVALIDARG.
HRESULT TSession::GetInstanceInfo(int32_t index, IUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index == 0) return m_ownInstanceRecord.CopyTo(out);
  if (index < 0 || index > m_otherInstances.GetCount()) return E_INVALIDARG;
  QUIB::POSITION pos = m_otherInstances.GetHeadPosition();
  IUser* user = nullptr;
  for (int32_t i = 0; i < index; ++i) user = m_otherInstances.GetNext(pos);
  // The list keeps its own reference, so the caller needs another.
  user->AddRef();
  *out = user;
  return S_OK;
}

// The change is sent at once only over an Online primary connection. It is merged into the
// asserted record in either case, so that record also gathers what was set during sign-on.
HRESULT TSession::UpdateInstanceInfo(IUser* user) {
  if (!user) return E_INVALIDARG;
  if (m_state == ConnectionState_Offline) return E_UNEXPECTED;
  ConnectionState connectionState = ConnectionState_Offline;
  if (m_primaryConnection && SUCCEEDED(m_primaryConnection->GetState(&connectionState)) &&
      connectionState == ConnectionState_Online) {
    m_primaryConnection->AssertUserInfo(user);
  }
  m_assertedInstanceRecord->Merge(user);
  return S_OK;
}

HRESULT TSession::GetUserInfo(IUser** out) {
  if (!out) return E_POINTER;
  // The caller gets a clone, so editing it does not alter the session's aggregate record.
  return m_aggregateRecord->Clone(out);
}

HRESULT TSession::SetConfiguration(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                                   uint32_t flags) {
  // This is the state check for callers from outside; SetConfigurationInternal makes none for
  // host, port and flags and can therefore change them during a sign-on.
  if (m_state != ConnectionState_Offline) return E_FAIL;
  return SetConfigurationInternal(host, port, proxy, flags, false);
}

HRESULT TSession::GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                                   uint32_t* flags) {
  HRESULT hr = CopyString(m_serviceHost, host);
  if (FAILED(hr)) return hr;
  if (port) *port = m_servicePort;
  if (proxy) GetProxy(proxy);
  if (flags) *flags = m_flags;
  return S_OK;
}

HRESULT TSession::SetDomainConfigServerConfig(const char16_t* host, int32_t port,
                                              const char16_t* url, IProxyDescriptor*) {
  // Either a URL or a complete host and port is enough. A host with port 0 and no URL is refused.
  if (!url && (!host || port == 0)) return E_INVALIDARG;
  if (m_state != ConnectionState_Offline) return E_FAIL;
  m_configHost = host;
  m_configPort = port;
  m_configUrl = url;
  return S_OK;
}

HRESULT TSession::GetDomainConfigServerConfig(char16_t** host, int32_t* port, char16_t** url,
                                              IProxyDescriptor**) {
  HRESULT hr = CopyString(m_configHost, host);
  if (SUCCEEDED(hr)) hr = CopyString(m_configUrl, url);
  if (FAILED(hr)) return hr;
  if (port) *port = m_configPort;
  return S_OK;
}

HRESULT TSession::SetLocale(const char16_t* language, const char16_t* country,
                            const char16_t* third) {
  if (m_state != ConnectionState_Offline) return E_FAIL;
  m_language = language;
  m_country = country;
  m_thirdLocale = third;
  return S_OK;
}

HRESULT TSession::GetLocale(char16_t** language, char16_t** country, char16_t** third) {
  HRESULT hr = CopyString(m_language, language);
  if (SUCCEEDED(hr)) hr = CopyString(m_country, country);
  if (SUCCEEDED(hr)) hr = CopyString(m_thirdLocale, third);
  return hr;
}

// Only the name is checked, and "abc" with its 3 characters is too short. Zero is allowed in the
// numbers and makes DumpSignOnClientInfo leave out the matching TLVs.
HRESULT TSession::SetClientIdentity(const char16_t* name, int32_t clientId, int32_t major,
                                    int32_t minor, int32_t point, int32_t build,
                                    uint32_t distribution) {
  if (m_state != ConnectionState_Offline) return E_FAIL;
  if (!name || QuibStringLen(name) < kMinClientNameLength) return E_INVALIDARG;
  m_clientName = name;
  m_clientId = clientId;
  m_major = major;
  m_minor = minor;
  m_point = point;
  m_build = build;
  m_distribution = distribution;
  return S_OK;
}

HRESULT TSession::GetClientIdentity(char16_t** name, int32_t* clientId, int32_t* major,
                                    int32_t* minor, int32_t* point, int32_t* build,
                                    uint32_t* distribution) {
  // The out-parameters are all required here, unlike in GetConfiguration and GetLocale, where null
  // skips a value.
  if (!name || !clientId || !major || !minor || !point || !build || !distribution) {
    return E_POINTER;
  }
  HRESULT hr = CopyString(m_clientName, name);
  if (FAILED(hr)) return hr;
  *clientId = m_clientId;
  *major = m_major;
  *minor = m_minor;
  *point = m_point;
  *build = m_build;
  *distribution = m_distribution;
  return S_OK;
}

HRESULT TSession::SetFoodgroupMapper(IFoodgroupMapper* mapper) {
  m_groupMapper = mapper;
  return S_OK;
}

HRESULT TSession::GetFoodgroupMapper(IFoodgroupMapper** out) { return CopyOut(m_groupMapper, out); }

HRESULT TSession::GetPrimaryConnection(IConnection** out) {
  if (!out) return E_POINTER;
  *out = m_primaryConnection;
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT TSession::IsUpgradeRecommended() {
  // The answer has meaning only from TicketReceived to Online. The comparison relies on the
  // numeric order of the ConnectionState values.
  if (m_state < ConnectionState_TicketReceived || m_state > ConnectionState_Online) {
    return E_UNEXPECTED;
  }
  return m_upgradeRecommended ? S_OK : S_FALSE;
}

HRESULT TSession::GetUpgradeInfo(UpgradeType type, IUpgradeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Type 1 is valid but has no stored info, so it gives S_FALSE like an empty slot of type 2 or 3.
  // SetUpgradeInfo ignores types other than 2 and 3.
  switch (static_cast<int32_t>(type)) {
    case 1:
      return S_FALSE;
    case 2:
      m_upgradeInfo2.CopyTo(out);
      return *out ? S_OK : S_FALSE;
    case 3:
      m_upgradeInfo3.CopyTo(out);
      return *out ? S_OK : S_FALSE;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TSession::SetAuthorizer(IAuthorizer* authorizer) {
  m_authorizer = authorizer;
  return S_OK;
}

HRESULT TSession::GetAuthorizer(IAuthorizer** out) { return CopyOut(m_authorizer, out); }

HRESULT TSession::SetProxy(IProxyDescriptor* proxy) {
  if (m_state != ConnectionState_Offline) return E_FAIL;
  // The cast keeps the address unchanged, so the descriptor must start with the IUnknown methods.
  // GetProxy casts back the same way.
  m_proxy = reinterpret_cast<IUnknown*>(proxy);
  return S_OK;
}

HRESULT TSession::GetProxy(IProxyDescriptor** out) {
  if (!out) return E_POINTER;
  IUnknown* proxy = m_proxy;
  if (proxy) proxy->AddRef();
  *out = reinterpret_cast<IProxyDescriptor*>(proxy);
  return S_OK;
}

HRESULT TSession::SetFlags(uint32_t flags) {
  // Both exclusive flags together refuse the whole call, and the old flags stay.
  if (m_state != ConnectionState_Offline || HasBothExclusiveFlags(flags)) return E_UNEXPECTED;
  m_flags = flags;
  return S_OK;
}

HRESULT TSession::GetFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_flags;
  return S_OK;
}

HRESULT TSession::SetNetworkInterface(const char16_t* name) {
  m_networkInterface = name;
  return S_OK;
}

HRESULT TSession::GetNetworkInterface(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // No chosen interface is reported as null with S_OK, so a caller can tell it from a name.
  if (m_networkInterface.IsEmpty()) return S_OK;
  return CopyString(m_networkInterface, out);
}

HRESULT TSession::GetActualNetworkInterface(char16_t** out) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  return m_primaryConnection->GetLocalAddress(out, nullptr);
}

// The parameters belong to the primary connection, so this query and the two after it give
// E_UNEXPECTED until there is one.
HRESULT TSession::GetStringParameter(int32_t id, char16_t** out) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  return m_primaryConnection->GetStringParameter(id, out);
}

HRESULT TSession::GetIntegerParameter(int32_t id, int32_t* out) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  return m_primaryConnection->GetIntegerParameter(id, out);
}

HRESULT TSession::GetBooleanParameter(int32_t id) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  return m_primaryConnection->GetBooleanParameter(id);
}

HRESULT TSession::GetPasswordChangeUrl(char16_t** out) {
  if (!out) return E_POINTER;
  return CopyString(m_passwordChangeUrl, out);
}

HRESULT TSession::GetAccountFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_accountFlags;
  return S_OK;
}

HRESULT TSession::GetAccountTypes(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_accountTypes;
  return S_OK;
}

HRESULT TSession::GetEmailAddress(char16_t** out) {
  if (!out) return E_POINTER;
  return CopyString(m_emailAddress, out);
}

HRESULT TSession::SetKeepAliveInterval(int32_t seconds) {
  // The interval must exceed the fudge factor, so that taking the factor off still leaves at least
  // one second.
  if (seconds <= kHeartbeatFudgeFactor) return E_FAIL;
  m_keepAliveInterval = seconds;
  return S_OK;
}

HRESULT TSession::GetKeepAliveInterval(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_keepAliveInterval;
  return S_OK;
}

// The retry object takes its configuration only as a whole, so the current values are read first
// and written back with just the time-out replaced.
HRESULT TSession::SetRetryTimeout(int32_t seconds) {
  int32_t attempts = 0, firstDelay = 0, largestDelay = 0, factor = 0;
  HRESULT hr = m_autoRetry->GetConfiguration(&attempts, &firstDelay, &largestDelay, &factor,
                                             nullptr);
  if (FAILED(hr)) return hr;
  return m_autoRetry->SetConfiguration(attempts, firstDelay, largestDelay, factor, seconds);
}

HRESULT TSession::SetOverrideIpAddress(const char16_t* text) {
  if (!text) return E_POINTER;
  m_overrideIpAddress = text;
  return S_OK;
}

HRESULT TSession::GetOverrideIpAddress(char16_t** out) {
  if (!out) return E_POINTER;
  return CopyString(m_overrideIpAddress, out);
}

HRESULT TSession::GetEnterpriseConfigAgent(IEnterpriseConfigAgent** out) {
  if (!out) return E_POINTER;
  *out = m_agent;  // made by the first enterprise sign-on
  if (*out) (*out)->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// ISessionInternal accessors

HRESULT TSession::AssertUpgradeRecommended() {
  m_upgradeRecommended = true;
  return S_OK;
}

HRESULT TSession::SetUpgradeInfo(UpgradeType type, IUpgradeInfo* info) {
  if (static_cast<int32_t>(type) == 2) m_upgradeInfo2 = info;
  if (static_cast<int32_t>(type) == 3) m_upgradeInfo3 = info;
  return S_OK;
}

HRESULT TSession::IsRateLimitingEnabled() {
  // Both answers are success codes, so callers must compare with S_FALSE, as
  // TService::ApplyRateLimit does; SUCCEEDED would be true either way.
  return (m_flags & SessionFlags_NoRateLimiting) ? S_FALSE : S_OK;
}

// Form 0 writes the sign-on TLVs and form 1 the block built by KemoDumpYutClientInfo; other values
// give E_NOTIMPL and write nothing.
HRESULT TSession::DumpClientInfo(IBuffer* buffer, int32_t form) {
  if (!buffer) return E_UNEXPECTED;
  if (form == kClientInfoSignOn) return DumpSignOnClientInfo(buffer);
  if (form != kClientInfoYut) return E_NOTIMPL;
  return KemoDumpYutClientInfo(buffer, m_clientName, m_clientId, m_major, m_minor, m_point,
                               m_build, static_cast<int32_t>(m_distribution), m_language,
                               m_country);
}

// Each step runs only if those before it succeeded, so the first error is what comes back. The
// buffer may then already hold some of the TLVs.
HRESULT TSession::DumpSignOnClientInfo(IBuffer* buffer) {
  const uint16_t core[4] = {kCoreVersionMajor, kCoreVersionMinor, kCoreVersionPoint,
                            kCoreVersionBuild};
  HRESULT hr = S_OK;
  for (uint16_t i = 0; i < 4 && SUCCEEDED(hr); ++i) {
    hr = KemoPutU16Tlv(buffer, kTlvCoreMajor + i, core[i]);
  }
  // SetQelVersion refuses a major of 0, so 0 here means the version was never set and the four
  // TLVs are left out.
  for (uint16_t i = 0; i < 4 && SUCCEEDED(hr) && m_qelVersion[0] != 0; ++i) {
    hr = KemoPutU16Tlv(buffer, kTlvQelMajor + i, static_cast<uint16_t>(m_qelVersion[i]));
  }
  if (SUCCEEDED(hr)) hr = KemoPutStringTlv(buffer, kTlvClientName, m_clientName.GetString());
  // The three parts go together as soon as one is non-zero: version 0.9.0 sends 0, 9 and 0. The
  // build number is decided separately.
  if (SUCCEEDED(hr) && (m_major || m_minor || m_point)) {
    hr = KemoPutU16Tlv(buffer, kTlvMajor, static_cast<uint16_t>(m_major));
    if (SUCCEEDED(hr)) hr = KemoPutU16Tlv(buffer, kTlvMinor, static_cast<uint16_t>(m_minor));
    if (SUCCEEDED(hr)) hr = KemoPutU16Tlv(buffer, kTlvPoint, static_cast<uint16_t>(m_point));
  }
  if (SUCCEEDED(hr) && m_build) {
    hr = KemoPutU16Tlv(buffer, kTlvBuild, static_cast<uint16_t>(m_build));
  }
  if (SUCCEEDED(hr) && m_clientId) {
    // The platform id goes into the high byte: client id 5 on platform 2 gives 0x0205. The client
    // id has to fit in the low byte, or it would mix with the platform bits.
    const uint32_t id = static_cast<uint32_t>(m_clientId) |
                        (static_cast<uint32_t>(KemoGetPlatformId()) << 8);
    hr = KemoPutU16Tlv(buffer, kTlvClientId, static_cast<uint16_t>(id));
  }
  if (SUCCEEDED(hr) && m_distribution) hr = KemoPutU32Tlv(buffer, kTlvDistribution, m_distribution);
  if (SUCCEEDED(hr) && !m_language.IsEmpty()) {
    hr = KemoPutStringTlv(buffer, kTlvLanguage, m_language.GetString());
  }
  if (SUCCEEDED(hr) && !m_country.IsEmpty()) {
    hr = KemoPutStringTlv(buffer, kTlvCountry, m_country.GetString());
  }
  return hr;
}

HRESULT TSession::SetConfigurationInternal(const char16_t* host, int32_t port,
                                           IProxyDescriptor* proxy, uint32_t flags,
                                           bool tellAuthorizer) {
  if (!host || port == 0) return E_INVALIDARG;
  m_serviceHost = host;
  m_servicePort = port;
  SetProxy(proxy);
  // Unlike SetFlags, a pair of exclusive flags does not fail the call; the session keeps its old
  // flags and the new host and port still apply.
  if (!HasBothExclusiveFlags(flags)) m_flags = flags;
  if (!tellAuthorizer) return S_OK;
  KVET::CComQIPtr<IStandardAuthorizer, &IID_IStandardAuthorizer> standard(
      static_cast<IUnknown*>(m_authorizer.Get()));
  // The session's own values have already changed at this point; the error says only that no
  // authorizer could be told.
  if (!standard) return E_UNEXPECTED;
  return standard->SetConfiguration(host, port, proxy, flags);
}

HRESULT TSession::SetQelVersion(int32_t major, int32_t minor, int32_t point, int32_t build) {
  // Minor and point may be 0, but major and build may not. The sign-on code relies on this to tell
  // a set version from an unset one.
  if (major == 0 || build == 0) return E_UNEXPECTED;
  m_qelVersion[0] = major;
  m_qelVersion[1] = minor;
  m_qelVersion[2] = point;
  m_qelVersion[3] = build;
  return S_OK;
}

// ---------------------------------------------------------------------------------

uint8_t TSession::ComputeMultiConnLevel(uint32_t flags) {
  uint8_t level = 0;
  if (flags & SessionFlags_MultiConnection1)
    level = 1;
  else if (flags & SessionFlags_MultiConnection2)
    level = 2;
  if (flags & SessionFlags_MultiConnectionHigh) level = static_cast<uint8_t>(level + 0x80);
  return level;
}

bool TSession::IsReconnecting() {
  // The retry object answers with an HRESULT, so it is compared with S_OK; S_FALSE would also pass
  // a SUCCEEDED test.
  return m_autoRetry->InProgress() == S_OK || m_transaction.accelerated;
}

// On failure *out stays null and the local pointer releases the block; on success Detach passes
// its reference to the caller.
HRESULT TSession::CreateAdditionalSignonData(ITlvBlock** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<ITlvBlock> block;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                        reinterpret_cast<void**>(&block));
  if (FAILED(hr) || !block) return E_FAIL;
  // The reconnect value is written in both cases, as 1 or 0, while the multi-connection value
  // below is left out when its level is 0.
  hr = block->SetValueAsUnsignedInteger(kTlvReconnecting, IsReconnecting() ? 1 : 0, 1);
  const uint8_t level = ComputeMultiConnLevel(m_flags);
  if (SUCCEEDED(hr) && level != 0) {
    hr = block->SetValueAsUnsignedInteger(kTlvMultiConnection, level, 1);
  }
  if (FAILED(hr)) return hr;
  *out = block.Detach();
  return S_OK;
}

}  // namespace ZOLT
