// NSS certificate and key stores made at test time with NSS's own tools (certutil,
// pk12util): a private temporary folder, removed with the object. Tests skip
// themselves with a message when the tools are missing.
#ifndef TESTS_SUPPORT_NSS_STORE_H
#define TESTS_SUPPORT_NSS_STORE_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace SecTest {

class TNssStore {
 public:
  TNssStore() {
    char pattern[] = "/tmp/zoltnssdbXXXXXX";
    const char* made = mkdtemp(pattern);
    m_dir = made ? made : "";
  }
  ~TNssStore() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  TNssStore(const TNssStore&) = delete;
  TNssStore& operator=(const TNssStore&) = delete;

  static bool Available() {
    return system("command -v certutil >/dev/null 2>&1 && command -v pk12util >/dev/null 2>&1") == 0;
  }

  // A new store with an empty key-store password.
  bool Create() const { return Run("certutil -N -d sql:" + m_dir + " --empty-password"); }
  // A PEM or DER certificate under a nickname with a trust string ("CT,C,C", ",,").
  bool AddCertificate(const std::string& nickname, const std::string& file, const std::string& trust) const {
    return Run("certutil -A -d sql:" + m_dir + " -n '" + nickname + "' -t '" + trust + "' -i '" + file + "'");
  }
  // A PKCS#12 file (certificate and key) into the store.
  bool ImportPkcs12(const std::string& file, const std::string& password) const {
    return Run("pk12util -i '" + file + "' -d sql:" + m_dir + " -W '" + password + "' -K ''");
  }

  const std::string& Dir() const { return m_dir; }
  std::u16string Folder() const { return std::u16string(m_dir.begin(), m_dir.end()); }
  std::string Log() const {
    std::ifstream in(m_dir + "/tool.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool Run(const std::string& command) const {
    const std::string line = command + " >>'" + m_dir + "/tool.log' 2>&1 </dev/null";
    return system(line.c_str()) == 0;
  }

  std::string m_dir;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_NSS_STORE_H
