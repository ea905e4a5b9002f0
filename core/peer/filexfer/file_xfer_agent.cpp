/*
 * Builds file transfer sessions in both directions: an offer of a local path to a peer, or a
 * received proposal turned into a session. Both ways create the session object, get a rendezvous
 * session from CreateXferRendezvous and join the two in InitSend or InitRecv. The caller gets the
 * session only once that has worked.
 */
#include "core/peer/filexfer/file_xfer_agent.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "interfaces/peer_session.h"

namespace ZOLT {

namespace {
// The rendezvous versions a transfer speaks.
constexpr int32_t kHighestVersion = 2;
constexpr int32_t kLowestVersion = 1;
}  // namespace

HRESULT CreateXferRendezvous(TAgentHelper& helper, IProposal* proposal, const char16_t* peer,
                             RendezvousSecurity security, IRendezvousSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IRendezvousSession> rendezvous;
  HRESULT hr = helper.CreateRendezvousSession(proposal, peer, security, &rendezvous);
  if (FAILED(hr)) return hr;
  hr = rendezvous->SetSupportedVersions(kHighestVersion, kLowestVersion);
  if (FAILED(hr)) {
    // The owner is cleared before the local reference goes, so the abandoned rendezvous session
    // calls nobody back.
    rendezvous->SetOwner(nullptr);
    return hr;
  }
  *out = rendezvous.Detach();
  return S_OK;
}

HRESULT TFileXferAgent::SendFile(const char16_t* peer, const char16_t* path,
                                 const char16_t* invitation, const char16_t* language,
                                 RendezvousSecurity security, uint32_t, IFileXferSession** out,
                                 int32_t proposalTimeout) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IFileXferSessionInternal> session;
  if (FAILED(TFileXferSession::Create(&session))) return E_FAIL;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_agentHelper.CreateProposal(invitation, language, &proposal);
  KVET::CComPtr<IRendezvousSession> rendezvous;
  // The steps are chained on hr: the first failure skips the rest and reaches the one cleanup
  // below.
  if (SUCCEEDED(hr))
    hr = CreateXferRendezvous(m_agentHelper, proposal, peer, security, &rendezvous);
  if (SUCCEEDED(hr)) hr = session->InitSend(this, rendezvous, path, proposalTimeout);
  if (FAILED(hr)) {
    // InitSend makes the new transfer session the owner; the link is cut here because that session
    // goes away on return.
    if (rendezvous) rendezvous->SetOwner(nullptr);
    return hr;
  }
  *out = session.Detach();
  return S_OK;
}

HRESULT TFileXferAgent::ReceiveProposal(IProposal* proposal, IFileXferSession** out) {
  if (!proposal || !out) return E_UNEXPECTED;
  *out = nullptr;
  GUID service{};
  // A proposal for another service is turned away before any session exists.
  if (FAILED(proposal->GetServiceUuid(&service)) || !IsEqualGUID(service, RVID_FileXfer))
    return E_FAIL;
  KVET::CComPtr<IFileXferSessionInternal> session;
  if (FAILED(TFileXferSession::Create(&session))) return E_FAIL;
  KVET::CComPtr<IRendezvousSession> rendezvous;
  // The security comes from the agent's helper, not from the proposal.
  HRESULT hr = CreateXferRendezvous(m_agentHelper, proposal, nullptr, m_agentHelper.Security(),
                                    &rendezvous);
  KVET::CComPtr<IBuffer> data;
  if (SUCCEEDED(hr)) hr = proposal->GetServiceData(&data);
  if (SUCCEEDED(hr)) hr = session->InitRecv(this, rendezvous, data);
  if (FAILED(hr)) {
    if (rendezvous) rendezvous->SetOwner(nullptr);
    return hr;
  }
  *out = session.Detach();
  return S_OK;
}

HRESULT TFileXferAgent::GetDownloadDirectory(char16_t** out) {
  if (!out) return E_POINTER;
  *out = m_downloadDirectory.Copy();
  // A null copy is a memory failure only when there was text to copy; without a folder, null with
  // S_OK is possible.
  return *out || m_downloadDirectory.IsEmpty() ? S_OK : E_OUTOFMEMORY;
}

HRESULT TFileXferAgent::SetDownloadDirectory(const char16_t* folder) {
  return m_downloadDirectory.TryAssign(folder ? folder : u"") ? S_OK : E_OUTOFMEMORY;
}

ZOLT_OBJECT_MAP_ENTRY(TFileXferAgent)

}  // namespace ZOLT
