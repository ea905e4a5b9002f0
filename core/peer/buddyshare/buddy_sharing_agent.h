// ZOLT::TBuddySharingAgent (CLSID_BuddySharingAgent, the GUID of RVID_ShareBuddies):
// the rendezvous agent of buddy-list sharing. It makes sharing sessions, sends a
// filled one to a peer inside a proposal of its service, and turns a received
// proposal into a filled session. Made by the message service manager like every
// agent (IAgent_Manager::Init), which holds it weakly.
//
// Threads: the sign-on session's thread only.
// Ownership: sessions handed out carry one reference for the caller.
#ifndef CORE_PEER_BUDDYSHARE_BUDDY_SHARING_AGENT_H
#define CORE_PEER_BUDDYSHARE_BUDDY_SHARING_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/peer_rendezvous.h"

namespace ZOLT {

class TBuddySharingSession;

class TBuddySharingAgent : public IAgentImpl<IBuddySharingAgent, &RVID_ShareBuddies>,
                           public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                           public KVET::CComCoClass<TBuddySharingAgent, &CLSID_BuddySharingAgent> {
 public:
  KVET_BEGIN_COM_MAP(TBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY(IBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  TBuddySharingAgent() = default;
  virtual ~TBuddySharingAgent() = default;
  TBuddySharingAgent(const TBuddySharingAgent&) = delete;
  TBuddySharingAgent& operator=(const TBuddySharingAgent&) = delete;
  void FinalRelease() { AgentFinalRelease(); }

  // A new, empty session; E_POINTER for a null out.
  HRESULT CreateSession(IBuddySharingSession** out) override;
  // A proposal of the agent's service (no invitation, no language) carrying the
  // session's groups, sent to peer. E_INVALIDARG for a session of another class;
  // otherwise the session's InitSend result.
  HRESULT SendGroups(IBuddySharingSession* session, const char16_t* peer) override;
  // A new session filled from the proposal; on failure none is handed out and the
  // proposal stays unanswered. E_POINTER for a null out.
  HRESULT ReceiveProposal(IProposal* proposal, IBuddySharingSession** out) override;

 private:
  // A new session: its class (no reference) and its interface (one reference).
  static HRESULT MakeSession(TBuddySharingSession** session, IBuddySharingSession** out);
};

}  // namespace ZOLT

#endif  // CORE_PEER_BUDDYSHARE_BUDDY_SHARING_AGENT_H
