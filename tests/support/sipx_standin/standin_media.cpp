/*
 * Simulates call audio by exchanging bare 16-bit samples in UDP datagrams with loopback peers,
 * using WAV files as microphone, speaker, player and recorder. One thread ticks through every
 * call: it builds a frame from microphone and played file, sends it, then drains the socket into
 * the speaker and recording files. The public functions mostly change a call's fields under
 * g_mutex, and the next tick acts on them. StartMedia must come first for a call, since the others
 * find nothing to change without it. StopMediaThread is final, because g_stopping is not reset.
 */
#include "tests/support/sipx_standin/standin_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/sipx_standin/standin_registry.h"

namespace SipxStandin {

namespace {

constexpr int kRate = 8000;
// 160 samples at 8000 Hz are 20 ms of sound and make a 320-byte datagram.
constexpr size_t kFrame = 160;
constexpr size_t kMaxSamples = 60 * kRate;  // a microphone or played file of up to 60 s

using TSamples = std::vector<int16_t>;

// The samples of an 8000 Hz 16-bit mono PCM WAV file; false for anything else.
bool ReadWav(const std::string& path, TSamples* samples) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char header[12];
  bool ok = std::fread(header, 1, 12, file) == 12 && !std::memcmp(header, "RIFF", 4) &&
            !std::memcmp(header + 8, "WAVE", 4);
  bool format = false;
  while (ok) {
    unsigned char chunk[8];
    // Running out of chunks is no error by itself; without a data chunk samples stays empty and
    // the result is false.
    if (std::fread(chunk, 1, 8, file) != 8) break;
    // Sizes are little-endian. The top byte is widened to unsigned first, since shifting a
    // promoted int by 24 could reach the sign bit.
    const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | uint32_t{chunk[7]} << 24;
    if (!std::memcmp(chunk, "fmt ", 4)) {
      unsigned char fmt[16];
      ok = size >= 16 && std::fread(fmt, 1, 16, file) == 16;
      const uint32_t rate = fmt[4] | fmt[5] << 8 | fmt[6] << 16 | uint32_t{fmt[7]} << 24;
      format = ok && fmt[0] == 1 && fmt[2] == 1 && rate == kRate && fmt[14] == 16;
      // The format chunk may be longer than the 16 bytes read: with size 18, the 2 extra bytes are
      // skipped to reach the next chunk.
      if (ok && size > 16) std::fseek(file, static_cast<long>(size - 16), SEEK_CUR);
    } else if (!std::memcmp(chunk, "data", 4) && format) {
      // Two bytes per sample, so size is halved; sound beyond 480000 samples is left out.
      const size_t count = std::min<size_t>(size / 2, kMaxSamples);
      samples->resize(count);
      ok = std::fread(samples->data(), 2, count, file) == count;
      break;
    } else {
      // RIFF chunks are padded to an even length, so a chunk of size 5 takes 6 bytes.
      std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR);
    }
  }
  std::fclose(file);
  return ok && format && !samples->empty();
}

// A WAV file written as samples come, its sizes kept right after each append.
class TWavWriter {
 public:
  bool Open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) return false;
    // Written at once with zero samples, so the file is a well-formed empty WAV until the first
    // append.
    WriteHeader();
    return true;
  }
  ~TWavWriter() {
    if (m_file) std::fclose(m_file);
  }
  void Append(const int16_t* samples, size_t count) {
    if (!m_file) return;
    // WriteHeader leaves the position at byte 44, so without this seek each append would overwrite
    // the first samples.
    std::fseek(m_file, 0, SEEK_END);
    std::fwrite(samples, 2, count, m_file);
    m_samples += static_cast<uint32_t>(count);
    WriteHeader();
    std::fflush(m_file);
  }

 private:
  static void Put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  void WriteHeader() {
    unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
    // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36 plus the data. After 160 samples it
    // is 356, and the data size is 320.
    Put32(header + 4, 36 + m_samples * 2);
    Put32(header + 24, kRate);
    Put32(header + 28, kRate * 2);
    header[32] = 2;
    header[34] = 16;
    std::memcpy(header + 36, "data", 4);
    Put32(header + 40, m_samples * 2);
    std::fseek(m_file, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, m_file);
  }

  std::FILE* m_file = nullptr;
  uint32_t m_samples = 0;
};

// One call's socket and audio state. It owns the socket and the recording, so erasing its map
// entry closes both.
struct TMedia {
  SIPX_INST instance = 0;
  int socket = -1;
  std::string address;
  sockaddr_in peer = {};
  bool peerKnown = false;
  // Sending needs flowing, peerKnown and not held; receiving goes on regardless of all three.
  bool flowing = false;
  bool held = false;
  TSamples play;
  size_t playAt = 0;
  bool playing = false, repeat = false, local = false, remote = false, mix = false;
  float volume = 1.0f;
  // Each call has its own position in the shared microphone samples, so calls do not use up each
  // other's sound.
  size_t micAt = 0;
  std::unique_ptr<TWavWriter> recording;
  int32_t inputLevel = 0;
  int32_t outputLevel = 0;

  ~TMedia() {
    if (socket >= 0) close(socket);
  }
};

// Guards the two maps and the microphone path and samples. g_pace and g_stopping are atomic
// because the thread reads them without this lock.
std::mutex g_mutex;
std::map<SIPX_CALL, std::unique_ptr<TMedia>> g_media;
// One writer per instance: sound from several calls of an instance is appended in turn, not mixed.
std::map<SIPX_INST, std::unique_ptr<TWavWriter>> g_speakers;
std::string g_micPath;
TSamples g_mic;
std::atomic<int32_t> g_pace{20000};
std::thread g_thread;
std::atomic<bool> g_stopping{false};

int32_t LevelOf(const int16_t* samples, size_t count) {
  int32_t peak = 0;
  // Widened before abs, because 32768 does not fit in 16 bits. A peak of 16384 gives 50, and 32768
  // still gives 100 after the integer division.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int32_t{samples[i]}));
  return peak * 100 / 32767;
}

bool ParseAddress(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = {};
  out->sin_family = AF_INET;
  // atoi yields 0 for text that is no number, which the range check below refuses.
  const int port = std::atoi(text.c_str() + colon + 1);
  out->sin_port = htons(static_cast<uint16_t>(port));
  return port > 0 && port < 65536 &&
         inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1 &&
         (ntohl(out->sin_addr.s_addr) >> 24) == 127;  // loopback only
}

// The caller must hold g_mutex for as long as it uses the pointer, since StopMedia destroys the
// object under that lock.
TMedia* Find(SIPX_CALL call) {
  const auto found = g_media.find(call);
  return found == g_media.end() ? nullptr : found->second.get();
}

void ToSpeaker(SIPX_INST instance, const int16_t* samples, size_t count) {
  const auto found = g_speakers.find(instance);
  if (found != g_speakers.end()) found->second->Append(samples, count);
}

// The microphone: the input device's WAV file, looped; silence without one.
void MicFrame(TMedia& media, bool muted, int16_t* frame) {
  std::fill(frame, frame + kFrame, int16_t{0});
  const std::string path = GetAudio().inputDevice;
  // The file is read only when the path changes. Remembering the path even when it cannot be
  // opened avoids a new attempt on every tick.
  if (path != g_micPath) {
    g_micPath = path;
    g_mic.clear();
    ReadWav(path, &g_mic);
  }
  if (g_mic.empty()) return;
  for (size_t i = 0; i < kFrame; ++i) {
    if (!muted) frame[i] = g_mic[media.micAt % g_mic.size()];
    // Advances while muted too, so after unmuting the sound continues where it would have been.
    ++media.micAt;
  }
}

// The played file's next frame at its volume; false once it has ended.
bool FileFrame(TMedia& media, int16_t* frame) {
  if (!media.playing) return false;
  for (size_t i = 0; i < kFrame; ++i) {
    if (media.playAt >= media.play.size()) {
      // The frame in which the file ends still counts as played. A file of 200 samples gives one
      // full frame, then 40 samples and 120 zeros, then false.
      if (!media.repeat) {
        media.playing = false;
        std::fill(frame + i, frame + kFrame, int16_t{0});
        return true;
      }
      // Starting over is possible because PlayMediaFile accepts no empty file, so play[0] exists.
      media.playAt = 0;
    }
    frame[i] = static_cast<int16_t>(media.play[media.playAt++] * media.volume);
  }
  return true;
}

// Called with g_mutex held. Microphone and file advance on each tick even when nothing is sent.
void Tick(SIPX_CALL, TMedia& media, bool muted) {
  int16_t mic[kFrame], file[kFrame], out[kFrame];
  MicFrame(media, muted, mic);
  const bool played = FileFrame(media, file);
  if (played && media.local) ToSpeaker(media.instance, file, kFrame);
  for (size_t i = 0; i < kFrame; ++i) {
    // file is filled only when played is true, so it must not be read otherwise.
    if (played && media.remote) {
      // With mix the two are added in 32 bits and clamped: 30000 + 10000 becomes 32767. Without
      // mix the file replaces the microphone.
      out[i] = static_cast<int16_t>(
          std::clamp(int32_t{file[i]} + (media.mix ? mic[i] : 0), -32768, 32767));
    } else {
      out[i] = mic[i];
    }
  }
  if (media.flowing && !media.held && media.peerKnown) {
    sendto(media.socket, out, sizeof out, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&media.peer), sizeof media.peer);
    // Measures the frame as sent, after mixing, and keeps its last value once sending stops.
    media.inputLevel = LevelOf(out, kFrame);
  }
  int16_t in[kFrame];
  // Empties the socket on each tick so datagrams do not pile up. MSG_DONTWAIT makes recv fail
  // instead of blocking when none is left, which ends the loop.
  for (;;) {
    const ssize_t got = recv(media.socket, in, sizeof in, MSG_DONTWAIT);
    if (got <= 0) break;
    const size_t count = static_cast<size_t>(got) / 2;
    ToSpeaker(media.instance, in, count);
    if (media.recording) media.recording->Append(in, count);
    media.outputLevel = LevelOf(in, count);
  }
}

void Run() {
  while (!g_stopping) {
    // Sleeps outside the lock, so other threads can get g_mutex between ticks. The pace is read
    // anew each time, so a change applies from the next sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(g_pace.load()));
    const bool muted = GetAudio().muted;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [call, media] : g_media) Tick(call, *media, muted);
  }
}

}  // namespace

std::string StartMedia(SIPX_CALL call, SIPX_INST instance, const std::string& peer) {
  const auto owner = FindInstance(instance);
  if (!owner) return "";
  auto media = std::make_unique<TMedia>();
  media->instance = instance;
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  // sin_port stays 0, so the system picks a free port, which getsockname then reports.
  if (inet_pton(AF_INET, owner->Address().c_str(), &bound.sin_addr) != 1) return "";
  media->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof bound;
  if (media->socket < 0 || bind(media->socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) ||
      getsockname(media->socket, reinterpret_cast<sockaddr*>(&bound), &length))
    return "";
  media->address = owner->Address() + ":" + std::to_string(ntohs(bound.sin_port));
  // A peer that cannot be parsed is no failure: the call starts without one, and SetMediaPeer can
  // supply it later.
  media->peerKnown = ParseAddress(peer, &media->peer);
  // Copied first, because media is moved into the map before the return.
  const std::string address = media->address;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Starting again for the same call replaces its old state, which closes the old socket.
  g_media[call] = std::move(media);
  // Started with the first call, under g_mutex so that two callers cannot both start it.
  if (!g_thread.joinable()) g_thread = std::thread(Run);
  return address;
}

void SetMediaPeer(SIPX_CALL call, const std::string& peer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (TMedia* media = Find(call)) {
    // A refused address clears peerKnown, so nothing is sent although flowing is set.
    media->peerKnown = ParseAddress(peer, &media->peer);
    media->flowing = true;
  }
}

void SetMediaFlowing(SIPX_CALL call, bool flowing) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (TMedia* media = Find(call)) media->flowing = flowing;
}

void SetMediaHeld(SIPX_CALL call, bool held) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Kept apart from flowing, so ending a hold brings back whatever flow was set before.
  if (TMedia* media = Find(call)) media->held = held;
}

std::string MediaAddressOf(SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const TMedia* media = Find(call);
  return media ? media->address : "";
}

void StopMedia(SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_media.erase(call);
}

void StopMediaThread() {
  g_stopping = true;
  // Joined before g_mutex is taken: the thread may need that lock to finish its tick, and holding
  // it here would deadlock.
  if (g_thread.joinable()) g_thread.join();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_media.clear();
  g_speakers.clear();
}

bool PlayMediaFile(SIPX_CALL call, const char* path, bool repeat, bool local, bool remote,
                   bool mix, float volume) {
  TSamples samples;
  // Read before locking, so loading a file does not hold up the ticks of other calls.
  if (!ReadWav(path, &samples)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  TMedia* media = Find(call);
  if (!media) return false;
  media->play = std::move(samples);
  media->playAt = 0;
  media->playing = true;
  media->repeat = repeat;
  media->local = local;
  media->remote = remote;
  media->mix = mix;
  media->volume = volume;
  return true;
}

void StopMediaFile(SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (TMedia* media = Find(call)) media->playing = false;
}

bool RecordMedia(SIPX_CALL call, const char* path) {
  auto writer = std::make_unique<TWavWriter>();
  // Opening empties an existing file before the call is looked up, so an unknown call leaves a WAV
  // without samples.
  if (!writer->Open(path)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  TMedia* media = Find(call);
  if (!media) return false;
  media->recording = std::move(writer);
  return true;
}

void StopRecordingMedia(SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Destroying the writer closes the file; its sizes are already right, as each append rewrites
  // the header.
  if (TMedia* media = Find(call)) media->recording.reset();
}

void MediaLevels(SIPX_CALL call, int32_t* input, int32_t* output) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const TMedia* media = Find(call);
  *input = media ? media->inputLevel : 0;
  *output = media ? media->outputLevel : 0;
}

bool SetSpeakerFile(SIPX_INST instance, const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The old writer is closed before the new one opens, so the same path can be used again. If
  // opening fails, the instance has no speaker file.
  g_speakers.erase(instance);
  if (!path || !*path) return true;
  auto writer = std::make_unique<TWavWriter>();
  if (!writer->Open(path)) return false;
  g_speakers[instance] = std::move(writer);
  return true;
}

void ForgetSpeaker(SIPX_INST instance) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_speakers.erase(instance);
}

// Clamped between 500 and 20000: 20000 is real time for a 160-sample frame, while 500 runs up to
// 40 times faster. Zero or a negative value becomes 500.
void SetMediaPace(int32_t microseconds) { g_pace = std::clamp(microseconds, 500, 20000); }

}  // namespace SipxStandin
