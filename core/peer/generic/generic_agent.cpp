/*
 * Makes sessions, and the proposals for outgoing ones, and hands them to the caller. Authenticated
 * streams share MakeAuthenticated, message sessions are set up here directly, and raw streams come
 * from the agent helper. Sessions made here sit in a smart pointer until their setup has
 * succeeded, so an early return releases them; Detach then passes that one reference to the
 * caller.
 */
#include "core/peer/generic/generic_agent.h"

#include "core/component/object_map.h"
#include "core/peer/auth_rendezvous_session.h"
#include "core/peer/generic/message_session.h"
#include "interfaces/session_session.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TGenericAgent)

HRESULT TGenericAgent::MakeAuthenticated(IProposal* proposal, const char16_t* peer,
                                         RendezvousSecurity security,
                                         IRendezvousSession** out) {
  KVET::CComPtr<IRendezvousSession> session;
  HRESULT hr = TAuthRendezvousSession::Create(&session);
  if (FAILED(hr)) return hr;
  // On failure *out is not touched here; both callers have already set it to null.
  hr = m_agentHelper.InitRendezvousSession(session, proposal, peer, security);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TGenericAgent::ReceiveProposalRS(IProposal* proposal, IRendezvousSession** out) {
  if (!proposal || !out) return E_UNEXPECTED;
  *out = nullptr;
  // A received proposal is set up without a peer name and with the helper's own security setting;
  // CreateRendezvousSession takes both from its caller.
  return MakeAuthenticated(proposal, nullptr, m_agentHelper.Security(), out);
}

HRESULT TGenericAgent::CreateRendezvousSession(const GUID& service, const char16_t* peer,
                                               RendezvousSecurity security,
                                               IRendezvousSession** out) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_agentHelper.CreateProposal(service, nullptr, nullptr, &proposal);
  if (FAILED(hr)) return hr;
  // The caller gets the session alone: the local reference to the proposal ends on return, on
  // success as well.
  return MakeAuthenticated(proposal, peer, security, out);
}

HRESULT TGenericAgent::ReceiveProposalMS(IProposal* proposal, IMessageSession** out) {
  // The two null arguments give different codes, and a null proposal returns before *out is
  // cleared.
  if (!proposal) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<TMessageSession> session;
  HRESULT hr = TMessageSession::Create(&session);
  if (FAILED(hr)) return hr;
  hr = session->InitRecv(this, proposal);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TGenericAgent::CreateMessageSession(const GUID& service, const char16_t* peer,
                                            RendezvousSecurity security,
                                            IMessageSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<TMessageSession> session;
  HRESULT hr = TMessageSession::Create(&session);
  if (FAILED(hr)) return hr;
  // Message sessions take a yes or no: RendezvousSecurity_Required becomes true, any other value
  // false.
  hr = session->InitSend(this, service, peer, security == RendezvousSecurity_Required);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TGenericAgent::GetTolvManager(ITolvManagerInternal** out) {
  if (!out) return E_POINTER;
  *out = m_agentHelper.Manager();
  // The caller owns this reference. Without a manager the result is still S_OK with a null
  // pointer, so callers have to test the pointer too.
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT TGenericAgent::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_agentHelper.Session()) return E_FAIL;
  return m_agentHelper.Session()->GetScreenName(out);
}

HRESULT TGenericAgent::ReceiveRawRS(IProposal* proposal, IRendezvousSession** out) {
  // The helper's session is handed on as it is, with no TAuthRendezvousSession involved.
  return m_agentHelper.CreateRendezvousSession(proposal, nullptr, m_agentHelper.Security(),
                                               out);
}

HRESULT TGenericAgent::CreateRawRS(const GUID& service, const char16_t* peer,
                                   const char16_t* invitation, const char16_t* language,
                                   RendezvousSecurity security, IRendezvousSession** session,
                                   IProposal** proposal) {
  if (!session) return E_POINTER;
  *session = nullptr;
  if (proposal) *proposal = nullptr;
  KVET::CComPtr<IProposal> made;
  HRESULT hr = m_agentHelper.CreateProposal(service, invitation, language, &made);
  if (FAILED(hr)) return hr;
  // The proposal is optional for the caller. It gets a reference of its own, since the one in made
  // ends on return.
  if (proposal) {
    *proposal = made;
    (*proposal)->AddRef();
  }
  hr = m_agentHelper.CreateRendezvousSession(made, peer, security, session);
  // Undoes the hand-over, so a failed call leaves the caller with no proposal to release.
  if (FAILED(hr) && proposal) {
    (*proposal)->Release();
    *proposal = nullptr;
  }
  return hr;
}

}  // namespace ZOLT
