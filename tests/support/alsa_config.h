// An alsa-lib configuration of a test's own, so that the real ALSA device listing runs
// with no sound card: ALSA_CONFIG_PATH names a top file in the test's folder, which loads
// a device file that Write replaces, as a user's own file or a sound server's file in
// the system's configuration folders would change. The old ALSA_CONFIG_PATH comes back
// when the object goes. Set up and write only while no device scan runs.
#ifndef TESTS_SUPPORT_ALSA_CONFIG_H
#define TESTS_SUPPORT_ALSA_CONFIG_H

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ZoltTest {

class TAlsaConfig {
 public:
  // A PCM of type null: its name, its description ("" for none: not shown) and the one
  // direction alsa-lib names for it ("Input" or "Output"; "" for both).
  struct SPcm {
    std::string name;
    std::string description;
    std::string direction;
  };

  explicit TAlsaConfig(const std::string& folder)
      : m_top(folder + "/alsa.conf"), m_devices(folder + "/devices.conf") {
    if (const char* old = getenv("ALSA_CONFIG_PATH")) m_old = old;
    std::ofstream(m_top) << "@hooks [ { func load files [ \"" << m_devices
                         << "\" ] errors false } ]\n";
    Write({});
    setenv("ALSA_CONFIG_PATH", m_top.c_str(), 1);
  }
  ~TAlsaConfig() {
    if (m_old) {
      setenv("ALSA_CONFIG_PATH", m_old->c_str(), 1);
    } else {
      unsetenv("ALSA_CONFIG_PATH");
    }
  }
  TAlsaConfig(const TAlsaConfig&) = delete;
  TAlsaConfig& operator=(const TAlsaConfig&) = delete;

  // Replaces the device file. A PCM with a direction is described by a hint of the
  // configuration's own name-hint list, as alsa-lib describes a card's devices.
  void Write(const std::vector<SPcm>& pcms) const {
    std::ofstream out(m_devices, std::ios::trunc);
    std::string listed;
    for (const SPcm& pcm : pcms) {
      out << "pcm." << pcm.name << " { type null";
      if (!pcm.description.empty() && pcm.direction.empty())
        out << " hint { show on description \"" << pcm.description << "\" }";
      out << " }\n";
      if (!pcm.direction.empty())
        listed += " " + pcm.name + " \"" + pcm.name + "|" + pcm.description + "|IOID" +
                  pcm.direction + "\"";
    }
    if (!listed.empty()) out << "namehint.pcm {" << listed << " }\n";
  }

 private:
  std::string m_top;
  std::string m_devices;
  std::optional<std::string> m_old;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_ALSA_CONFIG_H
