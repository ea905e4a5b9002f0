// QuibHashFile: a file spanning several reads digests like its bytes fed at once; a
// missing file gives 0 and leaves the digest as it was.
#include "runtime/hash_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(HashFile, DigestsTheWholeFile) {
  char path[] = "/tmp/quib_hash_file_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string content;
  for (int i = 0; i < 3 * 32768 + 1000; ++i) content += static_cast<char>(i * 31 + i / 7);
  std::ofstream(path, std::ios::binary) << content;

  QUIB::TSha256Digest expected;
  expected.Update(reinterpret_cast<const unsigned char*>(content.data()),
                  static_cast<int>(content.size()));
  unsigned char want[32];
  expected.Finish(want, 32);

  const std::string narrow(path);
  const std::u16string wide(narrow.begin(), narrow.end());
  QUIB::TSha256Digest digest;
  unsigned char got[32];
  ASSERT_EQ(QuibHashFile(digest, wide.c_str(), got, 32), 32);
  EXPECT_EQ(std::string(got, got + 32), std::string(want, want + 32));
  unlink(path);

  // The file is gone now: 0, and the digest still starts from nothing.
  EXPECT_EQ(QuibHashFile(digest, wide.c_str(), got, 32), 0);
  EXPECT_EQ(QuibHashFile(digest, u"", got, 32), 0);
  expected.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  digest.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  expected.Finish(want, 32);
  digest.Finish(got, 32);
  EXPECT_EQ(std::string(got, got + 32), std::string(want, want + 32));
}

}  // namespace
