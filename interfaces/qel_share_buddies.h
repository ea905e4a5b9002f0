/* Buddy-list sharing for hosts: IQelShareBuddiesManager
 * (IQelSession::GetSecondaryManager(5)) sends groups of buddies to another user; each
 * exchange is an IQelShareBuddiesSession (a secondary session of service 5). Groups
 * travel as a one-dimensional VARIANT array (lower bound 0) of VT_DISPATCH objects
 * answering IQelGroup: each group's name and its buddies' names and friendly names.
 * Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: interface outputs carry a reference
 * for the caller; VARIANT outputs are the caller's to clear (QelVarClear), cleared
 * first; inputs stay the caller's. The four IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_SHARE_BUDDIES_H
#define INTERFACES_QEL_SHARE_BUDDIES_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelShareBuddiesManager, 0x81D8B3D0, 0xC6EE, 0x408D, 0x93, 0xDC, 0xAC, 0xC9,
                0xA9, 0x35, 0xDF, 0xDC)
QEL_DEFINE_GUID(IID_IQelShareBuddiesSession, 0x4203D4F3, 0xFC58, 0x473D, 0xB5, 0xFA, 0x3A, 0x90,
                0x90, 0x78, 0xC7, 0x60)

#define QelSecondarySessionServiceId_ShareBuddies 5

/* Session properties (from 1000; below 1000 QelSecondarySessionProp); none can be put. */
typedef enum QelShareBuddiesSessionProp {
  QelShareBuddiesSessionProp_Groups = 1000 /* VT_ARRAY|VT_VARIANT of IQelGroup objects */
} QelShareBuddiesSessionProp;

/* IQelShareBuddiesSession = IQelSecondarySession (service id 5) plus get_Property_ and
 * put_Property_ (the same as get/put_Property). Accept takes the received groups; the
 * groups (1000) are built once and the same objects handed out each time. CancelProposal
 * and Eject answer E_FAIL. EndSession ends silently. Event: 501. */
#define ZOLT_SELF IQelShareBuddiesSession
ZOLT_INTERFACE_(IQelShareBuddiesSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(get_Property_)(ZOLT_THIS_ QelShareBuddiesSessionProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property_)(ZOLT_THIS_ QelShareBuddiesSessionProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelShareBuddiesManager: Send(user, groups, flags (unused), out session) proposes
 * the groups to user. E_INVALIDARG, with nothing sent, when groups is not such an
 * array; QEL_E_NOT_SUPPORTED_BY_PEER when the peer's capabilities lack buddy sharing. */
#define ZOLT_SELF IQelShareBuddiesManager
ZOLT_INTERFACE_(IQelShareBuddiesManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(Send)(ZOLT_THIS_ const char16_t* userName, VARIANT groups, int32_t flags,
                    IQelShareBuddiesSession** session) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_SHARE_BUDDIES_H */
