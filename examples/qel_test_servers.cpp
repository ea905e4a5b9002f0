// Starts the scripted test servers on 127.0.0.1 (a login server that knows the demo
// account "Demo User" with the password "demo-password-1", and a main server), prints
// the login server's address and port, then runs a host program with them as its two
// last arguments and stops the servers when it ends:
//
//   qel_test_servers PROGRAM [ARGS...]   runs PROGRAM ARGS... 127.0.0.1 <port>
//
// Exits with the program's exit code; 1 when the servers or the program cannot start,
// or the program is still running after the time limit (it is then killed). The servers
// live in this process only: the host links nothing of them.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/pelan_test_servers.h"

extern char** environ;

namespace {

const char kAccount[] = "Demo User";
const char kPassword[] = "demo-password-1";
const char kAddress[] = "127.0.0.1";
constexpr int kProgramLimitSeconds = 60;

// Waits for the child to end, at most the time limit; its exit code, or 1.
int WaitForProgram(pid_t child) {
  const timespec pause = {0, 10 * 1000 * 1000};
  const time_t deadline = time(nullptr) + kProgramLimitSeconds;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && time(nullptr) < deadline)
    nanosleep(&pause, nullptr);
  if (ended == 0) {
    fprintf(stderr, "qel_test_servers: the program ran past %d s; stopped\n",
            kProgramLimitSeconds);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 1;
  }
  if (ended < 0) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "qel_test_servers: the program ended by signal %d\n", WTERMSIG(status));
  return 1;
}

int RunProgram(int argc, char** argv, uint16_t port) {
  std::vector<std::string> words(argv + 1, argv + argc);
  words.push_back(kAddress);
  words.push_back(std::to_string(port));
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    fprintf(stderr, "qel_test_servers: cannot run %s\n", args[0]);
    return 1;
  }
  return WaitForProgram(child);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qel_test_servers PROGRAM [ARGS...]\n");
    return 2;
  }
  PelanTestServers* servers = PelanTestServersStart(kAccount, kPassword);
  if (!servers) {
    fprintf(stderr, "qel_test_servers: the test servers could not start\n");
    return 1;
  }
  const uint16_t port = PelanTestServersLoginPort(servers);
  printf("test servers: login server %s port %u\n", kAddress, static_cast<unsigned>(port));
  fflush(stdout);
  const int result = RunProgram(argc, argv, port);
  PelanTestServersStop(servers);
  return result;
}
