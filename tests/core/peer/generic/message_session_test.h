// Shared parts of the message-session tests: a recording session owner and a fixture
// with three users (Alice hosts, Bob and Carol are invited) on the in-process message
// switch under the manual timer, each with its generic agent; invitations arrive on
// the users' real rendezvous channels.
#ifndef TESTS_CORE_PEER_GENERIC_MESSAGE_SESSION_TEST_H
#define TESTS_CORE_PEER_GENERIC_MESSAGE_SESSION_TEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/peer_message_session.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/component_doubles.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/tolv_switch.h"

namespace PeerTest {

using MessageSessionPtr = KVET::CComPtr<IMessageSession>;

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII only: U+00E9 becomes the single
// byte E9, and U+65E5 is cut to E5. Null gives an empty string.
inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// The participant must not be null. The result of GetScreenName is not checked.
inline std::string NameOf(IParticipant* participant) {
  char16_t* name = nullptr;
  participant->GetScreenName(&name);
  return Narrow(TakeString(name).c_str());
}

// Without an error the text is "ok", otherwise category and code as numbers, such as "3,10". The
// starting values remain if a getter fills in nothing.
inline std::string Describe(IError* error) {
  if (!error) return "ok";
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  return std::to_string(category) + "," + std::to_string(code);
}

// Every owner call as a line of text: "state 500", "joined Bob", "left Bob",
// "message Bob: hi", "send-reply Carol ok", "invite-reply Bob 3,10", ...
class TMessageSessionOwner : public ZoltTest::TStackUnknown<IMessageSessionOwner> {
 public:
  // A null error adds nothing here, so a plain end reads "state 0" and an eject "state 0 2,3". The
  // reply lines differ: they write "ok" when there is no error.
  HRESULT OnStateChange(IMessageSession*, RendezvousState state, IError* error) override {
    return Add("state " + std::to_string(state) + (error ? " " + Describe(error) : ""));
  }
  HRESULT OnSessionChange(IMessageSession*) override { return Add("session-change"); }
  HRESULT OnUserJoined(IMessageSession*, IParticipant* who) override {
    return Add("joined " + NameOf(who));
  }
  HRESULT OnUserLeft(IMessageSession*, IParticipant* who) override {
    return Add("left " + NameOf(who));
  }
  HRESULT OnSendMessageReply(IMessageSession*, const char16_t* name, IUnknown* context,
                             IError* error) override {
    return Reply("send-reply", name, context, error);
  }
  HRESULT OnInviteReply(IMessageSession*, const char16_t* name, IUnknown* context,
                        IError* error) override {
    return Reply("invite-reply", name, context, error);
  }
  HRESULT OnEjectReply(IMessageSession*, const char16_t* name, IUnknown* context,
                       IError* error) override {
    return Reply("eject-reply", name, context, error);
  }
  HRESULT OnMessageReceived(IMessageSession*, IParticipant* sender, IIm* im) override {
    char16_t* text = nullptr;
    im->GetText(&text);
    return Add("message " + NameOf(sender) + ": " + Narrow(TakeString(text).c_str()));
  }

  // Compares whole lines, so "state 50" is not found in "state 500", and "state 0" matches only an
  // end without an error.
  bool Saw(const std::string& line) const {
    for (const std::string& e : events)
      if (e == line) return true;
    return false;
  }
  // The lines that begin with the prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line. The prefix need not end at a
    // word: "state" collects the lines of every state.
    for (const std::string& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  std::vector<std::string> events;
  // Plain pointers without a reference, fit for comparing but not for calling. Only replies add to
  // this list, so its indexes do not line up with those of events.
  std::vector<IUnknown*> contexts;  // the contexts of the replies, in order

 private:
  HRESULT Add(const std::string& line) {
    events.push_back(line);
    return S_OK;
  }
  // An empty name leaves two spaces in the line: the reply to a public message reads "send-reply
  // ok".
  HRESULT Reply(const char* kind, const char16_t* name, IUnknown* context, IError* error) {
    contexts.push_back(context);
    return Add(std::string(kind) + " " + Narrow(name) + " " + Describe(error));
  }
};

// The endpoint comes from the switch and is not owned here. The listener and the owner are plain
// members that the channel and the session are given pointers to, so both have to be detached
// before the struct goes away.
struct SMsParty {
  ZoltTest::TTolvEndpoint* endpoint = nullptr;
  KVET::CComPtr<IRendezvousChannel> channel;
  KVET::CComPtr<IGenericAgent> agent;
  TListenerRecorder listener{nullptr};
  TMessageSessionOwner owner;
  MessageSessionPtr session;
};

class MessageSessionFixture : public NetTest::TSocketFixture {
 protected:
  static constexpr GUID kService = {
      0x1E6A3D52, 0x9C04, 0x4B7F, {0xA1, 0x3E, 0x52, 0x6D, 0x0F, 0x88, 0x19, 0xC4}};

  // The manual timers exist before the switch and before anyone signs on, so the time limits of
  // invitations follow the test's clock.
  void SetUp() override {
    TSocketFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_switch = std::make_unique<ZoltTest::TTolvSwitch>();
    m_switch->verifiedAddress = "127.0.0.1";
    Join(m_alice, u"Alice");
    Join(m_bob, u"Bob");
    Join(m_carol, u"Carol");
  }
  void TearDown() override {
    // Each owner is detached before Close, so that shutting down no longer reports to it. A party
    // that never got a session is skipped.
    for (SMsParty* party : {&m_alice, &m_bob, &m_carol}) {
      if (party->session) {
        party->session->SetOwner(nullptr);
        party->session->Close();
        party->session.Release();
      }
    }
    // Lets the loop handle what closing has queued while channels, agents and switch still exist.
    QuibDispatchMessages(-1);
    m_switch->Flush();
    for (SMsParty* party : {&m_alice, &m_bob, &m_carol}) {
      party->listener.Clear();
      // The channel is null if Join failed early. Otherwise the listener is unregistered before
      // the channel is released, since it is a member of the fixture and not kept alive by a
      // reference.
      if (party->channel) {
        KVET::CComPtr<IListenable> listenable;
        party->channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
        listenable->UnregisterListener(GUID_NULL, &party->listener);
      }
      party->channel.Release();
      party->agent.Release();
    }
    QuibDispatchMessages(-1);
    // The reverse of SetUp: the switch goes while its timers are still there.
    m_switch.reset();
    m_timers.reset();
    TSocketFixture::TearDown();
  }
  // The address is set before the channel and the agent are requested. The listener is registered
  // here, so invitations are recorded from the start.
  void Join(SMsParty& party, const char16_t* name) {
    party.endpoint = m_switch->SignOn(name);
    party.endpoint->Session()->User()->SetRealIpAddress(u"127.0.0.1", 0);
    ASSERT_EQ(party.endpoint->GetChannel(2, IID_IRendezvousChannel,
                                         reinterpret_cast<void**>(&party.channel)),
              S_OK);
    KVET::CComPtr<IListenable> listenable;
    party.channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &party.listener), S_OK);
    ASSERT_EQ(party.endpoint->GetAgent(GUID_NULL, IID_IGenericAgent,
                                       reinterpret_cast<void**>(&party.agent)),
              S_OK);
  }
  // Alice hosts a session, and has joined it.
  void AliceHosts() {
    IMessageSession* made = nullptr;
    ASSERT_EQ(m_alice.agent->CreateMessageSession(kService, u"", 0, &made), S_OK);
    m_alice.session.Attach(made);
    // Set before the loop runs for the first time, so the owner records the join from its first
    // state.
    m_alice.session->SetOwner(&m_alice.owner);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alice.owner.Saw("state 500"); }));
  }
  // The session of the invitation the party received last.
  void ReceiveInvitation(SMsParty& party, size_t count = 1) {
    ASSERT_TRUE(QuibTest::RunUntil([&] { return party.listener.received.size() >= count; }));
    IMessageSession* made = nullptr;
    ASSERT_EQ(party.agent->ReceiveProposalMS(party.listener.received.back(), &made), S_OK);
    party.session.Attach(made);
    party.session->SetOwner(&party.owner);
  }
  // Alice invites the party, which accepts and joins.
  void Invites(SMsParty& party, const char16_t* name) {
    ASSERT_EQ(m_alice.session->Invite(name, u"join us", u"en", nullptr, nullptr), S_OK);
    ReceiveInvitation(party);
    if (HasFatalFailure()) return;
    ASSERT_EQ(party.session->Accept(), S_OK);
    // Both ends are awaited, since the party's own state and the reply to Alice are separate
    // events. The name is matched exactly as it was given to Invite.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      return party.owner.Saw("state 500") &&
             m_alice.owner.Saw("invite-reply " + Narrow(name) + " ok");
    }));
  }
  // Everyone in: Alice hosting, Bob and Carol joined.
  void AllThree() {
    AliceHosts();
    if (HasFatalFailure()) return;
    Invites(m_bob, u"Bob");
    if (HasFatalFailure()) return;
    Invites(m_carol, u"Carol");
    if (HasFatalFailure()) return;
    // Carol being in does not mean Bob has heard of it. Without this wait his session might still
    // count two occupants when a test expects three.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.owner.Saw("joined Carol"); }));
  }
  // The message is made by the sender's own session. If that fails the test is marked as failed,
  // but the null message is still returned.
  KVET::CComPtr<IIm> Message(SMsParty& party, const char16_t* text) {
    KVET::CComPtr<IIm> im;
    EXPECT_EQ(party.session->CreateMessage(text, u"en", &im), S_OK);
    return im;
  }
  static int32_t Occupants(IMessageSession* session) {
    // Starts at -1 so that a call which fills in nothing is not mistaken for an empty session,
    // whose count is 0.
    int32_t count = -1;
    session->GetNumOccupants(&count);
    return count;
  }

  // Members are destroyed in reverse order, so the parties go before the switch and the switch
  // before the timers, as in TearDown.
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  std::unique_ptr<ZoltTest::TTolvSwitch> m_switch;
  SMsParty m_alice;
  SMsParty m_bob;
  SMsParty m_carol;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_GENERIC_MESSAGE_SESSION_TEST_H
