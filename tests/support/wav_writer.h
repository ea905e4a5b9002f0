// Writes test tones as 16-bit mono PCM WAV files (the tests' own writer, independent of
// the media code that plays them).
#ifndef TESTS_SUPPORT_WAV_WRITER_H
#define TESTS_SUPPORT_WAV_WRITER_H

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace ZoltTest {

// A sine of frequency Hz, seconds long, at rate samples per second and peak amplitude;
// false when the file cannot be written.
inline bool WriteSineWav(const std::string& path, double frequency, double seconds,
                         double amplitude, uint32_t rate = 8000) {
  const uint32_t count = static_cast<uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
  };
  out.write("RIFF", 4);
  put(36 + count * 2, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);    // format chunk size
  put(1, 2);     // PCM
  put(1, 2);     // one channel
  put(rate, 4);
  put(rate * 2, 4);  // bytes per second
  put(2, 2);     // bytes per frame
  put(16, 2);    // bits per sample
  out.write("data", 4);
  put(count * 2, 4);
  for (uint32_t i = 0; i < count; ++i)
    put(static_cast<uint16_t>(static_cast<int16_t>(
            amplitude * std::sin(2 * M_PI * frequency * i / rate))),
        2);
  return static_cast<bool>(out);
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_WAV_WRITER_H
