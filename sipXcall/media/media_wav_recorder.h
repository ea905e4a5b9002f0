// A call recorded to an 8 kHz mono 16-bit WAV file (librem's aufile), which is complete
// once the recorder is closed.
//
// Threads: opened on any thread, then used by the media thread only.
#ifndef SIPXCALL_MEDIA_MEDIA_WAV_RECORDER_H
#define SIPXCALL_MEDIA_MEDIA_WAV_RECORDER_H

#include <string>

#include "sipXcall/media/media_frame.h"

struct aufile;

namespace SipX::Media {

class TWavRecorder {
 public:
  TWavRecorder() = default;
  ~TWavRecorder();
  TWavRecorder(const TWavRecorder&) = delete;
  TWavRecorder& operator=(const TWavRecorder&) = delete;

  bool Open(const std::string& path);
  void Write(const TFrame& frame);

 private:
  struct aufile* m_file = nullptr;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_WAV_RECORDER_H
