// The binary share listing: what the server's writer puts on the wire, checked against
// bytes from an independent encoder, and how the requester's tree is filled from
// listings, well-formed or not.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filesharing/share_listing.h"
#include "core/peer/filesharing/xfer_hierarchy.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"
#include "tests/support/lst1_encoder.h"

namespace {

using KVET::CComPtr;
using ZoltTest::TLst1Encoder;

CComPtr<IBuffer> BufferOf(const std::vector<uint8_t>& bytes) {
  CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  return buffer;
}

std::vector<uint8_t> BytesOf(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  std::vector<uint8_t> bytes(static_cast<size_t>(total));
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, bytes.data());
  return bytes;
}

struct SCodecListed {
  std::u16string name;
  uint32_t kind;
  uint64_t size;
  uint32_t modified;
};

class ListingCodecTest : public ZoltTest::TCoreFixture {
 protected:
  // The entries of one folder of the tree, in order.
  std::vector<SCodecListed> Entries(const char16_t* folder) {
    std::vector<SCodecListed> out;
    int32_t count = 0;
    EXPECT_EQ(m_tree.GetNumEntries(folder, &count), S_OK) << "folder not listed";
    for (int32_t i = 0; i < count; ++i) {
      QUIB::TBstr name;
      FileXferEntryInfo info{};
      EXPECT_EQ(m_tree.GetEntry(folder, i, name.GetBstrPtr(), &info), S_OK);
      out.push_back({name.GetString(), info.kind, info.size, info.modified});
    }
    return out;
  }
  HRESULT Parse(const char16_t* root, const TLst1Encoder& listing) {
    CComPtr<IBuffer> buffer = BufferOf(listing.Bytes());
    return m_tree.AddBinaryListingData(root, buffer);
  }

  ZOLT::TXferHierarchy m_tree;
};

void ExpectEntries(const std::vector<SCodecListed>& actual, const std::vector<SCodecListed>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    EXPECT_EQ(actual[i].size, expected[i].size);
    EXPECT_EQ(actual[i].modified, expected[i].modified);
  }
}

TEST_F(ListingCodecTest, WriterMatchesTheWireFormPerCharacterSet) {
  struct SCase {
    std::u16string name;
    uint32_t kind;
  } cases[] = {{u"notes.txt", 0}, {u"caf\u00e9", 1}, {u"\u65e5\u672c\u8a9e", 3},
               {u"a\u0001b", 0}, {u"", 0}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    CComPtr<IBuffer> buffer;
    ASSERT_EQ(CreateBuffer(&buffer), S_OK);
    ASSERT_EQ(ZOLT::WriteBinaryListingEntry(buffer, c.name.c_str(), 0x5F5E1000u, 0x89ABCDEFu,
                                            c.kind),
              S_OK);
    TLst1Encoder expected;
    expected.Entry(c.name, 0x5F5E1000u, 0x89ABCDEFu, c.kind);
    EXPECT_EQ(BytesOf(buffer), expected.Bytes());
  }
}

TEST_F(ListingCodecTest, WriterRefusesANameTooLongForItsTlv) {
  CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  const QUIB::TBstr name(u'x', 70000);
  EXPECT_EQ(ZOLT::WriteBinaryListingEntry(buffer, name, 0, 0, 0), E_FAIL);
}

TEST_F(ListingCodecTest, TextLineHoldsLocalTimeSizeAndName) {
  CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  QUIB::TTime when;
  when.Set(2026, 3, 5, 7, 9, 30);
  ASSERT_EQ(ZOLT::WriteTextListingEntry(buffer, u"caf\u00e9.txt", when, 4096), S_OK);
  const std::string line = "03/05/2026 07:09       4096 caf\xc3\xa9.txt\r\n";
  EXPECT_EQ(BytesOf(buffer), std::vector<uint8_t>(line.begin(), line.end()));
}

TEST_F(ListingCodecTest, ReaderFilesEntriesInOrderUnderTheRootKey) {
  TLst1Encoder listing;
  listing.Magic()
      .Entry(u"b.txt", 100, 7, 0)
      .Entry(u"Sub", 200, 0, 1)
      .Entry(u"caf\u00e9", 300, 9, 0)
      .Entry(u"\u65e5\u672c", 400, 0xFFFFFFFFu, 0);
  ASSERT_EQ(Parse(u"music/", listing), S_OK);
  ExpectEntries(Entries(u"music"), {{u"b.txt", 0, 7, 100},
                                    {u"Sub", 1, 0, 200},
                                    {u"caf\u00e9", 0, 9, 300},
                                    {u"\u65e5\u672c", 0, 0xFFFFFFFFu, 400}});
  // The key is the folder without its trailing '/', whichever way it is asked for.
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(u"music/", &count), S_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(m_tree.NeedLeadingSeparator(), S_FALSE);
}

TEST_F(ListingCodecTest, ShareListAndFullPathsMakeMissingFolders) {
  TLst1Encoder listing;
  listing.Magic()
      .Entry(u"music", 10, 4096, 3)
      .Entry(u"\u0001docs\u0001a\u0001b\u0001deep.txt", 20, 5, 0)
      .Entry(u"docs\u0001a\u0001second.txt", 30, 6, 0);
  ASSERT_EQ(Parse(u"", listing), S_OK);
  ExpectEntries(Entries(u""), {{u"music", 3, 4096, 10}, {u"docs", 1, 0, 0}});
  ExpectEntries(Entries(u"docs"), {{u"a", 1, 0, 0}});
  ExpectEntries(Entries(u"docs/a"), {{u"b", 1, 0, 0}, {u"second.txt", 0, 6, 30}});
  ExpectEntries(Entries(u"docs/a/b"), {{u"deep.txt", 0, 5, 20}});
  EXPECT_EQ(m_tree.NeedLeadingSeparator(), S_OK);
}

TEST_F(ListingCodecTest, ReaderTakesExtraTagsAndSkipsUnknownOnes) {
  TLst1Encoder listing;
  listing.Magic()
      .Tlv(0x7777, {1, 2, 3})  // unknown: skipped by its length
      .Tlv(TLst1Encoder::kBytes7, {0xA1, 0xA2, 0xA3, 0xA4})
      .Tlv(TLst1Encoder::kBytes8, {0xB1, 0xB2, 0xB3})  // not 4 bytes: skipped
      .U32(TLst1Encoder::kValue, 0x01020304)
      .Tlv(TLst1Encoder::kIgnored, {0, 9})
      .U32(TLst1Encoder::kKind, 0)
      .Tlv(TLst1Encoder::kName, {'x'})
      .End()
      .Tlv(TLst1Encoder::kName, TLst1Encoder::Encode(u"\u00fcber", TLst1Encoder::kUtf8))
      .End();
  ASSERT_EQ(Parse(u"s", listing), S_OK);
  FileXferEntryInfo info{};
  QUIB::TBstr name;
  ASSERT_EQ(m_tree.GetEntry(u"s", 0, name.GetBstrPtr(), &info), S_OK);
  EXPECT_EQ(name.Compare(u"x"), 0);
  EXPECT_EQ(info.value0202, 0x01020304u);
  const uint8_t seven[4] = {0xA1, 0xA2, 0xA3, 0xA4}, zero[4] = {};
  EXPECT_EQ(memcmp(info.bytes0707, seven, 4), 0);
  EXPECT_EQ(memcmp(info.bytes0808, zero, 4), 0);
  // Without 0x0505 the name is read in the empty character set's (Latin-1) form.
  ASSERT_EQ(m_tree.GetEntry(u"s", 1, name.GetBstrPtr(), nullptr), S_OK);
  EXPECT_EQ(name.Compare(u"\u00c3\u00bcber"), 0);
}

TEST_F(ListingCodecTest, BadListingsLeaveTheTreeAsFilledSoFar) {
  // No magic: nothing is filed, not even the root.
  TLst1Encoder noMagic;
  noMagic.Raw({'L', 's', 't', '2'}).Entry(u"a", 1, 1, 0);
  EXPECT_EQ(Parse(u"x", noMagic), E_FAIL);
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(u"x", &count), E_UNEXPECTED);

  // Cut inside the second entry's name: the first entry stays.
  TLst1Encoder cut;
  cut.Magic().Entry(u"first", 1, 1, 0).U32(TLst1Encoder::kSize, 2);
  std::vector<uint8_t> bytes = cut.Bytes();
  bytes.insert(bytes.end(), {0x04, 0x04, 0x00, 0x10, 'a', 'b'});
  CComPtr<IBuffer> buffer = BufferOf(bytes);
  EXPECT_EQ(m_tree.AddBinaryListingData(u"y", buffer), E_FAIL);
  ExpectEntries(Entries(u"y"), {{u"first", 0, 1, 1}});

  // An entry without its end tag is never filed.
  TLst1Encoder open;
  open.Magic().U32(TLst1Encoder::kKind, 0).Tlv(TLst1Encoder::kName, {'z'});
  EXPECT_EQ(Parse(u"z", open), E_FAIL);
  EXPECT_TRUE(Entries(u"z").empty());

  // A character-set code nobody knows cannot decode the name.
  TLst1Encoder unknownCharset;
  unknownCharset.Magic().U16(TLst1Encoder::kCharset, 99).Tlv(TLst1Encoder::kName, {'q'}).End();
  EXPECT_EQ(Parse(u"w", unknownCharset), E_FAIL);
  EXPECT_TRUE(Entries(u"w").empty());
}

TEST_F(ListingCodecTest, SecondListingOfAFolderReplacesIt) {
  TLst1Encoder first, second;
  first.Magic().Entry(u"old", 1, 1, 0).Entry(u"older", 1, 1, 0);
  second.Magic().Entry(u"new", 2, 2, 0);
  ASSERT_EQ(Parse(u"f/", first), S_OK);
  ASSERT_EQ(Parse(u"f", second), S_OK);
  ExpectEntries(Entries(u"f"), {{u"new", 0, 2, 2}});
}

TEST_F(ListingCodecTest, EntryLookupsOutsideTheTree) {
  TLst1Encoder listing;
  listing.Magic().Entry(u"one", 1, 1, 0);
  ASSERT_EQ(Parse(u"", listing), S_OK);
  FileXferEntryInfo info{};
  char16_t* name = nullptr;
  EXPECT_EQ(m_tree.GetEntry(u"", 1, &name, &info), E_INVALIDARG);
  EXPECT_EQ(m_tree.GetEntry(u"", -1, &name, &info), E_INVALIDARG);
  EXPECT_EQ(m_tree.GetEntry(u"never", 0, &name, &info), E_UNEXPECTED);
  EXPECT_EQ(name, nullptr);
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(u"never", &count), E_UNEXPECTED);
  CComPtr<IBuffer> text = BufferOf({'x'});
  EXPECT_EQ(m_tree.AddTextListingData(u"", text), E_NOTIMPL);
}

std::u16string DeepName(int depth) {
  std::u16string name;
  for (int i = 0; i < depth; ++i) name += u"d\u0001";
  return name + u"leaf";
}

// A name of thousands of components makes as many folders without running out of
// stack; one whose folder keys would pass the tree's budget fails before any of its
// folders is made.
TEST_F(ListingCodecTest, DeepPathsAreFiledWithinTheBudget) {
  TLst1Encoder listing;
  listing.Magic().Entry(DeepName(2000), 1, 1, 0).Entry(DeepName(30000), 2, 2, 0);
  EXPECT_EQ(Parse(u"", listing), E_FAIL);
  std::u16string folder = u"d";
  for (int i = 1; i < 2000; ++i) folder += u"/d";
  ExpectEntries(Entries(folder.c_str()), {{u"leaf", 0, 1, 1}});
  folder += u"/d";
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(folder.c_str(), &count), E_UNEXPECTED);
  ExpectEntries(Entries(u""), {{u"d", 1, 0, 0}});
}

TEST_F(ListingCodecTest, ListingAboveTheLimitIsRefusedUnread) {
  std::vector<uint8_t> bytes(static_cast<size_t>(ZOLT::kMaxListingBytes) + 1, 0);
  TLst1Encoder head;
  head.Magic().Entry(u"a", 1, 1, 0);
  std::copy(head.Bytes().begin(), head.Bytes().end(), bytes.begin());
  CComPtr<IBuffer> buffer = BufferOf(bytes);
  bytes.clear();
  EXPECT_EQ(m_tree.AddBinaryListingData(u"big", buffer), E_FAIL);
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(u"big", &count), E_UNEXPECTED);
}

// A listing of many tiny entries stops where it passes a mark and files no more than
// the tree holds: an entry without a name fails at once, a run of named ones at the
// entry limit.
TEST_F(ListingCodecTest, TinyEntriesStopAtTheLimits) {
  std::vector<uint8_t> nameless = {'L', 's', 't', '1'};
  for (int i = 0; i < 1000000; ++i) nameless.insert(nameless.end(), {0x09, 0x09, 0x00, 0x00});
  CComPtr<IBuffer> buffer = BufferOf(nameless);
  nameless.clear();
  EXPECT_EQ(m_tree.AddBinaryListingData(u"empty", buffer), E_FAIL);
  EXPECT_TRUE(Entries(u"empty").empty());

  TLst1Encoder named;
  named.Magic();
  for (int32_t i = 0; i <= ZOLT::kMaxListingEntries; ++i) named.Entry(u"n", 1, 1, 0);
  EXPECT_EQ(Parse(u"named", named), E_FAIL);
  int32_t count = 0;
  EXPECT_EQ(m_tree.GetNumEntries(u"named", &count), S_OK);
  EXPECT_EQ(count, ZOLT::kMaxListingEntries);
}

// What the server writes, the requester reads back: a whole-path listing, whose
// folders are not written but made up from the paths.
TEST_F(ListingCodecTest, WrittenListingReadsBack) {
  CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  buffer->PutBlock(sizeof ZOLT::kListingMagic, ZOLT::kListingMagic);
  ASSERT_EQ(ZOLT::WriteBinaryListingEntry(buffer, u"top.txt", 11, 1, 0), S_OK);
  ASSERT_EQ(ZOLT::WriteBinaryListingEntry(buffer, u"Photos\u0001\u00e9t\u00e9.jpg", 12, 34, 0),
            S_OK);
  ASSERT_EQ(m_tree.AddBinaryListingData(u"", buffer), S_OK);
  ExpectEntries(Entries(u""), {{u"top.txt", 0, 1, 11}, {u"Photos", 1, 0, 0}});
  ExpectEntries(Entries(u"Photos"), {{u"\u00e9t\u00e9.jpg", 0, 34, 12}});
}

}  // namespace
