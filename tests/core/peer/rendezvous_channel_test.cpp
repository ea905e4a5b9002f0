// The rendezvous channel between users of the in-process message switch: proposals,
// counters, accepts, cancels and rejects both ways, the reply timer under the manual
// timer, the guards on sending, bad channel data, and replies from a third user.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/manual_timer.h"
#include "tests/support/rendezvous_codec.h"
#include "tests/support/tolv_switch.h"

namespace {

using KVET::CComPtr;
using PeerTest::TListenerRecorder;
using PeerTest::TOwnerRecorder;
using RendezvousTest::Bytes;
using RendezvousTest::Cookie;
using RendezvousTest::U16;

constexpr const char16_t* kAlice = u"Alice";
// The capitals and the space give this name more than one spelling. The server spelling test
// relies on that: a reply injected from "BOB B" must still count as coming from this user.
constexpr const char16_t* kBob = u"Bob B";
constexpr const char16_t* kCarol = u"Carol";

// Takes over a string that an interface getter handed out: copies it, then frees the original with
// QuibFreeString, so the caller must not use the pointer afterwards. A null pointer gives an empty
// string.
std::u16string RendezvousChannelTake(char16_t* text) {
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

// One user signed on to the switch. The endpoint is a plain pointer obtained from the switch, so
// it must not be used once the switch is reset. The listener holds the address of owner, and being
// declared after it, is destroyed before it.
struct SUser {
  ZoltTest::TTolvEndpoint* endpoint = nullptr;
  CComPtr<IRendezvousChannel> channel;
  TOwnerRecorder owner;
  std::unique_ptr<TListenerRecorder> listener;
};

// Puts Alice and Bob on one switch. A sent message is listed in Messages() at once, but the other
// side and the sender's owner hear of it when Flush runs, so tests flush between an action and the
// check of its effect.
class RendezvousChannel : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // The manual timers are in place before the channels are created and outlast them, so reply
    // timers run on time that moves when a test calls Advance.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_switch = std::make_unique<ZoltTest::TTolvSwitch>();
    Join(m_alice, kAlice);
    Join(m_bob, kBob);
  }
  // Undoes SetUp completely, because the refusal test calls TearDown and SetUp again in the middle
  // of its loop. Recorders are unhooked first, then the proposal, the channels, the switch and the
  // timers go, in that order.
  void TearDown() override {
    for (SUser* user : {&m_alice, &m_bob}) {
      user->owner.Detach();
      user->listener->Clear();
      // The channel is null when the test has released it itself, as
      // TheChannelLeavesItsManagerWhenReleased does after unregistering its listener.
      if (user->channel) {
        CComPtr<IListenable> listenable;
        user->channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, user->listener.get());
      }
    }
    m_sent.Release();
    // Works off messages still queued while both channels and the switch exist to take them.
    m_switch->Flush();
    m_alice.channel.Release();
    m_bob.channel.Release();
    m_switch.reset();
    m_timers.reset();
    TCoreFixture::TearDown();
  }
  // Signs a user on and takes channel 2, the rendezvous channel, from the endpoint. The asserts
  // end this helper alone; SetUp carries on after a failure here.
  void Join(SUser& user, const char16_t* name) {
    user.endpoint = m_switch->SignOn(name);
    // The listener is given the owner recorder, so later events on a proposal this user received
    // show up in user.owner. That is how Bob's "cancelled" is seen although no test sets an owner
    // on his proposal.
    user.listener = std::make_unique<TListenerRecorder>(&user.owner);
    ASSERT_EQ(user.endpoint->GetChannel(2, IID_IRendezvousChannel,
                                        reinterpret_cast<void**>(&user.channel)),
              S_OK);
    CComPtr<IListenable> listenable;
    user.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, user.listener.get()), S_OK);
  }
  // Alice proposes a file transfer to Bob; Bob holds what he received.
  IProposal* Propose(const GUID& service = RVID_FileXfer, int32_t timeout = 0) {
    // Loops call Propose again while m_sent still holds the last round's proposal, so that one is
    // let go before the pointer is filled anew.
    m_sent.Release();
    EXPECT_EQ(m_alice.channel->CreateProposal(service, &m_sent), S_OK);
    m_sent->SetOwner(&m_alice.owner);
    EXPECT_EQ(m_sent->Send(kBob, timeout), S_OK);
    m_switch->Flush();
    // Expects exactly one proposal, not one more than before. A test that calls Propose repeatedly
    // must clear Bob's listener between rounds, or this fails and entry 0 is the old proposal.
    EXPECT_EQ(m_bob.listener->received.size(), 1u);
    // The pointer returned is not counted for the caller. The listener's record keeps the
    // proposal, so it may be used until that record is cleared.
    return m_bob.listener->received.empty() ? nullptr : m_bob.listener->received[0].Get();
  }
  // Reads the cookie from m_sent, so a proposal must have been created first. The tests use it
  // both as the message cookie and inside the channel data.
  Cookie SentCookie() {
    tagKemoCookie cookie{};
    m_sent->GetRendezvousCookie(&cookie);
    return ZoltTest::FromKemoCookie(cookie);
  }
  // Channel data of a kind about the sent proposal's exchange, with these TLVs.
  Bytes Message(uint16_t kind, const std::vector<RendezvousTest::STlv>& tlvs,
                const GUID& service = RVID_FileXfer) {
    RendezvousTest::SChannelData data;
    data.kind = kind;
    // The cookie is that of the live exchange. A test that needs a different one fills
    // SChannelData itself or overwrites the encoded bytes, as BadChannelDataDeliversNothing does
    // both ways.
    data.cookie = SentCookie();
    data.service = RendezvousTest::GuidBytes(service);
    data.tlvs = tlvs;
    return RendezvousTest::EncodeChannelData(data);
  }
  // Gives direct access to the handler behind Alice's channel, for checking the result it returns;
  // a message injected through the switch shows no result. It is null once the channel is gone.
  IChannel_Manager* AliceHandler() { return m_alice.endpoint->Handler(2); }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  std::unique_ptr<ZoltTest::TTolvSwitch> m_switch;
  SUser m_alice;
  SUser m_bob;
  CComPtr<IProposal> m_sent;
};

// The same fixture on a counting allocator, so a test can count the allocations of one call and
// refuse a chosen one.
class RendezvousChannelRefusal : public ZoltTest::TOnCountingAllocator<RendezvousChannel> {};

// Whichever allocation of Alice's send is refused, a send reported failed has reached
// nobody, and a proposal that reached Bob can be cancelled: he never waits for an
// answer that cannot come.
TEST_F(RendezvousChannelRefusal, AProposalThatReachedThePeerCanAlwaysBeCancelled) {
  using Counter = QuibTest::TAllocationCounter;
  long total = 0;
  // The first round, with refused at -1, refuses nothing and measures how many allocations a send
  // makes. If that gives 5, the following rounds refuse allocations 0 to 4 in turn. Since total
  // starts at 0, the measuring round gets in.
  for (long refused = -1; refused < total; ++refused) {
    if (refused >= 0) {
      // Each refusal starts from new users and a new switch, so nothing left by the round before
      // can change which allocation is hit. The measuring round uses what the framework already
      // set up.
      TearDown();
      SetUp();
    }
    ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
    m_sent->SetOwner(&m_alice.owner);
    const long before = Counter::Allocations();
    // Armed after the proposal is created and its owner set, so the refusal falls on allocations
    // made inside Send.
    if (refused >= 0) Counter::FailOnceAfter(refused);
    const HRESULT sent = m_sent->Send(kBob, 0);
    // Lifted right after Send: delivery, cancelling and the checks themselves need memory too. It
    // must also run when the refusal was not used up.
    Counter::FailAfter(-1);
    if (refused < 0) total = Counter::Allocations() - before;
    m_switch->Flush();
    if (FAILED(sent)) {
      EXPECT_TRUE(m_bob.listener->received.empty()) << "allocation " << refused;
      continue;
    }
    // A send that succeeded without reaching Bob leaves him waiting for nothing, so there is no
    // cancel to check.
    if (m_bob.listener->received.empty()) continue;
    EXPECT_EQ(m_sent->Cancel(1), S_OK) << "allocation " << refused << ", send gave " << sent;
    m_switch->Flush();
    EXPECT_EQ(m_bob.owner.Kinds(), (std::vector<std::string>{"cancelled"}))
        << "allocation " << refused;
  }
  // Keeps the loop from passing without having tested anything: with a total of 0 only the
  // measuring round would have run.
  EXPECT_GT(total, 2);
}

TEST_F(RendezvousChannel, TheChannelLeavesItsManagerWhenReleased) {
  ASSERT_NE(m_alice.endpoint->Handler(2), nullptr);
  // QueryInterface adds a reference to the channel, so this pointer has to be released as well
  // before the channel can go away. The test then shows that the endpoint's handler entry does not
  // keep the channel alive.
  CComPtr<IListenable> listenable;
  m_alice.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  listenable->UnregisterListener(GUID_NULL, m_alice.listener.get());
  listenable.Release();
  m_alice.channel.Release();
  EXPECT_EQ(m_alice.endpoint->Handler(2), nullptr);
}

TEST_F(RendezvousChannel, ProposalReachesThePeerOnceWithEveryField) {
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
  m_sent->SetOwner(&m_alice.owner);
  m_sent->SetInvitation(u"photos");
  m_sent->SetLanguage(u"en");
  m_sent->SetRendezvousAddress(u"127.0.0.3");
  m_sent->SetRendezvousPort(5190);
  m_sent->SetProposerAddress(u"127.0.0.4");
  m_sent->AddCandidateAddress(u"127.0.0.5", 6000);
  m_sent->SetSecureFlag(true);
  m_sent->SetProtocolVersions(2, 1);
  const Bytes service = {0x27, 0x11, 0, 2, 1, 2, 0x27, 0x12, 0, 1, 3};
  CComPtr<IBuffer> data;
  CreateBuffer(static_cast<int32_t>(service.size()), service.data(), &data);
  m_sent->SetServiceData(data);
  ASSERT_EQ(m_sent->Send(kBob, 0), S_OK);
  m_switch->Flush();

  // The bytes on the wire are checked apart from what Bob reads out of them. An encoder and a
  // decoder sharing one mistake would agree with each other and pass the second check.
  ASSERT_EQ(m_switch->Messages().size(), 1u);
  const ZoltTest::SSwitchMessage& wire = m_switch->Messages()[0];
  EXPECT_EQ(wire.channel, 2);
  EXPECT_EQ(wire.cookie, SentCookie()) << "the message cookie is the rendezvous cookie";
  EXPECT_EQ(wire.extra, (Bytes{0, 3, 0, 0})) << "a first proposal asks for an acknowledgement";
  const auto parsed = RendezvousTest::ParseChannelData(wire.data);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, 0);
  EXPECT_EQ(parsed->cookie, SentCookie());
  ASSERT_NE(parsed->Find(3), nullptr);
  EXPECT_NE(parsed->Find(15), nullptr);
  // TLV 10 carries the sequence number in two bytes. The first proposal of an exchange has 1, and
  // a counter to it has 2.
  EXPECT_EQ(parsed->Find(10)->value, U16(1));

  ASSERT_EQ(m_bob.listener->received.size(), 1u);
  IProposal* got = m_bob.listener->received[0];
  // The name is brought to its normal form first, so "Alice" matches "alice". The lambda hands the
  // new string straight to RendezvousChannelTake, which frees it.
  EXPECT_EQ(ZoltTest::SwitchNormal(RendezvousChannelTake([&] {
              char16_t* t = nullptr;
              got->GetProposerName(&t);
              return t;
            }())),
            u"alice");
  int32_t n = 0;
  got->GetSequenceNumber(&n);
  EXPECT_EQ(n, 1);
  char16_t* text = nullptr;
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetInvitation), u"photos");
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetLanguage), u"en");
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetRendezvousAddress), u"127.0.0.3");
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetProposerAddress), u"127.0.0.4");
  got->GetRendezvousPort(&n);
  EXPECT_EQ(n, 5190);
  int32_t port = 0;
  ASSERT_EQ(got->GetCandidateAddress(0, &text, &port), S_OK);
  EXPECT_EQ(RendezvousChannelTake(text), u"127.0.0.5");
  EXPECT_EQ(port, 6000);
  bool secure = false;
  got->GetSecureFlag(&secure);
  EXPECT_TRUE(secure);
  got->GetProtocolVersions(&n, nullptr);
  EXPECT_EQ(n, 2);
  tagKemoCookie cookie{}, tolv{};
  got->GetRendezvousCookie(&cookie);
  // For a proposal that opens an exchange, the cookie of the message and the rendezvous cookie are
  // the same, so both getters must give the sender's cookie.
  got->GetTolvCookie(&tolv);
  EXPECT_EQ(ZoltTest::FromKemoCookie(cookie), SentCookie());
  EXPECT_EQ(ZoltTest::FromKemoCookie(tolv), SentCookie());
  CComPtr<IBuffer> kept;
  got->GetServiceData(&kept);
  EXPECT_EQ(ZoltTest::BufferBytes(kept), service);
  // The acknowledgement came during the same Flush that delivered the proposal, and it is the one
  // event Alice's owner has had.
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));
}

TEST_F(RendezvousChannel, CounterReachesTheOwnerAndReplacesTheEntry) {
  IProposal* received = Propose();
  ASSERT_NE(received, nullptr);
  // Made from the received proposal, so it stays in the same exchange: it needs no cookie of its
  // own from the test and takes the next sequence number.
  CComPtr<IProposal> counter;
  ASSERT_EQ(received->CreateCounter(&counter), S_OK);
  counter->SetCounterReason(1);
  ASSERT_EQ(counter->Send(kAlice, 0), S_OK);
  m_switch->Flush();
  ASSERT_EQ(m_switch->Messages().size(), 2u);
  EXPECT_TRUE(m_switch->Messages()[1].extra.empty()) << "no acknowledgement for a counter";
  ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "countered"}));
  // Alice gets a new proposal object for the counter, held by the recorded event. The pointer is
  // kept to compare with the object that later events name.
  IProposal* aliceCounter = m_alice.owner.events[1].proposal;
  int32_t sequence = 0;
  aliceCounter->GetSequenceNumber(&sequence);
  EXPECT_EQ(sequence, 2);
  CounterReason reason = 0;
  EXPECT_EQ(aliceCounter->GetCounterReason(&reason), S_OK);
  EXPECT_EQ(reason, 1);
  EXPECT_EQ(m_timers->RunningCount(), 0) << "a counter stops the reply timer, and starts none";

  // Bob now accepts his own exchange's latest proposal: the reply reaches the counter.
  ASSERT_EQ(counter->Cancel(3), S_OK);
  m_switch->Flush();
  ASSERT_EQ(m_alice.owner.events.size(), 3u);
  EXPECT_EQ(m_alice.owner.events[2].kind, "cancelled");
  EXPECT_EQ(m_alice.owner.events[2].value, 3);
  EXPECT_EQ(m_alice.owner.events[2].proposal.Get(), aliceCounter);
  counter->SetOwner(nullptr);
}

TEST_F(RendezvousChannel, AcceptsCarryVersionAndSecureForm) {
  struct SCase {
    bool withParams;
    ProposalAcceptParams params;
    Bytes acceptData;
    int32_t version;
    bool secure;
  };
  // Default values are left out of the accept. {3, true} writes TLV 18 with 3 and an empty TLV 17,
  // {1, true} writes TLV 17 alone, and {1, false} writes nothing. The last case passes null, so
  // its {9, true} must have no effect.
  const SCase cases[] = {
      {true, {3, true}, {0, 18, 0, 2, 0, 3, 0, 17, 0, 0}, 3, true},
      {true, {1, true}, {0, 17, 0, 0}, 1, true},
      {true, {1, false}, {}, 1, false},
      {false, {9, true}, {}, 1, false},
  };
  for (const SCase& c : cases) {
    IProposal* received = Propose();
    ASSERT_NE(received, nullptr);
    // Gives Alice's proposal, already sent, values the accept has to overwrite: version 5 and the
    // opposite of the expected secure flag. If the accept left either one alone, the checks below
    // would fail.
    m_sent->SetProtocolVersions(5, 1);
    m_sent->SetSecureFlag(!c.secure);
    ASSERT_EQ(received->Accept(c.withParams ? &c.params : nullptr), S_OK);
    m_switch->Flush();
    const auto accept = RendezvousTest::ParseChannelData(m_switch->Messages().back().data);
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->kind, 2);
    // The TLVs read from the accept are encoded again, so the comparison covers their order as
    // well as their values.
    Bytes tail;
    for (const auto& tlv : accept->tlvs) RendezvousTest::PutTlv(tail, tlv);
    EXPECT_EQ(tail, c.acceptData);
    ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "accepted"}));
    int32_t version = 0;
    // Starts at the wrong value, so a getter that writes nothing is noticed.
    bool secure = !c.secure;
    m_sent->GetProtocolVersions(&version, nullptr);
    m_sent->GetSecureFlag(&secure);
    EXPECT_EQ(version, c.version) << "without TLV 18 the version is 1, whatever was proposed";
    EXPECT_EQ(secure, c.secure);
    EXPECT_EQ(m_timers->RunningCount(), 0);
    // Prepares the next round: its owner events must begin at "acked" again, and Propose expects a
    // single proposal in Bob's record.
    m_alice.owner.Detach();
    m_bob.listener->Clear();
  }
}

TEST_F(RendezvousChannel, CancelsAndTheirReasons) {
  ASSERT_NE(Propose(), nullptr);
  // Injected under Bob's name without going through his channel, so his side still regards the
  // exchange as open and can hear Alice's cancel later on.
  m_switch->InjectChannelData(kBob, kAlice, 2, SentCookie(), Message(1, {}));
  m_switch->Flush();
  // The second cancel is heard as well, so the first did not remove the exchange on Alice's side.
  m_switch->InjectChannelData(kBob, kAlice, 2, SentCookie(), Message(1, {{11, U16(4)}}));
  m_switch->Flush();
  ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "cancelled", "cancelled"}));
  EXPECT_EQ(m_alice.owner.events[1].value, 0) << "a cancel without TLV 11 gives reason 0";
  EXPECT_EQ(m_alice.owner.events[2].value, 4);
  EXPECT_EQ(m_timers->RunningCount(), 1) << "a cancel from the peer leaves the timer running";

  // Alice cancels her own: the message goes to Bob with the reason, and the timer stops.
  ASSERT_EQ(m_sent->Cancel(2), S_OK);
  m_switch->Flush();
  const auto cancel = RendezvousTest::ParseChannelData(m_switch->Messages().back().data);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->kind, 1);
  EXPECT_EQ(cancel->service, RendezvousTest::GuidBytes(RVID_FileXfer));
  ASSERT_NE(cancel->Find(11), nullptr);
  EXPECT_EQ(cancel->Find(11)->value, U16(2));
  EXPECT_EQ(m_switch->Messages().back().to, kBob);
  EXPECT_EQ(m_timers->RunningCount(), 0);
  EXPECT_EQ(m_bob.owner.Kinds(), (std::vector<std::string>{"cancelled"}));
}

TEST_F(RendezvousChannel, RejectsAsClientErrors) {
  struct SCase {
    GUID service;
    RejectReason reason;
    Bytes data;
    Bytes wire;
    RejectReason heard;
  };
  // An ordinary service sends its reason along with the data. For the two Vyx services the data
  // travels bare, so the reason is lost: reason 2 with {7} goes out as {7}, and the owner hears
  // 15.
  const SCase cases[] = {
      {RVID_FileXfer, 1, {9, 8}, RendezvousTest::RejectData(1, {9, 8}), 1},
      {RVID_FileXfer, 6, {}, RendezvousTest::RejectData(6, {}), 6},
      {RVID_VyxDirectConnect, 1, {9, 8}, {9, 8}, 15},
      {RVID_VyxServerRelay, 2, {7}, {7}, 15},
  };
  for (const SCase& c : cases) {
    IProposal* received = Propose(c.service);
    ASSERT_NE(received, nullptr);
    CComPtr<IBuffer> data;
    CreateBuffer(static_cast<int32_t>(c.data.size()), c.data.data(), &data);
    ASSERT_EQ(received->Reject(c.reason, c.data.empty() ? nullptr : data.Get()), S_OK);
    m_switch->Flush();
    // A reject travels as a client error with code 3, not as channel data of some kind, so
    // errorCode is checked here and the body is compared as raw bytes.
    const ZoltTest::SSwitchMessage& wire = m_switch->Messages().back();
    EXPECT_EQ(wire.errorCode, 3);
    EXPECT_EQ(wire.channel, 2);
    EXPECT_EQ(wire.cookie, SentCookie());
    EXPECT_EQ(wire.data, c.wire);
    ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "rejected"}));
    EXPECT_EQ(m_alice.owner.events[1].value, c.heard);
    // The owner gets the data without the reason in front: RejectData(1, {9, 8}) on the wire
    // arrives as reason 1 and {9, 8}.
    EXPECT_EQ(m_alice.owner.events[1].data, c.data);
    m_alice.owner.Detach();
    m_bob.listener->Clear();
  }
}

TEST_F(RendezvousChannel, ReplyTimer) {
  struct SCase {
    // Given in seconds: 5 fires after 5000 ms. 0 takes the default of 300000 ms and -1 starts no
    // timer. 3000000 seconds would be 3,000,000,000 ms, more than 0x7FFFFFFF (2,147,483,647), so
    // the wait is cut to that value.
    int32_t timeout;
    uint32_t fires;  // ms after the acknowledgement; 0: never
  };
  // A timeout beyond what a timer can hold in milliseconds waits as long as one can.
  const SCase cases[] = {{0, 300000}, {5, 5000}, {-1, 0}, {3000000, 0x7FFFFFFFu}};
  for (const SCase& c : cases) {
    ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
    m_sent->SetOwner(&m_alice.owner);
    ASSERT_EQ(m_sent->Send(kBob, c.timeout), S_OK);
    EXPECT_EQ(m_timers->RunningCount(), 0) << "the timer starts at the acknowledgement";
    m_switch->Flush();
    EXPECT_EQ(m_timers->RunningCount(), c.fires ? 1 : 0) << c.timeout;
    if (c.fires) {
      // Stops one millisecond short, then goes the last step. With a timeout of 5 that is 4999 ms
      // with no new event, then 1 ms more and the "timeout".
      m_timers->Advance(c.fires - 1);
      EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));
      m_timers->Advance(1);
      EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "timeout"}));
      EXPECT_EQ(m_timers->RunningCount(), 0);
    }
    m_alice.owner.Detach();
    m_bob.listener->Clear();
    m_sent.Release();
  }
}

TEST_F(RendezvousChannel, SendingGuards) {
  ASSERT_NE(Propose(), nullptr);
  // A new exchange may not reuse a live cookie.
  CComPtr<IProposal> reuse;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &reuse), S_OK);
  tagKemoCookie live{};
  m_sent->GetRendezvousCookie(&live);
  // The copied cookie belongs to an exchange that is still open, so the send has to fail before
  // anything is handed to the switch; the message count confirms it.
  reuse->SetRendezvousCookie(live);
  const size_t before = m_switch->Messages().size();
  EXPECT_EQ(reuse->Send(kBob, 0), E_INVALIDARG);
  EXPECT_EQ(m_switch->Messages().size(), before);
  // Starts at -1 so that the 0 expected below must have been written by the getter.
  int32_t sequence = -1;
  reuse->GetSequenceNumber(&sequence);
  EXPECT_EQ(sequence, 0) << "a failed send puts the sequence number back";
  EXPECT_EQ(m_sent->Send(u"Carol", 0), E_UNEXPECTED) << "already sent to another peer";

  // Calls are refused while channel messages are limited or alerted; a file transfer goes.
  for (RateState state : {RateStateLimited, RateStateAlert}) {
    m_alice.endpoint->SetRateState(state);
    // Pointers to the service ids, because isCall is worked out below by comparing addresses
    // rather than the ids themselves.
    for (const GUID* service : {&RVID_RtcAudio, &RVID_RtcVideo, &RVID_FileXfer}) {
      CComPtr<IProposal> call;
      ASSERT_EQ(m_alice.channel->CreateProposal(*service, &call), S_OK);
      const size_t sent = m_switch->Messages().size();
      const bool isCall = service != &RVID_FileXfer;
      EXPECT_EQ(call->Send(kBob, -1), isCall ? ZOLT_E_RATE_LIMITED : S_OK);
      EXPECT_EQ(m_switch->Messages().size(), sent + (isCall ? 0 : 1));
    }
  }
  // The same kind of call goes through once the state is clear, so the refusals above came from
  // the rate state and not from the service.
  m_alice.endpoint->SetRateState(RateStateClear);
  CComPtr<IProposal> call;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_RtcVideo, &call), S_OK);
  EXPECT_EQ(call->Send(kBob, -1), S_OK);
}

TEST_F(RendezvousChannel, RepliesAfterTheManagerWentOfflineFindNothing) {
  IProposal* received = Propose();
  ASSERT_NE(received, nullptr);
  // Going offline makes Alice's side forget its exchanges. Bob is still on the switch, so his
  // accept can be sent and returns S_OK, but it finds no entry and her owner hears nothing more.
  m_alice.endpoint->ChangeState(ConnectionState_Offline);
  ASSERT_EQ(received->Accept(nullptr), S_OK);
  received->Reject(1, nullptr);
  m_switch->Flush();
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));
}

TEST_F(RendezvousChannel, HostErrorsReachTheOwner) {
  // Applies to the next message alone. The second error in this test has another cause: no user
  // called "Nobody" has signed on.
  m_switch->nextHostError = 10;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
  m_sent->SetOwner(&m_alice.owner);
  ASSERT_EQ(m_sent->Send(kBob, 0), S_OK);
  m_switch->Flush();
  ASSERT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(m_alice.owner.events[0].value, 10);
  EXPECT_TRUE(m_bob.listener->received.empty());

  CComPtr<IProposal> toNobody;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &toNobody), S_OK);
  toNobody->SetOwner(&m_alice.owner);
  ASSERT_EQ(toNobody->Send(u"Nobody", 0), S_OK);
  m_switch->Flush();
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"error", "error"}));
  toNobody->SetOwner(nullptr);
}

TEST_F(RendezvousChannel, ServerSpellingReplacesTheProposee) {
  // Set before Propose, since the proposee's name is replaced while that proposal is being sent
  // and flushed.
  m_switch->SetServerSpelling(kBob, u"bobb");
  ASSERT_NE(Propose(), nullptr);
  char16_t* name = nullptr;
  EXPECT_EQ(m_sent->GetProposeeName(&name), S_OK);
  EXPECT_EQ(RendezvousChannelTake(name), u"bobb");
  // Replies are still taken from Bob, whatever the spelling.
  m_switch->InjectChannelData(u"BOB B", kAlice, 2, SentCookie(), Message(1, {{11, U16(2)}}));
  m_switch->Flush();
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "cancelled"}));
}

TEST_F(RendezvousChannel, BadChannelDataDeliversNothing) {
  ASSERT_NE(Propose(), nullptr);
  CComPtr<IUser> bob = ZoltTest::SwitchUser(kBob);
  const tagKemoCookie cookie = ZoltTest::ToKemoCookie(SentCookie());
  // The kind takes the first two bytes, here 2 for an accept, and just three bytes of the cookie
  // follow. The data ends before the exchange could be looked up.
  const Bytes shortData = {0, 2, 1, 2, 3};
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(shortData.size()), shortData.data(), &buffer);
  buffer->SetPosition(0);
  EXPECT_EQ(AliceHandler()->HandleTolv(bob, cookie, buffer, nullptr), E_FAIL);
  EXPECT_EQ(AliceHandler()->HandleTolv(bob, cookie, nullptr, nullptr), E_FAIL);

  Cookie unknown = SentCookie();
  // Flipping the bits of one byte is enough to make a cookie that differs from the live one.
  unknown[7] ^= 0xFF;
  RendezvousTest::SChannelData other;
  other.kind = 2;
  other.cookie = unknown;
  other.service = RendezvousTest::GuidBytes(RVID_FileXfer);
  // TLV 24 begins with a length of 9, but a single character follows it, so reading the candidate
  // would run past its end.
  const Bytes candidatePastEnd = Message(0, {{10, U16(1)}, {24, {9, '1'}}});
  Bytes truncatedTlv = Message(0, {{10, U16(1)}});
  // Appends TLV 5 announcing four bytes of value and supplies one.
  truncatedTlv.insert(truncatedTlv.end(), {0, 5, 0, 4, 1});
  const Bytes cases[] = {
      Message(7, {}),                                  // unknown kind
      RendezvousTest::EncodeChannelData(other),        // unknown cookie
      Message(0, {{10, U16(2)}}, RVID_DirectIm),       // counter for another service
      Message(0, {{10, U16(5)}}),                      // a sequence that skips ahead
  };
  for (const Bytes& data : cases) {
    // The message cookie is the live one in all of these, so a case fails for what is in its body.
    m_switch->InjectChannelData(kBob, kAlice, 2, SentCookie(), data);
  }
  // The length in front covers the two bytes of the reason and the data. 1 cannot hold a reason,
  // {0, 4, 0} stops halfway through it, and {0, 5, 0, 1, 9} promises three bytes of data after it
  // but has one.
  m_switch->InjectClientError(kBob, kAlice, 2, SentCookie(), 3, {0, 1});  // length below 2
  m_switch->InjectClientError(kBob, kAlice, 2, SentCookie(), 3, {0, 4, 0});  // reason cut off
  m_switch->InjectClientError(kBob, kAlice, 2, SentCookie(), 3, {0, 5, 0, 1, 9});  // data cut off
  m_switch->Flush();
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));

  // New exchanges with a broken body reach no listener.
  Cookie fresh = SentCookie();
  fresh[0] ^= 0x55;
  for (Bytes data : {candidatePastEnd, truncatedTlv}) {
    // The cookie inside the data starts after the two bytes of the kind. It must be replaced along
    // with the message cookie, or the data would be about the live exchange instead of opening a
    // new one.
    std::copy(fresh.begin(), fresh.end(), data.begin() + 2);
    m_switch->InjectChannelData(kBob, kAlice, 2, fresh, data);
  }
  m_switch->Flush();
  EXPECT_TRUE(m_alice.listener->received.empty());
}

// Replies for a live exchange count only from its peer.
TEST_F(RendezvousChannel, RepliesFromAThirdUserAreDropped) {
  ASSERT_NE(Propose(), nullptr);
  // Carol needs no channel or recorders: her messages are injected under her name, and what
  // matters is what Alice's side does with them.
  ZoltTest::TTolvEndpoint* carol = m_switch->SignOn(kCarol);
  ASSERT_NE(carol, nullptr);
  struct SCase {
    const char* what;
    Bytes data;  // channel data, or a client error's data when code >= 0
    int32_t code;
  };
  // The cookie is right in all of these, so the sender is the sole reason to drop them. A code of
  // -1 marks channel data; other codes are sent as client errors.
  const SCase cases[] = {
      {"counter", Message(0, {{10, U16(2)}}), -1},
      {"same-sequence counter", Message(0, {{10, U16(1)}}), -1},
      {"cancel", Message(1, {{11, U16(1)}}), -1},
      {"accept", Message(2, {}), -1},
      {"reject", RendezvousTest::RejectData(1, {}), 3},
      {"other client error", RendezvousTest::RejectData(2, {}), 1},
  };
  for (const SCase& c : cases) {
    if (c.code < 0) {
      m_switch->InjectChannelData(kCarol, kAlice, 2, SentCookie(), c.data);
    } else {
      m_switch->InjectClientError(kCarol, kAlice, 2, SentCookie(), static_cast<uint16_t>(c.code),
                                  c.data);
    }
    m_switch->Flush();
    EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"})) << c.what;
    // A counter from Carol must not be taken for a new proposal either, so Alice's listener has to
    // stay empty too.
    EXPECT_TRUE(m_alice.listener->received.empty()) << c.what;
  }
  // The same accept from Bob counts.
  m_switch->InjectChannelData(kBob, kAlice, 2, SentCookie(), Message(2, {}));
  m_switch->Flush();
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked", "accepted"}));
}

TEST_F(RendezvousChannel, SwitchKnobsRewriteProposals) {
  m_switch->verifiedAddress = "127.0.0.9";
  m_switch->rewriteAddress = std::make_pair(std::string("127.0.0.200"), uint16_t{1});
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &m_sent), S_OK);
  m_sent->SetOwner(&m_alice.owner);
  m_sent->SetRendezvousAddress(u"127.0.0.1");
  m_sent->SetRendezvousPort(4000);
  ASSERT_EQ(m_sent->Send(kBob, -1), S_OK);
  m_switch->Flush();
  ASSERT_EQ(m_bob.listener->received.size(), 1u);
  IProposal* got = m_bob.listener->received[0];
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetVerifiedProposerAddress), u"127.0.0.9");
  EXPECT_EQ(PeerTest::TextOf(got, &IProposal::GetRendezvousAddress), u"127.0.0.200");
  int32_t port = 0;
  got->GetRendezvousPort(&port);
  EXPECT_EQ(port, 1);

  // A dropped message still gives S_OK from Send, but brings neither a delivery nor an
  // acknowledgement. The one "acked" in the record is from the first proposal.
  m_switch->dropMessages = true;
  CComPtr<IProposal> lost;
  ASSERT_EQ(m_alice.channel->CreateProposal(RVID_FileXfer, &lost), S_OK);
  lost->SetOwner(&m_alice.owner);
  ASSERT_EQ(lost->Send(kBob, 0), S_OK);
  m_switch->Flush();
  EXPECT_EQ(m_bob.listener->received.size(), 1u);
  EXPECT_EQ(m_alice.owner.Kinds(), (std::vector<std::string>{"acked"}));
  lost->SetOwner(nullptr);
}

}  // namespace
