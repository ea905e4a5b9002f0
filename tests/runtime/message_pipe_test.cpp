/*
 * Tests the named pipe through which lines of text become messages on a thread's queue. A line
 * such as "message=0x01020001" is written to the pipe, read by a monitor, parsed, and delivered to
 * the queue that the pipe is aimed at. The pipe sits in the .quib folder under HOME and carries
 * the process id in its name. It appears when the target thread's queue starts and goes when that
 * queue ends, a step that also clears abandoned pipes. Delivery is asynchronous, so the tests wait
 * for the expected id before they check anything else.
 */
#include "runtime/message_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/message_fixture.h"

namespace {

constexpr uint32_t kDeviceId = 0x01020001u;

std::vector<uint32_t> g_ids;
void Record(uint32_t id, void*, void*) { g_ids.push_back(id); }

bool Exists(const std::string& path) {
  // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
  // The clean-up test needs this, because its link points to a pipe that has been removed by then.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool WriteToPipe(const std::string& text) {
  const char* path = QuibGetExternalMessageSourceName();
  if (!path) return false;
  // With O_NONBLOCK the open fails at once when nobody reads the pipe, instead of blocking the
  // test.
  const int fd = open(path, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  // POSIX keeps a pipe write of up to PIPE_BUF bytes in one piece, so these short texts are not
  // mixed with others.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

class MessagePipe : public QuibTest::TMessageFixture {
 protected:
  void SetUp() override {
    QuibTest::TMessageFixture::SetUp();
    g_ids.clear();
    // Built by hand, so that a test can look for the files after the exported name has become
    // null.
    folder = m_home.Path() + "/.quib";
    path = folder + "/quibmsg_" + std::to_string(getpid());
  }
  bool WaitFor(uint32_t id) {
    return QuibTest::RunUntil([id] { return !g_ids.empty() && g_ids.back() == id; });
  }
  std::string folder;
  std::string path;
};

TEST_F(MessagePipe, LivesInAPrivateFolderOfTheHome) {
  ASSERT_NE(QuibGetExternalMessageSourceName(), nullptr);
  EXPECT_EQ(path, QuibGetExternalMessageSourceName());
  struct stat info;
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  // The owner holds the pipe's lock.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so this second open conflicts with the
  // owner's lock even within one process. A classic fcntl record lock would not show up here.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(MessagePipe, WrittenLineBecomesAMessageOnTheTargetQueue) {
  ASSERT_TRUE(QuibRegisterMessageCallback(kDeviceId, Record));
  ASSERT_TRUE(WriteToPipe("message=0x01020001 add\r\n"));
  ASSERT_TRUE(WaitFor(kDeviceId));
  EXPECT_EQ(g_ids.size(), 1u);
}

TEST_F(MessagePipe, OnlyExternalIdsAreAcceptedAndEveryLineOfAWriteCounts) {
  char line[64];
  // This id is well formed but was handed out for use inside the process, so a line that names it
  // must be dropped.
  snprintf(line, sizeof(line), "message=0x%08x\n", QuibRequestMessageId());
  // An internal id, the quit id and noise, then two external ids in one write. The
  // monitor reads in order, so once the last arrives the earlier lines were handled.
  ASSERT_TRUE(WriteToPipe(line));
  ASSERT_TRUE(WriteToPipe("message=0xffffffff\n"));
  ASSERT_TRUE(WriteToPipe("hello\n"));
  ASSERT_TRUE(WriteToPipe("message=0x01000002\nmessage=0x01020001 remove\n"));
  // Messages are collected whole here, because Record keeps the id alone and the parameters need
  // checking too.
  std::vector<QUIB::SMessage> got;
  ASSERT_TRUE(
      QuibTest::CollectUntil(&got, [&] { return !got.empty() && got.back().id == kDeviceId; }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 0x01000002u);
  EXPECT_EQ(got[0].p1, nullptr);
  EXPECT_EQ(got[0].p2, nullptr);
}

TEST(ExternalMessageParse, Lines) {
  // The prefix must match exactly and at least one hex digit must follow; what comes after the
  // digits is ignored. Stopping at eight digits keeps the value within 32 bits. The parser accepts
  // 7 and 42, so the limit to external ids is applied outside it.
  const struct {
    const char* line;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"message=0x0000002a", true, 42},
      {"message=0x01020001 add", true, 0x01020001u},
      {"message=0xABCDEF12", true, 0xABCDEF12u},
      {"message=0x123456789", true, 0x12345678u},  // at most eight digits
      {"message=0x7", true, 7},
      {"message=0x", false, 0},
      {"message=0x-1", false, 0},
      {"message=0xg1", false, 0},
      {"message=0X1", false, 0},
      {" message=0x1", false, 0},
      {"msg=0x1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(QUIB::ParseExternalMessage(c.line, &id), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.line;
    }
  }
}

TEST_F(MessagePipe, StopsWithItsTargetQueueOnlyAndCleansUp) {
  // Another thread's queue comes and goes: the pipe stays aimed at this thread.
  QUIB::TThread worker;
  ASSERT_TRUE(worker.Create(
      [](void*) {
        QUIB::MessageThreadInit();
        QUIB::MessageThreadTerm();
        return 0;
      },
      nullptr, false));
  // The join puts the whole life of the worker's queue before the checks that follow.
  worker.WaitForExit(nullptr);
  ASSERT_NE(QuibGetExternalMessageSourceName(), nullptr);
  ASSERT_TRUE(QuibRegisterMessageCallback(kDeviceId, Record));
  ASSERT_TRUE(WriteToPipe("message=0x01020001\n"));
  ASSERT_TRUE(WaitFor(kDeviceId));

  QUIB::MessageThreadTerm();
  EXPECT_EQ(QuibGetExternalMessageSourceName(), nullptr);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(folder));  // empty, so removed
  // The next queue makes a new pipe aimed at itself.
  ASSERT_TRUE(QUIB::MessageThreadInit());
  EXPECT_TRUE(Exists(path));
}

TEST_F(MessagePipe, CleanupRemovesOnlyPipesThatNoLiveProcessHolds) {
  // An abandoned pipe, a pipe with a live lock, an unrelated file, and a link whose name fits the
  // pattern although it is no pipe.
  const std::string stale = folder + "/quibmsg_999999";
  const std::string held = folder + "/quibmsg_999998";
  const std::string other = folder + "/notes.txt";
  const std::string link = folder + "/quibmsg_1";
  ASSERT_EQ(mkfifo(stale.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
  // On Linux a FIFO opens read-write without a peer. The descriptor stays open until the checks
  // are done, because closing it would release the lock.
  const int holder = open(held.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // as its live owner would
  close(open(other.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(symlink(stale.c_str(), link.c_str()), 0);

  // The lock decides and not the number in the name: held survives whether or not a process 999998
  // exists.
  QUIB::MessageThreadTerm();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(folder));
  close(holder);
  // The fixture's tear-down expects a running queue.
  ASSERT_TRUE(QUIB::MessageThreadInit());
}

// Start-up cases where no pipe may be made; the queue works regardless.
TEST(MessagePipeRefused, UnsafeOrMissingFolders) {
  const struct {
    const char* what;
    void (*prepare)(const std::string& home);
    bool pipe;
  } cases[] = {
      {"no HOME", [](const std::string&) { unsetenv("HOME"); }, false},
      {"folder is a link",
       [](const std::string& home) {
         // The link's target is itself a private folder, so the refusal is due to the link and not
         // to the mode.
         mkdir((home + "/elsewhere").c_str(), 0700);
         symlink((home + "/elsewhere").c_str(), (home + "/.quib").c_str());
       },
       false},
      {"folder is a file",
       [](const std::string& home) {
         close(open((home + "/.quib").c_str(), O_CREAT | O_WRONLY, 0600));
       },
       false},
      {"open folder is made private",
       [](const std::string& home) {
         mkdir((home + "/.quib").c_str(), 0777);
         // mkdir's mode is reduced by the umask, for instance to 0755 under 022, so chmod is
         // needed to get 0777.
         chmod((home + "/.quib").c_str(), 0777);
       },
       true},
  };
  for (const auto& c : cases) {
    QuibTest::TTempHome home;
    // Must come before MessageThreadInit, which looks at the folder and makes the pipe.
    c.prepare(home.Path());
    ASSERT_TRUE(QUIB::MessageInit());
    ASSERT_TRUE(QUIB::MessageThreadInit());
    EXPECT_EQ(QuibGetExternalMessageSourceName() != nullptr, c.pipe) << c.what;
    if (c.pipe) {
      struct stat info;
      ASSERT_EQ(stat((home.Path() + "/.quib").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
    }
    EXPECT_TRUE(QuibPostMessage(nullptr, 5, nullptr, nullptr)) << c.what;
    // Ends in the reverse order of the start: first the thread's queue, then the module.
    QUIB::MessageThreadTerm();
    QUIB::MessageTerm();
  }
}

}  // namespace
