/*
 * Mixes audio for the calls on the clock, one frame per Tick. A Tick holds m_mutex while it opens
 * or closes devices, reads the microphone, takes what each call hears, sends each call its mix and
 * writes the speaker frame. The setters and the file, recording and tone methods only change state
 * under that same mutex, so their effect shows from the next Tick. Received frames are gathered
 * from every call before anything is sent, because conference mixes are built from them.
 * Lost-device callbacks run last, after the mutex is released.
 */
#include "sipXcall/media/media_engine.h"

#include <algorithm>
#include <chrono>

#include "sipXcall/media/media_level.h"

namespace SipX::Media {

namespace {

using TClock = std::chrono::steady_clock;
constexpr auto kFrameTime = std::chrono::milliseconds(kFrameMs);
// A clock thread held up longer than this starts again from now rather than sending the
// frames it missed in a burst.
constexpr auto kMostBehind = 10 * kFrameTime;

// Maps 0 to silence, 50 to 1.0 and 100 to 2.0; 150 is clamped first and also gives 2.0.
double LevelFactor(int32_t level) { return std::clamp(level, 0, 100) / 50.0; }

}  // namespace

TMediaEngine::TMediaEngine(TDeviceOpener opener, bool runClock) : m_opener(std::move(opener)) {
  if (runClock) m_clock = std::thread([this] { Run(); });
}

// m_stop is set under the mutex that the clock thread waits with, so the wake-up cannot fall
// between its check and its sleep. The join waits out a running Tick, so the engine must not be
// destroyed from a lost-device callback.
TMediaEngine::~TMediaEngine() {
  {
    std::lock_guard<std::mutex> lock(m_clockMutex);
    m_stop = true;
  }
  m_clockWake.notify_all();
  if (m_clock.joinable()) m_clock.join();
}

void TMediaEngine::Run() {
  auto next = TClock::now();
  std::unique_lock<std::mutex> lock(m_clockMutex);
  while (!m_stop) {
    // Advancing from the last deadline and not from the current time keeps small delays from
    // adding up.
    next += kFrameTime;
    if (m_clockWake.wait_until(lock, next, [this] { return m_stop; })) break;
    lock.unlock();
    Tick();
    lock.lock();
    // Being 60 ms late stays under the 200 ms limit, so the passed deadlines make the next waits
    // return at once and the frames are caught up.
    if (TClock::now() - next > kMostBehind) next = TClock::now();
  }
}

void TMediaEngine::SetLostDevice(TLostDevice lost) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lost = std::move(lost);
}

void TMediaEngine::SetInputDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_devices.inputName = name;
  m_devices.inputChanged = true;
}

void TMediaEngine::SetOutputDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_devices.outputName = name;
  m_devices.outputChanged = true;
}

void TMediaEngine::SetMute(bool mute) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mute = mute;
}

void TMediaEngine::SetGain(int32_t level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_gain = LevelFactor(level);
}

void TMediaEngine::SetVolume(int32_t level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_volume = LevelFactor(level);
}

void TMediaEngine::Add(TAudioStream* stream, uint32_t conference) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Adding a stream again only changes its conference; its file, recorder and tone stay.
  m_calls[stream].conference = conference;
}

void TMediaEngine::Remove(TAudioStream* stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Tick holds m_mutex for the whole frame, so the erase waits until the stream is out of use.
  m_calls.erase(stream);
  std::erase(m_lostCalls, stream);
}

void TMediaEngine::SetConference(TAudioStream* stream, uint32_t conference) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (SCall* call = Find(stream)) call->conference = conference;
}

// The caller must hold m_mutex, and the pointer is good only until the call is erased.
TMediaEngine::SCall* TMediaEngine::Find(TAudioStream* stream) {
  auto found = m_calls.find(stream);
  return found == m_calls.end() ? nullptr : &found->second;
}

bool TMediaEngine::PlayFile(TAudioStream* stream, const std::string& path,
                            const SPlayOptions& options) {
  auto playback = std::make_unique<SPlayback>();
  playback->options = options;
  // The file is opened before the lock is taken, so slow disk access cannot hold up a Tick.
  if (!playback->player.Open(path, options.repeat, options.volume)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  SCall* call = Find(stream);
  if (!call) return false;
  call->file = std::move(playback);
  return true;
}

bool TMediaEngine::PlayFileToConference(uint32_t conference, const std::string& path,
                                        const SPlayOptions& options) {
  auto playback = std::make_unique<SPlayback>();
  playback->options = options;
  // Conference 0 stands for no conference, so it can have no file.
  if (!conference || !playback->player.Open(path, options.repeat, options.volume)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_conferenceFiles[conference] = std::move(playback);
  return true;
}

void TMediaEngine::StopFile(TAudioStream* stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (SCall* call = Find(stream)) call->file.reset();
}

void TMediaEngine::StopConferenceFile(uint32_t conference) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_conferenceFiles.erase(conference);
}

bool TMediaEngine::StartRecording(TAudioStream* stream, const std::string& path) {
  auto recorder = std::make_unique<TWavRecorder>();
  if (!recorder->Open(path)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  SCall* call = Find(stream);
  if (!call) return false;
  call->recorder = std::move(recorder);
  return true;
}

void TMediaEngine::StopRecording(TAudioStream* stream) {
  // Declared before the lock and so destroyed after it: the recording is closed with the mutex
  // already free.
  std::unique_ptr<TWavRecorder> done;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (SCall* call = Find(stream)) done = std::move(call->recorder);
}

bool TMediaEngine::StartTone(TAudioStream* stream, int32_t tone, bool local, bool remote) {
  // Checked first, so an unknown tone starts neither the local nor the remote part.
  if (ToneEventCode(tone) < 0) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  SCall* call = Find(stream);
  if (!call) return false;
  if (local) call->localTone.Start(tone);
  if (remote) stream->StartTone(tone);
  return true;
}

void TMediaEngine::StopTone(TAudioStream* stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SCall* call = Find(stream);
  if (!call) return;
  call->localTone.Stop();
  stream->StopTone();
}

bool TMediaEngine::Levels(TAudioStream* stream, SLevels* levels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SCall* call = Find(stream);
  if (call) *levels = call->levels;
  return call != nullptr;
}

void TMediaEngine::OpenDevices() {
  // Devices are open only while calls are on the clock.
  if (m_calls.empty()) {
    m_devices.input.reset();
    m_devices.output.reset();
    // Marks both devices for opening again when the next call joins.
    m_devices.inputChanged = m_devices.outputChanged = true;
    return;
  }
  if (m_devices.inputChanged) {
    // Cleared before the attempt, so a device that fails to open is not retried every 20 ms but
    // only after a new name is set or the calls have drained.
    m_devices.inputChanged = false;
    m_devices.input = m_opener(m_devices.inputName, true);
    if (!m_devices.input)
      for (auto& [stream, call] : m_calls) m_lostCalls.push_back(stream);
  }
  if (m_devices.outputChanged) {
    m_devices.outputChanged = false;
    m_devices.output = m_opener(m_devices.outputName, false);
  }
}

bool TMediaEngine::Capture(TFrame* microphone) {
  microphone->fill(0);
  if (!m_devices.input) return false;
  const EDeviceResult result = m_devices.input->Read(microphone);
  if (result == EDeviceResult::Failed) {
    m_devices.input.reset();
    for (auto& [stream, call] : m_calls) m_lostCalls.push_back(stream);
  }
  // Overwrites whatever an unsuccessful read may have left in the frame.
  if (result != EDeviceResult::Done) microphone->fill(0);
  return result == EDeviceResult::Done;
}

bool TMediaEngine::NextFile(std::unique_ptr<SPlayback>& playback, TFrame* frame) {
  if (!playback) return false;
  if (playback->player.Next(frame)) return true;
  playback.reset();
  return false;
}

void TMediaEngine::SendTo(TAudioStream* stream, SCall& call, const TFrame& microphone,
                          const TConferenceFrames& conferenceFiles, TFrame* speaker) {
  TFrame file;
  const bool playing = NextFile(call.file, &file);
  // Read after NextFile, which resets call.file once the file has played out.
  const SPlayOptions options = playing ? call.file->options : SPlayOptions{};
  TFrame out = !playing || options.mixMicrophone ? microphone : TFrame{};
  if (playing && options.remote) MixInto(out, file);
  if (playing && options.local) MixInto(*speaker, file);
  if (call.conference) {
    // A call gets its peers' voices but not its own: with A, B and C in one conference, A is sent
    // the microphone plus what B and C said.
    for (auto& [other, peer] : m_calls)
      if (other != stream && peer.conference == call.conference) MixInto(out, peer.heard);
    auto shared = conferenceFiles.find(call.conference);
    if (shared != conferenceFiles.end()) MixInto(out, shared->second);
  }
  call.levels.input = EnergyLevel(out);
  stream->Send(out);
  // The local tone goes to the speaker only, after the outgoing frame is sent, so neither the peer
  // nor the recording contains it.
  call.localTone.MixNext(*speaker);
  if (call.recorder) {
    TFrame both = call.heard;
    MixInto(both, out);
    call.recorder->Write(both);
  }
}

// Each file advances once per Tick here, so all calls of a conference share the same frame.
TMediaEngine::TConferenceFrames TMediaEngine::NextConferenceFiles(TFrame* speaker) {
  TConferenceFrames remote;
  for (auto file = m_conferenceFiles.begin(); file != m_conferenceFiles.end();) {
    TFrame frame;
    if (!NextFile(file->second, &frame)) {
      file = m_conferenceFiles.erase(file);
      continue;
    }
    if (file->second->options.local) MixInto(*speaker, frame);
    if (file->second->options.remote) remote[file->first] = frame;
    ++file;
  }
  return remote;
}

void TMediaEngine::Tick() {
  TLostDevice lost;
  std::vector<TAudioStream*> lostCalls;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    OpenDevices();
    TFrame microphone;
    // The device is read even while muted, so no old sound piles up to be sent after unmuting.
    Capture(&microphone);
    if (m_mute) microphone.fill(0);
    Scale(microphone, m_gain);
    TFrame speaker{};
    for (auto& [stream, call] : m_calls) {
      if (!stream->Take(&call.heard)) call.heard.fill(0);
      call.levels.output = EnergyLevel(call.heard);
      MixInto(speaker, call.heard);
    }
    const TConferenceFrames conferenceFiles = NextConferenceFiles(&speaker);
    for (auto& [stream, call] : m_calls) SendTo(stream, call, microphone, conferenceFiles, &speaker);
    Scale(speaker, m_volume);
    // A failed playback device is closed without a report; the calls keep running without it.
    if (m_devices.output && m_devices.output->Write(speaker) == EDeviceResult::Failed)
      m_devices.output.reset();
    lost = m_lost;
    lostCalls.swap(m_lostCalls);
  }
  if (lost)
    for (TAudioStream* stream : lostCalls) lost(stream);
}

}  // namespace SipX::Media
