/*
 * Opens sharing sessions in both directions and keeps the table that turns share names into
 * folders. An incoming proposal becomes a session that puts files, a local request one that gets
 * them; both build the session, then the rendezvous, then initialise the one with the other, and
 * hand the session out once that has succeeded. MapSharedPath and EnumShares call back into
 * MapShareSpec and GetAllShareNames, so the entries AddShare and RemoveShare leave in the table
 * decide which folders can be listed or served. MapShareSpec works on text alone; the checks
 * against the disk are made in MapSharedPath.
 */
#include "core/peer/filesharing/file_sharing_agent.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/file_sharing_side.h"
#include "core/peer/filexfer/file_xfer_agent.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TFileSharingAgent)

namespace {

constexpr char16_t kLogicalSeparator = u'/';

}  // namespace

HRESULT TFileSharingAgent::ReceiveProposal(IProposal* proposal, IFileXferSession** out) {
  if (!proposal || !out) return E_UNEXPECTED;
  *out = nullptr;
  GUID service{};
  // A proposal for another service is refused before a session or rendezvous is made, so nothing
  // has to be undone here.
  if (FAILED(proposal->GetServiceUuid(&service)) || !IsEqualGUID(service, RVID_FileSharing))
    return E_FAIL;
  KVET::CComPtr<IFileXferSessionInternal> session;
  if (FAILED(TFileXferSession::CreateSharing(new TFileSharingSide, &session))) return E_FAIL;
  KVET::CComPtr<IRendezvousSession> rendezvous;
  // From here each step runs only if the one before succeeded, which leaves a single place below
  // to clean up. No peer is passed: the proposal came from the other side.
  HRESULT hr = CreateXferRendezvous(m_agentHelper, proposal, nullptr, m_agentHelper.Security(),
                                    &rendezvous);
  KVET::CComPtr<IBuffer> data;
  if (SUCCEEDED(hr)) hr = proposal->GetServiceData(&data);
  if (SUCCEEDED(hr)) hr = session->InitPut(this, rendezvous, data);
  if (FAILED(hr)) {
    // A later step may fail after the rendezvous was made, so its owner is cleared before the
    // local pointers are released.
    if (rendezvous) rendezvous->SetOwner(nullptr);
    return hr;
  }
  *out = session.Detach();
  return S_OK;
}

HRESULT TFileSharingAgent::StartSession(const char16_t* peer, const char16_t* logicalPath,
                                        const char16_t* invitation, const char16_t* language,
                                        RendezvousSecurity security, IFileXferSession** out,
                                        int32_t proposalTimeout) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IFileXferSessionInternal> session;
  if (FAILED(TFileXferSession::CreateSharing(new TFileSharingSide, &session))) return E_FAIL;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_agentHelper.CreateProposal(invitation, language, &proposal);
  KVET::CComPtr<IRendezvousSession> rendezvous;
  if (SUCCEEDED(hr))
    hr = CreateXferRendezvous(m_agentHelper, proposal, peer, security, &rendezvous);
  // The requesting side asks by logical path; the answering side maps it to a local one. InitGet
  // comes last because it needs the finished rendezvous.
  if (SUCCEEDED(hr))
    hr = session->InitGet(this, rendezvous, logicalPath, nullptr, true, proposalTimeout);
  if (FAILED(hr)) {
    if (rendezvous) rendezvous->SetOwner(nullptr);
    return hr;
  }
  *out = session.Detach();
  return S_OK;
}

HRESULT TFileSharingAgent::GetDownloadDirectory(char16_t** out) {
  if (!out) return E_POINTER;
  return m_downloadDirectory.CopyOut(out);
}

HRESULT TFileSharingAgent::SetDownloadDirectory(const char16_t* folder) {
  return m_downloadDirectory.TryAssign(folder) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TFileSharingAgent::AddShare(const char16_t* folder, const char16_t* name) {
  QUIB::TBstr shareName(name);
  if (shareName.IsEmpty()) {
    // Without a given name the share takes the folder's last component. The trailing separator
    // goes first, so that "/srv/music/" yields "music" and not an empty name.
    const QUIB::TBstr trimmed = QUIB::TFile::RemoveTrailingSeparator(folder);
    shareName = QUIB::TFile::FileNameFromFullSpec(trimmed.GetString());
  }
  if (shareName.IsEmpty()) return E_INVALIDARG;
  const QUIB::TBstr path(folder);
  return m_shares.SetAt(shareName.GetString(), path.GetString()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TFileSharingAgent::RemoveShare(const char16_t* folder) {
  const QUIB::TBstr path(folder);
  // The folder is matched as text, in the spelling given to AddShare. One entry goes per call, so
  // a folder shared under two names remains shared under the other; S_FALSE tells that nothing
  // matched.
  QUIB::POSITION at = m_shares.FindValue(path.GetString());
  if (!at) return S_FALSE;
  m_shares.RemoveAtPos(at);
  return S_OK;
}

HRESULT TFileSharingAgent::GetAllShareNames(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IStringList> names;
  if (FAILED(CreateStringList(&names)) || !names) return E_FAIL;
  for (QUIB::POSITION pos = m_shares.GetStartPosition(); pos;) {
    if (FAILED(names->AddString(m_shares.GetNextKey(pos)))) return E_FAIL;
  }
  // The map's own order says nothing about names; EnumShares passes the shares on in the order
  // made here.
  if (FAILED(names->Sort(StringListSortOrder_Exact))) return E_FAIL;
  *out = names.Detach();
  return S_OK;
}

HRESULT TFileSharingAgent::MapShareSpec(const char16_t* logicalPath, char16_t** localPath) {
  if (!localPath) return E_POINTER;
  *localPath = nullptr;
  const QUIB::TBstr logical(logicalPath);
  // The first '/' divides share from path: "music/live/a.mp3" gives cut 5, share "music" and rest
  // "live/a.mp3". Without a '/' the whole text is the share name.
  const int cut = logical.Find(kLogicalSeparator);
  const QUIB::TBstr share = cut < 0 ? logical : logical.Left(cut);
  const QUIB::TBstr rest = cut < 0 ? QUIB::TBstr() : logical.Mid(cut + 1);
  // A part that could not be copied must never leave the share's folder as the answer.
  if ((logicalPath && *logicalPath && logical.IsEmpty()) ||
      (cut >= 0 && cut + 1 < logical.GetLength() && rest.IsEmpty()))
    return E_OUTOFMEMORY;
  // The empty path succeeds with an empty string, which MapSharedPath takes as the list of shares.
  // A path such as "/a" has an empty share name but is not empty itself, so it fails.
  if (share.IsEmpty()) return logical.IsEmpty() ? QUIB::TBstr().CopyOut(localPath) : E_FAIL;
  QUIB::TBstr folder;
  if (!m_shares.Lookup(share.GetString(), folder)) return E_FAIL;
  // For "music" or "music/" the rest is empty and the answer is the share's folder itself.
  if (!rest.IsEmpty()) {
    const HRESULT hr = QUIB::TFile::AppendFileNameToSpec(
        folder.GetString(), LogicalToPhysicalPath(rest).GetString(), folder);
    if (FAILED(hr)) return hr;
  }
  return folder.CopyOut(localPath);
}

HRESULT TFileSharingAgent::SendStats(IBuffer* record, bool sampled) {
  return m_agentHelper.SendStats(kStatsReportType, record, sampled);
}

}  // namespace ZOLT
