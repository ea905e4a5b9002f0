// The plug-in verification manager (group 0x22) against a scripted service: the records
// AddPlugin keeps, GetPluginInfo's copies by size, the request sent at start-up and per
// plug-in once started, answers (also with another count, or for a plug-in removed
// meanwhile), listeners, and forgetting everything offline.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "interfaces/session_listenable.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using KVET::CComPtr;
using Bytes = std::vector<uint8_t>;

// Each field of the two ids holds different bytes, so a request that swapped a field's byte order
// or mixed up the two records could not match the expected payload.
const GUID kFirst = {0x0C1A2B3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F}};
const GUID kSecond = {0x5D0E6B7A, 0x2C41, 0x4F3B, {0x9E, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x60}};

// Writes big-endian and keeps only the low 16 bits, so a caller can pass a wider value whole:
// 0x0C1A2B3D appends 2B 3D.
void Put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// One verdict entry: result, flags and TLVs 1 and 2 when given.
void PutVerdict(Bytes& out, uint8_t result, uint8_t flags, const std::string& text1 = "",
                const std::string& text2 = "") {
  out.push_back(result);
  out.push_back(flags);
  // An empty text means the TLV is left out, not sent empty, so the count here has to agree with
  // the loop below: 0, 1 or 2.
  Put16(out, (text1.empty() ? 0 : 1) + (text2.empty() ? 0 : 1));
  int tag = 1;
  for (const std::string* text : {&text1, &text2}) {
    if (!text->empty()) {
      Put16(out, static_cast<uint32_t>(tag));
      Put16(out, static_cast<uint32_t>(text->size()));
      out.insert(out.end(), text->begin(), text->end());
    }
    // The tag moves on even when a text is skipped, so a second text given alone still goes out
    // under tag 2: "two" becomes 00 01, 00 02, 00 03, then its letters.
    ++tag;
  }
}

std::u16string Units(const char16_t* text) { return std::u16string(text); }

// Keeps a copy of each record it is told about, so a test can look at the record after the manager
// has dropped its own.
class TRecordingListener : public IPluginManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IPluginManagerListener, static_cast<IPluginManagerListener*>(this)})
 public:
  std::vector<SPluginInfo> heard;
  // When set, the listener removes kSecond from inside the callback, so the manager has to cope
  // with a record disappearing while it is still reporting on it.
  IPluginManager* removeOnUpdate = nullptr;
  HRESULT OnPluginInfoUpdate(IPluginManager* manager, const SPluginInfo* info) override {
    heard.push_back(*info);
    if (removeOnUpdate) manager->RemovePlugin(kSecond);
    return S_OK;
  }
};

class PluginManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PluginManager, IID_IPluginManager,
                                       reinterpret_cast<void**>(&m_manager)),
              S_OK);
    ASSERT_EQ(m_manager->Init(nullptr, &m_service), S_OK);
    // The tests drive the manager through this owner pointer, calling OnStartup, OnFinalStartup
    // and OnStateChange as the service would, so nothing below works unless Init has set it.
    ASSERT_NE(m_service.owner, nullptr);
    CComPtr<IListenable> listenable;
    ASSERT_EQ(m_manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_listener), S_OK);
    // The pointer difference is the index, which fills the digest with 0 to 31; a shifted or
    // shortened copy would then compare unequal.
    for (uint8_t& b : m_digest) b = static_cast<uint8_t>(&b - m_digest);
  }
  // The fixture's members are destroyed only after TearDown has returned, so the manager and
  // whatever the recorded requests hold are let go by hand before the base class takes the core
  // down.
  void TearDown() override {
    m_manager.Release();
    m_service.sent.clear();
    TCoreFixture::TearDown();
  }
  // The answer names no plug-in; the context taken from the chosen request is what ties the two
  // together. A request index that was never sent makes at() throw.
  HRESULT Answer(const Bytes& payload, size_t request = 0) {
    return m_service.Deliver(0x0003, payload, m_service.sent.at(request).context);
  }
  // The caller asks for the long form by putting the magic id in id and the record size in result
  // before the call. Both are overwritten by the answer, so they must be set again for every read.
  SPluginInfo Full(const GUID& id) {
    SPluginInfo record;
    memset(&record, 0, sizeof record);
    record.id = CLSID_PluginManagerMagic;
    record.result = ZOLT_PLUGIN_INFO_FULL_SIZE;
    EXPECT_EQ(m_manager->GetPluginInfo(id, &record), S_OK);
    return record;
  }

  ZoltTest::TFakeStowbinService m_service;
  TRecordingListener m_listener;
  CComPtr<IPluginManager> m_manager;
  uint8_t m_digest[32];
};

TEST_F(PluginManagerTest, AddPluginChecksItsArguments) {
  EXPECT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, nullptr), E_POINTER);
  EXPECT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 16, m_digest), E_INVALIDARG)
      << "SHA-256 digests only";
  EXPECT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  // A second add under the same id is refused even with another name, and the check of the name
  // below shows that the first record stays as it was.
  EXPECT_EQ(m_manager->AddPlugin(kFirst, u"again.so", 32, m_digest), E_UNEXPECTED);
  EXPECT_TRUE(m_service.sent.empty()) << "nothing is sent before start-up";
  SPluginInfo record = Full(kFirst);
  EXPECT_EQ(Units(record.name), u"first.so");
  // -1 is the result of a plug-in that has had no verdict yet; 0 is a verdict of its own, as the
  // start-up test shows.
  EXPECT_EQ(record.result, -1);
  EXPECT_EQ(memcmp(record.digest, m_digest, 32), 0);
  EXPECT_EQ(m_manager->RemovePlugin(kFirst), S_OK);
  EXPECT_EQ(m_manager->RemovePlugin(kFirst), S_FALSE);
  SPluginInfo gone;
  EXPECT_EQ(m_manager->GetPluginInfo(kFirst, &gone), E_INVALIDARG);
  EXPECT_EQ(m_manager->GetPluginInfo(kFirst, nullptr), E_POINTER);
}

// The caller's size decides how much is copied, and only sizes its record can hold
// are taken.
TEST_F(PluginManagerTest, GetPluginInfoCopiesWhatTheCallersRecordHolds) {
  std::u16string longName(300, u'n');
  ASSERT_EQ(m_manager->AddPlugin(kFirst, longName.c_str(), 32, m_digest), S_OK);
  // An unmarked record gets 552 bytes. A marked one gets exactly the size it states, up to 8744; 0
  // is accepted and copies nothing, while 8745 and -1 are refused.
  struct SCase {
    bool marked;
    int32_t size;
    HRESULT expected;
    size_t copied;
  } cases[] = {
      {false, 0, S_OK, 552}, {true, 552, S_OK, 552},          {true, 8744, S_OK, 8744},
      {true, 8745, E_INVALIDARG, 0}, {true, -1, E_INVALIDARG, 0}, {true, 0, S_OK, 0},
  };
  for (const SCase& c : cases) {
    SPluginInfo record;
    // The fill makes every written byte stand out, and since it is not the magic id, a record left
    // like this counts as unmarked.
    memset(&record, 0xAB, sizeof record);
    if (c.marked) {
      record.id = CLSID_PluginManagerMagic;
      record.result = c.size;
    }
    SPluginInfo before = record;
    EXPECT_EQ(m_manager->GetPluginInfo(kFirst, &record), c.expected) << c.size;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    const uint8_t* old = reinterpret_cast<const uint8_t*>(&before);
    // Ends as the offset just past the last byte that differs. A copied byte may happen to equal
    // the old one, so this can fall short of the copied size, and the check is for at most, not
    // equal.
    size_t changed = 0;
    for (size_t i = 0; i < sizeof record; ++i)
      if (bytes[i] != old[i]) changed = i + 1;
    EXPECT_LE(changed, c.copied) << c.size;
    // Everything past the copied size must be untouched. For a refused size that is the whole
    // record, including the id and size the caller put in.
    EXPECT_EQ(memcmp(bytes + c.copied, old + c.copied, sizeof record - c.copied), 0) << c.size;
    if (c.copied >= 552) {
      EXPECT_EQ(QuibStringLen(record.name), 247) << "the name is cut to fit";
    }
  }
}

// Start-up sends every record in one request and completes with its answer.
TEST_F(PluginManagerTest, StartupVerifiesEveryPluginAndCompletesWithTheAnswer) {
  ASSERT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  ASSERT_EQ(m_manager->AddPlugin(kSecond, u"\u00e9.so", 32, m_digest), S_OK);
  // S_FALSE means start-up is still pending; the service learns of its end through
  // startupCompletes once the answer is in.
  EXPECT_EQ(m_service.owner->OnStartup(&m_service, false), S_FALSE);
  ASSERT_EQ(m_service.sent.size(), 1u);
  const ZoltTest::SSentKemo& request = m_service.sent[0];
  EXPECT_EQ(request.subtype, 0x0002);
  EXPECT_TRUE(request.bypass) << "the send queue is bypassed during start-up";
  Bytes expected = {2, 0, 2};
  // Names travel as UTF-8 with their length in bytes: the second name has 4 UTF-16 units but is
  // written with length 5, since its first letter takes two bytes.
  for (const auto& [id, name] : {std::pair{kFirst, std::string("first.so")},
                                 std::pair{kSecond, std::string("\xc3\xa9.so")}}) {
    // The id goes out as big-endian fields, Data1 in two halves, followed by the eight bytes of
    // Data4 as they stand.
    Put16(expected, id.Data1 >> 16);
    Put16(expected, id.Data1);
    Put16(expected, id.Data2);
    Put16(expected, id.Data3);
    expected.insert(expected.end(), id.Data4, id.Data4 + 8);
    Put16(expected, static_cast<uint32_t>(name.size()));
    expected.insert(expected.end(), name.begin(), name.end());
    expected.push_back(32);
    expected.insert(expected.end(), m_digest, m_digest + 32);
    Put16(expected, 0);
  }
  EXPECT_EQ(request.payload, expected);

  // Another count: nothing changes, and start-up still completes.
  Bytes wrong;
  Put16(wrong, 1);
  PutVerdict(wrong, 0, 0);
  EXPECT_EQ(Answer(wrong), E_FAIL);
  EXPECT_EQ(m_service.startupCompletes, 1);
  EXPECT_EQ(Full(kFirst).result, -1);

  // The same request is answered a second time, which still works after the mismatched answer.
  // Verdicts carry no id and are matched by position: the first entry belongs to kFirst, the
  // second to kSecond.
  Bytes answer;
  Put16(answer, 2);
  PutVerdict(answer, 6, 0x81, "limit", "");
  PutVerdict(answer, 0, 1);
  EXPECT_EQ(Answer(answer), S_OK);
  EXPECT_EQ(m_service.startupCompletes, 2);
  SPluginInfo first = Full(kFirst);
  EXPECT_EQ(first.result, 6);
  EXPECT_EQ(first.flags, 0x81u);
  EXPECT_EQ(Units(first.text1), u"limit");
  EXPECT_EQ(Full(kSecond).result, 0);
  EXPECT_TRUE(m_listener.heard.empty()) << "listeners hear only after start-up";
}

// Once started, each new plug-in is verified alone; a plug-in removed before its
// answer is skipped, and going offline forgets every record.
TEST_F(PluginManagerTest, AfterStartupEachPluginIsVerifiedAlone) {
  // With no records there is no answer to wait for, so the result is S_OK instead of S_FALSE.
  EXPECT_EQ(m_service.owner->OnStartup(&m_service, false), S_OK) << "nothing to verify";
  EXPECT_EQ(m_service.owner->OnFinalStartup(&m_service, false), S_OK);
  ASSERT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  ASSERT_EQ(m_manager->AddPlugin(kSecond, u"second.so", 32, m_digest), S_OK);
  ASSERT_EQ(m_service.sent.size(), 2u);
  EXPECT_FALSE(m_service.sent[0].bypass);

  EXPECT_EQ(m_manager->RemovePlugin(kFirst), S_OK);
  // One payload serves both requests; only the context says which plug-in it is about.
  Bytes answer;
  Put16(answer, 1);
  PutVerdict(answer, 0, 0, "", "two");
  EXPECT_EQ(Answer(answer, 0), S_OK);
  EXPECT_TRUE(m_listener.heard.empty()) << "the removed plug-in is skipped";
  m_listener.removeOnUpdate = m_manager;
  EXPECT_EQ(Answer(answer, 1), S_OK);
  ASSERT_EQ(m_listener.heard.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(m_listener.heard[0].id, kSecond));
  EXPECT_EQ(Units(m_listener.heard[0].text2), u"two");
  EXPECT_EQ(m_service.startupCompletes, 0) << "a started manager completes nothing";

  ASSERT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  m_service.owner->OnStateChange(&m_service, ConnectionState_Offline, nullptr);
  SPluginInfo record;
  EXPECT_EQ(m_manager->GetPluginInfo(kFirst, &record), E_INVALIDARG);
  // The add would give E_UNEXPECTED if the old record were still there. The count stays at 3: two
  // requests from the start of the test and one from the add just before going offline.
  EXPECT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  EXPECT_EQ(m_service.sent.size(), 3u) << "offline, records wait for the next start-up";
}

// With the migrating flag set, start-up ends without a request, so kFirst stays recorded but
// unsent. The manager counts as started without OnFinalStartup, and the one request seen is for
// kSecond.
TEST_F(PluginManagerTest, MigratingServiceStartsAtOnce) {
  ASSERT_EQ(m_manager->AddPlugin(kFirst, u"first.so", 32, m_digest), S_OK);
  EXPECT_EQ(m_service.owner->OnStartup(&m_service, true), S_OK);
  EXPECT_TRUE(m_service.sent.empty());
  ASSERT_EQ(m_manager->AddPlugin(kSecond, u"second.so", 32, m_digest), S_OK);
  EXPECT_EQ(m_service.sent.size(), 1u) << "started: verified at once";
}

}  // namespace
