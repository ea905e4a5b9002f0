// IM conversations end to end: creation, sending with its events and the server's
// acknowledgement, delivery, typing in both directions and Alice's away message
// answering her buddy once per text and never a stranger.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/client/conversations/im_conversation_fixture.h"

extern "C" int QelTestConversationFromC(IQelImSession* conversation, IQelIm* im);

namespace ImTest {
namespace {

using ImConversationTest = ImConversationFixture;

// Runs the calling thread's loop in short slices until done (also when another thread
// makes it true) or 10 s pass.
bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QelDispatchMessages(10);
  }
  return true;
}

// The plain text of the last IM a party received.
std::u16string Texts(const SParty& party) {
  auto received = party.Events(QelEvent_OnImReceived);
  return received.empty() ? std::u16string() : PlainText(received.back()->args[2].pdispVal);
}

TEST_F(ImConversationTest, AnImFromAliceReachesBob) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"bob", QelImSessionType_Standard, &conversation),
            S_OK);
  // The outgoing half of creation reports one dispatch later.
  EXPECT_EQ(m_alice.Count(QelEvent_OnSecondarySessionStateChange), 0u);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, 1));
  auto states = m_alice.Events(QelEvent_OnSecondarySessionStateChange);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->args[1].lVal, 500);
  // A second request for the same peer, in another spelling, hands out the first.
  IQelImSession* again = nullptr;
  EXPECT_EQ(m_alice.session->CreateImSession(u"B O B", QelImSessionType_Standard, &again), S_FALSE);
  EXPECT_EQ(again, conversation);
  again->Release();

  m_alice.sink.Clear();
  ASSERT_EQ(Send(m_alice, conversation, u"hello <Bob>"), S_OK);
  auto sending = m_alice.Events(QelEvent_OnImSending);
  auto sent = m_alice.Events(QelEvent_OnImSent);
  ASSERT_EQ(sending.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  IDispatch* firstIm = sending[0]->args[2].pdispVal;
  EXPECT_NE(sent[0]->args[2].pdispVal, firstIm) << "601 carries a copy";
  EXPECT_EQ(PlainText(sent[0]->args[2].pdispVal), u"hello <Bob>");
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImSendResult, 1));
  auto result = m_alice.Events(QelEvent_OnImSendResult);
  EXPECT_EQ(result[0]->args[2].pdispVal, firstIm) << "602 carries the IM of 600";
  EXPECT_EQ(result[0]->args[3].lVal, 0);

  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  ASSERT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 1u);
  for (const QelTest::SEvent* event : m_bob.Events(QelEvent_OnSecondarySessionStateChange))
    EXPECT_NE(event->args[1].lVal, 50) << "Allow opens without waiting for the host";
  auto receiving = m_bob.Events(QelEvent_OnImReceiving);
  auto received = m_bob.Events(QelEvent_OnImReceived);
  ASSERT_EQ(receiving.size(), 1u);
  EXPECT_EQ(receiving[0]->args[2].pdispVal, received[0]->args[2].pdispVal);
  EXPECT_EQ(PlainText(received[0]->args[2].pdispVal), u"hello <Bob>");
  BSTR sender = nullptr;
  IQelParticipant* participant = nullptr;
  ASSERT_EQ(received[0]->args[1].pdispVal->QueryInterface(IID_IQelParticipant,
                                                          reinterpret_cast<void**>(&participant)),
            S_OK);
  participant->get_Name(&sender);
  participant->Release();
  EXPECT_EQ(TakeText(sender), u"Alice");
  conversation->Release();
}

// Our clients announce no typing events (nothing in the system sends the IM channel's
// TLV 11): between two sessions of this library, with a server that adds nothing, the
// typing state never reaches the peer, while the IM that follows does.
TEST_F(ImConversationTest, TypingDoesNotReachAPeerThatAnnouncedNoEvents) {
  m_servers.m_tolv.SetAnnounceEvents(false);
  IQelImSession* alice = nullptr;
  IQelImSession* bob = nullptr;
  ASSERT_TRUE(Greet(alice, bob));
  ASSERT_EQ(bob->put_InputState(QelImInputState_Typing), S_OK);
  ASSERT_EQ(Send(m_bob, bob, u"typed"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_alice.Count(QelEvent_OnInputStateChange), 0u);
  bob->Release();
  alice->Release();
}

TEST_F(ImConversationTest, TypingReachesThePeerAndEndsWithTheIm) {
  IQelImSession* alice = nullptr;
  IQelImSession* bob = nullptr;
  ASSERT_TRUE(Greet(alice, bob));

  ASSERT_EQ(bob->put_InputState(QelImInputState_Typing), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInputStateChange, 1));
  auto typing = m_alice.Events(QelEvent_OnInputStateChange);
  EXPECT_EQ(std::u16string(typing[0]->args[1].bstrVal), u"Bob");
  EXPECT_EQ(typing[0]->args[2].lVal, QelImInputState_Typing);

  ASSERT_EQ(Send(m_bob, bob, u"typed it"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  typing = m_alice.Events(QelEvent_OnInputStateChange);
  ASSERT_GE(typing.size(), 2u);
  EXPECT_EQ(typing.back()->args[2].lVal, QelImInputState_None);

  // Typing that is never followed by an IM ends after the peer's silence.
  const size_t before = m_alice.Count(QelEvent_OnInputStateChange);
  ASSERT_EQ(bob->put_InputState(QelImInputState_Typing), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInputStateChange, before + 1));
  m_timers->Advance(120000);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInputStateChange, before + 2));
  EXPECT_EQ(m_alice.Events(QelEvent_OnInputStateChange).back()->args[2].lVal, QelImInputState_None);
  bob->Release();
  alice->Release();
}

TEST_F(ImConversationTest, AwayMessageAnswersABuddyOncePerText) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"gone fishing"), S_OK);
  VARIANT away;
  DwemVarInit(&away);
  ASSERT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &away), S_OK);
  ASSERT_EQ(away.vt, VT_DISPATCH);
  EXPECT_EQ(PlainText(away.pdispVal), u"gone fishing");
  DwemVarClear(&away);

  IQelImSession* bob = Open(m_bob, m_alice);
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(Send(m_bob, bob, u"are you there?"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  ASSERT_EQ(Send(m_bob, bob, u"hello?"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 2));
  QuibDispatchMessages(-1);
  auto answers = m_bob.Events(QelEvent_OnImReceived);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(PlainText(answers[0]->args[2].pdispVal), u"gone fishing");
  VARIANT flags;
  DwemVarInit(&flags);
  IQelIm* answer = nullptr;
  ASSERT_EQ(
      answers[0]->args[2].pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&answer)),
      S_OK);
  ASSERT_EQ(answer->get_Property(QelImProp_Flags, &flags), S_OK);
  EXPECT_EQ(flags.ulVal & QelImFlag_AutoResponse, static_cast<unsigned>(QelImFlag_AutoResponse));
  answer->Release();

  // A new away text answers once more.
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"back at six"), S_OK);
  ASSERT_EQ(Send(m_bob, bob, u"still away?"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 2));
  EXPECT_EQ(PlainText(m_bob.Events(QelEvent_OnImReceived)[1]->args[2].pdispVal), u"back at six");

  // A stranger gets no answer.
  IQelImSession* stranger = Open(m_stranger, m_alice);
  ASSERT_NE(stranger, nullptr);
  ASSERT_EQ(Send(m_stranger, stranger, u"hi Alice"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 4));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_stranger.Count(QelEvent_OnImReceived), 0u);
  stranger->Release();
  bob->Release();
}

// Bob's session lives on a second thread: each side gets its events on its own thread
// only, and a session is not found from the other thread.
TEST_F(ImConversationTest, ASessionOnASecondThreadTalksToTheFirst) {
  m_timers.reset();  // the manual timer serves one thread; real timers here
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<int> phase{0};  // 1 Bob online, 2 Alice sent, 3 Bob answered, 4 Bob done
  std::atomic<bool> bobSawOwnThreadOnly{true};
  std::atomic<HRESULT> foreignLookup{S_OK};
  std::atomic<HRESULT> ownLookup{E_FAIL};
  bool aliceSawOwnThreadOnly = true;
  m_alice.sink.action = [&](DISPID) {
    aliceSawOwnThreadOnly &= std::this_thread::get_id() == main;
  };
  std::thread worker([&] {
    const std::thread::id self = std::this_thread::get_id();
    m_bob.sink.action = [&](DISPID) {
      if (std::this_thread::get_id() != self) bobSawOwnThreadOnly = false;
    };
    SignOn(m_bob);
    IQelSession* found = nullptr;
    foreignLookup = QelGetSession(u"alice", IID_IQelSession, reinterpret_cast<void**>(&found));
    if (found) found->Release();
    found = nullptr;
    ownLookup = QelGetSession(u"B o b", IID_IQelSession, reinterpret_cast<void**>(&found));
    if (found) found->Release();
    phase = 1;
    if (PollUntil([&] { return phase == 2 && m_bob.Count(QelEvent_OnImReceived) > 0; })) {
      IQelImSession* conversation = m_bob.NewestConversation();
      if (conversation && Send(m_bob, conversation, u"hello from thread two") == S_OK) phase = 3;
      if (conversation) conversation->Release();
    }
    PollUntil([&] { return phase == 4; });
    QelSessionState state = 0;
    if (m_bob.session->get_State(&state) == S_OK && state != 0) {
      m_bob.session->SignOff();
      QuibTest::RunUntil([&] { return m_bob.session->get_State(&state) == S_OK && state == 0; });
    }
    Unadvise(m_bob);
    m_bob.sink.action = nullptr;
    m_bob.sink.Clear();
    m_bob.session->Release();
    m_bob.session = nullptr;
    QuibDispatchMessages(-1);
  });
  const bool bobOnline = PollUntil([&] { return phase >= 1; });
  IQelImSession* conversation = nullptr;
  if (bobOnline) {
    conversation = Open(m_alice, m_bob);
    if (conversation && Send(m_alice, conversation, u"hello thread two") == S_OK) phase = 2;
  }
  const bool answered =
      PollUntil([&] { return phase == 3 && m_alice.Count(QelEvent_OnImReceived) > 0; });
  phase = 4;
  worker.join();
  ASSERT_TRUE(bobOnline);
  ASSERT_TRUE(answered);
  EXPECT_EQ(Texts(m_alice), std::u16string(u"hello from thread two"));
  EXPECT_TRUE(aliceSawOwnThreadOnly);
  EXPECT_TRUE(bobSawOwnThreadOnly);
  EXPECT_EQ(foreignLookup, QEL_E_NOT_FOUND);
  EXPECT_EQ(ownLookup, S_OK);
  IQelSession* found = nullptr;
  EXPECT_EQ(QelGetSession(u"Bob", IID_IQelSession, reinterpret_cast<void**>(&found)),
            QEL_E_NOT_FOUND);
  m_alice.sink.action = nullptr;
  if (conversation) conversation->Release();
}

TEST_F(ImConversationTest, AHostInCSendsThroughTheConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  IQelIm* im = NewIm(m_alice, u"from C");
  EXPECT_EQ(QelTestConversationFromC(conversation, im), 0);
  im->Release();
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  EXPECT_EQ(Texts(m_bob), u"from C");
  conversation->Release();
}

}  // namespace
}  // namespace ImTest
