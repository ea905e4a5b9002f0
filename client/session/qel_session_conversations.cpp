// The session's conversations: the registries of IM conversations (by the peer's
// normal name) and chat conversations, CreateImSession, GetSecondarySessions, and the
// routes of the IM channel's events to the conversation of the peer.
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
#include "client/session/qel_conversations.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_user.h"

namespace QELOS {

namespace {

// The error group of the message service, for mapping its errors.
constexpr int32_t kMessageServiceGroup = 4;

// Names are stored and looked up in this form, so any new code that compares with a registry key
// must normalize first. A null name becomes the empty string.
QUIB::TBstr NormalName(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return normal;
}

// A null user or a failed read gives an empty name rather than an error; Attach takes over the
// string the record returned.
QUIB::TBstr RecordName(IUser* user) {
  QUIB::TBstr name;
  char16_t* raw = nullptr;
  if (user && SUCCEEDED(user->GetScreenName(&raw))) name.Attach(raw);
  return name;
}

// Takes a reference for the list; GetSecondarySessions releases it once the array is built.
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
  if (iid != IID_IUnknown && iid != IID_IImChannelListener) return E_NOINTERFACE;
  *out = static_cast<IImChannelListener*>(this);
  AddRef();
  return S_OK;
}

// The route is part of the registry, which the session owns and deletes, so it has no count of its
// own: a reference to the route holds the whole session.
uint32_t TQelImRoute::AddRef() { return m_session->AddRef(); }
uint32_t TQelImRoute::Release() { return m_session->Release(); }

// Hands the message to the peer's conversation, or makes one if there is none. The ignore check
// applies only to new conversations: one already registered still gets the message.
HRESULT TQelImRoute::OnMessageReceived(IImChannel* channel, IUser* sender, IIm* im) {
  if (!channel || !sender || !im) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    QUIB::TBstr name = RecordName(sender);
    char16_t* rawType = nullptr;
    QUIB::TBstr type;
    if (SUCCEEDED(im->GetType(&rawType))) type.Attach(rawType);
    // If the type can't be read the string stays empty, and the conversation is made as not
    // secure.
    const bool secure = type.CompareNoCase(kAppPkcs7MimeType) == 0;
    if (TQelImSession* found = m_session->FindImSession(name.GetString())) {
      TQelPtr<TQelImSession> conversation;
      // The registry holds raw pointers, so this reference keeps the conversation alive during the
      // calls below, even if they lead to its removal from the list.
      conversation.Assign(found);
      // A conversation left over from an earlier connection must be brought back to the IM state
      // before it takes the message; if that fails, the message is not delivered.
      if (found->ExternalState() == QelSecondarySessionState_Offline) {
        HRESULT hr = found->TransitionOfflineToIm();
        if (FAILED(hr)) return hr;
      }
      return found->ImReceived(name.GetString(), im);
    }
    if (m_session->IsUserIgnored(name.GetString()) == S_OK) {
      // An ignored sender gets no conversation: the channel's session is ended, the message
      // dropped and S_OK returned.
      channel->EndSession(name.GetString());
      return S_OK;
    }
    TQelImSession* made = nullptr;
    HRESULT hr = TQelImSession::Create(m_session, sender, name.GetString(), true, secure, &made);
    if (FAILED(hr)) return hr;
    // The reference from Create lasts until return. The registry's raw pointer doesn't keep the
    // conversation alive, so whoever needs it later must hold its own reference.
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
  // Typing states matter only to an online conversation; in any other state they are dropped with
  // S_OK.
  if (!found || found->ExternalState() != QelSecondarySessionState_Online) return S_OK;
  TQelPtr<TQelImSession> conversation;
  conversation.Assign(found);
  return QelGuard([&] { return found->InputStateChange(name, state); });
}

HRESULT TQelImRoute::OnHostAck(IImChannel*, const char16_t* name, IUnknown* context) {
  TQelImSession* found = m_session->FindImSession(name);
  // An acknowledgement may name a peer whose conversation has already been unregistered; that is
  // no error.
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
  // Held because ending the session may take the conversation out of the registry while its own
  // method is still running.
  conversation.Assign(found);
  return QelGuard([&] { return found->SessionEnded(name); });
}

// --- The session's side --------------------------------------------------------------

TQelConversations* TQelSession::Conversations() {
  // Made on first use. Allocation failure gives null instead of throwing, so callers test the
  // result and return E_OUTOFMEMORY.
  if (!m_conversations) m_conversations = new (std::nothrow) TQelConversations(this);
  return m_conversations;
}

void TQelSession::ReleaseConversations() {
  // The channel must go first: it keeps a raw pointer to the route inside the registry, which
  // would dangle after the delete.
  StopImChannel();
  delete m_conversations;
  m_conversations = nullptr;
}

HRESULT TQelSession::StartImChannel() {
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  // Already listening: S_FALSE keeps a later connection from registering the route a second time.
  if (registry->channel) return S_FALSE;
  TQelPtr<ITolvManager> tolv;
  if (FAILED(GetTolvManager(tolv.Out()))) return E_UNEXPECTED;
  TQelPtr<IImChannel> channel;
  HRESULT hr = tolv->GetChannel(1, IID_IImChannel, channel.OutVoid());
  if (FAILED(hr) || !channel) return E_UNEXPECTED;
  hr = QelListen(channel.Get(), static_cast<IImChannelListener*>(&registry->route), true);
  if (FAILED(hr)) return hr;
  // Stored only after listening has succeeded, so a channel in the registry is one the route is
  // registered with. StopImChannel relies on that.
  registry->channel.Assign(channel.Get());
  m_secondary.StartProposals();
  return S_OK;
}

void TQelSession::StopImChannel() {
  // Done before the early return, so proposals stop even when no channel was ever started.
  m_secondary.StopProposals();
  if (!m_conversations || !m_conversations->channel) return;
  QelListen(m_conversations->channel.Get(),
           static_cast<IImChannelListener*>(&m_conversations->route), false);
  m_conversations->channel.Reset();
}

// Prefers the channel the session listens to; otherwise it asks the manager for one, without
// storing it or listening. The caller owns the reference, and out must not be null.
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

// Keeps one conversation per normal name: registering the same one again gives S_FALSE, a
// different one under a taken name gives E_FAIL and changes nothing.
HRESULT TQelSession::RegisterImSession(const char16_t* peer, TQelImSession* conversation) {
  if (!conversation) return E_POINTER;
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  QUIB::TBstr key = NormalName(peer);
  for (auto& [name, held] : registry->ims) {
    if (name.Compare(key.GetString()) != 0) continue;
    return held == conversation ? S_FALSE : E_FAIL;
  }
  // No reference is taken, so a conversation has to unregister before it is destroyed.
  registry->ims.emplace_back(std::move(key), conversation);
  return S_OK;
}

HRESULT TQelSession::UnregisterImSession(const char16_t* peer, TQelImSession* conversation) {
  if (!m_conversations) return S_FALSE;
  QUIB::TBstr key = NormalName(peer);
  auto& ims = m_conversations->ims;
  for (auto it = ims.begin(); it != ims.end(); ++it) {
    if (it->first.Compare(key.GetString()) != 0) continue;
    // The name now belongs to another conversation, whose entry must stay; a caller can remove
    // only its own.
    if (it->second != conversation) return E_UNEXPECTED;
    ims.erase(it);
    return S_OK;
  }
  return S_FALSE;
}

// The result is borrowed. A caller that goes on to run conversation code should take a reference
// first, as the route's handlers do.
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
  // Chats are told apart by pointer alone, so several may share a room name; FindChatSession has
  // to choose among them.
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
  // Searched from the back, so the chat registered last wins when several share the room. except
  // lets a conversation look for another one in its own room.
  for (auto it = chats.rbegin(); it != chats.rend(); ++it)
    if (*it != except && (*it)->Room() == room) return *it;
  return nullptr;
}

bool TQelSession::AutoRejectsWhileAway() {
  // The away message is tested first, so the preference is read only when one is set; if it can't
  // be read, the answer is to reject.
  return HasAwayMessage() && ReadBoolOr(u"qelos.away.autoReject", true);
}

// S_OK means a new conversation, S_FALSE an existing one; both come with a reference for the
// caller. The type is checked for validity but not compared with the conversation found, so asking
// for a direct one can return whatever is registered for the peer.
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
  // So 2 matches 4 (both usual), 5 matches 5 (equal) and 5 matches 6 (neither usual), but 4 does
  // not match 5.
  auto usual = [](int32_t exchange) { return exchange == 0 || exchange == 2 || exchange == 4; };
  return a == b || usual(a) == usual(b);
}

}  // namespace

HRESULT TQelSession::CreateChatSession(const char16_t* room, int32_t exchange, int32_t instance,
                                       IQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    // Without a room name there is nothing to compare, so a new chat is made each time. The
    // instance is not part of the match either.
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

// Kinds 0 and 1 include the IM and chat conversations; for other kinds the list comes from
// m_secondary alone. out is cleared first, so it must be an initialized variant.
HRESULT TQelSession::GetSecondarySessions(int32_t kind, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    std::vector<IDispatch*> found;
    HRESULT hr = S_OK;
    if (m_conversations && (kind == 0 || kind == 1)) {
      for (auto& entry : m_conversations->ims) AppendDispatch(found, entry.second);
      for (TQelImSession* chat : m_conversations->chats) AppendDispatch(found, chat);
    }
    hr = m_secondary.AppendSessions(kind, found);
    if (SUCCEEDED(hr)) hr = QelDispatchArray(found, out);
    // Runs on failure too, which is why nothing above returns early. It releases every entry, so
    // AppendSessions must add a reference for each object it appends.
    for (IDispatch* object : found) object->Release();
    return hr;
  });
}

// Collects the conversations into a separate list before ending them, so the registry's lists may
// change while EndAll runs. The pointers are borrowed, as in the registry.
void TQelSession::EndSecondarySessions() {
  std::vector<IQelSecondarySession*> conversations;
  if (m_conversations) {
    for (auto& entry : m_conversations->ims) conversations.push_back(entry.second);
    for (TQelImSession* chat : m_conversations->chats) conversations.push_back(chat);
  }
  m_secondary.EndAll(std::move(conversations));
}

// Ends everything and drops the away message in both modes, without a property event. With keep
// the lists stay, so conversations can be found again after a reconnect.
void TQelSession::EndConversationsOffline(bool keep) {
  // Has to precede the clearing below, because it gathers the conversations from those same lists.
  EndSecondarySessions();
  if (!keep) m_secondary.Clear();
  if (!m_conversations) return;
  if (m_conversations->away) m_conversations->away->Release();
  // Nulled after the release, or the registry's destructor would release it a second time.
  m_conversations->away = nullptr;
  m_conversations->idleAway = false;
  if (keep) return;
  // The entries are raw pointers, so clearing forgets the conversations without releasing them.
  m_conversations->ims.clear();
  m_conversations->chats.clear();
}

// "No" is S_FALSE, which SUCCEEDED also accepts, so callers must compare with S_OK.
HRESULT TQelSession::IsSecurityEnabled(bool needOwnCerts) {
  if (!m_securityManager || m_securityManager->IsAuthenticated() != S_OK) return S_FALSE;
  if (!needOwnCerts) return S_OK;
  TQelPtr<IX509Certificate> encryption;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> chain;
  if (FAILED(m_securityManager->GetCerts(encryption.Out(), signing.Out(), chain.Out())))
    return S_FALSE;
  // Both own certificates are needed; the chain is fetched with them but doesn't affect the
  // answer.
  return encryption && signing ? S_OK : S_FALSE;
}

}  // namespace QELOS
