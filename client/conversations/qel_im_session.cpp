// TQelImSession: creation, states, permissions, the host's operations on the
// conversation and its properties. Sending is in qel_im_session_send.cpp, receiving
// in qel_im_session_receive.cpp.
#include "client/conversations/qel_im_session.h"

#include "client/conversations/qel_user.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"

namespace QELOS {

namespace {

// The external state of each internal state.
constexpr int32_t kExternalStates[] = {0,   100, 50,  50,  50,  100, 100, 100, 100,
                                       500, 75,  75,  100, 50,  50,  100, 100, 100,
                                       500, 75,  100, 50,  100, 100, 500, 600};
constexpr int32_t kStandardMaxImLength = 2500;
// The one property id whose put answers "not implemented" rather than "unknown".
constexpr int32_t kNotWritableId = 13;

// GetPermissions appends this word to its key prefix. A type without a word gives null, which
// GetPermissions turns into E_INVALIDARG.
const char16_t* TypeWord(int32_t type) {
  switch (type) {
    case QelImSessionType_Standard:
      return u"standard";
    case QelImSessionType_Direct:
      return u"direct";
    case QelImSessionType_Chat:
      return u"chat";
    case QelImSessionType_Rollover:
      return u"rollover";
    default:
      return nullptr;
  }
}

}  // namespace

// The table is indexed by the internal state, so a new state needs its entry at the same position
// and kChatPaused may not exceed the last index, 25. State 2 gives 50 and state 9 gives 500; zero,
// negative and larger values count as offline.
int32_t TQelImSession::InternalToExternalSessionState(int32_t state) {
  if (state < 1 || state > kChatPaused) return QelSecondarySessionState_Offline;
  return kExternalStates[state];
}

TQelImSession::~TQelImSession() {
  ClearQueue();
  ReleaseContexts();
}

// --- Creation ------------------------------------------------------------------------

HRESULT TQelImSession::Create(TQelSession* session, IUser* user, const char16_t* name,
                              bool incoming, bool secure, TQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelImSession* made = new TQelImSession();
  if (!made) return E_FAIL;
  // The caller gets the object only after Init succeeds. Until then *out stays null, even while
  // Init is raising events that carry the object.
  HRESULT hr = QelGuard([&] { return made->Init(session, user, name, incoming, secure); });
  if (FAILED(hr)) {
    // Giving up the reference lets FinalRelease undo whatever Init had finished, such as the
    // registration with the session. An incoming conversation denied by the permissions also ends
    // here, with E_FAIL.
    made->Release();
    return hr;
  }
  *out = made;
  return hr;
}

HRESULT TQelImSession::CommonInit(TQelSession* session, IUser* user, const char16_t* name,
                                  int32_t type) {
  // The subscription comes first because GetSession, used throughout the class, depends on it.
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  m_type = type;
  m_participants.SetSession(session);
  hr = session->GetImChannel(m_channel.Out());
  if (FAILED(hr)) return hr;
  // A core user object takes precedence over the name. With neither, the call succeeds and
  // m_peerUser stays null, which RequestPeerCerts later answers with E_UNEXPECTED.
  if (user) return session->CreateUser(user, true, m_peerUser.Out());
  if (name && *name) return session->CreateUser(name, true, m_peerUser.Out());
  return S_OK;
}

HRESULT TQelImSession::Init(TQelSession* session, IUser* user, const char16_t* name, bool incoming,
                            bool secure) {
  if (!session) return E_UNEXPECTED;
  // The name is required even when a user object is given: it is the key for the registration, the
  // permissions and the channel's EndSession.
  if (!name || !*name) return E_INVALIDARG;
  HRESULT hr = CommonInit(session, user, name, QelImSessionType_Standard);
  if (FAILED(hr)) return hr;
  if (!m_peerName.TryAssign(name)) return E_OUTOFMEMORY;
  m_secure = secure;
  hr = TQelParticipant::Create(session, name, m_peer.Out());
  if (FAILED(hr)) return hr;
  hr = session->RegisterImSession(name, this);
  if (FAILED(hr)) return hr;
  // Set only after the registration succeeded, so CleanUpIm undoes only a registration this object
  // made.
  m_registered = true;
  if (incoming) {
    // An incoming conversation fires its events at once. For an outgoing one the flag is set after
    // NewOutgoingImSession, because the caller of Create does not hold the object yet; state and
    // join events raised before that take the deferred path while the flag is unset.
    m_fireAtOnce = true;
    return NewIncomingImSession();
  }
  hr = NewOutgoingImSession();
  m_fireAtOnce = true;
  return hr;
}

// The permission decides the path. Deny fails before any event, so the host does not hear of the
// conversation; Allow announces it and accepts it straight away; otherwise it waits in kImIncoming
// for the host's Accept or Reject.
HRESULT TQelImSession::NewIncomingImSession() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  QelPermissions permissions = QelPermissions_Ask;
  HRESULT hr = GetUserPermissions(QelImSessionType_Standard, m_peerName.GetString(), &permissions);
  if (FAILED(hr)) return hr;
  if (permissions == QelPermissions_Deny) return E_FAIL;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(QelSecondarySessionServiceId_Im);
  session->Events().FireEvent(QelEvent_OnNewSecondarySession, args);
  if (permissions == QelPermissions_Allow) {
    // Accept chooses its action by m_state, so the state must be in place first. It is assigned
    // directly, not through SetState, so the host gets no state event for a stage that passes at
    // once.
    m_state = kImIncoming;
    return Accept();
  }
  return SetState(kImIncoming, S_OK);
}

HRESULT TQelImSession::NewOutgoingImSession() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Only S_OK counts as security enabled; any other answer goes online without asking for
  // certificates. Otherwise the conversation waits in kImAwaitingCerts and OnRequestLocateResult
  // carries on.
  if (session->IsSecurityEnabled(true) != S_OK) return ImOnline();
  HRESULT hr = RequestPeerCerts();
  if (FAILED(hr)) return hr;
  return SetState(kImAwaitingCerts, S_OK);
}

HRESULT TQelImSession::TransitionOfflineToIm() {
  m_type = QelImSessionType_Standard;
  return NewIncomingImSession();
}

// --- The peer's certificates ---------------------------------------------------------

HRESULT TQelImSession::RequestPeerCerts() {
  if (!m_peerUser) return E_UNEXPECTED;
  int32_t id = 0;
  HRESULT hr = RequestUserCerts(m_peerUser.Get(), &id);
  if (FAILED(hr)) return hr;
  // OnRequestLocateResult looks the answer's transaction id up in this set, so a request whose id
  // is not recorded would have its answer ignored.
  m_certRequests.insert(id);
  return S_OK;
}

// This starts the lookup with this object as the listener but does not record the id. The caller
// has to keep it, in m_certRequests or as a key of m_certContexts, for the answer to have an
// effect.
HRESULT TQelImSession::RequestUserCerts(TQelUser* user, int32_t* transactionId) {
  TQelSession* session = GetSession();
  TQelLocateManager* locate = session ? session->LocateManager() : nullptr;
  if (!locate || !user) return E_UNEXPECTED;
  return locate->RequestLocate(user, LocateInfoType_Certificate, transactionId, this);
}

// Usable: an encryption and a signing certificate that verify for their uses, the
// signing one kept in the engine's store.
bool TQelImSession::CertsUsable(TQelUser* user) {
  TQelPtr<IX509Certificate> encryption;
  TQelPtr<IX509Certificate> signing;
  if (!user || FAILED(user->GetCerts(encryption.Out(), signing.Out(), nullptr)) || !encryption ||
      !signing)
    return false;
  // The tests run left to right and stop at the first failure, so the signing certificate is
  // cached only after both certificates have verified.
  return SUCCEEDED(encryption->Verify(CertificateUsage_EmailRecipient)) &&
         SUCCEEDED(signing->Verify(CertificateUsage_EmailSigner)) && SUCCEEDED(signing->Cache());
}

// Answers are matched by transaction id, first against waiting invitations, then against the
// conversation's own requests. The lookup's result is not read here; for an IM, CertsUsable judges
// the certificates the user object holds.
HRESULT TQelImSession::OnRequestLocateResult(IQelUser*, int32_t, int32_t transactionId,
                                             HRESULT) {
  // The steps below can raise host events, and a handler may drop the last outside reference while
  // this method is still running.
  TKeepAlive alive(this);
  // A secure room's invitation waited for these certificates.
  auto waiting = m_certContexts.find(transactionId);
  if (waiting != m_certContexts.end()) {
    // The context is moved out and its entry erased before the invitation continues, so changes to
    // the map during that call cannot invalidate it.
    SProposalCertContext context = std::move(waiting->second);
    m_certContexts.erase(waiting);
    return ContinueInvitation(context);
  }
  // An answer the conversation no longer waits for (it ended meanwhile) is ignored.
  if (m_certRequests.erase(transactionId) == 0 || !m_certRequests.empty()) return S_OK;
  if (m_state == kChatAwaitingCerts) return RoomCertsComplete();
  if (m_state == kDimAwaitingCerts) return DimOnline();
  if (m_state != kImAwaitingCerts) return S_OK;
  // An IM that was not started as secure becomes secure when the peer's certificates are usable.
  // The flag is raised here, not lowered.
  if (!m_secure && CertsUsable(m_peerUser.Get())) m_secure = true;
  return ImOnline();
}

HRESULT TQelImSession::AcceptIm() {
  // A secure IM goes online in two steps: it waits in kImAwaitingCerts here, and
  // OnRequestLocateResult calls ImOnline when the certificates are answered.
  if (!m_secure) return ImOnline();
  HRESULT hr = RequestPeerCerts();
  if (FAILED(hr)) return hr;
  return SetState(kImAwaitingCerts, S_OK);
}

HRESULT TQelImSession::ImOnline() {
  TQelSession* session = GetSession();
  // Refusing a second entry keeps the participants from being added, and the join event from being
  // fired, twice.
  if (!session || m_state == kImOnline) return E_UNEXPECTED;
  HRESULT hr = WatchRateMonitor();
  if (FAILED(hr)) return hr;
  // From here on CleanUpIm has to drop the rate monitor and end the channel's session with the
  // peer. A failure of WatchRateMonitor returns before this and leaves no monitor behind.
  m_channelActive = true;
  TQelParticipant* self = nullptr;
  // AddSelf hands back a reference that is not needed here, so it is released.
  if (SUCCEEDED(m_participants.AddSelf(&self)) && self) self->Release();
  if (m_peer) m_participants.Add(m_peer.Get());
  // The state is set before the join event and before the queue is dispatched, so both find the
  // conversation online with its participants listed.
  hr = SetState(kImOnline, S_OK);
  if (FAILED(hr)) return hr;
  FireParticipant(QelEvent_OnParticipantJoined, m_peer.Get(), m_fireAtOnce);
  return DispatchQueue();
}

HRESULT TQelImSession::WatchRateMonitor() {
  // Dropping an earlier monitor first keeps this object from listening to two. Every failure below
  // leaves m_rateMonitor null, so DropRateMonitor does not try to end a listening that never
  // began.
  DropRateMonitor();
  if (!m_channel) return E_UNEXPECTED;
  HRESULT hr = m_channel->GetRateMonitor(m_rateMonitor.Out());
  if (FAILED(hr) || !m_rateMonitor) {
    m_rateMonitor.Reset();
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = QelListen(m_rateMonitor.Get(), static_cast<IRateMonitorListener*>(this), true);
  if (FAILED(hr)) {
    m_rateMonitor.Reset();
    return hr;
  }
  // The current state is read once because the listener hears of changes only. A failure here is
  // not fatal and leaves RateStateNone.
  if (FAILED(m_rateMonitor->GetLastState(&m_rateState))) m_rateState = RateStateNone;
  return S_OK;
}

void TQelImSession::DropRateMonitor() {
  // Without a monitor there is nothing to do, so repeated calls are harmless.
  if (!m_rateMonitor) return;
  QelListen(m_rateMonitor.Get(), static_cast<IRateMonitorListener*>(this), false);
  m_rateMonitor.Reset();
}

// --- States --------------------------------------------------------------------------

HRESULT TQelImSession::SetState(int32_t state, HRESULT result) {
  if (state < 0) return E_INVALIDARG;
  if (!GetSession()) return E_UNEXPECTED;
  m_state = state;
  const int32_t external = InternalToExternalSessionState(state);
  // Internal steps that look the same from outside stay silent. Going from state 2 to 3 (both 50)
  // changes m_state without an event, while 4 to 5 (50 to 100) fires one. The result reaches the
  // host only with that event.
  if (external == m_externalState) return S_OK;
  m_externalState = external;
  FireStateChange(external, result);
  return S_OK;
}

// The proposal is read from the state, not stored. An incoming IM counts as a proposal of the
// standard type. In states without a proposal the result is E_FAIL and *out is left untouched.
HRESULT TQelImSession::GetProposedSessionType(int32_t* out) const {
  switch (m_state) {
    case kDimProposalSent:
    case kDimProposalReceived:
    case kImDimProposalSent:
    case kImDimProposalReceived:
      *out = QelImSessionType_Direct;
      return S_OK;
    case kImIncoming:
      *out = QelImSessionType_Standard;
      return S_OK;
    case kChatInviteReceived:
    case kImChatInviteSent:
    case kImChatInviteReceived:
    case kDimChatInviteSent:
    case kDimChatInviteReceived:
      *out = QelImSessionType_Chat;
      return S_OK;
    default:
      return E_FAIL;
  }
}

// --- Permissions ---------------------------------------------------------------------

HRESULT TQelImSession::GetPermissions(TQelSession* session, int32_t type, bool buddy,
                                      QelPermissions* out) {
  if (!out) return E_POINTER;
  if (!session) return E_UNEXPECTED;
  const char16_t* word = TypeWord(type);
  if (!word) return E_INVALIDARG;
  // For QelImSessionType_Chat the prefix becomes qelos.im.chat; the buddy flag is passed along for
  // ReadPermissions to take into account.
  QUIB::TBstr prefix(u"qelos.im.");
  if (!prefix.TryAppend(word)) return E_OUTOFMEMORY;
  return session->SecondarySessions().ReadPermissions(prefix.GetString(), buddy, out);
}

HRESULT TQelImSession::GetUserPermissions(int32_t type, const char16_t* name, QelPermissions* out) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Only S_OK makes the user a buddy; S_FALSE, though a success code, and failures count as not a
  // buddy.
  return GetPermissions(session, type, session->IsUserTrustedAsBuddy(name) == S_OK, out);
}

// --- Host operations -----------------------------------------------------------------

HRESULT TQelImSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // IUnknown and IDispatch are answered with the same face as IQelImSession, so that identity
  // comparisons through IUnknown hold. The listener interfaces are separate bases and need their
  // own casts.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelSecondarySession ||
      iid == IID_IQelImSession)
    face = static_cast<IQelImSession*>(this);
  else if (iid == IID_IRateMonitorListener)
    face = static_cast<IRateMonitorListener*>(this);
  else if (iid == IID_IDirectImSessionListener)
    face = static_cast<IDirectImSessionListener*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

HRESULT TQelImSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_Im;
  return S_OK;
}

HRESULT TQelImSession::Accept() {
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = S_OK;
    // The state selects what is being accepted. Without a pending proposal the answer is E_FAIL,
    // and Reject is not called because there is nothing to turn down.
    switch (m_state) {
      case kImIncoming:
        hr = AcceptIm();
        break;
      case kDimProposalReceived:
      case kImDimProposalReceived:
        hr = AcceptDirectIm();
        break;
      case kChatInviteReceived:
      case kImChatInviteReceived:
      case kDimChatInviteReceived:
        hr = AcceptChat();
        break;
      default:
        return E_FAIL;
    }
    // An accept that fails halfway is turned into a rejection so the proposal does not stay
    // pending. Reject works from the state at that moment; its result is dropped and the caller
    // gets the accept's failure.
    if (FAILED(hr)) Reject(QEL_E_ACCEPT_FAILED);
    return hr;
  });
}

HRESULT TQelImSession::Reject(int32_t reason) {
  return QelGuard([&]() -> HRESULT {
    // The steps below can raise events, and a handler may call Reject again. The nested call
    // reports success and leaves the work to the outer one.
    if (m_rejecting) return S_OK;
    TKeepAlive alive(this);
    m_rejecting = true;
    HRESULT hr = E_FAIL;
    if (m_state == kImIncoming) {
      hr = EndSession();
    } else if (m_state == kDimProposalReceived) {
      hr = RejectDirectIm(reason);
      if (SUCCEEDED(hr)) hr = EndSession();
    } else if (m_state == kImDimProposalReceived) {
      hr = RejectDirectIm(reason);
      // A declined direct proposal inside an IM leaves the IM itself running, unlike
      // kDimProposalReceived above, where the conversation ends.
      if (SUCCEEDED(hr)) hr = SetState(kImOnline, S_FALSE);
    } else if (m_state == kChatInviteReceived || m_state == kImChatInviteReceived ||
               m_state == kDimChatInviteReceived) {
      // The state to return to is worked out before RejectChat runs, so a state change during that
      // call cannot alter the choice. An invitation that came inside an IM or direct IM returns
      // there; a bare one goes offline.
      const int32_t next = m_state == kImChatInviteReceived    ? kImOnline
                           : m_state == kDimChatInviteReceived ? kDimOnline
                                                               : kOffline;
      hr = RejectChat(QEL_E_DECLINED);
      // The state is set even when the peer could not be told, and the first failure is what the
      // caller sees.
      const HRESULT state = SetState(next, S_OK);
      if (SUCCEEDED(hr)) hr = state;
    }
    m_rejecting = false;
    return hr;
  });
}

// Each change has its starting state: standard only from an online direct IM, direct only from an
// online IM, chat from either. Another state gives E_FAIL, an unknown type E_INVALIDARG.
HRESULT TQelImSession::ProposeChange(QelImSessionType type) {
  switch (type) {
    case QelImSessionType_Standard:
      if (m_state != kDimOnline) return E_FAIL;
      return QelGuard([&] { return TransitionDirectImToIm(S_OK); });
    case QelImSessionType_Direct:
      if (m_state != kImOnline) return E_FAIL;
      return QelGuard([&] { return SendProposalDim(); });
    case QelImSessionType_Chat:
      if (m_state != kImOnline && m_state != kDimOnline) return E_FAIL;
      return QelGuard([&] { return NewOutgoingChatSession(true); });
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelImSession::EndSession() {
  return QelGuard([&]() -> HRESULT {
    // Clean-up and its events can lead back here; the nested call returns S_OK and the outer one
    // finishes the work.
    if (m_ending) return S_OK;
    TKeepAlive alive(this);
    m_ending = true;
    // A peer that cannot be told (the link is gone) does not keep the conversation
    // open: the local steps run and the first failure is the result.
    HRESULT hr = CleanUpIm();
    const HRESULT direct = CleanUpDirectIm(false);
    if (SUCCEEDED(hr)) hr = direct;
    if (m_room || m_chatListed) {
      const HRESULT chat = CleanUpChat(E_FAIL);
      if (SUCCEEDED(hr)) hr = chat;
    }
    ClearQueue();
    // Fired after the queue is cleared, so a host that reads the count in its handler gets the new
    // value.
    FireChange(QelImSessionProp_QueuedImCount);
    // The offline event goes out while m_peer is still set, so a handler can read the remote
    // user's name. Once m_peer is reset below, that property answers E_UNEXPECTED.
    const HRESULT state = SetState(kOffline, S_OK);
    if (SUCCEEDED(hr)) hr = state;
    // The name may be emptied only now: CleanUpIm needed it to end the channel's session and to
    // unregister.
    m_peerName.Empty();
    m_peer.Reset();
    m_secure = false;
    // With the ids gone, a late certificate answer matches nothing in OnRequestLocateResult and
    // cannot bring the ended conversation online.
    m_certRequests.clear();
    m_ending = false;
    return hr;
  });
}

// Both EndSession and FinalRelease come through here. Each part is guarded by a flag that is
// cleared when it runs, so a second call does not repeat it.
HRESULT TQelImSession::CleanUpIm() {
  HRESULT hr = S_OK;
  if (m_channelActive) {
    m_channelActive = false;
    DropRateMonitor();
    if (!m_peerName.IsEmpty() && m_channel) hr = m_channel->EndSession(m_peerName.GetString());
  }
  if (m_registered && GetSession()) {
    GetSession()->UnregisterImSession(m_peerName.GetString(), this);
    m_registered = false;
  }
  return hr;
}

// This covers a conversation released without EndSession. It runs the same clean-up but sets no
// offline state itself, and the results are dropped because no caller is left to receive them.
void TQelImSession::FinalRelease() {
  CleanUpIm();
  CleanUpDirectIm(false);
  if (m_room || m_chatListed) CleanUpChat(E_FAIL);
  ClearQueue();
  m_participants.Clear();
}

// --- Participants --------------------------------------------------------------------

HRESULT TQelImSession::GetParticipant(const char16_t* name, TQelParticipant** out) {
  *out = nullptr;
  // While there is a single peer, it is returned for any name, and a non-empty name replaces the
  // one it carries. Without one the name is looked up in the list. The caller receives a
  // reference.
  if (m_peer) {
    if (name && *name) m_peer->SetName(name);
    m_peer->AddRef();
    *out = m_peer.Get();
    return S_OK;
  }
  return m_participants.Find(name, out);
}

// A missing session or identity counts as not self, and a null name is compared as an empty one.
bool TQelImSession::IsSelf(const char16_t* name) {
  TQelSession* session = GetSession();
  BSTR identity = nullptr;
  if (!session || FAILED(session->get_Identity(&identity))) return false;
  QUIB::TBstr own;
  // Attach takes over the string from get_Identity, so it is freed with the local object.
  own.Attach(identity);
  return own.CompareNormal(name ? name : u"") == 0;
}

// --- Properties ----------------------------------------------------------------------

HRESULT TQelImSession::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  // The host's variant is cleared before the id is examined, because the cases in GetPropertyValue
  // write their fields without freeing an earlier value.
  DwemVarClear(out);
  return QelGuard([&] { return GetPropertyValue(id, out); });
}

HRESULT TQelImSession::GetPropertyValue(int32_t id, VARIANT* out) {
  switch (id) {
    case QelSecondarySessionProp_Session:
      return GetSessionDispatch(out);
    case QelSecondarySessionProp_ServiceId:
      out->vt = VT_I4;
      out->lVal = QelSecondarySessionServiceId_Im;
      return S_OK;
    case QelSecondarySessionProp_State:
      out->vt = VT_I4;
      // The host sees the external value; several internal states share one.
      out->lVal = m_externalState;
      return S_OK;
    case QelSecondarySessionProp_Secure:
      out->vt = VT_BOOL;
      out->boolVal = m_secure ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case QelSecondarySessionProp_RemoteUserName: {
      if (!m_peer) return E_UNEXPECTED;
      QUIB::TBstr name = m_peer->Name();
      out->vt = VT_BSTR;
      // Detach passes the local copy's string to the host, which then owns it.
      out->bstrVal = name.Detach();
      return S_OK;
    }
    case QelSecondarySessionProp_Participants:
      return m_participants.Get(out);
    case QelSecondarySessionProp_MaxParticipants:
    case QelSecondarySessionProp_CreationTime:
    case QelImSessionProp_ChatExchange:
    case QelImSessionProp_ChatRoomName:
    case QelImSessionProp_ChatRoomFullName:
    case QelImSessionProp_ChatRoomInstance:
      return GetChatProperty(id, out);
    // No received proposal is held.
    case QelSecondarySessionProp_Invitation:
      return E_UNEXPECTED;
    case QelImSessionProp_CanStop:
      return GetCanStop(out);
    case QelImSessionProp_DirectImSessionFlag:
      return GetDimSessionFlag(DirectImSessionFlags_Peer, out);
    case QelSecondarySessionProp_Invitees:
      return GetInvitees(out);
    case QelImSessionProp_SessionType:
      out->vt = VT_I4;
      out->lVal = m_type;
      return S_OK;
    case QelImSessionProp_ProposedSessionType: {
      int32_t type = 0;
      HRESULT hr = GetProposedSessionType(&type);
      if (FAILED(hr)) return hr;
      out->vt = VT_I4;
      out->lVal = type;
      return S_OK;
    }
    case QelImSessionProp_PersonalityName:
      if (m_personality.IsEmpty()) return E_UNEXPECTED;
      out->vt = VT_BSTR;
      // The host gets its own copy, so freeing it does not touch the member.
      out->bstrVal = m_personality.Copy();
      return S_OK;
    case QelImSessionProp_MaxImLength:
    case QelImSessionProp_MaxImLengthAlt:
      return GetMaxImLength(out);
    case QelImSessionProp_RateState:
      // m_rateState keeps its last value after the monitor is dropped, so the monitor's presence
      // decides whether there is a state to report.
      if (!m_rateMonitor) return E_UNEXPECTED;
      out->vt = VT_I4;
      out->lVal = m_rateState;
      return S_OK;
    case QelImSessionProp_ReceiveRealTimeIm:
      out->vt = VT_BOOL;
      out->boolVal = m_realTime ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case QelImSessionProp_QueuedImCount:
      out->vt = VT_I4;
      out->lVal = static_cast<int32_t>(m_queue.size());
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

// The limit follows the current type, not a proposed one. A direct IM reports 0x7FFFFFFF, the
// largest int32_t (2147483647), which amounts to no practical limit; the other types answer
// E_UNEXPECTED.
HRESULT TQelImSession::GetMaxImLength(VARIANT* out) const {
  if (m_type == QelImSessionType_Standard) {
    out->vt = VT_I4;
    out->lVal = kStandardMaxImLength;
    return S_OK;
  }
  if (m_type == QelImSessionType_Direct) {
    out->vt = VT_I4;
    out->lVal = 0x7FFFFFFF;
    return S_OK;
  }
  return E_UNEXPECTED;
}

// Just two properties can be written. The others, including those get_Property can read, answer
// E_INVALIDARG, apart from the one id with its own code.
HRESULT TQelImSession::put_Property(int32_t id, VARIANT value) {
  return QelGuard([&]() -> HRESULT {
    switch (id) {
      case kNotWritableId:
        return E_NOTIMPL;
      case QelImSessionProp_PersonalityName:
        return PutPersonality(value);
      case QelImSessionProp_ReceiveRealTimeIm:
        return PutRealTime(value);
      default:
        return E_INVALIDARG;
    }
  });
}

HRESULT TQelImSession::PutPersonality(const VARIANT& value) {
  // The old name goes first, so VT_EMPTY simply clears it, and a value that cannot be converted
  // also leaves it empty.
  m_personality.Empty();
  if (value.vt != VT_EMPTY) {
    VARIANT text;
    DwemVarInit(&text);
    HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
    if (FAILED(hr)) return hr;
    const bool kept = m_personality.TryAssign(text.bstrVal ? text.bstrVal : u"");
    // The converted string is freed before the check, so both outcomes release it.
    DwemVarClear(&text);
    if (!kept) return E_OUTOFMEMORY;
  }
  // Also set after clearing, which tells a name set to empty from one that was never set.
  m_personalitySet = true;
  return S_OK;
}

HRESULT TQelImSession::PutRealTime(const VARIANT& value) {
  VARIANT flag;
  DwemVarInit(&flag);
  HRESULT hr = DwemVarChangeType(&flag, &value, VT_BOOL);
  if (FAILED(hr)) return hr;
  m_realTime = flag.boolVal != VARIANT_FALSE;
  // With a direct session open, the new value is applied to its flags right away; otherwise it is
  // just stored. A VT_BOOL owns no memory, so the variant needs no clearing.
  return m_dimSession ? PutDimSessionFlags() : S_OK;
}

HRESULT TQelImSession::get_Property_(QelImSessionProp id, VARIANT* out) {
  return get_Property(id, out);
}

HRESULT TQelImSession::put_Property_(QelImSessionProp id, VARIANT value) {
  return put_Property(id, value);
}

HRESULT TQelImSession::OnStateChange(IRateMonitor*, RateState state) {
  // Stored before the session check and the event, so the property is current even without a
  // session and a handler reads the new value.
  m_rateState = state;
  TQelSession* session = GetSession();
  if (!session) return S_OK;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(state);
  session->Events().FireEvent(QelEvent_OnImRateStateChange, args);
  return S_OK;
}

// --- Events --------------------------------------------------------------------------

void TQelImSession::FireStateChange(int32_t state, HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(state);
  args.AddI4(result);
  // The deferred path serves an outgoing conversation still inside Create, whose caller has not
  // received the object yet.
  if (m_fireAtOnce)
    session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, args);
  else
    session->Events().FireEventDeferred(QelEvent_OnSecondarySessionStateChange, args);
}

// The event carries the property's id, not its value, so callers must make the change before
// firing it.
void TQelImSession::FireChange(int32_t property) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(property);
  session->Events().FireEvent(QelEvent_OnSecondarySessionChange, args);
}

void TQelImSession::FireParticipant(DISPID id, TQelParticipant* participant, bool now) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(participant);
  // The leave event takes three more arguments than the join event; they are filled with zero and
  // empty strings to keep its argument list complete.
  if (id == QelEvent_OnParticipantLeft) {
    args.AddI4(0);
    args.AddBstr(u"");
    args.AddBstr(u"");
  }
  if (now)
    session->Events().FireEvent(id, args);
  else
    session->Events().FireEventDeferred(id, args);
}

// Unlike state and participant events, this one has no deferred path. Like the other events here,
// it is silently skipped when the session is gone.
void TQelImSession::FireIm(DISPID id, TQelParticipant* participant, TQelIm* im) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(participant);
  args.AddDispatch(im);
  session->Events().FireEvent(id, args);
}

void TQelImSession::FireSendResult(TQelParticipant* participant, TQelIm* im, HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(participant);
  args.AddDispatch(im);
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnImSendResult, args);
}

void TQelImSession::FireInputState(const char16_t* name, int32_t state) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  // A null name is sent as an empty string, so the argument is still present and the state keeps
  // its position.
  args.AddBstr(name ? name : u"");
  args.AddI4(state);
  session->Events().FireEvent(QelEvent_OnInputStateChange, args);
}

void TQelImSession::FireNotSent(TQelIm* im) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(im);
  session->Events().FireEvent(QelEvent_OnImNotSent, args);
}

}  // namespace QELOS
