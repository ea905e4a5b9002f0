// The administration preferences through a signed-on session and the PELAN
// administration service: requests answered as OnPreferenceRequestResult (301) with
// their transaction id, changes reported as accepted and then by the service's
// answer (300), and the account flags that refuse an item before anything is sent.
#include <gtest/gtest.h>

#include "client/session/qel_admin_requestor.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_admin_service.h"

namespace {

using PelanTest::Bytes;
using PelanTest::TPelanAdminService;

// The characters are copied one byte each with no length or terminator, so "List Owner" becomes
// ten bytes ready to be a TLV value.
Bytes PrefHandlerAdminText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Adds the administration service to the buddy-list session fixture. Tests script its replies by
// command number with SetReplies, act through Prefs(), then read the recorded events through
// Answers() and Changes().
class AdminPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  std::vector<uint16_t> Groups() const override { return {1, 2, 3, 4, 7, 0x13}; }
  // The account flags are copied into the login reply here, so a derived fixture has to set
  // m_accountFlags before this runs. A later change to the field does not reach the reply.
  void BeforeStart() override {
    m_admin = std::make_unique<TPelanAdminService>(m_servers.m_main);
    Bytes tlvs;
    PelanTest::PutTlvU32(tlvs, 0x0055, m_accountFlags);
    m_servers.m_loginService.SetExtraReplyTlvs(tlvs);
  }
  void TearDown() override {
    // The base teardown runs while the service object still exists. The service was built on
    // m_servers.m_main and goes after the session fixture has finished with it.
    BuddyListSessionTest::TearDown();
    m_admin.reset();
  }
  // The 301 events seen: (key, transaction id, value text, result).
  struct SAnswer {
    std::u16string key;
    int32_t id;
    std::u16string value;
    int32_t result;
    // The defaulted comparison lets a test compare a whole list of answers in one EXPECT_EQ, which
    // also catches an extra or missing event.
    bool operator==(const SAnswer&) const = default;
  };
  // Filters the sink's events on id and argument count. An event of another shape is skipped, so a
  // wait on this list would run out instead of reading past the arguments.
  std::vector<SAnswer> Answers() const {
    std::vector<SAnswer> out;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceRequestResult && event.args.size() == 4)
        out.push_back({QelTest::VariantText(event.args[0]), event.args[1].lVal,
                       QelTest::VariantText(event.args[2]), event.args[3].lVal});
    return out;
  }
  // The OnPreferenceChange events in arrival order, as (key, result). The order matters:
  // acceptance comes first and the service's answer second.
  std::vector<std::pair<std::u16string, int32_t>> Changes() const {
    std::vector<std::pair<std::u16string, int32_t>> out;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceChange && event.args.size() == 2)
        out.emplace_back(QelTest::VariantText(event.args[0]), event.args[1].lVal);
    return out;
  }
  // The caller owns the string in the returned value and releases it with DwemVarClear.
  VARIANT Text16(const char16_t* text) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = QuibAllocString(text);
    return value;
  }

  // With 0 the three items of the first test can be requested; RestrictedAdminPrefTest sets 1 to
  // close the mail address.
  uint32_t m_accountFlags = 0;
  std::unique_ptr<TPelanAdminService> m_admin;
};

// Each item is requested with its TLV and answered with its value under the id.
TEST_F(AdminPrefTest, RequestsAreAnsweredWithTheirTransactionId) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char16_t* key;
    uint16_t tlv;
    Bytes answer;
    const char16_t* value;
  };
  const SCase cases[] = {
      {u"qelos.general.screenNameFormat", 0x0001, PrefHandlerAdminText("List Owner"), u"List Owner"},
      {u"qelos.mail.address", 0x0011, PrefHandlerAdminText("owner@x.test"), u"owner@x.test"},
      {u"qelos.privacy.registrationStatus", 0x0013, {0x00, 0x02}, u"2"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    m_sink.Clear();
    // The service's command log runs on across the cases, so the count before the request is kept
    // and one more is expected afterwards.
    const size_t sent = m_admin->Commands(2).size();
    // The reply is scripted before the request goes out: command 2 is answered by command 3,
    // carrying the item's TLV.
    m_admin->SetReplies(2, {{3, TPelanAdminService::InfoAnswer({{c.tlv, c.answer}})}});
    VARIANT value;
    DwemVarInit(&value);
    // A plain read cannot supply the value at this point. Its result tells the host to use
    // RequestValue and wait for the event.
    EXPECT_EQ(m_session->Prefs()->GetValue(c.key, &value), QEL_E_MUST_REQUEST);
    int32_t id = 0;
    ASSERT_EQ(m_session->Prefs()->RequestValue(c.key, &id), S_OK);
    EXPECT_GT(id, 0);
    ASSERT_TRUE(RunUntil([&] { return !Answers().empty(); })) << m_servers.m_main.FailureText();
    // Comparing the full list proves that one answer came, under the id that RequestValue gave
    // out. In the third case the bytes 00 02 arrive as the text "2".
    EXPECT_EQ(Answers(), (std::vector<SAnswer>{{c.key, id, c.value, 0}}));
    const std::vector<PelanTest::SKemo> commands = m_admin->Commands(2);
    ASSERT_EQ(commands.size(), sent + 1);
    PelanTest::TTlvList tlvs;
    ASSERT_TRUE(PelanTest::ParseTlvs(commands.back().body.data(), commands.back().body.size(), &tlvs));
    // The request names one item and nothing else: for the mail address, a single TLV with tag
    // 0x0011.
    ASSERT_EQ(tlvs.size(), 1u);
    EXPECT_EQ(tlvs[0].tag, c.tlv);
  }
}

TEST_F(AdminPrefTest, RefusedRequestReachesTheHostWithAnError) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  // The answer carries TLV 0x0008 in place of the item that was asked for, which the session turns
  // into a failed result.
  m_admin->SetReplies(2, {{3, TPelanAdminService::InfoAnswer({{0x0008, {0x00, 0x05}}})}});
  int32_t id = 0;
  // The request itself still succeeds, because the refusal is known only when the answer arrives.
  // The failure therefore shows in the event, with an empty value and a negative result.
  ASSERT_EQ(m_session->Prefs()->RequestValue(u"qelos.mail.address", &id), S_OK);
  ASSERT_TRUE(RunUntil([&] { return !Answers().empty(); }));
  const SAnswer answer = Answers()[0];
  EXPECT_EQ(answer.key, u"qelos.mail.address");
  EXPECT_EQ(answer.id, id);
  EXPECT_EQ(answer.value, u"");
  EXPECT_LT(answer.result, 0);
}

// A change is reported as accepted at once, then by the service's answer.
TEST_F(AdminPrefTest, ChangeIsAcceptedThenAnswered) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  struct SCase {
    const char* what;
    Bytes answer;
    bool refused;
  };
  const SCase cases[] = {
      {"done", TPelanAdminService::InfoAnswer({}), false},
      {"refused", TPelanAdminService::InfoAnswer({{0x0008, {0x00, 0x05}}}), true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_sink.Clear();
    // Command 4 carries a change and command 5 its answer. As with requests, the log is not
    // cleared between cases.
    const size_t sent = m_admin->Commands(4).size();
    m_admin->SetReplies(4, {{5, c.answer}});
    VARIANT address = Text16(u"new@x.test");
    EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.mail.address", address), S_OK);
    // The caller's string is released before the service has answered, so the change must not
    // depend on it after SetValue returns.
    DwemVarClear(&address);
    // Waiting for the second event matters, since the first one reports 0 even in the case that
    // ends in refusal.
    ASSERT_TRUE(RunUntil([&] { return Changes().size() >= 2; }));
    const auto changes = Changes();
    EXPECT_EQ(changes[0], std::make_pair(std::u16string(u"qelos.mail.address"), 0));
    EXPECT_EQ(changes[1].first, u"qelos.mail.address");
    // Only the sign of the final result is checked: negative for a refusal, zero or above for
    // success.
    EXPECT_EQ(changes[1].second < 0, c.refused);
    const std::vector<PelanTest::SKemo> commands = m_admin->Commands(4);
    ASSERT_EQ(commands.size(), sent + 1);
    PelanTest::TTlvList tlvs;
    ASSERT_TRUE(PelanTest::ParseTlvs(commands.back().body.data(), commands.back().body.size(), &tlvs));
    const PelanTest::STlv* sentAddress = PelanTest::FindTlv(tlvs, 0x0011);
    ASSERT_NE(sentAddress, nullptr);
    EXPECT_EQ(sentAddress->value, PrefHandlerAdminText("new@x.test"));
  }
}

TEST_F(AdminPrefTest, KeysWithoutARequestableHandlerAreNotFound) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  int32_t id = 0;
  // The key is refused in the call itself, so there is no event to wait for.
  EXPECT_EQ(m_session->Prefs()->RequestValue(u"qelos.connect.host.port", &id), QEL_E_NOT_FOUND);
  const char16_t* key = nullptr;
  // Type 2 has no preference key and gives E_UNEXPECTED. Type 1 goes with a null output pointer,
  // which is reported as E_POINTER.
  EXPECT_EQ(QELOS::AdminInfoTypeToSpecifier(2, &key), E_UNEXPECTED);
  EXPECT_EQ(QELOS::AdminInfoTypeToSpecifier(1, nullptr), E_POINTER);
}

class RestrictedAdminPrefTest : public AdminPrefTest {
 protected:
  void SetUp() override {
    // This has to come before the base SetUp, so that the flag is in place when BeforeStart builds
    // the login reply.
    m_accountFlags = 1;  // the e-mail address is restricted
    AdminPrefTest::SetUp();
  }
};

TEST_F(RestrictedAdminPrefTest, RestrictedItemSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  m_sink.Clear();
  int32_t id = 0;
  // The refusal comes back from the call itself, for the read and for the change below.
  EXPECT_EQ(m_session->Prefs()->RequestValue(u"qelos.mail.address", &id), QEL_E_SESSION_RESTRICTED);
  VARIANT address = Text16(u"new@x.test");
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.mail.address", address), QEL_E_SESSION_RESTRICTED);
  DwemVarClear(&address);
  // The other items stay open: a request goes out and is answered.
  m_admin->SetReplies(2, {{3, TPelanAdminService::InfoAnswer({{0x0001, PrefHandlerAdminText("List Owner")}})}});
  ASSERT_EQ(m_session->Prefs()->RequestValue(u"qelos.general.screenNameFormat", &id), S_OK);
  ASSERT_TRUE(RunUntil([&] { return !Answers().empty(); }));
  // The one command 2 is the screen name request. Had the refused mail request gone out as well,
  // the count would be 2.
  EXPECT_EQ(m_admin->Commands(2).size(), 1u);
  EXPECT_EQ(m_admin->Commands(4).size(), 0u);
  // The refused change does not even report the acceptance event that an open item gets at once.
  EXPECT_TRUE(Changes().empty());
}

}  // namespace
