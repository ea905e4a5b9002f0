// ZOLT::TGenericAgent (CLSID_GenericAgent): the agent of rendezvous services that have
// no agent of their own (any service id a host program or plug-in defines). It hands
// out byte-stream sessions, authenticated (each stream proves the exchange before its
// bytes pass) or raw, for received proposals or new ones; it keeps no list of them.
// The message service manager makes it for the agent id GUID_NULL and holds it weakly.
// Contract: interfaces/peer_agents.h.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_GENERIC_GENERIC_AGENT_H
#define CORE_PEER_GENERIC_GENERIC_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_agents.h"

namespace ZOLT {

class TGenericAgent : public IAgentImpl<IGenericAgentInternal, &GUID_NULL>,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TGenericAgent, &CLSID_GenericAgent> {
 public:
  KVET_BEGIN_COM_MAP(TGenericAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IGenericAgentInternal)
  KVET_COM_INTERFACE_ENTRY2(IGenericAgent, IGenericAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IGenericAgentInternal)
  KVET_END_COM_MAP()

  TGenericAgent() = default;
  virtual ~TGenericAgent() = default;
  TGenericAgent(const TGenericAgent&) = delete;
  TGenericAgent& operator=(const TGenericAgent&) = delete;
  void FinalRelease() { AgentFinalRelease(); }

  // IGenericAgent.
  HRESULT ReceiveProposalRS(IProposal* proposal, IRendezvousSession** out) override;
  HRESULT CreateRendezvousSession(const GUID& service, const char16_t* peer,
                                  RendezvousSecurity security,
                                  IRendezvousSession** out) override;
  // A hosted session (E_NOTIMPL for security mode 2, which message sessions lack), or
  // the session of an invitation.
  HRESULT ReceiveProposalMS(IProposal* proposal, IMessageSession** out) override;
  HRESULT CreateMessageSession(const GUID& service, const char16_t* peer,
                               RendezvousSecurity security, IMessageSession** out) override;

  // IGenericAgentInternal.
  HRESULT GetTolvManager(ITolvManagerInternal** out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT ReceiveRawRS(IProposal* proposal, IRendezvousSession** out) override;
  HRESULT CreateRawRS(const GUID& service, const char16_t* peer, const char16_t* invitation,
                      const char16_t* language, RendezvousSecurity security,
                      IRendezvousSession** session, IProposal** proposal) override;

 private:
  // A new authenticated session configured for the proposal, handed to *out.
  HRESULT MakeAuthenticated(IProposal* proposal, const char16_t* peer,
                            RendezvousSecurity security, IRendezvousSession** out);
};

}  // namespace ZOLT

#endif  // CORE_PEER_GENERIC_GENERIC_AGENT_H
