/* IHttpStream with its owner IHttpStreamOwner: whole HTTP messages over a socket that is
 * already connected (CLSID_HttpStream, interfaces/class_ids.h). Requests and responses
 * are treated alike, so the stream serves either end of a connection. Usable from C.
 *
 * Threads: the thread that owns the socket; every owner call arrives there, later than
 * the socket event that caused it.
 * Ownership: the owner is held raw and must clear itself (SetOwner(null)) before it
 * goes; the socket is held with a reference. Headers and buffers handed to the owner are
 * lent for the call (take a reference to keep them). */
#ifndef INTERFACES_HTTP_STREAM_H
#define INTERFACES_HTTP_STREAM_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/http.h"

ZOLT_DEFINE_GUID(IID_IHttpStream, 0xD4FBA386, 0x1BBB, 0x4F76, 0xAB, 0xF3, 0xEB, 0xB3, 0xA9, 0xE6,
                 0x73, 0x18)
ZOLT_DEFINE_GUID(IID_IHttpStreamOwner, 0x933EF474, 0x4E91, 0x4D1C, 0x9C, 0xB5, 0x17, 0x58, 0xDB,
                 0xB1, 0xF2, 0xE8)

#ifdef __cplusplus
struct IHttpStream;
#else
typedef struct IHttpStream IHttpStream;
#endif

/* IHttpStreamOwner.
 * - OnMessageReceived(stream, header, body): a whole message arrived; the body's cursor
 *   is at 0 (an empty buffer for a message without body).
 * - OnClosed(stream, reserved): the connection ended; reserved is always null. */
#define ZOLT_SELF IHttpStreamOwner
ZOLT_INTERFACE_(IHttpStreamOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnMessageReceived)(ZOLT_THIS_ IHttpStream* stream, IHttpHeader* header,
                                 IBuffer* body) ZOLT_PURE;
  ZOLT_METHOD(OnClosed)(ZOLT_THIS_ IHttpStream* stream, IUnknown* reserved) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpStream.
 * - Init(socket): attaches the connected socket and becomes its owner. 0; E_POINTER
 *   for a null socket; E_FAIL when the spool or the receiver cannot be made.
 * - SetOwner(owner): stored raw (null: nobody); 0.
 * - Send(header, body): writes the head (a response when the header has a status code,
 *   else a request with path and query as target) and the body, if any; the caller sets
 *   Content-Length. What the socket does not take at once is written later, and the
 *   stream keeps itself alive until it has gone out, even when released. A message
 *   being received is dropped. 0; E_FAIL when the head cannot be written or the
 *   stream is not attached. */
#define ZOLT_SELF IHttpStream
ZOLT_INTERFACE_(IHttpStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISocket* socket) ZOLT_PURE;
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IHttpStreamOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Send)(ZOLT_THIS_ IHttpHeader* header, IBuffer* body) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_HTTP_STREAM_H */
