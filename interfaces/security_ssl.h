/* The SSL/TLS client socket as its users in the core see it: ISslSocket, an ISocket
 * carrying plaintext over a plain or proxied TCP socket, made by class id
 * (CLSID_SslSocket, interfaces/class_ids.h), and ISslControl, the owner-supplied hook
 * that may override the verdict on the server's certificate. The engine behind them
 * (ISslBox, IX509Certificate) belongs to the security subsystem. Usable from C.
 *
 * Threads: as for ISocket (interfaces/net_socket.h): the thread that connects the socket.
 * Ownership: the control is held raw by whoever is given it and must outlive the
 * socket's use of it; the proxy descriptor given to Init is held with a reference. */
#ifndef INTERFACES_SECURITY_SSL_H
#define INTERFACES_SECURITY_SSL_H

#include "interfaces/net_socket.h"

ZOLT_DEFINE_GUID(IID_ISslSocket, 0x4BE41EF3, 0xD582, 0x4326, 0x99, 0x14, 0xD2, 0xCE, 0x5A, 0xFC,
                 0x19, 0xBE)
ZOLT_DEFINE_GUID(IID_ISslControl, 0x1D6C8837, 0xC744, 0x4F67, 0x9C, 0x54, 0xCD, 0xA1, 0xF6, 0xBD,
                 0x9C, 0xCD)

#ifdef __cplusplus
struct IProxyDescriptor;
struct ISslBox;
struct IX509Certificate;
#else
typedef struct IProxyDescriptor IProxyDescriptor;
typedef struct ISslBox ISslBox;
typedef struct IX509Certificate IX509Certificate;
#endif

/* ISslControl.
 * - OnCertificateVerify(box, certificate, verdict): the final verdict on the server's
 *   certificate given the engine's own (0 accepted, negative refused with a reason
 *   code); the certificate is lent for the call. */
#define ZOLT_SELF ISslControl
ZOLT_INTERFACE_(ISslControl, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnCertificateVerify)(ZOLT_THIS_ ISslBox* box, IX509Certificate* certificate,
                                   int32_t verdict) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISslSocket: the six ISocket operations, then
 * - Init(control, proxy): hands the control to the secure channel and keeps the proxy
 *   chain the socket connects through (null: direct); 0.
 * - SetRemoteId(name, other name): the certificate host name to verify (empty: the
 *   connect host) and an alternative name; both copied; 0. */
#define ZOLT_SELF ISslSocket
ZOLT_INTERFACE_(ISslSocket, ISocket) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISOCKET_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISslControl* control, IProxyDescriptor* proxy) ZOLT_PURE;
  ZOLT_METHOD(SetRemoteId)(ZOLT_THIS_ const char16_t* name, const char16_t* otherName) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_SSL_H */
