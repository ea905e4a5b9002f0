// ZOLT::TProposal (CLSID_Proposal): one offer of a rendezvous exchange. It holds the
// offer's fields, writes and reads the proposal body (the service GUID and the TLVs of
// the offer, service TLVs above 10000 kept whole and in order), sends, cancels,
// accepts and rejects through its rendezvous channel, runs the reply timer between the
// server's acknowledgement of a first proposal and the peer's answer, and reports every
// event of the exchange to its one owner (held raw). The contract is in
// interfaces/peer_proposal.h.
//
// Threads: the session's thread only; the timer fires on the thread that started it.
#ifndef CORE_PEER_PROPOSAL_H
#define CORE_PEER_PROPOSAL_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_rendezvous.h"
#include "runtime/array2.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TProposal : public IProposalInternal,
                  public ITimerOwner,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TProposal, &CLSID_Proposal> {
 public:
  KVET_BEGIN_COM_MAP(TProposal)
  KVET_COM_INTERFACE_ENTRY2(IProposal, IProposalInternal)
  KVET_COM_INTERFACE_ENTRY(IProposalInternal)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  // The reply timeout used when Send is given 0, in seconds.
  static constexpr int32_t kDefaultTimeout = 300;

  TProposal() = default;
  TProposal(const TProposal&) = delete;
  TProposal& operator=(const TProposal&) = delete;
  void FinalRelease();

  // IProposal.
  HRESULT SetOwner(IProposalOwner* owner) override;
  HRESULT GetProposer(IUser** out) override;
  HRESULT GetProposerName(char16_t** out) override;
  HRESULT GetProposeeName(char16_t** out) override;
  HRESULT GetServiceUuid(GUID* out) override;
  HRESULT GetInvitation(char16_t** out) override;
  HRESULT SetInvitation(const char16_t* text) override;
  HRESULT GetLanguage(char16_t** out) override;
  HRESULT SetLanguage(const char16_t* language) override;
  HRESULT GetRendezvousChannel(int32_t* out) override;
  HRESULT SetRendezvousChannel(int32_t channel) override;
  HRESULT GetRendezvousAddress(char16_t** out) override;
  HRESULT SetRendezvousAddress(const char16_t* address) override;
  HRESULT GetProposerAddress(char16_t** out) override;
  HRESULT GetVerifiedProposerAddress(char16_t** out) override;
  HRESULT SetProposerAddress(const char16_t* address) override;
  HRESULT GetRendezvousPort(int32_t* out) override;
  HRESULT SetRendezvousPort(int32_t port) override;
  HRESULT GetNumCandidateAddresses(int32_t* out) override;
  HRESULT GetCandidateAddress(int32_t index, char16_t** address, int32_t* port) override;
  HRESULT AddCandidateAddress(const char16_t* address, int32_t port) override;
  HRESULT GetKuvFlag(bool* out) override;
  HRESULT SetKuvFlag(bool flag) override;
  HRESULT GetSecureFlag(bool* out) override;
  HRESULT SetSecureFlag(bool flag) override;
  HRESULT GetProtocolVersions(int32_t* first, int32_t* second) override;
  HRESULT SetProtocolVersions(int32_t first, int32_t second) override;
  HRESULT GetDownloadUrl(char16_t** out) override;
  HRESULT GetVerifiedDownloadUrl(char16_t** out) override;
  HRESULT SetDownloadUrl(const char16_t* url) override;
  HRESULT GetServiceData(IBuffer** out) override;
  HRESULT GetServiceTlvBlock(ITlvBlock** out) override;
  HRESULT GetServiceObject(IUnknown** out) override;
  HRESULT SetServiceData(IBuffer* data) override;
  HRESULT SetServiceObject(IUnknown* object) override;
  HRESULT GetRendezvousCookie(tagKemoCookie* out) override;
  HRESULT SetRendezvousCookie(const tagKemoCookie& cookie) override;
  HRESULT GetTolvCookie(tagKemoCookie* out) override;
  HRESULT GetSequenceNumber(int32_t* out) override;
  HRESULT GetCounterReason(CounterReason* out) override;
  HRESULT SetCounterReason(CounterReason reason) override;
  HRESULT GetContext(IUnknown** out) override;
  HRESULT SetContext(IUnknown* context) override;
  HRESULT Send(const char16_t* peer, int32_t timeoutSeconds) override;
  HRESULT Cancel(CancelReason reason) override;
  HRESULT Accept(const ProposalAcceptParams* params) override;
  HRESULT Reject(RejectReason reason, IBuffer* data) override;
  HRESULT CreateCounter(IProposal** out) override;
  // Reads the body from the buffer's cursor. E_FAIL when the GUID or the TLVs
  // cannot be read, or a candidate name runs past the end of TLV 24 (nothing kept).
  HRESULT Load(IBuffer* buffer) override;
  HRESULT Dump(IBuffer* buffer) override;

  // IProposalInternal.
  HRESULT Init(const GUID& service) override;
  HRESULT SetChannel(IRendezvousChannelInternal* channel) override;
  HRESULT SetProposer(IUser* proposer) override;
  HRESULT SetProposeeName(const char16_t* name) override;
  HRESULT SetTolvCookie(const tagKemoCookie& cookie) override;
  HRESULT OnProposalAcked(const char16_t* name) override;
  HRESULT OnProposalError(IError* error) override;
  HRESULT OnProposalAccepted(IBuffer* data) override;
  HRESULT OnProposalRejected(RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal* counter) override;
  HRESULT OnProposalCancelled(CancelReason reason) override;

  // ITimerOwner: the reply timer expired.
  HRESULT OnTimer(ITimer* timer) override;

  // The rollover id (TLV 26), outside the interfaces.
  const QUIB::TBstr& GetRolloverId() const { return m_rolloverId; }
  void SetRolloverId(const char16_t* id) { m_rolloverId = id; }

 private:
  HRESULT LoadFields(ITlvBlock* tlvs);
  HRESULT LoadCandidates(ITlvBlock* tlvs);
  HRESULT LoadServiceTlvs(IBuffer* buffer, int32_t start);
  void LoadInvitation(ITlvBlock* tlvs);
  HRESULT DumpOptional(IBuffer* buffer);
  void DumpInvitation(IBuffer* buffer);
  void DumpAddresses(IBuffer* buffer);
  void DropTimer();

  KVET::CComPtr<IRendezvousChannelInternal> m_channel;
  KVET::CComPtr<IUser> m_proposer;
  QUIB::TBstr m_proposee;
  GUID m_service = GUID_NULL;
  tagKemoCookie m_tolvCookie{};
  tagKemoCookie m_cookie{};
  int32_t m_sequence = 0;
  CounterReason m_counterReason = 0;
  QUIB::TBstr m_invitation;
  QUIB::TBstr m_language;
  int32_t m_rendezvousChannel = 0;
  QUIB::TBstr m_rendezvousAddress;
  QUIB::TBstr m_proposerAddress;
  QUIB::TBstr m_verifiedProposerAddress;
  int32_t m_port = 0;
  QUIB::TArray2<QUIB::TBstr> m_candidates;
  bool m_relay = false;
  bool m_secure = false;
  int32_t m_versions[2] = {1, 1};
  QUIB::TBstr m_downloadUrl;
  QUIB::TBstr m_verifiedDownloadUrl;
  QUIB::TBstr m_rolloverId;
  KVET::CComPtr<IBuffer> m_serviceData;
  KVET::CComPtr<IUnknown> m_context;
  int32_t m_timeout = 0;
  KVET::CComPtr<ITimer> m_timer;
  IProposalOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_PEER_PROPOSAL_H
