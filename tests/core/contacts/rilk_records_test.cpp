// The directory records: entry field limits, cut-on-load, charsets and dump order, and
// the keyword list's replace-on-load and copies.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/contacts_rilk.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::PutTlv;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Ucs2(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) ContactsTest::Put16(out, c);
  return out;
}

// A U16 TLV count, then the TLVs as given.
Bytes Counted(uint16_t count, const Bytes& tlvs) {
  Bytes out = ContactsTest::U16(count);
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  return out;
}

// The buffer is rewound because Load reads from the current position. A failed create is checked
// with EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
KVET::CComPtr<IBuffer> BufferOf(const Bytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  buffer->SetPosition(0);
  return buffer;
}

// Rewinds before reading, so the result covers the whole buffer wherever the last Dump left the
// position. An empty buffer skips GetBlock and gives an empty vector.
Bytes AllBytes(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  Bytes bytes(static_cast<size_t>(total));
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, bytes.data());
  return bytes;
}

// Takes ownership of a string handed out by the entry: it copies the text, then frees the
// original. Null becomes the marker "<null>", so a test can tell a null field from an empty one.
std::u16string Take(char16_t* text) {
  std::u16string kept = text ? std::u16string(text) : std::u16string(u"<null>");
  QuibFreeString(text);
  return kept;
}

class RilkRecordsTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry, reinterpret_cast<void**>(&entry)),
        S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_RilkKeywords, IID_IRilkKeywords,
                                       reinterpret_cast<void**>(&keywords)),
              S_OK);
  }
  void TearDown() override {
    // The pointers are fixture members, so without these calls they would let go only in the
    // destructor, after the base class has torn the core down.
    entry.Release();
    keywords.Release();
    ZoltTest::TCoreFixture::TearDown();
  }
  // Expects S_OK even for a field that was never stored: a valid id without a value answers with
  // null text, not with an error.
  std::u16string Field(DirectoryField id) {
    char16_t* text = nullptr;
    EXPECT_EQ(entry->GetField(id, &text), S_OK);
    return Take(text);
  }
  KVET::CComPtr<IRilkEntry> entry;
  KVET::CComPtr<IRilkKeywords> keywords;
};

TEST_F(RilkRecordsTest, FieldIdsAndLimits) {
  struct Case {
    DirectoryField id;
    int32_t max;  // 0: not a field
  };
  // Ids 10 and 11 are refused as fields; as tags, 0x0A carries the web access flag and 0x0B a
  // keyword in the dumps below.
  const Case cases[] = {{0, 0},  {1, 12},  {2, 20},  {5, 97},  {6, 2},  {9, 97}, {10, 0},
                        {11, 0}, {12, 15}, {13, 10}, {33, 25}, {37, 0}, {38, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int32_t max = -1;
    char16_t* text = nullptr;
    if (c.max == 0) {
      EXPECT_EQ(entry->GetFieldMaxLength(c.id, &max), E_INVALIDARG);
      EXPECT_EQ(entry->GetField(c.id, &text), E_INVALIDARG);
      EXPECT_EQ(entry->SetField(c.id, u"x"), E_INVALIDARG);
      continue;
    }
    ASSERT_EQ(entry->GetFieldMaxLength(c.id, &max), S_OK);
    EXPECT_EQ(max, c.max);
    // Tests both sides of the limit. For id 6 the limit is 2, so "aab" is refused and "aa" is
    // stored and read back unchanged.
    const std::u16string full(static_cast<size_t>(c.max), u'a');
    EXPECT_EQ(entry->SetField(c.id, (full + u"b").c_str()), E_INVALIDARG) << "nothing is cut";
    ASSERT_EQ(entry->SetField(c.id, full.c_str()), S_OK);
    EXPECT_EQ(Field(c.id), full);
  }
  EXPECT_EQ(entry->GetField(1, nullptr), E_POINTER);
  EXPECT_EQ(entry->GetFieldMaxLength(1, nullptr), E_POINTER);
}

TEST_F(RilkRecordsTest, NewEntryDumpsNothingAndFieldsBeyondTheStoredAreNull) {
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  // S_FALSE means there was nothing to write: not even the charset or flag TLV goes into the
  // buffer.
  EXPECT_EQ(entry->Dump(buffer, u"us-ascii"), S_FALSE);
  EXPECT_TRUE(AllBytes(buffer).empty());
  EXPECT_EQ(Field(3), u"<null>");
  // Storing id 2 also brings the slot for id 1 into being, while id 3 stays beyond the highest
  // stored one.
  ASSERT_EQ(entry->SetField(2, u"x"), S_OK);
  EXPECT_EQ(Field(1), u"") << "a slot below the highest stored id is empty, not null";
  EXPECT_EQ(Field(3), u"<null>");
  EXPECT_EQ(entry->Dump(nullptr, u""), E_POINTER);
}

TEST_F(RilkRecordsTest, DumpWritesCharsetFlagAndFieldsInIdOrder) {
  // The fields are set as 9, 2, 4 and expected as 2, 9: the order of the calls does not matter,
  // and the empty field 4 gets no TLV.
  ASSERT_EQ(entry->SetField(9, u"Caf\u00e9"), S_OK);
  ASSERT_EQ(entry->SetField(2, u"J\u00f6"), S_OK);
  ASSERT_EQ(entry->SetField(4, u""), S_OK);
  entry->SetWebAccess(false);
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  ASSERT_EQ(entry->Dump(buffer, u"unicode-2-0"), S_OK);
  Bytes expected;
  PutTlv(expected, 0x1C, Text("unicode-2-0"));
  PutTlv(expected, 0x0A, ContactsTest::U16(0));
  PutTlv(expected, 0x02, Ucs2(u"J\u00f6"));
  // The encoding depends on the field and not on its text: both accented letters would fit one
  // byte, yet field 2 goes out in two-byte units and field 9 does not, under the same charset.
  PutTlv(expected, 0x09, Bytes{'C', 'a', 'f', 0xE9});  // one byte a character
  EXPECT_EQ(AllBytes(buffer), expected);

  // What was dumped loads back into the same fields.
  KVET::CComPtr<IRilkEntry> loaded;
  ASSERT_EQ(
      DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry, reinterpret_cast<void**>(&loaded)),
      S_OK);
  // The dump has no leading count, so it is added here: charset, flag and two fields make 4.
  ASSERT_EQ(loaded->Load(BufferOf(Counted(4, expected))), S_OK);
  char16_t* text = nullptr;
  ASSERT_EQ(loaded->GetField(2, &text), S_OK);
  EXPECT_EQ(Take(text), u"J\u00f6");
  // Starts as the opposite of the expected value, so a getter that writes nothing fails the check.
  bool web = true;
  loaded->GetWebAccess(&web);
  EXPECT_FALSE(web);
}

TEST_F(RilkRecordsTest, LoadCutsFieldsSkipsUnknownTagsAndUsesTheCharsetSeenSoFar) {
  Bytes tlvs;
  PutTlv(tlvs, 0x01, Text("early"));  // before any charset: decoded with the empty name
  PutTlv(tlvs, 0x1C, Text("unicode-2-0"));
  PutTlv(tlvs, 0x02, Ucs2(std::u16string(25, u'z')));
  PutTlv(tlvs, 0x0A, Bytes{0x00, 0x01, 0xFF});  // only the first two bytes count
  // A repeated flag replaces the earlier one: 1 and then 0 leaves web access off.
  PutTlv(tlvs, 0x0A, Bytes{0x00, 0x00});
  PutTlv(tlvs, 0x77, Bytes{1, 2, 3});
  PutTlv(tlvs, 0x05, Text("plain"));
  ASSERT_EQ(entry->Load(BufferOf(Counted(7, tlvs))), S_OK);
  EXPECT_EQ(Field(1), u"early");
  // 25 characters come in and 20 stay, the limit of field 2. Load shortens what SetField would
  // refuse.
  EXPECT_EQ(Field(2), std::u16string(20, u'z'));
  EXPECT_EQ(Field(5), u"plain");
  bool web = true;
  entry->GetWebAccess(&web);
  EXPECT_FALSE(web);
}

TEST_F(RilkRecordsTest, LoadFailsOnCutInputWithoutReadingPastIt) {
  Bytes oneField;
  PutTlv(oneField, 0x01, Text("abc"));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes longerThanSent = oneField;
  // Byte 3 is the low byte of the length, after the two-byte tag and the high byte. It claims 40
  // bytes where only the three of "abc" follow.
  longerThanSent[3] = 40;  // value length beyond the buffer
  const Case cases[] = {
      {"no count", {}},
      {"fewer TLVs than counted", Counted(2, oneField)},
      {"value longer than what follows", Counted(1, longerThanSent)},
      {"flag of one byte", Counted(1, Bytes{0x00, 0x0A, 0x00, 0x01, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both record types get the same bytes, so each has to notice the cut for itself.
    EXPECT_EQ(entry->Load(BufferOf(c.bytes)), E_FAIL);
    EXPECT_EQ(keywords->Load(BufferOf(c.bytes)), E_FAIL);
  }
  EXPECT_EQ(entry->Load(nullptr), E_POINTER);
  EXPECT_EQ(keywords->Load(nullptr), E_POINTER);
}

TEST_F(RilkRecordsTest, KeywordsReplaceOnLoadAndDumpNonEmptyOnes) {
  KVET::CComPtr<IStringList> none;
  ASSERT_EQ(keywords->GetKeywords(&none), S_OK) << "a record that never had a list";
  EXPECT_TRUE(ContactsTest::Strings(none).empty());
  KVET::CComPtr<IBuffer> empty;
  ASSERT_EQ(CreateBuffer(&empty), S_OK);
  EXPECT_EQ(keywords->Dump(empty, u"us-ascii"), S_FALSE);

  // "old" must be gone after the Load below, which shows that loading replaces the list and does
  // not append to it.
  ASSERT_EQ(keywords->SetKeywords(ContactsTest::Names({"old"})), S_OK);
  Bytes tlvs;
  PutTlv(tlvs, 0x1C, Text("us-ascii"));
  PutTlv(tlvs, 0x0B, Text("chess"));
  PutTlv(tlvs, 0x0B, Text("go"));
  ASSERT_EQ(keywords->Load(BufferOf(Counted(3, tlvs))), S_OK);
  KVET::CComPtr<IStringList> list;
  ASSERT_EQ(keywords->GetKeywords(&list), S_OK);
  EXPECT_EQ(ContactsTest::Strings(list), (std::vector<std::string>{"chess", "go"}));

  // The handed-out list is a copy; an empty keyword is not written.
  list->AddString(u"");
  ASSERT_EQ(keywords->SetKeywords(list), S_OK);
  // Added after SetKeywords, so its absence from the dump shows that the record kept its own copy
  // of the list.
  list->AddString(u"later");
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(&buffer), S_OK);
  ASSERT_EQ(keywords->Dump(buffer, u"us-ascii"), S_OK);
  Bytes expected;
  PutTlv(expected, 0x1C, Text("us-ascii"));
  // The loaded TLVs carried no flag and the test sets none, so 1 is what a keyword record writes
  // by default.
  PutTlv(expected, 0x0A, ContactsTest::U16(1));
  PutTlv(expected, 0x0B, Text("chess"));
  PutTlv(expected, 0x0B, Text("go"));
  EXPECT_EQ(AllBytes(buffer), expected);
  EXPECT_EQ(keywords->SetKeywords(nullptr), E_POINTER);
  EXPECT_EQ(keywords->GetKeywords(nullptr), E_POINTER);
}

}  // namespace
