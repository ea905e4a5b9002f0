/* Direct-IM sessions: IDirectImSession, the peer session between two clients that an
 * IDirectImAgent makes (StartSession for an outgoing one, ReceiveProposal for one the
 * peer proposed), and its listener IDirectImSessionListener, registered through the
 * session's IListenable with the null GUID. Usable from C.
 *
 * Threads: the owning session's thread only; listeners are called there.
 * Ownership: streams and strings handed out belong to the caller (strings are allocated
 * strings freed with QuibFreeString); arguments are borrowed for the call. The session
 * holds its listeners raw: a listener unregisters before it goes. */
#ifndef INTERFACES_PEER_DIRECT_IM_H
#define INTERFACES_PEER_DIRECT_IM_H

#include "interfaces/messaging_im.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_stream.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_session.h"

ZOLT_DEFINE_GUID(IID_IDirectImSession, 0x41BCEE57, 0x6D78, 0x400E, 0xB8, 0x9C, 0x3D, 0x57, 0xD9,
                 0xA6, 0x5A, 0x2A)
ZOLT_DEFINE_GUID(IID_IDirectImSessionInternal, 0xA32097ED, 0xAC43, 0x4128, 0x9E, 0xB8, 0x15,
                 0xA5, 0x48, 0xB2, 0x74, 0x22)
ZOLT_DEFINE_GUID(IID_IDirectImSessionListener, 0xA05234DF, 0x1939, 0x473B, 0xB4, 0xEA, 0x9F,
                 0x31, 0x6A, 0xC7, 0x5D, 0x50)
/* The session class: exported for identification, never registered (only the agent
 * makes sessions). */
ZOLT_DEFINE_GUID(CLSID_DirectImSession, 0x2C56420C, 0x054B, 0x499A, 0xAB, 0x5A, 0x6D, 0x89, 0xFA,
                 0xA8, 0xDB, 0xE5)

/* Session flags (GetSessionFlags, SetSessionFlags, OnSessionFlagsChange): Local, this
 * side takes real-time messages (and tells the peer so); Peer, the peer announced that
 * it takes them. Only Local may be set. */
#define DirectImSessionFlags_Local 0x1u
#define DirectImSessionFlags_Peer 0x2u

#ifdef __cplusplus
struct IDirectImAgentInternal;
#else
typedef struct IDirectImAgentInternal IDirectImAgentInternal;
#endif

/* IDirectImSession, in slot order. Results not named: 0; E_UNEXPECTED for a call in
 * the wrong state (before the connection, or while a message is under way in the
 * direction named).
 * - IsSecure(): 0 when the peer session is secure, 1 when not.
 * - Accept(), Reject(reason): answer the peer's proposal (before the connection).
 * - GetRendezvousMode(out).
 * - CreateMessage(text, language, flags, out im), EncryptMessage(im, signer,
 *   recipient), DecryptMessage(im, out signer, out status): the IM channel's.
 * - SendMessage(text, language, flags, binary length, out stream): CreateMessage, then
 *   SendMessageEx; E_FAIL when the message cannot be made.
 * - SendMessageEx(im, binary length, out stream): sends im; when length is above 0
 *   the caller writes that many bytes of embedded objects to the stream handed out
 *   (one reference; E_POINTER without out). E_POINTER for a null im; E_INVALIDARG for a
 *   content type given as text that the peer cannot take; E_ACCESSDENIED for a
 *   real-time message the peer did not ask for.
 * - SetInputState(state): the typing state for the peer; 1 when it is the last sent.
 * - CanStop(): 0 when the peer takes stop requests, 1 when not.
 * - StopRecv(), StopSend(): stop the embedded objects arriving / being sent; E_FAIL
 *   when the peer takes no stop requests.
 * - SetStats(buffer): kept, sent after the counters in the end-of-session report.
 * - Close(): ends the session; listeners hear state 0.
 * - GetRemoteName(out), GetSessionFlags(out), SetSessionFlags(flags): E_INVALIDARG for
 *   flags above Local; 1 when nothing changes. */
#define ZOLT_IDIRECTIMSESSION_METHODS                                                        \
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;                             \
  ZOLT_METHOD(GetRendezvousMode)(ZOLT_THIS_ RendezvousMode* out) ZOLT_PURE;                  \
  ZOLT_METHOD(CreateMessage)(ZOLT_THIS_ const char16_t* text, const char16_t* language,      \
                             ImFlags flags, IIm** out) ZOLT_PURE;                            \
  ZOLT_METHOD(EncryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate* signer,                  \
                              IX509Certificate* recipient) ZOLT_PURE;                        \
  ZOLT_METHOD(DecryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate** signer,                 \
                              int32_t* verifyStatus) ZOLT_PURE;                              \
  ZOLT_METHOD(SendMessage)(ZOLT_THIS_ const char16_t* text, const char16_t* language,        \
                           ImFlags flags, int64_t binaryLength, IOutputStream** out)         \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SendMessageEx)(ZOLT_THIS_ IIm* im, int64_t binaryLength, IOutputStream** out)  \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SetInputState)(ZOLT_THIS_ InputState state) ZOLT_PURE;                         \
  ZOLT_METHOD(CanStop)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(StopRecv)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(StopSend)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(SetStats)(ZOLT_THIS_ IBuffer* stats) ZOLT_PURE;                                \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(GetRemoteName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetSessionFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetSessionFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;

#define ZOLT_SELF IDirectImSession
ZOLT_INTERFACE_(IDirectImSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IDIRECTIMSESSION_METHODS
};
#undef ZOLT_SELF

/* IDirectImSessionInternal = IDirectImSession plus, for the agent that makes it:
 * - InitSend(agent, rendezvous session, proposal time-out s, session flags): becomes
 *   the rendezvous session's owner and starts it (the proposal goes out); the start's
 *   failure is returned.
 * - InitRecv(agent, rendezvous session, the proposal's service data or null): the same
 *   without starting; the peer's flags come from the service data. 0.
 * The agent and the rendezvous session are kept with a reference. */
#define ZOLT_SELF IDirectImSessionInternal
ZOLT_INTERFACE_(IDirectImSessionInternal, IDirectImSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IDIRECTIMSESSION_METHODS)
  ZOLT_METHOD(InitSend)(ZOLT_THIS_ IDirectImAgentInternal* agent, IRendezvousSession* session,
                        int32_t proposalTimeout, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(InitRecv)(ZOLT_THIS_ IDirectImAgentInternal* agent, IRendezvousSession* session,
                        IBuffer* serviceData) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDirectImSessionListener, in slot order: OnStateChange(session, state, error or
 * null): every state of the peer session as it comes, then once 0 (with the error, or
 * null for an orderly end); OnMessageReceived(session, im, binary length, stream of the
 * embedded objects or null; the stream is lent: AddRef to keep it);
 * OnInputStateChange(session, state); OnSessionFlagsChange(session, old, new): the
 * Peer flag changed. */
#define ZOLT_SELF IDirectImSessionListener
ZOLT_INTERFACE_(IDirectImSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IDirectImSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnMessageReceived)(ZOLT_THIS_ IDirectImSession* session, IIm* im,
                                 int64_t binaryLength, IInputStream* stream) ZOLT_PURE;
  ZOLT_METHOD(OnInputStateChange)(ZOLT_THIS_ IDirectImSession* session, InputState state)
      ZOLT_PURE;
  ZOLT_METHOD(OnSessionFlagsChange)(ZOLT_THIS_ IDirectImSession* session, uint32_t oldFlags,
                                    uint32_t newFlags) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_DIRECT_IM_H */
