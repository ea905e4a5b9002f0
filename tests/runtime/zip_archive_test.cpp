// The zip reader over files and memory: listing, lookup, entry information, streams
// that inflate, and archives that are broken in the ways files break. Archives are made
// here, with minizip's zip API or with the Info-ZIP zip tool.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/file.h"
#include "runtime/file_info.h"
#include "runtime/mem_stream.h"
#include "runtime/zip_archive.h"

namespace {

using QUIB::POSITION;
using QUIB::TFile;
using QUIB::TFileInfo;
using QUIB::TMemStream;
using QUIB::TStream;
using QUIB::TZipArchive;

// Turns each byte into one UTF-16 unit without decoding UTF-8, so it is right only for ASCII,
// which the names and paths passed to it here are.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::u16string Name(const TFileInfo& info) { return info.name.GetString(); }

struct Entry {
  std::string name;
  std::string data;
  int method;  // 0 stored, Z_DEFLATED
};

// Text that deflates, but not to nothing.
std::string Sample(size_t size, unsigned seed) {
  // The text depends only on size and seed, so an expected value can be built again instead of
  // being stored. The unsigned multiplication may wrap, which is well defined.
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    // Takes the higher bits because the low bits of this kind of generator repeat after a short
    // cycle.
    out += words[(seed >> 16) % 5];
  }
  // The last word can overshoot, so the text is cut to exactly the size asked for.
  out.resize(size);
  return out;
}

// Returns void because the ASSERT macros require it. A failed one leaves only this function, and
// the caller carries on with whatever file exists.
void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info = {};
    // The fields run from seconds to year and the month counts from zero, so this is noon on 1
    // January 2020.
    info.tmz_date = {0, 0, 12, 1, 0, 2020};
    ASSERT_EQ(zipOpenNewFileInZip(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  e.method, e.method ? Z_DEFAULT_COMPRESSION : 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())),
              ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  // Closing writes the central directory and the end record; until then the file cannot be read as
  // an archive.
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a stream to its end in small pieces; a negative read ends it with a marker.
std::string Drain(TStream& stream, int* lastResult = nullptr) {
  std::string out;
  // Far smaller than the deflated samples, so inflating must resume across calls: 70000 bytes take
  // at least 70 reads.
  char buffer[1000];
  int n;
  while ((n = stream.Read(buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  // Zero is a normal end and a negative value a failed read. Both stop the loop, so a caller that
  // must tell them apart asks for this value.
  if (lastResult) *lastResult = n;
  return out;
}

// The tests rely on details of this set: the first entry is stored, "dir/" has no entry of its
// own, and one name starts with a capital letter. It is built once, so the reference stays valid.
const std::vector<Entry>& ThreeEntries() {
  static const std::vector<Entry> entries = {{"stored.txt", "kept as it is", 0},
                                             {"dir/deflated.txt", Sample(70000, 1), Z_DEFLATED},
                                             {"Deflated2.bin", Sample(5000, 2), Z_DEFLATED}};
  return entries;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/quib_zip_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // An archive of ThreeEntries read from memory.
  std::string ThreeEntryImage() {
    // Leaves three.zip in the test folder as well as returning its bytes; the file variant of
    // ZipSourceTest opens it there.
    WriteZip(Path("three.zip"), ThreeEntries());
    return ReadAll(Path("three.zip"));
  }

  std::string m_dir;
};

// The same archive read through a file and from memory.
class ZipSourceTest : public ZipTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The stream belongs to the fixture, so it outlives the archive that a test body builds over it.
  TStream& Source() {
    // Needed in the file case too, since this call is what creates three.zip.
    const std::string image = ThreeEntryImage();
    if (GetParam()) {
      EXPECT_TRUE(m_file.Open(U16(Path("three.zip")).c_str(), TFile::kAccessRead, false));
      return m_file;
    }
    // Moves the bytes into a member before their address is handed out, so they outlast this
    // function.
    m_image = image;
    m_memory = std::make_unique<TMemStream>(m_image.data(), static_cast<int>(m_image.size()));
    return *m_memory;
  }

  TFile m_file;
  // Declared before m_memory and therefore destroyed after it, so the stream never outlives its
  // bytes.
  std::string m_image;
  std::unique_ptr<TMemStream> m_memory;
};

TEST_P(ZipSourceTest, ListsEntriesInCentralDirectoryOrder) {
  TZipArchive archive(Source());
  EXPECT_EQ(archive.GetCount(), 3);
  POSITION pos = archive.GetHeadPosition();
  for (const auto& expected : ThreeEntries()) {
    ASSERT_NE(pos, nullptr);
    TFileInfo info;
    // GetNext describes the entry at pos and then moves pos to the following one, which is why pos
    // is null once the last entry has been read.
    ASSERT_TRUE(archive.GetNext(pos, info));
    EXPECT_EQ(Name(info), U16(expected.name));
    EXPECT_EQ(info.size, static_cast<int64_t>(expected.data.size()));
    EXPECT_EQ(info.attributes, 0u);
  }
  EXPECT_EQ(pos, nullptr);
}

TEST_P(ZipSourceTest, ExtractReadsExactlyTheEntry) {
  TZipArchive archive(Source());
  for (const auto& expected : ThreeEntries()) {
    TStream* stream = archive.ExtractAt(archive.Find(U16(expected.name).c_str()));
    ASSERT_NE(stream, nullptr) << expected.name;
    EXPECT_EQ(stream->GetLength(), static_cast<long long>(expected.data.size()));
    // Starts at a value other than the expected 0, so the check below passes only if Drain
    // reported a normal end.
    int last = -1;
    EXPECT_EQ(Drain(*stream, &last), expected.data);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(stream->GetPosition(), static_cast<long long>(expected.data.size()));
    // Entry streams are read-only and cannot seek: a write reports zero bytes, and even going back
    // to the start is refused.
    EXPECT_EQ(stream->Write("x", 1), 0);
    EXPECT_FALSE(stream->SetPosition(0, 0));
    EXPECT_TRUE(stream->Close());  // destroys the stream
  }
}

// Bool() runs every test with false and true, reading from memory and from the file; the lambda
// puts those words in the test names.
INSTANTIATE_TEST_SUITE_P(FileAndMemory, ZipSourceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST_F(ZipTest, FindIsExactAndCaseSensitive) {
  const std::string image = ThreeEntryImage();
  TMemStream memory(image.data(), static_cast<int>(image.size()));
  TZipArchive archive(memory);
  const struct {
    const char16_t* name;
    const char16_t* found;
  } cases[] = {
      {u"stored.txt", u"stored.txt"},  // the first entry
      {u"Deflated2.bin", u"Deflated2.bin"},
      {u"dir/deflated.txt", u"dir/deflated.txt"},
      {u"deflated2.bin", nullptr},
      {u"STORED.TXT", nullptr},
      {u"dir", nullptr},
      {u"absent", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    POSITION pos = archive.Find(c.name);
    if (!c.found) {
      // The name is narrowed unit by unit for the message, which suits the ASCII names in the
      // table.
      EXPECT_EQ(pos, nullptr) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
      continue;
    }
    TFileInfo info;
    ASSERT_TRUE(archive.GetAt(pos, info));
    EXPECT_EQ(Name(info), c.found);
  }
  // Null is checked outside the table because the message above measures the length of the name.
  EXPECT_EQ(archive.Find(nullptr), nullptr);
}

TEST_F(ZipTest, PositionsStayValidOutOfOrder) {
  const std::string image = ThreeEntryImage();
  TMemStream memory(image.data(), static_cast<int>(image.size()));
  TZipArchive archive(memory);
  POSITION last = archive.Find(u"Deflated2.bin");
  POSITION middle = archive.Find(u"dir/deflated.txt");
  ASSERT_NE(last, nullptr);
  TFileInfo info;
  // Reaching the last entry by its position, then stepping past it, ends the list.
  ASSERT_TRUE(archive.GetAt(last, info));
  POSITION pos = last;
  ASSERT_TRUE(archive.GetNext(pos, info));
  EXPECT_EQ(Name(info), u"Deflated2.bin");
  EXPECT_EQ(pos, nullptr);
  pos = middle;
  ASSERT_TRUE(archive.GetNext(pos, info));
  EXPECT_EQ(Name(info), u"dir/deflated.txt");
  // Stepping from the middle entry gives the same value that Find gave for the last one, so
  // positions can be compared with each other.
  EXPECT_EQ(pos, last);
  // A value that is no entry's position is refused.
  EXPECT_FALSE(archive.GetAt(reinterpret_cast<POSITION>(uintptr_t{7}), info));
  EXPECT_EQ(archive.ExtractAt(nullptr), nullptr);
}

TEST_F(ZipTest, OneEntryIsOpenAtATime) {
  const std::string image = ThreeEntryImage();
  TMemStream memory(image.data(), static_cast<int>(image.size()));
  // Held by pointer so that the test can destroy it while a stream is still open.
  auto archive = std::make_unique<TZipArchive>(memory);
  TStream* first = archive->ExtractAt(archive->Find(u"dir/deflated.txt"));
  ASSERT_NE(first, nullptr);
  char buffer[10];
  // Ten of 70000 bytes leave the first stream far from its end, so the failure below cannot be
  // mistaken for the end of the entry.
  ASSERT_EQ(first->Read(buffer, sizeof buffer), 10);
  TStream* second = archive->ExtractAt(archive->Find(u"stored.txt"));
  ASSERT_NE(second, nullptr);
  // The first stream no longer reads: it would get the second entry's bytes.
  EXPECT_LT(first->Read(buffer, sizeof buffer), 0);
  // Closing the replaced stream must not disturb the entry now open; the full read that follows
  // proves it.
  EXPECT_TRUE(first->Close());
  EXPECT_EQ(Drain(*second), "kept as it is");
  // The archive may go first; the stream's Close then only destroys it.
  archive.reset();
  // The stream has already been drained, so with the archive alive 0 would be the normal answer; a
  // negative result shows that it noticed the archive is gone.
  EXPECT_LT(second->Read(buffer, sizeof buffer), 0);
  EXPECT_TRUE(second->Close());
}

TEST_F(ZipTest, BrokenArchivesFailEveryOperation) {
  const std::string good = ThreeEntryImage();
  std::string pastEnd = good;
  // The end record's central-directory offset (at +16) pointing beyond the end.
  const size_t end = pastEnd.size() - 22;
  // The end record is 22 bytes long only when the archive has no comment, as WriteZip leaves it.
  // Checking the signature makes sure the patch lands in that record.
  ASSERT_EQ(pastEnd.compare(end, 4, "PK\x05\x06"), 0);
  // The offset is four bytes, lowest first. Setting the first to F0 and the last to 7F makes it
  // more than 2.1 billion, far past the image yet still positive as a signed 32-bit number.
  pastEnd[end + 16] = '\xF0';
  pastEnd[end + 19] = '\x7F';
  // Each image breaks at a different point. Cutting 5 bytes, for example, leaves 17 of the end
  // record's 22, so its signature is present but the record is incomplete.
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"empty", ""},
      {"not a zip", Sample(3000, 3)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"cut in the end record", good.substr(0, good.size() - 5)},
      {"directory past the end", pastEnd},
  };
  for (const auto& c : cases) {
    TMemStream memory(c.image.data(), static_cast<int>(c.image.size()));
    TZipArchive archive(memory);
    // The other tests go straight to listing or lookup without calling Init. Here its failure is
    // checked first, and then each operation must fail by itself too.
    EXPECT_FALSE(archive.Init()) << c.what;
    EXPECT_EQ(archive.GetCount(), 0) << c.what;
    EXPECT_EQ(archive.GetHeadPosition(), nullptr) << c.what;
    EXPECT_EQ(archive.Find(u"stored.txt"), nullptr) << c.what;
    TFileInfo info;
    // A made-up position that is not null, so a check for null alone would not be enough to refuse
    // it.
    POSITION first = reinterpret_cast<POSITION>(uintptr_t{1});
    EXPECT_FALSE(archive.GetAt(first, info)) << c.what;
    EXPECT_FALSE(archive.GetNext(first, info)) << c.what;
    EXPECT_EQ(archive.ExtractAt(first), nullptr) << c.what;
  }
}

TEST_F(ZipTest, CorruptDeflateDataFailsTheRead) {
  WriteZip(Path("bad.zip"), {{"data.txt", Sample(20000, 4), Z_DEFLATED}});
  std::string image = ReadAll(Path("bad.zip"));
  // The first entry's data follows its local header, name and extra field.
  const size_t data = 30 + static_cast<unsigned char>(image[26]) +
                      256 * static_cast<unsigned char>(image[27]) +
                      static_cast<unsigned char>(image[28]) +
                      256 * static_cast<unsigned char>(image[29]);
  // Deflate reads bits from the lowest up, so FF sets the final-block bit and block type 3, which
  // inflate rejects. With the 8-letter name and no extra field, the offset is 30 + 8 = 38.
  image[data] = '\xFF';  // a block of the reserved type
  TMemStream memory(image.data(), static_cast<int>(image.size()));
  TZipArchive archive(memory);
  TStream* stream = archive.ExtractAt(archive.GetHeadPosition());
  // Extraction still succeeds, because the damage lies in the data and shows only when it is read.
  ASSERT_NE(stream, nullptr);
  int last = 0;
  Drain(*stream, &last);
  EXPECT_LT(last, 0);
  // Called because Close is what destroys the stream; its result is not part of the test.
  stream->Close();
}

// Entries written with a password, stored and deflated, beside a plain one: the reader
// has no password, so it refuses them rather than hand out their encrypted bytes.
TEST_F(ZipTest, EncryptedEntriesAreNotExtracted) {
  const std::string secret = Sample(3000, 5);
  zipFile zip = zipOpen(Path("locked.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  // The checksum is needed before any data is written, because the encryption header in front of
  // the data carries part of it.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(secret.data()),
                          static_cast<uInt>(secret.size()));
  // Both methods are tried because stored bytes, unlike deflated ones, would come out without
  // inflate noticing anything wrong.
  for (const auto& [name, method] : {std::pair{"stored.bin", 0}, std::pair{"deflated.bin", 8}}) {
    zip_fileinfo info = {};
    // Negative window bits ask for raw deflate without a zlib header, the form zip entries use.
    ASSERT_EQ(zipOpenNewFileInZip3(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, method,
                                   method ? Z_DEFAULT_COMPRESSION : 0, 0, -MAX_WBITS,
                                   DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, "pw", crc),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, secret.data(), static_cast<unsigned>(secret.size())),
              ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  zip_fileinfo info = {};
  ASSERT_EQ(zipOpenNewFileInZip(zip, "plain.txt", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zip, "open", 4), ZIP_OK);
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

  TFile file;
  ASSERT_TRUE(file.Open(U16(Path("locked.zip")).c_str(), TFile::kAccessRead, false));
  TZipArchive archive(file);
  // Opened before the refused entries and kept open, so the last read can show that a refusal does
  // not replace the current stream.
  TStream* plain = archive.ExtractAt(archive.Find(u"plain.txt"));
  ASSERT_NE(plain, nullptr);
  for (const char16_t* name : {u"stored.bin", u"deflated.bin"}) {
    POSITION pos = archive.Find(name);
    // Encrypted entries can still be found; only extraction is refused.
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(archive.ExtractAt(pos), nullptr);
  }
  // The refusals leave the entry read before open.
  EXPECT_EQ(Drain(*plain), "open");
  plain->Close();
}

TEST_F(ZipTest, LongNamesAreCutWithoutReadingPast) {
  // 254 bytes, then a two-byte sequence cut after its first byte at 255.
  const std::string name = std::string(254, 'a') + "\xC3\xA9" + "tail";
  WriteZip(Path("long.zip"), {{name, "x", 0}});
  const std::string image = ReadAll(Path("long.zip"));
  TMemStream memory(image.data(), static_cast<int>(image.size()));
  TZipArchive archive(memory);
  TFileInfo info;
  ASSERT_TRUE(archive.GetAt(archive.GetHeadPosition(), info));
  // The name has 254 + 2 + 4 = 260 bytes. A cut at 255 would keep half of the two-byte character,
  // so that half is dropped too and 254 letters remain.
  EXPECT_EQ(Name(info), std::u16string(254, u'a'));
}

// The shell returns 0 only if it finds the tool, which lets the test skip itself on machines
// without it.
bool HaveZipTool() { return system("command -v zip >/dev/null 2>&1") == 0; }

// Runs the zip tool in the test folder.
void Zip(const std::string& dir, const std::string& arguments) {
  // Changing folder first makes the tool store names relative to the test folder, such as
  // "folder/inner.txt", which the lookups depend on.
  const std::string command = "cd '" + dir + "' && zip -q " + arguments;
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

// Sets the time zone for one scope and puts the old one back. The environment belongs to the whole
// process, and tzset makes the C library pick up each change.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    // Kept apart from the text so that a variable that was unset is removed again, not left behind
    // empty.
    m_had = old != nullptr;
    // Copied before setenv runs, since the pointer from getenv may not survive the change.
    if (old) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) setenv("TZ", m_old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool m_had;
  std::string m_old;
};

TEST_F(ZipTest, InfoZipTimesAndFolders) {
  if (!HaveZipTool()) GTEST_SKIP() << "the Info-ZIP zip tool is not installed";
  // POSIX counts offsets westward, so -2 means two hours ahead of UTC. Summer time ends on the
  // last Sunday of October, which puts the November stamp in winter time. Spelling out the rules
  // avoids depending on an installed zone database.
  ScopedTimeZone zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  std::filesystem::create_directory(Path("folder"));
  std::ofstream(Path("folder/inner.txt")) << "inside";
  std::ofstream(Path("stamp.txt")) << "stamped";
  struct tm fields = {};
  fields.tm_year = 2008 - 1900;
  // Months count from zero in struct tm, so 10 is November and GetMonth has to return 11.
  fields.tm_mon = 10;
  fields.tm_mday = 6;
  fields.tm_hour = 14;
  fields.tm_min = 37;
  // An even number, because the DOS time format in zip entries counts in steps of two seconds.
  fields.tm_sec = 20;
  // Lets mktime work out from the zone rules whether summer time applies.
  fields.tm_isdst = -1;
  const struct utimbuf stamp = {mktime(&fields), mktime(&fields)};
  ASSERT_EQ(utime(Path("stamp.txt").c_str(), &stamp), 0);
  Zip(m_dir, "out.zip stamp.txt");
  // Adds to the archive made by the first run. Recursion stores an entry for the folder itself
  // besides the file in it.
  Zip(m_dir, "-r out.zip folder");

  TFile file;
  ASSERT_TRUE(file.Open(U16(Path("out.zip")).c_str(), TFile::kAccessRead, false));
  TZipArchive archive(file);
  TFileInfo info;
  ASSERT_TRUE(archive.GetAt(archive.Find(u"stamp.txt"), info));
  EXPECT_EQ(info.attributes, 0u);
  // The file was created just now and utime set only its access and modification times, so a
  // creation time in 2008 has to come from the archive entry.
  for (const auto* time : {&info.created, &info.modified, &info.accessed}) {
    EXPECT_EQ(time->GetYear(), 2008);
    EXPECT_EQ(time->GetMonth(), 11);
    EXPECT_EQ(time->GetDay(), 6);
    EXPECT_EQ(time->GetHour(), 14);
    EXPECT_EQ(time->GetMinute(), 37);
    EXPECT_EQ(time->GetSecond(), 20);
  }
  // The trailing slash is part of a folder's stored name and has to be given to Find.
  ASSERT_TRUE(archive.GetAt(archive.Find(u"folder/"), info));
  EXPECT_EQ(info.attributes, static_cast<uint32_t>(TFileInfo::kAttrDirectory));
  ASSERT_TRUE(archive.GetAt(archive.Find(u"folder/inner.txt"), info));
  EXPECT_EQ(info.attributes, 0u);
  EXPECT_EQ(info.size, 6);
}

}  // namespace
