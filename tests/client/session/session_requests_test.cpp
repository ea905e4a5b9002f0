// The session's asynchronous requests against the PELAN server: one table of requests,
// each started with a transaction id and answered by one event carrying it, with the
// mapped error where the server refuses; and the refusals made before anything is sent.
#include <gtest/gtest.h>

#include <functional>

#include "client/conversations/qel_user.h"
#include "client/session/qel_location.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_admin_service.h"
#include "tests/support/pelan_invite_service.h"
#include "tests/support/pelan_lookup_service.h"
#include "tests/support/tlv_encoder.h"

namespace {

using ZoltTest::TTlvEncoder;

// The caller owns the string in the returned VARIANT and clears it after the call, which it can do
// at once even though the answer comes later.
VARIANT SessionRequestsText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Adds lookup, invitation and admin services to the test server, and EventOf, which ties an answer
// event to the request that caused it.
class RequestsTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  std::vector<uint16_t> Groups() const override { return {1, 2, 3, 4, 6, 7, 0x0A, 0x13}; }
  // The three doubles are built on the main server, so the server object has to exist before them
  // and they are in place by the time a test body sends a request.
  void BeforeStart() override {
    m_lookup = std::make_unique<PelanTest::TPelanLookupService>(m_servers.m_main);
    m_invite = std::make_unique<PelanTest::TPelanInviteService>(m_servers.m_main);
    m_admin = std::make_unique<PelanTest::TPelanAdminService>(m_servers.m_main);
  }
  // The base class tears down while the doubles still exist; they are freed afterwards, so nothing
  // in that teardown can meet a service that is already gone.
  void TearDown() override {
    BuddyListSessionTest::TearDown();
    m_lookup.reset();
    m_invite.reset();
    m_admin.reset();
  }
  // The query string is freed as soon as the search has started, so the request cannot depend on
  // the caller's text while it waits for its answer.
  HRESULT Search(const char16_t* text, int32_t* id) {
    VARIANT query = SessionRequestsText(text);
    HRESULT hr = m_session->SearchDirectory(query, id);
    DwemVarClear(&query);
    return hr;
  }
  // The one event of the number whose id argument (at index `at`) is id.
  const QelTest::SEvent* EventOf(DISPID number, size_t at, int32_t id, size_t* count) const {
    // Gives null when nothing matches and the last match when there are several, with their number
    // in count. The count starts from zero on each call, which lets RunUntil poll it. The pointer
    // leads into m_sink.events, so the tests look the event up again after further dispatching.
    const QelTest::SEvent* found = nullptr;
    *count = 0;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == number && event.args.size() > at && event.args[at].vt == VT_I4 &&
          event.args[at].lVal == id) {
        found = &event;
        ++*count;
      }
    return found;
  }

  std::unique_ptr<PelanTest::TPelanLookupService> m_lookup;
  std::unique_ptr<PelanTest::TPelanInviteService> m_invite;
  std::unique_ptr<PelanTest::TPelanAdminService> m_admin;
};

// Each request: its start result, its one answer event with the request's id and the
// answer's result (0 or a mapped error, never 0 for a refusal).
TEST_F(RequestsTest, RequestsAnswerWithTheirIdsAndMappedErrors) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // One address with two names, one with a server error, and none set for the empty address:
  // together these feed the three search rows.
  m_lookup->SetNames("ann@x.test", {"Ann", "Ann Two"});
  m_lookup->SetError("bad@x.test", 2);
  // The host, the port and the four cookie bytes come back as arguments of the external service's
  // event, where the cookie is expected as the text "cook".
  m_servers.m_host.SetServiceRedirect("127.0.0.1", 5190, {'c', 'o', 'o', 'k'});
  QELOS::TQelUser* made = nullptr;
  ASSERT_TRUE(SUCCEEDED(m_session->CreateUser(u"Ann", false, &made)));
  // Adopt takes over the reference that CreateUser handed out, so the user is released at the end
  // of the test without an explicit call.
  auto ann = QELOS::TQelPtr<QELOS::TQelUser>::Adopt(made);
  enum EAnswer { kZero, kNotFound, kRefused };
  // The argument positions are kept per row because the events differ: a report event carries the
  // user first, which moves its id to 1 and its result to 2, while the others have them at 0 and
  // 1.
  struct SRow {
    const char* what;
    std::function<HRESULT(int32_t*)> start;
    DISPID event;     // 0: no event
    size_t idAt;      // index of the id argument
    size_t resultAt;  // index of the result argument
    EAnswer answer;
  };
  // The second row spells the prefix "UserLookup:" and still starts a search, so the case of the
  // prefix does not matter.
  const SRow rows[] = {
      {"e-mail search", [&](int32_t* id) { return Search(u"userlookup:ann@x.test", id); },
       QelEvent_OnLookupUsersResult, 0, 1, kZero},
      {"empty address still asked", [&](int32_t* id) { return Search(u"UserLookup:", id); },
       QelEvent_OnLookupUsersResult, 0, 1, kNotFound},
      {"refused search", [&](int32_t* id) { return Search(u"userlookup:bad@x.test", id); },
       QelEvent_OnLookupUsersResult, 0, 1, kRefused},
      {"invitation", [&](int32_t* id) { return m_session->SendInviteMail(u"friend@x.test", u"Join me", id); },
       QelEvent_OnSendInviteResult, 0, 1, kZero},
      {"external service", [&](int32_t* id) {
         VARIANT data = SessionRequestsText(u"payload");
         HRESULT hr = m_session->RequestService(u"{2A6E7BD3-3E59-4D61-9B76-1E2D7C9A0B11}", data, id);
         DwemVarClear(&data);
         return hr;
       }, QelEvent_OnRequestServiceResult, 0, 1, kZero},
      {"account confirmation", [&](int32_t* id) { return m_session->ConfirmAccount(id); },
       QelEvent_OnConfirmAccountResult, 0, 1, kZero},
      {"warning", [&](int32_t* id) { return m_session->ReportUser(ann.Get(), false, nullptr, id); },
       QelEvent_OnReportUserResult, 1, 2, kZero},
      {"refused warning", [&](int32_t* id) {
         // The error is set when the row starts, not when the table is built; otherwise the plain
         // warning above would be refused as well.
         m_servers.m_tolv.SetWarningError(4);
         return m_session->ReportUser(ann.Get(), false, nullptr, id);
       }, QelEvent_OnReportUserResult, 1, 2, kRefused},
  };
  for (const SRow& row : rows) {
    int32_t id = 0;
    // Fatal, because without a started request there is no id to wait for. Each row is answered in
    // full before the next one starts.
    ASSERT_EQ(row.start(&id), S_OK) << row.what;
    EXPECT_NE(id, 0) << row.what;
    size_t count = 0;
    ASSERT_TRUE(RunUntil([&] { return EventOf(row.event, row.idAt, id, &count) != nullptr; }))
        << row.what << " " << m_servers.m_main.FailureText();
    // Lets a duplicate answer arrive before the count is checked; the wait above ends at the first
    // one.
    QuibDispatchMessages(-1);
    const QelTest::SEvent* event = EventOf(row.event, row.idAt, id, &count);
    EXPECT_EQ(count, 1u) << row.what;
    const HRESULT result = event->args[row.resultAt].lVal;
    // For a refusal the exact code is not pinned: the expected value is the result itself, so the
    // comparison below holds by itself and the FAILED check after it decides the row.
    const HRESULT expected = row.answer == kZero ? S_OK : row.answer == kNotFound ? QEL_E_NOT_FOUND : result;
    EXPECT_EQ(result, expected) << row.what;
    EXPECT_EQ(FAILED(result), row.answer != kZero) << row.what;
  }
  // The server saw the addresses without their prefix and in the order of the rows, the empty one
  // included, so that "not found" was the server's answer and not a local refusal.
  EXPECT_EQ(m_lookup->Addresses(), (std::vector<std::string>{"ann@x.test", "", "bad@x.test"}));
  // The external service's answer: host, port and the cookie as text.
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnRequestServiceResult) continue;
    EXPECT_EQ(QelTest::VariantText(event.args[2]), u"127.0.0.1");
    EXPECT_EQ(event.args[3].lVal, 5190);
    EXPECT_EQ(QelTest::VariantText(event.args[4]), u"cook");
  }
  // The warning's answer: the user, the server's increase and level; the refused one
  // the unchanged percentage.
  size_t reports = 0;
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnReportUserResult) continue;
    // The cast goes through IQelUser to pick the IDispatch pointer that the event is expected to
    // carry, since the comparison is by address.
    EXPECT_EQ(event.args[0].pdispVal, static_cast<IDispatch*>(static_cast<IQelUser*>(ann.Get())));
    // Relies on the order of the table: the accepted warning comes first and shows an increase of
    // 3, the refused one comes second and shows 0.
    EXPECT_EQ(event.args[3].lVal, reports++ == 0 ? 3 : 0);
  }
  // The names of the search.
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnLookupUsersResult && event.args[1].lVal == S_OK) {
      ASSERT_EQ(event.args[2].vt, VT_ARRAY | VT_VARIANT);
      EXPECT_EQ(event.args[2].parray->rgsabound[0].cElements, 2u);
    }
}

// Refusals before anything is sent; an id is taken all the same where the context is
// made first.
TEST_F(RequestsTest, BadRequestsAreRefusedAtOnce) {
  // Signed on first, so that a refusal comes from the arguments or the account and not from being
  // offline.
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  int32_t id = 0;
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  number.lVal = 5;
  EXPECT_EQ(m_session->SearchDirectory(number, &id), E_INVALIDARG);
  EXPECT_NE(id, 0) << "the id is taken";
  // "rilk:" is recognised but not implemented, while the unknown prefix "mail:" in the next call
  // is a bad argument; the two codes keep these cases apart.
  EXPECT_EQ(Search(u"rilk:keywords", &id), E_NOTIMPL);
  EXPECT_EQ(Search(u"mail:ann@x.test", &id), E_INVALIDARG);
  VARIANT none;
  DwemVarInit(&none);
  EXPECT_EQ(m_session->RequestService(u"{not a guid}", none, &id), E_INVALIDARG);
  EXPECT_EQ(m_session->RequestService(u"", none, &id), E_INVALIDARG);
  EXPECT_EQ(m_session->RequestService(nullptr, none, &id), E_INVALIDARG);
  EXPECT_EQ(m_session->RequestService(u"{2A6E7BD3-3E59-4D61-9B76-1E2D7C9A0B11}", number, &id),
            E_INVALIDARG)
      << "data of another type";
  // A plain name gets further than a malformed GUID or an empty string: it passes the argument
  // check and fails when a ticket is needed.
  EXPECT_EQ(m_session->RequestService(u"mail", none, &id), QEL_E_CODE_0217)
      << "the challenge authorizer issues no service tickets";
  EXPECT_EQ(m_session->LookupUsers(number, &id), E_INVALIDARG);
  QELOS::TQelUser* made = nullptr;
  ASSERT_TRUE(SUCCEEDED(m_session->CreateUser(u"Ann", false, &made)));
  auto ann = QELOS::TQelPtr<QELOS::TQelUser>::Adopt(made);
  VARIANT object;
  DwemVarInit(&object);
  object.vt = VT_DISPATCH;
  object.pdispVal = nullptr;
  EXPECT_EQ(m_session->SearchDirectory(object, &id), E_NOTIMPL) << "no location object";
  // Borrowed from ann, which goes on owning the user, so this VARIANT is not cleared.
  object.pdispVal = static_cast<IQelUser*>(ann.Get());
  EXPECT_EQ(m_session->SearchDirectory(object, &id), E_INVALIDARG) << "not a location";
  // The table test starts a report on the same user with false and no text, so it is the other
  // form of the call that is refused here.
  EXPECT_EQ(m_session->ReportUser(ann.Get(), true, u"spam", &id), E_UNEXPECTED)
      << "reports need an account of the main service";
  EXPECT_EQ(m_session->ReportUser(nullptr, false, nullptr, &id), E_POINTER);
  // Any answer that had been queued would arrive now; the sum below then shows that none of the
  // refused calls produced an event.
  QuibDispatchMessages(-1);
  EXPECT_EQ(Count(QelEvent_OnLookupUsersResult) + Count(QelEvent_OnRequestServiceResult) +
                Count(QelEvent_OnReportUserResult),
            0u);
}

// The names of a group-information request come back as user objects.
TEST_F(RequestsTest, LookupUsersAnswersWithUserObjects) {
  m_servers.m_locate.SetUserInfo("Cy", {});
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  int32_t id = 0;
  VARIANT names = SessionRequestsText(u"Cy");
  ASSERT_EQ(m_session->LookupUsers(names, &id), S_OK);
  DwemVarClear(&names);
  size_t count = 0;
  ASSERT_TRUE(RunUntil([&] { return EventOf(QelEvent_OnRequestGroupInfoResult, 1, id, &count); }));
  const QelTest::SEvent* event = EventOf(QelEvent_OnRequestGroupInfoResult, 1, id, &count);
  EXPECT_EQ(event->args[2].lVal, S_OK);
  // The array holds object pointers directly, not VARIANTs as a directory search does, so pvData
  // is read as an array of IDispatch*.
  ASSERT_EQ(event->args[3].vt, VT_ARRAY | VT_DISPATCH);
  ASSERT_EQ(event->args[3].parray->rgsabound[0].cElements, 1u);
  IDispatch** users = static_cast<IDispatch**>(event->args[3].parray->pvData);
  IQelUser* user = nullptr;
  // The query adds a reference for this test to release; the one in the array stays with the
  // recorded event.
  ASSERT_EQ(users[0]->QueryInterface(IID_IQelUser, reinterpret_cast<void**>(&user)), S_OK);
  BSTR name = nullptr;
  user->get_Name(&name);
  EXPECT_EQ(BuddyListTest::TakeName(name), "Cy");
  user->Release();
}

// A location search sends the location's record and answers with one new location
// object per block returned, none as "not found", a refusal as a mapped error.
TEST_F(RequestsTest, LocationSearchAnswersWithLocationObjects) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  QELOS::TQelLocation* made = nullptr;
  // Starts from an empty location. The cast on the null picks the overload that takes a buffer.
  ASSERT_EQ(QELOS::TQelLocation::Create(m_session, static_cast<IBuffer*>(nullptr), &made), S_OK);
  auto where = QELOS::TQelPtr<QELOS::TQelLocation>::Adopt(made);
  VARIANT city = SessionRequestsText(u"Paris");
  // Property 0 travels as TLV 4: the record expected at the end of the test holds "Paris" under
  // that tag.
  ASSERT_EQ(where->put_Property(0, city), S_OK);
  DwemVarClear(&city);
  // TLV 22 is read back below as the location's name. The second block also carries a TLV 4, to
  // show that further fields do not disturb the name.
  const PelanTest::Bytes cafe = TTlvEncoder().Text(22, "Cafe").Encoded();
  const PelanTest::Bytes park = TTlvEncoder().Text(22, "Park").Text(4, "Paris").Encoded();
  struct SRow {
    const char* what;
    uint16_t status;
    std::vector<PelanTest::Bytes> blocks;
    std::vector<std::u16string> names;  // of the locations answered
  };
  const SRow rows[] = {{"two blocks", 0, {cafe, park}, {u"Cafe", u"Park"}},
                       {"none", 0, {}, {}},
                       {"refused", 5, {}, {}}};
  for (const SRow& row : rows) {
    // Status and blocks are both replaced for each row, so nothing of the previous answer is left
    // when the next query is sent.
    m_servers.m_locate.SetLocationStatus(row.status);
    m_servers.m_locate.SetLocationBlocks(row.blocks);
    VARIANT query;
    DwemVarInit(&query);
    query.vt = VT_UNKNOWN;
    // A location is accepted as VT_UNKNOWN too. The pointer is borrowed from where, so the query
    // is not cleared.
    query.punkVal = static_cast<IQelLocation*>(where.Get());
    int32_t id = 0;
    ASSERT_EQ(m_session->SearchDirectory(query, &id), S_OK) << row.what;
    size_t count = 0;
    ASSERT_TRUE(RunUntil([&] { return EventOf(QelEvent_OnLookupUsersResult, 0, id, &count); }))
        << row.what;
    QuibDispatchMessages(-1);
    const QelTest::SEvent* event = EventOf(QelEvent_OnLookupUsersResult, 0, id, &count);
    EXPECT_EQ(count, 1u) << row.what;
    const HRESULT result = event->args[1].lVal;
    if (row.status != 0) {
      // A refusal must not look like an empty result, since a host has to be able to tell "the
      // server said no" from "nothing there".
      EXPECT_TRUE(FAILED(result) && result != QEL_E_NOT_FOUND) << row.what << " " << result;
      EXPECT_EQ(event->args[2].vt, VT_EMPTY) << row.what;
      continue;
    }
    // Status 0 with no blocks: the server did answer, and the session turns the empty list into an
    // error code.
    if (row.names.empty()) {
      EXPECT_EQ(result, QEL_E_NOT_FOUND) << row.what;
      continue;
    }
    EXPECT_EQ(result, S_OK) << row.what;
    ASSERT_EQ(event->args[2].vt, VT_ARRAY | VT_VARIANT) << row.what;
    ASSERT_EQ(event->args[2].parray->rgsabound[0].cElements, row.names.size()) << row.what;
    // The elements stay with the recorded event; the query and the name read below take copies of
    // their own, which each turn of the loop gives back.
    const VARIANT* found = static_cast<const VARIANT*>(event->args[2].parray->pvData);
    for (size_t i = 0; i < row.names.size(); ++i) {
      ASSERT_EQ(found[i].vt, VT_DISPATCH);
      IQelLocation* location = nullptr;
      ASSERT_EQ(found[i].pdispVal->QueryInterface(IID_IQelLocation,
                                                  reinterpret_cast<void**>(&location)),
                S_OK);
      VARIANT name;
      DwemVarInit(&name);
      EXPECT_EQ(location->get_Property(QelLocationProp_Name, &name), S_OK);
      EXPECT_EQ(QelTest::VariantText(name), row.names[i]);
      DwemVarClear(&name);
      location->Release();
    }
  }
  // Every query carried the location's record: its size, its TLVs, an empty tail.
  const PelanTest::Bytes record = TTlvEncoder().Text(4, "Paris").Encoded();
  // The size is sent as two bytes, high byte first. The high byte is written as a fixed 0, so the
  // record has to stay under 256 bytes for this to hold.
  PelanTest::Bytes expected = {0, static_cast<uint8_t>(record.size())};
  expected.insert(expected.end(), record.begin(), record.end());
  expected.insert(expected.end(), {0, 0});
  size_t queries = 0;
  // The commands are recorded per connection, so the first four are searched and the queries
  // picked out by subtype 0x16. The total of 3 is one per row, the empty and the refused search
  // included.
  for (size_t connection = 0; connection < 4; ++connection)
    for (const PelanTest::SLocateCommand& command : m_servers.m_locate.Commands(connection))
      if (command.subtype == 0x16) {
        EXPECT_EQ(command.body, expected);
        ++queries;
      }
  EXPECT_EQ(queries, 3u);
}

}  // namespace
