// The message-session connection against scripted peers that speak GIRT with the test
// server's codec over a plain rendezvous session: a participant that signs on without
// the cookie or with another, or that sends what the host must refuse; and a host that
// lists a user twice, sends on another channel, cuts commands short and repeats a
// reply. Also the connection's own refusals.
#include "core/peer/generic/ms_connection.h"
#include "core/net/kemo.h"
#include "tests/core/peer/generic/message_session_test.h"
#include "tests/core/peer/rendezvous_session_test.h"
#include "tests/support/girt_script_peer.h"

namespace PeerTest {
namespace {

using PelanTest::Bytes;
using PelanTest::SKemo;
using ZoltTest::TGirtScriptPeer;

constexpr uint16_t kServiceFamily = 1;
constexpr uint16_t kSessionFamily = 0x000E;

Bytes CookieTlv(const tagKemoCookie& cookie) {
  Bytes tlv;
  PelanTest::PutTlv(tlv, 6, Bytes(cookie.bytes, cookie.bytes + 8));
  return tlv;
}

Bytes Name(const std::string& name) {
  Bytes out;
  PelanTest::PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// A user record as the host writes it.
Bytes UserRecord(const std::string& name, bool joined) {
  Bytes out = Name(name);
  PelanTest::PutU16(out, 0);
  PelanTest::PutU16(out, 1);
  PelanTest::PutTlvU16(out, 1, joined ? 0x0010 : 0);
  return out;
}

uint16_t ReplyCode(const SKemo& reply) {
  PelanTest::TReader reader(reply.body.data(), reply.body.size());
  uint16_t code = 0xFFFF;
  reader.U16(&code);
  return code;
}

class MSConnectionTest : public MessageSessionFixture {
 protected:
  void TearDown() override {
    m_script = TGirtScriptPeer();
    m_plainOwner.events.clear();
    if (m_plain) {
      m_plain->SetOwner(nullptr);
      m_plain->Close();
      m_plain.Release();
    }
    m_sent.Release();
    MessageSessionFixture::TearDown();
    // A case run again after TearDown and SetUp starts from nothing heard.
    for (SMsParty* party : {&m_alice, &m_bob, &m_carol}) {
      party->owner.events.clear();
      party->owner.contexts.clear();
    }
  }
  static KVET::CComPtr<IRendezvousSession> PlainSession(TSessionOwner& owner) {
    KVET::CComPtr<IRendezvousSession> session;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                       reinterpret_cast<void**>(&session)),
              S_OK);
    session->SetOwner(&owner);
    return session;
  }
  static void Configure(IRendezvousSession* session, const char16_t* self) {
    ASSERT_EQ(session->SetConfiguration(RendezvousMode_Direct, u"127.0.0.1", u"127.0.0.1", 0,
                                        u"", 0, self, nullptr),
              S_OK);
  }
  // Alice hosts and invites Bob, whose side the script plays over a plain session.
  void ScriptedBobInvited() {
    AliceHosts();
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_alice.session->Invite(u"Bob", u"", u"", nullptr, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    m_bob.listener.received[0]->GetRendezvousCookie(&m_cookie);
    m_plain = PlainSession(m_plainOwner);
    ASSERT_EQ(m_plain->Init(m_bob.listener.received[0], u""), S_OK);
    Configure(m_plain, u"Bob");
    ASSERT_EQ(m_plain->Accept(nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_plainOwner.Reached(500); }));
    ASSERT_TRUE(m_script.Attach(m_plain));
  }
  // ... and signs on with the cookie and answers the host's families: online.
  void ScriptedBobOnline() {
    ScriptedBobInvited();
    if (HasFatalFailure()) return;
    m_script.SendSignOn(CookieTlv(m_cookie));
    PelanTest::SFrame signOn;
    ASSERT_TRUE(m_script.NextFrame(PelanTest::kChannelSignOn, &signOn));
    SKemo hostOnline;
    ASSERT_TRUE(m_script.NextKemo(kServiceFamily, 3, &hostOnline));
    EXPECT_EQ(hostOnline.body, (Bytes{0, 1, 0, 14}));
    m_script.SendKemo(kServiceFamily, 2, 0, {});
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Bob ok"); }));
  }
  // The script plays Alice's host: a plain session proposes to Bob, whose real
  // session accepts; the script answers Bob's sign-on and says which families it serves.
  void ScriptedHostForBob() {
    m_plain = PlainSession(m_plainOwner);
    ASSERT_EQ(m_alice.channel->CreateProposal(kService, &m_sent), S_OK);
    m_sent->GetRendezvousCookie(&m_cookie);
    ASSERT_EQ(m_plain->Init(m_sent, u"Bob"), S_OK);
    Configure(m_plain, u"Alice");
    ASSERT_EQ(m_plain->Start(nullptr, 0), S_OK);
    ReceiveInvitation(m_bob);
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_bob.session->Accept(), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_plainOwner.Reached(500); }));
    ASSERT_TRUE(m_script.Attach(m_plain));
    PelanTest::SFrame frame;
    ASSERT_TRUE(m_script.NextFrame(PelanTest::kChannelSignOn, &frame));
    PelanTest::SSignOn signOn;
    ASSERT_TRUE(PelanTest::DecodeSignOn(frame.payload, &signOn));
    const PelanTest::STlv* cookie = PelanTest::FindTlv(signOn.tlvs, 6);
    ASSERT_NE(cookie, nullptr) << "the side that did not listen proves the cookie";
    EXPECT_EQ(cookie->value, Bytes(m_cookie.bytes, m_cookie.bytes + 8));
    m_script.SendSignOn({});
    m_script.SendKemo(kServiceFamily, 3, 0x80000001u, {0, 1, 0, 14});
    SKemo clientOnline;
    ASSERT_TRUE(m_script.NextKemo(kServiceFamily, 2, &clientOnline));
    EXPECT_EQ(clientOnline.body,
              (Bytes{0, 1, 0, 3, 0, 0x10, 0x17, 0x5E, 0, 14, 0, 1, 0, 0x10, 0x17, 0x5E}));
  }
  void HostSends(uint16_t type, const Bytes& body, uint32_t requestId = 0x80000002u) {
    m_script.SendKemo(kSessionFamily, type, requestId, body);
  }
  // A message to the participant: cookie, channel, TLVs.
  Bytes MessageBody(uint16_t channel, const std::string& sender, IIm* im) {
    Bytes body(8, 0x42);
    PelanTest::PutU16(body, channel);
    PelanTest::PutTlv(body, 3, UserRecord(sender, true));
    KVET::CComPtr<IBuffer> dumped;
    EXPECT_EQ(CreateBuffer(&dumped), S_OK);
    EXPECT_EQ(KemoDumpObject(im, dumped, 1), S_OK);
    PelanTest::PutTlv(body, 5, ZoltTest::BufferBytes(dumped));
    return body;
  }

  TSessionOwner m_plainOwner;
  KVET::CComPtr<IRendezvousSession> m_plain;
  KVET::CComPtr<IProposal> m_sent;
  tagKemoCookie m_cookie{};
  TGirtScriptPeer m_script;
};

TEST_F(MSConnectionTest, ListeningHostRefusesASignOnWithoutTheCookie) {
  struct SCase {
    const char* name;
    bool withCookie;
    uint8_t flip;  // xor into the first cookie byte
  };
  for (const SCase& c : {SCase{"no TLV 6", false, 0}, SCase{"another cookie", true, 0x01}}) {
    SCOPED_TRACE(c.name);
    ScriptedBobInvited();
    if (HasFatalFailure()) return;
    tagKemoCookie cookie = m_cookie;
    cookie.bytes[0] ^= c.flip;
    m_script.SendSignOn(c.withCookie ? CookieTlv(cookie) : Bytes{});
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Bob 3,28"); }));
    EXPECT_EQ(Occupants(m_alice.session), 1);
    PelanTest::SFrame signOff;
    EXPECT_TRUE(m_script.NextFrame(PelanTest::kChannelSignOff, &signOff)) << "the link closes";
    for (const PelanTest::SFrame& frame : m_script.Frames())
      EXPECT_NE(frame.channel, PelanTest::kChannelData) << "no host online";
    TearDown();
    SetUp();
  }
}

TEST_F(MSConnectionTest, AParticipantThatCutsTheLinkIsDroppedAtEveryStep) {
  // Before the family exchange the invitation fails; once online the user leaves.
  ScriptedBobInvited();
  if (HasFatalFailure()) return;
  m_script.SendSignOn(CookieTlv(m_cookie));
  SKemo hostOnline;
  ASSERT_TRUE(m_script.NextKemo(kServiceFamily, 3, &hostOnline));
  m_script.Cut();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("invite-reply Bob 3,28"); }));
  EXPECT_EQ(Occupants(m_alice.session), 1);
  TearDown();
  SetUp();

  ScriptedBobOnline();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("joined Bob"); }));
  m_script.Cut();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("left Bob"); }));
  EXPECT_EQ(Occupants(m_alice.session), 1);
  EXPECT_EQ(m_alice.owner.With("state"), (std::vector<std::string>{"state 100", "state 500"}))
      << "the session goes on";
}

TEST_F(MSConnectionTest, HostAnswersWhatAParticipantMayNotDo) {
  ScriptedBobOnline();
  if (HasFatalFailure()) return;
  SKemo joined;
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 3, &joined));
  EXPECT_NE(joined.requestId & 0x80000000u, 0u) << "sent unasked";
  // A client error has no handler: code 1 under the request's id.
  Bytes clientError(8, 0);
  PelanTest::PutU16(clientError, 3);
  const Bytes alice = Name("Alice");
  clientError.insert(clientError.end(), alice.begin(), alice.end());
  PelanTest::PutU16(clientError, 1);
  m_script.SendKemo(kSessionFamily, 0x0009, 77, clientError);
  SKemo reply;
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 1, &reply));
  EXPECT_EQ(reply.requestId, 77u);
  EXPECT_EQ(ReplyCode(reply), 1);
  // Invites and ejects only from the host's own user.
  m_script.SendKemo(kSessionFamily, 0x0024, 78, Name("Alice"));
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 1, &reply));
  EXPECT_EQ(reply.requestId, 78u);
  EXPECT_EQ(ReplyCode(reply), 13);
  EXPECT_EQ(Occupants(m_alice.session), 2);
  // A message cut short is a general failure; the session goes on.
  m_script.SendKemo(kSessionFamily, 0x0005, 79, Bytes(5, 0));
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 1, &reply));
  EXPECT_EQ(ReplyCode(reply), 28);
  // A public message with TLV 6 comes back to its sender too, with the sender record
  // the host wrote, whatever the sender claimed.
  KVET::CComPtr<IIm> im = Message(m_alice, u"echo me");
  Bytes body = MessageBody(3, "Alice", im);
  PelanTest::PutTlv(body, 1, {});
  PelanTest::PutTlv(body, 6, {});
  m_script.SendKemo(kSessionFamily, 0x0005, 80, body);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("message Bob: echo me"); }));
  SKemo back;
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 6, &back));
  PelanTest::TTlvList tlvs;
  ASSERT_GE(back.body.size(), 10u);
  ASSERT_TRUE(PelanTest::ParseTlvs(back.body.data() + 10, back.body.size() - 10, &tlvs));
  const PelanTest::STlv* sender = PelanTest::FindTlv(tlvs, 3);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->value, UserRecord("Bob", true));
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 6), nullptr) << "removed before relaying";
}

TEST_F(MSConnectionTest, ParticipantReadsTheHostsCommandsByTheirLengths) {
  ScriptedHostForBob();
  if (HasFatalFailure()) return;
  Bytes users = UserRecord("Alice", true);
  for (const Bytes& more : {UserRecord("Bob", true), UserRecord("alice", true)})
    users.insert(users.end(), more.begin(), more.end());
  HostSends(0x0003, users);
  HostSends(0x0002, {0xFF, 0x01, 0, 0, 0, 2, 0, 0});
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("state 500"); }));
  EXPECT_EQ(Occupants(m_bob.session), 2) << "a user listed twice joins once";
  // A record cut short ends the command; what was read stands and the session goes on.
  Bytes cut = UserRecord("Carol", true);
  const Bytes dave = UserRecord("Dave", true);
  cut.insert(cut.end(), dave.begin(), dave.begin() + 4);
  HostSends(0x0003, cut);
  HostSends(0x0030, Name("Alice"));
  KVET::CComPtr<IIm> im = Message(m_bob, u"on channel 2");
  HostSends(0x0006, MessageBody(2, "Alice", im));
  im = Message(m_bob, u"on channel 3");
  HostSends(0x0006, MessageBody(3, "Alice", im));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("message Alice: on channel 3"); }));
  EXPECT_EQ(m_bob.owner.With("message"), (std::vector<std::string>{"message Alice: on channel 3"}));
  EXPECT_EQ(m_bob.owner.With("joined"), (std::vector<std::string>{"joined Carol"}));
  KVET::CComPtr<IObjectList> list;
  ASSERT_EQ(m_bob.session->GetOccupantList(&list), S_OK);
  KVET::CComPtr<IUnknown> first;
  KVET::CComPtr<IParticipant> owner;
  ASSERT_EQ(list->GetObject(0, &first), S_OK);
  ASSERT_EQ(first->QueryInterface(IID_IParticipant, reinterpret_cast<void**>(&owner)), S_OK);
  EXPECT_EQ(NameOf(owner), "Alice");
  EXPECT_EQ(owner->IsOwner(), S_OK);

  // A reply finds its request once; a second one with the same id finds nothing.
  ASSERT_EQ(m_bob.session->SendMessage(u"Alice", Message(m_bob, u"hi"), nullptr), S_OK);
  SKemo request;
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 0x0005, &request));
  EXPECT_EQ(request.requestId & 0xFFFF, 0x0005u);
  HostSends(0x0001, {0, 0}, request.requestId);
  HostSends(0x0001, {0, 28}, request.requestId);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("send-reply Alice ok"); }));
  HostSends(0x0002, {0xFF, 0x01, 0, 0, 0, 2, 0, 0});
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("session-change"); }));
  EXPECT_EQ(m_bob.owner.With("send-reply").size(), 1u);

  // A request the host leaves unanswered for 301 s is forgotten.
  ASSERT_EQ(m_bob.session->Eject(u"Carol", nullptr), S_OK);
  ASSERT_TRUE(m_script.NextKemo(kSessionFamily, 0x0024, &request));
  m_timers->Advance(311 * 1000);
  HostSends(0x0001, {0, 0}, request.requestId);
  HostSends(0x0002, {0xFF, 0x01, 0, 0, 0, 2, 0, 0});
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.With("session-change").size() == 2; }));
  EXPECT_TRUE(m_bob.owner.With("eject-reply").empty());

  // The host's sign-off names why.
  Bytes reason;
  PelanTest::PutTlvU16(reason, 9, 3);
  m_script.SendFrame(PelanTest::kChannelSignOff, reason);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("state 0 2,3"); }));
}

TEST_F(MSConnectionTest, ConnectionRefusals) {
  using ZOLT::TMSConnection;
  KVET::CComPtr<TMSConnection> connection;
  KVET::CComPtr<IUnknown> context;
  context.Attach(TMSConnection::TContext::Make(QUIB::TBstr(u"Alice"), 1));
  EXPECT_EQ(TMSConnection::Create(false, nullptr, context, nullptr, &connection), E_INVALIDARG);
  KVET::CComPtr<IRendezvousSession> session = PlainSession(m_plainOwner);
  ASSERT_EQ(TMSConnection::Create(false, session, nullptr, nullptr, &connection), S_OK);
  EXPECT_EQ(connection->SetScreenName(u"Bob"), E_FAIL);
  EXPECT_EQ(connection->GetState(), RendezvousState_Connecting);
  EXPECT_EQ(connection->Connect(nullptr), E_UNEXPECTED) << "the participant side connects out";
  EXPECT_EQ(connection->CancelProposal(), E_UNEXPECTED);
  EXPECT_EQ(connection->Disconnect(2), S_FALSE);
  KVET::CComPtr<IBuffer> payload;
  ASSERT_EQ(CreateKemoPayload(&payload), S_OK);
  EXPECT_EQ(connection->SendKemo(kSessionFamily, 5, payload, nullptr), E_UNEXPECTED);
  connection.Release();
  session->SetOwner(nullptr);
}

}  // namespace
}  // namespace PeerTest
