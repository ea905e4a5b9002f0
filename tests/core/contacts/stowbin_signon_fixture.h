// Fixture of the stored-list tests through a signed-on session: the sign-on fixture's
// login and main servers, with the main server's host announcing the groups of
// Groups() (the generic group and the stored list, 0x13) and serving the stored list
// (TPelanStowbinService), a cache file in a temporary folder, and a recorder on the
// session's stored-list manager.
//
// Growing it: a fixture for more groups overrides Groups() and adds its own services
// to m_mainServer in its SetUp after this one's; SignOnWithStowbin() configures the
// stored list and signs on (again after SignOffToOffline()), so the other managers can
// be configured before it.
//
// Test's thread only.
#ifndef TESTS_CORE_CONTACTS_STOWBIN_SIGNON_FIXTURE_H
#define TESTS_CORE_CONTACTS_STOWBIN_SIGNON_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "interfaces/session_listenable.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_stowbin_service.h"
#include "tests/support/stowbin_body.h"

namespace ContactsTest {

// Records the stored-list manager's events as short texts ("complete", "error",
// "change", "preauth Ann", "request Ann", "accepted Ann", "rejected Ann", "added Ann").
class TStowbinRecorder : public IStowbinManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IStowbinManagerListener, static_cast<IStowbinManagerListener*>(this)})
 public:
  std::vector<std::string> events;
  int32_t lastItemChanges = -1;  // of the last commit error or reflected change

  HRESULT OnStowbinCommitComplete(IStowbin*) override { return Note("complete", nullptr); }
  HRESULT OnStowbinCommitError(IStowbin*, IStowbinChanges* changes) override {
    changes->GetNumItemChanges(&lastItemChanges);
    return Note("error", nullptr);
  }
  HRESULT OnStowbinChange(IStowbin*, IStowbinChanges* changes) override {
    changes->GetNumItemChanges(&lastItemChanges);
    return Note("change", nullptr);
  }
  HRESULT OnPreauthorizationReceived(const char16_t* name, const char16_t*, const char16_t*) override {
    return Note("preauth", name);
  }
  HRESULT OnAuthorizationRequestReceived(const char16_t* name, const char16_t*,
                                         const char16_t*) override {
    return Note("request", name);
  }
  HRESULT OnAuthorizationRequestAccepted(const char16_t* name) override {
    return Note("accepted", name);
  }
  HRESULT OnAuthorizationRequestRejected(const char16_t* name, const char16_t*,
                                         const char16_t*) override {
    return Note("rejected", name);
  }
  HRESULT OnSelfAddedToStowbin(const char16_t* name, const char16_t*) override {
    return Note("added", name);
  }

 private:
  HRESULT Note(const std::string& event, const char16_t* name) {
    std::string text = event;
    if (name) {
      text += ' ';
      for (; *name; ++name) text += static_cast<char>(*name);  // the tests' names are ASCII
    }
    events.push_back(text);
    return S_OK;
  }
};

class StowbinSignOnTest : public SessionTest::SessionSignOnTest {
 protected:
  void SetUp() override {
    SessionSignOnTest::SetUp();
    if (HasFatalFailure()) return;
    m_stowbinServer = std::make_unique<PelanTest::TPelanStowbinService>(m_mainServer);
    m_host->SetGroups(Groups());
    m_mainServer.SetDefaultScript(m_host->SignOnScript());
    char folder[] = "/tmp/stowbin_signon_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_cachePath = m_folder + "/stowbin.cache";
    Configure(SessionTest::kBaseFlags);
  }
  void TearDown() override {
    if (m_manager) {
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_manager);
      if (listenable) listenable->UnregisterListener(GUID_NULL, &m_events);
    }
    m_manager.Release();
    SessionSignOnTest::TearDown();
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }

  // The groups the host announces.
  virtual std::vector<uint16_t> Groups() { return {PelanTest::kGenericGroup, PelanTest::kStowbinGroup}; }

  // The session's stored-list manager (the session makes it on the first request), with
  // the recorder registered; the same object for every sign-on of the session.
  IStowbinManager* StowbinManager() {
    if (m_manager) return m_manager;
    EXPECT_EQ(m_session->GetManager(PelanTest::kStowbinGroup, nullptr, IID_IStowbinManager,
                                    reinterpret_cast<void**>(&m_manager)),
              S_OK);
    if (!m_manager) return nullptr;
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_manager);
    EXPECT_TRUE(listenable);
    if (listenable) {
      EXPECT_EQ(listenable->RegisterListener(GUID_NULL, &m_events), S_OK);
    }
    return m_manager;
  }

  // Gives the manager the cache path (every sign-on needs it anew) and signs on to online
  // (the first sign-on of the session or a later one).
  void SignOnWithStowbin() {
    IStowbinManager* manager = StowbinManager();
    ASSERT_TRUE(manager);
    const std::u16string path(m_cachePath.begin(), m_cachePath.end());
    ASSERT_EQ(manager->InitStowbin(nullptr, path.c_str()), S_OK);
    const size_t online = HeardCount(ConnectionState_Online);
    ASSERT_EQ(m_session->SignOn(SessionTest::kAccount16, SessionTest::kPassword16), S_OK);
    ASSERT_TRUE(WaitHeard(ConnectionState_Online, online + 1))
        << m_loginServer.FailureText() << m_mainServer.FailureText();
  }
  void SignOffToOffline() {
    const size_t offline = HeardCount(ConnectionState_Offline);
    ASSERT_EQ(m_session->SignOff(SignOffFlags_None), S_OK);
    ASSERT_TRUE(WaitHeard(ConnectionState_Offline, offline + 1));
  }

  // The manager's current copy of the list (null when it has none).
  KVET::CComPtr<IStowbin> Stowbin() {
    KVET::CComPtr<IStowbin> copy;
    if (IStowbinManager* manager = StowbinManager()) manager->GetStowbin(&copy);
    return copy;
  }

  std::vector<uint8_t> CacheFile() const {
    std::ifstream in(m_cachePath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the loop until the server has had n commands of the subtype on the connection.
  bool WaitCommands(size_t connection, uint16_t subtype, size_t n = 1) {
    return QuibTest::RunUntil([&] {
      size_t seen = 0;
      for (uint16_t got : m_stowbinServer->Subtypes(connection)) seen += got == subtype;
      return seen >= n;
    });
  }
  // Runs the loop until the recorder has heard the event.
  bool WaitEvent(const std::string& event) {
    return QuibTest::RunUntil([&] {
      for (const std::string& heard : m_events.events) {
        if (heard == event) return true;
      }
      return false;
    });
  }

  std::unique_ptr<PelanTest::TPelanStowbinService> m_stowbinServer;
  TStowbinRecorder m_events;
  KVET::CComPtr<IStowbinManager> m_manager;
  std::string m_folder;
  std::string m_cachePath;
};

}  // namespace ContactsTest

#endif  // TESTS_CORE_CONTACTS_STOWBIN_SIGNON_FIXTURE_H
