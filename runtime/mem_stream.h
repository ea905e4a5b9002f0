// A stream over memory: either an owned buffer that grows by doubling (amortised
// constant-time appends), or a caller's fixed buffer that is only read.
#ifndef RUNTIME_MEM_STREAM_H
#define RUNTIME_MEM_STREAM_H

#include "runtime/stream.h"

namespace QUIB {

class QUIB_API TMemStream : public TStream {
 public:
  TMemStream();  // empty, owned
  // Read-only over the caller's n bytes, which must outlive the stream. Write and
  // SetLength fail on such a stream.
  TMemStream(const void* data, int n);
  ~TMemStream() override;

  TMemStream(const TMemStream&) = delete;
  TMemStream& operator=(const TMemStream&) = delete;

  bool Close() override;  // does nothing
  int Read(void* buffer, int count) override;
  // Returns count, or 0 when the buffer cannot grow (always so for a fixed buffer).
  int Write(const void* data, int count) override;
  bool Flush() override;  // does nothing
  long long GetPosition() const override;
  // Fails for an unknown whence and for a target below 0 or beyond the length.
  bool SetPosition(long long offset, int whence) override;
  long long GetLength() const override;
  // Grows the buffer when needed and pulls the position back to the new length.
  bool SetLength(long long length) override;

  // The stream's bytes (GetLength of them); owned by the stream, valid until the next
  // change. Null for an empty owned stream.
  const void* GetData() const { return m_data; }
  // Bytes the owned buffer holds; -1 for a caller's fixed buffer.
  int GetCapacity() const { return m_capacity; }

 private:
  bool Reserve(long long needed);

  unsigned char* m_data;
  int m_length;
  int m_capacity;  // -1: the caller's fixed buffer
  int m_position;
};

}  // namespace QUIB

#endif  // RUNTIME_MEM_STREAM_H
