/* IServiceTicketHook: the interface of the service-ticket hook, a class
 * (CLSID_ServiceTicketHook, interfaces/class_ids.h) that an outside library supplies.
 * The core registers the class id to that library at start-up and makes the hook by
 * class id; no implementation lies inside this system. Usable from C.
 *
 * Threads: the hook is used on the thread that created it.
 * Ownership: arguments are lent for the call; a buffer handed out carries one
 * reference for the caller.
 * - Reserved(): not called by the core.
 * - RequestTicket(requestor, ticket, password, context): obtains the ticket for the
 *   service the ticket names and answers through requestor (OnTicketGranted or
 *   OnTicketDenied with context), possibly from inside the call; requestor and context
 *   may be kept (referenced) until then. The password is a secret.
 * - ProcessServerData(ticket, out): the ticket's server data turned into what the
 *   client uses; a failure ends the access request.
 * - CheckServerAuthenticator(ticket): a non-negative result accepts the server's proof.
 * - OnTicketPushed(name, ticket): a ticket the host pushed without a request. */
#ifndef INTERFACES_SERVICE_TICKET_HOOK_H
#define INTERFACES_SERVICE_TICKET_HOOK_H

#include "interfaces/signon_service_ticket.h"
#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IServiceTicketHook, 0xE345EE1A, 0x8018, 0x49CF, 0xAD, 0x59, 0xD1, 0xDE,
                 0xCE, 0x31, 0x49, 0xEB)
ZOLT_DEFINE_GUID(IID_IServiceTicketRequestor, 0x2BC57E5F, 0x502D, 0x4E0A, 0xA5, 0xEA, 0x73, 0x3E,
                 0x7F, 0xEA, 0xD2, 0x8B)
ZOLT_DEFINE_GUID(IID_IServiceTicketHookCtx, 0xC9520CED, 0x9242, 0x4F6C, 0x9D, 0xDE, 0xBA, 0x81,
                 0x28, 0x62, 0x74, 0x64)

/* IServiceTicketRequestor: hears the hook's answer to RequestTicket (lent arguments).
 * - OnTicketGranted(ticket, context), OnTicketDenied(ticket, context). */
#define ZOLT_SELF IServiceTicketRequestor
ZOLT_INTERFACE_(IServiceTicketRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnTicketGranted)(ZOLT_THIS_ IServiceTicket* ticket, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnTicketDenied)(ZOLT_THIS_ IServiceTicket* ticket, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IServiceTicketHookCtx: the context the hook is given with a ticket request.
 * - GetOriginatingContext(out): the request's own context with a reference for the
 *   caller; E_UNEXPECTED when it has none, E_POINTER for a null out. */
#define ZOLT_SELF IServiceTicketHookCtx
ZOLT_INTERFACE_(IServiceTicketHookCtx, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetOriginatingContext)(ZOLT_THIS_ IUnknown** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IServiceTicketHook
ZOLT_INTERFACE_(IServiceTicketHook, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Reserved)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(RequestTicket)(ZOLT_THIS_ IServiceTicketRequestor* requestor, IServiceTicket* ticket,
                             const char16_t* password, IServiceTicketHookCtx* context) ZOLT_PURE;
  ZOLT_METHOD(ProcessServerData)(ZOLT_THIS_ IServiceTicketInternal* ticket, IBuffer** out)
      ZOLT_PURE;
  ZOLT_METHOD(CheckServerAuthenticator)(ZOLT_THIS_ IServiceTicketInternal* ticket) ZOLT_PURE;
  ZOLT_METHOD(OnTicketPushed)(ZOLT_THIS_ const char16_t* name, IBuffer* ticket) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SERVICE_TICKET_HOOK_H */
