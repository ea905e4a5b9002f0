/*
 * Drives the sipX call library for the agent: starts it on first need, applies device, bit-rate
 * and echo choices, makes conferences and calls, and hands library events to the calls. The
 * device, bit-rate and echo setters keep their value even without a library instance, and Startup
 * applies the kept values once StartLibrary has made one. Incoming tunnel messages, the SIP
 * identity and the address queries call Startup themselves, which costs nothing when the engine
 * already runs. Shutdown ends the calls first, then takes the instance down, after which Startup
 * can run again.
 */
#include "core/media/rtav_agent_impl_sipx.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "core/media/rtav_conf_impl_sipx.h"
#include "core/media/rtav_session_impl_sipx.h"
#include "core/media/sipx_config_access.h"
#include "core/media/sipx_event.h"
#include "interfaces/net_proxy.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/library.h"
#include "runtime/message_queue.h"

namespace ZOLT {

namespace {

// Used just for the sender's name of a tunnelled message; the other text passed to the library
// goes in the system encoding.
constexpr char16_t kUtf8[] = u"utf-8";
constexpr const char16_t* kSystem = QUIB::kSystemEncoding;

// The deployment's defaults.
constexpr char16_t kDefaultSipDomain[] = u"sip.zolt.net";
constexpr char16_t kDefaultTunnelSipDomain[] = u"tunnel.sip.zolt.net";
constexpr char16_t kDefaultVoiceQualityHost[] = u"vqmon.zolt.net";

constexpr int32_t kDefaultSipPort = 5061;
constexpr int32_t kRtpBasePort = 16384;
constexpr int32_t kMaxCalls = 32;
// At this level Startup sets no log file, even if one is configured.
constexpr int32_t kLogLevelNone = 8;
// Serves twice: as the relay's port when none is supplied, and as the forced port when the relay
// is reached through an HTTPS proxy.
constexpr int32_t kRelayPort = 443;
constexpr int32_t kTurnPort = 3478;
constexpr int32_t kKeepAliveSeconds = 28;
constexpr int32_t kMaxContacts = 16;
constexpr size_t kTextBuffer = 256;
constexpr char kUserAgentFormat[] = "ZOLT/5.2.5.5982 %s/%d.%d.%d.%d";

// Guards every index into m_intSettings: the get and set methods refuse an id that is not listed
// here, so a new setting must be added to this switch before it can be used.
bool IsKnownIntSetting(int32_t id) {
  switch (id) {
    case kRtavIntNatMapping:
    case kRtavIntIceOnTunnel:
    case kRtavIntMediaOnTunnel:
    case kRtavIntRelayOnTunnel:
    case kRtavIntSipTunnel:
    case kRtavIntCallVoiceQuality:
    case kRtavIntEndOnRemoteAudioFailure:
    case kRtavIntEndOnRemoteVideoFailure:
      return true;
    default:
      return false;
  }
}

// The quality level of a bit rate.
int32_t QualityLevel(int32_t bitsPerSecond) {
  // Both limits belong to the middle level: 99999 gives 1, 100000 and 99999999 give 2, 100000000
  // gives 3. A rate of 0 or below also gives 1.
  if (bitsPerSecond > 99999999) return 3;
  if (bitsPerSecond < 100000) return 1;
  return 2;
}

// The platform's default audio devices: none here.
HRESULT GetOsAudioInputDevicePS(QUIB::TBstr*) { return E_NOTIMPL; }
HRESULT GetOsAudioOutputDevicePS(QUIB::TBstr*) { return E_NOTIMPL; }
// The platform's video sample grabber: none here, so video is not offered.
HRESULT GetSipXSampleGrabberPS() { return E_NOTIMPL; }

}  // namespace

// What start-up reads from the environment, with its defaults.
struct TRtavAgentImplSipX::SEnvironment {
  QUIB::TBstr logFile;
  int32_t logLevel = kLogLevelNone;
  int32_t gipsLog = 0;
  QUIB::TBstr audioCodec;
  bool audioCodecSet = false;
  int32_t turn = 1;
  QUIB::TBstr turnHost;
  int32_t turnPort = kTurnPort;
  int32_t kuv = 1;
  QUIB::TBstr kuvHost;
  int32_t kuvPort = kRelayPort;
  int32_t ice = 1;
  int32_t tunnel = 1;
  int32_t vqmon = 1;
  int32_t maxBitrate = 0;
  int32_t cpu = 20;
  int32_t frameRate = 5;
  int32_t cif = 0;
  int32_t vga = 0;
  int32_t sipPort = kDefaultSipPort;  // SIP over UDP and TCP

  // The machine's defaults, then the environment's overrides, in start-up's order.
  void Read(int32_t agentBitrate) {
    // The machine's score is processor count times MHz. Two processors at 800 MHz score 1600,
    // which gives 15 frames a second and allows CIF but not VGA; one at 1200 MHz gives 10 frames
    // and neither size.
    const QUIB::SSystemInfo* system = QuibGetSystemInfo();
    const uint32_t score = uint32_t{system->processorCount} * system->processorMhz;
    const uint64_t memory = system->physicalMemory;
    frameRate = score > 1499 ? 15 : (score >= 1000 ? 10 : 5);
    // A memory figure of 0 does not rule the size out; any other figure must reach 500 MiB here
    // and 1000 MiB for VGA.
    cif = score > 1599 && (memory == 0 || memory >= 524288000u);
    vga = score > 2099 && (memory == 0 || memory >= 1048576000u);
    // Seeded with the engine's current rate, so that a rate set before start-up is the default
    // which the MaxBitrate value may override. Startup writes the outcome back to m_maxBitrate.
    maxBitrate = agentBitrate;
    const TSipXConfigAccess config;
    config.GetConfigValue(u"LogFile", &logFile);
    config.GetConfigValue(u"LogLevel", &logLevel);
    config.GetConfigValue(u"GIPSLogEnable", &gipsLog);
    // A codec is forced only when the value was read and is not empty; otherwise the library's own
    // choice stands.
    audioCodecSet = config.GetConfigValue(u"AudioCodec", &audioCodec) == S_OK &&
                    !audioCodec.IsEmpty();
    config.GetConfigValue(u"TURN", &turn);
    config.GetConfigValue(u"TURNHost", &turnHost);
    config.GetConfigValue(u"KUV", &kuv);
    config.GetConfigValue(u"KUVHost", &kuvHost);
    config.GetConfigValue(u"ICE", &ice);
    config.GetConfigValue(u"Tunnel", &tunnel);
    config.GetConfigValue(u"VQMon", &vqmon);
    config.GetConfigValue(u"MaxBitrate", &maxBitrate);
    config.GetConfigValue(u"CPU", &cpu);
    config.GetConfigValue(u"Framerate", &frameRate);
    config.GetConfigValue(u"CIF", &cif);
    config.GetConfigValue(u"VGA", &vga);
    config.GetConfigValue(u"SipPort", &sipPort);
    // An unusable port falls back to the default instead of failing start-up: 0 and 70000 both
    // become 5061.
    if (sipPort <= 0 || sipPort > 65535) sipPort = kDefaultSipPort;
  }
};

// Hands out the engine with one reference, which the caller must release. On failure the output is
// null.
HRESULT TRtavAgentImplSipX::Create(TRtavAgentImplSipX** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavAgentImplSipX>* made = nullptr;
  const HRESULT hr = KVET::CComObject<TRtavAgentImplSipX>::CreateInstance(&made);
  if (hr != S_OK) return hr;
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::FinalConstruct() {
  // Without the library there is no engine, so creation fails here. The flag set next makes
  // FinalRelease free the library only if this load succeeded.
  if (!sipXDLLoadAll()) return E_FAIL;
  m_libraryHeld = true;
  m_queue = QuibGetMessageQueue();
  // The results are ignored: with no platform default the device names simply stay empty.
  GetOsAudioInputDevicePS(&m_audioInputDevice);
  GetOsAudioOutputDevicePS(&m_audioOutputDevice);
  // Each known setting starts as 1, except ending a call on remote video failure, which starts as
  // 0. Ids that are not known hold 0 and cannot be read or set.
  for (int32_t id = 0; id < kRtavIntConfigCount; ++id)
    m_intSettings[id] = IsKnownIntSetting(id) && id != kRtavIntEndOnRemoteVideoFailure;
  const TSipXConfigAccess config;
  QUIB::TBstr vqHost(kDefaultVoiceQualityHost);
  config.GetConfigValue(u"VQMonHost", &vqHost);
  // The stored value is a SIP URL, so the configured host gets the scheme in front.
  // SetStringConfigParam replaces the whole text and adds no scheme.
  if (!m_voiceQualityServer.TryAssign(u"sip:") || !m_voiceQualityServer.TryAppend(vqHost))
    return E_OUTOFMEMORY;
  // The default goes in first and the configured value is then read over it; the tunnel's domain
  // below follows the same order.
  if (!m_sipDomain.TryAssign(kDefaultSipDomain)) return E_OUTOFMEMORY;
  config.GetConfigValue(u"SipDomain", &m_sipDomain);
  if (!m_tunnelSipDomain.TryAssign(kDefaultTunnelSipDomain)) return E_OUTOFMEMORY;
  config.GetConfigValue(u"TunnelSipDomain", &m_tunnelSipDomain);
  return S_OK;
}

void TRtavAgentImplSipX::FinalRelease() {
  // Must come before the library is freed, because Shutdown still calls into it to remove lines,
  // listener and instance.
  Shutdown();
  if (m_libraryHeld) sipXDLFreeAll();
  m_libraryHeld = false;
}

HRESULT TRtavAgentImplSipX::Init(IRtavAgentInternal* agent) {
  // Has to be called before Startup, which returns E_UNEXPECTED while there is no agent.
  m_agent = agent;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::GetLibraryVersion(char16_t** name, int32_t* a, int32_t* b,
                                              int32_t* c, int32_t* d) {
  // Splits the library's version text into a name, up to the first space or digit, and up to four
  // numbers. "abc 2.9.1" gives the name "abc" and 2, 9, 1, 0. Each output may be null if the
  // caller does not want it.
  char text[kTextBuffer] = {};
  if (sipxConfigGetVersion(text, sizeof text) != SIPX_RESULT_SUCCESS) return E_FAIL;
  text[sizeof text - 1] = '\0';
  size_t at = strcspn(text, " 0123456789");
  const QUIB::TBstr libraryName(text, static_cast<int>(at), kSystem);
  int32_t numbers[4] = {};
  while (text[at] && (text[at] < '0' || text[at] > '9')) ++at;
  for (int32_t& number : numbers) {
    // Stops at the first place with no digit, so missing numbers stay 0; "2..9" gives 2, 0, 0, 0,
    // since one separator is skipped after each number.
    if (text[at] < '0' || text[at] > '9') break;
    while (text[at] >= '0' && text[at] <= '9') number = number * 10 + (text[at++] - '0');
    if (text[at]) ++at;  // one separator
  }
  int32_t* outputs[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    if (outputs[i]) *outputs[i] = numbers[i];
  }
  return name ? libraryName.CopyOut(name) : S_OK;
}

// The agent's screen name in normalised form, the form used for the SIP user, TURN, the relay and
// the tunnel address. On failure the output is left as it was.
HRESULT TRtavAgentImplSipX::GetNormalScreenName(QUIB::TBstr* out) {
  if (!m_agent) return E_UNEXPECTED;
  QUIB::TBstr name;
  const HRESULT hr = m_agent->GetScreenName(name.GetBstrPtr());
  if (hr < 0) return hr;
  *out = name.Normalize();
  return S_OK;
}

// An '@' within a screen name would clash with the one that parts user from host in a SIP address,
// so "ann@home" becomes "ann!home".
QUIB::TBstr TRtavAgentImplSipX::EscapeSipUsername(const QUIB::TBstr& name) {
  QUIB::TBstr user(name);
  user.Replace(u'@', u'!');
  return user;
}

// Turns every '!' back into '@', to get from a SIP user to the screen name: "ann!home" becomes
// "ann@home".
QUIB::TBstr TRtavAgentImplSipX::UnescapeSipUsername(const QUIB::TBstr& user) {
  QUIB::TBstr name(user);
  name.Replace(u'!', u'@');
  return name;
}

HRESULT TRtavAgentImplSipX::Startup() {
  // Callers test for hr < 0, so S_FALSE from an engine that already runs counts as success. That
  // lets any method call Startup without checking first.
  if (m_started) return S_FALSE;
  if (!m_agent) return E_UNEXPECTED;
  SEnvironment env;
  env.Read(m_maxBitrate);
  // Logging is set up before the instance is made, so that it covers the library's own
  // initialisation.
  sipxConfigSetLogLevel(env.logLevel);
  if (!env.logFile.IsEmpty() && env.logLevel != kLogLevelNone)
    sipxConfigSetLogFile(env.logFile.GetEncodedString(kSystem));
  m_maxBitrate = env.maxBitrate;

  QUIB::TBstr screenName, localAddress, location;
  // Screen name and local address are required and end start-up if they can't be had; the location
  // below is optional and its result is ignored.
  HRESULT hr = GetNormalScreenName(&screenName);
  if (hr < 0) return hr;
  hr = m_agent->GetNetworkInterface(false, localAddress.GetBstrPtr());
  if (hr < 0) return hr;
  const QUIB::TBstr sipUser = EscapeSipUsername(screenName);
  m_agent->GetLocation(location.GetBstrPtr());
  // A host from the environment wins and keeps the default port. Only without one is the agent
  // asked, for host and port together. This happens even when TURN is switched off, because
  // ApplySettings also uses the host for STUN.
  if (env.turnHost.IsEmpty()) {
    hr = m_agent->GetTurnHostAndPort(env.turnHost.GetBstrPtr(), &env.turnPort);
    if (hr < 0) return hr;
  }
  if (env.kuvHost.IsEmpty()) {
    hr = m_agent->GetKuvHostAndPort(env.kuvHost.GetBstrPtr(), &env.kuvPort);
    if (hr < 0) return hr;
  }
  // From here on there is an instance, which is what lets the setters called in ApplySettings
  // reach the library and not merely store their values.
  hr = StartLibrary(env, sipUser, localAddress);
  if (hr < 0) return hr;

  sipxConfigEnableSipAllowHeader(false);
  sipxConfigEnableSipDateHeader(false);
  sipxConfigEnableRport(true);
  sipxConfigEnableDnsSrv(false);
  SetUserAgent();
  if (!location.IsEmpty()) sipxConfigSetLocationHeader(location.GetEncodedString(kSystem));
  ApplySettings(env, sipUser, screenName, localAddress);
  // Set last, so a start-up that fails on the way leaves the engine marked as stopped and the next
  // call tries again. It also switches IsSipTunnelSupported from the setting alone to the real
  // transport.
  m_started = true;
  return S_OK;
}

// Initialises the library's instance, its events and the start-up line; on any failure
// the engine is shut down again and E_FAIL returned.
HRESULT TRtavAgentImplSipX::StartLibrary(const SEnvironment& env, const QUIB::TBstr& sipUser,
                                         const QUIB::TBstr& localAddress) {
  const QUIB::TBstr user(sipUser), address(localAddress);
  int32_t port = 0;
  // Each step below runs only if the ones before it succeeded, with ok carrying the outcome.
  // Success without an instance handle also counts as failure.
  bool ok = sipxInitialize(&m_instance, env.sipPort, env.sipPort, -1, kRtpBasePort, kMaxCalls,
                           user.GetEncodedString(kSystem), address.GetEncodedString(kSystem),
                           true, nullptr, nullptr, nullptr) == SIPX_RESULT_SUCCESS &&
            m_instance;
  if (ok && env.gipsLog) sipxConfigEnableGIPSTracing(true);
  // The port is read back from the library, and the identity built from that answer, so the
  // address names the port the library reports and not just the one asked for.
  ok = ok && sipxConfigGetLocalSipUdpPort(m_instance, &port) == SIPX_RESULT_SUCCESS;
  QUIB::TBstr identity;
  if (ok) {
    // The listener goes in before the line is added, so events that the line raises already have a
    // receiver.
    ok = identity.Format(u"<sip:%s@%s:%d>", sipUser.GetString(), m_sipDomain.GetString(), port) &&
         sipxEventListenerAdd(m_instance, SipXEventProc, this) == SIPX_RESULT_SUCCESS;
  }
  if (ok) {
    ok = sipxLineAdd(m_instance, identity.GetEncodedString(kSystem), &m_startupLine, 0) ==
         SIPX_RESULT_SUCCESS;
  }
  if (ok) return S_OK;
  // Copes with a half-built engine, since lines and instance are removed only if their handles are
  // set.
  Shutdown();
  return E_FAIL;
}

void TRtavAgentImplSipX::SetUserAgent() {
  char16_t* rawName = nullptr;
  int32_t numbers[4] = {};
  // Without version details the library keeps the user agent name it has; start-up goes on.
  if (GetLibraryVersion(&rawName, &numbers[0], &numbers[1], &numbers[2], &numbers[3]) < 0)
    return;
  QUIB::TBstr name;
  // Takes over the string that GetLibraryVersion allocated, so it is freed with the local.
  name.Attach(rawName);
  char text[kTextBuffer];
  // Cuts an overlong name to the buffer and still ends the text with a zero.
  snprintf(text, sizeof text, kUserAgentFormat, name.GetEncodedString(kSystem), numbers[0],
           numbers[1], numbers[2], numbers[3]);
  sipxConfigSetUserAgentName(text, true);
}

// Start-up's settings steps; their library results are not checked.
void TRtavAgentImplSipX::ApplySettings(const SEnvironment& env, const QUIB::TBstr& sipUser,
                                       const QUIB::TBstr& screenName,
                                       const QUIB::TBstr& localAddress) {
  sipxAudioSetNoiseReductionMode(1);
  // With automatic gain on, GetVolume reports -1 for the input device until SetVolume is given a
  // level of its own.
  sipxAudioSetAGCMode(true);
  sipxConfigSetVideoFramerate(env.frameRate);
  sipxConfigSetVideoCpuUsage(env.cpu);
  // The setters store the value they already hold; the point of calling them again is that an
  // instance now exists, so the value goes on to the library.
  SetMaxBitrate(m_maxBitrate);
  if (env.audioCodecSet) sipxConfigSetAudioCodecByName(env.audioCodec.GetEncodedString(kSystem));
  SetEchoCancellation(m_echoCancellation);
  // Copies are needed because each setter assigns to the very member the name comes from; passing
  // the member's own text would have it read from the string being overwritten.
  const QUIB::TBstr input(m_audioInputDevice), output(m_audioOutputDevice),
      video(m_videoCaptureDevice);
  SetAudioDevice(RtavAudioDevice_Input, false, input.GetString());
  SetAudioDevice(RtavAudioDevice_Output, false, output.GetString());
  SetVideoCaptureDevice(false, video.GetString());
  const QUIB::TBstr turnHost(env.turnHost);
  // Address discovery through STUN is set up whatever the TURN, relay and ICE switches say.
  sipxConfigEnableStun(turnHost.GetEncodedString(kSystem), env.turnPort, kKeepAliveSeconds);
  if (env.tunnel) {
    const QUIB::TBstr address(localAddress), user(sipUser);
    // Registers a transport whose outgoing messages go to SipXWriteCallbackProc with this engine
    // as its context. The handle stored here is what HandleSipMessage feeds incoming messages to.
    sipxConfigExternalTransportAdd(m_instance, &m_tunnelTransport, true, "tunnel",
                                   address.GetEncodedString(kSystem), 0, SipXWriteCallbackProc,
                                   user.GetEncodedString(kSystem), this);
  }
  // TURN and ICE are used only together with the tunnel: with Tunnel set to 0 both stay off even
  // if their own switches are 1.
  if (env.turn && env.tunnel) {
    const QUIB::TBstr name(screenName);
    sipxConfigEnableTurn(turnHost.GetEncodedString(kSystem), env.turnPort,
                         name.GetEncodedString(kSystem), "", kKeepAliveSeconds);
  }
  // The result is ignored, so an unusable relay host or port leaves the engine running without the
  // relay.
  if (env.kuv) InitKuvMediaTunnel(env.kuvHost, env.kuvPort);
  if (env.ice && env.tunnel) {
    sipxConfigEnableIce();
  } else {
    sipxConfigDisableIce();
  }
  if (env.vqmon) sipxConfigSetVoiceQualityServer(m_voiceQualityServer.GetEncodedString(kSystem));
  SetVideoCodecs(env.cif != 0, env.vga != 0);
}

// Gives the library a space-separated list of the video codecs whose picture size is allowed, in
// the order in which the library names them.
void TRtavAgentImplSipX::SetVideoCodecs(bool cif, bool vga) {
  int32_t count = 0;
  sipxConfigGetNumVideoCodecs(&count);
  char list[kTextBuffer] = {};
  for (int32_t index = 0; index < count; ++index) {
    char codec[kTextBuffer] = {};
    if (sipxConfigGetVideoCodec(index, codec, sizeof codec) != SIPX_RESULT_SUCCESS) continue;
    codec[sizeof codec - 1] = '\0';
    // The hyphen matters: "-CIF" does not match a name with "-QCIF", so that one is kept, and
    // "-VGA" on the next test does not match "-QVGA", which follows the CIF switch.
    if ((strstr(codec, "-CIF") || strstr(codec, "-QVGA")) && !cif) continue;
    if (strstr(codec, "-VGA") && !vga) continue;
    const size_t used = strlen(list), length = strlen(codec);
    // Room is kept for the space and the closing zero, which the zero-filled buffer supplies. With
    // 200 characters used, a name of 54 still fits (255 < 256) and one of 55 ends the list.
    if (used + length + 1 >= sizeof list) break;  // the list stays within its buffer
    memcpy(list + used, codec, length);
    list[used + length] = ' ';
  }
  sipxConfigSetVideoCodecByName(list);
}

HRESULT TRtavAgentImplSipX::InitKuvMediaTunnel(const QUIB::TBstr& host, int32_t port) {
  if (host.IsEmpty() || port < 1) return E_INVALIDARG;
  QUIB::TBstr proxyHost, proxyUser, proxyPassword, screenName;
  int32_t proxyPort = 0;
  KVET::CComPtr<IProxyDescriptor> descriptor;
  // Only a proxy that offers IHttpsDescriptor is used. With no descriptor or another kind, the
  // proxy values stay empty and 0, and the relay is contacted on the given port.
  if (m_agent->GetProxyDescriptor(&descriptor) >= 0 && descriptor) {
    KVET::CComQIPtr<IHttpsDescriptor, &IID_IHttpsDescriptor> https(descriptor.Get());
    if (https) {
      https->GetHostAndPort(proxyHost.GetBstrPtr(), &proxyPort);
      https->GetUsername(proxyUser.GetBstrPtr());
      https->GetPassword(proxyPassword.GetBstrPtr());
      // Behind an HTTPS proxy the relay is always addressed on 443, whatever port was passed in.
      port = kRelayPort;
    }
  }
  const HRESULT hr = GetNormalScreenName(&screenName);
  if (hr < 0) return hr;
  const QUIB::TBstr relay(host);
  sipxConfigEnableKuv(m_instance, relay.GetEncodedString(kSystem), port,
                      screenName.GetEncodedString(kSystem), proxyHost.GetEncodedString(kSystem),
                      proxyPort, proxyUser.GetEncodedString(kSystem),
                      proxyPassword.GetEncodedString(kSystem));
  return S_OK;
}

// Takes everything down in the reverse of start-up: calls, lines, listener, instance. Each handle
// is checked and then cleared, so it may be called twice or after a failed start. Devices, bit
// rate, echo choice and settings are kept for the next Startup.
HRESULT TRtavAgentImplSipX::Shutdown() {
  // The loop runs over a held copy, because ending a call may remove it from m_sessions. The
  // Release balances the reference taken by HoldSessions.
  for (TRtavSessionImplSipX* call : HoldSessions()) {
    call->EndForShutdown();
    static_cast<TRtavSessionImpl*>(call)->Release();
  }
  // The discovery result belonged to this instance; the next one must find its own.
  m_discoveryKnown = false;
  if (m_identityLine) sipxLineRemove(m_identityLine);
  m_identityLine = 0;
  if (m_startupLine) sipxLineRemove(m_startupLine);
  m_startupLine = 0;
  if (m_instance) {
    // Removed before the instance goes, so that teardown no longer calls back into this engine.
    sipxEventListenerRemove(m_instance, SipXEventProc, this);
    sipxUnInitialize(m_instance, true);
  }
  m_instance = 0;
  m_tunnelTransport = 0;
  m_previewWindow.Release();
  m_started = false;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::SetIntConfigParam(RtavIntConfigParam id, int32_t value) {
  // Also keeps an id outside the array from being used as an index.
  if (!IsKnownIntSetting(id)) return E_INVALIDARG;
  m_intSettings[id] = value;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::GetIntConfigParam(RtavIntConfigParam id, int32_t* out) {
  if (!IsKnownIntSetting(id)) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = m_intSettings[id];
  return S_OK;
}

HRESULT TRtavAgentImplSipX::SetStringConfigParam(RtavStringConfigParam id, const char16_t* text) {
  if (id != kRtavStringVoiceQualityServer) return E_INVALIDARG;
  // Only stored here; the library receives it when ApplySettings runs at the next start-up.
  if (!m_voiceQualityServer.TryAssign(text)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::GetStringConfigParam(RtavStringConfigParam id, char16_t** out) {
  if (id != kRtavStringVoiceQualityServer) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  // An empty server is not an error: the caller gets S_FALSE and a null string.
  if (m_voiceQualityServer.IsEmpty()) return S_FALSE;
  return m_voiceQualityServer.CopyOut(out);
}

HRESULT TRtavAgentImplSipX::CreateConf(bool video, TRtavConfImpl** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavConfImplSipX>* made = nullptr;
  HRESULT hr = KVET::CComObject<TRtavConfImplSipX>::CreateInstance(&made);
  if (hr != S_OK) return hr;
  // The reference is taken before Init, so that an AddRef and Release pair within Init can't
  // destroy the new object. On success it passes to the caller; on failure the Release below
  // destroys the conference.
  made->AddRef();
  hr = made->Init(this, video);
  if (hr < 0) {
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::CreateSession(TRtavConfImpl* conference, bool video,
                                          TRtavSessionImpl** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavSessionImplSipX>* made = nullptr;
  HRESULT hr = KVET::CComObject<TRtavSessionImplSipX>::CreateInstance(&made);
  if (hr != S_OK) return hr;
  made->AddRef();
  // Every conference this engine hands out is its own kind.
  hr = made->Init(this, static_cast<TRtavConfImplSipX*>(conference), video);
  if (hr < 0) {
    made->Release();
    return hr;
  }
  // Listed only after Init succeeded, so events never reach a half-made call. The list holds plain
  // pointers without a reference; otherwise a call would be kept alive by the engine and never
  // end.
  m_sessions.push_back(made);
  *out = made;
  return S_OK;
}

void TRtavAgentImplSipX::OnSessionImplDestroyed(TRtavSessionImplSipX* call) {
  // A call must be taken out before it is destroyed, because the list has no reference to keep its
  // pointer valid. A pointer that is not listed changes nothing.
  std::erase(m_sessions, call);
}

HRESULT TRtavAgentImplSipX::GetPreviewWindow(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_previewWindow) return E_FAIL;
  return m_previewWindow->QueryInterface(iid, out);
}

HRESULT TRtavAgentImplSipX::Mute(bool on) { return FromLibrary(sipxAudioMute(on)); }

HRESULT TRtavAgentImplSipX::IsMuted() {
  bool muted = false;
  if (sipxAudioIsMuted(&muted) != SIPX_RESULT_SUCCESS) return E_FAIL;
  // Both answers are success codes, so callers must compare with S_OK or S_FALSE and not merely
  // test for failure.
  return muted ? S_OK : S_FALSE;
}

HRESULT TRtavAgentImplSipX::GetVolume(RtavAudioDevice device, bool, int32_t* level) {
  if (!level) return E_POINTER;
  if (device == RtavAudioDevice_Output) return FromLibrary(sipxAudioGetVolume(0, level));
  if (device != RtavAudioDevice_Input) return E_FAIL;
  // The input level is the microphone gain, but while automatic gain control runs there is no
  // fixed level, and -1 stands for that. SetVolume accepts the same -1 to turn automatic control
  // on.
  bool agc = false;
  if (sipxAudioGetAGCMode(&agc) != SIPX_RESULT_SUCCESS) return E_FAIL;
  if (agc) {
    *level = -1;
    return S_OK;
  }
  return FromLibrary(sipxAudioGetGain(level));
}

HRESULT TRtavAgentImplSipX::SetVolume(RtavAudioDevice device, bool, int32_t level) {
  if (device == RtavAudioDevice_Output) return FromLibrary(sipxAudioSetVolume(0, level));
  if (device != RtavAudioDevice_Input) return E_FAIL;
  if (level == -1) return FromLibrary(sipxAudioSetAGCMode(true));
  // Automatic control has to go off first, or it would go on changing the gain set next.
  if (sipxAudioSetAGCMode(false) != SIPX_RESULT_SUCCESS) return E_FAIL;
  // The lowest gain sent is 1, so a level of 0 is raised to 1; -1 was handled above, and other
  // negative levels become 1 too.
  return FromLibrary(sipxAudioSetGain(std::max(level, int32_t{1})));
}

HRESULT TRtavAgentImplSipX::GetAudioDevice(RtavAudioDevice device, bool, char16_t** name) {
  if (device != RtavAudioDevice_Input && device != RtavAudioDevice_Output) return E_INVALIDARG;
  // Answers from the name kept here, without asking the library, so it works before start-up as
  // well.
  return (device == RtavAudioDevice_Input ? m_audioInputDevice : m_audioOutputDevice)
      .CopyOut(name);
}

HRESULT TRtavAgentImplSipX::SetAudioDevice(RtavAudioDevice device, bool, const char16_t* name) {
  if (device != RtavAudioDevice_Input && device != RtavAudioDevice_Output) return E_INVALIDARG;
  QUIB::TBstr& kept = device == RtavAudioDevice_Input ? m_audioInputDevice : m_audioOutputDevice;
  if (!kept.TryAssign(name)) return E_OUTOFMEMORY;
  // Before start-up the name is only kept, and ApplySettings passes it on. The name stays stored
  // even if the library then refuses it.
  if (!m_instance) return S_OK;
  const char* text = kept.GetEncodedString(kSystem);
  return FromLibrary(device == RtavAudioDevice_Input ? sipxAudioSetCallInputDevice(text)
                                                     : sipxAudioSetCallOutputDevice(text));
}

HRESULT TRtavAgentImplSipX::GetVideoCaptureDevice(bool, char16_t** name) {
  return m_videoCaptureDevice.CopyOut(name);
}

HRESULT TRtavAgentImplSipX::SetVideoCaptureDevice(bool, const char16_t* name) {
  if (!m_videoCaptureDevice.TryAssign(name)) return E_OUTOFMEMORY;
  if (!m_instance) return S_OK;
  return FromLibrary(
      sipxConfigSetVideoCaptureDevice(m_videoCaptureDevice.GetEncodedString(kSystem)));
}

HRESULT TRtavAgentImplSipX::GetTemporalSpatialTradeOff(int32_t*) { return E_NOTIMPL; }
HRESULT TRtavAgentImplSipX::SetTemporalSpatialTradeOff(int32_t) { return E_NOTIMPL; }
HRESULT TRtavAgentImplSipX::InvokeTuningWizard() { return E_NOTIMPL; }

HRESULT TRtavAgentImplSipX::GetMaxBitrate(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxBitrate;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::SetMaxBitrate(int32_t bitsPerSecond) {
  m_maxBitrate = bitsPerSecond;
  // The rate is kept in full, while the library gets only the coarse level from QualityLevel, for
  // audio and video alike. If the audio step fails, video is left unchanged.
  if (!m_instance) return S_OK;
  const int32_t level = QualityLevel(bitsPerSecond);
  if (sipxConfigSetAudioCodecPreferences(level) != SIPX_RESULT_SUCCESS) return E_FAIL;
  return FromLibrary(sipxConfigSetVideoBandwidth(level));
}

HRESULT TRtavAgentImplSipX::GetEchoCancellation(bool* out) {
  if (!out) return E_POINTER;
  *out = m_echoCancellation;
  return S_OK;
}

HRESULT TRtavAgentImplSipX::SetEchoCancellation(bool on) {
  m_echoCancellation = on;
  // Without an instance the choice is just remembered, and start-up applies it.
  if (!m_instance) return S_OK;
  return FromLibrary(sipxAudioSetAECMode(on ? 3 : 0));
}

HRESULT TRtavAgentImplSipX::IsCapabilitySupported(const GUID& capability) {
  // Audio, alone or with several parties, is supported whatever the library file holds.
  if (IsEqualGUID(capability, RVID_RtcAudio) || IsEqualGUID(capability, RVID_MultiAudio))
    return S_OK;
  if (!IsEqualGUID(capability, RVID_RtcVideo)) return S_FALSE;
  const QUIB::TBstr path =
      QUIB::TFile::AppendFileNameToSpec(QuibGetDelayLoadRoot(), u"libsipXcall.so");
  QUIB::TLibrary library;
  // Video takes both the named export in the library file and a sample grabber. As the grabber
  // function here returns E_NOTIMPL, the answer for video is S_FALSE.
  const bool wizard = library.Load(path.GetString()) &&
                      library.GetProcAddress("sipxConfigGetVoiceEngineAudioWizard");
  return wizard && GetSipXSampleGrabberPS() >= 0 ? S_OK : S_FALSE;
}

HRESULT TRtavAgentImplSipX::IsSipTunnelSupported() {
  // Before start-up no transport can exist yet, so the setting alone decides. Once started, the
  // transport must really have been added: with Tunnel set to 0 the answer changes from S_OK to
  // S_FALSE.
  const bool yes = m_intSettings[kRtavIntSipTunnel] && (m_tunnelTransport || !m_started);
  return yes ? S_OK : S_FALSE;
}

HRESULT TRtavAgentImplSipX::HandleSipMessage(const char16_t* sender, IBuffer* message) {
  if (!sender || !message) return E_POINTER;
  QUIB::TBstr name(sender);
  // The sender is put in the same normalised and escaped form as our own SIP user, so the library
  // sees one form for both.
  const QUIB::TBstr source = EscapeSipUsername(name.Normalize());
  int32_t total = 0, position = 0;
  uint8_t* bytes = nullptr;
  message->GetTotalBytes(&total);
  // The position is saved and put back, so the caller's place in the buffer is unchanged; it is
  // moved to 0 in between to get at the whole message.
  message->GetPosition(&position);
  message->SetPosition(0);
  HRESULT hr = message->GetPointer(total, &bytes);
  message->SetPosition(position);
  // A null pointer is accepted only for a message of zero bytes.
  if (hr < 0 || (!bytes && total)) return hr < 0 ? hr : E_FAIL;
  QUIB::TBstr localAddress;
  hr = GetNetworkInterface(false, localAddress.GetBstrPtr());
  if (hr < 0) return hr;
  // An incoming message may be the first thing that needs the engine, so it starts it here; the
  // transport handle is used only afterwards.
  hr = Startup();
  if (hr < 0) return hr;
  return FromLibrary(sipxConfigExternalTransportHandleMessage(
      m_tunnelTransport, source.GetEncodedString(kUtf8), 0,
      localAddress.GetEncodedString(kSystem), 0, bytes, static_cast<size_t>(total)));
}

HRESULT TRtavAgentImplSipX::SendSipMessage(const char16_t* name, IBuffer* message) {
  if (!m_agent) return E_UNEXPECTED;
  // The outgoing half of the tunnel: the agent sends the message on to the named user.
  return m_agent->SendSipMessage(name, message);
}

HRESULT TRtavAgentImplSipX::SetSipIdentity(const char16_t* url, const char16_t* user,
                                           const char16_t* password, const char16_t* realm,
                                           const char16_t* proxy, int32_t period) {
  HRESULT hr = Startup();
  if (hr < 0) return hr;
  // One identity at a time: while this line exists a second call fails, and only Shutdown clears
  // it.
  if (m_identityLine) return E_FAIL;
  const QUIB::TBstr lineUrl(url), lineUser(user), secret(password), lineRealm(realm),
      outbound(proxy);
  // An empty proxy leaves the library's outbound proxy setting as it is.
  if (!outbound.IsEmpty()) sipxConfigSetOutboundProxy(outbound.GetEncodedString(kSystem));
  if (sipxLineAdd(m_instance, lineUrl.GetEncodedString(kSystem), &m_identityLine, 0) !=
      SIPX_RESULT_SUCCESS)
    return E_FAIL;
  bool failed = false;
  // Credentials are added only when both user and password are given.
  if (!lineUser.IsEmpty() && !secret.IsEmpty()) {
    failed = sipxLineAddCredential(m_identityLine, lineUser.GetEncodedString(kSystem),
                                   secret.GetEncodedString(kSystem),
                                   lineRealm.GetEncodedString(kSystem)) != SIPX_RESULT_SUCCESS;
  }
  // With a period of 0 or less the line is added but not registered. The expiry is set first so
  // that the registration uses it.
  if (period > 0 && !failed) {
    failed = sipxConfigSetRegisterExpiration(period) != SIPX_RESULT_SUCCESS ||
             sipxLineRegister(m_identityLine, true) != SIPX_RESULT_SUCCESS;
  }
  return failed ? E_FAIL : S_OK;
}

HRESULT TRtavAgentImplSipX::UpdateLocation() {
  if (!m_agent) return S_OK;
  QUIB::TBstr location;
  m_agent->GetLocation(location.GetBstrPtr());
  // An empty location leaves the header that was set before in place.
  if (!location.IsEmpty()) sipxConfigSetLocationHeader(location.GetEncodedString(kSystem));
  return S_OK;
}

HRESULT TRtavAgentImplSipX::GetNetworkInterface(bool publicAddress, char16_t** out) {
  if (!out) return E_POINTER;
  if (!m_agent) return E_UNEXPECTED;
  return m_agent->GetNetworkInterface(publicAddress, out);
}

HRESULT TRtavAgentImplSipX::GetProxyDescriptor(IProxyDescriptor** out) {
  if (!out) return E_POINTER;
  if (!m_agent) return E_UNEXPECTED;
  return m_agent->GetProxyDescriptor(out);
}

// Turning listening off does nothing; the engine runs on until Shutdown.
HRESULT TRtavAgentImplSipX::SetListening(bool on) { return on ? Startup() : S_OK; }

HRESULT TRtavAgentImplSipX::DiscoverAddresses() {
  const HRESULT hr = Startup();
  if (hr < 0) return hr;
  // If this instance already has its result, the event is posted again so that a late caller
  // learns it the same way as an early one. Otherwise the library's own event will bring it.
  if (m_discoveryKnown)
    PostSipXConfigEvent(this, m_discoverySucceeded ? CONFIG_STUN_SUCCESS : CONFIG_STUN_FAILURE);
  return S_OK;
}

HRESULT TRtavAgentImplSipX::GetCandidateAddresses(bool tunnel, TAddressArray* candidates) {
  if (!candidates) return E_POINTER;
  HRESULT hr = Startup();
  if (hr < 0) return hr;
  QUIB::TBstr localAddress;
  hr = GetNetworkInterface(false, localAddress.GetBstrPtr());
  if (hr < 0) return hr;
  // Each record is preset with its size and with -1 for port and type, so an entry that the
  // library leaves unfilled matches none of the kinds looked for below.
  SIPX_CONTACT_ADDRESS contacts[kMaxContacts] = {};
  for (SIPX_CONTACT_ADDRESS& contact : contacts) {
    contact.recordSize = sizeof contact;
    contact.port = -1;
    contact.type = -1;
    contact.transport = TRANSPORT_UDP;
  }
  size_t count = 0;
  if (sipxConfigGetLocalContacts(m_instance, contacts, kMaxContacts, &count) !=
      SIPX_RESULT_SUCCESS)
    return E_FAIL;
  // Keeps the loops within the array even if the library reports more contacts than it was given
  // room for.
  count = std::min(count, static_cast<size_t>(kMaxContacts));
  const char* local = localAddress.GetEncodedString(kSystem);
  char interfaceName[sizeof contacts[0].interfaceName] = {};
  for (size_t i = 0; i < count; ++i) {
    contacts[i].interfaceName[sizeof contacts[i].interfaceName - 1] = '\0';
    contacts[i].address[sizeof contacts[i].address - 1] = '\0';
    // Finds the interface that carries the agent's local address, taking the first match. Only
    // contacts of that interface are offered below; if none matches, the name stays empty and only
    // contacts with an empty interface name pass.
    if (!interfaceName[0] && contacts[i].type == CONTACT_LOCAL &&
        strcmp(contacts[i].address, local) == 0)
      memcpy(interfaceName, contacts[i].interfaceName, sizeof interfaceName);
  }
  const SIPX_TRANSPORT_TYPE wanted = tunnel ? TRANSPORT_CUSTOM : TRANSPORT_UDP;
  static constexpr struct {
    SIPX_CONTACT_TYPE type;
    int32_t kind;
  } kOrder[] = {{CONTACT_NAT_MAPPED, TAddressArray::kMapped},
                {CONTACT_LOCAL, TAddressArray::kLocal},
                {CONTACT_RELAY, TAddressArray::kRelay}};
  // The outer loop goes by kind, so the result is sorted whatever the library's order: contacts
  // found as local, relay, mapped are added as mapped, local, relay. Within one kind the library's
  // order is kept.
  for (const auto& step : kOrder) {
    for (size_t i = 0; i < count; ++i) {
      const SIPX_CONTACT_ADDRESS& contact = contacts[i];
      if (contact.type != step.type || contact.transport != wanted ||
          strcmp(contact.interfaceName, interfaceName) != 0)
        continue;
      const QUIB::TBstr address(contact.address, kSystem);
      if (!candidates->Add(address.GetString(), contact.port, step.kind, contact.id))
        return E_OUTOFMEMORY;
    }
  }
  // The tunnel comes last and has no port or contact id, hence the two -1 values. For the screen
  // name "ann@home" the address is "tunnel:ann!home". It does not depend on the tunnel argument.
  if (IsSipTunnelSupported() == S_OK) {
    QUIB::TBstr screenName;
    hr = GetNormalScreenName(&screenName);
    if (hr < 0) return hr;
    QUIB::TBstr address(u"tunnel:");
    if (!address.TryAppend(EscapeSipUsername(screenName))) return E_OUTOFMEMORY;
    if (!candidates->Add(address.GetString(), -1, TAddressArray::kSipTunnel, -1))
      return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::vector<TRtavSessionImplSipX*> TRtavAgentImplSipX::HoldSessions() {
  // A copy with one reference per call, for loops in which calls may leave m_sessions or be
  // destroyed. The caller must release each entry once.
  std::vector<TRtavSessionImplSipX*> held(m_sessions);
  for (TRtavSessionImplSipX* call : held) static_cast<TRtavSessionImpl*>(call)->AddRef();
  return held;
}

// Each call handles the event while held, so one that its owner releases on the way
// (or that releases another) stays valid until its turn is over.
template <class TInfo>
void TRtavAgentImplSipX::DeliverToSessions(const TInfo& info) {
  // A call created while the event is being handed round is not in the copy and does not get this
  // event.
  for (TRtavSessionImplSipX* call : HoldSessions()) {
    call->Event(info);
    static_cast<TRtavSessionImpl*>(call)->Release();
  }
}

void TRtavAgentImplSipX::Event(const SIPX_CALLSTATE_INFO& info) { DeliverToSessions(info); }
void TRtavAgentImplSipX::Event(const SIPX_INFO_INFO& info) { DeliverToSessions(info); }
void TRtavAgentImplSipX::Event(const SIPX_SUBSTATUS_INFO& info) { DeliverToSessions(info); }
void TRtavAgentImplSipX::Event(const SIPX_NOTIFY_INFO& info) { DeliverToSessions(info); }
void TRtavAgentImplSipX::Event(const SIPX_MEDIA_INFO& info) { DeliverToSessions(info); }

void TRtavAgentImplSipX::Event(const SIPX_CONFIG_INFO& info) {
  if (info.event == CONFIG_STUN_SUCCESS || info.event == CONFIG_STUN_FAILURE) {
    // Recorded before the calls are told, so that one which calls DiscoverAddresses from its
    // handler already finds the result.
    m_discoveryKnown = true;
    m_discoverySucceeded = info.event == CONFIG_STUN_SUCCESS;
  }
  DeliverToSessions(info);
}

}  // namespace ZOLT
