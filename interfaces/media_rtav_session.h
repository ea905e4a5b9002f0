/* Audio/video calls between clients: IRtavSession, one call of the local user with one
 * or more remote users that the audio/video agent makes (PlaceCall for an outgoing
 * call, ReceiveProposal for one a peer proposed), IRtavSessionInternal, what the agent
 * needs to set a call up, and the listener IRtavSessionListener, registered through
 * the call's IListenable with the null GUID. Usable from C.
 *
 * Threads: the sign-on session's thread only; listeners are called there.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller; arguments
 * are borrowed for the call. The call holds its listeners raw: a listener unregisters
 * before it goes. */
#ifndef INTERFACES_MEDIA_RTAV_SESSION_H
#define INTERFACES_MEDIA_RTAV_SESSION_H

#include "interfaces/media_rtav.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/net_error.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_direct_im.h"

ZOLT_DEFINE_GUID(IID_IRtavSession, 0x4F29350E, 0xB2EB, 0x416D, 0x93, 0xCE, 0x24, 0x1A, 0x23, 0xDB,
                 0x96, 0x93)
ZOLT_DEFINE_GUID(IID_IRtavSessionInternal, 0xABBAB48A, 0x312D, 0x48DC, 0x81, 0xE6, 0xED, 0x51,
                 0x2E, 0x94, 0x2E, 0x71)
ZOLT_DEFINE_GUID(IID_IRtavSessionListener, 0x0BFF78DE, 0xB01B, 0x40BB, 0x87, 0xA5, 0xCF, 0x86, 0x96,
                 0x0F, 0xE2, 0x36)
/* The call class: exported for identification, never registered (only the agent makes
 * calls). */
ZOLT_DEFINE_GUID(CLSID_RtavSession, 0x80CB8779, 0x3717, 0x4F9E, 0xAB, 0x5C, 0xC1, 0x7F, 0x77, 0xBF,
                 0x0F, 0x0C)

/* Rendezvous error codes (category 10) that end a call besides those of
 * peer_session.h: no local address to offer, the connection dropped, and the peer
 * could not be reached. */
#define RendezvousError_NoAddress 9
#define RendezvousError_Disconnected 19
#define RendezvousError_Unreachable 21
/* A call whose proposal exchange is complete, before its SIP call connects. */
#define RendezvousState_Answered 80

/* A stream of a call (OnStreamStateChange): 0 local audio, 1 remote audio, 2 local
 * video, 3 remote video; why it stopped: 0 none, 1 held, 2 the remote side sends
 * nothing, 3 the device failed. */
typedef int32_t RtavStreamKindValue;
typedef int32_t RtavStreamReasonValue;

/* IRtavSession, in slot order. E_POINTER (0x80000005) for a null out; E_UNEXPECTED
 * (0x8000FFFF) for a call in the wrong role or state; E_FAIL (0x80000008) for what the
 * call cannot do; E_NOTIMPL (0x80000001) for what is not offered.
 *  1 GetRemoteName(out): the one remote party's name (E_UNEXPECTED unless exactly one).
 *  2 Accept(), 3 Reject(reason): a received call only, before it connects.
 *  4 GetId(out): not offered.
 *  5 GetNetworkQuality(out): the mean quality the engine reports for the remote users.
 *  6 GetMaxOccupants(out): 4 for a video call, 10 for audio. 7 GetNumOccupants: not
 *    offered. 8 GetOccupantList(out): the participants in order (IParticipant items).
 *  9 GetVideoWindow(iid, out); 10 Hold(on); 11 SendDtmfTone(tone);
 * 12 SendSoundEffect(url): a "file://" url plays locally into the call; any other is
 *    sent to every party and echoed to the local listeners one dispatch later.
 * 13 Invite(name, invitation, language, context, time-out in seconds): the host only;
 *    0x80040202 when the user is in the call already. 14 SecureInvite: not offered.
 * 15 Eject(name, reason, context): the host only; E_INVALIDARG for an unknown name;
 *    else not offered.
 * 16 Close(): ends every remote party; 0.
 * 17 CancelProposal(name): 1 when no party has that name.
 * 18 StartRecording(path), 19 StopRecording(). */
#define ZOLT_IRTAVSESSION_METHODS                                                            \
  ZOLT_METHOD(GetRemoteName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;                             \
  ZOLT_METHOD(GetId)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                   \
  ZOLT_METHOD(GetNetworkQuality)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                         \
  ZOLT_METHOD(GetMaxOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetNumOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetOccupantList)(ZOLT_THIS_ IObjectList** out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetVideoWindow)(ZOLT_THIS_ ZOLT_REF(IID) iid, void** out) ZOLT_PURE;           \
  ZOLT_METHOD(Hold)(ZOLT_THIS_ bool on) ZOLT_PURE;                                           \
  ZOLT_METHOD(SendDtmfTone)(ZOLT_THIS_ char16_t tone) ZOLT_PURE;                             \
  ZOLT_METHOD(SendSoundEffect)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;                    \
  ZOLT_METHOD(Invite)(ZOLT_THIS_ const char16_t* name, const char16_t* invitation,           \
                      const char16_t* language, IUnknown* context, int32_t timeout) ZOLT_PURE; \
  ZOLT_METHOD(SecureInvite)(ZOLT_THIS_ const char16_t* name, const char16_t* invitation,     \
                            const char16_t* language, IX509Certificate* acceptingSide,       \
                            IX509Certificate* connectingSide, IUnknown* context,             \
                            int32_t timeout) ZOLT_PURE;                                      \
  ZOLT_METHOD(Eject)(ZOLT_THIS_ const char16_t* name, const char16_t* reason,                \
                     IUnknown* context) ZOLT_PURE;                                           \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                    \
  ZOLT_METHOD(StartRecording)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;                    \
  ZOLT_METHOD(StopRecording)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IRtavSession
ZOLT_INTERFACE_(IRtavSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRTAVSESSION_METHODS
};
#undef ZOLT_SELF

/* IRtavSessionInternal = IRtavSession plus, in slot order:
 *  1 InitSend(agent, proposal, name, time-out in seconds): an outgoing call to name.
 *  2 InitRecv(agent, proposal): a received call.
 *  3 GetInviteFlags(out): the flags a call from a telephone number carries. */
#define ZOLT_SELF IRtavSessionInternal
ZOLT_INTERFACE_(IRtavSessionInternal, IRtavSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRTAVSESSION_METHODS)
  ZOLT_METHOD(InitSend)(ZOLT_THIS_ IRtavAgentInternal* agent, IProposal* proposal,
                        const char16_t* name, int32_t timeout) ZOLT_PURE;
  ZOLT_METHOD(InitRecv)(ZOLT_THIS_ IRtavAgentInternal* agent, IProposal* proposal) ZOLT_PURE;
  ZOLT_METHOD(GetInviteFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRtavSessionListener, in slot order; results are ignored.
 *  1 OnStateChange(call, state, error): 0 idle or ended (error: why), 80 answered,
 *    100 connecting, 500 connected, 600 on hold.
 *  2 OnStreamStateChange(call, stream, state, reason).
 *  3 OnAudioLevelChange(call, name, level): name is the remote user for what the
 *    speaker plays, empty for the microphone.
 *  4 OnPropertyChange(call, property).
 *  5 OnUserJoined(call, participant), 6 OnUserLeft(call, participant).
 *  7 OnInviteReply(call, name, context, error): the outcome of an invitation (no error:
 *    the user joined). 8 OnEjectReply(call, name, context, error).
 *  9 OnSoundEffectReceived(call, sender, url). */
#define ZOLT_SELF IRtavSessionListener
ZOLT_INTERFACE_(IRtavSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IRtavSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnStreamStateChange)(ZOLT_THIS_ IRtavSession* session, RtavStreamKindValue stream,
                                   RendezvousState state, RtavStreamReasonValue reason)
      ZOLT_PURE;
  ZOLT_METHOD(OnAudioLevelChange)(ZOLT_THIS_ IRtavSession* session, const char16_t* name,
                                  int32_t level) ZOLT_PURE;
  ZOLT_METHOD(OnPropertyChange)(ZOLT_THIS_ IRtavSession* session, int32_t property) ZOLT_PURE;
  ZOLT_METHOD(OnUserJoined)(ZOLT_THIS_ IRtavSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnUserLeft)(ZOLT_THIS_ IRtavSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnInviteReply)(ZOLT_THIS_ IRtavSession* session, const char16_t* name,
                             IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnEjectReply)(ZOLT_THIS_ IRtavSession* session, const char16_t* name,
                            IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnSoundEffectReceived)(ZOLT_THIS_ IRtavSession* session, const char16_t* name,
                                     const char16_t* url) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MEDIA_RTAV_SESSION_H */
