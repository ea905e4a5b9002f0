// A sound device as the media clock uses it: one frame read or written per frame time,
// never waiting. A device that has no frame ready (capture) or no room (playback) says
// so and the clock goes on; one that failed or went away says so once and is closed.
//
// Threads: the media thread only, after it was opened.
#ifndef SIPXCALL_MEDIA_MEDIA_DEVICE_H
#define SIPXCALL_MEDIA_MEDIA_DEVICE_H

#include <functional>
#include <memory>
#include <string>

#include "sipXcall/media/media_frame.h"

namespace SipX::Media {

enum class EDeviceResult { Done, NotReady, Failed };

class IAudioDevice {
 public:
  virtual ~IAudioDevice() = default;
  virtual EDeviceResult Read(TFrame* frame) = 0;
  virtual EDeviceResult Write(const TFrame& frame) = 0;
};

// Opens the named device for capture or playback; null when it cannot be opened.
using TDeviceOpener = std::function<std::unique_ptr<IAudioDevice>(const std::string& name,
                                                                 bool capture)>;

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_DEVICE_H
