// The administration manager (group 7) through a signed-on session and the PELAN
// server's table-answered administration family: the command each call sends, the
// requestor call each answer gives, refusals that send nothing, and a time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/messaging_services.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using MessagingTest::Bytes;
using MessagingTest::Narrow;
using MessagingTest::Text;
using PelanTest::SFamilyReply;
using PelanTest::TPelanAdminService;

std::string Describe(IError* error) {
  const MessagingTest::SErrorSeen seen = MessagingTest::Seen(error);
  return "category " + std::to_string(seen.category) + " code " + std::to_string(seen.code) +
         " sub " + std::to_string(seen.subcode) + (seen.url.empty() ? "" : " " + seen.url);
}

// Every requestor call as a short text.
class TAdminHeard : public IAdminInfoRequestor,
                    public IAdminConfirmAccountRequestor,
                    public IAdminDeleteAccountRequestor {
  // Each interface has its own base part in this object, so each cast must name the interface it
  // answers for; a pointer to another part would call through the wrong method table.
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAdminInfoRequestor, static_cast<IAdminInfoRequestor*>(this)},
                         {&IID_IAdminConfirmAccountRequestor,
                          static_cast<IAdminConfirmAccountRequestor*>(this)},
                         {&IID_IAdminDeleteAccountRequestor,
                          static_cast<IAdminDeleteAccountRequestor*>(this)})
 public:
  std::vector<std::string> heard;
  // Entry i belongs to entry i of heard. The pointers are stored without a reference and serve
  // only for comparing identity.
  std::vector<IUnknown*> contexts;
  HRESULT OnRequestInfoComplete(int32_t type, IUnknown* context, const char16_t* value) override {
    return Note("info " + std::to_string(type) + " '" + Narrow(value) + "'", context);
  }
  HRESULT OnRequestInfoError(int32_t type, IUnknown* context, IError* error) override {
    return Note("info error " + std::to_string(type) + " " + Describe(error), context);
  }
  HRESULT OnChangeInfoComplete(int32_t type, IUnknown* context) override {
    return Note("changed " + std::to_string(type), context);
  }
  HRESULT OnChangeInfoError(int32_t type, IUnknown* context, IError* error) override {
    return Note("change error " + std::to_string(type) + " " + Describe(error), context);
  }
  HRESULT OnConfirmAccountComplete(IUnknown* context) override { return Note("confirmed", context); }
  HRESULT OnConfirmAccountError(IUnknown* context, IError* error) override {
    return Note("confirm error " + Describe(error), context);
  }
  // Deletion has one callback for both outcomes: success also comes with an error object, which
  // then describes itself with code 0 and subcode 0.
  HRESULT OnDeleteAccountReply(IUnknown* context, IError* error) override {
    return Note("deleted " + Describe(error), context);
  }

 private:
  // The one place that adds to both lists, which keeps their indexes in step.
  HRESULT Note(const std::string& text, IUnknown* context) {
    heard.push_back(text);
    contexts.push_back(context);
    return S_OK;
  }
};

// Gives a single block as a value, so that the expected bodies can be written inside the case
// tables.
Bytes Tlv(uint16_t tag, const Bytes& value) {
  Bytes out;
  PelanTest::PutTlv(out, tag, value);
  return out;
}

class AdminManagerTest : public MessagingTest::ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    // A fatal failure in the base set-up or in SignOn returns only from that function, so it has
    // to be asked for here before the session is used.
    if (HasFatalFailure()) return;
    SignOn();
    if (HasFatalFailure()) return;
    m_manager = Manager<IAdminManager>(PelanTest::kAdminGroup, IID_IAdminManager);
    ASSERT_TRUE(m_manager);
  }
  // Drops the manager when the base fixture asks for it, ahead of the destruction of the members.
  void ReleaseManagers() override { m_manager.Release(); }

  // Runs the loop until the requestor has heard n calls in all.
  bool WaitHeard(size_t n) { return QuibTest::RunUntil([&] { return m_heard.heard.size() >= n; }); }

  KVET::CComPtr<IAdminManager> m_manager;
  // Handed to the manager as a bare pointer for all three requestor roles. Its list grows over a
  // test unless the test clears it.
  TAdminHeard m_heard;
};

TEST_F(AdminManagerTest, EachCallSendsItsCommand) {
  using Call = HRESULT (*)(IAdminManager*, TAdminHeard*);
  struct Case {
    const char* what;
    // None of the lambdas captures anything, so they convert to this function pointer; manager and
    // requestor come in as arguments.
    Call call;
    uint16_t type;
    Bytes body;
  };
  // A query is command 2 with an empty block, whose tag follows from the kind: 1 gives 0x0001, 3
  // gives 0x0011 and 4 gives 0x0013. A change is command 4 with the same tags and the new value
  // inside.
  const Case cases[] = {
      {"screen-name format",
       [](IAdminManager* m, TAdminHeard* r) { return m->RequestInfo(r, 1, nullptr); }, 2,
       Tlv(0x0001, {})},
      {"e-mail address",
       [](IAdminManager* m, TAdminHeard* r) { return m->RequestInfo(r, 3, nullptr); }, 2,
       Tlv(0x0011, {})},
      {"registration status",
       [](IAdminManager* m, TAdminHeard* r) { return m->RequestInfo(r, 4, nullptr); }, 2,
       Tlv(0x0013, {})},
      {"new format of the own name",
       [](IAdminManager* m, TAdminHeard* r) {
         // Accepted because it differs from the signed-on name only in case and blanks: "S ELF"
         // becomes "self". A really different name is refused before anything is sent.
         return m->ChangeScreenNameFormat(r, u"S ELF", nullptr);  // the server calls us "self"
       },
       4, Tlv(0x0001, Text("S ELF"))},
      {"password",
       [](IAdminManager* m, TAdminHeard* r) { return m->ChangePassword(r, u"new", u"old", nullptr); },
       4, [] {
         // The body is compared byte by byte, so the order counts: the new password under 0x0002
         // comes first, then the old one under 0x0012.
         Bytes b = Tlv(0x0002, Text("new"));
         PelanTest::PutBytes(b, Tlv(0x0012, Text("old")));
         return b;
       }()},
      {"address",
       [](IAdminManager* m, TAdminHeard* r) {
         return m->ChangeEmailAddress(r, u"me@mail.test", nullptr);
       },
       4, Tlv(0x0011, Text("me@mail.test"))},
      {"status 3",
       [](IAdminManager* m, TAdminHeard* r) {
         // The text is turned into a number and sent as two bytes, high byte first: "3" gives 00
         // 03.
         return m->ChangeRegistrationStatusPreference(r, u"3", nullptr);
       },
       4, Tlv(0x0013, {0x00, 0x03})},
      {"status text that is no number",
       [](IAdminManager* m, TAdminHeard* r) {
         // A text without digits is not refused; it counts as 0 and is sent as 00 00.
         return m->ChangeRegistrationStatusPreference(r, u"abc", nullptr);
       },
       4, Tlv(0x0013, {0x00, 0x00})},
      {"status beyond 16 bits",
       [](IAdminManager* m, TAdminHeard* r) {
         // Only the low 16 bits are sent: 65539 less 65536 leaves 3, the same bytes as for "3".
         return m->ChangeRegistrationStatusPreference(r, u"65539", nullptr);
       },
       4, Tlv(0x0013, {0x00, 0x03})},
      {"confirmation", [](IAdminManager* m, TAdminHeard* r) { return m->ConfirmAccount(r, nullptr); },
       6, {}},
      {"deletion",
       [](IAdminManager* m, TAdminHeard* r) { return m->DeleteAccount(r, u"pw", nullptr); }, 8,
       Tlv(0x0002, Text("pw"))},
  };
  // The list is not cleared between cases, so the expected total rises by one each time.
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing with the earlier count proves that the call sent exactly one command, and that
    // back() is the one it sent.
    const size_t before = m_admin->Commands().size();
    ASSERT_EQ(c.call(m_manager, &m_heard), S_OK);
    ASSERT_TRUE(WaitHeard(++heard)) << "the default table answers every command";
    const std::vector<PelanTest::SKemo> got = m_admin->Commands();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().type, c.type);
    EXPECT_EQ(got.back().body, c.body) << PelanTest::Hex(got.back().body);
  }
}

TEST_F(AdminManagerTest, RefusedCallsSendNothing) {
  // The password can be changed but not queried, so its kind is refused here just like the unknown
  // kind 5.
  EXPECT_EQ(m_manager->RequestInfo(&m_heard, AdminInfoType_Password, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_manager->RequestInfo(&m_heard, 5, nullptr), E_INVALIDARG);
  // Without case and blanks this is still not the signed-on name, so it is no mere change of
  // format.
  EXPECT_EQ(m_manager->ChangeScreenNameFormat(&m_heard, u"Other User", nullptr), E_INVALIDARG);
  EXPECT_EQ(m_manager->ChangeScreenNameFormat(&m_heard, nullptr, nullptr), E_INVALIDARG);
  // A command sent afterwards is the first the family sees.
  ASSERT_EQ(m_manager->ConfirmAccount(&m_heard, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(1));
  // A refused call that had sent something after all would make this count larger than one.
  ASSERT_EQ(m_admin->Commands().size(), 1u);
  EXPECT_EQ(m_admin->Commands()[0].type, 6);

  // A manager that was created but never tied to a session. Kind 1 is valid for it, so the missing
  // Init is the only reason left for the refusal.
  KVET::CComPtr<IAdminManager> fresh;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_AdminManager, IID_IAdminManager,
                                     reinterpret_cast<void**>(&fresh)),
            S_OK);
  EXPECT_EQ(fresh->RequestInfo(&m_heard, 1, nullptr), E_UNEXPECTED) << "before Init";
}

TEST_F(AdminManagerTest, AnswersReachTheRequestorOfTheirKind) {
  using Call = HRESULT (*)(IAdminManager*, TAdminHeard*, IUnknown*);
  const Call info1 = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->RequestInfo(r, 1, c);
  };
  const Call info3 = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->RequestInfo(r, 3, c);
  };
  const Call info4 = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->RequestInfo(r, 4, c);
  };
  const Call change = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->ChangeEmailAddress(r, u"a@b.test", c);
  };
  const Call confirm = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->ConfirmAccount(r, c);
  };
  const Call remove = [](IAdminManager* m, TAdminHeard* r, IUnknown* c) {
    return m->DeleteAccount(r, u"pw", c);
  };
  // A refusal as the server words it: the two bytes under 0x0008 become the subcode, here 5, and
  // the text under 0x0004 becomes the address in the error. Category 3 with code 0 marks it as
  // different from a general server error.
  const PelanTest::TTlvList failed = {{0x0008, {0x00, 0x05}}, {0x0004, Text("http://x.test/e")}};
  struct Case {
    const char* what;
    Call call;
    // The command whose answer is replaced for this case; reply holds the type of the answer and
    // its body.
    uint16_t sent;
    SFamilyReply reply;
    std::string heard;
  };
  // A regular answer has the command's type plus one: 2 is answered by 3, 4 by 5, 6 by 7 and 8 by
  // 9. Type 1 is the server error, whose two bytes 00 0E arrive as code 14. A missing value is
  // still a success with an empty text, and a confirmation counts as refused by its non-zero
  // status, not by the presence of an address block.
  const Case cases[] = {
      {"format", info1, 2, {3, TPelanAdminService::InfoAnswer({{0x0001, Text("Test User")}})},
       "info 1 'Test User'"},
      {"address", info3, 2, {3, TPelanAdminService::InfoAnswer({{0x0011, Text("me@x.test")}})},
       "info 3 'me@x.test'"},
      {"status 2", info4, 2, {3, TPelanAdminService::InfoAnswer({{0x0013, {0x00, 0x02}}})},
       "info 4 '2'"},
      {"value missing", info3, 2, {3, TPelanAdminService::InfoAnswer({})}, "info 3 ''"},
      {"information refused", info1, 2, {3, TPelanAdminService::InfoAnswer(failed)},
       "info error 1 category 3 code 0 sub 5 http://x.test/e"},
      {"change done", change, 4, {5, TPelanAdminService::InfoAnswer({})}, "changed 3"},
      {"change refused", change, 4, {5, TPelanAdminService::InfoAnswer(failed)},
       "change error 3 category 3 code 0 sub 5 http://x.test/e"},
      {"confirmed with a block", confirm, 6,
       {7, TPelanAdminService::ConfirmAnswer(0, Tlv(0x0004, Text("http://x.test/c")))},
       "confirmed"},
      {"confirmation refused", confirm, 6,
       {7, TPelanAdminService::ConfirmAnswer(7, Tlv(0x0004, Text("http://x.test/c")))},
       "confirm error category 3 code 0 sub 7 http://x.test/c"},
      {"deleted", remove, 8, {9, {}}, "deleted category 3 code 0 sub 0"},
      {"deletion refused", remove, 8, {9, Tlv(0x0008, {0x00, 0x09})},
       "deleted category 3 code 0 sub 9"},
      {"server error on information", info4, 2, {1, {0x00, 0x0E}},
       "info error 4 category 3 code 14 sub 0"},
      {"server error on a change", change, 4, {1, {0x00, 0x0E}},
       "change error 3 category 3 code 14 sub 0"},
      {"server error on confirmation", confirm, 6, {1, {0x00, 0x0E}},
       "confirm error category 3 code 14 sub 0"},
      {"server error on deletion", remove, 8, {1, {0x00, 0x0E}},
       "deleted category 3 code 14 sub 0"},
  };
  // Any object would do as context; it only has to come back as the same pointer.
  KVET::CComPtr<IStringList> context;
  ASSERT_EQ(CreateStringList(&context), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that WaitHeard(1) and index 0 refer to this case's answer and not
    // to an earlier one.
    m_heard.heard.clear();
    m_heard.contexts.clear();
    // Has to be set before the call, since the server looks up its answer when the command
    // arrives.
    m_admin->SetReplies(c.sent, {c.reply});
    ASSERT_EQ(c.call(m_manager, &m_heard, context), S_OK);
    ASSERT_TRUE(WaitHeard(1));
    EXPECT_EQ(m_heard.heard[0], c.heard);
    EXPECT_EQ(m_heard.contexts[0], static_cast<IUnknown*>(context.Get()));
  }
}

TEST_F(AdminManagerTest, UnansweredRequestTimesOutAsServiceCode3) {
  // An empty list of replies leaves command 2 unanswered, so only the timer can end the request.
  m_admin->SetReplies(2, {});
  ASSERT_EQ(m_manager->RequestInfo(&m_heard, 1, nullptr), S_OK);
  // The command must have reached the server before the clock is moved; otherwise the test would
  // not show a sent request running out.
  ASSERT_TRUE(WaitCommands(*m_admin, 2));
  m_timers->Advance(59000);
  // Lets messages that are already due run, so that a time-out which came too early would be heard
  // by the check below.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_heard.heard.empty()) << "the time-out is 60 s";
  // Together with the first step this makes 119 seconds, well past the limit of 60.
  m_timers->Advance(60000);
  ASSERT_TRUE(WaitHeard(1));
  // Category 7 sets the time-out apart from refusals by the server, which arrive as category 3.
  EXPECT_EQ(m_heard.heard[0], "info error 1 category 7 code 3 sub 0");
}

TEST_F(AdminManagerTest, AnswersWithoutRequestOrPayloadAreRefused) {
  // The handler for arriving answers sits on another interface of the same object; asking for it
  // lets the test call it directly, without the server.
  KVET::CComQIPtr<IServiceOwner, &IID_IServiceOwner> owner(m_manager);
  ASSERT_TRUE(owner);
  KVET::CComPtr<IBuffer> empty;
  ASSERT_EQ(CreateBuffer(&empty), S_OK);
  for (uint16_t subtype : {3, 5, 7, 9}) {
    SCOPED_TRACE(subtype);
    // The four answer types are refused when they come with null pointers and an empty buffer.
    EXPECT_EQ(owner->OnKemoArrival(nullptr, subtype, empty, 0, nullptr, false), E_POINTER);
  }
  // A type the manager does not handle is passed over with success, even with the same null
  // arguments.
  EXPECT_EQ(owner->OnKemoArrival(nullptr, 0x0A, empty, 0, nullptr, false), S_OK);
  // Requests without a requestor are sent all the same; their answers go nowhere.
  ASSERT_EQ(m_manager->RequestInfo(nullptr, 1, nullptr), S_OK);
  ASSERT_EQ(m_manager->ConfirmAccount(nullptr, nullptr), S_OK);
  ASSERT_EQ(m_manager->DeleteAccount(nullptr, u"pw", nullptr), S_OK);
  // Type 8 is the last of the three commands, so once it is there the two before it can be counted
  // as well.
  ASSERT_TRUE(WaitCommands(*m_admin, 8));
  EXPECT_EQ(m_admin->Commands().size(), 3u);
  // A cut answer to a live request reaches nobody.
  m_admin->SetReplies(2, {{3, {0x00}}});
  ASSERT_EQ(m_manager->RequestInfo(&m_heard, 1, nullptr), S_OK);
  // Waits for two commands of type 2: the one sent without a requestor and the one just sent.
  ASSERT_TRUE(WaitCommands(*m_admin, 2, 2));  // answered before the table changes
  m_admin->SetReplies(2, {{3, TPelanAdminService::InfoAnswer({})}});
  ASSERT_EQ(m_manager->RequestInfo(&m_heard, 3, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(1));
  // The kind in the text tells the requests apart: the cut answer belonged to kind 1, so a single
  // entry for kind 3 shows that the first request reported neither a value nor an error.
  EXPECT_EQ(m_heard.heard, (std::vector<std::string>{"info 3 ''"})) << "the cut one gave nothing";
}

}  // namespace
