/*
 * Creates sharing sessions and connects them to proposals in both directions. Sending needs a
 * session the caller has already filled, since the groups are serialized during SendGroups;
 * receiving makes and fills the session in one call.
 */
#include "core/peer/buddyshare/buddy_sharing_agent.h"

#include "core/component/object_map.h"
#include "core/peer/buddyshare/buddy_sharing_session.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuddySharingAgent)

HRESULT TBuddySharingAgent::MakeSession(TBuddySharingSession** session,
                                        IBuddySharingSession** out) {
  KVET::CComObject<TBuddySharingSession>* made = nullptr;
  if (FAILED(KVET::CComObject<TBuddySharingSession>::CreateInstance(&made)) || !made) {
    return E_OUTOFMEMORY;
  }
  *out = made;
  // This is the reference that out carries; session borrows it and is valid only while out's
  // reference is held.
  made->AddRef();
  *session = made;
  return S_OK;
}

HRESULT TBuddySharingAgent::CreateSession(IBuddySharingSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TBuddySharingSession* session = nullptr;
  return MakeSession(&session, out);
}

HRESULT TBuddySharingAgent::SendGroups(IBuddySharingSession* session, const char16_t* peer) {
  // InitSend belongs to the class and not to the interface, hence the cast; a null session also
  // ends here.
  auto* own = dynamic_cast<TBuddySharingSession*>(session);
  if (!own) return E_INVALIDARG;
  KVET::CComPtr<IProposal> proposal;
  const HRESULT hr = m_agentHelper.CreateProposal(nullptr, nullptr, &proposal);
  return FAILED(hr) ? hr : own->InitSend(proposal, peer);
}

HRESULT TBuddySharingAgent::ReceiveProposal(IProposal* proposal, IBuddySharingSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Holds the new session until it is filled, so a failed InitRecv releases it on return.
  KVET::CComPtr<IBuddySharingSession> held;
  TBuddySharingSession* session = nullptr;
  HRESULT hr = MakeSession(&session, &held);
  if (SUCCEEDED(hr)) hr = session->InitRecv(proposal);
  if (SUCCEEDED(hr)) *out = held.Detach();
  return hr;
}

}  // namespace ZOLT
