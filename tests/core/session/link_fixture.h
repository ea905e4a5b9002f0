// Fixture of the service and connection tests: a test session, a connection whose GIRT
// stream is a recording fake, manual timers, and helpers that play the host's side of
// the group-1 dialogue by handing KEMO commands to the connection.
#ifndef TESTS_CORE_SESSION_LINK_FIXTURE_H
#define TESTS_CORE_SESSION_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include "core/net/error.h"
#include "core/session/connection.h"
#include "tests/core/session/session_harness.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"

namespace SessionTest {

// One rate class: its id and (group, subtype) pairs.
struct SRateClass {
  uint16_t id;
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  uint8_t limited = 0;
};

inline Bytes RateRecord(uint16_t id, uint8_t limited = 0) {
  Bytes out;
  PelanTest::PutU16(out, id);
  for (uint32_t v : {80u, 3000u, 2500u, 2000u, 1000u, 5000u, 6000u, 0u}) PelanTest::PutU32(out, v);
  PelanTest::PutU8(out, limited);
  return out;
}

inline Bytes RateReply(const std::vector<SRateClass>& classes) {
  Bytes out;
  PelanTest::PutU16(out, static_cast<uint16_t>(classes.size()));
  for (const auto& c : classes) PelanTest::PutBytes(out, RateRecord(c.id, c.limited));
  for (const auto& c : classes) {
    PelanTest::PutU16(out, c.id);
    PelanTest::PutU16(out, static_cast<uint16_t>(c.pairs.size()));
    for (const auto& p : c.pairs) {
      PelanTest::PutU16(out, p.first);
      PelanTest::PutU16(out, p.second);
    }
  }
  return out;
}

class TLinkFixture : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = new ZoltTest::TManualTimers();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    if (m_fakeStream) {
      ASSERT_EQ(DwemRegisterClassObject(CLSID_GirtStream, &m_streams), S_OK);
    }
    MakeTestSession(&m_session, m_sessionRef);
    ASSERT_TRUE(m_sessionRef);
    ASSERT_EQ(m_session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
  }
  void TearDown() override {
    if (m_connection) m_connection->Disconnect();
    m_session->primary = nullptr;
    m_connection.Release();
    m_session->ReleaseAll();
    m_sessionRef.Release();
    QuibDispatchMessages(-1);
    if (m_fakeStream) DwemUnregisterClassObject(CLSID_GirtStream);
    delete m_timers;
    TCoreFixture::TearDown();
  }

  // A new connection of the session (primary or not), not yet connected.
  void Create(bool primary = true) {
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                       reinterpret_cast<void**>(&m_connection)),
              S_OK);
    ASSERT_EQ(m_connection->Init(m_sessionRef, false, false), S_OK);
    if (primary) m_session->primary = m_connection;
  }
  // A connection of the session, connected to the fake stream (state 100).
  void Open(bool primary = true) {
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                       reinterpret_cast<void**>(&m_connection)),
              S_OK);
    ASSERT_EQ(m_connection->Init(m_sessionRef, false, false), S_OK);
    if (primary) m_session->primary = m_connection;
    KVET::CComPtr<ITicket> ticket = Ticket(u"127.0.0.1", 5190);
    ASSERT_EQ(m_connection->Connect(ticket, nullptr, nullptr), S_OK);
    m_stream = m_streams.last;
    ASSERT_NE(m_stream, nullptr);
  }
  KVET::CComPtr<ITicket> Ticket(const char16_t* host, int32_t port) {
    KVET::CComPtr<ITicket> ticket;
    DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket));
    const uint8_t cookie[4] = {1, 2, 3, 4};
    EXPECT_EQ(ticket->Init(host, port, 4, cookie), S_OK);
    return ticket;
  }
  IGirtStreamOwner* Owner() {
    return static_cast<IGirtStreamOwner*>(static_cast<ZOLT::TConnection*>(m_connection.Get()));
  }
  // The peer's sign-on frame (state 200).
  void PeerSignOn() {
    KVET::CComPtr<IBuffer> signOn = MakeBuffer({0, 0, 0, 1});
    ASSERT_EQ(Owner()->OnConnect(m_stream, signOn), S_OK);
  }
  void Deliver(uint16_t group, uint16_t type, const Bytes& body, uint32_t requestId = 0,
               uint16_t flags = 0, const Bytes& extension = {}) {
    KVET::CComPtr<IBuffer> command =
        MakeKemo(group, type, requestId ? requestId : type, body, flags, extension);
    ASSERT_EQ(Owner()->ProcessData(m_stream, command), S_OK);
  }
  // The request id the client used for the last command of a type.
  uint32_t SentRequestId(uint16_t type) {
    uint32_t id = 0;
    for (const auto& kemo : m_stream->Kemos()) {
      if (kemo.type == type) id = kemo.requestId;
    }
    return id;
  }
  bool Sent(uint16_t type) {
    for (uint16_t t : m_stream->SentTypes()) {
      if (t == type) return true;
    }
    return false;
  }
  // Host online with the groups, versions 1 each (group 1: 4), and a rate reply with
  // one class covering group 2 subtype 6.
  void ToRates(std::initializer_list<uint16_t> groups) {
    PeerSignOn();
    Bytes online;
    for (uint16_t g : groups) PelanTest::PutU16(online, g);
    Deliver(1, ZOLT::kGenericHostOnline, online);
    Bytes versions;
    for (uint16_t g : groups) {
      PelanTest::PutU16(versions, g);
      PelanTest::PutU16(versions, g == 1 ? 4 : 1);
    }
    Deliver(1, ZOLT::kGenericHostVersions, versions);
    Deliver(1, ZOLT::kGenericRateReply, RateReply({{1, {{2, 6}}}}));
  }
  void SelfInfo() {
    Bytes body;  // a minimal user record: name "me", warning 0, no TLVs
    PelanTest::PutU8(body, 2);
    body.push_back('m');
    body.push_back('e');
    PelanTest::PutU16(body, 0);
    PelanTest::PutU16(body, 0);
    Deliver(1, ZOLT::kGenericSelfInfo, body, SentRequestId(ZOLT::kGenericSelfInfoQuery));
  }
  ConnectionState State() {
    ConnectionState state = ConnectionState_Offline;
    m_connection->GetState(&state);
    return state;
  }
  std::vector<ConnectionState> SessionStates() {
    std::vector<ConnectionState> out;
    for (const auto& s : m_session->states) out.push_back(s.first);
    return out;
  }
  static std::vector<ConnectionState> States(const TFakeManager* manager) {
    std::vector<ConnectionState> out;
    for (const auto& s : manager->states) out.push_back(s.first);
    return out;
  }

  bool m_fakeStream = true;  // GIRT streams are recording fakes
  ZoltTest::TManualTimers* m_timers = nullptr;
  TFakeStreamFactory m_streams;
  TTestSession* m_session = nullptr;
  KVET::CComPtr<ISessionInternal> m_sessionRef;
  KVET::CComPtr<IConnectionInternal> m_connection;
  TFakeStream* m_stream = nullptr;
};

}  // namespace SessionTest

#endif  // TESTS_CORE_SESSION_LINK_FIXTURE_H
