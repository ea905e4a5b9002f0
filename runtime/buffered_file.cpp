/*
 * Buffers reads and writes over TFile, with one block for each direction, allocated on first use.
 * Unread and pending bytes never coexist: Read and SetPosition write pending bytes out first, and
 * Write gives unread ones back by moving the file position. The file itself stands at the end of
 * the read data or at the start of the pending bytes, and GetPosition and GetLength correct for
 * that.
 */
#include "runtime/buffered_file.h"

#include <string.h>

namespace QUIB {

// A size below 1 becomes 1, because Read and Write divide by it.
TBufferedFile::TBufferedFile(int size)
    : m_size(size > 0 ? size : 1),
      m_readBuffer(nullptr),
      m_readValid(0),
      m_readIndex(0),
      m_writeBuffer(nullptr),
      m_writePending(0) {}

TBufferedFile::~TBufferedFile() {
  if (IsOpen()) Close();
  QuibMemFree(m_readBuffer);
  QuibMemFree(m_writeBuffer);
}

bool TBufferedFile::EnsureBuffer(unsigned char*& buffer) {
  if (!buffer) buffer = static_cast<unsigned char*>(QuibMemAlloc(static_cast<size_t>(m_size)));
  return buffer != nullptr;
}

bool TBufferedFile::Close() {
  if (!IsOpen()) return false;
  // Must run while the file is open; a failure here still lets the buffers and the file be
  // released.
  const bool flushed = Flush();
  QuibMemFree(m_readBuffer);
  QuibMemFree(m_writeBuffer);
  m_readBuffer = m_writeBuffer = nullptr;
  m_readValid = m_readIndex = 0;
  const bool closed = TFile::Close();
  return flushed && closed;
}

// The file stands at the end of the read buffer; move it back to the logical position
// so that a write or a truncation lands where the caller expects.
bool TBufferedFile::GiveBackReadBuffer() {
  const int unread = m_readValid - m_readIndex;
  m_readValid = m_readIndex = 0;
  return unread == 0 || TFile::SetPosition(-unread, kSeekCurrent);
}

bool TBufferedFile::WritePending() {
  const int pending = m_writePending;
  // Cleared before the write, so bytes of a failed or short write are not tried again.
  m_writePending = 0;
  return pending == 0 || TFile::Write(m_writeBuffer, pending) == pending;
}

int TBufferedFile::Read(void* buffer, int count) {
  if (!IsOpen() || !buffer || count <= 0) return 0;
  if (m_writePending > 0 && !WritePending()) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  int total = m_readValid - m_readIndex < count ? m_readValid - m_readIndex : count;
  if (total > 0) memcpy(out, m_readBuffer + m_readIndex, static_cast<size_t>(total));
  m_readIndex += total;
  int rest = count - total;
  if (rest == 0) return total;
  m_readValid = m_readIndex = 0;  // the buffer is used up
  if (rest >= m_size) {
    // Whole multiples of the buffer size bypass the buffer. With size 4096, 100 bytes unread and
    // count 10000, 100 are copied, 8192 read directly and the last 1708 taken from a refilled
    // buffer.
    const int direct = rest / m_size * m_size;
    const int got = TFile::Read(out + total, direct);
    total += got;
    if (got < direct) return total;
    rest -= got;
  }
  if (rest == 0 || !EnsureBuffer(m_readBuffer)) return total;
  m_readValid = TFile::Read(m_readBuffer, m_size);
  const int take = rest < m_readValid ? rest : m_readValid;
  memcpy(out + total, m_readBuffer, static_cast<size_t>(take));
  m_readIndex = take;
  return total + take;
}

int TBufferedFile::Write(const void* data, int count) {
  if (!IsOpen() || !data || count <= 0) return 0;
  if (m_readValid > 0 && !GiveBackReadBuffer()) return 0;
  // Needed even for a large block, since its tail ends up in the buffer.
  if (!EnsureBuffer(m_writeBuffer)) return 0;
  const auto* in = static_cast<const unsigned char*>(data);
  int total = 0;
  // With nothing pending, a block of the buffer's size or more goes to the file as it is.
  if (m_writePending > 0 || count < m_size) {
    const int room = m_size - m_writePending;
    total = count < room ? count : room;
    memcpy(m_writeBuffer + m_writePending, in, static_cast<size_t>(total));
    m_writePending += total;
    // A buffer filled exactly stays pending; the next Write finds no room and sends it out first.
    if (total == count) return total;
    if (!WritePending()) return total;
  }
  int rest = count - total;
  if (rest >= m_size) {
    const int direct = rest / m_size * m_size;
    const int written = TFile::Write(in + total, direct);
    total += written;
    if (written < direct) return total;
    rest -= written;
  }
  memcpy(m_writeBuffer, in + total, static_cast<size_t>(rest));
  m_writePending = rest;
  return total + rest;
}

bool TBufferedFile::Flush() {
  if (!IsOpen()) return false;
  const bool written = WritePending();
  // TFile::Flush comes first in the expression so that it runs even when the write failed.
  return TFile::Flush() && written;
}

long long TBufferedFile::GetPosition() const {
  return TFile::GetPosition() - (m_readValid - m_readIndex) + m_writePending;
}

long long TBufferedFile::GetLength() const {
  const long long length = TFile::GetLength();
  if (m_writePending == 0) return length;
  // Pending bytes may overwrite old ones: with length 100 and 10 pending, position 40 still gives
  // 100, position 95 gives 105.
  const long long end = TFile::GetPosition() + m_writePending;
  return end > length ? end : length;
}

bool TBufferedFile::SetPosition(long long offset, int whence) {
  if (!IsOpen()) return false;
  long long base;
  switch (whence) {
    case kSeekBegin: base = 0; break;
    case kSeekCurrent: base = GetPosition(); break;
    case kSeekEnd: base = GetLength(); break;
    default: return false;
  }
  long long target;
  // WritePending comes last, so a rejected target writes nothing.
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || !WritePending()) {
    return false;
  }
  const long long filePosition = TFile::GetPosition();
  const long long bufferStart = filePosition - m_readValid;
  // A target inside the buffered range only moves the index; one equal to filePosition leaves
  // nothing unread, and the next Read refills.
  if (m_readValid > 0 && target >= bufferStart && target <= filePosition) {
    m_readIndex = static_cast<int>(target - bufferStart);
    return true;
  }
  m_readValid = m_readIndex = 0;
  return TFile::SetPosition(target, kSeekBegin);
}

bool TBufferedFile::SetLength(long long length) {
  // Pending bytes go out before the length changes; written later, they could extend the file
  // again.
  if (!IsOpen() || !WritePending() || !GiveBackReadBuffer()) return false;
  return TFile::SetLength(length);
}

}  // namespace QUIB
