// Fixture of the A/V manager and session tests: an offline client session with an
// identity, whose A/V agent is the double of av_core_doubles.h (registered over the
// agent's class id), whose talk agent is the talk double when a test asks for one, and
// whose device scans probe files of a temporary folder (both present unless a test
// removes them). A recording sink takes the host events; a preference hook serves the
// preferences.
//
// Test's thread only.
#ifndef TESTS_CLIENT_MEDIA_AV_FIXTURE_H
#define TESTS_CLIENT_MEDIA_AV_FIXTURE_H

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/conversations/qel_user.h"
#include "client/media/qel_av_manager.h"
#include "client/media/qel_av_session.h"
#include "client/io/qel_device_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/qel_events.h"
#include "interfaces/session_capabilities.h"
#include "tests/support/av_core_doubles.h"
#include "tests/support/locate_manager_stub.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace AvTest {

// The talk agent the session source hands out (null: none).
inline ITalkAgent*& AvFixtureTalkAgent() {
  static ITalkAgent* agent = nullptr;
  return agent;
}

inline HRESULT AvFixtureTalkSource(QELOS::TQelSession*, ITalkAgent** out) {
  *out = AvFixtureTalkAgent();
  if (!*out) return E_FAIL;
  (*out)->AddRef();
  return S_OK;
}

inline uint32_t& AvFixtureParental() {
  static uint32_t bits = 0;
  return bits;
}

inline HRESULT AvFixtureParentalReader(QELOS::TQelSession*, uint32_t* out) {
  *out = AvFixtureParental();
  return S_OK;
}

inline bool AvFixtureProbe(const char* path) { return std::filesystem::exists(path); }

// Variants for puts (the caller clears the text one).
inline VARIANT AvI4(int32_t value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
inline VARIANT AvBool(bool value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
inline VARIANT AvBstr(const char16_t* text) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = QuibAllocString(text);
  return v;
}

class AvFixture : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    const std::string folder = m_home.Path() + "/devices";
    std::filesystem::create_directories(folder);
    m_videoPath = folder + "/video0";
    m_audioPath = folder + "/dsp";
    std::ofstream(m_videoPath).put('v');
    std::ofstream(m_audioPath).put('a');
    m_table = {m_videoPath.c_str(), m_audioPath.c_str(), AvFixtureProbe};
    QELOS::TQelDeviceManager::SetProbeTable(&m_table);
    m_rtav.capabilities = {RVID_RtcAudio, RVID_RtcVideo, RVID_MultiAudio};
    m_rtavClass = std::make_unique<ZoltTest::TClassOverride>(
        RVID_RtcVideo, static_cast<IRtavAgent*>(&m_rtav));
    m_storeClass = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_store);
    m_locateClass = std::make_unique<ZoltTest::TClassOverride>(CLSID_LocateManager, &m_locate);
    QELOS::TQelSecondarySessions::SetTalkAgentSource(AvFixtureTalkSource);
    AvFixtureParental() = 0;
    QELOS::TQelCapabilitiesManager::SetParentalReader(AvFixtureParentalReader);
  }
  void TearDown() override {
    for (IUnknown* held : m_held) held->Release();
    m_held.clear();
    m_sink.Clear();
    if (m_session) {
      QelTest::Disconnect(m_session, m_cookie);
      m_session->Release();
    }
    m_rtav.ReleaseContexts();
    QuibDispatchMessages(-1);
    QELOS::TQelDeviceManager::FinishScans();
    QELOS::TQelDeviceManager::SetProbeTable(nullptr);
    QELOS::TQelSecondarySessions::SetTalkAgentSource(nullptr);
    QELOS::TQelCapabilitiesManager::SetParentalReader(nullptr);
    AvFixtureTalkAgent() = nullptr;
    m_rtavClass.reset();
    m_storeClass.reset();
    m_locateClass.reset();
    TQelFixture::TearDown();
  }

  // Gives the session its identity (offline) with or without the talk double and the
  // A/V agent double; the manager is then m_manager.
  void StartSession(bool withTalk, bool withRtav = true) {
    AvFixtureTalkAgent() = withTalk ? static_cast<ITalkAgent*>(&m_talk) : nullptr;
    m_rtavClass->object = withRtav ? static_cast<IRtavAgent*>(&m_rtav) : nullptr;
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    ASSERT_EQ(m_session->put_Identity(u"Av Tester"), S_OK);
    m_cookie = QelTest::Connect(m_session, static_cast<IDispatch*>(&m_sink));
    ASSERT_NE(m_cookie, 0u);
    WaitForScans();
    m_manager = m_session->SecondarySessions().AvManager();
    ASSERT_NE(m_manager, nullptr);
  }
  // Ends the session and what the test keeps, so that a table case can start another.
  void EndSessionForNextCase() {
    for (IUnknown* held : m_held) held->Release();
    m_held.clear();
    m_sink.Clear();
    QelTest::Disconnect(m_session, m_cookie);
    m_session->Release();
    m_session = nullptr;
    QuibDispatchMessages(-1);
  }
  void WaitForScans() {
    QELOS::TQelDeviceManager::FinishScans();
    QuibDispatchMessages(-1);
  }
  // Scans list alsa-lib's sound devices too, of the configuration ALSA_CONFIG_PATH names.
  void ListAlsaDevices() { m_table.alsa = true; }
  void Rescan() {
    QELOS::TQelPtr<QELOS::TQelDeviceManager> devices;
    ASSERT_EQ(m_session->GetDeviceManager(devices.Out()), S_OK);
    devices->RescanDevices();
    WaitForScans();
  }
  void SetPref(const char16_t* key, const char16_t* value) {
    m_hook.values[QelTest::LowerKey(key)] = value;
  }
  void SetPermissions(const char16_t* service, const char16_t* value) {
    for (const char16_t* whom : {u".permissions.buddies", u".permissions.nonBuddies"})
      SetPref((std::u16string(service) + whom).c_str(), value);
  }
  // Keeps object until the test ends (for what the test holds past its scope).
  template <class I>
  I* Keep(I* object) {
    if (object) m_held.push_back(object);
    return object;
  }
  // Releases a kept object now.
  void Drop(IUnknown* object) {
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
      if (*it != object) continue;
      m_held.erase(it);
      object->Release();
      return;
    }
  }
  // The user of name, known to the session, with the given capability set.
  void SetPeerCapabilities(const char16_t* name, const std::vector<GUID>& ids) {
    QELOS::TQelUser* user = nullptr;
    ASSERT_TRUE(SUCCEEDED(m_session->CreateUser(name, true, &user)));
    Keep(static_cast<IQelUser*>(user));
    IUuidSet* set = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
              S_OK);
    for (const GUID& id : ids) set->AddUuid(id);
    EXPECT_EQ(user->Record()->SetCapabilities(set), S_OK);
    set->Release();
  }
  // The account's parental-control bits, as the capability code reads them.
  void SetParental(uint32_t bits) { AvFixtureParental() = bits; }
  std::vector<const QelTest::SEvent*> Events(DISPID id) const {
    std::vector<const QelTest::SEvent*> found;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == id) found.push_back(&event);
    return found;
  }
  // The session announced by the last event 500 (kept), or null.
  IQelAvSession* Announced() {
    const auto announced = Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    IQelAvSession* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelAvSession,
                                                       reinterpret_cast<void**>(&session));
    return Keep(session);
  }
  // (state, result) of every event 501.
  std::vector<std::pair<int32_t, HRESULT>> States() const {
    std::vector<std::pair<int32_t, HRESULT>> found;
    for (const QelTest::SEvent* event : Events(QelEvent_OnSecondarySessionStateChange))
      found.emplace_back(event->args[1].lVal, static_cast<HRESULT>(event->args[2].lVal));
    return found;
  }

  TFakeRtavAgent m_rtav;
  TFakeTalkAgent m_talk;
  QelTest::TMemoryPrefsHook m_hook{true};
  QelTest::TRecordingSink m_sink;
  QELOS::TQelSession* m_session = nullptr;
  QELOS::TQelAvManager* m_manager = nullptr;
  std::string m_videoPath, m_audioPath;

 private:
  QELOS::TQelDeviceManager::SProbeTable m_table{};
  QelTest::TScriptedSecurityServices m_store;
  QelTest::TLocateManagerStub m_locate;
  std::unique_ptr<ZoltTest::TClassOverride> m_rtavClass, m_storeClass, m_locateClass;
  std::vector<IUnknown*> m_held;
  uint32_t m_cookie = 0;
};

}  // namespace AvTest

#endif  // TESTS_CLIENT_MEDIA_AV_FIXTURE_H
