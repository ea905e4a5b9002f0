// The client copy of the stored list: the body read and written against the tests'
// own codec, bodies cut short, local changes queued and committed in batches,
// rollback, refused and reflected changes, privacy and preferences, integrity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_changes.h"
#include "core/net/kemo.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_stowbin_manager.h"
#include "tests/support/stowbin_body.h"

using KVET::CComPtr;
using ZoltTest::TBody;
using ZoltTest::TBodyBytes;
using ZoltTest::TBodyItem;

namespace {

// The three codes tell refusals apart: the class is full, the name is already there, or the
// preference has no stored value.
constexpr HRESULT kLimit = QUIB_HR(0x80040200u);
constexpr HRESULT kPresent = QUIB_HR(0x80040202u);
constexpr HRESULT kNotSet = QUIB_HR(0x80040203u);

// The position is put back to 0 so that Load() starts at the first byte whatever CreateBuffer left
// it at.
CComPtr<IBuffer> StowbinBufferOf(const TBodyBytes& bytes) {
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  buffer->SetPosition(0);
  return buffer;
}

// Reads the whole buffer from its start, wherever its position was, and leaves the position moved.
// An empty buffer skips GetBlock, since data() of an empty vector may be null.
TBodyBytes BytesOf(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  TBodyBytes bytes(static_cast<size_t>(total));
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, bytes.data());
  return bytes;
}

// Takes ownership of the string and frees it, so the caller must not use the pointer afterwards.
// Null becomes an empty text, which makes a getter that set nothing show up as a failed
// comparison.
std::u16string StowbinText(char16_t* text) {
  std::u16string value = text ? text : u"";
  QuibFreeString(text);
  return value;
}

std::vector<std::u16string> Names(IStringList* list) {
  std::vector<std::u16string> names;
  int32_t count = 0;
  list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    char16_t* text = nullptr;
    list->GetString(i, &text);
    names.push_back(StowbinText(text));
  }
  return names;
}

// Each test starts with a new list object that has no manager. Loading needs none, but local
// changes are refused until Manage() is called, so most tests load first and attach the manager
// second.
class StowbinTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbinInternal,
                                       reinterpret_cast<void**>(&stowbin)),
              S_OK);
  }
  void TearDown() override {
    // The recorded batches refer to records of the list, so they are dropped before the list
    // itself.
    manager.batches.clear();
    stowbin.Release();
    TCoreFixture::TearDown();
  }

  // The body is encoded by the tests' own writer, so an error shared by Load() and Dump() cannot
  // cancel itself out.
  HRESULT LoadBody(const TBody& body) { return stowbin->Load(StowbinBufferOf(ZoltTest::WriteBody(body))); }
  void Manage() { ASSERT_EQ(stowbin->SetManager(&manager), S_OK); }
  TBodyBytes DumpBytes() {
    CComPtr<IBuffer> out;
    CreateBuffer(&out);
    EXPECT_EQ(stowbin->Dump(out), S_OK);
    return BytesOf(out);
  }
  // Commits and answers every batch until the commit ends.
  void CommitAll() {
    ASSERT_EQ(stowbin->Commit(), S_OK);
    // The bound of 100 rounds keeps a commit that never ends from hanging the test.
    for (size_t guard = 0; guard < 100 && !manager.batches.empty(); ++guard) {
      // The count and the flag are read before the answer, because OnTransactComplete() can send
      // the next batch and append it to the vector.
      const size_t sent = manager.batches.size();
      const bool more = manager.batches.back().more;
      stowbin->OnTransactComplete(more);
      // The commit is over when the answered batch was marked as the last one. If no new batch
      // followed, there is nothing left to answer, and another round would answer the same batch
      // twice.
      if (!more || manager.batches.size() == sent) break;
    }
  }

  CComPtr<IStowbinInternal> stowbin;
  ZoltTest::TFakeStowbinManager manager;
};

// --- body ------------------------------------------------------------------------------

TEST_F(StowbinTest, EmptyBodyRoundTrip) {
  // The smallest body is three leading bytes and a four-byte timestamp, high byte first, with no
  // records between them. Here the timestamp is 7.
  ASSERT_EQ(stowbin->Load(StowbinBufferOf({0, 0, 0, 0, 0, 0, 7})), S_OK);
  int32_t timestamp = 0, total = -1;
  stowbin->GetTimestamp(&timestamp);
  stowbin->GetTotalNumItems(&total);
  EXPECT_EQ(timestamp, 7);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(DumpBytes(), (TBodyBytes{0, 0, 0, 0, 0, 0, 7}));
}

TEST_F(StowbinTest, InitWithoutBodyIsEmpty) {
  // Init with no body must leave the same state as loading an empty one, with timestamp 0.
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  EXPECT_EQ(DumpBytes(), (TBodyBytes{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(StowbinTest, GeneratedListRoundTripsByteForByte) {
  // The timestamp has four different bytes, so a wrong byte order would show in the dump. Three
  // groups of four buddies give the 12 buddies expected below.
  const TBody body = ZoltTest::GenerateBody(3, 4, 5, 0x01020304);
  ASSERT_EQ(LoadBody(body), S_OK);
  EXPECT_EQ(DumpBytes(), ZoltTest::WriteBody(body));
  int32_t groups = 0, buddies = 0, total = 0;
  stowbin->GetNumGroups(&groups);
  stowbin->GetTotalNumItemsOfClass(SBID_Buddy, &buddies);
  stowbin->GetTotalNumItems(&total);
  EXPECT_EQ(groups, 3);
  EXPECT_EQ(buddies, 12);
  EXPECT_EQ(total, static_cast<int32_t>(body.items.size()));
  CComPtr<IStringList> deny;
  ASSERT_EQ(stowbin->GetDenyList(&deny), S_OK);
  // Of the five root users just the first and the last are denied, so the list must be filtered by
  // class and keep the body's order.
  EXPECT_EQ(Names(deny), (std::vector<std::u16string>{u"root user 0", u"root user 4"}));
  CavMode mode = 0;
  EXPECT_EQ(stowbin->GetCavMode(&mode), S_OK);
  EXPECT_EQ(mode, CavMode_DenySome);
}

TEST_F(StowbinTest, ClassRecordsAndUnknownClassNumbers) {
  TBody body;
  // The class record ties the number 1500 to a GUID. An item stores just the number, so without
  // the record its class cannot be resolved.
  ZoltTest::TBodyClass custom{1500, "Mine", {0x12, 0x34, 0x56, 0x78, 0x11, 0x11, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}, "u", {}};
  body.classes.push_back(custom);
  body.items.push_back({"", 0, 0, 1, {}});
  body.items.push_back({"mine", 0, 1, 1500, {}});
  body.items.push_back({"stray", 0, 2, 2000, {}});  // no class record 2000
  ASSERT_EQ(LoadBody(body), S_OK);
  int32_t classes = 0;
  stowbin->GetNumClasses(&classes);
  EXPECT_EQ(classes, 1);
  CComPtr<IObjectList> all;
  // GUID_NULL asks for root items of any class. The count is 2, as the nameless class 1 item at
  // the front is not among them.
  ASSERT_EQ(stowbin->GetRootItemsOfClass(GUID_NULL, &all), S_OK);
  int32_t count = 0;
  all->GetCount(&count);
  EXPECT_EQ(count, 2);
  // The stray item has no class record: it is written with class number 0.
  const TBodyBytes dumped = DumpBytes();
  TBody read;
  // The dump is read back with the tests' codec to see the raw class numbers, which the list's own
  // interface would give as GUIDs.
  ASSERT_TRUE(ZoltTest::ReadBody(dumped, read));
  ASSERT_EQ(read.items.size(), 3u);
  EXPECT_EQ(read.items[1].classNumber, 1500);
  EXPECT_EQ(read.items[2].classNumber, 0);
}

TEST_F(StowbinTest, BodyCutAtEveryByteKeepsWholeRecords) {
  const TBodyBytes bytes = ZoltTest::WriteBody(ZoltTest::GenerateBody(1, 2, 2));
  // The cut stays below the full size, so every part is incomplete and Load() must fail each time.
  // Even a cut inside the last four bytes fails, although every record is whole and just the
  // timestamp is short.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // A new copy for each cut keeps records of an earlier round out of the count.
    CComPtr<IStowbin> copy;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&copy)),
              S_OK);
    const TBodyBytes part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    EXPECT_EQ(copy->Load(StowbinBufferOf(part)), E_FAIL) << "cut at " << cut;
    TBody expected;
    // The result is not checked, because the reader is expected to stop at the cut. What counts
    // are the records it collected up to there.
    ZoltTest::ReadBody(part, expected);
    int32_t total = -1;
    copy->GetTotalNumItems(&total);
    EXPECT_EQ(total, static_cast<int32_t>(expected.items.size())) << "cut at " << cut;
  }
}

TEST_F(StowbinTest, ItemBeforeItsGroupIsAnOrphan) {
  TBody body;
  // The order item names group 5, and group 5's own order names item 2 alone, so "late" is
  // properly placed while "early" comes before its group exists.
  body.items.push_back({"", 0, 0, 1, ZoltTest::OrderList({5})});
  body.items.push_back({"early", 5, 1, 0, {}});
  body.items.push_back({"G", 5, 0, 1, ZoltTest::OrderList({2})});
  body.items.push_back({"late", 5, 2, 0, {}});
  ASSERT_EQ(LoadBody(body), S_OK);
  CComPtr<IStringList> buddies;
  stowbin->GetBuddyList(&buddies);
  EXPECT_EQ(Names(buddies), (std::vector<std::u16string>{u"late"}));
  // The manager is attached before the check because a repair is a change to be sent, and changes
  // cannot be queued without one.
  Manage();
  EXPECT_EQ(stowbin->VerifyIntegrity(), S_OK);
  EXPECT_EQ(stowbin->IsDirty(), S_OK) << "the orphan's deletion is queued";
  ASSERT_EQ(stowbin->Commit(), S_OK);
  ASSERT_EQ(manager.batches.size(), 1u);
  ASSERT_EQ(manager.batches[0].items[StowbinChangeKind_Delete].size(), 1u);
  char16_t* name = nullptr;
  manager.batches[0].items[StowbinChangeKind_Delete][0]->GetName(&name);
  EXPECT_EQ(StowbinText(name), u"early");
  // The orphan is not written back.
  TBody read;
  ASSERT_TRUE(ZoltTest::ReadBody(DumpBytes(), read));
  // Three of the four records remain: the order item, the group and "late".
  EXPECT_EQ(read.items.size(), 3u);
}

// --- without a manager -----------------------------------------------------------------

TEST_F(StowbinTest, WithoutManagerEveryChangeIsRefused) {
  // The list holds a group and a buddy, so each refusal comes from the absent manager and not from
  // an empty list.
  ASSERT_EQ(LoadBody(ZoltTest::GenerateBody(1, 1, 0)), S_OK);
  CComPtr<IStowerGroup> group;
  EXPECT_EQ(stowbin->AddGroup(u"New", &group), E_UNEXPECTED);
  EXPECT_EQ(stowbin->SetCavMode(CavMode_DenyAll), E_UNEXPECTED);
  CComPtr<IStowerGroup> first;
  ASSERT_EQ(stowbin->GetGroup(0, &first), S_OK);
  CComPtr<IStowerItem> item;
  EXPECT_EQ(first->AddItem(u"bob", SBID_Buddy, &item, false), E_UNEXPECTED);
  EXPECT_EQ(stowbin->Commit(), E_UNEXPECTED);
  // A refused change must leave no trace in the queue, or it would be sent once a manager is
  // attached.
  EXPECT_EQ(stowbin->IsDirty(), S_FALSE);
}

// Records that outlive their copy (held by a host, removed from the list, or cloned
// for a change record) answer 0x8000FFFF where they need it; what they hold themselves
// stays readable.
TEST_F(StowbinTest, RecordsOutlivingTheCopyAnswerWithoutIt) {
  ASSERT_EQ(LoadBody(ZoltTest::GenerateBody(2, 2, 1)), S_OK);
  Manage();
  CComPtr<IStowerGroup> group;
  ASSERT_EQ(stowbin->GetGroup(0, &group), S_OK);
  CComPtr<IStowerItem> item, removed;
  ASSERT_EQ(group->GetItem(0, &item), S_OK);
  ASSERT_EQ(group->GetItem(1, &removed), S_OK);
  // Removing the second item now gives a record that has already left the list while the copy is
  // still alive, as opposed to `item`, which is still in it when the copy goes.
  ASSERT_EQ(group->RemoveItem(1), S_OK);
  CComPtr<IStowerItemInternal> internal, clone;
  ASSERT_EQ(item->QueryInterface(IID_IStowerItemInternal, reinterpret_cast<void**>(&internal)),
            S_OK);
  ASSERT_EQ(internal->Clone(&clone), S_OK);
  // The copy is released while the group, both items and the clone are still held, so from here on
  // they have no list to ask.
  stowbin.Release();

  IStowerItem* items[] = {item, removed, clone};
  for (IStowerItem* each : items) {
    CComPtr<IStowerGroup> itsGroup;
    EXPECT_EQ(each->GetGroup(&itsGroup), E_UNEXPECTED);
    EXPECT_EQ(each->SetAttributeAsString(305, u"Friend"), E_UNEXPECTED);
    // Even a change of case alone is refused, since a rename has to go through the list.
    EXPECT_EQ(each->SetName(u"BUDDY"), E_UNEXPECTED);
    CComPtr<IStowerClass> itsClass;
    EXPECT_EQ(each->GetClass(&itsClass), E_UNEXPECTED);
    char16_t* name = nullptr;
    EXPECT_EQ(each->GetName(&name), S_OK);
    QuibFreeString(name);
  }
  EXPECT_EQ(group->SetName(u"Renamed"), E_UNEXPECTED);
  EXPECT_EQ(group->SetAttributeAsU08(102, 1), E_UNEXPECTED);
  CComPtr<IStowerItem> added;
  // Adding to an orphaned group answers E_POINTER, unlike the other calls here, which answer
  // E_UNEXPECTED.
  EXPECT_EQ(group->AddItem(u"carol", SBID_Buddy, &added, false), E_POINTER);
  int32_t count = 0;
  EXPECT_EQ(group->GetNumItems(&count), S_OK);
  // The group counts its own children without the list: two were loaded and one was removed.
  EXPECT_EQ(count, 1);
}

// --- local changes and batches ---------------------------------------------------------

TEST_F(StowbinTest, EditSequenceBecomesBatches) {
  // Nothing is loaded, so every record in the batches below comes from the edits made here.
  Manage();
  CComPtr<IStowerGroup> group;
  ASSERT_EQ(stowbin->AddGroup(u"Friends", &group), S_OK);
  int32_t groups = 0, total = 0;
  stowbin->GetTotalNumItemsOfClass(SBID_Group, &groups);
  stowbin->GetTotalNumItems(&total);
  EXPECT_EQ(groups, 1);
  // The total is 2 after adding one group, because the list also makes the group-order item that
  // has to name it.
  EXPECT_EQ(total, 2);
  CComPtr<IStowerItem> alice, bob, gone;
  ASSERT_EQ(group->AddItem(u"alice", SBID_Buddy, &alice, false), S_OK);
  ASSERT_EQ(group->AddItem(u"bob", SBID_Buddy, &bob, false), S_OK);
  // Inserted and deleted before the commit: nothing of it is sent.
  ASSERT_EQ(group->AddItem(u"gone", SBID_Buddy, &gone, false), S_OK);
  // Index 2 is "gone", after alice and bob.
  ASSERT_EQ(group->RemoveItem(2), S_OK);
  // Inserted, then updated: still one insert.
  ASSERT_EQ(alice->SetAttributeAsString(305, u"Alice"), S_OK);
  CommitAll();
  ASSERT_EQ(manager.batches.size(), 3u);
  // Children first: the buddies, then their group, then the group-order item.
  EXPECT_EQ(manager.batches[0].items[StowbinChangeKind_Insert].size(), 2u);
  // The flag says that further batches follow, so the commit is not finished when this one is
  // answered.
  EXPECT_TRUE(manager.batches[0].more);
  ASSERT_EQ(manager.batches[1].items[StowbinChangeKind_Insert].size(), 1u);
  EXPECT_EQ(manager.batches[1].items[StowbinChangeKind_Insert][0], static_cast<IStowerItem*>(group));
  EXPECT_TRUE(manager.batches[1].more);
  ASSERT_EQ(manager.batches[2].items[StowbinChangeKind_Insert].size(), 1u);
  EXPECT_FALSE(manager.batches[2].more);
  // Index 0 is the insert kind, so equal sizes prove that no batch carries an update or a delete.
  // Alice's later attribute did not become an update of its own.
  for (const auto& batch : manager.batches) EXPECT_EQ(batch.records.size(), batch.items[0].size());
  EXPECT_EQ(stowbin->IsDirty(), S_FALSE);

  // An update set back before the commit is dropped.
  manager.batches.clear();
  ASSERT_EQ(bob->SetAttributeAsString(316, u"note"), S_OK);
  ASSERT_EQ(bob->RemoveAttribute(316), S_OK);
  // The list counts as dirty although the attribute is gone again. Commit() is what compares the
  // item with its earlier state, finds no difference, and answers S_FALSE without sending.
  EXPECT_EQ(stowbin->IsDirty(), S_OK);
  EXPECT_EQ(stowbin->Commit(), S_FALSE);
  EXPECT_TRUE(manager.batches.empty());
}

TEST_F(StowbinTest, BatchesHoldOneKindWithinTheLimit) {
  // The limit has to cover the long names: 12 + 60 + 2 = 74 characters for the first set and 76
  // for the second.
  manager.maxNameLen = 97;
  Manage();
  std::vector<std::u16string> names;
  // The two last letters make each name unique without relying on case: number 27 ends in "Bb", as
  // 27 % 26 is 1 and 27 / 26 is 1.
  for (int i = 0; i < 100; ++i) names.push_back(u"user number " + std::u16string(60, u'x') + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(1, static_cast<char16_t>(u'a' + i / 26)));
  for (const auto& name : names) ASSERT_EQ(stowbin->AddRootItem(name.c_str(), SBID_Deny, nullptr), S_OK);
  // The first commit makes the deny items known to the server. Without it the removals below would
  // cancel the unsent inserts and there would be no deletes to look at.
  CommitAll();
  manager.batches.clear();
  for (const auto& name : names) ASSERT_EQ(stowbin->RemoveRootItem(name.c_str(), SBID_Deny), S_OK);
  for (int i = 0; i < 100; ++i) {
    const std::u16string name = u"permit number " + std::u16string(60, u'y') + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    ASSERT_EQ(stowbin->AddRootItem(name.c_str(), SBID_Permit, nullptr), S_OK);
  }
  CommitAll();
  // A record is its name plus 10 bytes of lengths and numbers, so 100 deletes come to about 8400
  // bytes and 100 inserts to about 8600. Neither fits in one batch below 7577 bytes, and kinds are
  // not mixed, which gives at least two batches each.
  ASSERT_GE(manager.batches.size(), 4u);
  size_t deletes = 0, inserts = 0;
  bool insertSeen = false;
  for (const auto& batch : manager.batches) {
    EXPECT_LT(batch.Bytes(), 7577u);
    ASSERT_FALSE(batch.records.empty());
    const int32_t kind = batch.records[0].kind;
    for (const auto& record : batch.records) EXPECT_EQ(record.kind, kind) << "one kind per batch";
    if (kind == StowbinChangeKind_Delete) {
      // Deletes go first so that the server has freed the room before new items ask for it.
      EXPECT_FALSE(insertSeen) << "deletes go before inserts";
      deletes += batch.records.size();
    } else {
      insertSeen = true;
      inserts += batch.records.size();
    }
  }
  // The sums show that splitting into batches neither lost nor repeated a record.
  EXPECT_EQ(deletes, 100u);
  EXPECT_EQ(inserts, 100u);
  EXPECT_FALSE(manager.batches.back().more);
}

TEST_F(StowbinTest, FailedTransactKeepsTheChangeForTheNextCommit) {
  ASSERT_EQ(LoadBody(ZoltTest::GenerateBody(1, 1, 0)), S_OK);
  Manage();
  CComPtr<IStowerGroup> group;
  stowbin->GetGroup(0, &group);
  CComPtr<IStowerItem> buddy;
  group->GetItem(0, &buddy);
  ASSERT_EQ(buddy->SetAttributeAsString(316, u"note"), S_OK);
  // The scripted answer is used up by the next transaction, so the first Commit() fails at sending
  // and the second goes through.
  manager.answers.push_back(ZOLT_E_RATE_LIMITED);
  EXPECT_EQ(stowbin->Commit(), ZOLT_E_RATE_LIMITED);
  EXPECT_TRUE(manager.batches.empty());
  ASSERT_EQ(stowbin->Commit(), S_OK) << "the update must still be sent";
  // The size is 1 because the fake manager does not record the transaction it refused.
  ASSERT_EQ(manager.batches.size(), 1u);
  EXPECT_EQ(manager.batches[0].items[StowbinChangeKind_Update].size(), 1u);
  // While a batch waits for its answer, neither a new commit nor a rollback is allowed, since the
  // outcome of the sent changes is still open.
  EXPECT_EQ(stowbin->Commit(), E_UNEXPECTED) << "a commit is in flight";
  EXPECT_EQ(stowbin->Rollback(), E_UNEXPECTED);
  stowbin->OnTransactComplete(false);
  // With the update accepted there is nothing pending, and Rollback() says so with S_FALSE.
  EXPECT_EQ(stowbin->Rollback(), S_FALSE);
}

TEST_F(StowbinTest, RollbackRestoresTheList) {
  const TBody body = ZoltTest::GenerateBody(2, 2, 2);
  ASSERT_EQ(LoadBody(body), S_OK);
  Manage();
  // The dump is taken before any edit and compared byte for byte at the end, so order lists and
  // attributes have to come back too, not just the names.
  const TBodyBytes before = DumpBytes();
  CComPtr<IStowerGroup> group;
  ASSERT_EQ(stowbin->AddGroup(u"Extra", &group), S_OK);
  ASSERT_EQ(stowbin->RemoveGroup(0), S_OK);
  ASSERT_EQ(stowbin->SetCavMode(CavMode_DenyAll), S_OK);
  // S_FALSE here means that nothing had to change: the mode set one line earlier already blocks
  // everyone.
  ASSERT_EQ(stowbin->BlockUser(u"someone"), S_FALSE);
  ASSERT_EQ(stowbin->SetPreference(3, false), S_OK);
  ASSERT_EQ(stowbin->Rollback(), S_OK);
  EXPECT_EQ(stowbin->IsDirty(), S_FALSE);
  // A rollback that left, say, a removed group's buddies without their group would show up here as
  // queued repairs or as a difference in the dump.
  EXPECT_EQ(stowbin->VerifyIntegrity(), S_OK) << "nothing left to repair";
  EXPECT_EQ(DumpBytes(), before);
}

// --- refused changes -------------------------------------------------------------------

struct RefusedCase {
  // One refused change: what was attempted, and how the undoing must appear in the change report.
  const char* name;
  bool isClass;
  // Also used as an index into the per-kind arrays: 0 insert, 1 update, 2 delete.
  int32_t kind;
  // The kind as the listener sees it, which describes the undoing and not the attempt.
  StowbinChangeKind reported;
  bool before;
  bool after;
};

// Runs each kind of change for classes and for items through the same path: edit, commit, refuse,
// complete, compare.
class RefusedChangeTest : public StowbinTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedChangeTest, IsUndoneAndReported) {
  const RefusedCase& c = GetParam();
  // Has to match the 16 bytes of the class record below, which hold the GUID with the high byte of
  // each field first: 0xABCDEF01 is AB CD EF 01.
  const GUID custom = {0xABCDEF01, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  TBody body = ZoltTest::GenerateBody(1, 1, 1);
  ZoltTest::TBodyClass cls{2000, "Cls", {0xAB, 0xCD, 0xEF, 0x01, 0, 1, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}, "", {}};
  body.classes.push_back(cls);
  ASSERT_EQ(LoadBody(body), S_OK);
  Manage();
  CComPtr<IStowerClass> record;
  CComPtr<IStowerItem> item;
  if (c.isClass) {
    if (c.kind == StowbinChangeKind_Insert) {
      ASSERT_EQ(stowbin->AddClass(SBID_Stock, u"Stock", u"", &record), S_OK);
    }
    if (c.kind == StowbinChangeKind_Update) {
      stowbin->GetClass(custom, &record);
      ASSERT_EQ(record->SetUrl(u"http://x"), S_OK);
    }
    if (c.kind == StowbinChangeKind_Delete) {
      // The record is fetched before it is removed, because the list no longer hands it out
      // afterwards and the refusal has to name it.
      stowbin->GetClass(custom, &record);
      ASSERT_EQ(stowbin->RemoveClass(custom), S_OK);
    }
  } else {
    if (c.kind == StowbinChangeKind_Insert) {
      ASSERT_EQ(stowbin->AddRootItem(u"new", SBID_Deny, &item), S_OK);
    }
    if (c.kind == StowbinChangeKind_Update) {
      stowbin->GetRootItem(u"root user 0", SBID_Deny, &item);
      ASSERT_EQ(item->SetAttributeAsString(305, u"changed"), S_OK);
    }
    if (c.kind == StowbinChangeKind_Delete) {
      stowbin->GetRootItem(u"root user 0", SBID_Deny, &item);
      ASSERT_EQ(stowbin->RemoveRootItem(u"root user 0", SBID_Deny), S_OK);
    }
  }
  const TBodyBytes edited = DumpBytes();
  ASSERT_EQ(stowbin->Commit(), S_OK);
  ASSERT_EQ(manager.batches.size(), 1u);
  CComPtr<IStowbinChanges> changes;
  ASSERT_EQ(ZOLT::CreateStowbinChanges(&changes), S_OK);
  int32_t classCounts[3] = {0, 0, 0}, itemCounts[3] = {0, 0, 0};
  IStowerClass* classList[1] = {record};
  IStowerItem* itemList[1] = {item};
  // The same one-element list stands under each kind. The counts decide which is read, and just
  // the entry for the tested kind is 1.
  IStowerClass** classes[3] = {classList, classList, classList};
  IStowerItem** items[3] = {itemList, itemList, itemList};
  (c.isClass ? classCounts : itemCounts)[c.kind] = 1;
  // The refusal is reported before OnTransactComplete(), while the batch is still in flight, so
  // the list can still tell the refused changes from the accepted ones.
  ASSERT_EQ(stowbin->HandleFailedTransactions(classCounts, classes, nullptr, itemCounts, items,
                                              nullptr, changes),
            S_OK);
  stowbin->OnTransactComplete(false);
  int32_t count = 0;
  StowbinChangeKind kind = StowbinChangeKind_Insert;
  CComPtr<IError> error;
  bool hasBefore = false, hasAfter = false;
  if (c.isClass) {
    changes->GetNumClassChanges(&count);
    CComPtr<IStowerClass> before, after;
    ASSERT_EQ(changes->GetClassChange(0, &kind, &before, &after, &error), S_OK);
    // An insert that is undone leaves no "after", and a delete that is undone has no "before"; an
    // update has both.
    hasBefore = before != nullptr;
    hasAfter = after != nullptr;
  } else {
    changes->GetNumItemChanges(&count);
    CComPtr<IStowerItem> before, after;
    ASSERT_EQ(changes->GetItemChange(0, &kind, &before, &after, &error), S_OK);
    hasBefore = before != nullptr;
    hasAfter = after != nullptr;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kind, c.reported);
  EXPECT_EQ(hasBefore, c.before);
  EXPECT_EQ(hasAfter, c.after);
  EXPECT_EQ(stowbin->VerifyIntegrity(), S_OK);
  // The edited state must be gone completely, so the dump is compared with the original body and
  // not just the one record.
  EXPECT_EQ(DumpBytes(), ZoltTest::WriteBody(body)) << "the refused change is undone";
  (void)edited;
}

// The reported kind mirrors the attempt: a refused insert shows as a delete, a refused delete as
// an insert, and an update stays an update.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedChangeTest,
    ::testing::Values(
        RefusedCase{"ClassInsert", true, 0, StowbinChangeKind_Delete, true, false},
        RefusedCase{"ClassUpdate", true, 1, StowbinChangeKind_Update, true, true},
        RefusedCase{"ClassDelete", true, 2, StowbinChangeKind_Insert, false, true},
        RefusedCase{"ItemInsert", false, 0, StowbinChangeKind_Delete, true, false},
        RefusedCase{"ItemUpdate", false, 1, StowbinChangeKind_Update, true, true},
        RefusedCase{"ItemDelete", false, 2, StowbinChangeKind_Insert, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StowbinTest, RefusedUpdateChangedAgainIsFoldedIntoThePendingOne) {
  ASSERT_EQ(LoadBody(ZoltTest::GenerateBody(1, 1, 1)), S_OK);
  Manage();
  CComPtr<IStowerItem> item;
  ASSERT_EQ(stowbin->GetRootItem(u"root user 0", SBID_Deny, &item), S_OK);
  ASSERT_EQ(item->SetAttributeAsString(305, u"first"), S_OK);
  ASSERT_EQ(stowbin->Commit(), S_OK);
  // This edit comes after "first" was sent and before its answer, so the item has one change in
  // flight and a newer one pending.
  ASSERT_EQ(item->SetAttributeAsString(305, u"second"), S_OK);  // changed while in flight
  CComPtr<IStowbinChanges> changes;
  ZOLT::CreateStowbinChanges(&changes);
  // A single refused item update, in slot 1. The lists of the other kinds may be null because
  // their counts are 0.
  int32_t classCounts[3] = {0, 0, 0}, itemCounts[3] = {0, 1, 0};
  IStowerItem* list[1] = {item};
  IStowerItem** items[3] = {nullptr, list, nullptr};
  ASSERT_EQ(stowbin->HandleFailedTransactions(classCounts, nullptr, nullptr, itemCounts, items,
                                              nullptr, changes),
            S_OK);
  stowbin->OnTransactComplete(false);
  int32_t count = -1;
  changes->GetNumItemChanges(&count);
  // The user's newer value stays in place, so the listener has nothing to be told about.
  EXPECT_EQ(count, 0) << "a folded change makes no change record";
  char16_t* text = nullptr;
  item->GetAttributeAsString(305, &text);
  EXPECT_EQ(StowbinText(text), u"second");
  manager.batches.clear();
  ASSERT_EQ(stowbin->Commit(), S_OK);
  ASSERT_EQ(manager.batches.size(), 1u);
  // One update goes out, carrying "second". The refused "first" is not sent again on its own.
  EXPECT_EQ(manager.batches[0].items[StowbinChangeKind_Update].size(), 1u);
  // Rolled back, the item returns to the state before both changes.
  stowbin->OnTransactComplete(false);
  // The commit of "second" was accepted just above, so that value is now the base, and rolling
  // back "third" must stop there.
  ASSERT_EQ(item->SetAttributeAsString(305, u"third"), S_OK);
  ASSERT_EQ(stowbin->Rollback(), S_OK);
  item->GetAttributeAsString(305, &text);
  EXPECT_EQ(StowbinText(text), u"second");
}

// --- reflected changes -----------------------------------------------------------------

TEST_F(StowbinTest, ReflectedItemBeforeItsGroupEndsInTheGroup) {
  // No manager is attached. Reflected changes come from the server, so unlike local ones they are
  // accepted without it.
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  TBody items;
  // The buddy of group 9 is put ahead of the group itself, the order in which a loaded body would
  // leave it an orphan.
  items.items.push_back({"remote buddy", 9, 4, 0, {}});
  items.items.push_back({"Remote", 9, 0, 1, ZoltTest::OrderList({4})});
  items.items.push_back({"ghost", 0, 77, 3, {}});  // an update for a record the copy lacks
  TBodyBytes inserts;
  for (size_t i = 0; i < 2; ++i) {
    TBody one;
    one.items.push_back(items.items[i]);
    TBodyBytes bytes = ZoltTest::WriteBody(one);
    // A full body has three bytes before its records and a four-byte timestamp after them. Cutting
    // both off leaves bare records, which can be joined one after another as in a change command.
    inserts.insert(inserts.end(), bytes.begin() + 3, bytes.end() - 4);  // the record alone
  }
  TBody ghost;
  ghost.items.push_back(items.items[2]);
  TBodyBytes ghostBytes = ZoltTest::WriteBody(ghost);
  TBodyBytes updates(ghostBytes.begin() + 3, ghostBytes.end() - 4);
  CComPtr<IBuffer> bodies[2] = {StowbinBufferOf(inserts), StowbinBufferOf(updates)};
  IBuffer* raw[2] = {bodies[0], bodies[1]};
  // Kinds and bodies run in parallel: the first body holds two inserts, the second the one update.
  int32_t kinds[2] = {StowbinChangeKind_Insert, StowbinChangeKind_Update};
  CComPtr<IStowbinChanges> changes;
  ZOLT::CreateStowbinChanges(&changes);
  ASSERT_EQ(stowbin->HandleReflectedTransactions(0, nullptr, nullptr, 2, kinds, raw, changes), S_OK);
  CComPtr<IStowerGroup> group;
  ASSERT_EQ(stowbin->GetGroupById(9, &group), S_OK);
  char16_t* name = nullptr;
  group->GetName(&name);
  EXPECT_EQ(StowbinText(name), u"Remote");
  CComPtr<IStowerItem> buddy;
  // The buddy is in the group although it came first, and it is found without the space that its
  // stored name has.
  EXPECT_EQ(group->GetItemByName(u"remotebuddy", &buddy), S_OK);
  int32_t count = 0;
  changes->GetNumItemChanges(&count);
  // Three records came in and two were applied, so just those two are reported.
  EXPECT_EQ(count, 2) << "the unknown record is ignored";
  EXPECT_EQ(stowbin->IsDirty(), S_FALSE) << "reflected changes are not queued";
}

// --- privacy and preferences -----------------------------------------------------------

struct BlockCase {
  CavMode mode;
  bool onPermit;
  bool onDeny;
  // S_OK means blocked and S_FALSE not blocked.
  HRESULT blocked;    // IsUserBlocked
  // S_OK when something was changed, S_FALSE when the user was blocked already, and an error when
  // the mode cannot express it.
  HRESULT block;      // BlockUser
  CavMode modeAfter;  // after BlockUser
};

class BlockingTest : public StowbinTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockingTest, FollowsTheMode) {
  const BlockCase& c = GetParam();
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  Manage();
  // The mode is set before the names are added, so each row runs from exactly the state it
  // describes.
  ASSERT_EQ(stowbin->SetCavMode(c.mode), S_OK);
  if (c.onPermit) {
    ASSERT_EQ(stowbin->AddRootItem(u"Pat", SBID_Permit, nullptr), S_OK);
  }
  if (c.onDeny) {
    ASSERT_EQ(stowbin->AddRootItem(u"Pat", SBID_Deny, nullptr), S_OK);
  }
  // The name is stored as "Pat" and asked for as "pat" and "PAT", so each row also checks that
  // case does not matter.
  EXPECT_EQ(stowbin->IsUserBlocked(u"pat"), c.blocked);
  EXPECT_EQ(stowbin->BlockUser(u"PAT"), c.block);
  CavMode mode = 0;
  stowbin->GetCavMode(&mode);
  EXPECT_EQ(mode, c.modeAfter);
}

// Blocking one user while nobody is blocked moves mode 1 to mode 4, and the other rows keep their
// mode. In mode 3 the permit entry decides, and blocking a user who has none is refused as an
// invalid argument.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockingTest,
    ::testing::Values(BlockCase{1, false, false, S_FALSE, S_OK, 4},
                      BlockCase{2, false, false, S_OK, S_FALSE, 2},
                      BlockCase{3, true, false, S_FALSE, S_OK, 3},
                      BlockCase{3, false, false, S_OK, E_INVALIDARG, 3},
                      BlockCase{4, false, true, S_OK, S_FALSE, 4},
                      BlockCase{4, false, false, S_FALSE, S_OK, 4},
                      BlockCase{5, false, false, S_OK, E_UNEXPECTED, 5}));

TEST_F(StowbinTest, PrivacyDefaults) {
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  CavMode mode = 0;
  uint32_t mask = 0;
  // S_FALSE marks the value as a default that is not stored in the list, but the output is still
  // filled in: mode 1 and a mask with every bit set.
  EXPECT_EQ(stowbin->GetCavMode(&mode), S_FALSE);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(stowbin->GetPermitMask(&mask), S_FALSE);
  EXPECT_EQ(mask, 0xFFFFFFFFu);
}

TEST_F(StowbinTest, BooleanAndIntegerPreferences) {
  TBody body;
  TBodyItem prefs{"", 0, 1, 5, {}};
  // 0x08 is 1 << 3, so preference 3 is on. With no mask stored, a default one decides which bits
  // count as set.
  ZoltTest::PutTlv(prefs.attributes, 201, {0, 0, 0, 0x08});  // bit 3, no mask
  body.items.push_back(prefs);
  ASSERT_EQ(LoadBody(body), S_OK);
  bool on = false;
  EXPECT_EQ(stowbin->GetPreference(3, &on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(stowbin->GetPreference(19, &on), kNotSet) << "bit 19 is outside the default mask";
  // Bit 40 does not fit in the 32-bit value at all, so it needs the longer byte attributes that
  // the next call creates.
  EXPECT_EQ(stowbin->GetPreference(40, &on), kNotSet);
  Manage();
  ASSERT_EQ(stowbin->SetPreference(40, true), S_OK);
  EXPECT_EQ(stowbin->GetPreference(40, &on), S_OK);
  EXPECT_TRUE(on);
  CComPtr<IStowerItem> item;
  // The preferences item has no name, so null is passed and the class alone finds it.
  ASSERT_EQ(stowbin->GetRootItem(nullptr, SBID_BuddyPrefs, &item), S_OK);
  uint8_t bytes[8];
  int32_t length = 0;
  ASSERT_EQ(item->GetAttributeData(215, 8, bytes, &length), S_OK);
  EXPECT_EQ(length, 2);
  // Bit 40 is bit 8 past the first 32, which is bit 0 of the second byte. So the array must be two
  // bytes long and its second byte 1.
  EXPECT_EQ(bytes[1], 1);
  ASSERT_EQ(item->GetAttributeData(216, 8, bytes, &length), S_OK);
  EXPECT_EQ(length, 2);
  ASSERT_EQ(stowbin->SetPreference(19, true), S_OK);
  uint32_t mask = 0;
  item->GetAttributeAsUnsignedInteger(214, &mask);
  // The default mask 0x77FFFF has bit 19 (0x080000) clear. Setting preference 19 must store the
  // mask with that bit added, 0x7FFFFF, and keep the others, or the remaining preferences would
  // turn to not set.
  EXPECT_EQ(mask, 0x77FFFFu | (1u << 19));

  int32_t value = 0;
  EXPECT_EQ(stowbin->GetIntegerPreference(7, &value), kNotSet);
  // A negative value checks that the sign survives storing, and the second number checks that
  // adding preference 8 leaves preference 7 alone.
  ASSERT_EQ(stowbin->SetIntegerPreference(7, -300), S_OK);
  ASSERT_EQ(stowbin->SetIntegerPreference(8, 5), S_OK);
  EXPECT_EQ(stowbin->GetIntegerPreference(7, &value), S_OK);
  EXPECT_EQ(value, -300);
  EXPECT_EQ(stowbin->GetIntegerPreference(8, &value), S_OK);
  EXPECT_EQ(value, 5);
}

TEST_F(StowbinTest, ListReplacementStopsAtTheLimit) {
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  // The index is the class number, and 3 is the deny class, so at most two denied names fit.
  manager.maxItems[3] = 2;
  Manage();
  ASSERT_EQ(stowbin->AddRootItem(u"keep", SBID_Deny, nullptr), S_OK);
  ASSERT_EQ(stowbin->AddRootItem(u"drop", SBID_Deny, nullptr), S_OK);
  CComPtr<IStringList> names;
  CreateStringList(&names);
  // "K E E P" matches the stored "keep", so that item stays as it is. "drop" is not in the new
  // list and goes, which frees one place.
  for (const char16_t* name : {u"K E E P", u"Gus", u"Hal", u"Ida", u"Jo"}) names->AddString(name);
  // S_FALSE tells that the list was taken over in part: "Gus" gets the free place, and the three
  // names after it do not fit.
  EXPECT_EQ(stowbin->SetDenyList(names), S_FALSE);
  CComPtr<IStringList> deny;
  stowbin->GetDenyList(&deny);
  EXPECT_EQ(Names(deny).size(), 2u);
  CComPtr<IStowerItem> kept;
  EXPECT_EQ(stowbin->GetRootItem(u"keep", SBID_Deny, &kept), S_OK);
  // The pointer is emptied before it is passed as an output again.
  kept.Release();
  EXPECT_EQ(stowbin->GetRootItem(u"gus", SBID_Deny, &kept), S_OK) << "the list's first new name";
  // A buddy belongs in a group, so the root refuses that class whatever the name or the limit.
  EXPECT_EQ(stowbin->AddRootItem(u"x", SBID_Buddy, nullptr), E_INVALIDARG);
  // The list is full at this point, yet the answer is "present" and not "limit": the duplicate is
  // checked first.
  EXPECT_EQ(stowbin->AddRootItem(u"KEEP", SBID_Deny, nullptr), kPresent);
  EXPECT_EQ(stowbin->AddRootItem(u"y", SBID_Deny, nullptr), kLimit);
}

// --- groups and integrity --------------------------------------------------------------

TEST_F(StowbinTest, GroupNamesKeepSpaces) {
  ASSERT_EQ(stowbin->Init(nullptr), S_OK);
  Manage();
  CComPtr<IStowerGroup> a, b, c;
  ASSERT_EQ(stowbin->AddGroup(u"friends", &a), S_OK);
  // Group names ignore case but not spaces, so this one is a duplicate while the next, with a
  // space at its end, is a new name. User names ignore both.
  EXPECT_EQ(stowbin->AddGroup(u"Friends", &b), kPresent);
  EXPECT_EQ(stowbin->AddGroup(u"friends ", &c), S_OK);
  // A name of 49 characters is too long and gets a code of its own, different from the full-class
  // and duplicate codes.
  EXPECT_EQ(stowbin->AddGroup(std::u16string(49, u'g').c_str(), &b), QUIB_HR(0x80040201u));
}

TEST_F(StowbinTest, MoveItemBetweenGroups) {
  ASSERT_EQ(LoadBody(ZoltTest::GenerateBody(2, 2, 0)), S_OK);
  Manage();
  // Takes item 0 of group 0 to position 2 of group 1, which is the end, as that group holds the
  // items 0 and 1. The counts go from 2 and 2 to 1 and 3.
  ASSERT_EQ(stowbin->MoveItem(0, 0, 1, 2, false), S_OK);
  CComPtr<IStowerGroup> source, target;
  stowbin->GetGroup(0, &source);
  stowbin->GetGroup(1, &target);
  int32_t sourceCount = 0, targetCount = 0;
  source->GetNumItems(&sourceCount);
  target->GetNumItems(&targetCount);
  EXPECT_EQ(sourceCount, 1);
  EXPECT_EQ(targetCount, 3);
  CComPtr<IStowerItem> moved;
  ASSERT_EQ(target->GetItem(2, &moved), S_OK);
  char16_t* note = nullptr;
  EXPECT_EQ(moved->GetAttributeAsString(305, &note), S_OK) << "the attributes move along";
  EXPECT_EQ(StowbinText(note), u"Bud");
  // A name already in the destination: nothing changes.
  CComPtr<IStowerItem> first, twin;
  ASSERT_EQ(source->GetItem(0, &first), S_OK);
  char16_t* name = nullptr;
  first->GetName(&name);
  // Puts the name of the source's remaining buddy into the target too, so the next move has a
  // clash to run into. The target now has four items.
  ASSERT_EQ(target->AddItem(StowbinText(name).c_str(), SBID_Buddy, &twin, false), S_OK);
  EXPECT_EQ(stowbin->MoveItem(0, 0, 1, 0, false), kPresent);
  source->GetNumItems(&sourceCount);
  target->GetNumItems(&targetCount);
  // Both counts must be unchanged, because a move that removed the item before finding the clash
  // would lose it.
  EXPECT_EQ(sourceCount, 1);
  EXPECT_EQ(targetCount, 4);
}

TEST_F(StowbinTest, DuplicateGroupNamesAreRenamed) {
  TBody body;
  body.items.push_back({"", 0, 0, 1, ZoltTest::OrderList({1, 2, 3})});
  body.items.push_back({"Work", 1, 0, 1, {}});
  // Differs from the first group in case alone, which is enough to count as the same name.
  body.items.push_back({"work", 2, 0, 1, {}});
  body.items.push_back({"Home", 3, 0, 1, {}});
  ASSERT_EQ(LoadBody(body), S_OK);
  Manage();
  // S_FALSE means that something was repaired, and the second check below answers S_OK because the
  // repair holds.
  EXPECT_EQ(stowbin->VerifyIntegrity(), S_FALSE);
  CComPtr<IStowerGroup> second;
  ASSERT_EQ(stowbin->GetGroup(1, &second), S_OK);
  char16_t* name = nullptr;
  second->GetName(&name);
  // The later group in the order is the one renamed, by adding a 2 and keeping its own lower case.
  EXPECT_EQ(StowbinText(name), u"work2");
  CComPtr<IStowerGroup> found;
  // The new name must be found by lookup as well, so the rename has to reach whatever the search
  // goes by.
  EXPECT_EQ(stowbin->GetGroupByName(u"WORK2", &found), S_OK);
  EXPECT_EQ(stowbin->VerifyIntegrity(), S_OK);
}

struct OrderCase {
  // The ids stored in the group-order item, which may disagree with the groups that exist.
  std::vector<uint16_t> order;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> expected;
  // What VerifyIntegrity() answers: S_OK for an order left alone, S_FALSE for one it had to
  // repair.
  HRESULT result;
};

class GroupOrderTest : public StowbinTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(GroupOrderTest, IntegrityRepairsTheGroupOrder) {
  const OrderCase& c = GetParam();
  TBody body;
  // An empty order is written as no attribute at all, so the last row tests an item without an
  // order list.
  body.items.push_back({"", 0, 0, 1, c.order.empty() ? TBodyBytes{} : ZoltTest::OrderList(c.order)});
  for (uint16_t id : c.groups) body.items.push_back({"g" + std::to_string(id), id, 0, 1, {}});
  ASSERT_EQ(LoadBody(body), S_OK);
  Manage();
  EXPECT_EQ(stowbin->VerifyIntegrity(), c.result);
  std::vector<uint16_t> order;
  int32_t count = 0;
  stowbin->GetNumGroups(&count);
  for (int32_t i = 0; i < count; ++i) {
    CComPtr<IStowerGroup> group;
    // GetGroup() goes by position in the stored order, so reading the ids this way shows the
    // repaired order itself.
    if (stowbin->GetGroup(i, &group) != S_OK) break;
    uint16_t id = 0;
    group->GetId(&id);
    order.push_back(id);
  }
  EXPECT_EQ(order, c.expected);
}

// In the second row 9 names no group and 2 stands there twice, so {2, 9, 2} shrinks to {2}. In the
// third, group 2 is missing from the order and is added at its end.
INSTANTIATE_TEST_SUITE_P(Table, GroupOrderTest,
                         ::testing::Values(OrderCase{{1, 2}, {1, 2}, {1, 2}, S_OK},
                                           OrderCase{{2, 9, 2}, {2}, {2}, S_FALSE},
                                           OrderCase{{1}, {1, 2}, {1, 2}, S_FALSE},
                                           OrderCase{{}, {}, {}, S_OK}));

}  // namespace
