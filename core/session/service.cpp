/*
 * Stands between a group's owner, which sends and receives commands, and the connection that
 * carries them. Outgoing commands get a request id, pass the rate check if a connection is set,
 * and are then sent or put in m_sendQueue; ChangeState to Online and Resume empty that queue.
 * Incoming commands go through ProcessData, which uses the id to find the context stored by
 * SendKemoEx. Connect starts a reservation whose answer returns through the OnTicket methods, and
 * ChangeState decides which state changes the owner hears about. Owner and manager are raw
 * pointers, so calls that may release the last reference are covered by a local self reference.
 */
#include "core/session/service.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TService)

namespace {
// Payload size assumed when no connection can tell its peer's maximum.
constexpr int32_t kDefaultMaxSendSize = 8192;
// Request time-out and purge period of a new service, in seconds.
constexpr int32_t kRequestTimeoutSeconds = 20;
constexpr int32_t kPurgeSeconds = 10;
// Ids the client makes with a context: upper half random, lower half the subtype.
constexpr uint32_t kFirstMappedId = 0x10000;
// Server-made ids also lie above kFirstMappedId, so this bit has to be tested before the range is.
constexpr uint32_t kServerIdBit = 0x80000000u;
constexpr uint16_t kGenericGroup = 1;
constexpr uint16_t kRateChangeSubtype = 10;
// What a service reports to its owner for the connection's first three steps.
bool IsConnectingState(ConnectionState state) {
  return state == ConnectionState_Authorizing;
}
}  // namespace

// The mapper is used without a null check in later methods, so construction fails when it is
// missing. A success code with a null object counts as failure too.
HRESULT TService::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_RequestMapper, IID_IRequestMapper,
                                        reinterpret_cast<void**>(&m_mapper));
  if (FAILED(hr) || !m_mapper) return E_FAIL;
  if (FAILED(m_mapper->SetOwner(this))) return E_FAIL;
  if (FAILED(m_mapper->SetConfiguration(kRequestTimeoutSeconds, kPurgeSeconds))) return E_FAIL;
  return S_OK;
}

void TService::FinalRelease() {
  // The session is told while m_session and the rest of the service are still intact; the
  // destructor releases them later.
  if (m_session) m_session->OnDestroy(this);
  m_rateMonitors.RemoveAll();
  if (m_mapper) m_mapper->PurgeRequests(false);
}

TService::~TService() {
  m_mapper.Release();
  m_sendQueue.RemoveAll();
  m_qualifiers.Release();
  m_connection.Release();
  // m_manager is a raw pointer, but up to two counted references may be outstanding on it: one for
  // a set connection, one for a running reservation. Each flag stands for exactly one Release.
  if (m_managerHeld && m_manager) m_manager->Release();
  if (m_connectPending && m_manager) m_manager->Release();
  m_session.Release();
}

// ---------------------------------------------------------------------------------
// IService

HRESULT TService::GetGroup(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_group;
  return S_OK;
}

HRESULT TService::GetConnection(IConnection** out) {
  if (!out) return E_POINTER;
  *out = m_connection;
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT TService::GetSession(ISession** out) {
  if (!out) return E_POINTER;
  *out = m_session;
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT TService::SetOwner(IServiceOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TService::GetOwner(IServiceOwner** out) {
  if (!out) return E_POINTER;
  *out = m_owner;
  if (!m_owner) return E_UNEXPECTED;
  m_owner->AddRef();
  return S_OK;
}

// Gives the room left for payload after the header. With no connection, a failed query or a size
// of 0 or less, the answer is 8192 less kKemoHeaderSize.
HRESULT TService::GetMaxKemoSize(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t size = 0;
  if (!m_connection || FAILED(m_connection->GetMaxSendSize(&size)) || size <= 0) {
    size = kDefaultMaxSendSize;
  }
  *out = size - kKemoHeaderSize;
  return S_OK;
}

HRESULT TService::SendKemo(uint16_t subtype, IBuffer* payload, IUnknown* context) {
  return SendKemoEx(subtype, payload, context, false, false);
}

// Returns S_FALSE when the command was queued rather than sent. Without a context the id is just
// the subtype, so it stays below 0x10000 and ProcessData looks up no request for a reply carrying
// it.
HRESULT TService::SendKemoEx(uint16_t subtype, IBuffer* payload, IUnknown* context, bool more,
                             bool bypassQueue) {
  uint32_t requestId = subtype;
  if (context) {
    // The parts of one request share an id: the first part generates it, parts with more set keep
    // it, and the last part clears it so that the next request gets a new one.
    if (m_keptRequestId == 0 &&
        FAILED(m_mapper->GenerateIdWithData(subtype, &m_keptRequestId))) {
      m_keptRequestId = 0;
      return E_FAIL;
    }
    requestId = m_keptRequestId;
    if (!more) m_keptRequestId = 0;
  }
  if (m_connection) {
    // The check runs here only when a connection exists. Commands queued without one are checked
    // when ChangeState flushes the queue, so a command is counted at one of the two places and not
    // at both.
    HRESULT hr = ApplyRateLimit(subtype, requestId);
    // Only an Offline service starts connecting. In another state without a connection the command
    // simply waits in the queue.
    if (FAILED(hr)) return hr;
  } else if (m_state == ConnectionState_Offline && FAILED(Connect())) {
    return ZOLT_E_SERVICE_NO_CONNECTION;
  }
  KVET::CComPtr<IBuffer> command = payload;
  if (!command) {
    if (FAILED(CreateKemoPayload(&command)) || !command) return E_UNEXPECTED;
  }
  TKemoHeader header(m_group, subtype, requestId, more ? kKemoFlagMore : 0);
  // The header is complete before the command is queued, because ServiceKemoQueue reads the
  // subtype and request id back from the buffer.
  if (FAILED(command->SetPosition(0)) || FAILED(header.Dump(command))) return E_FAIL;
  // The reply's context is kept before the command leaves: a request that could not
  // be kept is not sent (its reply would reach no one).
  if (context && FAILED(m_mapper->AddRequest(requestId, context))) return E_OUTOFMEMORY;
  HRESULT result;
  if (!m_connection || (m_paused && !bypassQueue)) {
    result = m_sendQueue.AddTail(command.Get()) ? S_FALSE : E_OUTOFMEMORY;
  } else {
    result = m_connection->SendData(command);
  }
  // After a failure the caller already knows the outcome, so the stored request must not time out
  // later. S_FALSE is a success code, so a queued command keeps its context.
  if (FAILED(result) && context) m_mapper->RemoveRequest(requestId);
  return result;
}

// Valid only after the owner answered OnStartup with S_FALSE, or from inside that call. The flag
// is cleared first, so IsStartupComplete already answers S_OK while the connection handles the
// notice.
HRESULT TService::StartupComplete() {
  if (!m_connection || !m_startupPending) return E_UNEXPECTED;
  m_startupPending = false;
  return m_connection->StartupComplete();
}

HRESULT TService::ShutdownComplete() {
  if (!m_connection || !m_shutdownPending) return E_UNEXPECTED;
  m_shutdownPending = false;
  return m_connection->ShutdownComplete();
}

// Starts a reservation from Offline or ReconnectPending only. The owner can veto it by failing
// OnConnect, and nothing has changed at that point.
HRESULT TService::Connect() {
  if (!m_session) return E_UNEXPECTED;
  if (m_state != ConnectionState_Offline && m_state != ConnectionState_ReconnectPending) {
    return E_FAIL;
  }
  if (!m_owner) return E_UNEXPECTED;
  HRESULT hr = m_owner->OnConnect();
  if (FAILED(hr)) return hr;
  if (!m_manager) return E_FAIL;
  hr = m_session->RequestInternalService(m_group, m_qualifiers, this, nullptr);
  if (FAILED(hr)) return hr;
  ChangeState(ConnectionState_Authorizing, nullptr);
  // One reference keeps the manager alive until EndConnectRequest. The flag stops a repeated
  // Connect from taking a second reference that nobody would release.
  if (!m_connectPending) {
    m_manager->AddRef();
    m_connectPending = true;
  }
  return S_OK;
}

HRESULT TService::Disconnect() {
  if (m_connection) return m_connection->InitiateShutdown();
  // There is no connection to shut down. If a reservation is still running, OnTicketReply sees
  // SigningOff and goes Offline instead of using the ticket.
  ChangeState(ConnectionState_SigningOff, nullptr);
  return S_FALSE;
}

HRESULT TService::GetState(ConnectionState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

// The subtype is the array index. Past the end gives E_INVALIDARG, while an empty slot gives S_OK
// with a null monitor, which IsPossibleToSend turns into E_FAIL.
HRESULT TService::GetRateMonitor(uint16_t subtype, IRateMonitor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (subtype >= m_rateMonitors.GetCount()) return E_INVALIDARG;
  IRateMonitorInternal* monitor = m_rateMonitors.GetAt(subtype);
  if (monitor) {
    monitor->AddRef();
    *out = monitor;
  }
  return S_OK;
}

HRESULT TService::SetRequestTimeoutPeriod(int32_t seconds) {
  m_mapper->SetConfiguration(seconds, kPurgeSeconds);
  return S_OK;
}

HRESULT TService::GetRequestTimeoutPeriod(int32_t* out) {
  if (!out) return E_POINTER;
  return m_mapper->GetConfiguration(out, nullptr);
}

HRESULT TService::IsMigrating() {
  if (!m_connection) return S_FALSE;
  return m_connection->IsMigrating();
}

HRESULT TService::IsPossibleToSend(int32_t count, uint16_t subtype, int32_t* delay) {
  KVET::CComPtr<IRateMonitor> monitor;
  HRESULT hr = GetRateMonitor(subtype, &monitor);
  if (FAILED(hr)) return hr;
  if (!monitor) return E_FAIL;
  return monitor->IsPossibleToSend(count, delay);
}

HRESULT TService::SetReconnect(bool enabled) {
  m_reconnect = enabled;
  return S_OK;
}

HRESULT TService::ReconnectEnabled() { return m_reconnect ? S_OK : S_FALSE; }

// ---------------------------------------------------------------------------------
// IServiceInternal

HRESULT TService::Init(ISessionInternal* session, IManager* manager, int32_t group) {
  m_session = session;
  m_manager = manager;
  m_group = group;
  return S_OK;
}

HRESULT TService::GetManager(IManager** out) {
  if (!out) return E_POINTER;
  *out = m_manager;
  if (!m_manager) return E_UNEXPECTED;
  m_manager->AddRef();
  return S_OK;
}

HRESULT TService::SetQualifiers(IBuffer* qualifiers) {
  m_qualifiers = qualifiers;
  return S_OK;
}

HRESULT TService::GetQualifiers(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_qualifiers) return S_FALSE;
  return m_qualifiers.CopyTo(out);
}

HRESULT TService::SetConnection(IConnectionInternal* connection) {
  if (!m_manager) return E_UNEXPECTED;
  KVET::CComPtr<IServiceInternal> self = this;  // the manager may be the last holder
  // Only the change between having and not having a connection moves the reference, so replacing
  // one connection by another leaves the count alone.
  HoldManager(connection != nullptr);
  m_connection = connection;
  return S_OK;
}

// S_FALSE from the owner means it will call StartupComplete later; another result ends the pending
// state at once. The flag is set before the call so that the owner may also complete from inside
// OnStartup.
HRESULT TService::Startup(bool migrating) {
  if (!m_owner) return S_OK;
  m_startupPending = true;
  HRESULT hr = m_owner->OnStartup(this, migrating);
  if (hr != S_FALSE) m_startupPending = false;
  return hr;
}

HRESULT TService::FinalStartup(bool migrating) {
  if (!m_owner) return S_FALSE;
  m_owner->OnFinalStartup(this, migrating);
  return S_OK;
}

// Follows the same contract as Startup: S_FALSE leaves m_shutdownPending set until
// ShutdownComplete.
HRESULT TService::Shutdown() {
  if (!m_owner) return S_OK;
  m_shutdownPending = true;
  HRESULT hr = m_owner->OnShutdown(this);
  if (hr != S_FALSE) m_shutdownPending = false;
  return hr;
}

HRESULT TService::GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) {
  if (!lowest || !highest) return E_POINTER;
  *lowest = 1;
  *highest = 1;
  if (!m_owner) return S_FALSE;
  return m_owner->GetSupportedProtocolVersions(lowest, highest);
}

HRESULT TService::UseProtocolVersion(int32_t version) {
  m_version = version;
  if (!m_owner) return S_FALSE;
  return m_owner->UseProtocolVersion(version);
}

HRESULT TService::GetVersions(int32_t* toolId, int32_t* version, int32_t* toolVersion) {
  if (!toolId || !version || !toolVersion) return E_POINTER;
  // The version is 0 until UseProtocolVersion has stored one, so there is nothing to report before
  // that.
  if (!m_owner || m_version == 0) return E_FAIL;
  *version = m_version;
  HRESULT hr = m_owner->GetImplementationInfo(toolId, toolVersion);
  if (hr == E_NOTIMPL) {
    *toolId = 14;
    *toolVersion = 1;
    return S_OK;
  }
  return FAILED(hr) ? E_FAIL : hr;
}

// Sorts ids into three ranges. For example, 0x12340004 lacks the server bit and is at least
// 0x10000, so its context is looked up and the owner receives 0x0004; plain 0x00000004 skips the
// lookup and arrives with a null context.
HRESULT TService::ProcessData(IBuffer* command) {
  if (!command) return E_POINTER;
  TKemoHeader header;
  if (FAILED(header.Load(command))) return E_FAIL;
  const bool more = (header.flags & kKemoFlagMore) != 0;
  KVET::CComPtr<IUnknown> context;
  const uint32_t id = header.requestId;
  if ((id & kServerIdBit) != 0) {
    if (header.group == kGenericGroup && header.type == kRateChangeSubtype) {
      context = header.Extension();
    }
  } else if (id >= kFirstMappedId) {
    if (FAILED(m_mapper->LookupRequest(id, &context))) return S_OK;  // unknown: dropped
    // A request stays pending while more parts follow, because the next part needs the same lookup
    // to find its context.
    if (more)
      m_mapper->KeepRequestPending(id);
    else
      m_mapper->RemoveRequest(id);
  }
  if (m_owner) {
    KVET::CComPtr<IServiceInternal> self = this;  // the owner may drop us meanwhile
    m_owner->OnKemoArrival(this, header.type, command, static_cast<uint16_t>(id & 0xFFFF),
                           context, more);
  }
  return S_OK;
}

// Sets the state without telling the owner and without touching the queue or the requests, unlike
// ChangeState.
HRESULT TService::SetState(ConnectionState state) {
  m_state = state;
  return S_OK;
}

// States move forward only: one not above the last reported state is ignored, so repeated
// Connected notices reach the owner once. Offline and ReconnectPending are exempt, since they go
// back.
HRESULT TService::ChangeState(ConnectionState state, IError* error) {
  KVET::CComPtr<IServiceInternal> self = this;
  if (state == ConnectionState_Offline) {
    m_mapper->PurgeRequests(true);
    m_state = ConnectionState_Offline;
    // A service that has never reported a state goes Offline silently.
    if (m_everReported) ReportState(ConnectionState_Offline, error);
    return S_OK;
  }
  if (IsConnectingState(state)) state = ConnectionState_TicketReceived;
  // Waiting commands leave before the owner hears of Online, so they stay ahead of what it sends
  // from OnStateChange. They have not been rate checked yet, hence true.
  if (state == ConnectionState_Online) ServiceKemoQueue(true);
  if (state == ConnectionState_ReconnectPending || state > m_reportedState) {
    m_state = state;
    ReportState(state, error);
  }
  return S_OK;
}

HRESULT TService::Pause() {
  m_paused = true;
  return S_OK;
}

HRESULT TService::Resume() {
  if (m_paused) {
    // Commands queued during a pause passed the rate check in SendKemoEx, hence false. m_paused
    // stays set during the flush, so a command sent meanwhile joins the tail and keeps its order,
    // unless it bypasses the queue.
    ServiceKemoQueue(false);
    m_paused = false;
  }
  return S_OK;
}

HRESULT TService::SetSupportedFlag(bool supported) {
  m_supported = supported;
  return S_OK;
}

HRESULT TService::GetSupportedFlag(bool* out) {
  if (!out) return E_POINTER;
  *out = m_supported;
  return S_OK;
}

HRESULT TService::SetRateMonitor(uint16_t subtype, IRateMonitorInternal* monitor) {
  if (subtype >= m_rateMonitors.GetCount()) {
    // A slot past the end already reads as no monitor, so clearing it needs no growth.
    if (!monitor) return S_OK;
    if (!m_rateMonitors.SetAtGrow(subtype, monitor)) return E_OUTOFMEMORY;
    return S_OK;
  }
  m_rateMonitors.SetAt(subtype, monitor);
  return S_OK;
}

HRESULT TService::IsStartupComplete() { return m_startupPending ? S_FALSE : S_OK; }

// ---------------------------------------------------------------------------------
// ITicketRequestor

HRESULT TService::OnTicketReply(IUnknown* /*context*/, ITicket* ticket) {
  // EndConnectRequest may release the manager, and with it the last outside reference to this
  // service.
  KVET::CComPtr<IServiceInternal> self = this;
  if (m_state == ConnectionState_SigningOff) {
    ChangeState(ConnectionState_Offline, nullptr);
  } else if (m_session) {
    IServiceInternal* services[1] = {this};
    m_session->MigrateServices(m_connection, 1, services, ticket);
  }
  EndConnectRequest();
  return S_OK;
}

HRESULT TService::OnTicketError(IUnknown* /*context*/, IError* error) {
  KVET::CComPtr<IServiceInternal> self = this;
  ConnectionState connectionState = ConnectionState_Offline;
  if (m_connection && SUCCEEDED(m_connection->GetState(&connectionState)) &&
      connectionState == ConnectionState_ReconnectPending) {
    // The state is set directly, without a report; the connection is told of the failure instead.
    m_state = ConnectionState_ReconnectPending;
    // The call may lead to SetConnection replacing m_connection, so a local reference keeps the
    // connection alive until it returns.
    KVET::CComPtr<IConnectionInternal> connection = m_connection;
    connection->ReconnectFailed(error);
  } else {
    ChangeState(ConnectionState_Offline, error);
  }
  EndConnectRequest();
  return S_OK;
}

HRESULT TService::OnTicketProgress(IUnknown* /*context*/, TicketProgress /*progress*/) {
  ChangeState(ConnectionState_Connected, nullptr);
  return S_OK;
}

HRESULT TService::OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) { return E_NOTIMPL; }

HRESULT TService::OnPasswordRequired(IUnknown*) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------
// IRequestMapperOwner

HRESULT TService::OnTimeout(IRequestMapper* /*mapper*/, uint32_t id, IUnknown* context) {
  if (m_owner) m_owner->OnTimeout(this, static_cast<uint16_t>(id & 0xFFFF), context);
  return S_OK;
}

// ---------------------------------------------------------------------------------

HRESULT TService::ApplyRateLimit(uint16_t subtype, uint32_t requestId) {
  if (m_session && m_session->IsRateLimitingEnabled() == S_FALSE) return S_OK;
  if (subtype >= m_rateMonitors.GetCount()) return S_OK;
  IRateMonitorInternal* monitor = m_rateMonitors.GetAt(subtype);
  if (!monitor) return S_OK;
  return monitor->RegisterAttemptedSend(requestId) == S_FALSE ? ZOLT_E_RATE_LIMITED : S_OK;
}

HRESULT TService::ServiceKemoQueue(bool applyRate) {
  if (!m_connection) return E_UNEXPECTED;
  // Sending may re-enter the service and change m_connection; the local reference keeps this loop
  // on one live connection.
  KVET::CComPtr<IConnectionInternal> connection = m_connection;
  while (!m_sendQueue.IsEmpty()) {
    KVET::CComPtr<IBuffer> command;
    // Attach takes over the reference that RemoveHead hands out, so the buffer is released once at
    // the end of each round.
    command.Attach(m_sendQueue.RemoveHead());
    uint16_t subtype = 0;
    uint32_t requestId = 0;
    command->GetKemoType(&subtype);
    command->GetKemoRequestId(&requestId);
    if (applyRate && ApplyRateLimit(subtype, requestId) != S_OK) {
      // A refused command is dropped and the loop goes on, so one limited class does not hold up
      // the others.
      RefuseQueued(requestId);
      continue;
    }
    connection->SendData(command);
  }
  return S_OK;
}

// SendKemoEx has long returned S_FALSE for this command, so a time-out notice is the way left to
// end its request. The request is removed before the owner is called, so it cannot end twice.
void TService::RefuseQueued(uint32_t requestId) {
  if (requestId < kFirstMappedId || (requestId & kServerIdBit) != 0) return;
  KVET::CComPtr<IUnknown> context;
  if (FAILED(m_mapper->LookupRequest(requestId, &context))) return;
  m_mapper->RemoveRequest(requestId);
  if (m_owner) m_owner->OnTimeout(this, static_cast<uint16_t>(requestId & 0xFFFF), context);
}

void TService::HoldManager(bool hold) {
  if (hold == m_managerHeld || !m_manager) return;
  // The flag changes before the Release, which may destroy the manager and re-enter this service;
  // the reference then cannot be dropped again.
  m_managerHeld = hold;
  if (hold)
    m_manager->AddRef();
  else
    m_manager->Release();
}

void TService::EndConnectRequest() {
  if (!m_connectPending) return;
  m_connectPending = false;
  if (m_manager) m_manager->Release();
}

void TService::ReportState(ConnectionState state, IError* error) {
  // Both fields are updated before the owner is called, so a ChangeState made from inside
  // OnStateChange compares against the new state.
  m_reportedState = state;
  m_everReported = true;
  if (m_owner) m_owner->OnStateChange(this, state, error);
}

}  // namespace ZOLT
