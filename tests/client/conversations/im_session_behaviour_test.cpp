// IM conversations between signed-on sessions: the state table, permissions of new
// incoming conversations, the receive queue while the host decides, the results of
// SendIm, the guards of EndSession, properties, the peer ending its side, and the
// personality items and buddy-icon request on outgoing IMs.
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "tests/client/conversations/im_conversation_fixture.h"

namespace ImTest {
namespace {

using QELOS::TQelImSession;
using ImSessionTest = ImConversationFixture;

// Callers that expect a failure pass result and compare the HRESULT; the number returned alongside
// it is then ignored.
int32_t IntProperty(IQelImSession* conversation, int32_t id, HRESULT* result = nullptr) {
  return IntPropertyOf(conversation, id, result);
}

// Plays the host's part: the event hands the IM over as IDispatch, so the IQelIm face is fetched
// first, the disposition is written as a VT_I4, and the extra reference is dropped again. A failed
// ASSERT leaves this helper but not the test that called it.
void SetDisposition(IDispatch* object, HRESULT disposition) {
  IQelIm* im = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_I4;
  value.lVal = disposition;
  EXPECT_EQ(im->put_Property(QelImProp_Disposition, value), S_OK);
  im->Release();
}

// Takes the IM from args[2] of each matching event, in the order the sink recorded them, so
// comparing the result with a list checks order and number as well as the words.
std::vector<std::u16string> ImSessionBehaviourTexts(const SParty& party, DISPID id) {
  std::vector<std::u16string> texts;
  for (const QelTest::SEvent* event : party.Events(id))
    texts.push_back(PlainText(event->args[2].pdispVal));
  return texts;
}

TEST_F(ImSessionTest, InternalStatesMapOntoTheExternalOnes) {
  // The index is the internal state and the entry its external one: state 9 gives 500, state 10
  // gives 75, state 25 gives 600. Adding or moving an internal state means changing this table and
  // the bound of 26 below.
  const int32_t expected[] = {0,  100, 50,  50,  50,  100, 100, 100, 100, 500, 75,  75,  100,
                              50, 50,  100, 100, 100, 500, 75,  100, 50,  100, 100, 500, 600};
  for (int32_t state = 0; state < 26; ++state)
    EXPECT_EQ(TQelImSession::InternalToExternalSessionState(state), expected[state]) << state;
  // The first values outside the range on both sides, -1 and 26, fall back to 0, the same answer
  // as internal state 0.
  EXPECT_EQ(TQelImSession::InternalToExternalSessionState(-1), 0);
  EXPECT_EQ(TQelImSession::InternalToExternalSessionState(26), 0);
}

// Alice asks about buddies and denies strangers: Bob's IM waits in a conversation
// announced with state 50; the stranger's makes no conversation at all.
TEST_F(ImSessionTest, PermissionsDecideHowAFirstImIsTaken) {
  // Here 0 makes Alice ask and 1 makes her deny. One preference is written before sign-on and the
  // other after it, so a change made while signed on has to take effect too.
  Put(m_alice, u"qelos.im.standard.permissions.buddies", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  Put(m_alice, u"qelos.im.standard.permissions.nonBuddies", u"1");
  IQelImSession* fromBob = Open(m_bob, m_alice);
  IQelImSession* fromStranger = Open(m_stranger, m_alice);
  ASSERT_EQ(Send(m_bob, fromBob, u"knock knock"), S_OK);
  // The denied send still returns S_OK: the sender does not learn of the refusal from this call.
  ASSERT_EQ(Send(m_stranger, fromStranger, u"let me in"), S_OK);
  // The two waits are on different sessions. The checks for things that must not happen mean
  // something only once the stranger's send has been answered and the remaining messages have been
  // dispatched.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnSecondarySessionChange, 1));
  ASSERT_TRUE(WaitFor(m_stranger, QelEvent_OnImSendResult, 1));
  QuibDispatchMessages(-1);
  ASSERT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);
  // While the host decides, the IM is merely queued; OnImReceiving does not fire for it before
  // Accept.
  EXPECT_EQ(m_alice.Count(QelEvent_OnImReceiving), 0u);
  auto states = m_alice.Events(QelEvent_OnSecondarySessionStateChange);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->args[1].lVal, 50);
  // NewestConversation hands over a reference, which the test gives back with Release at its end.
  IQelImSession* waiting = m_alice.NewestConversation();
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(IntProperty(waiting, QelImSessionProp_QueuedImCount), 1);
  EXPECT_EQ(IntProperty(waiting, QelImSessionProp_ProposedSessionType), QelImSessionType_Standard);
  VARIANT all;
  DwemVarInit(&all);
  ASSERT_EQ(m_alice.session->GetSecondarySessions(0, &all), S_OK);
  EXPECT_EQ(all.parray->rgsabound[0].cElements, 1u) << "the stranger's conversation does not exist";
  DwemVarClear(&all);

  // Accept delivers the queue before it returns, which is why the received text is compared right
  // after it without waiting.
  ASSERT_EQ(waiting->Accept(), S_OK);
  EXPECT_EQ(IntProperty(waiting, QelSecondarySessionProp_State), 500);
  EXPECT_EQ(ImSessionBehaviourTexts(m_alice, QelEvent_OnImReceived), std::vector<std::u16string>{u"knock knock"});
  HRESULT hr = S_OK;
  // Accepting settles the proposal, so there is no proposed type left to read and nothing for a
  // second Accept to act on; both answer E_FAIL.
  IntProperty(waiting, QelImSessionProp_ProposedSessionType, &hr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(waiting->Accept(), E_FAIL);
  waiting->Release();
  fromStranger->Release();
  fromBob->Release();
}

// Under Ask three IMs wait; the host discards the second as it is delivered: the first
// and third still arrive, and Accept reports the discarded one.
TEST_F(ImSessionTest, EveryQueuedImIsDeliveredWhenOneIsDiscarded) {
  Put(m_alice, u"qelos.im.standard.permissions.buddies", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* fromBob = Open(m_bob, m_alice);
  for (const char16_t* text : {u"one", u"two", u"three"})
    ASSERT_EQ(Send(m_bob, fromBob, text), S_OK);
  // One change event comes per queued IM, so the third one means that all three texts are waiting
  // in the same conversation.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnSecondarySessionChange, 3));
  IQelImSession* waiting = m_alice.NewestConversation();
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(IntProperty(waiting, QelImSessionProp_QueuedImCount), 3);
  // The sink has already stored the event when it calls the action, so events.back() is the one
  // being handled. The disposition must be set in OnImReceiving, before the conversation decides
  // whether to report the IM as received.
  m_alice.sink.action = [&](DISPID id) {
    if (id != QelEvent_OnImReceiving) return;
    IDispatch* im = m_alice.sink.events.back().args[2].pdispVal;
    if (PlainText(im) == u"two") SetDisposition(im, QEL_E_IM_DISCARDED);
  };
  // The result speaks of the discarded IM, not of the conversation: the conversation is open
  // afterwards, as the state 500 below shows. A caller must not take this code to mean that Accept
  // was refused.
  EXPECT_EQ(waiting->Accept(), QEL_E_IM_DISCARDED);
  m_alice.sink.action = nullptr;
  // OnImReceiving fires for the three IMs in the order they were sent, while OnImReceived leaves
  // out the discarded one.
  EXPECT_EQ(ImSessionBehaviourTexts(m_alice, QelEvent_OnImReceiving),
            (std::vector<std::u16string>{u"one", u"two", u"three"}));
  EXPECT_EQ(ImSessionBehaviourTexts(m_alice, QelEvent_OnImReceived), (std::vector<std::u16string>{u"one", u"three"}));
  EXPECT_EQ(IntProperty(waiting, QelImSessionProp_QueuedImCount), 0);
  // Emptying the queue is announced once, not once per IM: 3 + 1 = 4.
  EXPECT_EQ(m_alice.Count(QelEvent_OnSecondarySessionChange), 4u) << "three queued, one emptied";
  EXPECT_EQ(IntProperty(waiting, QelSecondarySessionProp_State), 500);
  waiting->Release();
  fromBob->Release();
}

TEST_F(ImSessionTest, RejectEndsAWaitingConversation) {
  Put(m_alice, u"qelos.im.standard.permissions.buddies", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* fromBob = Open(m_bob, m_alice);
  ASSERT_EQ(Send(m_bob, fromBob, u"may I?"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnSecondarySessionChange, 1));
  IQelImSession* waiting = m_alice.NewestConversation();
  ASSERT_NE(waiting, nullptr);
  // Reject moves the conversation to state 0 and drops the waiting IM without showing it to the
  // host. After that neither Reject nor Accept has a waiting conversation to work on, so both
  // return E_FAIL.
  ASSERT_EQ(waiting->Reject(QEL_E_DECLINED), S_OK);
  EXPECT_EQ(IntProperty(waiting, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(m_alice.Events(QelEvent_OnSecondarySessionStateChange).back()->args[1].lVal, 0);
  EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 0u);
  EXPECT_EQ(waiting->Reject(QEL_E_DECLINED), E_FAIL);
  EXPECT_EQ(waiting->Accept(), E_FAIL);
  // The next IM opens a new conversation.
  ASSERT_EQ(Send(m_bob, fromBob, u"again"), S_OK);
  // The count runs from the start of the test: the first conversation was number 1, so the new one
  // is number 2.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnNewSecondarySession, 2));
  IQelImSession* second = m_alice.NewestConversation();
  // Comparing addresses is sound because the rejected conversation is still referenced here; its
  // memory cannot have been reused for the new one.
  EXPECT_NE(second, waiting);
  second->Release();
  waiting->Release();
  fromBob->Release();
}

// A host that ends another conversation from inside the events of one that ends gets
// it ended; one ending itself again from its own events is a no-op.
TEST_F(ImSessionTest, NestedEndSessionEndsAnotherConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* withBob = Open(m_alice, m_bob);
  IQelImSession* withStranger = Open(m_alice, m_stranger);
  ASSERT_NE(withBob, nullptr);
  ASSERT_NE(withStranger, nullptr);
  // Both results start as a failure, so the S_OK checks below also prove that the nested calls
  // were really made.
  HRESULT nestedOther = E_UNEXPECTED;
  HRESULT nestedSelf = E_UNEXPECTED;
  // Ending withStranger raises its own state event and enters this action again. The test on
  // args[0] and on state 0 lets through just the end of withBob, which keeps the nested calls from
  // repeating themselves.
  m_alice.sink.action = [&](DISPID id) {
    if (id != QelEvent_OnSecondarySessionStateChange) return;
    const QelTest::SEvent& event = m_alice.sink.events.back();
    if (event.args[0].pdispVal != static_cast<IDispatch*>(withBob) || event.args[1].lVal != 0)
      return;
    nestedSelf = withBob->EndSession();
    nestedOther = withStranger->EndSession();
  };
  EXPECT_EQ(withBob->EndSession(), S_OK);
  // The action holds references to locals of this test, so it is taken off the sink before they go
  // out of scope.
  m_alice.sink.action = nullptr;
  EXPECT_EQ(nestedSelf, S_OK);
  EXPECT_EQ(nestedOther, S_OK);
  EXPECT_EQ(IntProperty(withBob, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(IntProperty(withStranger, QelSecondarySessionProp_State), 0);
  // The nested call really closed the other conversation: it now refuses to send instead of
  // opening again.
  EXPECT_EQ(Send(m_alice, withStranger, u"still there?"), QEL_E_INVALID_SESSION_STATE);
  withStranger->Release();
  withBob->Release();
}

// One row of SendImResults: the IM to create, what the host does to it while OnImSending runs, and
// the outcome expected from SendIm. The number of OnImNotSent events is not a column, as it
// follows from doNotSend.
struct SSendCase {
  const char* what;
  const char16_t* text;
  const char16_t* type;
  HRESULT disposition;  // set by the host in 600 (S_FALSE: the host empties the text)
  bool doNotSend;
  HRESULT result;
  size_t sent;  // 601 events
};

// The rows share one conversation, so an IM that is refused, discarded or held back must leave it
// usable for the next one. The last send, after the loop, confirms this by reaching Bob.
TEST_F(ImSessionTest, SendImResults) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->SendIm(nullptr), E_POINTER);
  const SSendCase cases[] = {
      {"empty", u"", u"text/plain", S_OK, false, E_INVALIDARG, 0},
      {"not to be sent", u"no", u"text/plain", S_OK, true, S_OK, 0},
      {"handled by the host", u"mine", u"text/plain", QEL_E_IM_HANDLED, false, S_OK, 1},
      {"discarded by the host", u"drop", u"text/plain", QEL_E_IM_DISCARDED, false,
       QEL_E_IM_DISCARDED, 0},
      {"emptied by the host", u"gone", u"text/plain", S_FALSE, false, QEL_E_IM_DISCARDED, 0},
      {"inline image", u"<html><body><img src=\"a.png\"><binary></binary></body></html>",
       u"text/x-zukrtf", S_OK, false, QEL_E_BAD_INPUT, 0},
  };
  for (const SSendCase& c : cases) {
    // Start each row with an empty event list, since the counts below are for this row alone.
    m_alice.sink.Clear();
    m_alice.sink.action = [&](DISPID id) {
      if (id != QelEvent_OnImSending) return;
      IDispatch* im = m_alice.sink.events.back().args[2].pdispVal;
      // S_FALSE is a mark in the table and is never written as a disposition. The host empties the
      // text instead, and SendIm then answers QEL_E_IM_DISCARDED, whereas an IM that was empty
      // from the start gets E_INVALIDARG.
      if (c.disposition == S_FALSE) {
        IQelIm* own = nullptr;
        im->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&own));
        own->put_Text(u"");
        own->Release();
      } else if (c.disposition != S_OK) {
        SetDisposition(im, c.disposition);
      }
    };
    IQelIm* im = nullptr;
    ASSERT_EQ(m_alice.session->CreateIm(c.text, c.type, &im), S_OK);
    // An IM marked this way is no error: SendIm returns S_OK, and the host learns from
    // OnImNotSent, in place of OnImSent, that nothing went out.
    if (c.doNotSend) {
      VARIANT on;
      DwemVarInit(&on);
      on.vt = VT_BOOL;
      on.boolVal = VARIANT_TRUE;
      ASSERT_EQ(im->put_Property(QelImProp_DoNotSend, on), S_OK);
    }
    EXPECT_EQ(conversation->SendIm(im), c.result) << c.what;
    im->Release();
    m_alice.sink.action = nullptr;
    EXPECT_EQ(m_alice.Count(QelEvent_OnImSent), c.sent) << c.what;
    EXPECT_EQ(m_alice.Count(QelEvent_OnImNotSent), c.doNotSend ? 1u : 0u) << c.what;
    // An IM the host handled itself still counts as sent, and OnImSent must carry the very object
    // that OnImSending showed, so that the host can match the two events.
    if (c.disposition == QEL_E_IM_HANDLED) {
      EXPECT_EQ(m_alice.Events(QelEvent_OnImSent)[0]->args[2].pdispVal,
                m_alice.Events(QelEvent_OnImSending)[0]->args[2].pdispVal);
    }
  }
  // A linked image may travel, and none of the above reached Bob.
  ASSERT_EQ(Send(m_alice, conversation, u"<html><body><img src=\"http://a/b.png\"></body></html>"),
            S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  // Dispatch what is still pending before counting: an IM that slipped out of an earlier row would
  // push Bob's count past 1.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceived), 1u);
  conversation->Release();
}

TEST_F(ImSessionTest, PropertiesOfAStandardConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  const std::pair<int32_t, int32_t> numbers[] = {
      {QelSecondarySessionProp_ServiceId, 1},  {QelSecondarySessionProp_State, 500},
      {QelImSessionProp_SessionType, 0},       {QelImSessionProp_MaxImLength, 2500},
      {QelImSessionProp_MaxImLengthAlt, 2500}, {QelImSessionProp_QueuedImCount, 0}};
  for (auto [id, value] : numbers) EXPECT_EQ(IntProperty(conversation, id), value) << id;
  // Three kinds of failure are kept apart: E_UNEXPECTED for a known property that has no value in
  // this conversation, E_FAIL for a proposed type when nothing is proposed, and E_INVALIDARG for
  // the numbers 8 and 1011, which name no readable property.
  const std::pair<int32_t, HRESULT> failures[] = {
      {QelSecondarySessionProp_Invitation, E_UNEXPECTED},
      {QelSecondarySessionProp_MaxParticipants, E_UNEXPECTED},
      {QelImSessionProp_ChatRoomName, E_UNEXPECTED},
      {QelImSessionProp_CanStop, E_UNEXPECTED},
      {QelImSessionProp_PersonalityName, E_UNEXPECTED},
      {QelImSessionProp_ProposedSessionType, E_FAIL},
      {8, E_INVALIDARG},
      {1011, E_INVALIDARG}};
  for (auto [id, hr] : failures) {
    HRESULT got = S_OK;
    IntProperty(conversation, id, &got);
    EXPECT_EQ(got, hr) << id;
  }
  EXPECT_EQ(conversation->get_Property(0, nullptr), E_POINTER);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(conversation->get_Property(QelSecondarySessionProp_Session, &value), S_OK);
  // The property must be the same session object, so the pointers are compared as IDispatch. The
  // value is cleared after each read because it may own a reference, a string or an array.
  EXPECT_EQ(value.pdispVal, static_cast<IDispatch*>(m_alice.session));
  DwemVarClear(&value);
  ASSERT_EQ(conversation->get_Property(QelSecondarySessionProp_RemoteUserName, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"Bob");
  DwemVarClear(&value);
  ASSERT_EQ(conversation->get_Property(QelSecondarySessionProp_Participants, &value), S_OK);
  EXPECT_EQ(value.parray->rgsabound[0].cElements, 2u) << "Alice and Bob";
  DwemVarClear(&value);
  // The personality name: a text is kept, an empty value clears it.
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"pirate");
  EXPECT_EQ(conversation->put_Property(QelImSessionProp_PersonalityName, value), S_OK);
  DwemVarClear(&value);
  ASSERT_EQ(conversation->get_Property_(QelImSessionProp_PersonalityName, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"pirate");
  // Clearing frees the text and leaves the variant empty, and that empty value is what the next
  // call writes to remove the name. Reading it back then fails with E_UNEXPECTED, as it did before
  // a name was set.
  DwemVarClear(&value);
  EXPECT_EQ(conversation->put_Property(QelImSessionProp_PersonalityName, value), S_OK);
  HRESULT hr = S_OK;
  IntProperty(conversation, QelImSessionProp_PersonalityName, &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);
  // The value is still empty here, and the refusal depends on the id: 13 answers E_NOTIMPL, while
  // the state, which can be read, answers E_INVALIDARG on a write.
  EXPECT_EQ(conversation->put_Property(13, value), E_NOTIMPL);
  EXPECT_EQ(conversation->put_Property(QelSecondarySessionProp_State, value), E_INVALIDARG);
  // Automation is not offered; the core's direct-IM agent cannot start a peer session in
  // this setting, and its failure comes back.
  uint32_t count = 0;
  EXPECT_EQ(conversation->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(conversation->ProposeChange(QelImSessionType_Direct), E_FAIL);
  EXPECT_EQ(conversation->ProposeChange(QelImSessionType_Standard), E_FAIL);
  // A number outside the known types is told apart from a change that cannot be made: E_INVALIDARG
  // here, E_FAIL for the two real types above.
  EXPECT_EQ(conversation->ProposeChange(static_cast<QelImSessionType>(7)), E_INVALIDARG);
  EXPECT_EQ(conversation->CancelProposal(u"Bob"), E_FAIL);
  IQelImSession* other = nullptr;
  EXPECT_EQ(m_alice.session->CreateImSession(u"Bob", 5, &other), E_FAIL);
  // The conversation with Bob exists: asking for a direct one answers it with 1.
  EXPECT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &other), S_FALSE);
  // The existing object comes back with a reference of its own, so it is released here in addition
  // to the Release of conversation at the end. S_FALSE is a success code; code that must know
  // whether the conversation is new has to compare the exact value.
  EXPECT_EQ(other, conversation);
  if (other) other->Release();
  EXPECT_EQ(m_alice.session->CreateImSession(u"Bob", 0, nullptr), E_POINTER);
  conversation->Release();
}

TEST_F(ImSessionTest, ThePeerEndingItsSideLeavesTheConversationOpen) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* alice = Open(m_alice, m_bob);
  ASSERT_EQ(Send(m_alice, alice, u"hi"), S_OK);
  // Bob's conversation comes into being with Alice's first IM, so that IM has to arrive before
  // NewestConversation can return it.
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_EQ(Send(m_bob, bob, u"bye"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  ASSERT_EQ(bob->EndSession(), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, 1));
  // args[1] holds the participant who left; the name is read through its IQelParticipant face.
  // Alice's own conversation must stay at 500, since only Bob's side has ended.
  const QelTest::SEvent* left = m_alice.Events(QelEvent_OnParticipantLeft)[0];
  IQelParticipant* participant = nullptr;
  ASSERT_EQ(left->args[1].pdispVal->QueryInterface(IID_IQelParticipant,
                                                   reinterpret_cast<void**>(&participant)),
            S_OK);
  BSTR name = nullptr;
  participant->get_Name(&name);
  participant->Release();
  EXPECT_EQ(TakeText(name), u"Bob");
  EXPECT_EQ(left->args[2].lVal, 0);
  EXPECT_EQ(IntProperty(alice, QelSecondarySessionProp_State), 500);
  bob->Release();
  alice->Release();
}

// The property of clone A (the IM of event 600, the one that went out) of the last send.
VARIANT SentProperty(const SParty& party, int32_t id) {
  VARIANT value;
  DwemVarInit(&value);
  IQelIm* im = nullptr;
  IDispatch* sent = party.Events(QelEvent_OnImSending).back()->args[2].pdispVal;
  if (SUCCEEDED(sent->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)))) {
    im->get_Property(static_cast<QelImProp>(id), &value);
    im->Release();
  }
  return value;
}

// Without a personality the user's own buddy-art items go on each outgoing IM; a named
// personality takes its items from its preferences instead (this one has none).
TEST_F(ImSessionTest, ThePersonalityPutsItsItemsOnOutgoingIms) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  VARIANT id;
  DwemVarInit(&id);
  id.vt = VT_BSTR;
  id.bstrVal = QuibAllocString(u"AQIDBAUGBwgJCgsMDQ4PEA==");
  // The property has to be in place before the first send, because the items are looked for on the
  // IM which that send puts out.
  ASSERT_EQ(m_alice.session->put_Property(static_cast<QelSessionProp>(10001), id), S_OK);
  DwemVarClear(&id);
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);

  ASSERT_EQ(Send(m_alice, conversation, u"with my icon"), S_OK);
  // The item with index 1 sits at the base id plus 1; VT_DISPATCH means that an item object is
  // attached.
  VARIANT item = SentProperty(m_alice, QelImProp_PixoItemBase + 1);
  EXPECT_EQ(item.vt, VT_DISPATCH);
  DwemVarClear(&item);

  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"work");
  ASSERT_EQ(conversation->put_Property(QelImSessionProp_PersonalityName, name), S_OK);
  DwemVarClear(&name);
  // The name was changed on the open conversation and must count from the very next send, without
  // opening a new one.
  ASSERT_EQ(Send(m_alice, conversation, u"as work"), S_OK);
  item = SentProperty(m_alice, QelImProp_PixoItemBase + 1);
  EXPECT_NE(item.vt, VT_DISPATCH);
  DwemVarClear(&item);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 2));
  conversation->Release();
}

// The core flags of clone A of the last send.
ImFlags SentCoreFlags(const SParty& party) {
  IQelIm* im = nullptr;
  IDispatch* sent = party.Events(QelEvent_OnImSending).back()->args[2].pdispVal;
  ImFlags flags = 0;
  if (SUCCEEDED(sent->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)))) {
    static_cast<QELOS::TQelIm*>(im)->CoreIm()->GetFlags(&flags);
    im->Release();
  }
  return flags;
}

// A peer's IM that announces an icon we do not have makes our next IM ask for it, once.
TEST_F(ImSessionTest, AnAnnouncedUnknownIconIsAskedForOnTheNextIm) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  IImChannel* channel = nullptr;
  // The announcing IM is built by hand on Alice's own channel, so the test does not depend on Bob
  // having an icon. The channel is needed just to create the message and is released at once.
  ASSERT_EQ(static_cast<QELOS::TQelSession*>(m_alice.session)->GetImChannel(&channel), S_OK);
  IIm* announcing = nullptr;
  ASSERT_EQ(channel->CreateMessage(u"my icon changed", u"en", 0, &announcing), S_OK);
  channel->Release();
  // Adopt takes over the reference that CreateMessage returned, so announcing needs no Release of
  // its own, even when an ASSERT below leaves the test early.
  auto held = QELOS::TQelPtr<IIm>::Adopt(announcing);
  QELOS::TQelPtr<IImInternal> internal;
  ASSERT_EQ(announcing->QueryInterface(IID_IImInternal, internal.OutVoid()), S_OK);
  BuddyIconDescription description{};
  description.size = 120;
  description.checksum = 0x1234;
  ASSERT_EQ(internal->SetBuddyIconDescription(&description), S_OK);
  ASSERT_EQ(announcing->SetFlags(ImFlags_BuddyIcon), S_OK);
  // Checks the setup first: if the icon did not count as wanted, the missing flag further down
  // would say nothing about sending.
  ASSERT_TRUE(QELOS::TQelPixoUtils::IsBuddyIconProposalWanted(
      static_cast<QELOS::TQelSession*>(m_alice.session), u"Bob", announcing));

  TQelImSession* own = static_cast<TQelImSession*>(conversation);
  // Calling ImReceived directly takes the place of a delivery from Bob, so there is no event to
  // wait for before the next send.
  ASSERT_EQ(own->ImReceived(u"Bob", announcing), S_OK);
  ASSERT_EQ(Send(m_alice, conversation, u"send it"), S_OK);
  // The first IM after the announcement carries the request, and sending it uses the request up:
  // the second IM goes out without the flag although no icon has arrived.
  EXPECT_NE(SentCoreFlags(m_alice) & ImFlags_RequestIcon, 0u);
  ASSERT_EQ(Send(m_alice, conversation, u"thanks"), S_OK);
  EXPECT_EQ(SentCoreFlags(m_alice) & ImFlags_RequestIcon, 0u);
  conversation->Release();
}

}  // namespace
}  // namespace ImTest
