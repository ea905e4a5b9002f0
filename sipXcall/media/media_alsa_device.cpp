/*
 * Opens an ALSA PCM in non-blocking mode and moves audio through it one frame at a time. Open
 * derives the PCM name, configures the device and hands out an object only when both steps
 * succeed. Read and Write pass negative ALSA results to Recover, which separates "try again later"
 * from failure.
 */
#include "sipXcall/media/media_alsa_device.h"

#include <alsa/asoundlib.h>

namespace SipX::Media {

namespace {

constexpr unsigned kBufferFrames = 4;  // 80 ms

bool Configure(snd_pcm_t* pcm) {
  // Latency in microseconds; alsa-lib converts format and rate where the device needs it.
  return snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            kSampleRate, 1, kBufferFrames * kFrameMs * 1000) == 0;
}

}  // namespace

// "Card [hw:0,0]" has 13 characters with '[' at index 5, so substr(6, 6) gives "hw:0,0". A name
// ending in "[]" gives an empty string, which Open refuses.
std::string DeviceOpenName(const std::string& listed) {
  if (listed.empty() || listed.back() != ']') return listed;
  const size_t open = listed.rfind('[');
  if (open == std::string::npos) return listed;
  return listed.substr(open + 1, listed.size() - open - 2);
}

std::unique_ptr<IAudioDevice> TAlsaDevice::Open(const std::string& name, bool capture) {
  snd_pcm_t* pcm = nullptr;
  const std::string device = DeviceOpenName(name);
  if (device.empty() ||
      snd_pcm_open(&pcm, device.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                   SND_PCM_NONBLOCK) != 0)
    return nullptr;
  if (!Configure(pcm)) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return std::unique_ptr<IAudioDevice>(new TAlsaDevice(pcm));
}

TAlsaDevice::~TAlsaDevice() { snd_pcm_close(m_pcm); }

EDeviceResult TAlsaDevice::Recover(long error) {
  if (error == -EAGAIN) return EDeviceResult::NotReady;
  // After a successful recovery the frame at hand is not retried; NotReady leaves that to the
  // caller's next call.
  if (error == -EPIPE || error == -ESTRPIPE)
    return snd_pcm_recover(m_pcm, static_cast<int>(error), 1) == 0 ? EDeviceResult::NotReady
                                                                   : EDeviceResult::Failed;
  return EDeviceResult::Failed;
}

EDeviceResult TAlsaDevice::Read(TFrame* frame) {
  if (!m_started) {
    m_started = true;
    // A start that reports an error still counts when the PCM is already running.
    if (snd_pcm_start(m_pcm) != 0 && snd_pcm_state(m_pcm) != SND_PCM_STATE_RUNNING)
      return EDeviceResult::Failed;
  }
  const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, frame->data(), kFrameSamples);
  if (got < 0) return Recover(got);
  // A short read keeps its samples; the rest of the frame is silence.
  for (size_t i = static_cast<size_t>(got); i < kFrameSamples; ++i) (*frame)[i] = 0;
  return got > 0 ? EDeviceResult::Done : EDeviceResult::NotReady;
}

EDeviceResult TAlsaDevice::Write(const TFrame& frame) {
  const snd_pcm_sframes_t put = snd_pcm_writei(m_pcm, frame.data(), kFrameSamples);
  if (put < 0) return Recover(put);
  return EDeviceResult::Done;
}

}  // namespace SipX::Media
