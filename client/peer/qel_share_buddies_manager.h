// TQelShareBuddiesManager: the session's buddy-list sharing manager
// (IQelShareBuddiesManager). It proposes the host's groups to other users through the
// core buddy-sharing agent and turns the agent's incoming proposals into sessions
// under the host's permissions.
//
// Life: one per session, made with the session's managers. It takes the agent from the
// session's message service on first use (a session may be made before it has one)
// and holds it from then on.
// Threads: the session's thread only. Ownership: Send's session carries a reference.
#ifndef CLIENT_PEER_QEL_SHARE_BUDDIES_MANAGER_H
#define CLIENT_PEER_QEL_SHARE_BUDDIES_MANAGER_H

#include "client/peer/qel_peer_manager.h"
#include "client/session/qel_object.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/qel_share_buddies.h"

namespace QELOS {

class TQelSession;

class TQelShareBuddiesManager : public TQelNoDispatch<IQelShareBuddiesManager>,
                                public TQelPeerManager<IBuddySharingAgent,
                                                       &TQelSecondarySessions::GetBuddySharingAgent>,
                                public TQelRefCounted {
 public:
  // The error of linking to session; E_OUTOFMEMORY.
  static HRESULT Create(TQelSession* session, TQelShareBuddiesManager** out);
  // An incoming buddy-sharing proposal of proposer (may be null).
  HRESULT Receive(IProposal* proposal, IUser* proposer);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT Send(const char16_t* userName, VARIANT groups, int32_t flags,
               IQelShareBuddiesSession** session) override;

 private:
  TQelShareBuddiesManager() = default;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_SHARE_BUDDIES_MANAGER_H
