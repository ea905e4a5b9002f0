/* Connections through proxies. A hop is described by an IProxyDescriptor (host, port,
 * credentials, flags, the further hop through which it is reached); it makes the
 * socket that reaches a destination through it (CreateSocket, usually a proxied socket,
 * CLSID_ProxiedSocket) and the handshake that asks the hop to open the way
 * (CreateInitiator, an IProxyInitiator). The proxied socket (IProxiedSocket) connects
 * to its hop, runs the handshake and then passes bytes straight through. The kinds of
 * hop add their own Init: ISocks4Descriptor, ISocks5Descriptor, IHttpsDescriptor,
 * IGenericProxy, IHttpTunnel. Usable from C.
 *
 * Threads: descriptors may be built on any thread but are then used on one; a proxied
 * socket and its initiator live on the thread that connects the socket, where every
 * notice arrives by a posted message (see interfaces/net_socket.h).
 *
 * Ownership: strings handed in stay the caller's; strings returned through char16_t**
 * are allocated strings the caller frees with QuibFreeString; interfaces returned
 * through ** carry one reference the caller releases. Owners are held raw; a next hop
 * is held with a reference. Passwords are kept as given and never logged. */
#ifndef INTERFACES_NET_PROXY_H
#define INTERFACES_NET_PROXY_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_socket.h"

ZOLT_DEFINE_GUID(IID_IProxiedSocket, 0x4658A9E0, 0x175B, 0x11D3, 0xA6, 0x37, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IProxyDescriptor, 0xE2A99270, 0x1764, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IProxyInitiator, 0x250B86D0, 0x175B, 0x11D3, 0xA6, 0x37, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IProxyInitiatorOwner, 0x1D5CE480, 0x175B, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ISocks4Descriptor, 0x5B70BEE0, 0x17A0, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ISocks5Descriptor, 0x0F220050, 0x1767, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IHttpsDescriptor, 0x80C3D920, 0x17AC, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IGenericProxy, 0x6A3A74F9, 0x61AF, 0x4775, 0xB0, 0xF6, 0x04, 0x25, 0x30,
                 0x99, 0x5E, 0x10)
ZOLT_DEFINE_GUID(IID_ISocks4Initiator, 0x6DA0CB30, 0x17A0, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ISocks5Initiator, 0xFAAEF170, 0x1767, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IHttpsInitiator, 0x9E5F1B20, 0x17AC, 0x11D3, 0xA6, 0x37, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IHttpTunnel, 0xE18F547F, 0xCDAC, 0x432C, 0x9E, 0x00, 0xB3, 0x7C, 0xED,
                 0x76, 0x70, 0x45)

/* The kinds of proxy setting (SProxySettings, core/net/proxy_settings.h). */
typedef enum ProxyType {
  ProxyType_None = 0,
  ProxyType_Socks4 = 1,
  ProxyType_Socks5 = 2,
  ProxyType_HttpsConnect = 3,
  ProxyType_HttpTunnel = 4
} ProxyType;

/* Per-hop flags read by the proxied socket. */
typedef enum ProxyDescriptorFlags {
  /* Resolve a destination that does not start with a digit before the handshake. */
  ProxyDescriptorFlags_ResolveLocally = 1,
  /* Refuse a hop that turns out to be this machine (ProxyRefused). */
  ProxyDescriptorFlags_RefuseLocalHop = 2
} ProxyDescriptorFlags;

#ifdef __cplusplus
struct IProxyDescriptor;
struct IProxyInitiator;
#else
typedef struct IProxyDescriptor IProxyDescriptor;
typedef struct IProxyInitiator IProxyInitiator;
#endif

/* IProxyInitiatorOwner: the proxied socket as its handshake sees it.
 * - SendRequest(request): sends the whole request (at most 1024 bytes, taken from
 *   position 0; the request stays the caller's) to the hop; the reply to it starts in a
 *   fresh reply buffer. 0; E_FAIL when it is too long or cannot be sent.
 * - HandoffAndConnect(): the handshake has finished; the socket reports itself
 *   connected.
 * - HandoffAndDisconnect(status): the handshake or the connection failed. */
#define ZOLT_SELF IProxyInitiatorOwner
ZOLT_INTERFACE_(IProxyInitiatorOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SendRequest)(ZOLT_THIS_ IBuffer* request) ZOLT_PURE;
  ZOLT_METHOD(HandoffAndConnect)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(HandoffAndDisconnect)(ZOLT_THIS_ SocketStatus status) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IProxyInitiator: one hop's handshake.
 * - SetOwner(owner): held raw; 0.
 * - EstablishConnection(host, port): sends the first request through the owner's
 *   SendRequest. 0; E_UNEXPECTED without an owner; E_FAIL when the request cannot be
 *   built or sent.
 * - ProcessResponse(reply, status): reads the reply from its cursor (the buffer is
 *   lent for the call). 0 when the handshake has finished, with the cursor just behind
 *   its last byte (what follows belongs to the destination); 1 when more bytes are
 *   needed or the next request has been sent; negative on failure (E_ACCESSDENIED refused
 *   credentials). It may set *status (the caller sets it to 0 first). */
#define ZOLT_IPROXYINITIATOR_METHODS                                                       \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IProxyInitiatorOwner* owner) ZOLT_PURE;                 \
  ZOLT_METHOD(EstablishConnection)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE; \
  ZOLT_METHOD(ProcessResponse)(ZOLT_THIS_ IBuffer* reply, SocketStatus* status) ZOLT_PURE;

#define ZOLT_SELF IProxyInitiator
ZOLT_INTERFACE_(IProxyInitiator, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IPROXYINITIATOR_METHODS
};
#undef ZOLT_SELF

/* The handshakes of the kinds of hop: IProxyInitiator, then Init with copies of the
 * hop's credentials (the strings stay the caller's); 0.
 * ISocks4Initiator::Init(user id): SOCKS4 CONNECT, SOCKS4A for a destination that is
 *   not a dotted IPv4 address.
 * ISocks5Initiator::Init(user, password): SOCKS5 CONNECT offering no authentication and
 *   user name/password.
 * IHttpsInitiator::Init(user, password, user agent): HTTP CONNECT, with Basic
 *   credentials when a user name is given.
 * EstablishConnection refuses with E_INVALIDARG, before anything is sent, a destination
 * or credential that the hop's request cannot carry: for SOCKS a text over 255 bytes
 * or with a character above 255; for HTTPS a host or user agent with a character above
 * 255 and a host, user agent or credential with a control character (CR, LF, ...).
 * ProcessResponse: SOCKS4 status 90, SOCKS5 reply code 0 and HTTP status 200 finish
 * the handshake; HTTP 401 and 407 are refused credentials (E_ACCESSDENIED); an unknown
 * SOCKS5 address type is E_UNEXPECTED; every other refusal E_FAIL. */
#define ZOLT_SELF ISocks4Initiator
ZOLT_INTERFACE_(ISocks4Initiator, IProxyInitiator) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYINITIATOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* user) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF ISocks5Initiator
ZOLT_INTERFACE_(ISocks5Initiator, IProxyInitiator) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYINITIATOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* user, const char16_t* password) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IHttpsInitiator
ZOLT_INTERFACE_(IHttpsInitiator, IProxyInitiator) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYINITIATOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* user, const char16_t* password,
                    const char16_t* userAgent) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IProxyDescriptor: one hop.
 * - SetHostAndPort(host, port): E_INVALIDARG for a null or empty host or port 0; 0.
 * - GetHostAndPort(host, port): copies; E_POINTER when either out is null.
 * - SetFlags(flags), GetFlags(flags): ProxyDescriptorFlags; E_POINTER for a null out.
 * - SetUsername, GetUsername, SetPassword, GetPassword: store and copy; getters give
 *   E_POINTER for a null out. A kind without a password answers E_NOTIMPL.
 * - SetProxy(next): the hop through which this one is reached (held; null clears).
 * - GetProxy(next): that hop with a reference, or null; E_POINTER for a null out.
 * - CreateSocket(socket): a new socket that reaches a destination through this hop.
 * - CreateInitiator(initiator): this hop's handshake, initialised with its
 *   credentials; 1 with a null initiator when the hop needs none; E_FAIL when it
 *   cannot be made. */
#define ZOLT_IPROXYDESCRIPTOR_METHODS                                                  \
  ZOLT_METHOD(SetHostAndPort)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE; \
  ZOLT_METHOD(GetHostAndPort)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;     \
  ZOLT_METHOD(SetFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;                           \
  ZOLT_METHOD(GetFlags)(ZOLT_THIS_ uint32_t* flags) ZOLT_PURE;                          \
  ZOLT_METHOD(SetUsername)(ZOLT_THIS_ const char16_t* user) ZOLT_PURE;                  \
  ZOLT_METHOD(GetUsername)(ZOLT_THIS_ char16_t** user) ZOLT_PURE;                       \
  ZOLT_METHOD(SetPassword)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;              \
  ZOLT_METHOD(GetPassword)(ZOLT_THIS_ char16_t** password) ZOLT_PURE;                   \
  ZOLT_METHOD(SetProxy)(ZOLT_THIS_ IProxyDescriptor* next) ZOLT_PURE;                   \
  ZOLT_METHOD(GetProxy)(ZOLT_THIS_ IProxyDescriptor** next) ZOLT_PURE;                  \
  ZOLT_METHOD(CreateSocket)(ZOLT_THIS_ ISocket** socket) ZOLT_PURE;                     \
  ZOLT_METHOD(CreateInitiator)(ZOLT_THIS_ IProxyInitiator** initiator) ZOLT_PURE;

#define ZOLT_SELF IProxyDescriptor
ZOLT_INTERFACE_(IProxyDescriptor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IPROXYDESCRIPTOR_METHODS
};
#undef ZOLT_SELF

/* IProxiedSocket: ISocket (see interfaces/net_socket.h), then Init(descriptor): the hop
 * this socket goes through (held; null: straight to the destination); 0. Call it
 * before Connect. Through a hop, Connect returns 0 once the way is under way; the
 * owner hears OnConnectionEstablished only after the hop's handshake, and connection
 * failures only as OnConnectionClosed (the stream owners get OnClosed first): while
 * the hop is reached, host statuses become proxy statuses (HostRefused is
 * ProxyRefused, HostNotFound ProxyNotFound, ...), a refused handshake is
 * ProxyAuthError or ProxyConnectError. GetRemoteAddress answers E_NOTIMPL. */
#define ZOLT_SELF IProxiedSocket
ZOLT_INTERFACE_(IProxiedSocket, ISocket) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISOCKET_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IProxyDescriptor* descriptor) ZOLT_PURE;
};
#undef ZOLT_SELF

/* The kinds of hop: IProxyDescriptor, then their Init.
 * ISocks4Descriptor::Init(host, port, user id): E_INVALIDARG for a null or empty host or
 *   port 0; sets the flags to ResolveLocally. It has no password (E_NOTIMPL).
 * ISocks5Descriptor::Init(host, port, user, password), IHttpsDescriptor::Init(host,
 *   port, user, password, user agent): the same check; flags 0.
 *   All three Inits also refuse (E_INVALIDARG) credentials and a user agent that their
 *   handshake could not send (see the initiators above).
 * IGenericProxy::Init(host, port): stored unchecked; flags 0; no handshake
 *   (CreateInitiator answers 1 with a null initiator): a socket through it connects to
 *   the hop itself.
 * IHttpTunnel::Init(host, port, user, password, user agent, request time-out): the
 *   tunnel server; its sockets are tunnel streams. */
#define ZOLT_SELF ISocks4Descriptor
ZOLT_INTERFACE_(ISocks4Descriptor, IProxyDescriptor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, const char16_t* user) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF ISocks5Descriptor
ZOLT_INTERFACE_(ISocks5Descriptor, IProxyDescriptor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, const char16_t* user,
                    const char16_t* password) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IHttpsDescriptor
ZOLT_INTERFACE_(IHttpsDescriptor, IProxyDescriptor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, const char16_t* user,
                    const char16_t* password, const char16_t* userAgent) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IGenericProxy
ZOLT_INTERFACE_(IGenericProxy, IProxyDescriptor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_IHTTPTUNNEL_METHODS                                                        \
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, const char16_t* user, \
                    const char16_t* password, const char16_t* userAgent,                 \
                    int32_t requestTimeout) ZOLT_PURE;

#define ZOLT_SELF IHttpTunnel
ZOLT_INTERFACE_(IHttpTunnel, IProxyDescriptor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROXYDESCRIPTOR_METHODS)
  ZOLT_IHTTPTUNNEL_METHODS
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_PROXY_H */
