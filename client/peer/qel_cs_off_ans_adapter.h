// TQelCsOffAnsAdapter: the mode-0 transport of a custom session. Every message is a
// rendezvous proposal: the invitation is one, each data item a counter-proposal
// carrying the data TLV, and the close a counter-proposal with TLV 0x2714 = 1. No
// connection is made between the clients. It follows the current proposal as its
// owner and keeps its own state (0, 50, 75, 500).
//
// Threads: the session's thread.
#ifndef CLIENT_PEER_QEL_CS_OFF_ANS_ADAPTER_H
#define CLIENT_PEER_QEL_CS_OFF_ANS_ADAPTER_H

#include "client/peer/qel_cs_adapter.h"
#include "client/session/qel_object.h"
#include "interfaces/peer_proposal.h"

namespace QELOS {

class TQelCsOffAnsAdapter final : public IProposalOwner,
                                  public TQelCsAdapter,
                                  public TQelRefCounted {
 public:
  // Follows proposal; originator: an outgoing session (state 0), else incoming (50).
  static HRESULT Create(IProposal* proposal, bool originator, TQelCsOffAnsAdapter** out);

  // IUnknown (IProposalOwner only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // TQelCsAdapter
  int32_t Mode() const override { return QelCustomSessionMode_Proposal; }
  HRESULT InitParticipants(TQelParticipantList& list) override;
  HRESULT GetRemoteUserName(char16_t** out) override;
  HRESULT GetInvitation(char16_t** out) override;
  HRESULT GetSessionName(char16_t** out) override;
  HRESULT GetMaxAttendees(int32_t* out) override;
  HRESULT GetStream(const char16_t* name, int32_t index, IQelStream** out) override;
  HRESULT SendData(const char16_t* name, int32_t flags, IIm* im, IUnknown* context) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, IBuffer* serviceData,
                 TQelContext* context) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, TQelContext* context) override;
  HRESULT EndSession() override;
  // IProposalOwner
  HRESULT OnProposalAcked(IProposal* proposal) override;
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  HRESULT OnProposalAccepted(IProposal* proposal) override;
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal* old, IProposal* counter) override;
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

 private:
  TQelCsOffAnsAdapter() = default;
  ~TQelCsOffAnsAdapter() override = default;
  void FinalRelease() override;

  void SetProposal(IProposal* proposal);
  void SetState(int32_t state, HRESULT result);
  HRESULT SendCounter(IBuffer* serviceData, IUnknown* context, int32_t timeoutSeconds,
                      IProposal** sent);
  void HandleInviteReply(HRESULT result);
  void HandleDataResult(HRESULT result);
  void Close();

  TQelPtr<IProposal> m_proposal;
  int32_t m_state = 0;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_CS_OFF_ANS_ADAPTER_H
