/* IServiceTicket: a credential for one named service, obtained from an authentication
 * service and presented to a server. Usable from C.
 *
 * Threads: the owner's thread only. Ownership: strings and buffers handed out are new
 * (strings freed with QuibFreeString, buffers released by the caller); buffers given
 * in are copied.
 * - Init(service, screen name): an empty service name gives 0x80000003.
 * - Set/GetTicket, Set/GetClientAuthenticator: copies; none held gives 0x8000FFFF.
 * - GetServiceName, GetScreenName, Set/GetRealm: new strings (0x80000005 for a null
 *   out, 0x80000002 when the copy cannot be made).
 * - Set/GetEmbeddedData, GetServerAuthenticator(out, kind), Set/GetServerAddress,
 *   Set/GetSessionKey, Set/GetTimes, Set/GetOptions: as the ticket kind supports them
 *   (0x80000001 otherwise). */
#ifndef INTERFACES_SIGNON_SERVICE_TICKET_H
#define INTERFACES_SIGNON_SERVICE_TICKET_H

#include "interfaces/net_buffer.h"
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

#endif /* INTERFACES_SIGNON_SERVICE_TICKET_H */
