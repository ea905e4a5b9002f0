// The directory search manager (group 0x0F) through a signed-on session and the PELAN
// server's directory family: the search form each call sends (character set from the
// locale), answers in parts, counts the payload does not hold, errors and keyword
// lists with categories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/messaging_rilk.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using MessagingTest::Bytes;
using MessagingTest::Narrow;
using MessagingTest::Text;
using PelanTest::SFamilyReply;
using PelanTest::TPelanRilkService;
using PelanTest::TTlvList;

// What the requestors heard: one text per call ("entries Pat,Kim", "keywords A:B,C",
// "error 3 0 7").
class TRilkHeard : public IRilkSearchRequestor, public IRilkKeywordsRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRilkSearchRequestor, static_cast<IRilkSearchRequestor*>(this)},
                         {&IID_IRilkKeywordsRequestor, static_cast<IRilkKeywordsRequestor*>(this)})
 public:
  std::vector<std::string> heard;
  // Filled in step with heard, so contexts[i] belongs to heard[i]. The pointers take no reference
  // and serve only to check identity.
  std::vector<IUnknown*> contexts;
  HRESULT OnSearchComplete(IUnknown* context, IObjectList* entries) override {
    std::string text = "entries";
    int32_t count = 0;
    entries->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      // Declared inside the loop so that each round starts with an empty pointer and an item
      // lacking the interface cannot show the previous entry.
      KVET::CComPtr<IRilkEntry> entry;
      entries->GetObjectWithInterface(i, IID_IRilkEntry, reinterpret_cast<void**>(&entry));
      char16_t* name = nullptr;
      if (entry) entry->GetField(1, &name);
      // A space goes before the first name and a comma before the others, giving "entries
      // Pat,Kim"; an empty list leaves the bare word "entries".
      text += (i ? "," : " ") + Narrow(name);
      QuibFreeString(name);
    }
    return Note(text, context);
  }
  HRESULT OnSearchError(IUnknown* context, IError* error) override {
    // The prefix tells the two error callbacks apart: a refused search reads "search error 3 0 3",
    // a refused keyword list "keywords error 3 0 4".
    return Note("search " + Describe(error), context);
  }
  HRESULT OnKeywordsComplete(IUnknown* context, IStringList* keywords) override {
    std::string text = "keywords";
    int32_t count = 0;
    keywords->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      char16_t* keyword = nullptr;
      keywords->GetString(i, &keyword);
      text += (i ? "," : " ") + Narrow(keyword);
      QuibFreeString(keyword);
    }
    return Note(text, context);
  }
  HRESULT OnKeywordsError(IUnknown* context, IError* error) override {
    return Note("keywords " + Describe(error), context);
  }

 private:
  static std::string Describe(IError* error) {
    const MessagingTest::SErrorSeen seen = MessagingTest::Seen(error);
    return "error " + std::to_string(seen.category) + " " + std::to_string(seen.code) + " " +
           std::to_string(seen.subcode) + (seen.url.empty() ? "" : " " + seen.url);
  }
  HRESULT Note(const std::string& text, IUnknown* context) {
    heard.push_back(text);
    contexts.push_back(context);
    return S_OK;
  }
};

// One directory entry as the server sends it, with the character set in TLV 0x1C and the name in
// TLV 0x01, the field that OnSearchComplete reads back.
Bytes Entry(const std::string& name) {
  return TPelanRilkService::Entry({{0x1C, Text("us-ascii")}, {0x01, Text(name)}});
}

Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) PelanTest::PutBytes(out, part);
  return out;
}

class RilkManagerTest : public MessagingTest::ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failed base SetUp or SignOn
    // would otherwise carry on here without a session.
    if (HasFatalFailure()) return;
    SignOn();
    if (HasFatalFailure()) return;
    m_manager = Manager<IRilkManager>(PelanTest::kRilkGroup, IID_IRilkManager);
    ASSERT_TRUE(m_manager);
  }
  void ReleaseManagers() override { m_manager.Release(); }

  // Waits for at least n calls, so a test that cares about extra ones has to compare the size
  // itself afterwards.
  bool WaitHeard(size_t n) { return QuibTest::RunUntil([&] { return m_heard.heard.size() >= n; }); }
  // A null name leaves every field unset, which is how the empty search form is tested; an empty
  // string would still set field 1.
  KVET::CComPtr<IRilkEntry> NewEntry(const char16_t* first) {
    KVET::CComPtr<IRilkEntry> entry;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry,
                                       reinterpret_cast<void**>(&entry)),
              S_OK);
    if (entry && first) {
      EXPECT_EQ(entry->SetField(1, first), S_OK);
    }
    return entry;
  }
  // The search's body as the server got it, parsed.
  TTlvList LastSearch() {
    const std::vector<PelanTest::SKemo> searches = m_rilk->Commands(2);
    TTlvList tlvs;
    EXPECT_FALSE(searches.empty());
    // Calling back() on an empty vector is undefined, so with no search recorded the failure is
    // noted and an empty list is returned.
    if (!searches.empty()) {
      EXPECT_TRUE(PelanTest::ParseTlvs(searches.back().body.data(), searches.back().body.size(),
                                       &tlvs));
    }
    return tlvs;
  }

  KVET::CComPtr<IRilkManager> m_manager;
  TRilkHeard m_heard;
};

TEST_F(RilkManagerTest, TheLocaleCountryChoosesTheCharacterSet) {
  struct Case {
    const char16_t* country;
    const char* charset;
  };
  const Case cases[] = {{u"US", "us-ascii"}, {u"us", "us-ascii"}, {u"DE", "unicode-2-0"},
                        {u"", "unicode-2-0"}};
  // The heard list is not cleared between rounds, so each round waits for one call more than the
  // last; waiting for 1 would return at once from the second round on.
  size_t heard = 0;
  // The country is compared without regard to case, as "US" and "us" both give us-ascii; another
  // country or an empty one gives unicode-2-0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    SignOff();  // the locale is set while offline
    ASSERT_EQ(m_session->SetLocale(u"en", c.country, nullptr), S_OK);
    SignOn();
    ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, NewEntry(u"Pat"),
                                         nullptr),
              S_OK);
    ASSERT_TRUE(WaitHeard(++heard));
    const TTlvList tlvs = LastSearch();
    const PelanTest::STlv* charset = PelanTest::FindTlv(tlvs, 0x1C);
    ASSERT_TRUE(charset);
    EXPECT_EQ(std::string(charset->value.begin(), charset->value.end()), c.charset);
    EXPECT_TRUE(PelanTest::FindTlv(tlvs, 0x01));
  }
}

TEST_F(RilkManagerTest, SearchesSendTheFormOfTheirObject) {
  ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, NewEntry(nullptr),
                                       nullptr),
            S_OK);
  ASSERT_TRUE(WaitHeard(1));
  // With no field set the body has no TLVs at all, so even the character set is left out.
  EXPECT_TRUE(m_rilk->Commands(2).back().body.empty()) << "an entry with no field set";

  KVET::CComPtr<IRilkKeywords> keywords;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_RilkKeywords, IID_IRilkKeywords,
                                     reinterpret_cast<void**>(&keywords)),
            S_OK);
  KVET::CComPtr<IStringList> words;
  ASSERT_EQ(CreateStringList(&words), S_OK);
  words->AddString(u"chess");
  ASSERT_EQ(keywords->SetKeywords(words), S_OK);
  ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Keywords, keywords, nullptr),
            S_OK);
  ASSERT_TRUE(WaitHeard(2));
  const PelanTest::STlv* keyword = PelanTest::FindTlv(LastSearch(), 0x0B);
  ASSERT_TRUE(keyword);

  // Wrong kinds send nothing.
  const size_t sent = m_rilk->Commands().size();
  // Three refusals, each for its own reason: an unknown search type, an object that does not fit
  // the stated type, and no object at all.
  EXPECT_EQ(m_manager->SearchDirectory(&m_heard, static_cast<DirectoryInfoType>(3),
                                       NewEntry(u"Pat"), nullptr),
            E_INVALIDARG);
  EXPECT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Keywords, NewEntry(u"Pat"),
                                       nullptr),
            E_INVALIDARG);
  EXPECT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, nullptr, nullptr),
            E_INVALIDARG);
  // A good search behind them is the next command the server sees.
  ASSERT_EQ(m_manager->RequestAvailableKeywords(&m_heard, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(3));
  // Just one more command has arrived, and it is type 4, the keyword request, so none of the
  // refused searches went out ahead of it.
  ASSERT_EQ(m_rilk->Commands().size(), sent + 1);
  EXPECT_EQ(m_rilk->Commands().back().type, 4);
}

TEST_F(RilkManagerTest, SearchAnswersReachTheRequestorOnce) {
  // The body of a refusal: a 16-bit TLV count of 1, then TLV 4 with the URL that is expected at
  // the end of the error text.
  const Bytes refused = [] {
    Bytes block;
    PelanTest::PutU16(block, 1);
    PelanTest::PutTlv(block, 0x0004, Text("http://x.test/r"));
    return block;
  }();
  struct Case {
    const char* what;
    std::vector<SFamilyReply> replies;
    const char* heard;
  };
  // Status 6 with the more flag holds its entries back until the status 5 part arrives, so both
  // parts reach the requestor in one call. The stated count is only an upper limit: 0xFFFFFFFF
  // still yields the one entry present, and 1 stops after the first of two. An entry cut short is
  // dropped and those before it are kept. Other statuses become the error's third number, while a
  // type 1 reply puts its code in the second: 00 0D is 13.
  const Case cases[] = {
      {"status 6 then 5",
       {{3, TPelanRilkService::SearchAnswer(6, 2, Cat({Entry("Pat"), Entry("Kim")})),
         PelanTest::kKemoMoreFlag},
        {3, TPelanRilkService::SearchAnswer(5, 1, Entry("Lee"))}},
       "entries Pat,Kim,Lee"},
      {"nothing found", {{3, TPelanRilkService::SearchAnswer(5, 0, {})}}, "entries"},
      {"a count beyond the payload",
       {{3, TPelanRilkService::SearchAnswer(5, 0xFFFFFFFF, Entry("Pat"))}}, "entries Pat"},
      {"a count below the entries",
       {{3, TPelanRilkService::SearchAnswer(5, 1, Cat({Entry("Pat"), Entry("Kim")}))}},
       "entries Pat"},
      {"a cut last entry",
       {{3, TPelanRilkService::SearchAnswer(
                5, 2, Cat({Entry("Pat"), Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x09, 'K'}}))}},
       "entries Pat"},
      {"refused", {{3, TPelanRilkService::SearchAnswer(3, 0, refused)}},
       "search error 3 0 3 http://x.test/r"},
      {"server error", {{1, {0x00, 0x0D}}}, "search error 3 13 0"},
  };
  // Any object serves as a context, since the test only checks that the same pointer comes back.
  KVET::CComPtr<IStringList> context;
  ASSERT_EQ(CreateStringList(&context), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_heard.heard.clear();
    m_heard.contexts.clear();
    m_rilk->SetReplies(2, c.replies);
    ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, NewEntry(u"Pat"),
                                         context),
              S_OK);
    ASSERT_TRUE(WaitHeard(1));
    // Another search behind it shows that nothing more came for this one.
    m_rilk->SetReplies(2, {{3, TPelanRilkService::SearchAnswer(5, 0, {})}});
    ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, NewEntry(u"Pat"),
                                         nullptr),
              S_OK);
    ASSERT_TRUE(WaitHeard(2));
    // The wait is satisfied by two or more calls; this check rules out a second call for the first
    // search.
    ASSERT_EQ(m_heard.heard.size(), 2u);
    EXPECT_EQ(m_heard.heard[0], c.heard);
    EXPECT_EQ(m_heard.contexts[0], static_cast<IUnknown*>(context.Get()));
  }
}

TEST_F(RilkManagerTest, KeywordListsFileKeywordsUnderTheirCategory) {
  using PelanTest::SKeywordItem;
  // In each item the first number is the kind: 1 opens a category, 2 is a keyword, and 3 is passed
  // over. The second number files a keyword under the latest category when it is 1. So B after A
  // reads "A:B", C with 0 stands alone although A is still the latest, and E after D reads "D:E".
  struct Case {
    const char* what;
    SFamilyReply reply;
    const char* heard;
  };
  Bytes cutItem = TPelanRilkService::KeywordAnswer(1, {{2, 0, "X"}, {2, 0, "Yz"}});
  // One byte less leaves the second item incomplete. The list ends before it, and X is still
  // delivered as a success, not an error.
  cutItem.resize(cutItem.size() - 1);
  const Case cases[] = {
      {"categories",
       {5, TPelanRilkService::KeywordAnswer(
               1, {{1, 0, "A"}, {2, 1, "B"}, {2, 0, "C"}, {3, 0, "skipped"}, {1, 0, "D"},
                   {2, 1, "E"}})},
       "keywords A:B,C,D:E"},
      {"a cut item ends the list", {5, cutItem}, "keywords X"},
      {"refused", {5, TPelanRilkService::KeywordAnswer(4, {})}, "keywords error 3 0 4"},
      {"server error", {1, {0x00, 0x02}}, "keywords error 3 2 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_heard.heard.clear();
    m_rilk->SetReplies(4, {c.reply});
    ASSERT_EQ(m_manager->RequestAvailableKeywords(&m_heard, nullptr), S_OK);
    ASSERT_TRUE(WaitHeard(1));
    EXPECT_EQ(m_heard.heard[0], c.heard);
  }
  // The keyword request carries no body, so nothing in it could choose between lists.
  EXPECT_TRUE(m_rilk->Commands(4).back().body.empty());
}

TEST_F(RilkManagerTest, RequestsWithoutARequestorAreAnsweredToNobody) {
  // The search is given a real entry to return, so an answer sent to the wrong requestor would
  // show up as "entries Pat".
  m_rilk->SetReplies(2, {{3, TPelanRilkService::SearchAnswer(5, 1, Entry("Pat"))}});
  ASSERT_EQ(m_manager->SearchDirectory(nullptr, DirectoryInfoType_Entry, NewEntry(u"Pat"),
                                       nullptr),
            S_OK);
  ASSERT_EQ(m_manager->RequestAvailableKeywords(nullptr, nullptr), S_OK);
  // Once the server has the keyword request, the search sent before it has gone out too, so both
  // null requestors have been put to use.
  ASSERT_TRUE(WaitCommands(*m_rilk, 4));
  // A request of ours behind them is answered as usual.
  ASSERT_EQ(m_manager->RequestAvailableKeywords(&m_heard, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(1));
  // A single bare "keywords" is heard, from our own request; neither of the earlier answers has
  // reached this listener.
  EXPECT_EQ(m_heard.heard, (std::vector<std::string>{"keywords"}));
}

TEST_F(RilkManagerTest, UnansweredSearchTimesOut) {
  // An empty reply list makes the server take the search and stay silent.
  m_rilk->SetReplies(2, {});
  ASSERT_EQ(m_manager->SearchDirectory(&m_heard, DirectoryInfoType_Entry, NewEntry(u"Pat"),
                                       nullptr),
            S_OK);
  // The search must have reached the server before the clock moves, otherwise the time could pass
  // before the request is waiting for its answer.
  ASSERT_TRUE(WaitCommands(*m_rilk, 2));
  // The test's timers are moved on by hand, so the timeout is reached without a real wait.
  m_timers->Advance(120000);
  ASSERT_TRUE(WaitHeard(1));
  // The timeout comes through the same error callback as a refusal but under category 7, so a
  // requestor can tell silence from the server's own errors in category 3.
  EXPECT_EQ(m_heard.heard[0], "search error 7 3 0");
}

}  // namespace
