// TRtavSessionPeer: one remote user of an audio/video call (TRtavSession). It holds
// the proposal of the exchange that sets the call up with that user (offer, answer
// and ready notice: sequence numbers 1, 2, 3) and the engine call that carries the
// media; it decides which side dials the SIP call to which address, follows the engine
// call's states and ends itself with a rendezvous error that says why. Everything it
// learns goes to its session (the owner, raw; null once detached).
//
// Threads: the sign-on session's thread only.
// Ownership: the session holds its peers; a peer holds its proposal, context and
// engine call and is the (raw) owner of both proposal and call while it holds them.
#ifndef CORE_MEDIA_RTAV_SESSION_PEER_H
#define CORE_MEDIA_RTAV_SESSION_PEER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/media/address_array.h"
#include "core/media/rtav_engine.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/peer_proposal.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRtavSession;

class TRtavSessionPeer : public IProposalOwner,
                         public TRtavSessionImplOwner,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavSessionPeer)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IProposalOwner)
  KVET_COM_INTERFACE_ENTRY(IProposalOwner)
  KVET_END_COM_MAP()
  // One count for both bases (the component object implements them).
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  // A peer for the proposal and engine call; name is the user an offer goes to (null
  // for a received call, whose proposer becomes the remote name).
  static HRESULT Create(IProposal* proposal, const char16_t* name, TRtavSessionImpl* call,
                        TRtavSessionPeer** out);

  TRtavSessionPeer() = default;
  virtual ~TRtavSessionPeer();

  // IProposalOwner.
  HRESULT OnProposalAcked(IProposal* proposal) override;
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  HRESULT OnProposalAccepted(IProposal* proposal) override;
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal* old, IProposal* counter) override;
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

  // TRtavSessionImplOwner.
  HRESULT OnReady(TRtavSessionImpl* call, bool readyFlag) override;
  HRESULT OnStateChange(TRtavSessionImpl* call, RendezvousState state, IError* error) override;
  HRESULT OnStreamStateChange(TRtavSessionImpl* call, RtavStreamKind stream,
                              RendezvousState state, RtavStreamReason reason) override;
  HRESULT OnAudioLevelChange(TRtavSessionImpl* call, RtavAudioDevice device,
                             int32_t level) override;
  HRESULT OnPropertyChange(TRtavSessionImpl* call) override;
  HRESULT OnInfoReceived(TRtavSessionImpl* call, const char16_t* contentType,
                         const char16_t* content) override;
  HRESULT OnSubscriptionStatus(TRtavSessionImpl* call, const char16_t* event,
                               bool flag) override;
  HRESULT OnNotifyReceived(TRtavSessionImpl* call, const char16_t* event,
                           const char16_t* contentType, const char16_t* content) override;

  // Used by the session.
  void SetOwner(TRtavSession* owner) { m_owner = owner; }
  const QUIB::TBstr& RemoteName() const { return m_remoteName; }
  RendezvousState State() const { return m_state; }
  HRESULT GetInviteContext(IUnknown** out);
  // Sends the offer once the engine has its addresses.
  HRESULT Start(int32_t timeout);
  HRESULT Accept();
  HRESULT Reject(RejectReason reason);
  HRESULT CancelProposal();
  HRESULT Close();

  // Forwarders to the engine call; E_UNEXPECTED without one.
  HRESULT SendInfo(const char16_t* contentType, const char16_t* body);
  HRESULT SendDtmf(char16_t tone);
  HRESULT Hold(bool on);
  HRESULT GetVideoWindow(const IID& iid, void** out);
  HRESULT GetNetworkQuality(int32_t* out);
  HRESULT StartRecording(const char16_t* path);
  HRESULT StopRecording();
  HRESULT PlayFile(const char16_t* path);
  HRESULT Subscribe(const char16_t* event, const char16_t* acceptType);

 private:
  HRESULT HandleProposal();
  HRESULT HandleInitialProposal();
  HRESULT HandleAcceptProposal();
  HRESULT HandleReadyProposal();
  HRESULT AnswerOffer();
  HRESULT SendOffer();
  HRESULT Propose(const char16_t* address, int32_t port, const TAddressArray& candidates);
  HRESULT StartCall(const tagKemoCookie& cookie, const char16_t* host, int32_t port);
  HRESULT ReadCandidates(TAddressArray* out);
  HRESULT InternalReject(RejectReason reason, IError* error);
  void ResetAndNotify(IError* error);
  void ResetAndNotify(int32_t category, int32_t code, int32_t subcode);
  void ResetAndNotify(HRESULT result);
  void Reset();
  void GenerateStats();
  void ChangeState(RendezvousState state, IError* error);
  void TakeProposal(IProposal* proposal);
  void DropProposal();

  QUIB::TBstr m_remoteName;
  QUIB::TBstr m_sipUser;
  RendezvousState m_state = 0;
  KVET::CComPtr<IProposal> m_proposal;
  KVET::CComPtr<IUnknown> m_inviteContext;
  KVET::CComPtr<TRtavSessionImpl> m_call;
  SRendezvousSessionStats m_stats;
  TRtavSession* m_owner = nullptr;
  int32_t m_replyTimeout = 0;
  bool m_ended = false;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_SESSION_PEER_H
