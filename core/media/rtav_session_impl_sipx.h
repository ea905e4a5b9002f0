// TRtavSessionImplSipX: one engine call over the SIP media library. It chooses its
// local and remote addresses, places, accepts and answers a library call, or binds an
// incoming one while it listens, and turns the library's events (already on the owner
// thread) into its owner's callbacks: state changes, streams, audio levels, INFO,
// NOTIFY and subscription status. It plays the ring-back and busy tones from files it
// writes into the user's private folder.
//
// An incoming call binds on the URI user of its remote identity ("!" read as "@", in
// normal form); the display name and the user "user" are taken only when the URI's host
// is the remote address chosen for this call, so another SIP sender cannot take a call
// meant for the peer.
//
// Threads: the owner thread only. Ownership: the engine agent and the conference are
// held strongly, the owner raw.
#ifndef CORE_MEDIA_RTAV_SESSION_IMPL_SIPX_H
#define CORE_MEDIA_RTAV_SESSION_IMPL_SIPX_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/media/rtav_agent_impl_sipx.h"
#include "interfaces/net_timer.h"

namespace ZOLT {

class TRtavConfImplSipX;

// The special tones.
enum : int32_t {
  kRtavToneNone = 0,
  kRtavToneBusy = 513,
  kRtavToneRingBack = 514,
};

class TRtavSessionImplSipX : public TRtavSessionImpl,
                             public ITimerOwner,
                             public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavSessionImplSipX)
  KVET_COM_INTERFACE_ENTRY_IID(IID_IUnknown, TRtavSessionImpl)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  void FinalRelease();

  // Keeps the agent and the conference, makes both timers. A video call fails with
  // E_NOTIMPL on this platform (no video window).
  HRESULT Init(TRtavAgentImplSipX* agent, TRtavConfImplSipX* conference, bool video);

  // TRtavSessionImpl
  HRESULT SetOwner(TRtavSessionImplOwner* owner) override;
  HRESULT GetState(RendezvousState* out) override;
  HRESULT Prepare(bool readyFlag, bool useTcp) override;
  HRESULT GetNetworkInterface(char16_t** out) override;
  HRESULT GetCandidateAddresses(TAddressArray* candidates) override;
  HRESULT SetRemoteAddresses(const TAddressArray* remote, const char16_t* peerAddress,
                             const char16_t* peerPublicAddress, bool probe) override;
  HRESULT GetBestAddress(char16_t** address, int32_t* port) override;
  HRESULT Listen(const char16_t* caller) override;
  HRESULT Connect(const char16_t* user, const char16_t* host, int32_t port,
                  bool ringBack) override;
  HRESULT Connect(const char16_t* url, bool ringBack) override;
  HRESULT GetVideoWindow(const IID& iid, void** out) override;
  HRESULT GetNetworkQuality(int32_t* out) override;
  HRESULT SendDtmf(int32_t tone) override;
  HRESULT SendInfo(const char16_t* contentType, const char16_t* content) override;
  HRESULT Hold(bool on) override;
  HRESULT Subscribe(const char16_t* event, const char16_t* acceptType) override;
  HRESULT Unsubscribe(const char16_t* event) override;
  HRESULT Terminate() override;
  HRESULT PlayFile(const char16_t* path) override;
  HRESULT StartRecording(const char16_t* path) override;
  HRESULT StopRecording() override;
  HRESULT GetEndCallOnStreamFailure(RtavStreamKind stream, bool* out) override;

  // ITimerOwner
  HRESULT OnTimer(ITimer* timer) override;

  // Accept and answer the bound incoming call.
  HRESULT Accept();
  HRESULT Answer();
  // Ends the call as a library disconnect for shut-down would (the owner is told).
  void EndForShutdown();
  // Plays a special tone (kRtavTone*); kRtavToneNone stops it.
  HRESULT PlaySpecialTone(int32_t tone);

  // The library's events, from the engine agent.
  void Event(const SIPX_CALLSTATE_INFO& info);
  void Event(const SIPX_INFO_INFO& info);
  void Event(const SIPX_SUBSTATUS_INFO& info);
  void Event(const SIPX_NOTIFY_INFO& info);
  void Event(const SIPX_CONFIG_INFO& info);
  void Event(const SIPX_MEDIA_INFO& info);

  // The bound library call (0: none).
  SIPX_CALL CallHandle() const { return m_call; }

  // Library call-state event to session state; E_FAIL for an event it does not map.
  static HRESULT ConvertSipXState(SIPX_CALLSTATE_EVENT event, RendezvousState* out);
  // The user of a remote identity ("Name" <sip:user@host>): "!" read as "@"; display
  // and host when wanted. Cut at the library's 256-byte buffers.
  static void ParseRemoteId(const QUIB::TBstr& id, QUIB::TBstr* user, QUIB::TBstr* display,
                            QUIB::TBstr* host);

 private:
  RendezvousState CurrentState() const;
  bool IsOwnIncomingCall(SIPX_CALL call);
  void HandleStateChange(SIPX_CALLSTATE_EVENT event, SIPX_CALLSTATE_CAUSE cause);
  void HandleDisconnect(RendezvousState oldState, SIPX_CALLSTATE_CAUSE cause);
  void HandleStreamStateChange(const SIPX_MEDIA_INFO& info);
  void ResetAndNotify(RendezvousState oldState, int32_t code);
  void ChangeState(RendezvousState oldState, RendezvousState newState, IError* error,
                   bool notify);
  void EndLibraryCall();
  HRESULT EnableHeartbeats(bool on);
  HRESULT UpdateIntensities();
  void SetCallOptions(SIPX_CALL_OPTIONS* options, const QUIB::TBstr& destination,
                      SIPX_CONTACT_ID contactId) const;
  HRESULT PlaceCall(const QUIB::TBstr& destination, SIPX_LINE line,
                    const QUIB::TBstr& optionsDestination);
  bool TakeTunnelUser(const TAddressArray& remote, QUIB::TBstr* user) const;
  HRESULT ChooseRemote(const TAddressArray& remote, const QUIB::TBstr& peerAddress,
                       const QUIB::TBstr& localAddress, bool probe);
  HRESULT ToneFile(int32_t tone, QUIB::TBstr* path);
  HRESULT MakeTimer(KVET::CComPtr<ITimer>* timer);

  KVET::CComPtr<TRtavAgentImplSipX> m_agent;
  KVET::CComPtr<TRtavConfImplSipX> m_conference;
  KVET::CComPtr<IUnknown> m_videoWindow;
  SIPX_CALLSTATE_EVENT m_lastState = CALLSTATE_UNKNOWN;
  bool m_video = false;
  bool m_readyFlag = false;
  bool m_useTcp = false;
  bool m_awaitingDiscovery = false;
  QUIB::TBstr m_bestAddress;
  int32_t m_bestPort = 0;
  SIPX_CONTACT_ID m_contactId = -1;
  bool m_tunnelUser = false;
  QUIB::TBstr m_remoteAddress;
  int32_t m_remotePort = 0;
  bool m_heartbeats = false;  // keep-alives toward the remote address are running
  QUIB::TBstr m_listenName;
  SIPX_CALL m_call = 0;
  SIPX_SUB m_subscription = 0;
  KVET::CComPtr<ITimer> m_levelTimer;
  KVET::CComPtr<ITimer> m_toneTimer;
  bool m_ringBack = false;
  bool m_recording = false;
  TRtavSessionImplOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_SESSION_IMPL_SIPX_H
