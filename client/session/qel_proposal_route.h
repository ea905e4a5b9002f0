// TQelProposalRoute: the session's rendezvous-channel listener. Every proposal another
// user sends (chat invitations, direct IM, file transfer and sharing, buddy sharing,
// audio/video, custom sessions) arrives here and goes to the entry that takes its
// service; proposals of ignored users are dropped unanswered.
//
// Life: a member of TQelSecondarySessions, counted with the session; listening from
// the first connection that carries the message service until the managers go.
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PROPOSAL_ROUTE_H
#define CLIENT_SESSION_QEL_PROPOSAL_ROUTE_H

#include "interfaces/peer_rendezvous.h"

namespace QELOS {

class TQelSecondarySessions;
class TQelSessionHandle;

class TQelProposalRoute : public IRendezvousChannelListener {
 public:
  TQelProposalRoute(TQelSessionHandle* session, TQelSecondarySessions* owner)
      : m_session(session), m_owner(owner) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // E_POINTER for a null channel or proposal or a proposal that names no proposer;
  // else the taking entry's result (S_FALSE for a managed service with no manager).
  HRESULT OnProposalReceived(IRendezvousChannel* channel, IUser* proposer,
                             IProposal* proposal) override;

 private:
  HRESULT Route(IUser* proposer, const char16_t* name, IProposal* proposal);

  TQelSessionHandle* m_session;
  TQelSecondarySessions* m_owner;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PROPOSAL_ROUTE_H
