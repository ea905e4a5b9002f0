// Real proxies for the tests: dante (danted, SOCKS4 and SOCKS5) and tinyproxy (HTTP
// CONNECT with Basic authentication), each started on 127.0.0.1 and a free port with a
// configuration written to a private temporary folder, and stopped by its process id.
//
// Start() waits until the daemon accepts connections: it tries to connect until a
// deadline, waking between tries when the daemon exits (a pidfd) or after a short
// interval; a daemon that exits or never accepts fails Start with its log in the reason.
// A program that cannot run here (missing, or dante without root) is reported by
// Unavailable() so that its cases skip with a message; any other failure fails them.
//
// The account for dante's user name and password method comes from the environment
// (ZOLT_TEST_SOCKS_USER, ZOLT_TEST_SOCKS_PASSWORD; .ci/run makes a throwaway one).
//
// Threads: the test's thread only.
#ifndef TESTS_SUPPORT_PROXY_DAEMONS_H
#define TESTS_SUPPORT_PROXY_DAEMONS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ProxyTest {

// The program's path in the usual folders, or empty.
inline std::string FindProgram(const std::string& name) {
  for (const char* folder :
       {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string path = folder + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// A loopback port free at the time of the call.
inline int FreeLoopbackPort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  close(descriptor);
  return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(descriptor);
  return ok;
}

// The SOCKS5 test account from the environment; false when none was given.
inline bool SocksAccount(std::string* user, std::string* password) {
  const char* u = getenv("ZOLT_TEST_SOCKS_USER");
  const char* p = getenv("ZOLT_TEST_SOCKS_PASSWORD");
  if (!u || !*u || !p || !*p) return false;
  *user = u;
  *password = p;
  return true;
}

class TProxyDaemon {
 public:
  TProxyDaemon() = default;
  ~TProxyDaemon() { Stop(); }
  TProxyDaemon(const TProxyDaemon&) = delete;
  TProxyDaemon& operator=(const TProxyDaemon&) = delete;

  int Port() const { return m_port; }
  bool Running() const { return m_pid > 0; }

  // dante with no authentication (SOCKS4 and SOCKS5), or with the system's user name
  // and password method (SOCKS5 only).
  bool StartDante(bool passwordMethod, std::string* why) {
    const std::string program = FindProgram("danted");
    if (program.empty()) return Unavailable("danted is not installed", why);
    if (geteuid() != 0) return Unavailable("the dante configuration runs as root", why);
    if (!MakeFolder(why)) return false;
    m_port = FreeLoopbackPort();
    const std::string method = passwordMethod ? "username" : "none";
    std::ostringstream config;
    config << "logoutput: stderr\n"
           << "internal: 127.0.0.1 port = " << m_port << "\n"
           << "external: 127.0.0.1\n"
           << "clientmethod: none\n"
           << "socksmethod: " << method << "\n"
           << "user.privileged: root\n"
           << "user.unprivileged: nobody\n"
           << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect }\n";
    const std::string file = m_folder + "/danted.conf";
    if (!Write(file, config.str(), why)) return false;
    return Launch({program, "-f", file, "-p", m_folder + "/danted.pid"}, why);
  }

  // tinyproxy asking for Basic credentials user:password.
  bool StartTinyproxy(const std::string& user, const std::string& password, std::string* why) {
    const std::string program = FindProgram("tinyproxy");
    if (program.empty()) return Unavailable("tinyproxy is not installed", why);
    if (!MakeFolder(why)) return false;
    m_port = FreeLoopbackPort();
    std::ostringstream config;
    config << "Port " << m_port << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "MaxClients 16\n"
           << "LogLevel Info\n"
           << "BasicAuth " << user << " " << password << "\n";
    const std::string file = m_folder + "/tinyproxy.conf";
    if (!Write(file, config.str(), why)) return false;
    return Launch({program, "-d", "-c", file}, why);
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!Reaped(5000)) {
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    if (m_pidfd >= 0) close(m_pidfd);
    m_pidfd = -1;
    RemoveFolder();
  }

  // The last Start failed because the daemon cannot run here (its cases skip), not
  // because it failed.
  bool Unavailable() const { return m_unavailable; }

  // What the daemon wrote so far.
  std::string Log() const {
    std::ifstream in(m_folder + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static bool Fail(const std::string& text, std::string* why) {
    if (why) *why = text;
    return false;
  }
  bool Unavailable(const std::string& text, std::string* why) {
    m_unavailable = true;
    return Fail(text, why);
  }

  bool MakeFolder(std::string* why) {
    char pattern[] = "/tmp/zolt-proxy-XXXXXX";
    if (!mkdtemp(pattern)) return Fail("no temporary folder", why);
    m_folder = pattern;
    chmod(m_folder.c_str(), 0755);  // readable by the daemon's unprivileged children
    return true;
  }

  void RemoveFolder() {
    if (m_folder.empty()) return;
    for (const char* name : {"/danted.conf", "/danted.pid", "/tinyproxy.conf", "/log"})
      unlink((m_folder + name).c_str());
    rmdir(m_folder.c_str());
    m_folder.clear();
  }

  static bool Write(const std::string& file, const std::string& text, std::string* why) {
    std::ofstream out(file);
    out << text;
    return out.good() || Fail("cannot write " + file, why);
  }

  // Starts argv in its own process group with its output in the log, then waits until
  // the port accepts.
  bool Launch(const std::vector<std::string>& argv, std::string* why) {
    const std::string log = m_folder + "/log";
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (m_pid < 0) return Fail("fork failed", why);
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(m_port)) return true;
      if (Reaped(20)) {
        m_pid = -1;
        return Fail(argv[0] + " exited: " + Log(), why);
      }
    }
    std::string text = argv[0] + " did not accept in time: " + Log();
    Stop();
    return Fail(text, why);
  }

  // Waits up to ms for the daemon to end (at once when it already has); true when it
  // was reaped.
  bool Reaped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int wait = static_cast<int>(left.count() < 20 ? left.count() : 20);
      if (m_pidfd >= 0) {
        pollfd set = {m_pidfd, POLLIN, 0};
        poll(&set, 1, wait);
      } else {
        poll(nullptr, 0, wait);
      }
    }
  }

  pid_t m_pid = -1;
  int m_pidfd = -1;
  bool m_unavailable = false;
  int m_port = 0;
  std::string m_folder;
};

// The daemons a test suite shares: each is started when first asked for (up to three
// tries, as a free port may be taken meanwhile) and stopped when the set goes. One that
// cannot run gives null and the reason every time, with *skip true when it cannot run
// here (missing program or account: the case skips) and false when it failed to start
// (the case fails).
class TDaemonSet {
 public:
  static constexpr const char* kHttpUser = "zolt";
  static constexpr const char* kHttpPassword = "proxy-Pw7";

  TProxyDaemon* Dante(std::string* why, bool* skip) {
    return Get(&m_dante, why, skip,
               [](TProxyDaemon* d, std::string* w) { return d->StartDante(false, w); });
  }
  // dante with the password method; needs the account from the environment.
  TProxyDaemon* DanteWithPassword(std::string* why, bool* skip) {
    std::string user, password;
    if (!SocksAccount(&user, &password)) {
      *why =
          "no account for dante's password method (ZOLT_TEST_SOCKS_USER, "
          "ZOLT_TEST_SOCKS_PASSWORD; .ci/run makes one)";
      *skip = true;
      return nullptr;
    }
    return Get(&m_danteWithPassword, why, skip,
               [](TProxyDaemon* d, std::string* w) { return d->StartDante(true, w); });
  }
  // tinyproxy asking for kHttpUser:kHttpPassword.
  TProxyDaemon* Tinyproxy(std::string* why, bool* skip) {
    return Get(&m_tinyproxy, why, skip, [](TProxyDaemon* d, std::string* w) {
      return d->StartTinyproxy(kHttpUser, kHttpPassword, w);
    });
  }

 private:
  struct SSlot {
    std::unique_ptr<TProxyDaemon> daemon;
    std::string why;
    bool skip = false;
    bool tried = false;
  };
  TProxyDaemon* Get(SSlot* slot, std::string* why, bool* skip,
                    const std::function<bool(TProxyDaemon*, std::string*)>& start) {
    for (int attempt = 0; attempt < 3 && !slot->tried && !slot->daemon && !slot->skip; ++attempt) {
      auto daemon = std::make_unique<TProxyDaemon>();
      if (start(daemon.get(), &slot->why)) {
        slot->daemon = std::move(daemon);
        slot->why.clear();
      }
      slot->skip = !slot->daemon && daemon->Unavailable();
    }
    slot->tried = true;
    *why = slot->why;
    *skip = slot->skip;
    return slot->daemon.get();
  }

  SSlot m_dante, m_danteWithPassword, m_tinyproxy;
};

}  // namespace ProxyTest

#endif  // TESTS_SUPPORT_PROXY_DAEMONS_H
