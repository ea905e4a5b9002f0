// The privacy manager against a scripted family-9 service: the mode-change commands,
// the final start-up, the list operations and their results, blocking by mode, and the
// stored-list mode in which only the temporary permit list is sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/contacts_privacy.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::Names;
using ContactsTest::Strings;
using TCommand = std::pair<uint16_t, std::vector<std::string>>;

// Returned when the list has no room for any new name. If some names fit before the limit, the
// call returns S_FALSE instead.
constexpr HRESULT kCavManagerLimitReached = static_cast<HRESULT>(0x80040200);

// Tag 1 limits the permit list and tag 2 the deny list.
Bytes CavManagerRights(uint16_t maxPermits, uint16_t maxDenies) {
  Bytes out;
  ContactsTest::PutTlv(out, 0x01, ContactsTest::U16(maxPermits));
  ContactsTest::PutTlv(out, 0x02, ContactsTest::U16(maxDenies));
  return out;
}

// Holds a manager that tests take through Start, an optional Final and Stop, often once per table
// row. Stop must bring mode, lists and mask back to their defaults, because the rows assume a
// fresh state.
class CavManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_CavManager, IID_ICavManagerInternal,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
  }
  void TearDown() override {
    manager.Release();
    service.sent.clear();
    ZoltTest::TCoreFixture::TearDown();
  }

  IServiceOwner* Owner() { return service.owner; }
  // Rights query and reply; final start-up when final.
  void Start(bool final, uint16_t maxPermits = 20, uint16_t maxDenies = 20) {
    service.state = ConnectionState_Online;
    ASSERT_EQ(Owner()->OnStartup(&service, false), S_FALSE);
    // Counts from an empty record, so a repeated Start depends on Stop having cleared the sent
    // commands.
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].subtype, 0x02);
    EXPECT_TRUE(service.sent[0].bypass);
    EXPECT_TRUE(service.sent[0].payload.empty());
    ASSERT_EQ(service.Deliver(0x03, CavManagerRights(maxPermits, maxDenies), nullptr), S_OK);
    EXPECT_EQ(service.startupCompletes, 1);
    service.sent.clear();
    if (final) Final();
  }
  // Discards what final start-up sends, so a test sees the commands that come afterwards. Tests
  // that check the final start-up itself call OnFinalStartup directly.
  void Final() {
    Owner()->OnFinalStartup(&service, false);
    service.sent.clear();
  }
  void Stop() {
    service.state = ConnectionState_Offline;
    Owner()->OnStateChange(&service, ConnectionState_Offline, nullptr);
    service.startupCompletes = 0;
    service.sent.clear();
  }
  // Keeps the order of the commands but sorts the names within each one. Command 0x04 carries a
  // mask rather than names, so its payload is not parsed and it appears with an empty list.
  std::vector<TCommand> Sent() {
    std::vector<TCommand> out;
    for (const ZoltTest::SSentKemo& kemo : service.sent) {
      std::vector<std::string> names;
      if (kemo.subtype != 0x04) names = ContactsTest::ReadNames(kemo.payload);
      std::sort(names.begin(), names.end());
      out.emplace_back(kemo.subtype, names);
    }
    return out;
  }
  CavMode Mode() {
    // 0 is not a valid mode, so a getter that writes nothing shows up as a mismatch.
    CavMode mode = 0;
    manager->GetCavMode(&mode);
    return mode;
  }
  // Takes the getter as a member pointer, so one helper reads the permit, deny and temporary
  // permit lists. The names are copied out before the list is released.
  std::vector<std::string> List(HRESULT (ICavManager::*get)(IStringList**)) {
    IStringList* list = nullptr;
    EXPECT_EQ((manager.Get()->*get)(&list), S_OK);
    std::vector<std::string> out = Strings(list);
    if (list) list->Release();
    return out;
  }

  ZoltTest::TFakeStowbinService service;
  ZoltTest::TFakeStowbinSession session;
  KVET::CComPtr<ICavManagerInternal> manager;
};

struct SModeCase {
  CavMode from;
  CavMode to;
  HRESULT result;
  std::vector<TCommand> sent;
};

// A mode is expressed on the wire through list commands: 0x05 adds permits, 0x06 removes them,
// 0x07 adds denies and 0x08 removes them. An empty 0x05 gives deny all, and an empty 0x07 gives
// permit all.
TEST_F(CavManagerTest, ModeChangeSendsOneCommandFromTheOldModeToTheNew) {
  const std::vector<std::string> permit = {"pat"};
  const std::vector<std::string> deny = {"dan"};
  // The command depends on the old mode too. Deny all is reached from PermitSome by removing the
  // permitted names with 0x06, but from PermitAll or DenySome by an empty 0x05. Values 0 and 6 lie
  // outside the modes and are invalid arguments, while PermitOnList is a real mode that SetCavMode
  // refuses with E_FAIL.
  const SModeCase cases[] = {
      {CavMode_DenySome, CavMode_PermitAll, S_OK, {{0x08, deny}}},
      {CavMode_DenyAll, CavMode_PermitAll, S_OK, {{0x07, {}}}},
      {CavMode_PermitSome, CavMode_PermitAll, S_OK, {{0x07, {}}}},
      {CavMode_PermitSome, CavMode_DenyAll, S_OK, {{0x06, permit}}},
      {CavMode_PermitAll, CavMode_DenyAll, S_OK, {{0x05, {}}}},
      {CavMode_DenySome, CavMode_DenyAll, S_OK, {{0x05, {}}}},
      {CavMode_PermitAll, CavMode_PermitSome, S_OK, {{0x05, permit}}},
      {CavMode_DenyAll, CavMode_DenySome, S_OK, {{0x07, deny}}},
      {CavMode_DenySome, CavMode_DenySome, S_FALSE, {}},
      {CavMode_PermitAll, CavMode_PermitOnList, E_FAIL, {}},
      {CavMode_PermitAll, 0, E_INVALIDARG, {}},
      {CavMode_PermitAll, 6, E_INVALIDARG, {}},
  };
  for (const SModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    Start(false);
    ASSERT_EQ(manager->SetPermitList(Names(permit)), S_OK);
    ASSERT_EQ(manager->SetDenyList(Names(deny)), S_OK);
    // PermitAll is the mode after every Start, and setting the current mode returns S_FALSE, which
    // the assertion would reject.
    if (c.from != CavMode_PermitAll) {
      ASSERT_EQ(manager->SetCavMode(c.from), S_OK);
    }
    // Sends the starting mode and forgets those commands, so what Sent returns below belongs to
    // the change alone.
    Final();
    EXPECT_EQ(manager->SetCavMode(c.to), c.result);
    EXPECT_EQ(Sent(), c.sent);
    // S_FALSE counts as success here, which is harmless because both modes are equal in that row.
    EXPECT_EQ(Mode(), SUCCEEDED(c.result) ? c.to : c.from);
    EXPECT_EQ(List(&ICavManager::GetPermitList), permit) << "the lists stay";
    Stop();
  }
}

struct SFinalCase {
  CavMode mode;
  uint32_t mask;
  std::vector<TCommand> sent;
};

// Both lists are set in each case, but just the list the mode uses goes out. A mask of 0xFFFFFFFF
// is the default: setting it returns S_FALSE and sends nothing. Any other mask is sent before the
// list, as in the last row, where 0x04 comes ahead of 0x07.
TEST_F(CavManagerTest, FinalStartupSendsTheMaskAndTheModesList) {
  const SFinalCase cases[] = {
      {CavMode_PermitAll, 0xFFFFFFFF, {}},
      {CavMode_PermitAll, 0x1F, {{0x04, {}}}},
      {CavMode_DenyAll, 0xFFFFFFFF, {{0x05, {}}}},
      {CavMode_PermitSome, 0xFFFFFFFF, {{0x05, {"pat"}}}},
      {CavMode_DenySome, 0x3, {{0x04, {}}, {0x07, {"dan", "dora"}}}},
  };
  for (const SFinalCase& c : cases) {
    SCOPED_TRACE(c.mode);
    Start(false);
    manager->SetPermitList(Names({"Pat"}));
    // "DO RA" is expected on the wire as "dora", its normal form.
    manager->SetDenyList(Names({"Dan", "DO RA"}));
    manager->SetCavMode(c.mode);
    // The default is back in each round, so a mask set in an earlier row must not outlive Stop.
    EXPECT_EQ(manager->SetPermitMask(c.mask), c.mask == 0xFFFFFFFF ? S_FALSE : S_OK);
    EXPECT_TRUE(service.sent.empty()) << "nothing before the final start-up";
    Owner()->OnFinalStartup(&service, false);
    EXPECT_EQ(Sent(), c.sent);
    for (const ZoltTest::SSentKemo& kemo : service.sent) {
      // Commands of the final start-up carry the bypass mark. A mask set later, in normal running,
      // goes without it.
      EXPECT_TRUE(kemo.bypass);
      if (kemo.subtype == 0x04) {
        EXPECT_EQ(kemo.payload, ContactsTest::U32(c.mask));
      }
    }
    Stop();
  }
}

// One operation on a prepared state. sent and denyAfter are left empty in the row whose outcome
// depends on the order of the names, and denyAfter is not compared in mode PermitOnList.
struct SOperateCase {
  const char* what;
  CavMode mode;
  std::vector<std::string> deny;
  std::vector<std::string> permit;
  uint16_t maxDenies;
  std::function<HRESULT(ICavManager*)> operation;
  HRESULT result;
  CavMode modeAfter;
  std::vector<TCommand> sent;
  std::vector<std::string> denyAfter;
};

// Blocking and unblocking act on whichever list the current mode uses, and may change the mode.
// Blocking in PermitAll moves to DenySome, and unblocking in DenyAll moves to PermitSome; in
// PermitSome, blocking removes a permit instead of adding a deny.
TEST_F(CavManagerTest, ListOperationResults) {
  auto block = [](std::vector<std::string> names) {
    // The names are captured by value, because the returned function runs in the loop below, long
    // after the parameter is gone.
    return [names](ICavManager* m) { return m->BlockUsers(Names(names)); };
  };
  auto unblock = [](std::vector<std::string> names) {
    return [names](ICavManager* m) { return m->UnblockUsers(Names(names)); };
  };
  auto setDeny = [](std::vector<std::string> names) {
    return [names](ICavManager* m) { return m->SetDenyList(Names(names)); };
  };
  // S_FALSE tells that the list did not change, not that nothing happened: blocking "A" with "a"
  // already denied still switches PermitAll to DenySome and sends the list. When a list in use is
  // replaced, the difference is sent with removals first. Going from a, b to b, c gives 0x08 with
  // "a", then 0x07 with "c", and b is not mentioned.
  const SOperateCase cases[] = {
      {"block in mode 1 switches to 4", CavMode_PermitAll, {}, {}, 20, block({"Xa", "x A"}), S_OK,
       CavMode_DenySome, {{0x07, {"xa"}}}, {"x A"}},
      {"block in mode 1 sends the deny list it had", CavMode_PermitAll, {"a"}, {}, 20,
       block({"b"}), S_OK, CavMode_DenySome, {{0x07, {"a", "b"}}}, {"a", "b"}},
      {"block in mode 1 of a name denied already", CavMode_PermitAll, {"a"}, {}, 20,
       block({"A"}), S_FALSE, CavMode_DenySome, {{0x07, {"a"}}}, {"a"}},
      {"block in mode 2 changes nothing", CavMode_DenyAll, {}, {}, 20, block({"xa"}), S_FALSE,
       CavMode_DenyAll, {}, {}},
      {"unblock in mode 2 switches to 3", CavMode_DenyAll, {}, {}, 20, unblock({"pat"}), S_OK,
       CavMode_PermitSome, {{0x05, {"pat"}}}, {}},
      {"unblock in mode 2 sends the permit list it had", CavMode_DenyAll, {}, {"pia"}, 20,
       unblock({"pat"}), S_OK, CavMode_PermitSome, {{0x05, {"pat", "pia"}}}, {}},
      {"unblock in mode 1 changes nothing", CavMode_PermitAll, {}, {}, 20, unblock({"pat"}),
       S_FALSE, CavMode_PermitAll, {}, {}},
      {"block in mode 3 takes the permit away", CavMode_PermitSome, {}, {"pat", "pia"}, 20,
       block({"PAT"}), S_OK, CavMode_PermitSome, {{0x06, {"pat"}}}, {}},
      {"unblock in mode 4 of a name not denied", CavMode_DenySome, {"dan"}, {}, 20,
       unblock({"zed"}), S_FALSE, CavMode_DenySome, {}, {"dan"}},
      {"block in mode 5 is refused", CavMode_PermitOnList, {}, {}, 20, block({"xa"}),
       E_UNEXPECTED, CavMode_PermitOnList, {}, {}},
      {"setting the same list", CavMode_DenySome, {"a", "b"}, {}, 20, setDeny({"B", "a"}),
       S_FALSE, CavMode_DenySome, {}, {"a", "b"}},
      {"replacing the list", CavMode_DenySome, {"a", "b"}, {}, 20, setDeny({"b", "c"}), S_OK,
       CavMode_DenySome, {{0x08, {"a"}}, {0x07, {"c"}}}, {"b", "c"}},
      {"setting the list of another mode", CavMode_PermitSome, {"a"}, {}, 20, setDeny({"c"}),
       S_OK, CavMode_PermitSome, {}, {"c"}},
      {"a full list takes nothing", CavMode_DenySome, {"a"}, {}, 1, block({"b"}), kCavManagerLimitReached,
       CavMode_DenySome, {}, {"a"}},
      {"the limit stops after some", CavMode_DenySome, {}, {}, 1, block({"b", "c"}), S_FALSE,
       CavMode_DenySome, {}, {}},
  };
  for (const SOperateCase& c : cases) {
    SCOPED_TRACE(c.what);
    Start(false, 20, c.maxDenies);
    // Lists go in before the mode and before final start-up, so preparing them leaves no commands
    // in the record.
    manager->SetDenyList(Names(c.deny));
    manager->SetPermitList(Names(c.permit));
    // SetCavMode refuses this mode, so it has to come from a stored list: an item of class 4 whose
    // attribute 202 holds 5.
    if (c.mode == CavMode_PermitOnList) {
      ZoltTest::TBody body = ContactsTest::BuddyBody({});
      ZoltTest::TBodyItem privacy{"", 0, 9, 4, {}};
      ZoltTest::PutTlv(privacy.attributes, 202, {5});
      body.items.insert(body.items.begin() + 1, privacy);
      manager->StowbinInit(ContactsTest::MakeCopy(body));
      EXPECT_EQ(Mode(), CavMode_PermitOnList);
    } else if (c.mode != CavMode_PermitAll) {
      manager->SetCavMode(c.mode);
    }
    Final();
    EXPECT_EQ(c.operation(manager), c.result);
    EXPECT_EQ(Mode(), c.modeAfter);
    // One of the two names fits, and which one is left open. The row therefore checks that one
    // name is in the list and one command was sent.
    if (c.what == std::string("the limit stops after some")) {
      EXPECT_EQ(List(&ICavManager::GetDenyList).size(), 1u);
      EXPECT_EQ(Sent().size(), 1u);
    } else {
      EXPECT_EQ(Sent(), c.sent);
      if (c.mode != CavMode_PermitOnList) {
        EXPECT_EQ(List(&ICavManager::GetDenyList), c.denyAfter);
      }
    }
    Stop();
  }
}

// A list the current mode does not use can be changed after final start-up without sending
// anything. It has to be remembered, because the later switch to its mode sends all of it in one
// command.
TEST_F(CavManagerTest, PermitListOfAnotherModeGoesOutWholeWithTheMode) {
  Start(true);
  ASSERT_EQ(manager->SetCavMode(CavMode_DenySome), S_OK);
  service.sent.clear();
  ASSERT_EQ(manager->SetPermitList(Names({"pat", "pia"})), S_OK);
  EXPECT_TRUE(service.sent.empty());
  ASSERT_EQ(manager->SetCavMode(CavMode_PermitSome), S_OK);
  EXPECT_EQ(Sent(), (std::vector<TCommand>{{0x05, {"pat", "pia"}}}));
  service.sent.clear();
  // After final start-up a mask goes out at once, and repeating the same value sends nothing new.
  EXPECT_EQ(manager->SetPermitMask(0x7), S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].subtype, 0x04);
  EXPECT_FALSE(service.sent[0].bypass);
  EXPECT_EQ(service.sent[0].payload, ContactsTest::U32(0x7));
  EXPECT_EQ(manager->SetPermitMask(0x7), S_FALSE);
}

struct SBlockedCase {
  CavMode mode;
  const char16_t* name;
  HRESULT blocked;  // 0 blocked
};

// The temporary permit list outranks the others: tom gets through in DenyAll, and tia in DenySome
// although she is denied. An ordinary permit does not have that effect, so pat is blocked in
// DenyAll. The deny list counts in DenySome alone, which is why dan is not blocked in PermitAll.
TEST_F(CavManagerTest, IsUserBlockedByMode) {
  // permit: pat; deny: dan, tia; temporary permit: tia, tom.
  const SBlockedCase cases[] = {
      {CavMode_PermitAll, u"dan", S_FALSE},   {CavMode_DenyAll, u"pat", S_OK},
      {CavMode_DenyAll, u"tom", S_FALSE},     {CavMode_PermitSome, u"pat", S_FALSE},
      {CavMode_PermitSome, u"P A T", S_FALSE}, {CavMode_PermitSome, u"zed", S_OK},
      {CavMode_PermitSome, u"tom", S_FALSE},  {CavMode_DenySome, u"dan", S_OK},
      {CavMode_DenySome, u"tia", S_FALSE},    {CavMode_DenySome, u"zed", S_FALSE},
      {CavMode_PermitOnList, u"dan", S_FALSE},
  };
  for (const SBlockedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode);
    Start(false);
    ZoltTest::TBody body;
    // The numbers that matter are the last ones, the item classes: 2 puts a name on the permit
    // list, 3 on the deny list, and 4 carries the mode in attribute 202.
    body.items.push_back({"", 0, 0, 1, {}});
    ZoltTest::TBodyItem privacy{"", 0, 1, 4, {}};
    ZoltTest::PutTlv(privacy.attributes, 202, {static_cast<uint8_t>(c.mode)});
    body.items.push_back(privacy);
    body.items.push_back({"pat", 0, 2, 2, {}});
    body.items.push_back({"dan", 0, 3, 3, {}});
    body.items.push_back({"tia", 0, 4, 3, {}});
    manager->StowbinInit(ContactsTest::MakeCopy(body));
    // Must follow StowbinInit, since temporary permits are refused outside stored-list mode.
    ASSERT_EQ(manager->SetTempPermitList(Names({"tia", "tom"})), S_OK);
    EXPECT_EQ(manager->IsUserBlocked(c.name), c.blocked);
    Stop();
  }
}

// Once a stored list is in use, mode, permits and denies come from it and are not sent by the
// manager. Direct edits and Reset are refused, and the temporary permit list is the one thing a
// caller can still set.
TEST_F(CavManagerTest, StoredListModeSendsOnlyTheTemporaryPermits) {
  EXPECT_EQ(manager->SetCavMode(CavMode_DenySome), E_UNEXPECTED) << "no rights yet";
  Start(false);
  // The rights are known here, but no stored list has been given yet.
  EXPECT_EQ(manager->SetTempPermitList(Names({"tom"})), E_UNEXPECTED);
  ZoltTest::TBody body;
  body.items.push_back({"", 0, 0, 1, {}});
  ZoltTest::TBodyItem privacy{"", 0, 1, 4, {}};
  ZoltTest::PutTlv(privacy.attributes, 202, {4});
  body.items.push_back(privacy);
  body.items.push_back({"Pat", 0, 2, 2, {}});
  body.items.push_back({"Dan", 0, 3, 3, {}});
  KVET::CComPtr<IStowbin> copy = ContactsTest::MakeCopy(body);
  ASSERT_EQ(manager->StowbinInit(copy), S_OK);
  EXPECT_EQ(Mode(), CavMode_DenySome);
  EXPECT_EQ(List(&ICavManager::GetDenyList), (std::vector<std::string>{"Dan"}));
  EXPECT_EQ(List(&ICavManager::GetPermitList), (std::vector<std::string>{"Pat"}));
  EXPECT_EQ(manager->BlockUser(u"eve"), E_UNEXPECTED);
  EXPECT_EQ(manager->SetDenyList(Names({})), E_UNEXPECTED);
  EXPECT_EQ(manager->SetPermitMask(1), E_UNEXPECTED);
  EXPECT_EQ(manager->Reset(), E_UNEXPECTED);
  // Three names but two entries, as "Tom" and "T o m" share a normal form. They wait for final
  // start-up and then go out with 0x0A.
  ASSERT_EQ(manager->SetTempPermitList(Names({"Tom", "T o m", "tia"})), S_OK);
  EXPECT_TRUE(service.sent.empty());
  Owner()->OnFinalStartup(&service, false);
  EXPECT_EQ(Sent(), (std::vector<TCommand>{{0x0A, {"tia", "tom"}}}));
  service.sent.clear();
  ASSERT_EQ(manager->SetTempPermitList(Names({"tia"})), S_OK);
  // Replacing the list sends the difference: tia stays and is not repeated, and tom is removed
  // with 0x0B.
  EXPECT_EQ(Sent(), (std::vector<TCommand>{{0x0B, {"tom"}}}));

  manager->StowbinChange(copy, StowbinChangeKind_Insert, SBID_Deny, u"Eve", nullptr);
  // The change is applied by class and name, matched by normal form. The copy passed along still
  // contains Dan, yet he leaves the deny list. The missing item object does not matter for these
  // changes.
  manager->StowbinChange(copy, StowbinChangeKind_Delete, SBID_Deny, u"d a n", nullptr);
  // A buddy entry belongs to neither privacy list and must leave both alone.
  manager->StowbinChange(copy, StowbinChangeKind_Insert, SBID_Buddy, u"bud", nullptr);
  EXPECT_EQ(List(&ICavManager::GetDenyList), (std::vector<std::string>{"Eve"}));

  // Going offline ends stored-list mode too: the mode returns to PermitAll, the lists are empty
  // and the limits are unknown again.
  Stop();
  EXPECT_EQ(Mode(), CavMode_PermitAll);
  EXPECT_TRUE(List(&ICavManager::GetDenyList).empty());
  EXPECT_TRUE(List(&ICavManager::GetTempPermitList).empty());
  int32_t value = 0;
  EXPECT_EQ(manager->GetMaxDenies(&value), E_UNEXPECTED);
  EXPECT_TRUE(service.sent.empty());
}

}  // namespace
