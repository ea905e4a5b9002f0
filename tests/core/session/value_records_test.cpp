// Buddy-art items, UUID sets, buddy feeds and upgrade notices: made by class id,
// compared and written in their wire forms.
#include <functional>
#include <string>
#include <vector>

#include "core/net/kemo.h"
#include "interfaces/session_values.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// The answer of the item setters when the data does not fit the one-byte length of the wire form,
// that is, more than 255 bytes.
constexpr HRESULT kTooLong = QUIB_HR(0x80040201u);
// Sixteen bytes, the one digest length that the id setter is shown to accept; the accessor test
// has 15 refused.
constexpr const char* kDigest = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";

// Values are made by class id, as client code would make them, and judged mainly by the bytes they
// write. Comparing whole dumps catches wrong order, wrong lengths and stray bytes at once.
class ValueRecordsTest : public ZoltTest::TCoreFixture {
 protected:
  // The caller must name the interface type and pass the matching interface id; the cast hides a
  // mismatch from the compiler. The typed helpers below keep the pairs together.
  template <class I>
  CComPtr<I> Make(const GUID& clsid, const GUID& iid) {
    CComPtr<I> object;
    EXPECT_EQ(DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object)), S_OK);
    return object;
  }
  CComPtr<IPixoItem> NewItem() { return Make<IPixoItem>(CLSID_PixoItem, IID_IPixoItem); }
  CComPtr<IUuidSet> NewSet() { return Make<IUuidSet>(CLSID_UuidSet, IID_IUuidSet); }
  // The kind selects the wire form. The text is returned even when a failure is expected, so a
  // test can compare it with "" and prove that nothing was written before the refusal.
  std::string DumpOf(IUnknown* object, int32_t kind, HRESULT expected = S_OK) {
    BufferPtr out = NewBuffer();
    EXPECT_EQ(KemoDumpObject(object, out, kind), expected);
    return HexOf(out);
  }
};

// --- Buddy-art items ---------------------------------------------------------------

TEST_F(ValueRecordsTest, PixoItemWireForms) {
  // The lambda below captures this by reference, so it has to stay alive until the loop has run.
  std::vector<uint8_t> digest = Bytes(kDigest);
  // The full form is a two-byte type, one byte of flags, one byte of length, then the data. A
  // digest gives flags 1 and length 10, which is 16. The text id "AQID" is base64 and is stored
  // decoded as 01 02 03 with flags 0. Plain data has flags 4. In the last row C1 is written as 01,
  // while GetFlags still reports C1.
  struct SCase {
    const char* name;
    std::function<void(IPixoItem*)> build;
    int32_t kind;
    const char* bytes;
    uint32_t flags;
  } cases[] = {
      {"digest id", [&](IPixoItem* i) { i->SetType(1); i->SetIdFromDigest(16, digest.data()); }, 0,
       "00 01 01 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", 1},
      {"text id", [](IPixoItem* i) { i->SetType(0x0C); i->SetId(u"AQID"); }, 0, "00 0C 00 03 01 02 03", 0},
      {"data", [](IPixoItem* i) { i->SetType(2); i->SetDataAsBuffer(BufferOf("CA FE")); }, 0,
       "00 02 04 02 CA FE", 4},
      {"kind 1 leaves out the type", [](IPixoItem* i) { i->SetType(2); i->SetDataAsBuffer(BufferOf("CA")); },
       1, "04 01 CA", 4},
      {"loaded flags kept whole, written masked",
       [](IPixoItem* i) { KemoLoadObject(i, BufferOf("00 01 C1 00"), 0); }, 0, "00 01 01 00", 0xC1},
  };
  for (const auto& c : cases) {
    CComPtr<IPixoItem> item = NewItem();
    c.build(item);
    EXPECT_EQ(DumpOf(item, c.kind), HexOf(c.bytes)) << c.name;
    // 99 is not a flag value in the table, so an unwritten output cannot pass.
    uint32_t flags = 99;
    item->GetFlags(&flags);
    EXPECT_EQ(flags, c.flags) << c.name;
  }
}

TEST_F(ValueRecordsTest, PixoItemRoundTripAndAccessors) {
  CComPtr<IPixoItem> item = NewItem();
  PixoItemType type = 0;
  EXPECT_EQ(item->GetType(&type), E_UNEXPECTED);
  // A failed dump must leave the buffer empty. Kind 1 leaves the type out of the record, as the
  // table above shows.
  EXPECT_EQ(DumpOf(item, 0, E_FAIL), "");  // the full form needs a type

  // Data can be set and read back before the item has a type; the type matters for the full dump.
  ASSERT_EQ(item->SetDataAsString(u"hello", u"en"), S_OK);
  char16_t* text = nullptr;
  char16_t* language = nullptr;
  ASSERT_EQ(item->GetDataAsString(&text, &language), S_OK);
  EXPECT_EQ(Take(text), u"hello");
  EXPECT_EQ(Take(language), u"en");
  EXPECT_EQ(item->GetId(&text), E_UNEXPECTED);  // flags 4: data, not an id

  CComPtr<IPixoItem> id = NewItem();
  id->SetIdFromDigest(16, Bytes(kDigest).data());
  BufferPtr data;
  EXPECT_EQ(id->GetDataAsBuffer(&data), E_UNEXPECTED);  // flags 1: an id
  ASSERT_EQ(id->SetId(u"AQIDBAUGBwg="), S_OK);          // 8 bytes replace the 16
  ASSERT_EQ(id->GetId(&text), S_OK);
  EXPECT_EQ(Take(text), u"AQIDBAUGBwg=");
  id->SetType(3);
  // The flags byte is 00, not 01: SetId replaced the kind of id along with its bytes, so nothing
  // of the digest remains.
  EXPECT_EQ(DumpOf(id, 0), HexOf("00 03 00 08 01 02 03 04 05 06 07 08"));
  // The array does hold 16 bytes, so it is the length argument that is refused.
  EXPECT_EQ(id->SetIdFromDigest(15, Bytes(kDigest).data()), E_INVALIDARG);

  CComPtr<IPixoItem> computed = NewItem();
  // The digest is MD5: 61 62 63 is "abc", and the bytes expected below are its published MD5
  // value. The item holds that digest as an id with flags 1, not the data.
  ASSERT_EQ(computed->SetIdFromComputedDigest(BufferOf("61 62 63")), S_OK);
  computed->SetType(1);
  EXPECT_EQ(DumpOf(computed, 0),
            HexOf("00 01 01 10 90 01 50 98 3C D2 4F B0 D6 96 3F 7D 28 E1 7F 72"));

  CComPtr<IPixoItem> loaded;
  // KemoMakeObject creates and loads in one call, so this covers the way from an item to bytes and
  // back to an equal item.
  ASSERT_EQ(KemoMakeObject(CLSID_PixoItem, BufferOf(DumpOf(id, 0).c_str()), 0, IID_IPixoItem,
                           reinterpret_cast<void**>(&loaded)),
            S_OK);
  EXPECT_EQ(loaded->IsEqual(id), S_OK);
  CComPtr<IPixoItem> clone;
  ASSERT_EQ(id->Clone(&clone), S_OK);
  EXPECT_EQ(clone->IsEqual(id), S_OK);
  // The change must not reach the original, and it shows that the type takes part in the
  // comparison.
  clone->SetType(4);
  EXPECT_EQ(clone->IsEqual(id), S_FALSE);
  EXPECT_EQ(id->IsEqual(nullptr), S_FALSE);
  // A fresh item counts as equal to null, an item with content does not. UUID sets follow the same
  // rule.
  EXPECT_EQ(NewItem()->IsEqual(nullptr), S_OK);
  // The length byte says five and a single byte follows.
  EXPECT_EQ(KemoLoadObject(NewItem(), BufferOf("00 01 04 05 AA"), 0), E_FAIL);
}

TEST_F(ValueRecordsTest, PixoItemRefusesDataLongerThanItsLengthByte) {
  // 256 is the smallest size that a one-byte length cannot hold; cut to a byte it would be written
  // as 0.
  std::vector<uint8_t> big(256, 0x41);
  BufferPtr bigBuffer;
  CreateBuffer(256, big.data(), &bigBuffer);
  std::u16string bigText(300, u'a');
  // 256 bytes as base64.
  std::u16string bigId;
  // "QUFB" decodes to three bytes 41, so 85 repeats give 255, and "QQ==" adds one more to reach
  // 256. The limit thus applies to the decoded bytes, not to the length of the text.
  for (int i = 0; i < 85; ++i) bigId += u"QUFB";
  bigId += u"QQ==";
  struct SCase {
    const char* name;
    std::function<HRESULT(IPixoItem*)> set;
  } cases[] = {
      {"buffer", [&](IPixoItem* i) { return i->SetDataAsBuffer(bigBuffer); }},
      {"string", [&](IPixoItem* i) { return i->SetDataAsString(bigText.c_str(), u"en"); }},
      {"id", [&](IPixoItem* i) { return i->SetId(bigId.c_str()); }},
  };
  for (const auto& c : cases) {
    CComPtr<IPixoItem> item = NewItem();
    item->SetType(1);
    // The item starts with good data, so the dump below can show that a refused setter has left it
    // alone.
    item->SetDataAsBuffer(BufferOf("01"));
    EXPECT_EQ(c.set(item), kTooLong) << c.name;
    EXPECT_EQ(DumpOf(item, 0), HexOf("00 01 04 01 01")) << c.name << ": the item changed";
  }
  // A kept buffer that grows afterwards is refused at the dump, not cut.
  CComPtr<IPixoItem> item = NewItem();
  item->SetType(1);
  BufferPtr kept = NewBuffer();
  // The item keeps a reference to the buffer instead of copying it. The size check in the setter
  // sees an empty buffer here, which is why the dump has to check again.
  item->SetDataAsBuffer(kept);
  kept->PutBlock(256, big.data());
  EXPECT_EQ(DumpOf(item, 0, E_FAIL), "");
}

// --- UUID sets ---------------------------------------------------------------------

const GUID kOther = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(ValueRecordsTest, UuidSetShortAndFullForms) {
  CComPtr<IUuidSet> set = NewSet();
  // Kind 1 holds two-byte short ids, so these four bytes are two entries, 1341 and 0001.
  ASSERT_EQ(KemoLoadObject(set, BufferOf("13 41 00 01"), 1), S_OK);
  GUID one = RVID_ShortCaps;
  // A short id stands for a GUID of the RVID_ShortCaps family and fills the low half of Data1:
  // 0001 becomes 09460001.
  one.Data1 = 0x09460001;
  EXPECT_EQ(set->ContainsUuid(RVID_Talk), S_OK);
  EXPECT_EQ(set->ContainsUuid(one), S_OK);
  std::string shortForm = DumpOf(set, 1);
  // The set promises no order, so both sequences are accepted.
  EXPECT_TRUE(shortForm == "13 41 00 01" || shortForm == "00 01 13 41") << shortForm;

  ASSERT_EQ(set->AddUuid(kOther), S_OK);
  // Leaving the GUID out is not an error: the dump still answers S_OK. A caller who needs the
  // complete set has to use kind 0.
  EXPECT_EQ(DumpOf(set, 1), shortForm);  // outside the family: left out
  std::string full = DumpOf(set, 0);
  // Three GUIDs of 16 bytes make 48 bytes, and at three characters a byte without the last space
  // that is 143. The search below shows that the numeric GUID fields are written with the high
  // byte first.
  EXPECT_EQ(full.size(), 3 * 16 * 3 - 1);
  EXPECT_NE(full.find("12 34 56 78 12 34 56 78 01 02 03 04 05 06 07 08"), std::string::npos);

  EXPECT_EQ(KemoLoadObject(NewSet(), BufferOf("13 41 00"), 1), E_FAIL);
  CComPtr<IUuidSet> partial = NewSet();
  KemoLoadObject(partial, BufferOf("13 41 00"), 1);
  int32_t count = 0;
  // Three bytes are one whole short id and half of another. The load fails, but the set is not
  // rolled back, so a caller must not take a failed load for an unchanged set.
  partial->GetCount(&count);
  EXPECT_EQ(count, 1) << "the GUIDs read before the failure are kept";
}

TEST_F(ValueRecordsTest, UuidSetOperations) {
  CComPtr<IUuidSet> a = NewSet(), b = NewSet();
  EXPECT_EQ(a->AddUuid(kOther), S_OK);
  EXPECT_EQ(a->AddUuid(kOther), S_FALSE);
  int32_t count = 0;
  a->GetCount(&count);
  EXPECT_EQ(count, 1);
  a->AddUuid(RVID_Talk);
  b->AddUuid(RVID_Talk);
  b->AddUuid(kOther);
  // The two were filled in opposite order, so equality depends on the members alone.
  EXPECT_EQ(a->IsEqual(b), S_OK);
  EXPECT_EQ(a->IsEqual(nullptr), S_FALSE);
  EXPECT_EQ(NewSet()->IsEqual(nullptr), S_OK);
  GUID uuids[3];
  // The array has room for three, but the count passed must match the two GUIDs held; a larger one
  // is refused rather than partly filled.
  EXPECT_EQ(a->GetUuids(3, uuids), E_INVALIDARG);
  ASSERT_EQ(a->GetUuids(2, uuids), S_OK);
  EXPECT_TRUE((uuids[0] == kOther && uuids[1] == RVID_Talk) ||
              (uuids[1] == kOther && uuids[0] == RVID_Talk));
  CComPtr<IUuidSet> clone;
  ASSERT_EQ(a->Clone(&clone), S_OK);
  EXPECT_EQ(clone->IsEqual(a), S_OK);
  EXPECT_EQ(a->RemoveUuid(kOther), S_OK);
  // Removing an absent GUID is a success that changed nothing, the counterpart of adding one
  // twice.
  EXPECT_EQ(a->RemoveUuid(kOther), S_FALSE);
  EXPECT_EQ(a->ContainsUuid(kOther), S_FALSE);
  EXPECT_EQ(a->IsEqual(b), S_FALSE);
}

// --- Buddy feeds -------------------------------------------------------------------

TEST_F(ValueRecordsTest, BuddyFeedRecord) {
  CComPtr<IBuddyFeed> feed = Make<IBuddyFeed>(CLSID_BuddyFeed, IID_IBuddyFeed);
  // A new feed still writes its fixed part: five strings, each with a two-byte length of zero, and
  // no tagged entries.
  EXPECT_EQ(DumpOf(feed, 0), HexOf("0000 0000 0000 0000 0000"));
  feed->SetFeedInfo(u"f1", u"f2", nullptr, u"f4");
  feed->SetItemInfo(u"i1", nullptr, u"\u00e93", u"", u"i5", 0x10);
  // The fixed strings come first, then entries of tag, length and value. Lengths count UTF-8
  // bytes, not characters: the two characters of the third item string become C3 A9 33, length 3.
  // The number 0x10 goes out as four bytes under tag 2. No entry with tag 4 appears.
  EXPECT_EQ(DumpOf(feed, 3), HexOf("0002 6631 0002 6632 0000 0000 0003 C3A9 33"
                                  "0001 0002 6931 0002 0004 00000010 0003 0002 6634"
                                  "0005 0002 6935"));
  // A two-byte length reaches 65535, so 70000 characters cannot be written.
  std::u16string huge(70000, u'x');
  feed->SetItemInfo(huge.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
  BufferPtr out = NewBuffer();
  EXPECT_EQ(KemoDumpObject(feed, out, 0), E_INVALIDARG);
  EXPECT_EQ(TotalOf(out), 0) << "a record that does not fit is not written in part";
  // The record can be written but not loaded from bytes.
  EXPECT_EQ(KemoLoadObject(feed, BufferOf("00"), 0), E_NOTIMPL);
}

// --- Upgrade notices ---------------------------------------------------------------

TEST_F(ValueRecordsTest, UpgradeNoticesFromLoginReplies) {
  // Takes plain text and encodes its characters, unlike a helper that takes hex: tlv(0x41, "dl2")
  // gives "0041 0003 64 6C 32 ".
  auto tlv = [](int tag, const char* text) {
    char head[48];
    snprintf(head, sizeof head, "%04X %04zX ", tag, strlen(text));
    std::string out = head;
    for (const char* p = text; *p; ++p) {
      snprintf(head, sizeof head, "%02X ", static_cast<unsigned char>(*p));
      out += head;
    }
    return out;
  };
  // Types 2 and 3 use separate tags and build sizes: tag 0x40 holds a two-byte build number for
  // type 2, tag 0x44 a four-byte one for type 3.
  std::string type2 = "0040 0002 0123 " + tlv(0x41, "dl2") + tlv(0x42, "info2") + tlv(0x43, "v2") +
                      tlv(0x48, "s2");
  std::string type3 = "0044 0004 00000007 " + tlv(0x45, "dl3");
  // Instead of a notice, a reply may carry an error in TLV 8. Codes 001B and 001C count as upgrade
  // errors and take the download address from TLV 4 or TLV 0x0B.
  std::string mandatory = "0008 0002 001C " + tlv(0x0B, "url11");
  std::string mandatoryBoth = "0008 0002 001B " + tlv(0x04, "url4") + tlv(0x0B, "url11");
  // When both address TLVs are present, TLV 4 wins, and another error code such as 5 is ignored
  // even with an address. Type 1 finds nothing and answers S_FALSE, while type 4 is not a valid
  // argument. The getters are checked in those rows too, so an empty notice must still answer.
  struct SCase {
    const char* name;
    std::string block;
    int type;
    HRESULT result;
    int32_t build;
    const char16_t* download;
    const char16_t* info;
  } cases[] = {
      {"type 2", type2, 2, S_OK, 0x123, u"dl2", u"info2"},
      {"type 2 ignores type 3 tags", type3, 2, S_FALSE, 0, nullptr, nullptr},
      {"type 3", type3, 3, S_OK, 7, u"dl3", nullptr},
      {"type 3 upgrade error, TLV 11", mandatory, 3, S_OK, 0, u"url11", nullptr},
      {"type 3 upgrade error, TLV 4 first", mandatoryBoth, 3, S_OK, 0, u"url4", nullptr},
      {"type 3 other error", "0008 0002 0005 " + tlv(0x0B, "x"), 3, S_FALSE, 0, nullptr, nullptr},
      {"type 3 upgrade error without URL", "0008 0002 001C", 3, S_FALSE, 0, nullptr, nullptr},
      {"type 1", type2, 1, S_FALSE, 0, nullptr, nullptr},
      {"type 4", type2, 4, E_INVALIDARG, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CComPtr<IUpgradeInfo> notice = Make<IUpgradeInfo>(CLSID_UpgradeInfo, IID_IUpgradeInfo);
    TlvPtr block;
    // ASSERT, because without a parsed block the remaining checks of the row would mean nothing.
    ASSERT_EQ(BufferOf(c.block.c_str())->GetTlvBlock(&block), S_OK) << c.name;
    EXPECT_EQ(notice->Init(block, static_cast<UpgradeType>(c.type)), c.result) << c.name;
    int32_t build = -1;
    // Starts from -1, so the 0 expected for notices without a build number has to be written by
    // the getter.
    notice->GetBuildNumber(&build);
    EXPECT_EQ(build, c.build) << c.name;
    char16_t* text = nullptr;
    EXPECT_EQ(notice->GetDownloadUrl(&text), c.download ? S_OK : S_FALSE) << c.name;
    EXPECT_EQ(Take(text), c.download ? c.download : u"") << c.name;
    EXPECT_EQ(notice->GetInfoUrl(&text), c.info ? S_OK : S_FALSE) << c.name;
    if (!c.info) {
      // In the type 3 rows the variable still has the pointer of the download address, so null
      // proves that GetInfoUrl cleared its output along with answering S_FALSE.
      EXPECT_EQ(text, nullptr) << c.name;
    }
    Take(text);
  }
}

}  // namespace
