// The openssl command as a test oracle: finds it on PATH, runs it in a private
// temporary folder (removed with the object) and reads and writes the files there.
// Tests skip themselves with a message when the command is missing.
#ifndef TESTS_SUPPORT_OPENSSL_TOOL_H
#define TESTS_SUPPORT_OPENSSL_TOOL_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace SecTest {

class TOpensslTool {
 public:
  TOpensslTool() {
    char pattern[] = "/tmp/zoltsslXXXXXX";
    const char* made = mkdtemp(pattern);
    m_dir = made ? made : "";
  }
  ~TOpensslTool() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  TOpensslTool(const TOpensslTool&) = delete;
  TOpensslTool& operator=(const TOpensslTool&) = delete;

  static bool Available() { return system("openssl version >/dev/null 2>&1") == 0; }

  // Runs "openssl <arguments>" in the folder; true on exit status 0.
  bool Run(const std::string& arguments) const {
    const std::string command =
        "cd '" + m_dir + "' && openssl " + arguments + " >>tool.log 2>&1 </dev/null";
    return system(command.c_str()) == 0;
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  const std::string& Dir() const { return m_dir; }

  std::vector<unsigned char> Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream out(Path(name));
    out << text;
  }
  std::string Log() const {
    std::ifstream in(Path("tool.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string m_dir;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_OPENSSL_TOOL_H
