/*
 * Appends frames to a WAV file that is closed when its aufile reference is dropped, by the
 * destructor or by another Open.
 */
#include "sipXcall/media/media_wav_recorder.h"

#include "sipXcall/media/media_rem.h"

namespace SipX::Media {

TWavRecorder::~TWavRecorder() { mem_deref(m_file); }

bool TWavRecorder::Open(const std::string& path) {
  m_file = static_cast<struct aufile*>(mem_deref(m_file));
  struct aufile_prm format{kSampleRate, 1, AUFMT_S16LE};
  return aufile_open(&m_file, &format, path.c_str(), AUFILE_WRITE) == 0;
}

void TWavRecorder::Write(const TFrame& frame) {
  // Without an open file the frame is dropped silently.
  if (m_file)
    aufile_write(m_file, reinterpret_cast<const uint8_t*>(frame.data()),
                 sizeof(frame.front()) * kFrameSamples);
}

}  // namespace SipX::Media
