// A linked session signs on through its online parent with the account-linking
// authorizer: the parent's generic service asks for the external service and the
// redirect takes the linked session online on the main server; refusals and time-outs
// of the parent's request reach the linked session as login errors.
#include <gtest/gtest.h>

#include "interfaces/net_lists.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"
#include "tests/core/session/signon_fixture.h"

namespace SessionTest {
namespace {

// Signs on a second session, held in m_linked, through the fixture's own session acting as its
// parent. The authorizer is the tie between the two: it is initialized with the parent and the
// linked name and handed to the linked session's SignOnEx, after which the request travels on the
// parent's connection. So the parent must be online first. Results come in through the message
// loop, so the tests pump with RunUntil and read states and error codes from a recorder listening
// to the linked session. Teardown takes the linked session offline before the parent and the
// servers go.
class LinkedSessionTest : public SessionSignOnTest {
 protected:
  void SetUp() override {
    SessionSignOnTest::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&m_linked)),
              S_OK);
    ASSERT_EQ(m_linked->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_linked);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_linkedRecorder), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_QovAuthorizer, IID_IQovAuthorizer,
                                       reinterpret_cast<void**>(&m_qov)),
              S_OK);
  }
  // The state is checked first because a session that never left Offline may have recorded
  // nothing, and waiting for an Offline entry would then fail. The recorder is unregistered while
  // the session still exists, and the base teardown comes last because the linked sign-on leans on
  // the parent.
  void TearDown() override {
    if (m_linked) {
      ConnectionState state = ConnectionState_Offline;
      m_linked->GetState(&state);
      if (state != ConnectionState_Offline) {
        m_linked->SignOff(SignOffFlags_None);
        EXPECT_TRUE(QuibTest::RunUntil([&] { return m_linkedRecorder.Last(ConnectionState_Offline); }));
      }
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_linked);
      listenable->UnregisterListener(GUID_NULL, &m_linkedRecorder);
    }
    m_linked.Release();
    m_qov.Release();
    SessionSignOnTest::TearDown();
  }
  // The parent online, then the linked session's sign-on through it.
  void SignOnLinked() {
    Configure(kBaseFlags);
    SignOnToOnline();
    // The authorizer stays bound to this parent and name, so a later SignOnEx can pass the same
    // object again without another Init.
    ASSERT_EQ(m_qov->Init(m_session), S_OK);
    ASSERT_EQ(m_qov->SetUsername(u"Linked Name"), S_OK);
    ASSERT_EQ(m_linked->SignOnEx(m_qov), S_OK);
  }

  TSessionRecorder m_linkedRecorder;
  KVET::CComPtr<ISession> m_linked;
  KVET::CComPtr<IQovAuthorizer> m_qov;
};

TEST_F(LinkedSessionTest, TheRedirectOfTheParentsRequestTakesTheLinkedSessionOnline) {
  // The redirect leads back to the same main server, so the linked session's link becomes its
  // second connection, index 1, while the parent keeps index 0.
  m_host->SetServiceRedirect("127.0.0.1", m_mainServer.Port(), kCookie);
  SignOnLinked();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_linkedRecorder.Heard(ConnectionState_Online); }))
      << m_mainServer.FailureText();
  // Group 1, TLV 0x28 with the account-linking id, then the linked name.
  Bytes expected = {0x00, 0x01, 0x00, 0x28, 0x00, 0x10, 0x7A, 0xE1, 0xDC, 0xE2, 0xC3,
                    0x65, 0x11, 0xD7, 0x82, 0x63, 0x00, 0xE0, 0x81, 0x10, 0x35, 0x94,
                    0x00, 0x01, 0x00, 0x0B};
  // The last two bytes above, 0x00 0x0B, are the length of this name: 11 characters, including the
  // space.
  for (char c : std::string("Linked Name")) expected.push_back(static_cast<uint8_t>(c));
  // The request is looked up on connection 0, which shows that it went out over the parent's link
  // and not over one of the linked session's own.
  EXPECT_EQ(m_host->LastBody(0, 4), expected);
  // The session can report Online before the server has read the last frame, so the host's view
  // needs a wait of its own.
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(1); })) << "the linked connection";
  EXPECT_EQ(m_loginServer.ConnectionCount(), 1u) << "only the parent asked the login server";
}

// Both cases run in one test body and share the parent: the first pass signs it on, the second
// finds it online and only repeats the linked sign-on. The refusal has to run first, since the
// time-out case replaces the host object that carries the configured error.
TEST_F(LinkedSessionTest, ARefusalOrATimeOutOfTheParentsRequestEndsTheLinkedSignOn) {
  struct SCase {
    const char* name;
    bool timeOut;
    int32_t code;
  } cases[] = {{"refusal 5/17", false, 17}, {"time-out", true, 26}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.timeOut) m_host->SetServiceError(5, 17);
    if (c.timeOut) {
      m_host = std::make_unique<TPelanGenericService>(m_mainServer);  // answers nothing
      m_host->SetCookie(kCookie);
      m_mainServer.SetDefaultScript(m_host->SignOnScript());
    }
    // The previous case ended with Offline; without clearing, the waits below would be satisfied
    // by that old entry.
    m_linkedRecorder.states.clear();
    if (State() == ConnectionState_Offline) {
      SignOnLinked();
    } else {
      ASSERT_EQ(m_linked->SignOnEx(m_qov), S_OK);
    }
    if (c.timeOut) {
      // Manual timers move only when advanced, so up to 4 steps of 10000 ms, 40 seconds in all,
      // are played. Messages are dispatched after each step so that posted results arrive, and the
      // loop stops once the linked session is offline.
      for (int i = 0; i < 4 && !m_linkedRecorder.Last(ConnectionState_Offline); ++i) {
        m_timers->Advance(10000);
        QuibDispatchMessages(-1);
      }
    }
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_linkedRecorder.Last(ConnectionState_Offline); }));
    const SHeardState& last = m_linkedRecorder.states.back();
    EXPECT_EQ(last.category, ErrorCategory_Authorizer);
    // A refusal passes the host's own code through, 17 as set above, while a time-out yields 26;
    // both arrive under the authorizer category.
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(State(), ConnectionState_Online) << "the parent stays online";
  }
}

// The sessions CreateLinkedSessions makes are configured as their parent and sign on
// through it with their own account-linking authorizer.
TEST_F(LinkedSessionTest, CreatedLinkedSessionsSignOnThroughTheirParent) {
  m_host->SetServiceRedirect("127.0.0.1", m_mainServer.Port(), kCookie);
  Configure(kBaseFlags);
  // The locale and flags are set before the linked sessions are made, because the checks below
  // expect each value to be taken over at creation.
  ASSERT_EQ(m_session->SetLocale(u"de", u"at", nullptr), S_OK);
  KVET::CComPtr<IStringList> names;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(&names)),
            S_OK);
  names->AddString(u"First Link");
  names->AddString(u"Second Link");
  KVET::CComPtr<IObjectList> sessions;
  ASSERT_EQ(m_session->CreateLinkedSessions(names, &sessions), S_OK);
  int32_t count = 0;
  sessions->GetCount(&count);
  ASSERT_EQ(count, 2);
  KVET::CComPtr<ISession> second;
  // Index 1 must be the session for the second name; the request body checked at the end confirms
  // that the list keeps the order of the names.
  ASSERT_EQ(sessions->GetObjectWithInterface(1, IID_ISession, reinterpret_cast<void**>(&second)), S_OK);
  sessions.Release();
  KVET::CComQIPtr<ISessionInternal, &IID_ISessionInternal> internal(second.Get());
  char16_t* language = nullptr;
  ASSERT_EQ(internal->GetLocale(&language, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(language), u"de");
  // GetLocale hands the string to the caller, who frees it; the null arguments leave out the parts
  // not wanted.
  QuibFreeString(language);
  uint32_t flags = 0;
  second->GetFlags(&flags);
  EXPECT_EQ(flags, kBaseFlags);
  KVET::CComPtr<IAuthorizer> authorizer;
  ASSERT_EQ(second->GetAuthorizer(&authorizer), S_OK);
  KVET::CComQIPtr<IQovAuthorizer, &IID_IQovAuthorizer> qov(authorizer.Get());
  EXPECT_TRUE(qov);
  // The test's references are dropped so that the sign-on below relies on the authorizer the
  // session itself holds.
  authorizer.Release();
  qov.Release();

  // The parent may still be offline while linked sessions are created, but it must be online
  // before one of them signs on.
  SignOnToOnline();
  TSessionRecorder recorder;
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(second);
  ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &recorder), S_OK);
  // A null authorizer makes the session use the one it was given at creation.
  ASSERT_EQ(second->SignOnEx(nullptr), S_OK);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return recorder.Heard(ConnectionState_Online); }))
      << m_mainServer.FailureText();
  Bytes name = PelanTest::Bytes{0x00, 0x01, 0x00, 0x0B};
  for (char c : std::string("Second Link")) name.push_back(static_cast<uint8_t>(c));
  const Bytes body = m_host->LastBody(0, 4);
  ASSERT_GE(body.size(), name.size());
  // Only the tail is compared: 4 bytes of type and length plus 11 of name, 15 in all. The size
  // check before it keeps the start iterator inside the body.
  EXPECT_EQ(Bytes(body.end() - static_cast<std::ptrdiff_t>(name.size()), body.end()), name);
  second->SignOff(SignOffFlags_None);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return recorder.Last(ConnectionState_Offline); }));
  // The recorder is a local, so it must be unregistered before it goes out of scope.
  listenable->UnregisterListener(GUID_NULL, &recorder);
}

}  // namespace
}  // namespace SessionTest
