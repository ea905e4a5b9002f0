// TFileSharingAgent (CLSID_FileSharingAgent, the value of RVID_FileSharing): the
// rendezvous agent of file sharing. It keeps the user's shares (share name to local
// folder, names compared exactly) and the download folder, and maps logical paths
// (share name, '/', path inside the share) to local paths. Sessions hold it as
// IFileSharingAgentInternal; the agent does not keep them.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_FILESHARING_FILE_SHARING_AGENT_H
#define CORE_PEER_FILESHARING_FILE_SHARING_AGENT_H

#include "core/component/class_factory.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_sharing.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TFileSharingAgent
    : public IAgentImpl<IFileSharingAgentInternal, &RVID_FileSharing>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TFileSharingAgent, &CLSID_FileSharingAgent> {
 public:
  KVET_BEGIN_COM_MAP(TFileSharingAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IFileSharingAgentInternal)
  KVET_COM_INTERFACE_ENTRY2(IFileSharingAgent, IFileSharingAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IFileSharingAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  virtual ~TFileSharingAgent() = default;
  void FinalRelease() { AgentFinalRelease(); }

  // IFileSharingAgent.
  HRESULT ReceiveProposal(IProposal* proposal, IFileXferSession** out) override;
  HRESULT StartSession(const char16_t* peer, const char16_t* logicalPath,
                       const char16_t* invitation, const char16_t* language,
                       RendezvousSecurity security, IFileXferSession** out,
                       int32_t proposalTimeout) override;
  HRESULT GetDownloadDirectory(char16_t** out) override;
  HRESULT SetDownloadDirectory(const char16_t* folder) override;
  HRESULT AddShare(const char16_t* folder, const char16_t* name) override;
  HRESULT RemoveShare(const char16_t* folder) override;
  HRESULT GetAllShareNames(IStringList** out) override;
  HRESULT MapShareSpec(const char16_t* logicalPath, char16_t** localPath) override;
  // IFileSharingAgentInternal.
  HRESULT SendStats(IBuffer* record, bool sampled) override;

  // The statistics report type of sharing sessions.
  static constexpr int32_t kStatsReportType = 11;

 private:
  using TShareMap = QUIB::TBstrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits>,
                                   const char16_t*>;

  QUIB::TBstr m_downloadDirectory;
  TShareMap m_shares;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILESHARING_FILE_SHARING_AGENT_H
