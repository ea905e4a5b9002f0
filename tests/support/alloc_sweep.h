// Shared pieces of the allocation sweeps (tests/core/alloc, tests/client/alloc): the
// environment switches and the pipe a child process reports its runs through.
#ifndef TESTS_SUPPORT_ALLOC_SWEEP_H
#define TESTS_SUPPORT_ALLOC_SWEEP_H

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

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_ALLOC_SWEEP_H
