// TRendezvousSession, what the session keeps: configuration, state and queries, the
// stream and socket table, attach and detach, close and reset.
#include "core/peer/rendezvous_session.h"

#include <algorithm>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "interfaces/session_session.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRendezvousSession)

namespace {

// A null copy is an error only when there was text to copy, so S_OK can come with a null string
// for an empty text.
HRESULT CopyOut(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = text.Copy();
  return *out || text.IsEmpty() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// The getter's result is dropped, so a getter that fails without writing reads as empty text.
// Attach and Close take an empty proposee name to mean that there is none.
QUIB::TBstr TRendezvousSession::ReadText(IProposal* proposal,
                                         HRESULT (IProposal::*get)(char16_t**)) {
  QUIB::TBstr text;
  (proposal->*get)(text.GetBstrPtr());
  return text;
}

// The first stamp stays; later calls change nothing. Since 0 means unset, a clock reading of 0 is
// stored as 1.
void TRendezvousSession::Stamp(uint32_t& field) {
  if (field == 0) field = std::max<uint32_t>(QuibGetMilliseconds(), 1);
}

void TRendezvousSession::FinalRelease() {
  // Close comes before the queue is dropped, because removing streams can retire sockets and
  // create the queue.
  if (m_state != RendezvousState_Closed || m_proposal) Close();
  // A message may still be waiting; without an owner it cannot call into the destroyed session.
  // The retired sockets are therefore released directly below.
  if (m_queue) m_queue->SetOwner(nullptr);
  m_queue.Release();
  m_retired.clear();
}

// --- Configuration -------------------------------------------------------------------

HRESULT TRendezvousSession::Init(IProposal* proposal, const char16_t* peer) {
  if (!Configurable()) return E_UNEXPECTED;
  // With a proposal already held, Init only renames the peer; a second proposal is refused.
  if (m_proposal) {
    if (proposal) return E_UNEXPECTED;
    if (!m_peer.TryAssign(peer)) return E_OUTOFMEMORY;
    return S_OK;
  }
  if (!proposal) return E_POINTER;
  TakeProposal(proposal);
  proposal->GetServiceUuid(&m_service);
  proposal->GetRendezvousCookie(&m_cookie);
  if (!m_peer.TryAssign(peer)) return E_OUTOFMEMORY;
  bool secure = false;
  proposal->GetSecureFlag(&secure);
  // Needs both the proposal's flag and a configured security, so SetSecurity has to come before
  // Init for this to become true here.
  m_secure = secure && m_security != RendezvousSecurity_None;
  KVET::CComPtr<IUser> proposer;
  proposal->GetProposer(&proposer);
  // A proposal without a proposer is this side's own, and the given peer name stands. Otherwise it
  // was received: its arrival is stamped and the proposer's screen name replaces the peer
  // argument.
  if (!proposer) {
    m_originator = true;
    return S_OK;
  }
  Stamp(m_stats.proposalReceived);
  return proposer->GetScreenName(m_peer.GetBstrPtr());
}

// Allowed in every state, unlike the settings below. With a null owner, state changes are still
// made but not announced.
HRESULT TRendezvousSession::SetOwner(IRendezvousSessionOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TRendezvousSession::SetConfiguration(RendezvousMode mode, const char16_t* publicAddress,
                                             const char16_t* localAddress, int32_t port,
                                             const char16_t* relayHost, int32_t relayPort,
                                             const char16_t* ownScreenName,
                                             IProxyDescriptor* proxy) {
  if (!Configurable()) return E_UNEXPECTED;
  m_mode = mode;
  // Values are stored as they are reached, so running out of memory here leaves the mode changed
  // and the later settings as they were.
  if (!m_publicAddress.TryAssign(publicAddress)) return E_OUTOFMEMORY;
  if (!m_localAddress.TryAssign(localAddress)) return E_OUTOFMEMORY;
  m_basePort = port;
  if (!m_relayHost.TryAssign(relayHost)) return E_OUTOFMEMORY;
  m_relayPort = relayPort;
  if (!m_ownName.TryAssign(ownScreenName)) return E_OUTOFMEMORY;
  // An HTTP tunnel cannot carry a peer connection: such a proxy is not kept.
  KVET::CComPtr<IUnknown> tunnel;
  if (proxy) proxy->QueryInterface(IID_IHttpTunnel, reinterpret_cast<void**>(&tunnel));
  // Dropping a tunnel is not reported: the call still returns S_OK, and later sockets get a null
  // proxy.
  m_proxy = tunnel ? nullptr : proxy;
  return S_OK;
}

HRESULT TRendezvousSession::SetConnectTimeout(int32_t milliseconds) {
  if (!Configurable()) return E_UNEXPECTED;
  m_connectTimeout = milliseconds;
  return S_OK;
}

HRESULT TRendezvousSession::SetSecurity(RendezvousSecurity security,
                                        IX509Certificate* acceptingSide,
                                        IX509Certificate* connectingSide) {
  if (!Configurable()) return E_UNEXPECTED;
  // Checked before anything is stored, so a refused call leaves the earlier security settings in
  // place.
  if (security > RendezvousSecurity_None && (!acceptingSide || !connectingSide))
    return E_INVALIDARG;
  m_security = security;
  m_acceptingCertificate = acceptingSide;
  m_connectingCertificate = connectingSide;
  return S_OK;
}

HRESULT TRendezvousSession::SetSupportedVersions(int32_t highest, int32_t lowest) {
  if (!Configurable()) return E_UNEXPECTED;
  // Equal bounds are accepted and allow exactly one version.
  if (highest < lowest) return E_INVALIDARG;
  m_highest = highest;
  m_lowest = lowest;
  return S_OK;
}

// --- Queries -------------------------------------------------------------------------

HRESULT TRendezvousSession::GetState(RendezvousState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TRendezvousSession::GetScreenName(char16_t** out) { return CopyOut(m_peer, out); }

// Has three answers: S_OK for the listening side, S_FALSE for the connecting side and E_UNEXPECTED
// while not connected. S_FALSE passes SUCCEEDED, so compare with S_OK.
HRESULT TRendezvousSession::IsListener() {
  if (m_state != RendezvousState_Connected) return E_UNEXPECTED;
  return m_listener ? S_OK : S_FALSE;
}

HRESULT TRendezvousSession::GetNegotiatedVersion(int32_t* out) {
  if (!out) return E_POINTER;
  if (m_state != RendezvousState_Connected) return E_UNEXPECTED;
  *out = m_version;
  return S_OK;
}

HRESULT TRendezvousSession::GetRendezvousMode(RendezvousMode* out) {
  if (!out) return E_POINTER;
  if (m_state != RendezvousState_Connected) return E_UNEXPECTED;
  *out = m_mode;
  return S_OK;
}

HRESULT TRendezvousSession::GetPrimaryStreams(IInputStream** input, IOutputStream** output) {
  return GetStream(0, input, output);
}

HRESULT TRendezvousSession::GetStream(int32_t id, IInputStream** input, IOutputStream** output) {
  // Cleared ahead of the checks, so the caller finds null and not an old pointer when the state or
  // the id is refused.
  if (input) *input = nullptr;
  if (output) *output = nullptr;
  if (m_state != RendezvousState_Connected) return E_UNEXPECTED;
  IRendezvousSocket* socket = SocketAt(id);
  if (!socket) return E_INVALIDARG;
  // Stream 0 is served by the TLS layer when there is one; handing out its socket would let data
  // go around the encryption. Other ids get their socket directly.
  IUnknown* source = (id == 0 && m_tls) ? static_cast<IUnknown*>(m_tls.Get()) : socket;
  HRESULT hr = S_OK;
  if (input) hr = source->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(input));
  if (SUCCEEDED(hr) && output)
    hr = source->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(output));
  return hr;
}

// This and the three methods below do not test the session state: they work as soon as the slot
// holds a socket and give E_INVALIDARG when it does not.
HRESULT TRendezvousSession::GetStreamLocalAddress(int32_t id, char16_t** address, int32_t* port) {
  IRendezvousSocket* socket = SocketAt(id);
  return socket ? socket->GetLocalAddress(address, port) : E_INVALIDARG;
}

HRESULT TRendezvousSession::SetStreamNoDelay(int32_t id, bool on) {
  IRendezvousSocket* socket = SocketAt(id);
  return socket ? socket->SetNoDelay(on) : E_INVALIDARG;
}

HRESULT TRendezvousSession::DumpCookie(int32_t id, IBuffer* buffer) {
  IRendezvousSocket* socket = SocketAt(id);
  return socket ? socket->DumpCookie(buffer) : E_INVALIDARG;
}

HRESULT TRendezvousSession::VerifyCookie(int32_t id, const tagKemoCookie& cookie) {
  IRendezvousSocket* socket = SocketAt(id);
  return socket ? socket->VerifyCookie(cookie) : E_INVALIDARG;
}

HRESULT TRendezvousSession::DumpStats(IBuffer* buffer, bool* succeeded) {
  // Reset fills in the record from the live session on its way to Closed, so before that the
  // figures would be incomplete.
  if (m_state != RendezvousState_Closed) return E_UNEXPECTED;
  if (!buffer) return E_POINTER;
  // Both results must be 0. An attempt rejected for reason 0 has open result 21 and an unset close
  // result of -1, and so did not succeed.
  if (succeeded) *succeeded = m_stats.openResult == 0 && m_stats.closeResult == 0;
  return m_stats.Dump(buffer);
}

// --- Streams -------------------------------------------------------------------------

HRESULT TRendezvousSession::NewSocket(RendezvousStreamType type, IRendezvousSocket** out) {
  *out = nullptr;
  // Anything but a byte stream uses a datagram socket, which cannot go through the relay.
  if (type != RendezvousStreamType_Bytes) {
    if (m_relayed) return E_INVALIDARG;
    return DwemCreateSimpleInstance(CLSID_DatagramRendezvousSocket, IID_IRendezvousSocket,
                                    reinterpret_cast<void**>(out));
  }
  if (!m_relayed) {
    return DwemCreateSimpleInstance(CLSID_RendezvousSocket, IID_IRendezvousSocket,
                                    reinterpret_cast<void**>(out));
  }
  KVET::CComPtr<IProxiedRendezvousSocket> relayed;
  // The relay needs the host, port and own name from SetConfiguration and the service read by
  // Init, so both have to run first. Any failure here leaves the output null.
  if (m_relayHost.IsEmpty() ||
      FAILED(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IProxiedRendezvousSocket,
                                      reinterpret_cast<void**>(&relayed))) ||
      !relayed ||
      FAILED(relayed->Init(m_relayHost.GetString(), m_relayPort, m_ownName.GetString(), m_service,
                           RendezvousRelayMode_Server)))
    return E_FAIL;
  *out = relayed.Detach();
  return S_OK;
}

int32_t TRendezvousSession::AddSocket(IRendezvousSocket* socket) {
  socket->SetOwner(this);
  // A stream's id is its index, so removal leaves a hole instead of moving the others, and the
  // first hole is used again. With 0, 1 and 2 in use and 1 removed, the next socket gets id 1.
  for (size_t i = 0; i < m_streams.size(); ++i) {
    if (!m_streams[i]) {
      m_streams[i] = socket;
      return static_cast<int32_t>(i);
    }
  }
  m_streams.emplace_back(socket);
  return static_cast<int32_t>(m_streams.size() - 1);
}

// Gives -1 for a socket that has left the table, such as a retired one, and for null, as empty
// slots are skipped.
int32_t TRendezvousSession::IndexOf(IRendezvousSocket* socket) const {
  for (size_t i = 0; i < m_streams.size(); ++i) {
    if (m_streams[i] && m_streams[i].Get() == socket) return static_cast<int32_t>(i);
  }
  return -1;
}

// The pointer is borrowed: no reference is added, and removing the stream can end its life. Null
// covers a negative id, one past the end and an empty slot.
IRendezvousSocket* TRendezvousSession::SocketAt(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= m_streams.size()) return nullptr;
  return m_streams[static_cast<size_t>(id)];
}

// A removed socket is closed at once; it is released on a later dispatch, since the
// removal may run inside one of its own events.
void TRendezvousSession::RemoveAt(int32_t id) {
  // The id must lie inside the table, as it is not checked here; an empty slot is accepted.
  KVET::CComPtr<IRendezvousSocket>& slot = m_streams[static_cast<size_t>(id)];
  if (!slot) return;
  // The owner is cleared before Close, so that closing does not report back into the session
  // during the removal.
  slot->SetOwner(nullptr);
  slot->Close();
  // The retired list takes its reference before the slot gives up its own, so the socket outlives
  // the event it may be in.
  m_retired.push_back(slot);
  slot.Release();
  if (!m_queue &&
      FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                      reinterpret_cast<void**>(&m_queue)))) {
    // Without a queue the socket stays in the retired list until a later removal gets a queue
    // running or FinalRelease clears the list.
    m_queue.Release();
    return;
  }
  m_queue->SetOwner(this);
  // The message carries nothing; its arrival in OnMessage is the signal to release.
  m_queue->Post(nullptr);
}

HRESULT TRendezvousSession::OnMessage(IMessageQueue*, IUnknown*) {
  // One message releases everything retired so far, so further messages from the same round find
  // an empty list.
  m_retired.clear();
  return S_OK;
}

void TRendezvousSession::RemoveAllStreams() {
  for (int32_t id = static_cast<int32_t>(m_streams.size()) - 1; id >= 0; --id) RemoveAt(id);
  // RemoveAt only empties slots. Clearing the table makes ids start at 0 again, so the next socket
  // becomes the main stream.
  m_streams.clear();
}

HRESULT TRendezvousSession::AddStream(RendezvousStreamType type, int32_t* id) {
  if (!id) return E_POINTER;
  *id = -1;
  // On a connected session only the listening side may open further byte streams this way. Other
  // stream types are open to both sides.
  if (type == RendezvousStreamType_Bytes && m_state == RendezvousState_Connected && !m_listener)
    return E_UNEXPECTED;
  // A base port of 0 is passed on as 0. Otherwise the table size is added: base 5000 with two
  // entries gives 5002.
  const int32_t port = m_basePort == 0 ? 0 : m_basePort + static_cast<int32_t>(m_streams.size());
  KVET::CComPtr<IRendezvousSocket> socket;
  HRESULT hr = NewSocket(type, &socket);
  if (FAILED(hr)) return hr;
  // Only a relayed socket gets the proxy here, while AcceptStream passes it to direct ones too.
  if (m_relayed) socket->SetProxy(m_proxy);
  hr = socket->Listen(port, m_cookie, m_localAddress.GetString(),
                      m_reverseAttempt == EReverseAttempt::Mapped && !m_relayed);
  // The socket is not in the table yet, so a failed Listen leaves the table unchanged and the
  // local pointer releases it.
  if (FAILED(hr)) return hr;
  *id = AddSocket(socket);
  // Announced after the socket has its slot, so the owner can already use the id in its handler.
  // For id 0 this also moves the session's own state.
  ChangeStreamState(*id, RendezvousState_Proposed, nullptr);
  return S_OK;
}

HRESULT TRendezvousSession::AcceptStream(RendezvousStreamType type, int32_t port, int32_t* id) {
  if (!id) return E_POINTER;
  *id = -1;
  KVET::CComPtr<IRendezvousSocket> socket;
  HRESULT hr = NewSocket(type, &socket);
  if (FAILED(hr)) return hr;
  socket->SetProxy(m_proxy);
  hr = socket->Connect(m_remoteAddress.GetString(), port, m_cookie, m_localAddress.GetString(),
                       m_connectTimeout);
  if (FAILED(hr)) return hr;
  *id = AddSocket(socket);
  // Other stream types get their id without an announcement.
  if (type == RendezvousStreamType_Bytes)
    ChangeStreamState(*id, RendezvousState_Connecting, nullptr);
  return S_OK;
}

HRESULT TRendezvousSession::CompleteStream(int32_t id, int32_t port) {
  IRendezvousSocket* socket = SocketAt(id);
  if (!socket) return E_INVALIDARG;
  // Connects the socket already in the slot, so the id stays the same. It uses the session's
  // remote address and cookie, but no local address and a timeout of 0.
  return socket->Connect(m_remoteAddress.GetString(), port, m_cookie, nullptr, 0);
}

HRESULT TRendezvousSession::RemoveStream(int32_t id) {
  // Stream 0 carries the state of the session and cannot be removed alone; Close ends it. An id
  // that has no socket gives S_FALSE, so removing twice is no error.
  if (id <= 0) return E_INVALIDARG;
  if (!SocketAt(id)) return S_FALSE;
  RemoveAt(id);
  return S_OK;
}

// --- Data proposals, attach and detach ----------------------------------------------

HRESULT TRendezvousSession::SendDataProposal(IBuffer* serviceData, int32_t timeoutSeconds) {
  KVET::CComPtr<IProposal> counter;
  if (!m_proposal || FAILED(m_proposal->CreateCounter(&counter)) || !counter ||
      FAILED(counter->SetServiceData(serviceData)) ||
      FAILED(counter->Send(m_peer.GetString(), timeoutSeconds))) {
    // The counter was not sent, so it is cut off from any owner and dropped. The current proposal
    // stays in force.
    if (counter) counter->SetOwner(nullptr);
    return E_FAIL;
  }
  // Only a counter that was sent takes the place of the current proposal.
  TakeProposal(counter);
  return S_OK;
}

HRESULT TRendezvousSession::Attach(IProposal* proposal, IRendezvousSocket* socket, bool listener) {
  if (!Configurable()) return E_UNEXPECTED;
  if (!proposal || !socket) return E_POINTER;
  QUIB::TBstr proposee = ReadText(proposal, &IProposal::GetProposeeName);
  int32_t sequence = 0;
  proposal->GetSequenceNumber(&sequence);
  HRESULT hr = Init(proposal, proposee.GetString());
  if (FAILED(hr)) return hr;
  // The change to Connected below names stream 0, so this relies on the table being empty and the
  // socket landing in the first slot.
  AddSocket(socket);
  m_listener = listener;
  // Replaces the value from Init, which only looks at the proposer. Sequence 1 with a proposee
  // gives true, sequence 1 without one gives false, and sequence 2 without one gives true.
  m_originator = (sequence % 2 == 0) == proposee.IsEmpty();
  m_connected = true;
  m_accepted = true;
  // Streams added later by AcceptStream connect to this address, so it is taken from the live
  // socket.
  socket->GetRemoteAddress(m_remoteAddress.GetBstrPtr(), nullptr);
  // Comes last, since the owner may query the session from its handler and should find every field
  // set.
  ChangeStreamState(0, RendezvousState_Connected, nullptr);
  return S_OK;
}

HRESULT TRendezvousSession::Detach(IProposal** proposal, IRendezvousSocket** socket,
                                   bool* listener) {
  // Relies on the order of the state values, as Close and ResetAndNotify do; a new state has to be
  // placed with these comparisons in mind.
  if (m_state >= RendezvousState_Connected) return E_UNEXPECTED;
  if (proposal) {
    *proposal = m_proposal;
    if (*proposal) (*proposal)->AddRef();
  }
  if (socket) {
    *socket = SocketAt(0);
    if (*socket) {
      (*socket)->AddRef();
      // The caller takes the connection as it is: take it off the table unclosed.
      (*socket)->SetOwner(nullptr);
      // With the slot empty, the Reset below does not close the connection. If the caller passes
      // no socket pointer, the slot stays filled and Reset closes it.
      m_streams[0].Release();
    }
  }
  // Read before Reset, which clears the flag.
  if (listener) *listener = m_listener;
  // Plain Reset, so the owner is not told that the session has ended.
  Reset();
  return S_OK;
}

// --- Ends ----------------------------------------------------------------------------

HRESULT TRendezvousSession::Close() {
  if (m_state == RendezvousState_Closed && !m_proposal) return S_FALSE;
  // The owner may drop its last reference while being notified; this one keeps the session alive
  // until the method returns.
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  // Cancels only before the connection stands and only a proposal with a proposee name, which
  // means one this side addressed to the peer.
  if (m_state < RendezvousState_Connected && m_proposal &&
      !ReadText(m_proposal, &IProposal::GetProposeeName).IsEmpty())
    m_proposal->Cancel(CancelReason_Cancelled);
  ResetAndNotify(nullptr);
  return S_OK;
}

void TRendezvousSession::GenerateStats() {
  m_stats.originator = m_originator ? 1 : 0;
  m_stats.mode = m_mode;
  int32_t sequence = 0;
  if (m_proposal) m_proposal->GetSequenceNumber(&sequence);
  m_stats.sequence = sequence;
  // Relayed sessions give 3 when listening and 4 when connecting. Without a connection the field
  // is left as it was.
  if (m_connected) m_stats.connectionKind = (m_listener ? 1 : 2) + (m_relayed ? 2 : 0);
  m_stats.version = m_version;
  m_stats.secure = m_secure ? 1 : 0;
  // Counts slots, so an emptied one is included.
  m_stats.streams = static_cast<int32_t>(m_streams.size());
  KVET::CComPtr<IUser> proposer;
  if (m_proposal) m_proposal->GetProposer(&proposer);
  uint32_t flags = 0;
  if (proposer && SUCCEEDED(proposer->GetFlags(&flags))) m_stats.proposerFlags = flags;
}

void TRendezvousSession::DropTls() {
  if (!m_tls) return;
  // As with sockets, the owner goes first so that Close raises no event in the session.
  m_tls->SetOwner(nullptr);
  m_tls->Close();
  m_tls.Release();
}

void TRendezvousSession::Reset() {
  // Has to come first, because the steps below clear the flags, the proposal and the table it
  // reads.
  GenerateStats();
  // TLS is closed while the socket of stream 0 is still open and in the table.
  DropTls();
  RemoveAllStreams();
  // Others may still hold the proposal; without an owner it can no longer report to this session.
  if (m_proposal) m_proposal->SetOwner(nullptr);
  m_proposal.Release();
  m_version = 1;
  m_secure = m_accepted = m_connected = m_relayed = false;
  m_originator = m_counterReason10 = m_listener = false;
  m_remoteAddress.Empty();
  m_peer.Empty();
  // Set directly, without telling the owner; ResetAndNotify does that afterwards. The
  // configuration, the cookie and the statistics are kept, so DumpStats works once the state is
  // Closed.
  m_state = RendezvousState_Closed;
  m_relayRetried = false;
}

void TRendezvousSession::ResetAndNotify(IError* error) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  // The state before the reset decides which result is recorded, and a result already set is kept.
  // Closing without an error before the connection stands records open result 0 and leaves the
  // close result unset, so DumpStats reports no success.
  if (m_state < RendezvousState_Connected) {
    if (m_stats.openResult == SRendezvousSessionStats::kNotSet)
      m_stats.openResult = SRendezvousSessionStats::OpenResultOf(error);
  } else if (m_stats.closeResult == SRendezvousSessionStats::kNotSet) {
    m_stats.closeResult = SRendezvousSessionStats::CloseResultOf(error);
  }
  // An attempt that did not connect gets no closing time, which leaves its connected duration at
  // 0.
  if (m_stats.connected != 0) Stamp(m_stats.closed);
  // Reset runs before the notice, so the owner's handler sees a closed session and can call
  // DumpStats, but finds the peer name already empty.
  Reset();
  ChangeStreamState(0, RendezvousState_Closed, error);
}

void TRendezvousSession::ResetAndNotify(int32_t category, int32_t code, int32_t subcode) {
  KVET::CComPtr<IError> error;
  // Code 0 means no error, whatever the category, and passes on null.
  if (code != 0)
    KemoMakeError(static_cast<ErrorCategory>(category), code, subcode, nullptr, &error);
  ResetAndNotify(error);
}

void TRendezvousSession::ChangeState(RendezvousState state, IError* error) {
  m_state = state;
  // Stamp keeps the first time, so a second connecting phase is still measured from the first.
  if (state == RendezvousState_Connecting) Stamp(m_stats.connectStart);
  if (state == RendezvousState_Connected) {
    // Reaching Connected settles the open result as success; later errors go into the close
    // result.
    m_stats.openResult = 0;
    Stamp(m_stats.connected);
  }
  if (m_owner) m_owner->OnStateChange(this, state, error);
}

void TRendezvousSession::ChangeStreamState(int32_t id, RendezvousState state, IError* error) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  // The owner's stream handler may close the session. If it does so while Connected is being
  // announced, the nested call sets Closed, the states no longer match, and the outdated Connected
  // is not written over it.
  const RendezvousState before = m_state;
  if (m_owner) m_owner->OnStreamStateChange(this, id, state, error);
  // Only stream 0 drives the state of the session; changes of other streams are just passed to the
  // owner.
  if (id == 0 && m_state == before) ChangeState(state, error);
}

}  // namespace ZOLT
