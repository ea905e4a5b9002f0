// Two core sessions signed on to the PELAN test server exchange IMs through their
// message service managers and IM channels: acknowledgements and icon descriptors,
// typing under the manual timer, client errors for a channel without a handler,
// parameters after start-up, stored messages, warnings and reports.
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/signon_ticket.h"
#include "tests/core/messaging/im_channel_recorder.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/pelan_tolv_service.h"

namespace {

using KVET::CComPtr;
using MessagingTest::TImChannelRecorder;
using PelanTest::SKemo;

constexpr const char16_t* kAlice = u"Alice";
constexpr const char16_t* kBob = u"Bob B";

// Keeps the order and any repeats of the list, so comparing the result with a literal also checks
// the order in which the TLVs were written.
std::vector<uint16_t> Tags(const PelanTest::TTlvList& tlvs) {
  std::vector<uint16_t> out;
  for (const PelanTest::STlv& tlv : tlvs) out.push_back(tlv.tag);
  return out;
}

// Records warning, report and stored-message answers.
class TRequestor : public ITolvWarningRequestor,
                   public ITolvReportRequestor,
                   public ITolvDeliverStoredImRequestor {
 public:
  // Refuses every interface, so callers can use the requestor only through the pointer they were
  // given.
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because the object lives on the test's stack: no Release may delete
  // it, and it must outlive the requests it was passed to.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnWarnUserComplete(const char16_t*, IUnknown*, int32_t increase, int32_t level) override {
    // Holds the increase first and then the new level. It stays empty until an answer arrives,
    // which is what the test waits on.
    warned = {increase, level};
    return S_OK;
  }
  HRESULT OnWarnUserError(const char16_t*, IUnknown*, IError*) override { return S_OK; }
  HRESULT OnReportUserComplete(const char16_t*, IUnknown*) override {
    ++reported;
    return S_OK;
  }
  HRESULT OnReportUserError(const char16_t*, IUnknown*, IError*) override { return S_OK; }
  HRESULT OnDeliveryComplete(IUnknown*) override {
    ++delivered;
    return S_OK;
  }
  HRESULT OnDeliveryError(IUnknown*, IError*) override { return S_OK; }
  std::vector<int32_t> warned;
  int reported = 0;
  int delivered = 0;
};

// One signed-on account: its core session, manager, IM channel and listener.
struct SImParty {
  CComPtr<ISession> session;
  SessionTest::TManualAuthorizer authorizer;
  SessionTest::TSessionRecorder recorder;
  CComPtr<ITolvManager> manager;
  CComPtr<IImChannel> channel;
  // Registered with the channel by address, so TearDown has to unregister it before the party is
  // destroyed.
  TImChannelRecorder heard;
};

// Runs one test server with two possible accounts. Each test calls SignOn for the parties it
// needs, acts through manager or channel, then waits with RunUntil until a listener, a requestor
// or the server's command record shows the result. TearDown copes with a party that never signed
// on.
class ImEndToEnd : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // In place before any session exists, so the typing expiry follows Advance and not the real
    // clock.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_server);
    // SignOn later passes the same 4 to GetManager to obtain the ITolvManager.
    m_host->SetGroups({1, 4});
    m_host->SetCookie(SessionTest::kCookie);
    m_tolv = std::make_unique<PelanTest::TPelanTolvService>(m_server);
    m_tolv->SetAccount(0, "Alice");
    // The account is held as "bobb" while the tests write to "Bob B", so delivery here also
    // depends on names matching despite case and spaces. The index is the connection number too:
    // Alice must sign on first to be connection 0.
    m_tolv->SetAccount(1, "bobb");
    m_server.SetDefaultScript(m_host->SignOnScript());
  }
  void TearDown() override {
    for (SImParty* party : {&m_alice, &m_bob}) {
      // Null when the party never signed on or SignOn stopped early; there is then no listener to
      // remove.
      if (party->channel) {
        CComPtr<IListenable> listenable;
        party->channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->heard);
      }
      // Released from the inside out: the channel came from the manager and the manager from the
      // session, which is signed off last.
      party->channel.Release();
      party->manager.Release();
      SessionTest::SignOffAndRelease(party->session, party->recorder, party->authorizer);
    }
    // Messages still queued after the sign-offs are dispatched before FailureText is read, so a
    // late complaint from the server is not missed.
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    // Undone in the reverse order of SetUp, while the core from the base fixture is still up.
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  // Signs the party on through its manual authorizer and opens its IM channel.
  void SignOn(SImParty& party) {
    SessionTest::SignOnByHand(party.session, party.recorder, party.authorizer, m_server);
    // A fatal assertion in a helper returns only from that helper, so without this check the code
    // below would go on with a session that is not signed on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(party.session->GetManager(4, nullptr, IID_ITolvManager,
                                        reinterpret_cast<void**>(&party.manager)),
              S_OK);
    ASSERT_EQ(party.manager->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&party.channel)),
              S_OK);
    CComPtr<IListenable> channelListeners;
    party.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&channelListeners));
    ASSERT_EQ(channelListeners->RegisterListener(GUID_NULL, &party.heard), S_OK);
  }
  std::vector<uint16_t> Types(size_t connection) {
    std::vector<uint16_t> out;
    for (const SKemo& kemo : m_tolv->Commands(connection)) out.push_back(kemo.type);
    return out;
  }
  size_t Count(size_t connection, uint16_t type) {
    size_t n = 0;
    // The comparison adds 0 or 1. The count covers the commands recorded for the connection, not
    // just those since the last call.
    for (uint16_t t : Types(connection)) n += t == type;
    return n;
  }
  CComPtr<IBuddyIcon> Icon() {
    CComPtr<IBuddyIcon> icon;
    // EXPECT is used because a fatal assertion needs a function returning void, and this one
    // returns the icon.
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon,
                                       reinterpret_cast<void**>(&icon)),
              S_OK);
    const uint8_t data[3] = {1, 2, 3};
    CComPtr<IBuffer> buffer;
    CreateBuffer(3, data, &buffer);
    icon->Init(buffer, 99, u"me.png");
    return icon;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
  std::unique_ptr<PelanTest::TPelanTolvService> m_tolv;
  SImParty m_alice;
  SImParty m_bob;
};

TEST_F(ImEndToEnd, TwoSessionsExchangeImsWithAcknowledgementsAndIcons) {
  SignOn(m_alice);
  SignOn(m_bob);
  // Set before the first IM, since that message is expected to carry the icon's descriptor.
  ASSERT_EQ(m_alice.manager->SetBuddyIcon(Icon()), S_OK);
  ASSERT_EQ(m_alice.channel->SendMessage(kBob, u"hello bob", u"en", 0, nullptr), S_OK);
  // Delivery to Bob and the acknowledgement to Alice travel on separate connections, so either may
  // come first; both are awaited.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return m_bob.heard.texts.size() == 1 && m_alice.heard.acks.size() == 1;
  })) << m_server.FailureText();
  EXPECT_EQ(m_bob.heard.texts[0], u"hello bob");
  EXPECT_EQ(m_bob.heard.senders[0], kAlice);
  // Compares the whole value, so any additional flag on the received IM would fail the test.
  EXPECT_EQ(m_bob.heard.flags[0], ImFlags_BuddyIcon) << "the descriptor came with it";

  ASSERT_EQ(m_alice.channel->SendMessage(kBob, u"second", u"en", 0, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.heard.texts.size() == 2; }));
  const std::vector<PelanTest::TTlvList> sent = m_tolv->MessageTlvs(0);
  ASSERT_EQ(sent.size(), 2u);
  // TLV 2 is in both messages, while 3 and 8 are only in the first. The second IM is the one that
  // gets no acknowledgement and carries no descriptor, so both extras are spent on the first
  // message to Bob.
  EXPECT_EQ(Tags(sent[0]), (std::vector<uint16_t>{2, 3, 8}));
  const PelanTest::STlv* descriptor = PelanTest::FindTlv(sent[0], 8);
  // Guards the read of byte 5 below against a missing or shorter descriptor.
  ASSERT_TRUE(descriptor && descriptor->value.size() == 12);
  EXPECT_EQ(descriptor->value[5], 1) << "return flag 1: the peer is asked for its icon";
  EXPECT_EQ(Tags(sent[1]), (std::vector<uint16_t>{2}));
  EXPECT_EQ(m_alice.heard.acks.size(), 1u) << "the second IM asked for no acknowledgement";

  // Bob answers; Alice's record of Bob has no events: typing is not sent.
  ASSERT_EQ(m_bob.channel->SendMessage(kAlice, u"hi alice", u"en", 0, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.heard.texts.size() == 1; }));
  // S_FALSE is still a success code: the call was accepted, but nothing was sent.
  EXPECT_EQ(m_alice.channel->SetInputState(kBob, InputState_Typing), S_FALSE);

  // With events supported, typing reaches Bob and expires there after 120 s.
  ASSERT_EQ(m_alice.channel->SetEventsFlag(kBob, true), S_OK);
  ASSERT_EQ(m_alice.channel->SetInputState(kBob, InputState_Typing), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.heard.states.size() == 1; }));
  EXPECT_EQ(m_bob.heard.states[0], InputState_Typing);
  m_timers->Advance(119000);
  // Gives an expiry that fired too early the chance to reach Bob's listener; otherwise the count
  // below could not reveal it.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_bob.heard.states.size(), 1u);
  // Brings the total to 119000 + 1000 = 120000 ms, exactly the limit, so the state must fall back
  // now.
  m_timers->Advance(1000);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.heard.states.size() == 2; }));
  EXPECT_EQ(m_bob.heard.states[1], InputState_None);
}

TEST_F(ImEndToEnd, ClientErrorsParametersWarningsAndReports) {
  SignOn(m_alice);
  SignOn(m_bob);
  // A message on channel 3, for which Bob has no handler: Bob answers client error 1.
  CComPtr<ITolvManagerInternal> internal;
  ASSERT_EQ(m_alice.manager->QueryInterface(IID_ITolvManagerInternal,
                                            reinterpret_cast<void**>(&internal)),
            S_OK);
  tagKemoCookie cookie{};
  ASSERT_EQ(m_alice.manager->GenerateCookie(&cookie), S_OK);
  const uint8_t data[2] = {7, 7};
  CComPtr<IBuffer> channelData;
  CreateBuffer(2, data, &channelData);
  // Goes through the manager, because the IM channel obtained in SignOn is channel 1. The cookie
  // ties Bob's later answer to this message.
  ASSERT_EQ(m_alice.manager->SendTolv(3, kBob, cookie, channelData, nullptr, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Count(1, 11) == 1; }));
  const SKemo error = m_tolv->Commands(1).back();
  // The smallest body is 18 bytes: an 8-byte cookie, a 2-byte channel, a name length byte, the 5
  // letters of "Alice" and a 2-byte code. The big-endian channel fills bytes 8 and 9, so byte 9 is
  // its low half, and the last byte is the low half of the code.
  ASSERT_GE(error.body.size(), 8u + 2 + 1 + 5 + 2);
  EXPECT_TRUE(std::equal(cookie.bytes, cookie.bytes + 8, error.body.begin()));
  EXPECT_EQ(error.body[9], 3) << "channel 3";
  EXPECT_EQ(error.body[error.body.size() - 1], 1) << "code 1";

  // Parameters set after start-up go out at once.
  TolvChannelParams params{0, 80, 0};
  ASSERT_EQ(m_alice.channel->SetParams(&params), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Count(0, 2) == 1; }));
  // Probes the boundary: a maximum length of 80 was just accepted, and 79 is refused with an
  // error.
  params.maxMessageLength = 79;
  EXPECT_EQ(m_alice.channel->SetParams(&params), E_INVALIDARG);

  TRequestor requestor;
  ASSERT_EQ(m_alice.manager->WarnUser(&requestor, kBob, 0, nullptr), S_OK);
  ASSERT_EQ(m_alice.manager->ReportUser(&requestor, kBob, u"spam", nullptr), S_OK);
  // The two answers may arrive in either order, so the wait ends only when both are in.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestor.reported == 1 && !requestor.warned.empty(); }));
  // An increase of 3 giving a level of 3 means that Bob started at 0.
  EXPECT_EQ(requestor.warned, (std::vector<int32_t>{3, 3}));
}

TEST_F(ImEndToEnd, StoredMessagesAndAbsentUsers) {
  SignOn(m_alice);
  // To an absent user: refused, reported as a host error (the first IM asks for an ack).
  ASSERT_EQ(m_alice.channel->SendMessage(u"nobody", u"lost", u"en", 0, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.heard.errors.size() == 1; }));
  // Marked for the offline store (0x04): kept for Bob and acknowledged.
  ASSERT_EQ(m_alice.channel->SendMessage(kBob, u"while you were out", u"en", ImFlags_Offline, nullptr),
            S_OK);
  // Only acknowledgements are counted here; the refused IM to "nobody" went into errors.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.heard.acks.size() == 1; }));

  // Bob signs on only now, so the IM above cannot have reached him directly and must come from the
  // store.
  SignOn(m_bob);
  TRequestor requestor;
  ASSERT_EQ(m_bob.manager->DeliverStoredIms(&requestor, nullptr, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return requestor.delivered == 1; }));
  // Asserted without a further wait: stored IMs arrive through the ordinary channel listener, and
  // must already be there when OnDeliveryComplete is called.
  ASSERT_EQ(m_bob.heard.texts.size(), 1u) << "replayed before the end of the delivery";
  EXPECT_EQ(m_bob.heard.texts[0], u"while you were out");
  // Masked, so other flags may accompany the offline one.
  EXPECT_EQ(m_bob.heard.flags[0] & ImFlags_Offline, ImFlags_Offline);
}

}  // namespace
