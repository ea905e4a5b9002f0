// Fixture of the IM-conversation tests: three sessions made through the exported C API
// sign on to the PELAN test servers as Alice, Bob (a buddy in everyone's stored list)
// and Stranger (no buddy), each with its own preferences and recording sink; the
// manual timer drives every timer. Conversations from non-buddies open without asking
// unless a test says otherwise.
//
// Test's thread only.
#ifndef TESTS_CLIENT_CONVERSATIONS_IM_CONVERSATION_FIXTURE_H
#define TESTS_CLIENT_CONVERSATIONS_IM_CONVERSATION_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "client/session/qel_library.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_im.h"
#include "tests/support/buddy_list_body.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pelan_codec.h"
#include "tests/support/pelan_chat_service.h"
#include "tests/support/pelan_presence_service.h"
#include "tests/support/pelan_stowbin_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace ImTest {

inline constexpr char kPassword[] = "im-pass";
inline constexpr char16_t kPassword16[] = u"im-pass";

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline std::u16string TakeText(BSTR text) {
  std::u16string value = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return value;
}

// The name of the participant an event or list VARIANT holds; "(none)" without one.
inline std::u16string ParticipantNameOf(const VARIANT& value) {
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

// The plain text of an IM.
inline std::u16string PlainText(IDispatch* object) {
  IQelIm* im = nullptr;
  if (!object || object->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)) != S_OK)
    return u"";
  BSTR text = nullptr;
  im->GetConvertedText(u"text/plain", &text);
  im->Release();
  return TakeText(text);
}

// An I4 property of a secondary session (-1 when it is not one).
inline int32_t IntPropertyOf(IQelSecondarySession* session, int32_t id, HRESULT* result = nullptr) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->get_Property(id, &value);
  if (result) *result = hr;
  const int32_t out = value.vt == VT_I4 ? value.lVal : -1;
  DwemVarClear(&value);
  return out;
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

class ImConversationFixture : public QelTest::TQelFixture {
 protected:
  // Each session is instance 1 of its account, online, seen at 127.0.0.1 by the server
  // (one network for all), so that peer sessions between them connect directly.
  void AnnounceOnlineInstances() {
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
  void SetUp() override {
    TQelFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    m_store = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    m_stowbin = std::make_unique<PelanTest::TPelanStowbinService>(m_servers.m_main);
    m_presence = std::make_unique<PelanTest::TPelanPresenceService>(m_servers.m_main);
    m_stowbin->SetList(ZoltTest::BuddyListBody());
    std::vector<uint16_t> groups{1, 2, 3, 4, 0x13};
    if (m_withChat) {
      m_chat = std::make_unique<PelanTest::TPelanChatService>(m_servers.m_main, m_servers.m_host);
      groups.push_back(PelanTest::kChatNavigationGroup);
    }
    ASSERT_TRUE(m_servers.Start("Alice", kPassword, groups));
    // Our clients announce no typing events themselves; the server marks every IM.
    m_servers.m_tolv.SetAnnounceEvents(true);
    const char* names[] = {"Alice", "Bob", "Stranger"};
    for (size_t i = 0; i < 3; ++i) {
      m_parties[i].name = names[i];
      m_servers.m_host.SetSelfName(i, names[i]);
      m_servers.m_tolv.SetAccount(i, names[i]);
      if (m_chat) m_chat->SetAccount(i, names[i]);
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
    // The services' handlers run on the servers' threads: stop those before the
    // services (members declared after the servers) go.
    m_servers.m_login.Stop();
    m_servers.m_main.Stop();
    m_store.reset();
    m_timers.reset();
    TQelFixture::TearDown();
  }

  static void Put(SParty& party, const char16_t* key, const std::u16string& value) {
    party.hook.values[QelTest::LowerKey(key)] = value;
  }
  // One permission for buddies and others alike of a conversation type ("chat",
  // "rollover", "direct", ...).
  static void PutPermission(SParty& party, const std::u16string& type,
                            const std::u16string& value) {
    for (const char16_t* whom : {u"buddies", u"nonBuddies"})
      Put(party, (u"qelos.im." + type + u".permissions." + whom).c_str(), value);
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
    const size_t joined = from.Count(QelEvent_OnParticipantJoined);
    EXPECT_EQ(from.session->CreateImSession(Wide(to.name).c_str(), QelImSessionType_Standard,
                                            &conversation),
              S_OK);
    EXPECT_TRUE(WaitFor(from, QelEvent_OnParticipantJoined, joined + 1));
    return conversation;
  }
  // All signed on, Alice writes to Bob first: her conversation and his, each with a
  // reference for the caller (false, and null ones, when that fails).
  bool Greet(IQelImSession*& alice, IQelImSession*& bob) {
    alice = bob = nullptr;
    SignOnAll();
    if (::testing::Test::HasFatalFailure()) return false;
    alice = Open(m_alice, m_bob);
    if (!alice || Send(m_alice, alice, u"hi") != S_OK || !WaitFor(m_bob, QelEvent_OnImReceived, 1))
      return false;
    bob = m_bob.NewestConversation();
    return bob != nullptr;
  }
  bool WaitFor(const SParty& party, DISPID id, size_t count) {
    return QuibTest::RunUntil([&] { return party.Count(id) >= count; });
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<ZoltTest::TClassOverride> m_store;
  PelanTest::TPelanTestServers m_servers;
  std::unique_ptr<PelanTest::TPelanStowbinService> m_stowbin;
  std::unique_ptr<PelanTest::TPelanPresenceService> m_presence;
  // Set by chat tests before SetUp: the servers also run the chat families.
  bool m_withChat = false;
  std::unique_ptr<PelanTest::TPelanChatService> m_chat;
  SParty m_parties[3];
  SParty& m_alice = m_parties[0];
  SParty& m_bob = m_parties[1];
  SParty& m_stranger = m_parties[2];
};

}  // namespace ImTest

#endif  // TESTS_CLIENT_CONVERSATIONS_IM_CONVERSATION_FIXTURE_H
