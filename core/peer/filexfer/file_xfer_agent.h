// ZOLT::TFileXferAgent (CLSID_FileXferAgent, the value of RVID_FileXfer): the
// rendezvous agent of file transfer. It offers files and folders to peers (SendFile),
// turns received offers into sessions (ReceiveProposal), keeps the download folder and
// forwards each finished session's statistics (report type 10). It does not keep its
// sessions. Contract: interfaces/peer_agents.h and interfaces/peer_file_xfer.h.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_FILEXFER_FILE_XFER_AGENT_H
#define CORE_PEER_FILEXFER_FILE_XFER_AGENT_H

#include "core/component/class_factory.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The rendezvous session of a transfer (file transfer or file sharing) for proposal, to
// peer (null for a received proposal), speaking the transfer's versions; the caller gets
// one reference. On failure nothing is handed out and the session keeps no owner.
HRESULT CreateXferRendezvous(TAgentHelper& helper, IProposal* proposal, const char16_t* peer,
                             RendezvousSecurity security, IRendezvousSession** out);

class TFileXferAgent : public IAgentImpl<IFileXferAgentInternal, &RVID_FileXfer>,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TFileXferAgent, &CLSID_FileXferAgent> {
 public:
  KVET_BEGIN_COM_MAP(TFileXferAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IFileXferAgentInternal)
  KVET_COM_INTERFACE_ENTRY2(IFileXferAgent, IFileXferAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IFileXferAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  void FinalRelease() { AgentFinalRelease(); }

  static constexpr int32_t kStatsReportType = 10;

  HRESULT ReceiveProposal(IProposal* proposal, IFileXferSession** out) override;
  HRESULT SendFile(const char16_t* peer, const char16_t* path, const char16_t* invitation,
                   const char16_t* language, RendezvousSecurity security, uint32_t value,
                   IFileXferSession** out, int32_t proposalTimeout) override;
  HRESULT GetDownloadDirectory(char16_t** out) override;
  HRESULT SetDownloadDirectory(const char16_t* folder) override;
  HRESULT SendStats(IBuffer* record, bool sampled) override {
    return m_agentHelper.SendStats(kStatsReportType, record, sampled);
  }

 private:
  QUIB::TBstr m_downloadDirectory;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_FILE_XFER_AGENT_H
