// TRtavSession: one audio/video call of the local user with one or more remote users
// over SIP, without a conference server. The user who placed the call is its host: the
// host may invite more users, each reached by a SIP call of its own that the engine
// joins into one local conference, and publishes a "c-i" document of who is in the call
// after every change. A user who received the call has one remote party, the host. One
// TRtavSessionPeer per remote user carries the proposal exchange and the engine call;
// the session turns what its peers report into listener events, keeps the participants
// and the session state (the highest state of the peers), and sends and receives the
// conference control messages ("soundEffect").
//
// Threads: the sign-on session's thread only. A control message this side sends is
// handled here one dispatch later (TControlMsgEvent), as the receivers handle it.
// Ownership: made and listed by the agent (which it holds); it holds its peers, the
// participants and the engine conference; listeners are held raw.
#ifndef CORE_MEDIA_RTAV_SESSION_H
#define CORE_MEDIA_RTAV_SESSION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/event_message.h"
#include "core/component/listenable.h"
#include "core/media/conf_info.h"
#include "core/media/control_msgs.h"
#include "core/media/rtav_engine.h"
#include "core/media/rtav_session_peer.h"
#include "core/net/kemo_lists.h"
#include "interfaces/class_ids.h"
#include "interfaces/media_rtav_session.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// The content type and event of the documents a host publishes.
inline constexpr char16_t kConfInfoCondensedMimeType[] =
    u"application/x-conference-info-condensed+xml";
inline constexpr char16_t kConferenceEvent[] = u"conference";

class TRtavSession : public IRtavSessionInternal,
                     public IListenableImpl<IRtavSessionListener, &IID_IRtavSessionListener>,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavSession)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IRtavSessionInternal)
  KVET_COM_INTERFACE_ENTRY2(IRtavSession, IRtavSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IRtavSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()
  // One count for both bases (the component object implements them).
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  TRtavSession() = default;
  virtual ~TRtavSession();
  void FinalRelease();

  // IRtavSession.
  HRESULT GetRemoteName(char16_t** out) override;
  HRESULT Accept() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT GetId(char16_t** out) override;
  HRESULT GetNetworkQuality(int32_t* out) override;
  HRESULT GetMaxOccupants(int32_t* out) override;
  HRESULT GetNumOccupants(int32_t* out) override;
  HRESULT GetOccupantList(IObjectList** out) override;
  HRESULT GetVideoWindow(const IID& iid, void** out) override;
  HRESULT Hold(bool on) override;
  HRESULT SendDtmfTone(char16_t tone) override;
  HRESULT SendSoundEffect(const char16_t* url) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, const char16_t* language,
                 IUnknown* context, int32_t timeout) override;
  HRESULT SecureInvite(const char16_t* name, const char16_t* invitation,
                       const char16_t* language, IX509Certificate* acceptingSide,
                       IX509Certificate* connectingSide, IUnknown* context,
                       int32_t timeout) override;
  HRESULT Eject(const char16_t* name, const char16_t* reason, IUnknown* context) override;
  HRESULT Close() override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT StartRecording(const char16_t* path) override;
  HRESULT StopRecording() override;

  // IRtavSessionInternal.
  HRESULT InitSend(IRtavAgentInternal* agent, IProposal* proposal, const char16_t* name,
                   int32_t timeout) override;
  HRESULT InitRecv(IRtavAgentInternal* agent, IProposal* proposal) override;
  HRESULT GetInviteFlags(uint32_t* out) override;

  HRESULT GetState(RendezvousState* out);

  // From the peers (and, with no peer, from the local echo of a control message).
  void OnPeerStateChange(TRtavSessionPeer* peer, RendezvousState state, IError* error);
  void OnPeerStreamStateChange(TRtavSessionPeer* peer, RtavStreamKind stream,
                               RendezvousState state, RtavStreamReason reason);
  void OnPeerAudioLevelChange(TRtavSessionPeer* peer, RtavAudioDevice device, int32_t level);
  void OnPeerPropertyChange(TRtavSessionPeer* peer);
  HRESULT OnPeerInfoReceived(TRtavSessionPeer* peer, const char16_t* contentType,
                             const char16_t* body);
  void OnPeerSubscriptionStatus(TRtavSessionPeer* peer, const char16_t* event, bool flag);
  void OnPeerNotifyReceived(TRtavSessionPeer* peer, const char16_t* event,
                            const char16_t* contentType, const char16_t* body);
  HRESULT SendPeerStats(TRtavSessionPeer* peer, const SRendezvousSessionStats& stats);

 private:
  using TPeerList = QUIB::TTypedComPtrList<TRtavSessionPeer*>;

  HRESULT AddConnection(IProposal* proposal, const char16_t* name, int32_t timeout);
  HRESULT NewParticipant(const char16_t* name, IParticipant** out);
  HRESULT GetConnection(const char16_t* name, TRtavSessionPeer** out);
  TRtavSessionPeer* OnlyPeer() const;
  TRtavSessionPeer* FirstPeer() const;
  void OnHostPeerStateChange(TRtavSessionPeer* peer, RendezvousState state, IError* error);
  void UpdateState(IError* error);
  HRESULT SendNotifies();
  HRESULT RecvFakeInitialNotify();
  HRESULT HandleMsg(const SConfInfoMsg2& info);
  void HandleMsg(const SSoundEffectMsg& effect);
  HRESULT SendControlMsg(const SControlMsg& message);
  HRESULT GetLocalName(QUIB::TBstr* out);
  template <class F>
  void ForEachPeer(F&& call);
  template <class F>
  void Notify(F&& call);

  KVET::CComPtr<IRtavAgentInternal> m_agent;
  RendezvousState m_state = 0;
  bool m_video = false;
  bool m_host = false;
  uint32_t m_inviteFlags = 0;
  KVET::CComPtr<TRtavConfImpl> m_conference;
  int32_t m_notificationVersion = 0;
  bool m_subscribed = false;
  TPeerList m_peers{10};
  TParticipantList m_participants;
};

// The local echo of a control message: its dispatch hands the text to the session as
// if a peer had sent it.
class TControlMsgEvent : public KVET::TEventMessage<TRtavSession> {
 public:
  TControlMsgEvent(TRtavSession* session, const QUIB::TBstr& text)
      : TEventMessage(session), m_text(text) {}
  HRESULT Dispatch() override;

 private:
  QUIB::TBstr m_text;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_SESSION_H
