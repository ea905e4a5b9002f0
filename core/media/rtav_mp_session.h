// TRtavMpSession: a multiparty audio or video conference hosted by the service's
// conference server. The local user holds one SIP call to the server's media bridge;
// the server's address comes in the ticket of the named service "mpaudio" or
// "mpvideo" (TLV 11 the conference id, or TLV 12 its name). Buddies are invited with
// rendezvous proposals; the conference is followed through the control messages the
// server sends in SIP INFO: who is in it, active speakers, sound effects, time
// remaining, ejection and a heartbeat (60 s of silence ends the session).
//
// Threads: the sign-on session's thread only.
// Ownership: made by the agent (which it holds); it holds its ticket, proposals,
// participants, request mapper, heartbeat timer and engine call, whose raw owner it
// is; listeners are held raw.
#ifndef CORE_MEDIA_RTAV_MP_SESSION_H
#define CORE_MEDIA_RTAV_MP_SESSION_H

#include <map>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/media/conf_info.h"
#include "core/media/control_msgs.h"
#include "core/media/rtav_engine.h"
#include "core/net/kemo_lists.h"
#include "interfaces/media_rtav_mp.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/net_timer.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRtavMpSession : public IRtavMpSessionInternal,
                       public ITicketRequestor,
                       public IProposalOwner,
                       public ITimerOwner,
                       public IRequestMapperOwner,
                       public TRtavSessionImplOwner,
                       public IListenableImpl<IRtavMpSessionListener, &IID_IRtavMpSessionListener>,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavMpSession)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IRtavMpSessionInternal)
  KVET_COM_INTERFACE_ENTRY2(IRtavMpSession, IRtavMpSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IRtavMpSessionInternal)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_COM_INTERFACE_ENTRY(IProposalOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()
  // One count for all bases (the component object implements them).
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  TRtavMpSession() = default;
  virtual ~TRtavMpSession() = default;
  void FinalRelease();

  // IRtavMpSession.
  HRESULT Accept() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT GetName(char16_t** out) override;
  HRESULT GetId(char16_t** out) override;
  HRESULT GetInviteFlags(uint32_t* out) override;
  HRESULT GetNetworkQuality(int32_t* out) override;
  HRESULT GetMaxOccupants(int32_t* out) override;
  HRESULT GetNumOccupants(int32_t* out) override;
  HRESULT GetOccupantList(IObjectList** out) override;
  HRESULT GetCreationTime(int32_t* out) override;
  HRESULT GetTimeRemaining(int32_t* out) override;
  HRESULT GetSoundEffectsEnabled(bool* out) override;
  HRESULT SetSoundEffectsEnabled(bool flag, IUnknown* context) override;
  HRESULT Hold(bool on) override;
  HRESULT SendDtmfTone(char16_t tone) override;
  HRESULT SendSoundEffect(const char16_t* url) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, const char16_t* language,
                 uint32_t flags, IUnknown* context, int32_t timeout) override;
  HRESULT SecureInvite(const char16_t*, const char16_t*, const char16_t*, uint32_t,
                       IX509Certificate*, IX509Certificate*, IUnknown*, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT Eject(const char16_t* name, IUnknown* context) override;
  HRESULT Close() override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT StartRecording(const char16_t* path) override;
  HRESULT StopRecording() override;

  // IRtavMpSessionInternal.
  HRESULT Init(IRtavAgentInternal* agent, const char16_t* name, bool video) override;
  HRESULT InitRecv(IRtavAgentInternal* agent, IProposal* proposal) override;

  HRESULT GetState(RendezvousState* out);
  HRESULT GetVideoWindow(const IID& iid, void** out);

  // ITicketRequestor.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return E_NOTIMPL; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }

  // IProposalOwner.
  HRESULT OnProposalAcked(IProposal*) override { return S_OK; }
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  HRESULT OnProposalAccepted(IProposal*) override { return S_OK; }
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal*, IProposal*) override { return E_NOTIMPL; }
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

  // ITimerOwner: the heartbeat was not heard in time.
  HRESULT OnTimer(ITimer* timer) override;

  // IRequestMapperOwner: an unanswered request is not reported.
  HRESULT OnTimeout(IRequestMapper*, uint32_t, IUnknown*) override { return E_NOTIMPL; }

  // TRtavSessionImplOwner.
  HRESULT OnReady(TRtavSessionImpl* call, bool readyFlag) override;
  HRESULT OnStateChange(TRtavSessionImpl* call, RendezvousState state, IError* error) override;
  HRESULT OnStreamStateChange(TRtavSessionImpl* call, RtavStreamKind stream,
                              RendezvousState state, RtavStreamReason reason) override;
  HRESULT OnAudioLevelChange(TRtavSessionImpl* call, RtavAudioDevice device,
                             int32_t level) override;
  HRESULT OnPropertyChange(TRtavSessionImpl* call) override;
  HRESULT OnInfoReceived(TRtavSessionImpl* call, const char16_t* contentType,
                         const char16_t* body) override;
  HRESULT OnSubscriptionStatus(TRtavSessionImpl*, const char16_t*, bool) override { return S_OK; }
  HRESULT OnNotifyReceived(TRtavSessionImpl*, const char16_t*, const char16_t*,
                           const char16_t*) override {
    return S_OK;
  }

 private:
  HRESULT CreateCall();
  HRESULT RequestTicket();
  HRESULT SendControlMsg(SControlMsg& message, IUnknown* context);
  void RestartHeartbeat();
  void ChangeState(RendezvousState state, IError* error);
  void ResetAndNotify(IError* error);
  void EndWith(ErrorCategory category, int32_t code, int32_t subcode);
  void CleanUp();
  void FinishInvitation(IProposal* proposal, IError* error);
  void FinishInvitationTo(const char16_t* name);
  void RejectReceived();

  void HandleMsg(const SConfInfoMsg2& record);
  void HandleMsg(const SConfInfoMsg& record);
  void HandleMsg(const SUserInfoMsg& record);
  void HandleMsg(const SActiveSpeakersMsg& record);
  void HandleMsg(const SSoundEffectMsg& record);
  void HandleMsg(const SDisconnectedMsg& record);
  void HandleReply(uint32_t requestId, int32_t resultCode, bool eject);
  int32_t HandleUser(const SConfInfoMsg2::SUsersElement::SUserElement& user);
  void UpdateParticipant(const QUIB::TBstr& name, RendezvousState state, bool owner);
  bool IsOwnName(const QUIB::TBstr& name);

  KVET::CComPtr<IRtavAgentInternal> m_agent;
  KVET::CComPtr<IProposal> m_received;
  RendezvousState m_state = 0;
  QUIB::TBstr m_id;
  QUIB::TBstr m_name;
  bool m_video = false;
  uint32_t m_inviteFlags = 0;
  KVET::CComPtr<ITicket> m_ticket;
  int32_t m_maxOccupants = 0;
  int32_t m_creationTime = 0;
  int32_t m_endTime = 0;
  bool m_soundEffectsEnabled = false;
  TParticipantList m_occupants;
  std::map<std::u16string, int32_t> m_activeSpeakers;
  TProposalList m_invitations;
  KVET::CComPtr<TRtavSessionImpl> m_call;
  KVET::CComPtr<IRequestMapper> m_mapper;
  KVET::CComPtr<ITimer> m_heartbeat;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_MP_SESSION_H
