/* Command streams of the login-host session: IKemoStream carries the KEMO commands of
 * one group between the session and the one component that owns that group
 * (IKemoStreamOwner), such as the service-ticket agent (group 0x23). Usable from C.
 *
 * Threads: the session's thread only; every call and callback happens there.
 * Ownership: the owner is held raw and calls SetOwner(null) before it lets the stream
 * go. Data buffers and contexts are lent for the call; a context given to SendKemo is
 * referenced by the session until its answer or time-out has been handed back. */
#ifndef INTERFACES_SIGNON_KEMO_STREAM_H
#define INTERFACES_SIGNON_KEMO_STREAM_H

#include <stdbool.h>

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IKemoStream, 0x6C34E5AC, 0xDB05, 0x48EE, 0x94, 0x9D, 0xCA, 0xD7, 0x9B, 0x45,
                 0x7B, 0x39)
ZOLT_DEFINE_GUID(IID_IKemoStreamOwner, 0xD880D714, 0x2D4B, 0x45E5, 0x82, 0x70, 0x6E, 0xB0, 0xFF,
                 0x02, 0xD5, 0xEA)

/* The header of a KEMO command handed to and from streams. secure: the command came
 * through the secure channel or an SSL connection (ignored when sending). headerBlock:
 * the header's TLV block (lent; may be null). */
typedef struct KemoHeaderInfo {
  uint16_t group;
  uint16_t type;
  uint16_t flags;
  bool secure;
  ITlvBlock* headerBlock;
} KemoHeaderInfo;

#ifdef __cplusplus
struct IKemoStream;
#else
typedef struct IKemoStream IKemoStream;
#endif

/* IKemoStreamOwner.
 * - OnKemoReceived(stream, info, data, requestIdLow, context): a command of the
 *   stream's group; data (lent, may be null) has its cursor after the header; context
 *   is the one given with the request answered (null for commands the host starts).
 *   0 when handled, 1 when the owner does not take it.
 * - OnKemoTimeout(stream, group, type, context): the request sent with context got no
 *   answer in time. */
#define ZOLT_SELF IKemoStreamOwner
ZOLT_INTERFACE_(IKemoStreamOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnKemoReceived)(ZOLT_THIS_ IKemoStream* stream, ZOLT_REF(KemoHeaderInfo) info,
                              IBuffer* data, uint16_t requestIdLow, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnKemoTimeout)(ZOLT_THIS_ IKemoStream* stream, uint16_t group, uint16_t type,
                             IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IKemoStream: one per group.
 * - SetOwner(owner): raw; null detaches. 0.
 * - SendKemo(info, data, context): E_INVALIDARG when info's group is not the stream's;
 *   otherwise the session sends the command (data lent, may be null) and keeps context
 *   (referenced) for its answer; the send's result. */
#define ZOLT_SELF IKemoStream
ZOLT_INTERFACE_(IKemoStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IKemoStreamOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(SendKemo)(ZOLT_THIS_ ZOLT_REF(KemoHeaderInfo) info, IBuffer* data,
                        IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_KEMO_STREAM_H */
