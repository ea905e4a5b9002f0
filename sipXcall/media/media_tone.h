// A telephone key tone: its RFC 4733 event code and the two frequencies heard locally.
// Tone ids are the key characters ('0'-'9', '*', '#', 'A'-'D') or the event codes 0-15.
//
// Threads: the media thread.
#ifndef SIPXCALL_MEDIA_MEDIA_TONE_H
#define SIPXCALL_MEDIA_MEDIA_TONE_H

#include <cstdint>

#include "sipXcall/media/media_frame.h"

namespace SipX::Media {

// The event code of a tone id, or -1 for none.
int ToneEventCode(int32_t tone);

class TToneSource {
 public:
  // False for a tone id that is not a key.
  bool Start(int32_t tone);
  void Stop() { m_on = false; }
  bool On() const { return m_on; }
  int EventCode() const { return m_event; }
  // Adds the next frame of the tone to frame while it sounds.
  void MixNext(TFrame& frame);

 private:
  bool m_on = false;
  int m_event = -1;
  double m_low = 0, m_high = 0;
  uint64_t m_sample = 0;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_TONE_H
