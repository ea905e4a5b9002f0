// Peers' paths: the logical path made relative without leaving its root, and the name at
// the end of a remote path.
#include <gtest/gtest.h>

#include <string>

#include "client/pixo/qel_remote_paths.h"

namespace {

using namespace QELOS;

TEST(QelRemotePaths, LogicalPathsStayRelativeAndUnderTheirRoot) {
  struct SCase {
    const char16_t* path;
    std::u16string physical;
  } cases[] = {
      {u"/shared/a.txt", u"shared/a.txt"},
      {u"///x//y/./z", u"x/y/z"},
      {u"a/b/../c", u"a/c"},
      {u"../../etc/passwd", u"etc/passwd"},
      {u"/a/../../..", u""},
      {u"..", u""},
      {u"", u""},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(std::u16string(LogicalToPhysicalPath(QUIB::TBstr(c.path)).GetString()), c.physical);
  }
}

TEST(QelRemotePaths, NameIsTheLastNonEmptySegment) {
  struct SCase {
    const char16_t* path;
    std::u16string name;
  } cases[] = {
      {u"dir/sub/", u"sub"}, {u"dir/file.txt", u"file.txt"}, {u"file", u"file"},
      {u"a/..", u""},        {u"///", u""},                  {nullptr, u""},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(std::u16string(RemotePathToName(c.path).GetString()), c.name);
  }
}

}  // namespace
