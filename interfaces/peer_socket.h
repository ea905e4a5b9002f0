/* Peer sockets of rendezvous sessions: IRendezvousSocket with its owner
 * IRendezvousSocketOwner, and IProxiedRendezvousSocket for the relayed kinds. Classes:
 * CLSID_RendezvousSocket (direct TCP), CLSID_DatagramRendezvousSocket (UDP),
 * CLSID_ProxiedRendezvousSocket (through a relay server, or a relay of the
 * address-discovery protocol's relay extension). Data never passes through these
 * operations: every peer socket also answers IInputStream and IOutputStream. Usable
 * from C.
 *
 * Threads: the thread that owns the session; every owner call arrives there.
 * Ownership: the owner is held raw (it clears itself with SetOwner(null) before it
 * goes); a proxy descriptor is held with a reference; strings handed in stay the
 * caller's, strings returned through char16_t** are allocated strings the caller frees
 * with QuibFreeString. Ports are host-order integers, hosts dotted IPv4 texts or names. */
#ifndef INTERFACES_PEER_SOCKET_H
#define INTERFACES_PEER_SOCKET_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_buffer.h"
#include "interfaces/net_kemo.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_socket.h"

ZOLT_DEFINE_GUID(IID_IRendezvousSocket, 0x27265F9F, 0x5C16, 0x4556, 0x9B, 0x7F, 0xF6, 0x31, 0xE5,
                 0xDB, 0x5C, 0x5B)
ZOLT_DEFINE_GUID(IID_IRendezvousSocketOwner, 0x6FD26512, 0xEB81, 0x4884, 0xB0, 0x43, 0x85, 0xFA,
                 0x06, 0x64, 0x99, 0xDA)
ZOLT_DEFINE_GUID(IID_IProxiedRendezvousSocket, 0x8E6F1738, 0xA933, 0x4974, 0xA0, 0x55, 0x31, 0x1E,
                 0x6E, 0xE3, 0x1C, 0xAF)

/* The relay server's refusal that asks for one new relayed proposal (no name). */
#define SocketStatus_RelayRetry ((SocketStatus)40)

/* Relay modes of CLSID_ProxiedRendezvousSocket. */
#define RendezvousRelayMode_Server 0
#define RendezvousRelayMode_Turn 3

#ifdef __cplusplus
struct IRendezvousSocket;
#else
typedef struct IRendezvousSocket IRendezvousSocket;
#endif

/* IRendezvousSocketOwner (the session): OnListening(socket): the socket waits for the
 * peer and GetLocalAddress tells what to announce; OnConnectionEstablished(socket);
 * OnConnectionClosed(socket, status). */
#define ZOLT_SELF IRendezvousSocketOwner
ZOLT_INTERFACE_(IRendezvousSocketOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnListening)(ZOLT_THIS_ IRendezvousSocket* socket) ZOLT_PURE;
  ZOLT_METHOD(OnConnectionEstablished)(ZOLT_THIS_ IRendezvousSocket* socket) ZOLT_PURE;
  ZOLT_METHOD(OnConnectionClosed)(ZOLT_THIS_ IRendezvousSocket* socket, SocketStatus status)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRendezvousSocket.
 * - Init(host, port, name, service, mode): the relay (or mapping) server, the local
 *   user's name and the rendezvous service; ignored by the direct socket (1).
 * - SetOwner(owner): raw; 0.
 * - SetProxy(descriptor): the proxy chain for outgoing connections; E_UNEXPECTED once
 *   the direct and datagram sockets are in use.
 * - Listen(port, cookie, interface, use mapping): wait for the peer; OnListening
 *   follows, never inside the call. E_UNEXPECTED when not idle; E_FAIL (direct,
 *   datagram) or E_INVALIDARG (relayed) for what the kind cannot do.
 * - Connect(host, port, cookie, interface, timeout ms): reach the peer (a timeout of 0
 *   or less: none); the outcome reaches the owner.
 * - GetLocalAddress(host, port): the address to announce (either out may be null).
 * - GetRemoteAddress(host, port): the peer's address of a direct connection.
 * - SetNoDelay(on): the TCP option of the connection; E_UNEXPECTED without one.
 * - DumpCookie(buffer): appends the 8 cookie bytes, zeros while the peer has not
 *   proven the cookie (direct and relayed kinds).
 * - VerifyCookie(cookie): 0 when it matches (or was proven before), E_FAIL when
 *   not.
 * - Close(): drops the connection and everything made for it, telling nobody; 1 when
 *   idle. */
#define ZOLT_IRENDEZVOUSSOCKET_METHODS                                                       \
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, const char16_t* name,       \
                    ZOLT_REF(GUID) service, int32_t mode) ZOLT_PURE;                          \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IRendezvousSocketOwner* owner) ZOLT_PURE;                  \
  ZOLT_METHOD(SetProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;                        \
  ZOLT_METHOD(Listen)(ZOLT_THIS_ int32_t port, ZOLT_REF(tagKemoCookie) cookie,                \
                      const char16_t* localInterface, bool useMapping) ZOLT_PURE;             \
  ZOLT_METHOD(Connect)(ZOLT_THIS_ const char16_t* host, int32_t port,                         \
                       ZOLT_REF(tagKemoCookie) cookie, const char16_t* localInterface,        \
                       int32_t timeoutMs) ZOLT_PURE;                                          \
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;          \
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;         \
  ZOLT_METHOD(SetNoDelay)(ZOLT_THIS_ bool on) ZOLT_PURE;                                      \
  ZOLT_METHOD(DumpCookie)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;                              \
  ZOLT_METHOD(VerifyCookie)(ZOLT_THIS_ ZOLT_REF(tagKemoCookie) cookie) ZOLT_PURE;             \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IRendezvousSocket
ZOLT_INTERFACE_(IRendezvousSocket, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRENDEZVOUSSOCKET_METHODS
};
#undef ZOLT_SELF

/* IProxiedRendezvousSocket: IRendezvousSocket, then SetRequestedBandwidth(n) (0) and
 * GetMaxBandwidth(out) (the requested one, or the one a relay granted; E_POINTER for a
 * null out). */
#define ZOLT_SELF IProxiedRendezvousSocket
ZOLT_INTERFACE_(IProxiedRendezvousSocket, IRendezvousSocket) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRENDEZVOUSSOCKET_METHODS)
  ZOLT_METHOD(SetRequestedBandwidth)(ZOLT_THIS_ int32_t bandwidth) ZOLT_PURE;
  ZOLT_METHOD(GetMaxBandwidth)(ZOLT_THIS_ int32_t* bandwidth) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_SOCKET_H */
