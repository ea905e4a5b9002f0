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
#include "interfaces/net_stream.h"
#include "interfaces/peer_agents.h"

ZOLT_DEFINE_GUID(IID_IDirectImSession, 0xAEC596A9, 0xAEDD, 0x4ACE, 0x9D, 0x45, 0x16, 0xF0, 0xBC,
                 0xC7, 0x41, 0xEC)
ZOLT_DEFINE_GUID(IID_IDirectImSessionListener, 0xCD365F56, 0x3B68, 0x4EA2, 0xAB, 0x3F, 0x84,
                 0xF3, 0xF4, 0x5E, 0x99, 0x37)

/* States of a peer session: 0 closed, 50 proposed, 75 and 100 connecting, 500
 * connected, 600 paused. */
typedef int32_t RendezvousState;
#define RendezvousState_Closed 0
#define RendezvousState_Proposed 50
#define RendezvousState_Accepted 75
#define RendezvousState_Connecting 100
#define RendezvousState_Connected 500
#define RendezvousState_Paused 600

/* Security levels of StartSession: 0 none, 1 secure when both sides can, 2 secure
 * only. */
#define RendezvousSecurity_None 0
#define RendezvousSecurity_IfPossible 1
#define RendezvousSecurity_Required 2

/* Session flags: 1 receive real-time IMs; 2 reported to the host. */
#define DirectImSessionFlag_RealTime 0x1u
#define DirectImSessionFlag_Reported 0x2u

/* IDirectImSession, in slot order:
 * - IsSecure(): 0 when the peer session is secure, 1 when not.
 * - Accept(), Reject(reason): answer the peer's proposal.
 * - SendMessageEx(im, binary length, out stream): sends im; when length is above 0
 *   the caller writes that many bytes of embedded objects to the stream handed out.
 * - SetInputState(state): the typing state for the peer.
 * - CanStop(): 0 when a running transfer can be stopped, 1 when not.
 * - StopRecv(), StopSend(): stop the embedded objects arriving / being sent.
 * - Close(): ends the session; listeners hear state 0.
 * - GetRemoteName(out), GetSessionFlags(out), SetSessionFlags(flags). */
#define ZOLT_SELF IDirectImSession
ZOLT_INTERFACE_(IDirectImSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;
  ZOLT_METHOD(SendMessageEx)(ZOLT_THIS_ IIm* im, int64_t binaryLength, IOutputStream** out)
      ZOLT_PURE;
  ZOLT_METHOD(SetInputState)(ZOLT_THIS_ InputState state) ZOLT_PURE;
  ZOLT_METHOD(CanStop)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(StopRecv)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(StopSend)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetRemoteName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetSessionFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetSessionFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDirectImSessionListener, in slot order: OnStateChange(session, state, error or
 * null), OnMessageReceived(session, im, binary length, stream of the embedded objects
 * or null), OnInputStateChange(session, state), OnSessionFlagsChange(session, old,
 * new). */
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
