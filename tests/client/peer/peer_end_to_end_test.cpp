// Peer sessions between two client sessions signed on to the PELAN test servers, through
// the real core agents: the servers route channel 2 between the sessions and give each
// session its real address (loopback), so the rendezvous sessions connect directly.
#include <stdio.h>

#include <string>
#include <vector>

#include "client/conversations/qel_im.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/pelan_codec.h"

namespace ImTest {
namespace {

constexpr char16_t kPeerE2eService[] = u"{5D1E8A2B-3C4F-4A6B-9E7D-0123456789AC}";

// The name of the participant an event argument holds ("(none)" when it holds none).
std::u16string PeerE2eName(const VARIANT& value) {
  IQelParticipant* participant = nullptr;
  if (value.vt != VT_DISPATCH || !value.pdispVal ||
      value.pdispVal->QueryInterface(IID_IQelParticipant,
                                     reinterpret_cast<void**>(&participant)) != S_OK)
    return u"(none)";
  BSTR name = nullptr;
  participant->get_Name(&name);
  participant->Release();
  return TakeText(name);
}

// Whether the party saw name join.
bool PeerE2eJoined(const SParty& party, const std::u16string& name) {
  for (const QelTest::SEvent* event : party.Events(QelEvent_OnParticipantJoined))
    if (PeerE2eName(event->args[1]) == name) return true;
  return false;
}

// The results of the party's invitations, for failure messages.
std::string PeerE2eInviteResults(const SParty& party) {
  std::string text = "invite results:";
  for (const QelTest::SEvent* event : party.Events(QelEvent_OnInviteResult)) {
    char hex[16];
    snprintf(hex, sizeof hex, " %08x", static_cast<unsigned>(event->args[3].lVal));
    text += hex;
  }
  return text;
}

class PeerEndToEndTest : public ImConversationFixture {
 protected:
  void SetUp() override {
    ImConversationFixture::SetUp();
    // Each session is instance 1 of its account, online, with the real address
    // 127.0.0.1.
    PelanTest::Bytes aggregate;
    PelanTest::PutTlvU16(aggregate, 0x0001, 0x0010);
    PelanTest::PutTlvU16(aggregate, 0x0028, 1);
    m_servers.m_host.SetSelfTlvs(2, aggregate);
    PelanTest::Bytes instance;
    PelanTest::PutTlvU16(instance, 0x0001, 0x0010);
    PelanTest::PutTlvU16(instance, 0x0014, 1);
    PelanTest::PutU16(instance, 0x000A);
    PelanTest::PutU16(instance, 4);
    PelanTest::PutU32(instance, 0x7F000001);
    m_servers.m_host.SetOwnInstanceTlvs(3, instance);
    m_servers.m_tolv.SetVerifiedAddress(0x7F000001);
  }
  void TearDown() override {
    for (IQelCustomSession* session : m_peerE2eSessions) session->Release();
    m_peerE2eSessions.clear();
    ImConversationFixture::TearDown();
  }
  IQelCustomSession* Keep(IQelCustomSession* session) {
    if (session) m_peerE2eSessions.push_back(session);
    return session;
  }
  IQelCustomSession* AnnouncedCustom(SParty& party) {
    auto announced = party.Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    IQelCustomSession* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelCustomSession,
                                                       reinterpret_cast<void**>(&session));
    return Keep(session);
  }
  static HRESULT PutMode(IQelCustomSession* session, int32_t mode) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_I4;
    value.lVal = mode;
    return session->put_Property(QelCustomSessionProp_Mode, value);
  }

  std::vector<IQelCustomSession*> m_peerE2eSessions;
};

TEST_F(PeerEndToEndTest, MessageSessionHostInvitesAndMessagesTravel) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelCustomSession* host = nullptr;
  ASSERT_EQ(m_alice.session->CreateCustomSession(kPeerE2eService, &host), S_OK);
  Keep(host);
  ASSERT_EQ(PutMode(host, QelCustomSessionMode_Message), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnSecondarySessionStateChange, 1));
  int32_t transaction = 0;
  ASSERT_EQ(host->Invite(u"Bob", u"join me", &transaction), S_OK);

  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1))
      << PeerE2eInviteResults(m_alice);
  IQelCustomSession* guest = AnnouncedCustom(m_bob);
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(IntPropertyOf(guest, QelCustomSessionProp_Mode), QelCustomSessionMode_Message);
  ASSERT_EQ(guest->Accept(), S_OK);

  // The host sees Bob join and hears the invitation succeed; Bob's session goes online
  // (the host, its proposer, is a participant from the start).
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return PeerE2eJoined(m_alice, u"Bob") && m_alice.Count(QelEvent_OnInviteResult) >= 1 &&
           IntPropertyOf(guest, QelSecondarySessionProp_State) == 500;
  })) << PeerE2eInviteResults(m_alice);
  auto results = m_alice.Events(QelEvent_OnInviteResult);
  EXPECT_EQ(results[0]->args[2].lVal, transaction);
  EXPECT_EQ(results[0]->args[3].lVal, S_OK);

  // Messages both ways, each reported with its sender.
  IQelIm* hello = NewIm(m_alice, u"hallo ✓");
  ASSERT_EQ(host->SendData(u"", 0, hello), S_OK);
  hello->Release();
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnCustomDataReceived, 1));
  const QelTest::SEvent* atBob = m_bob.Events(QelEvent_OnCustomDataReceived)[0];
  EXPECT_EQ(PeerE2eName(atBob->args[1]), u"Alice");
  EXPECT_EQ(PlainText(atBob->args[2].pdispVal), u"hallo ✓");

  IQelIm* reply = NewIm(m_bob, u"servus");
  ASSERT_EQ(guest->SendData(u"Alice", 0, reply), S_OK);
  reply->Release();
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnCustomDataReceived, 1));
  const QelTest::SEvent* atAlice = m_alice.Events(QelEvent_OnCustomDataReceived)[0];
  EXPECT_EQ(PeerE2eName(atAlice->args[1]), u"Bob");
  EXPECT_EQ(PlainText(atAlice->args[2].pdispVal), u"servus");

  // The guest leaves: the host sees him go.
  ASSERT_TRUE(SUCCEEDED(guest->EndSession()));
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, 1));
  EXPECT_EQ(PeerE2eName(m_alice.Events(QelEvent_OnParticipantLeft)[0]->args[1]), u"Bob");
}

}  // namespace
}  // namespace ImTest
