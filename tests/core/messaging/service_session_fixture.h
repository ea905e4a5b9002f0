// Fixture of the smaller service managers through a signed-on core session: the PELAN
// test server announces the generic group, the message service and the families of
// administration (7), alerts (0x18), directory search (0x0F) and VYX queries (0x15),
// each answered from its table (tests/support/pelan_*_service.h); the session signs on
// with a ticket handed to a manual authorizer; time-outs run on the manual timers.
//
// Test's thread only.
#ifndef TESTS_CORE_MESSAGING_SERVICE_SESSION_FIXTURE_H
#define TESTS_CORE_MESSAGING_SERVICE_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/signon_ticket.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/pelan_admin_service.h"
#include "tests/support/pelan_alert_service.h"
#include "tests/support/pelan_rilk_service.h"
#include "tests/support/pelan_tolv_service.h"
#include "tests/support/pelan_vyx_service.h"

namespace MessagingTest {

using PelanTest::Bytes;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// The bytes of a buffer from its cursor to its end.
inline Bytes BufferBytes(IBuffer* buffer) {
  Bytes out;
  if (!buffer) return out;
  int32_t at = 0;
  int32_t total = 0;
  buffer->GetPosition(&at);
  buffer->GetTotalBytes(&total);
  for (int32_t i = at; i < total; ++i) {
    uint8_t byte = 0;
    buffer->GetU08AtPosition(i, &byte);
    out.push_back(byte);
  }
  return out;
}

// A GUID in its wire form (the first three fields big-endian).
inline Bytes GuidBytes(const GUID& id) {
  Bytes out;
  PelanTest::PutU32(out, id.Data1);
  PelanTest::PutU16(out, id.Data2);
  PelanTest::PutU16(out, id.Data3);
  out.insert(out.end(), id.Data4, id.Data4 + 8);
  return out;
}

struct SErrorSeen {
  ErrorCategory category = ErrorCategory_Kemo;
  int32_t code = -1;
  int32_t subcode = -1;
  std::string url;
};

inline SErrorSeen Seen(IError* error) {
  SErrorSeen out;
  if (!error) return out;
  error->GetCategory(&out.category);
  error->GetCode(&out.code);
  error->GetSubcode(&out.subcode);
  char16_t* url = nullptr;
  if (SUCCEEDED(error->GetUrl(&url))) out.url = Narrow(url);
  QuibFreeString(url);
  return out;
}

class ServiceSessionTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_server);
    m_host->SetGroups({PelanTest::kGenericGroup, PelanTest::kTolvGroup, PelanTest::kAdminGroup,
                       PelanTest::kAlertGroup, PelanTest::kRilkGroup, PelanTest::kVyxGroup});
    m_host->SetCookie(SessionTest::kCookie);
    m_tolv = std::make_unique<PelanTest::TPelanTolvService>(m_server);
    m_tolv->SetAccount(0, SessionTest::kAccount);
    m_admin = std::make_unique<PelanTest::TPelanAdminService>(m_server);
    m_alerts = std::make_unique<PelanTest::TPelanAlertService>(m_server);
    m_rilk = std::make_unique<PelanTest::TPelanRilkService>(m_server);
    m_vyx = std::make_unique<PelanTest::TPelanVyxService>(m_server);
    m_server.SetDefaultScript(m_host->SignOnScript());
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&m_session)),
        S_OK);
    ASSERT_EQ(m_session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
  }
  void TearDown() override {
    ReleaseManagers();
    if (m_session && State() != ConnectionState_Offline) SignOff();
    m_authorizer.requestor.Release();
    m_session.Release();
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    m_timers.reset();
    TCoreFixture::TearDown();
  }
  // A test releases the managers it got (and unregisters its listeners) here.
  virtual void ReleaseManagers() {}

  ConnectionState State() {
    ConnectionState state = ConnectionState_Offline;
    m_session->GetState(&state);
    return state;
  }
  // Signs on (again) through the manual authorizer and waits for online.
  void SignOn() {
    ASSERT_EQ(m_session->SignOnEx(&m_authorizer), S_OK);
    ASSERT_TRUE(m_authorizer.requestor);
    KVET::CComPtr<ITicket> ticket;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
              S_OK);
    const Bytes& cookie = SessionTest::kCookie;
    ASSERT_EQ(ticket->Init(u"127.0.0.1", m_server.Port(), static_cast<int32_t>(cookie.size()),
                           cookie.data()),
              S_OK);
    KVET::CComPtr<ITicketRequestor> requestor = m_authorizer.requestor;
    m_authorizer.requestor.Release();
    ASSERT_EQ(requestor->OnTicketReply(nullptr, ticket), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Online; }))
        << m_server.FailureText();
  }
  void SignOff() {
    m_session->SignOff(SignOffFlags_None);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
  }
  // The session's manager of a group, asked for by interface.
  template <class I>
  KVET::CComPtr<I> Manager(uint16_t group, const GUID& iid) {
    KVET::CComPtr<I> manager;
    EXPECT_EQ(m_session->GetManager(group, nullptr, iid, reinterpret_cast<void**>(&manager)), S_OK);
    return manager;
  }
  // Runs the loop until the family has received n commands of the type.
  bool WaitCommands(PelanTest::TPelanFamilyService& family, uint16_t type, size_t n = 1) {
    return QuibTest::RunUntil([&] { return family.Commands(type).size() >= n; });
  }
  // The connection the session signed on with last.
  size_t Connection() { return m_server.ConnectionCount() - 1; }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
  std::unique_ptr<PelanTest::TPelanTolvService> m_tolv;
  std::unique_ptr<PelanTest::TPelanAdminService> m_admin;
  std::unique_ptr<PelanTest::TPelanAlertService> m_alerts;
  std::unique_ptr<PelanTest::TPelanRilkService> m_rilk;
  std::unique_ptr<PelanTest::TPelanVyxService> m_vyx;
  SessionTest::TManualAuthorizer m_authorizer;
  KVET::CComPtr<ISession> m_session;
};

}  // namespace MessagingTest

#endif  // TESTS_CORE_MESSAGING_SERVICE_SESSION_FIXTURE_H
