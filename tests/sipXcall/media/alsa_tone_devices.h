// An alsa-lib configuration of a test's own with three PCMs: "tonein", a microphone that
// plays a raw 8 kHz mono 16-bit file, "speaker", which writes what it plays to a raw
// file, and "null". Set ALSA_CONFIG_PATH to the file before devices are opened.
#ifndef TESTS_SIPXCALL_MEDIA_ALSA_TONE_DEVICES_H
#define TESTS_SIPXCALL_MEDIA_ALSA_TONE_DEVICES_H

#include <fstream>
#include <string>

namespace MediaTest {

inline void WriteToneDevices(const std::string& config, const std::string& microphone,
                             const std::string& speaker) {
  std::ofstream(config) << "pcm.null { type null }\n"
                        << "pcm.tonein { type file slave.pcm \"null\" file \"/dev/null\" infile \""
                        << microphone << "\" format \"raw\" }\n"
                        << "pcm.speaker { type file slave.pcm \"null\" file \"" << speaker
                        << "\" format \"raw\" }\n";
}

}  // namespace MediaTest

#endif  // TESTS_SIPXCALL_MEDIA_ALSA_TONE_DEVICES_H
