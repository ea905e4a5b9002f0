/* The audio/video agent's interfaces: IRtavAgent, what the client library uses, and
 * IRtavAgentInternal, what the media engine and the call, conference and mail sessions
 * need of their agent. Declared here, in slot order, before the agent class is built;
 * the agent (CLSID_RtavAgent) implements both. Usable from C.
 *
 * Results: 0 success, 1 "nothing to do" or, for a predicate, "no"; negative failure.
 * Threads: the session's thread only.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller; arguments
 * are borrowed for the call. */
#ifndef INTERFACES_MEDIA_RTAV_H
#define INTERFACES_MEDIA_RTAV_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_proxy.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/signon_ticket.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* IID_IRtavAgent is defined with the other agents' ids (peer_agents.h). */
ZOLT_DEFINE_GUID(IID_IRtavAgentInternal, 0xF56BE0D9, 0xA996, 0x4DBA, 0xA9, 0xEC, 0xAB, 0x55, 0x2D,
                 0x1C, 0x37, 0xC0)

/* An audio device. */
typedef int32_t RtavAudioDevice;
#define RtavAudioDevice_Output 0 /* speaker */
#define RtavAudioDevice_Input 1  /* microphone */

/* The id of an integer setting of the media engine: 1, 3, 7, 9, 10, 11, 13 or 14. */
typedef int32_t RtavIntConfigParam;
/* The id of a text setting of the media engine: 5, the voice-quality server's URI. */
typedef int32_t RtavStringConfigParam;

#ifdef __cplusplus
struct IRtavSession;
struct IRtavMpSession;
struct IRtavVmSession;
struct IRtavSessionInternal;
#else
typedef struct IRtavSession IRtavSession;
typedef struct IRtavMpSession IRtavMpSession;
typedef struct IRtavVmSession IRtavVmSession;
typedef struct IRtavSessionInternal IRtavSessionInternal;
#endif

/* IRtavAgent = IAgent plus, in slot order:
 *  1 GetLibraryVersion(name out, major out, minor out): the media library's name and
 *    version.
 *  2 IsCapabilitySupported(capability): a predicate (0 yes, 1 no).
 *  3 Preload(): loads and starts the media engine ahead of need.
 *  4 SetIntConfigParam(id, value), 5 SetStringConfigParam(id, text): engine settings.
 *  6 NormalizePhoneNumber(text, out): the number in the form calls use.
 *  7 ReceiveProposal(proposal, out call), 8 ReceiveMultipartyProposal(proposal, out
 *    conference): sessions for incoming proposals.
 *  9 PlaceCall(name, video, context, out call, time-out in seconds), 10 SecurePlaceCall(
 *    name, video, accepting side's certificate, connecting side's certificate, context,
 *    out call, time-out), 11 StartMultipartySession(name, video, out conference),
 *    12 StartVmailSession(name, video, out mail session).
 * 13 GetPreviewWindow(iid, out): the local video preview.
 * 14 Mute(on), 15 IsMuted(): a predicate (0 muted).
 * 16 GetVolume(device, out), 17 SetVolume(device, level), 18 GetPreferredVolume,
 *    19 SetPreferredVolume; 20 GetPreferredAudioDevice(device, out name),
 *    21 SetPreferredAudioDevice(device, name); 22 GetVideoCaptureDevice(out),
 *    23 SetVideoCaptureDevice(name); 24 GetTemporalSpatialTradeOff(out),
 *    25 SetTemporalSpatialTradeOff(value); 26 GetMaxBitrate(out), 27 SetMaxBitrate(bits
 *    per second); 28 GetEchoCancellation(out), 29 SetEchoCancellation(on).
 * 30 InvokeTuningWizard().
 * 31 SetSipIdentity(url, user, password, realm, proxy, registration period in seconds):
 *    an extra SIP line registered with a SIP server (the password is only passed on). */
#define ZOLT_IRTAVAGENT_METHODS                                                              \
  ZOLT_METHOD(GetLibraryVersion)(ZOLT_THIS_ char16_t** name, int32_t* major, int32_t* minor)  \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(IsCapabilitySupported)(ZOLT_THIS_ ZOLT_REF(GUID) capability) ZOLT_PURE;        \
  ZOLT_METHOD(Preload)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(SetIntConfigParam)(ZOLT_THIS_ RtavIntConfigParam id, int32_t value) ZOLT_PURE; \
  ZOLT_METHOD(SetStringConfigParam)(ZOLT_THIS_ RtavStringConfigParam id, const char16_t* text) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(NormalizePhoneNumber)(ZOLT_THIS_ const char16_t* number, char16_t** out)       \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, IRtavSession** out) ZOLT_PURE; \
  ZOLT_METHOD(ReceiveMultipartyProposal)(ZOLT_THIS_ IProposal* proposal, IRtavMpSession** out) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(PlaceCall)(ZOLT_THIS_ const char16_t* name, bool video, IUnknown* context,     \
                         IRtavSession** out, int32_t timeout) ZOLT_PURE;                     \
  ZOLT_METHOD(SecurePlaceCall)(ZOLT_THIS_ const char16_t* name, bool video,                  \
                               IX509Certificate* acceptingSide,                              \
                               IX509Certificate* connectingSide, IUnknown* context,          \
                               IRtavSession** out, int32_t timeout) ZOLT_PURE;               \
  ZOLT_METHOD(StartMultipartySession)(ZOLT_THIS_ const char16_t* name, bool video,           \
                                      IRtavMpSession** out) ZOLT_PURE;                       \
  ZOLT_METHOD(StartVmailSession)(ZOLT_THIS_ const char16_t* name, bool video,                \
                                 IRtavVmSession** out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetPreviewWindow)(ZOLT_THIS_ ZOLT_REF(IID) iid, void** out) ZOLT_PURE;         \
  ZOLT_METHOD(Mute)(ZOLT_THIS_ bool on) ZOLT_PURE;                                           \
  ZOLT_METHOD(IsMuted)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(GetVolume)(ZOLT_THIS_ RtavAudioDevice device, int32_t* out) ZOLT_PURE;         \
  ZOLT_METHOD(SetVolume)(ZOLT_THIS_ RtavAudioDevice device, int32_t level) ZOLT_PURE;        \
  ZOLT_METHOD(GetPreferredVolume)(ZOLT_THIS_ RtavAudioDevice device, int32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(SetPreferredVolume)(ZOLT_THIS_ RtavAudioDevice device, int32_t level) ZOLT_PURE; \
  ZOLT_METHOD(GetPreferredAudioDevice)(ZOLT_THIS_ RtavAudioDevice device, char16_t** out)    \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SetPreferredAudioDevice)(ZOLT_THIS_ RtavAudioDevice device,                    \
                                       const char16_t* name) ZOLT_PURE;                      \
  ZOLT_METHOD(GetVideoCaptureDevice)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                   \
  ZOLT_METHOD(SetVideoCaptureDevice)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;             \
  ZOLT_METHOD(GetTemporalSpatialTradeOff)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                \
  ZOLT_METHOD(SetTemporalSpatialTradeOff)(ZOLT_THIS_ int32_t value) ZOLT_PURE;               \
  ZOLT_METHOD(GetMaxBitrate)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(SetMaxBitrate)(ZOLT_THIS_ int32_t bitsPerSecond) ZOLT_PURE;                    \
  ZOLT_METHOD(GetEchoCancellation)(ZOLT_THIS_ bool* out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetEchoCancellation)(ZOLT_THIS_ bool on) ZOLT_PURE;                            \
  ZOLT_METHOD(InvokeTuningWizard)(ZOLT_THIS) ZOLT_PURE;                                      \
  ZOLT_METHOD(SetSipIdentity)(ZOLT_THIS_ const char16_t* url, const char16_t* user,          \
                              const char16_t* password, const char16_t* realm,               \
                              const char16_t* proxy, int32_t period) ZOLT_PURE;

#define ZOLT_SELF IRtavAgent
ZOLT_INTERFACE_(IRtavAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_IRTAVAGENT_METHODS
};
#undef ZOLT_SELF

/* IRtavAgentInternal = IRtavAgent plus, in slot order:
 *  1 GetNetworkInterface(public, out): the local interface address, or (public true)
 *    the address as the service sees it.
 *  2 GetKuvHostAndPort(host out, port out): the media relay; 3 GetTurnHostAndPort: the
 *    address-discovery server.
 *  4 GetScreenName(out); 5 GetHostTime(out): the service's clock in seconds;
 *  6 GetLocation(out): the location text calls carry.
 *  7 CreateConfImpl(video, iid, out): a new engine conference; 8 CreateSessionImpl(
 *    conference or null, video, iid, out): a new engine call (both core-internal
 *    objects handed out as plain pointers with one reference).
 *  9 CreateProposal(service, invitation, language, out).
 * 10 RequestNamedService(name, data, requestor, context): a ticket for a server
 *    conference or mail session, answered through the requestor.
 * 11 SendSipMessage(name, message): one SIP message to the user through the service.
 * 12 SendStats(report, final).
 * 13 GetProxyDescriptor(out).
 * 14 OnSessionDestroyed(session): a session of this agent is going. */
#define ZOLT_IRTAVAGENTINTERNAL_METHODS                                                      \
  ZOLT_METHOD(GetNetworkInterface)(ZOLT_THIS_ bool publicAddress, char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetKuvHostAndPort)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;       \
  ZOLT_METHOD(GetTurnHostAndPort)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;      \
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetHostTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                               \
  ZOLT_METHOD(GetLocation)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                             \
  ZOLT_METHOD(CreateConfImpl)(ZOLT_THIS_ bool video, ZOLT_REF(IID) iid, void** out) ZOLT_PURE; \
  ZOLT_METHOD(CreateSessionImpl)(ZOLT_THIS_ IUnknown* conference, bool video,                \
                                 ZOLT_REF(IID) iid, void** out) ZOLT_PURE;                   \
  ZOLT_METHOD(CreateProposal)(ZOLT_THIS_ ZOLT_REF(GUID) service, const char16_t* invitation, \
                              const char16_t* language, IProposal** out) ZOLT_PURE;          \
  ZOLT_METHOD(RequestNamedService)(ZOLT_THIS_ const char16_t* name, ITlvBlock* data,         \
                                   ITicketRequestor* requestor, IUnknown* context) ZOLT_PURE; \
  ZOLT_METHOD(SendSipMessage)(ZOLT_THIS_ const char16_t* name, IBuffer* message) ZOLT_PURE;  \
  ZOLT_METHOD(SendStats)(ZOLT_THIS_ IBuffer* report, bool final) ZOLT_PURE;                  \
  ZOLT_METHOD(GetProxyDescriptor)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;              \
  ZOLT_METHOD(OnSessionDestroyed)(ZOLT_THIS_ IRtavSessionInternal* session) ZOLT_PURE;

#define ZOLT_SELF IRtavAgentInternal
ZOLT_INTERFACE_(IRtavAgentInternal, IRtavAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS ZOLT_IRTAVAGENT_METHODS)
  ZOLT_IRTAVAGENTINTERNAL_METHODS
};
#undef ZOLT_SELF

#endif /* INTERFACES_MEDIA_RTAV_H */
