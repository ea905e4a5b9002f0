// A sound device opened through alsa-lib, non-blocking, 8 kHz mono 16-bit, with a buffer
// of a few frames. A capture that has fallen behind (overrun) or a playback that ran dry
// (underrun) is prepared again and goes on; any other error is a failure.
//
// Threads: the media thread.
#ifndef SIPXCALL_MEDIA_MEDIA_ALSA_DEVICE_H
#define SIPXCALL_MEDIA_MEDIA_ALSA_DEVICE_H

#include <memory>
#include <string>

#include "sipXcall/media/media_device.h"

typedef struct _snd_pcm snd_pcm_t;

namespace SipX::Media {

// The PCM to open for a name the device list gives: the text in the last "[...]" that
// ends the name, else the name as it stands ("default", "hw:0,0").
std::string DeviceOpenName(const std::string& listed);

class TAlsaDevice final : public IAudioDevice {
 public:
  // Null when alsa-lib cannot open or set up the device.
  static std::unique_ptr<IAudioDevice> Open(const std::string& name, bool capture);
  ~TAlsaDevice() override;

  EDeviceResult Read(TFrame* frame) override;
  EDeviceResult Write(const TFrame& frame) override;

 private:
  explicit TAlsaDevice(snd_pcm_t* pcm) : m_pcm(pcm) {}
  EDeviceResult Recover(long error);

  snd_pcm_t* m_pcm;
  bool m_started = false;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_ALSA_DEVICE_H
