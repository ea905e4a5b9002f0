/* The people of a conversation or another secondary session: IQelParticipant, as the
 * conversation events and the sessions' participant arrays hand them out. Usable from C
 * and C++.
 *
 * Threads: the session's thread only. Ownership: BSTR outputs are new strings the
 * caller frees (QelStringFree); VARIANT outputs are the caller's to clear (QelVarClear),
 * cleared first; interface outputs carry a reference. The four IDispatch operations
 * answer 0x80000001. */
#ifndef INTERFACES_QEL_CONVERSATION_H
#define INTERFACES_QEL_CONVERSATION_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelParticipant, 0xAEF05FE8, 0xBB5F, 0x4448, 0xB2, 0x62, 0x73, 0xCC, 0x1F,
                0xA2, 0x71, 0xCD)

/* Participant properties (get only; put answers 0x80000003, other ids 0x80000003). */
typedef enum QelParticipantProp {
  QelParticipantProp_State = 0, /* VT_I4: 500 while taking part, 0 after leaving */
  QelParticipantProp_Owner = 1  /* VT_BOOL: owns the room or session */
} QelParticipantProp;

/* IQelParticipant, in slot order.
 * - get_Name(out): the screen name. get_User(out): the session's user of that name.
 * - get_Property(id, out): the QelParticipantProp table; 0x80000008 when the record
 *   cannot be read. put_Property: 0x80000003. */
#define ZOLT_SELF IQelParticipant
ZOLT_INTERFACE_(IQelParticipant, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Name)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_User)(ZOLT_THIS_ IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelParticipantProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelParticipantProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_CONVERSATION_H */
