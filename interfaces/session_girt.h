/* The GIRT framing stream: IGirtStream turns a socket (plain, proxied or SSL) or an
 * open byte stream into the framed channel of the PELAN protocol, and tells its one
 * owner, IGirtStreamOwner, of the peer's sign-on, each data payload and the end of the
 * stream. Made by class id (CLSID_GirtStream, interfaces/class_ids.h). Usable from C.
 *
 * Threads: a stream, its socket, its timer and its owner live on one thread, which runs
 * a message loop; every call and every owner notification happens there, never from
 * inside the call that caused it.
 *
 * Ownership: the owner holds the stream and is held raw: it calls SetOwner(null) before
 * it lets the stream go. The SSL control is held raw. Buffers handed in stay the
 * caller's (the stream copies or references what it keeps); buffers handed to the
 * owner are lent for the call (the owner takes a reference to keep one). Addresses are
 * allocated strings the caller frees with QuibFreeString.
 *
 * Yes/no: IsConnected returns 0 for yes, 1 for no. */
#ifndef INTERFACES_SESSION_GIRT_H
#define INTERFACES_SESSION_GIRT_H

#include "interfaces/net_error.h"
#include "interfaces/security_ssl.h"

ZOLT_DEFINE_GUID(IID_IGirtStream, 0x42730030, 0x5495, 0x11D2, 0x9F, 0xF7, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IGirtStreamOwner, 0xA29DD600, 0x5495, 0x11D2, 0x9F, 0xF7, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)

/* The channel byte of a frame. Other values are accepted and ignored. */
typedef enum GirtChannel {
  GirtChannel_SignOn = 1,
  GirtChannel_Data = 2,
  GirtChannel_Error = 3,
  GirtChannel_SignOff = 4,
  GirtChannel_KeepAlive = 5,
  GirtChannel_LargeDataHead = 6,
  GirtChannel_LargeDataBody = 7,
  GirtChannel_LargeDataTail = 8
} GirtChannel;

/* Connect flags. */
typedef enum GirtConnectFlags {
  GirtConnectFlags_Ssl = 0x1,           /* through an SSL socket (CLSID_SslSocket) */
  GirtConnectFlags_WaitForPeer = 0x2,   /* answer the peer's sign-on instead of sending first */
  GirtConnectFlags_Session = 0x4,       /* carried for the connection; not used by the stream */
  GirtConnectFlags_KeepSentData = 0x8,  /* keep sent data frames for Retransmit */
  GirtConnectFlags_NoDelay = 0x10,      /* TCP no-delay after Connect (the stream always sets it) */
  GirtConnectFlags_SocketFlag = 0x20    /* passed to the socket's Connect */
} GirtConnectFlags;

/* Why a stream aborted: the codes of error category 5 (ErrorCategory_GirtStream). */
typedef enum GirtAbortReason {
  GirtAbortReason_Error = 1,                 /* write failed, error frame, bad sign-on */
  GirtAbortReason_CannotCreateComponent = 2, /* a buffer could not be made */
  GirtAbortReason_BadFraming = 3,            /* a frame did not start with 0x2A */
  GirtAbortReason_BadSequence = 4,           /* sequence gap */
  GirtAbortReason_OutOfMemory = 5,           /* the large-data buffer could not be sized */
  GirtAbortReason_BigGirtUnexpectedFrame = 6,
  GirtAbortReason_BigGirtBadTotalBytes = 7,
  GirtAbortReason_BigGirtBadHeadFrame = 8,
  GirtAbortReason_BigGirtBadVersion = 9,
  GirtAbortReason_BigGirtTooMuchData = 10
} GirtAbortReason;

/* The payload is larger than the peer's maximum frame payload. */
#define GIRT_E_PAYLOAD_TOO_LARGE QUIB_HR(0x80040201u)

#ifdef __cplusplus
struct IGirtStream;
#else
typedef struct IGirtStream IGirtStream;
#endif

/* IGirtStreamOwner.
 * - OnConnect(stream, peer sign-on): the peer's sign-on frame arrived; the payload's
 *   cursor stands after its U32 version.
 * - OnDisconnect(stream, reason, error): the stream has ended, once; reason is the
 *   peer's sign-off payload or null, error null for an orderly end. Nothing follows
 *   until the stream is connected again.
 * - ProcessData(stream, payload): one data payload (a reassembled large payload counts
 *   as one), cursor at 0. */
#define ZOLT_SELF IGirtStreamOwner
ZOLT_INTERFACE_(IGirtStreamOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnConnect)(ZOLT_THIS_ IGirtStream* stream, IBuffer* signOn) ZOLT_PURE;
  ZOLT_METHOD(OnDisconnect)(ZOLT_THIS_ IGirtStream* stream, IBuffer* reason, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(ProcessData)(ZOLT_THIS_ IGirtStream* stream, IBuffer* payload) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IGirtStream.
 * - SetOwner(owner), SetSslControl(control): kept raw; 0.
 * - Attach(input, output, flags, sign-on data): frames an open byte stream; of the
 *   flags only 0x2 is taken. Without 0x2 our sign-on frame goes out at once.
 *   E_UNEXPECTED while a stream is attached or connected; E_FAIL when the spool
 *   cannot be set up.
 * - Connect(host, port, proxy, local interface, flags, sign-on data): makes the socket
 *   (SSL for flag 0x1, else through the proxy chain when given, else plain) and starts
 *   connecting; the socket's Connect result. E_UNEXPECTED while connected; E_FAIL
 *   when a socket or spool cannot be made (also for flag 0x1 while no SSL socket class
 *   is available).
 * - Disconnect(reason): sends a sign-off frame with a copy of reason when signed on,
 *   then ends the stream with no error (the owner hears OnDisconnect); 0.
 * - IsConnected(): 0 once the framing sign-on is complete, 1 before and after.
 * - SetKeepaliveInterval(seconds): 0 restores the default; 1 to 5 or negative give
 *   E_INVALIDARG; 0.
 * - GetMaxSendSize(out): the largest payload SendData takes now (8192 until the peer
 *   says otherwise); E_POINTER for a null out.
 * - SendData(payload): one data frame (null: empty); 0 sent, 1 queued behind earlier
 *   frames; GIRT_E_PAYLOAD_TOO_LARGE when above the peer's maximum (no sequence number used);
 *   E_UNEXPECTED before Connect or Attach and after the stream ended; E_FAIL when
 *   the frame cannot be built.
 * - GetLocalAddress, GetRemoteAddress: the socket's; E_UNEXPECTED without a socket.
 * - GetLastReceivedSeqNum(out): the last data frame's number (flag 0x8).
 * - GetFirstBufferedSeqNum(out): the oldest kept frame's number, else the next send
 *   number.
 * - Retransmit(other, from): sends the payloads of the kept frames from number `from`
 *   on through other's SendData; 0; E_FAIL when from is older than the oldest kept
 *   frame or a send fails; E_POINTER for a null other.
 * - GetDataBufferCapacity(out), SetDataBufferCapacity(bytes): the byte capacity of the
 *   kept frames (16384 at first, at most 0x10000: above gives E_FAIL).
 * - SetSslRemoteId(name, other name): the names for the SSL socket's SetRemoteId; 0.
 * Null out-parameters give E_POINTER. */
#define ZOLT_SELF IGirtStream
ZOLT_INTERFACE_(IGirtStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IGirtStreamOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(SetSslControl)(ZOLT_THIS_ ISslControl* control) ZOLT_PURE;
  ZOLT_METHOD(Attach)(ZOLT_THIS_ IInputStream* input, IOutputStream* output, uint32_t flags,
                      IBuffer* signOnData) ZOLT_PURE;
  ZOLT_METHOD(Connect)(ZOLT_THIS_ const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                       const char16_t* localInterface, uint32_t flags, IBuffer* signOnData)
      ZOLT_PURE;
  ZOLT_METHOD(Disconnect)(ZOLT_THIS_ IBuffer* reason) ZOLT_PURE;
  ZOLT_METHOD(IsConnected)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetKeepaliveInterval)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;
  ZOLT_METHOD(GetMaxSendSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SendData)(ZOLT_THIS_ IBuffer* payload) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** address, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** address, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(GetLastReceivedSeqNum)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetFirstBufferedSeqNum)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(Retransmit)(ZOLT_THIS_ IGirtStream* other, uint16_t from) ZOLT_PURE;
  ZOLT_METHOD(GetDataBufferCapacity)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetDataBufferCapacity)(ZOLT_THIS_ uint32_t bytes) ZOLT_PURE;
  ZOLT_METHOD(SetSslRemoteId)(ZOLT_THIS_ const char16_t* name, const char16_t* otherName)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_GIRT_H */
