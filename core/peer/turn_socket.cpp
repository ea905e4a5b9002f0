/*
 * Carries a peer's data through a relay server over one UDP socket. Connect opens that socket and
 * leads, through the resolver if needed, to the first Allocate; from then on the server's answers
 * drive m_state through Process and Dispatch. A reliable request is held both in m_requests, by
 * id, and in m_retries, as a running schedule, and the two must be changed together. Datagrams are
 * read in OnDataAvailable until a destination is being set, and after that by the reader through
 * Recv. Init has to supply the relay socket before Connect. End handles failures and reports a
 * status, while Close shuts down without one.
 */
#include "core/peer/turn_socket.h"

#include <stdint.h>
#include <string.h>

#include "core/component/dwem_api.h"
#include "core/net/auto_retry.h"
#include "core/net/kemo.h"
#include "core/net/timer.h"
#include "core/peer/peer_address.h"
#include "core/peer/proxied_rendezvous_socket.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {

// The wait doubles from 100 ms up to the 1600 ms cap: 100, 200, 400, 800, then 1600 four times,
// 7900 ms in all. Nine attempts are thus eight sends and a last expiry that brings the time-out.
constexpr int32_t kAttempts = 9;
constexpr int32_t kFirstDelayMs = 100;
constexpr int32_t kLargestDelayMs = 1600;
constexpr int32_t kFactor = 2;
constexpr int32_t kErrorTryAgain = 439;
constexpr int32_t kCookieAt = 24;  // the magic cookie's value behind the header

// At least 28 bytes are required, so the four compared at offset 24 lie inside the datagram. Recv
// takes whatever does not match as plain data from the peer.
bool LooksLikeTurn(const uint8_t* bytes, int32_t size) {
  static const uint8_t kCookie[] = {0x72, 0xC6, 0x4B, 0xC6};
  return size > kCookieAt + 3 && memcmp(bytes + kCookieAt, kCookie, sizeof kCookie) == 0;
}

// The answers whose integrity Process verifies before Dispatch acts on them.
bool IsSuccess(StunMessageType type) {
  return type == StunMessageType_AllocateResponse || type == StunMessageType_SendResponse ||
         type == StunMessageType_SetActiveDestinationResponse;
}

}  // namespace

HRESULT TTurnSocket::FinalConstruct() {
  KVET::CComPtr<IBuffer> token;
  if (FAILED(DwemCreateSimpleInstance(CLSID_DnsResolver, IID_IDnsResolver,
                                      reinterpret_cast<void**>(&m_resolver))) ||
      FAILED(ZoltCreateTimer(this, &m_lockTimer)) || FAILED(ZoltCreateTimer(this, &m_retryTimer)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_ActivityMonitor, IID_IActivityMonitor,
                                      reinterpret_cast<void**>(&m_monitor))) ||
      FAILED(m_monitor->SetOwner(this)) || FAILED(CreateBuffer(&token)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_RequestMapper, IID_IRequestMapper,
                                      reinterpret_cast<void**>(&m_requests))) ||
      FAILED(m_requests->SetConfiguration(0, -1)))
    return E_FAIL;
  // An empty buffer stands for the task. This class uses only its identity: the same pointer goes
  // to AddTask, ReportActivity and RemoveTask.
  m_task = token.Get();
  return S_OK;
}

// Schedules stop first, then the parts lose their owner pointer, since a part that someone else
// still references could otherwise call into a destroyed object. The socket pointers are null when
// Connect never ran or Close has already released them.
void TTurnSocket::FinalRelease() {
  StopTimers();
  StopAllRequests();
  if (m_lockTimer) m_lockTimer->SetOwner(nullptr);
  if (m_retryTimer) m_retryTimer->SetOwner(nullptr);
  if (m_monitor) m_monitor->SetOwner(nullptr);
  if (m_resolver) m_resolver->CancelRequestAddress();
  if (m_socketInput) m_socketInput->SetOwner(nullptr, nullptr);
  if (m_socket) m_socket->Close();
}

// The owner is not kept; state changes and the end are reported to the relay socket given to Init.
HRESULT TTurnSocket::SetOwner(ISocketOwner*) { return S_FALSE; }
HRESULT TTurnSocket::GetLocalAddress(char16_t** host, int32_t*) {
  if (host) *host = nullptr;
  return E_NOTIMPL;
}
HRESULT TTurnSocket::GetRemoteAddress(char16_t** host, int32_t*) {
  if (host) *host = nullptr;
  return E_NOTIMPL;
}
HRESULT TTurnSocket::SetNoDelay(bool) { return E_NOTIMPL; }

// ---- Allocation ----

HRESULT TTurnSocket::Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                             uint32_t /*flags*/) {
  if (!m_relay) return E_UNEXPECTED;
  // Connect has a second use. Once the relayed address exists, the first call names the peer: host
  // and port become the destination for Send and the filter for incoming data, and nothing is sent
  // yet. With a destination set, a further call falls through to the state test and fails.
  if (m_state == kAllocated && m_destination.IsEmpty()) {
    if (!m_destination.TryAssign(host)) return E_OUTOFMEMORY;
    m_destinationPort = port;
    return S_OK;
  }
  // The state alone is not enough here: a Connect that failed partway, or End, leaves m_socket set
  // with the state at kIdle. Close clears the pointer and makes a new Connect possible.
  if (m_state != kIdle || m_socket) return E_UNEXPECTED;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                        reinterpret_cast<void**>(&m_socket));
  if (SUCCEEDED(hr)) hr = m_socket->Create(0, localInterface, false);
  if (SUCCEEDED(hr))
    hr = m_socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&m_socketInput));
  if (SUCCEEDED(hr))
    hr = m_socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&m_socketOutput));
  if (FAILED(hr)) return E_FAIL;
  m_socketInput->SetOwner(this, nullptr);
  // A dotted address needs no lookup, so the state stays kIdle until the Allocate answer raises it
  // to kAllocated.
  if (PeerIsDotted(m_relay->RelayHost().GetString())) return Start(m_relay->RelayHost().GetString());
  // Set before the request, because OnRequestAddressReply ignores a reply that finds another
  // state.
  m_state = kResolving;
  return m_resolver->RequestAddress(this, m_relay->RelayHost().GetString(), 0);
}

HRESULT TTurnSocket::OnRequestAddressReply(IDnsResolver*, const char16_t* address,
                                           SocketStatus status) {
  // Close and End both set kIdle, so a lookup that finishes after either of them is dropped here.
  if (m_state != kResolving) return S_OK;
  // End calls out to the streams and the relay socket, and one of them may drop the last outside
  // reference; this one keeps the object alive until the method returns.
  KVET::CComPtr<ISocket> hold(this);
  if (status != SocketStatus_OK) {
    End(status);
  } else if (FAILED(Start(address))) {
    End(SocketStatus_Error);
  }
  return S_OK;
}

HRESULT TTurnSocket::Start(const char16_t* server) {
  if (!m_relay || FAILED(m_socket->SetRemoteAddress(server, m_relay->RelayPort()))) return E_FAIL;
  return SendAllocate(kFirstLifetime, true);
}

// Serves three purposes: the first allocation asks for 60 seconds, OnIdle refreshes with the
// lifetime last granted, and Close passes 0 to give the address back.
HRESULT TTurnSocket::SendAllocate(int32_t lifetime, bool reliable) {
  KVET::CComPtr<IStunMessage> message;
  uint32_t id = 0;
  HRESULT hr = NewRequest(StunMessageType_AllocateRequest, &message, &id);
  if (SUCCEEDED(hr)) hr = message->SetIntegerAttribute(StunAttribute_Lifetime, lifetime);
  return SUCCEEDED(hr) ? SendRequest(message, id, reliable) : hr;
}

// Called when the task has seen no traffic for the time set in OnAllocated. The refresh is itself
// traffic, because SendDatagram reports it to the monitor.
HRESULT TTurnSocket::OnIdle(IActivityMonitor*, IUnknown*) {
  if (m_state >= kAllocated) SendAllocate(m_lifetime, true);
  return S_OK;
}

// ---- Requests ----

HRESULT TTurnSocket::NewRequest(StunMessageType type, IStunMessage** out, uint32_t* id) {
  // The user name comes from the relay socket, so no request can be built once Forget has cleared
  // the pointer.
  if (!m_relay) return E_UNEXPECTED;
  KVET::CComPtr<IStunMessage> message;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                        reinterpret_cast<void**>(&message));
  // This id is entered in m_requests by SendRequest, and only for a reliable request. An answer to
  // an unreliable one therefore finds no entry and is ignored.
  if (SUCCEEDED(hr)) hr = m_requests->GenerateId(id);
  if (SUCCEEDED(hr)) hr = message->SetType(type);
  if (SUCCEEDED(hr)) hr = message->SetRequestId(*id);
  if (SUCCEEDED(hr))
    hr = message->SetStringAttribute(StunAttribute_Username, m_relay->UserName().GetString());
  if (SUCCEEDED(hr)) hr = message->EnableIntegrity(0, nullptr);
  if (FAILED(hr)) return hr;
  *out = message.Detach();
  return S_OK;
}

// The request's bytes go out now; a reliable one again on its own schedule (its
// context is the bytes) until its answer or its time-out.
HRESULT TTurnSocket::SendRequest(IStunMessage* message, uint32_t id, bool reliable) {
  KVET::CComPtr<IBuffer> bytes;
  int32_t total = 0;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> dumper(message);
  // The limit applies to the whole encoded message, so the payload of a Send Request must be
  // smaller than 1536 bytes by the size of the header and attributes.
  if (!dumper || FAILED(CreateBuffer(&bytes)) || FAILED(dumper->Dump(bytes, 0)) ||
      FAILED(bytes->GetTotalBytes(&total)) || total > kMaxDatagram)
    return E_FAIL;
  if (!reliable) {
    uint8_t* data = nullptr;
    if (FAILED(bytes->SetPosition(0)) || FAILED(bytes->GetPointer(total, &data))) return E_FAIL;
    return SendDatagram(total, data);
  }
  KVET::CComPtr<IAutoRetry> retry;
  // The retry object is stored as the request's context, which is how StopRequest gets from an id
  // to the schedule it must stop.
  if (FAILED(ZoltCreateAutoRetry(this, kAttempts, kFirstDelayMs, kLargestDelayMs, kFactor, &retry)) ||
      FAILED(m_requests->AddRequest(id, retry)))
    return E_FAIL;
  // Listed before Start, so the schedule is already known to StopRequest and StopAllRequests when
  // its first bytes go out.
  m_retries.push_back(retry);
  return retry->Start(bytes);
}

// Every try sends the same buffer, rewound to its start, and so the same request id; one answer
// settles them all.
HRESULT TTurnSocket::OnRetry(IAutoRetry*, IUnknown* context) {
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> bytes(context);
  int32_t total = 0;
  uint8_t* data = nullptr;
  if (!bytes || FAILED(bytes->GetTotalBytes(&total)) || FAILED(bytes->SetPosition(0)) ||
      FAILED(bytes->GetPointer(total, &data)))
    return E_FAIL;
  return FAILED(SendDatagram(total, data)) ? E_FAIL : S_OK;
}

// A single unanswered reliable request ends the whole socket, whether it was an allocation, a
// refresh or data. End empties m_retries, which may hold the last reference to the retry object
// now calling, hence the first hold.
HRESULT TTurnSocket::OnTimeout(IAutoRetry* retry, IUnknown*) {
  KVET::CComPtr<IAutoRetry> hold(retry);
  KVET::CComPtr<ISocket> self(this);
  End(SocketStatus_ProxyTimeout);
  return S_OK;
}

HRESULT TTurnSocket::SendDatagram(int32_t size, const uint8_t* data) {
  if (!m_socketOutput) return E_UNEXPECTED;
  int32_t written = 0;
  HRESULT hr = m_socketOutput->Write(size, data, &written);
  if (SUCCEEDED(hr)) ReportActivity();
  return hr;
}

void TTurnSocket::ReportActivity() {
  // A positive lifetime means the monitor has the task: OnAllocated sets both, and StopTimers
  // undoes both.
  if (m_lifetime > 0) m_monitor->ReportActivity(m_task);
}

void TTurnSocket::StopRequest(uint32_t id) {
  // Keeps the retry object alive while it is taken out of the mapper and the list, so that Stop
  // can still be called on it.
  KVET::CComPtr<IUnknown> context;
  if (FAILED(m_requests->LookupRequest(id, &context))) return;
  m_requests->RemoveRequest(id);
  KVET::CComQIPtr<IAutoRetry, &IID_IAutoRetry> retry(context.Get());
  if (!retry) return;
  retry->Stop();
  for (auto it = m_retries.begin(); it != m_retries.end(); ++it) {
    if (it->Get() == retry.Get()) {
      m_retries.erase(it);
      break;
    }
  }
}

void TTurnSocket::StopAllRequests() {
  std::vector<KVET::CComPtr<IAutoRetry>> retries;
  // The list is emptied before the loop, so a call back into this object cannot change the vector
  // being walked.
  retries.swap(m_retries);
  for (auto& retry : retries) {
    retry->Stop();
    retry->SetOwner(nullptr);
  }
  if (m_requests) m_requests->PurgeRequests(false);
}

HRESULT TTurnSocket::SendSetActiveDestination() {
  // While locked, the server has only just accepted a destination, so no new one is requested.
  if (m_locked) return E_UNEXPECTED;
  KVET::CComPtr<IStunMessage> message;
  uint32_t id = 0;
  HRESULT hr = NewRequest(StunMessageType_SetActiveDestinationRequest, &message, &id);
  if (SUCCEEDED(hr))
    hr = message->SetAddressAttribute(StunAttribute_DestinationAddress, m_destination.GetString(),
                                      static_cast<uint16_t>(m_destinationPort));
  return SUCCEEDED(hr) ? SendRequest(message, id, true) : hr;
}

HRESULT TTurnSocket::OnTimer(ITimer* timer) {
  // The end of the lock lets Send change over to plain datagrams. The other timer repeats a Set
  // Active Destination that was refused for now, provided the allocation still stands.
  if (timer == m_lockTimer.Get()) {
    m_locked = false;
  } else if (m_state >= kAllocated) {
    SendSetActiveDestination();
  }
  return S_OK;
}

// ---- Receiving ----

HRESULT TTurnSocket::OnDataAvailable(IInputStream*, IUnknown*) {
  KVET::CComPtr<ISocket> hold(this);
  ReportActivity();
  // In these states the datagram stays in the UDP socket: the reader is told of it and fetches it
  // through InternalRead and Recv. In earlier states it is read below, with no place to deliver
  // peer data.
  if (m_state == kSettingDestination || m_state == kActive) {
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
    return S_OK;
  }
  uint8_t datagram[kMaxDatagram];
  int32_t got = 0;
  if (!m_socketInput || FAILED(m_socketInput->Read(sizeof datagram, datagram, &got)) || got <= 0)
    return S_OK;
  Process(datagram, got, nullptr);
  return S_OK;
}

HRESULT TTurnSocket::OnClosed(IInputStream*, IUnknown*) { return S_OK; }

HRESULT TTurnSocket::Recv(int32_t size, uint8_t* data, int32_t* count) {
  *count = 0;
  // A TURN message with nothing to deliver is followed by the next datagram, so that
  // one already queued is not left behind a read of 0 bytes.
  while (m_pendingAt >= m_pending.size()) {
    uint8_t datagram[kMaxDatagram];
    int32_t got = 0;
    if (!m_socketInput) return E_UNEXPECTED;
    HRESULT hr = m_socketInput->Read(sizeof datagram, datagram, &got);
    // With nothing queued this returns the read's own result and a count of 0, which ends the
    // loop.
    if (FAILED(hr) || got <= 0) return hr;
    m_pending.clear();
    m_pendingAt = 0;
    if (LooksLikeTurn(datagram, got)) {
      KVET::CComPtr<IBuffer> delivered;
      hr = Process(datagram, got, &delivered);
      // Process returns S_OK even when the message made it call End, so m_ended has to be tested
      // as well.
      if (FAILED(hr) || m_ended) return hr;
      int32_t total = 0;
      if (delivered && SUCCEEDED(delivered->GetTotalBytes(&total)) && total > 0) {
        m_pending.resize(static_cast<size_t>(total));
        delivered->SetPosition(0);
        delivered->GetBlock(total, m_pending.data());
      }
    } else {
      m_pending.assign(datagram, datagram + got);
    }
  }
  // A reader with less room takes the rest on its next reads.
  const size_t left = m_pending.size() - m_pendingAt;
  // A 1000-byte datagram read with room for 600 gives 600 bytes, then 400 on the next read. Only
  // then is another datagram fetched, so one read never joins two.
  const size_t taken = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
  if (taken > 0) memcpy(data, m_pending.data() + m_pendingAt, taken);
  m_pendingAt += taken;
  *count = static_cast<int32_t>(taken);
  return S_OK;
}

HRESULT TTurnSocket::Process(const uint8_t* bytes, int32_t size, IBuffer** deliver) {
  KVET::CComPtr<IStunMessage> message;
  KVET::CComPtr<IBuffer> buffer;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                        reinterpret_cast<void**>(&message));
  if (SUCCEEDED(hr)) hr = CreateBuffer(size, bytes, &buffer);
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(0);
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> loader(message.Get());
  if (SUCCEEDED(hr)) hr = loader ? loader->Load(buffer, 0) : E_FAIL;
  if (FAILED(hr)) return hr;
  StunMessageType type{};
  uint32_t id = 0;
  message->GetType(&type);
  message->GetRequestId(&id);
  if (type == StunMessageType_DataIndication) {
    // Peer data that arrives before a destination is being set has no reader and ends the socket
    // with Error.
    if (!deliver) {
      End(SocketStatus_Error);
      return S_OK;
    }
    char16_t* host = nullptr;
    uint16_t port = 0;
    if (FAILED(message->GetAddressAttribute(StunAttribute_RemoteAddress, &host, &port))) return S_OK;
    // Data from another address or port is dropped: *deliver stays null and Recv goes on to the
    // next datagram.
    const bool fromPeer = m_destination.Compare(host) == 0 && port == m_destinationPort;
    QuibFreeString(host);
    if (fromPeer) message->GetBufferAttribute(StunAttribute_Data, deliver);
    return S_OK;
  }
  KVET::CComPtr<IUnknown> known;
  // Apart from Data Indications, a message must answer a request still in the mapper. Late or
  // repeated answers are ignored here.
  if (FAILED(m_requests->LookupRequest(id, &known))) return S_OK;
  // Stopped before Dispatch, which may itself send a new request; a second copy of this answer no
  // longer finds the id.
  StopRequest(id);
  if (IsSuccess(type) && FAILED(message->VerifyIntegrity(0, nullptr))) return S_OK;
  if (!Dispatch(message, type)) End(SocketStatus_Error);
  return S_OK;
}

// False for a failure that ends the socket.
bool TTurnSocket::Dispatch(IStunMessage* message, StunMessageType type) {
  int32_t code = 0;
  switch (type) {
    case StunMessageType_AllocateResponse:
      return OnAllocated(message);
    case StunMessageType_SendResponse:
      // The first Send answer starts the Set Active Destination request. Later ones find a higher
      // state and change nothing.
      if (m_state <= kAllocated) {
        m_state = kSettingDestination;
        SendSetActiveDestination();
      }
      return true;
    case StunMessageType_SetActiveDestinationResponse:
      m_state = kActive;
      // For the next 3000 ms Send keeps wrapping data in Send Requests although the state is
      // kActive. The timer is stopped first so that the period counts from this answer.
      m_locked = true;
      m_lockTimer->Stop();
      m_lockTimer->Start(kLockMs, false);
      return true;
    case StunMessageType_SetActiveDestinationErrorResponse:
      // Code 439 means asking again after 2000 ms, with data still going out in Send Requests
      // meanwhile. Another code, or none, ends the socket.
      if (FAILED(message->GetIntegerAttribute(StunAttribute_ErrorCode, &code)) ||
          code != kErrorTryAgain)
        return false;
      m_retryTimer->Stop();
      m_retryTimer->Start(kRetryDestinationMs, false);
      return true;
    default:
      return false;
  }
}

bool TTurnSocket::OnAllocated(IStunMessage* message) {
  char16_t* host = nullptr;
  uint16_t port = 0;
  int32_t lifetime = 0;
  if (FAILED(message->GetAddressAttribute(StunAttribute_MappedAddress, &host, &port)) ||
      FAILED(message->GetIntegerAttribute(StunAttribute_Lifetime, &lifetime)) || lifetime <= 0) {
    // The address may have been read before the lifetime failed, so the string is freed on this
    // path too.
    QuibFreeString(host);
    return false;
  }
  QUIB::TBstr relayed(host);
  QuibFreeString(host);
  if (m_state >= kAllocated) {
    // A refresh must confirm the address already given to the relay socket; a different one counts
    // as a failure. Bandwidth is required only the first time.
    if (relayed.Compare(m_relayedHost.GetString()) != 0 || port != m_relayedPort) return false;
  } else {
    int32_t bandwidth = 0;
    if (!m_relay || FAILED(message->GetIntegerAttribute(StunAttribute_Bandwidth, &bandwidth)))
      return false;
    m_relayedHost = relayed;
    m_relayedPort = port;
    m_relay->SetRelayedAddress(relayed.GetString(), port);
    m_relay->SetBandwidth(bandwidth);
  }
  // An unchanged lifetime leaves the running task alone. A new one waits three quarters of its
  // length, rounded down to whole seconds: 60 gives 45000 ms and 50 gives 37000 ms.
  if (lifetime != m_lifetime) {
    m_lifetime = lifetime;
    m_monitor->RemoveTask(m_task);
    // A lifetime longer than the clock can count refreshes at the longest wait it can.
    const int64_t refreshMs = int64_t{lifetime} * 3 / 4 * 1000;
    m_monitor->AddTask(m_task, refreshMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(refreshMs));
  }
  if (m_state < kAllocated) {
    // Raised before ReportListening, so a call back from the relay socket finds the allocation
    // complete.
    m_state = kAllocated;
    if (m_relay && m_relay->Listening()) m_relay->ReportListening();
  }
  return true;
}

// ---- Sending ----

HRESULT TTurnSocket::Send(int32_t size, const uint8_t* data, int32_t* count) {
  *count = 0;
  if (m_state == kActive && !m_locked) {
    HRESULT hr = SendDatagram(size, data);
    if (SUCCEEDED(hr)) *count = size;
    return hr;
  }
  // Of the states that get this far, only kIdle and kResolving are refused.
  if (m_state != kAllocated && m_state != kSettingDestination && !(m_state == kActive && m_locked))
    return E_UNEXPECTED;
  // The address is allocated but no second Connect has named the peer yet.
  if (m_destination.IsEmpty()) return E_FAIL;
  KVET::CComPtr<IStunMessage> message;
  KVET::CComPtr<IBuffer> payload;
  uint32_t id = 0;
  HRESULT hr = NewRequest(StunMessageType_SendRequest, &message, &id);
  if (SUCCEEDED(hr))
    hr = message->SetAddressAttribute(StunAttribute_DestinationAddress, m_destination.GetString(),
                                      static_cast<uint16_t>(m_destinationPort));
  if (SUCCEEDED(hr)) hr = CreateBuffer(size, data, &payload);
  if (SUCCEEDED(hr)) hr = message->SetBufferAttribute(StunAttribute_Data, payload);
  if (SUCCEEDED(hr)) hr = SendRequest(message, id, true);
  // Success means the request is under way, not that the server has answered; a missing answer
  // shows up later through OnTimeout.
  if (FAILED(hr)) return E_FAIL;
  *count = size;
  return S_OK;
}

HRESULT TTurnSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  return Recv(size, data, read);
}

HRESULT TTurnSocket::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  return Send(size, data, written);
}

// ---- The end ----

void TTurnSocket::StopTimers() {
  if (m_lockTimer) m_lockTimer->Stop();
  if (m_retryTimer) m_retryTimer->Stop();
  m_locked = false;
  if (m_monitor) m_monitor->RemoveAllTasks();
  // Zero also makes the next granted lifetime count as changed, so OnAllocated adds the task
  // again.
  m_lifetime = 0;
}

// The reader and writer hear OnClosed first, then the relay socket the status.
void TTurnSocket::End(SocketStatus status) {
  KVET::CComPtr<ISocket> hold(this);
  if (m_ended) return;
  // This flag and the state are set before the notifications below, so a failure or a Close from
  // inside one of them cannot report a second time.
  m_ended = true;
  m_state = kIdle;
  StopTimers();
  StopAllRequests();
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_relay) m_relay->ReportClosed(status);
}

// Gives the allocation back (LIFETIME 0, sent once) when there is one.
HRESULT TTurnSocket::Close() {
  // Has to come first, while the state and the output stream are still there. It is sent
  // unreliably because StopAllRequests below would cancel a schedule at once.
  if (m_state >= kAllocated) SendAllocate(0, false);
  StopTimers();
  StopAllRequests();
  m_state = kIdle;
  // The owner is cleared before the socket closes, so the closing is not reported back to this
  // object.
  if (m_socketInput) m_socketInput->SetOwner(nullptr, nullptr);
  if (m_socket) m_socket->Close();
  m_socketInput.Release();
  m_socketOutput.Release();
  m_socket.Release();
  return S_OK;
}

}  // namespace ZOLT
