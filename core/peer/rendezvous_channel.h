// ZOLT::TRendezvousChannel (CLSID_RendezvousChannel): the handler of message channel 2,
// where rendezvous proposals travel. It makes proposals, sends their propose, cancel
// and accept messages and their rejects (client errors with code 3), tracks every live
// exchange by its 8-byte cookie (raw pointers: the proposals' owners hold them), routes
// replies to the proposal they answer, and tells its listeners of each proposal that
// opens a new exchange. The contract is in interfaces/peer_rendezvous.h.
//
// Replies for a known cookie are taken only from the exchange's peer (the proposee of
// a proposal this side sent, the proposer of one it received; names compared in normal
// form); anything else with that cookie is dropped without a word, so no third user
// can answer, cancel or counter an exchange it is not part of.
//
// Threads: the session's thread only; no locks. Listeners and owners may call back
// into the channel; each dispatch holds a reference to the proposal it serves.
#ifndef CORE_PEER_RENDEZVOUS_CHANNEL_H
#define CORE_PEER_RENDEZVOUS_CHANNEL_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_rendezvous.h"
#include "runtime/bstr.h"
#include "runtime/ptr_map.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TRendezvousChannel
    : public IRendezvousChannelInternal,
      public IChannel_Manager,
      public IListenableImpl<IRendezvousChannelListener, &IID_IRendezvousChannelListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TRendezvousChannel, &CLSID_RendezvousChannel> {
 public:
  KVET_BEGIN_COM_MAP(TRendezvousChannel)
  KVET_COM_INTERFACE_ENTRY2(IChannel, IRendezvousChannelInternal)
  KVET_COM_INTERFACE_ENTRY2(IRendezvousChannel, IRendezvousChannelInternal)
  KVET_COM_INTERFACE_ENTRY(IRendezvousChannelInternal)
  KVET_COM_INTERFACE_ENTRY(IChannel_Manager)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  static constexpr int32_t kChannel = 2;

  TRendezvousChannel() = default;
  TRendezvousChannel(const TRendezvousChannel&) = delete;
  TRendezvousChannel& operator=(const TRendezvousChannel&) = delete;
  void FinalRelease();

  // IChannel.
  HRESULT GetParams(TolvChannelParams* out) override;
  HRESULT SetParams(const TolvChannelParams* params) override;
  HRESULT GetRateMonitor(IRateMonitor** out) override;
  // IRendezvousChannel.
  HRESULT CreateProposal(const GUID& service, IProposal** out) override;
  // IRendezvousChannelInternal.
  HRESULT SendProposal(const char16_t* peer, IProposal* proposal) override;
  HRESULT CancelProposal(IProposal* proposal, CancelReason reason) override;
  HRESULT AcceptProposal(IProposal* proposal, IBuffer* acceptData) override;
  HRESULT RejectProposal(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalDestroyed(IProposalInternal* proposal) override;

  // IChannel_Manager.
  HRESULT Init(ISession* session, ITolvManagerInternal* manager) override;
  // E_FAIL (and nothing else) when the kind and cookie cannot be read; otherwise
  // 0, whatever became of the message.
  HRESULT HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* channelData,
                     ITlvBlock* tlvs) override;
  HRESULT HandleClientEvent(const char16_t* name, const tagKemoCookie& cookie,
                            uint16_t event) override;
  // A client error for a known cookie from the exchange's peer is its rejection;
  // E_FAIL for an unknown cookie, another sender or unreadable data.
  HRESULT HandleClientError(const char16_t* name, const tagKemoCookie& cookie, uint16_t code,
                            IBuffer* rest) override;
  HRESULT HandleHostError(const char16_t* name, const tagKemoCookie& cookie, IUnknown* context,
                          IError* error) override;
  HRESULT HandleHostAck(const char16_t* name, const tagKemoCookie& cookie,
                        IUnknown* context) override;
  HRESULT OnManagerStateChange(ITolvManagerInternal* manager, ConnectionState state,
                               IError* error) override;
  HRESULT OnManagerShutdown(ITolvManagerInternal* manager) override;

 private:
  using TProposalMap = QUIB::TTypedPtrMap<QUIB::TPtrFromGuidMap, const GUID*, IProposalInternal*>;

  static GUID KeyOf(const tagKemoCookie& cookie);
  static bool IsVyxService(const GUID& service);
  // The proposal kept under the cookie (a new reference), or null.
  KVET::CComPtr<IProposalInternal> Find(const tagKemoCookie& cookie);
  // The proposal under the cookie when name is its exchange's peer, else null.
  KVET::CComPtr<IProposalInternal> FindFromPeer(const tagKemoCookie& cookie,
                                                const char16_t* name);
  bool IsRateRefused(const GUID& service);
  HRESULT NewMessage(uint16_t kind, IProposal* proposal, IBuffer** out);
  void HandlePropose(IUser* sender, const tagKemoCookie& tolvCookie, const tagKemoCookie& cookie,
                     IBuffer* data);
  bool Takes(IProposalInternal* previous, IProposalInternal* next, IUser* sender);
  void HandleCancel(IUser* sender, const tagKemoCookie& cookie, IBuffer* data);
  void HandleAccept(IUser* sender, const tagKemoCookie& cookie, IBuffer* data);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<ITolvManagerInternal> m_manager;
  TProposalMap m_proposals{16};
};

// The screen name of the party at the other end of a proposal's exchange: the
// proposee it was sent to, else its proposer; empty when neither is known.
QUIB::TBstr ExchangePeerOf(IProposal* proposal);

}  // namespace ZOLT

#endif  // CORE_PEER_RENDEZVOUS_CHANNEL_H
