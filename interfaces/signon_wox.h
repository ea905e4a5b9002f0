/* The login-host connection: IWoxConnection (CLSID_WoxConnection in
 * interfaces/class_ids.h) carries the login-host session's packets (a two-character
 * token and a payload) as GIRT data frames, and in YIR mode runs the host's session
 * control (identify, configure, session token, pause and resume, redirect, reconnect
 * with retransmission). Its one owner hears state changes and every packet that is not
 * a connection command through IWoxConnectionOwner. Usable from C.
 *
 * Threads: the connection, its stream, its retry and its owner live on one thread that
 * runs a message loop; every call and callback happens there.
 * Ownership: the owner is held raw and calls SetOwner(null) before it lets the
 * connection go. Buffers handed in stay the caller's (the connection copies packets and
 * keeps a reference to the ticket); payloads handed to the owner are lent for the call.
 * Addresses are allocated strings the caller frees with QuibFreeString. The ticket is a
 * secret: it is never logged or put into an error. */
#ifndef INTERFACES_SIGNON_WOX_H
#define INTERFACES_SIGNON_WOX_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_proxy.h"

ZOLT_DEFINE_GUID(IID_IWoxConnection, 0x8C21CDBE, 0x1FFC, 0x4BC4, 0x9D, 0x40, 0x26, 0x2F, 0x2B,
                 0xFF, 0x88, 0xC5)
ZOLT_DEFINE_GUID(IID_IWoxConnectionOwner, 0xA1FC4859, 0xF9CC, 0x4B3B, 0x84, 0x04, 0x67, 0x28,
                 0x17, 0xA2, 0x14, 0xA3)

/* States of the login-host connection and session. */
typedef enum WoxState {
  WoxState_Offline = 0,
  WoxState_TunnelDiscovery = 50,
  WoxState_Connecting = 100,
  WoxState_Identifying = 150,
  WoxState_SendingClientInfo = 200,
  WoxState_ClientInfoSent = 250,
  WoxState_SecureHandshake = 300,
  WoxState_LoggingIn = 350,
  WoxState_Paused = 400,
  WoxState_Reconnecting = 450,
  WoxState_Online = 500,
  WoxState_SigningOff = 600
} WoxState;

/* Flags of Connect. */
typedef enum WoxConnectionFlags {
  WoxConnectionFlags_NoRetransmit = 0x1, /* keep no sent frames, ask for no retransmission */
  WoxConnectionFlags_NoYir = 0x2,        /* never YIR mode, whatever the host announces */
  WoxConnectionFlags_Ssl = 0x4           /* over an SSL socket, checked against the host name */
} WoxConnectionFlags;

/* Codes of error category 13 (ErrorCategory_WoxConnection). */
typedef enum WoxConnectionError {
  WoxConnectionError_Error = 1,
  WoxConnectionError_ResumeFailure = 2,
  WoxConnectionError_SessionError = 3,
  WoxConnectionError_NoTicket = 4,
  WoxConnectionError_RetransmitError = 5,
  WoxConnectionError_UnexpectedClose = 10
} WoxConnectionError;

/* Results of the connection's own steps. */
#define WOX_E_RETRANSMIT QUIB_HR(0x80040400u)    /* the host's position is no longer kept */
#define WOX_E_SESSION_LOST QUIB_HR(0x80040401u)  /* a new token while paused or reconnecting */
#define WOX_E_NO_TICKET QUIB_HR(0x80040402u)     /* redirect while paused without a ticket */
#define WOX_E_RESUME QUIB_HR(0x80040403u)        /* a queued packet could not be sent */

/* Packet tokens: two ASCII characters read as one U16. */
#define WOX_TOKEN(a, b) ((unsigned short)(((unsigned)(a) << 8) | (unsigned)(b)))

#ifdef __cplusplus
struct IWoxConnection;
#else
typedef struct IWoxConnection IWoxConnection;
#endif

/* IWoxConnectionOwner.
 * - OnStateChange(connection, state, error): at every state assignment (also when the
 *   value does not change); error (lent) is set when the connection ended with one.
 * - ProcessPacket(token, payload): a received packet that is not a connection command;
 *   the payload (lent) has its cursor after the token. */
#define ZOLT_SELF IWoxConnectionOwner
ZOLT_INTERFACE_(IWoxConnectionOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IWoxConnection* connection, WoxState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(ProcessPacket)(ZOLT_THIS_ unsigned short token, IBuffer* payload) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IWoxConnection.
 * - SetOwner(owner): kept raw; 0.
 * - Connect(host, port, proxy, flags): 1 when already online; E_UNEXPECTED in any other
 *   state but 0; the stream's connect failure (state unchanged); else state 100 and 0.
 * - Disconnect(): E_UNEXPECTED without a stream; ends the stream (a GIRT sign-off frame
 *   when signed on) and reports state 0; 0.
 * - SendPacket(token, payload or null): E_FAIL offline, E_UNEXPECTED without a
 *   stream; queued while paused or reconnecting (0); else the stream's SendData result.
 * - GetLocalAddress, GetRemoteAddress: the stream's; E_UNEXPECTED without one.
 * - IsYIR(): 0 in YIR mode, 1 otherwise.
 * - SetTicket(ticket or null): the reconnect ticket, kept with a reference; 0.
 * - SetRetryTimeout(seconds): the total time limit of reconnecting; the retry's result. */
#define ZOLT_SELF IWoxConnection
ZOLT_INTERFACE_(IWoxConnection, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IWoxConnectionOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Connect)(ZOLT_THIS_ const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                       uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(Disconnect)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SendPacket)(ZOLT_THIS_ unsigned short token, IBuffer* payload) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(IsYIR)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetTicket)(ZOLT_THIS_ IBuffer* ticket) ZOLT_PURE;
  ZOLT_METHOD(SetRetryTimeout)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_WOX_H */
