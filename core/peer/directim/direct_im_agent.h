// TDirectImAgent: the rendezvous agent of direct IM. It proposes sessions to a peer
// (StartSession) and turns a received direct-IM proposal into a session
// (ReceiveProposal); each session (TDirectImSession) then runs on its own, holding the
// agent. The agent keeps no list of its sessions.
//
// Threads: the sign-on session's thread only.
// Ownership: sessions handed out carry one reference; the manager holds the agent
// weakly (the agent tells it when it goes).
#ifndef CORE_PEER_DIRECTIM_DIRECT_IM_AGENT_H
#define CORE_PEER_DIRECTIM_DIRECT_IM_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_direct_im.h"

namespace ZOLT {

class TDirectImAgent : public IAgentImpl<IDirectImAgentInternal, &RVID_DirectIm>,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TDirectImAgent, &CLSID_DirectImAgent> {
 public:
  KVET_BEGIN_COM_MAP(TDirectImAgent)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IAgent_Manager)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IDirectImAgentInternal)
  KVET_COM_INTERFACE_ENTRY2(IDirectImAgent, IDirectImAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  TDirectImAgent() = default;
  virtual ~TDirectImAgent() = default;
  void FinalRelease() { AgentFinalRelease(); }

  // IDirectImAgent.
  HRESULT ReceiveProposal(IProposal* proposal, IDirectImSession** out) override;
  HRESULT StartSession(const char16_t* peer, RendezvousSecurity security, IDirectImSession** out,
                       int32_t proposalTimeout, uint32_t flags) override;
  // IDirectImAgentInternal.
  HRESULT GetTolvManager(ITolvManagerInternal** out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT SendStats(int32_t reportType, IBuffer* data, bool sampled) override;

 private:
  HRESULT NewSession(IDirectImSessionInternal** out);
};

}  // namespace ZOLT

#endif  // CORE_PEER_DIRECTIM_DIRECT_IM_AGENT_H
