/* IVonkAuthorizer: the challenge authorizer's own interface (CLSID_VonkAuthorizer in
 * interfaces/class_ids.h): IStandardAuthorizer (interfaces/signon_ticket.h) followed by
 * the machine information mixed into the password hashes and a few hooks it does not
 * support. Usable from C.
 *
 * Threads: the owner's thread only, like every authorizer.
 * Ownership: SetMachineInfo keeps the buffer with a reference; GetMachineInfo hands out
 * the kept buffer with one reference for the caller (null when none is set).
 * - SetMachineInfo(buffer or null): 0. GetMachineInfo(out): 0 (E_POINTER for a null
 *   out).
 * - Get/SetServiceTicketHook: not supported, E_NOTIMPL.
 * - SetWembrookRegistrationHook: does nothing, 1.
 * - SetWembrookRegistrationInfo: not supported, E_NOTIMPL. */
#ifndef INTERFACES_SIGNON_VONK_H
#define INTERFACES_SIGNON_VONK_H

#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_ticket.h"

ZOLT_DEFINE_GUID(IID_IVonkAuthorizer, 0x8AEB5070, 0x0622, 0x11D3, 0xA6, 0x33, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)

#ifdef __cplusplus
struct IWembrookRegistrationHook;
#else
typedef struct IWembrookRegistrationHook IWembrookRegistrationHook;
#endif

/* The C view needs the slot list of IStandardAuthorizer. */
#if !defined(__cplusplus) && !defined(ZOLT_ISTANDARDAUTHORIZER_METHODS)
#error "the C view of IVonkAuthorizer needs ZOLT_ISTANDARDAUTHORIZER_METHODS"
#endif

#define ZOLT_SELF IVonkAuthorizer
ZOLT_INTERFACE_(IVonkAuthorizer, IStandardAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS ZOLT_ISTANDARDAUTHORIZER_METHODS)
  ZOLT_METHOD(SetMachineInfo)(ZOLT_THIS_ IBuffer* info) ZOLT_PURE;
  ZOLT_METHOD(GetMachineInfo)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(GetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook** out) ZOLT_PURE;
  ZOLT_METHOD(SetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook* hook) ZOLT_PURE;
  ZOLT_METHOD(SetWembrookRegistrationHook)(ZOLT_THIS_ IWembrookRegistrationHook* hook) ZOLT_PURE;
  ZOLT_METHOD(SetWembrookRegistrationInfo)(ZOLT_THIS_ IBuffer* info) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_VONK_H */
