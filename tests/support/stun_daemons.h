// Real address-discovery and relay servers as test peers: stund (package stun-server)
// on 127.0.0.1 with its alternate 127.0.0.2, and coturn's turnserver on 127.0.0.1, each
// on free UDP ports, with its output in a private temporary folder, stopped by its
// process id. A missing program makes Start fail with Missing() true, so that its cases
// skip with a message.
//
// stund is ready after it reports four "Opened port" lines; turnserver once it answers
// a Binding Request (both waited for on the real clock, up to 10 s).
// Threads: the test's thread only.
#ifndef TESTS_SUPPORT_STUN_DAEMONS_H
#define TESTS_SUPPORT_STUN_DAEMONS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proxy_daemons.h"
#include "tests/support/stun_wire.h"
#include "tests/support/udp_peer.h"

namespace PeerTest {

class TStunDaemon {
 public:
  TStunDaemon() = default;
  ~TStunDaemon() { Stop(); }
  TStunDaemon(const TStunDaemon&) = delete;
  TStunDaemon& operator=(const TStunDaemon&) = delete;

  bool Missing() const { return m_missing; }
  int Port() const { return m_port; }
  int AlternatePort() const { return m_alternatePort; }

  // stund -v -h 127.0.0.1 -a 127.0.0.2 -p P -o Q.
  bool StartStund(std::string* why) {
    const std::string program = ProxyTest::FindProgram("stund");
    if (program.empty()) return Missing("stund (package stun-server) is not installed", why);
    m_port = FreeUdpPort({"127.0.0.1", "127.0.0.2"});
    m_alternatePort = FreeUdpPort({"127.0.0.1", "127.0.0.2"});
    if (!MakeFolder(why)) return false;
    return Launch({program, "-v", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p",
                   std::to_string(m_port), "-o", std::to_string(m_alternatePort)},
                  [this] { return Count(Log(), "Opened port") >= 4; }, why);
  }

  // turnserver with a throwaway user database, its own pid file, a small relay port range
  // (quick to set up), loopback peers allowed and UDP only: the port is free for UDP,
  // and coturn would wait for ever on a TCP listener whose port another socket holds.
  bool StartCoturn(std::string* why) {
    const std::string program = ProxyTest::FindProgram("turnserver");
    if (program.empty()) return Missing("turnserver (package coturn) is not installed", why);
    m_port = FreeUdpPort({"127.0.0.1"});
    if (!MakeFolder(why)) return false;
    return Launch({program, "-n", "--listening-ip=127.0.0.1",
                   "--listening-port=" + std::to_string(m_port), "--no-tcp", "--no-tls", "--no-dtls",
                   "--no-cli", "--allow-loopback-peers", "-a", "-u", "u:p", "-r", "realm",
                   "--userdb=" + m_folder + "/db", "--log-file=stdout", "--pidfile=" + m_folder + "/pid",
                   "--min-port=61000", "--max-port=61099"},
                  [this] { return AnswersBinding(); }, why);
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!Reaped(5000)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    if (!m_folder.empty()) {
      for (const char* name : {"/log", "/db", "/pid"}) unlink((m_folder + name).c_str());
      rmdir(m_folder.c_str());
      m_folder.clear();
    }
  }

  std::string Log() const {
    std::ifstream in(m_folder + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // One Binding Request from a socket on host; the answer's bytes, or empty.
  TBytes Bind(const std::string& host, uint32_t flags, int ms, sockaddr_in* from = nullptr) const {
    int descriptor = BindUdp(host);
    TStunWire request;
    request.type = 0x0001;
    request.id = 0x5EED;
    request.AddU32(0x0003, flags);
    SendUdp(descriptor, request.Encode(false, false), AddressOf("127.0.0.1", m_port));
    TBytes answer;
    sockaddr_in sender{};
    if (!ReceiveUdp(descriptor, &answer, &sender, ms)) answer.clear();
    if (from) *from = sender;
    close(descriptor);
    return answer;
  }

 private:
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
  bool AnswersBinding() const { return !Bind("127.0.0.1", 0, 100).empty(); }

  bool Missing(const std::string& text, std::string* why) {
    m_missing = true;
    *why = text;
    return false;
  }
  bool MakeFolder(std::string* why) {
    char pattern[] = "/tmp/zolt-stun-XXXXXX";
    if (!mkdtemp(pattern)) {
      *why = "no temporary folder";
      return false;
    }
    m_folder = pattern;
    chmod(m_folder.c_str(), 0755);
    return true;
  }

  bool Launch(const std::vector<std::string>& argv, const std::function<bool()>& ready,
              std::string* why) {
    const std::string log = m_folder + "/log";
    m_pid = fork();
    if (m_pid == 0) {
      // A clean start: its own group, no blocked or ignored signals and none of the
      // test process's descriptors (its sockets, pipes and event files).
      setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      close_range(3, ~0U, 0);
      if (chdir(m_folder.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (m_pid < 0) {
      *why = "fork failed";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      if (Reaped(20)) {
        m_pid = -1;
        *why = argv[0] + " exited: " + Log();
        return false;
      }
    }
    *why = argv[0] + " was not ready in time: " + Log();
    Stop();
    return false;
  }

  bool Reaped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      poll(nullptr, 0, 5);
    }
  }

  pid_t m_pid = -1;
  bool m_missing = false;
  int m_port = 0;
  int m_alternatePort = 0;
  std::string m_folder;
};

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_STUN_DAEMONS_H
