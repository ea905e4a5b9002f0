// An openssl s_server or s_client process as a TLS peer on 127.0.0.1, started and
// stopped by the test: its output (stdout and stderr) is read through a pipe, its input
// can be written. The server listens on a port of the system's choice, read from the
// "ACCEPT 127.0.0.1:port" line it prints on start.
#ifndef TESTS_SUPPORT_OPENSSL_PEER_H
#define TESTS_SUPPORT_OPENSSL_PEER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace SecTest {

class TOpensslPeer {
 public:
  TOpensslPeer() = default;
  ~TOpensslPeer() { Stop(); }
  TOpensslPeer(const TOpensslPeer&) = delete;
  TOpensslPeer& operator=(const TOpensslPeer&) = delete;

  // Runs "openssl <arguments...>"; false when it cannot be started.
  bool Start(const std::vector<std::string>& arguments) {
    signal(SIGPIPE, SIG_IGN);  // a peer that has ended must not end the test
    int out[2], in[2];
    if (pipe(out) != 0) return false;
    if (pipe(in) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {"openssl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_output = out[0];
    m_input = in[1];
    fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
    if (rc != 0) m_pid = -1;
    return rc == 0;
  }

  // Starts "openssl s_server -accept 127.0.0.1:0 <arguments...>" and waits for the
  // port it listens on; 0 when it does not come up.
  int StartServer(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"s_server", "-accept", "127.0.0.1:0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    if (!Start(words) || !WaitFor("ACCEPT 127.0.0.1:", 10000)) return 0;
    const size_t at = m_text.find("ACCEPT 127.0.0.1:") + 17;
    return atoi(m_text.c_str() + at);
  }

  // Waits until the output holds text or the process ends (then false), at most ms.
  bool WaitFor(const std::string& text, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_text.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {m_output, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!Drain()) return m_text.find(text) != std::string::npos;
    }
    return true;
  }
  // Takes what the process has printed; false once its output has ended.
  bool Drain() {
    char block[4096];
    for (;;) {
      const ssize_t got = read(m_output, block, sizeof block);
      if (got > 0) {
        m_text.append(block, static_cast<size_t>(got));
        continue;
      }
      return got < 0;  // 0: end of output; -1: nothing more now
    }
  }
  void Write(const std::string& text) {
    if (m_input >= 0 && write(m_input, text.data(), text.size()) < 0) CloseInput();
  }
  void CloseInput() {
    if (m_input >= 0) close(m_input);
    m_input = -1;
  }
  const std::string& Output() {
    Drain();
    return m_text;
  }

  void Stop() {
    CloseInput();
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_output >= 0) close(m_output);
    m_output = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_output = -1;
  int m_input = -1;
  std::string m_text;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_OPENSSL_PEER_H
