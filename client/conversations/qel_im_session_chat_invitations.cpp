// TQelImSession as a chat: its invitations (sent at once, or once the invitee's
// certificates are known for a secure room), their answers and the invitee list.

#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_participant.h"
#include "client/pixo/qel_variant_values.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_values.h"

namespace QELOS {

namespace {

// Error group of the mapping: invitations.
constexpr int32_t kInviteErrorGroup = 4;

}  // namespace

// --- Invitations ---------------------------------------------------------------------

HRESULT TQelImSession::Invite(const char16_t* name, const char16_t* message,
                              int32_t* transactionId) {
  if (transactionId) *transactionId = 0;
  return QelGuard([&]() -> HRESULT {
    // The number is drawn before the call because it travels with the invitation and comes back in
    // its result event. A caller that passes no pointer gets id 0, and on failure the output keeps
    // the 0 set above.
    const int32_t id = transactionId ? TQelContext::GetNextTransId() : 0;
    HRESULT hr = InviteChat(name, message, id);
    if (SUCCEEDED(hr) && transactionId) *transactionId = id;
    return hr;
  });
}

// Decides by state between sending and queueing. In kChatOnline the invitation goes straight to
// SendProposalChat; in the states that lead to a room it waits in m_invitations for
// FlushChatInvitations, because SendProposalChat needs m_room.
HRESULT TQelImSession::InviteChat(const char16_t* name, const char16_t* message, int32_t id) {
  if (!name || !*name) return E_INVALIDARG;
  switch (m_state) {
    case kImOnline:
    case kDimOnline: {
      // The conversation is still one to one, so the change to a chat starts here and the
      // invitation is then queued below. If that start fails, nothing is queued.
      HRESULT hr = NewOutgoingChatSession(true);
      if (FAILED(hr)) return hr;
      break;
    }
    case kChatOnline: {
      HRESULT hr = SendProposalChat(name, message, id, false);
      if (FAILED(hr)) return hr;
      FireChangeDeferred(QelSecondarySessionProp_Invitees);
      return S_OK;
    }
    case kChatRoomRequested:
    case kChatJoining:
    case kImChatInviteSent:
    case kImChatRoomRequested:
    case kImChatJoining:
    case kDimChatInviteSent:
    case kDimChatRoomRequested:
    case kDimChatJoining:
    case kChatAwaitingCerts:
      break;
    default:
      return E_FAIL;
  }
  if (IsSelf(name)) return QEL_E_ALREADY_EXISTS;
  // Both texts are copied before the entry joins the queue, so a failed allocation leaves
  // m_invitations as it was. Duplicates are not looked for here: with the same name queued twice,
  // the second gets QEL_E_ALREADY_EXISTS at the flush if the first went out.
  SChatInvitation invitation;
  if (!invitation.name.TryAssign(name)) return E_OUTOFMEMORY;
  if (!invitation.message.TryAssign(message ? message : u"")) return E_OUTOFMEMORY;
  invitation.id = id;
  m_invitations.push_back(std::move(invitation));
  FireChangeDeferred(QelSecondarySessionProp_Invitees);
  return S_OK;
}

// Checks that the invitee is neither invited nor present and is not known to lack chat, then
// passes on to SendInvitation. The queue is not searched, as FlushChatInvitations takes an entry
// out before it calls here.
HRESULT TQelImSession::SendProposalChat(const char16_t* name, const char16_t* message, int32_t id,
                                        bool rollover) {
  TQelSession* session = GetSession();
  if (!session || !m_room) return E_UNEXPECTED;
  QUIB::TBstr invitee(name ? name : u"");
  for (const QUIB::TBstr& sent : m_inviteesSent)
    if (sent.CompareNormal(invitee.GetString()) == 0) return QEL_E_ALREADY_EXISTS;
  // A secure invitation enters m_inviteesSent only when it really goes out; until then this map is
  // the one record of it. Incoming entries share the map and do not count as invitations of ours.
  for (const auto& [transactionId, waiting] : m_certContexts)
    if (!waiting.incoming && waiting.name.CompareNormal(invitee.GetString()) == 0)
      return QEL_E_ALREADY_EXISTS;
  TQelPtr<IStringList> occupants;
  // An occupant list that cannot be read does not stop the invitation.
  if (SUCCEEDED(m_room->GetOccupantList(occupants.Out())) && occupants) {
    int32_t index = -1;
    if (occupants->FindString(invitee.GetString(), 0, &index) == S_OK && index >= 0)
      return QEL_E_ALREADY_EXISTS;
  }
  TQelPtr<TQelUser> user;
  HRESULT hr = session->CreateUser(invitee.GetString(), false, user.Out());
  // Only a known capability set without RVID_Chat refuses the invitee. A failed CreateUser or an
  // unreadable set lets an ordinary invitation go on.
  if (SUCCEEDED(hr) && user) {
    TQelPtr<IUuidSet> capabilities;
    if (SUCCEEDED(user->Record()->GetCapabilities(capabilities.Out())) && capabilities &&
        capabilities->ContainsUuid(RVID_Chat) != S_OK)
      return QEL_E_NOT_SUPPORTED_BY_PEER;
  }
  // A secure room's invitation carries the room key for the invitee's certificate.
  if (m_secure && FAILED(hr)) return hr;
  ChatInviteFlags flags = rollover ? ChatInviteFlags_Rollover : 0;
  if (m_generatedName) flags |= ChatInviteFlags_HiddenName;
  // The last argument selects the path in SendInvitation: a user means certificates first, nullptr
  // means send now.
  return SendInvitation(invitee, message, flags, id, m_secure ? user.Get() : nullptr);
}

// An ordinary invitation goes at once; a secure one once the invitee's certificates
// are known (invitee given).
HRESULT TQelImSession::SendInvitation(const QUIB::TBstr& name, const char16_t* message,
                                      ChatInviteFlags flags, int32_t id, TQelUser* invitee) {
  if (invitee) {
    SProposalCertContext context;
    context.name = name;
    if (!context.message.TryAssign(message ? message : u"")) return E_OUTOFMEMORY;
    context.flags = flags;
    context.id = id;
    context.user.Assign(invitee);
    int32_t transactionId = 0;
    HRESULT hr = RequestUserCerts(invitee, &transactionId);
    if (FAILED(hr)) return hr;
    // The request's own transaction id is the key, so that the certificate answer can find this
    // entry. The caller's invitation id is a different number and stays inside the context.
    m_certContexts[transactionId] = std::move(context);
    return S_OK;
  }
  TQelPtr<TQelContext> context;
  // The context object carries the id through the room and back: OnRoomInviteReply receives it and
  // reads the id with TakeContextId.
  HRESULT hr = TQelContext::Create(id, context.Out());
  if (FAILED(hr)) return hr;
  hr = m_room->Invite2(name.GetString(), message, nullptr, flags,
                       static_cast<IUnknown*>(context.Get()), -1);
  if (FAILED(hr)) return hr;
  // Detach hands this function's reference to m_contexts. It comes after Invite2 has succeeded; on
  // an earlier return the local pointer still owns the context and releases it.
  m_contexts.push_back(context.Detach());
  m_inviteesSent.push_back(name);
  return S_OK;
}

HRESULT TQelImSession::FlushChatInvitations() {
  // The count is fixed at entry, so invitations queued by an event handler during the loop do not
  // prolong it. The empty test covers a handler that cancels: with three queued and all cancelled
  // during the first failure event, count is 2 but the loop ends.
  size_t count = m_invitations.size();
  while (count-- > 0 && !m_invitations.empty()) {
    SChatInvitation invitation = std::move(m_invitations.front());
    m_invitations.erase(m_invitations.begin());
    HRESULT hr = SendProposalChat(invitation.name.GetString(), invitation.message.GetString(),
                                  invitation.id, false);
    // A failure concerns this invitee alone: it is reported as an event, the remaining entries are
    // still tried, and the method returns S_OK.
    if (FAILED(hr)) {
      FireInviteResult(QelEvent_OnInviteResult, invitation.name.GetString(), invitation.id, hr);
      FireChange(QelSecondarySessionProp_Invitees);
    }
  }
  return S_OK;
}

bool TQelImSession::InvitationComplete(const char16_t* name) {
  for (auto it = m_inviteesSent.begin(); it != m_inviteesSent.end(); ++it) {
    if (it->CompareNormal(name ? name : u"") != 0) continue;
    m_inviteesSent.erase(it);
    FireChange(QelSecondarySessionProp_Invitees);
    return true;
  }
  return false;
}

HRESULT TQelImSession::OnRoomInviteReply(const char16_t* name, IUnknown* context, IError* error) {
  if (!GetSession()) return E_UNEXPECTED;
  // Handlers of the events fired below may drop their references to the conversation; this holds
  // it until the method returns.
  TKeepAlive alive(this);
  // The result is ignored on purpose of the flow: a reply to an invitation that was already
  // cancelled locally still fires its result event.
  InvitationComplete(name);
  if (error)
    return InvitationFailed(name, ZoltToQelError(error, kInviteErrorGroup, 0), false, context);
  FireInviteResult(QelEvent_OnInviteResult, name, TakeContextId(context), S_OK);
  return S_OK;
}

HRESULT TQelImSession::InvitationFailed(const char16_t* name, HRESULT result, bool ended,
                                        IUnknown* context) {
  // -1 means that the state stays. A failed invitation in kChatOnline with ended false just fires
  // its event, while one in kImChatInviteSent takes the conversation back to kImOnline; there the
  // result travels with SetState instead.
  int32_t next = -1;
  if (m_state == kImChatInviteSent)
    next = kImOnline;
  else if (m_state == kDimChatInviteSent)
    next = kDimOnline;
  else if (ended)
    next = kOffline;
  if (next < 0) {
    FireInviteResult(QelEvent_OnInviteResult, name, TakeContextId(context), result);
    return S_OK;
  }
  // The rollover failed: the conversation goes on as it was, with both participants.
  HRESULT hr = SetState(next, result);
  CleanUpChat(result);
  if (next == kImOnline || next == kDimOnline) {
    TQelSession* session = GetSession();
    // After the chat is cleaned up, the conversation is registered under the peer's name again and
    // its two participants are put back. AddSelf returns a reference that is not needed here,
    // hence the Release.
    if (session && SUCCEEDED(session->RegisterImSession(m_peerName.GetString(), this)))
      m_registered = true;
    TQelParticipant* added = nullptr;
    if (SUCCEEDED(m_participants.AddSelf(&added)) && added) added->Release();
    if (m_peer) m_participants.Add(m_peer.Get());
  }
  return hr;
}

HRESULT TQelImSession::CancelProposal(const char16_t* name) {
  TKeepAlive alive(this);
  return QelGuard([&]() -> HRESULT {
    switch (m_state) {
      case kChatRoomRequested:
      case kImChatInviteSent:
      case kImChatRoomRequested:
      case kDimChatInviteSent:
      case kDimChatRoomRequested:
      case kChatAwaitingCerts:
      case kChatOnline:
      case kChatPaused:
        return CancelProposalChat(name);
      case kDimProposalSent:
      case kDimConnecting:
        return CancelDirectIm(false, kOffline);
      // An upgrade falls back to the standard conversation and keeps its registration; a
      // conversation that began direct ends offline and gives it up.
      case kImDimProposalSent:
      case kImDimConnecting:
        return CancelDirectIm(true, kImOnline);
      default:
        return E_FAIL;
    }
  });
}

HRESULT TQelImSession::CancelProposalChat(const char16_t* name) {
  if (!m_room) return E_UNEXPECTED;
  TKeepAlive alive(this);
  // The room is asked first. If it refuses, the local lists stay untouched.
  HRESULT hr = m_room->CancelProposal(name);
  if (FAILED(hr)) return hr;
  bool removed = DropWaitingInvitations(name);
  if (name && *name) {
    // RemoveInvitation stands first so that it runs even when a waiting invitation was already
    // dropped; the other order would skip it by short circuit.
    removed = RemoveInvitation(name) || removed;
  } else {
    // Emptiness must be read before the two lists are cleared, or the change event would be lost.
    removed = removed || !m_invitations.empty() || !m_inviteesSent.empty();
    m_invitations.clear();
    m_inviteesSent.clear();
  }
  // Withdrawing the invitation that was to turn a one-to-one conversation into a chat also ends
  // that change. S_OK is passed since a cancellation is no error.
  if (m_state == kImChatInviteSent || m_state == kDimChatInviteSent) {
    hr = InvitationFailed(m_peerName.GetString(), S_OK, true, nullptr);
    if (FAILED(hr)) return hr;
  }
  if (!removed) return S_FALSE;
  FireChange(QelSecondarySessionProp_Invitees);
  return S_OK;
}

// The first queued invitation of name, else name among the invitees sent.
bool TQelImSession::RemoveInvitation(const char16_t* name) {
  // At most one entry goes per call, and name must not be null; CancelProposalChat calls this for
  // a non-empty name.
  for (auto it = m_invitations.begin(); it != m_invitations.end(); ++it) {
    if (it->name.CompareNormal(name) != 0) continue;
    m_invitations.erase(it);
    return true;
  }
  for (auto it = m_inviteesSent.begin(); it != m_inviteesSent.end(); ++it) {
    if (it->CompareNormal(name) != 0) continue;
    m_inviteesSent.erase(it);
    return true;
  }
  return false;
}

// Invitations to send that wait for certificates, of name (every one without a name),
// are forgotten; their certificate answers are then ignored.
bool TQelImSession::DropWaitingInvitations(const char16_t* name) {
  const bool all = !name || !*name;
  bool removed = false;
  for (auto it = m_certContexts.begin(); it != m_certContexts.end();) {
    if (it->second.incoming || (!all && it->second.name.CompareNormal(name) != 0)) {
      ++it;
      continue;
    }
    // erase returns the next iterator, so this branch must not advance it as well.
    it = m_certContexts.erase(it);
    removed = true;
  }
  return removed;
}

HRESULT TQelImSession::GetInvitees(VARIANT* out) const {
  std::vector<std::u16string> names;
  for (const QUIB::TBstr& sent : m_inviteesSent) names.emplace_back(sent.GetString());
  for (const SChatInvitation& queued : m_invitations) names.emplace_back(queued.name.GetString());
  return QelTextsToVariant(names, out);
}

}  // namespace QELOS
