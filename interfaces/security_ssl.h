/* The SSL/TLS client socket as its users in the core see it: ISslSocket, an ISocket
 * carrying plaintext over a plain or proxied TCP socket, made by class id
 * (CLSID_SslSocket, interfaces/class_ids.h), and ISslControl, the owner-supplied hook
 * that may override the verdict on the server's certificate. The engine behind them:
 * ISslBox (CLSID_SslBox) with its owner ISslBoxOwner and the close reasons
 * SessionCloseReason; certificates are IX509Certificate (interfaces/security_x509.h).
 * Usable from C.
 *
 * Threads: as for ISocket (interfaces/net_socket.h): the thread that connects the socket
 * or drives the box, whose queue delivers the lower streams' events; owner calls arrive
 * there, never from inside the call that caused them.
 * Ownership: controls and owners are held raw by whoever is given them and must
 * outlive their use (clear them first); the proxy descriptor given to Init and the
 * streams given to AttachStreams are held with a reference. */
#ifndef INTERFACES_SECURITY_SSL_H
#define INTERFACES_SECURITY_SSL_H

#include "interfaces/net_socket.h"

ZOLT_DEFINE_GUID(IID_ISslSocket, 0x4BE41EF3, 0xD582, 0x4326, 0x99, 0x14, 0xD2, 0xCE, 0x5A, 0xFC,
                 0x19, 0xBE)
ZOLT_DEFINE_GUID(IID_ISslControl, 0x1D6C8837, 0xC744, 0x4F67, 0x9C, 0x54, 0xCD, 0xA1, 0xF6, 0xBD,
                 0x9C, 0xCD)

ZOLT_DEFINE_GUID(IID_ISslBox, 0x1268DA1D, 0xCD3B, 0x4221, 0xBB, 0x11, 0x2C, 0x93, 0xF3, 0x3F, 0x98,
                 0xDF)
ZOLT_DEFINE_GUID(IID_ISslBoxOwner, 0xCBAA48A5, 0x8994, 0x4DFF, 0xB0, 0x59, 0xDA, 0x6F, 0xA9, 0xD7,
                 0xAB, 0x31)

#ifdef __cplusplus
struct IInputStream;
struct IOutputStream;
struct IProxyDescriptor;
struct ISslBox;
struct ISslControl;
struct IX509Certificate;
#else
typedef struct IInputStream IInputStream;
typedef struct IOutputStream IOutputStream;
typedef struct IProxyDescriptor IProxyDescriptor;
typedef struct ISslBox ISslBox;
typedef struct ISslControl ISslControl;
typedef struct IX509Certificate IX509Certificate;
#endif

/* Why a session ended (the codes of error category 11, Security). */
typedef enum SessionCloseReason {
  SessionCloseReason_OK = 0, /* orderly close */
  SessionCloseReason_Error = 1,
  SessionCloseReason_UnexpectedMessage = 2,
  SessionCloseReason_BadRecordMac = 3,
  SessionCloseReason_HandshakeFailure = 4,
  SessionCloseReason_NoCertificate = 5,
  SessionCloseReason_CertificateInvalid = 6,
  SessionCloseReason_CertificateRevoked = 8,
  SessionCloseReason_CertificateExpired = 9,
  SessionCloseReason_CertificateUnknown = 10,
  SessionCloseReason_UnexpectedClose = 20
} SessionCloseReason;

/* The side a box plays: 0 client; any other value asks for a server. */
typedef enum SslBoxMode { SslBoxMode_Client = 0, SslBoxMode_Server = 1 } SslBoxMode;

/* ISslBoxOwner.
 * - OnSessionEstablished(box): the handshake has completed.
 * - OnSessionClosed(box, reason): the session ended for any reason other than Close. */
#define ZOLT_SELF ISslBoxOwner
ZOLT_INTERFACE_(ISslBoxOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSessionEstablished)(ZOLT_THIS_ ISslBox* box) ZOLT_PURE;
  ZOLT_METHOD(OnSessionClosed)(ZOLT_THIS_ ISslBox* box, SessionCloseReason reason) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISslBox: an SSL engine between a lower stream pair and its user, who writes and reads
 * plaintext through the box's own IOutputStream and IInputStream.
 * - Init(mode, certificate, options, control): sets the engine up; the certificate (with
 *   its private key) and options serve engines with a server side; the control is held
 *   raw. E_NOTIMPL for a mode the engine does not provide.
 * - SetOwner(owner): held raw; 0.
 * - GetMode(mode): the mode; E_POINTER for null.
 * - AttachStreams(input, output): the lower streams (held); E_UNEXPECTED once a handshake
 *   has started; again while idle replaces them.
 * - StartHandshake(peerName, sessionKey, alternativeName): starts the client handshake
 *   with the name the server's certificate must carry; the session key (empty: the peer
 *   name) selects a cached session to resume. E_UNEXPECTED unless idle.
 * - Close(): ends an established session with close_notify and resets the box; the
 *   owner is not told. 0. */
#define ZOLT_SELF ISslBox
ZOLT_INTERFACE_(ISslBox, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ SslBoxMode mode, IX509Certificate* certificate, uint32_t options,
                    ISslControl* control) ZOLT_PURE;
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ ISslBoxOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(GetMode)(ZOLT_THIS_ SslBoxMode* mode) ZOLT_PURE;
  ZOLT_METHOD(AttachStreams)(ZOLT_THIS_ IInputStream* input, IOutputStream* output) ZOLT_PURE;
  ZOLT_METHOD(StartHandshake)(ZOLT_THIS_ const char16_t* peerName, const char16_t* sessionKey,
                              const char16_t* alternativeName) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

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
