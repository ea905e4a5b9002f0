// The media clock of the library: every 20 ms of the monotonic clock it reads one frame of
// the capture device (silence when the device has none ready), sends one packet on every
// call, takes one received frame of every call and writes their sum to the playback
// device. The devices never set the pace, so a device that returns at once, stalls or
// takes data faster than real time neither speeds up nor stalls a call. Calls of one
// local conference also hear each other. A capture device that fails is closed and every
// call is told (the lost-device path); the calls go on with silence.
//
// Threads: the clock runs on a thread of its own; every other operation may be called on
// any thread. Tick runs one frame time at once (the clock thread's step, and tests').
#ifndef SIPXCALL_MEDIA_MEDIA_ENGINE_H
#define SIPXCALL_MEDIA_MEDIA_ENGINE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipXcall/media/media_audio_stream.h"
#include "sipXcall/media/media_device.h"
#include "sipXcall/media/media_tone.h"
#include "sipXcall/media/media_wav_player.h"
#include "sipXcall/media/media_wav_recorder.h"

namespace SipX::Media {

struct SPlayOptions {
  bool repeat = false;
  bool local = true;      // heard on this side's playback device
  bool remote = true;     // sent to the peer
  bool mixMicrophone = true;  // the peer still hears the microphone
  double volume = 1.0;
};

struct SLevels {
  int32_t input = 0;   // what this side sends, 0-10
  int32_t output = 0;  // what the peer sends, 0-10
};

class TMediaEngine {
 public:
  // Called on the clock thread, with no engine lock held, for every call that had the
  // capture device when it failed. It must not wait for the engine; the pointer names
  // the call only (it may have been removed since).
  using TLostDevice = std::function<void(TAudioStream* stream)>;

  // runClock false leaves the pace to the caller's Tick (tests).
  explicit TMediaEngine(TDeviceOpener opener, bool runClock = true);
  ~TMediaEngine();
  TMediaEngine(const TMediaEngine&) = delete;
  TMediaEngine& operator=(const TMediaEngine&) = delete;

  void SetLostDevice(TLostDevice lost);
  // A device name as the device list gives it; the change applies at the next frame.
  void SetInputDevice(const std::string& name);
  void SetOutputDevice(const std::string& name);
  void SetMute(bool mute);
  // 0-100 (beyond it: the nearest end), 50 leaves the level as it is.
  void SetGain(int32_t level);
  void SetVolume(int32_t level);

  // A call joins the clock (conference 0: none). The stream stays the caller's; Remove
  // returns once the clock no longer uses it.
  void Add(TAudioStream* stream, uint32_t conference = 0);
  void Remove(TAudioStream* stream);
  void SetConference(TAudioStream* stream, uint32_t conference);

  bool PlayFile(TAudioStream* stream, const std::string& path, const SPlayOptions& options);
  bool PlayFileToConference(uint32_t conference, const std::string& path,
                            const SPlayOptions& options);
  void StopFile(TAudioStream* stream);
  void StopConferenceFile(uint32_t conference);
  bool StartRecording(TAudioStream* stream, const std::string& path);
  void StopRecording(TAudioStream* stream);
  // A key tone: heard here (local) and sent as telephone events (remote).
  bool StartTone(TAudioStream* stream, int32_t tone, bool local, bool remote);
  void StopTone(TAudioStream* stream);
  // False for a call that is not on the clock.
  bool Levels(TAudioStream* stream, SLevels* levels);

  void Tick();

 private:
  struct SPlayback {
    TWavPlayer player;
    SPlayOptions options;
  };
  struct SCall {
    uint32_t conference = 0;
    std::unique_ptr<SPlayback> file;
    std::unique_ptr<TWavRecorder> recorder;
    TToneSource localTone;
    SLevels levels;
    TFrame heard{};
  };
  struct SDevices {
    std::string inputName, outputName;
    bool inputChanged = true, outputChanged = true;
    std::unique_ptr<IAudioDevice> input, output;
  };

  using TConferenceFrames = std::map<uint32_t, TFrame>;

  void Run();
  void OpenDevices();
  bool Capture(TFrame* microphone);
  void SendTo(TAudioStream* stream, SCall& call, const TFrame& microphone,
              const TConferenceFrames& conferenceFiles, TFrame* speaker);
  // The next frame of each conference's file; the local parts go into *speaker.
  TConferenceFrames NextConferenceFiles(TFrame* speaker);
  static bool NextFile(std::unique_ptr<SPlayback>& playback, TFrame* frame);
  SCall* Find(TAudioStream* stream);

  TDeviceOpener m_opener;
  TLostDevice m_lost;
  std::mutex m_mutex;  // guards every field below; held through Tick
  SDevices m_devices;
  bool m_mute = false;
  double m_gain = 1.0;
  double m_volume = 1.0;
  std::map<TAudioStream*, SCall> m_calls;
  std::map<uint32_t, std::unique_ptr<SPlayback>> m_conferenceFiles;
  std::vector<TAudioStream*> m_lostCalls;

  std::mutex m_clockMutex;
  std::condition_variable m_clockWake;
  bool m_stop = false;
  std::thread m_clock;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_ENGINE_H
