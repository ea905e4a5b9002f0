/* The people of a conversation or another secondary session: IQelParticipant, as the
 * conversation events and the sessions' participant arrays hand them out. Usable from C
 * and C++.
 *
 * Threads: the session's thread only. Ownership: BSTR outputs are new strings the
 * caller frees (QelStringFree); VARIANT outputs are the caller's to clear (QelVarClear),
 * cleared first; interface outputs carry a reference. The four IDispatch operations
 * answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_CONVERSATION_H
#define INTERFACES_QEL_CONVERSATION_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_im.h"
#include "interfaces/qel_stream.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelParticipant, 0xAEF05FE8, 0xBB5F, 0x4448, 0xB2, 0x62, 0x73, 0xCC, 0x1F,
                0xA2, 0x71, 0xCD)

/* Participant properties (get only; put answers E_INVALIDARG, other ids E_INVALIDARG). */
typedef enum QelParticipantProp {
  QelParticipantProp_State = 0, /* VT_I4: 500 while taking part, 0 after leaving */
  QelParticipantProp_Owner = 1  /* VT_BOOL: owns the room or session */
} QelParticipantProp;

/* IQelParticipant, in slot order.
 * - get_Name(out): the screen name. get_User(out): the session's user of that name.
 * - get_Property(id, out): the QelParticipantProp table; E_FAIL when the record
 *   cannot be read. put_Property: E_INVALIDARG. */
#define ZOLT_SELF IQelParticipant
ZOLT_INTERFACE_(IQelParticipant, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Name)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_User)(ZOLT_THIS_ IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelParticipantProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelParticipantProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Secondary sessions: every conversation and peer session a session hands out. */
QEL_DEFINE_GUID(IID_IQelSecondarySession, 0x94BA92F6, 0xE923, 0x11D7, 0x92, 0x37, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)
/* IM conversations (standard, direct and chat). */
QEL_DEFINE_GUID(IID_IQelImSession, 0xE84328C2, 0xFAF5, 0x4F57, 0x95, 0x0D, 0x42, 0xA4, 0xBF,
                0xF2, 0xFA, 0x92)

/* The service of a secondary session (property 0). */
typedef int32_t QelSecondarySessionServiceId;
#define QelSecondarySessionServiceId_Im 1
#define QelSecondarySessionServiceId_Custom 6

/* External states of a secondary session (property 1, event 501). */
typedef enum QelSecondarySessionState {
  QelSecondarySessionState_Offline = 0,
  QelSecondarySessionState_ReceivedProposal = 50,
  QelSecondarySessionState_SentProposal = 75,
  QelSecondarySessionState_Connecting = 100,
  QelSecondarySessionState_Online = 500,
  QelSecondarySessionState_Paused = 600
} QelSecondarySessionState;

/* Properties every secondary session answers (ids below 1000; -1 is the session). */
typedef enum QelSecondarySessionProp {
  QelSecondarySessionProp_Session = -1,
  QelSecondarySessionProp_ServiceId = 0,
  QelSecondarySessionProp_State = 1,
  QelSecondarySessionProp_Invitation = 2,
  QelSecondarySessionProp_Secure = 3,
  QelSecondarySessionProp_RemoteUserName = 4,
  QelSecondarySessionProp_Participants = 5,
  QelSecondarySessionProp_MaxParticipants = 6,
  QelSecondarySessionProp_Invitees = 7,
  QelSecondarySessionProp_SessionName = 8,
  QelSecondarySessionProp_CreationTime = 9
} QelSecondarySessionProp;

/* How new incoming sessions of a service are treated (integer preferences
 * "<service>.permissions.buddies" / ".nonBuddies"). */
typedef enum QelPermissions {
  QelPermissions_Ask = 0,
  QelPermissions_Deny = 1,
  QelPermissions_Allow = 2
} QelPermissions;

/* The kind of an IM conversation (property 1000); 42 only names the preference of
 * invitations that turn a conversation into a chat. */
typedef enum QelImSessionType {
  QelImSessionType_Standard = 0,
  QelImSessionType_Direct = 1,
  QelImSessionType_Chat = 2,
  QelImSessionType_Rollover = 42
} QelImSessionType;

/* Typing state of a conversation's user or peer (event 605). */
typedef enum QelImInputState {
  QelImInputState_None = 0,
  QelImInputState_Typing = 1,
  QelImInputState_Typed = 2
} QelImInputState;

/* IM conversation properties (from 1000; below 1000 QelSecondarySessionProp). */
typedef enum QelImSessionProp {
  QelImSessionProp_SessionType = 1000,       /* VT_I4 QelImSessionType */
  QelImSessionProp_ProposedSessionType = 1001, /* VT_I4; E_FAIL without a proposal */
  QelImSessionProp_ChatExchange = 1002,
  QelImSessionProp_ChatRoomName = 1003,
  QelImSessionProp_ChatRoomFullName = 1004,
  QelImSessionProp_ChatRoomInstance = 1005,
  QelImSessionProp_CanStop = 1006,
  QelImSessionProp_PersonalityName = 1007,   /* VT_BSTR, put: empty or a text */
  QelImSessionProp_MaxImLength = 1008,       /* VT_I4 */
  QelImSessionProp_MaxImLengthAlt = 1009,    /* VT_I4 */
  QelImSessionProp_RateState = 1010,         /* VT_I4: 1 limited, 2 alert, 3 clear */
  QelImSessionProp_ReceiveRealTimeIm = 1012, /* VT_BOOL, put */
  QelImSessionProp_DirectImSessionFlag = 1013,
  QelImSessionProp_QueuedImCount = 1014      /* VT_I4: incoming IMs waiting */
} QelImSessionProp;

/* IQelSecondarySession, in slot order after IDispatch:
 * - get_ServiceId(out), get_Property(id, out VARIANT), put_Property(id, VARIANT).
 * - Accept(): takes a proposal waiting for the host (external state 50).
 * - Reject(reason): a QelResult naming the reason; declines such a proposal.
 * - Invite(name, message, out transaction id), CancelProposal(name),
 *   Eject(name, message, out transaction id), EndSession().
 * Unknown property ids answer E_INVALIDARG; operations without a meaning in the current
 * state E_FAIL; once the session is gone E_UNEXPECTED. */
#define ZOLT_IQELSECONDARYSESSION_METHODS                                                   \
  ZOLT_METHOD(get_ServiceId)(ZOLT_THIS_ QelSecondarySessionServiceId* out) ZOLT_PURE;       \
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ int32_t id, VARIANT* out) ZOLT_PURE;                 \
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ int32_t id, VARIANT value) ZOLT_PURE;                \
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ int32_t reason) ZOLT_PURE;                                 \
  ZOLT_METHOD(Invite)(ZOLT_THIS_ const char16_t* name, const char16_t* message,             \
                      int32_t* transactionId) ZOLT_PURE;                                    \
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                   \
  ZOLT_METHOD(Eject)(ZOLT_THIS_ const char16_t* name, const char16_t* message,              \
                     int32_t* transactionId) ZOLT_PURE;                                     \
  ZOLT_METHOD(EndSession)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IQelSecondarySession
ZOLT_INTERFACE_(IQelSecondarySession, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_IQELSECONDARYSESSION_METHODS
};
#undef ZOLT_SELF

/* IQelImSession = IQelSecondarySession (service id 1) plus, in slot order:
 * - get_Property_(id, out), put_Property_(id, value): the same as get/put_Property.
 * - put_InputState(state): tells the peer the host user's typing state (nothing is
 *   sent while "qelos.privacy.discloseTypingStatus" is false).
 * - SendIm(im): sends a copy of an IM made by IQelSession::CreateIm; events 600, 601
 *   at once and 602 when the server answers. QEL_E_INVALID_SESSION_STATE when the
 *   conversation has no
 *   way to send in its state; QEL_E_IM_DISCARDED when the host discarded or emptied the IM.
 * - SegmentIm(im): counts the IM's segments for the peer.
 * - ProposeChange(type): asks to change the conversation's kind.
 * - StopRecv(), StopSend(): stop the transfer of embedded data (direct IM).
 * The IM argument stays the caller's. Direct-IM and chat work answers E_NOTIMPL. */
#define ZOLT_SELF IQelImSession
ZOLT_INTERFACE_(IQelImSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(get_Property_)(ZOLT_THIS_ QelImSessionProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property_)(ZOLT_THIS_ QelImSessionProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(put_InputState)(ZOLT_THIS_ QelImInputState state) ZOLT_PURE;
  ZOLT_METHOD(SendIm)(ZOLT_THIS_ IQelIm* im) ZOLT_PURE;
  ZOLT_METHOD(SegmentIm)(ZOLT_THIS_ IQelIm* im) ZOLT_PURE;
  ZOLT_METHOD(ProposeChange)(ZOLT_THIS_ QelImSessionType type) ZOLT_PURE;
  ZOLT_METHOD(StopRecv)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(StopSend)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Custom sessions: peer sessions of a service the host names by its own rendezvous
 * service id (IQelSession::CreateCustomSession; incoming for proposals of services no
 * manager takes). */
QEL_DEFINE_GUID(IID_IQelCustomSession, 0xA3119B1A, 0x0F83, 0x4496, 0x9C, 0x2D, 0xB2, 0x80, 0xD0,
                0x9A, 0x0B, 0x8B)

/* How a custom session carries its data (property 1001). */
typedef enum QelCustomSessionMode {
  QelCustomSessionMode_Proposal = 0, /* each data item is a proposal; no connection */
  QelCustomSessionMode_Stream = 1,   /* one byte stream each way over a peer session */
  QelCustomSessionMode_Message = 2   /* messages of a multi-party message session */
} QelCustomSessionMode;

/* Custom session properties (from 1000; below 1000 QelSecondarySessionProp). */
typedef enum QelCustomSessionProp {
  QelCustomSessionProp_ServiceId = 1000, /* VT_BSTR: the service id in braces */
  QelCustomSessionProp_Mode = 1001,      /* VT_I4 QelCustomSessionMode; put only in state 0 */
  QelCustomSessionProp_Data = 1002       /* VT_DISPATCH IQelIm: sent with the invitation */
} QelCustomSessionProp;

/* IQelCustomSession = IQelSecondarySession (service id 6) plus, in slot order:
 * - SendData(name, flags, data): sends an IM of the host's (it stays the caller's);
 *   event 1002 with that IM object when the send is done. Mode 0 takes no name and no
 *   flags; E_INVALIDARG (nothing sent) when its buffer form passes 65535 bytes.
 * - GetStream(name, index, out): mode 1 only; the same stream object (one reference)
 *   on every call; name empty and index 0.
 * Received data arrives as event 1004. The four IDispatch operations answer E_NOTIMPL;
 * without a transport E_UNEXPECTED. */
#define ZOLT_SELF IQelCustomSession
ZOLT_INTERFACE_(IQelCustomSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(SendData)(ZOLT_THIS_ const char16_t* name, int32_t flags, IQelIm* data) ZOLT_PURE;
  ZOLT_METHOD(GetStream)(ZOLT_THIS_ const char16_t* name, int32_t index, IQelStream** out)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_CONVERSATION_H */
