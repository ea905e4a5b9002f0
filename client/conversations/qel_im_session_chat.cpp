// TQelImSession: chat conversations. The conversation asks the core chat manager for a
// room, joins it, reports the room's events as its own, sends invitations (queued until
// the room is online) and ejections, and leaves the room when it ends. A standard
// conversation that asks for a room invites its peer and becomes the chat when the peer
// joins, so the host keeps the same object.

#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_participant.h"
#include "client/pixo/qel_variant_values.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_values.h"

namespace QELOS {

namespace {

// The exchange decides whether a new room is secure: NewOutgoingChatSession takes 2 as secure and
// any other nonzero value as not secure. When the caller passes 0, it picks one of these two
// constants itself.
constexpr int32_t kSecureExchange = 2;
constexpr int32_t kOrdinaryExchange = 4;
// Error group of the mapping: room errors.
constexpr int32_t kRoomErrorGroup = 14;
// Room properties announced after each room information update.
constexpr int32_t kRoomInfoProperties[] = {6, 9, 1002, 1003, 1004, 1005, 1008, 1009};
// A rollover invitation for a room older than this is an ordinary one.
constexpr int32_t kRolloverSeconds = 30;
// Rejection reason when security is needed and not enabled.
constexpr RejectReason kRejectNotSecure = 10;

// A null error object means the operation succeeded, so it maps to S_OK. OnRequestRoomError does
// not use this helper, because there a null error still means failure.
HRESULT MappedOrZero(IError* error, int32_t group) {
  return error ? ZoltToQelError(error, group, 0) : S_OK;
}

// Returns an empty name when the participant has none or the call fails, so callers test IsEmpty
// or pass the empty name on.
QUIB::TBstr ScreenNameOf(IParticipant* participant) {
  QUIB::TBstr name;
  char16_t* text = nullptr;
  if (SUCCEEDED(participant->GetScreenName(&text)) && text) name.Attach(text);
  return name;
}

}  // namespace

// --- Creation ------------------------------------------------------------------------

HRESULT TQelImSession::CreateChat(TQelSession* session, const char16_t* room, int32_t exchange,
                                  int32_t instance, TQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelImSession* made = new TQelImSession();
  if (!made) return E_FAIL;
  HRESULT hr = QelGuard([&] { return made->InitChat(session, room, exchange, instance); });
  // A failed start releases the new object here, and *out stays null, so the caller has nothing to
  // release.
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return hr;
}

// Registers the conversation with the session and then asks for the room. Success means that the
// request went out; the room itself comes later through OnRequestRoomComplete. A null or empty
// room leaves m_roomName empty, which makes NewOutgoingChatSession generate a name.
HRESULT TQelImSession::InitChat(TQelSession* session, const char16_t* room, int32_t exchange,
                                int32_t instance) {
  if (!session) return E_UNEXPECTED;
  HRESULT hr = CommonInit(session, nullptr, nullptr, QelImSessionType_Chat);
  if (FAILED(hr)) return hr;
  m_exchange = exchange;
  m_instance = instance;
  if (room && *room && !m_roomName.TryAssign(room)) return E_OUTOFMEMORY;
  hr = session->RegisterChatSession(this);
  if (FAILED(hr)) return hr;
  // Remembers that the registration succeeded, so that CleanUpChat and TransitionToChat unregister
  // just the conversations that are really listed.
  m_chatListed = true;
  hr = NewOutgoingChatSession(m_roomName.IsEmpty());
  m_fireAtOnce = true;
  return hr;
}

// Every failure, whether no session, no manager or no interface, comes back as E_UNEXPECTED. After
// S_OK the pointer is not null, so callers need no second check.
HRESULT TQelImSession::GetChatManager(IChatManager** out) {
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<IManager> manager;
  if (FAILED(session->GetCoreManager(kChatManager, manager.Out())) || !manager)
    return E_UNEXPECTED;
  HRESULT hr = manager->QueryInterface(IID_IChatManager, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

// Settles the name, the exchange and the security of the room and then requests it. m_outgoingChat
// is set first because OnRequestRoomComplete uses it to tell a room asked for here from one that
// came with an invitation.
HRESULT TQelImSession::NewOutgoingChatSession(bool generateName) {
  TQelSession* session = GetSession();
  TQelPtr<IChatManager> manager;
  if (!session || FAILED(GetChatManager(manager.Out()))) return E_UNEXPECTED;
  m_outgoingChat = true;
  if (generateName) {
    // Noted so that ChatRoomNameNotForDisplay can keep the generated name from being shown.
    m_generatedName = true;
    char16_t* name = nullptr;
    HRESULT hr = manager->GenerateRoomName(u"Chat", &name);
    if (FAILED(hr)) return hr;
    m_roomName.Attach(name);
  }
  // Only S_OK counts as enabled; another success code such as S_FALSE means no.
  const bool enabled = session->IsSecurityEnabled(true) == S_OK;
  bool secure = false;
  // An explicit exchange wins: exchange 4 gives an ordinary room even with security enabled. With
  // exchange 0, an offline conversation follows the security setting, so enabled gives secure and
  // exchange 2. A running conversation keeps its own kind, so from kImOnline with m_secure false
  // the exchange becomes 4, whatever the setting.
  if (m_exchange != 0)
    secure = m_exchange == kSecureExchange;
  else
    secure = m_state == kOffline ? enabled : m_secure;
  if (m_exchange == 0) m_exchange = secure ? kSecureExchange : kOrdinaryExchange;
  // A secure room cannot be requested without security enabled. The check comes before m_secure is
  // written, so a refused request leaves the conversation's security as it was.
  if (secure && !enabled) return E_FAIL;
  m_secure = secure;
  return RequestChatRoom();
}

// Starts from offline or from a running standard or direct conversation; another state is refused,
// so a second request cannot overlap the first. The answer comes back through m_chatLink as
// OnRequestRoomComplete or OnRequestRoomError.
HRESULT TQelImSession::RequestChatRoom() {
  if (m_state != kOffline && m_state != kImOnline && m_state != kDimOnline) return E_UNEXPECTED;
  TQelPtr<IChatManager> manager;
  HRESULT hr = GetChatManager(manager.Out());
  if (FAILED(hr)) return hr;
  hr = manager->RequestRoom(static_cast<IChatRoomRequestor*>(&m_chatLink), m_exchange,
                            m_roomName.GetString(), nullptr, m_instance, nullptr);
  if (FAILED(hr)) return hr;
  // Each starting state has its own requested state. OnRoomStateChange later reads from it whether
  // a peer still has to be invited into the room: from kImOnline the state becomes
  // kImChatRoomRequested, from kOffline kChatRoomRequested.
  const int32_t next = m_state == kImOnline   ? kImChatRoomRequested
                       : m_state == kDimOnline ? kDimChatRoomRequested
                                               : kChatRoomRequested;
  return SetState(next, S_OK);
}

// Both kinds of request end here. A room asked for by this side is joined at once, while one from
// an invitation goes to IncomingRoom, which first decides whether the invitation may be taken.
HRESULT TQelImSession::OnRequestRoomComplete(IChatRoom* room) {
  if (!room) return E_POINTER;
  if (!GetSession()) return E_UNEXPECTED;
  TKeepAlive alive(this);
  char16_t* name = nullptr;
  HRESULT hr = room->GetName(&name);
  if (FAILED(hr)) return hr;
  // The room's own name replaces the requested one.
  m_roomName.Attach(name);
  m_room.Assign(room);
  if (!m_outgoingChat) return IncomingRoom();
  // Listening starts before the join, so that events caused by joining are not missed.
  hr = QelListen(room, static_cast<IChatRoomListener*>(&m_chatLink), true);
  if (FAILED(hr)) return hr;
  return JoinChatRoom();
}

HRESULT TQelImSession::CreateIncomingChat(TQelSession* session, IProposal* proposal,
                                          TQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_UNEXPECTED;
  TQelImSession* made = new TQelImSession();
  if (!made) return E_FAIL;
  HRESULT hr = QelGuard([&]() -> HRESULT {
    HRESULT step = made->CommonInit(session, nullptr, nullptr, QelImSessionType_Chat);
    if (FAILED(step)) return step;
    // The conversation is listed before the proposal is looked at, so a proposal that fails early
    // still leaves m_chatListed matching the session's list.
    step = session->RegisterChatSession(made);
    if (FAILED(step)) return step;
    made->m_chatListed = true;
    made->m_fireAtOnce = true;
    // Success here means that the room or the proposer's certificates were asked for. Whether the
    // user is asked, the invitation is accepted or it is declined is settled later in
    // IncomingRoom.
    return made->NewIncomingChatSession(proposal);
  });
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return hr;
}

// Takes the peer and the security from the proposal, keeps the proposal so that it can be answered
// later, and asks for its room. A secure proposal to an offline conversation goes through the
// certificate request first.
HRESULT TQelImSession::NewIncomingChatSession(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (m_state != kOffline && m_state != kImOnline && m_state != kDimOnline) return E_UNEXPECTED;
  char16_t* proposer = nullptr;
  HRESULT hr = proposal->GetProposerName(&proposer);
  if (FAILED(hr)) return hr;
  m_peerName.Attach(proposer);
  hr = TQelParticipant::Create(session, m_peerName.GetString(), m_peer.Out());
  if (FAILED(hr)) return hr;
  bool secure = false;
  hr = proposal->GetSecureFlag(&secure);
  if (FAILED(hr)) return hr;
  if (m_state == kOffline) {
    if (m_secure && session->IsSecurityEnabled(true) != S_OK) {
      proposal->Reject(kRejectNotSecure, nullptr);
      return E_FAIL;
    }
    m_secure = secure;
  } else if (secure != m_secure) {
    // A running conversation does not change its security: a secure proposal to an ordinary
    // conversation, or the reverse, is declined.
    proposal->Reject(QelToZoltRejectReason(QEL_E_DECLINED), nullptr);
    return E_FAIL;
  }
  m_proposal.Assign(proposal);
  // As owner, the chat link hears when the proposer cancels, in OnProposalCancelled. DropProposal
  // takes the ownership back.
  proposal->SetOwner(static_cast<IProposalOwner*>(&m_chatLink));
  if (m_state == kOffline && m_secure) return RequestSecureProposal(proposal);
  return RequestProposedRoom(proposal);
}

// The answer uses the same requestor interface as RequestRoom, so it also arrives in
// OnRequestRoomComplete, where m_outgoingChat is false for an invitation.
HRESULT TQelImSession::RequestProposedRoom(IProposal* proposal) {
  TQelPtr<IChatManager> manager;
  HRESULT hr = GetChatManager(manager.Out());
  if (FAILED(hr)) return hr;
  return manager->RequestProposedRoom(static_cast<IChatRoomRequestor*>(&m_chatLink), proposal,
                                      nullptr);
}

// A secure invitation asks for the room once the proposer's certificates are known.
HRESULT TQelImSession::RequestSecureProposal(IProposal* proposal) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // The context holds the proposal and the peer's user while the certificates are fetched;
  // ContinueInvitation picks up from it.
  SProposalCertContext context;
  context.incoming = true;
  context.proposal.Assign(proposal);
  HRESULT hr = session->CreateUser(m_peerName.GetString(), false, context.user.Out());
  if (FAILED(hr)) return hr;
  int32_t id = 0;
  hr = RequestUserCerts(context.user.Get(), &id);
  if (FAILED(hr)) return hr;
  // Filed under the id of the certificate request, which is how the answer finds the invitation it
  // belongs to.
  m_certContexts[id] = std::move(context);
  return S_OK;
}

// The certificates of a waiting invitation's peer are known (or could not be fetched).
HRESULT TQelImSession::ContinueInvitation(SProposalCertContext& context) {
  // Received and outgoing invitations wait in the same map, and the incoming flag tells them
  // apart. The rest of the method handles received ones.
  if (!context.incoming) return SendSecureInvitation(context);
  if (CertsUsable(context.user.Get()) && SUCCEEDED(RequestProposedRoom(context.proposal.Get())))
    return S_OK;
  // The proposer hears that the invitation cannot be taken.
  if (context.proposal)
    context.proposal->Reject(QelToZoltRejectReason(QEL_E_ACCEPT_FAILED), nullptr);
  // From here a refused secure invitation is treated like a failed room request. The null error
  // becomes E_FAIL, and a conversation that is still offline is first announced to the session's
  // listeners.
  return OnRequestRoomError(nullptr);
}

// With the invitee's certificates usable and the own signing certificate at hand, the
// room sends the invitation with its key; else the invitation fails (506, or the end
// of a rollover).
HRESULT TQelImSession::SendSecureInvitation(SProposalCertContext& context) {
  const bool usable = CertsUsable(context.user.Get());
  TQelPtr<TQelContext> request;
  HRESULT hr = TQelContext::Create(context.id, request.Out());
  if (FAILED(hr)) return hr;
  IUnknown* handle = static_cast<IUnknown*>(request.Get());
  // The list takes over the reference before anything is sent. The handle therefore stays valid
  // both for the room's reply, which TakeContextId matches by pointer, and for InvitationFailed
  // below.
  m_contexts.push_back(request.Detach());
  TQelSession* session = GetSession();
  TQelSecurityManager* security = session ? session->SecurityManager() : nullptr;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> encryption;
  // Starts as a failure, so that unusable certificates, a missing room or a missing signing
  // certificate all end in InvitationFailed. Only a successful SecureInvite2 changes it.
  hr = E_FAIL;
  if (usable && m_room && security &&
      SUCCEEDED(security->GetCerts(nullptr, signing.Out(), nullptr)) && signing &&
      SUCCEEDED(context.user->GetCerts(encryption.Out(), nullptr, nullptr))) {
    hr = m_room->SecureInvite2(context.name.GetString(), context.message.GetString(), nullptr,
                               signing.Get(), encryption.Get(), context.flags, handle, -1);
  }
  if (FAILED(hr)) return InvitationFailed(context.name.GetString(), E_FAIL, false, handle);
  m_inviteesSent.push_back(context.name);
  return S_OK;
}

// The standard or direct conversation with the inviter that this invitation continues:
// 0 and the conversation, 1 for none (or an ordinary invitation).
HRESULT TQelImSession::GetRolloverImSession(TQelImSession** out) {
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session || !m_room) return E_UNEXPECTED;
  ChatInviteFlags flags = 0;
  HRESULT hr = m_room->GetInviteFlags(&flags);
  if (FAILED(hr)) return hr;
  if (!(flags & ChatInviteFlags_Rollover)) return S_FALSE;
  int32_t created = 0;
  hr = m_room->GetCreationTime(&created);
  if (FAILED(hr)) return hr;
  // Both times are the host's: the local clock may be set differently.
  int32_t now = 0;
  // An E_FAIL from here has the same effect as a room that is too old: IncomingRoom goes on with
  // an ordinary invitation.
  hr = HostTime(now);
  if (FAILED(hr)) return hr;
  // Widened to 64 bits so that the subtraction cannot overflow. With a room created at 1000, a
  // time of 1030 gives 30 and still counts as a rollover, while 1031 gives 31 and returns E_FAIL.
  if (static_cast<int64_t>(now) - created > kRolloverSeconds) return E_FAIL;
  TQelImSession* found = session->FindImSession(m_peerName.GetString());
  // A conversation cannot continue itself, and one that is already a chat is not turned into
  // another chat.
  if (!found || found == this || found->m_type == QelImSessionType_Chat) return S_FALSE;
  // The caller gets its own reference; IncomingRoom adopts it.
  found->AddRef();
  *out = found;
  return S_OK;
}

// The session's host time (property 20) in Unix seconds.
HRESULT TQelImSession::HostTime(int32_t& seconds) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetSession()->get_Property(QelSessionProp_HostTime, &value);
  // A value that is not a date is a failure, so seconds is written only from a real time. There is
  // no check of the session here; GetRolloverImSession has made it before calling.
  if (SUCCEEDED(hr)) hr = value.vt == VT_DATE ? DwemVarTimeToUnixTime(value.date, &seconds) : E_FAIL;
  DwemVarClear(&value);
  return hr;
}

// Another chat conversation of the session on the same room object.
TQelImSession* TQelImSession::GetDuplicateChatImSession() {
  TQelSession* session = GetSession();
  if (!session || !m_room) return nullptr;
  // Passing this keeps the conversation from being found as its own duplicate, since it holds the
  // same room.
  return session->FindChatSession(m_room.Get(), this);
}

// Decides what becomes of an invitation once its room is known. The checks run in order: rollover,
// permissions, away, then takeover by an existing conversation. Only an invitation that passes
// them all without a takeover is announced as a new conversation.
HRESULT TQelImSession::IncomingRoom() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelImSession* rolloverRaw = nullptr;
  HRESULT hr = GetRolloverImSession(&rolloverRaw);
  auto rollover = TQelPtr<TQelImSession>::Adopt(rolloverRaw);
  if (FAILED(hr)) {
    // A rollover for a room made too long ago is an ordinary invitation.
    if (hr != E_FAIL) {
      // Any failure other than E_FAIL ends the invitation, and the proposer is told why.
      RejectChat(hr);
      return hr;
    }
    rollover.Reset();
  }
  QelPermissions permission = QelPermissions_Ask;
  // The chat permission is asked first and a Deny is final. The rollover permission is looked up
  // only when chat itself is not denied.
  hr = GetUserPermissions(QelImSessionType_Chat, m_peerName.GetString(), &permission);
  if (FAILED(hr)) return hr;
  if (rollover && permission != QelPermissions_Deny) {
    hr = GetUserPermissions(QelImSessionType_Rollover, m_peerName.GetString(), &permission);
    if (FAILED(hr)) return hr;
    // An automatic accept needs m_sent on the conversation being continued. If both permissions
    // say Allow but m_sent is false, the result is Ask and the user decides.
    if (permission == QelPermissions_Allow && !rollover->m_sent) permission = QelPermissions_Ask;
  }
  if (permission == QelPermissions_Deny) {
    RejectChat(QEL_E_DECLINED);
    return E_FAIL;
  }
  // Checked after the permissions, so a denied peer gets the plain decline and not the away
  // reason.
  if (session->AutoRejectsWhileAway()) {
    RejectChat(QEL_E_DECLINED_AWAY);
    return E_FAIL;
  }
  // The existing conversation takes over the room and the proposal, so this object is not
  // announced.
  if (rollover) return rollover->TransitionToChat(this, permission);
  if (TQelImSession* duplicate = GetDuplicateChatImSession()) {
    // An offline duplicate can simply carry on with the new invitation. One in another state keeps
    // its room, and only the proposal is answered below.
    if (duplicate->m_externalState == QelSecondarySessionState_Offline)
      return duplicate->TransitionToChat(this, permission);
    auto proposal = TQelPtr<IProposal>::Adopt(m_proposal.Detach());
    // The proposal is about to be let go, so its cancellation must no longer reach this
    // conversation.
    if (proposal) proposal->SetOwner(nullptr);
    // Released without leaving. If m_room were kept, CleanUpChat would call Leave on the room
    // object that the duplicate is using.
    m_room.Reset();
    // The user is already in this room, so the proposal is accepted without a second join. While
    // the duplicate is neither offline nor online, the invitation is refused.
    if (duplicate->m_externalState == QelSecondarySessionState_Online)
      return proposal ? proposal->Accept(nullptr) : E_UNEXPECTED;
    if (proposal) proposal->Reject(QelToZoltRejectReason(QEL_E_ACCEPT_FAILED), nullptr);
    return QEL_E_ACCEPT_FAILED;
  }
  hr = QelListen(m_room.Get(), static_cast<IChatRoomListener*>(&m_chatLink), true);
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(QelSecondarySessionServiceId_Im);
  // Fired before the state moves on, so that listeners know the conversation before they hear
  // about its changes.
  session->Events().FireEvent(QelEvent_OnNewSecondarySession, args);
  if (permission == QelPermissions_Allow) {
    // AcceptChat picks the joining state from m_state, so the received state has to be in place
    // before Accept runs.
    m_state = kChatInviteReceived;
    return Accept();
  }
  return SetState(kChatInviteReceived, S_OK);
}

// This conversation takes over the invitation, room and room name of from.
HRESULT TQelImSession::TransitionToChat(TQelImSession* from, QelPermissions permission) {
  if (!from) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TKeepAlive alive(this);
  // An offline conversation has no security to protect and takes that of from. A running one
  // refuses a room of the other kind, and from is cleaned up by RejectChat.
  if (m_state != kOffline && from->m_secure != m_secure) {
    // A conversation keeps its security: a room of the other kind is refused.
    from->RejectChat(QEL_E_DECLINED);
    return E_FAIL;
  }
  m_secure = from->m_secure;
  m_proposal.Assign(from->m_proposal.Get());
  from->m_proposal.Reset();
  // Ownership moves along with the proposal, so a cancellation now reaches this conversation and
  // not from.
  if (m_proposal) m_proposal->SetOwner(static_cast<IProposalOwner*>(&m_chatLink));
  m_room.Assign(from->m_room.Get());
  // With room and proposal gone, a later CleanUpChat of from neither leaves the room nor touches
  // the proposal.
  from->m_room.Reset();
  m_roomName = from->m_roomName;
  from->m_roomName.Empty();
  // The room is the inviter's: whether its name may be shown is the invitation's.
  m_outgoingChat = false;
  m_generatedName = false;
  if (from->m_chatListed) {
    // from leaves the session's list before this conversation enters it, so that the room is not
    // listed under both.
    session->UnregisterChatSession(from);
    from->m_chatListed = false;
  }
  from->m_peerName.Empty();
  if (SUCCEEDED(session->RegisterChatSession(this))) m_chatListed = true;
  if (!m_room) return E_POINTER;
  HRESULT hr = QelListen(m_room.Get(), static_cast<IChatRoomListener*>(&m_chatLink), true);
  if (FAILED(hr)) return hr;
  // A running conversation remembers in its state what it was: kImOnline becomes
  // kImChatInviteReceived, so that a cancelled or lost room can lead back to it. States other than
  // the three tested stay as they are.
  int32_t next = m_state;
  if (m_state == kOffline)
    next = kChatInviteReceived;
  else if (m_state == kImOnline)
    next = kImChatInviteReceived;
  else if (m_state == kDimOnline)
    next = kDimChatInviteReceived;
  if (permission == QelPermissions_Allow) {
    m_state = next;
    return Accept();
  }
  // With Ask, the new state tells the user about the invitation, and the conversation waits for
  // the answer.
  if (permission == QelPermissions_Ask) return SetState(next, S_OK);
  return S_OK;
}

// Joins first and changes the state only when the join request was taken, so a failed join leaves
// the invitation open to another answer. The chat goes online later, in OnRoomInfoUpdate.
HRESULT TQelImSession::AcceptChat() {
  if (!m_room) return E_UNEXPECTED;
  HRESULT hr = JoinChatRoom();
  if (FAILED(hr)) return hr;
  const int32_t next = m_state == kImChatInviteReceived    ? kImChatJoining
                       : m_state == kDimChatInviteReceived ? kDimChatJoining
                                                           : kChatJoining;
  return SetState(next, S_OK);
}

// Cleans up only when the rejection went out. If Reject fails, the proposal and the room are kept.
// CleanUpChat then drops the proposal through DropProposal.
HRESULT TQelImSession::RejectChat(HRESULT reason) {
  if (!m_proposal) return E_UNEXPECTED;
  HRESULT hr = m_proposal->Reject(QelToZoltRejectReason(reason), nullptr);
  if (FAILED(hr)) return hr;
  return CleanUpChat(reason);
}

void TQelImSession::DropProposal() {
  if (!m_proposal) return;
  // Ownership is cleared before the release, because others may still hold the proposal and its
  // cancellation would otherwise reach a conversation that is done with it.
  m_proposal->SetOwner(nullptr);
  m_proposal.Reset();
}

HRESULT TQelImSession::TChatLink::OnProposalCancelled(IProposal*, CancelReason) {
  TKeepAlive alive(m_owner);
  const int32_t state = m_owner->m_state;
  // The ranges rely on the numeric order of the state constants, so a new state must be placed
  // with care. For example, kImChatJoining falls back to kImOnline, kDimChatJoining to kDimOnline,
  // and a state outside both ranges to kOffline.
  const int32_t next = state >= kImDimProposalSent && state <= kImChatJoining   ? kImOnline
                       : state >= kDimChatInviteSent && state <= kDimChatJoining ? kDimOnline
                                                                                 : kOffline;
  m_owner->SetState(next, QEL_E_CANCELLED);
  return m_owner->CleanUpChat(QEL_E_CANCELLED);
}

HRESULT TQelImSession::OnRequestRoomError(IError* error) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TKeepAlive alive(this);
  // Still offline means that no room request has moved the state and the conversation was not
  // announced yet. It is announced first, so that listeners know the object whose failure follows.
  if (m_state == kOffline) {
    TQelEventArgs args;
    args.AddDispatch(this);
    args.AddI4(QelSecondarySessionServiceId_Im);
    session->Events().FireEvent(QelEvent_OnNewSecondarySession, args);
    m_externalState = QelSecondarySessionState_ReceivedProposal;
  }
  // A missing error object still means failure here, so it becomes E_FAIL.
  const HRESULT result = error ? ZoltToQelError(error, kRoomErrorGroup, 0) : E_FAIL;
  return InvitationFailed(nullptr, result, true, nullptr);
}

HRESULT TQelImSession::JoinChatRoom() {
  if (!m_room) return E_UNEXPECTED;
  HRESULT hr = m_room->Join();
  if (FAILED(hr)) return hr;
  // The key is sent only after Join succeeded, and its outcome does not affect the join.
  if (m_secure) SendRoomKeyToGateway();
  return S_OK;
}

// An enterprise gateway that decrypts for its users gets the room key too; the room
// works without it, so failures are ignored.
void TQelImSession::SendRoomKeyToGateway() {
  TQelSession* session = GetSession();
  TQelSecurityManager* security = session ? session->SecurityManager() : nullptr;
  IManager* manager = session ? session->GatewayManager() : nullptr;
  TQelPtr<IGatewayManager> gateway;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> gatewayCert;
  // The gateway certificate is only a condition: without it nothing is sent, but it is not passed
  // on to SendChatKey.
  if (!security || !manager ||
      FAILED(manager->QueryInterface(IID_IGatewayManager, gateway.OutVoid())) || !gateway ||
      FAILED(security->GetCerts(nullptr, signing.Out(), gatewayCert.Out())) || !signing ||
      !gatewayCert)
    return;
  gateway->SendChatKey(m_room.Get(), signing.Get());
}

// Waits (23) for the certificates of everyone listed; online at once when none was
// asked for.
HRESULT TQelImSession::RequestRoomCerts() {
  HRESULT hr = SetState(kChatAwaitingCerts, S_OK);
  if (FAILED(hr)) return hr;
  // Single failures are ignored. A participant whose request fails adds no id to m_certRequests
  // and so does not hold the room back.
  for (size_t i = 0; i < m_participants.Count(); ++i) RequestParticipantCerts(m_participants.At(i));
  // Empty when nobody is listed or every request failed; then no answer will come to bring the
  // room online, so it is done here.
  return m_certRequests.empty() ? RoomCertsComplete() : S_OK;
}

// Online once the participants' certificates are in; invitations made meanwhile go then.
HRESULT TQelImSession::RoomCertsComplete() {
  HRESULT hr = ChatOnline();
  if (FAILED(hr)) return hr;
  return FlushChatInvitations();
}

// The user of a secure room's participant is kept while the conversation is in the
// room, so that the signatures of its messages can be checked.
HRESULT TQelImSession::RequestParticipantCerts(TQelParticipant* participant) {
  TQelPtr<TQelUser> user;
  HRESULT hr = participant->GetUser(user.Out());
  if (FAILED(hr) || !user) return FAILED(hr) ? hr : E_FAIL;
  int32_t id = 0;
  hr = RequestUserCerts(user.Get(), &id);
  if (FAILED(hr)) return hr;
  // Recorded for every request, even when the user is already kept, since the room waits for all
  // the ids in this set.
  m_certRequests.insert(id);
  // Compares pointers so that the same user object is kept only once.
  for (const TQelPtr<TQelUser>& kept : m_roomUsers)
    if (kept.Get() == user.Get()) return S_OK;
  m_roomUsers.push_back(std::move(user));
  return S_OK;
}

// The queue is dispatched only after the state change succeeded, so nothing goes out to a room
// that is not online.
HRESULT TQelImSession::ChatOnline() {
  HRESULT hr = SetState(kChatOnline, S_OK);
  if (FAILED(hr)) return hr;
  return DispatchQueue();
}

// Turns a standard or direct conversation into the chat. It runs when the invited peer joins, or
// at once when the peer is the user. The old side is cleaned up and the type changed before the
// conversation is listed as a chat and goes online.
HRESULT TQelImSession::TransitionToChatComplete() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  CleanUpUponEnteringChatRoom();
  m_type = QelImSessionType_Chat;
  FireChange(QelImSessionProp_SessionType);
  if (SUCCEEDED(session->RegisterChatSession(this))) m_chatListed = true;
  return ChatOnline();
}

// The standard side of the conversation ends; the peer stays only as a room occupant.
HRESULT TQelImSession::CleanUpUponEnteringChatRoom() {
  CleanUpIm();
  m_peer.Reset();
  // Once in the room, a late cancellation of the invitation must not reach OnProposalCancelled,
  // which would move the state back and clean up the chat.
  DropProposal();
  return S_OK;
}

HRESULT TQelImSession::WatchRoomRateMonitor() {
  // This runs each time the room comes online, also after a pause, so the earlier monitor is
  // dropped first.
  DropRateMonitor();
  HRESULT hr = m_room->GetRateMonitor(m_rateMonitor.Out());
  if (FAILED(hr) || !m_rateMonitor) {
    m_rateMonitor.Reset();
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = QelListen(m_rateMonitor.Get(), static_cast<IRateMonitorListener*>(this), true);
  if (FAILED(hr)) {
    m_rateMonitor.Reset();
    return hr;
  }
  // An unreadable rate state is not an error; the conversation starts from RateStateNone.
  if (FAILED(m_rateMonitor->GetLastState(&m_rateState))) m_rateState = RateStateNone;
  return S_OK;
}

// --- Room events ---------------------------------------------------------------------

HRESULT TQelImSession::OnRoomStateChange(IChatRoom* room, ConnectionState state, IError* error) {
  if (!room) return E_POINTER;
  // Ignores a room this conversation does not hold, such as one already handed over by
  // TransitionToChat or released by CleanUpChat.
  if (room != m_room.Get()) return S_FALSE;
  TKeepAlive alive(this);
  const HRESULT result = MappedOrZero(error, kRoomErrorGroup);
  switch (state) {
    case ConnectionState_ReconnectPending:
      return SetState(kChatPaused, result);
    case ConnectionState_Online: {
      HRESULT hr = WatchRoomRateMonitor();
      if (FAILED(hr)) return hr;
      // The room was asked for from a running conversation and is now ready, so its peer is
      // invited. The conversation becomes a chat only when that peer joins, in OnRoomUserJoined.
      if (m_state == kImChatRoomRequested || m_state == kDimChatRoomRequested) {
        // In a conversation with oneself the invitee is already in the room, and there is no join
        // to wait for.
        if (IsSelf(m_peerName.GetString())) return TransitionToChatComplete();
        hr = SendProposalChat(m_peerName.GetString(), nullptr, 0, true);
        if (FAILED(hr)) return hr;
        return SetState(m_state == kImChatRoomRequested ? kImChatInviteSent : kDimChatInviteSent,
                        S_OK);
      }
      // After a reconnect the conversation is already a chat, so only the queued invitations are
      // left to send. The state returns to online through OnRoomInfoUpdate.
      if (m_state == kChatPaused) return FlushChatInvitations();
      CleanUpUponEnteringChatRoom();
      if (m_type != QelImSessionType_Chat) {
        m_type = QelImSessionType_Chat;
        FireChange(QelImSessionProp_SessionType);
      }
      m_iconRequest = false;
      return FlushChatInvitations();
    }
    case ConnectionState_Offline:
    case ConnectionState_SigningOff: {
      // A room lost while joining an invitation also rejects the proposal, which cleans up the
      // chat. The state is still unchanged after that, so the choice below works on the joining
      // state.
      if (m_state == kChatJoining || m_state == kImChatJoining || m_state == kDimChatJoining)
        RejectChat(E_FAIL);
      int32_t next = kOffline;
      // Again relies on the order of the constants. kImDimProposalReceived is taken out of the
      // range by name. kImChatJoining gives kImOnline, while kChatOnline matches neither range and
      // gives kOffline.
      if (m_state >= kImChatInviteSent && m_state <= kImChatJoining &&
          m_state != kImDimProposalReceived)
        next = kImOnline;
      else if (m_state >= kDimChatInviteSent && m_state <= kDimChatJoining)
        next = kDimOnline;
      HRESULT hr = SetState(next, result);
      // A conversation that falls back to kImOnline or kDimOnline goes on and is not cleaned up
      // here. The result returned is that of SetState.
      if (next == kOffline) CleanUpChat(result);
      return hr;
    }
    default:
      return S_OK;
  }
}

// The information update is what brings a joined room online; the room's Online event alone does
// not. Later updates in other states just refresh the name and announce the properties.
HRESULT TQelImSession::OnRoomInfoUpdate() {
  if (!GetSession()) return E_UNEXPECTED;
  if (!m_room) return S_FALSE;
  TKeepAlive alive(this);
  char16_t* name = nullptr;
  HRESULT hr = m_room->GetName(&name);
  if (FAILED(hr)) return hr;
  m_roomName.Attach(name);
  switch (m_state) {
    case kChatRoomRequested:
    case kChatJoining:
      // A secure room first waits for its participants' certificates, and RoomCertsComplete then
      // brings it online.
      hr = m_secure ? RequestRoomCerts() : ChatOnline();
      if (FAILED(hr)) return hr;
      break;
    case kImChatRoomRequested:
    case kImChatJoining:
    case kDimChatRoomRequested:
    case kDimChatJoining:
    case kChatPaused:
      hr = ChatOnline();
      if (FAILED(hr)) return hr;
      break;
    default:
      break;
  }
  for (int32_t property : kRoomInfoProperties) FireChange(property);
  return S_OK;
}

HRESULT TQelImSession::OnRoomUserJoined(IParticipant* record) {
  if (!record) return E_POINTER;
  if (!GetSession()) return E_UNEXPECTED;
  TKeepAlive alive(this);
  QUIB::TBstr name = ScreenNameOf(record);
  if (name.IsEmpty()) return E_FAIL;
  TQelParticipant* added = nullptr;
  // The result is kept and not returned at once, because the invitation and the change to a chat
  // must be handled even if the participant could not be added.
  const HRESULT add = m_participants.Add(record, &added);
  auto participant = TQelPtr<TQelParticipant>::Adopt(added);
  InvitationComplete(name.GetString());
  // The invited peer has arrived, so the standard or direct conversation becomes the chat. This
  // sets kChatOnline, so the checks below already treat the peer as a participant of an online
  // room.
  if ((m_state == kImChatInviteSent || m_state == kDimChatInviteSent) &&
      m_peerName.CompareNormal(name.GetString()) == 0) {
    HRESULT hr = TransitionToChatComplete();
    if (FAILED(hr)) return hr;
  }
  // Someone who joins while the room waits for certificates adds one more request to the wait. In
  // earlier states nothing is asked for, because RequestRoomCerts goes through the whole list
  // later.
  if (SUCCEEDED(add) && m_secure && (m_state == kChatOnline || m_state == kChatAwaitingCerts))
    RequestParticipantCerts(participant.Get());
  // Before the room is online, joins are reported only as a change of the participants property,
  // not as single arrivals.
  if (SUCCEEDED(add) && m_state == kChatOnline)
    FireParticipant(QelEvent_OnParticipantJoined, participant.Get(), true);
  if (m_state == kChatOnline) return FlushChatInvitations();
  if (SUCCEEDED(add)) FireChange(QelSecondarySessionProp_Participants);
  return S_OK;
}

HRESULT TQelImSession::OnRoomUserLeft(IParticipant* record) {
  if (!record) return E_POINTER;
  if (!GetSession()) return E_UNEXPECTED;
  TKeepAlive alive(this);
  TQelParticipant* removed = nullptr;
  // Remove hands back the listed participant, which the event still needs. Someone who was not
  // listed gives a failure and no event.
  HRESULT hr = m_participants.Remove(record, &removed);
  if (FAILED(hr)) return hr;
  auto participant = TQelPtr<TQelParticipant>::Adopt(removed);
  // Marked as left before the event, so that its handlers see the new state.
  if (participant) participant->SetState(TQelParticipantList::kLeft);
  FireParticipant(QelEvent_OnParticipantLeft, participant.Get(), true);
  return S_OK;
}

HRESULT TQelImSession::OnRoomMessage(IParticipant* sender, IIm* im) {
  if (!sender || !im) return E_POINTER;
  QUIB::TBstr name = ScreenNameOf(sender);
  // An unreadable sender name does not lose the message; it is passed on with an empty name.
  return ImReceived(name.GetString(), im);
}

HRESULT TQelImSession::OnRoomHostError(IUnknown* context, IError* error) {
  return ImError(nullptr, context, error, kRoomErrorGroup);
}

// --- Ejections -----------------------------------------------------------------------

HRESULT TQelImSession::Eject(const char16_t* name, const char16_t*, int32_t* transactionId) {
  if (transactionId) *transactionId = 0;
  return QelGuard([&] { return EjectChat(name, transactionId); });
}

// Success means that the room took the request. The outcome follows in OnRoomEjectReply, with the
// same id as returned here.
HRESULT TQelImSession::EjectChat(const char16_t* name, int32_t* transactionId) {
  if (!m_room) return E_UNEXPECTED;
  if (!name || !*name) return E_INVALIDARG;
  int32_t id = 0;
  TQelPtr<TQelContext> context;
  HRESULT hr = TQelContext::Create(&id, context.Out());
  if (FAILED(hr)) return hr;
  hr = m_room->Eject(name, static_cast<IUnknown*>(context.Get()));
  if (FAILED(hr)) return hr;
  // Stored only once the room has taken the request; until then the local pointer owns the context
  // and releases it on failure.
  m_contexts.push_back(context.Detach());
  if (transactionId) *transactionId = id;
  return S_OK;
}

HRESULT TQelImSession::OnRoomEjectReply(const char16_t* name, IUnknown* context, IError* error) {
  if (!GetSession()) return E_UNEXPECTED;
  // A context that is not in the list gives the id 0, and the result is still reported under the
  // name.
  FireInviteResult(QelEvent_OnEjectResult, name, TakeContextId(context),
                   MappedOrZero(error, kRoomErrorGroup));
  return S_OK;
}

// Contexts come back from the room as the IUnknown this conversation gave it; only ours
// are read, and each is forgotten with its answer.
int32_t TQelImSession::TakeContextId(IUnknown* context) {
  for (auto it = m_contexts.begin(); context && it != m_contexts.end(); ++it) {
    // Compares the same IUnknown cast that was handed out, and does not call into a context that
    // does not match.
    if (static_cast<IUnknown*>(*it) != context) continue;
    const int32_t id = (*it)->GetTransId();
    (*it)->Release();
    // Erasing invalidates the iterator, so the loop must end here. A second answer with the same
    // context finds nothing and gets 0.
    m_contexts.erase(it);
    return id;
  }
  return 0;
}

void TQelImSession::ReleaseContexts() {
  for (TQelContext* context : m_contexts) context->Release();
  m_contexts.clear();
}

// --- Properties and sending ----------------------------------------------------------

HRESULT TQelImSession::GetChatProperty(int32_t id, VARIANT* out) {
  // The values are read from the room at each call and not kept here, so there are none before the
  // room exists or after CleanUpChat.
  if (!m_room) return E_UNEXPECTED;
  switch (id) {
    case QelImSessionProp_ChatExchange:
    case QelImSessionProp_ChatRoomInstance:
    case QelSecondarySessionProp_MaxParticipants:
    case QelSecondarySessionProp_CreationTime: {
      int32_t value = 0;
      HRESULT hr = id == QelImSessionProp_ChatExchange       ? m_room->GetExchangeId(&value)
                   : id == QelImSessionProp_ChatRoomInstance ? m_room->GetInstanceNumber(&value)
                   : id == QelSecondarySessionProp_MaxParticipants
                       ? m_room->GetMaxOccupants(&value)
                       : m_room->GetCreationTime(&value);
      if (FAILED(hr)) return hr;
      out->vt = VT_I4;
      out->lVal = value;
      return S_OK;
    }
    case QelImSessionProp_ChatRoomName:
    case QelImSessionProp_ChatRoomFullName: {
      // Only S_OK hides the name. E_FAIL, for a received room without the mark, lets it be shown.
      if (ChatRoomNameNotForDisplay() == S_OK) return QEL_E_NOT_FOUND;
      char16_t* text = nullptr;
      HRESULT hr = id == QelImSessionProp_ChatRoomName ? m_room->GetName(&text)
                                                       : m_room->GetFullyQualifiedName(&text);
      if (FAILED(hr)) return hr;
      QUIB::TBstr value;
      value.Attach(text);
      out->vt = VT_BSTR;
      // Detach passes the string to the caller, who frees it with the VARIANT.
      out->bstrVal = value.Detach();
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

// 0: the room's name is not to be shown (generated here, or so marked by the inviter);
// 1: a name given here; E_FAIL: a received room without the mark, or no room.
HRESULT TQelImSession::ChatRoomNameNotForDisplay() {
  if (m_outgoingChat) return m_generatedName ? S_OK : S_FALSE;
  ChatInviteFlags flags = 0;
  if (!m_room || FAILED(m_room->GetInviteFlags(&flags))) return E_FAIL;
  return (flags & ChatInviteFlags_HiddenName) ? S_OK : E_FAIL;
}

// In a secure room the message is signed with the own signing certificate and
// encrypted with the room key.
HRESULT TQelImSession::SendImChat(TQelIm* im) {
  if (!m_room) return E_UNEXPECTED;
  if (!im || !im->CoreIm()) return E_POINTER;
  if (m_secure) {
    TQelSession* session = GetSession();
    TQelSecurityManager* security = session ? session->SecurityManager() : nullptr;
    if (!security) return E_UNEXPECTED;
    TQelPtr<IX509Certificate> signing;
    HRESULT hr = security->GetCerts(nullptr, signing.Out(), nullptr);
    if (FAILED(hr)) return hr;
    // The core message is encrypted before it is handed to the room. If that or the certificate
    // lookup fails, nothing is sent, so a secure room gets no plain message instead.
    hr = m_room->EncryptMessage(im->CoreIm(), signing.Get());
    if (FAILED(hr)) return hr;
  }
  // The message object goes along as context; OnRoomHostError passes the context it gets back to
  // ImError.
  return m_room->SendMessage(im->CoreIm(), static_cast<IQelIm*>(im));
}

// Ends the chat side: open invitations are reported with result, the room is left and the
// conversation is taken off the session's list. A repeated call finds empty lists and no room.
// Without a session nothing is cleaned up.
HRESULT TQelImSession::CleanUpChat(HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  m_inviteesSent.clear();
  FailWaitingInvitations(result);
  ReleaseContexts();
  m_certRequests.clear();
  m_roomUsers.clear();
  if (!m_invitations.empty()) {
    std::vector<SChatInvitation> queued;
    // Emptied before the events go out, because a handler may call back into the conversation and
    // change m_invitations during the loop.
    queued.swap(m_invitations);
    for (const SChatInvitation& invitation : queued)
      FireInviteResult(QelEvent_OnInviteResult, invitation.name.GetString(), invitation.id,
                       result);
    FireChange(QelSecondarySessionProp_Invitees);
  }
  // m_room is already null while the room is being left, so a call that comes in meanwhile sees no
  // room. The listener is removed before Leave, so the conversation does not hear its own
  // departure.
  if (TQelPtr<IChatRoom> room = std::move(m_room)) {
    DropRateMonitor();
    QelListen(room.Get(), static_cast<IChatRoomListener*>(&m_chatLink), false);
    room->Leave();
  }
  DropProposal();
  m_roomName.Empty();
  if (m_chatListed) {
    session->UnregisterChatSession(this);
    m_chatListed = false;
  }
  m_participants.Clear();
  return S_OK;
}

// Invitations still waiting for certificates are not sent: each one to send is
// reported failed with result (506), a received one goes with the room.
void TQelImSession::FailWaitingInvitations(HRESULT result) {
  TransIdMap waiting;
  // Swapped out first for the same reason as the queued invitations: handlers may start new
  // certificate requests.
  waiting.swap(m_certContexts);
  for (const auto& [transactionId, context] : waiting)
    if (!context.incoming)
      FireInviteResult(QelEvent_OnInviteResult, context.name.GetString(), context.id, result);
}

// --- Events --------------------------------------------------------------------------

void TQelImSession::FireChangeDeferred(int32_t property) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(property);
  session->Events().FireEventDeferred(QelEvent_OnSecondarySessionChange, args);
}

// Serves invitations and ejections alike; id chooses the event. The order of the arguments is what
// the handlers rely on: the conversation twice, then name, transaction id and result.
void TQelImSession::FireInviteResult(DISPID id, const char16_t* name, int32_t transactionId,
                                     HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  args.AddI4(transactionId);
  args.AddI4(result);
  session->Events().FireEvent(id, args);
}

// --- The chat link -------------------------------------------------------------------

HRESULT TQelImSession::TChatLink::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // IUnknown has to give the same pointer each time, as COM identifies objects by it, so it shares
  // the listener's cast.
  if (iid == IID_IUnknown || iid == IID_IChatRoomListener)
    face = static_cast<IChatRoomListener*>(this);
  else if (iid == IID_IChatRoomRequestor)
    face = static_cast<IChatRoomRequestor*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

HRESULT TQelImSession::TChatLink::OnRequestRoomComplete(const char16_t*, IUnknown*,
                                                        IChatRoom* room) {
  return m_owner->OnRequestRoomComplete(room);
}
HRESULT TQelImSession::TChatLink::OnRequestRoomError(const char16_t*, IUnknown*, IError* error) {
  return m_owner->OnRequestRoomError(error);
}
// The room is passed on here because OnRoomStateChange compares it with m_room; most of the other
// forwards drop it.
HRESULT TQelImSession::TChatLink::OnStateChange(IChatRoom* room, ConnectionState state,
                                                IError* error) {
  return m_owner->OnRoomStateChange(room, state, error);
}
HRESULT TQelImSession::TChatLink::OnInfoUpdate(IChatRoom*) { return m_owner->OnRoomInfoUpdate(); }
HRESULT TQelImSession::TChatLink::OnUserJoined(IChatRoom*, IParticipant* participant) {
  return m_owner->OnRoomUserJoined(participant);
}
HRESULT TQelImSession::TChatLink::OnUserLeft(IChatRoom*, IParticipant* participant) {
  return m_owner->OnRoomUserLeft(participant);
}
HRESULT TQelImSession::TChatLink::OnInviteReply(IChatRoom*, const char16_t* name,
                                                IUnknown* context, IError* error) {
  return m_owner->OnRoomInviteReply(name, context, error);
}
HRESULT TQelImSession::TChatLink::OnEjectReply(IChatRoom*, const char16_t* name,
                                               IUnknown* context, IError* error) {
  return m_owner->OnRoomEjectReply(name, context, error);
}
HRESULT TQelImSession::TChatLink::OnMessageReceived(IChatRoom*, IParticipant* sender, IIm* im,
                                                    int32_t) {
  return m_owner->OnRoomMessage(sender, im);
}
// Client errors are acknowledged and leave the conversation unchanged.
HRESULT TQelImSession::TChatLink::OnClientError(IChatRoom*, const char16_t*, const tagKemoCookie&,
                                                uint16_t, IBuffer*) {
  return S_OK;
}
HRESULT TQelImSession::TChatLink::OnInputStateChange(IChatRoom*, const char16_t* name,
                                                     InputState state) {
  return m_owner->InputStateChange(name, state);
}
HRESULT TQelImSession::TChatLink::OnHostError(IChatRoom*, IUnknown* context, IError* error) {
  return m_owner->OnRoomHostError(context, error);
}
HRESULT TQelImSession::TChatLink::OnPaused(IChatRoom*) { return m_owner->OnRoomPaused(); }
HRESULT TQelImSession::TChatLink::OnResumed(IChatRoom*) { return m_owner->OnRoomResumed(); }

}  // namespace QELOS
