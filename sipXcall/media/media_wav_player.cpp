/*
 * Reads a WAV file one frame at a time through an aufile, which is held by reference and closed by
 * mem_deref. Since mem_deref returns null, assigning its result closes the file and clears the
 * pointer in one step.
 */
#include "sipXcall/media/media_wav_player.h"

#include "sipXcall/media/media_rem.h"

namespace SipX::Media {

namespace {

struct aufile* OpenRead(const std::string& path) {
  struct aufile* file = nullptr;
  struct aufile_prm format{};
  if (aufile_open(&file, &format, path.c_str(), AUFILE_READ) != 0) return nullptr;
  if (format.srate != kSampleRate || format.channels != 1 || format.fmt != AUFMT_S16LE)
    return static_cast<struct aufile*>(mem_deref(file));
  return file;
}

}  // namespace

TWavPlayer::~TWavPlayer() { mem_deref(m_file); }

bool TWavPlayer::Open(const std::string& path, bool repeat, double volume) {
  m_file = static_cast<struct aufile*>(mem_deref(m_file));
  m_file = OpenRead(path);
  m_path = path;
  m_repeat = repeat;
  m_volume = volume;
  return m_file != nullptr;
}

bool TWavPlayer::ReadFrame(TFrame* frame, size_t* samples) {
  size_t bytes = sizeof(frame->front()) * kFrameSamples;
  if (aufile_read(m_file, reinterpret_cast<uint8_t*>(frame->data()), &bytes) != 0) return false;
  *samples = bytes / sizeof(frame->front());
  return true;
}

bool TWavPlayer::Next(TFrame* frame) {
  if (!m_file) return false;
  size_t samples = 0;
  // A read error counts as the end of the file.
  if (!ReadFrame(frame, &samples)) samples = 0;
  // Repeating reopens the file from its path. It is tried once per call, so a file without samples
  // ends instead of looping forever.
  if (samples == 0 && m_repeat) {
    m_file = static_cast<struct aufile*>(mem_deref(m_file));
    m_file = OpenRead(m_path);
    if (m_file && !ReadFrame(frame, &samples)) samples = 0;
  }
  if (samples == 0) {
    m_file = static_cast<struct aufile*>(mem_deref(m_file));
    return false;
  }
  // A last read of 100 samples gets 60 zeros behind it.
  for (size_t i = samples; i < kFrameSamples; ++i) (*frame)[i] = 0;
  Scale(*frame, m_volume);
  return true;
}

}  // namespace SipX::Media
