// The locate manager end to end: user properties fetched from the PELAN server's
// user-information service (group 2) through a signed-on session, batched per user
// and dispatch, answered to the host (121) or to an internal requestor; the own
// user's profile and away message fetched again when the account's aggregate record
// says another instance changed them; buddies going idle and away; parental controls.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/conversations/qel_locate_manager.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/qel_im.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_self_info.h"

namespace BuddyListTest {
namespace {

using PelanTest::Bytes;
using TQueries = std::vector<std::pair<std::string, uint32_t>>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The MIME item TLVs of one locate type: its type tag and data tag.
Bytes MimeTlvs(uint16_t typeTag, uint16_t dataTag, const std::string& text) {
  // The content type goes in first and the text second. MimeTlvs(1, 2, "Profile") is TLV 1 holding
  // "text/plain" followed by TLV 2 holding "Profile".
  Bytes out;
  PelanTest::PutTlv(out, typeTag, Text("text/plain"));
  PelanTest::PutTlv(out, dataTag, Text(text));
  return out;
}

// The left side is taken by value, so a chain of additions keeps appending to one copy and leaves
// its operands alone. The TLVs stay in the order in which they are written in the expression.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Answers -9 when the property cannot be read or is no VT_I4. No test here waits for -9, so inside
// RunUntil such a read only means "not yet" and records no failure.
int32_t TQelUserState(QELOS::TQelUser* user) {
  VARIANT state;
  DwemVarInit(&state);
  if (FAILED(user->get_Property(QelUserProp_State, &state)) || state.vt != VT_I4) return -9;
  return state.lVal;
}

Bytes U32(uint32_t value) {
  Bytes out;
  PelanTest::PutU32(out, value);
  return out;
}

// Borrows the variant: the one reference released here is the one QueryInterface added, and the
// caller still has to clear the value. The bracketed texts let a failed comparison show which step
// went wrong.
std::string ImText(const VARIANT& value) {
  if (value.vt != VT_DISPATCH || !value.pdispVal) return "<no IM>";
  IQelIm* im = nullptr;
  if (FAILED(value.pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im))) || !im)
    return "<not an IM>";
  BSTR text = nullptr;
  im->get_Text(&text);
  im->Release();
  return TakeName(text);
}

// An internal requestor recording its answers.
class TRecordingRequestor : public QELOS::IQelLocateRequestor {
 public:
  // One answer as it arrived: the mask of locate types, the transaction id that RequestLocate gave
  // out, and the result.
  struct SAnswer {
    int32_t types;
    int32_t id;
    HRESULT result;
  };
  // Answers to IUnknown alone. The out pointer is cleared before the id is compared, so a refused
  // caller is left with null.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  // Counting is all that AddRef and Release do. The object lives on the test's stack, so a count
  // of zero must not delete it, and the test can still read refs and answers afterwards.
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT OnRequestLocateResult(IQelUser*, int32_t types, int32_t id, HRESULT result) override {
    answers.push_back({types, id, result});
    return S_OK;
  }
  // Starts at 0 and not at 1, so the value is exactly the number of references that others hold at
  // the moment.
  int refs = 0;
  std::vector<SAnswer> answers;
};

class LocateManagerTest : public BuddyListSessionTest {
 protected:
  void TearDown() override {
    // The users came from m_session, so their references are given back before the base fixture
    // takes down what it set up.
    for (IQelUser* user : m_users) user->Release();
    m_users.clear();
    BuddyListSessionTest::TearDown();
  }
  PelanTest::TPelanLocateService& Locate() { return m_servers.m_locate; }
  // The user of name, held by the fixture.
  QELOS::TQelUser* User(const char16_t* name) {
    // CreateUser hands out a reference, which m_users keeps until TearDown. The pointer returned
    // is borrowed, and a test must not release it. Asking twice for one name stores two
    // references, each released once.
    IQelUser* user = nullptr;
    EXPECT_TRUE(SUCCEEDED(m_session->CreateUser(name, &user)));
    m_users.push_back(user);
    return static_cast<QELOS::TQelUser*>(user);
  }
  // The recorded 121 events.
  std::vector<const QelTest::SEvent*> Results() const {
    // The pointers lead into m_sink.events and are not copies, so the tests ask for them again
    // after each wait instead of keeping them while more events come in.
    std::vector<const QelTest::SEvent*> out;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnUserRequestPropertyResult) out.push_back(&event);
    return out;
  }
  // The 121 event of a transaction id (null when none).
  const QelTest::SEvent* Result(int32_t id) const {
    // The arguments of event 121 as the tests read them: args[1] is the property, args[2] the
    // transaction id, args[3] the result and args[4] the value.
    for (const QelTest::SEvent* event : Results())
      if (event->args[2].lVal == id) return event;
    return nullptr;
  }
  // Waits for at least n answers. A test that must rule out surplus answers has to compare the
  // size of Results() itself, as AnswersToTheHostByType does at its end.
  bool WaitResults(size_t n) { return RunUntil([&] { return Results().size() >= n; }); }
  bool WaitQueries(size_t n) { return RunUntil([&] { return Locate().UserInfoQueries().size() >= n; }); }
  // For requests that are expected to be accepted: the result must be S_OK and the id positive.
  // The id is what Result() later looks for. Refused requests, as in the offline test, call
  // RequestProperty directly.
  int32_t Request(QELOS::TQelUser* user, int32_t property) {
    int32_t id = 0;
    EXPECT_EQ(user->RequestProperty(static_cast<QelUserProp>(property), &id), S_OK) << property;
    EXPECT_GT(id, 0);
    return id;
  }

  std::vector<IQelUser*> m_users;
};

TEST_F(LocateManagerTest, RequestsOfOneDispatchForOneUserGoAsOneRequestOfTheirTypes) {
  Locate().SetUserInfo("zedq", MimeTlvs(1, 2, "Profile of %n") + MimeTlvs(3, 4, "Away, %n"));
  SignOnWithList();
  // Names that differ in case and spaces name one user and share its batch.
  const int32_t profile = Request(User(u"Zed Q"), QelUserProp_Profile);
  const int32_t away = Request(User(u"ZEDQ "), QelUserProp_AwayMessage);
  ASSERT_TRUE(WaitResults(2));
  // The mask is the sum of the types asked for: 1 for the profile and 2 for the away message make
  // 3. A single entry proves that the two requests were joined, and its name is the normal form of
  // both spellings.
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zedq", 3}}));
  EXPECT_NE(profile, away);
  struct SCase {
    int32_t id;
    int32_t property;
    std::string text;
  } cases[] = {{profile, QelUserProp_Profile, "Profile of List Owner"},
               {away, QelUserProp_AwayMessage, "Away, List Owner"}};
  for (const SCase& c : cases) {
    const QelTest::SEvent* event = Result(c.id);
    ASSERT_NE(event, nullptr) << c.property;
    EXPECT_EQ(event->args[1].lVal, c.property);
    EXPECT_EQ(event->args[3].lVal, S_OK);
    // The macro %n has become the name of the signed-on user. A search is used and not a
    // comparison, so other text may stand around the expected words.
    EXPECT_NE(ImText(event->args[4]).find(c.text), std::string::npos) << ImText(event->args[4]);
  }
}

TEST_F(LocateManagerTest, AnswersToTheHostByType) {
  // Tags 0x0D and 0x0E carry type 1024. The away message is given with an empty text, and there is
  // no profile TLV at all; both cases must end as "not found".
  Locate().SetUserInfo("zed", MimeTlvs(0x0D, 0x0E, "Code %n") + MimeTlvs(3, 4, ""));
  SignOnWithList();
  QELOS::TQelUser* zed = User(u"Zed");
  struct SCase {
    int32_t property;
    HRESULT result;
    VARTYPE type;
    std::string text;  // of an IM value
  } cases[] = {
      // Type 1024 keeps its macros.
      {QelUserProp_LocateInfo1024, S_OK, VT_DISPATCH, "Code %n"},
      // No profile at all, and an away message without text.
      {QelUserProp_Profile, QEL_E_NOT_FOUND, VT_EMPTY, ""},
      {QelUserProp_AwayMessage, QEL_E_NOT_FOUND, VT_EMPTY, ""},
      // The answered record is online without capabilities: an empty set.
      {QelUserProp_Capabilities, S_OK, VT_ARRAY | VT_VARIANT, ""},
  };
  std::vector<int32_t> ids;
  for (const SCase& c : cases) ids.push_back(Request(zed, c.property));
  ASSERT_TRUE(WaitResults(std::size(cases)));
  // Four requests in one dispatch become one query with the mask 1024 | 1 | 2 | 4 = 1031, where 4
  // stands for the capabilities.
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zed", 1024 | 1 | 2 | 4}}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QelTest::SEvent* event = Result(ids[i]);
    ASSERT_NE(event, nullptr) << cases[i].property;
    EXPECT_EQ(event->args[1].lVal, cases[i].property);
    EXPECT_EQ(event->args[3].lVal, cases[i].result) << cases[i].property;
    EXPECT_EQ(event->args[4].vt, cases[i].type) << cases[i].property;
    if (cases[i].type == VT_DISPATCH) {
      EXPECT_EQ(ImText(event->args[4]), cases[i].text);
    }
  }
  // WaitResults accepts more than it asks for, so this line is what shows that no request was
  // answered twice.
  EXPECT_EQ(Results().size(), std::size(cases));
}

TEST_F(LocateManagerTest, ARequestWhileOneIsInFlightForTheUserWaitsForItsAnswer) {
  Locate().SetUserInfo("zed", MimeTlvs(1, 2, "Profile") + MimeTlvs(3, 4, "Away"));
  SignOnWithList();
  QELOS::TQelUser* zed = User(u"Zed");
  // With replies held back, the first request for Zed stays in flight for as long as the test
  // needs.
  Locate().HoldUserInfo(true);
  Request(zed, QelUserProp_Profile);
  ASSERT_TRUE(WaitQueries(1));
  const int32_t waiting = Request(zed, QelUserProp_AwayMessage);
  Request(User(u"Other One"), QelUserProp_Profile);
  // The other user's request shows the flush has run; the second one for Zed waited.
  ASSERT_TRUE(WaitQueries(2));
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zed", 1}, {"otherone", 1}}));
  EXPECT_EQ(Results().size(), 0u);
  // Holding ends before the held replies go out. The waiting request is sent only once the first
  // answer is in, and its own reply must then not be held too.
  Locate().HoldUserInfo(false);
  // Two replies were held, one for Zed and one for the other user. The third query does not exist
  // yet at this point.
  EXPECT_EQ(Locate().ReleaseHeld(), 2u);
  ASSERT_TRUE(WaitResults(3));
  // The away message went out as a batch of its own with mask 2, after the batch it had to wait
  // for.
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zed", 1}, {"otherone", 1}, {"zed", 2}}));
  const QelTest::SEvent* event = Result(waiting);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ImText(event->args[4]), "Away");
  // Both counts at zero show that the finished batches were removed and that nothing is left
  // waiting behind them.
  EXPECT_EQ(m_session->LocateManager()->InFlightCount(), 0u);
  EXPECT_EQ(m_session->LocateManager()->PendingCount(), 0u);
}

TEST_F(LocateManagerTest, FailuresReachEveryRequest) {
  Locate().SetUserInfoError("refused", 4);
  SignOnWithList();
  QELOS::TQelUser* refused = User(u"Refused");
  // A name the wire cannot carry (over 255 bytes): the core refuses the request itself.
  const std::u16string longName(300, u'x');
  QELOS::TQelUser* unsendable = User(longName.c_str());
  // Two ways to fail: the server refuses the first user, and the second user's request never gets
  // to the server. In both, each of the two requests joined in the batch must get its own answer.
  const int32_t ids[] = {Request(refused, QelUserProp_Profile),
                         Request(refused, QelUserProp_AwayMessage),
                         Request(unsendable, QelUserProp_Profile),
                         Request(unsendable, QelUserProp_AwayMessage)};
  ASSERT_TRUE(WaitResults(4));
  for (int32_t id : ids) {
    const QelTest::SEvent* event = Result(id);
    ASSERT_NE(event, nullptr) << id;
    EXPECT_TRUE(FAILED(event->args[3].lVal)) << id;
    EXPECT_EQ(event->args[4].vt, VT_EMPTY) << id;
  }
  // Only the refused user shows up among the queries, with 1 | 2 = 3. The name of 300 characters
  // was stopped before sending.
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"refused", 3}}));
  EXPECT_EQ(m_session->LocateManager()->InFlightCount(), 0u);
}

// A reply whose user record cannot be read (its name is cut short) ends the user's
// batch with an error to each request in it; the next request for the user is sent.
TEST_F(LocateManagerTest, AnUnreadableReplyFailsTheBatchAndTheNextRequestIsSent) {
  // The length byte promises a name of 5 bytes, but only two follow, so the record ends inside the
  // name.
  Locate().SetUserInfoBody("zed", Bytes{5, 'z', 'e'});
  SignOnWithList();
  QELOS::TQelUser* zed = User(u"Zed");
  const int32_t ids[] = {Request(zed, QelUserProp_Profile), Request(zed, QelUserProp_AwayMessage)};
  ASSERT_TRUE(WaitResults(2)) << "both requests hear of the failure";
  for (int32_t id : ids) {
    const QelTest::SEvent* event = Result(id);
    ASSERT_NE(event, nullptr) << id;
    EXPECT_TRUE(FAILED(event->args[3].lVal)) << id;
  }
  EXPECT_EQ(m_session->LocateManager()->InFlightCount(), 0u);
  // The broken body is taken away before a readable answer is set, so that the next reply comes
  // from SetUserInfo.
  Locate().SetUserInfoBody("zed", {});
  Locate().SetUserInfo("zed", MimeTlvs(1, 2, "Profile"));
  const int32_t again = Request(zed, QelUserProp_Profile);
  ASSERT_TRUE(WaitResults(3));
  // The first batch asked for both types (3), the second for the profile alone (1). A failed batch
  // that stayed in flight would have kept the second query from being sent.
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zed", 3}, {"zed", 1}}));
  const QelTest::SEvent* event = Result(again);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ImText(event->args[4]), "Profile");
}

TEST_F(LocateManagerTest, OfflineRequestsAndStrayAnswersChangeNothing) {
  QELOS::TQelUser* zed = User(u"Zed");
  QELOS::TQelLocateManager* locate = m_session->LocateManager();
  // Preset to -1 so that the 0 expected below shows the refused call writing the id itself.
  int32_t id = -1;
  EXPECT_EQ(zed->RequestProperty(QelUserProp_Profile, &id), QEL_E_NOT_ONLINE);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(locate->RequestLocate(nullptr, 1, &id, nullptr), E_POINTER);
  // Answers for no batch in flight are ignored.
  TRecordingRequestor stranger;
  // Three refusals: an answer for a user without a batch, an answer without a name, and a
  // successful answer that brings no data. The last two are pointer errors.
  EXPECT_EQ(locate->HandleLocateData(u"zed", 1, &stranger, nullptr, E_FAIL), E_INVALIDARG);
  EXPECT_EQ(locate->HandleLocateData(nullptr, 1, &stranger, nullptr, E_FAIL), E_POINTER);
  EXPECT_EQ(locate->HandleLocateData(u"zed", 1, &stranger, nullptr, S_OK), E_POINTER);
  EXPECT_EQ(locate->PendingCount() + locate->InFlightCount(), 0u);
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(stranger.answers.empty());
}

TEST_F(LocateManagerTest, ARequestorHearsOnceAndTheItemsStayInTheUsersRecord) {
  Locate().SetUserInfo("zed", MimeTlvs(1, 2, "Profile") + MimeTlvs(3, 4, "Away"));
  SignOnWithList();
  QELOS::TQelUser* zed = User(u"Zed");
  TRecordingRequestor requestor;
  int32_t id = 0;
  // Goes to the manager directly with the mask 3 and a requestor, so a single request covers both
  // types and is answered once with the whole mask.
  ASSERT_EQ(m_session->LocateManager()->RequestLocate(zed, 3, &id, &requestor), S_OK);
  EXPECT_GT(requestor.refs, 0);
  ASSERT_TRUE(RunUntil([&] { return !requestor.answers.empty(); }));
  ASSERT_EQ(requestor.answers.size(), 1u);
  EXPECT_EQ(requestor.answers[0].types, 3);
  EXPECT_EQ(requestor.answers[0].id, id);
  EXPECT_EQ(requestor.answers[0].result, S_OK);
  // The manager held a reference while the request was open and must have dropped it by now. The
  // requestor is a local object and is gone when the test returns.
  EXPECT_EQ(requestor.refs, 0);
  // A request with a requestor is answered to that requestor alone; the host sees no event 121.
  EXPECT_TRUE(Results().empty());
  for (LocateInfoType type : {LocateInfoType_Profile, LocateInfoType_AwayMessage}) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(m_session->LocateManager()->LocateStringToVariant(zed->Record(), type, false, &value),
              S_OK);
    EXPECT_EQ(ImText(value), type == LocateInfoType_Profile ? "Profile" : "Away");
    DwemVarClear(&value);
  }
}

// The own user's record changed by another instance of the account.
class OwnUserLocateTest : public LocateManagerTest {
 protected:
  void PushSelf(uint16_t flags, const PelanTest::TTlvList& tlvs) {
    // A fatal assertion in a helper leaves the helper only. The calling test runs on and would
    // then fail at its next wait.
    ASSERT_TRUE(PelanTest::PushSelfInfo(m_servers.m_main, 0, kAccount, flags, tlvs));
  }
  HRESULT OwnValue(LocateInfoType type, VARIANT* out) {
    return type == LocateInfoType_Profile ? m_session->GetProfile(out)
                                          : m_session->GetAwayMessage(out);
  }
  bool HasQuery(const std::string& name, uint32_t types) {
    // Looks for the exact mask among the queries so far. One that asked for further types together
    // with the wanted one would not count.
    for (const auto& query : Locate().UserInfoQueries())
      if (query.first == name && query.second == types) return true;
    return false;
  }
};

TEST_F(OwnUserLocateTest, NewerAwayMessageAndProfileAreFetchedAgain) {
  Locate().SetUserInfo("listowner", MimeTlvs(1, 2, "My profile") + MimeTlvs(3, 4, "Out %n"));
  SignOnWithList();
  struct SCase {
    uint16_t flags;
    uint16_t timeTag;
    LocateInfoType type;
    std::string text;
  } cases[] = {{0x30, 0x27, LocateInfoType_AwayMessage, "Out %n"},
               {0x30, 0x26, LocateInfoType_Profile, "My profile"}};
  PelanTest::TTlvList tlvs;
  for (const SCase& c : cases) {
    Locate().HoldUserInfo(true);
    // The list grows from round to round: the second push carries 0x27 again with the same 5000
    // and adds 0x26. The unchanged away time must not cause another fetch, which the count of two
    // queries at the end confirms.
    tlvs.push_back({c.timeTag, U32(5000)});
    PushSelf(c.flags, tlvs);
    ASSERT_TRUE(RunUntil([&] { return HasQuery("listowner", c.type); })) << c.type;
    EXPECT_EQ(m_session->PendingOwnLocates(c.type), 1);
    // While the changed value is fetched again the own getter has no answer yet.
    VARIANT own;
    DwemVarInit(&own);
    EXPECT_EQ(OwnValue(c.type, &own), E_PENDING) << c.type;
    Locate().HoldUserInfo(false);
    Locate().ReleaseHeld();
    // The counter falls back to 0 when the answer has been handled; only then may the getter be
    // asked for the value.
    ASSERT_TRUE(RunUntil([&] { return m_session->PendingOwnLocates(c.type) == 0; }));
    ASSERT_EQ(OwnValue(c.type, &own), S_OK) << c.type;
    EXPECT_EQ(ImText(own), c.text);
    DwemVarClear(&own);
    // The fetched text stays in the own user's record, its macros kept.
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(m_session->LocateManager()->LocateStringToVariant(User(u"")->Record(), c.type, false,
                                                                 &value),
              S_OK);
    EXPECT_EQ(ImText(value), c.text);
    DwemVarClear(&value);
  }
  EXPECT_EQ(Locate().UserInfoQueries().size(), 2u);
}

TEST_F(OwnUserLocateTest, ALocallyStoredProfileIsNotFollowed) {
  Pref(u"qelos.general.localProfileStorage", u"1");
  SignOnWithList();
  // The same two time tags that cause fetches in the test above, sent together. With local storage
  // on, neither may lead to a query.
  PushSelf(0x30, {{0x27, U32(5000)}, {0x26, U32(5000)}});
  ASSERT_TRUE(RunUntil([&] { return TQelUserState(User(u"")) == 3; }));
  // A later request of another user shows the own change has been handled.
  Request(User(u"Zed"), QelUserProp_Profile);
  ASSERT_TRUE(WaitQueries(1));
  EXPECT_EQ(Locate().UserInfoQueries(), (TQueries{{"zed", 1}}));
  EXPECT_EQ(m_session->PendingOwnLocates(LocateInfoType_AwayMessage), 0);
}

TEST_F(OwnUserLocateTest, ParentalControlsOfTheOwnUser) {
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(m_session->get_Property(QelSessionProp_ParentalControls, &value), E_FAIL);
  SignOnWithList();
  PushSelf(0x10, {{0x15, U32(0x22)}});
  // The push arrives some time later, so the property is read again and again until it shows the
  // pushed value. The results are plain numbers, so value needs no clearing between reads.
  ASSERT_TRUE(RunUntil([&] {
    return m_session->get_Property(QelSessionProp_ParentalControls, &value) == S_OK &&
           value.vt == VT_UI4 && value.ulVal == 0x22;
  }));
  // The answer is S_OK when every bit asked for is set in 0x22. 0x220 shares the bit 0x20 but
  // lacks 0x200, hence S_FALSE, and 0 asks for nothing and passes. S_FALSE is a success code too,
  // so callers have to compare and not use SUCCEEDED.
  const std::pair<uint32_t, HRESULT> cases[] = {
      {0x2, S_OK}, {0x22, S_OK}, {0x0, S_OK}, {0x200, S_FALSE}, {0x220, S_FALSE}};
  for (const auto& [flags, answer] : cases) EXPECT_EQ(m_session->HasParentalControl(flags), answer) << flags;
}

TEST_F(LocateManagerTest, ABuddyGoesIdleThenAwayAndItsAwayMessageIsFetched) {
  Locate().SetUserInfo("ann", MimeTlvs(3, 4, "Lunch"));
  SignOnWithList();
  QELOS::TQelUser* ann = User(u"Ann");
  struct SCase {
    PelanTest::SPresenceUser presence;
    int32_t state;
  } cases[] = {{{"Ann", 0x10, 0, 0, 0}, 1}, {{"Ann", 0x10, 0, 5, 0}, 2}, {{"Ann", 0x30, 0, 0, 7000}, 3}};
  // Each notice is waited for before the next is sent, so the steps to state 1, 2 and 3 are seen
  // one by one and none can be skipped.
  for (const SCase& c : cases) {
    ASSERT_TRUE(m_presence->SendNotices(0, 0x0B, {c.presence}, 1));
    ASSERT_TRUE(RunUntil([&] { return TQelUserState(ann) == c.state; })) << c.state;
  }
  // Away while online: the away message's change is reported.
  EXPECT_GT(Count(QelEvent_OnUserChange, QelUserProp_AwayMessage), 0u);
  const int32_t id = Request(ann, QelUserProp_AwayMessage);
  ASSERT_TRUE(WaitResults(1));
  const QelTest::SEvent* event = Result(id);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ImText(event->args[4]), "Lunch");
}

}  // namespace
}  // namespace BuddyListTest
