/*
 * Keeps bytes in memory and moves one shared position over them for reading and writing. The sign
 * of m_capacity picks the mode: -1 marks a borrowed buffer, which is neither grown nor freed, and
 * zero or more an owned one. Write, and SetLength when it grows, call Reserve before touching new
 * bytes. Each change keeps 0 <= m_position <= m_length <= INT_MAX, which the copying code relies
 * on.
 */
#include "runtime/mem_stream.h"

#include <limits.h>
#include <string.h>

namespace QUIB {
namespace {

constexpr int kFirstCapacity = 256;

}  // namespace

TMemStream::TMemStream() : m_data(nullptr), m_length(0), m_capacity(0), m_position(0) {}

// The const_cast only lets both modes share m_data; with the capacity at -1, Reserve and SetLength
// refuse, so nothing is written to the caller's bytes.
TMemStream::TMemStream(const void* data, int n)
    : m_data(static_cast<unsigned char*>(const_cast<void*>(data))),
      m_length(data && n > 0 ? n : 0),
      m_capacity(-1),
      m_position(0) {}

TMemStream::~TMemStream() {
  if (m_capacity >= 0) QuibMemFree(m_data);
}

bool TMemStream::Close() { return true; }

bool TMemStream::Flush() { return true; }

bool TMemStream::Reserve(long long needed) {
  if (m_capacity < 0 || needed > INT_MAX) return false;
  if (needed <= m_capacity) return true;
  long long capacity = kFirstCapacity;
  while (capacity < needed) capacity *= 2;
  // For 1500000000 bytes, doubling from 256 reaches 2147483648, one above INT_MAX; the cut value
  // still covers needed.
  if (capacity > INT_MAX) capacity = INT_MAX;
  auto* data = static_cast<unsigned char*>(QuibMemAlloc(static_cast<size_t>(capacity)));
  // Nothing has changed yet, so a failed allocation leaves the old contents usable.
  if (!data) return false;
  if (m_length > 0) memcpy(data, m_data, static_cast<size_t>(m_length));
  QuibMemFree(m_data);
  m_data = data;
  m_capacity = static_cast<int>(capacity);
  return true;
}

int TMemStream::Read(void* buffer, int count) {
  if (!buffer || count <= 0 || m_position >= m_length) return 0;
  const int n = count < m_length - m_position ? count : m_length - m_position;
  memcpy(buffer, m_data + m_position, static_cast<size_t>(n));
  m_position += n;
  return n;
}

int TMemStream::Write(const void* data, int count) {
  if (!data || count <= 0) return 0;
  // Added in 64 bits, since position plus count may pass INT_MAX; Reserve then refuses it.
  const long long end = static_cast<long long>(m_position) + count;
  if (!Reserve(end)) return 0;
  memcpy(m_data + m_position, data, static_cast<size_t>(count));
  m_position = static_cast<int>(end);
  if (m_position > m_length) m_length = m_position;
  return count;
}

long long TMemStream::GetPosition() const { return m_position; }

long long TMemStream::GetLength() const { return m_length; }

bool TMemStream::SetPosition(long long offset, int whence) {
  long long base;
  switch (whence) {
    case kSeekBegin: base = 0; break;
    case kSeekCurrent: base = m_position; break;
    case kSeekEnd: base = m_length; break;
    default: return false;
  }
  // Bounding offset first keeps the sum below from overflowing.
  if (offset < -static_cast<long long>(INT_MAX) || offset > INT_MAX) return false;
  const long long target = base + offset;
  if (target < 0 || target > m_length) return false;
  m_position = static_cast<int>(target);
  return true;
}

bool TMemStream::SetLength(long long length) {
  if (length < 0 || m_capacity < 0) return false;
  if (length > m_length) {
    if (!Reserve(length)) return false;
    // The new part reads as zeros, never as bytes an earlier shrink left behind.
    memset(m_data + m_length, 0, static_cast<size_t>(length - m_length));
  }
  m_length = static_cast<int>(length);
  if (m_position > m_length) m_position = m_length;
  return true;
}

}  // namespace QUIB
