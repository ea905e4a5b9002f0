/* The kinds of authorizer the client API tells apart when it configures a sign-on
 * (class ids in interfaces/class_ids.h): the Kerberos-style YUT authorizer, the web
 * login authorizer, the login-host authorizer and its tunnel-reservation authorizer.
 * Each extends IStandardAuthorizer or IAuthorizer (interfaces/signon_ticket.h) with the
 * operations below. Usable from C.
 *
 * Threads: the owner's thread only, like every authorizer.
 * Ownership: buffers and interfaces given are borrowed for the call (kept ones get a
 * reference); out-values are written by the authorizer. E_POINTER for a null out. */
#ifndef INTERFACES_SIGNON_AUTHORIZERS_H
#define INTERFACES_SIGNON_AUTHORIZERS_H

#include "interfaces/signon_ticket.h"

ZOLT_DEFINE_GUID(IID_IYutAuthorizer, 0x0B3A35E9, 0xF785, 0x4F41, 0x9C, 0x37, 0x24, 0x7A, 0x8D,
                 0xA5, 0x00, 0x65)
ZOLT_DEFINE_GUID(IID_IOpenAuthorizer, 0x424FAAB4, 0x9C5E, 0x48B7, 0x88, 0x8E, 0xF4, 0x7B, 0x80,
                 0x68, 0xAF, 0x84)
/* The login-host authorizer; its operations are in interfaces/signon_wox_authorizer.h. */
ZOLT_DEFINE_GUID(IID_IWoxAuthorizer, 0x30D89EBE, 0x22FF, 0x4EC8, 0x8D, 0x78, 0x4C, 0x01, 0x0D,
                 0xDA, 0x40, 0xA8)
ZOLT_DEFINE_GUID(IID_IQovAuthorizer, 0x799FA678, 0xE492, 0x4942, 0x87, 0x0D, 0x3D, 0x64, 0x3F, 0x0D,
                 0xAB, 0x5F)
ZOLT_DEFINE_GUID(IID_IMurnWoxAuthorizer, 0x1D886074, 0xF54D, 0x4A8B, 0xB1, 0xA3, 0x83, 0xC6, 0xC4,
                 0x49, 0x9D, 0x22)

ZOLT_DEFINE_GUID(IID_ITicketAuthorizer, 0x59C1AF19, 0xCD09, 0x4AF3, 0x97, 0xCD, 0x1D, 0x51, 0x50,
                 0x44, 0xF8, 0xCC)

/* Parameters of IYutAuthorizer::GetParameter. */
typedef enum YutAuthorizerParameter {
  YutAuthorizerParameter_SecurIdTimeout = 1 /* seconds the SecurID prompt may wait */
} YutAuthorizerParameter;

#ifdef __cplusplus
struct IKemoStream;
struct ISession;
#else
typedef struct IKemoStream IKemoStream;
typedef struct ISession ISession;
#endif

#if !defined(__cplusplus) && !defined(ZOLT_ISTANDARDAUTHORIZER_METHODS)
#error "the C view of these authorizers needs ZOLT_ISTANDARDAUTHORIZER_METHODS"
#endif

/* IYutAuthorizer, after IStandardAuthorizer:
 * - InitCache(path): the credential-cache file.
 * - SetClientInfo(record): the session's client-information record (null E_INVALIDARG).
 * - SetTgt(buffer): a ticket-granting ticket to present instead of the password.
 * - RequestTicket2(requestor, service or null, context): a ticket for a named service.
 * - GetParameter(id, out): a non-zero parameter value; E_UNEXPECTED otherwise. */
#define ZOLT_SELF IYutAuthorizer
ZOLT_INTERFACE_(IYutAuthorizer, IStandardAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS ZOLT_ISTANDARDAUTHORIZER_METHODS)
  ZOLT_METHOD(InitCache)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(SetClientInfo)(ZOLT_THIS_ IBuffer* record) ZOLT_PURE;
  ZOLT_METHOD(SetTgt)(ZOLT_THIS_ IBuffer* ticket) ZOLT_PURE;
  ZOLT_METHOD(RequestTicket2)(ZOLT_THIS_ ITicketRequestor* requestor, const char16_t* service,
                              IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(GetParameter)(ZOLT_THIS_ YutAuthorizerParameter id, uint32_t* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IOpenAuthorizer, after IStandardAuthorizer:
 * - SetConfiguration2(host, port): the redirect endpoint of the web login.
 * - SetClientIdentity(six numbers, client name, language, country): set by the core
 *   session at sign-on.
 * - RequestTicket2(requestor, destination, context): a ticket for a destination. */
#define ZOLT_SELF IOpenAuthorizer
ZOLT_INTERFACE_(IOpenAuthorizer, IStandardAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS ZOLT_ISTANDARDAUTHORIZER_METHODS)
  ZOLT_METHOD(SetConfiguration2)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
  ZOLT_METHOD(SetClientIdentity)(ZOLT_THIS_ int32_t number1, int32_t number2, int32_t number3,
                                 int32_t number4, int32_t number5, int32_t number6,
                                 const char16_t* clientName, const char16_t* language,
                                 const char16_t* country) ZOLT_PURE;
  ZOLT_METHOD(RequestTicket2)(ZOLT_THIS_ ITicketRequestor* requestor,
                              const char16_t* destination, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITicketAuthorizer, after IAuthorizer: hands out a ticket obtained in advance.
 * - Init(source): an ITicket (kept), or an IBuffer holding a serialized reservation
 *   (first U16 1) or YUT ticket information (first U16 5), read from its cursor into a
 *   new kept ticket; E_POINTER for null, E_INVALIDARG for anything else. The ticket is
 *   handed out by one RequestTicket; the next needs a new Init. */
#define ZOLT_SELF ITicketAuthorizer
ZOLT_INTERFACE_(ITicketAuthorizer, IAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IUnknown* source) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IMurnWoxAuthorizer, after IAuthorizer:
 * - Init(stream): the login-host session's command stream (kept).
 * - SetFlags(flags): the session flags; 0. */
#define ZOLT_SELF IMurnWoxAuthorizer
ZOLT_INTERFACE_(IMurnWoxAuthorizer, IAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IKemoStream* stream) ZOLT_PURE;
  ZOLT_METHOD(SetFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQovAuthorizer (account linking), after IAuthorizer:
 * - Init(session): the signed-on session the linked account's ticket is asked of (kept
 *   with a reference); E_POINTER for null.
 * - SetUsername(name): the linked screen name (a copy is kept); 0. */
#define ZOLT_SELF IQovAuthorizer
ZOLT_INTERFACE_(IQovAuthorizer, IAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session) ZOLT_PURE;
  ZOLT_METHOD(SetUsername)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_AUTHORIZERS_H */
