/* IParticipant: one member of a chat room, peer-hosted message session or conference
 * (screen name, owner flag, state). The class behind it belongs to the messaging
 * subsystem; the KEMO participant list (core/net/kemo.h) finds participants by name.
 * Usable from C.
 *
 * Threads: the owner's thread only.
 * Ownership: GetScreenName hands out an allocated string (runtime/alloc_string.h) the
 * caller frees with QuibFreeString. */
#ifndef INTERFACES_MESSAGING_PARTICIPANT_H
#define INTERFACES_MESSAGING_PARTICIPANT_H

#include "interfaces/unknown.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IParticipant, 0x80BCE71D, 0x82BA, 0x480B, 0x96, 0x73, 0x0E, 0xD9, 0x54,
                 0x16, 0x8D, 0xAA)

/* A participant's state: 0 until present, 500 present (values owned by the messaging
 * subsystem). */
typedef int32_t ParticipantState;

/* IParticipant, in slot order.
 * - GetScreenName(out): a copy of the name; E_POINTER for a null out, E_OUTOFMEMORY when
 *   the copy cannot be made.
 * - SetScreenName(name): 0.
 * - IsOwner(): 0 (yes) when the owner flag is set, else 1. SetOwner(flag): 0.
 * - GetState(out), SetState(state): 0. */
#define ZOLT_SELF IParticipant
ZOLT_INTERFACE_(IParticipant, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetScreenName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(IsOwner)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ bool owner) ZOLT_PURE;
  ZOLT_METHOD(GetState)(ZOLT_THIS_ ParticipantState* out) ZOLT_PURE;
  ZOLT_METHOD(SetState)(ZOLT_THIS_ ParticipantState state) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_PARTICIPANT_H */
