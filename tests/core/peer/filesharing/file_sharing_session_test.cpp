// Bob browses Alice's shares over one sharing connection: the list of shares, a
// folder's listing, files and folders fetched, requests refused without losing the
// connection, the host's access hook, and links in a share never listed or served.
#include <algorithm>

#include "tests/core/peer/filesharing/file_sharing_fixture.h"

namespace ShareTest {
namespace {

using Kinds = std::map<std::u16string, uint32_t>;

class FileSharingSession : public FileSharingFixture {};

TEST_F(FileSharingSession, BobBrowsesTheSharesThenAFolderAndFetchesAFile) {
  ASSERT_TRUE(Browse());
  EXPECT_EQ(Entries(u""), (Kinds{{u"docs", FileXferEntryKind_Share},
                                 {u"pics", FileXferEntryKind_Share}}));
  // A listing leaves both sides between requests: Alice takes no request of her own.
  EXPECT_EQ(m_sender->RequestListing(u"docs/"), E_UNEXPECTED);

  ASSERT_EQ(m_receiver->RequestListing(u"docs/"), S_OK);
  EXPECT_EQ(m_receiver->RequestListing(u"pics/"), E_UNEXPECTED);  // one at a time
  ASSERT_TRUE(RequestDone(2));
  EXPECT_EQ(Entries(u"docs"), (Kinds{{u"a.txt", FileXferEntryKind_File},
                                     {u"sub", FileXferEntryKind_Folder}}));
  FileXferEntryInfo info{};
  char16_t* name = nullptr;
  ASSERT_EQ(m_receiver->GetEntry(u"docs", 0, &name, &info), S_OK);
  QuibFreeString(name);
  EXPECT_EQ(m_receiver->GetEntry(u"docs", 2, nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(Entries(u"nowhere"), (Kinds{{u"unknown", 0}}));

  ASSERT_EQ(m_receiver->RequestFile(u"docs/a.txt", nullptr), S_OK);
  ASSERT_TRUE(RequestDone(3));
  EXPECT_EQ(ReadFile(m_download / "a.txt"), (Bytes{'a', 'b', 'c'}));
  ASSERT_FALSE(m_receiverEvents.completes.empty());
  EXPECT_EQ(m_receiverEvents.completes.back().result, FileXferResult_Done);
  // Listings are reported without a local path; no listing file stays behind.
  EXPECT_EQ(m_receiverEvents.completes[0].local, u"");

  m_receiver->Close();
  ASSERT_TRUE(BothEnded());
  ExpectCleanEnd();
  for (auto* endpoint : {m_alice.endpoint, m_bob.endpoint}) {
    ASSERT_EQ(endpoint->Session()->statsReports.size(), 1u);
    const ZoltTest::SSwitchStatsReport& report = endpoint->Session()->statsReports[0];
    EXPECT_EQ(report.reportType, 11);
    // The length and the rendezvous record only: no per-transfer part.
    const Bytes& r = report.data;
    ASSERT_EQ(r.size(), 2u + 26u);
    EXPECT_EQ((r[0] << 8) | r[1], static_cast<int>(r.size()));
  }
}

TEST_F(FileSharingSession, AFolderArrivesWholeUnderTheDownloadFolder) {
  ASSERT_TRUE(Browse(u"docs/"));
  ASSERT_EQ(m_receiver->RequestFile(u"docs/sub", nullptr), S_OK);
  ASSERT_TRUE(RequestDone(2));
  EXPECT_EQ(ReadFile(m_download / "sub" / "b.txt"), RandomBytes(70000, 3));
}

TEST_F(FileSharingSession, ARefusedFileRequestKeepsTheConnection) {
  ASSERT_TRUE(Browse(u"docs/"));
  for (const char16_t* missing : {u"docs/missing.txt", u"nope/a.txt"}) {
    const int before = m_receiverEvents.sessionCompletes;
    ASSERT_EQ(m_receiver->RequestFile(missing, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil(
        [&] { return m_receiverEvents.sessionCompletes > before || m_receiverEvents.ended; }));
    EXPECT_FALSE(m_receiverEvents.ended) << std::string(missing, missing + 3);
  }
  ASSERT_EQ(m_receiver->RequestFile(u"docs/a.txt", nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return fs::exists(m_download / "a.txt"); }));
}

TEST_F(FileSharingSession, TheHookDecidesWhatIsListedAndServed) {
  struct SCase {
    HRESULT answer;
    bool served;
  };
  for (const SCase& c : {SCase{S_OK, true}, SCase{S_FALSE, true}, SCase{E_ACCESSDENIED, false},
                         SCase{E_FAIL, false}}) {
    m_hook.decide = [&](const std::u16string& logical) {
      return logical == u"docs/a.txt" ? c.answer : S_OK;
    };
    ASSERT_TRUE(Browse(u"docs/"));
    EXPECT_EQ(Entries(u"docs").count(u"a.txt"), c.served ? 1u : 0u) << std::hex << c.answer;
    ASSERT_EQ(m_receiver->RequestFile(u"docs/a.txt", nullptr), S_OK);
    ASSERT_TRUE(RequestDone(2));
    EXPECT_EQ(fs::exists(m_download / "a.txt"), c.served) << std::hex << c.answer;
    fs::remove(m_download / "a.txt");
    ForgetSessions();
    m_alice.listener.Clear();
  }
}

TEST_F(FileSharingSession, ADeniedFolderIsNeitherListedNorEntered) {
  m_hook.decide = [](const std::u16string& logical) {
    return logical.rfind(u"docs/sub", 0) == 0 ? E_ACCESSDENIED : S_OK;
  };
  ASSERT_TRUE(Browse(u"docs/"));
  EXPECT_EQ(Entries(u"docs"), (Kinds{{u"a.txt", FileXferEntryKind_File}}));
  ASSERT_EQ(m_receiver->RequestFile(u"docs", nullptr), S_OK);
  ASSERT_TRUE(RequestDone(2));
  EXPECT_TRUE(fs::exists(m_download / "docs" / "a.txt"));
  EXPECT_FALSE(fs::exists(m_download / "docs" / "sub"));
  for (const std::u16string& asked : m_hook.asked) EXPECT_NE(asked, u"docs/sub/b.txt");
}

TEST_F(FileSharingSession, LinksInAShareAreNeitherListedNorServed) {
  fs::create_symlink(m_outside / "secret.txt", m_share / "out.txt");
  fs::create_symlink("a.txt", m_share / "inside.txt");
  fs::create_directory_symlink(m_outside, m_share / "outdir");
  fs::create_directory_symlink("..", m_share / "sub" / "loop");
  ASSERT_TRUE(Browse(u"docs/"));
  EXPECT_EQ(Entries(u"docs"), (Kinds{{u"a.txt", FileXferEntryKind_File},
                                     {u"sub", FileXferEntryKind_Folder}}));
  int done = 1;
  for (const char16_t* link : {u"docs/out.txt", u"docs/inside.txt", u"docs/outdir",
                               u"docs/outdir/secret.txt", u"docs/sub/loop"}) {
    ASSERT_EQ(m_receiver->RequestFile(link, nullptr), S_OK);
    ASSERT_TRUE(RequestDone(++done));
  }
  // The whole share comes without the links' targets.
  ASSERT_EQ(m_receiver->RequestFile(u"docs", nullptr), S_OK);
  ASSERT_TRUE(RequestDone(++done));
  std::vector<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(m_download))
    if (e.is_regular_file()) got.push_back(fs::relative(e.path(), m_download).string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
}

TEST_F(FileSharingSession, RequestedNamesStayInsideTheDownloadFolder) {
  ASSERT_TRUE(Browse(u"docs/"));
  for (const char16_t* bad : {u"docs/..", u"..", u"docs/."})
    EXPECT_EQ(m_receiver->RequestFile(bad, nullptr), E_FAIL);
  EXPECT_EQ(m_receiver->RequestFile(u"", nullptr), E_INVALIDARG);
  // The session still takes a request.
  ASSERT_EQ(m_receiver->RequestFile(u"docs/a.txt", nullptr), S_OK);
  ASSERT_TRUE(RequestDone(2));
}

}  // namespace
}  // namespace ShareTest
