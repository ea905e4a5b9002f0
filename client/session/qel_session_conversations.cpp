// The session's conversations: the registries of IM conversations (by the peer's
// normal name), chat conversations and other secondary sessions, CreateImSession,
// GetSecondarySessions, the permissions of new incoming sessions, and the routes of
// the IM channel's events to the conversation of the peer.
//
// The session holds the IM channel from the first connection that carries the message
// service until its managers go, and listens to it; the channel keeps its listeners
// raw, so the session unregisters before letting it go.
#include <new>
#include <utility>
#include <vector>

#include "client/conversations/qel_contact_arrays.h"
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_im_session.h"
#include "client/peer/qel_custom_session.h"
#include "client/session/qel_conversations.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_user.h"

namespace QELOS {

namespace {

// The error group of the message service, for mapping its errors.
constexpr int32_t kMessageServiceGroup = 4;
// The rejection of a direct-IM proposal while the peer's conversation is direct or a chat.
constexpr RejectReason kRejectDeclined = 1;
// The rejection of a proposal for which no session could be made.
constexpr RejectReason kRejectUnknown = 0;

QUIB::TBstr NormalName(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return normal;
}

QUIB::TBstr RecordName(IUser* user) {
  QUIB::TBstr name;
  char16_t* raw = nullptr;
  if (user && SUCCEEDED(user->GetScreenName(&raw))) name.Attach(raw);
  return name;
}

// The proposer's name: from its record user when the channel gives one, else the
// name the proposal carries.
QUIB::TBstr ProposerName(IUser* proposer, IProposal* proposal) {
  QUIB::TBstr name = RecordName(proposer);
  char16_t* raw = nullptr;
  if (name.IsEmpty() && SUCCEEDED(proposal->GetProposerName(&raw))) name.Attach(raw);
  return name;
}

// Services that a manager of the session takes; proposals of every other service become
// custom sessions.
bool IsManagedService(const GUID& service) {
  static const GUID* const kManaged[] = {
      &RVID_DirectIm, &RVID_Chat,     &RVID_FileSharing, &RVID_FileXfer,
      &RVID_ShareBuddies, &RVID_RtcAudio, &RVID_RtcVideo, &RVID_Talk,
      &RVID_MultiAudio, &RVID_MultiVideo, &RVID_BuddyIcon};
  for (const GUID* managed : kManaged)
    if (service == *managed) return true;
  return false;
}

bool IsAvService(const GUID& service) {
  return service == RVID_RtcVideo || service == RVID_RtcAudio || service == RVID_Talk ||
         service == RVID_MultiAudio || service == RVID_MultiVideo;
}

HRESULT AppendDispatch(std::vector<IDispatch*>& out, IDispatch* object) {
  object->AddRef();
  out.push_back(object);
  return S_OK;
}

}  // namespace

// --- The IM channel's routes ---------------------------------------------------------

HRESULT TQelImRoute::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IImChannelListener)
    *out = static_cast<IImChannelListener*>(this);
  else if (iid == IID_IRendezvousChannelListener)
    *out = static_cast<IRendezvousChannelListener*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// Chat invitations become chat conversations, direct-IM proposals go to the
// conversation with the proposer, file-transfer, file-sharing and buddy-sharing
// proposals to their managers; proposals of ignored users are dropped unanswered.
// Proposals of services no manager takes become custom sessions.
HRESULT TQelImRoute::OnProposalReceived(IRendezvousChannel* channel, IUser* proposer,
                                        IProposal* proposal) {
  if (!channel || !proposal) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    QUIB::TBstr name = ProposerName(proposer, proposal);
    if (name.IsEmpty()) return E_POINTER;
    if (m_session->IsUserIgnored(name.GetString()) == S_OK) return S_OK;
    GUID service{};
    HRESULT hr = proposal->GetServiceUuid(&service);
    if (FAILED(hr)) return hr;
    if (service == RVID_Chat) return m_session->ChatProposalReceived(proposal);
    if (service == RVID_DirectIm)
      return m_session->DirectImProposalReceived(proposer, name.GetString(), proposal);
    if (service == RVID_FileXfer && m_session->FileXferManager())
      return m_session->FileXferManager()->Receive(proposal, proposer);
    if (service == RVID_FileSharing && m_session->FileSharingManager())
      return m_session->FileSharingManager()->Receive(proposal, proposer);
    if (service == RVID_ShareBuddies && m_session->ShareBuddiesManager())
      return m_session->ShareBuddiesManager()->Receive(proposal, proposer);
    if (IsAvService(service) && m_session->AvManager()) {
      hr = m_session->AvManager()->Receive(proposal, proposer);
      if (FAILED(hr)) proposal->Reject(QelToZoltRejectReason(hr), nullptr);
      return hr;
    }
    if (!IsManagedService(service)) return m_session->CustomProposalReceived(proposal);
    return S_FALSE;
  });
}

uint32_t TQelImRoute::AddRef() { return m_session->AddRef(); }
uint32_t TQelImRoute::Release() { return m_session->Release(); }

HRESULT TQelImRoute::OnMessageReceived(IImChannel* channel, IUser* sender, IIm* im) {
  if (!channel || !sender || !im) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    QUIB::TBstr name = RecordName(sender);
    char16_t* rawType = nullptr;
    QUIB::TBstr type;
    if (SUCCEEDED(im->GetType(&rawType))) type.Attach(rawType);
    const bool secure = type.CompareNoCase(kAppPkcs7MimeType) == 0;
    if (TQelImSession* found = m_session->FindImSession(name.GetString())) {
      TQelPtr<TQelImSession> conversation;
      conversation.Assign(found);
      if (found->ExternalState() == QelSecondarySessionState_Offline) {
        HRESULT hr = found->TransitionOfflineToIm();
        if (FAILED(hr)) return hr;
      }
      return found->ImReceived(name.GetString(), im);
    }
    if (m_session->IsUserIgnored(name.GetString()) == S_OK) {
      channel->EndSession(name.GetString());
      return S_OK;
    }
    TQelImSession* made = nullptr;
    HRESULT hr = TQelImSession::Create(m_session, sender, name.GetString(), true, secure, &made);
    if (FAILED(hr)) return hr;
    auto conversation = TQelPtr<TQelImSession>::Adopt(made);
    return made->ImReceived(name.GetString(), im);
  });
}

HRESULT TQelImRoute::OnClientError(IImChannel*, const char16_t* name, const tagKemoCookie&,
                                   ClientErrorCode, IBuffer*) {
  TQelImSession* found = m_session->FindImSession(name);
  return found ? found->ImClientError(name) : S_OK;
}

HRESULT TQelImRoute::OnInputStateChange(IImChannel*, const char16_t* name, InputState state) {
  TQelImSession* found = m_session->FindImSession(name);
  if (!found || found->ExternalState() != QelSecondarySessionState_Online) return S_OK;
  TQelPtr<TQelImSession> conversation;
  conversation.Assign(found);
  return QelGuard([&] { return found->InputStateChange(name, state); });
}

HRESULT TQelImRoute::OnHostAck(IImChannel*, const char16_t* name, IUnknown* context) {
  TQelImSession* found = m_session->FindImSession(name);
  if (!found) return S_OK;
  TQelPtr<TQelImSession> conversation;
  conversation.Assign(found);
  return QelGuard([&] { return found->ImAck(name, context); });
}

HRESULT TQelImRoute::OnHostError(IImChannel*, const char16_t* name, IUnknown* context,
                                 IError* error) {
  TQelImSession* found = m_session->FindImSession(name);
  if (!found) return S_OK;
  TQelPtr<TQelImSession> conversation;
  conversation.Assign(found);
  return QelGuard([&] { return found->ImError(name, context, error, kMessageServiceGroup); });
}

HRESULT TQelImRoute::OnSessionEnded(IImChannel*, const char16_t* name) {
  TQelImSession* found = m_session->FindImSession(name);
  if (!found) return S_OK;
  TQelPtr<TQelImSession> conversation;
  conversation.Assign(found);
  return QelGuard([&] { return found->SessionEnded(name); });
}

// --- The session's side --------------------------------------------------------------

TQelConversations* TQelSession::Conversations() {
  if (!m_conversations) m_conversations = new (std::nothrow) TQelConversations(this);
  return m_conversations;
}

void TQelSession::ReleaseConversations() {
  StopImChannel();
  delete m_conversations;
  m_conversations = nullptr;
}

HRESULT TQelSession::StartImChannel() {
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  if (registry->channel) return S_FALSE;
  TQelPtr<ITolvManager> tolv;
  if (FAILED(GetTolvManager(tolv.Out()))) return E_UNEXPECTED;
  TQelPtr<IImChannel> channel;
  HRESULT hr = tolv->GetChannel(1, IID_IImChannel, channel.OutVoid());
  if (FAILED(hr) || !channel) return E_UNEXPECTED;
  hr = QelListen(channel.Get(), static_cast<IImChannelListener*>(&registry->route), true);
  if (FAILED(hr)) return hr;
  registry->channel.Assign(channel.Get());
  // Invitations arrive over the rendezvous channel; without one none are received.
  TQelPtr<IRendezvousChannel> rendezvous;
  if (SUCCEEDED(tolv->GetChannel(2, IID_IRendezvousChannel, rendezvous.OutVoid())) && rendezvous &&
      SUCCEEDED(QelListen(rendezvous.Get(),
                         static_cast<IRendezvousChannelListener*>(&registry->route), true)))
    registry->rendezvous.Assign(rendezvous.Get());
  return S_OK;
}

void TQelSession::StopImChannel() {
  if (m_conversations && m_conversations->rendezvous) {
    QelListen(m_conversations->rendezvous.Get(),
             static_cast<IRendezvousChannelListener*>(&m_conversations->route), false);
    m_conversations->rendezvous.Reset();
  }
  if (!m_conversations || !m_conversations->channel) return;
  QelListen(m_conversations->channel.Get(),
           static_cast<IImChannelListener*>(&m_conversations->route), false);
  m_conversations->channel.Reset();
}

HRESULT TQelSession::GetImChannel(IImChannel** out) {
  *out = nullptr;
  if (m_conversations && m_conversations->channel)
    return QelAssignPtr(m_conversations->channel.Get(), out);
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = GetTolvManager(tolv.Out());
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = tolv->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

HRESULT TQelSession::GetAgent(const GUID& service, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = GetTolvManager(tolv.Out());
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = tolv->GetAgent(service, iid, out);
  if (FAILED(hr)) return hr;
  return *out ? S_OK : E_UNEXPECTED;
}

HRESULT TQelSession::GetDirectImAgent(IDirectImAgent** out) {
  return GetAgent(RVID_DirectIm, IID_IDirectImAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSession::GetFileXferAgent(IFileXferAgent** out) {
  return GetAgent(RVID_FileXfer, IID_IFileXferAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSession::GetBuddySharingAgent(IBuddySharingAgent** out) {
  return GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSession::GetFileSharingAgent(IFileSharingAgent** out) {
  return GetAgent(RVID_FileSharing, IID_IFileSharingAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSession::GetRtavAgent(IRtavAgent** out) {
  return GetAgent(RVID_RtcVideo, IID_IRtavAgent, reinterpret_cast<void**>(out));
}

namespace {
TQelSession::TTalkAgentSource g_talkAgentSource = nullptr;
}  // namespace

void TQelSession::SetTalkAgentSource(TTalkAgentSource source) { g_talkAgentSource = source; }

HRESULT TQelSession::GetTalkAgent(ITalkAgent** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_talkAgentAsked && g_talkAgentSource) {
    m_talkAgentAsked = true;
    if (FAILED(g_talkAgentSource(this, m_talkAgent.Out()))) m_talkAgent.Reset();
  }
  return QelAssignPtr(m_talkAgent.Get(), out);
}

HRESULT TQelSession::GetAvManager(TQelAvManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelAssignPtr(m_avManager.Get(), out);
}

HRESULT TQelSession::GetCustomAgent(IGenericAgent** out) {
  // The generic agent serves every service id; the null id names it.
  return GetAgent(GUID_NULL, IID_IGenericAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSession::GetRendezvousChannel(IRendezvousChannel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = GetTolvManager(tolv.Out());
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = tolv->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

// A custom session for the proposal, announced to the host even while away; a
// proposal that makes none (no mode, or one past 2) is rejected at once rather than
// left to its timer.
HRESULT TQelSession::CustomProposalReceived(IProposal* proposal) {
  TQelCustomSession* made = nullptr;
  HRESULT hr = TQelCustomSession::Create(this, nullptr, proposal, &made);
  if (FAILED(hr)) {
    proposal->Reject(kRejectUnknown, nullptr);
    return S_OK;
  }
  auto session = TQelPtr<TQelCustomSession>::Adopt(made);
  return ApplyPermissions(made, QelPermissions_Ask, true);
}

HRESULT TQelSession::RegisterImSession(const char16_t* peer, TQelImSession* conversation) {
  if (!conversation) return E_POINTER;
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  QUIB::TBstr key = NormalName(peer);
  for (auto& [name, held] : registry->ims) {
    if (name.Compare(key.GetString()) != 0) continue;
    return held == conversation ? S_FALSE : E_FAIL;
  }
  registry->ims.emplace_back(std::move(key), conversation);
  return S_OK;
}

HRESULT TQelSession::UnregisterImSession(const char16_t* peer, TQelImSession* conversation) {
  if (!m_conversations) return S_FALSE;
  QUIB::TBstr key = NormalName(peer);
  auto& ims = m_conversations->ims;
  for (auto it = ims.begin(); it != ims.end(); ++it) {
    if (it->first.Compare(key.GetString()) != 0) continue;
    if (it->second != conversation) return E_UNEXPECTED;
    ims.erase(it);
    return S_OK;
  }
  return S_FALSE;
}

TQelImSession* TQelSession::FindImSession(const char16_t* peer) const {
  if (!m_conversations) return nullptr;
  QUIB::TBstr key = NormalName(peer);
  for (const auto& [name, held] : m_conversations->ims)
    if (name.Compare(key.GetString()) == 0) return held;
  return nullptr;
}

HRESULT TQelSession::RegisterChatSession(TQelImSession* conversation) {
  if (!conversation) return E_POINTER;
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  for (TQelImSession* held : registry->chats)
    if (held == conversation) return S_FALSE;
  registry->chats.push_back(conversation);
  return S_OK;
}

HRESULT TQelSession::UnregisterChatSession(TQelImSession* conversation) {
  if (!conversation) return E_POINTER;
  if (!m_conversations) return S_FALSE;
  auto& chats = m_conversations->chats;
  for (auto it = chats.begin(); it != chats.end(); ++it) {
    if (*it != conversation) continue;
    chats.erase(it);
    return S_OK;
  }
  return S_FALSE;
}

TQelImSession* TQelSession::FindChatSession(IChatRoom* room, TQelImSession* except) const {
  if (!m_conversations || !room) return nullptr;
  const auto& chats = m_conversations->chats;
  for (auto it = chats.rbegin(); it != chats.rend(); ++it)
    if (*it != except && (*it)->Room() == room) return *it;
  return nullptr;
}

HRESULT TQelSession::ChatProposalReceived(IProposal* proposal) {
  TQelImSession* made = nullptr;
  HRESULT hr = TQelImSession::CreateIncomingChat(this, proposal, &made);
  if (made) made->Release();
  return hr;
}

HRESULT TQelSession::DirectImProposalReceived(IUser* proposer, const char16_t* name,
                                              IProposal* proposal) {
  if (TQelImSession* found = FindImSession(name)) {
    TQelPtr<TQelImSession> conversation;
    conversation.Assign(found);
    if (found->SessionType() != QelImSessionType_Standard)
      return proposal->Reject(kRejectDeclined, nullptr);
    return found->TransitionToDirectIm(proposal);
  }
  TQelImSession* made = nullptr;
  HRESULT hr = TQelImSession::CreateDirect(this, proposer, name, proposal, &made);
  if (made) made->Release();
  return hr;
}

bool TQelSession::AutoRejectsWhileAway() {
  return HasAwayMessage() && ReadBoolOr(u"qelos.away.autoReject", true);
}

HRESULT TQelSession::RegisterSecondarySession(IQelSecondarySession* session) {
  if (!session) return E_POINTER;
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  for (IQelSecondarySession* held : registry->others)
    if (held == session) return S_FALSE;
  registry->others.push_back(session);
  return S_OK;
}

HRESULT TQelSession::UnregisterSecondarySession(IQelSecondarySession* session) {
  if (!session) return E_POINTER;
  if (!m_conversations) return S_FALSE;
  auto& others = m_conversations->others;
  for (auto it = others.begin(); it != others.end(); ++it) {
    if (*it != session) continue;
    others.erase(it);
    return S_OK;
  }
  return S_FALSE;
}

HRESULT TQelSession::FindSecondarySession(int32_t serviceId, const char16_t* peer,
                                          IQelSecondarySession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_conversations) return E_FAIL;
  QUIB::TBstr wanted(peer ? peer : u"");
  for (IQelSecondarySession* held : m_conversations->others) {
    QelSecondarySessionServiceId id = 0;
    if (FAILED(held->get_ServiceId(&id)) || id != serviceId) continue;
    VARIANT name;
    DwemVarInit(&name);
    const bool match =
        SUCCEEDED(held->get_Property(QelSecondarySessionProp_RemoteUserName, &name)) &&
        name.vt == VT_BSTR && wanted.CompareNormal(name.bstrVal) == 0;
    DwemVarClear(&name);
    if (!match) continue;
    held->AddRef();
    *out = held;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT TQelSession::CreateImSession(const char16_t* peer, int32_t type, IQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    if (type != QelImSessionType_Standard && type != QelImSessionType_Direct) return E_FAIL;
    if (!peer || !*peer) return E_INVALIDARG;
    if (TQelImSession* found = FindImSession(peer)) {
      found->AddRef();
      *out = found;
      return S_FALSE;
    }
    TQelImSession* made = nullptr;
    HRESULT hr = type == QelImSessionType_Direct
                     ? TQelImSession::CreateDirect(this, nullptr, peer, nullptr, &made)
                     : TQelImSession::Create(this, nullptr, peer, false, false, &made);
    if (FAILED(hr)) return hr;
    *out = made;
    return S_OK;
  });
}

namespace {

// Exchanges match when equal, or when both or neither are among the usual ones.
bool ExchangesMatch(int32_t a, int32_t b) {
  auto usual = [](int32_t exchange) { return exchange == 0 || exchange == 2 || exchange == 4; };
  return a == b || usual(a) == usual(b);
}

}  // namespace

HRESULT TQelSession::CreateChatSession(const char16_t* room, int32_t exchange, int32_t instance,
                                       IQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    if (room && *room && m_conversations) {
      for (TQelImSession* chat : m_conversations->chats) {
        if (chat->RoomName().Compare(room) != 0 || !ExchangesMatch(chat->Exchange(), exchange))
          continue;
        chat->AddRef();
        *out = chat;
        return S_FALSE;
      }
    }
    TQelImSession* made = nullptr;
    HRESULT hr = TQelImSession::CreateChat(this, room, exchange, instance, &made);
    if (FAILED(hr)) return hr;
    *out = made;
    return S_OK;
  });
}

HRESULT TQelSession::GetSecondarySessions(int32_t kind, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    std::vector<IDispatch*> found;
    HRESULT hr = S_OK;
    if (m_conversations) {
      if (kind == 0 || kind == 1) {
        for (auto& entry : m_conversations->ims) AppendDispatch(found, entry.second);
        for (TQelImSession* chat : m_conversations->chats) AppendDispatch(found, chat);
      }
      for (IQelSecondarySession* held : m_conversations->others) {
        if (kind == 1) break;
        QelSecondarySessionServiceId id = 0;
        if (kind != 0) {
          hr = held->get_ServiceId(&id);
          if (FAILED(hr)) break;
          if (id != kind) continue;
        }
        AppendDispatch(found, held);
      }
    }
    if (SUCCEEDED(hr)) hr = QelDispatchArray(found, out);
    for (IDispatch* object : found) object->Release();
    return hr;
  });
}

HRESULT TQelSession::GetPermissions(const char16_t* prefix, const char16_t* peer,
                                    QelPermissions* out) {
  return ReadPermissions(prefix, !peer || IsUserTrustedAsBuddy(peer) == S_OK, out);
}

HRESULT TQelSession::ReadPermissions(const char16_t* prefix, bool buddy, QelPermissions* out) {
  if (!out || !prefix) return E_POINTER;
  QUIB::TBstr key(prefix);
  if (!key.TryAppend(u".permissions.") || !key.TryAppend(buddy ? u"buddies" : u"nonBuddies"))
    return E_OUTOFMEMORY;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetPref(key.GetString(), &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_I4);
  if (SUCCEEDED(hr)) *out = static_cast<QelPermissions>(value.lVal);
  DwemVarClear(&value);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelSession::ApplyPermissions(IQelSecondarySession* session, QelPermissions permissions,
                                      bool neverAutoReject) {
  if (!session) return E_POINTER;
  if (permissions == QelPermissions_Deny) return session->Reject(QEL_E_DECLINED);
  if (!neverAutoReject && HasAwayMessage() && ReadBoolOr(u"qelos.away.autoReject", true))
    return session->Reject(QEL_E_DECLINED_AWAY);
  QelSecondarySessionServiceId id = 0;
  session->get_ServiceId(&id);
  TQelEventArgs args;
  args.AddDispatch(session);
  args.AddI4(id);
  m_events.FireEvent(QelEvent_OnNewSecondarySession, args);
  if (permissions == QelPermissions_Allow) return session->Accept();
  TQelEventArgs state;
  state.AddDispatch(session);
  state.AddI4(QelSecondarySessionState_ReceivedProposal);
  state.AddI4(S_OK);
  m_events.FireEvent(QelEvent_OnSecondarySessionStateChange, state);
  return S_OK;
}

HRESULT TQelSession::ApplyPeerPermissions(IQelSecondarySession* session, const char16_t* prefix,
                                          const char16_t* peer, bool neverAutoReject) {
  QelPermissions permissions = QelPermissions_Ask;
  HRESULT hr = GetPermissions(prefix, peer, &permissions);
  if (FAILED(hr)) return hr;
  return ApplyPermissions(session, permissions, neverAutoReject);
}

HRESULT TQelSession::EndSecondarySessions() {
  if (!m_conversations) return S_OK;
  TKeepAlive alive(this);
  std::vector<IQelSecondarySession*> all;
  for (auto& entry : m_conversations->ims) all.push_back(entry.second);
  for (TQelImSession* chat : m_conversations->chats) all.push_back(chat);
  for (IQelSecondarySession* held : m_conversations->others) all.push_back(held);
  for (IQelSecondarySession* held : all) held->AddRef();
  for (IQelSecondarySession* held : all) {
    held->EndSession();
    held->Release();
  }
  return S_OK;
}

void TQelSession::EndConversationsOffline(bool keep) {
  if (!m_conversations) return;
  EndSecondarySessions();
  if (m_conversations->away) m_conversations->away->Release();
  m_conversations->away = nullptr;
  m_conversations->idleAway = false;
  if (keep) return;
  m_conversations->ims.clear();
  m_conversations->chats.clear();
  m_conversations->others.clear();
}

HRESULT TQelSession::IsSecurityEnabled(bool needOwnCerts) {
  if (!m_securityManager || m_securityManager->IsAuthenticated() != S_OK) return S_FALSE;
  if (!needOwnCerts) return S_OK;
  TQelPtr<IX509Certificate> encryption;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> chain;
  if (FAILED(m_securityManager->GetCerts(encryption.Out(), signing.Out(), chain.Out())))
    return S_FALSE;
  return encryption && signing ? S_OK : S_FALSE;
}

}  // namespace QELOS
