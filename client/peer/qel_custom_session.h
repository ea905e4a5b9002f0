// TQelCustomSession: the host's object for a peer session of a service the host names
// (IQelCustomSession, secondary-session service 6). The system only carries its data:
// IM objects, or a byte stream in mode 1. One adapter per mode does the transport
// (qel_cs_*_adapter.*); the session keeps the state, the participants, the pending
// invitations and the data sent with an invitation, and turns what the current
// adapter reports into host events.
//
// Service data of an invitation: TLV 0x2711 (U16 mode), then TLV 0x2712 (the data IM
// in its buffer form) when the session has data. Data whose buffer form passes the
// U16 length is refused with E_INVALIDARG and nothing is sent.
//
// Life: made by IQelSession::CreateCustomSession or for a received proposal of a
// service no manager takes; listed raw by the client session. The last release ends
// the transport and unregisters.
//
// Threads: the session's thread only. Ownership: interface and VARIANT outputs are the
// caller's; IMs passed in stay the caller's.
#ifndef CLIENT_PEER_QEL_CUSTOM_SESSION_H
#define CLIENT_PEER_QEL_CUSTOM_SESSION_H

#include <vector>

#include "client/conversations/qel_im.h"
#include "client/conversations/qel_participant_list.h"
#include "client/peer/qel_cs_adapter.h"
#include "client/session/qel_context.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/qel_conversation.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;

class TQelCustomSession final : public TQelNoDispatch<IQelCustomSession>,
                                public TQelSessionSubscriber,
                                public TQelRefCounted {
 public:
  // The request context of an invitation: the invitee.
  class TInviteContext final : public TQelContext {
   public:
    static HRESULT Create(const char16_t* name, TInviteContext** out);
    const QUIB::TBstr& Invitee() const { return m_invitee; }

   private:
    explicit TInviteContext(int32_t id) : TQelContext(id) {}
    QUIB::TBstr m_invitee;
  };

  // serviceId (braced GUID text) for an outgoing session, proposal for an incoming
  // one. E_INVALIDARG for a proposal that names no mode 0..2.
  static HRESULT Create(TQelSession* session, const char16_t* serviceId, IProposal* proposal,
                        TQelCustomSession** out);

  // The data TLV 0x2712 of an IM in a new buffer; E_INVALIDARG past 65535 bytes.
  static HRESULT SerializeData(IIm* im, IBuffer** out);
  // The IM in TLV 0x2712 of a block (ZOLT_E_NOT_FOUND when absent) or a buffer.
  static HRESULT DeserializeData(ITlvBlock* block, IIm** out);
  static HRESULT DeserializeData(IBuffer* buffer, IIm** out);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelSecondarySession
  HRESULT get_ServiceId(QelSecondarySessionServiceId* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  HRESULT put_Property(int32_t id, VARIANT value) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation,
                 int32_t* transactionId) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, const char16_t* reason, int32_t* transactionId) override;
  HRESULT EndSession() override;
  // IQelCustomSession
  HRESULT SendData(const char16_t* name, int32_t flags, IQelIm* data) override;
  HRESULT GetStream(const char16_t* name, int32_t index, IQelStream** out) override;

  // Adapter reports; each is ignored unless adapter is the current one.
  void OnStateChange(TQelCsAdapter* adapter, int32_t state, HRESULT result);
  void OnStreamStateChange(TQelCsAdapter*, const char16_t*, IQelStream*, int32_t, HRESULT) {}
  void OnSessionChange(TQelCsAdapter*) {}
  void OnUserJoined(TQelCsAdapter* adapter, IParticipant* participant);
  void OnUserLeft(TQelCsAdapter* adapter, IParticipant* participant);
  void OnUserLeft(TQelCsAdapter* adapter, const char16_t* name);
  void OnInviteResult(TQelCsAdapter* adapter, const char16_t* name, IUnknown* context,
                      HRESULT result);
  void OnEjectResult(TQelCsAdapter* adapter, const char16_t* name, IUnknown* context,
                     HRESULT result);
  void OnDataReceived(TQelCsAdapter* adapter, const char16_t* name, IIm* im);
  void OnSendDataResult(TQelCsAdapter* adapter, const char16_t* name, IUnknown* context,
                        HRESULT result);

 private:
  TQelCustomSession() = default;
  ~TQelCustomSession() override = default;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, const char16_t* serviceId, IProposal* proposal);
  HRESULT CreateAdapter(IProposal* proposal, TQelCsAdapter** out);
  HRESULT CreateAdapter(int32_t mode, TQelCsAdapter** out);
  HRESULT BuildServiceData(IBuffer** out);
  HRESULT GetData(ITlvBlock* block, TQelIm** out);
  bool IsCurrent(TQelCsAdapter* adapter) const { return adapter && adapter == m_adapter.Get(); }
  void FireLeft(TQelParticipant* participant);
  void FinishInvite(IUnknown* context, const char16_t* name, HRESULT result);
  HRESULT GetInvitees(VARIANT* out) const;
  HRESULT GetAdapterText(HRESULT (TQelCsAdapter::*get)(char16_t**), VARIANT* out);
  RendezvousSecurity SecurityMode();

  TQelPtr<IGenericAgent> m_agent;
  GUID m_service{};
  int32_t m_state = QelSecondarySessionState_Offline;
  TQelPtr<TQelCsAdapter> m_adapter;
  TQelParticipantList m_participants;
  std::vector<TQelPtr<TInviteContext>> m_invites;
  TQelPtr<TQelIm> m_data;
  bool m_registered = false;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_CUSTOM_SESSION_H
