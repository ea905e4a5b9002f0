/*
 * Presents a TLS connection as an ordinary socket by placing an SSL box between the user and a
 * lower socket. Once the lower socket connects, its streams are attached to the box and the
 * handshake starts; the owner hears of the connection only when the box reports a session. User
 * reads and writes go to the box's streams, never straight to the lower socket. The same class can
 * listen instead, wrapping each accepted socket in a new object with its own box. An object holds
 * either a lower socket or a listener.
 */
#include "core/security/ssl_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSslSocket)

HRESULT TSslSocket::FinalConstruct() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&m_box))) ||
      !m_box ||
      FAILED(m_box->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_boxInput))) ||
      FAILED(m_box->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&m_boxOutput)))) {
    m_box.Release();
    m_boxInput.Release();
    m_boxOutput.Release();
    return E_FAIL;
  }
  m_box->SetOwner(this);
  return S_OK;
}

void TSslSocket::FinalRelease() {
  Close();
  // The box keeps its owner as a raw pointer and may outlive this object if someone else holds a
  // reference, so the pointer is cleared.
  if (m_box) m_box->SetOwner(nullptr);
}

SocketStatus TSslSocket::SocketErrorFromSecurityError(SessionCloseReason reason) {
  switch (reason) {
    case SessionCloseReason_OK: return SocketStatus_OK;
    case SessionCloseReason_UnexpectedMessage: return SocketStatus_SslUnexpectedMessage;
    case SessionCloseReason_BadRecordMac: return SocketStatus_SslBadMac;
    case SessionCloseReason_HandshakeFailure:
    case SessionCloseReason_NoCertificate: return SocketStatus_SslHandshakeFailure;
    // The four certificate reasons share one status, so the socket's owner cannot tell an expired
    // certificate from a revoked one.
    case SessionCloseReason_CertificateInvalid:
    case SessionCloseReason_CertificateRevoked:
    case SessionCloseReason_CertificateExpired:
    case SessionCloseReason_CertificateUnknown: return static_cast<SocketStatus>(22);
    case SessionCloseReason_UnexpectedClose: return SocketStatus_HostClosed;
    default: return SocketStatus_Error;
  }
}

// ---------------------------------------------------------------------------------------
// ISocket / ISslSocket

HRESULT TSslSocket::SetOwner(ISocketOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TSslSocket::Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                            uint32_t /*flags*/) {
  if (m_socket || m_listener) return E_UNEXPECTED;
  // With a proxy descriptor the lower socket comes from the proxy; the rest of the connection path
  // is the same for both kinds.
  HRESULT hr = m_proxy ? m_proxy->CreateSocket(&m_socket)
                       : DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket,
                                                  reinterpret_cast<void**>(&m_socket));
  if (FAILED(hr) || !m_socket) {
    m_socket.Release();
    return E_FAIL;
  }
  m_socket->SetOwner(this);
  hr = m_socket->Connect(host, port, localInterface, 0);
  if (FAILED(hr)) {
    // A socket that never started leaves this one free for the next Connect.
    DropLower();
    return hr;
  }
  // Kept as the name for the handshake when SetRemoteId has given none.
  m_host = host;
  m_port = port;
  return hr;
}

void TSslSocket::DropLower() {
  if (!m_socket) return;
  // The owner is cleared before closing so that the lower socket's close cannot call back into
  // this object.
  m_socket->SetOwner(nullptr);
  m_socket->Close();
  m_socket.Release();
}

// Ends either role and leaves the object ready for another Connect or Listen; calling it again is
// harmless because each part is checked first. The recorded unexpected close is cleared so that it
// cannot colour the next connection's status.
HRESULT TSslSocket::Close() {
  m_unexpectedClose = false;
  m_host.Empty();
  // The box refuses new streams while attached, so it must be closed before this object can
  // connect again. This happens while the lower socket still exists.
  if (m_box) m_box->Close();
  if (m_listener) {
    m_listener->SetOwner(nullptr);
    m_listener->Close();
    m_listener.Release();
  }
  DropLower();
  return S_OK;
}

HRESULT TSslSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  if (m_socket) return m_socket->GetLocalAddress(host, port);
  if (m_listener) return m_listener->GetLocalAddress(host, port);
  return E_UNEXPECTED;
}

HRESULT TSslSocket::GetRemoteAddress(char16_t** host, int32_t* port) {
  return m_socket ? m_socket->GetRemoteAddress(host, port) : E_UNEXPECTED;
}

HRESULT TSslSocket::SetNoDelay(bool /*on*/) { return E_NOTIMPL; }

// The proxy is only stored here; it takes effect at the next Connect, and its presence makes
// Listen fail.
HRESULT TSslSocket::Init(ISslControl* control, IProxyDescriptor* proxy) {
  m_box->Init(SslBoxMode_Client, nullptr, 0, control);
  m_proxy = proxy;
  return S_OK;
}

HRESULT TSslSocket::SetRemoteId(const char16_t* name, const char16_t* otherName) {
  m_certificateHost = name ? name : u"";
  m_alternativeName = otherName ? otherName : u"";
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// IServerSocket

HRESULT TSslSocket::SetOwner(IServerSocketOwner* owner) {
  m_serverOwner = owner;
  return S_OK;
}

HRESULT TSslSocket::Listen(int32_t port, const char16_t* localInterface) {
  // Listening through a proxy is not supported, and an object that already has a socket or
  // listener must be closed first.
  if (m_socket || m_listener || m_proxy) return E_UNEXPECTED;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IServerSocket,
                                      reinterpret_cast<void**>(&m_listener))) ||
      !m_listener) {
    m_listener.Release();
    return E_FAIL;
  }
  m_listener->SetOwner(this);
  return m_listener->Listen(port, localInterface);
}

HRESULT TSslSocket::Accept(ISocket** socket, char16_t** host, int32_t* port) {
  if (!m_listener) return E_UNEXPECTED;
  if (!socket) return E_POINTER;
  *socket = nullptr;
  KVET::CComObject<TSslSocket>* made = nullptr;
  if (FAILED(KVET::CComObject<TSslSocket>::CreateInstance(&made)) || !made) return E_OUTOFMEMORY;
  // Holds the new object from here on, so each early return below releases it; on success Detach
  // passes that reference to the caller.
  KVET::CComPtr<ISocket> accepted(static_cast<ISslSocket*>(made));
  KVET::CComPtr<ISocket> lower;
  if (FAILED(m_listener->Accept(&lower, host, port)) || !lower) return E_FAIL;
  made->m_socket = lower;
  // Events of the accepted socket go to the new object, not to this listening one.
  lower->SetOwner(made);
  if (FAILED(made->AttachToBox(lower))) return E_FAIL;
  *socket = accepted.Detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Streams

HRESULT TSslSocket::SetOwner(IInputStreamOwner* owner, IUnknown* cookie) {
  // The owner is registered with the box's stream itself, so data notices reach it without passing
  // through this class.
  return m_boxInput->SetOwner(owner, cookie);
}

HRESULT TSslSocket::Read(int32_t size, uint8_t* data, int32_t* read) {
  return m_boxInput->Read(size, data, read);
}

HRESULT TSslSocket::SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) {
  return m_boxOutput->SetOwner(owner, cookie);
}

HRESULT TSslSocket::Write(int32_t size, const uint8_t* data, int32_t* written) {
  return m_boxOutput->Write(size, data, written);
}

// ---------------------------------------------------------------------------------------
// Callbacks

HRESULT TSslSocket::AttachToBox(ISocket* lower) {
  // Both streams must be available before the box is touched; a socket lacking either one leaves
  // the box unattached.
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  if (FAILED(lower->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input))) ||
      FAILED(lower->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output))))
    return E_FAIL;
  return m_box->AttachStreams(input, output);
}

HRESULT TSslSocket::OnConnectionEstablished(ISocket* socket) {
  // A name from SetRemoteId takes precedence over the host given to Connect, which allows
  // connecting to one host while checking the certificate against another name.
  const QUIB::TBstr& name = m_certificateHost.IsEmpty() ? m_host : m_certificateHost;
  HRESULT hr = AttachToBox(socket);
  if (SUCCEEDED(hr)) hr = m_box->StartHandshake(name.GetString(), u"", m_alternativeName.GetString());
  // A failure to attach or to start the handshake reaches the owner as a closed connection, since
  // Connect has already returned. The lower socket still gets S_OK.
  if (FAILED(hr) && m_owner) m_owner->OnConnectionClosed(this, SocketStatus_Error);
  return S_OK;
}

HRESULT TSslSocket::OnConnectionClosed(ISocket* /*socket*/, SocketStatus status) {
  // The box's verdict overrides the lower status: after an unexpected session close, a lower close
  // with SocketStatus_OK is reported as SocketStatus_HostClosed.
  if (m_owner) m_owner->OnConnectionClosed(this, m_unexpectedClose ? SocketStatus_HostClosed : status);
  return S_OK;
}

HRESULT TSslSocket::OnConnectionReceived(IServerSocket* /*socket*/) {
  if (m_serverOwner) m_serverOwner->OnConnectionReceived(this);
  return S_OK;
}

HRESULT TSslSocket::OnSessionEstablished(ISslBox* /*box*/) {
  // This is the point where the user's connection counts as established; the lower socket's own
  // connect is not passed on.
  if (m_owner) m_owner->OnConnectionEstablished(this);
  return S_OK;
}

HRESULT TSslSocket::OnSessionClosed(ISslBox* /*box*/, SessionCloseReason reason) {
  // These two reasons are only recorded, and the owner is told when the lower socket closes. Other
  // reasons, such as a bad certificate, are reported at once with their mapped status.
  if (reason == SessionCloseReason_OK || reason == SessionCloseReason_UnexpectedClose) {
    m_unexpectedClose = reason == SessionCloseReason_UnexpectedClose;
  } else if (m_owner) {
    m_owner->OnConnectionClosed(this, SocketErrorFromSecurityError(reason));
  }
  return S_OK;
}

}  // namespace ZOLT
