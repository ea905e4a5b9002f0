// A bounded jitter buffer of decoded frames, ordered by RTP sequence number. The network
// side puts frames as they come; the media clock takes one per frame time, silence for a
// frame that is missing. It starts playing once kPrefill frames wait, so that a little
// network jitter does not become gaps; a frame older than the play point is dropped, and
// one too far ahead restarts the buffer there (the peer jumped).
//
// Threads: Put and Take may run on different threads (a lock inside).
#ifndef SIPXCALL_MEDIA_MEDIA_JITTER_BUFFER_H
#define SIPXCALL_MEDIA_MEDIA_JITTER_BUFFER_H

#include <array>
#include <cstdint>
#include <mutex>

#include "sipXcall/media/media_frame.h"

namespace SipX::Media {

class TJitterBuffer {
 public:
  static constexpr uint16_t kSlots = 8;
  static constexpr uint16_t kPrefill = 2;

  void Put(uint16_t sequence, const TFrame& frame);
  // The next frame in order into *frame; false (and *frame untouched) for a gap or while
  // the buffer fills.
  bool Take(TFrame* frame);
  void Clear();

 private:
  struct SSlot {
    bool full = false;
    uint16_t sequence = 0;
    TFrame frame{};
  };
  void RestartAt(uint16_t sequence);
  int Waiting() const;

  std::mutex m_mutex;
  std::array<SSlot, kSlots> m_slots{};
  bool m_started = false;
  bool m_playing = false;
  uint16_t m_next = 0;
  uint16_t m_misses = 0;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_JITTER_BUFFER_H
