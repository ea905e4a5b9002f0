// The file-sharing agent's share table: naming shares, replacing and removing them,
// the sorted name list, and mapping logical paths to local ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_sharing.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"

namespace {

using KVET::CComPtr;

// Checks the file-sharing agent's share table through its public interface, with no peer or
// connection. SetUp creates a new agent for each test, so no share carries over. Tests fill the
// table with AddShare, then read it back in two ways: Names returns the agent's list in the
// agent's own order, and Map turns a logical path, whose first component is a share name, into a
// local one. The download directory is a separate setting beside the table.
class FileSharingAgentTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_FileSharingAgent, IID_IFileSharingAgent,
                                       reinterpret_cast<void**>(&m_agent)),
              S_OK);
  }
  void TearDown() override {
    // The agent is released before the base fixture takes down the core that it was created in.
    m_agent.Release();
    TCoreFixture::TearDown();
  }

  std::vector<std::u16string> Names() {
    CComPtr<IStringList> list;
    EXPECT_EQ(m_agent->GetAllShareNames(&list), S_OK);
    std::vector<std::u16string> names;
    int32_t count = 0;
    if (list) list->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      QUIB::TBstr name;
      list->GetString(i, name.GetBstrPtr());
      names.push_back(name.GetString());
    }
    return names;
  }
  // The local path of a logical one, or "failed".
  std::u16string Map(const char16_t* logical) {
    QUIB::TBstr local;
    // A failure becomes the word "failed" so that it differs from a mapping that succeeds with an
    // empty path, as null and empty input do.
    if (m_agent->MapShareSpec(logical, local.GetBstrPtr()) != S_OK) return u"failed";
    return local.GetString();
  }

  CComPtr<IFileSharingAgent> m_agent;
};

TEST_F(FileSharingAgentTest, AnswersItsInterfacesAndRefusesAggregation) {
  for (const GUID* iid : {&IID_IAgent, &IID_IFileSharingAgentInternal, &IID_IAgent_Manager}) {
    CComPtr<IUnknown> other;
    EXPECT_EQ(m_agent->QueryInterface(*iid, reinterpret_cast<void**>(&other)), S_OK);
  }
  ZoltTest::TCountingUnknown outer;
  IUnknown* inner = nullptr;
  // COM lets an outer object ask only for IUnknown when aggregating, so the request is otherwise
  // correct and the refusal can only be about aggregation itself.
  EXPECT_EQ(DwemCreateInstance(CLSID_FileSharingAgent, &outer, 0, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(inner, nullptr);
}

TEST_F(FileSharingAgentTest, ShareWithoutNameTakesTheFolderLeaf) {
  EXPECT_EQ(m_agent->AddShare(u"/home/u/Music/", nullptr), S_OK);
  EXPECT_EQ(m_agent->AddShare(u"/home/u/Photos//", u""), S_OK);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Music", u"Photos"}));
  // Trailing slashes are dropped to find the name, but the folder is stored as it was given, slash
  // included.
  EXPECT_EQ(Map(u"Music"), u"/home/u/Music/");
  // Nothing to name the share by.
  EXPECT_EQ(m_agent->AddShare(u"/", nullptr), E_INVALIDARG);
  EXPECT_EQ(m_agent->AddShare(u"", u""), E_INVALIDARG);
  EXPECT_EQ(m_agent->AddShare(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(FileSharingAgentTest, OneNameTwiceKeepsTheSecondFolder) {
  ASSERT_EQ(m_agent->AddShare(u"/first", u"docs"), S_OK);
  ASSERT_EQ(m_agent->AddShare(u"/second", u"docs"), S_OK);
  ASSERT_EQ(m_agent->AddShare(u"/other", u"Docs"), S_OK);  // names are case-sensitive
  ASSERT_EQ(m_agent->AddShare(u"/more", u"a"), S_OK);
  // The order goes by character code, so capitals come first: 'D' is 0x44, 'a' is 0x61 and 'd' is
  // 0x64.
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Docs", u"a", u"docs"}));
  EXPECT_EQ(Map(u"docs"), u"/second");
}

TEST_F(FileSharingAgentTest, MapsLogicalPathsIntoTheShareFolder) {
  ASSERT_EQ(m_agent->AddShare(u"/srv/music", u"music"), S_OK);
  // The first component must equal a share name exactly, so "Music" and "/music" fail. In the
  // rest, empty and "." components are dropped: "jazz//./b.mp3" becomes "jazz/b.mp3".
  struct SCase {
    const char16_t* logical;
    std::u16string local;
  } cases[] = {
      {u"music", u"/srv/music"},
      {u"music/", u"/srv/music"},
      {u"music/jazz/a.mp3", u"/srv/music/jazz/a.mp3"},
      {u"music/jazz//./b.mp3", u"/srv/music/jazz/b.mp3"},
      {u"music/../../etc/passwd", u"/srv/music/"},  // a climb out maps to nothing inside
      {u"music/a/../../..", u"/srv/music/"},
      {u"", u""},
      {nullptr, u""},
      {u"video", u"failed"},
      {u"Music", u"failed"},
      {u"/music", u"failed"},
      {u"/", u"failed"},
  };
  for (const SCase& c : cases) {
    const std::u16string logical = c.logical ? c.logical : u"(null)";
    SCOPED_TRACE(std::string(logical.begin(), logical.end()));
    EXPECT_EQ(Map(c.logical), c.local);
  }
  EXPECT_EQ(m_agent->MapShareSpec(u"music", nullptr), E_POINTER);
}

TEST_F(FileSharingAgentTest, RemoveShareTakesAFolderNotAName) {
  ASSERT_EQ(m_agent->AddShare(u"/srv/music", u"music"), S_OK);
  ASSERT_EQ(m_agent->AddShare(u"/srv/books", u"books"), S_OK);
  EXPECT_EQ(m_agent->RemoveShare(u"music"), S_FALSE);
  // The folder is compared as text, so one trailing slash is enough to miss the share added as
  // "/srv/music".
  EXPECT_EQ(m_agent->RemoveShare(u"/srv/music/"), S_FALSE);
  EXPECT_EQ(m_agent->RemoveShare(nullptr), S_FALSE);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"books", u"music"}));
  EXPECT_EQ(m_agent->RemoveShare(u"/srv/music"), S_OK);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"books"}));
  EXPECT_EQ(Map(u"music/a"), u"failed");
}

TEST_F(FileSharingAgentTest, DownloadDirectoryIsKeptAsGiven) {
  EXPECT_EQ(m_agent->GetDownloadDirectory(nullptr), E_POINTER);
  QUIB::TBstr folder;
  ASSERT_EQ(m_agent->GetDownloadDirectory(folder.GetBstrPtr()), S_OK);
  // A directory that was never set reads as an empty string with S_OK, not as an error.
  EXPECT_TRUE(folder.IsEmpty());
  ASSERT_EQ(m_agent->SetDownloadDirectory(u"/home/u/Downloads"), S_OK);
  ASSERT_EQ(m_agent->GetDownloadDirectory(folder.GetBstrPtr()), S_OK);
  EXPECT_EQ(folder.Compare(u"/home/u/Downloads"), 0);
}

}  // namespace
