// Fixture of the sign-on tests: the scripted login server (group 0x17) that hands out the
// ticket and the main server that runs the connection's start-up, both on loopback, a
// session with a recording listener, manual timers, and an authorizer answered by hand.
#ifndef TESTS_CORE_SESSION_SIGNON_FIXTURE_H
#define TESTS_CORE_SESSION_SIGNON_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/signon_ticket.h"
#include "tests/core/session/session_recorder.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"

namespace SessionTest {

using PelanTest::Bytes;
using PelanTest::TPelanGenericService;
using PelanTest::TPelanLoginService;
using PelanTest::TPelanServer;

// A session gets online here in one of two ways. SignOnToOnline uses the account and password at
// the login server, whose ticket leads on to the main server, and needs Configure first to set the
// login server's port. SignOnByHand bypasses the login server: the test itself answers the ticket
// request with the given server's port and the same cookie. Both wait by running the message loop
// until the session is online, and both have a matching path down that signs off, stops listening
// and drops the references.
inline const char kAccount[] = "Test User";
// The narrow spelling goes to the login service and the wide one to SignOn, so the two must stay
// equal.
inline const char16_t kAccount16[] = u"Test User";
inline const char kPassword[] = "Secret-Pw42";
inline const char16_t kPassword16[] = u"Secret-Pw42";
// The login service, the main server's service and the ticket made by hand all use this value, so
// a session presents the cookie that the main server was told about.
inline const Bytes kCookie = {9, 8, 7, 6, 5};
constexpr uint32_t kBaseFlags = 0x4;

// An authorizer the test answers for by hand.
class TManualAuthorizer : public IAuthorizer {
 public:
  virtual ~TManualAuthorizer() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The output is already null at this point, so a refused query never leaves an old pointer
    // behind.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IAuthorizer)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IAuthorizer*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, since the fixture holds this object as a plain member. It must
  // therefore outlive every session that uses it.
  uint32_t Release() override { return --refs; }
  // Returning success without a ticket leaves the sign-on pending until the test calls
  // OnTicketReply on the stored requestor. A further request replaces the requestor and raises the
  // count.
  HRESULT RequestTicket(ITicketRequestor* asker, IUnknown*) override {
    requestor = asker;
    ++requests;
    return S_OK;
  }
  HRESULT GetState(TicketProgress* out) override {
    *out = TicketProgress_Idle;
    return S_OK;
  }
  // This is a counted reference that keeps the asker alive, so both ways down release it
  // explicitly.
  KVET::CComPtr<ITicketRequestor> requestor;
  int requests = 0;
  uint32_t refs = 0;
};

// Makes a session that `recorder` listens to and signs it on through `authorizer`, answered
// by hand with a ticket for `server`; returns once the session is online.
inline void SignOnByHand(KVET::CComPtr<ISession>& session, TSessionRecorder& recorder,
                         TManualAuthorizer& authorizer, TPelanServer& server) {
  // A failed ASSERT leaves only this helper and the calling test runs on, perhaps with no session
  // at all. SignOffAndRelease accepts a null session for that reason.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&session)),
            S_OK);
  ASSERT_EQ(session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(session);
  ASSERT_TRUE(listenable);
  // Listening starts before the sign-on, so the recorder can hear the first state changes too.
  ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &recorder), S_OK);
  ASSERT_EQ(session->SignOnEx(&authorizer), S_OK);
  KVET::CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
            S_OK);
  ASSERT_EQ(ticket->Init(u"127.0.0.1", server.Port(), static_cast<int32_t>(kCookie.size()),
                         kCookie.data()),
            S_OK);
  // The requestor is used without running the loop first, so SignOnEx must have called
  // RequestTicket before it returned.
  ASSERT_EQ(authorizer.requestor->OnTicketReply(nullptr, ticket), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    ConnectionState state = ConnectionState_Offline;
    session->GetState(&state);
    return state == ConnectionState_Online;
  })) << server.FailureText();
}

// Signs a session made by SignOnByHand off (when it is on), waits for offline, stops
// listening and lets go of it.
inline void SignOffAndRelease(KVET::CComPtr<ISession>& session, TSessionRecorder& recorder,
                              TManualAuthorizer& authorizer) {
  // Only a live session is signed off, but the requestor and the session pointer are cleared in
  // any case.
  if (session) {
    ConnectionState state = ConnectionState_Offline;
    session->GetState(&state);
    if (state != ConnectionState_Offline) {
      session->SignOff(SignOffFlags_None);
      // Going offline needs the message loop to run. EXPECT lets the clean-up below go on even if
      // the wait fails.
      EXPECT_TRUE(QuibTest::RunUntil([&] {
        session->GetState(&state);
        return state == ConnectionState_Offline;
      }));
    }
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(session);
    if (listenable) listenable->UnregisterListener(GUID_NULL, &recorder);
  }
  authorizer.requestor.Release();
  session.Release();
}

class SessionSignOnTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // The manual timers are registered before the session exists, so nothing it starts can come
    // ahead of them.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_loginServer.Start());
    ASSERT_TRUE(m_mainServer.Start());
    m_login = std::make_unique<TPelanLoginService>(m_loginServer);
    m_login->SetAccount(kAccount, kPassword);
    m_login->SetProductText(ZOLT::kVonkProductText);
    // The main server is already started when its port is put into the ticket. The cookie has to
    // match the one given to m_host below.
    m_login->SetTicket("127.0.0.1", m_mainServer.Port(), kCookie);
    m_loginServer.SetDefaultScript(TPelanLoginService::LoginScript());
    m_host = std::make_unique<TPelanGenericService>(m_mainServer);
    m_host->SetCookie(kCookie);
    m_mainServer.SetDefaultScript(m_host->SignOnScript());
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&m_session)),
        S_OK);
    ASSERT_EQ(m_session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
    ASSERT_TRUE(listenable);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_recorder), S_OK);
  }
  void TearDown() override {
    if (m_session && State() != ConnectionState_Offline) {
      m_session->SignOff(SignOffFlags_None);
      EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
    }
    // The stored requestor would otherwise still hold its reference when the session is let go.
    m_manual.requestor.Release();
    if (m_session) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
    }
    m_session.Release();
    // Messages still queued are dispatched after the session is released and while the servers are
    // still running.
    QuibDispatchMessages(-1);
    // A server's recorded failure fails the test here even if the test's own checks all passed.
    EXPECT_EQ(m_loginServer.FailureText(), "");
    EXPECT_EQ(m_mainServer.FailureText(), "");
    m_loginServer.Stop();
    m_mainServer.Stop();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  void Configure(uint32_t flags) {
    ASSERT_EQ(m_session->SetConfiguration(u"127.0.0.1", m_loginServer.Port(), nullptr, flags),
              S_OK);
  }
  ConnectionState State() {
    ConnectionState state = ConnectionState_Offline;
    m_session->GetState(&state);
    return state;
  }
  // This counts the whole recording, not the current state: online, offline, online gives 2 for
  // online.
  size_t HeardCount(ConnectionState state) {
    size_t n = 0;
    for (const auto& s : m_recorder.states) n += s.state == state;
    return n;
  }
  // Runs the loop until the listener has heard state n times.
  bool WaitHeard(ConnectionState state, size_t n = 1) {
    // Earlier visits count as well, so waiting for a second sign-on needs n = 2; with n = 1 the
    // condition already holds.
    return QuibTest::RunUntil([&] { return HeardCount(state) >= n; });
  }
  void SignOnToOnline() {
    ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
    ASSERT_TRUE(WaitHeard(ConnectionState_Online))
        << m_loginServer.FailureText() << m_mainServer.FailureText();
  }
  // This checks only that the reset could be posted. The caller still has to wait for the session
  // to react.
  void ResetMainConnection(size_t index) {
    ASSERT_TRUE(m_mainServer.Post(index, [](PelanTest::TPelanConnection& c) { c.Reset(); }));
  }
  // Gives the first match, or the number of events if there is none, so a missing event sorts
  // after all recorded ones when two positions are compared.
  size_t IndexOf(const std::string& event) {
    for (size_t i = 0; i < m_recorder.events.size(); ++i) {
      if (m_recorder.events[i] == event) return i;
    }
    return m_recorder.events.size();
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  TPelanServer m_loginServer;
  TPelanServer m_mainServer;
  // Both services are built on a server declared above them, so they are destroyed before it.
  std::unique_ptr<TPelanLoginService> m_login;
  std::unique_ptr<TPelanGenericService> m_host;
  TManualAuthorizer m_manual;
  TSessionRecorder m_recorder;
  // Declared last and so destroyed first, while the recorder and the authorizer it was given still
  // exist.
  KVET::CComPtr<ISession> m_session;
};

}  // namespace SessionTest

#endif  // TESTS_CORE_SESSION_SIGNON_FIXTURE_H
