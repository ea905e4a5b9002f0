/*
 * Carries one mapping request from its bound socket to a single result, then keeps the mapping in
 * use with heartbeats. Init binds the socket and makes the retry schedule; Start encodes the
 * datagram once, and each OnRetry sends those same bytes. OnDataAvailable filters and parses
 * replies and ends in Complete, while a time-out ends in Fail. Both stop the exchange before they
 * call the requestor, and the subclasses at the end supply only Encode and Parse. The raw m_mapper
 * is valid until Drop(true) clears it.
 */
#include "core/peer/nat_mapping_request.h"

#include "core/component/dwem_api.h"
#include "core/net/auto_retry.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/net/timer.h"
#include "core/peer/nat_mapper.h"
#include "core/peer/peer_address.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_stream.h"
#include "interfaces/peer_stun.h"
#include "runtime/alloc_string.h"
#include "runtime/random.h"

namespace ZOLT {

namespace {

constexpr int32_t kAttempts = 5;
// The wait doubles after each attempt: 100, 200, 400, then 800 ms, which stays under the largest
// delay.
constexpr int32_t kFirstDelayMs = 100;
constexpr int32_t kLargestDelayMs = 1600;
constexpr int32_t kFactor = 2;
// The other flags stay off the wire; the alternate-server flag, for one, only steers the mapper's
// choice of destination.
constexpr uint32_t kSentFlagsMask = NatMappingFlags_ChangePort | NatMappingFlags_ChangeAddress;

void PutU32(uint8_t* out, uint32_t value) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
uint32_t U32At(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

// The inverted address and port of the two non-STUN replies.
void TakeInverted(const uint8_t* in, SNatReply* reply) {
  reply->publicHost = PeerFormatDotted(~U32At(in));
  // The complement is computed as an int and cut to 16 bits: the bytes EB B9 give 0x1446, port
  // 5190.
  reply->publicPort = static_cast<uint16_t>(~((in[4] << 8) | in[5]));
}

uint32_t RandomId() {
  uint8_t bytes[4];
  QuibGenerateRandom(bytes, sizeof bytes);
  return U32At(bytes);
}

}  // namespace

HRESULT TNatMappingRequest::Init(TNatMapper* mapper, INatMappingRequestor* requestor,
                                 uint16_t localPort, const char16_t* remoteHost,
                                 uint16_t remotePort, NatMappingFlags flags, IUnknown* context,
                                 const char16_t* localInterface) {
  m_mapper = mapper;
  m_requestor = requestor;
  m_localPort = localPort;
  if (!m_remoteHost.TryAssign(remoteHost)) return E_OUTOFMEMORY;
  m_remotePort = remotePort;
  m_flags = flags;
  m_context = context;
  if (!m_localAddress.TryAssign(localInterface)) return E_OUTOFMEMORY;
  char16_t* host = nullptr;
  int32_t port = 0;
  // The order matters: the owner is set before Create binds the port, and the local address can be
  // asked for only after that. Any failure takes the common exit, where StopExchange undoes
  // whatever was already made.
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                      reinterpret_cast<void**>(&m_socket))) ||
      FAILED(m_socket->SetOwner(this)) ||
      FAILED(m_socket->Create(localPort, m_localAddress.GetString(), false)) ||
      FAILED(ZoltCreateAutoRetry(this, kAttempts, kFirstDelayMs, kLargestDelayMs, kFactor,
                                 &m_retry)) ||
      FAILED(m_socket->GetLocalAddress(&host, &port))) {
    QuibFreeString(host);
    StopExchange();
    return E_FAIL;
  }
  // The address the socket reports replaces the interface text. OnRetry compares the destination
  // with it, and the heartbeats bind to it.
  const bool kept = m_localAddress.TryAssign(host);
  QuibFreeString(host);
  if (!kept) {
    StopExchange();
    return E_OUTOFMEMORY;
  }
  // For a requested port 0 this is the port the system chose, the one the mapper finds the request
  // by.
  m_localPort = static_cast<uint16_t>(port);
  return S_OK;
}

HRESULT TNatMappingRequest::Start(const char16_t* host, uint16_t port) {
  // StopExchange releases the retry and the socket, so a request that has completed, failed or
  // been dropped cannot be started again.
  if (!m_mapper || !m_retry || !m_socket) return E_UNEXPECTED;
  m_waiting = false;
  if (!m_destination.TryAssign(host)) return E_OUTOFMEMORY;
  m_destinationPort = port;
  // A changed-address reply comes from the server's other address.
  if (m_flags & NatMappingFlags_ChangeAddress) {
    // The answer is expected from the other one of the pair: sent to the server it comes from the
    // alternate, and the reverse. With no alternate known yet the text is empty, and
    // FromExpectedSender then accepts any host.
    m_expectedSender = m_destination.Compare(m_mapper->Alternate().GetString()) == 0
                           ? m_mapper->Server()
                           : m_mapper->Alternate();
  } else {
    m_expectedSender = m_destination;
  }
  // One id covers all attempts, so a late answer to the first datagram still counts after the
  // third was sent.
  m_id = RandomId();
  m_requestSize = Encode(m_id, m_flags & kSentFlagsMask, m_request);
  if (m_requestSize <= 0) return E_FAIL;
  return m_retry->Start(nullptr);
}

// ---- The exchange ----

HRESULT TNatMappingRequest::OnRetry(IAutoRetry* retry, IUnknown* /*context*/) {
  if (!m_socket) return E_UNEXPECTED;
  // The server is this very host, so the local address is the answer and nothing is sent. Complete
  // releases the retry that is calling and may lead to the release of this object, hence the two
  // holds.
  if (m_destination.Compare(m_localAddress.GetString()) == 0) {
    KVET::CComPtr<IDatagramSocketOwner> hold(this);
    KVET::CComPtr<IAutoRetry> holdRetry(retry);
    QUIB::TBstr self(m_localAddress);
    Complete(self.GetString(), m_localPort);
    return S_FALSE;
  }
  int32_t sent = 0;
  return FAILED(m_socket->SendTo(m_requestSize, m_request, m_destination.GetString(),
                                 m_destinationPort, &sent))
             ? E_FAIL
             : S_OK;
}

HRESULT TNatMappingRequest::OnTimeout(IAutoRetry* retry, IUnknown* /*context*/) {
  // Fail releases m_retry while that object is still in its callback, so it is held until the
  // return.
  KVET::CComPtr<IAutoRetry> holdRetry(retry);
  Fail();
  return S_OK;
}

HRESULT TNatMappingRequest::OnDataAvailable(IDatagramSocket* socket) {
  // An event may still arrive after the exchange has ended.
  if (!m_socket) return S_OK;
  KVET::CComPtr<IDatagramSocket> holdSocket(socket);
  uint8_t data[kMaxDatagram];
  char16_t* sender = nullptr;
  int32_t senderPort = 0, size = 0;
  HRESULT hr = m_socket->RecvFrom(sizeof data, data, &sender, &senderPort, &size);
  // Only the sender's host is checked, not its port.
  const bool expected = SUCCEEDED(hr) && FromExpectedSender(sender);
  QuibFreeString(sender);
  SNatReply reply;
  // A datagram that fails any test is dropped without ending the exchange; the retry schedule goes
  // on and still sets the time limit.
  if (!expected || size <= 0 || !Parse(data, size, &reply) || reply.id != m_id) return S_OK;
  KVET::CComPtr<IDatagramSocketOwner> hold(this);
  // Only a plain request updates the alternate, since one sent to the alternate server can get a
  // reply that names the first server as the changed address. It is set before Complete so that a
  // request made inside the callback already finds it.
  if (!reply.changedHost.IsEmpty() && m_flags == 0 && m_mapper)
    m_mapper->SetAlternate(reply.changedHost.GetString(), reply.changedPort);
  Complete(reply.publicHost.GetString(), reply.publicPort);
  return S_OK;
}

HRESULT TNatMappingRequest::OnReadyForData(IDatagramSocket* /*socket*/) { return S_OK; }

bool TNatMappingRequest::FromExpectedSender(const char16_t* sender) const {
  // A null sender passes only while no particular host is expected.
  if (m_expectedSender.IsEmpty() || (sender && m_expectedSender.Compare(sender) == 0)) return true;
  // A changed-address reply of a server given by name comes from another of its addresses.
  return (m_flags & NatMappingFlags_ChangeAddress) && m_mapper && m_mapper->IsServerAddress(sender);
}

void TNatMappingRequest::StopExchange() {
  // May be called repeatedly, as each part is released once and then skipped. The owner is cleared
  // before the release so that neither object calls back into this one afterwards. The heartbeat
  // timer is left alone.
  if (m_retry) {
    m_retry->Stop();
    m_retry->SetOwner(nullptr);
    m_retry.Release();
  }
  if (m_socket) {
    m_socket->SetOwner(static_cast<IDatagramSocketOwner*>(nullptr));
    m_socket->Close();
    m_socket.Release();
  }
}

void TNatMappingRequest::Complete(const char16_t* host, uint16_t port) {
  // Closing the socket first frees the local port, so the requestor can bind its own socket to it
  // from within OnMappingComplete.
  StopExchange();
  // Heartbeats need a peer, and if the timer cannot be made the mapping is still reported, only
  // without them.
  if (!m_remoteHost.IsEmpty() && SUCCEEDED(ZoltCreateTimer(this, &m_heartbeat))) {
    m_heartbeat->Start(kHeartbeatMs, true);
    SendHeartbeat();
  }
  KVET::CComPtr<INatMappingRequestor> requestor;
  // The reference moves out of m_requestor before the call, so whatever the callback does, this
  // request has nobody left to report a second result to.
  requestor.Attach(m_requestor.Detach());
  if (requestor) requestor->OnMappingComplete(m_localPort, m_context, host, port);
}

void TNatMappingRequest::Fail() {
  // Remove may drop the list's reference, the last one to this object, and the requestor may
  // release the mapper; both are held to the end.
  KVET::CComPtr<IDatagramSocketOwner> hold(this);
  KVET::CComPtr<IDatagramNatMapper> mapper(m_mapper);
  StopExchange();
  m_waiting = false;
  if (m_mapper) m_mapper->Remove(this);
  KVET::CComPtr<INatMappingRequestor> requestor;
  requestor.Attach(m_requestor.Detach());
  if (requestor) requestor->OnMappingError(m_localPort, m_context);
}

void TNatMappingRequest::Drop(bool forget) {
  // Unlike Fail, this tells the requestor nothing and ends the heartbeats too. FinalRelease runs
  // it again, which is harmless because every part is checked before use.
  StopExchange();
  if (m_heartbeat) {
    m_heartbeat->Stop();
    m_heartbeat->SetOwner(nullptr);
    m_heartbeat.Release();
  }
  m_requestor.Release();
  if (forget) m_mapper = nullptr;
}

// ---- Heartbeats ----

void TNatMappingRequest::UpdateRemote(const char16_t* host, uint16_t port) {
  if (!host || port == 0) return;
  // Compared before the members are overwritten. A null host or port 0 leaves the old peer in
  // place, and a repeated peer sends no extra beat. A peer set before the mapping completes also
  // makes Complete start the timer.
  const bool changed = m_remoteHost.Compare(host) != 0 || m_remotePort != port;
  if (!m_remoteHost.TryAssign(host)) return;
  m_remotePort = port;
  if (changed) SendHeartbeat();
}

HRESULT TNatMappingRequest::OnTimer(ITimer* /*timer*/) {
  SendHeartbeat();
  return S_OK;
}

// From the mapped port (shared with the socket that holds it by now) to the peer;
// failures are ignored.
void TNatMappingRequest::SendHeartbeat() {
  static const uint8_t kBeat[] = {0x0D, 0x0A};
  // Each beat uses a short-lived socket of its own, because the request's socket was closed in
  // Complete. Create gets true here, where Init passes false, to share the port.
  KVET::CComPtr<IDatagramSocket> socket;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                      reinterpret_cast<void**>(&socket))) ||
      FAILED(socket->Create(m_localPort, m_localAddress.GetString(), true)) ||
      FAILED(socket->SetRemoteAddress(m_remoteHost.GetString(),
                                      m_remotePort ? m_remotePort : kDefaultPeerPort))) {
    // The socket is null when its creation was the step that failed.
    if (socket) socket->Close();
    return;
  }
  // A remote port of 0 was replaced by 5190 above; the stream then writes to that peer without
  // naming it again.
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket.Get());
  int32_t written = 0;
  if (output) output->Write(sizeof kBeat, kBeat, &written);
  socket->Close();
}

// ---- Wire forms ----

int32_t TStunRequest::Encode(uint32_t id, uint32_t flags, uint8_t* out) {
  // A result of 0 means failure, which Start turns into E_FAIL before anything is sent. The
  // change-request attribute is written even when no flag is set.
  KVET::CComPtr<IStunMessage> message;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                      reinterpret_cast<void**>(&message))) ||
      FAILED(CreateBuffer(&buffer)) ||
      FAILED(message->SetType(StunMessageType_BindingRequest)) ||
      FAILED(message->SetRequestId(id)) ||
      FAILED(message->SetIntegerAttribute(StunAttribute_ChangeRequest,
                                          static_cast<int32_t>(flags))))
    return 0;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> dumper(message.Get());
  int32_t total = 0;
  // The size is checked against kMaxDatagram, the size of the caller's buffer, before the copy,
  // and the position goes back to 0 because dumping leaves it behind the message.
  if (!dumper || FAILED(dumper->Dump(buffer, 0)) || FAILED(buffer->GetTotalBytes(&total)) ||
      total > kMaxDatagram || FAILED(buffer->SetPosition(0)) || FAILED(buffer->GetBlock(total, out)))
    return 0;
  return total;
}

bool TStunRequest::Parse(const uint8_t* data, int32_t size, SNatReply* reply) {
  KVET::CComPtr<IStunMessage> message;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                      reinterpret_cast<void**>(&message))) ||
      FAILED(CreateBuffer(size, data, &buffer)) || FAILED(buffer->SetPosition(0)))
    return false;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> loader(message.Get());
  StunMessageType type{};
  char16_t* host = nullptr;
  char16_t* changed = nullptr;
  // Any failing step rejects the datagram, as does a type other than a binding response, and the
  // caller goes on waiting.
  bool ok = loader && SUCCEEDED(loader->Load(buffer, 0)) && SUCCEEDED(message->GetType(&type)) &&
            type == StunMessageType_BindingResponse &&
            SUCCEEDED(message->GetRequestId(&reply->id)) &&
            SUCCEEDED(message->GetAddressAttribute(StunAttribute_MappedAddress, &host,
                                                   &reply->publicPort)) &&
            SUCCEEDED(message->GetAddressAttribute(StunAttribute_ChangedAddress, &changed,
                                                   &reply->changedPort));
  // The texts are copied into the reply before the originals are freed, on the failure path as
  // well.
  ok = reply->publicHost.TryAssign(host) && reply->changedHost.TryAssign(changed) && ok;
  QuibFreeString(host);
  QuibFreeString(changed);
  return ok;
}

int32_t TSnatmapRequest::Encode(uint32_t id, uint32_t /*flags*/, uint8_t* out) {
  // Four 32-bit words: the type 1, the id and two zeros. This form has no place for the flags, so
  // they are not sent.
  PutU32(out, 1);
  PutU32(out + 4, id);
  PutU32(out + 8, 0);
  PutU32(out + 12, 0);
  return 16;
}

bool TSnatmapRequest::Parse(const uint8_t* data, int32_t size, SNatReply* reply) {
  // The least size is 14: four bytes each for type, id and inverted address, and two for the port.
  // Longer replies pass, their extra bytes unread.
  if (size < 14 || U32At(data) != 2) return false;
  reply->id = U32At(data + 4);
  TakeInverted(data + 8, reply);
  return true;
}

namespace {
constexpr uint16_t kNatmapFamily = 0x0516;
constexpr uint16_t kNatmapRequest = 2;
constexpr uint16_t kNatmapReply = 3;
}  // namespace

int32_t TKuvNatmapRequest::Encode(uint32_t id, uint32_t flags, uint8_t* out) {
  // A 10-byte header (family, type, zero flags, 32-bit id) followed by the 4-byte request flags
  // makes 14. The first six bytes are 05 16 00 02 00 00.
  out[0] = kNatmapFamily >> 8;
  out[1] = kNatmapFamily & 0xFF;
  out[2] = 0;
  out[3] = kNatmapRequest;
  out[4] = out[5] = 0;
  PutU32(out + 6, id);
  PutU32(out + 10, flags);
  return 14;
}

bool TKuvNatmapRequest::Parse(const uint8_t* data, int32_t size, SNatReply* reply) {
  KVET::CComPtr<IBuffer> buffer;
  TKemoHeader header;
  uint8_t tail[6];
  // Loading the header moves the buffer on to the body, whose first six bytes are the inverted
  // address and port. A shorter body makes GetBlock fail, and the datagram is ignored.
  if (FAILED(CreateBuffer(size, data, &buffer)) || FAILED(buffer->SetPosition(0)) ||
      FAILED(header.Load(buffer)) || header.group != kNatmapFamily ||
      header.type != kNatmapReply || FAILED(buffer->GetBlock(sizeof tail, tail)))
    return false;
  reply->id = header.requestId;
  TakeInverted(tail, reply);
  return true;
}

}  // namespace ZOLT
