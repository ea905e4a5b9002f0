/* Moving bytes between the asynchronous streams of interfaces/net_stream.h: the data
 * pump copies a queue of input streams into one output stream, the buffer spool queues
 * whole buffers and writes them into one output stream as fast as it takes them. The
 * in-memory pipe (CLSID_FifoQueue) has no interface of its own: it is an IOutputStream
 * on its writing side and an IInputStream on its reading side. All are made by class
 * id (interfaces/class_ids.h). Usable from C.
 *
 * Threads: each object and its streams belong to one thread; every call and every
 * notification happens on it. Owners are held raw and clear themselves before they
 * go; streams and queued buffers are held with a reference. */
#ifndef INTERFACES_NET_SPOOL_H
#define INTERFACES_NET_SPOOL_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_stream.h"

ZOLT_DEFINE_GUID(IID_IDataPump, 0x792A002A, 0x784D, 0x4C9A, 0xAD, 0x5C, 0x90, 0xBF, 0xB1, 0x0C,
                 0x2A, 0x38)
ZOLT_DEFINE_GUID(IID_IBufferSpool, 0x8B5197B8, 0x9EDA, 0x4CBB, 0xAC, 0xD0, 0x12, 0x46, 0xDB, 0x52,
                 0x7B, 0x8B)
ZOLT_DEFINE_GUID(IID_IBufferSpoolOwner, 0x4AAC5D20, 0x84FD, 0x11D5, 0xAC, 0xF6, 0x00, 0x50, 0xDA,
                 0x6E, 0xFD, 0x22)

#ifdef __cplusplus
struct IDataPump;
struct IBufferSpool;
#else
typedef struct IDataPump IDataPump;
typedef struct IBufferSpool IBufferSpool;
#endif

/* IDataPumpOwner (no interface id: it is only handed to IDataPump::SetOwner). Told from
 * the pump's stream notifications:
 * - OnPumpProgress(pump, total): total bytes written so far, after each write that
 *   moved bytes;
 * - OnPumpComplete(pump): every attached input has ended; the pump has stopped;
 * - OnPumpOutputClosed(pump): the output stream has ended. */
#define ZOLT_SELF IDataPumpOwner
ZOLT_INTERFACE_(IDataPumpOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnPumpProgress)(ZOLT_THIS_ IDataPump* pump, int64_t total) ZOLT_PURE;
  ZOLT_METHOD(OnPumpComplete)(ZOLT_THIS_ IDataPump* pump) ZOLT_PURE;
  ZOLT_METHOD(OnPumpOutputClosed)(ZOLT_THIS_ IDataPump* pump) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDataPump.
 * - SetOwner(owner): stores the owner raw; 0.
 * - AttachInput(stream): queues the stream (with a reference) behind the inputs
 *   already attached; the first becomes the current input and the pump its reader.
 *   0, the stream's SetOwner result for the first input, or E_OUTOFMEMORY when the block
 *   buffer cannot be had.
 * - AttachOutput(stream): keeps the stream (with a reference) and becomes its writer;
 *   0; E_UNEXPECTED when an output is already attached. */
#define ZOLT_SELF IDataPump
ZOLT_INTERFACE_(IDataPump, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IDataPumpOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(AttachInput)(ZOLT_THIS_ IInputStream* stream) ZOLT_PURE;
  ZOLT_METHOD(AttachOutput)(ZOLT_THIS_ IOutputStream* stream) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBufferSpoolOwner: OnEmpty(spool) each time the queue has been drained by a ready
 * notice of the stream, and from inside SetOwner when a new owner finds it empty. */
#define ZOLT_SELF IBufferSpoolOwner
ZOLT_INTERFACE_(IBufferSpoolOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnEmpty)(ZOLT_THIS_ IBufferSpool* spool) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBufferSpool.
 * - Init(stream): keeps the stream (with a reference) and becomes its writer; 0, or
 *   E_OUTOFMEMORY when a ready stream cannot announce itself (the spool cannot write).
 * - SetOwner(owner): stores the owner raw; a new, non-null owner of an empty spool is
 *   told OnEmpty before this call returns. 0.
 * - IsEmpty(): 0 when nothing is queued, 1 when buffers wait.
 * - Send(buffer): rewinds the buffer and queues it (with a reference: the caller must
 *   not change it until it has gone out); writes at once while the stream takes data.
 *   0 when everything went out, 1 when data stays queued; E_UNEXPECTED before Init.
 * - SendBlock(size, data): writes the bytes at once when the stream takes data and
 *   nothing is queued; the bytes not taken are copied into a new queued buffer, so data
 *   stays the caller's. 0 when all was taken, 1 when bytes were queued, E_FAIL when
 *   the buffer cannot be made; E_UNEXPECTED before Init.
 * A failing stream is never reported to the caller: the spool waits for its next ready
 * notice. */
#define ZOLT_SELF IBufferSpool
ZOLT_INTERFACE_(IBufferSpool, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IOutputStream* stream) ZOLT_PURE;
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IBufferSpoolOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(IsEmpty)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Send)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(SendBlock)(ZOLT_THIS_ int32_t size, const uint8_t* data) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_SPOOL_H */
