#include "runtime/message_pipe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace QUIB {
namespace {

constexpr char kFolderName[] = "/.quib";
constexpr char kStem[] = "quibmsg_";
constexpr char kPattern[] = "message=0x";
constexpr size_t kReadSize = 4095;
constexpr int kMaxReadErrors = 4;

// Process-wide pipe state. The lock guards every field; the monitor thread reads
// fifoFd, wakeRead and target without it, since they stay fixed until it is joined.
struct SPipeState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  TThread* monitor = nullptr;
  bool monitorDone = false;  // the monitor gave up and cleaned up after itself
  void* target = nullptr;
  int folderFd = -1;
  int fifoFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  char name[32] = {};
  char folder[PATH_MAX] = {};
  char path[PATH_MAX + 32] = {};
  std::atomic<bool> live{false};
};

SPipeState g_pipe;

class TPipeLock {
 public:
  TPipeLock() { pthread_mutex_lock(&g_pipe.lock); }
  ~TPipeLock() { pthread_mutex_unlock(&g_pipe.lock); }
};

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool IsPipeName(const char* name) {
  const size_t stem = sizeof(kStem) - 1;
  if (strncmp(name, kStem, stem) != 0 || name[stem] == '\0') return false;
  for (const char* p = name + stem; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Opens name in the folder when it is a FIFO of ours: never through a link, never
// blocking on a pipe without a reader.
int OpenOwnFifo(int folderFd, const char* name) {
  const int fd = openat(folderFd, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

void CleanupFifosLocked(bool removeFolder) {
  if (g_pipe.folderFd < 0) return;
  const int listFd = dup(g_pipe.folderFd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir && listFd >= 0) close(listFd);
  if (dir) {
    while (const struct dirent* entry = readdir(dir)) {
      if (!IsPipeName(entry->d_name)) continue;
      const int fd = OpenOwnFifo(g_pipe.folderFd, entry->d_name);
      if (fd < 0) continue;
      // A live owner holds its lock; a pipe nobody holds belongs to an ended process.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        unlinkat(g_pipe.folderFd, entry->d_name, 0);
        flock(fd, LOCK_UN);
      }
      close(fd);
    }
    closedir(dir);
  }
  if (removeFolder) rmdir(g_pipe.folder);
}

// Opens (making it when missing) the pipe folder: a real directory of the user's, 0700.
int OpenFolder() {
  const char* home = getenv("HOME");
  if (!home || !*home) return -1;
  size_t length = strlen(home);
  while (length > 1 && home[length - 1] == '/') --length;
  const int written = snprintf(g_pipe.folder, sizeof(g_pipe.folder), "%.*s%s",
                               static_cast<int>(length), home, kFolderName);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(g_pipe.folder)) return -1;
  if (mkdir(g_pipe.folder, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(g_pipe.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  const bool ours = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  if (!ours || ((info.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when name in the folder still is the pipe open as fd (no clean-up of another
// process removed it between its creation and our lock).
bool StillLinked(int folderFd, const char* name, int fd) {
  struct stat linked;
  struct stat opened;
  return fstatat(folderFd, name, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &opened) == 0 && linked.st_dev == opened.st_dev &&
         linked.st_ino == opened.st_ino;
}

bool CreateFifoLocked() {
  g_pipe.folderFd = OpenFolder();
  if (g_pipe.folderFd < 0) return false;
  snprintf(g_pipe.name, sizeof(g_pipe.name), "%s%u", kStem, static_cast<unsigned>(getpid()));
  if (unlinkat(g_pipe.folderFd, g_pipe.name, 0) != 0 && errno != ENOENT) return false;
  if (mkfifoat(g_pipe.folderFd, g_pipe.name, 0600) != 0) return false;
  g_pipe.fifoFd = OpenOwnFifo(g_pipe.folderFd, g_pipe.name);
  if (g_pipe.fifoFd < 0) return false;
  if (flock(g_pipe.fifoFd, LOCK_EX | LOCK_NB) != 0) return false;
  if (!StillLinked(g_pipe.folderFd, g_pipe.name, g_pipe.fifoFd)) return false;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_pipe.wakeRead = wake[0];
  g_pipe.wakeWrite = wake[1];
  snprintf(g_pipe.path, sizeof(g_pipe.path), "%s/%s", g_pipe.folder, g_pipe.name);
  return true;
}

// Closes what a failed or ended pipe left open; the pipe file itself is removed by the
// clean-up of the folder.
void ReleasePipeLocked() {
  g_pipe.live.store(false, std::memory_order_release);
  const bool hadPipe = g_pipe.fifoFd >= 0;
  CloseFd(&g_pipe.fifoFd);
  if (hadPipe) CleanupFifosLocked(true);
  CloseFd(&g_pipe.folderFd);
  CloseFd(&g_pipe.wakeRead);
  CloseFd(&g_pipe.wakeWrite);
  g_pipe.target = nullptr;
}

void PostLines(char* text, void* target) {
  for (char* line = text; line;) {
    char* end = strchr(line, '\n');
    if (end) *end = '\0';
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    uint32_t id;
    if (ParseExternalMessage(line, &id) && id >= kFirstExternalMessageId &&
        id != kQuitMessageId) {
      QuibPostMessage(target, id, nullptr, nullptr);
    }
    line = end ? end + 1 : nullptr;
  }
}

// After repeated read errors the pipe goes. The thread object and the wake-up pipe stay
// for whoever joins the thread.
void GiveUp() {
  TPipeLock lock;
  g_pipe.live.store(false, std::memory_order_release);
  CloseFd(&g_pipe.fifoFd);
  CleanupFifosLocked(true);
  g_pipe.monitorDone = true;
}

int ExternalMsgMonitor(void*) {
  const int fifoFd = g_pipe.fifoFd;
  const int wakeFd = g_pipe.wakeRead;
  void* const target = g_pipe.target;
  char buffer[kReadSize + 1];
  int errors = 0;
  while (errors < kMaxReadErrors) {
    struct pollfd fds[2] = {{fifoFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) ++errors;
      continue;
    }
    if (fds[1].revents != 0) return 0;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t got = read(fifoFd, buffer, kReadSize);
      if (got > 0) {
        buffer[got] = '\0';
        PostLines(buffer, target);
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    ++errors;
  }
  GiveUp();
  return 1;
}

void JoinMonitor(TThread* monitor, int wakeFd) {
  if (!monitor) return;
  while (wakeFd >= 0 && write(wakeFd, "x", 1) < 0 && errno == EINTR) {
  }
  QuibDestroyThread(monitor, 1);
}

}  // namespace

bool ParseExternalMessage(const char* line, uint32_t* id) {
  const size_t prefix = sizeof(kPattern) - 1;
  if (!line || strncmp(line, kPattern, prefix) != 0) return false;
  uint32_t value = 0;
  int digits = 0;
  for (const char* p = line + prefix; digits < 8; ++p, ++digits) {
    const char c = *p;
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      break;
    value = value << 4 | static_cast<uint32_t>(nibble);
  }
  if (digits == 0) return false;
  *id = value;
  return true;
}

void MakeMsgFifo(void* queue) {
  TPipeLock lock;
  if (g_pipe.monitor && !g_pipe.monitorDone) return;
  if (g_pipe.monitor) {
    // It gave up and has left its locked section for good: joining cannot block on us.
    QuibDestroyThread(g_pipe.monitor, 1);
    g_pipe.monitor = nullptr;
    g_pipe.monitorDone = false;
    ReleasePipeLocked();
  }
  g_pipe.target = queue;
  if (CreateFifoLocked()) g_pipe.monitor = QuibCreateThread(ExternalMsgMonitor, nullptr);
  if (g_pipe.monitor)
    g_pipe.live.store(true, std::memory_order_release);
  else
    ReleasePipeLocked();
}

void StopMsgFifoFor(void* queue) {
  bool ours;
  {
    TPipeLock lock;
    ours = queue && g_pipe.target == queue;
  }
  if (ours) CleanupMonitor();
}

void CleanupMonitor() {
  TThread* monitor;
  int wakeFd;
  {
    TPipeLock lock;
    monitor = g_pipe.monitor;
    wakeFd = g_pipe.wakeWrite;
    g_pipe.monitor = nullptr;
  }
  // Joined outside the lock: a monitor that is giving up takes it.
  JoinMonitor(monitor, wakeFd);
  TPipeLock lock;
  g_pipe.monitorDone = false;
  ReleasePipeLocked();
}

void CleanupFifos(bool removeFolder) {
  TPipeLock lock;
  CleanupFifosLocked(removeFolder);
}

}  // namespace QUIB

extern "C" const char* QuibGetExternalMessageSourceName(void) {
  return QUIB::g_pipe.live.load(std::memory_order_acquire) ? QUIB::g_pipe.path : nullptr;
}
