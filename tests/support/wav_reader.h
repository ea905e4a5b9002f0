// A small reader of PCM WAV files for tests (the meter's own, independent of the media
// code it checks): RIFF chunks walked, "fmt " and "data" read, 16-bit samples taken.
// A file still being written may give fewer samples than its header says.
#ifndef TESTS_SUPPORT_WAV_READER_H
#define TESTS_SUPPORT_WAV_READER_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ZoltTest {

struct TWavFile {
  uint16_t format = 0;  // 1: PCM
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  std::vector<int16_t> samples;  // of the first channel
};

inline uint32_t WavLe(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// False when the file cannot be read or is no 16-bit PCM WAV file.
inline bool ReadWavFile(const std::string& path, TWavFile* wav) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE")) return false;
  size_t at = 12;
  bool haveFormat = false;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = WavLe(data + at + 4, 4);
    at += 8;
    const size_t available = std::min<size_t>(size, bytes.size() - at);
    if (id == "fmt " && available >= 16) {
      wav->format = static_cast<uint16_t>(WavLe(data + at, 2));
      wav->channels = static_cast<uint16_t>(WavLe(data + at + 2, 2));
      wav->rate = WavLe(data + at + 4, 4);
      wav->bits = static_cast<uint16_t>(WavLe(data + at + 14, 2));
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      if (wav->format != 1 || wav->bits != 16 || wav->channels == 0) return false;
      const size_t frame = 2u * wav->channels;
      for (size_t i = 0; i + frame <= available; i += frame)
        wav->samples.push_back(static_cast<int16_t>(WavLe(data + at + i, 2)));
      return true;
    }
    at += available + (size & 1);
  }
  return false;
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_WAV_READER_H
