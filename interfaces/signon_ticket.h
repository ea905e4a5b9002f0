/* Sign-on: the authorizer contract (IAuthorizer, IStandardAuthorizer), the party that
 * asks for a ticket (ITicketRequestor), the connection ticket (ITicket, CLSID_Ticket in
 * interfaces/class_ids.h), the progress values and the external-service ids. Usable
 * from C.
 *
 * Threads: authorizers and tickets are used on the thread of their owner's message
 * queue only; every requestor callback comes on that thread, later than the call that
 * started the request.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) that the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller. Results: 0 success, 1 success meaning no, negative failure; E_POINTER for a
 * null out unless noted. */
#ifndef INTERFACES_SIGNON_TICKET_H
#define INTERFACES_SIGNON_TICKET_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"

ZOLT_DEFINE_GUID(IID_IAuthorizer, 0x9E6FDC90, 0x0620, 0x11D3, 0xA6, 0x33, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IStandardAuthorizer, 0x4BD5F788, 0xE04F, 0x4048, 0x87, 0x44, 0x7F, 0xBC,
                 0xDD, 0xBC, 0x9E, 0xF5)
ZOLT_DEFINE_GUID(IID_ITicketRequestor, 0xC3891DE0, 0x0622, 0x11D3, 0xA6, 0x33, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ITicket, 0x34DA7B60, 0x126B, 0x11D2, 0x88, 0x3A, 0x00, 0x20, 0xAF, 0x85,
                 0xA7, 0xF9)

/* External services a signed-on session can ask a ticket for. */
ZOLT_DEFINE_GUID(ESID_AccountLinking, 0x7AE1DCE2, 0xC365, 0x11D7, 0x82, 0x63, 0x00, 0xE0, 0x81,
                 0x10, 0x35, 0x94)
ZOLT_DEFINE_GUID(ESID_AddressBook, 0x3FF9B60D, 0xC55B, 0x4D4F, 0xB9, 0xD0, 0xCA, 0x6A, 0x0F,
                 0x57, 0x83, 0xBE)
ZOLT_DEFINE_GUID(ESID_Imap, 0x3E8001DA, 0xDE70, 0x11D3, 0xA5, 0x7D, 0x00, 0x10, 0x83, 0x34, 0x1C,
                 0xFA)
ZOLT_DEFINE_GUID(ESID_Smtp, 0x3E8001DB, 0xDE70, 0x11D3, 0xA5, 0x7D, 0x00, 0x10, 0x83, 0x34, 0x1C,
                 0xFA)
ZOLT_DEFINE_GUID(ESID_Webmail, 0x7F53F598, 0x05AA, 0x11D4, 0xA5, 0xAF, 0x00, 0x10, 0x83, 0x34,
                 0x1C, 0xFA)
ZOLT_DEFINE_GUID(ESID_Vup, 0xC28E07EC, 0x4486, 0x11D5, 0x96, 0x73, 0x00, 0x60, 0xB0, 0xEE, 0x06,
                 0x31)

/* Progress of a ticket request. */
typedef enum TicketProgress {
  TicketProgress_Idle = 0,
  TicketProgress_Started = 100,
  TicketProgress_Queued = 300,
  TicketProgress_Exchanging = 400
} TicketProgress;

/* Ticket TLV tags of login and redirect replies. */
#define TICKET_TLV_ERROR_URL 0x0004
#define TICKET_TLV_HOST 0x0005
#define TICKET_TLV_COOKIE 0x0006
#define TICKET_TLV_LOGIN_ERROR 0x0008
#define TICKET_TLV_DISCONNECT_CODE 0x0009
#define TICKET_TLV_ERROR_URL2 0x000B
#define TICKET_TLV_EMAIL 0x0011
#define TICKET_TLV_PASSWORD_URL 0x0054
#define TICKET_TLV_ACCOUNT_FLAGS 0x0055
#define TICKET_TLV_MC_SUBCODE 0x0081
#define TICKET_TLV_ACCOUNT_TYPES 0x0082
#define TICKET_TLV_DSP 0x0085
#define TICKET_TLV_CERT_NAME 0x008D
#define TICKET_TLV_CONNECTION_METHOD 0x008E
#define TICKET_TLV_OPEN_AUTH_SUBCODE 0x0093

#ifdef __cplusplus
struct IProxyDescriptor;
struct ITicket;
struct ITicketRequestor;
#else
typedef struct IProxyDescriptor IProxyDescriptor;
typedef struct ITicket ITicket;
typedef struct ITicketRequestor ITicketRequestor;
#endif

/* IAuthorizer (every authorizer).
 * - RequestTicket(requestor, context): keeps both (with references) and later reports
 *   exactly one outcome, OnTicketReply or OnTicketError, after any number of progress,
 *   token-key and password callbacks; never from inside this call. A null requestor
 *   is refused (E_INVALIDARG); a failure to start is returned and nothing is reported.
 * - GetState(out): the last progress value (0 when idle). */
#define ZOLT_SELF IAuthorizer
#define ZOLT_IAUTHORIZER_METHODS                                                               \
  ZOLT_METHOD(RequestTicket)(ZOLT_THIS_ ITicketRequestor* requestor, IUnknown* context) ZOLT_PURE; \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ TicketProgress* out) ZOLT_PURE;
ZOLT_INTERFACE_(IAuthorizer, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IAUTHORIZER_METHODS
};
#undef ZOLT_SELF

/* IStandardAuthorizer: IAuthorizer plus the configuration the session gives it, in the
 * order SetConfiguration, SetUsername, SetPassword (or SetStoredPassword), then
 * RequestTicket.
 * - Get/SetConfiguration: login host, port, proxy chain (may be null, kept with a
 *   reference) and session flags.
 * - Get/SetUsername: the screen name. SetPassword: the cleartext password (the
 *   authorizer may keep only a derived form). Get/SetStoredPassword: the derived form as
 *   text (a secret: never logged).
 * - SetTokenKey(key): the answer to OnTokenKeyRequired.
 * - GetLocalAddress, GetRemoteAddress: the addresses of the authorizer's own
 *   connection; E_UNEXPECTED when there is none. */
#define ZOLT_SELF IStandardAuthorizer
ZOLT_INTERFACE_(IStandardAuthorizer, IAuthorizer) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAUTHORIZER_METHODS)
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ char16_t** host, int32_t* port,
                                IProxyDescriptor** proxy, uint32_t* flags) ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ const char16_t* host, int32_t port,
                                IProxyDescriptor* proxy, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(GetUsername)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUsername)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(SetPassword)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(GetStoredPassword)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetStoredPassword)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(SetTokenKey)(ZOLT_THIS_ const char16_t* key) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITicketRequestor (the session, services and other ticket users), in slot order. The
 * context is the one given to RequestTicket; arguments are borrowed for the call (the
 * requestor takes references to what it keeps).
 * - OnTicketReply(context, ticket); OnTicketError(context, error);
 * - OnTicketProgress(context, progress);
 * - OnTokenKeyRequired(context, prompt or null, retry): retry 1 when an earlier key was
 *   refused; the answer goes to IStandardAuthorizer::SetTokenKey;
 * - OnPasswordRequired(context). */
#define ZOLT_SELF ITicketRequestor
ZOLT_INTERFACE_(ITicketRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnTicketReply)(ZOLT_THIS_ IUnknown* context, ITicket* ticket) ZOLT_PURE;
  ZOLT_METHOD(OnTicketError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnTicketProgress)(ZOLT_THIS_ IUnknown* context, TicketProgress progress) ZOLT_PURE;
  ZOLT_METHOD(OnTokenKeyRequired)(ZOLT_THIS_ IUnknown* context, const char16_t* prompt,
                                  uint32_t retry) ZOLT_PURE;
  ZOLT_METHOD(OnPasswordRequired)(ZOLT_THIS_ IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITicket: server host and port, the opaque sign-on cookie (a secret: never logged),
 * the TLV block it was loaded from and the error the reply carried.
 * - Init(host, port, length, cookie): a null or empty host E_INVALIDARG; the cookie is
 *   copied (E_INVALIDARG for a negative length or missing bytes).
 * - GetHost (empty when unset), GetPort.
 * - GetCookieSize, GetCookieData (the caller sizes the array with GetCookieSize),
 *   GetCookie (a clone sharing the bytes): E_FAIL without a cookie.
 * - GetCertName: TLV 0x8D of the kept block; E_FAIL without a block.
 * - GetTlvBlock: the kept block; E_FAIL without one.
 * - Load(reply, defaultPort, error): 0 a usable ticket (an error may come with it); 1
 *   the reply carried an error and no usable ticket; negative the reply could not be
 *   read (E_POINTER for a null reply). *error (optional) gets the reply's error.
 * - Dump(out): TLV 0x0006 with the cookie; E_INVALIDARG for a null buffer, E_FAIL
 *   without a cookie or when the write fails.
 * - GetConnectionMethod: TLV 0x8E of the kept block; E_UNEXPECTED without a block, the
 *   block's E_FAIL when the tag is absent (out is 0 in both cases).
 * - GetError(out): the last Load's error and 0; null and 1 when there is none. */
#define ZOLT_SELF ITicket
ZOLT_INTERFACE_(ITicket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, int32_t cookieLength,
                    const uint8_t* cookie) ZOLT_PURE;
  ZOLT_METHOD(GetHost)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetPort)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetCookieSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetCookieData)(ZOLT_THIS_ uint8_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetCookie)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(GetCertName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* reply, int32_t defaultPort, IError** error) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* out) ZOLT_PURE;
  ZOLT_METHOD(GetConnectionMethod)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetError)(ZOLT_THIS_ IError** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_TICKET_H */
