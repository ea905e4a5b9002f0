// Files, path helpers, directory search, temporary files and special folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/file.h"
#include "runtime/file_finder.h"
#include "runtime/file_info.h"
#include "tests/support/counting_allocator.h"

namespace {

using QUIB::TBstr;
using QUIB::TFile;
using QUIB::TFileFinder;
using QUIB::TFileInfo;
using QUIB::TStream;
using QUIB::TTime;

// Widens byte by byte without decoding, so it is right for ASCII text, which the test paths are.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The reverse of U16: the high byte of each unit is cut off, so it also suits just ASCII.
std::string Narrow(const TBstr& s) {
  std::string out;
  for (int i = 0; i < s.GetLength(); ++i) out.push_back(static_cast<char>(s.GetAt(i)));
  return out;
}

// Each test works in a folder of its own under /tmp, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X in place. A failed ASSERT in SetUp
    // keeps the test body from running.
    char dir[] = "/tmp/quib_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  // Removes links themselves and not what they point to.
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::u16string Path16(const std::string& name) const { return U16(Path(name)); }
  void Put(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file when Put returns.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // Gives an empty string for a file that does not exist too, so tests that care about existence
  // check it separately.
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string m_dir;
};

TEST_F(FileTest, OpenChecksItsArguments) {
  Put("there", "old contents");
  // The first row asks to create with read access alone and must be refused before the file is
  // truncated. The final check of "there" also shows that opening for write without create keeps
  // the contents.
  const struct {
    const char* name;
    unsigned flags;
    bool create;
    bool ok;
  } cases[] = {
      {"there", TFile::kAccessRead, true, false},   // create without write
      {"there", 0, false, false},                   // neither read nor write
      {"missing", TFile::kAccessWrite, false, false},
      {"missing", TFile::kAccessRead, false, false},
      {"there", TFile::kAccessRead | TFile::kAccessShare, false, true},
      {"there", TFile::kAccessWrite, false, true},
      {"new", TFile::kAccessWrite, true, true},
  };
  for (const auto& c : cases) {
    TFile file;
    EXPECT_EQ(file.Open(Path16(c.name).c_str(), c.flags, c.create), c.ok) << c.name << c.flags;
    EXPECT_EQ(file.IsOpen(), c.ok);
  }
  TFile file;
  EXPECT_FALSE(file.Open(u"", TFile::kAccessRead, false));
  EXPECT_FALSE(file.Open(nullptr, TFile::kAccessRead, false));
  ASSERT_TRUE(file.Open(Path16("there").c_str(), TFile::kAccessRead, false));
  // A second Open on an open object is refused, even for the same path and flags.
  EXPECT_FALSE(file.Open(Path16("there").c_str(), TFile::kAccessRead, false));  // already open
  EXPECT_EQ(Get("there"), "old contents");
}

TEST_F(FileTest, CreateTruncatesAndMakesAPrivateFile) {
  Put("f", "old contents");
  // Makes the old file's mode differ from the one for new files; the mode is checked on "g", which
  // does not exist before.
  chmod(Path("f").c_str(), 0644);
  TFile file;
  ASSERT_TRUE(file.Open(Path16("f").c_str(), TFile::kAccessWrite, true));
  EXPECT_EQ(file.GetLength(), 0);
  file.Close();
  EXPECT_EQ(Get("f"), "");
  TFile fresh;
  ASSERT_TRUE(fresh.Open(Path16("g").c_str(), TFile::kAccessWrite, true));
  struct stat status;
  ASSERT_EQ(stat(Path("g").c_str(), &status), 0);
  // Read and write for the owner alone. A usual umask clears group and other bits, so they must be
  // absent from the request for this to hold under any umask.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Without following links: a link (to a file or nowhere) and a FIFO are never opened
// nor truncated, a plain file opens as usual; GetInfo names links and special files.
TEST_F(FileTest, NoFollowOpensOnlyRegularFiles) {
  Put("target", "keep me");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Write access with create is the risky pair: through "link" it would empty the target, and
  // through "dangling" it would make the file "nowhere". Both are checked after the loop.
  const unsigned int noFollow = TFile::kAccessWrite | TFile::kAccessNoFollow;
  for (const char* name : {"link", "dangling", "fifo"}) {
    for (bool create : {false, true}) {
      TFile file;
      EXPECT_FALSE(file.Open(Path16(name).c_str(), noFollow, create)) << name << create;
    }
  }
  EXPECT_EQ(Get("target"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
  TFile plain;
  ASSERT_TRUE(plain.Open(Path16("target").c_str(), noFollow, false));
  // Overwrites one byte at position 0, so "keep me" becomes "Keep me" and the rest shows that
  // nothing was truncated.
  EXPECT_EQ(plain.Write("K", 1), 1);
  plain.Close();
  EXPECT_EQ(Get("target"), "Keep me");

  TFileInfo info;
  ASSERT_TRUE(TFile::GetInfo(Path16("link").c_str(), info));
  // Both bits are masked, so the check fails if a link is also called special, while other
  // attributes do not matter.
  EXPECT_EQ(info.attributes & (TFileInfo::kAttrLink | TFileInfo::kAttrSpecial), TFileInfo::kAttrLink);
  ASSERT_TRUE(TFile::GetInfo(Path16("fifo").c_str(), info));
  EXPECT_EQ(info.attributes & (TFileInfo::kAttrLink | TFileInfo::kAttrSpecial), TFileInfo::kAttrSpecial);
  ASSERT_TRUE(TFile::GetInfo(Path16("target").c_str(), info));
  EXPECT_EQ(info.attributes & (TFileInfo::kAttrLink | TFileInfo::kAttrSpecial), 0u);
}

TEST_F(FileTest, RoundTripAndClosedState) {
  {
    TFile file;
    // Opened with kAccessWrite alone and still read below, so write access includes reading.
    ASSERT_TRUE(file.Open(Path16("data").c_str(), TFile::kAccessWrite, true));
    EXPECT_EQ(Narrow(file.GetFileSpec()), Path("data"));
    EXPECT_EQ(file.Write("hello, file", 11), 11);
    EXPECT_EQ(file.GetPosition(), 11);
    ASSERT_TRUE(file.SetPosition(0, TStream::kSeekBegin));
    char back[16] = {};
    // Asks for 16 bytes and gets the 11 there are. The position is then 11, so the next write
    // appends and the length becomes 12.
    EXPECT_EQ(file.Read(back, 16), 11);  // read after write in one stream
    EXPECT_STREQ(back, "hello, file");
    EXPECT_EQ(file.Write("!", 1), 1);    // and write after read
    EXPECT_EQ(file.GetLength(), 12);
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Close());
    // Close also clears the name. From here on the object answers 0 or false to each call instead
    // of failing hard.
    EXPECT_TRUE(file.GetFileSpec().IsEmpty());
    EXPECT_FALSE(file.Close());
    char byte = 0;
    EXPECT_EQ(file.Read(&byte, 1), 0);
    EXPECT_EQ(file.Write(&byte, 1), 0);
    EXPECT_EQ(file.GetPosition(), 0);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_FALSE(file.SetPosition(0, TStream::kSeekBegin));
    EXPECT_FALSE(file.SetLength(0));
    EXPECT_FALSE(file.Flush());
  }
  EXPECT_EQ(Get("data"), "hello, file!");
  TFile file;
  ASSERT_TRUE(file.Open(Path16("data").c_str(), TFile::kAccessWrite, false));
  // Cuts "hello, file!" to its first 5 bytes.
  ASSERT_TRUE(file.SetLength(5));
  EXPECT_EQ(file.GetLength(), 5);
  file.Close();
  EXPECT_EQ(Get("data"), "hello");
}

TEST_F(FileTest, SparseFileBeyondFourGigabytes) {
  // 5 GiB + 123 is 5368709243, above 2^32. Cut to 32 bits it would be 1073741947, which the read
  // further down looks at.
  const long long far = 5LL * 1024 * 1024 * 1024 + 123;
  const char tail[] = "far away";
  {
    TFile file;
    ASSERT_TRUE(file.Open(Path16("big").c_str(), TFile::kAccessWrite, true));
    // Seeking past the end is allowed, and the write then leaves a hole that reads as zeros, so on
    // a file system with sparse files the test uses little disk space.
    ASSERT_TRUE(file.SetPosition(far, TStream::kSeekBegin));
    EXPECT_EQ(file.GetPosition(), far);
    ASSERT_EQ(file.Write(tail, 8), 8);
    EXPECT_EQ(file.GetLength(), far + 8);
    ASSERT_TRUE(file.Close());
  }
  TFileInfo info;
  ASSERT_TRUE(TFile::GetInfo(Path16("big").c_str(), info));
  EXPECT_EQ(info.size, far + 8);
  TFile file;
  ASSERT_TRUE(file.Open(Path16("big").c_str(), TFile::kAccessRead | TFile::kAccessWrite, false));
  ASSERT_TRUE(file.SetPosition(-8, TStream::kSeekEnd));
  EXPECT_EQ(file.GetPosition(), far);
  char back[9] = {};
  ASSERT_EQ(file.Read(back, 8), 8);
  EXPECT_STREQ(back, tail);
  // Exactly 2^32 below the tail, where a 32-bit offset would have put it. Zeros there show that
  // the write did not wrap.
  ASSERT_TRUE(file.SetPosition(far - (1LL << 32), TStream::kSeekBegin));  // not wrapped
  ASSERT_EQ(file.Read(back, 4), 4);
  EXPECT_EQ(memcmp(back, "\0\0\0\0", 4), 0);
  // One byte more than 4 GiB, which a 32-bit length would turn into 1.
  ASSERT_TRUE(file.SetLength((1LL << 32) + 1));
  EXPECT_EQ(file.GetLength(), (1LL << 32) + 1);
}

TEST(FilePath, SeparatorHelpers) {
  const struct {
    // The pointer type picks the overloads that return the string; the ones with an output
    // parameter are tested further down.
    TBstr (*fn)(const char16_t*);
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {TFile::AddTrailingSeparator, u"", u""},
      {TFile::AddTrailingSeparator, u"/a", u"/a/"},
      {TFile::AddTrailingSeparator, u"/a/", u"/a/"},
      {TFile::RemoveTrailingSeparator, u"///", u""},
      {TFile::RemoveTrailingSeparator, u"/a//", u"/a"},
      {TFile::DirSpecFromFullSpec, u"/a/b.txt", u"/a"},
      {TFile::DirSpecFromFullSpec, u"b.txt", u""},
      {TFile::DirSpecFromFullSpec, u"/b", u""},
      {TFile::FileNameFromFullSpec, u"/a/b.txt", u"b.txt"},
      {TFile::FileNameFromFullSpec, u"b.txt", u"b.txt"},
      {TFile::FileNameFromFullSpec, u"/a/", u""},
  };
  // An empty path stays empty when a separator is added, since a lone "/" would mean the root. In
  // the same way a name directly under the root gives an empty folder, not "/".
  for (const auto& c : cases) {
    EXPECT_EQ(TBstr(c.fn(c.in)).Compare(c.out), 0) << Narrow(TBstr(c.in));
  }
  EXPECT_EQ(TFile::AppendFileNameToSpec(u"/a", u"b").Compare(u"/a/b"), 0);
  EXPECT_EQ(TFile::AppendFileNameToSpec(u"/a/", u"b").Compare(u"/a/b"), 0);
  EXPECT_EQ(TFile::AppendFileNameToSpec(u"", u"b").Compare(u"b"), 0);
  // The characters ':' and '?' are legal in names here and are kept.
  EXPECT_EQ(TFile::MakeValidSpec(u"a:b?c", true).Compare(u"a:b?c"), 0);
}

// Whichever allocation is refused, a name joined to a folder is the whole path or
// nothing: never the bare name (a path relative to the working folder).
TEST(FilePath, RefusedAllocationNeverLeavesTheBareName) {
  QuibTest::TCountingAllocator counting;
  for (long refused = 0; refused < 6; ++refused) {
    // Lets that many allocations pass and refuses the next one, so the loop hits each early step
    // of the join in turn.
    QuibTest::TCountingAllocator::FailOnceAfter(refused);
    const TBstr joined = TFile::AppendFileNameToSpec(u"/a", u"b");
    // Lifts the refusal before the checks, whose own strings may allocate.
    QuibTest::TCountingAllocator::FailAfter(-1);
    EXPECT_TRUE(joined.IsEmpty() || joined.Compare(u"/a/b") == 0)
        << "allocation " << refused << ": " << Narrow(joined);
  }
}

// The checked path helpers give the whole path or E_OUTOFMEMORY with nothing, whichever
// allocation is refused: an empty result is never a failure in disguise.
TEST(FilePath, CheckedHelpersReportARefusedCopy) {
  const struct {
    // The lambdas give overloads with different parameters one signature and pick those that
    // return an HRESULT.
    std::function<HRESULT(TBstr&)> run;
    const char16_t* whole;
  } cases[] = {
      {[](TBstr& out) { return TFile::AddTrailingSeparator(u"/dl", out); }, u"/dl/"},
      {[](TBstr& out) { return TFile::RemoveTrailingSeparator(u"/dl//", out); }, u"/dl"},
      {[](TBstr& out) { return TFile::RemoveTrailingSeparator(u"///", out); }, u""},
      {[](TBstr& out) { return TFile::AppendFileNameToSpec(u"/dl", u"a.txt", out); }, u"/dl/a.txt"},
      {[](TBstr& out) { return TFile::DirSpecFromFullSpec(u"/dl/a.txt", out); }, u"/dl"},
      {[](TBstr& out) { return TFile::FileNameFromFullSpec(u"/dl/a.txt", out); }, u"a.txt"},
  };
  QuibTest::TCountingAllocator counting;
  for (const auto& c : cases) {
    const std::string whole = Narrow(TBstr(c.whole));
    for (long refused = 0; refused < 4; ++refused) {
      // Made before the refusal is armed, so the count starts inside the helper. Its text also
      // shows whether a failed call clears the output.
      TBstr out(u"stale");
      QuibTest::TCountingAllocator::FailOnceAfter(refused);
      const HRESULT hr = c.run(out);
      QuibTest::TCountingAllocator::FailAfter(-1);
      // A result with text needs at least one allocation, so refusing the first must fail. The
      // "///" row has an empty result and may succeed.
      if (refused == 0 && *c.whole) {
        EXPECT_EQ(hr, E_OUTOFMEMORY) << whole;
      }
      if (hr == S_OK) {
        EXPECT_EQ(Narrow(out), whole) << "allocation " << refused;
      } else {
        EXPECT_EQ(hr, E_OUTOFMEMORY) << whole;
        EXPECT_TRUE(out.IsEmpty()) << whole << ": " << Narrow(out);
      }
    }
  }
}

TEST(FilePath, CanonicalizeSpec) {
  // Runs of separators shrink to one, a "." segment goes, and ".." takes the segment before it:
  // "a/b/../c" gives "a/c". A path that climbs above its start gives an empty result as a whole,
  // as "a/../../x" does. Dots inside longer names, as in "..b" or "...", are ordinary text.
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a//b", u"a/b"},         {u"a////b", u"a/b"},        {u".hidden/x", u".hidden/x"},
      {u"/a/b/..", u"/a/"},      {u"../x", u""},             {u"/../x", u""},
      {u"/a/./b", u"/a/b"},      {u"/a/.", u"/a/"},          {u"./x", u"x"},
      {u"a/b/../c", u"a/c"},     {u"/a/../b", u"/b"},        {u"a/../../x", u""},
      {u"/a/b/../../c", u"/c"},  {u"/a/..b/c", u"/a/..b/c"}, {u"/a/b./c", u"/a/b./c"},
      {u"/a/.../c", u"/a/.../c"}, {u"/a/./../b", u"/b"},     {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TFile::CanonicalizeSpec(c.in).Compare(c.out), 0) << Narrow(TBstr(c.in));
  }
}

TEST(FilePath, SafeToConvertRefusesLookAlikes) {
  EXPECT_TRUE(TFile::SafeToConvert(nullptr));
  EXPECT_TRUE(TFile::SafeToConvert(u"/home/u/a.txt"));
  // Fraction slash, division slash, fullwidth slash and fullwidth full stop. They look like '/'
  // and '.', and a conversion to a narrower character set could turn them into those.
  for (char16_t lookAlike : {u'\u2044', u'\u2215', u'\uFF0F', u'\uFF0E'}) {
    const char16_t path[] = {u'a', lookAlike, u'b', 0};
    EXPECT_FALSE(TFile::SafeToConvert(path)) << static_cast<int>(lookAlike);
  }
}

TEST(FilePath, FileUrls) {
  EXPECT_EQ(TFile::SpecFromUrl(u"file:///home/u/a.txt").Compare(u"/home/u/a.txt"), 0);
  // Surplus slashes after the scheme shrink to the one that starts the path.
  EXPECT_EQ(TFile::SpecFromUrl(u"file://///tmp/x").Compare(u"/tmp/x"), 0);
  EXPECT_TRUE(TFile::SpecFromUrl(u"http://host/a").IsEmpty());
  EXPECT_TRUE(TFile::SpecFromUrl(u"file://").IsEmpty());
  EXPECT_TRUE(TFile::SpecFromUrl(nullptr).IsEmpty());
  EXPECT_EQ(TFile::UrlFromSpec(u"/home/u/a.txt").Compare(u"file:///home/u/a.txt"), 0);
  EXPECT_EQ(TFile::UrlFromSpec(u"/tmp/a b").Compare(u"file:///tmp/a b"), 0);
  // A relative path gains a leading slash, so turning the URL back gives "/rel.txt" and not the
  // input.
  EXPECT_EQ(TFile::UrlFromSpec(u"rel.txt").Compare(u"file:///rel.txt"), 0);

  // The whole URL is encoded, the scheme's colon and slashes included, and a space becomes '+'.
  EXPECT_EQ(TFile::EncodedUrlFromSpec(u"/tmp/a b").Compare(u"file%3A%2F%2F%2Ftmp%2Fa+b"), 0);
  EXPECT_EQ(TFile::SpecFromEncodedUrl(u"file%3A%2F%2F%2Ftmp%2Fa+b").Compare(u"/tmp/a b"), 0);
  // Escapes are bytes of UTF-8: C3 A9 together make the one unit U+00E9.
  EXPECT_EQ(TFile::SpecFromEncodedUrl(u"file:///tmp/%C3%A9").Compare(u"/tmp/\u00e9"), 0);
  // An escape cut short voids the whole path, not just its last character.
  EXPECT_TRUE(TFile::SpecFromEncodedUrl(u"file:///tmp/a%2").IsEmpty());
}

TEST_F(FileTest, DirectoriesAreCreatedPrivateWithTheirParents) {
  // The trailing separator is accepted and adds no empty folder name.
  const std::u16string deep = Path16("a/b/c/");
  ASSERT_TRUE(TFile::CreatePath(deep.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  struct stat status;
  ASSERT_EQ(stat(Path("a/b").c_str(), &status), 0);
  // Checked on a parent made along the way, so the private mode is not limited to the last folder.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(TFile::CreatePath(deep.c_str()));  // already there
  EXPECT_TRUE(TFile::CreateDirectory(u"///"));   // nothing to make
  Put("plain", "x");
  EXPECT_FALSE(TFile::CreateDirectory(Path16("plain").c_str()));  // a file is in the way
  EXPECT_FALSE(TFile::CreatePath(Path16("plain/sub").c_str()));

  // The order matters: "a/b" still holds "c" here, and "c" itself is empty and can go.
  EXPECT_FALSE(TFile::RemoveDirectory(Path16("a/b").c_str()));  // not empty
  EXPECT_TRUE(TFile::RemoveDirectory(Path16("a/b/c").c_str()));
  EXPECT_TRUE(TFile::Rename(Path16("plain").c_str(), Path16("a/moved").c_str()));
  EXPECT_EQ(Get("a/moved"), "x");
  EXPECT_TRUE(TFile::Remove(Path16("a/moved").c_str()));
  EXPECT_FALSE(TFile::Remove(Path16("a/moved").c_str()));
  // Attributes cannot be set, even on a folder that exists and belongs to the user.
  EXPECT_FALSE(TFile::SetAttributes(Path16("a").c_str(), TFileInfo::kAttrReadOnly));
}

TEST_F(FileTest, GetInfoDescribesWhatIsThere) {
  Put("file.txt", "12345");
  Put(".hidden", "");
  chmod(Path(".hidden").c_str(), 0444);
  std::filesystem::create_directory(Path("dir"));
  symlink(Path("dir").c_str(), Path("link").c_str());

  TTime when;
  // The fraction checks that times between whole seconds are accepted; the comparison below uses
  // whole seconds.
  when.Set(1234567890.75);
  ASSERT_TRUE(TFile::SetLastWriteTime(Path16("file.txt").c_str(), when));
  // A default TTime holds no valid time and is refused, so the time set just before stays.
  EXPECT_FALSE(TFile::SetLastWriteTime(Path16("file.txt").c_str(), TTime()));

  TFileInfo info;
  ASSERT_TRUE(TFile::GetInfo(Path16("file.txt").c_str(), info));
  EXPECT_EQ(info.name.Compare(u"file.txt"), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.attributes, 0u);
  EXPECT_EQ(info.modified.GetTime64(), 1234567890);
  // The bound lies in 2020, far after the write time just set, so the access time was not given
  // the same value.
  EXPECT_GT(info.accessed.GetTime64(), 1600000000);  // set to now
  EXPECT_TRUE(info.created.IsValid());

  ASSERT_TRUE(TFile::GetInfo(Path16(".hidden").c_str(), info));
  // Read-only comes from mode 0444 and hidden from the leading dot; both must be reported
  // together.
  EXPECT_EQ(info.attributes, uint32_t{TFileInfo::kAttrReadOnly | TFileInfo::kAttrHidden});
  ASSERT_TRUE(TFile::GetInfo(Path16("dir").c_str(), info));
  EXPECT_EQ(info.attributes, uint32_t{TFileInfo::kAttrDirectory});
  ASSERT_TRUE(TFile::GetInfo(Path16("link").c_str(), info));
  EXPECT_EQ(info.attributes & TFileInfo::kAttrDirectory, 0u);  // the link itself

  // A marker value that shows whether a failed call touches the caller's structure.
  info.size = 77;
  EXPECT_FALSE(TFile::GetInfo(Path16("missing").c_str(), info));
  EXPECT_EQ(info.size, 77);  // left as it was
}

TEST_F(FileTest, TestAccess) {
  Put("f", "x");
  std::filesystem::create_directory(Path("dir"));
  EXPECT_TRUE(TFile::TestAccess(Path16("f").c_str(), TFile::kAccessRead));
  EXPECT_TRUE(TFile::TestAccess(Path16("f").c_str(), TFile::kAccessWrite));
  // Flags of 0 ask whether the path exists, nothing more.
  EXPECT_FALSE(TFile::TestAccess(Path16("missing").c_str(), 0));
  // A folder exists but cannot be opened for writing.
  EXPECT_TRUE(TFile::TestAccess(Path16("dir").c_str(), 0));
  EXPECT_FALSE(TFile::TestAccess(Path16("dir").c_str(), TFile::kAccessWrite));
  EXPECT_EQ(Get("f"), "x");  // testing write access does not truncate
}

// The finder's entries as full paths relative to the test folder, in search order.
std::vector<std::string> FileWalk(TFileFinder& finder, bool found, const std::string& root,
                                  unsigned flags) {
  std::vector<std::string> paths;
  // The caller passes the result of Find, which has already placed the finder on the first entry.
  // Each further step uses the flags given here, and these decide whether a folder is entered.
  for (; found; found = finder.FindNext(flags)) {
    std::string path = Narrow(finder.GetFileSpec());
    // A search from position 0 alone finds the root just as a prefix.
    EXPECT_EQ(path.rfind(root, 0), 0u) << path;
    paths.push_back(path.substr(root.size()));
  }
  return paths;
}

TEST_F(FileTest, DirectorySearch) {
  std::filesystem::create_directories(Path("sub/deeper"));
  Put("a.txt", "a");
  Put("b.dat", "bb");
  Put(".hidden.txt", "");
  Put("sub/c.txt", "ccc");
  Put("sub/deeper/d.txt", "");
  Put("sub/deeper/e.dat", "");
  const std::string root = m_dir + "/";

  TFileFinder finder;
  std::vector<std::string> flat =
      FileWalk(finder, finder.Find(Path16("*").c_str(), 0), root, 0);
  // Directory order is up to the file system, so lists are sorted before they are compared.
  std::sort(flat.begin(), flat.end());
  // The name with a leading dot is absent: "*" does not match it, nor does "*.txt" below.
  EXPECT_EQ(flat, (std::vector<std::string>{"a.txt", "b.dat", "sub"}));
  EXPECT_FALSE(finder.FindNext(0));  // stays at the end

  std::vector<std::string> txt = FileWalk(finder, finder.Find(Path16("*.txt").c_str(), 0), root, 0);
  EXPECT_EQ(txt, (std::vector<std::string>{"a.txt"}));

  // Recursive: a directory's entries follow it at once, then its parent goes on.
  std::vector<std::string> all =
      FileWalk(finder, finder.Find(Path16("*").c_str(), TFileFinder::kSearchRecursive), root,
               TFileFinder::kSearchRecursive);
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.txt", "b.dat", "sub", "sub/c.txt",
                                              "sub/deeper", "sub/deeper/d.txt",
                                              "sub/deeper/e.dat"}));
  // "sub" has four entries below it in all, so they must fill the places sub + 1 to sub + 4
  // without a gap. Their order among themselves is left open.
  const auto sub = std::find(all.begin(), all.end(), "sub") - all.begin();
  for (size_t i = 0; i < all.size(); ++i) {
    const bool inside = all[i].rfind("sub/", 0) == 0;
    if (inside) {
      EXPECT_TRUE(static_cast<long>(i) > sub && static_cast<long>(i) <= sub + 4) << all[i];
    }
  }

  // Only directories matching the pattern are entered.
  std::vector<std::string> dat =
      FileWalk(finder, finder.Find(Path16("*.dat").c_str(), TFileFinder::kSearchRecursive), root,
               TFileFinder::kSearchRecursive);
  // "sub" does not match "*.dat", so "sub/deeper/e.dat" is not reached.
  EXPECT_EQ(dat, (std::vector<std::string>{"b.dat"}));

  // Without the flag on FindNext the current directory is not entered.
  std::vector<std::string> shallow =
      FileWalk(finder, finder.Find(Path16("*").c_str(), TFileFinder::kSearchRecursive), root, 0);
  // The top entries alone: a.txt, b.dat and sub. The flag given to Find does not carry over to
  // FindNext.
  EXPECT_EQ(shallow.size(), 3u);

  // An exact path gives a single entry, and the search is at its end after it.
  EXPECT_TRUE(finder.Find(Path16("sub/c.txt").c_str(), TFileFinder::kSearchExactPath));
  EXPECT_EQ(finder.GetFileInfo().size, 3);
  EXPECT_EQ(Narrow(finder.GetFileSpec()), Path("sub/c.txt"));
  EXPECT_FALSE(finder.FindNext(0));
  EXPECT_FALSE(finder.Find(u"", TFileFinder::kSearchExactPath));
  EXPECT_FALSE(finder.Find(Path16("*.none").c_str(), 0));
  finder.Close();
  EXPECT_FALSE(finder.FindNext(0));
  EXPECT_TRUE(finder.GetFileInfo().name.IsEmpty());
}

TEST_F(FileTest, RecursiveSearchTakesDirectoryNamesLiterally) {
  // Read as a pattern, this name would match "weidX" ([ir] takes the i, * takes the X) and not
  // itself. The search would then lose x.txt and list y.txt under the wrong folder.
  std::filesystem::create_directories(Path("we[ir]d*"));
  std::filesystem::create_directories(Path("weidX"));
  Put("we[ir]d*/x.txt", "");
  Put("weidX/y.txt", "");
  TFileFinder finder;
  std::vector<std::string> all =
      FileWalk(finder, finder.Find(Path16("*").c_str(), TFileFinder::kSearchRecursive), m_dir + "/",
               TFileFinder::kSearchRecursive);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"we[ir]d*", "we[ir]d*/x.txt", "weidX",
                                           "weidX/y.txt"}));
}

// Whichever allocation is refused, a recursive search reports only entries under its
// folder, comes to an end, and either finds every entry or says that it failed.
TEST_F(FileTest, RefusedAllocationNeverLeavesTheFolderOrDropsEntriesUnseen) {
  std::filesystem::create_directories(Path("sub/deeper"));
  Put("a.txt", "a");
  Put("sub/b.txt", "b");
  Put("sub/deeper/c.txt", "c");
  const std::set<std::string> every = {"a.txt", "sub", "sub/b.txt", "sub/deeper",
                                       "sub/deeper/c.txt"};
  const std::string root = m_dir + "/";
  const std::u16string pattern = Path16("*");
  constexpr unsigned kRecursive = TFileFinder::kSearchRecursive;
  // Far above the five entries, so reaching it means that the search goes round in circles.
  constexpr int kStepLimit = 50;
  QuibTest::TCountingAllocator counting;
  using Counter = QuibTest::TCountingAllocator;
  // One search; false when it failed (a path it could not make or the finder's report).
  const auto search = [&](long refused, std::set<std::string>& seen) {
    TFileFinder finder;
    // Armed after the finder is made, so the count starts with Find. A negative number runs the
    // search without a refusal.
    if (refused >= 0) Counter::FailOnceAfter(refused);
    bool sound = true;
    int steps = 0;
    for (bool found = finder.Find(pattern.c_str(), kRecursive); found && steps < kStepLimit;
         found = finder.FindNext(kRecursive), ++steps) {
      TBstr spec;
      // Uses the overload that reports failure, because an empty path from the other one would
      // look like a result.
      if (FAILED(finder.GetFileSpec(spec))) {
        sound = false;
        break;
      }
      const std::string path = Narrow(spec);
      EXPECT_EQ(path.rfind(root, 0), 0u) << "allocation " << refused << ": " << path;
      // The minimum keeps substr from throwing when a wrong path is shorter than the root.
      seen.insert(path.substr(std::min(path.size(), root.size())));
    }
    Counter::FailAfter(-1);
    EXPECT_LT(steps, kStepLimit) << "allocation " << refused << ": the search does not end";
    // FindNext returns false both at the end and after a failure; Failed tells the two apart.
    return sound && !finder.Failed();
  };
  std::set<std::string> seen;
  const long before = Counter::Allocations();
  ASSERT_TRUE(search(-1, seen));
  ASSERT_EQ(seen, every);
  // The clean run tells how many allocations one search makes, so the loop refuses each of them
  // once.
  const long total = Counter::Allocations() - before;
  for (long refused = 0; refused < total; ++refused) {
    seen.clear();
    // A search that admits failure may have found less. Its paths and its end were still checked
    // inside the lambda.
    if (search(refused, seen)) {
      EXPECT_EQ(seen, every) << "allocation " << refused;
    }
  }
}

// Temporary names from a scripted byte source.
std::vector<std::vector<unsigned char>> g_scriptedBytes;

bool ScriptedSource(unsigned char* out, int count) {
  if (g_scriptedBytes.empty()) return false;
  // Copied before the erase, which would leave a reference to the front element dangling.
  std::vector<unsigned char> next = g_scriptedBytes.front();
  g_scriptedBytes.erase(g_scriptedBytes.begin());
  // Brings the list to the length asked for, cutting it or filling up with zeros, so the copy
  // stays in bounds.
  next.resize(count);
  memcpy(out, next.data(), count);
  return true;
}

TEST_F(FileTest, TempFilesAreNewPrivateFiles) {
  const TBstr first = TFile::CreateTempFileSpec();
  const TBstr second = TFile::CreateTempFileSpec();
  ASSERT_FALSE(first.IsEmpty());
  ASSERT_FALSE(second.IsEmpty());
  EXPECT_NE(first.Compare(second.GetString()), 0);
  for (const TBstr& path : {first, second}) {
    const std::string name = Narrow(path);
    EXPECT_EQ(name.rfind("/tmp/quib", 0), 0u) << name;
    // 8 random bytes give 16 hex digits between "quib" and ".tmp".
    EXPECT_EQ(name.size(), std::string("/tmp/quib0123456789abcdef.tmp").size()) << name;
    struct stat status;
    // The call has created the file, not just chosen a name. lstat looks at the path itself, so a
    // link would not pass as a regular file.
    ASSERT_EQ(lstat(name.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    // These files lie in /tmp and not in the test folder, so TearDown does not remove them.
    unlink(name.c_str());
  }
}

TEST_F(FileTest, TempFileNeverFollowsAPlantedLink) {
  const std::vector<unsigned char> planted = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<unsigned char> next = {9, 10, 11, 12, 13, 14, 15, 16};
  // The first scripted bytes written in hex: 1 becomes 01, 8 becomes 08. The first name tried is
  // therefore the one where the link stands.
  const std::string plantedPath = "/tmp/quib0102030405060708.tmp";
  const std::string target = Path("victim");
  // Clears what an interrupted run may have left, or symlink would fail.
  unlink(plantedPath.c_str());
  ASSERT_EQ(symlink(target.c_str(), plantedPath.c_str()), 0);

  // The first name is taken by the link, so the second list is used: 9, 10 and 16 become 09, 0a
  // and 10.
  g_scriptedBytes = {planted, next};
  TFile::SetTempNameSource(ScriptedSource);
  const TBstr path = TFile::CreateTempFileSpec();
  g_scriptedBytes.clear();
  const TBstr none = TFile::CreateTempFileSpec();  // the source has nothing left
  // Unhooks the scripted source so that later tests do not draw from its empty list.
  TFile::SetTempNameSource(nullptr);

  EXPECT_EQ(Narrow(path), "/tmp/quib090a0b0c0d0e0f10.tmp");
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(target));  // the link was not followed
  struct stat status;
  ASSERT_EQ(lstat(plantedPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  unlink(plantedPath.c_str());
  unlink(Narrow(path).c_str());
}

// HOME is replaced for the test and restored afterwards.
class SpecialDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME")) m_saved = home;
  }
  void TearDown() override {
    if (m_saved) {
      setenv("HOME", m_saved->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // A copy, since setenv may overwrite the text getenv points to. Empty optional means that HOME
  // was not set, which differs from set to nothing.
  std::optional<std::string> m_saved;
};

TEST_F(SpecialDirectoryTest, FromHome) {
  // Trailing slashes in HOME are reduced to one, and its bytes are read as UTF-8. Without HOME, or
  // with an unknown kind such as 7, the result is the root.
  const struct {
    const char* home;  // null: unset
    int kind;
    const char16_t* expected;
  } cases[] = {
      {"/home/u", TFile::kSpecialDirDesktop, u"/home/u/Desktop/"},
      {"/home/u/", TFile::kSpecialDirDesktop, u"/home/u/Desktop/"},
      {"/home/u", TFile::kSpecialDirHome, u"/home/u/"},
      {"/home/u//", TFile::kSpecialDirHome, u"/home/u/"},
      {"/home/u", 7, u"/"},
      {"/home/\xc3\xa9", TFile::kSpecialDirHome, u"/home/\u00e9/"},
      {nullptr, TFile::kSpecialDirHome, u"/"},
      {nullptr, TFile::kSpecialDirDesktop, u"/"},
  };
  for (const auto& c : cases) {
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(TFile::GetSpecialDirectory(c.kind).Compare(c.expected), 0)
        << (c.home ? c.home : "(unset)") << " kind " << c.kind;
  }
  EXPECT_EQ(TFile::GetTempDirectory().Compare(u"/tmp/"), 0);
}

TEST(FileOp, ModuleHooks) {
  EXPECT_TRUE(QUIB::FileOpInit());
  QUIB::FileOpTerm();
}


// The private folder lives under HOME: each test gets a HOME of its own.
class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the step that can fail, so TearDown restores HOME even when no folder was made.
    if (const char* home = getenv("HOME")) m_saved = home;
    char pattern[] = "/tmp/quibprivXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_home = pattern;
    setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    if (m_saved) {
      setenv("HOME", m_saved->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(m_home);
  }
  std::string Folder() const { return m_home + "/.quibprivate"; }
  // Uses lstat to see a link's own mode. The mask keeps the set-id and sticky bits, and all ones
  // for a failed call equals no real mode.
  static unsigned ModeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : ~0u;
  }

  std::string m_home;
  std::optional<std::string> m_saved;
};

TEST_F(PrivateFolderTest, FolderIsMadeOrNarrowedToTheUserAlone) {
  EXPECT_EQ(Narrow(TFile::GetPrivateDirectory()), Folder() + "/");
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  // Widens the existing folder; the next call must return the same path and narrow it to 0700
  // again.
  ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
  EXPECT_EQ(Narrow(TFile::GetPrivateDirectory()), Folder() + "/");
  EXPECT_EQ(ModeOf(Folder()), 0700u);
}

TEST_F(PrivateFolderTest, RefusesWhatIsNoFolderOfItsOwn) {
  const std::string elsewhere = m_home + "/elsewhere";
  // Mode 0755 differs from the private 0700, so the check at the end shows whether permissions
  // were changed through the link.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a folder", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), Folder().c_str()), 0); }},
      {"a file", [&] { std::ofstream(Folder()) << "x"; }},
  };
  for (const Case& c : cases) {
    // Removes the link or file of the round before; for a link the folder behind it stays.
    std::filesystem::remove(Folder());
    c.plant();
    EXPECT_TRUE(TFile::GetPrivateDirectory().IsEmpty()) << c.what;
    EXPECT_EQ(TFile::CreatePrivateFile(u"data", 0600, false, nullptr), -1) << c.what;
  }
  EXPECT_EQ(ModeOf(elsewhere), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Both would make the folder depend on the current working folder, so they are refused like an
  // unset HOME.
  for (const char* home : {"relative/home", ""}) {
    setenv("HOME", home, 1);
    EXPECT_TRUE(TFile::GetPrivateDirectory().IsEmpty()) << home;
  }
  unsetenv("HOME");
  EXPECT_TRUE(TFile::GetPrivateDirectory().IsEmpty());
}

TEST_F(PrivateFolderTest, FilesAreExclusiveWithTheirModeFromCreation) {
  // A known mask that clears group and other write bits, so both modes below must arrive
  // unchanged. It applies to the whole process and is put back after the loop.
  const mode_t oldMask = umask(022);
  for (unsigned mode : {0600u, 0700u}) {
    TBstr path;
    // The second round replaces the file of the first, so mode 0700 must come from the new file
    // and not from the 0600 one before it.
    const int fd = TFile::CreatePrivateFile(u"data", mode, true, &path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(Narrow(path), Folder() + "/data");
    EXPECT_EQ(ModeOf(Folder() + "/data"), mode);
  }
  umask(oldMask);
  EXPECT_EQ(TFile::CreatePrivateFile(u"data", 0600, false, nullptr), -1);  // exists
  // A name must be one plain entry of the folder, even when replacing is allowed. The cast on null
  // is needed because the list must have a single element type.
  for (const char16_t* name : {u"", u".", u"..", u"a/b", static_cast<const char16_t*>(nullptr)}) {
    EXPECT_EQ(TFile::CreatePrivateFile(name, 0600, true, nullptr), -1);
  }
}

TEST_F(PrivateFolderTest, ReplacingRemovesALinkWithoutFollowingIt) {
  ASSERT_FALSE(TFile::GetPrivateDirectory().IsEmpty());
  const std::string target = m_home + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), (Folder() + "/script").c_str()), 0);
  // Without replacing, the link counts as an existing name and stops the call.
  EXPECT_EQ(TFile::CreatePrivateFile(u"script", 0700, false, nullptr), -1);
  const int fd = TFile::CreatePrivateFile(u"script", 0700, true, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "new", 3), 3);
  close(fd);
  struct stat status;
  ASSERT_EQ(lstat((Folder() + "/script").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  std::ifstream kept(target);
  // Writing through the link would have changed this text; it is intact because the link's entry
  // gave way to a new file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

}  // namespace
