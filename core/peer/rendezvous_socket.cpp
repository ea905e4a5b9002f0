/*
 * Gives its owner one TCP connection to a peer, obtained by listening or by connecting, and passes
 * bytes and events through it. m_state steers the calls: Listen, Connect and SetProxy need kIdle,
 * reads and writes need kConnected. Both ways meet in AttachConnection, which makes this object
 * the owner of the connection and its two streams, so that their events come back here and go on
 * to the reader, the writer or the owner. State is changed before the owner is told, because the
 * owner may call back in at once.
 */
#include "core/peer/rendezvous_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/timer.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRendezvousSocket)

HRESULT TRendezvousSocket::Init(const char16_t*, int32_t, const char16_t*, const GUID&, int32_t) {
  return S_FALSE;
}

HRESULT TRendezvousSocket::SetOwner(IRendezvousSocketOwner* owner) {
  // A plain pointer with no reference: the owner must outlive this object or be replaced by null
  // first. Each call to it is guarded by a null test.
  m_owner = owner;
  return S_OK;
}

HRESULT TRendezvousSocket::SetProxy(IProxyDescriptor* proxy) {
  // Connect chooses where its socket comes from by this pointer, and Listen refuses to run while
  // it is set. ReleaseAll leaves it in place, so it also serves a Connect made after Close.
  if (m_state != kIdle) return E_UNEXPECTED;
  m_proxy = proxy;
  return S_OK;
}

// ---- Listening ----

HRESULT TRendezvousSocket::Listen(int32_t port, const tagKemoCookie& cookie,
                                  const char16_t* localInterface, bool useMapping) {
  if (m_state != kIdle) return E_UNEXPECTED;
  if (m_proxy) return E_FAIL;
  m_cookie.Set(cookie);
  // Kept beyond this call: OnMappingComplete listens with the same interface, and GetLocalAddress
  // reports it as the host.
  if (!m_interface.TryAssign(localInterface)) return E_OUTOFMEMORY;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IServerSocket,
                                      reinterpret_cast<void**>(&m_server))) ||
      FAILED(m_server->SetOwner(this))) {
    CloseServer();
    return E_FAIL;
  }
  // Listening through a NAT mapping is not done by the direct socket.
  if (useMapping) {
    CloseServer();
    return E_FAIL;
  }
  // From here on a failure leaves the state non-idle, so Close still runs ReleaseAll and drops the
  // server and the queue.
  m_state = kListening;
  if (FAILED(m_server->Listen(port, m_interface.GetString()))) return E_FAIL;
  // The null item carries nothing. Its arrival in OnMessage is the signal, which lets the owner
  // hear OnListening outside this call.
  if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                      reinterpret_cast<void**>(&m_queue))) ||
      FAILED(m_queue->SetOwner(this)) || FAILED(m_queue->Post(nullptr)))
    return E_FAIL;
  return S_OK;
}

HRESULT TRendezvousSocket::OnMessage(IMessageQueue* /*queue*/, IUnknown* /*item*/) {
  // A peer may have been accepted, or the socket closed, between the post and this dispatch; the
  // notice is then dropped.
  if (m_state == kListening && m_owner) m_owner->OnListening(this);
  return S_OK;
}

// The first peer is the only one: the server socket goes. A peer that cannot be taken
// ends the attempt, so that neither side waits for a connection left queued.
HRESULT TRendezvousSocket::OnConnectionReceived(IServerSocket* server) {
  // CloseServer nulls m_server at the first accept, so a later event from the server ends here.
  if (!m_server) return E_FAIL;
  // The owner may drop its last reference inside the callbacks below; this one keeps the members
  // valid until the method returns.
  KVET::CComPtr<IRendezvousSocket> hold(this);
  KVET::CComPtr<ISocket> connection;
  if (FAILED(server->Accept(&connection, nullptr, nullptr)) ||
      FAILED(AttachConnection(connection))) {
    CloseServer();
    if (m_owner) m_owner->OnConnectionClosed(this, SocketStatus_Error);
    return E_FAIL;
  }
  // By the time the owner hears of the peer the state is kConnected, so it can read or write from
  // within the callback. Unlike the connecting side, the cookie is not marked verified here.
  CloseServer();
  m_state = kConnected;
  if (m_owner) m_owner->OnConnectionEstablished(this);
  return S_OK;
}

void TRendezvousSocket::CloseServer() {
  if (!m_server) return;
  // Detached before Close, so that nothing the closing server raises comes back to this object.
  m_server->SetOwner(static_cast<IServerSocketOwner*>(nullptr));
  m_server->Close();
  m_server.Release();
}

HRESULT TRendezvousSocket::OnMappingComplete(uint16_t localPort, IUnknown* /*context*/,
                                             const char16_t* publicHost, uint16_t publicPort) {
  if (!m_server) return E_UNEXPECTED;
  KVET::CComPtr<IRendezvousSocket> hold(this);
  // Once the public host is stored, GetLocalAddress reports the public pair instead of the bound
  // one. A failure to listen reaches the owner as OnConnectionClosed, while the caller still gets
  // S_OK.
  m_publicPort = publicPort;
  if (!m_publicHost.TryAssign(publicHost) ||
      FAILED(m_server->Listen(localPort, m_interface.GetString()))) {
    if (m_owner) m_owner->OnConnectionClosed(this, SocketStatus_Error);
    return S_OK;
  }
  m_state = kListening;
  if (m_owner) m_owner->OnListening(this);
  return S_OK;
}

HRESULT TRendezvousSocket::OnMappingError(uint16_t /*localPort*/, IUnknown* /*context*/) {
  if (!m_server) return E_UNEXPECTED;
  if (m_owner) m_owner->OnConnectionClosed(this, SocketStatus_MappingFailed);
  return S_OK;
}

// ---- Connecting ----

HRESULT TRendezvousSocket::Connect(const char16_t* host, int32_t port, const tagKemoCookie& cookie,
                                   const char16_t* localInterface, int32_t timeoutMs) {
  if (m_state != kIdle) return E_UNEXPECTED;
  // Set ahead of the socket's Connect, because OnConnectionEstablished ignores events in any other
  // state and OnConnectionClosed ignores them in kIdle.
  m_state = kConnecting;
  m_cookie.Set(cookie);
  KVET::CComPtr<ISocket> connection;
  HRESULT hr = m_proxy ? m_proxy->CreateSocket(&connection)
                       : DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket,
                                                  reinterpret_cast<void**>(&connection));
  if (FAILED(hr)) return hr;
  if (!connection) return E_FAIL;
  hr = AttachConnection(connection);
  if (SUCCEEDED(hr)) hr = m_connection->Connect(host, port, localInterface, 0);
  // Zero or a negative time-out means no timer: the attempt then lasts until the socket itself
  // reports a result. With 5000, OnTimer ends it after five seconds.
  if (FAILED(hr) || timeoutMs <= 0) return hr;
  hr = ZoltCreateTimer(this, &m_timer);
  return SUCCEEDED(hr) ? m_timer->Start(timeoutMs, false) : hr;
}

HRESULT TRendezvousSocket::AttachConnection(ISocket* connection) {
  m_connection = connection;
  // Cleared for each new connection, so that its reader and writer can again be told of a close
  // once. Both streams are fetched before any owner is set, so a failure here leaves no stream
  // reporting to this object.
  m_inputClosed = m_outputClosed = false;
  if (FAILED(connection->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_input))) ||
      FAILED(connection->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&m_output))))
    return E_FAIL;
  connection->SetOwner(this);
  m_input->SetOwner(this, nullptr);
  m_output->SetOwner(this, nullptr);
  return S_OK;
}

// The connecting side reached the address announced for this cookie: it counts as
// proven.
HRESULT TRendezvousSocket::OnConnectionEstablished(ISocket* /*socket*/) {
  if (m_state != kConnecting) return S_OK;
  m_state = kConnected;
  m_cookie.SetVerified(true);
  // Stopped and detached, or a late tick would close a connection that is already up.
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
    m_timer.Release();
  }
  if (m_owner) m_owner->OnConnectionEstablished(this);
  return S_OK;
}

HRESULT TRendezvousSocket::OnTimer(ITimer* /*timer*/) {
  // A time-out takes the same path as a close by the socket, with its own status.
  return OnConnectionClosed(m_connection, SocketStatus_HostTimeout);
}

HRESULT TRendezvousSocket::OnConnectionClosed(ISocket* /*socket*/, SocketStatus status) {
  if (m_state == kIdle) return S_OK;
  KVET::CComPtr<IRendezvousSocket> hold(this);
  // Idle before Close: if closing the connection raises this event again, the nested call returns
  // at the first test and the owner is told once.
  m_state = kIdle;
  if (m_timer) m_timer->Stop();
  if (m_connection) m_connection->Close();
  ReportClosed(status);
  return S_OK;
}

// Each side's reader and writer hear OnClosed once, then the owner hears the status.
void TRendezvousSocket::ReportClosed(SocketStatus status) {
  // Each flag is set before its message goes out, so a nested OnClosed does nothing. If the input
  // had closed earlier and the output had not, only the writer is told here, then the owner.
  if (!m_inputClosed) {
    m_inputClosed = true;
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  }
  if (!m_outputClosed) {
    m_outputClosed = true;
    IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  }
  if (m_owner) m_owner->OnConnectionClosed(this, status);
}

// ---- Data ----

HRESULT TRendezvousSocket::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  // No bytes move here; this object's own input stream is told, and InternalRead later takes the
  // data from m_input.
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

HRESULT TRendezvousSocket::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

HRESULT TRendezvousSocket::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  // The end of one direction changes neither m_state nor the other stream, and the owner is not
  // told; that is left to OnConnectionClosed.
  if (m_inputClosed) return S_OK;
  m_inputClosed = true;
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  return S_OK;
}

HRESULT TRendezvousSocket::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_outputClosed) return S_OK;
  m_outputClosed = true;
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  return S_OK;
}

HRESULT TRendezvousSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  // The streams exist from AttachConnection on, so the state test is what stops reads while still
  // connecting.
  if (m_state != kConnected || !m_input) return E_UNEXPECTED;
  return m_input->Read(size, data, read);
}

HRESULT TRendezvousSocket::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  if (m_state != kConnected || !m_output) return E_UNEXPECTED;
  return m_output->Write(size, data, written);
}

// ---- Addresses and cookie ----

HRESULT TRendezvousSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  if (host) *host = nullptr;
  if (m_state == kIdle) return E_UNEXPECTED;
  // Outside listening the connection answers. While listening, a public host with public port 5000
  // yields that host and 5000; without one the caller gets the interface text from Listen and the
  // port the server is bound to.
  if (m_state != kListening) return m_connection ? m_connection->GetLocalAddress(host, port) : E_UNEXPECTED;
  int32_t bound = 0;
  if (m_publicHost.IsEmpty() && (!m_server || FAILED(m_server->GetLocalAddress(nullptr, &bound))))
    return E_FAIL;
  const QUIB::TBstr& text = m_publicHost.IsEmpty() ? m_interface : m_publicHost;
  if (host && !(*host = QuibAllocString(text.GetString()))) return E_OUTOFMEMORY;
  if (port) *port = m_publicHost.IsEmpty() ? bound : m_publicPort;
  return S_OK;
}

HRESULT TRendezvousSocket::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (m_state != kConnected || !m_connection) return E_UNEXPECTED;
  return m_connection->GetRemoteAddress(host, port);
}

HRESULT TRendezvousSocket::SetNoDelay(bool on) {
  return m_connection ? m_connection->SetNoDelay(on) : E_UNEXPECTED;
}

HRESULT TRendezvousSocket::DumpCookie(IBuffer* buffer) { return m_cookie.Dump(buffer); }

HRESULT TRendezvousSocket::VerifyCookie(const tagKemoCookie& cookie) {
  return m_cookie.Verify(cookie);
}

// ---- The end ----

HRESULT TRendezvousSocket::Close() {
  // Closing by request sends the owner no OnConnectionClosed.
  if (m_state == kIdle) return S_FALSE;
  ReleaseAll();
  return S_OK;
}

void TRendezvousSocket::ReleaseAll() {
  // All sources of events are detached before anything is released, so none can call into a
  // half-cleared object. Each pointer may be null, since this also runs from FinalRelease and
  // after a partial Listen or Connect.
  if (m_queue) m_queue->SetOwner(nullptr);
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
  }
  if (m_output) m_output->SetOwner(nullptr, nullptr);
  if (m_input) m_input->SetOwner(nullptr, nullptr);
  CloseServer();
  if (m_connection) {
    m_connection->SetOwner(static_cast<ISocketOwner*>(nullptr));
    m_connection->Close();
  }
  m_queue.Release();
  m_timer.Release();
  m_output.Release();
  m_input.Release();
  m_connection.Release();
  // Back to the starting values, so the object can listen or connect again; GetLocalAddress would
  // otherwise report the old public host. Owner and proxy stay.
  m_publicHost.Empty();
  m_publicPort = 0;
  m_cookie.SetVerified(false);
  m_interface.Empty();
  m_state = kIdle;
}

}  // namespace ZOLT
