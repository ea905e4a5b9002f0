// TRtavAgentImplSipX: the media engine of one audio/video agent over the SIP media
// library (core/media/sipx_binding.h). It loads the library when it is made, starts the
// library's instance on first need with every setting (environment overrides through
// TSipXConfigAccess), keeps the engine calls it made, turns the library's events (posted
// to its thread by sipx_event.h) into their handling, and carries the SIP tunnel's
// messages between the library and its owning agent.
//
// Deployment settings, each read from SIPX_CONFIG_<key> with a built-in default: the
// service's SIP domain (key SipDomain) of the start-up identity, the SIP domain a tunnel
// user may carry (TunnelSipDomain), the voice-quality server's host (VQMonHost), and
// the port the library's SIP transports bind (SipPort, 5061; a value outside 1..65535
// keeps 5061).
//
// Threads: made on, and used from, the owning agent's thread; the library's threads only
// take and drop references (the count is atomic) and post. The owning agent calls
// Shutdown before it lets the engine go, so that no library thread is still reporting
// when the last reference drops. No credential is logged.
// Ownership: the owning agent is held raw (it outlives its engine); engine calls are
// listed raw and leave the list when they are finally released.
#ifndef CORE_MEDIA_RTAV_AGENT_IMPL_SIPX_H
#define CORE_MEDIA_RTAV_AGENT_IMPL_SIPX_H

#include <vector>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/media/rtav_engine.h"
#include "core/media/sipx_binding.h"
#include "interfaces/media_rtav.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRtavSessionImplSipX;
class TRtavConfImplSipX;

// The integer settings (RtavIntConfigParam) the engine knows.
enum : int32_t {
  kRtavIntNatMapping = 1,      // calls may use the address mapped by the NAT
  kRtavIntIceOnTunnel = 3,     // tunnel calls may use ICE
  kRtavIntMediaOnTunnel = 7,   // tunnel calls may carry media through the relay
  kRtavIntRelayOnTunnel = 9,   // tunnel calls may use the TURN relay
  kRtavIntSipTunnel = 10,      // calls may run through the service's SIP tunnel
  kRtavIntCallVoiceQuality = 11,  // each call reports to the voice-quality server
  kRtavIntEndOnRemoteAudioFailure = 13,
  kRtavIntEndOnRemoteVideoFailure = 14,
  kRtavIntConfigCount = 15,
};
// The text setting: the voice-quality server's SIP URI.
enum : int32_t { kRtavStringVoiceQualityServer = 5 };

class TRtavAgentImplSipX : public TRtavAgentImpl,
                           public KVET::CComObjectRootEx<KVET::CComMultiThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavAgentImplSipX)
  KVET_COM_INTERFACE_ENTRY_IID(IID_IUnknown, TRtavAgentImpl)
  KVET_END_COM_MAP()

  // A new engine with one reference for the caller; E_FAIL when the library cannot be
  // loaded.
  static HRESULT Create(TRtavAgentImplSipX** out);

  HRESULT FinalConstruct();
  void FinalRelease();

  // Keeps the owning agent (raw). 0.
  HRESULT Init(IRtavAgentInternal* agent);

  // TRtavAgentImpl
  HRESULT GetLibraryVersion(char16_t** name, int32_t* a, int32_t* b, int32_t* c,
                            int32_t* d) override;
  HRESULT Startup() override;
  HRESULT Shutdown() override;
  HRESULT SetIntConfigParam(RtavIntConfigParam id, int32_t value) override;
  HRESULT SetStringConfigParam(RtavStringConfigParam id, const char16_t* text) override;
  HRESULT CreateConf(bool video, TRtavConfImpl** out) override;
  HRESULT CreateSession(TRtavConfImpl* conference, bool video, TRtavSessionImpl** out) override;
  HRESULT GetPreviewWindow(const IID& iid, void** out) override;
  HRESULT Mute(bool on) override;
  HRESULT IsMuted() override;
  HRESULT GetVolume(RtavAudioDevice device, bool preferred, int32_t* level) override;
  HRESULT SetVolume(RtavAudioDevice device, bool preferred, int32_t level) override;
  HRESULT GetAudioDevice(RtavAudioDevice device, bool preferred, char16_t** name) override;
  HRESULT SetAudioDevice(RtavAudioDevice device, bool preferred, const char16_t* name) override;
  HRESULT GetVideoCaptureDevice(bool preferred, char16_t** name) override;
  HRESULT SetVideoCaptureDevice(bool preferred, const char16_t* name) override;
  HRESULT GetTemporalSpatialTradeOff(int32_t* out) override;
  HRESULT SetTemporalSpatialTradeOff(int32_t value) override;
  HRESULT GetMaxBitrate(int32_t* out) override;
  HRESULT SetMaxBitrate(int32_t bitsPerSecond) override;
  HRESULT GetEchoCancellation(bool* out) override;
  HRESULT SetEchoCancellation(bool on) override;
  HRESULT InvokeTuningWizard() override;
  HRESULT IsCapabilitySupported(const GUID& capability) override;
  HRESULT IsSipTunnelSupported() override;
  HRESULT HandleSipMessage(const char16_t* sender, IBuffer* message) override;
  HRESULT SetSipIdentity(const char16_t* url, const char16_t* user, const char16_t* password,
                         const char16_t* realm, const char16_t* proxy, int32_t period) override;

  // Settings readers.
  HRESULT GetIntConfigParam(RtavIntConfigParam id, int32_t* out);
  // 0 with a copy of a non-empty value, 1 with an empty one.
  HRESULT GetStringConfigParam(RtavStringConfigParam id, char16_t** out);
  // Forwarded to the owning agent.
  HRESULT UpdateLocation();
  HRESULT GetNetworkInterface(bool publicAddress, char16_t** out);
  HRESULT GetProxyDescriptor(IProxyDescriptor** out);
  // On starts the engine; off does nothing.
  HRESULT SetListening(bool on);

  // Address discovery: starts the engine; a result known already is posted again to
  // the calling thread as a configuration event. 0.
  HRESULT DiscoverAddresses();
  // The local candidates (tunnel: the tunnel's transport), the SIP tunnel last.
  HRESULT GetCandidateAddresses(bool tunnel, TAddressArray* candidates);
  void OnSessionImplDestroyed(TRtavSessionImplSipX* call);
  // An outgoing tunnel message for name, through the owning agent.
  HRESULT SendSipMessage(const char16_t* name, IBuffer* message);

  // Dispatch of the library's events on the owner thread.
  void Event(const SIPX_CALLSTATE_INFO& info);
  void Event(const SIPX_INFO_INFO& info);
  void Event(const SIPX_SUBSTATUS_INFO& info);
  void Event(const SIPX_NOTIFY_INFO& info);
  void Event(const SIPX_CONFIG_INFO& info);
  void Event(const SIPX_MEDIA_INFO& info);

  // What the calls read.
  void* MessageQueue() const { return m_queue; }
  IRtavAgentInternal* Agent() const { return m_agent; }
  SIPX_INST Instance() const { return m_instance; }
  SIPX_LINE StartupLine() const { return m_startupLine; }
  SIPX_LINE IdentityLine() const { return m_identityLine; }
  SIPX_TRANSPORT TunnelTransport() const { return m_tunnelTransport; }
  bool DiscoverySucceeded() const { return m_discoveryKnown && m_discoverySucceeded; }
  int32_t IntSetting(int32_t id) const { return m_intSettings[id]; }
  const QUIB::TBstr& VoiceQualityServer() const { return m_voiceQualityServer; }
  const QUIB::TBstr& TunnelSipDomain() const { return m_tunnelSipDomain; }

  // "@" of a screen name as "!" (the SIP user), and back.
  static QUIB::TBstr EscapeSipUsername(const QUIB::TBstr& name);
  static QUIB::TBstr UnescapeSipUsername(const QUIB::TBstr& user);

 private:
  struct SEnvironment;

  HRESULT StartLibrary(const SEnvironment& env, const QUIB::TBstr& sipUser,
                       const QUIB::TBstr& localAddress);
  void ApplySettings(const SEnvironment& env, const QUIB::TBstr& sipUser,
                     const QUIB::TBstr& screenName, const QUIB::TBstr& localAddress);
  void SetUserAgent();
  void SetVideoCodecs(bool cif, bool vga);
  HRESULT InitKuvMediaTunnel(const QUIB::TBstr& host, int32_t port);
  HRESULT GetNormalScreenName(QUIB::TBstr* out);
  // The calls of the list, each with a reference the caller releases.
  std::vector<TRtavSessionImplSipX*> HoldSessions();
  template <class TInfo>
  void DeliverToSessions(const TInfo& info);

  bool m_libraryHeld = false;
  void* m_queue = nullptr;
  IRtavAgentInternal* m_agent = nullptr;
  KVET::CComPtr<IUnknown> m_previewWindow;
  SIPX_INST m_instance = 0;
  SIPX_LINE m_startupLine = 0;
  SIPX_TRANSPORT m_tunnelTransport = 0;
  bool m_started = false;
  bool m_discoveryKnown = false;
  bool m_discoverySucceeded = false;
  std::vector<TRtavSessionImplSipX*> m_sessions;
  QUIB::TBstr m_audioInputDevice;
  QUIB::TBstr m_audioOutputDevice;
  QUIB::TBstr m_videoCaptureDevice;
  int32_t m_maxBitrate = 10000000;
  bool m_echoCancellation = true;
  SIPX_LINE m_identityLine = 0;
  int32_t m_intSettings[kRtavIntConfigCount] = {};
  QUIB::TBstr m_voiceQualityServer;
  QUIB::TBstr m_sipDomain;
  QUIB::TBstr m_tunnelSipDomain;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_AGENT_IMPL_SIPX_H
