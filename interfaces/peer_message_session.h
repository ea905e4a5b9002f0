/* Message sessions: a multi-party text session between clients, hosted by one of them
 * without the service's chat rooms. Every participant (the host's own user included)
 * holds one connection to the host, which relays messages and membership changes. Made
 * by the generic agent (IGenericAgent::CreateMessageSession to host one,
 * ReceiveProposalMS for an invitation). Usable from C.
 *
 * Threads: the session's thread only; every owner call arrives there, from the
 * session's own message handling.
 * Ownership: the owner is held raw (it calls SetOwner(null) before it lets the session
 * go); lists, messages and participants handed out carry one reference; arguments are
 * borrowed for the call.
 *
 * Results not named are 0; E_POINTER for a null out-pointer. */
#ifndef INTERFACES_PEER_MESSAGE_SESSION_H
#define INTERFACES_PEER_MESSAGE_SESSION_H

#include "interfaces/messaging_im.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_session.h"

ZOLT_DEFINE_GUID(IID_IMessageSession, 0xBE1651B7, 0x89FF, 0x4DFC, 0x81, 0xFA, 0x88, 0x23, 0x5A,
                 0xE3, 0xB5, 0x38)
ZOLT_DEFINE_GUID(IID_IMessageSessionOwner, 0x752A9889, 0xC03E, 0x48DC, 0xAF, 0x3B, 0xAB, 0xE5,
                 0xE8, 0x80, 0xA1, 0xDF)

/* What Invite gives for a user who is already a participant. */
#define MS_E_ALREADY_PARTICIPANT QUIB_HR(0x80040202u)

/* Codes of the host's replies (error category 3): the command has no handler, the
 * requester may not do it, the invitee refused, the invitation timed out, anything
 * else. */
#define MessageSessionReply_InvalidKemo 1
#define MessageSessionReply_RefusedByClient 10
#define MessageSessionReply_RequestDenied 13
#define MessageSessionReply_Timeout 26
#define MessageSessionReply_GeneralFailure 28

/* Reasons of the host's sign-off (error category 2 at the participant): the host shut
 * the session down, the participant was ejected, the invitation was cancelled. */
#define MessageSessionSignOff_Shutdown 2
#define MessageSessionSignOff_Ejected 3
#define MessageSessionSignOff_Cancelled 6

#ifdef __cplusplus
struct IMessageSessionOwner;
#else
typedef struct IMessageSessionOwner IMessageSessionOwner;
#endif

/* IMessageSessionOwner (implemented by the client library, which holds its id):
 * - OnStateChange(session, state, error): each new state (0 ended, with the reason;
 *   50 invited; 100 connecting; 500 joined).
 * - OnSessionChange(session): the host's session information after joining.
 * - OnUserJoined, OnUserLeft(session, participant): membership while joined.
 * - OnSendMessageReply, OnInviteReply, OnEjectReply(session, name, context, error):
 *   the host's answer to a request, with its name and the caller's context; error
 *   null for success, else category 3 with the code.
 * - OnMessageReceived(session, sender, im). */
#define ZOLT_SELF IMessageSessionOwner
ZOLT_INTERFACE_(IMessageSessionOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IMessageSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnSessionChange)(ZOLT_THIS_ IMessageSession* session) ZOLT_PURE;
  ZOLT_METHOD(OnUserJoined)(ZOLT_THIS_ IMessageSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnUserLeft)(ZOLT_THIS_ IMessageSession* session, IParticipant* participant)
      ZOLT_PURE;
  ZOLT_METHOD(OnSendMessageReply)(ZOLT_THIS_ IMessageSession* session, const char16_t* name,
                                  IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnInviteReply)(ZOLT_THIS_ IMessageSession* session, const char16_t* name,
                             IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnEjectReply)(ZOLT_THIS_ IMessageSession* session, const char16_t* name,
                            IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnMessageReceived)(ZOLT_THIS_ IMessageSession* session, IParticipant* sender,
                                 IIm* im) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IMessageSession, in slot order.
 * - SetOwner(owner).
 * - GetName, GetCreationTime, GetMaxOccupants: E_NOTIMPL.
 * - GetNumOccupants(out), GetOccupantList(out): the participants in order of arrival.
 * - IsSecure(): 1 (no).
 * - Accept(), Reject(reason): an invitation, in state 50 only (else E_UNEXPECTED).
 * - CreateMessage(text, language, out): a new IM.
 * - EncryptMessage, DecryptMessage, SecureInvite: E_NOTIMPL.
 * - SendMessage(recipient, im, context): to one participant, or to everyone for an
 *   empty name; the reply comes as OnSendMessageReply.
 * - Invite(invitee, invitation, language, service data, context): host only (else
 *   E_FAIL); MS_E_ALREADY_PARTICIPANT for a participant; the reply comes as
 *   OnInviteReply once the invitee joined or the invitation failed.
 * - Eject(name, context): the host carries it out only for its own user; the reply
 *   comes as OnEjectReply.
 * - CancelProposal(name): host only (else E_FAIL); one invitee, or everyone for an
 *   empty name.
 * - Close(): on the host, shuts the session down for everyone; a participant leaves
 *   without a notice (1).
 * Names longer than 255 UTF-8 bytes give E_INVALIDARG. */
#define ZOLT_SELF IMessageSession
ZOLT_INTERFACE_(IMessageSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IMessageSessionOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetCreationTime)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetNumOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetOccupantList)(ZOLT_THIS_ IObjectList** out) ZOLT_PURE;
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;
  ZOLT_METHOD(CreateMessage)(ZOLT_THIS_ const char16_t* text, const char16_t* language,
                             IIm** out) ZOLT_PURE;
  ZOLT_METHOD(EncryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate* signer) ZOLT_PURE;
  ZOLT_METHOD(DecryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate** signer) ZOLT_PURE;
  ZOLT_METHOD(SendMessage)(ZOLT_THIS_ const char16_t* recipient, IIm* im, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(Invite)(ZOLT_THIS_ const char16_t* invitee, const char16_t* invitation,
                      const char16_t* language, IBuffer* serviceData, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(SecureInvite)(ZOLT_THIS_ const char16_t* invitee, const char16_t* invitation,
                            const char16_t* language, IBuffer* serviceData, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(Eject)(ZOLT_THIS_ const char16_t* name, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_MESSAGE_SESSION_H */
