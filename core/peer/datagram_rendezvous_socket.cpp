/*
 * Offers a UDP socket as a rendezvous socket, passing the inner socket's stream events on to its
 * own stream listeners. The state runs from idle to bound through Listen, directly or by way of a
 * NAT mapping, then to peer set through Connect, which may also start from idle. Data passes only
 * in the last state. Close returns to idle from any other state and must also be called after a
 * failed Listen or Connect to let go of what they made.
 */
#include "core/peer/datagram_rendezvous_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TDatagramRendezvousSocket)

HRESULT TDatagramRendezvousSocket::Init(const char16_t* host, int32_t port, const char16_t*,
                                        const GUID&, int32_t) {
  // Of the arguments only the mapping server's host and port are kept; they matter when Listen is
  // asked to use mapping.
  if (!m_mappingServer.TryAssign(host)) return E_OUTOFMEMORY;
  m_mappingPort = port;
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::SetOwner(IRendezvousSocketOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::SetProxy(IProxyDescriptor* proxy) {
  // The proxy is fixed once the socket is in use. Setting one rules the socket out, as Listen and
  // Connect both refuse to work through a proxy.
  if (m_state != kIdle) return E_UNEXPECTED;
  m_proxy = proxy;
  return S_OK;
}

// The UDP socket, with this object reading and writing its streams.
HRESULT TDatagramRendezvousSocket::MakeSocket() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                      reinterpret_cast<void**>(&m_socket))) ||
      FAILED(m_socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_input))) ||
      FAILED(m_socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&m_output))))
    return E_FAIL;
  m_input->SetOwner(this, nullptr);
  m_output->SetOwner(this, nullptr);
  return S_OK;
}

// Without mapping the port is bound at once; with it the mapper's request binds the
// port, learns its public address and frees it again before it answers.
HRESULT TDatagramRendezvousSocket::Listen(int32_t port, const tagKemoCookie& cookie,
                                          const char16_t* localInterface, bool useMapping) {
  if (m_state != kIdle) return E_UNEXPECTED;
  if (m_proxy) return E_FAIL;
  m_cookie = cookie;
  if (!m_interface.TryAssign(localInterface)) return E_OUTOFMEMORY;
  if (FAILED(MakeSocket())) return E_FAIL;
  if (!useMapping) {
    // Set before the calls that can fail, because Close does nothing in the idle state and would
    // leave the new socket behind. The mapping branch does the same.
    m_state = kBound;
    if (FAILED(m_socket->Create(port, m_interface.GetString(), false)) ||
        FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue))) ||
        FAILED(m_queue->SetOwner(this)) || FAILED(m_queue->Post(nullptr)))
      return E_FAIL;
    return S_OK;
  }
  m_state = kMapping;
  if (FAILED(DwemCreateSimpleInstance(CLSID_DatagramNatMapper, IID_IDatagramNatMapper,
                                      reinterpret_cast<void**>(&m_mapper))) ||
      FAILED(m_mapper->Init(m_mappingServer.GetString(), static_cast<uint16_t>(m_mappingPort),
                            m_interface.GetString())) ||
      FAILED(m_mapper->RequestMapping(this, static_cast<uint16_t>(port), nullptr, 0, 0, nullptr)))
    return E_FAIL;
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnMessage(IMessageQueue*, IUnknown*) {
  // If Connect has already set a peer by the time the message arrives, the owner is not told about
  // listening any more.
  if (m_state == kBound && m_owner) m_owner->OnListening(this);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnMappingComplete(uint16_t localPort, IUnknown*,
                                                     const char16_t* publicHost,
                                                     uint16_t publicPort) {
  // An answer that comes after Close or Connect no longer belongs to the current state and is
  // refused.
  if (!m_socket || m_state != kMapping) return E_UNEXPECTED;
  // The owner and the stream listeners may release this object during the calls below.
  KVET::CComPtr<IRendezvousSocket> hold(this);
  // The state changes before the owner is told, so that GetLocalAddress already works inside
  // OnListening; while mapping it answers E_UNEXPECTED.
  m_state = kBound;
  m_publicPort = publicPort;
  if (!m_publicHost.TryAssign(publicHost) ||
      FAILED(m_socket->Create(localPort, m_interface.GetString(), false))) {
    // A failure here can no longer be returned to the caller of Listen, so it is reported as both
    // streams closing, and the mapper's event itself counts as handled.
    TellClosed();
    return S_OK;
  }
  if (m_owner) m_owner->OnListening(this);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnMappingError(uint16_t, IUnknown*) {
  if (!m_socket) return E_UNEXPECTED;
  KVET::CComPtr<IRendezvousSocket> hold(this);
  TellClosed();
  return S_OK;
}

// Reports the end to the listeners of both directions. The state and the socket stay as they are
// until Close is called.
void TDatagramRendezvousSocket::TellClosed() {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
}

// The state becomes "peer set" whatever happens; a failure tells the caller, who closes.
HRESULT TDatagramRendezvousSocket::Connect(const char16_t* host, int32_t port,
                                           const tagKemoCookie& cookie,
                                           const char16_t* localInterface, int32_t /*timeoutMs*/) {
  if (m_state == kPeerSet) return E_UNEXPECTED;
  if (m_proxy) return E_FAIL;
  HRESULT hr = S_OK;
  // From idle a socket is made on port 0, which lets the system choose a port. After Listen the
  // bound socket is kept, so the peer sees the port that was announced.
  if (m_state == kIdle) {
    hr = MakeSocket();
    if (SUCCEEDED(hr)) hr = m_socket->Create(0, localInterface, false);
  }
  if (SUCCEEDED(hr)) hr = m_socket->SetRemoteAddress(host, port);
  m_state = kPeerSet;
  m_cookie = cookie;
  return hr;
}

HRESULT TDatagramRendezvousSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  if (host) *host = nullptr;
  if (m_state == kIdle || m_state == kMapping || !m_socket) return E_UNEXPECTED;
  // Once a peer is set the inner socket answers, even if a public address was learned before.
  if (m_state == kPeerSet) return m_socket->GetLocalAddress(host, port);
  int32_t bound = 0;
  if (m_publicHost.IsEmpty() && FAILED(m_socket->GetLocalAddress(nullptr, &bound))) return E_FAIL;
  // With a mapping the public host and port go together: local port 5000 mapped to 6001 gives
  // 6001. Without one, the interface text given to Listen is paired with the port really bound,
  // which matters when Listen was called with port 0.
  const QUIB::TBstr& text = m_publicHost.IsEmpty() ? m_interface : m_publicHost;
  if (host && !(*host = QuibAllocString(text.GetString()))) return E_OUTOFMEMORY;
  if (port) *port = m_publicHost.IsEmpty() ? bound : m_publicPort;
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::GetRemoteAddress(char16_t** host, int32_t*) {
  if (host) *host = nullptr;
  return E_NOTIMPL;
}

HRESULT TDatagramRendezvousSocket::SetNoDelay(bool) { return S_FALSE; }

HRESULT TDatagramRendezvousSocket::DumpCookie(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  return buffer->PutBlock(sizeof m_cookie, m_cookie.bytes);
}

HRESULT TDatagramRendezvousSocket::VerifyCookie(const tagKemoCookie&) { return S_OK; }

HRESULT TDatagramRendezvousSocket::Close() {
  if (m_state == kIdle) return S_FALSE;
  // The owners are removed first, so that closing the socket does not come back here as OnClosed
  // events.
  if (m_queue) m_queue->SetOwner(nullptr);
  if (m_input) m_input->SetOwner(nullptr, nullptr);
  if (m_output) m_output->SetOwner(nullptr, nullptr);
  if (m_socket) m_socket->Close();
  // A mapping answer still on its way is refused later, since m_socket is null by then.
  m_mapper.Release();
  m_queue.Release();
  m_input.Release();
  m_output.Release();
  m_socket.Release();
  m_publicHost.Empty();
  m_publicPort = 0;
  m_interface.Empty();
  // Owner, proxy, cookie and mapping server are kept, so the object can listen or connect again
  // without a new Init.
  m_state = kIdle;
  return S_OK;
}

// The inner stream's events are raised again as this object's own, so listeners deal with this
// object and read through InternalRead.
HRESULT TDatagramRendezvousSocket::OnDataAvailable(IInputStream*, IUnknown*) {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnClosed(IInputStream*, IUnknown*) {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnReadyForData(IOutputStream*, IUnknown*) {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::OnClosed(IOutputStream*, IUnknown*) {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  return S_OK;
}

HRESULT TDatagramRendezvousSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  // A socket that is bound but has no peer refuses to read or write, as does a closed one.
  if (m_state != kPeerSet || !m_input) return E_UNEXPECTED;
  return m_input->Read(size, data, read);
}

HRESULT TDatagramRendezvousSocket::InternalWrite(int32_t size, const uint8_t* data,
                                                 int32_t* written) {
  if (m_state != kPeerSet || !m_output) return E_UNEXPECTED;
  return m_output->Write(size, data, written);
}

}  // namespace ZOLT
