// Fixture of the buddy-list tests through a signed-on client session: the PELAN login
// and main servers announcing groups 1, 2, 3, 4 and 0x13, the main server serving the
// stored list of buddy_list_body.h and presence, "qelos.connect.useStowbin" true, the
// manual timer driving every timer and the millisecond clock, and a recording sink.
//
// Test's thread only.
#ifndef TESTS_CLIENT_CONVERSATIONS_BUDDY_LIST_FIXTURE_H
#define TESTS_CLIENT_CONVERSATIONS_BUDDY_LIST_FIXTURE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_user.h"
#include "interfaces/qel_contacts.h"
#include "tests/support/buddy_list_body.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pelan_presence_service.h"
#include "tests/support/pelan_stowbin_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace BuddyListTest {

inline const char kAccount[] = "List Owner";
inline const char16_t kAccount16[] = u"List Owner";
inline const char kPassword[] = "list-pass";
inline const char16_t kPassword16[] = u"list-pass";

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

inline std::string TakeName(BSTR text) {
  std::string out = Narrow(text);
  QuibFreeString(text);
  return out;
}

inline VARIANT Bool(bool on) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  return value;
}

class BuddyListSessionTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    m_store = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    m_stowbin = std::make_unique<PelanTest::TPelanStowbinService>(m_servers.m_main);
    m_presence = std::make_unique<PelanTest::TPelanPresenceService>(m_servers.m_main);
    m_stowbin->SetList(ZoltTest::BuddyListBody());
    BeforeStart();
    ASSERT_TRUE(m_servers.Start(kAccount, kPassword, Groups()));
    m_servers.m_host.SetSelfName(kAccount);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT description;
    DwemVarInit(&description);
    description.vt = VT_BSTR;
    description.bstrVal = QuibAllocString(u"Buddy List Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, description), S_OK);
    DwemVarClear(&description);
    info->Release();
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    const std::string port = std::to_string(m_servers.LoginPort());
    m_hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    Pref(u"qelos.connect.useStowbin", u"1");
    ASSERT_EQ(m_session->put_Identity(kAccount16), S_OK);
    VARIANT name;
    DwemVarInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = QuibAllocString(u"vonkauthorizer");
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, name), S_OK);
    DwemVarClear(&name);
    m_cookie = QelTest::Connect(m_session, &m_sink);
    ASSERT_NE(m_cookie, 0u);
  }
  void TearDown() override {
    m_held.clear();
    if (m_session) {
      QelSessionState state = 0;
      if (m_session->get_State(&state) == S_OK && state != 0) {
        m_session->SignOff();
        QuibTest::RunUntil([&] { return m_session->get_State(&state) == S_OK && state == 0; });
      }
      QelTest::Disconnect(m_session, m_cookie);
      m_session->Release();
    }
    QuibDispatchMessages(-1);
    // The services' handlers run on the servers' threads: stop those before the
    // services go with the fixture.
    m_servers.m_login.Stop();
    m_servers.m_main.Stop();
    m_sink.Clear();
    m_store.reset();
    m_timers.reset();
    TQelFixture::TearDown();
  }

  // The groups the servers announce, and a step before they start (more services).
  virtual std::vector<uint16_t> Groups() const { return {1, 2, 3, 4, 0x13}; }
  virtual void BeforeStart() {}

  void Pref(const char16_t* key, const char16_t* value) {
    m_hook.values[QelTest::LowerKey(key)] = value;
  }
  // Signs on and waits for online with the buddy list made.
  void SignOnWithList() {
    ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
    ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnStateChange, 500); }))
        << m_servers.m_main.FailureText();
    ASSERT_NE(m_session->BuddyList(), nullptr);
  }
  bool RunUntil(const std::function<bool()>& done) { return QuibTest::RunUntil(done); }
  // Whether an event id was seen whose first argument after the session is value.
  bool Saw(DISPID id, int32_t value) const { return Count(id, value) > 0; }
  size_t Count(DISPID id, int32_t value = INT32_MIN) const {
    size_t n = 0;
    for (const QelTest::SEvent& event : m_sink.events) {
      if (event.id != id) continue;
      if (value == INT32_MIN) {
        ++n;
        continue;
      }
      for (const VARIANT& arg : event.args)
        if (arg.vt == VT_I4 && arg.lVal == value) {
          ++n;
          break;
        }
    }
    return n;
  }
  // The event ids in delivery order.
  std::vector<DISPID> Ids() const {
    std::vector<DISPID> ids;
    for (const QelTest::SEvent& event : m_sink.events) ids.push_back(event.id);
    return ids;
  }
  // The group names of the buddy list in list order.
  std::vector<std::string> GroupNames() {
    std::vector<std::string> names;
    TQelBuddyListPtr list = BuddyList();
    int32_t count = 0;
    EXPECT_EQ(list->get_GroupCount(&count), S_OK);
    for (int32_t i = 0; i < count; ++i) {
      IQelGroup* group = nullptr;
      EXPECT_EQ(list->GetGroupByIndex(i, &group), S_OK);
      if (!group) continue;
      BSTR name = nullptr;
      group->get_Name(&name);
      names.push_back(TakeName(name));
      group->Release();
    }
    return names;
  }
  std::vector<std::string> BuddyNames(IQelGroup* group) {
    std::vector<std::string> names;
    int32_t count = 0;
    EXPECT_EQ(group->get_BuddyCount(&count), S_OK);
    for (int32_t i = 0; i < count; ++i) {
      IQelUser* user = nullptr;
      EXPECT_EQ(group->GetBuddyByIndex(i, &user), S_OK);
      if (!user) continue;
      BSTR name = nullptr;
      user->get_Name(&name);
      names.push_back(TakeName(name));
      user->Release();
    }
    return names;
  }
  using TQelBuddyListPtr = QELOS::TQelBuddyList*;
  QELOS::TQelBuddyList* BuddyList() { return m_session->BuddyList(); }
  // The group at index with a reference held by the fixture.
  IQelGroup* Group(int32_t index) {
    IQelGroup* group = nullptr;
    EXPECT_EQ(BuddyList()->GetGroupByIndex(index, &group), S_OK);
    m_held.emplace_back(group);
    return group;
  }
  void SetHideOffline(bool hide) {
    VARIANT value = Bool(hide);
    EXPECT_TRUE(SUCCEEDED(m_session->Prefs()->SetValue(u"qelos.buddyList.hideOfflineGroup", value)));
  }
  // Presence notices of subtype (0x0B arrivals, 0x0C departures) for names.
  void Notices(uint16_t subtype, const std::vector<std::string>& names) {
    std::vector<PelanTest::SPresenceUser> users;
    const uint16_t flags = subtype == 0x0C ? 0 : 0x0010;
    for (const std::string& name : names) users.push_back({name, flags, 0});
    ASSERT_TRUE(m_presence->SendNotices(0, subtype, users, 4));
  }
  // Runs until the server has had n commands of the subtype.
  bool WaitCommands(uint16_t subtype, size_t n) {
    return RunUntil([&] {
      size_t seen = 0;
      for (uint16_t got : m_stowbin->Subtypes(0)) seen += got == subtype;
      return seen >= n;
    });
  }
  size_t Commands(uint16_t subtype) {
    size_t seen = 0;
    for (uint16_t got : m_stowbin->Subtypes(0)) seen += got == subtype;
    return seen;
  }

  struct TRelease {
    void operator()(IUnknown* p) const {
      if (p) p->Release();
    }
  };

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<ZoltTest::TClassOverride> m_store;
  PelanTest::TPelanTestServers m_servers;
  std::unique_ptr<PelanTest::TPelanStowbinService> m_stowbin;
  std::unique_ptr<PelanTest::TPelanPresenceService> m_presence;
  QelTest::TMemoryPrefsHook m_hook{true};
  QelTest::TRecordingSink m_sink;
  QELOS::TQelSession* m_session = nullptr;
  uint32_t m_cookie = 0;
  std::vector<std::unique_ptr<IUnknown, TRelease>> m_held;
};

}  // namespace BuddyListTest

#endif  // TESTS_CLIENT_CONVERSATIONS_BUDDY_LIST_FIXTURE_H
