/*
 * Reaches a destination through one proxy hop, or directly when no descriptor was given, then
 * relays bytes between the owner and an inner socket. Connect leads, after name resolution if the
 * hop wants it, to ConnectToProxy. Once the hop is reached, StartHandshake creates an initiator
 * whose requests leave through SendRequest and whose answers come in through OnDataAvailable,
 * ReadReply and RunInitiator, until HandoffAndConnect or HandoffAndDisconnect ends the handshake.
 * m_state decides what a notice means; owner and initiator can change it from inside a call, so it
 * is checked again afterwards.
 */
#include "core/net/proxied_socket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TProxiedSocket)

namespace {
// Looks at the first character alone, so a dotted address counts, and so does a name such as
// 4host; Connect leaves both unresolved.
bool StartsWithDigit(const QUIB::TBstr& text) {
  return !text.IsEmpty() && text.GetAt(0) >= u'0' && text.GetAt(0) <= u'9';
}
}  // namespace

// The queue loses its owner before the rest is torn down, so a notice still posted does not reach
// a dying object. The resolver has its own branch because no inner socket exists while a name is
// being resolved.
void TProxiedSocket::FinalRelease() {
  if (m_queue) {
    m_queue->SetOwner(nullptr);
    m_queue.Release();
  }
  if (m_inner) Close();
  if (m_resolver) {
    m_resolver->CancelRequestAddress();
    m_resolver.Release();
  }
}

// ---- ISocket ----

HRESULT TProxiedSocket::SetOwner(ISocketOwner* owner) {
  // Kept as a plain pointer without a reference, so the owner must outlive this socket or set null
  // here first.
  m_owner = owner;
  return S_OK;
}

HRESULT TProxiedSocket::Init(IProxyDescriptor* descriptor) {
  m_descriptor = descriptor;
  return S_OK;
}

HRESULT TProxiedSocket::Connect(const char16_t* host, int32_t port,
                                const char16_t* localInterface, uint32_t /*flags*/) {
  if (!host || !*host || port == 0) return E_INVALIDARG;
  if (m_state != kClosed) return E_UNEXPECTED;
  m_destinationHost = host;
  m_destinationPort = port;
  m_interface = localInterface;
  if (!m_descriptor) return ConnectToDestination();

  m_hopHost.Empty();
  if (FAILED(m_descriptor->GetHostAndPort(m_hopHost.GetBstrPtr(), &m_hopPort)) ||
      m_hopHost.IsEmpty() || m_hopPort == 0)
    return E_UNEXPECTED;
  uint32_t hopFlags = 0;
  if (FAILED(m_descriptor->GetFlags(&hopFlags))) hopFlags = 0;
  if (!(hopFlags & ProxyDescriptorFlags_ResolveLocally) || StartsWithDigit(m_destinationHost))
    return ConnectToProxy();

  if (FAILED(DwemCreateSimpleInstance(CLSID_DnsResolver, IID_IDnsResolver,
                                      reinterpret_cast<void**>(&m_resolver))) ||
      FAILED(m_resolver->RequestAddress(this, m_destinationHost.GetString(),
                                        DnsResolverFlags_OneAddress))) {
    m_resolver.Release();
    return E_FAIL;
  }
  m_state = kResolving;
  return S_OK;
}

HRESULT TProxiedSocket::Close() {
  // The state changes first, so a notice that comes in during the teardown finds a closed socket.
  // The owner is not told from here; HandoffAndDisconnect does that after calling this method.
  m_state = kClosed;
  if (m_resolver) {
    m_resolver->CancelRequestAddress();
    m_resolver.Release();
  }
  m_initiator.Release();
  CloseInner();
  m_reply.Release();
  m_readyPending = m_dataPending = m_requestFailed = false;
  m_requestOffset = m_requestLength = 0;
  return S_OK;
}

HRESULT TProxiedSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_inner) return E_UNEXPECTED;
  return m_inner->GetLocalAddress(host, port);
}

HRESULT TProxiedSocket::GetRemoteAddress(char16_t** /*host*/, int32_t* /*port*/) {
  return E_NOTIMPL;
}

HRESULT TProxiedSocket::SetNoDelay(bool on) {
  if (m_state == kClosed) return E_UNEXPECTED;
  if (!m_inner) return E_NOTIMPL;
  return m_inner->SetNoDelay(on);
}

// ---- Reaching the hop or the destination ----

HRESULT TProxiedSocket::OnRequestAddressReply(IDnsResolver* /*resolver*/,
                                              const char16_t* address, SocketStatus status) {
  KVET::CComPtr<IProxiedSocket> hold(this);
  m_resolver.Release();
  if (m_state != kResolving) return S_OK;
  if (status == SocketStatus_OK && (!address || !*address)) status = SocketStatus_HostNotFound;
  // This status does not go through HostToProxy: HostNotFound here is about the destination, not
  // about the hop.
  if (status != SocketStatus_OK) return HandoffAndDisconnect(status);
  m_destinationHost = address;
  if (FAILED(ConnectToProxy())) HandoffAndDisconnect(SocketStatus_ProxyConnectError);
  return S_OK;
}

HRESULT TProxiedSocket::ConnectToProxy() {
  KVET::CComPtr<IProxyDescriptor> next;
  // With no next descriptor a plain socket goes to this hop. Otherwise the next descriptor
  // supplies the socket that gets there, so a chain is built one hop per object.
  m_descriptor->GetProxy(&next);
  if (FAILED(MakeInnerSocket(next))) return E_FAIL;
  m_state = kConnectingToHop;
  HRESULT hr = m_inner->Connect(m_hopHost.GetString(), m_hopPort, m_interface.GetString(), 0);
  if (FAILED(hr)) {
    CloseInner();
    m_state = kClosed;
  }
  return hr;
}

HRESULT TProxiedSocket::ConnectToDestination() {
  if (FAILED(MakeInnerSocket(nullptr))) return E_FAIL;
  // Set before the connection exists: with no handshake to run, OnConnectionEstablished reports
  // straight to the owner, and failures keep their Host statuses.
  m_state = kConnected;
  HRESULT hr = m_inner->Connect(m_destinationHost.GetString(), m_destinationPort,
                                m_interface.GetString(), 0);
  if (FAILED(hr)) {
    CloseInner();
    m_state = kClosed;
  }
  return hr;
}

// The next hop's socket, or a plain one, owned by this object with both its streams.
HRESULT TProxiedSocket::MakeInnerSocket(IProxyDescriptor* next) {
  CloseInner();
  KVET::CComPtr<ISocket> inner;
  HRESULT hr = next ? next->CreateSocket(&inner)
                    : DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket,
                                               reinterpret_cast<void**>(&inner));
  if (FAILED(hr) || !inner) return E_FAIL;
  // The members are filled only after both streams were obtained, so the socket and its streams
  // are set together or not at all. CloseInner relies on this when it tests m_inner alone.
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  if (FAILED(inner->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input))) ||
      FAILED(inner->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output))))
    return E_FAIL;
  inner->SetOwner(this);
  input->SetOwner(this, nullptr);
  output->SetOwner(this, nullptr);
  m_inner = inner;
  m_innerInput = input;
  m_innerOutput = output;
  return S_OK;
}

void TProxiedSocket::CloseInner() {
  if (!m_inner) return;
  KVET::CComPtr<ISocket> inner(m_inner);
  // Emptied before the calls below, so a nested CloseInner returns at once; the local reference
  // keeps the socket alive until its owner is cleared. The streams lose their owner before the
  // socket closes.
  m_inner.Release();
  ZoltUnsetOwner(m_innerInput);
  ZoltUnsetOwner(m_innerOutput);
  m_innerInput.Release();
  m_innerOutput.Release();
  inner->Close();
  inner->SetOwner(nullptr);
}

HRESULT TProxiedSocket::OnConnectionEstablished(ISocket* /*socket*/) {
  KVET::CComPtr<IProxiedSocket> hold(this);
  if (m_state == kConnected) {
    if (m_owner) m_owner->OnConnectionEstablished(this);
    return S_OK;
  }
  if (m_state != kConnectingToHop) return S_OK;
  uint32_t hopFlags = 0;
  if (FAILED(m_descriptor->GetFlags(&hopFlags))) hopFlags = 0;
  // Equal local and remote addresses mean that the hop runs on this machine, which a descriptor
  // with this flag does not accept.
  if (hopFlags & ProxyDescriptorFlags_RefuseLocalHop) {
    QUIB::TBstr local, remote;
    m_inner->GetLocalAddress(local.GetBstrPtr(), nullptr);
    m_inner->GetRemoteAddress(remote.GetBstrPtr(), nullptr);
    if (local.Compare(remote.GetString()) == 0)
      return HandoffAndDisconnect(SocketStatus_ProxyRefused);
  }
  if (FAILED(StartHandshake())) HandoffAndDisconnect(SocketStatus_ProxyConnectError);
  return S_OK;
}

// No initiator (a hop without handshake) reports the connection at once.
HRESULT TProxiedSocket::StartHandshake() {
  KVET::CComPtr<IProxyInitiator> initiator;
  HRESULT hr = m_descriptor->CreateInitiator(&initiator);
  if (FAILED(hr)) return E_FAIL;
  if (!initiator) {
    m_state = kConnected;
    if (m_owner) m_owner->OnConnectionEstablished(this);
    if (m_state == kConnected && m_readyPending) ReportReadyForData();
    return S_OK;
  }
  m_initiator = initiator;
  // Initiator and state must be in place before EstablishConnection, because the initiator can
  // call SendRequest from inside it.
  m_state = kHandshake;
  initiator->SetOwner(this);
  m_requestFailed = false;
  hr = initiator->EstablishConnection(m_destinationHost.GetString(), m_destinationPort);
  // m_requestFailed brings a failed SendRequest to light even if the initiator returned success.
  if (FAILED(hr) || m_requestFailed) return E_FAIL;
  return S_OK;
}

HRESULT TProxiedSocket::OnConnectionClosed(ISocket* /*socket*/, SocketStatus status) {
  // Through kHandedOff a failure is put down to the hop: HostRefused while connecting to it
  // becomes ProxyRefused, but stays HostRefused in kConnected.
  if (m_state <= kHandedOff) status = HostToProxy(status);
  return HandoffAndDisconnect(status);
}

// ---- Bytes from the inner socket ----

HRESULT TProxiedSocket::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_state == kConnected) {
    ReportDataAvailable();
    return S_OK;
  }
  if (m_state == kHandedOff) {
    // The rest of the handshake reply must be read first, so the notice is kept until Recv has
    // emptied the buffer.
    m_dataPending = true;
    return S_OK;
  }
  if (m_state != kHandshake) return S_OK;
  KVET::CComPtr<IProxiedSocket> hold(this);
  HRESULT hr = ReadReply();
  if (FAILED(hr)) return HandoffAndDisconnect(SocketStatus_ProxyConnectError);
  RunInitiator();
  return S_OK;
}

// Appends what the hop sent (at most 512 bytes a notice) behind the reply buffer's end.
HRESULT TProxiedSocket::ReadReply() {
  if (!m_reply && FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                                  reinterpret_cast<void**>(&m_reply))))
    return E_UNEXPECTED;
  uint8_t block[kReadPerNotice];
  int32_t got = 0;
  if (FAILED(m_innerInput->Read(kReadPerNotice, block, &got))) return E_FAIL;
  int32_t total = 0;
  // The limit is on the whole buffer: with 16000 bytes held, a block of 384 still fits (16384),
  // while one of 512 ends the connection.
  if (FAILED(m_reply->GetTotalBytes(&total)) || total + got > kMaxReply) return E_FAIL;
  if (got > 0 && FAILED(m_reply->AppendBlock(got, block))) return E_FAIL;
  return S_OK;
}

// Feeds the reply to the initiator while it makes progress.
void TProxiedSocket::RunInitiator() {
  int32_t before = -1;
  for (;;) {
    if (!m_initiator || m_state != kHandshake) return;
    // ProcessResponse can lead to SendRequest, which drops m_reply, or to a handoff, which drops
    // m_initiator; the local references keep both objects alive through the call.
    KVET::CComPtr<IProxyInitiator> initiator(m_initiator);
    KVET::CComPtr<IBuffer> reply(m_reply);
    if (reply) reply->GetPosition(&before);
    SocketStatus status = SocketStatus_OK;
    m_requestFailed = false;
    HRESULT hr = initiator->ProcessResponse(reply, &status);
    if (m_state != kHandshake) return;
    if (m_requestFailed) {
      HandoffAndDisconnect(SocketStatus_ProxyConnectError);
      return;
    }
    if (hr == S_OK) {
      HandoffAndConnect();
      return;
    }
    if (FAILED(hr)) {
      if (status == SocketStatus_OK)
        status = hr == E_FAIL           ? SocketStatus_ProxyConnectError
                 : hr == E_ACCESSDENIED ? SocketStatus_ProxyAuthError
                                        : SocketStatus_Error;
      HandoffAndDisconnect(status);
      return;
    }
    int32_t after = -1;
    // Another round needs the same buffer, unread bytes and a moved position. With 100 bytes, a
    // move from 0 to 40 calls the initiator again; if it then stays at 40, the loop ends until
    // more data comes. A missing or different m_reply means that a new request went out.
    if (!m_reply || m_reply != reply || ReplyRemaining() == 0 ||
        FAILED(m_reply->GetPosition(&after)) || after == before)
      return;
  }
}

int32_t TProxiedSocket::ReplyRemaining() const {
  int32_t remaining = 0;
  if (!m_reply || FAILED(m_reply->GetRemainingBytes(&remaining))) return 0;
  return remaining;
}

HRESULT TProxiedSocket::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) { return S_OK; }

HRESULT TProxiedSocket::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_state == kConnected) {
    ReportReadyForData();
    return S_OK;
  }
  // Kept for the owner until the connection is reported. An unfinished request uses the room
  // first, and FlushRequest clears the flag if the hop takes no more.
  m_readyPending = true;
  if (m_state == kHandshake && m_requestOffset < m_requestLength && FAILED(FlushRequest())) {
    KVET::CComPtr<IProxiedSocket> hold(this);
    HandoffAndDisconnect(SocketStatus_ProxyConnectError);
  }
  return S_OK;
}

HRESULT TProxiedSocket::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  return S_OK;
}

// ---- The handshake ----

HRESULT TProxiedSocket::SendRequest(IBuffer* request) {
  // The request is copied into m_request so that its rest can still be sent once the caller's
  // buffer is gone, and that buffer gets its old position back. Up to 1024 bytes are accepted;
  // 1025 fail.
  int32_t total = 0, position = 0;
  if (!request || !m_innerOutput || FAILED(request->GetTotalBytes(&total)) || total < 0 ||
      total > kMaxRequest || FAILED(request->GetPosition(&position))) {
    m_requestFailed = true;
    return E_FAIL;
  }
  HRESULT hr = request->SetPosition(0);
  if (SUCCEEDED(hr) && total > 0) hr = request->GetBlock(total, m_request);
  request->SetPosition(position);
  m_requestOffset = 0;
  m_requestLength = SUCCEEDED(hr) ? total : 0;
  if (SUCCEEDED(hr)) hr = FlushRequest();
  if (FAILED(hr)) {
    m_requestFailed = true;
    return E_FAIL;
  }
  m_reply.Release();
  return S_OK;
}

// Writes what the hop has not taken of the last request; the rest waits for the next
// ready notice of the inner stream.
HRESULT TProxiedSocket::FlushRequest() {
  // If the hop takes 200 of 300 bytes and then none, the offset stays at 200 and the next ready
  // notice sends the other 100.
  while (m_requestOffset < m_requestLength) {
    int32_t written = 0;
    if (FAILED(m_innerOutput->Write(m_requestLength - m_requestOffset,
                                    m_request + m_requestOffset, &written)))
      return E_FAIL;
    if (written <= 0) {
      m_readyPending = false;
      return S_OK;
    }
    m_requestOffset += written;
  }
  return S_OK;
}

HRESULT TProxiedSocket::HandoffAndConnect() {
  KVET::CComPtr<IProxiedSocket> hold(this);
  m_initiator.Release();
  m_state = ReplyRemaining() > 0 ? kHandedOff : kConnected;
  if (m_state == kConnected) m_reply.Release();
  if (m_owner) m_owner->OnConnectionEstablished(this);
  // The owner may have read the whole rest or closed the socket inside the callback, so the state
  // is asked again before each report.
  if (m_state == kHandedOff) ReportDataAvailable();
  if ((m_state == kHandedOff || m_state == kConnected) && m_readyPending) ReportReadyForData();
  return S_OK;
}

HRESULT TProxiedSocket::HandoffAndDisconnect(SocketStatus status) {
  KVET::CComPtr<IProxiedSocket> hold(this);
  m_initiator.Release();
  // Close resets m_state, so the old value is saved for the choices below. A socket already closed
  // returns without a report, so one end is not reported twice.
  int state = m_state;
  if (state > kResolving) CloseInner();
  if (state == kClosed) return S_OK;
  // A hop that hangs up without an error during the handshake counts as a failed sign-in, and one
  // that does so while being connected to as a failed connect. In kConnected, OK is passed on as a
  // normal end.
  if (status == SocketStatus_OK && state == kHandshake) status = SocketStatus_ProxyAuthError;
  if (status == SocketStatus_OK && state == kConnectingToHop)
    status = SocketStatus_ProxyConnectError;
  Close();
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_owner) m_owner->OnConnectionClosed(this, status);
  return S_OK;
}

// ---- Bytes to and from the owner ----

HRESULT TProxiedSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  return Recv(size, data, read);
}

HRESULT TProxiedSocket::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  return Send(size, data, written);
}

HRESULT TProxiedSocket::Recv(int32_t size, uint8_t* data, int32_t* read) {
  if (!m_innerInput) return E_UNEXPECTED;
  if (!read) return E_POINTER;
  *read = 0;
  if (m_state != kHandedOff) return m_innerInput->Read(size, data, read);
  if (!data || size < 0) return E_POINTER;
  // One read takes from the reply or from the inner stream, not from both. With 100 bytes left, a
  // read of 60 gets 60 and posts a notice for the other 40; the next read of 60 gets 40 and
  // switches to kConnected.
  int32_t remaining = ReplyRemaining();
  int32_t take = size < remaining ? size : remaining;
  if (take > 0 && FAILED(m_reply->GetBlock(take, data))) return E_FAIL;
  *read = take;
  if (take < remaining) return PostDataNotice();
  m_state = kConnected;
  m_reply.Release();
  if (m_dataPending) {
    m_dataPending = false;
    return PostDataNotice();
  }
  return S_OK;
}

HRESULT TProxiedSocket::Send(int32_t size, const uint8_t* data, int32_t* written) {
  if (!m_innerOutput) return E_UNEXPECTED;
  return m_innerOutput->Write(size, data, written);
}

HRESULT TProxiedSocket::PostDataNotice() {
  // Posting instead of calling lets the owner's current read return before it is notified again.
  // The queue is created on first use and kept across Close.
  if (!m_queue) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue))))
      return E_FAIL;
    m_queue->SetOwner(this);
  }
  return m_queue->Post(nullptr);
}

HRESULT TProxiedSocket::OnMessage(IMessageQueue* /*queue*/, IUnknown* /*item*/) {
  if (m_state == kHandedOff || m_state == kConnected) ReportDataAvailable();
  return S_OK;
}

void TProxiedSocket::ReportDataAvailable() {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
}

void TProxiedSocket::ReportReadyForData() {
  m_readyPending = false;
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
}

// Statuses outside the list pass unchanged, among them the Proxy ones that an inner socket of this
// class has already translated.
SocketStatus TProxiedSocket::HostToProxy(SocketStatus status) {
  switch (status) {
    case SocketStatus_HostUnreachable: return SocketStatus_ProxyUnreachable;
    case SocketStatus_HostNotFound: return SocketStatus_ProxyNotFound;
    case SocketStatus_HostRefused: return SocketStatus_ProxyRefused;
    case SocketStatus_HostTimeout: return SocketStatus_ProxyTimeout;
    case SocketStatus_HostClosed: return SocketStatus_ProxyConnectError;
    default: return status;
  }
}

}  // namespace ZOLT
