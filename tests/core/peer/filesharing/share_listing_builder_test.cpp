// The listings a sharing server builds from a real folder tree: the share list, one
// folder, the whole tree; links inside a share that lead out of it or loop; the host's
// access check; the temporary file the listing is saved to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/share_listing.h"
#include "core/peer/filesharing/share_paths.h"
#include "core/peer/filesharing/xfer_hierarchy.h"
#include "interfaces/class_ids.h"
#include "runtime/bstr.h"
#include "runtime/file.h"
#include "tests/support/core_fixture.h"

namespace {

using KVET::CComPtr;
namespace fs = std::filesystem;

class TRecordingCheck : public ZOLT::TShareAccessCheck {
 public:
  explicit TRecordingCheck(std::function<HRESULT(const std::u16string&)> answer)
      : m_answer(std::move(answer)) {}
  HRESULT CheckAccess(const QUIB::TBstr& logical, const QUIB::TBstr&) override {
    asked.push_back(logical.GetString());
    return m_answer(logical.GetString());
  }
  std::vector<std::u16string> asked;

 private:
  std::function<HRESULT(const std::u16string&)> m_answer;
};

struct SBuiltListed {
  std::u16string name;
  uint32_t kind;
  uint64_t size;

  SBuiltListed(const std::u16string& n, uint32_t k, int64_t s)
      : name(n), kind(k), size(static_cast<uint64_t>(s)) {}
};

class ShareListingBuilderTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_root = fs::path(m_home.Path()) / "tree";
    fs::create_directories(m_root / "docs" / "sub");
    fs::create_directories(m_root / "music");
    fs::create_directories(m_root / "outside");
    Write(m_root / "docs" / "a.txt", "abc");
    Write(m_root / "docs" / "sub" / "b.txt", "bbbbb");
    Write(m_root / "music" / "x.mp3", "x");
    Write(m_root / "outside" / "secret.txt", "secret");
    fs::create_symlink("../outside/secret.txt", m_root / "docs" / "out.txt");
    fs::create_directory_symlink("../outside", m_root / "docs" / "outdir");
    fs::create_directory_symlink("..", m_root / "docs" / "sub" / "loop");
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_FileSharingAgent, IID_IFileSharingAgent,
                                       reinterpret_cast<void**>(&m_agent)),
              S_OK);
    ASSERT_EQ(m_agent->AddShare(Path(m_root / "docs").GetString(), u"docs"), S_OK);
    ASSERT_EQ(m_agent->AddShare(Path(m_root / "music").GetString(), u"tunes"), S_OK);
  }
  void TearDown() override {
    m_agent.Release();
    TCoreFixture::TearDown();
  }

  static struct stat StatOf(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status;
  }
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static QUIB::TBstr Path(const fs::path& path) {
    return QUIB::TBstr(path.string().c_str(), u"utf-8");
  }

  // Builds, checks the file and its numbers, parses it under root and removes it.
  void BuildAndRead(const char16_t* logical, bool oneLevel, const char16_t* root,
                    ZOLT::TShareAccessCheck* check = nullptr) {
    ZOLT::SShareListing listing;
    ASSERT_EQ(ZOLT::BuildShareListing(m_agent, logical, ZOLT::kListingFormatBinary, oneLevel,
                                      check, listing),
              S_OK);
    struct stat status {};
    ASSERT_EQ(stat(listing.file.GetEncodedString(u"utf-8"), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<uint32_t>(status.st_size), listing.bytes);
    CComPtr<IBuffer> bytes;
    ASSERT_EQ(KemoLoadBuffer(listing.file.GetString(), &bytes), S_OK);
    EXPECT_TRUE(QUIB::TFile::Remove(listing.file.GetString()));
    ASSERT_EQ(m_tree.AddBinaryListingData(root, bytes), S_OK);
    m_entriesListed = listing.entriesListed;
  }
  std::vector<SBuiltListed> Entries(const char16_t* folder) {
    std::vector<SBuiltListed> out;
    int32_t count = 0;
    EXPECT_EQ(m_tree.GetNumEntries(folder, &count), S_OK);
    for (int32_t i = 0; i < count; ++i) {
      QUIB::TBstr name;
      FileXferEntryInfo info{};
      m_tree.GetEntry(folder, i, name.GetBstrPtr(), &info);
      out.push_back({name.GetString(), info.kind, static_cast<int64_t>(info.size)});
    }
    // The order is the folder search's; compare by name.
    std::sort(out.begin(), out.end(),
              [](const SBuiltListed& a, const SBuiltListed& b) { return a.name < b.name; });
    return out;
  }
  static void Expect(const std::vector<SBuiltListed>& actual, const std::vector<SBuiltListed>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(actual[i].name, expected[i].name);
      EXPECT_EQ(actual[i].kind, expected[i].kind);
      EXPECT_EQ(actual[i].size, expected[i].size);
    }
  }

  fs::path m_root;
  CComPtr<IFileSharingAgent> m_agent;
  ZOLT::TXferHierarchy m_tree;
  uint32_t m_entriesListed = 0;
};

TEST_F(ShareListingBuilderTest, ShareListNamesEachShareWithItsFolderInformation) {
  BuildAndRead(u"", true, u"");
  Expect(Entries(u""), {{u"docs", FileXferEntryKind_Share, StatOf(m_root / "docs").st_size},
                        {u"tunes", FileXferEntryKind_Share, StatOf(m_root / "music").st_size}});
  FileXferEntryInfo info{};
  ASSERT_EQ(m_tree.GetEntry(u"", 1, nullptr, &info), S_OK);
  EXPECT_EQ(info.modified, static_cast<uint32_t>(StatOf(m_root / "music").st_mtime));
  EXPECT_EQ(m_entriesListed, 2u);
}

TEST_F(ShareListingBuilderTest, FolderListingHoldsItsOwnEntriesButNoLinks) {
  BuildAndRead(u"docs/", true, u"docs/");
  Expect(Entries(u"docs"),
         {{u"a.txt", FileXferEntryKind_File, 3},
          {u"sub", FileXferEntryKind_Folder, StatOf(m_root / "docs" / "sub").st_size}});
  EXPECT_EQ(m_entriesListed, 2u);
}

// Without the one-level form the share list walks every share: files only, named by
// their whole logical path; the requester makes up the folders.
TEST_F(ShareListingBuilderTest, WholeTreeListsFilesByPathWithoutFollowingLinks) {
  BuildAndRead(u"", false, u"");
  Expect(Entries(u""), {{u"docs", FileXferEntryKind_Folder, 0},
                        {u"tunes", FileXferEntryKind_Folder, 0}});
  Expect(Entries(u"docs"), {{u"a.txt", 0, 3}, {u"sub", FileXferEntryKind_Folder, 0}});
  Expect(Entries(u"docs/sub"), {{u"b.txt", 0, 5}});
  Expect(Entries(u"tunes"), {{u"x.mp3", 0, 1}});
  EXPECT_EQ(m_entriesListed, 3u);
}

TEST_F(ShareListingBuilderTest, DeniedEntriesAreLeftOutAndNotEntered) {
  TRecordingCheck check([](const std::u16string& logical) {
    if (logical == u"docs/sub") return E_ACCESSDENIED;
    if (logical == u"tunes/x.mp3") return E_FAIL;  // a failing check denies too
    return S_OK;
  });
  BuildAndRead(u"", false, u"", &check);
  Expect(Entries(u""), {{u"docs", FileXferEntryKind_Folder, 0}});
  Expect(Entries(u"docs"), {{u"a.txt", 0, 3}});
  EXPECT_EQ(std::count(check.asked.begin(), check.asked.end(), u"docs/sub/b.txt"), 0);

  ZOLT::SShareListing listing;
  EXPECT_EQ(ZOLT::BuildShareListing(m_agent, u"docs/sub", ZOLT::kListingFormatBinary, true,
                                    &check, listing),
            E_ACCESSDENIED);
  EXPECT_TRUE(listing.file.IsEmpty());
}

TEST_F(ShareListingBuilderTest, PathsOutsideTheSharesAreRefused) {
  ASSERT_EQ(m_agent->AddShare(u"", u"blank"), S_OK);  // a share without a folder
  for (const char16_t* logical : {u"nope", u"/docs", u"docs/outdir", u"docs/outdir/",
                                  u"docs/missing", u"docs/sub/loop/outdir", u"blank"}) {
    SCOPED_TRACE(QUIB::TBstr(logical).GetEncodedString(u"utf-8"));
    ZOLT::SShareListing listing;
    EXPECT_EQ(ZOLT::BuildShareListing(m_agent, logical, ZOLT::kListingFormatBinary, true,
                                      nullptr, listing),
              E_FAIL);
    QUIB::TBstr local;
    EXPECT_EQ(ZOLT::MapSharedPath(m_agent, logical, local), E_FAIL);
  }
  QUIB::TBstr local;
  ASSERT_EQ(ZOLT::MapSharedPath(m_agent, u"docs/sub/b.txt", local), S_OK);
  EXPECT_EQ(local.Compare(Path(m_root / "docs" / "sub" / "b.txt").GetString()), 0);
  EXPECT_EQ(ZOLT::MapSharedPath(m_agent, u"docs/out.txt", local), E_FAIL);
}

TEST_F(ShareListingBuilderTest, TextListingHasOneLinePerEntryAndNoMagic) {
  ZOLT::SShareListing listing;
  ASSERT_EQ(ZOLT::BuildShareListing(m_agent, u"docs/sub", ZOLT::kListingFormatText, false,
                                    nullptr, listing),
            S_OK);
  std::ifstream in(listing.file.GetEncodedString(u"utf-8"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QUIB::TFile::Remove(listing.file.GetString());
  const std::string name = "docs\x01" "sub\x01" "b.txt";
  ASSERT_EQ(text.size(), 16u + 1 + 10 + 1 + name.size() + 2);
  EXPECT_EQ(text.substr(16), "          5 " + name + "\r\n");
  EXPECT_EQ(listing.entriesListed, 1u);
}

}  // namespace
