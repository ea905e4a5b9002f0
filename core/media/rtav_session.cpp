/*
 * Runs an audio or video call that has no conference server, from setup through hang-up, for both
 * the user who placed it and the user who received it. Peers report their engine and proposal
 * events here; the session updates its participants first, then its own state, and passes the
 * results to its listeners. On the host's side each participant change is also published as a
 * conference document, which the receiver reads into its own participant list. Until such a
 * document arrives, the receiver works from one it builds itself. InitSend or InitRecv must run
 * before other calls, since they supply the agent, the call's direction and the first peer.
 */
#include "core/media/rtav_session.h"

#include "core/media/control_message.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_error.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"

namespace ZOLT {

namespace {

constexpr int32_t kMaxVideoOccupants = 4;
constexpr int32_t kMaxAudioOccupants = 10;
// The service TLV that carries the invite flags of a call from a telephone number.
constexpr int32_t kInviteFlagsTlv = 10007;
constexpr char16_t kFileScheme[] = u"file://";
// Must equal the character count of the scheme above, because SendSoundEffect cuts exactly this
// many characters off the url; the same holds for the sip pair below.
constexpr int kFileSchemeLength = 7;
constexpr char16_t kSipScheme[] = u"sip:";
constexpr int kSipSchemeLength = 4;
// The endpoint states of a "c-i" user.
constexpr char16_t kConnectedStatus[] = u"c";
constexpr char16_t kOnHoldStatus[] = u"o-h";
constexpr char16_t kDisconnectedStatus[] = u"d";
constexpr char16_t kFullState[] = u"f";

// Reduces a call state to what matters for membership: connected and paused are kept, and anything
// else, such as a call still being set up, becomes 0, meaning not in the call.
ParticipantState ParticipantStateOf(RendezvousState state) {
  return state == RendezvousState_Connected || state == RendezvousState_Paused ? state : 0;
}

// The reading direction of StatusOf. A status that is empty or unknown gives 0, so HandleMsg
// treats that user as having left.
ParticipantState ParticipantStateOf(const QUIB::TBstr& status) {
  if (status.Compare(kConnectedStatus) == 0) return RendezvousState_Connected;
  if (status.Compare(kOnHoldStatus) == 0) return RendezvousState_Paused;
  return 0;
}

const char16_t* StatusOf(ParticipantState state) {
  if (state == RendezvousState_Connected) return kConnectedStatus;
  if (state == RendezvousState_Paused) return kOnHoldStatus;
  return kDisconnectedStatus;
}

// Appends one user entry to a document. The role is filled in only for the owner; the reader takes
// a missing role as an ordinary participant.
bool AddUser(SConfInfoMsg2& info, const char16_t* name, bool owner, ParticipantState state) {
  auto* user = info.users.users.Add();
  if (!user) return false;
  user->screenName = name;
  if (owner) user->role = kOwnerRole;
  user->endpoint.status = StatusOf(state);
  return true;
}

}  // namespace

TRtavSession::~TRtavSession() = default;

void TRtavSession::FinalRelease() {
  // Listeners hear nothing from a call on its way out.
  m_listeners.RemoveAll();
  Close();
  // A peer may outlive the session if something else still holds it, so its pointer back is
  // cleared before the session goes away.
  ForEachPeer([](TRtavSessionPeer* peer) { peer->SetOwner(nullptr); });
  // The agent lists this session, so it is told before the session gives up its reference to the
  // agent.
  if (m_agent) m_agent->OnSessionDestroyed(this);
  m_agent.Release();
}

// Calls back for each peer in the order they were added. The position moves on and a reference is
// taken before the callback runs, so the walk does not depend on what the callback does to the
// current peer.
template <class F>
void TRtavSession::ForEachPeer(F&& call) {
  QUIB::POSITION pos = m_peers.GetHeadPosition();
  while (pos) {
    KVET::CComPtr<TRtavSessionPeer> peer(m_peers.GetNext(pos));
    call(peer.Get());
  }
}

// A listener may drop the last outside reference to the session from inside its callback; the
// local reference keeps the session alive until the loop is done.
template <class F>
void TRtavSession::Notify(F&& call) {
  KVET::CComPtr<IRtavSessionInternal> keep(this);
  m_listeners.ForEach([&](IRtavSessionListener* listener) { call(listener); });
}

// Null unless there is exactly one peer, so callers that need an unambiguous remote party fail
// once a second user is invited. The pointer carries no reference of its own.
TRtavSessionPeer* TRtavSession::OnlyPeer() const {
  return m_peers.GetCount() == 1 ? m_peers.GetHead() : nullptr;
}

TRtavSessionPeer* TRtavSession::FirstPeer() const {
  return m_peers.GetCount() > 0 ? m_peers.GetHead() : nullptr;
}

HRESULT TRtavSession::GetState(RendezvousState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TRtavSession::GetInviteFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_inviteFlags;
  return S_OK;
}

HRESULT TRtavSession::GetLocalName(QUIB::TBstr* out) {
  return m_agent ? m_agent->GetScreenName(out->GetBstrPtr()) : E_UNEXPECTED;
}

// Creates a participant and adds it to the list in one step. The caller receives a separate
// reference; on failure the out pointer is not written.
HRESULT TRtavSession::NewParticipant(const char16_t* name, IParticipant** out) {
  KVET::CComPtr<IParticipant> participant;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                      reinterpret_cast<void**>(&participant))) ||
      !participant)
    return E_FAIL;
  participant->SetScreenName(name);
  if (FAILED(m_participants.Add(participant))) return E_FAIL;
  *out = participant.Detach();
  return S_OK;
}

// --- Setting up -------------------------------------------------------------------

namespace {
// A proposal whose service cannot be read counts as audio.
bool IsVideo(IProposal* proposal) {
  GUID service{};
  return SUCCEEDED(proposal->GetServiceUuid(&service)) && IsEqualGUID(service, RVID_RtcVideo);
}
}  // namespace

// Sets up the host's side. The engine conference is created before AddConnection, which passes it
// to the new call so that later calls can join it. The local user becomes the first participant
// and the owner.
HRESULT TRtavSession::InitSend(IRtavAgentInternal* agent, IProposal* proposal,
                               const char16_t* name, int32_t timeout) {
  if (!agent || !proposal) return E_POINTER;
  m_agent = agent;
  m_host = true;
  m_video = IsVideo(proposal);
  HRESULT hr = agent->CreateConfImpl(m_video, GUID_NULL, reinterpret_cast<void**>(&m_conference));
  if (FAILED(hr)) return hr;
  QUIB::TBstr self;
  hr = GetLocalName(&self);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IParticipant> participant;
  hr = NewParticipant(self.GetString(), &participant);
  if (FAILED(hr)) return hr;
  participant->SetOwner(true);
  // The host is in its own call: its documents list it as connected.
  participant->SetState(RendezvousState_Connected);
  return AddConnection(proposal, name, timeout);
}

// Sets up the receiver's side. No engine conference is created, so m_conference stays null, and
// the video window and hold then go through the single peer. The null name tells AddConnection not
// to start the peer; it waits for Accept or Reject.
HRESULT TRtavSession::InitRecv(IRtavAgentInternal* agent, IProposal* proposal) {
  if (!agent || !proposal) return E_POINTER;
  m_agent = agent;
  m_host = false;
  m_video = IsVideo(proposal);
  QUIB::TBstr proposer;
  HRESULT hr = proposal->GetProposerName(proposer.GetBstrPtr());
  if (FAILED(hr)) return hr;
  KVET::CComPtr<ITlvBlock> service;
  // Invite flags are looked up only when the proposer's name starts with a plus sign, as a
  // telephone number does; otherwise they stay 0.
  if (proposer.GetAt(0) == u'+' && SUCCEEDED(proposal->GetServiceTlvBlock(&service)) && service &&
      service->IsTagPresent(kInviteFlagsTlv) == S_OK)
    service->GetValueAsUnsignedInteger(kInviteFlagsTlv, &m_inviteFlags);
  return AddConnection(proposal, nullptr, -1);
}

// Shared by both directions: builds an engine call, wraps it with the proposal in a peer and
// stores the peer. The name decides the direction: with one the peer starts its proposal at once,
// without one the timeout is not used.
HRESULT TRtavSession::AddConnection(IProposal* proposal, const char16_t* name, int32_t timeout) {
  KVET::CComPtr<TRtavSessionImpl> call;
  HRESULT hr = m_agent->CreateSessionImpl(m_conference.Get(), m_video, GUID_NULL,
                                          reinterpret_cast<void**>(&call));
  if (FAILED(hr)) return hr;
  KVET::CComPtr<TRtavSessionPeer> peer;
  hr = TRtavSessionPeer::Create(proposal, name, call, &peer);
  if (FAILED(hr)) return hr;
  peer->SetOwner(this);
  if (name) {
    hr = peer->Start(timeout);
    if (FAILED(hr)) {
      // The peer is not in the list yet, so undoing a failed start only takes clearing the pointer
      // back to this session.
      peer->SetOwner(nullptr);
      return hr;
    }
  }
  return m_peers.AddTail(peer.Get()) ? S_OK : E_OUTOFMEMORY;
}

// Finds a peer by normalized name, with null treated as an empty name. The result carries a
// reference the caller must release; when nothing matches, the out pointer is null and the result
// is E_FAIL.
HRESULT TRtavSession::GetConnection(const char16_t* name, TRtavSessionPeer** out) {
  *out = nullptr;
  QUIB::POSITION pos = m_peers.GetHeadPosition();
  while (pos) {
    TRtavSessionPeer* peer = m_peers.GetNext(pos);
    if (peer->RemoteName().CompareNormal(name ? name : u"") != 0) continue;
    *out = peer;
    peer->AddRef();
    return S_OK;
  }
  return E_FAIL;
}

// --- IRtavSession -----------------------------------------------------------------

HRESULT TRtavSession::GetRemoteName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TRtavSessionPeer* peer = OnlyPeer();
  if (!peer) return E_UNEXPECTED;
  *out = peer->RemoteName().Copy();
  // A null copy is a memory failure only if there was a name to copy; an empty name is a valid
  // answer.
  return *out || peer->RemoteName().IsEmpty() ? S_OK : E_OUTOFMEMORY;
}

// Valid only for a received call that is still in state 0 with its one peer. The local reference
// holds the peer through the state reports that accepting can set off.
HRESULT TRtavSession::Accept() {
  TRtavSessionPeer* peer = OnlyPeer();
  if (m_host || m_state != 0 || !peer) return E_UNEXPECTED;
  KVET::CComPtr<TRtavSessionPeer> keep(peer);
  return peer->Accept();
}

HRESULT TRtavSession::Reject(RejectReason reason) {
  TRtavSessionPeer* peer = OnlyPeer();
  if (m_host || m_state != 0 || !peer) return E_UNEXPECTED;
  KVET::CComPtr<TRtavSessionPeer> keep(peer);
  return peer->Reject(reason);
}

HRESULT TRtavSession::GetId(char16_t** out) { return out ? E_NOTIMPL : E_POINTER; }

// Averages the peers that can give a figure and leaves out those that fail. With 80, 61 and one
// failure the sum is 141, the count 2 and the result 70. The 64-bit sum cannot overflow on a few
// 32-bit values.
HRESULT TRtavSession::GetNetworkQuality(int32_t* out) {
  if (!out) return E_POINTER;
  int64_t sum = 0;
  int32_t count = 0;
  ForEachPeer([&](TRtavSessionPeer* peer) {
    int32_t quality = 0;
    if (FAILED(peer->GetNetworkQuality(&quality))) return;
    sum += quality;
    ++count;
  });
  // Guards the division below; the out value is not written in this case.
  if (count == 0) return E_UNEXPECTED;
  *out = static_cast<int32_t>(sum / count);
  return S_OK;
}

HRESULT TRtavSession::GetMaxOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_video ? kMaxVideoOccupants : kMaxAudioOccupants;
  return S_OK;
}

HRESULT TRtavSession::GetNumOccupants(int32_t* out) { return out ? E_NOTIMPL : E_POINTER; }

HRESULT TRtavSession::GetOccupantList(IObjectList** out) {
  if (!out) return E_POINTER;
  return m_participants.Get(out);
}

HRESULT TRtavSession::GetVideoWindow(const IID& iid, void** out) {
  if (m_conference) return m_conference->GetVideoWindow(iid, out);
  TRtavSessionPeer* peer = FirstPeer();
  return peer ? peer->GetVideoWindow(iid, out) : E_FAIL;
}

HRESULT TRtavSession::Hold(bool on) {
  if (m_peers.GetCount() == 0) return E_FAIL;
  // With several peers the whole conference is held in one step; with one peer, or on the
  // receiver's side, the call itself is held.
  if (m_conference && m_peers.GetCount() > 1) return m_conference->Hold(on);
  return FirstPeer()->Hold(on);
}

HRESULT TRtavSession::SendDtmfTone(char16_t tone) {
  if (m_peers.GetCount() == 0) return E_FAIL;
  ForEachPeer([tone](TRtavSessionPeer* peer) { peer->SendDtmf(tone); });
  return S_OK;
}

// Only the host can add users. A name that already matches a peer is refused before a proposal is
// created.
HRESULT TRtavSession::Invite(const char16_t* name, const char16_t* invitation,
                             const char16_t* language, IUnknown* context, int32_t timeout) {
  if (!m_host) return E_FAIL;
  KVET::CComPtr<TRtavSessionPeer> present;
  if (SUCCEEDED(GetConnection(name, &present))) return ZOLT_E_ALREADY_EXISTS;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_agent->CreateProposal(m_video ? RVID_RtcVideo : RVID_RtcAudio, invitation,
                                       language, &proposal);
  if (FAILED(hr)) return hr;
  // The context has to be on the proposal before AddConnection starts it, since the answer can
  // only be matched to the caller's request through it.
  proposal->SetContext(context);
  return AddConnection(proposal, name, timeout);
}

HRESULT TRtavSession::SecureInvite(const char16_t*, const char16_t*, const char16_t*,
                                   IX509Certificate*, IX509Certificate*, IUnknown*, int32_t) {
  return E_NOTIMPL;
}

HRESULT TRtavSession::Eject(const char16_t* name, const char16_t*, IUnknown*) {
  if (!m_host) return E_FAIL;
  KVET::CComPtr<TRtavSessionPeer> peer;
  if (FAILED(GetConnection(name, &peer))) return E_INVALIDARG;
  return E_NOTIMPL;
}

// Asks each peer to close and returns S_OK whatever they answer. The local reference covers
// listeners that release the session when they hear of the change.
HRESULT TRtavSession::Close() {
  KVET::CComPtr<IRtavSessionInternal> keep(this);
  ForEachPeer([](TRtavSessionPeer* peer) { peer->Close(); });
  return S_OK;
}

// S_FALSE means there is no peer of that name, so there was nothing to cancel.
HRESULT TRtavSession::CancelProposal(const char16_t* name) {
  KVET::CComPtr<TRtavSessionPeer> peer;
  if (FAILED(GetConnection(name, &peer))) return S_FALSE;
  return peer->CancelProposal();
}

HRESULT TRtavSession::StartRecording(const char16_t* path) {
  TRtavSessionPeer* peer = FirstPeer();
  return peer ? peer->StartRecording(path) : E_UNEXPECTED;
}

HRESULT TRtavSession::StopRecording() {
  TRtavSessionPeer* peer = FirstPeer();
  return peer ? peer->StopRecording() : E_UNEXPECTED;
}

// --- Peer states ------------------------------------------------------------------

void TRtavSession::OnPeerStateChange(TRtavSessionPeer* peer, RendezvousState state,
                                     IError* error) {
  // Participant events are raised before UpdateState, so listeners learn who joined or left before
  // they hear that the session's state changed.
  KVET::CComPtr<IRtavSessionInternal> keep(this);
  if (m_host) {
    OnHostPeerStateChange(peer, state, error);
  } else if (state == RendezvousState_Connected) {
    // On the first connect the list is still empty, so it is filled with the two known parties
    // without waiting for the host's document.
    if (m_participants.GetCount() == 0) RecvFakeInitialNotify();
    // The host publishes who is in the call; a participant follows it from the start.
    if (!m_subscribed)
      m_subscribed = SUCCEEDED(peer->Subscribe(kConferenceEvent, kConfInfoCondensedMimeType));
  }
  UpdateState(error);
}

// Turns a peer's state into an invitation answer, a participant change and a published document. A
// user without a participant entry has not been connected yet: reaching connected answers the
// invitation with no error, state 0 answers it with the error, and states between raise nothing.
void TRtavSession::OnHostPeerStateChange(TRtavSessionPeer* peer, RendezvousState state,
                                         IError* error) {
  const ParticipantState participantState = ParticipantStateOf(state);
  const QUIB::TBstr name(peer->RemoteName());
  KVET::CComPtr<IParticipant> participant;
  if (m_participants.Find(name.GetString(), &participant) != S_OK) {
    KVET::CComPtr<IUnknown> context;
    peer->GetInviteContext(&context);
    if (state >= RendezvousState_Connected) {
      if (FAILED(NewParticipant(name.GetString(), &participant))) return;
      Notify([&](IRtavSessionListener* l) { l->OnInviteReply(this, name.GetString(), context, nullptr); });
    } else if (state == 0) {
      Notify([&](IRtavSessionListener* l) { l->OnInviteReply(this, name.GetString(), context, error); });
    }
  }
  if (!participant) return;
  participant->SetState(participantState);
  // Published after the new state is set but before a leaving user is removed, so the document
  // lists that user once as disconnected. If Ann leaves, this document shows her with "d" and the
  // next one omits her; receivers depend on that entry to drop her.
  SendNotifies();
  if (participantState == 0) {
    m_participants.Remove(participant);
    // m_state still holds the value from before this report, because UpdateState runs later, so
    // the last user's departure from a connected call is reported too.
    if (m_state >= RendezvousState_Connected)
      Notify([&](IRtavSessionListener* l) { l->OnUserLeft(this, participant); });
  } else {
    // Also raised when a known participant goes on hold or comes back, so listeners must accept it
    // for someone already present.
    Notify([&](IRtavSessionListener* l) { l->OnUserJoined(this, participant); });
  }
}

// The session is as far along as its furthest peer: one connected and one ended peer leave it
// connected.
void TRtavSession::UpdateState(IError* error) {
  RendezvousState highest = 0;
  ForEachPeer([&](TRtavSessionPeer* peer) {
    if (peer->State() > highest) highest = peer->State();
  });
  // A repeated state is dropped unless it is 0. The session starts at 0, so an invitation that
  // fails before any progress must still be reported, along with its error.
  if (highest == m_state && highest != 0) return;
  m_state = highest;
  Notify([&](IRtavSessionListener* l) { l->OnStateChange(this, highest, error); });
}

// --- Conference documents ---------------------------------------------------------

HRESULT TRtavSession::SendNotifies() {
  // Only a host has a conference to publish through; S_FALSE marks the skipped case and is not a
  // failure.
  if (!m_host || !m_conference) return S_FALSE;
  SConfInfoMsg2 info;
  info.state = kFullState;
  // Raised before use, so the first document carries version 1 and each later one a higher number.
  info.version = ++m_notificationVersion;
  KVET::CComPtr<IObjectList> list;
  HRESULT hr = m_participants.Get(&list);
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IParticipant> participant;
    if (FAILED(list->GetObjectWithInterface(i, IID_IParticipant, reinterpret_cast<void**>(&participant)))) continue;
    QUIB::TBstr name;
    ParticipantState state = 0;
    participant->GetScreenName(name.GetBstrPtr());
    participant->GetState(&state);
    if (!AddUser(info, name.GetString(), participant->IsOwner() == S_OK, state)) return E_FAIL;
  }
  QUIB::TBstr text;
  hr = WriteXmlDocument(info, false, &text);
  if (FAILED(hr)) return hr;
  return m_conference->Publish(kConferenceEvent, kConfInfoCondensedMimeType, text.GetString());
}

// Builds the document a host would send for a two-party call, with the remote user as owner and
// the local user as ordinary participant, and feeds it to HandleMsg so both sources take the same
// path.
HRESULT TRtavSession::RecvFakeInitialNotify() {
  TRtavSessionPeer* peer = FirstPeer();
  QUIB::TBstr self;
  if (!peer || FAILED(GetLocalName(&self))) return E_FAIL;
  SConfInfoMsg2 info;
  info.state = kFullState;
  if (!AddUser(info, peer->RemoteName().GetString(), true, RendezvousState_Connected) ||
      !AddUser(info, self.GetString(), false, RendezvousState_Connected))
    return E_FAIL;
  return HandleMsg(info);
}

// Applies a document user by user: unknown names are added, known ones are updated. Users the
// document does not mention are left as they are, so a departure is recognised by its disconnected
// entry and not by absence.
HRESULT TRtavSession::HandleMsg(const SConfInfoMsg2& info) {
  KVET::CComPtr<IRtavSessionInternal> keep(this);
  for (int i = 0; i < info.users.users.Count(); ++i) {
    const auto& user = info.users.users[i];
    const bool owner = user.role.Compare(kOwnerRole) == 0;
    const ParticipantState state = ParticipantStateOf(user.endpoint.status);
    KVET::CComPtr<IParticipant> participant;
    if (m_participants.Find(user.screenName.GetString(), &participant) != S_OK) {
      if (FAILED(NewParticipant(user.screenName.GetString(), &participant))) return E_FAIL;
    } else if (state == 0) {
      // The local reference keeps the participant usable for the state change and the OnUserLeft
      // event after it has left the list.
      m_participants.Remove(participant);
    }
    participant->SetState(state);
    participant->SetOwner(owner);
    // Raised for each user the document shows as present, known or new, so listeners hear it again
    // with each document.
    if (state >= RendezvousState_Connected) {
      Notify([&](IRtavSessionListener* l) { l->OnUserJoined(this, participant); });
    } else {
      Notify([&](IRtavSessionListener* l) { l->OnUserLeft(this, participant); });
    }
  }
  return S_OK;
}

void TRtavSession::OnPeerNotifyReceived(TRtavSessionPeer*, const char16_t* event,
                                        const char16_t* contentType, const char16_t* body) {
  if (!contentType || QuibCompareNoCase(contentType, kConfInfoCondensedMimeType) != 0) return;
  // A missing or empty event name is let through, since the content type has already matched; a
  // different name is dropped.
  if (event && event[0] && QuibCompareString(event, kConferenceEvent) != 0) return;
  // The reader takes control-message documents; the record is the same.
  TControlMessage message;
  if (ReadControlMessage(kZukConfCtlMimeType, body, &message) != S_OK ||
      message.root.Compare(u"c-i") != 0)
    return;
  // The cast relies on the root name checked above, which tells what type of record the reader
  // produced.
  HandleMsg(*static_cast<SConfInfoMsg2*>(message.record.Get()));
}

// When flag is false, the list is built locally again, so it shows at least the host and the local
// user. This repeats OnUserJoined for both.
void TRtavSession::OnPeerSubscriptionStatus(TRtavSessionPeer*, const char16_t*, bool flag) {
  if (!flag) RecvFakeInitialNotify();
}

// --- Control messages -------------------------------------------------------------

HRESULT TRtavSession::SendControlMsg(const SControlMsg& message) {
  // The message is written once and the same text goes to each peer and to the local echo. A peer
  // that fails to send does not stop the others or change the result.
  QUIB::TBstr text;
  if (FAILED(WriteControlMessage(message, &text))) return E_FAIL;
  ForEachPeer([&](TRtavSessionPeer* peer) { peer->SendInfo(kZukConfCtlMimeType, text.GetString()); });
  auto* echo = new TControlMsgEvent(this, text);
  if (!echo) return E_OUTOFMEMORY;
  // This reference covers the post; releasing it afterwards leaves the event to the queue, or
  // frees it if posting failed.
  echo->AddRef();
  const HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), echo);
  echo->Release();
  return FAILED(hr) ? hr : S_OK;
}

// The null peer stands for the local user. OnPeerInfoReceived does not use its peer argument, so
// the echo takes the same path as a received message.
HRESULT TControlMsgEvent::Dispatch() {
  m_target->OnPeerInfoReceived(nullptr, kZukConfCtlMimeType, m_text.GetString());
  return S_OK;
}

// S_FALSE means the content type is not a control message. With the right type the result is S_OK
// even if the text cannot be read or holds another kind of message, which is then ignored.
HRESULT TRtavSession::OnPeerInfoReceived(TRtavSessionPeer*, const char16_t* contentType,
                                         const char16_t* body) {
  if (!contentType || QuibCompareNoCase(contentType, kZukConfCtlMimeType) != 0) return S_FALSE;
  TControlMessage message;
  if (ReadControlMessage(contentType, body, &message) == S_OK &&
      message.root.Compare(u"soundEffect") == 0)
    HandleMsg(*static_cast<SSoundEffectMsg*>(message.record.Get()));
  return S_OK;
}

// Refused while on hold. A local file is played into each peer's call and sends no message; any
// other url goes out as a control message, whose echo also raises the event for this side's
// listeners.
HRESULT TRtavSession::SendSoundEffect(const char16_t* url) {
  if (m_state == RendezvousState_Paused) return E_UNEXPECTED;
  const QUIB::TBstr text(url);
  // Only a url that names a local file is played here, into the call.
  if (text.Find(kFileScheme) == 0) {
    const QUIB::TBstr path = text.Mid(kFileSchemeLength);
    ForEachPeer([&](TRtavSessionPeer* peer) { peer->PlayFile(path.GetString()); });
    return S_OK;
  }
  QUIB::TBstr self;
  HRESULT hr = GetLocalName(&self);
  if (FAILED(hr)) return hr;
  SSoundEffectMsg effect;
  effect.requestId = 0;
  effect.url = text;
  QUIB::TBstr sender(kSipScheme);
  if (!sender.TryAppend(self)) return E_OUTOFMEMORY;
  // The sending entity is an optional element and must be created before it can be filled;
  // HandleMsg ignores an effect without one.
  QUIB::TBstr* entity = effect.sendingEntity.Create();
  if (!entity) return E_OUTOFMEMORY;
  *entity = sender;
  return SendControlMsg(effect);
}

// The sender is reported as a plain name: "sip:ann" becomes "ann", and a value without the scheme
// passes unchanged. Effects that arrive while the session is paused are dropped.
void TRtavSession::HandleMsg(const SSoundEffectMsg& effect) {
  if (m_state == RendezvousState_Paused || !effect.sendingEntity.Get()) return;
  QUIB::TBstr sender(*effect.sendingEntity.Get());
  if (sender.Find(kSipScheme) == 0) sender = sender.Mid(kSipSchemeLength);
  Notify([&](IRtavSessionListener* l) {
    l->OnSoundEffectReceived(this, sender.GetString(), effect.url.GetString());
  });
}

// --- Other reports ----------------------------------------------------------------

void TRtavSession::OnPeerStreamStateChange(TRtavSessionPeer*, RtavStreamKind stream,
                                           RendezvousState state, RtavStreamReason reason) {
  Notify([&](IRtavSessionListener* l) { l->OnStreamStateChange(this, stream, state, reason); });
}

void TRtavSession::OnPeerAudioLevelChange(TRtavSessionPeer* peer, RtavAudioDevice device,
                                          int32_t level) {
  // Output is what is heard from the peer, so its level is reported under the remote name; other
  // devices are reported with an empty name.
  const QUIB::TBstr name(device == RtavAudioDevice_Output ? peer->RemoteName().GetString() : u"");
  Notify([&](IRtavSessionListener* l) { l->OnAudioLevelChange(this, name.GetString(), level); });
}

void TRtavSession::OnPeerPropertyChange(TRtavSessionPeer*) {
  Notify([&](IRtavSessionListener* l) { l->OnPropertyChange(this, 0); });
}

// Packs the statistics as a 16-bit length, the dumped record and one byte for video or audio.
HRESULT TRtavSession::SendPeerStats(TRtavSessionPeer*, const SRendezvousSessionStats& stats) {
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(&buffer)) || !buffer) return E_FAIL;
  if (FAILED(buffer->PutU16(0)) || FAILED(stats.Dump(buffer)) ||
      FAILED(buffer->PutU08(m_video ? 1 : 0)))
    return E_FAIL;
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  // The length is known only now, so it replaces the 0 written first, and it counts its own two
  // bytes: a 40-byte dump gives 2 + 40 + 1 = 43.
  buffer->PutU16AtPosition(0, static_cast<uint16_t>(total));
  // Rewinds the buffer so that it is handed over from its start.
  buffer->SetPosition(0);
  // Sent at once only if neither opening nor closing recorded a nonzero result.
  const bool immediate = stats.openResult == 0 && stats.closeResult == 0;
  return m_agent ? m_agent->SendStats(buffer, immediate) : E_UNEXPECTED;
}

}  // namespace ZOLT
