/*
 * Runs the peer-to-peer side of a session: it holds the managers and agents, answers the proposals
 * that m_route hands over and keeps a list of open secondary sessions. AcquireAgents takes the
 * agents from the TOLV manager and must come before ConfigureAgents, which gives the stored ones
 * their settings from the preferences. StartProposals puts m_route on the rendezvous channel and
 * StopProposals takes it off again. ApplyPermissions decides whether a proposed session is
 * rejected, accepted or left to the host. The list in m_others holds bare pointers, so a session
 * must unregister before it goes.
 */
#include "client/session/qel_secondary_sessions.h"

#include "client/conversations/qel_im_session.h"
#include "client/media/qel_av_manager.h"
#include "client/peer/qel_custom_session.h"
#include "client/peer/qel_file_sharing_manager.h"
#include "client/peer/qel_file_xfer_manager.h"
#include "client/peer/qel_share_buddies_manager.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_events_proxy.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/qel_types.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// The message service's channels by number.
constexpr int32_t kRendezvousChannel = 2;
// The rejection of a direct-IM proposal while the peer's conversation is direct or a chat.
constexpr RejectReason kRejectDeclined = 1;
// The rejection of a proposal for which no session could be made.
constexpr RejectReason kRejectUnknown = 0;

// Shared by all sessions of the process; while it is null, GetTalkAgent asks nobody.
TQelSecondarySessions::TTalkAgentSource g_talkAgentSource = nullptr;

// The agents by service, in the order they are made and configured.
struct SAgentKind {
  const GUID* service;
  const GUID* iid;
  // An agent of this kind may be missing: AcquireAgents passes over its failure instead of giving
  // up.
  bool optional;
};
// The position in this table is the slot in m_agents, and a static_assert in AcquireAgents ties
// the length to kAgentSlots, so a new kind needs a new slot as well.
constexpr SAgentKind kAgentKinds[] = {
    {&RVID_DirectIm, &IID_IDirectImAgent, false},
    {&RVID_FileXfer, &IID_IFileXferAgent, false},
    {&RVID_FileSharing, &IID_IFileSharingAgent, false},
    {&RVID_ShareBuddies, &IID_IBuddySharingAgent, false},
    {&GUID_NULL, &IID_IGenericAgent, false},
    {&RVID_RtcVideo, &IID_IRtavAgent, true},
};

// Read once by ConfigureAgents and then applied unchanged to one agent after another, so that they
// all work with the same values.
struct SAgentSettings {
  int32_t mode = 0;
  QUIB::TBstr relayHost;
  int32_t relayPort = 0;
  QUIB::TBstr turnHost;
  int32_t turnPort = 0;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> encryption;
};

// Mode and the two addresses must be taken by the agent, and the first refusal ends the call.
// Certificates count as a pair: with just one of them the agent is set to RendezvousSecurity_None,
// as with neither.
HRESULT ApplySettings(IAgent* agent, const SAgentSettings& settings) {
  HRESULT hr = agent->SetRendezvousMode(static_cast<RendezvousMode>(settings.mode));
  if (SUCCEEDED(hr))
    hr = agent->SetKuvHostAndPort(settings.relayHost.GetString(), settings.relayPort);
  if (SUCCEEDED(hr))
    hr = agent->SetTurnHostAndPort(settings.turnHost.GetString(), settings.turnPort);
  if (FAILED(hr)) return hr;
  // The first certificate serves when this side accepts the connection, the second
  // when it connects out.
  if (settings.signing && settings.encryption)
    agent->SetSecurity(RendezvousSecurity_IfPossible, settings.signing.Get(),
                       settings.encryption.Get());
  else
    agent->SetSecurity(RendezvousSecurity_None, nullptr, nullptr);
  return S_OK;
}

}  // namespace

// The route gets this before construction is over, which works because its constructor only stores
// the pointer.
TQelSecondarySessions::TQelSecondarySessions(TQelSessionHandle* session)
    : m_session(session), m_route(session, this) {}

TQelSecondarySessions::~TQelSecondarySessions() = default;

// --- Managers ------------------------------------------------------------------------

HRESULT TQelSecondarySessions::CreateManagers() {
  // The first failure ends the chain. Managers made before it stay held until ReleaseManagers, so
  // a caller that gets a failure still has something to release.
  TQelSession* session = m_session->Session();
  HRESULT hr = TQelFileSharingManager::Create(session, m_fileSharingManager.Out());
  if (SUCCEEDED(hr)) hr = TQelFileXferManager::Create(session, m_fileXferManager.Out());
  if (SUCCEEDED(hr)) hr = TQelShareBuddiesManager::Create(session, m_shareBuddiesManager.Out());
  if (SUCCEEDED(hr)) hr = TQelAvManager::Create(session, m_avManager.Out());
  return hr;
}

void TQelSecondarySessions::ReleaseManagers() {
  m_avManager.Reset();
  m_talkAgent.Reset();
  // Clearing the flag lets GetTalkAgent ask the source again after the next CreateManagers;
  // otherwise the agent would stay null for good.
  m_talkAgentAsked = false;
  m_shareBuddiesManager.Reset();
  m_fileSharingManager.Reset();
  m_fileXferManager.Reset();
}

HRESULT TQelSecondarySessions::GetAvManager(TQelAvManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelAssignPtr(m_avManager.Get(), out);
}

HRESULT TQelSecondarySessions::GetManager(int32_t kind, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* manager = nullptr;
  // These numbers are also used as service ids in AppendSessions. Kind 1 has no manager here and
  // gets E_NOTIMPL like other unknown kinds.
  switch (kind) {
    case 2:
      manager = m_avManager.Get();
      break;
    case 3:
      manager = m_fileXferManager.Get();
      break;
    case 4:
      manager = m_fileSharingManager.Get();
      break;
    case 5:
      manager = m_shareBuddiesManager.Get();
      break;
    default:
      return E_NOTIMPL;
  }
  return QelAssignPtr(manager, out);
}

// --- Agents --------------------------------------------------------------------------

HRESULT TQelSecondarySessions::AcquireAgents() {
  static_assert(sizeof kAgentKinds / sizeof kAgentKinds[0] == kAgentSlots, "a kind per slot");
  // A message service that is no TOLV manager (a stand-in) has no agents to give.
  TQelPtr<ITolvManager> tolv;
  if (FAILED(m_session->GetTolvManager(tolv.Out()))) return S_OK;
  for (int32_t slot = 0; slot < kAgentSlots; ++slot) {
    const SAgentKind& kind = kAgentKinds[slot];
    IUnknown* made = nullptr;
    HRESULT hr = GetAgent(*kind.service, *kind.iid, reinterpret_cast<void**>(&made));
    // The slot is not touched, and ConfigureAgents passes over slots that are empty.
    if (FAILED(hr) && kind.optional) continue;
    // Agents stored in earlier slots are kept on this path; ReleaseAgents lets them go.
    if (FAILED(hr)) return hr;
    // Every agent interface begins with IAgent's table.
    m_agents[slot] = TQelPtr<IAgent>::Adopt(reinterpret_cast<IAgent*>(made));
  }
  return S_OK;
}

void TQelSecondarySessions::ReleaseAgents() {
  for (TQelPtr<IAgent>& agent : m_agents) agent.Reset();
}

HRESULT TQelSecondarySessions::ConfigureAgents() {
  SAgentSettings settings;
  // The five preferences are read before an agent is touched, so one that cannot be read leaves
  // the agents with the settings they had.
  HRESULT hr = m_session->ReadInt(u"qelos.connect.rendezvousMode", settings.mode);
  if (SUCCEEDED(hr)) hr = m_session->ReadText(u"qelos.connect.kuv.address", settings.relayHost);
  if (SUCCEEDED(hr)) hr = m_session->ReadInt(u"qelos.connect.kuv.port", settings.relayPort);
  if (SUCCEEDED(hr)) hr = m_session->ReadText(u"qelos.connect.stun.address", settings.turnHost);
  if (SUCCEEDED(hr)) hr = m_session->ReadInt(u"qelos.connect.stun.port", settings.turnPort);
  if (FAILED(hr)) return hr;
  TQelSecurityManager* security = m_session->SecurityManager();
  // A failing GetCerts may have filled one of the two, so both are dropped to keep the pair whole.
  // Without a security manager they are empty from the start.
  if (security &&
      FAILED(security->GetCerts(settings.encryption.Out(), settings.signing.Out(), nullptr))) {
    settings.encryption.Reset();
    settings.signing.Reset();
  }
  for (const TQelPtr<IAgent>& agent : m_agents) {
    if (!agent) continue;
    hr = ApplySettings(agent.Get(), settings);
    // Stops at the first agent that refuses; those before it already have the new settings, those
    // after it keep the old.
    if (FAILED(hr)) return hr;
  }
  // The talk agent comes from its own source and has no slot, so it is set up separately, and only
  // if GetTalkAgent has fetched it by now.
  if (m_talkAgent) return ApplySettings(m_talkAgent.Get(), settings);
  return S_OK;
}


// Asks the TOLV manager anew on each call and does not look in m_agents. A success that brings no
// object becomes E_UNEXPECTED, so S_OK means that *out is set, with a reference the caller must
// release.
HRESULT TQelSecondarySessions::GetAgent(const GUID& service, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = m_session->GetTolvManager(tolv.Out());
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = tolv->GetAgent(service, iid, out);
  if (FAILED(hr)) return hr;
  return *out ? S_OK : E_UNEXPECTED;
}

HRESULT TQelSecondarySessions::GetDirectImAgent(IDirectImAgent** out) {
  // The typed getters leave the null check of out to GetAgent, which makes it before anything is
  // written.
  return GetAgent(RVID_DirectIm, IID_IDirectImAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetFileXferAgent(IFileXferAgent** out) {
  return GetAgent(RVID_FileXfer, IID_IFileXferAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetBuddySharingAgent(IBuddySharingAgent** out) {
  return GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetFileSharingAgent(IFileSharingAgent** out) {
  return GetAgent(RVID_FileSharing, IID_IFileSharingAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetRtavAgent(IRtavAgent** out) {
  return GetAgent(RVID_RtcVideo, IID_IRtavAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetCustomAgent(IGenericAgent** out) {
  // The generic agent serves every service id; the null id names it.
  return GetAgent(GUID_NULL, IID_IGenericAgent, reinterpret_cast<void**>(out));
}

HRESULT TQelSecondarySessions::GetRendezvousChannel(IRendezvousChannel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = m_session->GetTolvManager(tolv.Out());
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = tolv->GetChannel(kRendezvousChannel, IID_IRendezvousChannel, reinterpret_cast<void**>(out));
  // Failure and a missing channel look the same to the caller, which needs to know only whether
  // there is a channel to use.
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

void TQelSecondarySessions::SetTalkAgentSource(TTalkAgentSource source) {
  // A new source reaches only sessions that have not asked yet; one that has asked keeps its
  // answer until ReleaseManagers.
  g_talkAgentSource = source;
}

HRESULT TQelSecondarySessions::GetTalkAgent(ITalkAgent** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_talkAgentAsked && g_talkAgentSource) {
    // Set before the call, so that neither a failure nor a nested call from the source asks a
    // second time. While no source is set the flag stays false, and a source set later is still
    // used.
    m_talkAgentAsked = true;
    if (FAILED(g_talkAgentSource(m_session->Session(), m_talkAgent.Out()))) m_talkAgent.Reset();
  }
  return QelAssignPtr(m_talkAgent.Get(), out);
}

// --- Proposals -----------------------------------------------------------------------

HRESULT TQelSecondarySessions::StartProposals() {
  // The held channel doubles as the mark that the route is listening, so a second start adds no
  // second listener.
  if (m_rendezvous) return S_FALSE;
  TQelPtr<IRendezvousChannel> rendezvous;
  // A connection without the channel is no error; m_rendezvous stays null and a later call can try
  // again.
  if (FAILED(GetRendezvousChannel(rendezvous.Out()))) return S_FALSE;
  HRESULT hr =
      QelListen(rendezvous.Get(), static_cast<IRendezvousChannelListener*>(&m_route), true);
  if (FAILED(hr)) return S_FALSE;
  // Kept only after listening has begun, so StopProposals undoes exactly what was done here.
  m_rendezvous.Assign(rendezvous.Get());
  return S_OK;
}

void TQelSecondarySessions::StopProposals() {
  if (!m_rendezvous) return;
  // Uses the held channel and does not ask for it again, because the listener must be taken off
  // the very object it was put on.
  QelListen(m_rendezvous.Get(), static_cast<IRendezvousChannelListener*>(&m_route), false);
  m_rendezvous.Reset();
}

HRESULT TQelSecondarySessions::ChatProposalReceived(IProposal* proposal) {
  TQelImSession* made = nullptr;
  HRESULT hr = TQelImSession::CreateIncomingChat(m_session->Session(), proposal, &made);
  // Tests the pointer and not hr, so a reference handed out along with a failure is dropped too.
  if (made) made->Release();
  return hr;
}

HRESULT TQelSecondarySessions::DirectImProposalReceived(IUser* proposer, const char16_t* name,
                                                        IProposal* proposal) {
  if (TQelImSession* found = m_session->FindImSession(name)) {
    TQelPtr<TQelImSession> conversation;
    // FindImSession gives a bare pointer; this reference keeps the conversation alive through the
    // calls below, even if they end up removing it.
    conversation.Assign(found);
    // Only a standard conversation can turn direct; one of another type stays as it is and the
    // proposal is declined.
    if (found->SessionType() != QelImSessionType_Standard)
      return proposal->Reject(kRejectDeclined, nullptr);
    return found->TransitionToDirectIm(proposal);
  }
  TQelImSession* made = nullptr;
  HRESULT hr = TQelImSession::CreateDirect(m_session->Session(), proposer, name, proposal, &made);
  if (made) made->Release();
  return hr;
}

// A custom session for the proposal, announced to the host even while away; a
// proposal that makes none (no mode, or one past 2) is rejected at once rather than
// left to its timer.
HRESULT TQelSecondarySessions::CustomProposalReceived(IProposal* proposal) {
  TQelCustomSession* made = nullptr;
  HRESULT hr = TQelCustomSession::Create(m_session->Session(), nullptr, proposal, &made);
  if (FAILED(hr)) {
    proposal->Reject(kRejectUnknown, nullptr);
    // The proposal has been answered by the rejection, so the failure to make a session is not
    // passed on.
    return S_OK;
  }
  // Holds the new session while ApplyPermissions hands it to the host's event handlers.
  auto session = TQelPtr<TQelCustomSession>::Adopt(made);
  // Ask together with true passes both rejections in ApplyPermissions, so the two host events are
  // fired and the host decides.
  return ApplyPermissions(made, QelPermissions_Ask, true);
}

// --- Permissions ---------------------------------------------------------------------

HRESULT TQelSecondarySessions::GetPermissions(const char16_t* prefix, const char16_t* peer,
                                              QelPermissions* out) {
  // A null peer reads the buddies key; a named one does so only when the session answers exactly
  // S_OK.
  return ReadPermissions(prefix, !peer || m_session->IsUserTrustedAsBuddy(peer) == S_OK, out);
}

HRESULT TQelSecondarySessions::ReadPermissions(const char16_t* prefix, bool buddy,
                                               QelPermissions* out) {
  if (!out || !prefix) return E_POINTER;
  // A prefix of u"a.b" and a peer who is no buddy give the key u"a.b.permissions.nonBuddies".
  QUIB::TBstr key(prefix);
  if (!key.TryAppend(u".permissions.") || !key.TryAppend(buddy ? u"buddies" : u"nonBuddies"))
    return E_OUTOFMEMORY;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = m_session->GetPref(key.GetString(), &value);
  // Converts in place, so a preference kept as text, such as "2", is read as the number 2. On
  // failure *out is not written and the caller's own preset stays.
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_I4);
  if (SUCCEEDED(hr)) *out = static_cast<QelPermissions>(value.lVal);
  DwemVarClear(&value);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelSecondarySessions::ApplyPermissions(IQelSecondarySession* session,
                                                QelPermissions permissions, bool neverAutoReject) {
  if (!session) return E_POINTER;
  // Both rejections come before the first event, so the host hears nothing of a session that is
  // turned down here.
  if (permissions == QelPermissions_Deny) return session->Reject(QEL_E_DECLINED);
  if (!neverAutoReject && m_session->AutoRejectsWhileAway())
    return session->Reject(QEL_E_DECLINED_AWAY);
  QelSecondarySessionServiceId id = 0;
  session->get_ServiceId(&id);
  TQelEventArgs args;
  args.AddDispatch(session);
  args.AddI4(id);
  // Fired before Accept, so the host knows the session object before accepting it can bring
  // further changes.
  m_session->Events().FireEvent(QelEvent_OnNewSecondarySession, args);
  if (permissions == QelPermissions_Allow) return session->Accept();
  // Left for Ask, and for values other than Deny and Allow: the session stays undecided, and this
  // second event tells the host that a proposal is waiting.
  TQelEventArgs state;
  state.AddDispatch(session);
  state.AddI4(QelSecondarySessionState_ReceivedProposal);
  state.AddI4(S_OK);
  m_session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, state);
  return S_OK;
}

// Joins the two steps above: the permission is read for the peer and then applied. If it cannot be
// read, the failure is returned and the session is not touched.
HRESULT TQelSecondarySessions::ApplyPeerPermissions(IQelSecondarySession* session,
                                                    const char16_t* prefix, const char16_t* peer,
                                                    bool neverAutoReject) {
  QelPermissions permissions = QelPermissions_Ask;
  HRESULT hr = GetPermissions(prefix, peer, &permissions);
  if (FAILED(hr)) return hr;
  return ApplyPermissions(session, permissions, neverAutoReject);
}

// --- Registry ------------------------------------------------------------------------

HRESULT TQelSecondarySessions::RegisterSecondarySession(IQelSecondarySession* session) {
  if (!session) return E_POINTER;
  // A session is listed once at most, which lets UnregisterSecondarySession stop at its first
  // match. No reference is taken.
  for (IQelSecondarySession* held : m_others)
    if (held == session) return S_FALSE;
  m_others.push_back(session);
  return S_OK;
}

HRESULT TQelSecondarySessions::UnregisterSecondarySession(IQelSecondarySession* session) {
  if (!session) return E_POINTER;
  for (auto it = m_others.begin(); it != m_others.end(); ++it) {
    if (*it != session) continue;
    m_others.erase(it);
    // Returns at once, since erase has made the iterator invalid.
    return S_OK;
  }
  return S_FALSE;
}

HRESULT TQelSecondarySessions::FindSecondarySession(int32_t serviceId, const char16_t* peer,
                                                    IQelSecondarySession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A null peer is looked up as an empty name.
  QUIB::TBstr wanted(peer ? peer : u"");
  for (IQelSecondarySession* held : m_others) {
    QelSecondarySessionServiceId id = 0;
    // Sessions that cannot tell their service id are passed over, as are those below whose remote
    // name is not a string; the search goes on with the next.
    if (FAILED(held->get_ServiceId(&id)) || id != serviceId) continue;
    VARIANT name;
    DwemVarInit(&name);
    const bool match =
        SUCCEEDED(held->get_Property(QelSecondarySessionProp_RemoteUserName, &name)) &&
        name.vt == VT_BSTR && wanted.CompareNormal(name.bstrVal) == 0;
    DwemVarClear(&name);
    if (!match) continue;
    // The list holds no references, so the caller gets one of its own and must release it.
    held->AddRef();
    *out = held;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT TQelSecondarySessions::AppendSessions(int32_t kind, std::vector<IDispatch*>& out) const {
  // Kind 0 takes every listed session, kind 1 adds nothing from this list, and other kinds take
  // the sessions whose service id is equal.
  if (kind == 1) return S_OK;
  for (IQelSecondarySession* held : m_others) {
    if (kind != 0) {
      QelSecondarySessionServiceId id = 0;
      HRESULT hr = held->get_ServiceId(&id);
      // Sessions already appended stay in out with their references, so the caller has to release
      // them after a failure too.
      if (FAILED(hr)) return hr;
      if (id != kind) continue;
    }
    held->AddRef();
    out.push_back(held);
  }
  return S_OK;
}

void TQelSecondarySessions::EndAll(std::vector<IQelSecondarySession*> conversations) {
  // Ending the sessions may drop the last outside reference to the session that owns this object;
  // this one keeps both alive until the loop is done.
  m_session->AddRef();
  std::vector<IQelSecondarySession*> all = std::move(conversations);
  // The loop runs over a copy, because a session that unregisters while it ends would change
  // m_others underneath it.
  all.insert(all.end(), m_others.begin(), m_others.end());
  // References to all are taken before the first EndSession, since ending one session may let go
  // of another further down the list.
  for (IQelSecondarySession* held : all) held->AddRef();
  for (IQelSecondarySession* held : all) {
    held->EndSession();
    held->Release();
  }
  // May be the last reference, so no member may be used after it.
  m_session->Release();
}

}  // namespace QELOS
