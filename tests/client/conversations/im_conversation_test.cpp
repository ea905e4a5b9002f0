// IM conversations end to end: three sessions made through the exported C API sign on
// to the PELAN test servers as Alice, Bob (a buddy in everyone's stored list) and
// Stranger (no buddy), and talk through their IM conversations: creation, sending with
// its events and the server's acknowledgement, delivery, typing in both directions
// and Alice's away message answering her buddy once per text and never a stranger.
#include <memory>
#include <string>
#include <vector>

#include "client/session/qel_library.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_im.h"
#include "tests/support/buddy_list_body.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pelan_presence_service.h"
#include "tests/support/pelan_stowbin_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

constexpr char kPassword[] = "im-pass";
constexpr char16_t kPassword16[] = u"im-pass";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string TakeText(BSTR text) {
  std::u16string value = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return value;
}

// The plain text of an IM.
std::u16string PlainText(IDispatch* object) {
  IQelIm* im = nullptr;
  if (!object || object->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)) != S_OK) return u"";
  BSTR text = nullptr;
  im->GetConvertedText(u"text/plain", &text);
  im->Release();
  return TakeText(text);
}

// One account: its session (made by QelCreateSession), preferences and event sink.
struct SParty {
  std::string name;
  IQelSession* session = nullptr;
  QelTest::TMemoryPrefsHook hook{true};
  QelTest::TRecordingSink sink;
  uint32_t cookie = 0;

  std::vector<const QelTest::SEvent*> Events(DISPID id) const {
    std::vector<const QelTest::SEvent*> found;
    for (const QelTest::SEvent& event : sink.events)
      if (event.id == id) found.push_back(&event);
    return found;
  }
  size_t Count(DISPID id) const { return Events(id).size(); }
  // The conversation announced by the last event 500.
  IQelImSession* NewestConversation() const {
    auto announced = Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    IQelImSession* conversation = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelImSession,
                                                       reinterpret_cast<void**>(&conversation));
    return conversation;
  }
};

class ImConversationTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    m_store = std::make_unique<QelTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    m_stowbin = std::make_unique<PelanTest::TPelanStowbinService>(m_servers.m_main);
    m_presence = std::make_unique<PelanTest::TPelanPresenceService>(m_servers.m_main);
    m_stowbin->SetList(ZoltTest::BuddyListBody());
    ASSERT_TRUE(m_servers.Start("Alice", kPassword, {1, 2, 3, 4, 0x13}));
    // Our clients announce no typing events themselves; the server marks every IM.
    m_servers.m_tolv.SetAnnounceEvents(true);
    const char* names[] = {"Alice", "Bob", "Stranger"};
    for (size_t i = 0; i < 3; ++i) {
      m_parties[i].name = names[i];
      m_servers.m_host.SetSelfName(i, names[i]);
      m_servers.m_tolv.SetAccount(i, names[i]);
    }
  }
  void TearDown() override {
    for (SParty& party : m_parties) {
      if (!party.session) continue;
      QelSessionState state = 0;
      if (party.session->get_State(&state) == S_OK && state != 0) {
        party.session->SignOff();
        QuibTest::RunUntil([&] { return party.session->get_State(&state) == S_OK && state == 0; });
      }
      Unadvise(party);
      party.sink.Clear();
      party.session->Release();
      party.session = nullptr;
    }
    QuibDispatchMessages(-1);
    m_store.reset();
    m_timers.reset();
    TQelFixture::TearDown();
  }

  static void Put(SParty& party, const char16_t* key, const std::u16string& value) {
    party.hook.values[QelTest::LowerKey(key)] = value;
  }
  static HRESULT SetBstr(IQelSession* session, int32_t id, const char16_t* text) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = QuibAllocString(text);
    HRESULT hr = session->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  static uint32_t Advise(SParty& party) {
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    uint32_t cookie = 0;
    if (party.session->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container)) == S_OK) {
      if (container->FindConnectionPoint(DIID_DQelEvents, &point) == S_OK) {
        point->Advise(&party.sink, &cookie);
        point->Release();
      }
      container->Release();
    }
    return cookie;
  }
  static void Unadvise(SParty& party) {
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    if (party.session->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container)) != S_OK)
      return;
    if (container->FindConnectionPoint(DIID_DQelEvents, &point) == S_OK) {
      point->Unadvise(party.cookie);
      point->Release();
    }
    container->Release();
  }

  // Signs the party on (the login server takes its name for this sign-on) and waits
  // for online.
  void SignOn(SParty& party) {
    m_servers.m_loginService.SetAccount(party.name, kPassword);
    ASSERT_EQ(QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&party.session)), S_OK);
    ASSERT_EQ(party.session->put_PrefsHook(&party.hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(party.session->get_ClientInfo(&info), S_OK);
    VARIANT description;
    DwemVarInit(&description);
    description.vt = VT_BSTR;
    description.bstrVal = QuibAllocString(u"IM Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, description), S_OK);
    DwemVarClear(&description);
    info->Release();
    Put(party, u"qelos.connect.host.address", u"127.0.0.1");
    Put(party, u"qelos.connect.host.port", Wide(std::to_string(m_servers.LoginPort())));
    Put(party, u"qelos.connect.useStowbin", u"1");
    // Conversations from people who are not buddies open without asking the host.
    Put(party, u"qelos.im.standard.permissions.nonBuddies", u"2");
    ASSERT_EQ(party.session->put_Identity(Wide(party.name).c_str()), S_OK);
    ASSERT_EQ(SetBstr(party.session, QelSessionProp_PrivateAuthorizer, u"vonkauthorizer"), S_OK);
    party.cookie = Advise(party);
    ASSERT_NE(party.cookie, 0u);
    ASSERT_EQ(party.session->SignOn(kPassword16), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      for (const QelTest::SEvent* event : party.Events(QelEvent_OnStateChange))
        if (event->args[0].lVal == 500) return true;
      return false;
    })) << m_servers.m_main.FailureText();
  }
  void SignOnAll() {
    for (SParty& party : m_parties) ASSERT_NO_FATAL_FAILURE(SignOn(party));
  }

  // A new IM of the party's session.
  static IQelIm* NewIm(SParty& party, const char16_t* text) {
    IQelIm* im = nullptr;
    EXPECT_EQ(party.session->CreateIm(text, u"text/plain", &im), S_OK);
    return im;
  }
  static HRESULT Send(SParty& party, IQelImSession* conversation, const char16_t* text) {
    IQelIm* im = NewIm(party, text);
    if (!im) return E_FAIL;
    HRESULT hr = conversation->SendIm(im);
    im->Release();
    return hr;
  }
  // Opens a conversation from one party to another and waits until it is online.
  IQelImSession* Open(SParty& from, const SParty& to) {
    IQelImSession* conversation = nullptr;
    EXPECT_EQ(from.session->CreateImSession(Wide(to.name).c_str(), QelImSessionType_Standard,
                                            &conversation),
              S_OK);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return from.Count(QelEvent_OnParticipantJoined) > 0; }));
    return conversation;
  }
  bool WaitFor(const SParty& party, DISPID id, size_t count) {
    return QuibTest::RunUntil([&] { return party.Count(id) >= count; });
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<QelTest::TClassOverride> m_store;
  PelanTest::TPelanTestServers m_servers;
  std::unique_ptr<PelanTest::TPelanStowbinService> m_stowbin;
  std::unique_ptr<PelanTest::TPelanPresenceService> m_presence;
  SParty m_parties[3];
  SParty& m_alice = m_parties[0];
  SParty& m_bob = m_parties[1];
  SParty& m_stranger = m_parties[2];
};

TEST_F(ImConversationTest, AnImFromAliceReachesBob) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"bob", QelImSessionType_Standard, &conversation), S_OK);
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

TEST_F(ImConversationTest, TypingReachesThePeerAndEndsWithTheIm) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* alice = Open(m_alice, m_bob);
  ASSERT_NE(alice, nullptr);
  ASSERT_EQ(Send(m_alice, alice, u"hi"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);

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
  ASSERT_EQ(answers[0]->args[2].pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&answer)),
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

}  // namespace
