// The plug-in manager with real plug-in modules (plugin_module.cpp, one module per
// variant) in the plug-in folder of a temporary home: which files the scan takes, the
// folder checks, safe mode, the verdicts of the PELAN server's plug-in service
// (group 0x22) and what they start, switches, commands, plug-in key defaults, and the
// failing variants, after each of which the session still ends at the host's release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/session/qel_plugin_manager.h"
#include "interfaces/qel_plugin.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pelan_plugin_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

namespace fs = std::filesystem;
using QELOS::TQelPluginManager;
using QELOS::TQelSession;

// Runs the plug-in manager on real libraries copied into a temporary home. A test installs
// variants, calls Startup directly or signs on to local servers, and then compares three views:
// the manager's lists and properties, the events in m_sink, and the log file named in the
// environment. NewPluginSession and EndSession replace m_session, m_manager and m_cookie together,
// so pointers borrowed from the manager do not last beyond EndSession. A plug-in service has to be
// attached before StartServers, as the verdicts come from it.
const char kPluginManagerAccount[] = "Plugin User";
const char16_t kPluginManagerAccount16[] = u"Plugin User";
const char kPluginManagerPassword[] = "plugin-pass";
const char16_t kPluginManagerPassword16[] = u"plugin-pass";

// Spelled in the form the manager compares exactly, with braces and capital digits. The same id in
// small letters is not found.
const char16_t kGood[] = u"{0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}";
const char16_t kSecond[] = u"{5D0E6B7A-2C41-4F3B-9E80-1A2B3C4D5E60}";
const char16_t kNoName[] = u"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";

// Cuts each unit to one char, so it is right only for ASCII text such as ids.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The 16 bytes a plug-in id travels as.
PelanTest::Bytes WireId(const char16_t* uuid) {
  GUID id = {};
  EXPECT_EQ(DwemCLSIDFromString(uuid, &id), S_OK);
  PelanTest::Bytes out;
  // The three numeric fields go through the number writers and only the last eight bytes are
  // copied as they stand. Copying the whole structure would tie the result to the byte order of
  // the machine.
  PelanTest::PutU32(out, id.Data1);
  PelanTest::PutU16(out, id.Data2);
  PelanTest::PutU16(out, id.Data3);
  out.insert(out.end(), id.Data4, id.Data4 + 8);
  return out;
}

std::string Sha256Sum(const std::string& path) {
  // Uses the system's tool, so that the expected digest does not come from the code under test.
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  std::string out = fgets(line, sizeof line, pipe) ? std::string(line) : "";
  pclose(pipe);
  // The tool prints the digest, blanks and the file name; the cut is at the first blank. With no
  // output the result is empty and matches no digest.
  return out.substr(0, out.find(' '));
}

std::string Hex(const PelanTest::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two small hex digits per byte, as sha256sum prints them: 0x0A becomes "0a".
  for (uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

VARIANT PluginManagerText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class QelPluginTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_log = m_home.Path() + "/plugin.log";
    // Set before any module can be loaded, so that loading is logged too.
    setenv("ZOLT_TEST_PLUGIN_LOG", m_log.c_str(), 1);
    m_folder = m_home.Path() + "/qelos/plugins";
    m_store = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    NewPluginSession();
  }
  void TearDown() override {
    // The session goes first, while the security services it was given are still registered.
    EndSession();
    m_store.reset();
    unsetenv("ZOLT_TEST_PLUGIN_LOG");
    TQelFixture::TearDown();
  }

  void NewPluginSession() {
    // Also used in the middle of a test after EndSession. The hook and the sink are shared by all
    // sessions of a test, so preferences set earlier still hold for the new one.
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT name = PluginManagerText(u"Plug-in Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, name), S_OK);
    DwemVarClear(&name);
    info->Release();
    ASSERT_EQ(m_session->put_Identity(kPluginManagerAccount16), S_OK);
    m_cookie = QelTest::Connect(m_session, &m_sink);
    ASSERT_NE(m_cookie, 0u);
    ASSERT_EQ(m_session->get_PluginManager(m_manager.Out()), S_OK);
  }
  // Signs off when needed and gives the host's last reference back.
  void EndSession() {
    // Makes a second call harmless: a test may end its session itself, and TearDown calls this
    // again.
    if (!m_session) return;
    QelSessionState state = 0;
    if (m_session->get_State(&state) == S_OK && state != 0) {
      m_session->SignOff();
      // Signing off finishes through the message loop, so it runs until the state is 0 before
      // anything is released.
      QuibTest::RunUntil([&] { return m_session->get_State(&state) == S_OK && state == 0; });
    }
    // The sink is disconnected first, so that the releases below cannot add new events that would
    // hold the session again.
    QelTest::Disconnect(m_session, m_cookie);
    ClearEvents();  // events hold objects that hold the session
    m_manager.Reset();
    m_session->Release();
    m_session = nullptr;
    // Handles what the release has left in the queue, so that nothing runs late into the next
    // session.
    QuibDispatchMessages(-1);
  }

  void ClearEvents() { m_sink.Clear(); }
  void Pref(const char16_t* key, const char16_t* value) {
    // The hook's map is keyed by small letters. A key stored with capitals, as the ids have, would
    // not be found.
    m_hook.values[QelTest::LowerKey(key)] = value;
  }
  std::u16string SwitchKey(const char16_t* uuid) {
    return std::u16string(u"qelos.plugin.") + uuid + u".enabled";
  }

  // The plug-in folders, private to the user.
  void MakeFolders() {
    // New folders get their mode from the process umask, so chmod sets it exactly. The scan
    // refuses folders that the group or others can write to.
    fs::create_directories(m_folder);
    chmod((m_home.Path() + "/qelos").c_str(), 0700);
    chmod(m_folder.c_str(), 0700);
  }
  // Copies a variant's module into the folder under name, with mode.
  std::string Install(const std::string& variant, const std::string& name = "",
                      mode_t mode = 0755) {
    // Without a name the variant's own is used: Install("good") makes good.so. A name lets one
    // module appear several times with different modes.
    std::string target = m_folder + "/" + (name.empty() ? variant + ".so" : name);
    fs::copy_file(std::string(ZOLT_TEST_PLUGIN_DIR) + "/" + variant + ".so", target,
                  fs::copy_options::overwrite_existing);
    // The copy's permissions do not come out as asked by themselves, so the mode is set afterwards
    // and without the umask.
    chmod(target.c_str(), mode);
    return target;
  }
  std::vector<std::string> LogLines() {
    // A log that does not exist yet reads as no lines, which tests use to show that nothing was
    // loaded.
    std::ifstream in(m_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Logged(const std::string& line) {
    auto lines = LogLines();
    // Compares whole lines, so the event word and the id both have to match.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::vector<std::u16string> Installed(bool enabledOnly = false) {
    VARIANT list;
    DwemVarInit(&list);
    // The list of enabled plug-ins keeps a place for each installed one. A disabled one is an
    // empty variant and comes back here as an empty string.
    HRESULT hr = enabledOnly ? m_manager->GetEnabledPlugins(&list) : m_manager->GetInstalledPlugins(&list);
    EXPECT_EQ(hr, S_OK);
    std::vector<std::u16string> uuids;
    // Anything but an array of variants counts as no plug-ins.
    if (list.vt != (VT_ARRAY | VT_VARIANT)) return uuids;
    const VARIANT* items = static_cast<const VARIANT*>(list.parray->pvData);
    for (uint32_t i = 0; i < list.parray->rgsabound[0].cElements; ++i) {
      if (items[i].vt != VT_DISPATCH) {
        uuids.push_back(u"");
        continue;
      }
      QELOS::TQelPtr<IQelPluginInfo> info;
      EXPECT_EQ(items[i].pdispVal->QueryInterface(IID_IQelPluginInfo, info.OutVoid()), S_OK);
      BSTR uuid = nullptr;
      info->get_Uuid(&uuid);
      uuids.push_back(QelTest::TakeString(uuid));
    }
    DwemVarClear(&list);
    return uuids;
  }
  // The plug-in's information, borrowed from the manager's list.
  IQelPluginInfo* Info(const char16_t* uuid) {
    IQelPluginInfo* info = nullptr;
    EXPECT_EQ(m_manager->GetPluginByUuid(uuid, &info), S_OK) << Narrow(uuid);
    // The reference is given back at once. The pointer is good only while the manager keeps the
    // plug-in, so a test that removes it must take its own reference first.
    if (info) info->Release();
    return info;
  }
  VARIANT Property(const char16_t* uuid, QelPluginInfoProp id, HRESULT expected = S_OK) {
    VARIANT value;
    DwemVarInit(&value);
    // The id has to be known to the manager, since Info returns null otherwise. The caller clears
    // the value when it is a string or an array.
    EXPECT_EQ(Info(uuid)->get_Property(id, &value), expected) << id;
    return value;
  }
  bool Started(const char16_t* uuid) { return Property(uuid, QelPluginInfoProp_Started).boolVal != 0; }
  // The properties of the OnPluginChange events so far for uuid.
  std::vector<int32_t> Changes(const char16_t* uuid) {
    std::vector<int32_t> properties;
    for (const QelTest::SEvent& event : m_sink.events) {
      // An OnPluginChange event carries the information object and then the number of the changed
      // property. Other events are passed over.
      if (event.id != QelEvent_OnPluginChange || event.args.size() != 2) continue;
      QELOS::TQelPtr<IQelPluginInfo> info;
      event.args[0].pdispVal->QueryInterface(IID_IQelPluginInfo, info.OutVoid());
      BSTR id = nullptr;
      info->get_Uuid(&id);
      if (QelTest::TakeString(id) == uuid) properties.push_back(event.args[1].lVal);
    }
    return properties;
  }

  // Signs on against servers (groups 1, 2, 4 and 0x22) and waits for 500.
  void SignOn(PelanTest::TPelanTestServers& servers) {
    // The servers must be running already, because the port is asked of them here.
    Pref(u"qelos.connect.host.address", u"127.0.0.1");
    std::string port = std::to_string(servers.LoginPort());
    m_hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    VARIANT name = PluginManagerText(u"vonkauthorizer");
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, name), S_OK);
    DwemVarClear(&name);
    ASSERT_EQ(m_session->SignOn(kPluginManagerPassword16), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      QelSessionState state = 0;
      return m_session->get_State(&state) == S_OK && state == 500;
    })) << servers.m_main.FailureText();
    // The wait ends as soon as the state is 500, so events still in the queue are delivered before
    // the test looks at them.
    QuibDispatchMessages(-1);
  }
  bool StartServers(PelanTest::TPelanTestServers& servers) {
    return servers.Start(kPluginManagerAccount, kPluginManagerPassword, {1, 2, 4, PelanTest::kPluginGroup});
  }

  std::string m_log;
  std::string m_folder;
  QelTest::TScriptedSecurityServices m_services;
  // Declared after m_services and so destroyed before it; the override never refers to a dead
  // object.
  std::unique_ptr<ZoltTest::TClassOverride> m_store;
  QelTest::TMemoryPrefsHook m_hook{true};
  QelTest::TRecordingSink m_sink;
  TQelSession* m_session = nullptr;
  QELOS::TQelPtr<IQelPluginManager> m_manager;
  uint32_t m_cookie = 0;
};

// The scan keeps regular libraries of the user's that describe themselves with a UUID
// in the registry form, and touches nothing else (a FIFO must not hang it).
TEST_F(QelPluginTest, ScanTakesOnlySafeLibrariesThatDescribeThemselves) {
  MakeFolders();
  const std::string good = Install("good");
  Install("noname");
  Install("nouuid");
  Install("lowercase");
  // This library appears only in forms the scan must refuse, so a single load line with its id
  // would show that one got through.
  Install("second", "groupwritable.so", 0775);
  Install("second", "worldwritable.so", 0757);
  std::ofstream(m_folder + "/notalibrary.so") << "not a library\n";
  // The linked file itself lies outside the folder and was copied as it is. Only the link sets it
  // apart from an acceptable library.
  fs::create_directories(m_home.Path() + "/elsewhere");
  fs::copy_file(std::string(ZOLT_TEST_PLUGIN_DIR) + "/second.so", m_home.Path() + "/elsewhere/second.so");
  fs::create_symlink(m_home.Path() + "/elsewhere/second.so", m_folder + "/link.so");
  ASSERT_EQ(mkfifo((m_folder + "/fifo.so").c_str(), 0600), 0);

  TQelPluginManager* manager = m_session->PluginManager();
  // Called without a sign-on, so no server has judged the plug-ins yet.
  ASSERT_EQ(manager->Startup(), S_OK);
  std::vector<std::u16string> uuids = Installed();
  // The order in which a folder is read is not fixed, so both lists are sorted before comparing.
  std::sort(uuids.begin(), uuids.end());
  std::vector<std::u16string> expected = {kGood, kNoName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uuids, expected);
  EXPECT_EQ(Logged("load {5D0E6B7A-2C41-4F3B-9E80-1A2B3C4D5E60}"), 0u)
      << "no writable or linked library is loaded";
  EXPECT_EQ(manager->Startup(), E_UNEXPECTED) << "started once per sign-on";

  // What the library reported, and nothing created before a verdict.
  struct SCase {
    QelPluginInfoProp id;
    std::u16string text;
  } cases[] = {
      {QelPluginInfoProp_Name, u"Test Plug-in"},
      {QelPluginInfoProp_Version, u"1.2.3"},
      {QelPluginInfoProp_Description, u"A plug-in for tests"},
      {QelPluginInfoProp_Url, u"http://plugin.invalid/"},
      {QelPluginInfoProp_Vendor, u"Test Vendor"},
      {QelPluginInfoProp_VendorUrl, u"http://vendor.invalid/"},
  };
  for (const SCase& c : cases) {
    VARIANT value = Property(kGood, c.id);
    EXPECT_EQ(QelTest::VariantText(value), c.text) << c.id;
    DwemVarClear(&value);
  }
  VARIANT name = Property(kNoName, QelPluginInfoProp_Name);
  EXPECT_EQ(QelTest::VariantText(name), u"");
  DwemVarClear(&name);
  // E_FAIL stands here until the server's service has answered.
  EXPECT_EQ(Property(kGood, QelPluginInfoProp_Verdict).lVal, E_FAIL);
  EXPECT_FALSE(Started(kGood));
  Property(kGood, QelPluginInfoProp_PluginObject, E_FAIL);
  // The library has to be loaded to describe itself, which is logged once, but its plug-in object
  // is made only after a verdict.
  EXPECT_EQ(Logged("create {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 0u);
  EXPECT_EQ(Logged("load {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u);
  QELOS::TQelPtr<IQelPluginInfo> unknown;
  EXPECT_EQ(m_manager->GetPluginByUuid(u"{0c1a2b3d-4e5f-4061-8273-9a0b1c2d3e4f}", unknown.Out()),
            E_FAIL)
      << "look-ups compare exactly";
  (void)good;
}

// Folders that anyone else could change, a relative home, or none at all.
TEST_F(QelPluginTest, FolderChecksDecideWhetherToScan) {
  // In the cases with folders a working library is installed first and prepare then changes one
  // thing, so only that change can explain the result.
  struct SCase {
    const char* name;
    std::function<void()> prepare;
    HRESULT expected;
  } cases[] = {
      {"no folder", [] {}, S_OK},
      {"private folders", [] {}, S_OK},
      {"world-writable plug-in folder", [this] { chmod(m_folder.c_str(), 0777); }, E_UNEXPECTED},
      {"group-writable top folder",
       [this] { chmod((m_home.Path() + "/qelos").c_str(), 0770); }, E_UNEXPECTED},
      {"plug-in folder is a link",
       [this] {
         // The real folder keeps its contents and its private mode; the link alone is the reason
         // for refusal.
         fs::rename(m_folder, m_home.Path() + "/real");
         fs::create_directory_symlink(m_home.Path() + "/real", m_folder);
       },
       E_UNEXPECTED},
      {"relative home", [] { setenv("HOME", "relative/home", 1); }, E_UNEXPECTED},
  };
  for (const SCase& c : cases) {
    // Ends the session before its folders are deleted and rebuilt. The link case leaves a folder
    // named "real", which is deleted as well.
    EndSession();
    fs::remove_all(m_home.Path() + "/qelos");
    fs::remove_all(m_home.Path() + "/real");
    // A folder that does not exist is no error: start-up answers S_OK with an empty list.
    if (std::string(c.name) != "no folder") {
      MakeFolders();
      Install("good");
    }
    NewPluginSession();
    // Runs after the session was made, so creating the session still sees a valid home.
    c.prepare();
    EXPECT_EQ(m_session->PluginManager()->Startup(), c.expected) << c.name;
    size_t expectedCount = std::string(c.name) == "private folders" ? 1u : 0u;
    EXPECT_EQ(Installed().size(), expectedCount) << c.name;
    // Restored in each round, as the relative home would otherwise carry over into the next case.
    setenv("HOME", m_home.Path().c_str(), 1);
  }
  // The log is not emptied between the rounds, so this count covers all the cases.
  EXPECT_EQ(Logged("load {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u)
      << "only the private folder's library was loaded";
}

TEST_F(QelPluginTest, AnotherUsersFileIsNotLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  MakeFolders();
  const std::string path = Install("good");
  // The mode stays 0755, so the owner is the only thing wrong with the file. It is skipped and
  // start-up still succeeds.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(m_session->PluginManager()->Startup(), S_OK);
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(Logged("load {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 0u);
}

TEST_F(QelPluginTest, SafeModeAndTheHostsEmptyListLoadNothing) {
  MakeFolders();
  Install("good");
  Pref(u"qelos.plugins.safeMode", u"1");
  ASSERT_EQ(m_session->PluginManager()->Startup(), S_OK);
  EXPECT_TRUE(Installed().empty());
  EndSession();
  // Safe mode has to be off again, or the second half would find nothing for the wrong reason.
  m_hook.values.clear();
  NewPluginSession();
  VARIANT list;
  DwemVarInit(&list);
  list.vt = VT_I4;
  EXPECT_EQ(m_session->put_Property(QelSessionProp_InstalledPlugins, list), E_INVALIDARG);
  list.vt = VT_ARRAY | VT_VARIANT;
  // An array type without an array is taken as an empty list. It replaces the scan: good.so still
  // lies in the folder and is not loaded.
  list.parray = nullptr;
  EXPECT_EQ(m_session->put_Property(QelSessionProp_InstalledPlugins, list), S_OK);
  ASSERT_EQ(m_session->PluginManager()->Startup(), S_OK);
  EXPECT_TRUE(Installed().empty());
  EXPECT_TRUE(LogLines().empty()) << "no library was loaded";
}

TEST_F(QelPluginTest, FirstOfTwoFilesWithOneUuidWins) {
  MakeFolders();
  Install("good");
  Install("duplicate");
  ASSERT_EQ(m_session->PluginManager()->Startup(), S_OK);
  ASSERT_EQ(Installed(), std::vector<std::u16string>{kGood});
  VARIANT name = Property(kGood, QelPluginInfoProp_Name);
  // Which file comes first depends on the order of the folder, so either name is right as long as
  // there is one entry.
  EXPECT_TRUE(QelTest::VariantText(name) == u"Test Plug-in" ||
              QelTest::VariantText(name) == u"Duplicate Plug-in");
  DwemVarClear(&name);
}

// The host's side of a plug-in that is not running: its switch, host data, commands and
// the answers that need a running plug-in or a verdict; removal fires 401.
TEST_F(QelPluginTest, InformationAndCommandsOfAStoppedPlugin) {
  MakeFolders();
  Install("good");
  TQelPluginManager* manager = m_session->PluginManager();
  // Nothing is listed yet, which gives S_FALSE; after start-up an unknown id gives E_FAIL, as the
  // end of the test shows.
  EXPECT_EQ(manager->RemovePlugin(kGood), S_FALSE) << "before start-up";
  ASSERT_EQ(manager->Startup(), S_OK);
  IQelPluginInfo* info = Info(kGood);
  ASSERT_NE(info, nullptr);

  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_I4;
  value.lVal = 1;
  // The switch takes only a real VT_BOOL; the number 1 is not converted.
  EXPECT_EQ(info->put_Property(QelPluginInfoProp_Enabled, value), E_INVALIDARG);
  EXPECT_EQ(info->put_Property(QelPluginInfoProp_HostData, value), E_INVALIDARG);
  EXPECT_EQ(info->put_Property(QelPluginInfoProp_Name, value), E_INVALIDARG);
  value.vt = VT_BOOL;
  value.boolVal = VARIANT_FALSE;
  ClearEvents();
  EXPECT_EQ(info->put_Property(QelPluginInfoProp_Enabled, value), S_OK);
  // The switch lives in the preferences, where off is stored as the text "0".
  EXPECT_EQ(m_hook.values[QelTest::LowerKey(SwitchKey(kGood).c_str())], u"0");
  EXPECT_EQ(Property(kGood, QelPluginInfoProp_Enabled).boolVal, VARIANT_FALSE);
  // Only the switch is reported. The plug-in was not running, so there is no change of Started.
  EXPECT_EQ(Changes(kGood), std::vector<int32_t>{QelPluginInfoProp_Enabled});
  EXPECT_EQ(Installed(true), std::vector<std::u16string>{u""});

  VARIANT names;
  DwemVarInit(&names);
  ASSERT_EQ(QELOS::TQelPluginInfo::CreateNameArray(u"kept", &names), S_OK);
  EXPECT_EQ(info->put_Property(QelPluginInfoProp_HostData, names), S_OK);
  VARIANT kept = Property(kGood, QelPluginInfoProp_HostData);
  ASSERT_EQ(kept.vt, VT_ARRAY | VT_VARIANT);
  // Both arrays are cleared below, which would free the same memory twice if they were one.
  EXPECT_NE(kept.parray, names.parray) << "a copy is kept";
  DwemVarClear(&kept);
  DwemVarClear(&names);

  // Without a verdict no content location; without a running plug-in no object.
  Property(kGood, QelPluginInfoProp_ContentUrl, E_FAIL);
  Property(kGood, QelPluginInfoProp_PluginUrl, E_FAIL);
  Property(kGood, QelPluginInfoProp_PluginObject, E_FAIL);
  Property(kGood, static_cast<QelPluginInfoProp>(111), E_INVALIDARG);
  EXPECT_EQ(info->GetParameter(u"pluginUrl", &value), QEL_E_NOT_FOUND);

  QELOS::TQelPtr<IQelCommand> command;
  ASSERT_EQ(info->AddCommand(5, command.Out()), S_OK);
  // The duplicate is refused although the caller asks for no pointer back.
  EXPECT_EQ(info->AddCommand(5, nullptr), QEL_E_ALREADY_EXISTS);
  value.vt = VT_I4;
  value.lVal = 9;
  EXPECT_EQ(command->put_Property(QelCommandProp_Id, value), E_INVALIDARG) << "the id is fixed";
  EXPECT_EQ(command->put_Property(QelCommandProp_Value, value), S_OK);
  VARIANT text = PluginManagerText(u"Open");
  EXPECT_EQ(command->put_Property(QelCommandProp_Text1, text), S_OK);
  DwemVarClear(&text);
  EXPECT_EQ(command->get_Property(QelCommandProp_Text1, &text), S_OK);
  EXPECT_EQ(QelTest::VariantText(text), u"Open");
  DwemVarClear(&text);
  EXPECT_EQ(command->get_Property(QelCommandProp_Value, &value), S_OK);
  EXPECT_EQ(value.lVal, 9);
  // Starts at 7 so that the 0 below proves the failing call wrote it.
  int16_t status = 7;
  VARIANT empty;
  DwemVarInit(&empty);
  EXPECT_EQ(command->QueryStatus(empty, &status), E_UNEXPECTED) << "not started";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(command->Exec(empty), E_UNEXPECTED);
  EXPECT_EQ(info->RemoveCommand(5), S_OK);
  // Removing an absent command is S_FALSE, but asking for it is an error.
  EXPECT_EQ(info->RemoveCommand(5), S_FALSE);
  QELOS::TQelPtr<IQelCommand> missing;
  EXPECT_EQ(info->GetCommandById(5, missing.Out()), E_INVALIDARG);

  ClearEvents();
  // The pointer from Info is only borrowed, and the removal may drop the last other reference.
  info->AddRef();
  EXPECT_EQ(manager->RemovePlugin(kGood), S_OK);
  ASSERT_EQ(m_sink.events.size(), 1u);
  EXPECT_EQ(m_sink.events[0].id, QelEvent_OnPluginRemoved);
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(manager->RemovePlugin(kGood), E_FAIL);
  info->Release();
}

TEST_F(QelPluginTest, NameArraysSplitAtCommasAndDropEmptyPieces) {
  // Blanks round a name are cut and empty pieces dropped: " alpha , beta,, gamma " splits into
  // four pieces and leaves three names.
  struct SCase {
    const char16_t* text;
    std::vector<std::u16string> names;
  } cases[] = {
      {u"", {}},
      {u" , ,", {}},
      {u"one", {u"one"}},
      {u" alpha , beta,, gamma ", {u"alpha", u"beta", u"gamma"}},
  };
  for (const SCase& c : cases) {
    VARIANT array;
    DwemVarInit(&array);
    ASSERT_EQ(QELOS::TQelPluginInfo::CreateNameArray(c.text, &array), S_OK);
    // A text without names still gives an array, with no elements, and not an empty variant.
    ASSERT_EQ(array.vt, VT_ARRAY | VT_VARIANT);
    std::vector<std::u16string> names;
    const VARIANT* items = static_cast<const VARIANT*>(array.parray->pvData);
    for (uint32_t i = 0; i < array.parray->rgsabound[0].cElements; ++i)
      names.push_back(QelTest::VariantText(items[i]));
    EXPECT_EQ(names, c.names) << Narrow(c.text);
    DwemVarClear(&array);
  }
}

// Sign-on registers the plug-ins with their digests; the verdicts decide what runs.
TEST_F(QelPluginTest, VerdictsStartAndStopPlugins) {
  MakeFolders();
  const std::string goodPath = Install("good");
  const std::string secondPath = Install("second");
  Install("noname");
  // Stored before the sign-on, so the plug-in is already disabled when its verdict arrives.
  Pref(SwitchKey(kNoName).c_str(), u"0");
  PelanTest::TPelanTestServers servers;
  PelanTest::TPelanPluginService service(servers.m_main);
  // Only this plug-in gets a verdict of its own; the others get 0 from the service.
  service.SetVerdict(WireId(kSecond), {6, 0x21, "over the limit", "see the vendor"});
  ASSERT_TRUE(StartServers(servers));
  SignOn(servers);

  // One request with every plug-in: its file name and the digest of the file.
  ASSERT_EQ(service.RequestCount(), 1u);
  std::map<std::string, std::string> digests;
  for (const auto& plugin : service.Registrations()) {
    EXPECT_EQ(plugin.algorithm, 2);
    // Kept by file name, since the order of the registrations follows the folder and is not fixed.
    digests[plugin.name] = Hex(plugin.digest);
  }
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests["good.so"], Sha256Sum(goodPath));
  EXPECT_EQ(digests["second.so"], Sha256Sum(secondPath));

  // Verdict 0 starts the good plug-in; 6 leaves the second stopped; the disabled one
  // stays stopped whatever its verdict.
  EXPECT_TRUE(Started(kGood));
  // A verdict of 0 that starts the plug-in is reported as a change of Started alone. The refused
  // one below reports Verdict instead.
  EXPECT_EQ(Changes(kGood), std::vector<int32_t>{QelPluginInfoProp_Started});
  EXPECT_EQ(Logged("start {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u);
  EXPECT_FALSE(Started(kSecond));
  EXPECT_EQ(Property(kSecond, QelPluginInfoProp_Verdict).lVal, QEL_E_OVER_LIMIT_KEY);
  EXPECT_EQ(Property(kSecond, QelPluginInfoProp_ServerFlags).lVal, 0x21);
  VARIANT text = Property(kSecond, QelPluginInfoProp_ServerText2);
  EXPECT_EQ(QelTest::VariantText(text), u"see the vendor");
  DwemVarClear(&text);
  EXPECT_EQ(Changes(kSecond), std::vector<int32_t>{QelPluginInfoProp_Verdict});
  EXPECT_FALSE(Started(kNoName));
  std::vector<std::u16string> enabled = Installed(true);
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), u""), 1) << "the disabled one is empty";
  EXPECT_EQ(enabled.size(), 3u);

  // The host's list cannot change while signed on.
  VARIANT none;
  DwemVarInit(&none);
  // The value is empty, but it is the state that is refused: while signed on, the call fails with
  // E_UNEXPECTED and not E_INVALIDARG.
  EXPECT_EQ(m_session->put_Property(QelSessionProp_InstalledPlugins, none), E_UNEXPECTED);

  // Disabling stops it once; a second disable changes nothing; enabling starts it again.
  ClearEvents();
  EXPECT_EQ(m_manager->DisablePlugin(kGood), S_OK);
  EXPECT_FALSE(Started(kGood));
  EXPECT_EQ(Changes(kGood), std::vector<int32_t>{QelPluginInfoProp_Started});
  EXPECT_EQ(Logged("shutdown {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u);
  ClearEvents();
  EXPECT_EQ(m_manager->DisablePlugin(kGood), S_OK);
  // The plug-in was already stopped, so neither an event nor another shutdown may follow.
  EXPECT_TRUE(Changes(kGood).empty());
  EXPECT_EQ(m_manager->EnablePlugin(kGood), S_OK);
  EXPECT_TRUE(Started(kGood));
  EXPECT_EQ(m_manager->EnablePlugin(u"{00000000-0000-0000-0000-000000000000}"), E_FAIL);

  // Going offline shuts the plug-ins down and forgets them.
  m_session->SignOff();
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    // Starts at -1, so a failing get_State cannot pass for offline.
    QelSessionState state = -1;
    return m_session->get_State(&state) == S_OK && state == 0;
  }));
  // The good plug-in ran twice, once from its verdict and once from EnablePlugin. Disabling ended
  // the first run and the sign-off the second, hence two shutdowns and two destroys.
  EXPECT_EQ(Logged("shutdown {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 2u);
  EXPECT_EQ(Logged("destroy {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 2u);
  EXPECT_TRUE(Installed().empty());
}

// A reset after online and the session's automatic reconnect: the plug-ins are
// registered with the new connection's service, and its verdict runs them again.
TEST_F(QelPluginTest, PluginsAreVerifiedAgainAfterAnAutomaticReconnect) {
  ZoltTest::TManualTimers timers;  // the reconnect waits until the test moves the clock
  ASSERT_EQ(timers.Registered(), S_OK);
  MakeFolders();
  Install("good");
  PelanTest::TPelanTestServers servers;
  PelanTest::TPelanPluginService service(servers.m_main);
  ASSERT_TRUE(StartServers(servers));
  SignOn(servers);
  ASSERT_TRUE(Started(kGood));
  ASSERT_EQ(service.RequestCount(), 1u);

  auto state = [&] {
    QelSessionState now = -1;
    return m_session->get_State(&now) == S_OK ? now : -1;
  };
  // Posted to the server, so that the connection is reset on its side and not by the client.
  ASSERT_TRUE(servers.m_main.Post(0, [](PelanTest::TPelanConnection& c) { c.Reset(); }));
  // Waits for the drop first. Otherwise the next wait could see the old 500 and end before any
  // reconnect.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return state() != 500; }));
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    // Moves the clock a step at each check, so the reconnect delay runs out without real waiting,
    // however long it is.
    timers.Advance(1000);
    return state() == 500;
  })) << servers.m_main.FailureText();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return service.RequestCount() == 2; }))
      << "the plug-ins are registered with the new connection";
  // The service adds up its registrations: one plug-in in each of two requests.
  EXPECT_EQ(service.Registrations().size(), 2u);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Started(kGood); }));
  EXPECT_EQ(Property(kGood, QelPluginInfoProp_Verdict).lVal, 0);
}

// Commands, their arguments and the plug-in's key defaults; a command that throws
// stops the plug-in for good.
TEST_F(QelPluginTest, CommandsReachTheRunningPlugin) {
  MakeFolders();
  Install("good");
  PelanTest::TPelanTestServers servers;
  PelanTest::TPelanPluginService service(servers.m_main);
  ASSERT_TRUE(StartServers(servers));
  SignOn(servers);
  ASSERT_TRUE(Started(kGood));

  // Status and execution are judged separately: a null argument is refused by the status query and
  // still executed. A text is split like a name array, so the first case reaches the plug-in as
  // three names.
  struct SCase {
    const char* name;
    VARIANT argument;
    HRESULT status;
    HRESULT exec;
    std::string logged;
  } cases[] = {
      {"names", PluginManagerText(u" alpha , beta,, gamma ,"), S_OK, S_OK, "[alpha|beta|gamma]"},
      {"empty", {}, S_OK, S_OK, "empty"},
      {"null", {}, E_INVALIDARG, S_OK, "null"},
      {"number", {}, E_INVALIDARG, E_INVALIDARG, ""},
  };
  // The braces leave these arguments empty; the two that need another type get it here.
  cases[2].argument.vt = VT_NULL;
  cases[3].argument.vt = VT_I4;
  for (SCase& c : cases) {
    EXPECT_EQ(m_manager->QueryCommandStatus(kGood, 1, c.argument), c.status) << c.name;
    EXPECT_EQ(m_manager->ExecCommand(kGood, 1, c.argument), c.exec) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(Logged("exec 1 " + c.logged + " {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u)
          << c.name;
    }
    DwemVarClear(&c.argument);
  }
  VARIANT empty;
  DwemVarInit(&empty);
  EXPECT_EQ(m_manager->QueryCommandStatus(kGood, 2, empty), S_FALSE) << "status 0: not available";

  // The commands the plug-in made, reached through the information object.
  QELOS::TQelPtr<IQelCommand> command;
  ASSERT_EQ(Info(kGood)->GetCommandById(2, command.Out()), S_OK);
  int16_t status = -1;
  EXPECT_EQ(command->QueryStatus(empty, &status), S_OK);
  // The same answer seen through the command object: S_OK with a status of 0, where the manager
  // returned S_FALSE.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Info(kGood)->AddCommand(2, nullptr), QEL_E_ALREADY_EXISTS);
  VARIANT commands = Property(kGood, QelPluginInfoProp_Commands);
  EXPECT_EQ(commands.vt, VT_ARRAY | VT_DISPATCH);
  // Both commands were added by the plug-in itself, as the test has added none.
  EXPECT_EQ(commands.parray->rgsabound[0].cElements, 2u);
  DwemVarClear(&commands);

  // The plug-in's own key gets its default from the plug-in.
  QELOS::TQelPtr<IQelPreferences> prefs;
  ASSERT_EQ(m_session->get_Prefs(prefs.Out()), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  std::u16string key = std::u16string(u"qelos.plugin.") + kGood + u".greeting";
  // The host's hook holds no value for this key, so the text can come only from the plug-in's
  // default.
  ASSERT_EQ(prefs->GetValue(key.c_str(), &value), S_OK);
  EXPECT_EQ(QelTest::VariantText(value), u"hello");
  DwemVarClear(&value);

  // Command 99 throws: answered as a failure, the plug-in released and kept stopped.
  ClearEvents();
  EXPECT_EQ(m_manager->ExecCommand(kGood, 99, empty), E_FAIL);
  EXPECT_FALSE(Started(kGood));
  EXPECT_EQ(Changes(kGood), std::vector<int32_t>{QelPluginInfoProp_Started});
  EXPECT_EQ(Logged("destroy {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u);
  // The test still holds the command, so the object lives on, but it no longer leads to a plug-in.
  EXPECT_EQ(command->QueryStatus(empty, &status), E_UNEXPECTED) << "the command is detached";
  // For a healthy plug-in this pair restarts it, as the verdict test shows. Here both calls
  // succeed and it must stay stopped.
  EXPECT_EQ(m_manager->DisablePlugin(kGood), S_OK);
  EXPECT_EQ(m_manager->EnablePlugin(kGood), S_OK);
  EXPECT_FALSE(Started(kGood)) << "a faulted plug-in stays stopped";
  // The default went away together with the plug-in that supplied it.
  EXPECT_EQ(prefs->GetValue(key.c_str(), &value), QEL_E_NOT_FOUND);
}

// Two plug-ins started one after the other: each object comes from its own library.
TEST_F(QelPluginTest, EachCreationReachesItsOwnLibrary) {
  MakeFolders();
  Install("good");
  Install("second");
  PelanTest::TPelanTestServers servers;
  PelanTest::TPelanPluginService service(servers.m_main);
  ASSERT_TRUE(StartServers(servers));
  SignOn(servers);
  EXPECT_TRUE(Started(kGood));
  EXPECT_TRUE(Started(kSecond));
  // Exactly one create line for each id. If both creations reached the same library, one id would
  // be logged twice and the other not at all.
  EXPECT_EQ(Logged("create {0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}"), 1u);
  EXPECT_EQ(Logged("create {5D0E6B7A-2C41-4F3B-9E80-1A2B3C4D5E60}"), 1u);
  EXPECT_EQ(Logged("start {5D0E6B7A-2C41-4F3B-9E80-1A2B3C4D5E60}"), 1u);

  // Once every object and handle is released, the code stays mapped.
  EndSession();
  ClearEvents();
  // Lists the files mapped into this process; the library's path must still be there after the
  // session has ended.
  std::ifstream maps("/proc/self/maps");
  std::stringstream mapped;
  mapped << maps.rdbuf();
  EXPECT_NE(mapped.str().find(m_folder + "/good.so"), std::string::npos);
  NewPluginSession();
}

// An answer with another count changes no record but still completes the start-up.
TEST_F(QelPluginTest, AnswerWithAnotherCountChangesNothing) {
  MakeFolders();
  Install("good");
  PelanTest::TPelanTestServers servers;
  PelanTest::TPelanPluginService service(servers.m_main);
  // Set before the servers start, so the very first answer already has the wrong count.
  service.SetWrongCount(true);
  ASSERT_TRUE(StartServers(servers));
  SignOn(servers);
  EXPECT_FALSE(Started(kGood));
  // SignOn has reached 500 all the same, and the verdict keeps its starting value because the
  // answer was not applied.
  EXPECT_EQ(Property(kGood, QelPluginInfoProp_Verdict).lVal, E_FAIL);
  EXPECT_EQ(Changes(kGood), std::vector<int32_t>{QelPluginInfoProp_Verdict});
}

// Plug-ins that fail to come up stay stopped, and the session still ends at the host's
// last release (the fixture checks that nothing is left).
TEST_F(QelPluginTest, FailingPluginsStayStoppedAndReleaseEverything) {
  // The expected words show how far each variant gets. Without an object there is nothing to
  // destroy, so "throwing" and "nullobject" stop at create, while "startfails" has an object that
  // must be destroyed again.
  struct SCase {
    const char* variant;
    const char16_t* uuid;
    std::vector<std::string> logged;
  } cases[] = {
      {"throwing", u"{3C4D5E6F-7081-4293-A4B5-C6D7E8F90A12}", {"load", "create"}},
      {"nullobject", u"{4D5E6F70-8192-43A4-B5C6-D7E8F90A1B23}", {"load", "create"}},
      {"startfails", u"{5E6F7081-92A3-44B5-86D7-E8F90A1B2C34}", {"load", "create", "start", "destroy"}},
      {"noname", kNoName, {"load"}},
  };
  for (const SCase& c : cases) {
    EndSession();
    fs::remove_all(m_home.Path() + "/qelos");
    // Each round compares the complete log, so lines from the round before must be gone.
    fs::remove(m_log);
    MakeFolders();
    Install(c.variant);
    NewPluginSession();
    ClearEvents();
    PelanTest::TPelanTestServers servers;
    PelanTest::TPelanPluginService service(servers.m_main);
    ASSERT_TRUE(StartServers(servers));
    SignOn(servers);
    EXPECT_FALSE(Started(c.uuid)) << c.variant;
    // The server accepted the plug-in, so the failure to start is its own and not a refusal.
    EXPECT_EQ(Property(c.uuid, QelPluginInfoProp_Verdict).lVal, S_OK) << c.variant;
    EXPECT_TRUE(Changes(c.uuid).empty()) << c.variant << ": a failed start is not reported";
    std::vector<std::string> logged;
    // Only the first word of a line is kept, which drops the id and leaves the order of events.
    for (const std::string& line : LogLines()) logged.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(logged, c.logged) << c.variant;
    // Ended here and not at the top of the next round, so that the two counts below are taken with
    // no session alive.
    EndSession();
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << c.variant << ": core objects left";
    EXPECT_EQ(QELOS::LibraryStartCount(), 1) << c.variant << ": the session did not end";
    NewPluginSession();
  }
}

}  // namespace
