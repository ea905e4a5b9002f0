// The media engine seam: the four abstract classes through which the audio/video agent
// and its call, conference and mail sessions drive calls, without touching the SIP
// media library. TRtavAgentImpl is the engine of one audio/video agent (made only by
// that agent), TRtavSessionImpl one call, TRtavConfImpl calls mixed together, and
// TRtavSessionImplOwner what a call reports to. They are core-internal: no interface
// ids; they pass as plain object pointers. Each begins with the three IUnknown
// operations; agents, calls and conferences are reference counted.
//
// Results: S_OK success, S_FALSE nothing to do (or "no" for a predicate), a failure
// code (negative) otherwise.
// Threads: everything runs on the owner thread of the audio/video agent. Owner
// callbacks never run on the media library's threads, nor inside a call the owner made
// into the seam, except that Shutdown reports the end of each call before it returns.
// Ownership: objects handed out carry one reference for the caller; strings handed
// out are allocated strings the caller frees with QuibFreeString; arguments are
// borrowed for the call; an owner is held raw and sets null before it lets a call go.
#ifndef CORE_MEDIA_RTAV_ENGINE_H
#define CORE_MEDIA_RTAV_ENGINE_H

#include "core/media/address_array.h"
#include "interfaces/media_rtav.h"
#include "interfaces/net_error.h"
#include "interfaces/peer_session.h"

namespace ZOLT {

// The streams of a call.
enum RtavStreamKind : int32_t {
  RtavStream_LocalAudio = 0,
  RtavStream_RemoteAudio = 1,
  RtavStream_LocalVideo = 2,
  RtavStream_RemoteVideo = 3,
};

// Why a stream stopped.
enum RtavStreamReason : int32_t {
  RtavStreamReason_None = 0,
  RtavStreamReason_Held = 1,
  RtavStreamReason_RemoteSilent = 2,
  RtavStreamReason_DeviceFailure = 3,
};

class TRtavConfImpl;
class TRtavSessionImpl;

// The engine of one audio/video agent.
class TRtavAgentImpl : public IUnknown {
 public:
  // 1: the media library's name and up to four version numbers (missing ones 0); any
  // output may be null.
  virtual HRESULT GetLibraryVersion(char16_t** name, int32_t* a, int32_t* b, int32_t* c,
                                    int32_t* d) = 0;
  // 2: starts the engine; 1 when it is started already.
  virtual HRESULT Startup() = 0;
  // 3: ends every call (each tells its owner before this returns) and stops the engine.
  virtual HRESULT Shutdown() = 0;
  // 4, 5: store settings; E_INVALIDARG for an unknown id.
  virtual HRESULT SetIntConfigParam(RtavIntConfigParam id, int32_t value) = 0;
  virtual HRESULT SetStringConfigParam(RtavStringConfigParam id, const char16_t* text) = 0;
  // 6: a new conference.
  virtual HRESULT CreateConf(bool video, TRtavConfImpl** out) = 0;
  // 7: a new call, inside the conference when one is given.
  virtual HRESULT CreateSession(TRtavConfImpl* conference, bool video, TRtavSessionImpl** out) = 0;
  // 8: the local video preview object.
  virtual HRESULT GetPreviewWindow(const IID& iid, void** out) = 0;
  // 9: the microphone mute; 10: a predicate, 0 muted.
  virtual HRESULT Mute(bool on) = 0;
  virtual HRESULT IsMuted() = 0;
  // 11, 12: a device's volume; for the input device -1 means automatic gain. The
  // preferred flag names the preferred rather than the current setting (11 to 16).
  virtual HRESULT GetVolume(RtavAudioDevice device, bool preferred, int32_t* level) = 0;
  virtual HRESULT SetVolume(RtavAudioDevice device, bool preferred, int32_t level) = 0;
  // 13, 14: a device's name.
  virtual HRESULT GetAudioDevice(RtavAudioDevice device, bool preferred, char16_t** name) = 0;
  virtual HRESULT SetAudioDevice(RtavAudioDevice device, bool preferred, const char16_t* name) = 0;
  // 15, 16.
  virtual HRESULT GetVideoCaptureDevice(bool preferred, char16_t** name) = 0;
  virtual HRESULT SetVideoCaptureDevice(bool preferred, const char16_t* name) = 0;
  // 17, 18.
  virtual HRESULT GetTemporalSpatialTradeOff(int32_t* out) = 0;
  virtual HRESULT SetTemporalSpatialTradeOff(int32_t value) = 0;
  // 19, 20: bits per second.
  virtual HRESULT GetMaxBitrate(int32_t* out) = 0;
  virtual HRESULT SetMaxBitrate(int32_t bitsPerSecond) = 0;
  // 21, 22.
  virtual HRESULT GetEchoCancellation(bool* out) = 0;
  virtual HRESULT SetEchoCancellation(bool on) = 0;
  // 23.
  virtual HRESULT InvokeTuningWizard() = 0;
  // 24: a predicate for the rendezvous service ids of audio, multiparty audio, video.
  virtual HRESULT IsCapabilitySupported(const GUID& capability) = 0;
  // 25: a predicate: calls may run through the service's SIP tunnel.
  virtual HRESULT IsSipTunnelSupported() = 0;
  // 26: a SIP message that arrived from sender through the service.
  virtual HRESULT HandleSipMessage(const char16_t* sender, IBuffer* message) = 0;
  // 27: an extra SIP line registered with a SIP server.
  virtual HRESULT SetSipIdentity(const char16_t* url, const char16_t* user,
                                 const char16_t* password, const char16_t* realm,
                                 const char16_t* proxy, int32_t period) = 0;

 protected:
  ~TRtavAgentImpl() = default;
};

class TRtavSessionImplOwner;

// One SIP call.
class TRtavSessionImpl : public IUnknown {
 public:
  // 1: the owner (raw) or null.
  virtual HRESULT SetOwner(TRtavSessionImplOwner* owner) = 0;
  // 2.
  virtual HRESULT GetState(RendezvousState* out) = 0;
  // 3: makes the call ready; the owner gets OnReady(call, readyFlag) once, when the
  // address discovery result is known (one dispatch later when it is known already).
  virtual HRESULT Prepare(bool readyFlag, bool useTcp) = 0;
  // 4: the local interface address.
  virtual HRESULT GetNetworkInterface(char16_t** out) = 0;
  // 5: fills the local candidates to offer, the chosen address first.
  virtual HRESULT GetCandidateAddresses(TAddressArray* candidates) = 0;
  // 6: chooses the local and the remote address; QEL_E_NO_ADDRESS (0x80040226) when
  // no local address fits.
  virtual HRESULT SetRemoteAddresses(const TAddressArray* remote, const char16_t* peerAddress,
                                     const char16_t* peerPublicAddress, bool probe) = 0;
  // 7: the chosen local address; fails before SetRemoteAddresses chose one.
  virtual HRESULT GetBestAddress(char16_t** address, int32_t* port) = 0;
  // 8: accepts the next incoming call from that name; empty stops listening.
  virtual HRESULT Listen(const char16_t* caller) = 0;
  // 9: calls "sip:" user "@" host ":" port (or the peer's tunnel address).
  virtual HRESULT Connect(const char16_t* user, const char16_t* host, int32_t port,
                          bool ringBack) = 0;
  // 10: calls a SIP URL; with ringBack the call plays ring-back and busy tones.
  virtual HRESULT Connect(const char16_t* url, bool ringBack) = 0;
  // 11: the call's (or its conference's) video window.
  virtual HRESULT GetVideoWindow(const IID& iid, void** out) = 0;
  // 12: 100 for a good network.
  virtual HRESULT GetNetworkQuality(int32_t* out) = 0;
  // 13: one DTMF tone of about 100 ms.
  virtual HRESULT SendDtmf(int32_t tone) = 0;
  // 14: one SIP INFO.
  virtual HRESULT SendInfo(const char16_t* contentType, const char16_t* content) = 0;
  // 15.
  virtual HRESULT Hold(bool on) = 0;
  // 16, 17: one event subscription in the call's dialog.
  virtual HRESULT Subscribe(const char16_t* event, const char16_t* acceptType) = 0;
  virtual HRESULT Unsubscribe(const char16_t* event) = 0;
  // 18: ends the call without telling the owner; 1 when there is no call.
  virtual HRESULT Terminate() = 0;
  // 19: plays a sound file into the call.
  virtual HRESULT PlayFile(const char16_t* path) = 0;
  // 20, 21.
  virtual HRESULT StartRecording(const char16_t* path) = 0;
  virtual HRESULT StopRecording() = 0;
  // 22: whether the failure of that remote stream ends the call (false for a local one).
  virtual HRESULT GetEndCallOnStreamFailure(RtavStreamKind stream, bool* out) = 0;

 protected:
  ~TRtavSessionImpl() = default;
};

// Calls mixed together.
class TRtavConfImpl : public IUnknown {
 public:
  // 1.
  virtual HRESULT GetVideoWindow(const IID& iid, void** out) = 0;
  // 2: publishes a state document (such as the conference information) to subscribers.
  virtual HRESULT Publish(const char16_t* eventType, const char16_t* contentType,
                          const char16_t* content) = 0;
  // 3: holds or resumes the whole conference.
  virtual HRESULT Hold(bool on) = 0;

 protected:
  ~TRtavConfImpl() = default;
};

// What a call reports to, on the owner thread; results are ignored. Arguments are
// borrowed for the call.
class TRtavSessionImplOwner : public IUnknown {
 public:
  // 1: after Prepare.
  virtual HRESULT OnReady(TRtavSessionImpl* call, bool readyFlag) = 0;
  // 2: state 0 with an error is an abnormal end (category 10, code 1 error, 3 time-out,
  // 5 cancelled, 19 disconnected or 21 peer unreachable).
  virtual HRESULT OnStateChange(TRtavSessionImpl* call, RendezvousState state, IError* error) = 0;
  // 3.
  virtual HRESULT OnStreamStateChange(TRtavSessionImpl* call, RtavStreamKind stream,
                                      RendezvousState state, RtavStreamReason reason) = 0;
  // 4: every 100 ms while connected, input then output; the input is 0 while muted.
  virtual HRESULT OnAudioLevelChange(TRtavSessionImpl* call, RtavAudioDevice device,
                                     int32_t level) = 0;
  // 5.
  virtual HRESULT OnPropertyChange(TRtavSessionImpl* call) = 0;
  // 6: an incoming SIP INFO of this call.
  virtual HRESULT OnInfoReceived(TRtavSessionImpl* call, const char16_t* contentType,
                                 const char16_t* content) = 0;
  // 7: flag true when the library reports subscription state 0.
  virtual HRESULT OnSubscriptionStatus(TRtavSessionImpl* call, const char16_t* event,
                                       bool flag) = 0;
  // 8: an incoming NOTIFY for the subscription.
  virtual HRESULT OnNotifyReceived(TRtavSessionImpl* call, const char16_t* event,
                                   const char16_t* contentType, const char16_t* content) = 0;

 protected:
  ~TRtavSessionImplOwner() = default;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_ENGINE_H
