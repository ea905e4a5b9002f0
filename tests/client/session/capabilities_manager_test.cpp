// The capabilities manager over an offline session with an identity: the set from the
// permission preferences, parental bits, shared items, the store's authentication,
// the media devices and the host's ids, published through a locate-manager double
// only when it changed.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "client/io/qel_device_manager.h"
#include "client/session/qel_capabilities_manager.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "tests/support/locate_manager_stub.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

using QELOS::TQelCapabilitiesManager;
using QELOS::TQelDeviceManager;
using QELOS::TQelSession;
using ZoltTest::TClassOverride;

// Records the capability sets the session publishes (their GUIDs, in order).
class TLocateDouble : public QelTest::TLocateManagerStub {
 public:
  // Other kinds of information are accepted and ignored. A capability item that is null or no
  // IUuidSet is still recorded, as an empty list, so the length of published counts each
  // publication.
  HRESULT SetUserInfo(LocateInfoType type, IUnknown* item, LocateInfoFlags) override {
    if (type != LocateInfoType_Capabilities) return S_OK;
    IUuidSet* set = nullptr;
    std::vector<GUID> ids;
    if (item && SUCCEEDED(item->QueryInterface(IID_IUuidSet, reinterpret_cast<void**>(&set)))) {
      int32_t count = 0;
      set->GetCount(&count);
      ids.resize(static_cast<size_t>(count));
      // GetUuids fills memory the caller provides, sized from GetCount just before. An empty set
      // skips the call, as there is no storage to pass.
      if (count > 0) set->GetUuids(count, ids.data());
      set->Release();
    }
    published.push_back(ids);
    return S_OK;
  }
  std::vector<std::vector<GUID>> published;
};

// A preference hook that also answers the shared-items array (sharedItems elements).
class TSharingHook : public QelTest::TMemoryPrefsHook {
 public:
  TSharingHook() : TMemoryPrefsHook(true) {}
  // Other keys go to the base class. For the shared items, -1 answers that there is no value and 0
  // gives an array without elements, two states the tests tell apart. The caller owns the array
  // returned.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override {
    if (QelTest::LowerKey(key) != QelTest::LowerKey(u"qelos.fileSharing.sharedItems"))
      return TMemoryPrefsHook::GetValue(key, out);
    if (sharedItems < 0) return QEL_E_NOT_FOUND;
    // The elements are never filled in, as the tests depend only on how many there are.
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(sharedItems), 0};
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    return out->parray ? S_OK : E_OUTOFMEMORY;
  }
  int sharedItems = -1;  // -1: no value
};

// ParentalReader is installed as a plain function with no link to the fixture, so the bits it
// reports live in a global. SetUp resets them to 0 for each test.
uint32_t g_parental = 0;
HRESULT ParentalReader(TQelSession*, uint32_t* out) {
  *out = g_parental;
  return S_OK;
}

// The device paths the scans probe: files of a temporary folder.
struct SDeviceFiles {
  std::string video, audio;
  // The table points into the two strings above, so they must not change while it is installed.
  TQelDeviceManager::SProbeTable table{};
};

// A device counts as present when its file exists, so a test plugs one in by creating the file.
bool FileProbe(const char* path) { return std::filesystem::exists(path); }

// GUID has no ordering of its own, so raw bytes are compared. The order means nothing beyond being
// the same for both sides of a comparison. The list is taken by value, leaving the caller's as it
// was.
std::vector<GUID> Sorted(std::vector<GUID> ids) {
  std::sort(ids.begin(), ids.end(),
            [](const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) < 0; });
  return ids;
}

// The caller must clear the result, unless it passes it to Array, which does so itself.
VARIANT Text(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

std::u16string GuidText(const GUID& id) {
  // A GUID in braces takes 38 characters and a terminator, 39 in all, so 40 is enough.
  char16_t buffer[40];
  DwemStringFromGUID2(id, buffer, 40);
  return buffer;
}

// A VT_ARRAY|VT_VARIANT of the given values (which it clears).
VARIANT Array(std::vector<VARIANT> values) {
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(values.size()), 0};
  VARIANT array;
  DwemVarInit(&array);
  array.vt = VT_ARRAY | VT_VARIANT;
  array.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  for (int32_t i = 0; i < static_cast<int32_t>(values.size()); ++i)
    DwemSafeArrayPutElement(array.parray, &i, &values[static_cast<size_t>(i)]);
  // The array has its own copies by now. The vector was passed by value but its VARIANTs share
  // their strings with the caller's, so a caller must not use or clear the originals afterwards.
  for (VARIANT& value : values) DwemVarClear(&value);
  return array;
}

// Runs the manager in a real session with its inputs replaced: device files, parental bits,
// security services, locate manager and preferences. SetUp denies every permission, so a test's
// set holds only what that test turns on, besides the ids that are there anyway. Tests read the
// set through Refresh.
class QelCapabilitiesTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    const std::string folder = m_home.Path() + "/devices";
    std::filesystem::create_directories(folder);
    // The folder exists but the two files do not, so the first scan finds no devices.
    m_devices.video = folder + "/video0";
    m_devices.audio = folder + "/dsp";
    m_devices.table = {m_devices.video.c_str(), m_devices.audio.c_str(), FileProbe};
    // The table is handed over by pointer, so it must outlive the scans. TearDown therefore
    // finishes them before taking it away.
    TQelDeviceManager::SetProbeTable(&m_devices.table);
    g_parental = 0;
    TQelCapabilitiesManager::SetParentalReader(ParentalReader);
    // Both doubles are in place before the session exists, so that instances of these classes
    // created from here on come from them.
    m_storeClass = std::make_unique<TClassOverride>(CLSID_SecurityServices, &m_store);
    m_locateClass = std::make_unique<TClassOverride>(CLSID_LocateManager, &m_locate);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    // The hook and the denied permissions come before the identity, so the session has its
    // preferences by the time it gets one. The manager is fetched after that.
    m_session->put_PrefsHook(&m_hook);
    for (const char16_t* kind : {u"qelos.im.chat", u"qelos.im.direct", u"qelos.fileXfer",
                                 u"qelos.fileSharing", u"qelos.shareBuddies"})
      SetPermissions(kind, u"1", u"1");
    ASSERT_EQ(m_session->put_Identity(u"Caps User"), S_OK);
    // This pointer is borrowed from the session. It is not released here and must not be used once
    // TearDown has released the session.
    m_manager = m_session->CapabilitiesManager();
    ASSERT_NE(m_manager, nullptr);
    WaitForScans();
  }
  void TearDown() override {
    // The order matters. The session goes first, and the messages dispatched next let work it left
    // behind run while the doubles still stand. Scans must end before the probe table is removed,
    // because it points into m_devices. The class overrides go last.
    m_session->Release();
    QuibDispatchMessages(-1);
    TQelDeviceManager::FinishScans();
    TQelDeviceManager::SetProbeTable(nullptr);
    TQelCapabilitiesManager::SetParentalReader(nullptr);
    m_locateClass.reset();
    m_storeClass.reset();
    TQelFixture::TearDown();
  }
  // The values are "0" for Ask, "1" for Deny and "2" for Allow. They are written straight into the
  // hook's map, so the change is picked up at the next Refresh.
  void SetPermissions(const char16_t* kind, const char16_t* buddies, const char16_t* others) {
    std::u16string key(kind);
    m_hook.values[QelTest::LowerKey((key + u".permissions.buddies").c_str())] = buddies;
    m_hook.values[QelTest::LowerKey((key + u".permissions.nonBuddies").c_str())] = others;
  }
  // Scans are finished before messages are dispatched, so anything they post is handled before
  // this returns.
  void WaitForScans() {
    TQelDeviceManager::FinishScans();
    QuibDispatchMessages(-1);
  }
  // Device files created during a test count only after this.
  void Rescan() {
    QELOS::TQelPtr<TQelDeviceManager> devices;
    ASSERT_EQ(m_session->GetDeviceManager(devices.Out()), S_OK);
    devices->RescanDevices();
    WaitForScans();
  }
  // The set computed now (sorted: the set keeps its own order).
  std::vector<GUID> Refresh() {
    EXPECT_EQ(m_manager->RefreshCapabilities(), S_OK);
    std::vector<GUID> ids;
    // The set is borrowed and not released here. Without one the result is an empty list, and the
    // comparison with the published sets is skipped.
    IUuidSet* set = m_manager->CurrentSet();
    int32_t count = 0;
    if (!set || FAILED(set->GetCount(&count))) return ids;
    ids.resize(static_cast<size_t>(count));
    if (count > 0) set->GetUuids(count, ids.data());
    // An unchanged set is not sent again, so this compares with the last one published instead of
    // expecting a new entry. Both sides are sorted because order carries no meaning.
    EXPECT_TRUE(!m_locate.published.empty() && Sorted(m_locate.published.back()) == Sorted(ids))
        << "the last set published is the current one";
    return Sorted(ids);
  }

  SDeviceFiles m_devices;
  QelTest::TScriptedSecurityServices m_store;
  TLocateDouble m_locate;
  std::unique_ptr<TClassOverride> m_storeClass, m_locateClass;
  TSharingHook m_hook;
  TQelSession* m_session = nullptr;
  TQelCapabilitiesManager* m_manager = nullptr;
};

// These ids are expected in each computed set, whatever the permissions. RVID_BuddyIcon is
// expected too, but the tests name it separately.
const std::vector<GUID> kAlways = {RVID_SmartCaps, RVID_Unification, RVID_HostStatusTextAware};

// The ids sorted (by their bytes) for comparing sets.
std::vector<GUID> Join(std::vector<GUID> head, const std::vector<GUID>& middle,
                       const std::vector<GUID>& tail = {}) {
  // Duplicates are kept, so an id listed twice, or published twice, makes the comparison fail.
  head.insert(head.end(), middle.begin(), middle.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return Sorted(head);
}

// A capability appears when at least one of the two groups is not denied and no parental bit
// blocks it. Chat with buddies on Deny and others on Allow is therefore in the set, until bit 0x2
// removes it.
TEST_F(QelCapabilitiesTest, SetFollowsPermissionsParentalBitsAndSharedItems) {
  struct SCase {
    const char* what;
    const char16_t* kind;
    const char16_t* buddies;
    const char16_t* others;
    uint32_t parental;
    int sharedItems;
    std::vector<GUID> permitted;  // between the always-present ids and RVID_BuddyIcon
  };
  // The bits work independently: 0x2 leaves direct IM in place, while 0x22 also has 0x20 and
  // removes it. Bit 0x200 covers both file transfer and file sharing. Sharing also needs an item,
  // so a count of 0 and no value both keep it out.
  const SCase cases[] = {
      {"everything denied", nullptr, nullptr, nullptr, 0, -1, {}},
      {"chat: buddies Ask, others Deny",
       u"qelos.im.chat",
       u"0",
       u"1",
       0,
       -1,
       {RVID_Chat, RVID_ChatRobots}},
      {"chat: buddies Deny, others Allow",
       u"qelos.im.chat",
       u"1",
       u"2",
       0,
       -1,
       {RVID_Chat, RVID_ChatRobots}},
      {"chat under parental bit 0x2", u"qelos.im.chat", u"0", u"0", 0x2, -1, {}},
      {"direct IM", u"qelos.im.direct", u"2", u"2", 0x2, -1, {RVID_DirectIm}},
      {"direct IM under bit 0x20", u"qelos.im.direct", u"2", u"2", 0x22, -1, {}},
      {"file transfer", u"qelos.fileXfer", u"0", u"1", 0, -1, {RVID_FileXfer}},
      {"file transfer under bit 0x200", u"qelos.fileXfer", u"0", u"1", 0x200, -1, {}},
      {"file sharing without shared items", u"qelos.fileSharing", u"0", u"0", 0, 0, {}},
      {"file sharing with no sharedItems value", u"qelos.fileSharing", u"0", u"0", 0, -1, {}},
      {"file sharing with one item", u"qelos.fileSharing", u"0", u"0", 0, 1, {RVID_FileSharing}},
      {"file sharing under bit 0x200", u"qelos.fileSharing", u"0", u"0", 0x200, 1, {}},
      {"buddy sharing ignores the parental bits",
       u"qelos.shareBuddies",
       u"0",
       u"1",
       0x222,
       -1,
       {RVID_ShareBuddies}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind) SetPermissions(c.kind, c.buddies, c.others);
    g_parental = c.parental;
    m_hook.sharedItems = c.sharedItems;
    EXPECT_EQ(Refresh(), Join(kAlways, c.permitted, {RVID_BuddyIcon}));
    // Denying the kind again keeps one case from leaking into the next. The bits and the item
    // count need no reset, as each case sets them.
    if (c.kind) SetPermissions(c.kind, u"1", u"1");
  }
}

TEST_F(QelCapabilitiesTest, SecurityDevicesAndCustomIds) {
  // The starting point: no store opened, no device files and no custom ids, so none of the ids
  // expected below may be here yet.
  EXPECT_EQ(Refresh(), Join(kAlways, {RVID_BuddyIcon}));
  ASSERT_EQ(m_session->SecurityManager()->Authenticate(m_store.storePassword.c_str()), S_OK);
  // Each temporary stream is closed at the end of its statement, so both files exist when Rescan
  // probes for them.
  std::ofstream(m_devices.video).put('v');
  std::ofstream(m_devices.audio).put('a');
  Rescan();
  VARIANT ids = Array(
      {Text(GuidText(RVID_Utf8Aware).c_str()), Text(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")});
  EXPECT_EQ(m_session->AddCapabilities(ids), S_OK);
  DwemVarClear(&ids);
  // The same id as the second text above. Its last two groups, 0123 and 456789ABCDEF, make up the
  // eight single bytes.
  const GUID other = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The device manager reports no microphone on this platform, whatever it probes.
  EXPECT_EQ(Refresh(),
            Join(kAlways, {RVID_BuddyIcon, RVID_SecureIm, RVID_HasCamera, RVID_Utf8Aware, other}));
}

TEST_F(QelCapabilitiesTest, SetIsPublishedOnlyWhenItChanged) {
  // Setting the identity in SetUp computes and publishes nothing; the first set comes with the
  // first refresh.
  EXPECT_EQ(m_manager->CurrentSet(), nullptr);
  EXPECT_TRUE(m_locate.published.empty());
  Refresh();
  Refresh();
  EXPECT_EQ(m_locate.published.size(), 1u) << "the same set goes out once";
  SetPermissions(u"qelos.im.direct", u"0", u"0");
  EXPECT_EQ(Refresh(), Join(kAlways, {RVID_DirectIm, RVID_BuddyIcon}));
  SetPermissions(u"qelos.im.direct", u"1", u"1");
  EXPECT_EQ(Refresh(), Join(kAlways, {RVID_BuddyIcon}));
  // The third set equals the first and still goes out, because a new set is compared with the one
  // before it and not with all earlier ones.
  EXPECT_EQ(m_locate.published.size(), 3u);
  // Offline, preference and device changes do not refresh.
  SetPermissions(u"qelos.im.direct", u"0", u"0");
  // The handlers are called by hand after a preference really changed, so an unwanted refresh
  // would publish a fourth set with direct IM in it.
  m_manager->OnPreferenceChange(m_session, u"qelos.im.direct.permissions.buddies", 0);
  m_manager->OnDeviceChange(nullptr, QELOS::QelMediaDevice_Video);
  EXPECT_EQ(m_locate.published.size(), 3u);
}

TEST_F(QelCapabilitiesTest, CustomIdsFromStringsAndArrays) {
  // Built-in ids and the null GUID are refused; an array walk keeps what came before.
  VARIANT builtIn = Text(GuidText(RVID_FileXfer).c_str());
  EXPECT_EQ(m_session->AddCapabilities(builtIn), E_FAIL);
  DwemVarClear(&builtIn);
  VARIANT empty;
  DwemVarInit(&empty);
  // The walk stops at the null GUID in the middle. The first id stays added although the call
  // fails, and the third is never reached; removing it further down fails for that reason.
  VARIANT nullIds = Array({Text(GuidText(RVID_Utf8Aware).c_str()),
                           Text(u"{00000000-0000-0000-0000-000000000000}"),
                           Text(u"{11111111-2222-3333-4444-555555555555}")});
  EXPECT_EQ(m_session->AddCapabilities(nullIds), E_FAIL);
  DwemVarClear(&nullIds);
  EXPECT_EQ(Refresh(), Join(kAlways, {RVID_BuddyIcon, RVID_Utf8Aware}));
  // VT_EMPTY elements read as an empty string, which is no GUID.
  VARIANT withEmpty = Array({empty});
  EXPECT_TRUE(FAILED(m_session->AddCapabilities(withEmpty)));
  DwemVarClear(&withEmpty);
  VARIANT notText = Text(u"not a guid");
  EXPECT_TRUE(FAILED(m_session->AddCapabilities(notText)));
  DwemVarClear(&notText);
  // Other VARIANT types, and arrays of another form.
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  number.lVal = 3;
  EXPECT_EQ(m_session->AddCapabilities(number), E_INVALIDARG);
  EXPECT_EQ(m_session->RemoveCapabilities(number), E_INVALIDARG);
  VARIANT nullArray;
  DwemVarInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_VARIANT;
  nullArray.parray = nullptr;
  EXPECT_EQ(m_session->AddCapabilities(nullArray), E_POINTER);
  VARIANT strings;
  DwemVarInit(&strings);
  // The element type is checked before the pointer: this null array gives E_INVALIDARG, while the
  // one of VARIANTs above gave E_POINTER.
  strings.vt = VT_ARRAY | VT_BSTR;
  strings.parray = nullptr;
  EXPECT_EQ(m_session->AddCapabilities(strings), E_INVALIDARG) << "only arrays of VARIANTs";
  // Removal: one never added fails; a held one goes.
  VARIANT stranger = Text(u"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(m_session->RemoveCapabilities(stranger), E_FAIL);
  DwemVarClear(&stranger);
  VARIANT held = Text(GuidText(RVID_Utf8Aware).c_str());
  EXPECT_EQ(m_session->RemoveCapabilities(held), S_OK);
  // The first call took the id out, so the second finds nothing to remove.
  EXPECT_EQ(m_session->RemoveCapabilities(held), E_FAIL);
  DwemVarClear(&held);
  EXPECT_EQ(Refresh(), Join(kAlways, {RVID_BuddyIcon}));
}

// Removing an id before any was added gives E_UNEXPECTED. The E_FAIL for an unknown id in the
// previous test came after additions had been made.
TEST_F(QelCapabilitiesTest, RemovalBeforeAnyAdditionAndTheBuiltInTable) {
  VARIANT id = Text(GuidText(RVID_Utf8Aware).c_str());
  EXPECT_EQ(m_session->RemoveCapabilities(id), E_UNEXPECTED);
  DwemVarClear(&id);
  EXPECT_EQ(TQelCapabilitiesManager::ValidateCustomCapability(RVID_Utf8Aware), S_OK);
  // Some of these, such as RVID_Talk and RVID_MultiVideo, appear in no set expected by these
  // tests, so a built-in id is refused whether or not it is currently published.
  for (const GUID* builtIn : {&RVID_ShortCaps, &RVID_Talk, &RVID_Chat, &RVID_MultiVideo,
                              &RVID_SecureIm, &RVID_HasCamera, &RVID_ChatRobots})
    EXPECT_EQ(TQelCapabilitiesManager::ValidateCustomCapability(*builtIn), E_FAIL);
}

TEST_F(QelCapabilitiesTest, ManyCustomIdsAreAllPublished) {
  std::vector<VARIANT> values;
  std::vector<GUID> expected = Join(kAlways, {RVID_BuddyIcon});
  for (uint32_t i = 1; i <= 20; ++i) {
    // Only the first field varies, from ABC00001 to ABC00014, which gives 20 distinct ids added in
    // one call. With the four that are present anyway, 24 are expected.
    const GUID id = {0xABC00000u + i, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    values.push_back(Text(GuidText(id).c_str()));
    expected.push_back(id);
  }
  // Join sorted only the first four ids, and the others were appended behind them, so the whole
  // list is sorted again.
  expected = Sorted(expected);
  // Array frees the strings that values still points to, so values is not used after this.
  VARIANT ids = Array(values);
  EXPECT_EQ(m_session->AddCapabilities(ids), S_OK);
  DwemVarClear(&ids);
  EXPECT_EQ(Refresh(), expected);
}

}  // namespace
