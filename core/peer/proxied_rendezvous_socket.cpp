/*
 * Relays a peer connection by wrapping one inner socket, the leg: reads and writes go down to it,
 * and its events come back up as this object's own. Init has to run first, since it fixes the mode
 * and the relay's address. Listen or Connect then opens the leg, and AttachLeg makes this object
 * the owner of the leg and both its streams. DropLeg undoes all of that, for Close and for the
 * final release alike.
 */
#include "core/peer/proxied_rendezvous_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/peer/kuv_descriptor.h"
#include "core/peer/turn_descriptor.h"
#include "core/peer/turn_socket.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TProxiedRendezvousSocket)

void TProxiedRendezvousSocket::FinalRelease() { DropLeg(); }

HRESULT TProxiedRendezvousSocket::Init(const char16_t* host, int32_t port, const char16_t* name,
                                       const GUID& service, int32_t mode) {
  if (mode != RendezvousRelayMode_Server && mode != RendezvousRelayMode_Turn) return E_INVALIDARG;
  // Port 0 asks for the mode's default: Init with port 0 in TURN mode stores 3478, in server mode
  // 5190.
  if (port == 0) port = mode == RendezvousRelayMode_Server ? kRelayDefaultPort : kTurnDefaultPort;
  if (!m_relayHost.TryAssign(host)) return E_OUTOFMEMORY;
  m_relayPort = port;
  if (!m_name.TryAssign(name)) return E_OUTOFMEMORY;
  m_service = service;
  m_mode = mode;
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::SetOwner(IRendezvousSocketOwner* owner) {
  // A raw pointer with no reference, and Close does not clear it: the owner must outlive the
  // socket or reset this to null.
  m_owner = owner;
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::SetProxy(IProxyDescriptor* proxy) {
  // Read only while a leg is being opened, so it has to be set before Listen or Connect; a later
  // change does not reach an open leg.
  m_proxy = proxy;
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::Listen(int32_t /*port*/, const tagKemoCookie& cookie,
                                         const char16_t* localInterface, bool useMapping) {
  if (useMapping) return E_INVALIDARG;
  // Set before the leg opens, because OnConnectionEstablished and the Listening accessor depend on
  // it.
  m_listening = true;
  m_cookieValue = cookie;
  m_cookie.Set(cookie);
  // The relay's placeholder port: the proxied socket needs one that is not 0.
  return OpenLeg(1, localInterface);
}

HRESULT TProxiedRendezvousSocket::Connect(const char16_t* host, int32_t port,
                                          const tagKemoCookie& cookie,
                                          const char16_t* localInterface, int32_t /*timeoutMs*/) {
  // After Listen, Connect opens nothing new: in TURN mode it hands the peer's address to the
  // existing leg and ignores the cookie passed in.
  if (m_listening) {
    if (m_mode != RendezvousRelayMode_Turn || !m_connection) return E_UNEXPECTED;
    return m_connection->Connect(host, port, localInterface, 0);
  }
  if (m_mode != RendezvousRelayMode_Server) return E_UNEXPECTED;
  m_cookieValue = cookie;
  m_cookie.Set(cookie);
  // The wanted host never goes to the leg's Connect; it is kept for ConnectHost to give out.
  if (!m_connectHost.TryAssign(host)) return E_OUTOFMEMORY;
  return OpenLeg(port, localInterface);
}

// The leg: a proxied socket whose hop is the relay (the proxy chain behind it).
HRESULT TProxiedRendezvousSocket::OpenLeg(int32_t port, const char16_t* localInterface) {
  // One leg at a time. A leg whose Connect failed still counts until Close drops it.
  if (m_connection) return E_UNEXPECTED;
  if (m_mode == RendezvousRelayMode_Turn) return OpenTurnLeg(localInterface);
  KVET::CComPtr<ISocket> leg;
  TKuvDescriptor* made = nullptr;
  HRESULT hr = TKuvDescriptor::Create(this, &made);
  if (FAILED(hr)) return hr;
  m_descriptor.Attach(made);
  m_descriptor->SetProxy(m_proxy);
  hr = m_descriptor->CreateSocket(&leg);
  if (SUCCEEDED(hr)) hr = AttachLeg(leg);
  // The host is a filler. The port is the caller's when connecting and 1 when listening.
  if (SUCCEEDED(hr)) hr = m_connection->Connect(u"dummy", port, localInterface, 0);
  return hr;
}

// The TURN client socket as the leg; its Connect allocates the relayed address.
HRESULT TProxiedRendezvousSocket::OpenTurnLeg(const char16_t* localInterface) {
  TTurnDescriptor* made = nullptr;
  KVET::CComPtr<ISocket> leg;
  HRESULT hr = TTurnDescriptor::Create(this, &made);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<TTurnDescriptor> descriptor;
  descriptor.Attach(made);
  descriptor->SetProxy(m_proxy);
  hr = descriptor->CreateSocket(&leg);
  // This descriptor is not kept in m_descriptor, so DropLeg cannot cut its raw link back to this
  // socket. It is cut here, ahead of the status check, so that a failure cuts it too.
  descriptor->Forget();
  if (SUCCEEDED(hr)) hr = AttachLeg(leg);
  if (FAILED(hr)) return hr;
  // Holds no reference; m_connection keeps the object alive. Set before Connect so that Turn()
  // already answers while Connect runs.
  m_turn = static_cast<TTurnSocket*>(leg.Get());
  return m_connection->Connect(u"dummy", 1, localInterface, 0);
}

HRESULT TProxiedRendezvousSocket::AttachLeg(ISocket* leg) {
  // Stored before the stream queries, so that DropLeg can close the leg if one of them fails. The
  // owners are set only once both streams are there.
  m_connection = leg;
  if (FAILED(leg->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_input))) ||
      FAILED(leg->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&m_output))))
    return E_FAIL;
  leg->SetOwner(this);
  m_input->SetOwner(this, nullptr);
  m_output->SetOwner(this, nullptr);
  return S_OK;
}

void TProxiedRendezvousSocket::SetRelayedAddress(const char16_t* host, int32_t port) {
  // When the copy fails the port is left alone too, so host and port still belong together.
  if (!m_relayedHost.TryAssign(host)) return;
  m_relayedPort = port;
}

void TProxiedRendezvousSocket::ReportListening() {
  if (m_owner) m_owner->OnListening(this);
}

void TProxiedRendezvousSocket::ReportClosed(SocketStatus status) {
  if (m_owner) m_owner->OnConnectionClosed(this, status);
}

// ---- The leg ----

// The listening side must still see the cookie from its peer.
HRESULT TProxiedRendezvousSocket::OnConnectionEstablished(ISocket* /*socket*/) {
  // For the connecting side an established leg settles the cookie. It is marked before the owner
  // is told, so the owner sees the final state in its callback.
  if (!m_listening) m_cookie.SetVerified(true);
  if (m_owner) m_owner->OnConnectionEstablished(this);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::OnConnectionClosed(ISocket* /*socket*/, SocketStatus status) {
  // The leg stays attached after it has closed; only Close or the final release drops it.
  ReportClosed(status);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::OnDataAvailable(IInputStream*, IUnknown*) {
  // Replays the leg's event on this object's own input stream; the three handlers below do the
  // same for their events.
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::OnClosed(IInputStream*, IUnknown*) {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::OnReadyForData(IOutputStream*, IUnknown*) {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::OnClosed(IOutputStream*, IUnknown*) {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  // Without a leg, before opening or after DropLeg, reads and writes give E_UNEXPECTED.
  return m_input ? m_input->Read(size, data, read) : E_UNEXPECTED;
}

HRESULT TProxiedRendezvousSocket::InternalWrite(int32_t size, const uint8_t* data,
                                                int32_t* written) {
  return m_output ? m_output->Write(size, data, written) : E_UNEXPECTED;
}

// ---- Addresses, cookie, bandwidth ----

HRESULT TProxiedRendezvousSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  // Either out pointer may be null. The port is 0 until SetRelayedAddress has run.
  if (host && !(*host = QuibAllocString(m_relayedHost.GetString()))) return E_OUTOFMEMORY;
  if (port) *port = m_relayedPort;
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::GetRemoteAddress(char16_t** host, int32_t* /*port*/) {
  if (host) *host = nullptr;
  return E_NOTIMPL;
}

HRESULT TProxiedRendezvousSocket::SetNoDelay(bool on) {
  return m_connection ? m_connection->SetNoDelay(on) : E_UNEXPECTED;
}

HRESULT TProxiedRendezvousSocket::DumpCookie(IBuffer* buffer) { return m_cookie.Dump(buffer); }

HRESULT TProxiedRendezvousSocket::VerifyCookie(const tagKemoCookie& cookie) {
  return m_cookie.Verify(cookie);
}

HRESULT TProxiedRendezvousSocket::SetRequestedBandwidth(int32_t bandwidth) {
  // Only recorded: GetMaxBandwidth returns the last value given here or to SetBandwidth.
  m_bandwidth = bandwidth;
  return S_OK;
}

HRESULT TProxiedRendezvousSocket::GetMaxBandwidth(int32_t* bandwidth) {
  if (!bandwidth) return E_POINTER;
  *bandwidth = m_bandwidth;
  return S_OK;
}

// The relayed address and the listening mark stay.
HRESULT TProxiedRendezvousSocket::Close() {
  DropLeg();
  // A leg opened later has to earn the verified mark again.
  m_cookie.SetVerified(false);
  return S_OK;
}

void TProxiedRendezvousSocket::DropLeg() {
  // Owners are cleared before the leg is closed, so closing it does not call back into this
  // object. Each pointer is tested, so a second call does nothing.
  if (m_output) m_output->SetOwner(nullptr, nullptr);
  if (m_input) m_input->SetOwner(nullptr, nullptr);
  if (m_connection) {
    m_connection->SetOwner(nullptr);
    m_connection->Close();
  }
  // Has to come before m_connection is released, since that reference is what keeps m_turn valid.
  if (m_turn) m_turn->Forget();
  if (m_descriptor) m_descriptor->Forget();
  m_output.Release();
  m_input.Release();
  m_connection.Release();
  m_descriptor.Release();
  m_turn = nullptr;
}

}  // namespace ZOLT
