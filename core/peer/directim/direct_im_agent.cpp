/*
 * Builds direct IM sessions for both directions and lends them what they need from the agent
 * helper. StartSession and ReceiveProposal follow one path: make an empty session, wrap the
 * proposal in a rendezvous session, then join the two with InitSend or InitRecv. The getters at
 * the end and SendStats are what a session calls back on its agent.
 */
#include "core/peer/directim/direct_im_agent.h"

#include "core/component/object_map.h"
#include "core/peer/directim/direct_im_session.h"
#include "interfaces/peer_session.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TDirectImAgent)

HRESULT TDirectImAgent::NewSession(IDirectImSessionInternal** out) {
  KVET::CComObject<TDirectImSession>* made = nullptr;
  if (FAILED(KVET::CComObject<TDirectImSession>::CreateInstance(&made)) || !made) return E_FAIL;
  *out = static_cast<IDirectImSessionInternal*>(made);
  (*out)->AddRef();
  return S_OK;
}

HRESULT TDirectImAgent::StartSession(const char16_t* peer, RendezvousSecurity security,
                                     IDirectImSession** out, int32_t proposalTimeout,
                                     uint32_t flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Holds the new session until Detach hands its reference to the caller; on an early return it
  // lets the half-built session go, and *out stays null.
  KVET::CComPtr<IDirectImSessionInternal> session;
  HRESULT hr = NewSession(&session);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IProposal> proposal;
  hr = m_agentHelper.CreateProposal(nullptr, nullptr, &proposal);
  KVET::CComPtr<IRendezvousSession> rendezvous;
  if (SUCCEEDED(hr)) hr = m_agentHelper.CreateRendezvousSession(proposal, peer, security, &rendezvous);
  if (SUCCEEDED(hr)) hr = session->InitSend(this, rendezvous, proposalTimeout, flags);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TDirectImAgent::ReceiveProposal(IProposal* proposal, IDirectImSession** out) {
  if (!proposal || !out) return E_UNEXPECTED;
  *out = nullptr;
  // A proposal for another service is refused before a session is made for it.
  GUID service{};
  if (FAILED(proposal->GetServiceUuid(&service)) || !IsEqualGUID(service, RVID_DirectIm))
    return E_FAIL;
  KVET::CComPtr<IDirectImSessionInternal> session;
  HRESULT hr = NewSession(&session);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IRendezvousSession> rendezvous;
  hr = m_agentHelper.CreateRendezvousSession(proposal, nullptr, m_agentHelper.Security(), &rendezvous);
  KVET::CComPtr<IBuffer> serviceData;
  // The result is not checked because service data is optional: InitRecv takes a null buffer and
  // then leaves the peer's flag as it was.
  if (SUCCEEDED(hr)) proposal->GetServiceData(&serviceData);
  if (SUCCEEDED(hr)) hr = session->InitRecv(this, rendezvous, serviceData);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TDirectImAgent::GetTolvManager(ITolvManagerInternal** out) {
  if (!out) return E_POINTER;
  *out = m_agentHelper.Manager();
  // Manager() gives a pointer without a reference for the caller, hence the AddRef below.
  if (!*out) return E_FAIL;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TDirectImAgent::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ISession* session = m_agentHelper.Session();
  return session ? session->GetScreenName(out) : E_FAIL;
}

HRESULT TDirectImAgent::SendStats(int32_t reportType, IBuffer* data, bool sampled) {
  return m_agentHelper.SendStats(reportType, data, sampled);
}

}  // namespace ZOLT
