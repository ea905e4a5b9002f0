/*
 * Reorders frames in a ring indexed by sequence number modulo 8, which stays consistent when the
 * 16-bit number wraps.
 */
#include "sipXcall/media/media_jitter_buffer.h"

namespace SipX::Media {

void TJitterBuffer::RestartAt(uint16_t sequence) {
  for (SSlot& slot : m_slots) slot.full = false;
  m_started = true;
  m_playing = false;
  m_next = sequence;
  m_misses = 0;
}

int TJitterBuffer::Waiting() const {
  int count = 0;
  for (const SSlot& slot : m_slots) count += slot.full;
  return count;
}

void TJitterBuffer::Put(uint16_t sequence, const TFrame& frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_started) RestartAt(sequence);
  // The signed 16-bit difference survives the wrap: sequence 2 against m_next 65534 gives 4 ahead,
  // not far behind.
  const int16_t ahead = static_cast<int16_t>(sequence - m_next);
  if (ahead < 0) return;
  if (ahead >= kSlots) RestartAt(sequence);
  SSlot& slot = m_slots[sequence % kSlots];
  slot = {true, sequence, frame};
  if (Waiting() >= kPrefill) m_playing = true;
}

bool TJitterBuffer::Take(TFrame* frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_playing) return false;
  SSlot& slot = m_slots[m_next % kSlots];
  // The play point moves on even for a gap, so that frame is dropped if it arrives later.
  ++m_next;
  // The cast matters when m_next has just wrapped to 0: the int -1 becomes 65535 again.
  if (slot.full && slot.sequence == static_cast<uint16_t>(m_next - 1)) {
    slot.full = false;
    *frame = slot.frame;
    m_misses = 0;
    return true;
  }
  // A run of misses as long as the buffer means the stream stopped: fill again first.
  if (++m_misses >= kSlots) m_playing = false;
  return false;
}

void TJitterBuffer::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (SSlot& slot : m_slots) slot.full = false;
  m_started = m_playing = false;
}

}  // namespace SipX::Media
