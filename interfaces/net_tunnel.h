/* The HTTP tunnel's two halves as they see each other: IHttpTunnelInternal, the tunnel
 * (CLSID_HttpTunnel, also an IHttpTunnel and so a proxy hop, interfaces/net_proxy.h),
 * and ITunneledSocket, one stream of it (CLSID_TunneledSocket), handed out by the
 * tunnel's CreateSocket as an ordinary ISocket. Only the tunnel calls a socket's
 * tunnel callbacks; only its sockets call the tunnel's stream operations. Usable from C.
 *
 * Threads: a tunnel and its sockets live on one thread, which runs a message loop; the
 * HTTP client's answers and every callback arrive there.
 *
 * Ownership: a socket holds its tunnel with a reference; the tunnel knows its sockets
 * raw, and a socket detaches itself (DetachStream) when it goes. Strings handed in stay
 * the caller's; strings returned through char16_t** are allocated strings the caller
 * frees with QuibFreeString. Data handed to SendData and OnDataAvailable is copied. */
#ifndef INTERFACES_NET_TUNNEL_H
#define INTERFACES_NET_TUNNEL_H

#include "interfaces/net_proxy.h"

ZOLT_DEFINE_GUID(IID_IHttpTunnelInternal, 0xBFFDE5CA, 0xAC34, 0x4356, 0xA2, 0xF3, 0x66, 0xAC,
                 0x1B, 0x99, 0xEE, 0xB4)
ZOLT_DEFINE_GUID(IID_ITunneledSocket, 0x02B888C0, 0x731F, 0x42E7, 0x83, 0xD6, 0x4E, 0x79, 0xEB,
                 0x59, 0xF2, 0x19)

/* The tunnel session's state. */
typedef enum HttpTunnelState {
  HttpTunnelState_Down = 0,
  HttpTunnelState_Starting = 1,
  HttpTunnelState_Up = 2
} HttpTunnelState;

#ifdef __cplusplus
struct IHttpTunnelInternal;
#else
typedef struct IHttpTunnelInternal IHttpTunnelInternal;
#endif

/* IHttpTunnelInternal: IHttpTunnel, then
 * - Startup(local interface): begins a tunnel session (the hello request) and tells
 *   every socket (OnTunnelStartup). 0; E_FAIL when the HTTP client refuses the
 *   settings or the hello cannot be built or sent (the tunnel is then down again and
 *   its sockets have heard OnTunnelDown(Error)).
 * - Shutdown(): nothing; 0.
 * - GetState(state): 0; E_POINTER for a null out.
 * - GetActualNetworkInterface(text): the HTTP client's local interface; E_POINTER for
 *   a null out, E_UNEXPECTED without a client.
 * - ConnectStream(id, host, port), DisconnectStream(id), SendData(id, size, data):
 *   the connect, disconnect and data frames (data cut into frames of at most 512
 *   bytes), each in a POST of its own. 0; E_UNEXPECTED unless the tunnel is up;
 *   E_INVALIDARG for a host the frame cannot carry (over 65535 bytes or a character above
 *   255); E_FAIL when a frame cannot be built or a request is refused (the tunnel
 *   then goes down with TunnelClosed).
 * - DetachStream(id): forgets the socket; the last one takes the tunnel down. 0. */
#define ZOLT_IHTTPTUNNELINTERNAL_METHODS                                                 \
  ZOLT_METHOD(Startup)(ZOLT_THIS_ const char16_t* localInterface) ZOLT_PURE;             \
  ZOLT_METHOD(Shutdown)(ZOLT_THIS) ZOLT_PURE;                                            \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ HttpTunnelState* state) ZOLT_PURE;                    \
  ZOLT_METHOD(GetActualNetworkInterface)(ZOLT_THIS_ char16_t** address) ZOLT_PURE;       \
  ZOLT_METHOD(ConnectStream)(ZOLT_THIS_ uint32_t id, const char16_t* host, int32_t port) \
      ZOLT_PURE;                                                                          \
  ZOLT_METHOD(DisconnectStream)(ZOLT_THIS_ uint32_t id) ZOLT_PURE;                       \
  ZOLT_METHOD(SendData)(ZOLT_THIS_ uint32_t id, int32_t size, const uint8_t* data) ZOLT_PURE; \
  ZOLT_METHOD(DetachStream)(ZOLT_THIS_ uint32_t id) ZOLT_PURE;

#define ZOLT_SELF IHttpTunnelInternal
ZOLT_INTERFACE_(IHttpTunnelInternal, IHttpTunnel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS ZOLT_IHTTPTUNNEL_METHODS)
  ZOLT_IHTTPTUNNELINTERNAL_METHODS
};
#undef ZOLT_SELF

/* ITunneledSocket: ISocket (interfaces/net_socket.h; GetRemoteAddress and SetNoDelay
 * answer E_NOTIMPL), then the tunnel's callbacks, each answering 0:
 * - Init(tunnel, id): the tunnel (held) and the stream id; the socket takes the
 *   tunnel's state. E_POINTER for a null tunnel, E_FAIL when the state cannot be
 *   read.
 * - OnTunnelStartup(): a session is starting.
 * - OnTunnelUp(): the session is up; a socket waiting for it asks for its stream.
 * - OnTunnelDown(status): the session ended; a socket that had asked for a stream
 *   reports the closing with status.
 * - OnStreamConnected(): the far end connected the stream; the owner hears
 *   OnConnectionEstablished and the output stream becomes ready.
 * - OnStreamDisconnected(status): the far end refused or closed the stream; the
 *   closing is reported once and the socket has no stream any more.
 * - OnDataAvailable(size, data): the stream's bytes, kept until read; E_FAIL
 *   without a receive buffer or when they cannot be kept.
 * - OnReadyForData(): nothing. */
#define ZOLT_SELF ITunneledSocket
ZOLT_INTERFACE_(ITunneledSocket, ISocket) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISOCKET_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IHttpTunnelInternal* tunnel, uint32_t id) ZOLT_PURE;
  ZOLT_METHOD(OnTunnelStartup)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnTunnelUp)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnTunnelDown)(ZOLT_THIS_ SocketStatus status) ZOLT_PURE;
  ZOLT_METHOD(OnStreamConnected)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnStreamDisconnected)(ZOLT_THIS_ SocketStatus status) ZOLT_PURE;
  ZOLT_METHOD(OnDataAvailable)(ZOLT_THIS_ int32_t size, const uint8_t* data) ZOLT_PURE;
  ZOLT_METHOD(OnReadyForData)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_TUNNEL_H */
