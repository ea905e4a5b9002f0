// Shared pieces of the allocation sweeps (tests/core/alloc, tests/client/alloc): the
// environment switches, the pipe a child process reports its runs through, and the
// child process one run goes in.
#ifndef TESTS_SUPPORT_ALLOC_SWEEP_H
#define TESTS_SUPPORT_ALLOC_SWEEP_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace QuibTest {

// The number an environment variable holds; otherwise when it is unset or empty.
inline long EnvNumber(const char* name, long otherwise) {
  const char* text = getenv(name);
  return text && *text ? strtol(text, nullptr, 10) : otherwise;
}

// The N that ZOLT_ALLOC_FAIL_AT chooses (-1: nothing refused), or -2 without it.
inline long ChosenN() { return EnvNumber("ZOLT_ALLOC_FAIL_AT", -2); }

inline void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Everything until the writer closes its end.
inline std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  return text;
}

// ZOLT_ALLOC_PART=k/n: the part of the sweep run here (0/1 without it, or a bad one).
inline void SweepPart(long* part, long* parts) {
  *part = 0;
  *parts = 1;
  const char* text = getenv("ZOLT_ALLOC_PART");
  if (text && sscanf(text, "%ld/%ld", part, parts) == 2 && *parts > 0 && *part >= 0 &&
      *part < *parts)
    return;
  *part = 0;
  *parts = 1;
}

// One run in a child process: the failure it reported (empty when sound), the
// allocations it made, and whether it exited normally with 0 (its exit status tells of
// leaks the sanitizer found).
struct SSweepChild {
  std::string failure;
  long allocations = 0;
  bool exited = false;
};

// Runs run() (which answers an object with allocations and failure) in a child. With a
// real limit in seconds, a child that has not returned by then is ended and reported
// as hanging.
template <class Run>
SSweepChild RunSweepChild(Run run, unsigned realLimitSeconds = 0) {
  int ends[2];
  if (pipe(ends) != 0) return {"pipe failed", 0, false};
  const pid_t pid = fork();
  if (pid < 0) return {"fork failed", 0, false};
  if (pid == 0) {
    close(ends[0]);
    if (realLimitSeconds > 0) alarm(realLimitSeconds);
    const auto result = run();
    WriteAll(ends[1], std::to_string(result.allocations) + " " + result.failure);
    close(ends[1]);
    exit(0);  // the leak check of the sanitizer runs here
  }
  close(ends[1]);
  const std::string line = ReadAll(ends[0]);
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  SSweepChild child;
  child.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (realLimitSeconds > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return {"hangs: the run had not returned after " + std::to_string(realLimitSeconds) + " s",
            0, false};
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {"the run did not finish", 0, child.exited};
  child.allocations = strtol(line.c_str(), nullptr, 10);
  child.failure = line.substr(space + 1);
  return child;
}

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_ALLOC_SWEEP_H
