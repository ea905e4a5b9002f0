// ZOLT::TBuddySharingSession: one buddy-list sharing exchange. The groups travel inside
// the service data of one rendezvous proposal; no peer connection is made. A sending
// session is filled with groups and sent once (InitSend, through the agent's
// SendGroups); a receiving one is filled from the peer's proposal (InitRecv, through the
// agent's ReceiveProposal) and answered with Accept or Reject. Either way the
// listeners hear exactly one state 0, preceded by 500 when the exchange was accepted.
//
// Service data (big-endian): TLV 0x2711, per group the name (U16 length, UTF-8), the
// U16 buddy count and each buddy's user name (U16 length, UTF-8); and, only when some
// buddy has a friendly name, TLV 0x2712 with the same groups and counts and, per
// buddy, a U16 length and a TLV block holding TLV 1, the friendly name (possibly
// empty). The whole service data is at most kMaxServiceData bytes.
//
// Made only by the agent (CLSID_BuddySharingSession is not registered). It owns its
// proposal (strong) and is that proposal's owner; Close, also run on the final
// release, gives both up. Threads: the sign-on session's thread only.
#ifndef CORE_PEER_BUDDYSHARE_BUDDY_SHARING_SESSION_H
#define CORE_PEER_BUDDYSHARE_BUDDY_SHARING_SESSION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/peer_proposal.h"
#include "runtime/bstr.h"
#include "runtime/memory.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TBuddySharingSession
    : public IBuddySharingSession,
      public IProposalOwner,
      public IListenableImpl<IBuddySharingSessionListener, &IID_IBuddySharingSessionListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TBuddySharingSession)
  KVET_COM_INTERFACE_ENTRY(IBuddySharingSession)
  KVET_COM_INTERFACE_ENTRY(IProposalOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // The largest service data a sharing proposal may carry, TLV headers included.
  static constexpr int32_t kMaxServiceData = 7168;
  // The two TLVs of the service data.
  static constexpr uint16_t kTlvUserNames = 0x2711;
  static constexpr uint16_t kTlvFriendlyNames = 0x2712;

  TBuddySharingSession() = default;
  virtual ~TBuddySharingSession() = default;
  TBuddySharingSession(const TBuddySharingSession&) = delete;
  TBuddySharingSession& operator=(const TBuddySharingSession&) = delete;
  void FinalRelease() { Close(); }

  HRESULT AddGroup(const char16_t* name, IStringList* userNames) override;
  HRESULT AddGroupWithInfo(const char16_t* name, IObjectList* buddies) override;
  HRESULT Accept() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT GetGroupCount(int32_t* out) override;
  HRESULT GetGroup(int32_t index, char16_t** name, IStringList** userNames) override;
  HRESULT GetGroupWithInfo(int32_t index, char16_t** name, IObjectList** buddies) override;
  HRESULT Close() override;

  // Writes the groups as the proposal's service data and sends it to the peer, with no
  // reply timer: the exchange waits for the peer's answer. ZOLT_E_TOO_LARGE (nothing
  // sent, the groups kept) when the data exceeds kMaxServiceData; E_UNEXPECTED for a
  // session that already has a proposal.
  HRESULT InitSend(IProposal* proposal, const char16_t* peer);
  // Fills the session from a received proposal's service data. E_POINTER for a null
  // proposal; a failure for data that cannot be read whole: truncated fields, no TLV
  // 0x2711, friendly names of a group not among the user-name groups
  // (E_UNEXPECTED) or beyond its buddies, a repeated group name
  // (ZOLT_E_ALREADY_EXISTS).
  HRESULT InitRecv(IProposal* proposal);

  HRESULT OnProposalAcked(IProposal* proposal) override;
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  HRESULT OnProposalAccepted(IProposal* proposal) override;
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal* old, IProposal* counter) override;
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

 private:
  // One group: its name and its buddies (IBuddyShareInfo objects, in order).
  struct TGroup : QUIB::TQuibAllocated {
    QUIB::TBstr name;
    KVET::CComPtr<IObjectList> buddies;
  };

  HRESULT AddGroupFrom(const char16_t* name, IUnknown* list);
  HRESULT CheckNewName(const char16_t* name) const;
  const TGroup* FindGroup(const char16_t* name) const;
  HRESULT GroupAt(int32_t index, char16_t** name, const TGroup** group) const;
  HRESULT BuildServiceData(IBuffer** out) const;
  HRESULT ReadUserNames(IBuffer* value);
  HRESULT ReadFriendlyNames(IBuffer* value);
  void TakeProposal(IProposal* proposal);
  void DropProposal();
  void ReportState(RendezvousState state, IError* error);
  void FinishSession(BuddySharingResult result, int32_t detail);
  void FinishWithError(IError* error);

  QUIB::TTypedPtrArray<TGroup*> m_groups;  // owned
  KVET::CComPtr<IProposal> m_proposal;
  bool m_finished = false;
};

}  // namespace ZOLT

#endif  // CORE_PEER_BUDDYSHARE_BUDDY_SHARING_SESSION_H
