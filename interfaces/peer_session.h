/* Rendezvous sessions (CLSID_RendezvousSession): one peer connection agreed through
 * rendezvous proposals, with its streams. IRendezvousSession, the internal
 * IRendezvousSessionInternal (hand an existing connection to a fresh session, or take
 * it away) and the owner IRendezvousSessionOwner. Usable from C.
 *
 * Threads: the session's thread only; every owner call arrives there, inside the
 * session's own calls or its socket, proposal and TLS events.
 * Ownership: the owner is held raw (it calls SetOwner(null) before it lets the session
 * go); streams, proposals, sockets and strings handed out carry one reference (strings
 * are allocated strings freed with QuibFreeString); arguments are borrowed for the
 * call; certificates and a proxy given to the configuration are kept with a reference.
 *
 * Results not named are 0; E_POINTER for a null out-pointer; E_UNEXPECTED for a call in
 * the wrong state (configuration after the start, streams before state 500). */
#ifndef INTERFACES_PEER_SESSION_H
#define INTERFACES_PEER_SESSION_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_proxy.h"
#include "interfaces/net_stream.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_socket.h"

/* Project-chosen values (no published ones exist). */
ZOLT_DEFINE_GUID(IID_IRendezvousSession, 0xB8C5DC3D, 0x373B, 0x4438, 0xA8, 0xCF, 0x23, 0xFC,
                 0xE2, 0xF3, 0x3F, 0x58)
ZOLT_DEFINE_GUID(IID_IRendezvousSessionInternal, 0xADE94062, 0x62B5, 0x4D02, 0xA5, 0x00, 0xE5,
                 0x20, 0x41, 0x72, 0x26, 0x62)
ZOLT_DEFINE_GUID(IID_IRendezvousSessionOwner, 0x76BF2738, 0x9BBE, 0x4E3D, 0xB8, 0x90, 0x4D, 0x93,
                 0xC8, 0xDF, 0xBE, 0x17)

/* States of a peer session: 0 closed, 50 proposed, 75 and 100 connecting, 500
 * connected, 600 paused. */
typedef int32_t RendezvousState;
#define RendezvousState_Closed 0
#define RendezvousState_Proposed 50
#define RendezvousState_Accepted 75
#define RendezvousState_Connecting 100
#define RendezvousState_Connected 500
#define RendezvousState_Paused 600

/* Security levels (RendezvousSecurity, typed in interfaces/peer_agents.h) of
 * StartSession and SetSecurity: 0 none, 1 secure when both sides can, 2 secure only. */
#define RendezvousSecurity_None 0
#define RendezvousSecurity_IfPossible 1
#define RendezvousSecurity_Required 2

/* Rendezvous modes: connect directly (listen and propose the address), propose without
 * listening, go through the relay server. */
#define RendezvousMode_Direct 0
#define RendezvousMode_ProposeOnly 1
#define RendezvousMode_Relayed 2

/* Stream kinds: 0 a byte stream (TCP, or through the relay); any other value a
 * datagram stream. */
typedef int32_t RendezvousStreamType;
#define RendezvousStreamType_Bytes 0

/* Codes of error category 10 (Rendezvous). */
#define RendezvousError_Error 1
#define RendezvousError_Timeout 3
#define RendezvousError_Rejected 4
#define RendezvousError_Cancelled 5
#define RendezvousError_VersionMismatch 6
#define RendezvousError_SecurityMismatch 7
#define RendezvousError_RateLimited 8
#define RendezvousError_UnexpectedClose 20

/* Reasons the session itself sends: cancel 2 (no reply, or listening failed); reject 4
 * (relayed connect failed), 6 (no way to reach the peer), 9 (versions), 10 (TLS
 * required); counter 10 (this side could not connect). */
#define CancelReason_Timeout 2
#define RejectReason_ConnectFailed 4
#define RejectReason_Unreachable 6
#define RejectReason_Version 9
#define RejectReason_Security 10
#define CounterReason_ConnectFailed 10

#ifdef __cplusplus
struct IRendezvousSessionOwner;
#else
typedef struct IRendezvousSessionOwner IRendezvousSessionOwner;
#endif

/* IRendezvousSessionOwner: OnStateChange(session, state, error) for the session's
 * state, OnStreamStateChange(session, stream id, state, error) for each stream's, and
 * OnDataProposal(session, service data) for the peer's SendDataProposal while
 * connected. An error object comes only with state 0 and tells why; the session holds
 * itself while it reports, so the owner may release it from inside. */
#define ZOLT_SELF IRendezvousSessionOwner
ZOLT_INTERFACE_(IRendezvousSessionOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IRendezvousSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnStreamStateChange)(ZOLT_THIS_ IRendezvousSession* session, int32_t id,
                                   RendezvousState state, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnDataProposal)(ZOLT_THIS_ IRendezvousSession* session, IBuffer* serviceData)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRendezvousSession, in slot order.
 * - Init(proposal, peer): in state 0; takes the proposal (the session becomes its
 *   owner); with one held already a null proposal only renames the peer and another
 *   proposal gives E_UNEXPECTED. A received proposal names its proposer as the peer.
 *   SetSecurity comes first.
 * - SetOwner(owner): at any time.
 * - SetConfiguration(mode, public address, local address, base port, relay host, relay
 *   port, own screen name, proxy): an HTTP tunnel proxy is not kept.
 * - SetConnectTimeout(ms): for each outgoing socket (6000 by default).
 * - SetSecurity(mode, accepting side's certificate, connecting side's certificate):
 *   the first serves when this side accepted the connection, the second when it
 *   connected out; a mode above 0 needs both (E_INVALIDARG).
 * - SetSupportedVersions(highest, lowest): E_INVALIDARG when highest < lowest.
 * - Start(service data, proposal time-out s): the proposing side.
 * - Accept(service data), Reject(reason): the receiving side; E_UNEXPECTED for the
 *   originator, outside state 0 or without a proposal.
 * - GetState, GetScreenName (the peer).
 * - IsOriginator, IsSecure: 0 yes, 1 no. IsListener: the same in state 500, else
 *   E_UNEXPECTED.
 * - GetNegotiatedVersion, GetRendezvousMode, GetPrimaryStreams, GetStream(id): state
 *   500; stream 0 gives the TLS streams while TLS is in use; E_INVALIDARG for an unknown
 *   id.
 * - GetStreamLocalAddress, SetStreamNoDelay, DumpCookie, VerifyCookie: the stream's
 *   socket's; E_INVALIDARG for an unknown id.
 * - AddStream(kind, out id): a listening stream; AcceptStream(kind, port, out id): an
 *   outgoing one to the peer's address; CompleteStream(id, port): connects a stream.
 * - RemoveStream(id): E_INVALIDARG for ids 0 and below, 1 for an unknown one.
 * - SendDataProposal(service data, time-out s): a counter-proposal that the connected
 *   peer's owner hears as OnDataProposal; E_FAIL when it cannot be sent.
 * - Close(): 1 when idle without a proposal; a proposing side cancels (reason 1).
 * - DumpStats(buffer, out succeeded): the statistics record, in state 0 only. */
#define ZOLT_IRENDEZVOUSSESSION_METHODS                                                       \
  ZOLT_METHOD(Init)(ZOLT_THIS_ IProposal* proposal, const char16_t* peer) ZOLT_PURE;           \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IRendezvousSessionOwner* owner) ZOLT_PURE;                  \
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ RendezvousMode mode, const char16_t* publicAddress,  \
                                const char16_t* localAddress, int32_t port,                    \
                                const char16_t* relayHost, int32_t relayPort,                  \
                                const char16_t* ownScreenName, IProxyDescriptor* proxy)        \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(SetConnectTimeout)(ZOLT_THIS_ int32_t milliseconds) ZOLT_PURE;                   \
  ZOLT_METHOD(SetSecurity)(ZOLT_THIS_ RendezvousSecurity security,                             \
                           IX509Certificate* acceptingSide, IX509Certificate* connectingSide)  \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(SetSupportedVersions)(ZOLT_THIS_ int32_t highest, int32_t lowest) ZOLT_PURE;     \
  ZOLT_METHOD(Start)(ZOLT_THIS_ IBuffer* serviceData, int32_t proposalTimeoutSeconds)          \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(Accept)(ZOLT_THIS_ IBuffer* serviceData) ZOLT_PURE;                              \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;                               \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ RendezvousState* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                             \
  ZOLT_METHOD(IsOriginator)(ZOLT_THIS) ZOLT_PURE;                                              \
  ZOLT_METHOD(IsListener)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(GetNegotiatedVersion)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                        \
  ZOLT_METHOD(GetRendezvousMode)(ZOLT_THIS_ RendezvousMode* out) ZOLT_PURE;                    \
  ZOLT_METHOD(GetPrimaryStreams)(ZOLT_THIS_ IInputStream** input, IOutputStream** output)      \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(GetStream)(ZOLT_THIS_ int32_t id, IInputStream** input, IOutputStream** output)  \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(GetStreamLocalAddress)(ZOLT_THIS_ int32_t id, char16_t** address, int32_t* port) \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(AddStream)(ZOLT_THIS_ RendezvousStreamType type, int32_t* id) ZOLT_PURE;         \
  ZOLT_METHOD(AcceptStream)(ZOLT_THIS_ RendezvousStreamType type, int32_t port, int32_t* id)   \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(CompleteStream)(ZOLT_THIS_ int32_t id, int32_t port) ZOLT_PURE;                  \
  ZOLT_METHOD(SetStreamNoDelay)(ZOLT_THIS_ int32_t id, bool on) ZOLT_PURE;                     \
  ZOLT_METHOD(RemoveStream)(ZOLT_THIS_ int32_t id) ZOLT_PURE;                                  \
  ZOLT_METHOD(DumpCookie)(ZOLT_THIS_ int32_t id, IBuffer* buffer) ZOLT_PURE;                   \
  ZOLT_METHOD(VerifyCookie)(ZOLT_THIS_ int32_t id, ZOLT_REF(tagKemoCookie) cookie) ZOLT_PURE;  \
  ZOLT_METHOD(SendDataProposal)(ZOLT_THIS_ IBuffer* serviceData, int32_t timeoutSeconds)       \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                     \
  ZOLT_METHOD(DumpStats)(ZOLT_THIS_ IBuffer* buffer, bool* succeeded) ZOLT_PURE;

#define ZOLT_SELF IRendezvousSession
ZOLT_INTERFACE_(IRendezvousSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRENDEZVOUSSESSION_METHODS
};
#undef ZOLT_SELF

/* IRendezvousSessionInternal = IRendezvousSession plus
 * - Attach(proposal, socket, listener): in state 0, a connected socket and its
 *   proposal become stream 0 of this session, which reports 500 at once.
 * - Detach(out proposal, out socket, out listener): below state 500, hands the
 *   proposal and stream 0's socket (without owner) to the caller and resets quietly;
 *   each out may be null. */
#define ZOLT_SELF IRendezvousSessionInternal
ZOLT_INTERFACE_(IRendezvousSessionInternal, IRendezvousSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRENDEZVOUSSESSION_METHODS)
  ZOLT_METHOD(Attach)(ZOLT_THIS_ IProposal* proposal, IRendezvousSocket* socket, bool listener)
      ZOLT_PURE;
  ZOLT_METHOD(Detach)(ZOLT_THIS_ IProposal** proposal, IRendezvousSocket** socket,
                      bool* listener) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_SESSION_H */
