/* Server conferences: IRtavMpSession, one SIP call of the local user to the service's
 * conference server, that the audio/video agent makes (StartMultipartySession, or
 * ReceiveMultipartyProposal for an invitation); IRtavMpSessionInternal, what the agent
 * needs to start it; and the listener IRtavMpSessionListener, registered through the
 * session's IListenable with the null GUID. Usable from C.
 *
 * Threads: the sign-on session's thread only; listeners are called there.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller; arguments
 * are borrowed for the call; the session holds its listeners raw: a listener
 * unregisters before it goes. */
#ifndef INTERFACES_MEDIA_RTAV_MP_H
#define INTERFACES_MEDIA_RTAV_MP_H

#include "interfaces/media_rtav.h"
#include "interfaces/media_rtav_session.h"

ZOLT_DEFINE_GUID(IID_IRtavMpSession, 0xFA8FB545, 0x92FB, 0x40F5, 0x99, 0x55, 0xF3, 0x78, 0x55,
                 0xA8, 0x18, 0xA0)
ZOLT_DEFINE_GUID(IID_IRtavMpSessionInternal, 0xBC03C394, 0x8F09, 0x4762, 0x95, 0x1A, 0x58, 0x69,
                 0xF2, 0x3A, 0xCF, 0x83)
ZOLT_DEFINE_GUID(IID_IRtavMpSessionListener, 0x8C60F5DA, 0x9A87, 0x466F, 0x8E, 0xDA, 0xC2, 0xD1,
                 0xB1, 0x87, 0xBA, 0xD5)

/* Invite flag 1: given to Invite, it travels as the empty service TLV 10004 of the
 * invitation; the invitee's session reports it in GetInviteFlags. */
#define RtavMpInviteFlag_One 1u

/* IRtavMpSession, in slot order. E_POINTER for a null output; E_UNEXPECTED where the
 * state does not allow the operation.
 *  1 Accept(): an invitation, in state 0 only; E_INVALIDARG without a conference id.
 *  2 Reject(reason): an invitation, in state 0 only; the session ends without error.
 *  3 GetName(out), 4 GetId(out): the conference name and id.
 *  5 GetInviteFlags(out), 6 GetNetworkQuality(out), 7 GetMaxOccupants(out),
 *  8 GetNumOccupants(out), 9 GetOccupantList(out): a new list, in order.
 * 10 GetCreationTime(out): seconds; 11 GetTimeRemaining(out): seconds, 0 when past.
 * 12 GetSoundEffectsEnabled(out), 13 SetSoundEffectsEnabled(flag, context): asks the
 *    server; answered by OnSetPropertyReply.
 * 14 Hold(on), 15 SendDtmfTone(tone): the call; E_UNEXPECTED without one.
 * 16 SendSoundEffect(url): a "file://" url plays locally into the call; E_UNEXPECTED
 *    while on hold.
 * 17 Invite(name, invitation, language, flags, context, timeout): ZOLT_E_ALREADY_EXISTS
 *    for an occupant or a name invited already; answered by OnInviteReply.
 * 18 SecureInvite(...): E_NOTIMPL.
 * 19 Eject(name, context): asks the server; answered by OnEjectReply.
 * 20 Close(): cancels outstanding invitations and ends the session.
 * 21 CancelProposal(name): the invitation to name, or all of them for null or empty;
 *    1 when there was none.
 * 22 StartRecording(path), 23 StopRecording(): the call; E_UNEXPECTED without one. */
#define ZOLT_IRTAVMPSESSION_METHODS                                                          \
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;                             \
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(GetId)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                   \
  ZOLT_METHOD(GetInviteFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetNetworkQuality)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                         \
  ZOLT_METHOD(GetMaxOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetNumOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetOccupantList)(ZOLT_THIS_ IObjectList** out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetCreationTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetTimeRemaining)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(GetSoundEffectsEnabled)(ZOLT_THIS_ bool* out) ZOLT_PURE;                       \
  ZOLT_METHOD(SetSoundEffectsEnabled)(ZOLT_THIS_ bool flag, IUnknown* context) ZOLT_PURE;    \
  ZOLT_METHOD(Hold)(ZOLT_THIS_ bool on) ZOLT_PURE;                                           \
  ZOLT_METHOD(SendDtmfTone)(ZOLT_THIS_ char16_t tone) ZOLT_PURE;                             \
  ZOLT_METHOD(SendSoundEffect)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;                    \
  ZOLT_METHOD(Invite)(ZOLT_THIS_ const char16_t* name, const char16_t* invitation,           \
                      const char16_t* language, uint32_t flags, IUnknown* context,           \
                      int32_t timeout) ZOLT_PURE;                                            \
  ZOLT_METHOD(SecureInvite)(ZOLT_THIS_ const char16_t* name, const char16_t* invitation,     \
                            const char16_t* language, uint32_t flags,                        \
                            IX509Certificate* acceptingSide,                                 \
                            IX509Certificate* connectingSide, IUnknown* context,             \
                            int32_t timeout) ZOLT_PURE;                                      \
  ZOLT_METHOD(Eject)(ZOLT_THIS_ const char16_t* name, IUnknown* context) ZOLT_PURE;          \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                    \
  ZOLT_METHOD(StartRecording)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;                    \
  ZOLT_METHOD(StopRecording)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IRtavMpSession
ZOLT_INTERFACE_(IRtavMpSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRTAVMPSESSION_METHODS
};
#undef ZOLT_SELF

/* IRtavMpSessionInternal = IRtavMpSession plus, in slot order:
 *  1 Init(agent, name, video): a new conference of that name; asks for the ticket.
 *  2 InitRecv(agent, proposal): an invitation, answered by Accept or Reject.
 * A failure is returned. */
#define ZOLT_SELF IRtavMpSessionInternal
ZOLT_INTERFACE_(IRtavMpSessionInternal, IRtavMpSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRTAVMPSESSION_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IRtavAgentInternal* agent, const char16_t* name, bool video)
      ZOLT_PURE;
  ZOLT_METHOD(InitRecv)(ZOLT_THIS_ IRtavAgentInternal* agent, IProposal* proposal) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRtavMpSessionListener, in slot order; results are ignored; property is always 0.
 *  1 OnStateChange(session, state, error): 100 the ticket is asked for, then the call's
 *    states (500 connected, 600 held), 0 ended (error: why).
 *  2 OnStreamStateChange(session, stream, state, reason).
 *  3 OnAudioLevelChange(session, name, level): null name for the microphone.
 *  4 OnPropertyChange(session, property), 5 OnSetPropertyReply(session, property,
 *    context, error).
 *  6 OnUserJoined(session, participant), 7 OnUserLeft(session, participant).
 *  8 OnInviteReply(session, name, context, error), 9 OnEjectReply(session, name,
 *    context, error).
 * 10 OnSoundEffectReceived(session, sender, url). */
#define ZOLT_SELF IRtavMpSessionListener
ZOLT_INTERFACE_(IRtavMpSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IRtavMpSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnStreamStateChange)(ZOLT_THIS_ IRtavMpSession* session,
                                   RtavStreamKindValue stream, RendezvousState state,
                                   RtavStreamReasonValue reason) ZOLT_PURE;
  ZOLT_METHOD(OnAudioLevelChange)(ZOLT_THIS_ IRtavMpSession* session, const char16_t* name,
                                  int32_t level) ZOLT_PURE;
  ZOLT_METHOD(OnPropertyChange)(ZOLT_THIS_ IRtavMpSession* session, int32_t property)
      ZOLT_PURE;
  ZOLT_METHOD(OnSetPropertyReply)(ZOLT_THIS_ IRtavMpSession* session, int32_t property,
                                  IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnUserJoined)(ZOLT_THIS_ IRtavMpSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnUserLeft)(ZOLT_THIS_ IRtavMpSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnInviteReply)(ZOLT_THIS_ IRtavMpSession* session, const char16_t* name,
                             IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnEjectReply)(ZOLT_THIS_ IRtavMpSession* session, const char16_t* name,
                            IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnSoundEffectReceived)(ZOLT_THIS_ IRtavMpSession* session, const char16_t* name,
                                     const char16_t* url) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MEDIA_RTAV_MP_H */
