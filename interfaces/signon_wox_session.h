/* The login-host session: IWoxSession (CLSID_WoxSession in interfaces/class_ids.h)
 * connects to the login host through the login-host connection, optionally runs the
 * secure channel over it, sends the client information, logs the user in (challenge
 * digest, or the password inside an encrypted channel, with SecurID code exchanges),
 * keeps the session (heartbeats, reconnect ticket) and carries KEMO commands for other
 * components through per-group command streams (IKemoStream). Listeners
 * (IWoxSessionListener) register through the session's IListenable. Usable from C.
 *
 * Threads: the session, its connection, channel, timers and listeners live on one thread
 * that runs a message loop; every call and callback happens there.
 * Ownership: listeners and stream owners are held raw. Texts handed in are copied; the
 * password and SecurID code are wiped when replaced and at destruction, and never put
 * into an error. Buffers handed in stay the caller's; buffers handed to listeners are
 * lent for the call. Texts handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller. */
#ifndef INTERFACES_SIGNON_WOX_SESSION_H
#define INTERFACES_SIGNON_WOX_SESSION_H

#include <stdbool.h>

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_proxy.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_ticket.h"
#include "interfaces/signon_client_info.h"
#include "interfaces/signon_kemo_stream.h"
#include "interfaces/signon_service_ticket.h"
#include "interfaces/signon_wox.h"

ZOLT_DEFINE_GUID(IID_IWoxSession, 0xF649B2E8, 0x875E, 0x4812, 0xB9, 0x9C, 0xBD, 0xD6, 0xF9, 0x6E,
                 0x6C, 0x92)
ZOLT_DEFINE_GUID(IID_IWoxSessionListener, 0xC0B0A0D0, 0x5896, 0x4718, 0x85, 0xAF, 0xD1, 0x9C,
                 0x1C, 0xCA, 0xFE, 0x97)
ZOLT_DEFINE_GUID(IID_IWoxInternalContext, 0xF61E72FC, 0xB502, 0x4BAA, 0xB6, 0x02, 0x01, 0x2C,
                 0x11, 0x8B, 0x74, 0xC0)

/* Flags of SetConfiguration and SetTunnelConfiguration. */
typedef enum WoxSessionFlags {
  WoxSessionFlags_SecureChannel = 0x40, /* the secure channel before the login (not with 0x800) */
  WoxSessionFlags_TicketLogin = 0x100,  /* log in through a service ticket */
  WoxSessionFlags_NoRetransmit = 0x200, /* connection flag 0x1 */
  WoxSessionFlags_NoYir = 0x400,        /* connection flag 0x2; client information only */
  WoxSessionFlags_Ssl = 0x800           /* connection flag 0x4, in place of the secure channel */
} WoxSessionFlags;

/* Flags of SignOff. */
typedef enum WoxSignOffFlags {
  WoxSignOffFlags_NoWait = 0x1,        /* do not wait for the host's answer */
  WoxSignOffFlags_NoLogoffPacket = 0x2 /* send no logoff packet */
} WoxSignOffFlags;

/* Codes of error category 17 (ErrorCategory_WoxSession). */
typedef enum WoxSessionError { WoxSessionError_SSNFailure = 3 } WoxSessionError;

/* Codes of error category 8 (ErrorCategory_Session) the session reports. */
enum {
  WoxSession_E_Logoff = 1,       /* host logoff (with its text) or a failed gateway discovery */
  WoxSession_E_LoginRefused = 2  /* the subcode is the host's login result */
};

#ifdef __cplusplus
struct IWoxSession;
#else
typedef struct IWoxSession IWoxSession;
#endif

/* IWoxInternalContext: the context the session makes for a command the host started;
 * a command sent with it as context carries the host's request id. */
#define ZOLT_SELF IWoxInternalContext
ZOLT_INTERFACE_(IWoxInternalContext, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetRequestId)(ZOLT_THIS_ uint32_t* id) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IWoxSessionListener, in registration order, at once on the session's thread.
 * - OnStateChange(session, state, error): error (lent) set when the session ended with
 *   one.
 * - OnSecurIdKeyRequired(session, nextCode): answer with SetSecurIdKey.
 * - OnPasswordRequired(session): answer with SetPassword.
 * - OnPacketReceived(session, token, payload): a packet the session does not handle.
 * - OnKemoReceived(session, info, data, requestIdLow, context): a command of a group
 *   without a stream; context (lent) is the one of the request answered, or the
 *   session's internal context for a command the host started, or null.
 * - OnKemoTimeout(session, group, type, context): a request got no answer in time. */
#define ZOLT_SELF IWoxSessionListener
ZOLT_INTERFACE_(IWoxSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IWoxSession* session, WoxState state, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnSecurIdKeyRequired)(ZOLT_THIS_ IWoxSession* session, bool nextCode) ZOLT_PURE;
  ZOLT_METHOD(OnPasswordRequired)(ZOLT_THIS_ IWoxSession* session) ZOLT_PURE;
  ZOLT_METHOD(OnPacketReceived)(ZOLT_THIS_ IWoxSession* session, unsigned short token,
                                IBuffer* payload) ZOLT_PURE;
  ZOLT_METHOD(OnKemoReceived)(ZOLT_THIS_ IWoxSession* session, ZOLT_REF(KemoHeaderInfo) info,
                              IBuffer* data, uint16_t requestIdLow, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnKemoTimeout)(ZOLT_THIS_ IWoxSession* session, uint16_t group, uint16_t type,
                             IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IWoxSession, in slot order (0 unless said; E_POINTER for a null out-pointer):
 * - GetState(out).
 * - GetConfiguration(host, port, proxy, flags): all required; E_UNEXPECTED in tunnel mode.
 * - SetConfiguration(host, port, proxy, flags): E_INVALIDARG for no host or port 0;
 *   E_UNEXPECTED unless offline; leaves tunnel mode.
 * - GetTunnelConfiguration(address, netmask, flags, loginPort, gatewayPort): all
 *   required; E_UNEXPECTED outside tunnel mode.
 * - SetTunnelConfiguration(address, netmask, flags, loginPort, gatewayPort): address in
 *   host order, 0 refused (E_INVALIDARG); netmask 0 means 0xFFFFFF00; gateway port 0
 *   means 7425; E_UNEXPECTED unless offline; enters tunnel mode.
 * - GetClientInfo(out) (null when none), SetClientInfo(info) (offline only, else
 *   E_UNEXPECTED).
 * - GetServiceTicketHook(out): E_UNEXPECTED when none; SetServiceTicketHook(hook).
 * - SignOn(name, password, flag, extra): offline, or in state 250 after a screen-name
 *   switch (the kept connection logs in again at once); else E_UNEXPECTED, as for flag
 *   0x400 with 0x40, 0x100 or 0x800; ZOLT_E_NO_CLIENT_NAME without client information; else the
 *   start's result (states follow through the listeners).
 * - SignOff(flags): 1 without a connection; see WoxSignOffFlags.
 * - SetScreenName(name).
 * - SetSecurIdKey(code): sends the answer the host asked for; E_UNEXPECTED when none.
 * - SetPassword(password): sends the manual password (not with flag 0x100).
 * - SendPacket(token, payload), SendSecurePacket(first, next, token, payload): through
 *   the connection or the secure channel; E_UNEXPECTED without them.
 * - SendKemo, SendSecureKemo, SendKemoEx, SendSecureKemoEx: a KEMO command; a context
 *   (referenced until the answer or time-out) gets a request id of its own.
 * - GetKemoStream(group, out): ZOLT_E_ALREADY_EXISTS while that group has a stream.
 * - RequestExternalService(service, data, requestor, context): the address book, IMAP or
 *   SMTP service's connection ticket, asked with one "yO" packet (E_INVALIDARG for another
 *   service, E_UNEXPECTED while one is pending; data is not used). The requestor gets
 *   OnTicketReply, or OnTicketError without an error object when the host refuses.
 * - RequestTunneledService(service, requestor, context): access to a named service
 *   through a service ticket from the hook, presented to the host over group 0x23 once
 *   the secure channel is up. Only with flag 0x100 and without 0x400 (else E_UNEXPECTED);
 *   E_INVALIDARG for an empty name, E_POINTER without a requestor, E_UNEXPECTED without a
 *   hook. Offline (or after a screen-name switch) it signs on first, and that start's
 *   failure is returned. Otherwise 0: the requestor (referenced until then, as is the
 *   context) hears OnAccessGranted or OnAccessDenied once, possibly from inside the
 *   call when the hook answers at once. Errors: category 14 code 2 (the hook refused),
 *   3 (the ticket could not be presented), 9 (the session ended or switched screen
 *   names without an error of its own), the host's or the session's error. Before the
 *   session is signed on a denial ends the sign-on (state 0 with that error). With
 *   flag 0x100 SignOn itself is such a request for "login/wox": the host's grant puts
 *   the session online.
 * - GetLocalAddress, GetRemoteAddress: the connection's; E_UNEXPECTED without one.
 * - PrepareSwitchScreenName(): in states 400, 450 and 500; else E_UNEXPECTED. */
#define ZOLT_SELF IWoxSession
ZOLT_INTERFACE_(IWoxSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetState)(ZOLT_THIS_ WoxState* state) ZOLT_PURE;
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ char16_t** host, int32_t* port,
                                IProxyDescriptor** proxy, uint32_t* flags) ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ const char16_t* host, int32_t port,
                                IProxyDescriptor* proxy, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(GetTunnelConfiguration)(ZOLT_THIS_ uint32_t* address, uint32_t* netmask,
                                      uint32_t* flags, int32_t* loginPort,
                                      int32_t* gatewayPort) ZOLT_PURE;
  ZOLT_METHOD(SetTunnelConfiguration)(ZOLT_THIS_ uint32_t address, uint32_t netmask,
                                      uint32_t flags, int32_t loginPort, int32_t gatewayPort)
      ZOLT_PURE;
  ZOLT_METHOD(GetClientInfo)(ZOLT_THIS_ IZukClientInfo** info) ZOLT_PURE;
  ZOLT_METHOD(SetClientInfo)(ZOLT_THIS_ IZukClientInfo* info) ZOLT_PURE;
  ZOLT_METHOD(GetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook** hook) ZOLT_PURE;
  ZOLT_METHOD(SetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook* hook) ZOLT_PURE;
  ZOLT_METHOD(SignOn)(ZOLT_THIS_ const char16_t* screenName, const char16_t* password, bool flag,
                      IBuffer* loginExtra) ZOLT_PURE;
  ZOLT_METHOD(SignOff)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(SetScreenName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(SetSecurIdKey)(ZOLT_THIS_ const char16_t* code) ZOLT_PURE;
  ZOLT_METHOD(SetPassword)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(SendPacket)(ZOLT_THIS_ unsigned short token, IBuffer* payload) ZOLT_PURE;
  ZOLT_METHOD(SendSecurePacket)(ZOLT_THIS_ unsigned short firstToken, unsigned short nextToken,
                                unsigned short token, IBuffer* payload) ZOLT_PURE;
  ZOLT_METHOD(SendKemo)(ZOLT_THIS_ uint16_t group, uint16_t type, uint16_t version, IBuffer* data,
                        IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendSecureKemo)(ZOLT_THIS_ unsigned short firstToken, unsigned short nextToken,
                              uint16_t group, uint16_t type, uint16_t version, IBuffer* data,
                              IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendKemoEx)(ZOLT_THIS_ unsigned short token, ZOLT_REF(KemoHeaderInfo) info,
                          IBuffer* data, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendSecureKemoEx)(ZOLT_THIS_ unsigned short firstToken, unsigned short nextToken,
                                unsigned short token, ZOLT_REF(KemoHeaderInfo) info,
                                IBuffer* data, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(GetKemoStream)(ZOLT_THIS_ uint16_t group, IKemoStream** stream) ZOLT_PURE;
  ZOLT_METHOD(RequestExternalService)(ZOLT_THIS_ ZOLT_REF(GUID) service, IBuffer* data,
                                      ITicketRequestor* requestor, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestTunneledService)(ZOLT_THIS_ const char16_t* service,
                                      IServiceTicketAgentRequestor* requestor,
                                      IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(PrepareSwitchScreenName)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_WOX_SESSION_H */
