/*
 * Presents one tunnel stream as a socket by running a small state machine between the owner and
 * the tunnel. Init must come first, as it supplies the tunnel and the starting state; Connect and
 * the tunnel's callbacks then move m_state. Incoming bytes go from OnDataAvailable into m_received
 * and out through Recv, while Send passes outgoing bytes straight to the tunnel. The state is
 * changed before a closing is reported, because the owner may call back in.
 */
#include "core/net/tunneled_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTunneledSocket)

namespace {
// Storage a drained receive buffer keeps for the next bytes.
constexpr int32_t kKeptStorage = 64 * 1024;
}  // namespace

// The queue forgets this socket before its reference goes, so a pending notice has no freed object
// to call. m_id is 0 until Init, and then there is no stream to detach.
void TTunneledSocket::FinalRelease() {
  if (m_queue) {
    m_queue->SetOwner(nullptr);
    m_queue.Release();
  }
  if (m_tunnel && m_id != 0) m_tunnel->DetachStream(m_id);
  m_tunnel.Release();
}

// ---- ISocket ----

HRESULT TTunneledSocket::SetOwner(ISocketOwner* owner) {
  // Kept as a plain pointer without a reference: the owner must outlive the socket or be replaced
  // with null first.
  m_owner = owner;
  return S_OK;
}

// A tunnel that refuses to start or to ask for the stream makes Connect fail; the socket
// is then without a stream again.
HRESULT TTunneledSocket::Connect(const char16_t* host, int32_t port,
                                 const char16_t* localInterface, uint32_t /*flags*/) {
  if (!host || !*host || port <= 0 || port > 0xFFFF) return E_INVALIDARG;
  if (!m_tunnel) return E_UNEXPECTED;
  m_host = host;
  m_port = port;
  m_interface = localInterface;
  m_received.Release();
  if (FAILED(CreateBuffer(&m_received))) return E_FAIL;
  KVET::CComPtr<ITunneledSocket> hold(this);
  switch (m_state) {
    case kTunnelDown:
      if (FAILED(m_tunnel->Startup(localInterface))) return E_FAIL;
      // Set after Startup returns, so an OnTunnelStartup during the call, which sets
      // kTunnelStarting, cannot wipe out the wish for a stream.
      m_state = kWaitingForTunnel;
      break;
    case kTunnelStarting:
      m_state = kWaitingForTunnel;
      break;
    case kTunnelUp:
      if (FAILED(m_tunnel->ConnectStream(m_id, host, port))) return E_FAIL;
      m_state = kStreamRequested;
      break;
    // A Connect repeated while waiting for the tunnel lands here: no second start, and OnTunnelUp
    // uses the host and port stored last.
    default:
      break;
  }
  return S_OK;
}

HRESULT TTunneledSocket::Close() {
  m_received.Release();
  if (m_state == kWaitingForTunnel) {
    m_state = kTunnelStarting;
  } else if (m_state == kStreamRequested) {
    // Set before the call, so an OnStreamDisconnected arriving during it is ignored and the
    // owner's own Close is not reported back as a closing.
    m_state = kTunnelUp;
    KVET::CComPtr<ITunneledSocket> hold(this);
    m_tunnel->DisconnectStream(m_id);
  }
  return S_OK;
}

HRESULT TTunneledSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  if (port) *port = 0;
  if (host) *host = nullptr;
  if (!m_tunnel) return E_UNEXPECTED;
  return host ? m_tunnel->GetActualNetworkInterface(host) : S_OK;
}

HRESULT TTunneledSocket::GetRemoteAddress(char16_t** /*host*/, int32_t* /*port*/) {
  return E_NOTIMPL;
}

HRESULT TTunneledSocket::SetNoDelay(bool /*on*/) { return E_NOTIMPL; }

// ---- The tunnel's callbacks ----

HRESULT TTunneledSocket::Init(IHttpTunnelInternal* tunnel, uint32_t id) {
  if (!tunnel) return E_POINTER;
  HttpTunnelState state = HttpTunnelState_Down;
  if (FAILED(tunnel->GetState(&state))) return E_FAIL;
  m_tunnel = tunnel;
  m_id = id;
  m_state = state == HttpTunnelState_Up         ? kTunnelUp
            : state == HttpTunnelState_Starting ? kTunnelStarting
                                                : kTunnelDown;
  return S_OK;
}

HRESULT TTunneledSocket::OnTunnelStartup() {
  // A socket already waiting keeps its state; changing it here would lose the pending stream
  // request.
  if (m_state == kTunnelDown) m_state = kTunnelStarting;
  return S_OK;
}

HRESULT TTunneledSocket::OnTunnelUp() {
  if (m_state == kTunnelStarting) {
    m_state = kTunnelUp;
  } else if (m_state == kWaitingForTunnel) {
    KVET::CComPtr<ITunneledSocket> hold(this);
    // Set before the call because OnStreamConnected ignores any other state. The second test of
    // m_state below keeps a closing that OnTunnelDown has already reported from being reported
    // twice.
    m_state = kStreamRequested;
    // A refused request takes the tunnel down, which reports the closing; a stream the
    // tunnel cannot ask for is closed here.
    if (FAILED(m_tunnel->ConnectStream(m_id, m_host.GetString(), m_port)) &&
        m_state == kStreamRequested) {
      m_state = kTunnelUp;
      ReportClosing(SocketStatus_Error);
    }
  }
  return S_OK;
}

HRESULT TTunneledSocket::OnTunnelDown(SocketStatus status) {
  const int state = m_state;
  // Reset before reporting, so an owner that calls Connect from the callback starts the tunnel
  // again. A socket without a stream or a pending request goes down silently.
  m_state = kTunnelDown;
  if (state == kWaitingForTunnel || state == kStreamRequested) ReportClosing(status);
  return S_OK;
}

HRESULT TTunneledSocket::OnStreamConnected() {
  if (m_state != kStreamRequested) return S_OK;
  KVET::CComPtr<ITunneledSocket> hold(this);
  if (m_owner) m_owner->OnConnectionEstablished(this);
  // The owner may have called Close in the callback above, so the state is tested again before
  // writing is invited.
  if (m_state == kStreamRequested) IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

// The far end has ended the stream: the socket has no stream any more.
HRESULT TTunneledSocket::OnStreamDisconnected(SocketStatus status) {
  if (m_state != kStreamRequested) return S_OK;
  m_state = kTunnelUp;
  ReportClosing(status);
  return S_OK;
}

HRESULT TTunneledSocket::OnDataAvailable(int32_t size, const uint8_t* data) {
  if (!m_received) return E_FAIL;
  if (size <= 0) return S_OK;
  if (!data) return E_POINTER;
  int32_t before = 0;
  if (FAILED(m_received->GetRemainingBytes(&before))) return E_FAIL;
  if (FAILED(m_received->AppendBlock(size, data))) return E_FAIL;
  // Signals only when the buffer goes from empty to filled: 100 bytes into an empty buffer raise a
  // notice, 50 more before any read do not. Recv's repeated notice covers those.
  if (before == 0) IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

HRESULT TTunneledSocket::OnReadyForData() { return S_OK; }

HRESULT TTunneledSocket::OnMessage(IMessageQueue* /*queue*/, IUnknown* /*item*/) {
  int32_t remaining = 0;
  // The bytes may have been read, or the socket closed, between posting and delivery.
  if (m_received && SUCCEEDED(m_received->GetRemainingBytes(&remaining)) && remaining > 0)
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

// The input stream's owner, the output stream's owner, then the socket's owner.
void TTunneledSocket::ReportClosing(SocketStatus status) {
  KVET::CComPtr<ITunneledSocket> hold(this);
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_owner) m_owner->OnConnectionClosed(this, status);
}

// ---- Bytes ----

HRESULT TTunneledSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  return Recv(size, data, read);
}

HRESULT TTunneledSocket::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  return Send(size, data, written);
}

// Bytes left unread post a new notice; a drained buffer starts again at 0.
HRESULT TTunneledSocket::Recv(int32_t size, uint8_t* data, int32_t* read) {
  if (!read || !data) return E_POINTER;
  *read = 0;
  int32_t remaining = 0;
  if (!m_received || FAILED(m_received->GetRemainingBytes(&remaining))) return E_FAIL;
  const int32_t take = size < remaining ? (size > 0 ? size : 0) : remaining;
  if (take > 0 && FAILED(m_received->GetBlock(take, data))) return E_FAIL;
  *read = take;
  // With 100 bytes waiting, a read of 30 leaves 70 and posts. Calling the reader directly would
  // re-enter it in the middle of its own read.
  if (take < remaining) return PostDataNotice();
  m_received->SetTotalBytes(0, kKeptStorage);
  m_received->SetPosition(0);
  return S_OK;
}

// Everything is taken at once; a socket without a stream takes nothing.
HRESULT TTunneledSocket::Send(int32_t size, const uint8_t* data, int32_t* written) {
  if (!data || !written) return E_POINTER;
  *written = 0;
  // This state also covers a stream asked for but not yet connected, so early bytes are handed to
  // the tunnel too.
  if (m_state != kStreamRequested) return E_FAIL;
  KVET::CComPtr<ITunneledSocket> hold(this);
  if (FAILED(m_tunnel->SendData(m_id, size, data))) return E_FAIL;
  *written = size > 0 ? size : 0;
  return S_OK;
}

HRESULT TTunneledSocket::PostDataNotice() {
  if (!m_queue) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue))))
      return E_FAIL;
    m_queue->SetOwner(this);
  }
  return m_queue->Post(nullptr);
}

}  // namespace ZOLT
