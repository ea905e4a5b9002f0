// A WAV file played frame by frame (librem's aufile): 8 kHz mono 16-bit files only, at a
// volume, once or repeated.
//
// Threads: opened on any thread, then used by the media thread only.
#ifndef SIPXCALL_MEDIA_MEDIA_WAV_PLAYER_H
#define SIPXCALL_MEDIA_MEDIA_WAV_PLAYER_H

#include <string>

#include "sipXcall/media/media_frame.h"

struct aufile;

namespace SipX::Media {

class TWavPlayer {
 public:
  TWavPlayer() = default;
  ~TWavPlayer();
  TWavPlayer(const TWavPlayer&) = delete;
  TWavPlayer& operator=(const TWavPlayer&) = delete;

  // False when the file cannot be read or is not in the format above.
  bool Open(const std::string& path, bool repeat, double volume);
  // The next frame into *frame (the end padded with silence); false once played out.
  bool Next(TFrame* frame);

 private:
  bool ReadFrame(TFrame* frame, size_t* samples);

  struct aufile* m_file = nullptr;
  std::string m_path;
  bool m_repeat = false;
  double m_volume = 1.0;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_WAV_PLAYER_H
