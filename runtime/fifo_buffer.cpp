/*
 * Keeps the unread bytes packed at the start of one heap block: Write appends at m_count through
 * Prepare, and Read copies from the front and slides the rest down.
 */
#include "runtime/fifo_buffer.h"

#include <cstring>

namespace QUIB {

TFifoBuffer::~TFifoBuffer() { QuibMemFree(m_buffer); }

uint8_t* TFifoBuffer::Prepare(size_t n) {
  if (n > SIZE_MAX - m_count) return nullptr;
  const size_t needed = m_count + n;
  if (needed > m_capacity) {
    // Doubling keeps appends amortised constant.
    size_t capacity = m_capacity < SIZE_MAX / 2 ? m_capacity * 2 : needed;
    // With 64 bytes held in a full 64-byte block, a request for 100 doubles to 128, still below
    // the needed 164, so 164 is taken.
    if (capacity < needed) capacity = needed;
    if (capacity < 64) capacity = 64;
    void* grown = QuibMemRealloc(m_buffer, capacity);
    if (!grown) return nullptr;
    m_buffer = static_cast<uint8_t*>(grown);
    m_capacity = capacity;
  }
  uint8_t* start = m_buffer + m_count;
  m_count = needed;
  return start;
}

size_t TFifoBuffer::Write(const void* bytes, size_t n) {
  if (n == 0 || !bytes) return 0;
  uint8_t* start = Prepare(n);
  if (!start) return 0;
  memcpy(start, bytes, n);
  return n;
}

size_t TFifoBuffer::Read(void* bytes, size_t n) {
  if (n > m_count) n = m_count;
  if (n == 0) return 0;
  if (bytes) memcpy(bytes, m_buffer, n);
  m_count -= n;
  memmove(m_buffer, m_buffer + n, m_count);
  return n;
}

}  // namespace QUIB
