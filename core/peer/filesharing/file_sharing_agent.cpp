#include "core/peer/filesharing/file_sharing_agent.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TFileSharingAgent)

namespace {

constexpr char16_t kLogicalSeparator = u'/';

HRESULT HandOut(const QUIB::TBstr& text, char16_t** out) {
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Sharing sessions come with the file-transfer session.
HRESULT TFileSharingAgent::ReceiveProposal(IProposal*, IFileXferSession**) { return E_NOTIMPL; }

// Sharing sessions come with the file-transfer session.
HRESULT TFileSharingAgent::StartSession(const char16_t*, const char16_t*, const char16_t*,
                                        const char16_t*, RendezvousSecurity, IFileXferSession**,
                                        int32_t) {
  return E_NOTIMPL;
}

HRESULT TFileSharingAgent::GetDownloadDirectory(char16_t** out) {
  if (!out) return E_POINTER;
  return HandOut(m_downloadDirectory, out);
}

HRESULT TFileSharingAgent::SetDownloadDirectory(const char16_t* folder) {
  m_downloadDirectory = folder;
  return S_OK;
}

HRESULT TFileSharingAgent::AddShare(const char16_t* folder, const char16_t* name) {
  QUIB::TBstr shareName(name);
  if (shareName.IsEmpty()) {
    const QUIB::TBstr trimmed = QUIB::TFile::RemoveTrailingSeparator(folder);
    shareName = QUIB::TFile::FileNameFromFullSpec(trimmed.GetString());
  }
  if (shareName.IsEmpty()) return E_INVALIDARG;
  const QUIB::TBstr path(folder);
  return m_shares.SetAt(shareName.GetString(), path.GetString()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TFileSharingAgent::RemoveShare(const char16_t* folder) {
  const QUIB::TBstr path(folder);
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
  if (FAILED(names->Sort(StringListSortOrder_Exact))) return E_FAIL;
  *out = names.Detach();
  return S_OK;
}

HRESULT TFileSharingAgent::MapShareSpec(const char16_t* logicalPath, char16_t** localPath) {
  if (!localPath) return E_POINTER;
  *localPath = nullptr;
  const QUIB::TBstr logical(logicalPath);
  const int cut = logical.Find(kLogicalSeparator);
  const QUIB::TBstr share = cut < 0 ? logical : logical.Left(cut);
  const QUIB::TBstr rest = cut < 0 ? QUIB::TBstr() : logical.Mid(cut + 1);
  if (share.IsEmpty()) return logical.IsEmpty() ? HandOut(QUIB::TBstr(), localPath) : E_FAIL;
  QUIB::TBstr folder;
  if (!m_shares.Lookup(share.GetString(), folder)) return E_FAIL;
  if (!rest.IsEmpty()) {
    folder = QUIB::TFile::AppendFileNameToSpec(folder.GetString(),
                                               LogicalToPhysicalPath(rest).GetString());
  }
  return HandOut(folder, localPath);
}

HRESULT TFileSharingAgent::SendStats(IBuffer* record, bool sampled) {
  return m_agentHelper.SendStats(kStatsReportType, record, sampled);
}

}  // namespace ZOLT
