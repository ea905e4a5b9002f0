/* IServiceTicket: a credential for one named service, obtained from an authentication
 * service and presented to a server. Usable from C.
 *
 * Threads: the owner's thread only. Ownership: strings and buffers handed out are new
 * (strings freed with QuibFreeString, buffers released by the caller); buffers given
 * in are copied.
 * - Init(service, screen name): an empty service name gives E_INVALIDARG.
 * - Set/GetTicket, Set/GetClientAuthenticator: copies; none held gives E_UNEXPECTED.
 * - GetServiceName, GetScreenName, Set/GetRealm: new strings (E_POINTER for a null
 *   out, E_OUTOFMEMORY when the copy cannot be made).
 * - Set/GetEmbeddedData, GetServerAuthenticator(out, kind), Set/GetServerAddress,
 *   Set/GetSessionKey, Set/GetTimes, Set/GetOptions: as the ticket kind supports them
 *   (E_NOTIMPL otherwise). */
#ifndef INTERFACES_SIGNON_SERVICE_TICKET_H
#define INTERFACES_SIGNON_SERVICE_TICKET_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IServiceTicket, 0x02C9D51D, 0xAD56, 0x4C0D, 0xBB, 0xE7, 0x22, 0xB3, 0x37,
                 0xE5, 0x3D, 0x23)

/* The times of a ticket (GetTimes/SetTimes): the caller sets size to the bytes it
 * holds (28 for the whole record); each later value is filled only when size covers it.
 * All seconds since 1970, except hostTime, the server's clock when it issued the ticket. */
typedef struct ServiceTicketTimes {
  uint32_t size;
  uint32_t receiveTime;
  uint32_t hostTime;
  uint32_t authTime;
  uint32_t startTime;
  uint32_t endTime;
  uint32_t renewTill;
} ServiceTicketTimes;

#define ZOLT_SELF IServiceTicket
ZOLT_INTERFACE_(IServiceTicket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* serviceName, const char16_t* screenName) ZOLT_PURE;
  ZOLT_METHOD(SetTicket)(ZOLT_THIS_ IBuffer* ticket) ZOLT_PURE;
  ZOLT_METHOD(GetTicket)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetClientAuthenticator)(ZOLT_THIS_ IBuffer* authenticator) ZOLT_PURE;
  ZOLT_METHOD(GetClientAuthenticator)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(GetServiceName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetRealm)(ZOLT_THIS_ const char16_t* realm) ZOLT_PURE;
  ZOLT_METHOD(GetRealm)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetEmbeddedData)(ZOLT_THIS_ IBuffer* data, IBuffer* extra) ZOLT_PURE;
  ZOLT_METHOD(GetEmbeddedData)(ZOLT_THIS_ IBuffer** data, IBuffer** extra) ZOLT_PURE;
  ZOLT_METHOD(GetServerAuthenticator)(ZOLT_THIS_ IBuffer** out, int32_t* kind) ZOLT_PURE;
  ZOLT_METHOD(SetServerAddress)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
  ZOLT_METHOD(GetServerAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(SetSessionKey)(ZOLT_THIS_ uint8_t kind, IBuffer* key) ZOLT_PURE;
  ZOLT_METHOD(GetSessionKey)(ZOLT_THIS_ uint8_t* kind, IBuffer** key) ZOLT_PURE;
  ZOLT_METHOD(SetTimes)(ZOLT_THIS_ const ServiceTicketTimes* times) ZOLT_PURE;
  ZOLT_METHOD(GetTimes)(ZOLT_THIS_ ServiceTicketTimes* times) ZOLT_PURE;
  ZOLT_METHOD(SetOptions)(ZOLT_THIS_ ITlvBlock* options) ZOLT_PURE;
  ZOLT_METHOD(GetOptions)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* The slots of IServiceTicket, for interfaces that derive from it (C only). */
#define ZOLT_ISERVICETICKET_METHODS                                                           \
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* serviceName, const char16_t* screenName) ZOLT_PURE; \
  ZOLT_METHOD(SetTicket)(ZOLT_THIS_ IBuffer* ticket) ZOLT_PURE;                               \
  ZOLT_METHOD(GetTicket)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetClientAuthenticator)(ZOLT_THIS_ IBuffer* authenticator) ZOLT_PURE;           \
  ZOLT_METHOD(GetClientAuthenticator)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                    \
  ZOLT_METHOD(GetServiceName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetRealm)(ZOLT_THIS_ const char16_t* realm) ZOLT_PURE;                          \
  ZOLT_METHOD(GetRealm)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetEmbeddedData)(ZOLT_THIS_ IBuffer* data, IBuffer* extra) ZOLT_PURE;           \
  ZOLT_METHOD(GetEmbeddedData)(ZOLT_THIS_ IBuffer** data, IBuffer** extra) ZOLT_PURE;         \
  ZOLT_METHOD(GetServerAuthenticator)(ZOLT_THIS_ IBuffer** out, int32_t* kind) ZOLT_PURE;     \
  ZOLT_METHOD(SetServerAddress)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;     \
  ZOLT_METHOD(GetServerAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;         \
  ZOLT_METHOD(SetSessionKey)(ZOLT_THIS_ uint8_t kind, IBuffer* key) ZOLT_PURE;                \
  ZOLT_METHOD(GetSessionKey)(ZOLT_THIS_ uint8_t* kind, IBuffer** key) ZOLT_PURE;              \
  ZOLT_METHOD(SetTimes)(ZOLT_THIS_ const ServiceTicketTimes* times) ZOLT_PURE;                \
  ZOLT_METHOD(GetTimes)(ZOLT_THIS_ ServiceTicketTimes* times) ZOLT_PURE;                      \
  ZOLT_METHOD(SetOptions)(ZOLT_THIS_ ITlvBlock* options) ZOLT_PURE;                           \
  ZOLT_METHOD(GetOptions)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;

ZOLT_DEFINE_GUID(IID_IServiceTicketInternal, 0x530F49C1, 0x9321, 0x4862, 0xA6, 0x95, 0x01, 0x73,
                 0xC0, 0x9D, 0x54, 0x0E)
ZOLT_DEFINE_GUID(IID_IServiceTicketAgent, 0x1286BD18, 0x7F80, 0x4595, 0xAF, 0x6F, 0x7A, 0x3D,
                 0xF7, 0x29, 0x3D, 0x0E)
ZOLT_DEFINE_GUID(IID_IServiceTicketAgentRequestor, 0x2268DBCB, 0x2B76, 0x467A, 0x83, 0xC5, 0x7F,
                 0x83, 0x90, 0x97, 0x04, 0x86)

/* IServiceTicketInternal, after IServiceTicket: what the agent fills in from the
 * server's answers. Buffers given are copied, buffers handed out are new copies.
 * - SetNonce(nonce): null clears. GetNonce: none held E_UNEXPECTED.
 * - SetServerAuthenticator(buffer, kind): kind 1 or 2 (else E_INVALIDARG); null clears.
 * - SetServerData(first, second): each replaced only when not null.
 * - GetServerData(first, second): copies of those held, for the pointers given. */
#define ZOLT_SELF IServiceTicketInternal
ZOLT_INTERFACE_(IServiceTicketInternal, IServiceTicket) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISERVICETICKET_METHODS)
  ZOLT_METHOD(SetNonce)(ZOLT_THIS_ IBuffer* nonce) ZOLT_PURE;
  ZOLT_METHOD(GetNonce)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetServerAuthenticator)(ZOLT_THIS_ IBuffer* authenticator, int32_t kind) ZOLT_PURE;
  ZOLT_METHOD(SetServerData)(ZOLT_THIS_ IBuffer* first, IBuffer* second) ZOLT_PURE;
  ZOLT_METHOD(GetServerData)(ZOLT_THIS_ IBuffer** first, IBuffer** second) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Flags of IServiceTicketAgent::RequestAccess. */
typedef enum ServiceTicketAgentFlags {
  ServiceTicketAgentFlags_MutualAuth = 0x1, /* the server must prove itself */
  ServiceTicketAgentFlags_Nonce = 0x2       /* ask the server for a nonce first */
} ServiceTicketAgentFlags;

/* Codes of error category 14 (ErrorCategory_ServiceTicket). */
typedef enum ServiceTicketError {
  ServiceTicketError_Error = 1,
  ServiceTicketError_TicketRequestFailed = 2,
  ServiceTicketError_TicketPresentmentFailed = 3,
  ServiceTicketError_HostRejectedTicket = 4,
  ServiceTicketError_MutualAuthFailed = 5,
  ServiceTicketError_WonkyNonce = 6,
  ServiceTicketError_ServerDataMalformed = 7,
  ServiceTicketError_BustedPayload = 8,
  ServiceTicketError_RequestTimeout = 9
} ServiceTicketError;

#ifdef __cplusplus
struct IKemoStream;
struct IServiceTicketHook;
struct IServiceTicketAgent;
#else
typedef struct IKemoStream IKemoStream;
typedef struct IServiceTicketHook IServiceTicketHook;
typedef struct IServiceTicketAgent IServiceTicketAgent;
#endif

/* IServiceTicketAgentRequestor: hears how an access request ended, once per request.
 * Everything is lent for the call; context is the one given to RequestAccess.
 * - OnAccessGranted(agent, ticket, context).
 * - OnAccessDenied(agent, ticket, context, error): error of category 14, or the
 *   service's own (category 3). */
#define ZOLT_SELF IServiceTicketAgentRequestor
ZOLT_INTERFACE_(IServiceTicketAgentRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnAccessGranted)(ZOLT_THIS_ IServiceTicketAgent* agent, IServiceTicket* ticket,
                               IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnAccessDenied)(ZOLT_THIS_ IServiceTicketAgent* agent, IServiceTicket* ticket,
                              IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IServiceTicketAgent (CLSID_ServiceTicketAgent): presents service tickets to the login
 * host over the command stream of group 0x23. The session's thread only.
 * - Init(stream, hook): both required (E_POINTER); both referenced; the agent becomes
 *   the stream's owner until it goes.
 * - RequestAccess(ticket, requestor, flags, context): ticket and requestor required
 *   (E_POINTER); without Init E_UNEXPECTED. Sends the first command and returns; the
 *   outcome comes later through the requestor (ticket, requestor and context
 *   referenced until then). When the first send fails its result is returned and
 *   nothing is reported. */
#define ZOLT_SELF IServiceTicketAgent
ZOLT_INTERFACE_(IServiceTicketAgent, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IKemoStream* stream, IServiceTicketHook* hook) ZOLT_PURE;
  ZOLT_METHOD(RequestAccess)(ZOLT_THIS_ IServiceTicket* ticket,
                             IServiceTicketAgentRequestor* requestor, uint32_t flags,
                             IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_SERVICE_TICKET_H */
