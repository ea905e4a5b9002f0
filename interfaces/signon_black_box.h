/* The login-host secure channel: IBlackBox (CLSID_BlackBox in interfaces/class_ids.h)
 * runs a client handshake with RSA key exchange over the login-host session's packets,
 * then encrypts, authenticates and frames each payload as a wrapped packet sent in
 * fragments. The box never touches a socket: its owner (the login-host session) hands
 * it the packets whose tokens the box owns and sends the packets the box gives it.
 * Usable from C.
 *
 * Threads: the box and its owner live on one thread; every call and callback happens
 * there, callbacks from inside ProcessPacket, StartHandshake or SendSecurePacket.
 * Ownership: the owner is held raw and calls SetOwner(null) (or Restart(null)) before
 * it lets the box go. Buffers handed in stay the caller's; buffers handed to the owner
 * are lent for the call; the error of OnHandshakeError is lent. Keys and secrets are the
 * box's own and are wiped when it restarts or goes; none is ever put into an error. */
#ifndef INTERFACES_SIGNON_BLACK_BOX_H
#define INTERFACES_SIGNON_BLACK_BOX_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"

ZOLT_DEFINE_GUID(IID_IBlackBox, 0x4934B51D, 0x9168, 0x48DE, 0x91, 0x64, 0x31, 0xE4, 0x75, 0x2D,
                 0x05, 0x34)
ZOLT_DEFINE_GUID(IID_IBlackBoxInternal, 0x771F735C, 0xF693, 0x4283, 0xA0, 0xD1, 0x26, 0x45, 0x9E,
                 0x92, 0x67, 0x57)
ZOLT_DEFINE_GUID(IID_IBlackBoxOwner, 0x9CFCF8B6, 0xF9B6, 0x4E5B, 0xAE, 0xEA, 0x78, 0x71, 0xB2,
                 0x91, 0xCC, 0x71)

/* Packet tokens of the channel. */
#define BLACK_BOX_TOKEN_CLIENT_HANDSHAKE ((unsigned short)0x5768) /* "Wh", sent by the box */
#define BLACK_BOX_TOKEN_SERVER_HANDSHAKE ((unsigned short)0x576B) /* "Wk" */
#define BLACK_BOX_TOKEN_FRAGMENT ((unsigned short)0x5763)         /* "Wc" */

/* Handshake message types (the first byte of a handshake message). */
typedef enum HandshakeMessage {
  HandshakeMessage_Alert = 1,
  HandshakeMessage_ClientHello = 2,
  HandshakeMessage_ServerHello = 3,
  HandshakeMessage_Certificate = 4,
  HandshakeMessage_ServerHelloDone = 6,
  HandshakeMessage_ClientKeyExchange = 7,
  HandshakeMessage_Finished = 8
} HandshakeMessage;

typedef enum HandshakeAlert {
  HandshakeAlert_UnexpectedMessage = 1,
  HandshakeAlert_HandshakeFailure = 2
} HandshakeAlert;

typedef enum HandshakeAlertLevel { HandshakeAlertLevel_Fatal = 2 } HandshakeAlertLevel;

#ifdef __cplusplus
struct IBlackBox;
#else
typedef struct IBlackBox IBlackBox;
#endif

/* IBlackBoxOwner (the login-host session).
 * - OnHandshakeComplete(box): the channel is established.
 * - OnHandshakeError(box, error): the handshake failed (category 11, code 1 for an
 *   unexpected message, 4 for a handshake failure) or the server sent a fatal alert;
 *   the box stays as it is until restarted.
 * - OnSecurePacketReceived(box, token, data): an unwrapped packet; data's cursor is at
 *   the bytes after the inner token.
 * - SendPacket(box, token, payload): sends one packet; its result is the box's. */
#define ZOLT_SELF IBlackBoxOwner
ZOLT_INTERFACE_(IBlackBoxOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnHandshakeComplete)(ZOLT_THIS_ IBlackBox* box) ZOLT_PURE;
  ZOLT_METHOD(OnHandshakeError)(ZOLT_THIS_ IBlackBox* box, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnSecurePacketReceived)(ZOLT_THIS_ IBlackBox* box, unsigned short token,
                                      IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(SendPacket)(ZOLT_THIS_ IBlackBox* box, unsigned short token, IBuffer* payload)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBlackBox.
 * - SetOwner(owner): kept raw; 0.
 * - StartHandshake(): E_UNEXPECTED unless idle; sends the client hello; the send's result.
 * - SendSecurePacket(firstToken, nextToken, token, data): E_UNEXPECTED unless established;
 *   wraps data with the inner token and sends it in fragments of at most 1019 bytes,
 *   the first with firstToken, the others with nextToken; E_FAIL when wrapping or a
 *   send fails.
 * - ProcessPacket(token, packet): "Wk" handshake data, "Wc" a fragment: 0 or the
 *   failure (E_UNEXPECTED for a fragment before the handshake completed, E_FAIL for
 *   bad data); any other token 1, nothing changed. */
#define ZOLT_SELF IBlackBox
ZOLT_INTERFACE_(IBlackBox, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IBlackBoxOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(StartHandshake)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SendSecurePacket)(ZOLT_THIS_ unsigned short firstToken, unsigned short nextToken,
                                unsigned short token, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(ProcessPacket)(ZOLT_THIS_ unsigned short token, IBuffer* packet) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBlackBoxInternal.
 * - Restart(owner): back to idle with a new owner; keys, randoms and the master secret
 *   are wiped, partial data dropped; the trusted roots stay. 0. */
#define ZOLT_SELF IBlackBoxInternal
ZOLT_INTERFACE_(IBlackBoxInternal, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Restart)(ZOLT_THIS_ IBlackBoxOwner* owner) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_BLACK_BOX_H */
