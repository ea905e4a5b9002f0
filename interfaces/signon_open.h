/* IOpenAuthorizer: the web login authorizer's own interface (CLSID_OpenAuthorizer in
 * interfaces/class_ids.h): IStandardAuthorizer (interfaces/signon_ticket.h) followed by
 * the reservation host, the client identity and the single-sign-on address. Usable
 * from C.
 *
 * Threads: the owner's thread only, like every authorizer.
 * - SetConfiguration2(host, port): the session-reservation host and port; 0.
 * - SetClientIdentity(clientId, major, minor, point, build, distribution, name,
 *   language, country): keeps the client name and the build number as the client
 *   version; the developer key is the 16 characters after "key=" or "key:" (found
 *   without regard to case) in the name. 0x8000FFFF when the name holds neither marker.
 * - RequestTicket2(requestor, destination, context): a signed single-sign-on address
 *   for the destination, handed to the requestor's OnTicketReply one dispatch later as
 *   the ticket's host; 0x8000FFFF for a null requestor or destination. */
#ifndef INTERFACES_SIGNON_OPEN_H
#define INTERFACES_SIGNON_OPEN_H

#include "interfaces/signon_ticket.h"

ZOLT_DEFINE_GUID(IID_IOpenAuthorizer, 0x90961482, 0x4F97, 0x4573, 0xB7, 0x69, 0xF2, 0x50, 0x1C,
                 0x18, 0x79, 0x68)

/* The C view needs the slot list of IStandardAuthorizer. */
#if !defined(__cplusplus) && !defined(ZOLT_ISTANDARDAUTHORIZER_METHODS)
#error "the C view of IOpenAuthorizer needs ZOLT_ISTANDARDAUTHORIZER_METHODS"
#endif

#define ZOLT_SELF IOpenAuthorizer
ZOLT_INTERFACE_(IOpenAuthorizer, IStandardAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS ZOLT_ISTANDARDAUTHORIZER_METHODS)
  ZOLT_METHOD(SetConfiguration2)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
  ZOLT_METHOD(SetClientIdentity)(ZOLT_THIS_ int32_t clientId, int32_t major, int32_t minor,
                                 int32_t point, int32_t build, uint32_t distribution,
                                 const char16_t* name, const char16_t* language,
                                 const char16_t* country) ZOLT_PURE;
  ZOLT_METHOD(RequestTicket2)(ZOLT_THIS_ ITicketRequestor* requestor,
                              const char16_t* destination, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_OPEN_H */
