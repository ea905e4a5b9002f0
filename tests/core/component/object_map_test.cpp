// The core object map: its rows, the per-class start and stop hooks in map order, the
// copy the module works on, and the security switch.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "interfaces/class_ids.h"
#include "tests/core/component/core_test_classes.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/module_leak_check.h"

namespace {

using KVET::KVET_OBJMAP_ENTRY;
using ZOLT::ObjChooser;

// Counts the rows up to the null terminator and compares records by address. Row numbers start at
// 1 and the array at 0, so row(28) reads ObjChooser[27].
TEST(CoreObjectMap, HasItsRowsWithTheTwoRepeatedRecords) {
  int rows = 0;
  while (ObjChooser[rows]) ++rows;
  ASSERT_EQ(rows, ZOLT::kObjectMapRows);
  // Rows are numbered from 1.
  auto row = [](int n) { return ObjChooser[n - 1]; };
  EXPECT_EQ(row(28), row(31)) << "the SSL socket is listed twice";
  EXPECT_EQ(row(64), row(65)) << "the service-ticket agent is listed twice";
  // The set merges equal pointers, so two repeated rows leave rows - 2 records. A further repeat
  // elsewhere in the map would make this fail.
  std::set<const KVET_OBJMAP_ENTRY*> records(ObjChooser, ObjChooser + rows);
  EXPECT_EQ(records.size(), static_cast<size_t>(rows - 2));

  // Some class ids appear in two rows with different records: 25 and 29 for the certificate, 27
  // and 30 for the SSL box. Row order matters for these, because the later row is what remains
  // when the earlier one is hidden.
  const std::vector<std::pair<int, const GUID*>> telling = {
      {1, &CLSID_Socket},           {24, &CLSID_SecurityServices}, {25, &CLSID_X509Certificate},
      {26, &CLSID_SymmetricKey},    {27, &CLSID_SslBox},           {28, &CLSID_SslSocket},
      {29, &CLSID_X509Certificate}, {30, &CLSID_SslBox},           {61, &CLSID_DatagramNatMapper},
      {120, &CLSID_EnterpriseConfigAgent}};
  for (const auto& [n, clsid] : telling) {
    EXPECT_TRUE(IsEqualGUID(*row(n)->pclsid, *clsid)) << "row " << n;
  }
  const KVET_OBJMAP_ENTRY* const* security = ZOLT::kSecuritySwitchList;
  const std::vector<const KVET_OBJMAP_ENTRY*> expected = {row(24), row(25), row(26), row(27),
                                                          row(28), nullptr};
  // Six slots are compared, five rows and the null, so the check also proves that the list ends
  // right after row 28.
  EXPECT_EQ(std::vector<const KVET_OBJMAP_ENTRY*>(security, security + 6), expected);
}

// The security switch tells records apart by their instance creators.
TEST(CoreObjectMap, EveryRecordHasItsOwnInstanceCreator) {
  std::set<KVET::KvetCreatorFunc> creators;
  std::set<const KVET_OBJMAP_ENTRY*> records;
  for (int i = 0; ObjChooser[i]; ++i) {
    // A repeated record is skipped on its second visit, so both sets grow together. If two
    // different records shared a creator, creators would end up smaller than records, and hiding
    // one of them could hide the other too.
    if (records.insert(ObjChooser[i]).second) creators.insert(ObjChooser[i]->pfnCreateInstance);
  }
  EXPECT_EQ(creators.size(), records.size());
}

class CoreObjectMapOuterTest : public ZoltTest::TCoreFixture {};

TEST_F(CoreObjectMapOuterTest, NoRowMakesAnObjectWithAnOuterObject) {
  ZoltTest::TCountingUnknown outer;
  for (int i = 0; ObjChooser[i]; ++i) {
    // out starts as a non-null value, so the null check at the end of the loop shows that it was
    // really cleared on failure and not just left alone.
    void* out = &out;
    const HRESULT made = ObjChooser[i]->pfnCreateInstance(&outer, IID_IUnknown, &out);
    EXPECT_TRUE(made == CLASS_E_NOAGGREGATION || made == CLASS_E_CLASSNOTAVAILABLE)
        << "row " << i + 1 << ": " << std::hex << made;
    // Through the runtime: refused, or not available while the class is not built.
    const HRESULT created =
        DwemCreateInstance(*ObjChooser[i]->pclsid, &outer, 0, IID_IUnknown, &out);
    EXPECT_TRUE(created == CLASS_E_NOAGGREGATION || created == REGDB_E_CLASSNOTREG)
        << "row " << i + 1 << ": " << std::hex << created;
    EXPECT_EQ(out, nullptr) << "row " << i + 1;
  }
  // A refused creation must leave the outer object alone. One stray AddRef in the whole loop would
  // show here.
  EXPECT_EQ(outer.addRefs, 0);
}

// --- the module over a test entry list ------------------------------------------------

const CLSID CLSID_TestNss = {0x6C1D7E21, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x21}};
const CLSID CLSID_TestCert = {0x6C1D7E22, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x22}};
const CLSID CLSID_TestSocket = {0x6C1D7E23, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x23}};

std::vector<std::string> g_hooks;

// Gizmo class whose start and stop hook writes to g_hooks. N appears in the hook text and is also
// the kind the tests expect from its objects, so one number identifies the class in both checks.
template <int N, const CLSID* kClsid>
class THooked : public ZoltTest::TGizmo<N, kClsid> {
 public:
  static void ObjectMain(bool starting) {
    g_hooks.push_back((starting ? "start " : "stop ") + std::to_string(N));
  }
};

using TNssLike = THooked<1, &CLSID_TestNss>;
using TCertNssLike = THooked<2, &CLSID_TestCert>;
using TSocketLike = THooked<3, &CLSID_TestSocket>;
using TCertLike = THooked<4, &CLSID_TestCert>;

const KVET_OBJMAP_ENTRY kNss = KVET_OBJECT_ENTRY(TNssLike);
// Shares CLSID_TestCert with kCert but stands before it in kEntries. A lookup therefore yields
// kind 2 until this entry is hidden, and kind 4 afterwards.
const KVET_OBJMAP_ENTRY kCertNss = KVET_OBJECT_ENTRY(TCertNssLike);
const KVET_OBJMAP_ENTRY kSocket = KVET_OBJECT_ENTRY(TSocketLike);
const KVET_OBJMAP_ENTRY kCert = KVET_OBJECT_ENTRY(TCertLike);
// The socket is listed twice, like the SSL socket of the core map.
const KVET_OBJMAP_ENTRY* const kEntries[] = {&kNss, &kCertNss, &kSocket, &kCert, &kSocket, nullptr};
// Leaves out kCert, which must survive although its class id matches a hidden record. kSocket is
// named once here while kEntries holds it twice, and just the first of the two is to be hidden.
const KVET_OBJMAP_ENTRY* const kSwitch[] = {&kNss, &kCertNss, &kSocket, nullptr};

// Runs a private module over kEntries, so hiding entries here does not affect the core's global
// module.
class TestModuleTest : public ZoltTest::TModuleLeakCheck {
 protected:
  void SetUp() override {
    TModuleLeakCheck::SetUp();
    // Cleared before the module starts, so that a test finds just the start hooks of its own
    // module in the log.
    g_hooks.clear();
    m_module.m_csStaticDataInit = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(ZOLT::ZoltModuleInit(m_module, kEntries, &m_module, nullptr), S_OK);
  }
  void TearDown() override {
    // A test may already have stopped the module itself. That is allowed, because a repeated stop
    // does nothing and the map pointer stays null.
    ZOLT::ZoltModuleTerm(m_module);
    EXPECT_EQ(m_module.m_pObjMap, nullptr);
    TModuleLeakCheck::TearDown();
  }

  // The kind made for clsid, -1 when nothing is made.
  int32_t KindOf(const CLSID& clsid) {
    IClassFactory* factory = nullptr;
    if (KvetModuleGetClassObject(&m_module, clsid, IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)) != S_OK) {
      return -1;
    }
    ZoltTest::IGizmo* gizmo = nullptr;
    factory->CreateInstance(nullptr, ZoltTest::IID_IGizmo, reinterpret_cast<void**>(&gizmo));
    // The factory can go before the gizmo is used, since the gizmo is held by its own reference.
    factory->Release();
    const int32_t kind = gizmo ? gizmo->Kind() : -1;
    if (gizmo) gizmo->Release();
    return kind;
  }

  KVET::CComModule m_module{};
};

TEST_F(TestModuleTest, StartAndStopHooksRunInMapOrderOverACopy) {
  // Hooks run per map entry and not per record, so the socket, listed twice, is started twice.
  // Five entries give five lines, the last being "start 3" again.
  EXPECT_EQ(g_hooks, (std::vector<std::string>{"start 1", "start 2", "start 3", "start 4",
                                               "start 3"}));
  ASSERT_NE(m_module.m_pObjMap, nullptr);
  // The five entries fill indexes 0 to 4, so index 5 is the terminator. Loops over the copy stop
  // at a null pclsid, not at a null pointer as in the source list.
  EXPECT_EQ(m_module.m_pObjMap[5].pclsid, nullptr) << "a zeroed entry ends the copy";
  // This lookup has to come before the pCF checks: asking for the socket's factory is what fills
  // the cache in entry 2, the first socket entry.
  EXPECT_EQ(KindOf(CLSID_TestSocket), 3);
  EXPECT_NE(m_module.m_pObjMap[2].pCF, nullptr);
  EXPECT_EQ(kSocket.pCF, nullptr) << "factories are cached in the copy only";
  g_hooks.clear();
  ZOLT::ZoltModuleTerm(m_module);
  // Stopping walks the map in the same direction as starting, not in reverse.
  EXPECT_EQ(g_hooks, (std::vector<std::string>{"stop 1", "stop 2", "stop 3", "stop 4", "stop 3"}));
  ZOLT::ZoltModuleTerm(m_module);  // a second stop does nothing
  EXPECT_EQ(g_hooks.size(), 5u);
}

TEST_F(TestModuleTest, TheSecuritySwitchHidesTheListedRecords) {
  EXPECT_EQ(KindOf(CLSID_TestNss), 1);
  EXPECT_EQ(KindOf(CLSID_TestCert), 2);
  // Taken before the switch, while CLSID_TestCert is still served by kCertNss. It is used at the
  // end of the test.
  IClassFactory* kept = nullptr;
  ASSERT_EQ(KvetModuleGetClassObject(&m_module, CLSID_TestCert, IID_IClassFactory,
                                     reinterpret_cast<void**>(&kept)),
            S_OK);

  // Clears pfnGetClassObject in entries 0, 1 and 2 of the copy. Entries 3 and 4 keep theirs, so
  // the certificate falls through to kCert and the socket to its second entry.
  ZOLT::ZoltHideEntries(m_module, kSwitch);
  EXPECT_EQ(KindOf(CLSID_TestNss), -1) << "no entry is left for the class id";
  EXPECT_EQ(KindOf(CLSID_TestCert), 4) << "the built-in class takes over";
  EXPECT_EQ(KindOf(CLSID_TestSocket), 3) << "served by the second copy";
  EXPECT_EQ(m_module.m_pObjMap[2].pfnGetClassObject, nullptr);
  EXPECT_NE(m_module.m_pObjMap[4].pfnGetClassObject, nullptr);
  // Entry 4 holds the same record as the hidden entry 2. A repeat that went on to the next entry
  // still visible would hide it too and leave CLSID_TestSocket with no class.
  ZOLT::ZoltHideEntries(m_module, kSwitch);  // again: the same entries
  EXPECT_NE(m_module.m_pObjMap[4].pfnGetClassObject, nullptr);
  EXPECT_NE(kSocket.pfnGetClassObject, nullptr) << "the static records are not touched";

  ZoltTest::IGizmo* gizmo = nullptr;
  ASSERT_EQ(kept->CreateInstance(nullptr, ZoltTest::IID_IGizmo, reinterpret_cast<void**>(&gizmo)),
            S_OK)
      << "a factory handed out before the switch still works";
  // Kind 2 and not 4: the kept factory still makes the class it was obtained for, whatever a new
  // lookup would now find.
  EXPECT_EQ(gizmo->Kind(), 2);
  gizmo->Release();
  kept->Release();
}

TEST(ZoltModuleInit, AnEmptyListStartsAModuleWithoutClasses) {
  KVET::CComModule module{};
  module.m_csStaticDataInit = PTHREAD_MUTEX_INITIALIZER;
  // A list with nothing but its terminator is valid input: the module starts, and a lookup reports
  // the class as unavailable.
  const KVET_OBJMAP_ENTRY* const none[] = {nullptr};
  ASSERT_EQ(ZOLT::ZoltModuleInit(module, none, nullptr, nullptr), S_OK);
  void* out = &out;
  EXPECT_EQ(KvetModuleGetClassObject(&module, CLSID_TestNss, IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  ZOLT::ZoltModuleTerm(module);
}

// --- the switch on the core's own map -----------------------------------------------

class CoreSecuritySwitchTest : public ZoltTest::TCoreFixture {
 protected:
  // Rows (from 1) of the core map whose entries are hidden.
  static std::vector<int> HiddenRows() {
    std::vector<int> rows;
    // Reads the module's working copy, because the switch leaves the static records untouched. An
    // entry counts as hidden when its pfnGetClassObject is null, and index i is reported as row i
    // + 1.
    for (int i = 0; KVET::g_module.m_pObjMap[i].pclsid; ++i) {
      if (!KVET::g_module.m_pObjMap[i].pfnGetClassObject) rows.push_back(i + 1);
    }
    return rows;
  }
};

TEST_F(CoreSecuritySwitchTest, ZoltSecInAnyCaseHidesTheNssRows) {
  EXPECT_TRUE(HiddenRows().empty());
  EXPECT_EQ(DwemRegisterServer(u"Other"), S_FALSE);
  // The whole name has to match. A longer name that merely begins with it gets S_FALSE and hides
  // nothing.
  EXPECT_EQ(DwemRegisterServer(u"ZoltSecX"), S_FALSE);
  EXPECT_EQ(CoreRegisterServer(nullptr), E_POINTER);
  EXPECT_TRUE(HiddenRows().empty());
  EXPECT_EQ(DwemUnregisterServer(u"ZoltSec"), S_FALSE);
  EXPECT_TRUE(HiddenRows().empty());

  EXPECT_EQ(DwemRegisterServer(u"zOLTsEC"), S_OK);
  // Row 31 repeats the record of row 28 and stays visible, as do rows 29 and 30, which carry the
  // class ids of rows 25 and 27. The hidden classes thus still have an entry to serve them.
  EXPECT_EQ(HiddenRows(), (std::vector<int>{24, 25, 26, 27, 28}));
  // Repeating the switch succeeds again and keeps the same five rows. Row 31 must not be drawn in
  // by the second call.
  EXPECT_EQ(DwemRegisterServer(u"ZOLTSEC"), S_OK);
  EXPECT_EQ(HiddenRows(), (std::vector<int>{24, 25, 26, 27, 28}));
}

TEST_F(CoreSecuritySwitchTest, ANewStartUndoesTheSwitch) {
  ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
  // The hidden state lives in the module's copy of the map. Stopping and starting builds that copy
  // anew from the static records, so the rows come back.
  DwemUninitialize();
  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  EXPECT_TRUE(HiddenRows().empty());
}

}  // namespace
