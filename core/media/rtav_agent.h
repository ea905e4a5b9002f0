// TRtavAgent (CLSID_RtavAgent, equal to RVID_RtcVideo): the rendezvous agent of audio
// and video. It owns the media engine (TRtavAgentImplSipX) and passes device, volume,
// bit-rate and echo settings to it; makes the calls (TRtavSession) and keeps a list of
// them; gives calls and engine what they need of the sign-on session (screen name,
// addresses, location, tickets, proxy, statistics); carries the SIP messages of the
// engine's tunnel on message channel 6 (registered only when the engine supports the
// tunnel); and puts telephone numbers into their international form.
//
// Threads: the sign-on session's thread only.
// Ownership: calls handed out carry one reference; each call holds the agent; the
// manager holds the agent weakly (the agent tells it when it goes).
#ifndef CORE_MEDIA_RTAV_AGENT_H
#define CORE_MEDIA_RTAV_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/media/rtav_agent_impl_sipx.h"
#include "core/media/rtav_engine.h"
#include "core/peer/agent_helper.h"
#include "interfaces/class_ids.h"
#include "interfaces/media_rtav.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/messaging_tolv.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TRtavAgent : public IAgentImpl<IRtavAgentInternal, &RVID_RtcVideo>,
                   public IChannel_Manager,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TRtavAgent, &CLSID_RtavAgent> {
 public:
  KVET_BEGIN_COM_MAP(TRtavAgent)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IAgent_Manager)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IRtavAgentInternal)
  KVET_COM_INTERFACE_ENTRY2(IRtavAgent, IRtavAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IRtavAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_COM_INTERFACE_ENTRY(IChannel_Manager)
  KVET_END_COM_MAP()

  TRtavAgent() = default;
  virtual ~TRtavAgent() = default;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IAgent_Manager.
  HRESULT Init(ISession* session, ITolvManagerInternal* manager,
               IRendezvousChannel* channel) override;
  // IAgent_Manager and IChannel_Manager: offline shuts the engine down.
  HRESULT OnManagerStateChange(ITolvManagerInternal* manager, ConnectionState state,
                               IError* error) override;

  // IChannel_Manager (message channel 6: the engine's SIP tunnel).
  HRESULT Init(ISession* session, ITolvManagerInternal* manager) override;
  HRESULT HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* channelData,
                     ITlvBlock* tlvs) override;
  HRESULT HandleClientEvent(const char16_t*, const tagKemoCookie&, uint16_t) override {
    return S_OK;
  }
  HRESULT HandleClientError(const char16_t*, const tagKemoCookie&, uint16_t, IBuffer*) override {
    return S_OK;
  }
  HRESULT HandleHostError(const char16_t*, const tagKemoCookie&, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT HandleHostAck(const char16_t*, const tagKemoCookie&, IUnknown*) override {
    return S_OK;
  }
  HRESULT OnManagerShutdown(ITolvManagerInternal*) override { return S_OK; }

  // IRtavAgent.
  HRESULT GetLibraryVersion(char16_t** name, int32_t* major, int32_t* minor) override;
  HRESULT IsCapabilitySupported(const GUID& capability) override;
  HRESULT Preload() override;
  HRESULT SetIntConfigParam(RtavIntConfigParam id, int32_t value) override;
  HRESULT SetStringConfigParam(RtavStringConfigParam id, const char16_t* text) override;
  HRESULT NormalizePhoneNumber(const char16_t* number, char16_t** out) override;
  HRESULT ReceiveProposal(IProposal* proposal, IRtavSession** out) override;
  HRESULT ReceiveMultipartyProposal(IProposal* proposal, IRtavMpSession** out) override;
  HRESULT PlaceCall(const char16_t* name, bool video, IUnknown* context, IRtavSession** out,
                    int32_t timeout) override;
  HRESULT SecurePlaceCall(const char16_t* name, bool video, IX509Certificate* acceptingSide,
                          IX509Certificate* connectingSide, IUnknown* context,
                          IRtavSession** out, int32_t timeout) override;
  HRESULT StartMultipartySession(const char16_t* name, bool video, IRtavMpSession** out) override;
  HRESULT StartVmailSession(const char16_t* name, bool video, IRtavVmSession** out) override;
  HRESULT GetPreviewWindow(const IID& iid, void** out) override;
  HRESULT Mute(bool on) override;
  HRESULT IsMuted() override;
  HRESULT GetVolume(RtavAudioDevice device, int32_t* out) override;
  HRESULT SetVolume(RtavAudioDevice device, int32_t level) override;
  HRESULT GetPreferredVolume(RtavAudioDevice device, int32_t* out) override;
  HRESULT SetPreferredVolume(RtavAudioDevice device, int32_t level) override;
  HRESULT GetPreferredAudioDevice(RtavAudioDevice device, char16_t** out) override;
  HRESULT SetPreferredAudioDevice(RtavAudioDevice device, const char16_t* name) override;
  HRESULT GetVideoCaptureDevice(char16_t** out) override;
  HRESULT SetVideoCaptureDevice(const char16_t* name) override;
  HRESULT GetTemporalSpatialTradeOff(int32_t* out) override;
  HRESULT SetTemporalSpatialTradeOff(int32_t value) override;
  HRESULT GetMaxBitrate(int32_t* out) override;
  HRESULT SetMaxBitrate(int32_t bitsPerSecond) override;
  HRESULT GetEchoCancellation(bool* out) override;
  HRESULT SetEchoCancellation(bool on) override;
  HRESULT InvokeTuningWizard() override;
  HRESULT SetSipIdentity(const char16_t* url, const char16_t* user, const char16_t* password,
                         const char16_t* realm, const char16_t* proxy, int32_t period) override;

  // IRtavAgentInternal.
  HRESULT GetNetworkInterface(bool publicAddress, char16_t** out) override;
  HRESULT GetKuvHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT GetTurnHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT GetHostTime(int32_t* out) override;
  HRESULT GetLocation(char16_t** out) override;
  HRESULT CreateConfImpl(bool video, const IID& iid, void** out) override;
  HRESULT CreateSessionImpl(IUnknown* conference, bool video, const IID& iid,
                            void** out) override;
  HRESULT CreateProposal(const GUID& service, const char16_t* invitation,
                         const char16_t* language, IProposal** out) override;
  HRESULT RequestNamedService(const char16_t* name, ITlvBlock* data, ITicketRequestor* requestor,
                              IUnknown* context) override;
  HRESULT SendSipMessage(const char16_t* name, IBuffer* message) override;
  HRESULT SendStats(IBuffer* report, bool immediate) override;
  HRESULT GetProxyDescriptor(IProxyDescriptor** out) override;
  HRESULT OnSessionDestroyed(IRtavSessionInternal* session) override;

  HRESULT CreateProposal(const GUID& service, IProposal** out) {
    return CreateProposal(service, nullptr, nullptr, out);
  }

  // The message channel of the engine's SIP tunnel.
  static constexpr int32_t kSipChannel = 6;

 private:
  HRESULT NewCall(IRtavSessionInternal** out);
  HRESULT ReadLocationBlock(ITlvBlock** out);

  KVET::CComPtr<TRtavAgentImplSipX> m_engine;
  QUIB::TTypedPtrList<IRtavSessionInternal*> m_sessions{10};
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_AGENT_H
