// The session's state machine against the scripted test servers on loopback: a login
// server (group 0x17) that hands out the ticket and a main server that runs the
// connection's start-up. Sign-on to online, the reset connection and its reconnect under
// the manual timer, sign-off, refusals, the token-key round, the reconnect table and the
// session kept for a resumed sign-on.
#include <gtest/gtest.h>

#include <memory>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/signon/vonk_settings.h"
#include "tests/core/session/session_harness.h"
#include "tests/core/session/session_recorder.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"

namespace {

using namespace SessionTest;

// Signs sessions on and off against scripted local servers and checks what the listener hears, in
// which order, and how many connections and requests that takes. The tests typically configure the
// session, bring it online, and then provoke something: a reset link, a refusal, a migration or a
// sign-off. State changes are posted, so a test must dispatch messages or wait before the recorder
// shows them, while reconnect delays pass by advancing m_timers. Where a test needs to give the
// authorizer's answers itself, it uses m_manual, which counts requests and is answered through its
// requestor.
TEST_F(SessionSignOnTest, SignsOnLosesTheLinkReconnectsAndSignsOff) {
  Configure(kBaseFlags | SessionFlags_AutoReconnect);
  ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
  // The state is 100 at once; the listener hears it one dispatch later.
  EXPECT_EQ(State(), ConnectionState_Authorizing);
  EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"connecting"}));
  QuibDispatchMessages(-1);
  ASSERT_GE(m_recorder.events.size(), 2u);
  EXPECT_EQ(m_recorder.events[1], "state 100");

  ASSERT_TRUE(WaitHeard(ConnectionState_Online))
      << m_loginServer.FailureText() << m_mainServer.FailureText();
  EXPECT_EQ(m_recorder.States(), (std::vector<ConnectionState>{
                                     ConnectionState_Authorizing, ConnectionState_Connected,
                                     ConnectionState_TicketReceived, ConnectionState_HostOnline,
                                     ConnectionState_RatesReceived, ConnectionState_Online}));
  // Connection events and "online" come at once, before the posted change to 500.
  EXPECT_LT(IndexOf("conn-startup"), IndexOf("conn-online"));
  EXPECT_LT(IndexOf("conn-online"), IndexOf("online"));
  EXPECT_LT(IndexOf("online"), IndexOf("state 500"));
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  EXPECT_EQ(m_login->LoginRequests().size(), 1u);

  // The server resets the link; the first attempt is refused with a retried code.
  m_login->SetRefusal(2);
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending));
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Socket);
  m_timers->Advance(1);  // the first attempt comes at once (a 0-ms manual timer takes 1 ms)
  // The 2 asks for the second occurrence. The lost link already produced one ReconnectPending, so
  // a plain wait would be satisfied before the attempt was refused.
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending, 2))
      << m_loginServer.FailureText() << ::testing::PrintToString(m_recorder.events)
      << m_loginServer.ConnectionCount();
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Authorizer);
  EXPECT_EQ(m_recorder.states.back().code, 2);
  // One connection for the first sign-on and one for the refused attempt.
  EXPECT_EQ(m_loginServer.ConnectionCount(), 2u);
  m_login->SetRefusal(0);
  // Checks both sides of the delay: after 499 ms there is no new connection, and one more
  // millisecond, 500 in total, starts the attempt.
  m_timers->Advance(499);
  EXPECT_EQ(m_loginServer.ConnectionCount(), 2u) << "the next attempt waits 500 ms";
  m_timers->Advance(1);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online, 2))
      << m_loginServer.FailureText() << m_mainServer.FailureText();
  // Three login connections are the sign-on, the refused attempt and the successful one. The main
  // server saw just two, because the refused attempt got no ticket to go there with.
  EXPECT_EQ(m_loginServer.ConnectionCount(), 3u);
  EXPECT_EQ(m_mainServer.ConnectionCount(), 2u);
  EXPECT_EQ(m_recorder.Count("online"), 1u) << "a reconnect does not announce online again";
  // The reconnect's sign-on says so (TLV 0x94 = 1); the first one did not.
  const PelanTest::TTlvList firstSignOn = m_host->SignOnTlvs(0);
  const PelanTest::TTlvList secondSignOn = m_host->SignOnTlvs(1);
  const PelanTest::STlv* first = PelanTest::FindTlv(firstSignOn, 0x0094);
  const PelanTest::STlv* second = PelanTest::FindTlv(secondSignOn, 0x0094);
  // The TLV is present in both sign-ons, so it is its value, 0 or 1, that tells them apart.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value, Bytes{0});
  EXPECT_EQ(second->value, Bytes{1});

  // Marks where the sign-off's events begin, so From(mark) leaves out those of the sign-on and the
  // reconnect.
  const size_t mark = m_recorder.events.size();
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  EXPECT_EQ(m_recorder.events.size(), mark) << "the sign-off runs one dispatch later";
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  std::vector<std::string> tail = m_recorder.From(mark);
  EXPECT_EQ(tail.front(), "conn-shutdown");
  EXPECT_EQ(tail.back(), "state 0");
  const std::vector<ConnectionState> heard = m_recorder.States();
  // The list also holds the states of the sign-on and the reconnect, so just its last two entries
  // belong to the sign-off.
  EXPECT_EQ(std::vector<ConnectionState>(heard.end() - 2, heard.end()),
            (std::vector<ConnectionState>{ConnectionState_SigningOff, ConnectionState_Offline}));
  EXPECT_EQ(m_recorder.Count("offline"), 1u);
  KVET::CComPtr<IConnection> primary;
  // Having no primary connection is not an error: the call succeeds with a null pointer, so the
  // pointer has to be checked as well as the result.
  EXPECT_EQ(m_session->GetPrimaryConnection(&primary), S_OK);
  EXPECT_FALSE(primary);
}

TEST_F(SessionSignOnTest, WithoutAutoReconnectALostLinkEndsOffline) {
  Configure(kBaseFlags);
  SignOnToOnline();
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  // Without the flag the session goes straight to offline, and the listener gets the socket error
  // of the lost link as the reason.
  EXPECT_FALSE(m_recorder.Heard(ConnectionState_ReconnectPending));
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Socket);
  EXPECT_EQ(m_recorder.Count("offline"), 1u);
}

TEST_F(SessionSignOnTest, WrongPasswordAndRefusalsEndTheSignOn) {
  // Reconnecting is switched on here to show that it does not apply to a sign-on that has never
  // reached online.
  Configure(kBaseFlags | SessionFlags_AutoReconnect);
  ASSERT_EQ(m_session->SignOn(kAccount16, u"wrong password"), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Authorizer);
  EXPECT_EQ(m_recorder.states.back().code, 5);
  EXPECT_EQ(m_recorder.offlineCode, 5);

  // Refused first sign-ons are never retried, whether the code is retried later or not.
  for (int32_t code : {1, 2, 5, 24, 27}) {
    // Each round is judged by its own states. An Offline left over from the round before would
    // otherwise still count as heard.
    m_recorder.states.clear();
    m_login->SetRefusal(code);
    ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK) << code;
    ASSERT_TRUE(WaitHeard(ConnectionState_Offline)) << code;
    EXPECT_FALSE(m_recorder.Heard(ConnectionState_ReconnectPending)) << code;
    EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Authorizer) << code;
    EXPECT_EQ(m_recorder.states.back().code, code);
    EXPECT_EQ(m_recorder.offlineCode, code);
  }
  // No refused sign-on received a ticket, so none of them got as far as the main server.
  EXPECT_EQ(m_mainServer.ConnectionCount(), 0u);
}

TEST_F(SessionSignOnTest, TokenKeyRound) {
  Configure(kBaseFlags);
  m_login->SetTokenKey("246810");
  // A raw pointer, so the hook below holds no reference to the session. The fixture's m_session
  // keeps it alive while the hook can run.
  ISession* session = m_session;
  m_recorder.onTokenKey = [session] { EXPECT_EQ(session->SetTokenKey(u"246810"), S_OK); };
  ConnectionState stateAtToken = ConnectionState_Offline;
  // Asks the session from inside the notification, which shows the state it reports at that
  // moment. By the time SignOnToOnline returns, the state has moved on.
  m_recorder.onState = [&](ConnectionState state) {
    if (state == ConnectionState_TokenKeyRequired) session->GetState(&stateAtToken);
  };
  SignOnToOnline();
  EXPECT_EQ(stateAtToken, ConnectionState_TokenKeyRequired);
  const size_t token = IndexOf("token-key");
  // Stops the test if the event is missing, before the index is used to read the entry in front of
  // it.
  ASSERT_LT(token, m_recorder.events.size());
  EXPECT_EQ(m_recorder.events[token - 1], "state 150") << "the state is posted before the request";
  EXPECT_EQ(m_login->TokenKeys(), (std::vector<std::string>{"246810"}));
  EXPECT_TRUE(m_recorder.Last(ConnectionState_Online));
}

TEST_F(SessionSignOnTest, KeptForResumeAndResumed) {
  Configure(kBaseFlags);
  SignOnToOnline();
  EXPECT_EQ(m_session->SignOff(SignOffFlags_KeepForResume), S_OK);
  // The first request has not been carried out yet, and a repeated one is answered S_FALSE. The
  // same answer comes again below, once the session is paused.
  EXPECT_EQ(m_session->SignOff(SignOffFlags_KeepForResume), S_FALSE);
  ASSERT_TRUE(WaitHeard(ConnectionState_Paused));
  EXPECT_TRUE(m_recorder.Heard(ConnectionState_SigningOff));
  EXPECT_EQ(m_recorder.Count("offline"), 0u);
  EXPECT_EQ(m_session->SignOff(SignOffFlags_KeepForResume), S_FALSE);
  KVET::CComPtr<IAuthorizer> kept;
  EXPECT_EQ(m_session->GetAuthorizer(&kept), S_OK);
  EXPECT_TRUE(kept);

  // No account or password is given: the authorizer kept by the sign-off supplies the sign-on. It
  // still goes through a full round, hence the second login request and the second main
  // connection.
  ASSERT_EQ(m_session->SignOn(nullptr, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online, 2)) << m_mainServer.FailureText();
  EXPECT_EQ(m_login->LoginRequests().size(), 2u);
  EXPECT_EQ(m_mainServer.ConnectionCount(), 2u);
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  // Emptied first, so that a pointer found below can only come from the second call.
  kept.Release();
  EXPECT_EQ(m_session->GetAuthorizer(&kept), S_OK);
  EXPECT_FALSE(kept) << "a plain sign-off drops the authorizer";
}

// A session kept for a resumed sign-on that its host drops instead leaves nothing behind.
TEST_F(SessionSignOnTest, APausedSessionCanBeReleased) {
  Configure(kBaseFlags);
  SignOnToOnline();
  EXPECT_EQ(m_session->SignOff(SignOffFlags_KeepForResume), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Paused));
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
  listenable->UnregisterListener(GUID_NULL, &m_recorder);
  // This pointer holds a reference to the session too, so it has to go before releasing m_session
  // can be the test's last hold on it.
  listenable.Release();
  m_session.Release();
  // Lets work that is still posted run, along with the references it may hold, before the objects
  // are counted.
  QuibDispatchMessages(-1);
  // S_OK here means that no object is left alive. A cycle between the session and its connection
  // would keep the answer at S_FALSE.
  EXPECT_EQ(DllCanUnloadNow(), S_OK) << "the session and its kept connection hold each other";
}

TEST_F(SessionSignOnTest, SignOnAndSignOffRefusals) {
  EXPECT_EQ(m_session->SignOnEx(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_session->SignOff(SignOffFlags_None), S_FALSE);
  EXPECT_EQ(State(), ConnectionState_Offline);
  EXPECT_TRUE(m_recorder.events.empty());

  // A second session made directly, without the fixture's set-up, so it has no client name yet.
  KVET::CComPtr<ISession> nameless;
  ASSERT_EQ(
      DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&nameless)),
      S_OK);
  EXPECT_EQ(nameless->SignOnEx(&m_manual), ZOLT_E_NO_CLIENT_NAME);
  // The name is checked before the authorizer is asked, so a refused sign-on leaves no request
  // pending.
  EXPECT_EQ(m_manual.requests, 0);
}

TEST_F(SessionSignOnTest, AuthorizerAnswersMoveTheState) {
  ASSERT_EQ(m_session->SignOnEx(&m_manual), S_OK);
  ASSERT_EQ(m_manual.requests, 1);
  ITicketRequestor* requestor = m_manual.requestor;
  QuibDispatchMessages(-1);
  requestor->OnTicketProgress(nullptr, TicketProgress_Started);  // same state: nothing posted
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.States(), (std::vector<ConnectionState>{ConnectionState_Authorizing}));
  // Two changes are posted before a single dispatch, and the listener hears both in order: the
  // later one does not replace the earlier.
  requestor->OnTicketProgress(nullptr, TicketProgress_Exchanging);
  requestor->OnTokenKeyRequired(nullptr, u"", 0);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.States(),
            (std::vector<ConnectionState>{ConnectionState_Authorizing, ConnectionState_Connected,
                                          ConnectionState_TokenKeyRequired}));
  EXPECT_TRUE(m_recorder.promptWasNull) << "an empty prompt reaches the listener as null";
  // A second sign-on while one is under way is refused and changes nothing.
  EXPECT_EQ(m_session->SignOnEx(&m_manual), S_FALSE);
  EXPECT_EQ(m_manual.requests, 1);
  KVET::CComPtr<IError> refusal;
  ASSERT_EQ(KemoMakeError(ErrorCategory_Authorizer, 1, &refusal), S_OK);
  requestor->OnTicketError(nullptr, refusal);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_recorder.Last(ConnectionState_Offline));
  // The refusal's own code reaches the offline event, so the listener learns the reason there as
  // well as from the state change.
  EXPECT_EQ(m_recorder.offlineCode, 1);
}

// The socket error kept by a failover attempt belongs to that sign-on only: a later
// sign-on's own refusal is reported as itself.
TEST_F(SessionSignOnTest, AFailoverErrorDoesNotOutliveItsSignOn) {
  Configure(kBaseFlags | SessionFlags_EnterpriseFailover);
  ASSERT_EQ(m_session->SignOnEx(&m_manual), S_OK);
  KVET::CComPtr<IError> unreachable;
  ASSERT_EQ(KemoMakeError(ErrorCategory_Socket, 2, &unreachable), S_OK);
  m_manual.requestor->OnTicketError(nullptr, unreachable);
  QuibDispatchMessages(-1);
  ASSERT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_recorder.offlineCode, 2);

  // If the first sign-on's error were still kept, this one would end with socket error 2 instead
  // of the authorizer's code 1.
  ASSERT_EQ(m_session->SignOnEx(&m_manual), S_OK);
  KVET::CComPtr<IError> refusal;
  ASSERT_EQ(KemoMakeError(ErrorCategory_Authorizer, 1, &refusal), S_OK);
  m_manual.requestor->OnTicketError(nullptr, refusal);
  QuibDispatchMessages(-1);
  ASSERT_EQ(State(), ConnectionState_Offline);
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Authorizer);
  EXPECT_EQ(m_recorder.offlineCode, 1);
}

TEST_F(SessionSignOnTest, SignOnDuringAReconnectIsAcceleratedAndRetriedAgain) {
  Configure(kBaseFlags | SessionFlags_AutoReconnect);
  SignOnToOnline();
  EXPECT_EQ(m_session->SignOn(kAccount16, kPassword16), S_FALSE) << "busy while online";
  // Replaces the authorizer used for the sign-on, so the attempts from here on reach m_manual and
  // the test decides how each one ends.
  ASSERT_EQ(m_session->SetAuthorizer(&m_manual), S_OK);
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending));
  // No timer needed: the kept authorizer is asked at once.
  ASSERT_EQ(m_session->SignOn(nullptr, nullptr), S_OK);
  EXPECT_EQ(m_manual.requests, 1);
  EXPECT_EQ(State(), ConnectionState_Authorizing);
  KVET::CComPtr<IError> error;
  ASSERT_EQ(KemoMakeError(ErrorCategory_Socket, 5, &error), S_OK);
  m_manual.requestor->OnTicketError(nullptr, error);
  QuibDispatchMessages(-1);
  EXPECT_EQ(State(), ConnectionState_ReconnectPending) << "the reconnect starts again";
  // One millisecond is enough because the reconnect starts over with its immediate attempt. A
  // failed attempt within a running reconnect would be followed by a wait of 500 ms.
  m_timers->Advance(1);
  EXPECT_EQ(m_manual.requests, 2);
}

// Makes the recording managers for one group's class id. Nothing else holds a manager:
// its service must keep it once attached.
using TFakeManagerFactory = SessionTest::TManagerFactory<SessionTest::TFakeManager>;

// The group number sits in the low digits of the first field, here 2, and the remaining fields are
// the same as for other groups.
const GUID kGroupTwoManager = {
    0x5BE60002, 0x43F9, 0x11D2, {0x9F, 0xE0, 0x00, 0x60, 0xB0, 0x88, 0x3B, 0x25}};

// Group 2 served by the main server, then migrated to a second server; the old primary
// connection keeps group 1 as a secondary one.
class SessionMigrationTest : public SessionSignOnTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, because m_host and m_mainServer, changed below, belong to
    // it.
    SessionSignOnTest::SetUp();
    ASSERT_EQ(DwemRegisterClassObject(kGroupTwoManager, &m_factory), S_OK);
    ASSERT_TRUE(m_other.Start());
    m_otherHost = std::make_unique<TPelanGenericService>(m_other);
    // The same two bytes are passed to Migrate, since the session has to present them when it
    // connects to the second server.
    m_otherHost->SetCookie({7, 7});
    m_otherHost->SetGroups({1, 2});
    m_other.SetDefaultScript(m_otherHost->SignOnScript());
    m_host->SetGroups({1, 2});
    // The script is taken again after the groups were changed, so that the main server runs one
    // that includes group 2.
    m_mainServer.SetDefaultScript(m_host->SignOnScript());
  }
  void TearDown() override {
    // The session is torn down before the second server stops and the class id is withdrawn, so
    // neither disappears while the session may still use it.
    SessionSignOnTest::TearDown();
    EXPECT_EQ(m_other.FailureText(), "");
    m_other.Stop();
    DwemUnregisterClassObject(kGroupTwoManager);
  }
  // A failed ASSERT leaves just this helper, not the test that called it, so the test's own checks
  // still run afterwards.
  void SignOnAndMigrate(uint32_t flags) {
    Configure(flags);
    SignOnToOnline();
    ASSERT_TRUE(m_host->Migrate(0, {2}, "127.0.0.1", m_other.Port(), {7, 7}));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_otherHost->Online(0); }))
        << m_other.FailureText() << m_other.ConnectionCount()
        << ::testing::PrintToString(m_recorder.events)
        << ::testing::PrintToString(m_host->Commands(0));
  }
  TFakeManagerFactory m_factory;
  TPelanServer m_other;
  std::unique_ptr<TPelanGenericService> m_otherHost;
};

TEST_F(SessionMigrationTest, AMigratedGroupMovesToASecondaryConnection) {
  TPelanServer& other = m_other;
  Configure(kBaseFlags);
  SignOnToOnline();
  KVET::CComPtr<IConnection> first;
  m_session->GetPrimaryConnection(&first);
  ASSERT_TRUE(m_host->Migrate(0, {2}, "127.0.0.1", other.Port(), {7, 7}));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_otherHost->Online(0); }));
  {
    // The inner scope drops the manager and both connection pointers before the sign-off, so the
    // test does not keep them alive while the links close.
    KVET::CComPtr<IManager> manager;
    ASSERT_EQ(m_session->GetManager(2, nullptr, IID_IManager, reinterpret_cast<void**>(&manager)),
              S_OK);
    KVET::CComPtr<IConnection> carrier;
    KVET::CComPtr<IConnection> primary;
    static_cast<SessionTest::TFakeManager*>(manager.Get())->service->GetConnection(&carrier);
    m_session->GetPrimaryConnection(&primary);
    // Moved away from the primary connection: the new connection is the primary one.
    ASSERT_TRUE(carrier && primary);
    EXPECT_EQ(carrier.Get(), primary.Get());
    EXPECT_NE(carrier.Get(), first.Get());
    EXPECT_EQ(first->IsPrimaryConnection(), S_FALSE);
  }
  // The old primary connection is let go for the same reason: the check below expects its link to
  // close.
  first.Release();
  EXPECT_EQ(m_recorder.Count("conn-online"), 1u) << "a migrating connection is not announced";
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  // Both links end: the old primary kept group 1 and is shut down too.
  ASSERT_TRUE(
      QuibTest::RunUntil([&] { return other.PeerClosed(0) && m_mainServer.PeerClosed(0); }));
  QuibDispatchMessages(-1);
}

// The primary link lost for good ends the session, and with it the secondary links: none
// runs on holding a session that has signed off.
TEST_F(SessionMigrationTest, LosingThePrimaryLinkEndsTheSecondaryOnes) {
  SignOnAndMigrate(kBaseFlags);
  // After the migration the link to the second server is the primary one, so that server does the
  // reset. The main server's link is now the secondary.
  ASSERT_TRUE(m_other.Post(0, [](PelanTest::TPelanConnection& c) { c.Reset(); }));
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
  EXPECT_EQ(m_recorder.Count("offline"), 1u);
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Socket);
  // Nobody reset this link. The main server sees it close because the session ends it along with
  // the primary one.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_mainServer.PeerClosed(0); }))
      << "the secondary link stays up";
}

// A class object whose every creation fails.
class TFailingFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, const GUID&, void** out) override {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

TEST_F(SessionSignOnTest, AConnectionThatCannotBeMadeEndsTheSignOn) {
  ASSERT_EQ(m_session->SignOnEx(&m_manual), S_OK);
  KVET::CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
            S_OK);
  const uint8_t cookie[2] = {1, 2};
  ASSERT_EQ(ticket->Init(u"127.0.0.1", m_mainServer.Port(), 2, cookie), S_OK);
  TFailingFactory failing;
  // Takes over the connection class just for the ticket reply, so the session fails at the step
  // where it turns the ticket into a connection.
  ASSERT_EQ(DwemRegisterClassObject(CLSID_Connection, &failing), S_OK);
  // The caller gets E_FAIL, not the factory's E_OUTOFMEMORY.
  EXPECT_EQ(m_manual.requestor->OnTicketReply(nullptr, ticket), E_FAIL);
  // Withdrawn at once, because the factory is a local object and must not stay registered beyond
  // this test.
  DwemUnregisterClassObject(CLSID_Connection);
  // The state is already offline when the call returns, while the listener hears of it with the
  // next dispatch.
  EXPECT_EQ(State(), ConnectionState_Offline);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_recorder.Last(ConnectionState_Offline));
  EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Session);
  EXPECT_EQ(m_recorder.Count("offline"), 1u);
}

// A session kept for resume has no reconnect running (its retry settings are free again).
TEST_F(SessionSignOnTest, KeepForResumeStopsTheReconnect) {
  Configure(kBaseFlags | SessionFlags_AutoReconnect);
  SignOnToOnline();
  ASSERT_EQ(m_session->SetAuthorizer(&m_manual), S_OK);
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending));
  // The refusal serves as a probe: the retry timeout cannot be set while a reconnect runs, so the
  // S_OK further down proves that it has stopped.
  ASSERT_EQ(m_session->SetRetryTimeout(60), E_UNEXPECTED) << "refused while a reconnect runs";
  ASSERT_EQ(m_session->SignOff(SignOffFlags_KeepForResume), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Paused));
  EXPECT_EQ(m_session->SetRetryTimeout(60), S_OK);
  // Far longer than the delay of a pending attempt, so a timer still running would have asked the
  // authorizer by now.
  m_timers->Advance(40000);
  EXPECT_EQ(m_manual.requests, 0);
  EXPECT_EQ(State(), ConnectionState_Paused);
  // A paused session keeps its authorizer, so the test takes m_manual away from it before the
  // fixture is torn down.
  m_session->SetAuthorizer(nullptr);
}

// Records what a reservation's requestor hears.
class TTicketRecorder : public ZoltTest::TStackUnknown<ITicketRequestor, &IID_ITicketRequestor> {
 public:
  virtual ~TTicketRecorder() = default;
  HRESULT OnTicketReply(IUnknown*, ITicket*) override { return S_OK; }
  HRESULT OnTicketError(IUnknown*, IError*) override { return S_OK; }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress value) override {
    progress.push_back(value);
    return S_OK;
  }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return S_OK; }
  std::vector<int32_t> progress;
};

TEST_F(SessionSignOnTest, GroupsWithoutAManagerClassDoNotStopTheSignOn) {
  m_host->SetGroups({1, 0x44, 0x45});  // groups no manager class is made for
  m_mainServer.SetDefaultScript(m_host->SignOnScript());
  Configure(kBaseFlags);
  ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Online)) << ::testing::PrintToString(m_recorder.events)
                                                 << ::testing::PrintToString(m_host->Commands(0));
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(0); }));
  KVET::CComPtr<IUnknown> manager;
  // Asking for the group's manager directly still fails. The sign-on merely passes over the groups
  // it can make no manager for.
  EXPECT_TRUE(
      FAILED(m_session->GetManager(0x44, nullptr, IID_IUnknown, reinterpret_cast<void**>(&manager))));
}

TEST_F(SessionSignOnTest, ExternalServiceReservationGoesThroughThePrimaryConnection) {
  Configure(kBaseFlags);
  SignOnToOnline();
  KVET::CComQIPtr<ISessionInternal, &IID_ISessionInternal> internal(m_session);
  ASSERT_TRUE(internal);
  TTicketRecorder requestor;
  ASSERT_EQ(internal->RequestExternalService(ESID_AccountLinking, nullptr, &requestor, nullptr),
            S_OK);
  // This progress is reported during the request itself, without a dispatch. The message still has
  // to cross the link, which is why the next step waits for its body.
  EXPECT_EQ(requestor.progress, (std::vector<int32_t>{TicketProgress_Exchanging}));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_host->LastBody(0, 4).empty(); }));
  // Group 1, then TLV 0x28 of 16 bytes holding the service id.
  const Bytes expected = {0x00, 0x01, 0x00, 0x28, 0x00, 0x10, 0x7A, 0xE1, 0xDC, 0xE2, 0xC3,
                          0x65, 0x11, 0xD7, 0x82, 0x63, 0x00, 0xE0, 0x81, 0x10, 0x35, 0x94};
  EXPECT_EQ(m_host->LastBody(0, 4), expected);
  // The sign-off ends the pending reservation, while its requestor still lives.
  ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
  ASSERT_TRUE(WaitHeard(ConnectionState_Offline));
}

TEST_F(SessionSignOnTest, InstanceChangesAreHeardOnlyWhileOnline) {
  Configure(kBaseFlags);
  SignOnToOnline();
  KVET::CComQIPtr<ISessionInternal, &IID_ISessionInternal> internal(m_session);
  Bytes block;
  // Builds a user block by hand: the name's length and the name, a 16-bit zero, the number of
  // TLVs, then two TLVs of tag, length and value. That makes 1 + 5 + 2 + 2 + 2 * 6 = 22 bytes.
  PelanTest::PutU8(block, 5);
  block.insert(block.end(), {'o', 't', 'h', 'e', 'r'});
  PelanTest::PutU16(block, 0);
  PelanTest::PutU16(block, 2);
  for (uint16_t tag : {uint16_t{0x01}, uint16_t{0x14}}) {
    PelanTest::PutU16(block, tag);
    PelanTest::PutU16(block, 2);
    PelanTest::PutU16(block, tag == 0x01 ? 0x10 : 9);  // online; instance 9
  }
  KVET::CComPtr<IBuffer> data;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data));
  data->PutBlock(static_cast<int32_t>(block.size()), block.data());
  // Back to the start, so that the session reads the block from its first byte.
  data->SetPosition(0);
  ASSERT_EQ(internal->UpdateUserInfo(nullptr, data, true), S_OK);
  // The change is posted rather than reported inside the call, so the listener has heard nothing
  // until the dispatch below.
  EXPECT_EQ(m_recorder.Count("instance-info"), 0u);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.Count("instance-info"), 1u);
  int32_t count = 0;
  m_session->GetNumInstances(&count);
  EXPECT_EQ(count, 2);
}

// The reconnect table: after a lost link while online, the authorizer's error of the
// next attempt either keeps the reconnect going or ends it.
struct SRetryCase {
  ErrorCategory category;
  int32_t code;
  // True expects the session to stay in ReconnectPending and ask again after 500 ms; false expects
  // it to end offline with this error's code.
  bool retried;
};

class SessionReconnectTableTest : public SessionSignOnTest,
                                  public ::testing::WithParamInterface<SRetryCase> {};

TEST_P(SessionReconnectTableTest, ErrorDecidesWhetherToRetry) {
  const SRetryCase c = GetParam();
  Configure(kBaseFlags | SessionFlags_AutoReconnect);
  SignOnToOnline();
  // The sign-on used the login server. From here the reconnect asks m_manual, so the table's error
  // can be given as the answer.
  ASSERT_EQ(m_session->SetAuthorizer(&m_manual), S_OK);
  ResetMainConnection(0);
  ASSERT_TRUE(WaitHeard(ConnectionState_ReconnectPending));
  m_timers->Advance(1);  // the first attempt, at once
  ASSERT_EQ(m_manual.requests, 1);
  KVET::CComPtr<IError> error;
  ASSERT_EQ(KemoMakeError(c.category, c.code, &error), S_OK);
  m_manual.requestor->OnTicketError(nullptr, error);
  QuibDispatchMessages(-1);
  if (c.retried) {
    EXPECT_EQ(State(), ConnectionState_ReconnectPending);
    // The second attempt waits 500 ms, after which the count goes from 1 to 2.
    m_timers->Advance(500);
    EXPECT_EQ(m_manual.requests, 2);
  } else {
    EXPECT_TRUE(m_recorder.Last(ConnectionState_Offline));
    // The code reported is the one from the failed attempt, not that of the link lost before it.
    EXPECT_EQ(m_recorder.states.back().code, c.code);
    // Much longer than the 500 ms a retry would wait, so an unchanged count shows that no further
    // attempt is scheduled.
    m_timers->Advance(32000);
    EXPECT_EQ(m_manual.requests, 1);
  }
}

// Category and code decide together: code 1 is retried as a socket error but ends the reconnect as
// an authorizer, connection or session error. Socket codes do not split at a limit either: 21 and
// 30 are retried, 22 between them is not.
INSTANTIATE_TEST_SUITE_P(Table, SessionReconnectTableTest,
                         ::testing::Values(SRetryCase{ErrorCategory_Authorizer, 2, true},
                                           SRetryCase{ErrorCategory_Authorizer, 26, true},
                                           SRetryCase{ErrorCategory_Socket, 1, true},
                                           SRetryCase{ErrorCategory_Socket, 21, true},
                                           SRetryCase{ErrorCategory_Socket, 30, true},
                                           SRetryCase{ErrorCategory_Authorizer, 1, false},
                                           SRetryCase{ErrorCategory_Authorizer, 5, false},
                                           SRetryCase{ErrorCategory_Socket, 9, false},
                                           SRetryCase{ErrorCategory_Socket, 22, false},
                                           SRetryCase{ErrorCategory_Connection, 1, false},
                                           SRetryCase{ErrorCategory_Session, 1, false}));

}  // namespace
