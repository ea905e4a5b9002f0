// A Kerberos KDC for tests: MIT krb5kdc in a private temporary folder with a realm of
// its own (TEST.REALM), listening on a free 127.0.0.1 port, a user and service
// principals, and a keytab of the services. The library settings of the test process
// (KRB5_CONFIG, KRB5_KDC_PROFILE, an in-memory credential cache, no replay cache) point
// at the folder while the object lives. Tests skip with a message when the KDC tools are
// missing (Available).
//
// Used by one test at a time on its thread; the KDC process is stopped and the folder
// removed with the object.
#ifndef TESTS_SUPPORT_KRB5_KDC_H
#define TESTS_SUPPORT_KRB5_KDC_H

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace ZoltTest {

class TKdc {
 public:
  static constexpr const char* kRealm = "TEST.REALM";

  TKdc() {
    char pattern[] = "/tmp/zoltkdcXXXXXX";
    const char* made = mkdtemp(pattern);
    m_dir = made ? made : "";
  }
  ~TKdc() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    for (const char* name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHETYPE"})
      unsetenv(name);
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  TKdc(const TKdc&) = delete;
  TKdc& operator=(const TKdc&) = delete;

  static bool Available() {
    return system("test -x /usr/sbin/krb5kdc && test -x /usr/sbin/kdb5_util && "
                  "test -x /usr/sbin/kadmin.local") == 0;
  }

  // Writes the settings, makes the database with a user (password given) and the
  // services (random keys, in the keytab), and starts the KDC. False on any failure
  // (Log() tells which step).
  bool Start(const std::string& user, const std::string& password,
             const std::string& services) {
    m_port = FreePort();
    if (m_dir.empty() || m_port == 0 || !WriteSettings()) return Fail("settings");
    if (!Run("/usr/sbin/kdb5_util create -s -r " + std::string(kRealm) + " -P zolt-master"))
      return Fail("kdb5_util");
    if (!Run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -pw " +
             password + " " + user + "'"))
      return Fail("addprinc user");
    for (size_t start = 0; start < services.size();) {
      size_t end = services.find(' ', start);
      if (end == std::string::npos) end = services.size();
      const std::string service = services.substr(start, end - start);
      if (!Run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -randkey " +
               service + "'") ||
          !Run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'ktadd -k " + Keytab() +
               " " + service + "'"))
        return Fail("service " + service);
      start = end + 1;
    }
    const std::string kdc = "/usr/sbin/krb5kdc";
    char* args[] = {const_cast<char*>(kdc.c_str()), const_cast<char*>("-n"), nullptr};
    if (posix_spawn(&m_pid, kdc.c_str(), nullptr, nullptr, args, environ) != 0) {
      m_pid = 0;
      return Fail("krb5kdc");
    }
    return true;
  }

  std::string Keytab() const { return m_dir + "/services.keytab"; }
  const std::string& Log() const { return m_log; }
  int Port() const { return m_port; }

 private:
  // A loopback port free for both UDP and TCP (the KDC listens on both; a port taken
  // for TCP by another test's server would keep it from starting).
  static int FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = BoundPort(SOCK_STREAM, 0);
      if (port != 0 && BoundPort(SOCK_DGRAM, port) == port) return port;
    }
    return 0;
  }
  // Binds a socket of type to port (0: any) on 127.0.0.1 and closes it; the port bound,
  // or 0.
  static int BoundPort(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof address;
    int bound = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      bound = ntohs(address.sin_port);
    close(fd);
    return bound;
  }

  bool WriteSettings() {
    const std::string listen = "127.0.0.1:" + std::to_string(m_port);
    std::ofstream kdc(m_dir + "/kdc.conf");
    kdc << "[kdcdefaults]\n kdc_listen = " << listen << "\n kdc_tcp_listen = " << listen
        << "\n[realms]\n " << kRealm << " = {\n  database_name = " << m_dir
        << "/principal\n  key_stash_file = " << m_dir << "/stash\n  acl_file = " << m_dir
        << "/kadm5.acl\n  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n"
        << "  max_life = 10h\n  max_renewable_life = 7d\n }\n[logging]\n kdc = FILE:" << m_dir
        << "/kdc.log\n";
    std::ofstream lib(m_dir + "/krb5.conf");
    lib << "[libdefaults]\n default_realm = " << kRealm
        << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n clockskew = 100000\n"
        << " udp_preference_limit = 1\n[realms]\n " << kRealm << " = {\n  kdc = " << listen
        << "\n }\n";
    if (!kdc || !lib) return false;
    setenv("KRB5_CONFIG", (m_dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (m_dir + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", "MEMORY:zolt-test", 1);
    setenv("KRB5RCACHETYPE", "none", 1);
    return true;
  }

  bool Run(const std::string& command) {
    const std::string output = m_dir + "/step.log";
    const int status = system((command + " >" + output + " 2>&1").c_str());
    std::ifstream in(output);
    m_log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status == 0;
  }
  bool Fail(const std::string& step) {
    m_log = step + ": " + m_log;
    return false;
  }

  std::string m_dir;
  std::string m_log;
  int m_port = 0;
  pid_t m_pid = 0;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_KRB5_KDC_H
