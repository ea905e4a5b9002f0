/*
 * Sets up buddy-group exchanges in both directions, each as a TQelShareBuddiesSession wrapped
 * around a core session from the agent. Send checks the peer, creates the core session, fills it
 * with the host's groups and proposes it, handing the wrapper out only when every step has
 * succeeded. Receive lets the agent turn a proposal into a core session, wraps it under the
 * proposer's name and passes it to the permission step. Both obtain the agent through EnsureAgent
 * before they touch m_agent.
 */
#include "client/peer/qel_share_buddies_manager.h"

#include "client/conversations/qel_user.h"
#include "client/peer/qel_share_buddies_session.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/session_user.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// False only when the peer's record is known and its capabilities lack the service.
bool PeerCapable(TQelSessionHandle* session, const char16_t* name) {
  TQelPtr<TQelUser> user;
  if (FAILED(session->GetUser(name, user.Out())) || !user || !user->Record()) return true;
  TQelPtr<IUuidSet> caps;
  if (FAILED(user->Record()->GetCapabilities(caps.Out())) || !caps) return true;
  // Compared with S_OK exactly, so a success code such as S_FALSE also counts as lacking the
  // service.
  return caps->ContainsUuid(RVID_ShareBuddies) == S_OK;
}

}  // namespace

HRESULT TQelShareBuddiesManager::Create(TQelSession* session, TQelShareBuddiesManager** out) {
  return Adopt(new TQelShareBuddiesManager(), session, out);
}

HRESULT TQelShareBuddiesManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelShareBuddiesManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelShareBuddiesManager*>(this);
  return S_OK;
}

HRESULT TQelShareBuddiesManager::Send(const char16_t* userName, VARIANT groups, int32_t,
                                      IQelShareBuddiesSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    TQelSessionHandle* session = Handle();
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    // Checked before CreateSession, so a peer known to lack the service costs no core session.
    if (!PeerCapable(session, userName)) return QEL_E_NOT_SUPPORTED_BY_PEER;
    TQelPtr<IBuddySharingSession> core;
    hr = m_agent->CreateSession(core.Out());
    if (FAILED(hr)) return hr;
    TQelShareBuddiesSession* made = nullptr;
    hr = TQelShareBuddiesSession::Create(session->Session(), core.Get(), userName, true, nullptr,
                                         &made);
    if (FAILED(hr)) return hr;
    // Takes over the reference Create handed out. If AddGroups or Send fails, dropping it is the
    // last release, which ends the session and closes the core one.
    auto shared = TQelPtr<TQelShareBuddiesSession>::Adopt(made);
    hr = shared->AddGroups(groups);
    if (SUCCEEDED(hr)) hr = shared->Send();
    if (FAILED(hr)) return hr;
    *out = shared.Detach();
    return S_OK;
  });
}

HRESULT TQelShareBuddiesManager::Receive(IProposal* proposal, IUser* proposer) {
  if (!proposal) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    TQelSessionHandle* session = Handle();
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    TQelPtr<IBuddySharingSession> core;
    hr = m_agent->ReceiveProposal(proposal, core.Out());
    if (FAILED(hr)) return hr;
    char16_t* raw = nullptr;
    QUIB::TBstr name;
    const bool named = SUCCEEDED(proposal->GetProposerName(&raw)) && raw;
    // A proposal without a readable name goes on with an empty one; only a failed copy stops it.
    // The check waits until raw has been freed, so both paths free it.
    const bool kept = !named || name.TryAssign(raw);
    QuibFreeString(raw);
    if (!kept) return E_OUTOFMEMORY;
    TQelShareBuddiesSession* made = nullptr;
    hr = TQelShareBuddiesSession::Create(session->Session(), core.Get(), name.GetString(), false,
                                         proposer, &made);
    if (FAILED(hr)) return hr;
    auto shared = TQelPtr<TQelShareBuddiesSession>::Adopt(made);
    // The local reference ends with this call, so the session lives on only if something reached
    // from here has taken its own.
    return session->Secondary().ApplyPeerPermissions(shared.Get(), u"qelos.shareBuddies",
                                                     name.GetString(), false);
  });
}

}  // namespace QELOS
