// The session's secondary sessions: registration, listing by kind, look-up by service
// and peer, and the permissions applied to a new incoming one (Deny, away, Allow, Ask).
#include "client/session/qel_session.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/qel_secondary_double.h"

namespace ImTest {
namespace {

using QelTest::TSecondarySessionDouble;
using SecondarySessionsTest = ImConversationFixture;

// Drives the secondary-session registry of a client session with stack-allocated doubles that
// record the calls made on them and count their references. Sessions come from the fixture or are
// created directly; Own reaches the concrete class because the registry is used through it, while
// Listed goes through the public interface. Two tests register, list, find and unregister, and the
// last feeds a table of permissions to ApplyPermissions and compares calls and events. Since the
// doubles live on the stack, each registered one is unregistered before its scope ends and its
// count must be back at 0.
QELOS::TQelSession* Own(IQelSession* session) { return static_cast<QELOS::TQelSession*>(session); }

// The count is read before the variant is cleared. 99 stands for a result that is not an array of
// variants, so an expected 0 passes only for a real, empty array.
uint32_t Listed(IQelSession* session, int32_t kind) {
  VARIANT all;
  DwemVarInit(&all);
  EXPECT_EQ(session->GetSecondarySessions(kind, &all), S_OK);
  const uint32_t count =
      all.vt == (VT_ARRAY | VT_VARIANT) ? all.parray->rgsabound[0].cElements : 99;
  DwemVarClear(&all);
  return count;
}

TEST_F(SecondarySessionsTest, RegistryListsAndFindsByServiceAndPeer) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  QELOS::TQelSession* session = Own(m_alice.session);
  TSecondarySessionDouble transfer(3, u"Bob");
  TSecondarySessionDouble sharing(4, u"Bob");
  EXPECT_EQ(session->SecondarySessions().RegisterSecondarySession(&transfer), S_OK);
  // A duplicate is answered with S_FALSE and adds no entry: the lists below still count the
  // transfer once.
  EXPECT_EQ(session->SecondarySessions().RegisterSecondarySession(&transfer), S_FALSE);
  EXPECT_EQ(session->SecondarySessions().RegisterSecondarySession(&sharing), S_OK);
  EXPECT_EQ(session->SecondarySessions().RegisterSecondarySession(nullptr), E_POINTER);
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  // Kind 0 lists every kind: the conversation (1), the transfer (3) and the sharing (4) make 3.
  EXPECT_EQ(Listed(m_alice.session, 0), 3u);
  EXPECT_EQ(Listed(m_alice.session, 1), 1u);
  EXPECT_EQ(Listed(m_alice.session, 3), 1u);
  EXPECT_EQ(Listed(m_alice.session, 7), 0u);
  IQelSecondarySession* found = nullptr;
  // Peer names match regardless of case and spaces, and the service id picks between the two
  // sessions with Bob.
  ASSERT_EQ(session->SecondarySessions().FindSecondarySession(4, u"b o b", &found), S_OK);
  EXPECT_EQ(found, &sharing);
  // The look-up hands out a reference that the caller must release.
  found->Release();
  EXPECT_EQ(session->SecondarySessions().FindSecondarySession(4, u"Ann", &found), E_FAIL);
  EXPECT_EQ(session->SecondarySessions().UnregisterSecondarySession(&sharing), S_OK);
  EXPECT_EQ(session->SecondarySessions().UnregisterSecondarySession(&sharing), S_FALSE);
  EXPECT_EQ(session->SecondarySessions().FindSecondarySession(4, u"Bob", &found), E_FAIL);
  // Signing off ends them all.
  ASSERT_EQ(m_alice.session->SignOff(), S_OK);
  // Exactly one call is expected.
  EXPECT_EQ(transfer.calls, std::vector<std::string>{"EndSession"});
  EXPECT_EQ(IntPropertyOf(conversation, QelSecondarySessionProp_State), 0);
  // The result is left unchecked; what counts is that no reference to the double remains.
  session->SecondarySessions().UnregisterSecondarySession(&transfer);
  conversation->Release();
  EXPECT_EQ(transfer.refs, 0);
}

// A session registered while no conversation exists yet (before any sign-on) is listed
// like the others.
TEST_F(SecondarySessionsTest, RegisteredBeforeAnyConversationIsListed) {
  IQelSession* fresh = nullptr;
  ASSERT_EQ(QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&fresh)), S_OK);
  TSecondarySessionDouble transfer(3, u"Bob");
  ASSERT_EQ(Own(fresh)->SecondarySessions().RegisterSecondarySession(&transfer), S_OK);
  EXPECT_EQ(Listed(fresh, 0), 1u);
  EXPECT_EQ(Listed(fresh, 3), 1u);
  Own(fresh)->SecondarySessions().UnregisterSecondarySession(&transfer);
  fresh->Release();
  EXPECT_EQ(transfer.refs, 0);
}

TEST_F(SecondarySessionsTest, PermissionsAppliedToANewIncomingSession) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  QELOS::TQelSession* session = Own(m_alice.session);
  struct SCase {
    QelPermissions permissions;
    bool away;
    bool neverAutoReject;
    std::vector<std::string> calls;
    int32_t reason;    // of the reject, 0 without one
    size_t announced;  // 500 events
    size_t asked;      // 501 events with 50
  } cases[] = {
      {QelPermissions_Deny, false, false, {"Reject"}, QEL_E_DECLINED, 0, 0},
      {QelPermissions_Allow, false, false, {"Accept"}, 0, 1, 0},
      {QelPermissions_Ask, false, false, {}, 0, 1, 1},
      {QelPermissions_Allow, true, false, {"Reject"}, QEL_E_DECLINED_AWAY, 0, 0},
      {QelPermissions_Ask, true, true, {}, 0, 1, 1},
  };
  // The order of the rows matters: the away message set by the fourth stays set for the fifth, so
  // rows without it must come first. The fifth shows neverAutoReject overriding away: the session
  // is announced and asked about instead of rejected.
  for (const SCase& c : cases) {
    if (c.away) {
      ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"out"), S_OK);
    }
    m_alice.sink.Clear();
    TSecondarySessionDouble incoming(5, u"Bob");
    EXPECT_EQ(
        session->SecondarySessions().ApplyPermissions(&incoming, c.permissions, c.neverAutoReject),
        S_OK);
    EXPECT_EQ(incoming.calls, c.calls) << c.permissions << c.away;
    if (c.reason) {
      EXPECT_EQ(incoming.rejectReasons, std::vector<int32_t>{c.reason});
    }
    EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), c.announced);
    // State changes to values other than 50 are not counted.
    size_t asked = 0;
    for (const QelTest::SEvent* event : m_alice.Events(QelEvent_OnSecondarySessionStateChange))
      asked += event->args[1].lVal == 50;
    EXPECT_EQ(asked, c.asked);
    // Recorded events can hold references to the double, so they go before its count is checked.
    m_alice.sink.Clear();
    EXPECT_EQ(incoming.refs, 0);
  }
}

}  // namespace
}  // namespace ImTest
