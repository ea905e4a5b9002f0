// The runtime's byte stream: the base of files, buffered files, memory streams and the
// zip reader's entries. A stream object is used by one thread at a time; different
// objects may be used on different threads. Positions and lengths are 64-bit.
#ifndef RUNTIME_STREAM_H
#define RUNTIME_STREAM_H

#include "runtime/memory.h"

namespace QUIB {

class QUIB_API TStream : public TQuibAllocated {
 public:
  enum ESeekOrigin { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

  virtual ~TStream() {}
  virtual bool Close() = 0;
  // The number of bytes read or written; 0 on failure, at the end, or for count <= 0.
  virtual int Read(void* buffer, int count) = 0;
  virtual int Write(const void* data, int count) = 0;
  virtual bool Flush() = 0;
  virtual long long GetPosition() const = 0;
  // whence: kSeekBegin, kSeekCurrent or kSeekEnd.
  virtual bool SetPosition(long long offset, int whence) = 0;
  virtual long long GetLength() const = 0;
  virtual bool SetLength(long long length) = 0;
};

}  // namespace QUIB

#endif  // RUNTIME_STREAM_H
