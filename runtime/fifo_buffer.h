// A growable byte FIFO: bytes are appended at the end and removed from the front.
// Memory comes from the runtime allocator. Not thread-safe.
#ifndef RUNTIME_FIFO_BUFFER_H
#define RUNTIME_FIFO_BUFFER_H

#include "runtime/memory.h"

namespace QUIB {

class QUIB_API TFifoBuffer : public TQuibAllocated {
 public:
  TFifoBuffer() = default;
  ~TFifoBuffer();
  TFifoBuffer(const TFifoBuffer&) = delete;
  TFifoBuffer& operator=(const TFifoBuffer&) = delete;

  size_t GetCount() const { return m_count; }
  // The bytes held, oldest first; owned by the buffer, valid until its next change.
  const uint8_t* GetData() const { return m_buffer; }

  // Appends n bytes and returns where they start, for the caller to fill; null when
  // memory fails (nothing is appended).
  uint8_t* Prepare(size_t n);
  // Appends n bytes; n, or 0 when memory fails.
  size_t Write(const void* bytes, size_t n);
  // Removes up to n bytes from the front, copying them to bytes when it is non-null;
  // how many were removed.
  size_t Read(void* bytes, size_t n);

 private:
  uint8_t* m_buffer = nullptr;
  size_t m_capacity = 0;
  size_t m_count = 0;
};

}  // namespace QUIB

#endif  // RUNTIME_FIFO_BUFFER_H
