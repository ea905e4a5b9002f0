/* Rendezvous agents: the objects that make peer sessions of one service (direct IM,
 * file transfer, file sharing, buddy-list sharing, the generic agent of custom
 * sessions). The message service manager makes each on first request
 * (ITolvManager::GetAgent) and initialises it through IAgent_Manager; whoever asked
 * holds it. Usable from C.
 *
 * Threads: the session's thread only.
 * Ownership: sessions and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call. */
#ifndef INTERFACES_PEER_AGENTS_H
#define INTERFACES_PEER_AGENTS_H

#include "interfaces/peer_rendezvous.h"
#include "interfaces/security_x509.h"

ZOLT_DEFINE_GUID(IID_IAgent, 0x4EA56854, 0xDDA1, 0x11D3, 0xA5, 0x79, 0x00, 0x10, 0x83, 0x34,
                 0x1C, 0xFA)
ZOLT_DEFINE_GUID(IID_IAgent_Manager, 0xC0B381C7, 0xF292, 0x4A4E, 0x80, 0xED, 0x6D, 0xA0, 0xF3,
                 0xB5, 0x69, 0xDF)
ZOLT_DEFINE_GUID(IID_IDirectImAgent, 0x14E0D90E, 0x6E08, 0x449A, 0x9B, 0xC7, 0x6F, 0x5D, 0xB0,
                 0xF9, 0x49, 0xEF)
ZOLT_DEFINE_GUID(IID_IDirectImAgentInternal, 0xCF15E61F, 0xC0D8, 0x407A, 0xBD, 0xAD, 0x37,
                 0xA0, 0x94, 0x38, 0xB2, 0x0A)
ZOLT_DEFINE_GUID(IID_IFileXferAgent, 0x4A525500, 0xDBC3, 0x40FD, 0x9A, 0x39, 0x6B, 0x4E, 0xE4,
                 0x2A, 0x9A, 0x14)
ZOLT_DEFINE_GUID(IID_IBuddySharingAgent, 0xA7EC155F, 0xF855, 0x4BB8, 0x9A, 0x71, 0xC0, 0x9B,
                 0x42, 0xA8, 0x57, 0x64)
ZOLT_DEFINE_GUID(IID_IGenericAgent, 0xE93811A4, 0xD4F8, 0x4C6D, 0xB2, 0xAB, 0xF8, 0x54, 0x5B,
                 0x26, 0x39, 0x22)
ZOLT_DEFINE_GUID(IID_IGenericAgentInternal, 0x3666A0C6, 0x1DD1, 0x4253, 0x84, 0xF9, 0x36, 0x00,
                 0xA3, 0x93, 0x5B, 0x2A)

/* The audio/video agent's interface id. The interface itself (IAgent and its own
 * operations) is declared in media_rtav.h; until the agent is built,
 * ITolvManager::GetAgent(RVID_RtcVideo, IID_IRtavAgent, ...) fails with E_FAIL. */
ZOLT_DEFINE_GUID(IID_IRtavAgent, 0xBA5F3596, 0x91BB, 0x41F7, 0xB1, 0x60, 0xDA, 0x6F, 0xC7, 0xFD,
                 0x07, 0x2C)

/* How an agent's sessions connect, and whether they are secured. */
typedef int32_t RendezvousMode;
typedef int32_t RendezvousSecurity;

#ifdef __cplusplus
struct IDirectImSession;
struct IFileXferSession;
struct IBuddySharingSession;
struct IRendezvousSession;
struct IMessageSession;
#else
typedef struct IDirectImSession IDirectImSession;
typedef struct IFileXferSession IFileXferSession;
typedef struct IBuddySharingSession IBuddySharingSession;
typedef struct IRendezvousSession IRendezvousSession;
typedef struct IMessageSession IMessageSession;
#endif

/* IAgent: the settings every agent keeps for the sessions it makes; each gives 0.
 * SetRendezvousMode, SetNetworkInterface(local address), SetPort(base port),
 * SetKuvHostAndPort (the relay), SetTurnHostAndPort (address discovery),
 * SetSecurity(mode, accepting side's certificate, connecting side's certificate),
 * SetConnectTimeout(milliseconds). */
#define ZOLT_IAGENT_METHODS                                                                 \
  ZOLT_METHOD(SetRendezvousMode)(ZOLT_THIS_ RendezvousMode mode) ZOLT_PURE;                 \
  ZOLT_METHOD(SetNetworkInterface)(ZOLT_THIS_ const char16_t* localAddress) ZOLT_PURE;      \
  ZOLT_METHOD(SetPort)(ZOLT_THIS_ int32_t basePort) ZOLT_PURE;                              \
  ZOLT_METHOD(SetKuvHostAndPort)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;  \
  ZOLT_METHOD(SetTurnHostAndPort)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE; \
  ZOLT_METHOD(SetSecurity)(ZOLT_THIS_ RendezvousSecurity security,                          \
                           IX509Certificate* acceptingSide, IX509Certificate* connectingSide) \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(SetConnectTimeout)(ZOLT_THIS_ int32_t milliseconds) ZOLT_PURE;

#define ZOLT_SELF IAgent
ZOLT_INTERFACE_(IAgent, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IAGENT_METHODS
};
#undef ZOLT_SELF

/* IAgent_Manager: Init(session, manager, rendezvous channel), called once by the
 * manager that made the agent; OnManagerStateChange(manager, state, error). */
#define ZOLT_SELF IAgent_Manager
ZOLT_INTERFACE_(IAgent_Manager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, ITolvManagerInternal* manager,
                    IRendezvousChannel* channel) ZOLT_PURE;
  ZOLT_METHOD(OnManagerStateChange)(ZOLT_THIS_ ITolvManagerInternal* manager,
                                    ConnectionState state, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDirectImAgent = IAgent plus
 * - ReceiveProposal(proposal, out session): a session for a received direct-IM
 *   proposal (not yet accepted). E_UNEXPECTED for a null proposal or out; E_FAIL for
 *   a proposal of another service.
 * - StartSession(peer, security, out session, proposal time-out in seconds (0: the
 *   proposal's default), session flags): proposes a session to the peer. The first
 *   failing step's code; out is set only on success. */
#define ZOLT_IDIRECTIMAGENT_METHODS                                                          \
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, IDirectImSession** out)       \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(StartSession)(ZOLT_THIS_ const char16_t* peer, RendezvousSecurity security,    \
                            IDirectImSession** out, int32_t proposalTimeout, uint32_t flags) \
      ZOLT_PURE;

#define ZOLT_SELF IDirectImAgent
ZOLT_INTERFACE_(IDirectImAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_IDIRECTIMAGENT_METHODS
};
#undef ZOLT_SELF

/* IDirectImAgentInternal = IDirectImAgent plus, for the agent's sessions:
 * - GetTolvManager(out): the manager the agent was given (one reference); E_POINTER.
 * - GetScreenName(out): the signed-on user's name (an allocated string); E_FAIL
 *   without a sign-on session.
 * - SendStats(report type, data, sampled): the statistics record through the sign-on
 *   session's statistics manager. */
#define ZOLT_SELF IDirectImAgentInternal
ZOLT_INTERFACE_(IDirectImAgentInternal, IDirectImAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS ZOLT_IDIRECTIMAGENT_METHODS)
  ZOLT_METHOD(GetTolvManager)(ZOLT_THIS_ ITolvManagerInternal** out) ZOLT_PURE;
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SendStats)(ZOLT_THIS_ int32_t reportType, IBuffer* data, bool sampled) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IFileXferAgent = IAgent plus ReceiveProposal(proposal, out session), SendFile(peer,
 * path, invitation, language, security, value (ignored), out session, proposal
 * time-out in seconds), GetDownloadDirectory(out), SetDownloadDirectory(folder). The
 * sessions are declared in interfaces/peer_file_xfer.h. */
#define ZOLT_IFILEXFERAGENT_METHODS                                                         \
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, IFileXferSession** out)      \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(SendFile)(ZOLT_THIS_ const char16_t* peer, const char16_t* path,              \
                        const char16_t* invitation, const char16_t* language,               \
                        RendezvousSecurity security, uint32_t value, IFileXferSession** out, \
                        int32_t proposalTimeout) ZOLT_PURE;                                 \
  ZOLT_METHOD(GetDownloadDirectory)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                   \
  ZOLT_METHOD(SetDownloadDirectory)(ZOLT_THIS_ const char16_t* folder) ZOLT_PURE;

#define ZOLT_SELF IFileXferAgent
ZOLT_INTERFACE_(IFileXferAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_IFILEXFERAGENT_METHODS
};
#undef ZOLT_SELF

/* IFileSharingAgent is declared in peer_file_sharing.h. */

/* IBuddySharingAgent = IAgent plus, in slot order (interfaces/peer_buddy_share.h for
 * the session):
 * - CreateSession(out): a new, empty session; E_POINTER for a null out.
 * - SendGroups(session, peer): sends the session's groups to peer in one proposal of
 *   the agent's service; the session must be one the agent made (E_INVALIDARG
 *   otherwise); ZOLT_E_TOO_LARGE (nothing sent) for more than 7168 bytes of data.
 * - ReceiveProposal(proposal, out): a session filled from a received proposal; on
 *   malformed data the failure and no session. E_POINTER for a null out. */
#define ZOLT_SELF IBuddySharingAgent
ZOLT_INTERFACE_(IBuddySharingAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_METHOD(CreateSession)(ZOLT_THIS_ IBuddySharingSession** out) ZOLT_PURE;
  ZOLT_METHOD(SendGroups)(ZOLT_THIS_ IBuddySharingSession* session, const char16_t* peer)
      ZOLT_PURE;
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, IBuddySharingSession** out)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IGenericAgent = IAgent plus, for sessions of any service id:
 * - ReceiveProposalRS(proposal, out): an authenticated session (each stream proves the
 *   exchange before its bytes pass) for a received proposal; its peer is the proposer.
 *   E_UNEXPECTED for a null proposal or out.
 * - CreateRendezvousSession(service, peer, security, out): an authenticated session with
 *   a new proposal of the service to the peer; the caller starts it. E_UNEXPECTED for a
 *   null out.
 * - ReceiveProposalMS(proposal, out), CreateMessageSession(service, peer, security, out):
 *   message sessions.
 * Sessions handed out carry one reference; configuration failures give E_FAIL. */
#define ZOLT_IGENERICAGENT_METHODS                                                           \
  ZOLT_METHOD(ReceiveProposalRS)(ZOLT_THIS_ IProposal* proposal, IRendezvousSession** out)   \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(CreateRendezvousSession)(ZOLT_THIS_ ZOLT_REF(GUID) service, const char16_t* peer, \
                                       RendezvousSecurity security, IRendezvousSession** out) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(ReceiveProposalMS)(ZOLT_THIS_ IProposal* proposal, IMessageSession** out)      \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(CreateMessageSession)(ZOLT_THIS_ ZOLT_REF(GUID) service, const char16_t* peer,  \
                                    RendezvousSecurity security, IMessageSession** out) ZOLT_PURE;

#define ZOLT_SELF IGenericAgent
ZOLT_INTERFACE_(IGenericAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_IGENERICAGENT_METHODS
};
#undef ZOLT_SELF

/* IGenericAgentInternal = IGenericAgent plus what the message sessions need:
 * - GetTolvManager(out): the message service manager given at Init (one reference; null
 *   before Init); E_POINTER for a null out.
 * - GetScreenName(out): the signed-on user's name (an allocated string); E_FAIL before
 *   Init.
 * - ReceiveRawRS(proposal, out): a plain rendezvous session (no stream handshake) for a
 *   received proposal.
 * - CreateRawRS(service, peer, invitation, language, security, out session, out
 *   proposal): a plain session with a new proposal; the proposal out may be null. */
#define ZOLT_SELF IGenericAgentInternal
ZOLT_INTERFACE_(IGenericAgentInternal, IGenericAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS ZOLT_IGENERICAGENT_METHODS)
  ZOLT_METHOD(GetTolvManager)(ZOLT_THIS_ ITolvManagerInternal** out) ZOLT_PURE;
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(ReceiveRawRS)(ZOLT_THIS_ IProposal* proposal, IRendezvousSession** out) ZOLT_PURE;
  ZOLT_METHOD(CreateRawRS)(ZOLT_THIS_ ZOLT_REF(GUID) service, const char16_t* peer,
                           const char16_t* invitation, const char16_t* language,
                           RendezvousSecurity security, IRendezvousSession** session,
                           IProposal** proposal) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_AGENTS_H */
