// Stored-list records: the attribute write path and its limits, repair of damaged
// lists, the order list, groups and their rules, the record wire forms, bit sets,
// the frequency score and change records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_bits.h"
#include "core/contacts/stowbin_changes.h"
#include "core/contacts/stowbin_records.h"
#include "core/contacts/stower_object_impl.h"
#include "core/net/kemo.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_stowbin_owner.h"

using KVET::CComPtr;
using ZoltTest::TFakeStowbinOwner;
using Bytes = std::vector<uint8_t>;

namespace {

// Answered when a write would push the attribute list past the owner's cap, and also when a group
// has no item id left to give.
constexpr HRESULT kStowerRecordsLimit = QUIB_HR(0x80040200u);
// Answered when a name is longer than the owner's maxNameLen.
constexpr HRESULT kTooLong = QUIB_HR(0x80040201u);
// Answered when the name is already taken, by an item in the same group or by another group.
constexpr HRESULT kStowerRecordsPresent = QUIB_HR(0x80040202u);
// Stands for a class outside the built-in SBID_ set. ClassRecordRoundTrip spells out the same
// value byte by byte, with the first three fields in big-endian order.
const GUID kCustomClass = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Rewinds the buffer before handing it out, so a reader starts at the first byte wherever creation
// left the position.
CComPtr<IBuffer> StowerRecordsBufferOf(const Bytes& bytes) {
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  buffer->SetPosition(0);
  return buffer;
}

// Copies the whole buffer whatever its current position, and moves that position as a side effect.
// GetBlock is skipped for an empty buffer, where data() may be null.
Bytes StowerRecordsBytesOf(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  Bytes bytes(static_cast<size_t>(total));
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, bytes.data());
  return bytes;
}

// A failed GetAttributesBuffer becomes an empty vector, so a record without a list compares equal
// to one whose list is empty.
Bytes ListOf(IStowerObject* record) {
  CComPtr<IBuffer> list;
  if (record->GetAttributesBuffer(&list) != S_OK) return {};
  return StowerRecordsBytesOf(list);
}

// GetName hands over a string the caller must release, so it is copied before QuibFreeString. A
// null name reads as empty.
std::u16string NameOf(IStowerObject* record) {
  char16_t* text = nullptr;
  record->GetName(&text);
  std::u16string name = text ? text : u"";
  QuibFreeString(text);
  return name;
}

class StowerRecordsTest : public ZoltTest::TCoreFixture {
 protected:
  // The owner is a member and outlives this call, so its maps are emptied by hand. The records
  // they refer to must be let go before the base fixture shuts down.
  void TearDown() override {
    owner.groups.clear();
    owner.classes.clear();
    TCoreFixture::TearDown();
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed creation is recorded and the pointer is returned as it is.
  template <class T>
  CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
    CComPtr<T> record;
    EXPECT_EQ(DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&record)), S_OK);
    return record;
  }

  // Builds an item attached to the fake owner. An empty list is passed to Init as null, not as an
  // empty buffer. The temporary buffer lives until the Init call is complete, which is why its raw
  // pointer can be passed.
  CComPtr<IStowerItemInternal> Item(const char16_t* name, const Bytes& list = {},
                                    const GUID& uuid = SBID_Buddy) {
    auto item = Make<IStowerItemInternal>(CLSID_StowerItem, IID_IStowerItemInternal);
    item->Init(name, uuid, list.empty() ? nullptr : StowerRecordsBufferOf(list).operator IBuffer*());
    item->SetStowbin(&owner);
    return item;
  }

  // Also enters the group in the owner's map under its id, which is how GroupRename gets two
  // groups that know of each other's names. A test that needs several groups must give each its
  // own id, or the later one replaces the earlier in the map.
  CComPtr<IStowerGroupInternal> Group(const char16_t* name, uint16_t id, const Bytes& list = {}) {
    auto group = Make<IStowerGroupInternal>(CLSID_StowerGroup, IID_IStowerGroupInternal);
    group->Init(name, list.empty() ? nullptr : StowerRecordsBufferOf(list).operator IBuffer*());
    group->SetId(id);
    group->SetStowbin(&owner);
    owner.groups[id] = group.operator IStowerGroupInternal*();
    return group;
  }

  TFakeStowbinOwner owner;
};

// --- attribute limits -------------------------------------------------------------

struct LimitCase {
  int32_t tag;
  // Number of value bytes, without the 4 bytes of tag and length that precede them in the list.
  int32_t length;
  // Starts the group with a marker attribute that makes it read-only.
  bool readOnly;
  HRESULT expected;
};

class AttributeLimitTest : public StowerRecordsTest,
                           public ::testing::WithParamInterface<LimitCase> {};

// Writes one value and checks the answer. A refused write must leave both the list and the owner's
// notices untouched; an accepted one must read back with the same length.
TEST_P(AttributeLimitTest, WriteAnswers) {
  const LimitCase& c = GetParam();
  // The cap counts the 4 header bytes too: a 200-byte value needs 204 and fits, a 297-byte value
  // needs 301 and does not.
  owner.maxItemAttributesLen = 300;
  // A read-only group carries attribute 106 (4 bytes of list).
  auto group = Group(u"g", 1, c.readOnly ? Bytes{0, 106, 0, 0} : Bytes{});
  const Bytes value(static_cast<size_t>(c.length), 0x41);
  const Bytes before = ListOf(group);
  // Setting up the group may already have logged notices, so the log is cleared just before the
  // write under test.
  owner.notices.clear();
  EXPECT_EQ(group->SetAttributeData(c.tag, c.length, value.data()), c.expected);
  if (c.expected != S_OK) {
    EXPECT_EQ(ListOf(group), before) << "a refused write changed the list";
    EXPECT_TRUE(owner.notices.empty()) << "a refused write reported a change";
  } else {
    // One spare byte keeps the buffer non-empty for a zero-length value, and makes sure the
    // reported length is the stored one rather than the buffer size.
    Bytes read(static_cast<size_t>(c.length) + 1);
    int32_t length = -1;
    EXPECT_EQ(group->GetAttributeData(c.tag, static_cast<int32_t>(read.size()), read.data(),
                                      &length),
              S_OK);
    EXPECT_EQ(length, c.length);
  }
}

// The rows sit on the edges of the rules: 305 takes 64 bytes but not 65, while 102 takes both; 308
// takes no value bytes at all; 109 and 199 cannot be written; 354 is accepted and 355 is not, even
// when empty. On a read-only group the same tags 102 and 300 answer E_ACCESSDENIED.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeLimitTest,
    ::testing::Values(LimitCase{102, 64, false, S_OK}, LimitCase{102, 65, false, S_OK},
                      LimitCase{109, 8, false, E_INVALIDARG}, LimitCase{199, 1, false, E_INVALIDARG},
                      LimitCase{299, 200, false, S_OK}, LimitCase{299, 297, false, kStowerRecordsLimit},
                      LimitCase{305, 64, false, S_OK}, LimitCase{305, 65, false, E_INVALIDARG},
                      LimitCase{308, 0, false, S_OK}, LimitCase{308, 1, false, E_INVALIDARG},
                      LimitCase{355, 0, false, E_INVALIDARG}, LimitCase{354, 255, false, S_OK},
                      LimitCase{300, 1, true, E_ACCESSDENIED}, LimitCase{102, 1, true, E_ACCESSDENIED}));

// Tag 335 (0x014F) with no value makes the group read-only, as 106 does in the table above.
// Attribute 308 is the exception that can still be set and removed; the name and attribute 300
// stay locked.
TEST_F(StowerRecordsTest, CollapsedFlagWorksOnReadOnlyGroups) {
  auto group = Group(u"g", 1, {0x01, 0x4F, 0, 0});  // attribute 335
  EXPECT_EQ(group->IsReadOnly(), S_OK);
  // An empty buffer gives a zero-length value, the one length that 308 accepts.
  CComPtr<IBuffer> empty;
  CreateBuffer(&empty);
  EXPECT_EQ(group->SetAttributeAsBuffer(308, empty), S_OK);
  EXPECT_EQ(group->IsAttributePresent(308), S_OK);
  EXPECT_EQ(group->RemoveAttribute(308), S_OK);
  EXPECT_EQ(group->SetName(u"h"), E_ACCESSDENIED);
  EXPECT_EQ(group->SetAttributeAsU08(300, 1), E_ACCESSDENIED);
}

// Uses Make instead of Item because Item would attach the owner. Without one the write fails and
// the attribute stays absent.
TEST_F(StowerRecordsTest, WithoutOwnerNothingIsWritten) {
  auto item = Make<IStowerItemInternal>(CLSID_StowerItem, IID_IStowerItemInternal);
  item->Init(u"a", SBID_Buddy, nullptr);
  EXPECT_EQ(item->SetAttributeAsU08(300, 1), E_UNEXPECTED);
  EXPECT_EQ(item->IsAttributePresent(300), S_FALSE);
}

// The owner is asked before the list changes. Its own code, E_FAIL here, is not passed on: both
// the write and the removal answer E_UNEXPECTED.
TEST_F(StowerRecordsTest, RefusingOwnerLeavesTheListAlone) {
  auto item = Item(u"a", {0x01, 0x2C, 0, 1, 7});
  owner.refuse = E_FAIL;
  EXPECT_EQ(item->SetAttributeAsU16(300, 5), E_UNEXPECTED);
  EXPECT_EQ(item->RemoveAttribute(300), E_UNEXPECTED);
  EXPECT_EQ(ListOf(item), (Bytes{0x01, 0x2C, 0, 1, 7}));
}

// --- write path -----------------------------------------------------------------------

TEST_F(StowerRecordsTest, SameLengthStaysInPlaceOtherLengthMovesToTheEnd) {
  // Two entries, each a big-endian tag, a big-endian length and the value: 201 (0x00C9) holds 1
  // and 202 (0x00CA) holds 2.
  auto item = Item(u"a", {0x00, 0xC9, 0, 1, 1, 0x00, 0xCA, 0, 1, 2});
  owner.notices.clear();
  EXPECT_EQ(item->SetAttributeAsU08(201, 9), S_OK);
  EXPECT_EQ(ListOf(item), (Bytes{0x00, 0xC9, 0, 1, 9, 0x00, 0xCA, 0, 1, 2}));
  ASSERT_EQ(owner.Count("ModifyItem"), 1u);
  // The snapshot is a full item record: name length and name, then group id, item id and class
  // number (all zero here), then the list length 10 and the old list, in which 201 still holds 1.
  EXPECT_EQ(owner.notices[0].snapshot,
            (Bytes{0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 10, 0x00, 0xC9, 0, 1, 1, 0x00, 0xCA, 0, 1, 2}))
      << "the owner's snapshot must show the record before the change";
  // Two bytes replace one, so the old entry is taken out and the new one is appended behind 202.
  // Code must not rely on an attribute keeping its place in the list.
  EXPECT_EQ(item->SetAttributeAsU16(201, 0x0102), S_OK);
  EXPECT_EQ(ListOf(item), (Bytes{0x00, 0xCA, 0, 1, 2, 0x00, 0xC9, 0, 2, 1, 2}));
  uint32_t value = 0;
  EXPECT_EQ(item->GetAttributeAsUnsignedInteger(202, &value), S_OK);
  EXPECT_EQ(value, 2u);
}

TEST_F(StowerRecordsTest, UnchangedIntegerAnswersOneWithoutNotice) {
  // Both attributes hold the number 7, 201 in four bytes and 202 in two, so a 32-bit write of 7
  // matches the first exactly and the second in value alone.
  auto item = Item(u"a", {0x00, 0xC9, 0, 4, 0, 0, 0, 7, 0x00, 0xCA, 0, 2, 0, 7});
  owner.notices.clear();
  EXPECT_EQ(item->SetAttributeAsU32(201, 7), S_FALSE);
  EXPECT_TRUE(owner.notices.empty());
  // The same number stored in another width is rewritten.
  EXPECT_EQ(item->SetAttributeAsU32(202, 7), S_OK);
  EXPECT_EQ(owner.notices.size(), 1u);
  int32_t size = 0;
  EXPECT_EQ(item->GetAttributeSize(202, &size), S_OK);
  EXPECT_EQ(size, 4);
}

TEST_F(StowerRecordsTest, ReadsOfValues) {
  // Three entries: 300 with five bytes, 301 with none, and 305 with the UTF-8 bytes of U+00E9.
  auto item = Item(u"a", {0x01, 0x2C, 0, 5, 1, 2, 3, 4, 5, 0x01, 0x2D, 0, 0, 0x01, 0x31, 0, 2,
                          0xC3, 0xA9});
  uint32_t value = 9;
  // Five bytes are too many for a 32-bit number and give E_FAIL. A present but empty attribute
  // reads as 0, while an absent one gives E_INVALIDARG, so callers can tell the two apart.
  EXPECT_EQ(item->GetAttributeAsUnsignedInteger(300, &value), E_FAIL);
  EXPECT_EQ(item->GetAttributeAsUnsignedInteger(301, &value), S_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(item->GetAttributeAsUnsignedInteger(302, &value), E_INVALIDARG);
  char16_t* text = nullptr;
  EXPECT_EQ(item->GetAttributeAsString(305, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"\u00e9");
  QuibFreeString(text);
  uint8_t data[4];
  int32_t length = 0;
  // The value does not fit in four bytes, yet the length is still set to 5, which tells the caller
  // how large a buffer to bring.
  EXPECT_EQ(item->GetAttributeData(300, 4, data, &length), E_INVALIDARG);
  EXPECT_EQ(length, 5);
}

// English is stored as the absence of the attribute. Setting it after "de" removes the entry,
// setting it again changes nothing and answers S_FALSE, and GetLanguage then reports an absent
// attribute with a null string.
TEST_F(StowerRecordsTest, LanguageEnRemovesTheAttribute) {
  auto item = Item(u"a");
  EXPECT_EQ(item->SetLanguage(u"de"), S_OK);
  EXPECT_EQ(item->SetLanguage(u"en"), S_OK);
  EXPECT_EQ(item->SetLanguage(u"en"), S_FALSE);
  char16_t* text = nullptr;
  EXPECT_EQ(item->GetLanguage(&text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
}

// --- repair ---------------------------------------------------------------------------

struct RepairCase {
  const char* name;
  Bytes list;
  uint32_t read300;  // what a read of tag 300 sees (0xFFFF: absent)
  // The list expected after one repair pass, byte for byte.
  Bytes repaired;
};

class AttributeRepairTest : public StowerRecordsTest,
                            public ::testing::WithParamInterface<RepairCase> {};

// Reads first, on the damaged list, then repairs it. The read must already give the answer the
// repaired list would give, so repair never changes what a caller sees for tag 300.
TEST_P(AttributeRepairTest, ReadsAndRepairs) {
  const RepairCase& c = GetParam();
  auto item = Item(u"a", c.list);
  // The integrity calls are made on TStowerObject, not on the interface, so the cast goes through
  // the implementation template. static_cast checks nothing at run time; it holds because
  // CLSID_StowerItem creates that class.
  auto* object = static_cast<ZOLT::TStowerObject*>(
      static_cast<ZOLT::TStowerObjectImpl<IStowerItemInternal>*>(item.operator IStowerItemInternal*()));
  uint32_t value = 0;
  HRESULT hr = item->GetAttributeAsUnsignedInteger(300, &value);
  if (c.read300 == 0xFFFF) {
    EXPECT_EQ(hr, E_INVALIDARG);
  } else {
    EXPECT_EQ(value, c.read300);
  }
  EXPECT_TRUE(object->NeedsRepair());
  // S_FALSE means the list was changed; the second call must find nothing left to do and answer
  // S_OK.
  EXPECT_EQ(object->VerifyAttributeIntegrity(), S_FALSE);
  EXPECT_EQ(ListOf(item), c.repaired);
  EXPECT_EQ(object->VerifyAttributeIntegrity(), S_OK) << "a repaired list needs no more repair";
}

// For a repeated tag the last entry wins: 300 holds 1 and then 2, reads as 2, and repair drops the
// first. An entry that claims more bytes than remain is dropped, as with the length 9 followed by
// a single byte, and so is a header cut after one byte. The row "both" needs the two repairs in
// one pass.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeRepairTest,
    ::testing::Values(
        RepairCase{"repeated", {0x01, 0x2C, 0, 1, 1, 0x00, 0xC9, 0, 0, 0x01, 0x2C, 0, 1, 2}, 2,
                   {0x00, 0xC9, 0, 0, 0x01, 0x2C, 0, 1, 2}},
        RepairCase{"truncated", {0x00, 0xC9, 0, 0, 0x01, 0x2C, 0, 9, 1}, 0xFFFF, {0x00, 0xC9, 0, 0}},
        RepairCase{"cut header", {0x01, 0x2C, 0, 1, 4, 0x01}, 4, {0x01, 0x2C, 0, 1, 4}},
        RepairCase{"both", {0x01, 0x2C, 0, 1, 1, 0x01, 0x2C, 0, 1, 3, 0x00, 0xC9, 0, 5}, 3,
                   {0x01, 0x2C, 0, 1, 3}}),
    [](const auto& info) {
      std::string name = info.param.name;
      // gtest does not allow spaces in test names, so "cut header" becomes "cut_header".
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

// --- order list -----------------------------------------------------------------------

TEST_F(StowerRecordsTest, OrderListEdits) {
  auto item = Item(u"a");
  auto* object = static_cast<ZOLT::TStowerObject*>(
      static_cast<ZOLT::TStowerObjectImpl<IStowerItemInternal>*>(item.operator IStowerItemInternal*()));
  int32_t count = 9, index = 0;
  // Without a list the answer is S_FALSE, and the count is still set, replacing the 9.
  EXPECT_EQ(object->OrderGetNumIds(&count), S_FALSE);
  EXPECT_EQ(count, 0);
  // The ids run [5], [5,7], [3,5,7]. Inserting at 4 is refused because the list has three entries,
  // and moving index 0 to 2 gives [5,7,3]. Moving an entry onto itself answers S_FALSE.
  EXPECT_EQ(object->OrderInsertId(0, 5), S_OK);
  EXPECT_EQ(object->OrderInsertId(1, 7), S_OK);
  EXPECT_EQ(object->OrderInsertId(0, 3), S_OK);
  EXPECT_EQ(object->OrderInsertId(4, 1), E_INVALIDARG);
  EXPECT_EQ(object->OrderMoveId(0, 2), S_OK);
  EXPECT_EQ(object->OrderMoveId(1, 1), S_FALSE);
  // The order list is itself attribute 200 (0x00C8): three big-endian 16-bit ids, hence the length
  // 6.
  EXPECT_EQ(ListOf(item), (Bytes{0x00, 0xC8, 0, 6, 0, 5, 0, 7, 0, 3}));
  // A missing id sets the index to -1 as well as failing.
  EXPECT_EQ(object->OrderGetIndex(9, &index), E_FAIL);
  EXPECT_EQ(index, -1);
  // The argument is an index, not an id: 3 is refused as past the end although id 3 is in the
  // list. Removing index 0 leaves [7,3], so id 3 is then at index 1.
  EXPECT_EQ(object->OrderRemoveId(3), E_INVALIDARG);
  EXPECT_EQ(object->OrderRemoveId(0), S_OK);
  EXPECT_EQ(object->OrderGetIndex(3, &index), S_OK);
  EXPECT_EQ(index, 1);
}

TEST_F(StowerRecordsTest, OrderListBeyondTheStackArray) {
  // 300 ids take 600 bytes plus the header, so the cap is raised well above that.
  owner.maxItemAttributesLen = 4000;
  auto item = Item(u"a");
  auto* object = static_cast<ZOLT::TStowerObject*>(
      static_cast<ZOLT::TStowerObjectImpl<IStowerItemInternal>*>(item.operator IStowerItemInternal*()));
  std::vector<uint16_t> ids(300);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint16_t>(1000 - i);
  ASSERT_EQ(object->OrderSetIds(300, ids.data()), S_OK);
  // Index 300 equals the current count, which makes this an append.
  EXPECT_EQ(object->OrderInsertId(300, 1), S_OK);
  // The uint16_t operands are promoted to int before the subtraction, so the difference can go
  // negative and the sort is ascending: the appended 1 comes first and 1000 last.
  EXPECT_EQ(object->OrderSortIds([](uint16_t a, uint16_t b, void*) { return a - b; }, nullptr), S_OK);
  uint16_t first = 0, last = 0;
  object->OrderGetId(0, &first);
  object->OrderGetId(300, &last);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 1000);
}

// --- groups ---------------------------------------------------------------------------

TEST_F(StowerRecordsTest, InsertClassFilterAndTakeExisting) {
  auto group = Group(u"Friends", 4);
  CComPtr<IStowerItem> permit, custom, buddy, again;
  // A group takes buddies and unknown custom classes but not permit entries. The refused insert is
  // not reported to the owner, which is why two InsertItem notices are expected below.
  EXPECT_EQ(group->AddItem(u"p", SBID_Permit, &permit, false), E_INVALIDARG);
  EXPECT_EQ(group->AddItem(u"c", kCustomClass, &custom, false), S_OK);
  EXPECT_EQ(group->AddItem(u"John Doe", SBID_Buddy, &buddy, false), S_OK);
  EXPECT_EQ(owner.Count("InsertItem"), 2u);
  // Names are compared without case and spaces, so "johndoe" collides with "John Doe". On refusal
  // the out pointer stays null.
  EXPECT_EQ(group->InsertItem(0, u"johndoe", SBID_Buddy, &again, false), kStowerRecordsPresent);
  EXPECT_EQ(again, nullptr);
  // With takeExisting the item moves to the end and is handed out.
  EXPECT_EQ(group->MoveItem(1, 0), S_OK);
  EXPECT_EQ(group->AddItem(u"JOHNDOE", SBID_Buddy, &again, true), S_OK);
  EXPECT_EQ(again, buddy);
  int32_t index = -1;
  EXPECT_EQ(group->GetItemIndex(buddy, &index), S_OK);
  EXPECT_EQ(index, 1);
  uint16_t groupId = 0;
  buddy->GetGroupId(&groupId);
  EXPECT_EQ(groupId, 4);
  CComPtr<IStowerItem> refused;
  EXPECT_EQ(group->AddItem(u"", SBID_Buddy, &refused, false), E_INVALIDARG);
  owner.maxNameLen = 3;
  EXPECT_EQ(group->AddItem(u"abcd", SBID_Buddy, &refused, false), kTooLong);
  EXPECT_EQ(refused, nullptr);
}

// An item may change the case and spacing of its name but not the name itself: "JohnDoe" has the
// same normal form as "john doe", "jon" does not. A repeated Init is held to the same rule and
// must also keep the class, so "JOHN DOE" as a deny entry is refused. Interaction items are exempt
// and can be given a new name by Init.
TEST_F(StowerRecordsTest, ItemRenameStaysWithinTheNormalForm) {
  auto item = Item(u"john doe");
  EXPECT_EQ(item->SetName(u"john doe"), S_FALSE);
  EXPECT_EQ(item->SetName(u"JohnDoe"), S_OK);
  EXPECT_EQ(NameOf(item), u"JohnDoe");
  EXPECT_EQ(item->SetName(u"jon"), E_INVALIDARG);
  EXPECT_EQ(item->Init(u"other", SBID_Buddy, nullptr), E_UNEXPECTED);
  EXPECT_EQ(item->Init(u"JOHN DOE", SBID_Deny, nullptr), E_UNEXPECTED);
  auto interaction = Item(u"x", {}, SBID_Interaction);
  EXPECT_EQ(interaction->Init(u"y", SBID_Interaction, nullptr), S_OK);
}

TEST_F(StowerRecordsTest, GroupRename) {
  auto work = Group(u"Work", 1);
  auto home = Group(u"Home", 2);
  // Group names also clash regardless of case.
  EXPECT_EQ(home->SetName(u"WORK"), kStowerRecordsPresent);
  EXPECT_EQ(home->SetName(u""), E_INVALIDARG);
  owner.maxNameLen = 4;
  EXPECT_EQ(home->SetName(u"House"), kTooLong);
  EXPECT_EQ(work->SetName(u"work"), S_OK) << "a group may change the case of its own name";
  // The refused renames must not reach the owner, so just the change to "work" is counted.
  EXPECT_EQ(owner.Count("RenameGroup"), 1u);
}

TEST_F(StowerRecordsTest, ReadOnlyGroupStillLosesItems) {
  auto group = Group(u"g", 1);
  CComPtr<IStowerItem> a, b;
  ASSERT_EQ(group->AddItem(u"a", SBID_Buddy, &a, false), S_OK);
  ASSERT_EQ(group->AddItem(u"b", SBID_Buddy, &b, false), S_OK);
  // Mark the group read-only as the server would.
  CComPtr<IBuffer> list;
  // The marker, tag 100 with no value, is appended to the bytes the group already holds, so
  // whatever the two adds stored is kept.
  group->GetAttributesBuffer(&list);
  list->SetPosition(0);
  Bytes bytes = StowerRecordsBytesOf(list);
  bytes.insert(bytes.end(), {0, 100, 0, 0});
  // A second Init with the same name replaces the list and keeps the items; the final count of 1
  // after one removal depends on that.
  group->Init(u"g", StowerRecordsBufferOf(bytes));
  EXPECT_EQ(group->IsReadOnly(), S_OK);
  CComPtr<IStowerItem> c;
  EXPECT_EQ(group->AddItem(u"c", SBID_Buddy, &c, false), E_ACCESSDENIED);
  EXPECT_EQ(group->MoveItem(0, 1), E_ACCESSDENIED);
  EXPECT_EQ(group->SortItems(), E_ACCESSDENIED);
  EXPECT_EQ(group->RemoveItem(0), S_OK);
  int32_t count = 0;
  group->GetNumItems(&count);
  EXPECT_EQ(count, 1);
}

// The normal forms are "ab", "abc" and "zed". Comparing the raw text would put "Ab c" and "Zed"
// before "a b", because capitals have lower character codes.
TEST_F(StowerRecordsTest, SortByNormalName) {
  auto group = Group(u"g", 1);
  for (const char16_t* name : {u"Zed", u"a b", u"Ab c"}) {
    CComPtr<IStowerItem> item;
    ASSERT_EQ(group->AddItem(name, SBID_Buddy, &item, false), S_OK);
  }
  EXPECT_EQ(group->SortItems(), S_OK);
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < 3; ++i) {
    CComPtr<IStowerItem> item;
    group->GetItem(i, &item);
    names.push_back(NameOf(item));
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a b", u"Ab c", u"Zed"}));
}

struct IntegrityCase {
  // Ids of the items put into the group, in this order.
  std::vector<uint16_t> items;
  // Ids stored in attribute 200 beforehand; empty means the attribute is absent.
  std::vector<uint16_t> order;
  std::vector<uint16_t> expected;
  // S_FALSE when the order list had to be corrected, S_OK when it already matched the items.
  HRESULT result;
};

class GroupIntegrityTest : public StowerRecordsTest,
                           public ::testing::WithParamInterface<IntegrityCase> {};

// Stores an order list first and then inserts the items with InternalInsertItem, which leaves that
// list as it is. That is how the two can disagree until VerifyIntegrity brings them together.
TEST_P(GroupIntegrityTest, OrderListFollowsTheItems) {
  const IntegrityCase& c = GetParam();
  Bytes list;
  if (!c.order.empty()) {
    // The length is written as a single low byte, so a case can hold at most 127 ids.
    list = {0x00, 0xC8, 0, static_cast<uint8_t>(2 * c.order.size())};
    for (uint16_t id : c.order) list.insert(list.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  }
  auto group = Group(u"g", 1, list);
  for (uint16_t id : c.items) {
    auto item = Item((u"n" + std::u16string(1, static_cast<char16_t>(u'a' + id))).c_str());
    ASSERT_EQ(group->InternalInsertItem(item, id), S_OK);
  }
  EXPECT_EQ(group->VerifyIntegrity(), c.result);
  std::vector<uint16_t> order;
  // GetItem walks the items in list order and fails past the end, which stops the loop.
  for (int32_t i = 0;; ++i) {
    CComPtr<IStowerItem> item;
    if (group->GetItem(i, &item) != S_OK) break;
    uint16_t id = 0;
    item->GetId(&id);
    order.push_back(id);
  }
  EXPECT_EQ(order, c.expected);
}

// Repeated and unknown ids are dropped, so {5,5,9} with item 5 becomes {5}. Items missing from the
// list are appended, so {5} with items 5 and 7 becomes {5,7}. A complete list keeps its own order,
// as {7,5} shows.
INSTANTIATE_TEST_SUITE_P(Table, GroupIntegrityTest,
                         ::testing::Values(IntegrityCase{{}, {}, {}, S_OK},
                                           IntegrityCase{{5}, {5, 5, 9}, {5}, S_FALSE},
                                           IntegrityCase{{5, 7}, {5}, {5, 7}, S_FALSE},
                                           IntegrityCase{{5, 7}, {7, 5}, {7, 5}, S_OK},
                                           IntegrityCase{{3}, {}, {3}, S_FALSE},
                                           IntegrityCase{{}, {4}, {}, S_FALSE}));

TEST_F(StowerRecordsTest, FullGroupRefusesAnotherItemId) {
  auto group = Group(u"g", 1);
  // Takes every id from 1 to 0x7FFF. The insert with id 0 that follows then finds none free and
  // answers with the limit code.
  for (uint16_t id = 1; id <= 0x7FFF; ++id) {
    auto item = Make<IStowerItemInternal>(CLSID_StowerItem, IID_IStowerItemInternal);
    // The second character runs from 0x101 to 0x80FF, which stays below the surrogate range and
    // keeps each name valid UTF-16.
    item->Init((u"u" + std::u16string(1, static_cast<char16_t>(0x100 + id))).c_str(), SBID_Buddy,
               nullptr);
    ASSERT_EQ(group->InternalInsertItem(item, id), S_OK);
  }
  auto extra = Item(u"extra");
  EXPECT_EQ(group->InternalInsertItem(extra, 0), kStowerRecordsLimit);
  group->RemoveAllItems();
}

// --- set-once values and class ids ----------------------------------------------------

TEST_F(StowerRecordsTest, ClassIdsAndSetOnce) {
  auto family = Make<IStowerClassInternal>(CLSID_StowerClass, IID_IStowerClassInternal);
  // Init gives a built-in class its fixed number, 3 for deny. Setting that number again is
  // harmless, but another number or another GUID is refused.
  family->Init(SBID_Deny, u"deny", u"", nullptr);
  uint16_t id = 0;
  family->GetId(&id);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(family->SetId(3), S_FALSE);
  EXPECT_EQ(family->SetId(4), E_UNEXPECTED);
  EXPECT_EQ(family->Init(SBID_Permit, u"x", u"", nullptr), E_UNEXPECTED);
  auto custom = Make<IStowerClassInternal>(CLSID_StowerClass, IID_IStowerClassInternal);
  custom->Init(kCustomClass, u"c", u"", nullptr);
  // Numbers for custom classes start at 1024, so 1023 is refused and leaves the class free to take
  // 1024 next.
  EXPECT_EQ(custom->SetId(1023), E_INVALIDARG);
  EXPECT_EQ(custom->SetId(1024), S_OK);
  EXPECT_EQ(custom->SetStowbin(&owner), S_OK);
  EXPECT_EQ(custom->SetStowbin(&owner), S_FALSE);
  // 17 characters are too long for a class name; for the URL the edge is 80 accepted and 81
  // refused.
  EXPECT_EQ(custom->SetName(u"0123456789abcdefg"), E_INVALIDARG);
  EXPECT_EQ(custom->SetUrl(std::u16string(81, u'u').c_str()), E_INVALIDARG);
  EXPECT_EQ(custom->SetUrl(std::u16string(80, u'u').c_str()), S_OK);
  auto item = Item(u"a");
  // A group id can be set once: the same value again answers S_FALSE, a different one
  // E_UNEXPECTED.
  EXPECT_EQ(item->SetGroupId(2), S_OK);
  EXPECT_EQ(item->SetGroupId(2), S_FALSE);
  EXPECT_EQ(item->SetGroupId(3), E_UNEXPECTED);

  EXPECT_EQ(StowbinIsKnownUuid(SBID_CustomEmoticons), S_OK);
  EXPECT_EQ(StowbinIsKnownUuid(kCustomClass), S_FALSE);
  EXPECT_EQ(StowbinIsValidUuid(SBID_Watch, 0x2001), S_OK);
  EXPECT_EQ(StowbinIsValidUuid(SBID_Permit, 0x2001), S_FALSE);
  EXPECT_EQ(StowbinIsValidUuid(kCustomClass, 0), S_OK);
  // A kind without a list of its own maps to GUID_NULL.
  EXPECT_TRUE(StowbinGetPixoListUuid(StowbinPixoListKind(3)) == GUID_NULL);
}

// --- wire forms -----------------------------------------------------------------------

TEST_F(StowerRecordsTest, ClassRecordRoundTrip) {
  const Bytes record = {0x04, 0x00,                                    // number 1024
                        0, 2, 'C', 'x',                                // name
                        0x12, 0x34, 0x56, 0x78, 0x11, 0x11, 0x22, 0x22,  // GUID
                        1, 2, 3, 4, 5, 6, 7, 8,
                        0, 1, 'u',                                     // URL
                        0, 5, 0x01, 0x2C, 0, 1, 9};                    // attributes
  auto input = StowerRecordsBufferOf(record);
  ZOLT::SStowbinClassRecord read;
  ASSERT_EQ(ZOLT::StowbinReadClassRecord(input, read), S_OK);
  EXPECT_EQ(read.number, 1024);
  EXPECT_TRUE(read.uuid == kCustomClass);
  auto cls = Make<IStowerClassInternal>(CLSID_StowerClass, IID_IStowerClassInternal);
  // Feeds the parsed fields into a fresh class object, so the comparison after Dump checks reader
  // and writer against the same bytes.
  cls->Init(read.uuid, read.name.GetString(), read.url.GetString(), read.attributes);
  cls->SetId(read.number);
  CComPtr<IBuffer> out;
  CreateBuffer(&out);
  ASSERT_EQ(cls->Dump(out), S_OK);
  EXPECT_EQ(StowerRecordsBytesOf(out), record);
  EXPECT_EQ(cls->Dump(nullptr), E_UNEXPECTED);
}

TEST_F(StowerRecordsTest, ItemRecordsRoundTrip) {
  // An item record stores the class number, not the GUID, so Dump has to find the class through
  // the owner. Without this entry there would be no 0x0456 to write.
  owner.classes[kCustomClass] = [&] {
    auto cls = Make<IStowerClassInternal>(CLSID_StowerClass, IID_IStowerClassInternal);
    cls->Init(kCustomClass, u"c", u"", nullptr);
    cls->SetId(0x0456);
    return CComPtr<IStowerClass>(cls.operator IStowerClassInternal*());
  }();
  auto item = Item(u"\u00e9a", {0x01, 0x31, 0, 1, 'm'}, kCustomClass);
  item->SetId(0x0102);
  item->SetGroupId(0x0007);
  CComPtr<IBuffer> out;
  CreateBuffer(&out);
  ASSERT_EQ(item->Dump(out), S_OK);
  // The name length counts UTF-8 bytes, 3 for two characters. Then come group id 7, item id
  // 0x0102, class number 0x0456 and five bytes of attributes.
  const Bytes record = {0, 3, 0xC3, 0xA9, 'a', 0, 7, 1, 2, 0x04, 0x56, 0, 5, 0x01, 0x31, 0, 1, 'm'};
  EXPECT_EQ(StowerRecordsBytesOf(out), record);
  auto group = Group(u"G", 9);
  CComPtr<IBuffer> groupOut;
  CreateBuffer(&groupOut);
  ASSERT_EQ(group->Dump(groupOut), S_OK);
  // Groups share the item layout: name, group id 9, item id 0, class number 1 and an empty list.
  EXPECT_EQ(StowerRecordsBytesOf(groupOut), (Bytes{0, 1, 'G', 0, 9, 0, 0, 0, 1, 0, 0}));

  auto input = StowerRecordsBufferOf(record);
  ZOLT::SStowbinItemRecord read;
  ASSERT_EQ(ZOLT::StowbinReadItemRecord(input, read), S_OK);
  EXPECT_EQ(read.groupId, 7);
  EXPECT_EQ(read.itemId, 0x0102);
  EXPECT_EQ(read.classNumber, 0x0456);
  EXPECT_EQ(std::u16string(read.name.GetString()), u"\u00e9a");
  EXPECT_EQ(StowerRecordsBytesOf(read.attributes), (Bytes{0x01, 0x31, 0, 1, 'm'}));
}

TEST_F(StowerRecordsTest, RecordsCutShortFailAndRewind) {
  const Bytes record = {0, 1, 'a', 0, 7, 1, 2, 0, 0, 0, 5, 0x01, 0x31, 0, 1, 'm'};
  // Cuts the 16-byte record at each length from 0 to 15, so every field boundary and every spot
  // inside a field is tried.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    auto input = StowerRecordsBufferOf(Bytes(record.begin(), record.begin() + static_cast<long>(cut)));
    ZOLT::SStowbinItemRecord item;
    EXPECT_EQ(ZOLT::StowbinReadItemRecord(input, item), E_FAIL) << "cut at " << cut;
    int32_t position = -1;
    input->GetPosition(&position);
    // A failed read must put the position back to 0; the class read below starts from the same
    // buffer and relies on it.
    EXPECT_EQ(position, 0);
    ZOLT::SStowbinClassRecord cls;
    // Read as a class record, the bytes 'a' and 0 form the name length 0x6100, far more than the
    // record holds, so this fails at every cut too.
    EXPECT_EQ(ZOLT::StowbinReadClassRecord(input, cls), E_FAIL);
  }
}

// --- bits, score, changes -------------------------------------------------------------

TEST_F(StowerRecordsTest, BitSetLimits) {
  // With no item attached the set lives in memory. Bit 2047 is the highest accepted and needs byte
  // 256; 2048 and -1 are ignored and do not grow the set.
  ZOLT::TStowbinBits bits(nullptr, 215, false);
  bits.SetBit(2047, true);
  EXPECT_EQ(bits.GetByteCount(), 256);
  EXPECT_TRUE(bits.GetBit(2047));
  EXPECT_FALSE(bits.GetBit(2046));
  bits.SetBit(2048, true);
  bits.SetBit(-1, true);
  EXPECT_EQ(bits.GetByteCount(), 256);
  EXPECT_FALSE(bits.GetBit(2048));

  ZOLT::TStowbinBits small(nullptr, 215, false);
  small.SetBit(0, true);
  small.SetBit(9, true);
  EXPECT_EQ(small.GetByteCount(), 2);
  // Bits 0 and 9 give 0x0001 + 0x0200, and two bytes are enough to hold bit 9.
  EXPECT_EQ(small.GetBits(), 0x0201u);

  owner.maxItemAttributesLen = 1000;
  auto item = Item(u"prefs");
  ZOLT::TStowbinBits stored(item, 201, true);
  stored.SetBits(0);
  stored.SetBit(3, true);
  ASSERT_EQ(stored.Dump(), S_OK);
  uint32_t value = 0;
  item->GetAttributeAsUnsignedInteger(201, &value);
  EXPECT_EQ(value, 8u);
  // A second object loads the set, so the bit must have travelled through attribute 201, where bit
  // 3 is stored as the number 8.
  ZOLT::TStowbinBits loaded(item, 201, true);
  ASSERT_EQ(loaded.Load(), S_OK);
  EXPECT_TRUE(loaded.GetBit(3));
}

TEST_F(StowerRecordsTest, FrequencyScore) {
  // Time 0x01020304, then 2.5f big-endian (0x40200000).
  auto item = Item(u"a", {0x00, 0x6D, 0, 8, 1, 2, 3, 4, 0x40, 0x20, 0, 0});
  double score = 0;
  EXPECT_EQ(item->GetFrequencyScore(&score), S_OK);
  // The stored score and time go to the owner unchanged, and the result is what the owner makes of
  // them. 2.5 is exact in binary, so these comparisons need no tolerance.
  EXPECT_EQ(owner.lastScore, 2.5);
  EXPECT_EQ(owner.lastTime, 0x01020304);
  EXPECT_EQ(score, 2.5 * TFakeStowbinOwner::kDecay);
  // A value one byte short of time plus float is refused instead of being read in part.
  auto shortItem = Item(u"b", {0x00, 0x6D, 0, 7, 1, 2, 3, 4, 0x40, 0x20, 0});
  EXPECT_EQ(shortItem->GetFrequencyScore(&score), E_FAIL);
  // Attribute 109 can be removed but not written through SetAttributeData, not even with an empty
  // value.
  EXPECT_EQ(item->RemoveAttribute(109), S_OK);
  EXPECT_EQ(item->GetFrequencyScore(&score), E_FAIL);
  EXPECT_EQ(item->SetAttributeData(109, 0, nullptr), E_INVALIDARG);
}

TEST_F(StowerRecordsTest, ChangeRecords) {
  CComPtr<IStowbinChanges> changes;
  ASSERT_EQ(ZOLT::CreateStowbinChanges(&changes), S_OK);
  auto item = Item(u"a");
  // A deletion has a before record and no after record; the error may be null.
  EXPECT_EQ(changes->AddItemChange(StowbinChangeKind_Delete, item, nullptr, nullptr), S_OK);
  int32_t count = 0;
  changes->GetNumItemChanges(&count);
  EXPECT_EQ(count, 1);
  StowbinChangeKind kind = StowbinChangeKind_Insert;
  CComPtr<IStowerItem> before, after;
  CComPtr<IError> error;
  EXPECT_EQ(changes->GetItemChange(0, &kind, &before, &after, &error), S_OK);
  EXPECT_EQ(kind, StowbinChangeKind_Delete);
  EXPECT_EQ(before, static_cast<IStowerItem*>(item));
  EXPECT_EQ(after, nullptr);
  CComPtr<IStowerItem> b2, a2;
  CComPtr<IError> e2;
  // Index 1 equals the count and is out of range. A null out pointer is refused even when the
  // index is good.
  EXPECT_EQ(changes->GetItemChange(1, &kind, &b2, &a2, &e2), E_INVALIDARG);
  EXPECT_EQ(changes->GetItemChange(0, &kind, nullptr, &a2, &e2), E_POINTER);
  CComPtr<IStowerClass> cb, ca;
  // Class changes are kept apart from item changes, so index 0 is out of range here although one
  // item change exists.
  EXPECT_EQ(changes->GetClassChange(0, &kind, &cb, &ca, &e2), E_INVALIDARG);
}

}  // namespace
