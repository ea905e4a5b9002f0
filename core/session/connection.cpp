/*
 * Runs one link to a server from sign-on to offline and shares it among services attached by group
 * number. Connect builds a stream and a sign-on block from a ticket; the stream then calls back
 * through OnConnect, ProcessData and OnDisconnect, and each payload goes to the service of the
 * group it starts with. Lost links, shutdowns and exhausted retries meet in
 * DisconnectWithErrorObject, which either enters the retry cycle or goes offline and detaches the
 * services. ChangeState reports each new state to the services first and the session last. Init
 * must supply the session before Connect, which uses it unchecked.
 */
#include "core/session/connection.h"
#include "core/session/connection_internal.h"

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

using namespace connection_detail;

HRESULT TConnection::SServiceRequest::QueryInterface(const GUID& iid, void** out) {
  // Answering kIidServiceRequest with the object's own pointer lets a holder of a plain IUnknown
  // find out that it is an SServiceRequest.
  if (out && IsEqualGUID(iid, kIidServiceRequest)) {
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  return TUnknown::QueryInterface(iid, out);
}

HRESULT TConnection::FinalConstruct() {
  // Both helpers get this connection as their owner and call back into it; FinalRelease has to
  // undo that.
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer,
                                        reinterpret_cast<void**>(&m_startupTimer));
  if (FAILED(hr) || !m_startupTimer || FAILED(m_startupTimer->SetOwner(this))) return E_FAIL;
  return ZoltCreateAutoRetry(this, kRetryAttempts, kRetryFirstDelay, kRetryLargestDelay,
                             kRetryFactor, &m_autoRetry);
}

void TConnection::FinalRelease() {
  // Each helper is stopped and loses its owner pointer, so one kept alive by another reference
  // cannot call into a destroyed connection. The null checks cover members that FinalConstruct
  // never filled.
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
  // Both sides are compared as IConnection pointers, because a class with several bases has a
  // different address for each. S_FALSE means another connection is primary, E_FAIL that there is
  // no session or no primary.
  return primary.Get() == static_cast<IConnection*>(this) ? S_OK : S_FALSE;
}

HRESULT TConnection::IsGroupPresent(int32_t group) { return FindService(group) ? S_OK : S_FALSE; }

HRESULT TConnection::GetService(int32_t group, IService** out) {
  if (!out) return E_POINTER;
  *out = FindService(group);
  // FindService only lends the pointer, so the caller's reference is added here.
  if (!*out) return E_FAIL;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TConnection::GetManager(int32_t group, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IServiceInternal* service = FindService(group);
  KVET::CComPtr<IManager> manager;
  // A group without a service or manager gives E_FAIL; an interface the manager lacks gives the
  // error of its QueryInterface.
  if (!service || FAILED(service->GetManager(&manager)) || !manager) return E_FAIL;
  return manager->QueryInterface(iid, out);
}

HRESULT TConnection::GetSession(ISession** out) {
  if (!out) return E_POINTER;
  *out = m_session;
  // No session is not an error: the caller gets S_OK with a null pointer and must test it.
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
  // Read once from the session; AttachServices may later lower it for this connection.
  m_sslRequired = (flags & SessionFlags_Ssl) != 0;
  if (extra) m_connectFlags |= GirtConnectFlags_Session;
  return S_OK;
}

HRESULT TConnection::Connect(ITicket* ticket, IProxyDescriptor* proxy, ITlvBlock* extra) {
  if (!ticket) return E_INVALIDARG;
  // Kept beyond this call because OnDisconnect needs a port to read the server's reason as a
  // ticket.
  ticket->GetPort(&m_ticketPort);
  m_proxy = reinterpret_cast<IUnknown*>(proxy);
  // Taken before the attempt, since it decides both the reconnecting mark in the sign-on block and
  // what a failure does: a retry is scheduled again, a first attempt gives its services back.
  const bool reconnecting = m_autoRetry->InProgress() == S_OK;
  const HRESULT hr = InternalConnect(ticket, extra, reconnecting);
  // Success means only that the attempt is under way in state Authorizing; OnConnect reports the
  // sign-on itself.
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
    // When the retry accepts no further attempt, its timeout is handled directly, which takes the
    // connection offline.
    if (FAILED(m_autoRetry->RetryFailed())) OnTimeout(m_autoRetry, nullptr);
  } else {
    // Services handed over for this link are given back to the caller detached, so that
    // none of them and this connection keep each other alive.
    ReleaseServices();
  }
  return hr;
}

HRESULT TConnection::InternalConnect(ITicket* ticket, ITlvBlock* extra, bool reconnecting) {
  // A flag left over from an earlier Disconnect would make OnDisconnect ignore the loss of the new
  // link.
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
  // Method 0 means plaintext and is refused when SSL is required; other methods switch SSL on.
  if (method == 0) {
    if (m_sslRequired) return E_FAIL;
    m_connectFlags &= ~static_cast<uint32_t>(GirtConnectFlags_Ssl);
  } else {
    m_connectFlags |= GirtConnectFlags_Ssl;
    QUIB::TBstr configuredHost;
    uint32_t flags = 0;
    m_session->GetConfiguration(configuredHost.GetBstrPtr(), nullptr, nullptr, &flags);
    if (configuredHost.IsEmpty()) return E_UNEXPECTED;
    // The session's flag overrides the ticket: a ticket with method 2 is then treated as method 1
    // and uses the certificate name, not the configured host.
    if (flags & kSessionFlagSslMethodOne) method = 1;
    if (m_sslRequired) ticket->GetCertName(certName.GetBstrPtr());
    sslName = method == 2 ? configuredHost : certName;
    // An SSL link is not attempted without a remote name to give the stream.
    if (sslName.IsEmpty()) return E_FAIL;
  }
  QUIB::TBstr networkInterface;
  m_session->GetNetworkInterface(networkInterface.GetBstrPtr());
  KVET::CComPtr<IGirtStream> stream;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                        reinterpret_cast<void**>(&stream));
  if (FAILED(hr) || !stream) return E_FAIL;
  // Set before Connect so that the stream has somewhere to report. The failure paths below clear
  // it again, so a stream that outlives this call cannot call back.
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
  // Stored only once the stream has accepted the connect, so a failed attempt leaves m_stream as
  // it was.
  m_stream = stream;
  RestartStartupLimit();
  // OnConnect accepts a sign-on only in this state.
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
  // The block is the ticket, the client information, the reconnecting mark, the extra block and,
  // for SSL, an empty mark at the end.
  if (FAILED(ticket->Dump(block)) || FAILED(m_session->DumpClientInfo(block, 0))) return E_FAIL;
  // If the extra block brings its own reconnecting tag, that one is used and the tag is not
  // written twice.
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
  // Set first, so that a disconnect report from the stream is not taken for a lost link.
  m_shuttingDown = true;
  DisconnectWithErrorObject(true, nullptr);
  return S_OK;
}

HRESULT TConnection::Shutdown(bool /*unused*/) {
  KVET::CComPtr<IConnectionInternal> self = this;
  // The count starts at one for this method itself, so a service that completes during the loop
  // cannot bring it to zero before the rest have been asked.
  m_shutdownsPending = 1;
  m_shuttingDown = true;
  // A link that was never online has no services to wind down and is closed at once.
  if (m_hasBeenOnline) {
    m_session->OnConnectionShutdown(this);
    TServiceSnapshot services(m_services);
    for (int i = 0; i < services.Count(); ++i) {
      ++m_shutdownsPending;
      // S_FALSE means the service finishes later, and its count stays until a later
      // ShutdownComplete. With three services of which one answers S_FALSE, the loop ends at 2,
      // the call below makes it 1, and the late completion makes it 0 and disconnects.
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
  // The tag's presence is the value: S_OK when the server sent it, whatever it holds.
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
  // Compared with the last state reported, so listeners do not hear the same state twice in a row.
  if (state == m_lastState) return;
  // A handler called below may drop the last outside reference, so the connection holds itself
  // until it returns.
  KVET::CComPtr<IConnectionInternal> self = this;
  // Both members change before anyone is told, so a handler that asks for the state gets the new
  // one.
  m_state = state;
  m_lastState = state;
  // Handlers may attach or detach services, so the walk uses a snapshot instead of the live map.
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
  // The caller may pass the error held only by m_disconnectError, which is reassigned below; this
  // reference keeps it alive.
  KVET::CComPtr<IError> given = error;
  // The start-up limit belongs to the link that ends here.
  m_startupTimer->Stop();
  // Read before the state changes, so that a second disconnect does not report the connection
  // offline to the session again.
  const bool wasOffline = m_state == ConnectionState_Offline;
  bool reconnect = false;
  if (!final && given) {
    reconnect = PrepareForReconnect(given);
    // During a retry cycle the first error is kept: if a socket error drops the link and later
    // attempts fail for other reasons, the socket error is the one reported at the end.
    if (!m_disconnectError) m_disconnectError = given;
  } else {
    m_disconnectError = given;
  }
  // The stream goes before anyone hears of the new state, so handlers find no half-dead link to
  // send on.
  DetachStream(true);
  if (reconnect) {
    ChangeState(ConnectionState_ReconnectPending, given);
    // A running cycle is told that its attempt failed, otherwise a new one starts. If either call
    // fails, no attempt is left and control falls through to offline.
    HRESULT hr = m_autoRetry->InProgress() == S_OK ? m_autoRetry->RetryFailed()
                                                   : m_autoRetry->Start(nullptr);
    if (SUCCEEDED(hr)) return;
  }
  m_autoRetry->Stop();
  // Held locally because a handler that connects again clears the member while the error is still
  // being passed round.
  KVET::CComPtr<IError> kept = m_disconnectError;
  ChangeState(ConnectionState_Offline, kept);
  if (m_session && !wasOffline) m_session->OnConnectionOffline(this);
  // Only after ChangeState, which reaches the services through the map emptied here.
  DetachAllServices();
  ReleaseRateMonitors();
}

void TConnection::DisconnectWithErrorCode(int32_t code) {
  KVET::CComPtr<IError> error;
  // Code 0 leaves the error null, and without an error no reconnect is tried.
  if (code != 0) KemoMakeError(ErrorCategory_Connection, code, &error);
  DisconnectWithErrorObject(false, error);
}

void TConnection::DetachStream(bool signOff) {
  if (!m_stream) return;
  KVET::CComPtr<IGirtStream> stream;
  // Moved out of the member first, so a nested call finds no stream and does not end it twice.
  stream.Attach(m_stream.Detach());
  // Cleared before Disconnect, so the stream's own report does not come back as OnDisconnect.
  stream->SetOwner(nullptr);
  if (signOff && stream->IsConnected() == S_OK) stream->Disconnect(nullptr);
}

void TConnection::ReleaseRateMonitors() {
  for (int i = 0; i < m_rateMonitors.GetCount(); ++i) {
    IRateMonitorInternal* monitor = m_rateMonitors[i];
    if (!monitor) continue;
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(static_cast<IUnknown*>(monitor));
    if (listenable) {
      // Listening ends before the reference is dropped, since a monitor held elsewhere would go on
      // calling this object.
      listenable->UnregisterListener(IID_IRateMonitorListener,
                                     static_cast<IRateMonitorListener*>(this));
    }
  }
  m_rateMonitors.RemoveAll();
}

bool TConnection::IsErrorFatal(IError* error) {
  // Fatal here means not worth a retry. Codes must be listed to be retried: socket code 5 is,
  // socket code 4 is not, and unknown categories or a missing error never are.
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
  // Only a link that had come online, or one already in its retry cycle, is brought back; one lost
  // during sign-on ends.
  if (m_state != ConnectionState_Online && m_state != ConnectionState_ReconnectPending) {
    return false;
  }
  if (IsErrorFatal(error)) return false;
  // A running cycle keeps the service it chose at the start.
  if (m_autoRetry->InProgress() == S_OK) return true;
  // The primary link cannot come back this way (a reservation needs a primary connection
  // online): it ends, and the session's own reconnect takes over at once.
  if (IsPrimaryConnection() == S_OK) return false;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    // The first service in the snapshot that allows reconnecting becomes the one OnRetry asks to
    // connect; if none does, the link goes offline.
    if (services[i]->ReconnectEnabled() == S_OK) {
      m_serviceToReconnect = services[i];
      return true;
    }
  }
  return false;
}

HRESULT TConnection::OnRetry(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  if (!m_serviceToReconnect) return E_POINTER;
  // The service's Connect may lead back into this connection, which releases the member, so the
  // call runs on its own reference.
  KVET::CComPtr<IServiceInternal> service = m_serviceToReconnect;
  // The answer is turned round: S_FALSE when the service's request got under way, S_OK when it
  // failed at once.
  return SUCCEEDED(service->Connect()) ? S_FALSE : S_OK;
}

HRESULT TConnection::OnTimeout(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  m_serviceToReconnect.Release();
  KVET::CComPtr<IError> kept = m_disconnectError;
  // Passed as final, so the disconnect cannot start another cycle, and with the error that first
  // broke the link as its reason.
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
  // The generic service is created only after the state change, so it is not among the services
  // told of Connected.
  if (!CreateService(kGenericGroup)) {
    // Without its generic service the link's start-up cannot go on.
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
    return S_OK;
  }
  m_autoRetry->Stop();
  m_disconnectError.Release();
  m_serviceToReconnect.Release();
  // The limit started by InternalConnect begins anew for the stage after sign-on.
  RestartStartupLimit();
  return S_OK;
}

HRESULT TConnection::OnDisconnect(IGirtStream* /*stream*/, IBuffer* reason, IError* error) {
  // A link being ended on purpose is already handled by the disconnect or shutdown in progress.
  if (m_shuttingDown) return S_OK;
  KVET::CComPtr<IError> cause = error;
  if (!cause && reason) {
    KVET::CComPtr<ITicket> ticket;
    // The reason is parsed for its error alone; the ticket is discarded. If no error comes out,
    // the cause stays null and the link ends without a retry.
    MakeTicket(reason, m_ticketPort, &ticket, &cause);
  }
  DisconnectWithErrorObject(false, cause);
  return S_OK;
}

HRESULT TConnection::ProcessData(IGirtStream* stream, IBuffer* payload) {
  if (!stream || !payload) return E_POINTER;
  uint16_t group = 0;
  // The first two bytes are the group number. A payload too short for them, or for a group without
  // a service, is dropped with S_OK.
  if (FAILED(payload->GetU16AtPosition(0, &group))) return S_OK;
  // The service gets the payload from its beginning, group number included.
  payload->SetPosition(0);
  // This reference keeps the service alive if its handler removes it from the map.
  KVET::CComPtr<IServiceInternal> service = FindService(group);
  if (service) service->ProcessData(payload);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Services

IServiceInternal* TConnection::FindService(int32_t group) {
  // The result carries no reference; a caller that holds it across callbacks must take its own.
  QUIB::POSITION pos = m_services.Lookup(group);  // the position form lends the value
  return pos ? TServiceMap::GetValueAt(pos) : nullptr;
}

IServiceInternal* TConnection::CreateService(int32_t group) {
  // Asking again for an attached group gives the same service, so the map holds one for each
  // group.
  if (IServiceInternal* attached = FindService(group)) return attached;
  KVET::CComPtr<IServiceInternal> service;
  // Kept until the service holds its manager (SetConnection): a manager held only by
  // this reference would otherwise be gone before the service takes it.
  KVET::CComPtr<IManager> manager;
  // The generic group is served by this connection as its own manager; the other groups get
  // service and manager from the session.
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
    // A service that already has a connection cannot be shared, so a second one is made for this
    // link.
    if (hr != S_OK || !service || current) {
      // True only when the session had no service to give; false when the one it has is in use by
      // another connection.
      const bool keep = hr != S_OK || !service;
      // Emptied first, because the pointers are filled again as output arguments and would
      // otherwise lose the references they hold.
      service.Release();
      manager.Release();
      if (FAILED(m_session->CreateServiceAndManager(group, keep, &service, &manager)) ||
          !service) {
        return nullptr;
      }
    }
  }
  if (FAILED(service->SetConnection(this))) return nullptr;
  // If the map cannot take the service, the link set just before is undone, so the service does
  // not point at a connection that does not list it.
  if (!m_services.SetAt(group, service)) {
    service->SetConnection(nullptr);
    return nullptr;
  }
  // The local reference ends here; the pointer stays valid through the one the map holds.
  return service;
}

HRESULT TConnection::AttachServices(int32_t count, IServiceInternal** services) {
  if (count > 0 && !services) return E_POINTER;
  for (int32_t i = 0; i < count; ++i) {
    int32_t group = 0;
    // Null entries and groups already attached are passed over without an error, so S_OK does not
    // mean that all were taken.
    if (!services[i] || FAILED(services[i]->GetGroup(&group)) || FindService(group)) continue;
    // The map comes first, so a service it cannot hold is never told that it is attached.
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
    // A service that leaves this flag unset counts as supported and stays.
    bool supported = true;
    service->GetSupportedFlag(&supported);
    if (supported) continue;
    KVET::CComPtr<IError> error;
    KemoMakeError(ErrorCategory_Connection, code, &error);
    // The service hears the reason while it is still attached; after that it is detached and
    // removed. The snapshot keeps it alive once the map has let go of it.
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
  // GetNextAssoc has already counted this reference, so Attach takes it over without adding one;
  // RemoveKey then drops the map's own.
  taken.Attach(service);
  m_services.RemoveKey(group);
  return taken;
}

void TConnection::ReleaseServices() {
  while (KVET::CComPtr<IServiceInternal> service = TakeService()) service->SetConnection(nullptr);
}

void TConnection::DetachAllServices() {
  // Each service is out of the map before it is called, so nested lookups cannot find it, and one
  // attached meanwhile is taken as well before the loop ends. Unlike ReleaseServices, this also
  // pauses them.
  while (KVET::CComPtr<IServiceInternal> service = TakeService()) {
    service->SetConnection(nullptr);
    service->Pause();
  }
}

}  // namespace ZOLT
