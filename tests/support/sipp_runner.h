// SIPp (Debian's sip-tester), a SIP peer of its own, running one scenario file on
// 127.0.0.1 as user "bob": as the called side on a chosen port, or calling a target.
// It is killed after 60 s whatever its scenario waits for, so every wait for it ends.
// Its output goes nowhere.
#ifndef TESTS_SUPPORT_SIPP_RUNNER_H
#define TESTS_SUPPORT_SIPP_RUNNER_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/udp_peer.h"

extern char** environ;

namespace SippTest {

inline bool SippInstalled() { return access("/usr/bin/sipp", X_OK) == 0; }

// Starts SIPp on the scenario file, its SIP on port, its media on a free port; with a
// target ("host:port") it calls it. The process id, -1 when it could not start.
inline pid_t StartSipp(const std::string& file, int32_t port, const std::string& target = {}) {
  const std::string local = std::to_string(port);
  const std::string media = std::to_string(PeerTest::FreeUdpPort({"127.0.0.1"}));
  std::vector<std::string> args = {"timeout", "60", "sipp", "-sf", file, "-i", "127.0.0.1",
                                   "-p", local, "-mp", media, "-m", "1", "-nostdin",
                                   "-s", "bob"};
  if (!target.empty()) args.push_back(target);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for SIPp to end: its exit status, 0 when its scenario ran to the end.
inline int FinishSipp(pid_t pid) {
  int status = -1;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace SippTest

#endif  // TESTS_SUPPORT_SIPP_RUNNER_H
