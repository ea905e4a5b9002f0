/* Asynchronous byte streams between components: a reader owns an IInputStream and is
 * told when data is available, a writer owns an IOutputStream and is told when the
 * stream takes more. Usable from C (see interfaces/com_decl.h).
 *
 * Threads: a stream and its owner live on one thread, the thread that owns the stream;
 * every call below is made on that thread. Notifications reach the owner there, by a
 * posted message or from the stream's own message handling, never from inside the
 * Read, Write or SetOwner that caused them (a class whose documentation names an
 * exception says so); OnClosed is the last notification of its side.
 *
 * Ownership: owners are held raw and must clear themselves (SetOwner(null, null))
 * before they go; the cookie is held with a reference until the owner changes or the
 * stream goes, and is handed back with every notification. Data pointers stay the
 * caller's. */
#ifndef INTERFACES_NET_STREAM_H
#define INTERFACES_NET_STREAM_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IInputStream, 0x298C2DDC, 0x7B43, 0x45A5, 0x8D, 0xA1, 0xB3, 0x94, 0x08,
                 0x10, 0x7A, 0x07)
ZOLT_DEFINE_GUID(IID_IInputStreamOwner, 0xEA71DE51, 0xEF83, 0x43BB, 0x95, 0x03, 0xD1, 0xE1,
                 0xA0, 0x8A, 0x12, 0x21)
ZOLT_DEFINE_GUID(IID_IOutputStream, 0x7D229D5D, 0x618F, 0x4339, 0xB0, 0x0E, 0xC3, 0x9C, 0xE6,
                 0x48, 0x78, 0x93)
ZOLT_DEFINE_GUID(IID_IOutputStreamOwner, 0x07A8D210, 0x9C48, 0x4DF2, 0x92, 0x5E, 0x86, 0xCA,
                 0x94, 0xBD, 0xC1, 0x70)

#ifdef __cplusplus
struct IInputStream;
struct IOutputStream;
#else
typedef struct IInputStream IInputStream;
typedef struct IOutputStream IOutputStream;
#endif

/* IInputStreamOwner: the reader of an input stream.
 * - OnDataAvailable(stream, cookie): bytes can be read; told once per readiness: the
 *   reader reads to hear of it again.
 * - OnClosed(stream, cookie): the source has ended; no notification follows. */
#define ZOLT_SELF IInputStreamOwner
ZOLT_INTERFACE_(IInputStreamOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDataAvailable)(ZOLT_THIS_ IInputStream* stream, IUnknown* cookie) ZOLT_PURE;
  ZOLT_METHOD(OnClosed)(ZOLT_THIS_ IInputStream* stream, IUnknown* cookie) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IInputStream.
 * - SetOwner(owner, cookie): sets (or with null clears) the reader; 0. A stream that
 *   was ready tells a new owner one dispatch later.
 * - Read(size, data, read): copies up to size bytes into data; 0 with the count in the
 *   optional *read, which may be 0 when nothing is there yet (an implementation may
 *   return 1 when it read fewer bytes than asked); a negative code on failure. */
#define ZOLT_SELF IInputStream
ZOLT_INTERFACE_(IInputStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IInputStreamOwner* owner, IUnknown* cookie) ZOLT_PURE;
  ZOLT_METHOD(Read)(ZOLT_THIS_ int32_t size, uint8_t* data, int32_t* read) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IOutputStreamOwner: the writer of an output stream.
 * - OnReadyForData(stream, cookie): the stream takes data again.
 * - OnClosed(stream, cookie): the sink has ended; no notification follows. */
#define ZOLT_SELF IOutputStreamOwner
ZOLT_INTERFACE_(IOutputStreamOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnReadyForData)(ZOLT_THIS_ IOutputStream* stream, IUnknown* cookie) ZOLT_PURE;
  ZOLT_METHOD(OnClosed)(ZOLT_THIS_ IOutputStream* stream, IUnknown* cookie) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IOutputStream.
 * - SetOwner(owner, cookie): sets (or with null clears) the writer; 0.
 * - Write(size, data, written): takes up to size bytes; the optional *written gets the
 *   count taken, which may be below size; 0 means the stream takes nothing now and the
 *   writer waits for OnReadyForData. A negative code on failure. */
#define ZOLT_SELF IOutputStream
ZOLT_INTERFACE_(IOutputStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IOutputStreamOwner* owner, IUnknown* cookie) ZOLT_PURE;
  ZOLT_METHOD(Write)(ZOLT_THIS_ int32_t size, const uint8_t* data, int32_t* written) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_STREAM_H */
