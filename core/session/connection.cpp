#include "core/session/connection.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/auto_retry.h"
#include "core/net/kemo.h"
#include "core/session/host_based_rate_monitor.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TConnection)

namespace {

// Identifies a TConnection::SServiceRequest among the contexts of group 1.
const GUID kIidServiceRequest = {0x8EA3D7EB, 0x3D59, 0x4087,
                                 {0xA8, 0x2A, 0x0B, 0x36, 0x46, 0xB1, 0x91, 0x42}};

// Reconnect schedule of a link: 16 attempts from 2 s, doubling up to 8 s.
constexpr int32_t kRetryAttempts = 16;
constexpr int32_t kRetryFirstDelay = 2000;
constexpr int32_t kRetryLargestDelay = 8000;
constexpr int32_t kRetryFactor = 2;

constexpr int32_t kGenericGroup = 1;
constexpr int32_t kMaxRateClasses = 32;
constexpr uint16_t kTlvReconnecting = 0x0094;
constexpr uint16_t kTlvSslSignOn = 0x00AB;
constexpr uint16_t kTlvRateRequestId = 0x0002;
constexpr uint16_t kMotdServerParameters = 5;
constexpr uint32_t kUserFieldIdleTime = 0x10;
constexpr uint32_t kSessionFlagSslMethodOne = 0x200;
constexpr int32_t kGenericToolId = 16;
constexpr int32_t kGenericToolVersion = 5982;
constexpr int32_t kGenericLowestVersion = 3;
constexpr int32_t kGenericHighestVersion = 4;
constexpr int32_t kServiceErrorGeneric = 1;
constexpr int32_t kServiceErrorTimeout = 3;
constexpr uint32_t kPixoFlagKeep = 0x40;
constexpr uint32_t kPixoFlagOffer = 0x80;

// Services of the map at one moment, so that walks survive changes the calls make.
class TServiceSnapshot {
 public:
  template <class TMap>
  explicit TServiceSnapshot(TMap& map) {
    QUIB::POSITION pos = map.GetStartPosition();
    while (pos && m_taken) {
      IServiceInternal* service = map.GetNextValue(pos);  // lent by the map, held here
      if (m_inline < kInline) {
        service->AddRef();
        m_first[m_inline++] = service;
      } else {
        m_taken = m_more.Add(service) >= 0;
      }
    }
  }
  ~TServiceSnapshot() {
    for (int i = 0; i < m_inline; ++i) m_first[i]->Release();
  }
  TServiceSnapshot(const TServiceSnapshot&) = delete;
  TServiceSnapshot& operator=(const TServiceSnapshot&) = delete;
  // False when the copy could not be made (it then holds only part of the map).
  bool Taken() const { return m_taken; }
  int Count() const { return m_inline + m_more.GetCount(); }
  IServiceInternal* operator[](int i) const {
    return i < m_inline ? m_first[i] : m_more.GetAt(i - m_inline);
  }

 private:
  // The usual number of groups fits on the stack, so a snapshot rarely allocates.
  static constexpr int kInline = 32;
  IServiceInternal* m_first[kInline];
  int m_inline = 0;
  QUIB::TTypedComPtrArray<IServiceInternal*> m_more;
  bool m_taken = true;
};

bool ReadRateParameters(IBuffer* buffer, SRateParams* params) {
  uint32_t window = 0, clear = 0, alert = 0, limit = 0, disconnect = 0, current = 0, max = 0,
           since = 0;
  uint8_t limited = 0;
  if (FAILED(buffer->GetU16(&params->classId)) || FAILED(buffer->GetU32(&window)) ||
      FAILED(buffer->GetU32(&clear)) || FAILED(buffer->GetU32(&alert)) ||
      FAILED(buffer->GetU32(&limit)) || FAILED(buffer->GetU32(&disconnect)) ||
      FAILED(buffer->GetU32(&current)) || FAILED(buffer->GetU32(&max)) ||
      FAILED(buffer->GetU32(&since)) || FAILED(buffer->GetU08(&limited))) {
    return false;
  }
  params->window = window;
  params->clearLevel = clear;
  params->alertLevel = alert;
  params->limitLevel = limit;
  params->disconnectLevel = disconnect;
  params->currentAverage = current;
  params->maxAverage = max;
  params->timeSinceLast = static_cast<int32_t>(since);
  params->limited = limited;
  return true;
}

HRESULT MakeTicket(IBuffer* record, int32_t defaultPort, ITicket** ticket, IError** error) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                        reinterpret_cast<void**>(ticket));
  if (FAILED(hr) || !*ticket) return E_FAIL;
  return (*ticket)->Load(record, defaultPort, error);
}

// A service error of the given code (subcode optional).
KVET::CComPtr<IError> ServiceError(int32_t code, int32_t subcode = 0) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Service, code, subcode, nullptr, &error);
  return error;
}

}  // namespace

HRESULT TConnection::SServiceRequest::QueryInterface(const GUID& iid, void** out) {
  if (out && IsEqualGUID(iid, kIidServiceRequest)) {
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  return TUnknown::QueryInterface(iid, out);
}

namespace {
TConnection::SServiceRequest* AsServiceRequest(IUnknown* context) {
  if (!context) return nullptr;
  void* found = nullptr;
  if (FAILED(context->QueryInterface(kIidServiceRequest, &found)) || !found) return nullptr;
  auto* request = static_cast<TConnection::SServiceRequest*>(static_cast<IUnknown*>(found));
  request->Release();  // the caller's context keeps it alive
  return request;
}
}  // namespace

HRESULT TConnection::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer,
                                        reinterpret_cast<void**>(&m_startupTimer));
  if (FAILED(hr) || !m_startupTimer || FAILED(m_startupTimer->SetOwner(this))) return E_FAIL;
  return ZoltCreateAutoRetry(this, kRetryAttempts, kRetryFirstDelay, kRetryLargestDelay,
                             kRetryFactor, &m_autoRetry);
}

void TConnection::FinalRelease() {
  if (m_autoRetry) {
    m_autoRetry->Stop();
    m_autoRetry->SetOwner(nullptr);
  }
  if (m_startupTimer) {
    m_startupTimer->Stop();
    m_startupTimer->SetOwner(nullptr);
  }
  DetachStream(false);
  ReleaseRateMonitors();
  if (m_genericService) {
    m_genericService->SetOwner(nullptr);
    m_genericService.Release();
  }
}

// ---------------------------------------------------------------------------------
// IConnection

HRESULT TConnection::IsPrimaryConnection() {
  if (!m_session) return E_FAIL;
  KVET::CComPtr<IConnection> primary;
  if (FAILED(m_session->GetPrimaryConnection(&primary))) return E_FAIL;
  return primary.Get() == static_cast<IConnection*>(this) ? S_OK : S_FALSE;
}

HRESULT TConnection::IsGroupPresent(int32_t group) { return FindService(group) ? S_OK : S_FALSE; }

HRESULT TConnection::GetService(int32_t group, IService** out) {
  if (!out) return E_POINTER;
  *out = FindService(group);
  if (!*out) return E_FAIL;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TConnection::GetManager(int32_t group, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IServiceInternal* service = FindService(group);
  KVET::CComPtr<IManager> manager;
  if (!service || FAILED(service->GetManager(&manager)) || !manager) return E_FAIL;
  return manager->QueryInterface(iid, out);
}

HRESULT TConnection::GetSession(ISession** out) {
  if (!out) return E_POINTER;
  *out = m_session;
  if (*out) (*out)->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// IConnectionInternal: the link

HRESULT TConnection::Init(ISessionInternal* session, bool migrating, bool extra) {
  m_session = session;
  m_migrating = migrating;
  m_hasBeenOnline = false;
  uint32_t flags = 0;
  if (session) session->GetFlags(&flags);
  m_sslRequired = (flags & SessionFlags_Ssl) != 0;
  if (extra) m_connectFlags |= GirtConnectFlags_Session;
  return S_OK;
}

HRESULT TConnection::Connect(ITicket* ticket, IProxyDescriptor* proxy, ITlvBlock* extra) {
  if (!ticket) return E_INVALIDARG;
  ticket->GetPort(&m_ticketPort);
  m_proxy = reinterpret_cast<IUnknown*>(proxy);
  const bool reconnecting = m_autoRetry->InProgress() == S_OK;
  const HRESULT hr = InternalConnect(ticket, extra, reconnecting);
  if (SUCCEEDED(hr)) {
    m_disconnectError.Release();
    m_serviceToReconnect.Release();
    if (reconnecting) m_autoRetry->Stop();
    return hr;
  }
  if (reconnecting) {
    // This attempt failed at once: the retry goes on (or gives up through OnTimeout),
    // and its service may ask for a ticket again.
    if (m_serviceToReconnect) m_serviceToReconnect->SetState(ConnectionState_ReconnectPending);
    if (FAILED(m_autoRetry->RetryFailed())) OnTimeout(m_autoRetry, nullptr);
  } else {
    // Services handed over for this link are given back to the caller detached, so that
    // none of them and this connection keep each other alive.
    ReleaseServices();
  }
  return hr;
}

HRESULT TConnection::InternalConnect(ITicket* ticket, ITlvBlock* extra, bool reconnecting) {
  m_shuttingDown = false;
  m_startupTimer->Stop();
  QUIB::TBstr host;
  int32_t port = 0;
  if (FAILED(ticket->GetHost(host.GetBstrPtr())) || FAILED(ticket->GetPort(&port))) {
    return E_FAIL;
  }
  int32_t method = 0;
  if (FAILED(ticket->GetConnectionMethod(&method))) method = 0;
  QUIB::TBstr sslName, certName;
  if (method == 0) {
    if (m_sslRequired) return E_FAIL;
    m_connectFlags &= ~static_cast<uint32_t>(GirtConnectFlags_Ssl);
  } else {
    m_connectFlags |= GirtConnectFlags_Ssl;
    QUIB::TBstr configuredHost;
    uint32_t flags = 0;
    m_session->GetConfiguration(configuredHost.GetBstrPtr(), nullptr, nullptr, &flags);
    if (configuredHost.IsEmpty()) return E_UNEXPECTED;
    if (flags & kSessionFlagSslMethodOne) method = 1;
    if (m_sslRequired) ticket->GetCertName(certName.GetBstrPtr());
    sslName = method == 2 ? configuredHost : certName;
    if (sslName.IsEmpty()) return E_FAIL;
  }
  QUIB::TBstr networkInterface;
  m_session->GetNetworkInterface(networkInterface.GetBstrPtr());
  KVET::CComPtr<IGirtStream> stream;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                        reinterpret_cast<void**>(&stream));
  if (FAILED(hr) || !stream) return E_FAIL;
  stream->SetOwner(this);
  if (m_connectFlags & GirtConnectFlags_Ssl) {
    hr = stream->SetSslRemoteId(sslName.GetString(), certName.GetString());
    if (FAILED(hr)) {
      stream->SetOwner(nullptr);
      return hr;
    }
  }
  int32_t keepAlive = 0;
  m_session->GetKeepAliveInterval(&keepAlive);
  stream->SetKeepaliveInterval(keepAlive);
  KVET::CComPtr<IBuffer> signOn;
  if (FAILED(CreateSignOnBuffer(ticket, extra, reconnecting, &signOn))) {
    stream->SetOwner(nullptr);
    return E_FAIL;
  }
  hr = stream->Connect(host.GetString(), port, reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()),
                       networkInterface.IsEmpty() ? nullptr : networkInterface.GetString(),
                       m_connectFlags, signOn);
  if (FAILED(hr)) {
    stream->SetOwner(nullptr);
    return hr;
  }
  m_stream = stream;
  RestartStartupLimit();
  ChangeState(ConnectionState_Authorizing, nullptr);
  return hr;
}

HRESULT TConnection::CreateSignOnBuffer(ITicket* ticket, ITlvBlock* extra, bool reconnecting,
                                        IBuffer** out) {
  if (!ticket) return E_POINTER;
  KVET::CComPtr<IBuffer> block;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                      reinterpret_cast<void**>(&block))) ||
      !block) {
    return E_FAIL;
  }
  if (FAILED(ticket->Dump(block)) || FAILED(m_session->DumpClientInfo(block, 0))) return E_FAIL;
  if (!extra || extra->IsTagPresent(kTlvReconnecting) != S_OK) {
    if (FAILED(KemoPutU08Tlv(block, kTlvReconnecting, reconnecting ? 1 : 0))) return E_FAIL;
  }
  if (extra) {
    KVET::CComQIPtr<IBufferable, &IID_IBufferable> bufferable(static_cast<IUnknown*>(extra));
    if (!bufferable) return E_UNEXPECTED;
    if (FAILED(bufferable->Dump(block, 0))) return E_FAIL;
  }
  if ((m_connectFlags & GirtConnectFlags_Ssl) && FAILED(KemoPutEmptyTlv(block, kTlvSslSignOn))) {
    return E_FAIL;
  }
  *out = block.Detach();
  return S_OK;
}

HRESULT TConnection::Disconnect() {
  m_shuttingDown = true;
  DisconnectWithErrorObject(true, nullptr);
  return S_OK;
}

HRESULT TConnection::Shutdown(bool /*unused*/) {
  KVET::CComPtr<IConnectionInternal> self = this;
  m_shutdownsPending = 1;
  m_shuttingDown = true;
  if (m_hasBeenOnline) {
    m_session->OnConnectionShutdown(this);
    TServiceSnapshot services(m_services);
    for (int i = 0; i < services.Count(); ++i) {
      ++m_shutdownsPending;
      if (services[i]->Shutdown() != S_FALSE) --m_shutdownsPending;
    }
  }
  return ShutdownComplete();
}

HRESULT TConnection::ShutdownComplete() {
  if (--m_shutdownsPending == 0) DisconnectWithErrorObject(true, nullptr);
  return S_OK;
}

HRESULT TConnection::InitiateShutdown() { return Shutdown(false); }

HRESULT TConnection::IsMigrating() { return m_migrating ? S_OK : S_FALSE; }

HRESULT TConnection::GetState(ConnectionState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TConnection::GetMaxSendSize(int32_t* out) {
  if (!m_stream) return E_FAIL;
  return m_stream->GetMaxSendSize(out);
}

HRESULT TConnection::SendData(IBuffer* command) {
  if (!m_stream) return E_FAIL;
  return m_stream->SendData(command);
}

HRESULT TConnection::GetStringParameter(int32_t tag, char16_t** out) {
  if (!m_serverParameters) return E_UNEXPECTED;
  return m_serverParameters->GetValueAsString(tag, out);
}

HRESULT TConnection::GetIntegerParameter(int32_t tag, int32_t* out) {
  if (!m_serverParameters) return E_UNEXPECTED;
  return m_serverParameters->GetValueAsInteger(tag, out);
}

HRESULT TConnection::GetBooleanParameter(int32_t tag) {
  if (!m_serverParameters) return E_UNEXPECTED;
  return m_serverParameters->IsTagPresent(tag);
}

HRESULT TConnection::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetLocalAddress(host, port);
}

HRESULT TConnection::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetRemoteAddress(host, port);
}

HRESULT TConnection::ReconnectFailed(IError* error) {
  DisconnectWithErrorObject(false, error);
  return S_OK;
}

void TConnection::ChangeState(ConnectionState state, IError* error) {
  if (state == m_lastState) return;
  KVET::CComPtr<IConnectionInternal> self = this;
  m_state = state;
  m_lastState = state;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) services[i]->ChangeState(state, error);
  if (state == ConnectionState_Offline) {
    for (int i = 0; i < m_rateMonitors.GetCount(); ++i) {
      if (m_rateMonitors[i]) m_rateMonitors[i]->Term(m_migrating);
    }
  }
  if (m_session) m_session->OnStateChange(this, state, error);
}

void TConnection::DisconnectWithErrorObject(bool final, IError* error) {
  KVET::CComPtr<IConnectionInternal> self = this;
  KVET::CComPtr<IError> given = error;
  // The start-up limit belongs to the link that ends here.
  m_startupTimer->Stop();
  const bool wasOffline = m_state == ConnectionState_Offline;
  bool reconnect = false;
  if (!final && given) {
    reconnect = PrepareForReconnect(given);
    if (!m_disconnectError) m_disconnectError = given;
  } else {
    m_disconnectError = given;
  }
  DetachStream(true);
  if (reconnect) {
    ChangeState(ConnectionState_ReconnectPending, given);
    HRESULT hr = m_autoRetry->InProgress() == S_OK ? m_autoRetry->RetryFailed()
                                                   : m_autoRetry->Start(nullptr);
    if (SUCCEEDED(hr)) return;
  }
  m_autoRetry->Stop();
  KVET::CComPtr<IError> kept = m_disconnectError;
  ChangeState(ConnectionState_Offline, kept);
  if (m_session && !wasOffline) m_session->OnConnectionOffline(this);
  DetachAllServices();
  ReleaseRateMonitors();
}

void TConnection::DisconnectWithErrorCode(int32_t code) {
  KVET::CComPtr<IError> error;
  if (code != 0) KemoMakeError(ErrorCategory_Connection, code, &error);
  DisconnectWithErrorObject(false, error);
}

void TConnection::DetachStream(bool signOff) {
  if (!m_stream) return;
  KVET::CComPtr<IGirtStream> stream;
  stream.Attach(m_stream.Detach());
  stream->SetOwner(nullptr);
  if (signOff && stream->IsConnected() == S_OK) stream->Disconnect(nullptr);
}

void TConnection::ReleaseRateMonitors() {
  for (int i = 0; i < m_rateMonitors.GetCount(); ++i) {
    IRateMonitorInternal* monitor = m_rateMonitors[i];
    if (!monitor) continue;
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(static_cast<IUnknown*>(monitor));
    if (listenable) {
      listenable->UnregisterListener(IID_IRateMonitorListener,
                                     static_cast<IRateMonitorListener*>(this));
    }
  }
  m_rateMonitors.RemoveAll();
}

bool TConnection::IsErrorFatal(IError* error) {
  if (!error) return true;
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  switch (category) {
    case ErrorCategory_Socket:
      switch (code) {
        case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 10: case 12: case 13:
        case 14: case 16: case 17: case 21: case 30:
          return false;
        default:
          return true;
      }
    case ErrorCategory_Kemo:
      return !(code == 5 || code == 13 || code == 26);
    case ErrorCategory_Service:
      return code != kServiceErrorTimeout;
    default:
      return true;
  }
}

bool TConnection::PrepareForReconnect(IError* error) {
  uint32_t flags = 0;
  if (m_session) m_session->GetFlags(&flags);
  if (!(flags & SessionFlags_AutoReconnect)) return false;
  if (m_state != ConnectionState_Online && m_state != ConnectionState_ReconnectPending) {
    return false;
  }
  if (IsErrorFatal(error)) return false;
  if (m_autoRetry->InProgress() == S_OK) return true;
  // The primary link cannot come back this way (a reservation needs a primary connection
  // online): it ends, and the session's own reconnect takes over at once.
  if (IsPrimaryConnection() == S_OK) return false;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    if (services[i]->ReconnectEnabled() == S_OK) {
      m_serviceToReconnect = services[i];
      return true;
    }
  }
  return false;
}

HRESULT TConnection::OnRetry(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  if (!m_serviceToReconnect) return E_POINTER;
  KVET::CComPtr<IServiceInternal> service = m_serviceToReconnect;
  return SUCCEEDED(service->Connect()) ? S_FALSE : S_OK;
}

HRESULT TConnection::OnTimeout(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  m_serviceToReconnect.Release();
  KVET::CComPtr<IError> kept = m_disconnectError;
  DisconnectWithErrorObject(true, kept);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// IGirtStreamOwner

HRESULT TConnection::OnConnect(IGirtStream* /*stream*/, IBuffer* /*signOn*/) {
  // Only the first sign-on of a link counts: a repeated one would take a live link
  // back to 200 (no reconnect, no reservations).
  if (m_state != ConnectionState_Authorizing) return S_OK;
  KVET::CComPtr<IConnectionInternal> self = this;
  ChangeState(ConnectionState_Connected, nullptr);
  if (!CreateService(kGenericGroup)) {
    // Without its generic service the link's start-up cannot go on.
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
    return S_OK;
  }
  m_autoRetry->Stop();
  m_disconnectError.Release();
  m_serviceToReconnect.Release();
  RestartStartupLimit();
  return S_OK;
}

HRESULT TConnection::OnDisconnect(IGirtStream* /*stream*/, IBuffer* reason, IError* error) {
  if (m_shuttingDown) return S_OK;
  KVET::CComPtr<IError> cause = error;
  if (!cause && reason) {
    KVET::CComPtr<ITicket> ticket;
    MakeTicket(reason, m_ticketPort, &ticket, &cause);
  }
  DisconnectWithErrorObject(false, cause);
  return S_OK;
}

HRESULT TConnection::ProcessData(IGirtStream* stream, IBuffer* payload) {
  if (!stream || !payload) return E_POINTER;
  uint16_t group = 0;
  if (FAILED(payload->GetU16AtPosition(0, &group))) return S_OK;
  payload->SetPosition(0);
  KVET::CComPtr<IServiceInternal> service = FindService(group);
  if (service) service->ProcessData(payload);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Services

IServiceInternal* TConnection::FindService(int32_t group) {
  QUIB::POSITION pos = m_services.Lookup(group);  // the position form lends the value
  return pos ? TServiceMap::GetValueAt(pos) : nullptr;
}

IServiceInternal* TConnection::CreateService(int32_t group) {
  if (IServiceInternal* attached = FindService(group)) return attached;
  KVET::CComPtr<IServiceInternal> service;
  // Kept until the service holds its manager (SetConnection): a manager held only by
  // this reference would otherwise be gone before the service takes it.
  KVET::CComPtr<IManager> manager;
  if (group == kGenericGroup) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_Service, IID_IServiceInternal,
                                        reinterpret_cast<void**>(&service))) ||
        !service || FAILED(service->Init(m_session, static_cast<IManager*>(this), group)) ||
        FAILED(Init(static_cast<ISession*>(m_session.Get()), service))) {
      return nullptr;
    }
  } else {
    HRESULT hr = m_session->GetServiceAndManager(group, &service, &manager);
    KVET::CComPtr<IConnection> current;
    if (hr == S_OK && service) service->GetConnection(&current);
    if (hr != S_OK || !service || current) {
      const bool keep = hr != S_OK || !service;
      service.Release();
      manager.Release();
      if (FAILED(m_session->CreateServiceAndManager(group, keep, &service, &manager)) ||
          !service) {
        return nullptr;
      }
    }
  }
  if (FAILED(service->SetConnection(this))) return nullptr;
  if (!m_services.SetAt(group, service)) {
    service->SetConnection(nullptr);
    return nullptr;
  }
  return service;
}

HRESULT TConnection::AttachServices(int32_t count, IServiceInternal** services) {
  if (count > 0 && !services) return E_POINTER;
  for (int32_t i = 0; i < count; ++i) {
    int32_t group = 0;
    if (!services[i] || FAILED(services[i]->GetGroup(&group)) || FindService(group)) continue;
    if (m_services.SetAt(group, services[i])) services[i]->SetConnection(this);
  }
  // A connection made for one group outside 0x0D/0x0E no longer insists on SSL: its
  // host may be offered in plaintext only (kept as the protocol has it). Groups handed
  // back to a live connection leave its requirement alone.
  if (count == 1 && services[0] && m_state == ConnectionState_Offline) {
    int32_t group = 0;
    services[0]->GetGroup(&group);
    if (group != 0x0D && group != 0x0E) m_sslRequired = false;
  }
  return S_OK;
}

void TConnection::NukeUnsupportedServices(int32_t code) {
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    IServiceInternal* service = services[i];
    bool supported = true;
    service->GetSupportedFlag(&supported);
    if (supported) continue;
    KVET::CComPtr<IError> error;
    KemoMakeError(ErrorCategory_Connection, code, &error);
    service->ChangeState(ConnectionState_Offline, error);
    service->SetConnection(nullptr);
    int32_t group = 0;
    service->GetGroup(&group);
    m_services.RemoveKey(group);
  }
}

// One service out of the map, its reference handed over; null when none is left. Walks
// that end the services take them one at a time: they cannot fail for want of memory.
KVET::CComPtr<IServiceInternal> TConnection::TakeService() {
  KVET::CComPtr<IServiceInternal> taken;
  QUIB::POSITION pos = m_services.GetStartPosition();
  if (!pos) return taken;
  int32_t group = 0;
  IServiceInternal* service = nullptr;
  m_services.GetNextAssoc(pos, group, service);
  taken.Attach(service);
  m_services.RemoveKey(group);
  return taken;
}

void TConnection::ReleaseServices() {
  while (KVET::CComPtr<IServiceInternal> service = TakeService()) service->SetConnection(nullptr);
}

void TConnection::DetachAllServices() {
  while (KVET::CComPtr<IServiceInternal> service = TakeService()) {
    service->SetConnection(nullptr);
    service->Pause();
  }
}

// ---------------------------------------------------------------------------------
// Group 1: manager and owner

HRESULT TConnection::Init(ISession* /*session*/, IService* service) {
  m_genericService = service;
  if (!service || FAILED(service->SetOwner(static_cast<IServiceOwner*>(this)))) return E_FAIL;
  return S_OK;
}

HRESULT TConnection::OnStartup(IService* /*service*/, bool /*migrating*/) {
  if (IsPrimaryConnection() == S_OK) {
    m_selfInfoReceived = false;
    KVET::CComPtr<IBuffer> context;
    if (FAILED(NewPayload(&context))) return E_FAIL;
    SendGeneric(kGenericSelfInfoQuery, nullptr, context, true);
    return S_FALSE;
  }
  m_selfInfoReceived = true;
  m_genericService->StartupComplete();
  return S_FALSE;
}

HRESULT TConnection::OnFinalStartup(IService*, bool) { return S_OK; }
HRESULT TConnection::OnShutdown(IService*) { return S_OK; }
HRESULT TConnection::OnStateChange(IService*, ConnectionState, IError*) { return S_OK; }
// Group 1 lives and ends with its connection: its service never asks for a connection of
// its own (a send after the link dropped it fails instead).
HRESULT TConnection::OnConnect() { return E_FAIL; }

HRESULT TConnection::GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) {
  if (!lowest || !highest) return E_POINTER;
  *lowest = kGenericLowestVersion;
  *highest = kGenericHighestVersion;
  return S_OK;
}

HRESULT TConnection::UseProtocolVersion(int32_t version) {
  m_group1Version = version;
  return S_OK;
}

HRESULT TConnection::GetImplementationInfo(int32_t* toolId, int32_t* toolVersion) {
  if (!toolId || !toolVersion) return E_POINTER;
  *toolId = kGenericToolId;
  *toolVersion = kGenericToolVersion;
  return S_OK;
}

HRESULT TConnection::OnTimeout(IService* service, uint16_t requestId, IUnknown* context) {
  if (service != m_genericService.Get()) return S_OK;
  KVET::CComPtr<IError> error = ServiceError(kServiceErrorTimeout);
  HandleErrorObject(error, requestId, context);
  return S_OK;
}

HRESULT TConnection::OnKemoArrival(IService* /*service*/, uint16_t subtype, IBuffer* command,
                                   uint16_t requestId, IUnknown* context, bool /*more*/) {
  KVET::CComPtr<IConnectionInternal> self = this;
  switch (subtype) {
    case kGenericError: HandleError(command, requestId, context); break;
    case kGenericHostOnline: HandleHostOnline(command); break;
    case kGenericServiceResponse: HandleServiceResponse(command, context); break;
    case kGenericRateReply: HandleRateReply(command); break;
    case kGenericRateChange: HandleRateChange(command, context); break;
    case kGenericPause: HandlePause(); break;
    case kGenericResume: HandleResume(); break;
    case kGenericSelfInfo: HandleSelfInfo(command, context); break;
    case kGenericWarning: HandleWarning(command); break;
    case kGenericMigrate: HandleMigrate(command); break;
    case kGenericMessageOfTheDay: HandleMessageOfTheDay(command); break;
    case kGenericHostVersions: HandleHostVersions(command); break;
    case kGenericPixoReply:
    case kGenericPixoUpload: HandlePixoAnswer(subtype, command, context); break;
    case kGenericBuddyFeedReply: HandleBuddyFeedReply(command, context); break;
    default: break;
  }
  return S_OK;
}

void TConnection::RestartStartupLimit() {
  m_startupTimer->Stop();
  m_startupTimer->Start(kStartupTimeoutMs, false);
}

HRESULT TConnection::OnTimer(ITimer* /*timer*/) {
  // Only the start-up of the current link is limited; a late expiry is ignored.
  KVET::CComPtr<IConnectionInternal> self = this;
  switch (m_state) {
    case ConnectionState_Authorizing:
    case ConnectionState_Connected:
    case ConnectionState_HostOnline: {
      // The server has said nothing for a whole step of its start-up.
      KVET::CComPtr<IError> error;
      KemoMakeError(ErrorCategory_Socket, SocketStatus_HostTimeout, &error);
      DisconnectWithErrorObject(false, error);
      return S_OK;
    }
    case ConnectionState_RatesReceived:
      break;
    default:
      return S_OK;
  }
  m_startupsPending = -1;
  bool genericLate = false;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    if (services[i]->IsStartupComplete() != S_FALSE) continue;
    services[i]->SetSupportedFlag(false);
    int32_t group = 0;
    services[i]->GetGroup(&group);
    if (group == kGenericGroup) genericLate = true;
  }
  if (genericLate)
    DisconnectWithErrorCode(ConnectionError_StartupFailure);
  else
    GoOnline();
  return S_OK;
}

HRESULT TConnection::OnStateChange(IRateMonitor* /*monitor*/, RateState state) {
  if (!m_hasBeenOnline && state == RateStateLimited) {
    DisconnectWithErrorCode(ConnectionError_StartupRateLimited);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Group 1: sending

HRESULT TConnection::NewPayload(IBuffer** out) {
  HRESULT hr = CreateKemoPayload(out);
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TConnection::SendGeneric(uint16_t subtype, IBuffer* payload, IUnknown* context,
                                 bool bypass) {
  if (!m_genericService) return E_UNEXPECTED;
  return m_genericService->SendKemoEx(subtype, payload, context, false, bypass);
}

HRESULT TConnection::SendClientVersions() {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return E_OUTOFMEMORY;
  TServiceSnapshot services(m_services);
  if (!services.Taken()) return E_OUTOFMEMORY;
  for (int i = 0; i < services.Count(); ++i) {
    int32_t group = 0, lowest = 0, highest = 0;
    services[i]->GetGroup(&group);
    services[i]->GetSupportedProtocolVersions(&lowest, &highest);
    if (FAILED(payload->PutU16(static_cast<uint16_t>(group))) ||
        FAILED(payload->PutU16(static_cast<uint16_t>(highest)))) {
      return E_OUTOFMEMORY;
    }
  }
  return SendGeneric(kGenericClientVersions, payload, nullptr, true);
}

void TConnection::SendClientOnline() {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return;
  const bool primary = IsPrimaryConnection() == S_OK;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    int32_t group = 0, toolId = 0, version = 0, toolVersion = 0;
    services[i]->GetGroup(&group);
    if (FAILED(services[i]->GetVersions(&toolId, &version, &toolVersion))) continue;
    uint16_t tool = static_cast<uint16_t>(toolId & 0xFF);
    if (primary) tool = static_cast<uint16_t>(tool | (KemoGetPlatformId() << 8));
    payload->PutU16(static_cast<uint16_t>(group));
    payload->PutU16(static_cast<uint16_t>(version));
    payload->PutU16(tool);
    payload->PutU16(static_cast<uint16_t>(toolVersion));
  }
  SendGeneric(kGenericClientOnline, payload, nullptr, true);
}

HRESULT TConnection::MakeReservation(int32_t group, IBuffer* qualifiers,
                                     ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  if (m_state != ConnectionState_Online) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(payload->PutU16(static_cast<uint16_t>(group)))) {
    return E_FAIL;
  }
  if (qualifiers && FAILED(payload->AppendBuffer(qualifiers))) return E_FAIL;
  KVET::CComPtr<SServiceRequest> request = new SServiceRequest(requestor, context);
  if (!request) return E_OUTOFMEMORY;
  HRESULT hr = SendGeneric(kGenericServiceRequest, payload, request, false);
  if (FAILED(hr)) return E_FAIL;
  requestor->OnTicketProgress(context, TicketProgress_Exchanging);
  return S_OK;
}

HRESULT TConnection::AssertUserInfo(IUser* user) {
  if (!user) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(KemoDumpObject(user, payload, 0, nullptr))) {
    return E_FAIL;
  }
  SendGeneric(kGenericOwnUserInfo, payload, nullptr, true);
  int32_t idle = 0;
  if (SUCCEEDED(user->GetIdleTime(&idle))) {
    KVET::CComPtr<IBuffer> idlePayload;
    if (SUCCEEDED(NewPayload(&idlePayload)) &&
        SUCCEEDED(idlePayload->PutU32(static_cast<uint32_t>(idle)))) {
      SendGeneric(kGenericIdleTime, idlePayload, nullptr, false);
    }
    user->InvalidateFields(kUserFieldIdleTime);
  }
  return S_OK;
}

HRESULT TConnection::QueryPixoItems(int32_t count, IPixoItem** items, IUnknown* context) {
  if (count < 1) return S_FALSE;
  if (!items) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    if (items[i] && FAILED(KemoDumpObject(items[i], payload, 0, nullptr))) return E_FAIL;
  }
  return SendGeneric(kGenericPixoQuery, payload, context, false);
}

HRESULT TConnection::PushBuddyFeed(IBuddyFeedPushRequestor* /*requestor*/, IBuddyFeed* feed,
                                   IUnknown* context) {
  if (!feed) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(KemoDumpObject(feed, payload, 0, nullptr))) {
    return E_FAIL;
  }
  return SendGeneric(kGenericBuddyFeedPush, payload, context, false);
}

// ---------------------------------------------------------------------------------
// Group 1: start-up

void TConnection::HandleHostOnline(IBuffer* command) {
  RestartStartupLimit();
  ChangeState(ConnectionState_HostOnline, nullptr);
  TServiceSnapshot attached(m_services);
  for (int i = 0; i < attached.Count(); ++i) attached[i]->SetSupportedFlag(false);
  uint16_t group = 0;
  while (command->AtEndOfBuffer() == S_FALSE && SUCCEEDED(command->GetU16(&group))) {
    if (IServiceInternal* service = CreateService(group)) service->SetSupportedFlag(true);
  }
  NukeUnsupportedServices(ConnectionError_UnsupportedGroup);
  // Nothing limits the wait for the host's answer: a link that cannot ask ends.
  if (FAILED(SendClientVersions())) {
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
  }
}

void TConnection::HandleHostVersions(IBuffer* command) {
  uint16_t group = 0, hostVersion = 0;
  while (command->AtEndOfBuffer() == S_FALSE && SUCCEEDED(command->GetU16(&group)) &&
         SUCCEEDED(command->GetU16(&hostVersion))) {
    IServiceInternal* service = FindService(group);
    if (!service) continue;
    int32_t lowest = 0, highest = 0;
    service->GetSupportedProtocolVersions(&lowest, &highest);
    if (hostVersion < lowest) {
      DisconnectWithErrorCode(ConnectionError_HostObsolete);
      return;
    }
    service->UseProtocolVersion(hostVersion > highest ? highest : hostVersion);
  }
  if (FAILED(SendGeneric(kGenericRateQuery, nullptr, nullptr, true))) {
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
  }
}

HRESULT TConnection::MakeRateMonitor(IRateMonitorInternal** out) {
  uint32_t flags = 0;
  m_session->GetFlags(&flags);
  if (!(flags & SessionFlags_ClientRateMonitors)) return THostBasedRateMonitor::Create(out);
  HRESULT hr = DwemCreateSimpleInstance(CLSID_RateMonitor, IID_IRateMonitorInternal,
                                        reinterpret_cast<void**>(out));
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TConnection::StoreRateMonitor(uint16_t classId, IRateMonitorInternal* monitor) {
  if (classId < m_rateMonitors.GetCount()) {
    m_rateMonitors.SetAt(classId, monitor);
    return S_OK;
  }
  return m_rateMonitors.SetAtGrow(classId, monitor) ? S_OK : E_OUTOFMEMORY;
}

void TConnection::HandleRateReply(IBuffer* command) {
  uint16_t count = 0;
  if (FAILED(command->GetU16(&count))) return;
  m_rateClassCount = 0;
  for (uint16_t i = 0; i < count; ++i) {
    SRateParams params = {};
    if (!ReadRateParameters(command, &params)) {
      DisconnectWithErrorCode(ConnectionError_StartupFailure);
      return;
    }
    if (m_rateClassCount < kMaxRateClasses) m_rateClasses[m_rateClassCount++] = params.classId;
    IRateMonitorInternal* existing =
        params.classId < m_rateMonitors.GetCount() ? m_rateMonitors[params.classId] : nullptr;
    if (existing) {
      existing->Update(params, RateUpdateReply, 0);
      continue;
    }
    KVET::CComPtr<IRateMonitorInternal> monitor;
    if (FAILED(MakeRateMonitor(&monitor)) || FAILED(monitor->Init(params)) ||
        FAILED(StoreRateMonitor(params.classId, monitor))) {
      DisconnectWithErrorCode(ConnectionError_StartupFailure);
      return;
    }
  }
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t classId = 0;
    if (FAILED(command->GetU16(&classId))) break;
    IRateMonitorInternal* classMonitor =
        classId < m_rateMonitors.GetCount() ? m_rateMonitors[classId] : nullptr;
    AssignClassMonitors(command, classMonitor);
  }
  for (int32_t i = 0; i < m_rateClassCount; ++i) {
    IRateMonitorInternal* monitor = m_rateMonitors[m_rateClasses[i]];
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(static_cast<IUnknown*>(monitor));
    if (listenable) {
      listenable->RegisterListener(IID_IRateMonitorListener,
                                   static_cast<IRateMonitorListener*>(this));
    }
  }
  if (count != 0) {
    KVET::CComPtr<IBuffer> payload;
    if (SUCCEEDED(NewPayload(&payload))) {
      for (int32_t i = 0; i < m_rateClassCount; ++i) payload->PutU16(m_rateClasses[i]);
      SendGeneric(kGenericRateSubscription, payload, nullptr, true);
    }
  }
  ChangeState(ConnectionState_RatesReceived, nullptr);
  StartServices();
}

// One class section: U16 pair count, then (group, subtype) pairs. A monitor that a
// service kept from an earlier connection takes over the class (so its history stays);
// then every attached group's service gets the class monitor for its subtypes.
void TConnection::AssignClassMonitors(IBuffer* command, IRateMonitorInternal* classMonitor) {
  uint16_t pairs = 0;
  int32_t start = 0;
  if (FAILED(command->GetU16(&pairs)) || FAILED(command->GetPosition(&start))) return;
  KVET::CComPtr<IRateMonitorInternal> monitor = classMonitor;
  for (uint16_t p = 0; p < pairs && monitor; ++p) {
    uint16_t group = 0, subtype = 0;
    if (FAILED(command->GetU16(&group)) || FAILED(command->GetU16(&subtype))) return;
    IServiceInternal* service = FindService(group);
    KVET::CComPtr<IRateMonitor> older;
    if (!service || FAILED(service->GetRateMonitor(subtype, &older)) || !older) continue;
    KVET::CComQIPtr<IRateMonitorInternal, &IID_IRateMonitorInternal> olderInternal(
        static_cast<IUnknown*>(older.Get()));
    if (!olderInternal || olderInternal.Get() == monitor.Get()) continue;
    SRateParams params = {};
    monitor->GetParameters(&params);
    SRateParams current = {};
    olderInternal->GetParameters(&current);
    params.classId = current.classId;
    olderInternal->Update(params, RateUpdateReply, 0);
    for (int i = 0; i < m_rateMonitors.GetCount(); ++i) {
      if (m_rateMonitors[i] == monitor.Get()) m_rateMonitors.SetAt(i, olderInternal);
    }
    monitor = olderInternal;
  }
  command->SetPosition(start);
  for (uint16_t p = 0; p < pairs; ++p) {
    uint16_t group = 0, subtype = 0;
    if (FAILED(command->GetU16(&group)) || FAILED(command->GetU16(&subtype))) return;
    IServiceInternal* service = FindService(group);
    if (service && monitor) service->SetRateMonitor(subtype, monitor);
  }
}

void TConnection::StartServices() {
  m_startupsPending = 1;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    ++m_startupsPending;
    HRESULT hr = services[i]->Startup(m_migrating);
    if (hr == S_FALSE) continue;
    --m_startupsPending;
    if (hr != S_OK && hr != E_NOTIMPL) services[i]->SetSupportedFlag(false);
  }
  RestartStartupLimit();
  StartupComplete();
}

HRESULT TConnection::StartupComplete() {
  if (m_state != ConnectionState_RatesReceived) return E_UNEXPECTED;
  if (--m_startupsPending == 0) {
    m_startupTimer->Stop();
    GoOnline();
  }
  return S_OK;
}

void TConnection::GoOnline() {
  KVET::CComPtr<IConnectionInternal> self = this;
  NukeUnsupportedServices(ConnectionError_StartupFailure);
  m_session->OnConnectionStartup1(this);
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) services[i]->FinalStartup(m_migrating);
  m_session->OnConnectionStartup2(this);
  SendClientOnline();
  for (int i = 0; i < services.Count(); ++i) services[i]->Resume();
  m_state = ConnectionState_Online;
  for (int i = 0; i < services.Count(); ++i) services[i]->SetState(ConnectionState_Online);
  m_session->OnConnectionOnline(this);
  m_hasBeenOnline = true;
  m_migrating = false;
  ChangeState(ConnectionState_Online, nullptr);
}

// ---------------------------------------------------------------------------------
// Group 1: connection-wide commands

void TConnection::HandleRateChange(IBuffer* command, IUnknown* context) {
  uint16_t code = 0;
  if (FAILED(command->GetU16(&code))) return;
  RateUpdateType kind = code == 1 ? RateUpdateLimitsChanged : RateUpdateNotice;
  uint32_t requestId = 0;
  KVET::CComQIPtr<ITlvBlock, &IID_ITlvBlock> header(context);
  if (code != 1 && header && SUCCEEDED(header->GetValueAsUnsignedInteger(kTlvRateRequestId,
                                                                         &requestId))) {
    kind = RateUpdateForRequest;
  }
  SRateParams params = {};
  while (command->AtEndOfBuffer() == S_FALSE && ReadRateParameters(command, &params)) {
    if (params.classId >= m_rateMonitors.GetCount()) continue;
    if (IRateMonitorInternal* monitor = m_rateMonitors[params.classId]) {
      monitor->Update(params, kind, requestId);
    }
  }
}

void TConnection::HandlePause() {
  KVET::CComPtr<IBuffer> payload;
  TServiceSnapshot services(m_services);
  const bool ack = SUCCEEDED(NewPayload(&payload));
  for (int i = 0; i < services.Count(); ++i) {
    services[i]->Pause();
    int32_t group = 0;
    services[i]->GetGroup(&group);
    if (ack) payload->PutU16(static_cast<uint16_t>(group));
  }
  if (ack) SendGeneric(kGenericPauseAck, payload, nullptr, true);
}

void TConnection::HandleResume() {
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) services[i]->Resume();
}

void TConnection::HandleSelfInfo(IBuffer* command, IUnknown* context) {
  m_session->UpdateUserInfo(this, command, context == nullptr);
  if (!m_selfInfoReceived) {
    m_selfInfoReceived = true;
    m_genericService->StartupComplete();
  }
}

void TConnection::HandleWarning(IBuffer* command) {
  uint16_t value = 0;
  if (FAILED(command->GetU16(&value))) return;
  const int32_t level = (static_cast<int32_t>(value) + 5) / 10;
  KVET::CComPtr<IUser> warner;
  if (command->AtEndOfBuffer() == S_FALSE && FAILED(KemoMakeUser(command, &warner))) return;
  m_session->OnWarning(level, warner);
}

void TConnection::HandleMigrate(IBuffer* command) {
  uint16_t count = 0;
  if (FAILED(command->GetU16(&count))) return;
  const bool wasMigrating = m_migrating;
  QUIB::TTypedComPtrArray<IServiceInternal*> taken;
  bool listed = true;
  if (count > 0) {
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t group = 0;
      if (FAILED(command->GetU16(&group))) {
        listed = false;
        break;
      }
      IServiceInternal* service = group == kGenericGroup ? nullptr : FindService(group);
      if (!service) continue;  // not carried here, or this link's own group: stays
      taken.Add(service);
      m_services.RemoveKey(group);
    }
  } else {
    TServiceSnapshot services(m_services);
    for (int i = 0; i < services.Count(); ++i) {
      int32_t group = 0;
      services[i]->GetGroup(&group);
      if (group == kGenericGroup) continue;
      taken.Add(services[i]);
      m_services.RemoveKey(group);
    }
  }
  if (m_services.GetCount() == 1) m_migrating = true;
  KVET::CComPtr<IBuffer> rest;
  KVET::CComPtr<ITicket> ticket;
  KVET::CComPtr<IError> error;
  int32_t remaining = 0;
  command->GetRemainingBytes(&remaining);
  if (listed && SUCCEEDED(command->GetBuffer(remaining, &rest)) &&
      MakeTicket(rest, m_ticketPort, &ticket, &error) == S_OK) {
    if (taken.GetCount() > 0)
      m_session->MigrateServices(this, taken.GetCount(), taken.GetData(), ticket);
    return;
  }
  // Nowhere to move them: the groups stay on this connection, which then still tells
  // them of its states and hands them their commands.
  for (int i = 0; i < taken.GetCount(); ++i) {
    int32_t group = 0;
    taken[i]->GetGroup(&group);
    if (!FindService(group)) m_services.SetAt(group, taken[i]);
  }
  m_migrating = wasMigrating;
}

void TConnection::HandleMessageOfTheDay(IBuffer* command) {
  uint16_t type = 0;
  if (FAILED(command->GetU16(&type)) || type != kMotdServerParameters) return;
  KVET::CComPtr<ITlvBlock> block;
  if (SUCCEEDED(command->GetTlvBlock(&block))) m_serverParameters = block;
}

void TConnection::HandleServiceResponse(IBuffer* command, IUnknown* context) {
  SServiceRequest* request = AsServiceRequest(context);
  if (!request) return;
  KVET::CComPtr<ITicket> ticket;
  KVET::CComPtr<IError> error;
  HRESULT hr = MakeTicket(command, m_ticketPort, &ticket, &error);
  if (FAILED(hr) && !error) error.Attach(ServiceError(kServiceErrorGeneric).Detach());
  if (error || hr != S_OK)
    request->m_requestor->OnTicketError(request->m_context, error);
  else
    request->m_requestor->OnTicketReply(request->m_context, ticket);
}

void TConnection::HandleError(IBuffer* command, uint16_t requestId, IUnknown* context) {
  KVET::CComPtr<IError> error;
  KemoMakeError(command, &error);
  HandleErrorObject(error, requestId, context);
}

void TConnection::HandleErrorObject(IError* error, uint16_t requestId, IUnknown* context) {
  switch (requestId) {
    case kGenericClientOnline:
      DisconnectWithErrorCode(ConnectionError_Error);
      break;
    case kGenericServiceRequest:
      if (SServiceRequest* request = AsServiceRequest(context)) {
        request->m_requestor->OnTicketError(request->m_context, error);
      }
      break;
    case kGenericPixoQuery:
      m_session->OnPixoUpdate(0, nullptr, context);
      break;
    default:
      break;
  }
}

// The update records of one buddy-art answer, in order, each holding references to its
// items; released with it.
namespace {
class TPixoUpdates {
 public:
  ~TPixoUpdates() {
    for (int32_t i = 0; i < m_count; ++i) {
      if (m_records[i].item) m_records[i].item->Release();
      if (m_records[i].otherItem) m_records[i].otherItem->Release();
    }
    QuibMemFree(m_records);
  }
  bool Add(IPixoItem* item, int32_t status, IPixoItem* other) {
    if (m_count == m_capacity) {
      const int32_t capacity = m_capacity ? m_capacity * 2 : 4;
      void* grown = QuibMemRealloc(m_records, sizeof(SPixoUpdate) * capacity);
      if (!grown) return false;
      m_records = static_cast<SPixoUpdate*>(grown);
      m_capacity = capacity;
    }
    if (item) item->AddRef();
    if (other) other->AddRef();
    m_records[m_count++] = SPixoUpdate{item, status, other};
    return true;
  }
  int32_t Count() const { return m_count; }
  const SPixoUpdate* Data() const { return m_records; }

 private:
  SPixoUpdate* m_records = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
};
}  // namespace

void TConnection::HandlePixoAnswer(uint16_t subtype, IBuffer* command, IUnknown* context) {
  TPixoUpdates updates;
  while (command->AtEndOfBuffer() == S_FALSE) {
    KVET::CComPtr<IPixoItem> item;
    if (FAILED(KemoMakeObject(CLSID_PixoItem, command, 0, IID_IPixoItem,
                              reinterpret_cast<void**>(&item)))) {
      return;
    }
    IPixoItem* recordItem = item;
    KVET::CComPtr<IPixoItem> candidate;
    uint8_t code = 0;
    if (subtype == kGenericPixoUpload) {
      if (FAILED(command->GetU08(&code)) ||
          FAILED(KemoMakeObject(CLSID_PixoItem, command, 0, IID_IPixoItem,
                                reinterpret_cast<void**>(&candidate)))) {
        return;
      }
    } else {
      uint32_t flags = 0;
      item->GetFlags(&flags);
      const bool keep = (flags & kPixoFlagKeep) != 0, offer = (flags & kPixoFlagOffer) != 0;
      if (keep && offer)
        code = 6;
      else if (keep)
        code = 7;
      else if (offer) {
        recordItem = nullptr;
        candidate = item;
      }
    }
    int32_t status = 0;
    IPixoItem* other = nullptr;
    if (code == 6) {
      status = 3;
    } else if (code == 7) {
      status = 1;
    } else if (candidate && candidate->IsEqual(recordItem) == S_FALSE) {
      status = 2;
      other = candidate;
    }
    if (!updates.Add(recordItem, status, other)) return;
  }
  m_session->OnPixoUpdate(updates.Count(), updates.Data(), context);
}

void TConnection::HandleBuddyFeedReply(IBuffer* command, IUnknown* context) {
  KVET::CComQIPtr<IBuddyFeedPushRequestor, &IID_IBuddyFeedPushRequestor> requestor(context);
  if (!requestor) return;
  uint16_t code = 0;
  QUIB::TBstr name;
  if (FAILED(command->GetU16(&code)) || FAILED(command->GetUtf8String(name.GetBstrPtr()))) return;
  if (code == 0) {
    requestor->OnBuddyFeedPushComplete(name.GetString(), context);
    return;
  }
  KVET::CComPtr<IError> error = ServiceError(kServiceErrorGeneric, code);
  requestor->OnBuddyFeedPushError(name.GetString(), error, context);
}

}  // namespace ZOLT
