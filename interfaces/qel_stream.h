/* Byte streams the client API hands to hosts: IQelStream (the host face, with the
 * listener that hears when a stream can go on) together with the structured-storage
 * stream interfaces ISequentialStream and IStream. Usable from C and C++.
 *
 * Threads: a stream belongs to the thread that made it; call it there. Its events are
 * delivered there, never from inside the host's own Read, Write or SetAsyncListener.
 * Ownership: Stat's name is allocated with QelMemAlloc's allocator (DwemTaskMemAlloc)
 * and freed by the caller (QelMemFree); Clone's out-pointer receives a new reference;
 * data buffers stay the caller's. */
#ifndef INTERFACES_QEL_STREAM_H
#define INTERFACES_QEL_STREAM_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"

QEL_DEFINE_GUID(IID_IQelStream, 0x49876E6B, 0x7242, 0x427D, 0xA7, 0x5E, 0x76, 0x4E, 0xC4, 0xC8,
                0xC4, 0x11)
QEL_DEFINE_GUID(IID_IQelStreamListener, 0x2C3C9AB6, 0xFB7A, 0x473F, 0xB6, 0x32, 0x88, 0xC2, 0x83,
                0x40, 0xF9, 0x88)
QEL_DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00,
                0x44, 0x77, 0x3D)
QEL_DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)

#ifdef __cplusplus
struct IStream;
struct IQelStream;
#else
typedef struct IStream IStream;
typedef struct IQelStream IQelStream;
#endif

/* Seek origins. */
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
/* Stat flag: leave the name out. */
#define STATFLAG_NONAME 1
/* Stat's kind of object. */
#define STGTY_STREAM 2

#ifndef QEL_FILETIME_DEFINED
#define QEL_FILETIME_DEFINED
typedef struct tagFILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;
#endif

/* What Stat reports: the stream's total length in cbSize, its name (or null) in
 * pwcsName; the other fields are zero. */
typedef struct tagSTATSTG {
  char16_t* pwcsName;
  uint32_t type;
  uint64_t cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  uint32_t grfMode;
  uint32_t grfLocksSupported;
  GUID clsid;
  uint32_t grfStateBits;
  uint32_t reserved;
} STATSTG;

/* ISequentialStream.
 * - Read(buffer, count, out read): 0 with bytes (more may follow), 1 when the stream's
 *   total length has been delivered, E_PENDING when nothing is there now (wait for
 *   the listener's OnDataAvailable); E_POINTER for a null buffer.
 * - Write(data, count, out written): the same for room (OnReadyForData). */
#define ZOLT_ISEQUENTIALSTREAM_OWN_METHODS                                                   \
  ZOLT_METHOD(Read)(ZOLT_THIS_ void* buffer, uint32_t count, uint32_t* read) ZOLT_PURE;       \
  ZOLT_METHOD(Write)(ZOLT_THIS_ const void* data, uint32_t count, uint32_t* written) ZOLT_PURE;
#define ZOLT_ISEQUENTIALSTREAM_METHODS ZOLT_IUNKNOWN_METHODS ZOLT_ISEQUENTIALSTREAM_OWN_METHODS

#define ZOLT_SELF ISequentialStream
ZOLT_INTERFACE_(ISequentialStream, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISEQUENTIALSTREAM_OWN_METHODS
};
#undef ZOLT_SELF

/* IStream.
 * - Seek(offset, origin, out position): moves within streams over memory or files;
 *   the bytes after the new position are then what is left to read (Read answers 1
 *   once they are read); E_NOTIMPL for streams over a peer's connection.
 * - Commit(0): flushes and tells the clones of new data; other flags E_INVALIDARG.
 * - Stat(out, flags): size and name (see STATSTG); the caller frees the name.
 * - Clone(out): a new stream over the same data from its start (memory and file
 *   streams; E_NOTIMPL otherwise).
 * - SetSize, CopyTo, Revert, LockRegion, UnlockRegion: E_NOTIMPL. */
#define ZOLT_SELF IStream
ZOLT_INTERFACE_(IStream, ISequentialStream) {
  ZOLT_INHERIT(ZOLT_ISEQUENTIALSTREAM_METHODS)
  ZOLT_METHOD(Seek)(ZOLT_THIS_ int64_t offset, uint32_t origin, uint64_t* position) ZOLT_PURE;
  ZOLT_METHOD(SetSize)(ZOLT_THIS_ uint64_t size) ZOLT_PURE;
  ZOLT_METHOD(CopyTo)(ZOLT_THIS_ IStream* to, uint64_t count, uint64_t* read, uint64_t* written)
      ZOLT_PURE;
  ZOLT_METHOD(Commit)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(Revert)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(LockRegion)(ZOLT_THIS_ uint64_t offset, uint64_t count, uint32_t type) ZOLT_PURE;
  ZOLT_METHOD(UnlockRegion)(ZOLT_THIS_ uint64_t offset, uint64_t count, uint32_t type) ZOLT_PURE;
  ZOLT_METHOD(Stat)(ZOLT_THIS_ STATSTG* stat, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IStream** clone) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelStream: dual (the four IDispatch operations answer E_NOTIMPL); the object also
 * answers IStream and ISequentialStream.
 * - SetAsyncListener(listener): keeps the listener without a reference (null removes
 *   it; remove it before releasing it). It is asked for IQelStreamListener, else for
 *   IDispatch (methods "onDataAvailable", "onReadyForData", "onClosed" by name, or ids
 *   2000, 2001, 2002 when names are not supported). When data or room is there
 *   already, the matching events follow one dispatch later. 0. */
#define ZOLT_SELF IQelStream
ZOLT_INTERFACE_(IQelStream, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(SetAsyncListener)(ZOLT_THIS_ IUnknown* listener) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelStreamListener: the host's listener. OnClosed's result is 0 for a stream that
 * delivered its whole length (or had none announced), E_FAIL for one that ended
 * early. Return values are ignored. */
#define ZOLT_SELF IQelStreamListener
ZOLT_INTERFACE_(IQelStreamListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDataAvailable)(ZOLT_THIS_ IQelStream* stream) ZOLT_PURE;
  ZOLT_METHOD(OnReadyForData)(ZOLT_THIS_ IQelStream* stream) ZOLT_PURE;
  ZOLT_METHOD(OnClosed)(ZOLT_THIS_ IQelStream* stream, int32_t result) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_STREAM_H */
