// Custom sessions between client sessions signed on to the PELAN test servers (which
// route channel 2 between them): mode-0 invitations, data and close, the operations'
// refusals, the invitation's time-out under the manual timer, and what an incoming
// proposal that names no usable mode, or a peer's malformed counter, does. The stream
// and message modes run over a double of the generic agent that plays the core's
// sessions.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/conversations/qel_im.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/peer_rendezvous.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/generic_agent_doubles.h"

namespace ImTest {
namespace {

// The host-defined service of these tests.
constexpr char16_t kService[] = u"{5D1E8A2B-3C4F-4A6B-9E7D-0123456789AB}";
// Binary form of kService. CreateCustomSession takes the text, while CreateProposal and the agent
// double's lastService use this value, so the two must change together. The first group, 5D1E8A2B,
// is the first field and the last digits, 0123456789AB, fill the last six bytes.
const GUID kServiceId = {0x5D1E8A2B, 0x3C4F, 0x4A6B, {0x9E, 0x7D, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
// Text outside Latin-1, so the IM travels in "unicode-2-0".
constexpr char16_t kGreeting[] = u"Grüße — 日本語 ✓";

// An unchecked downcast, valid only for a session whose object really is a TQelSession. It adds no
// reference. The tests need it to reach SecondarySessions(), from which they get the core's
// rendezvous channel.
QELOS::TQelSession* Own(IQelSession* session) { return static_cast<QELOS::TQelSession*>(session); }

// How many secondary sessions of any kind the session lists.
uint32_t Listed(IQelSession* session) {
  // The count is read before DwemVarClear, which frees the array. A value that is no array of
  // variants counts as 99, so a property of the wrong type cannot pass for an empty list, which
  // counts as 0.
  VARIANT all;
  DwemVarInit(&all);
  EXPECT_EQ(session->GetSecondarySessions(0, &all), S_OK);
  const uint32_t count =
      all.vt == (VT_ARRAY | VT_VARIANT) ? all.parray->rgsabound[0].cElements : 99;
  DwemVarClear(&all);
  return count;
}

// A peer-side proposal owner that records the answers to a raw proposal.
class TRecordingOwner : public IProposalOwner {
 public:
  // Follows the usual contract: a null out is E_POINTER, an unknown interface leaves *out null,
  // and a successful query costs the caller one reference.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IProposalOwner) return E_NOINTERFACE;
    *out = static_cast<IProposalOwner*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // Only counts and does not delete, because the tests keep their owners on the stack. An owner's
  // lifetime is therefore its scope, whatever the count says.
  uint32_t Release() override { return --refs; }
  HRESULT OnProposalAcked(IProposal*) override { return S_OK; }
  HRESULT OnProposalError(IProposal*, IError*) override { return S_OK; }
  HRESULT OnProposalAccepted(IProposal*) override { return S_OK; }
  HRESULT OnProposalRejected(IProposal*, RejectReason reason, IBuffer*) override {
    // Each answer is appended, so a test can tell one rejection from two as well as check its
    // reason. The other callbacks accept the call and record nothing.
    rejections.push_back(reason);
    return S_OK;
  }
  HRESULT OnProposalCountered(IProposal*, IProposal*) override { return S_OK; }
  HRESULT OnProposalTimeout(IProposal*) override { return S_OK; }
  HRESULT OnProposalCancelled(IProposal*, CancelReason) override { return S_OK; }

  int refs = 0;
  std::vector<RejectReason> rejections;
};

// Collects the references the helpers obtain in three lists, so that a test can leave early
// through an ASSERT without releasing anything by hand. A test that releases a listed object
// itself must first take it off its list.
class CustomSessionTest : public ImConversationFixture {
 protected:
  // Sessions, proposals and buffers go before the base fixture is torn down, so they are released
  // while what the base set up still stands.
  void TearDown() override {
    for (IQelCustomSession* session : m_sessions) session->Release();
    m_sessions.clear();
    for (IProposal* proposal : m_raw) {
      proposal->SetOwner(nullptr);
      proposal->Release();
    }
    m_raw.clear();
    ReleaseBuffers();
    ImConversationFixture::TearDown();
  }

  // Alice signs on first: the tests take connection 0 as hers and connection 1 as Bob's when they
  // call WireBytes and MessageCount. Swapping the two lines would make those checks look at the
  // wrong side.
  void SignOnPair() {
    ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
    ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  }
  // The returned pointer is borrowed, since its reference sits in m_sessions until TearDown. A
  // failed creation is recorded but not fatal here, so callers check for null before they go on.
  IQelCustomSession* Create(SParty& party) {
    IQelCustomSession* session = nullptr;
    EXPECT_EQ(party.session->CreateCustomSession(kService, &session), S_OK);
    if (session) m_sessions.push_back(session);
    return session;
  }
  // The custom session announced by the party's last event 500 (kept by the test).
  IQelCustomSession* Announced(SParty& party) {
    // Takes the newest event, whose args[0] is the session as a dispatch object. The query adds a
    // reference that m_sessions keeps. Null means that no session was announced or that the object
    // is not a custom session, so wait for the event before calling this.
    auto announced = party.Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    IQelCustomSession* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelCustomSession,
                                                       reinterpret_cast<void**>(&session));
    if (session) m_sessions.push_back(session);
    return session;
  }
  // The variant owns the allocated string, so it is cleared after the call on success and on
  // failure alike.
  static HRESULT PutData(IQelCustomSession* session, const std::u16string& text) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = QuibAllocString(text.c_str());
    HRESULT hr = session->put_Property(QelCustomSessionProp_Data, value);
    DwemVarClear(&value);
    return hr;
  }
  // An integer variant owns no memory, which is why this one is not cleared as in PutData. The raw
  // result is returned because some tests expect a refusal.
  static HRESULT PutMode(IQelCustomSession* session, int32_t mode) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_I4;
    value.lVal = mode;
    return session->put_Property(QelCustomSessionProp_Mode, value);
  }
  // Sends with an empty first argument and 0, the form the tests use where no member is addressed;
  // the message-mode test passes a member's name instead. The test's own reference to the IM ends
  // here, whether or not the send worked.
  static HRESULT SendText(SParty& party, IQelCustomSession* session, const std::u16string& text) {
    IQelIm* im = NewIm(party, text.c_str());
    if (!im) return E_FAIL;
    HRESULT hr = session->SendData(u"", 0, im);
    im->Release();
    return hr;
  }
  // Anything but a non-null string comes back as empty text, so a caller that must tell "absent"
  // from "empty" looks at *result. The text is copied out before the variant is cleared, because
  // clearing frees the string.
  static std::u16string TextProperty(IQelCustomSession* session, int32_t id, HRESULT* result) {
    VARIANT value;
    DwemVarInit(&value);
    *result = session->get_Property(id, &value);
    std::u16string text = value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"";
    DwemVarClear(&value);
    return text;
  }
  // The call's result is not looked at: a refused read leaves the variant empty and so also gives
  // "(none)". That marker differs from the empty text of an IM that is present but blank.
  static std::u16string DataText(IQelCustomSession* session) {
    VARIANT value;
    DwemVarInit(&value);
    session->get_Property(QelCustomSessionProp_Data, &value);
    std::u16string text = value.vt == VT_DISPATCH ? PlainText(value.pdispVal) : u"(none)";
    DwemVarClear(&value);
    return text;
  }
  // (state, result) of every event 501 of the party.
  static std::vector<std::pair<int32_t, HRESULT>> States(const SParty& party) {
    // Pairs keep the order in which the events fired, so back() is the latest state. The result
    // travels in a signed 32-bit field and is cast back to HRESULT so that it compares equal to
    // the error constants.
    std::vector<std::pair<int32_t, HRESULT>> found;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange))
      found.emplace_back(event->args[1].lVal, static_cast<HRESULT>(event->args[2].lVal));
    return found;
  }
  // State and result must both match. After a time-out the pair is (0, QEL_E_TIMEOUT), which
  // HasState(party, 0) does not find because the result defaults to S_OK.
  static bool HasState(const SParty& party, int32_t state, HRESULT result = S_OK) {
    auto all = States(party);
    return std::find(all.begin(), all.end(), std::make_pair(state, result)) != all.end();
  }
  // The texts of the IMs of the party's events 1004.
  static std::vector<std::u16string> Received(const SParty& party) {
    // args[2] of the event is the IM; args[1], which is not read here, is the sender as a
    // participant.
    std::vector<std::u16string> texts;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnCustomDataReceived))
      texts.push_back(PlainText(event->args[2].pdispVal));
    return texts;
  }
  // Every byte the connection's channel messages carried, joined.
  std::string WireBytes(size_t connection) {
    // Joins the values alone, without tags or lengths, so a plain substring search can look for
    // text such as a character set name anywhere in the traffic.
    std::string all;
    for (const PelanTest::TTlvList& message : m_servers.m_tolv.MessageTlvs(connection))
      for (const PelanTest::STlv& tlv : message) all.append(tlv.value.begin(), tlv.value.end());
    return all;
  }
  // Serves before-and-after comparisons that prove nothing was sent. The tests dispatch pending
  // messages before the second count, because a send still waiting in the queue would not show
  // otherwise.
  size_t MessageCount(size_t connection) { return m_servers.m_tolv.MessageTlvs(connection).size(); }

  // A proposal of the test's service from the party's core, sent to peer with the given
  // service data (none when empty); the test keeps it.
  IProposal* SendRaw(SParty& party, const char16_t* peer, const std::vector<uint8_t>& data,
                     TRecordingOwner* owner) {
    // Goes past the host API to the core's channel, so the service data can be bytes that a custom
    // session would not produce. The channel is needed only to create the proposal and is released
    // straight after. Null is returned if either object could not be had.
    IRendezvousChannel* channel = nullptr;
    EXPECT_EQ(Own(party.session)->SecondarySessions().GetRendezvousChannel(&channel), S_OK);
    if (!channel) return nullptr;
    IProposal* proposal = nullptr;
    EXPECT_EQ(channel->CreateProposal(kServiceId, &proposal), S_OK);
    channel->Release();
    if (!proposal) return nullptr;
    m_raw.push_back(proposal);
    proposal->SetOwner(owner);
    // Empty data means that SetServiceData is not called at all, which is how the "no service
    // data" case is made. An empty buffer would be a different proposal.
    if (!data.empty()) {
      EXPECT_EQ(proposal->SetServiceData(Buffer(data)), S_OK);
    }
    EXPECT_EQ(proposal->Send(peer, 0), S_OK);
    return proposal;
  }
  // A counter of the last raw proposal carrying data, sent to peer.
  void SendCounter(const char16_t* peer, const std::vector<uint8_t>& data) {
    // Counters form a chain: each is created from the last entry of m_raw and then becomes the
    // last entry itself. After an invitation and four counters, the fifth is made from the fourth,
    // not from the invitation.
    ASSERT_FALSE(m_raw.empty());
    IProposal* counter = nullptr;
    ASSERT_EQ(m_raw.back()->CreateCounter(&counter), S_OK);
    // From here to push_back the checks are EXPECTs, so a failure cannot leave the function before
    // the counter is in the list that releases it.
    if (!data.empty()) {
      EXPECT_EQ(counter->SetServiceData(Buffer(data)), S_OK);
    }
    EXPECT_EQ(counter->Send(peer, -1), S_OK);
    m_raw.push_back(counter);
  }
  IBuffer* Buffer(const std::vector<uint8_t>& bytes) {
    IBuffer* buffer = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    buffer->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
    // Puts the position back at the first byte, so that whoever reads the buffer starts at the
    // beginning of the data.
    buffer->SetPosition(0);
    // The list holds the only reference the test owns, so the returned pointer can be passed
    // straight into a call such as SetServiceData without a release by the caller.
    m_buffers.push_back(buffer);
    return buffer;
  }
  void ReleaseBuffers() {
    for (IBuffer* buffer : m_buffers) buffer->Release();
    m_buffers.clear();
  }

  // One reference per entry, and a session can appear more than once. Release a session by hand
  // only after erasing its entry, as LastReleaseClosesTheSession does, or TearDown releases it
  // again.
  std::vector<IQelCustomSession*> m_sessions;
  // The order matters: SendCounter builds on the last entry.
  std::vector<IProposal*> m_raw;
  std::vector<IBuffer*> m_buffers;
};

// Follows a whole exchange. Alice's session goes from 0 to 75 on inviting and to 500 when Bob
// answers; Bob's starts at 50, goes to 500 with his first data and to 0 when he ends it, which
// takes Alice's to 0 as well.
TEST_F(CustomSessionTest, ModeZeroInvitationDataBothWaysAndClose) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  // Bob is away with automatic rejection; custom invitations still reach him.
  ASSERT_EQ(SetBstr(m_bob.session, QelSessionProp_AwayMessage, u"out"), S_OK);
  IQelCustomSession* alice = Create(m_alice);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(IntPropertyOf(alice, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(IntPropertyOf(alice, QelSecondarySessionProp_ServiceId), 6);
  EXPECT_EQ(IntPropertyOf(alice, QelCustomSessionProp_Mode), 0);
  ASSERT_EQ(PutData(alice, kGreeting), S_OK);
  int32_t transaction = 0;
  ASSERT_EQ(alice->Invite(u"Bob", u"come along", &transaction), S_OK);
  // A non-zero id is what makes the later comparison with the invite result's args[2] meaningful,
  // as the variable started at 0.
  EXPECT_NE(transaction, 0);
  EXPECT_EQ(IntPropertyOf(alice, QelSecondarySessionProp_State), 75);
  // The mode is fixed once invited.
  EXPECT_EQ(PutMode(alice, 1), E_FAIL);

  // The invitation travels through the test servers, so Bob's side exists only after messages have
  // been dispatched. Announced would return null before this.
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* bob = Announced(m_bob);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[1].lVal, 6);
  EXPECT_TRUE(HasState(m_bob, 50));
  EXPECT_EQ(IntPropertyOf(bob, QelSecondarySessionProp_State), 50);
  HRESULT hr = S_OK;
  EXPECT_EQ(TextProperty(bob, QelCustomSessionProp_ServiceId, &hr), kService);
  EXPECT_EQ(TextProperty(bob, QelSecondarySessionProp_RemoteUserName, &hr), u"Alice");
  // The text was given to Alice's session as a plain string and is read from Bob's as an IM, so
  // this covers both the conversion and the encoding.
  EXPECT_EQ(DataText(bob), kGreeting);
  // The invitation text is not sent in this mode.
  TextProperty(bob, QelSecondarySessionProp_Invitation, &hr);
  EXPECT_EQ(hr, QEL_E_NOT_FOUND);
  // Connection 0 is Alice's, and the invitation's data is what she has sent by now. Finding the
  // name there shows which encoding was chosen; the equal text above shows that it decodes again.
  EXPECT_NE(WireBytes(0).find("unicode-2-0"), std::string::npos);

  // Answering with data accepts.
  ASSERT_EQ(SendText(m_bob, bob, u"ja ✓"), S_OK);
  // No wait is needed: Bob's session reaches 500 within SendData itself, without a call to Accept.
  EXPECT_TRUE(HasState(m_bob, 500));
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnCustomDataReceived, 1));
  // Waiting for the data event is enough for the result too, since the answer that carries the
  // data is also what accepts. Exactly one result is expected, with the id Invite handed out.
  auto results = m_alice.Events(QelEvent_OnInviteResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::u16string(results[0]->args[1].bstrVal), u"Bob");
  EXPECT_EQ(results[0]->args[2].lVal, transaction);
  EXPECT_EQ(results[0]->args[3].lVal, S_OK);
  EXPECT_TRUE(HasState(m_alice, 500));
  EXPECT_EQ(Received(m_alice), std::vector<std::u16string>{u"ja ✓"});
  IQelParticipant* sender = nullptr;
  ASSERT_EQ(m_alice.Events(QelEvent_OnCustomDataReceived)[0]->args[1].pdispVal->QueryInterface(
                IID_IQelParticipant, reinterpret_cast<void**>(&sender)),
            S_OK);
  BSTR name = nullptr;
  EXPECT_EQ(sender->get_Name(&name), S_OK);
  EXPECT_EQ(TakeText(name), u"Bob");
  sender->Release();

  ASSERT_EQ(SendText(m_alice, alice, u"zwei"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnCustomDataReceived, 1));
  EXPECT_EQ(Received(m_bob), std::vector<std::u16string>{u"zwei"});

  // Bob ends it: Alice sees him leave and the session go to 0.
  ASSERT_EQ(bob->EndSession(), S_OK);
  EXPECT_EQ(IntPropertyOf(bob, QelSecondarySessionProp_State), 0);
  // Waiting for the leave event before reading the state matters, because Bob's close has to cross
  // the servers first. The last pair then has S_OK, as an ordinary end is no error.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, 1));
  EXPECT_EQ(States(m_alice).back(), std::make_pair(0, S_OK));
  // Ending again sends nothing.
  QuibDispatchMessages(-1);
  // Counted after the dispatch, so the first close is already included and only a second one could
  // raise the number.
  const size_t sent = MessageCount(1);
  EXPECT_EQ(bob->EndSession(), S_FALSE);
  QuibDispatchMessages(-1);
  EXPECT_EQ(MessageCount(1), sent);
}

// Every call in the table meets the same session, created but not invited and in mode 0. The codes
// tell kinds of refusal apart, and the message count at the end shows that no refused call reached
// the wire.
TEST_F(CustomSessionTest, OperationsRefusedOutOfPlace) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  IQelCustomSession* session = Create(m_alice);
  ASSERT_NE(session, nullptr);
  const size_t sent = MessageCount(0);
  IQelCustomSession* bad = nullptr;
  EXPECT_TRUE(FAILED(m_alice.session->CreateCustomSession(u"not a guid", &bad)));
  // The out pointer must stay null on failure. This call bypasses Create, so a session returned
  // here would be in no list and would not be released.
  EXPECT_EQ(bad, nullptr);
  // The calls are stored as functions and run only in the loop below, one after another on the
  // shared session. A case that changed its state or mode would alter what the later ones meet, so
  // only calls that leave it as it was belong here.
  struct SCase {
    const char* what;
    HRESULT expected;
    std::function<HRESULT()> call;
  } cases[] = {
      {"end in state 0", S_FALSE, [&] { return session->EndSession(); }},
      {"mode 3", E_INVALIDARG, [&] { return PutMode(session, 3); }},
      {"unknown property", E_INVALIDARG,
       [&] {
         VARIANT value;
         DwemVarInit(&value);
         return session->put_Property(1003, value);
       }},
      {"null data", E_POINTER, [&] { return session->SendData(u"", 0, nullptr); }},
      {"data before invited", E_FAIL, [&] { return SendText(m_alice, session, u"x"); }},
      {"accept outgoing", E_UNEXPECTED, [&] { return session->Accept(); }},
      {"cancel uninvited", E_UNEXPECTED, [&] { return session->CancelProposal(u"Bob"); }},
      {"stream in mode 0", E_UNEXPECTED,
       [&] {
         IQelStream* stream = nullptr;
         return session->GetStream(u"", 0, &stream);
       }},
      {"eject in mode 0", E_NOTIMPL,
       [&] {
         int32_t id = 0;
         return session->Eject(u"Bob", u"", &id);
       }},
      {"null property out", E_POINTER, [&] { return session->get_Property(1, nullptr); }},
  };
  // The case's text is printed on failure, because the line number is the same for all of them.
  for (const SCase& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // A refused mode keeps the proposal transport.
  EXPECT_EQ(IntPropertyOf(session, QelCustomSessionProp_Mode), 0);
  HRESULT hr = S_OK;
  // The id that put_Property refused in the table must be refused for reading as well, with the
  // same code.
  IntPropertyOf(session, 1003, &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
  // The session still holds no data, so the text of the refused send, "x", was not kept as
  // invitation data.
  EXPECT_EQ(DataText(session), u"(none)");
  QuibDispatchMessages(-1);
  EXPECT_EQ(MessageCount(0), sent);
}

// Bob receives the invitation but does nothing with it, so only the timer can end Alice's wait.
TEST_F(CustomSessionTest, UnansweredInvitationTimesOut) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  IQelCustomSession* alice = Create(m_alice);
  ASSERT_NE(alice, nullptr);
  int32_t transaction = 0;
  ASSERT_EQ(alice->Invite(u"Bob", u"", &transaction), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  // Moves the manual timer by 301 * 1000 = 301000 units without real waiting. The time-out has to
  // fall within that span; a longer one would need a larger step here.
  m_timers->Advance(301 * 1000);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInviteResult, 1));
  const QelTest::SEvent* result = m_alice.Events(QelEvent_OnInviteResult)[0];
  // The time-out is reported twice with the same code: as the answer to this very invitation,
  // matched by its id, and as the result of the change to state 0.
  EXPECT_EQ(result->args[2].lVal, transaction);
  EXPECT_EQ(result->args[3].lVal, QEL_E_TIMEOUT);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(0, QEL_E_TIMEOUT));
}

// A TLV's length has 16 bits, so its value ends at 65535 bytes. The 65520 letters take one byte
// each and leave 65535 - 65520 = 15 for everything else in the IM, which is too little. The text
// alone would pass a check, so the size must be judged on the finished data.
TEST_F(CustomSessionTest, DataPastTheTlvLengthIsRefusedUnsent) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  // Its text alone fits a TLV; with the IM's other TLVs the data TLV would not.
  const std::u16string big(65520, u'a');
  // As invitation data: nothing is sent and the session stays in 0.
  IQelCustomSession* alice = Create(m_alice);
  ASSERT_NE(alice, nullptr);
  ASSERT_EQ(PutData(alice, big), S_OK);
  const size_t aliceSent = MessageCount(0);
  int32_t transaction = 0;
  EXPECT_EQ(alice->Invite(u"Bob", u"", &transaction), E_INVALIDARG);
  // State 0 rather than 75 means that the refused invitation left nothing pending, which is what
  // allows the second Invite on this same session below.
  EXPECT_EQ(IntPropertyOf(alice, QelSecondarySessionProp_State), 0);
  QuibDispatchMessages(-1);
  EXPECT_EQ(MessageCount(0), aliceSent);

  // As data of an accepted session: refused, and the session stays as it was.
  ASSERT_EQ(PutData(alice, u"small"), S_OK);
  ASSERT_EQ(alice->Invite(u"Bob", u"", &transaction), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* bob = Announced(m_bob);
  ASSERT_NE(bob, nullptr);
  // Drains what is still queued from the invitation first, so that such traffic is not taken for
  // the refused data.
  QuibDispatchMessages(-1);
  const size_t bobSent = MessageCount(1);
  // Data from a session in state 50 would accept the invitation. The refusal has to come before
  // that step, so the state must still be 50 and not 500.
  EXPECT_EQ(SendText(m_bob, bob, big), E_INVALIDARG);
  EXPECT_EQ(IntPropertyOf(bob, QelSecondarySessionProp_State), 50);
  QuibDispatchMessages(-1);
  EXPECT_EQ(MessageCount(1), bobSent);
  // A send that fits goes through on the same session, which shows that the refusal left it
  // usable. All 2000 characters must arrive.
  EXPECT_EQ(SendText(m_bob, bob, std::u16string(2000, u'b')), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnCustomDataReceived, 1));
  EXPECT_EQ(Received(m_alice)[0].size(), 2000u);
}

// The host's last release ends the transport: the peer hears the close.
TEST_F(CustomSessionTest, LastReleaseClosesTheSession) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  IQelCustomSession* alice = Create(m_alice);
  ASSERT_NE(alice, nullptr);
  // The transaction id is optional: a caller that does not need to match the result passes null.
  ASSERT_EQ(alice->Invite(u"Bob", u"", nullptr), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* bob = Announced(m_bob);
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(bob->Accept(), S_OK);
  // Waits until Alice is at 500 too, so that the later end is the close of an established session
  // and not a refused invitation.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return HasState(m_alice, 500); }));
  // The sink's copies of Bob's events hold him too.
  m_bob.sink.Clear();
  // The list's reference is the one released on the next line. The entry goes first, while the
  // pointer is still valid, and TearDown then does not release it a second time.
  m_sessions.erase(std::find(m_sessions.begin(), m_sessions.end(), bob));
  bob->Release();
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, 1));
  EXPECT_EQ(States(m_alice).back(), std::make_pair(0, S_OK));
  // The session list must not keep the ended session alive or go on naming it. A reference held
  // there would have prevented the last release from being the last.
  EXPECT_EQ(Listed(m_bob.session), 0u);
}

// An incoming proposal that makes no session is rejected with reason 0 at once.
TEST_F(CustomSessionTest, ProposalWithoutUsableModeIsRejected) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  struct SCase {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"no service data", {}},
      {"no mode TLV", {0x27, 0x12, 0x00, 0x00}},
      {"mode 3", {0x27, 0x11, 0x00, 0x02, 0x00, 0x03}},
      {"mode of 3 bytes", {0x27, 0x11, 0x00, 0x03, 0x00, 0x00, 0x01}},
  };
  for (const SCase& c : cases) {
    // A fresh owner for each case keeps one case's rejection from satisfying the wait of the next.
    TRecordingOwner owner;
    SendRaw(m_alice, u"Bob", c.data, &owner);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !owner.rejections.empty(); })) << c.what;
    // Exactly one rejection, with reason 0. Comparing the whole list also catches a second answer
    // to the same proposal.
    EXPECT_EQ(owner.rejections, std::vector<RejectReason>{0}) << c.what;
    // This owner ends with the loop's pass, while m_raw keeps the proposals until TearDown. They
    // let go of it here so that none is left pointing at it.
    for (IProposal* proposal : m_raw) proposal->SetOwner(nullptr);
  }
  // Checked once after the loop and so for all four cases: the host heard of none of these
  // proposals.
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u);
}

// What a peer's counters do to an incoming mode-0 session: only data that loads as an
// IM fires 1004, only close event 1 ends it, anything else is passed over.
TEST_F(CustomSessionTest, PeerCountersOtherThanDataOrCloseArePassedOver) {
  // Alice's side is played with raw proposals instead of a custom session, as the host API offers
  // no way to send such counters.
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  TRecordingOwner owner;
  IProposal* invitation = SendRaw(m_alice, u"Bob", {0x27, 0x11, 0x00, 0x02, 0x00, 0x00}, &owner);
  ASSERT_NE(invitation, nullptr);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* bob = Announced(m_bob);
  ASSERT_NE(bob, nullptr);
  // Accept moves Bob to 500 at once, without a wait. The counters that follow therefore meet an
  // established session.
  ASSERT_EQ(bob->Accept(), S_OK);
  EXPECT_EQ(IntPropertyOf(bob, QelSecondarySessionProp_State), 500);
  const std::vector<std::vector<uint8_t>> ignored = {
      {},                                            // neither TLV
      {0x27, 0x14, 0x00, 0x02, 0x00, 0x02},          // close event 2
      {0x27, 0x12, 0x00, 0x03, 0xFF, 0xFF, 0xFF},    // data that is no IM
      {0x27, 0x13, 0x00, 0x01, 0x07},                // an unknown TLV
  };
  for (const auto& data : ignored) ASSERT_NO_FATAL_FAILURE(SendCounter(u"Bob", data));
  // The close that follows is the first thing Bob reports.
  const size_t states = States(m_bob).size();
  // Nothing waits for the ignored counters themselves. The test relies on counters being handled
  // in the order they were sent: once this close is reported, the four before it have been dealt
  // with.
  ASSERT_NO_FATAL_FAILURE(SendCounter(u"Bob", {0x27, 0x14, 0x00, 0x02, 0x00, 0x01}));
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnParticipantLeft, 1));
  EXPECT_EQ(m_bob.Count(QelEvent_OnCustomDataReceived), 0u);
  // One more state than before is the close alone. Had an ignored counter ended the session or
  // changed its state, the difference would be larger.
  ASSERT_EQ(States(m_bob).size(), states + 1);
  EXPECT_EQ(States(m_bob).back(), std::make_pair(0, S_OK));
}

}  // namespace
}  // namespace ImTest

namespace ImTest {
namespace {

// Stream and message modes over a double of the generic agent (shared by every session
// of the process): the test plays the core's sessions.
class CustomSessionAdapterTest : public CustomSessionTest {
 protected:
  // The override comes after the base set-up and before the test body, so each generic agent the
  // sessions ask for by class id is m_agent.
  void SetUp() override {
    CustomSessionTest::SetUp();
    m_agentClass = std::make_unique<ZoltTest::TClassOverride>(
        CLSID_GenericAgent, static_cast<IGenericAgent*>(&m_agent));
  }
  // The sessions go in the base's TearDown while the override is still in place; it is removed
  // last. Resetting it earlier would let a session being released meet a different agent.
  void TearDown() override {
    for (IParticipant* participant : m_participants) participant->Release();
    m_participants.clear();
    CustomSessionTest::TearDown();
    m_agentClass.reset();
  }
  IParticipant* Participant(const char16_t* name) {
    IParticipant* made = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                       reinterpret_cast<void**>(&made)),
              S_OK);
    if (!made) return nullptr;
    made->SetScreenName(name);
    m_participants.push_back(made);
    return made;
  }
  // Makes a host IM, finds its implementation object and takes the core IM from it. Both
  // intermediate references are dropped, and the caller releases the one returned.
  static IIm* CoreIm(SParty& party, const char16_t* text) {
    IQelIm* im = NewIm(party, text);
    QELOS::TQelIm* own = nullptr;
    QELOS::TQelIm::FromUnknown(im, &own);
    IIm* core = nullptr;
    own->get_Im(&core);
    own->Release();
    im->Release();
    return core;
  }

  // Declared before m_agentClass, which is handed its address. Members are destroyed in reverse
  // order, so the agent outlives the override.
  ZoltTest::TFakeGenericAgent m_agent;
  std::unique_ptr<ZoltTest::TClassOverride> m_agentClass;
  std::vector<IParticipant*> m_participants;
};

// The test speaks for the core: it calls the owner the adapter registered with the session double
// and then looks at the events the host received.
TEST_F(CustomSessionAdapterTest, MessageModeHostsMembersAndMessages) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelCustomSession* host = Create(m_alice);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(PutMode(host, QelCustomSessionMode_Message), S_OK);
  // Choosing the mode is enough to create the core's session; no invitation is needed first. The
  // list holds this one call, so nothing else was asked of the agent.
  EXPECT_EQ(m_agent.calls, std::vector<std::string>{"CreateMS"});
  EXPECT_EQ(m_agent.lastService, kServiceId);
  ZoltTest::TFakeMessageSession& core = m_agent.messages;
  ASSERT_NE(core.owner, nullptr);
  int32_t toBob = 0;
  ASSERT_EQ(host->Invite(u"Bob", u"table for three", &toBob), S_OK);
  EXPECT_EQ(core.calls.back(), "Invite Bob table for three");
  EXPECT_TRUE(core.inviteData);
  VARIANT invitees;
  DwemVarInit(&invitees);
  ASSERT_EQ(host->get_Property(QelSecondarySessionProp_Invitees, &invitees), S_OK);
  ASSERT_EQ(invitees.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(invitees.parray->rgsabound[0].cElements, 1u);
  EXPECT_EQ(std::u16string(static_cast<VARIANT*>(invitees.parray->pvData)[0].bstrVal), u"Bob");
  DwemVarClear(&invitees);

  core.owner->OnStateChange(&core, 500, nullptr);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  // lastContext is the value the adapter passed along with Invite. Handing it back lets the
  // adapter find the invitation, which is why the event can carry the id in toBob. The null error
  // stands for an accepted invitation.
  core.owner->OnInviteReply(&core, u"Bob", core.lastContext, nullptr);
  auto results = m_alice.Events(QelEvent_OnInviteResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::u16string(results[0]->args[1].bstrVal), u"Bob");
  EXPECT_EQ(results[0]->args[2].lVal, toBob);
  EXPECT_EQ(results[0]->args[3].lVal, S_OK);
  // Bob has answered, so he is no longer an open invitee. The helper reads -1 where the property
  // was an array with his name before.
  EXPECT_EQ(IntPropertyOf(host, QelSecondarySessionProp_Invitees), -1);

  IParticipant* bob = Participant(u"Bob");
  IParticipant* carol = Participant(u"Carol");
  core.owner->OnUserJoined(&core, bob);
  core.owner->OnUserJoined(&core, carol);
  // Bob is reported a second time. That must not count as another join: the totals are two joins,
  // for Bob and Carol, and one participant change.
  core.owner->OnUserJoined(&core, bob);
  ASSERT_EQ(m_alice.Count(QelEvent_OnParticipantJoined), 2u);
  EXPECT_EQ(ParticipantNameOf(m_alice.Events(QelEvent_OnParticipantJoined)[1]->args[1]), u"Carol");
  EXPECT_EQ(m_alice.Count(QelEvent_OnParticipantChange), 1u);

  IIm* im = CoreIm(m_alice, u"from Carol ✓");
  core.owner->OnMessageReceived(&core, carol, im);
  im->Release();
  auto received = m_alice.Events(QelEvent_OnCustomDataReceived);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(ParticipantNameOf(received[0]->args[1]), u"Carol");
  EXPECT_EQ(PlainText(received[0]->args[2].pdispVal), u"from Carol ✓");

  IQelIm* mine = NewIm(m_alice, u"to Carol");
  // The same IM is refused with 1 and sent with 0, so the flag alone decides. The refused call
  // comes first, and the send after it shows that the session was not harmed.
  EXPECT_EQ(host->SendData(u"Carol", 1, mine), E_FAIL);
  ASSERT_EQ(host->SendData(u"Carol", 0, mine), S_OK);
  EXPECT_EQ(core.calls.back(), "Send Carol");
  // As with the invitation, the returned context leads back to the send, and the event then
  // carries the very IM object the host passed in.
  core.owner->OnSendMessageReply(&core, u"Carol", core.lastContext, nullptr);
  auto sent = m_alice.Events(QelEvent_OnCustomSendDataResult);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParticipantNameOf(sent[0]->args[1]), u"Carol");
  IQelIm* echoed = nullptr;
  ASSERT_EQ(sent[0]->args[2].pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&echoed)),
            S_OK);
  EXPECT_EQ(echoed, mine) << "the host's own IM object comes back";
  echoed->Release();
  EXPECT_EQ(sent[0]->args[3].lVal, S_OK);
  // Held until after the pointer comparison. Released earlier, the address might belong to another
  // object by then.
  mine->Release();

  core.owner->OnUserLeft(&core, carol);
  auto left = m_alice.Events(QelEvent_OnParticipantLeft);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ParticipantNameOf(left[0]->args[1]), u"Carol");
  HRESULT hr = S_OK;
  // The test sets neither the name nor the limit, so "Room" and 8 come from the core session's
  // double through the adapter.
  EXPECT_EQ(TextProperty(host, QelSecondarySessionProp_SessionName, &hr), u"Room");
  EXPECT_EQ(IntPropertyOf(host, QelSecondarySessionProp_MaxParticipants), 8);
  IQelStream* stream = nullptr;
  EXPECT_EQ(host->GetStream(u"", 0, &stream), E_NOTIMPL);
  EXPECT_EQ(host->EndSession(), S_OK);
  EXPECT_EQ(core.calls.back(), "Close");
  // The detached adapter reports no more.
  const size_t before = m_alice.sink.events.size();
  // After the close, the owner may have been cleared or may still be set; both are accepted. If it
  // is set, a late callback must not fire any event.
  if (core.owner) core.owner->OnStateChange(&core, 0, nullptr);
  EXPECT_EQ(m_alice.sink.events.size(), before);
}

TEST_F(CustomSessionAdapterTest, IncomingMessageModeCarriesTheInvitationText) {
  ASSERT_NO_FATAL_FAILURE(SignOnPair());
  TRecordingOwner owner;
  IProposal* proposal = nullptr;
  {
    IRendezvousChannel* channel = nullptr;
    ASSERT_EQ(Own(m_alice.session)->SecondarySessions().GetRendezvousChannel(&channel), S_OK);
    ASSERT_EQ(channel->CreateProposal(kServiceId, &proposal), S_OK);
    channel->Release();
    // Listed right after creation, ahead of the assertions that could leave the test. SendRaw is
    // not used because the invitation text has to be set before the proposal is sent.
    m_raw.push_back(proposal);
    proposal->SetOwner(&owner);
    ASSERT_EQ(proposal->SetInvitation(u"join the room"), S_OK);
    ASSERT_EQ(proposal->SetServiceData(Buffer({0x27, 0x11, 0x00, 0x02, 0x00, 0x02})), S_OK);
    ASSERT_EQ(proposal->Send(u"Bob", 0), S_OK);
  }
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* bob = Announced(m_bob);
  ASSERT_NE(bob, nullptr);
  // An incoming proposal is handed to the agent to receive, not to create. The list has this one
  // call, so the mode in the service data alone picked the message session.
  EXPECT_EQ(m_agent.calls, std::vector<std::string>{"ReceiveMS"});
  EXPECT_EQ(IntPropertyOf(bob, QelCustomSessionProp_Mode), 2);
  HRESULT hr = S_OK;
  EXPECT_EQ(TextProperty(bob, QelSecondarySessionProp_Invitation, &hr), u"join the room");
  EXPECT_EQ(TextProperty(bob, QelSecondarySessionProp_RemoteUserName, &hr), u"Alice");
  ASSERT_EQ(bob->Accept(), S_OK);
  EXPECT_EQ(m_agent.messages.calls.back(), "Accept");
  // Accept only passes the wish to the core's session. In this mode the change to 500 comes from
  // the core, so the test reports it before it reads the participants.
  m_agent.messages.owner->OnStateChange(&m_agent.messages, 500, nullptr);
  // Online, the participants are the own user and the proposer.
  VARIANT all;
  DwemVarInit(&all);
  ASSERT_EQ(bob->get_Property(QelSecondarySessionProp_Participants, &all), S_OK);
  ASSERT_EQ(all.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(all.parray->rgsabound[0].cElements, 2u);
  EXPECT_EQ(ParticipantNameOf(static_cast<VARIANT*>(all.parray->pvData)[1]), u"Alice");
  DwemVarClear(&all);
}

TEST_F(CustomSessionAdapterTest, StreamModeHandsOutOneStreamOverStreamZero) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelCustomSession* session = Create(m_alice);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(PutMode(session, QelCustomSessionMode_Stream), S_OK);
  ZoltTest::TFakeRendezvousSession& core = m_agent.rendezvous;
  int32_t transaction = 0;
  // Stream mode has no place for the text: the core session is only initialised and started, with
  // the peer's name. The transaction id is still handed out and answered later.
  ASSERT_EQ(session->Invite(u"Bob", u"ignored", &transaction), S_OK);
  EXPECT_EQ(core.calls, (std::vector<std::string>{"Init", "Start"}));
  EXPECT_EQ(core.peer, u"Bob");
  int32_t again = 0;
  // A stream session has exactly one peer, so a second invitation is refused even when it names
  // the same one.
  EXPECT_EQ(session->Invite(u"Bob", u"", &again), QEL_E_NOT_SUPPORTED);

  // 50 is not reported; 500 answers the invitation first.
  core.owner->OnStateChange(&core, 50, nullptr);
  // Checked between the two callbacks on purpose. Later on, a report of 50 would be harder to tell
  // from the one of 500.
  EXPECT_TRUE(States(m_alice).empty());
  core.owner->OnStateChange(&core, 500, nullptr);
  ASSERT_EQ(m_alice.Count(QelEvent_OnInviteResult), 1u);
  EXPECT_EQ(m_alice.Events(QelEvent_OnInviteResult)[0]->args[2].lVal, transaction);
  EXPECT_EQ(States(m_alice), (std::vector<std::pair<int32_t, HRESULT>>{{500, S_OK}}));

  IQelStream* first = nullptr;
  IQelStream* second = nullptr;
  ASSERT_EQ(session->GetStream(u"", 0, &first), S_OK);
  // Each successful call gives its own reference although the object is the same, which is why
  // both pointers are released below. The core is asked for its stream a single time.
  ASSERT_EQ(session->GetStream(u"", 0, &second), S_OK);
  EXPECT_EQ(first, second);
  IQelStream* other = nullptr;
  // Only the empty name together with 0 has a stream. A name or another number fails instead of
  // returning the existing one.
  EXPECT_EQ(session->GetStream(u"x", 0, &other), E_FAIL);
  EXPECT_EQ(session->GetStream(u"", 1, &other), E_FAIL);
  EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "GetStream 0"), 1);
  // The host's bytes reach the session's stream as they are, and the peer's come back.
  IStream* bytes = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IStream, reinterpret_cast<void**>(&bytes)), S_OK);
  const uint8_t out[] = {1, 2, 3, 4};
  uint32_t written = 0;
  EXPECT_EQ(bytes->Write(out, sizeof(out), &written), S_OK);
  EXPECT_EQ(core.output.bytes, std::vector<uint8_t>(out, out + sizeof(out)));
  core.input.Feed({9, 8, 7});
  uint8_t in[8] = {};
  uint32_t read = 0;
  // Eight bytes are asked for and three are there. The read succeeds with read = 3, and only in[0]
  // to in[2] are compared.
  EXPECT_EQ(bytes->Read(in, sizeof(in), &read), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(in, in + read), (std::vector<uint8_t>{9, 8, 7}));
  bytes->Release();
  first->Release();
  second->Release();

  IQelIm* im = NewIm(m_alice, u"no");
  // Data goes through the stream in this mode, so SendData is refused although the session is at
  // 500.
  EXPECT_EQ(session->SendData(u"", 0, im), E_FAIL);
  im->Release();
  ASSERT_EQ(session->EndSession(), S_OK);
  EXPECT_EQ(core.calls.back(), "Close");
}

}  // namespace
}  // namespace ImTest
