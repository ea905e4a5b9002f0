/* Event-driven sockets (IPv4): a TCP client socket ISocket, whose bytes flow through
 * the IInputStream and IOutputStream the same object answers; a UDP socket
 * IDatagramSocket; a listening TCP socket IServerSocket; their owners; and the closing
 * statuses SocketStatus. Plain sockets are made by class id (CLSID_Socket,
 * interfaces/class_ids.h). Usable from C.
 *
 * Threads: a socket is used on one thread, the thread that opened it (Connect, Create,
 * Listen, or the Accept that made it), which must run a message loop. Every owner call
 * reaches that thread by a posted message, one dispatch after the event, never from
 * inside the operation that caused it and never on the socket thread.
 *
 * Ownership: owners are held raw and must clear themselves (SetOwner(null)) before
 * they go. Strings handed in stay the caller's; strings returned through char16_t**
 * are allocated strings (runtime/alloc_string.h) the caller frees with QuibFreeString;
 * an ISocket returned through ISocket** carries one reference the caller releases.
 * Ports are host-order integers; addresses are dotted IPv4 texts. */
#ifndef INTERFACES_NET_SOCKET_H
#define INTERFACES_NET_SOCKET_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_ISocket, 0x11667980, 0x11E8, 0x11D2, 0x9F, 0xD9, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ISocketOwner, 0x55DA8A70, 0x11DD, 0x11D2, 0x9F, 0xD9, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IDatagramSocket, 0x747D4390, 0xB0A1, 0x11D2, 0x90, 0x4E, 0x00, 0x60,
                 0xB0, 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IDatagramSocketOwner, 0x43496A42, 0xFC1B, 0x461D, 0x8E, 0x56, 0xF2, 0x85,
                 0xDE, 0x50, 0xD3, 0xE5)
ZOLT_DEFINE_GUID(IID_IServerSocket, 0x747D4391, 0xB0A1, 0x11D2, 0x90, 0x4E, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IServerSocketOwner, 0x58A87DB7, 0x0F8F, 0x48E5, 0xA0, 0x4D, 0x86, 0x4B,
                 0xA3, 0x8E, 0x0B, 0xAB)

/* Why a connection ended (the Socket error category's codes). 7 and above come from
 * proxies, the HTTP tunnel and SSL. */
typedef enum SocketStatus {
  SocketStatus_OK = 0,
  SocketStatus_Error = 1,
  SocketStatus_HostUnreachable = 2,
  SocketStatus_HostNotFound = 3,
  SocketStatus_HostRefused = 4,
  SocketStatus_HostTimeout = 5,
  SocketStatus_HostClosed = 6,
  SocketStatus_ProxyUnreachable = 7,
  SocketStatus_ProxyNotFound = 8,
  SocketStatus_ProxyRefused = 9,
  SocketStatus_ProxyTimeout = 10,
  SocketStatus_ProxyAuthError = 11,
  SocketStatus_ProxyConnectError = 12,
  SocketStatus_TunnelUnreachable = 13,
  SocketStatus_TunnelNotFound = 14,
  SocketStatus_TunnelRefused = 15,
  SocketStatus_TunnelTimeout = 16,
  SocketStatus_TunnelClosed = 17,
  SocketStatus_SslUnexpectedMessage = 18,
  SocketStatus_SslBadMac = 19,
  SocketStatus_SslHandshakeFailure = 21,
  SocketStatus_MappingFailed = 30,
  SocketStatus_ForceInt32 = 0x7FFFFFFF
} SocketStatus;

/* Flags carried in the upper bits of IServerSocket::Listen's port argument. */
typedef enum SocketFlags {
  SocketFlags_NoReuseAddress = 0x40000000
} SocketFlags;

#ifdef __cplusplus
struct ISocket;
struct IDatagramSocket;
struct IServerSocket;
#else
typedef struct ISocket ISocket;
typedef struct IDatagramSocket IDatagramSocket;
typedef struct IServerSocket IServerSocket;
#endif

/* ISocketOwner.
 * - OnConnectionEstablished(socket): the connection is up.
 * - OnConnectionClosed(socket, status): the connection failed or ended; the stream
 *   owners have had OnClosed first. The socket stays open until its owner closes it. */
#define ZOLT_SELF ISocketOwner
ZOLT_INTERFACE_(ISocketOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnConnectionEstablished)(ZOLT_THIS_ ISocket* socket) ZOLT_PURE;
  ZOLT_METHOD(OnConnectionClosed)(ZOLT_THIS_ ISocket* socket, SocketStatus status) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISocket: a TCP client socket.
 * - SetOwner(owner): stored raw (null clears); 0.
 * - Connect(host, port, local interface, flags): starts connecting to a dotted address
 *   at once, or to a host name after a lookup on a resolver thread. The flags mean
 *   nothing to a plain socket (proxied and SSL sockets use them); a null or empty local
 *   interface binds to any address. 0 when under way (the outcome reaches the owner);
 *   E_INVALIDARG for a null or empty host or a port outside 0..65535; E_UNEXPECTED
 *   when already open; E_FAIL when
 *   the socket cannot be made, bound or connected; a resolver failure as it came. On
 *   failure the socket is closed again.
 * - Close(): 0; 1 when already closed. No owner is told; nothing follows.
 * - GetLocalAddress(host, port), GetRemoteAddress(host, port): dotted address and port,
 *   either out may be null. E_UNEXPECTED when closed, E_FAIL when the system fails.
 * - SetNoDelay(on): the TCP no-delay option; E_FAIL on failure or when closed. */
#define ZOLT_ISOCKET_METHODS                                                                \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ ISocketOwner* owner) ZOLT_PURE;                          \
  ZOLT_METHOD(Connect)(ZOLT_THIS_ const char16_t* host, int32_t port,                       \
                       const char16_t* localInterface, uint32_t flags) ZOLT_PURE;           \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;        \
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;       \
  ZOLT_METHOD(SetNoDelay)(ZOLT_THIS_ bool on) ZOLT_PURE;

#define ZOLT_SELF ISocket
ZOLT_INTERFACE_(ISocket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISOCKET_METHODS
};
#undef ZOLT_SELF

/* IDatagramSocketOwner: OnDataAvailable (a datagram can be received; told again only
 * after a RecvFrom), OnReadyForData (the socket takes datagrams again). */
#define ZOLT_SELF IDatagramSocketOwner
ZOLT_INTERFACE_(IDatagramSocketOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDataAvailable)(ZOLT_THIS_ IDatagramSocket* socket) ZOLT_PURE;
  ZOLT_METHOD(OnReadyForData)(ZOLT_THIS_ IDatagramSocket* socket) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDatagramSocket: a UDP socket.
 * - SetOwner(owner): stored raw; 0.
 * - Create(port, local interface, reuse address): opens and binds (null or empty
 *   interface: any address; port 0: any port). 0; E_UNEXPECTED when already open;
 *   E_FAIL on failure (closed again).
 * - SetRemoteAddress(host, port): connects to a dotted address (no lookup).
 *   E_UNEXPECTED when closed, E_FAIL on failure.
 * - RecvFrom(size, data, host, port, received): one datagram of at most size bytes
 *   (the rest of a longer one is lost); sender's address and port to the optional outs.
 *   Nothing waiting: 0 with 0 received and "0.0.0.0" port 0. E_UNEXPECTED when closed,
 *   E_POINTER for a null data or received pointer, E_FAIL on another error.
 * - SendTo(size, data, host, port, sent): one datagram to a dotted address. When the
 *   socket takes nothing now: 0 with 0 sent, and OnReadyForData follows. E_UNEXPECTED,
 *   E_POINTER (null data or sent), E_FAIL as for RecvFrom.
 * - Close(), GetLocalAddress(host, port): as for ISocket.
 * - JoinMulticastGroup(group, port): not implemented; E_NOTIMPL. */
#define ZOLT_SELF IDatagramSocket
ZOLT_INTERFACE_(IDatagramSocket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IDatagramSocketOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Create)(ZOLT_THIS_ int32_t port, const char16_t* localInterface,
                      bool reuseAddress) ZOLT_PURE;
  ZOLT_METHOD(SetRemoteAddress)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
  ZOLT_METHOD(RecvFrom)(ZOLT_THIS_ int32_t size, uint8_t* data, char16_t** host,
                        int32_t* port, int32_t* received) ZOLT_PURE;
  ZOLT_METHOD(SendTo)(ZOLT_THIS_ int32_t size, const uint8_t* data, const char16_t* host,
                      int32_t port, int32_t* sent) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(JoinMulticastGroup)(ZOLT_THIS_ const char16_t* group, int32_t port) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IServerSocketOwner: OnConnectionReceived(socket): a connection waits for Accept;
 * told again only after an Accept. */
#define ZOLT_SELF IServerSocketOwner
ZOLT_INTERFACE_(IServerSocketOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnConnectionReceived)(ZOLT_THIS_ IServerSocket* socket) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IServerSocket: a listening TCP socket.
 * - SetOwner(owner): stored raw; 0.
 * - Listen(port, local interface): the low 16 bits are the port (0: any);
 *   SocketFlags_NoReuseAddress in the same argument leaves the address-reuse option
 *   unset. Backlog 5. 0; E_UNEXPECTED when already open; E_FAIL on failure.
 * - Accept(socket, host, port): the waiting connection as a connected ISocket (one
 *   reference for the caller) belonging to the calling thread, its peer's address to
 *   the optional outs. E_UNEXPECTED when closed, E_POINTER for a null socket out,
 *   E_OUTOFMEMORY when the object cannot be made, E_FAIL when the accept fails.
 * - Close(), GetLocalAddress(host, port): as for ISocket. */
#define ZOLT_SELF IServerSocket
ZOLT_INTERFACE_(IServerSocket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IServerSocketOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Listen)(ZOLT_THIS_ int32_t port, const char16_t* localInterface) ZOLT_PURE;
  ZOLT_METHOD(Accept)(ZOLT_THIS_ ISocket** socket, char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_SOCKET_H */
