// The KEMO header, the Kemo helper functions and the keyed lists.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/net/kemo_lists.h"
#include "core/net/pixo_list_wrapper.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/component_doubles.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// Adds no state of its own, so nothing carries over between tests through this class. Tests that
// need bytes build them from hex text with BufferOf, which leaves the position at 0 ready for
// reading, and compare results through HexOf. Expected text with other spacing also goes through
// HexOf, so that both sides have the same form.
class KemoTest : public ZoltTest::TCoreFixture {};

// --- Header ------------------------------------------------------------------------

constexpr const char* kHeaderWithExtension = "00 04 00 07 80 00 00 00 00 2A 00 05 00 01 00 01 41";

TEST_F(KemoTest, HeaderLoadsTheExtensionExample) {
  // The bytes split into group 00 04, type 00 07, flags 80 00, request id 00 00 00 2A (42), then
  // an extension length of 00 05 and one TLV: tag 1, length 1, value 41. That is 10 fixed bytes, 2
  // for the length and 5 of extension, hence the 17 below.
  BufferPtr bytes = BufferOf(kHeaderWithExtension);
  ZOLT::TKemoHeader header;
  ASSERT_EQ(header.Load(bytes), S_OK);
  EXPECT_EQ(header.group, 4);
  EXPECT_EQ(header.type, 7);
  EXPECT_EQ(header.requestId, 42u);
  ASSERT_NE(header.Extension(), nullptr);
  EXPECT_EQ(header.Extension()->IsTagPresent(1), S_OK);
  EXPECT_EQ(header.GetSize(), 17);
  EXPECT_EQ(PositionOf(bytes), 17);

  // The loaded header must write back the same 17 bytes, so Load and Dump agree on field order and
  // on the extension's length prefix.
  BufferPtr out = NewBuffer();
  ASSERT_EQ(header.Dump(out), S_OK);
  EXPECT_EQ(HexOf(out), HexOf(kHeaderWithExtension));
}

TEST_F(KemoTest, HeaderFlagFollowsTheExtension) {
  // An extension written without bit 15 would be read as payload by the receiver; the
  // dump sets the bit whenever it writes one and clears it when there is none.
  BufferPtr source = BufferOf("00 01 00 01 41");
  // The block holds the same single TLV as the example header, so the dump can be compared with
  // that constant.
  TlvPtr extension;
  ASSERT_EQ(source->GetTlvBlock(&extension), S_OK);
  // The arguments are group, type, request id and flags, then the extension. Flags are passed as
  // 0, yet the expected bytes carry 80 00, so the bit comes from the extension and not from the
  // caller.
  ZOLT::TKemoHeader withExtension(4, 7, 42, 0, extension);
  BufferPtr out = NewBuffer();
  ASSERT_EQ(withExtension.Dump(out), S_OK);
  EXPECT_EQ(HexOf(out), HexOf(kHeaderWithExtension));

  // The opposite case: flags 0x8001 ask for bit 15 but there is no extension. The dump writes 00
  // 01, dropping only that bit and keeping the low one, and no extension length follows the 10
  // fixed bytes.
  ZOLT::TKemoHeader plain(0x13, 2, 7, 0x8001);
  BufferPtr plainOut = NewBuffer();
  ASSERT_EQ(plain.Dump(plainOut), S_OK);
  EXPECT_EQ(HexOf(plainOut), HexOf("00 13 00 02 00 01 00 00 00 07"));
  EXPECT_EQ(plain.GetSize(), 10);
}

TEST_F(KemoTest, HeaderLoadFailures) {
  // The first case has nine bytes, one short of the fixed part. The second has a complete fixed
  // part with bit 15 set, but its extension length says 9 while only two bytes follow.
  const char* cases[] = {"00 04 00 07 00 00 00 00 00", "00 04 00 07 80 00 00 00 00 2A 00 09 00 01"};
  for (const char* hex : cases) {
    // The starting values differ from those in the hex, so a field assigned before the failure was
    // noticed would show up in the checks below.
    ZOLT::TKemoHeader header(3, 5, 9, 1);
    EXPECT_EQ(header.Load(BufferOf(hex)), E_FAIL) << hex;
    // A failed load leaves the header as it was.
    EXPECT_EQ(header.group, 3) << hex;
    EXPECT_EQ(header.type, 5) << hex;
    EXPECT_EQ(header.requestId, 9u) << hex;
    EXPECT_EQ(header.flags, 1) << hex;
  }
}

// --- TLV writers -------------------------------------------------------------------

// An object with nothing to write.
class TDumpsNothing : public ZoltTest::TStackUnknown<IBufferable, &IID_IBufferable> {
 public:
  HRESULT Load(IBuffer*, int32_t) override { return E_NOTIMPL; }
  // S_FALSE is a success code, so the object writer must not treat it as an error. The "empty
  // object" row expects S_OK and a TLV of length 0 for it.
  HRESULT Dump(IBuffer*, int32_t) override { return S_FALSE; }
};

// Writes the kind as its third byte, which makes the argument visible in the output: kind 1 gives
// AA BB 01. The table uses this to show that the object writer hands its last argument on to Dump.
class TDumpsThree : public ZoltTest::TStackUnknown<IBufferable, &IID_IBufferable> {
 public:
  HRESULT Load(IBuffer*, int32_t) override { return E_NOTIMPL; }
  HRESULT Dump(IBuffer* buffer, int32_t kind) override {
    const uint8_t bytes[3] = {0xAA, 0xBB, static_cast<uint8_t>(kind)};
    return buffer->PutBlock(3, bytes);
  }
};

TEST_F(KemoTest, TlvWritersTable) {
  // Static, so the lambdas in the table can name these two objects without capturing them. The
  // local buffer below has to be captured by reference instead.
  static TDumpsThree object;
  static TDumpsNothing nothing;
  BufferPtr value = BufferOf("01 02 03");
  // Each expected row is a two-byte tag, a two-byte length and the value, with numbers in
  // big-endian order. The length counts encoded bytes, not characters: the single character U+00E9
  // becomes C3 A9 in UTF-8 and has length 2. A null buffer still produces a TLV, with length 0.
  struct SCase {
    const char* name;
    std::function<HRESULT(IBuffer*)> write;
    const char* bytes;
  } cases[] = {
      {"string", [](IBuffer* b) { return KemoPutStringTlv(b, 1, u"ab"); }, "00 01 00 02 61 62"},
      {"u08", [](IBuffer* b) { return KemoPutU08Tlv(b, 0x0D, 5); }, "00 0D 00 01 05"},
      {"u16", [](IBuffer* b) { return KemoPutU16Tlv(b, 2, 0x1234); }, "00 02 00 02 12 34"},
      {"u32", [](IBuffer* b) { return KemoPutU32Tlv(b, 3, 0x01020304); }, "00 03 00 04 01 02 03 04"},
      {"u64", [](IBuffer* b) { return KemoPutU64Tlv(b, 4, 0x0102030405060708ull); },
       "00 04 00 08 01 02 03 04 05 06 07 08"},
      {"empty", [](IBuffer* b) { return KemoPutEmptyTlv(b, 0x1D); }, "00 1D 00 00"},
      {"raw", [](IBuffer* b) { return KemoPutTlv(b, 9, 2, "hi"); }, "00 09 00 02 68 69"},
      {"utf-8", [](IBuffer* b) { return KemoPutEncodedStringTlv(b, 5, u"utf-8", u"\u00e9"); },
       "00 05 00 02 C3 A9"},
      {"uuid", [](IBuffer* b) { return KemoPutUuidTlv(b, 0x28, CLSID_Buffer); },
       "00 28 00 10 AE 8C 66 F7 1B 2B 11 D2 A6 58 00 60 B0 88 BB 43"},
      {"buffer", [&](IBuffer* b) { return KemoPutBufferTlv(b, 6, value); }, "00 06 00 03 01 02 03"},
      {"null buffer", [](IBuffer* b) { return KemoPutBufferTlv(b, 6, nullptr); }, "00 06 00 00"},
      {"object", [](IBuffer* b) { return KemoPutObjectTlv(b, 7, &object, 1); },
       "00 07 00 03 AA BB 01"},
      {"empty object", [](IBuffer* b) { return KemoPutObjectTlv(b, 7, &nothing, 1); },
       "00 07 00 00"},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each row lets the whole content be compared, so stray bytes before or
    // after the TLV would fail the check.
    BufferPtr out = NewBuffer();
    EXPECT_EQ(c.write(out), S_OK) << c.name;
    EXPECT_EQ(HexOf(out), HexOf(c.bytes)) << c.name;
  }
}

TEST_F(KemoTest, TlvWritersRefuseValuesLongerThanTheirLength) {
  // The length field has 16 bits, so 65535 is the largest value size. The text encodes to 70000
  // bytes, and the byte array is 0x10000 long, exactly one too many; cut to 16 bits that length
  // would read as 0.
  std::u16string longText(70000, u'x');
  std::vector<uint8_t> longBytes(0x10000, 0x55);
  BufferPtr longValue = NewBuffer();
  longValue->PutBlock(static_cast<int32_t>(longBytes.size()), longBytes.data());
  struct SCase {
    const char* name;
    std::function<HRESULT(IBuffer*)> write;
  } cases[] = {
      {"raw", [&](IBuffer* b) { return KemoPutTlv(b, 1, 0x10000, longBytes.data()); }},
      {"negative", [&](IBuffer* b) { return KemoPutTlv(b, 1, -1, longBytes.data()); }},
      {"string", [&](IBuffer* b) { return KemoPutStringTlv(b, 1, longText.c_str()); }},
      {"utf-8", [&](IBuffer* b) { return KemoPutEncodedStringTlv(b, 1, u"utf-8", longText.c_str()); }},
      {"buffer", [&](IBuffer* b) { return KemoPutBufferTlv(b, 1, longValue); }},
  };
  for (const auto& c : cases) {
    // The buffer already holds one byte and the position stands after it, where a writer would
    // append. A refusal must come before the tag is written, otherwise half a TLV would follow EE.
    BufferPtr out = BufferOf("EE");
    out->SetPosition(1);
    EXPECT_EQ(c.write(out), E_INVALIDARG) << c.name;
    EXPECT_EQ(HexOf(out), "EE") << c.name;
  }
}

TEST_F(KemoTest, SkippersStepOverTheirSpans) {
  // The spans are a string (length 2, AA BB), a block counted by TLVs (2 of them, five and four
  // bytes), a block counted by bytes (length 1, FF) and one spare byte. The positions are
  // therefore 4, then 4 + 2 + 5 + 4 = 15, then 15 + 2 + 1 = 18.
  BufferPtr b = BufferOf("00 02 AA BB 00 02 00 01 00 01 01 00 02 00 00 00 01 FF 00");
  KemoSkipString(b);
  EXPECT_EQ(PositionOf(b), 4);
  KemoSkipCountPrefixedTlvBlock(b);
  EXPECT_EQ(PositionOf(b), 15);
  KemoSkipLengthPrefixedTlvBlock(b);
  EXPECT_EQ(PositionOf(b), 18);
  EXPECT_EQ(KemoSkipString(b), S_OK);  // one byte left: the length cannot be read
  EXPECT_EQ(PositionOf(b), 18);
}

// --- Payload helpers ---------------------------------------------------------------

TEST_F(KemoTest, EmptyKemoAndPayloads) {
  BufferPtr payload;
  ASSERT_EQ(CreateKemoPayload(&payload), S_OK);
  // The position is left after the ten header bytes, so a caller can go on writing the payload's
  // fields directly.
  EXPECT_EQ(PositionOf(payload), 10);
  EXPECT_EQ(HexOf(payload), HexOf("00 01 00 00 00 00 00 00 00 00"));
  // Three outcomes are told apart: S_OK for a bare header, S_FALSE once anything follows it, and
  // E_FAIL when there are too few bytes for a header.
  EXPECT_EQ(KemoIsEmptyKemo(payload), S_OK);
  payload->PutU08(1);
  EXPECT_EQ(KemoIsEmptyKemo(payload), S_FALSE);
  EXPECT_EQ(KemoIsEmptyKemo(BufferOf("00 01 00")), E_FAIL);

  BufferPtr copy;
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(CreateBuffer(3, bytes, &copy), S_OK);
  // CreateBuffer leaves the position at the end of the copied bytes, so a caller that wants to
  // read them must move it back first.
  EXPECT_EQ(PositionOf(copy), 3);
  EXPECT_EQ(HexOf(copy), "01 02 03");
}

TEST_F(KemoTest, ConcatAppendAndEquality) {
  BufferPtr a = BufferOf("01");
  BufferPtr b = BufferOf("0A 0B 0C 0D 0E");
  // Only the part of the source from its position on is taken, so 0A 0B is left out. The target
  // receives it at its end although its own position is 0, and neither position moves.
  b->SetPosition(2);
  ASSERT_EQ(KemoConcatBuffers(a, b), S_OK);
  EXPECT_EQ(HexOf(a), "01 0C 0D 0E");
  EXPECT_EQ(PositionOf(a), 0);
  EXPECT_EQ(PositionOf(b), 2);

  // The text is added as plain bytes without a terminator, 68 69 for "hi", again at the end and
  // without moving the position.
  ASSERT_EQ(KemoAppendStringData(a, "hi"), S_OK);
  EXPECT_EQ(HexOf(a), "01 0C 0D 0E 68 69");
  EXPECT_EQ(PositionOf(a), 0);

  EXPECT_EQ(KemoAreBuffersEqual(nullptr, nullptr), S_OK);
  // A null buffer counts as equal to an empty one, while a null compared with real content gives
  // S_FALSE and not an error.
  EXPECT_EQ(KemoAreBuffersEqual(nullptr, NewBuffer()), S_OK);
  EXPECT_EQ(KemoAreBuffersEqual(BufferOf("01"), nullptr), S_FALSE);
  EXPECT_EQ(KemoAreBuffersEqual(BufferOf("01 02"), BufferOf("01 02")), S_OK);
}

TEST_F(KemoTest, Md5OverTheWholeContent) {
  BufferPtr b = BufferOf("61 62 63");
  // Starting at position 2 shows that the digest covers all three bytes and not just the rest.
  // Unlike the concat helper, this one does move the position: it ends at 3, so a caller that
  // reads on must reset it.
  b->SetPosition(2);
  uint8_t digest[16];
  ASSERT_EQ(KemoMd5Buffer(b, digest, 16), S_OK);
  BufferPtr d;
  CreateBuffer(16, digest, &d);
  EXPECT_EQ(HexOf(d), HexOf("90 01 50 98 3C D2 4F B0 D6 96 3F 7D 28 E1 7F 72"));
  EXPECT_EQ(PositionOf(b), 3);
  // Null is accepted and hashed as input of no bytes, so callers need no special case for it.
  ASSERT_EQ(KemoMd5Buffer(nullptr, digest, 16), S_OK);
  BufferPtr none;
  CreateBuffer(16, digest, &none);
  EXPECT_EQ(HexOf(none), HexOf("D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E"));
  // An MD5 digest has 16 bytes, so an output size of 8 is refused.
  EXPECT_EQ(KemoMd5Buffer(b, digest, 8), E_INVALIDARG);
}

TEST_F(KemoTest, CookiesAndIds) {
  tagKemoCookie cookie = {{1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_FALSE(KemoIsNullCookie(cookie));
  KemoNullCookie(cookie);
  EXPECT_TRUE(KemoIsNullCookie(cookie));
  EXPECT_EQ(KemoGetPlatformId(), 29);
  EXPECT_EQ(KemoGetInitCpuId(), 1);
  EXPECT_EQ(KemoGetInitOsFamId(), 24);
  EXPECT_EQ(KemoGetInitOsVerId(), 0);
}

TEST_F(KemoTest, EncodePassword) {
  char out[300];
  // With the last argument true the text is lowercased, spaces and hyphens are dropped, and the
  // result is cut to six characters. The cut comes after the dropping: cutting first would leave
  // "Ab c-D" and give only "abcd".
  EXPECT_EQ(KemoEncodePassword(QUIB::TBstr(u"Ab c-D12xyz"), out, sizeof out, true), 6);
  EXPECT_STREQ(out, "abcd12");
  // With false the text is only converted to UTF-8. The result counts bytes, so seven characters
  // give 8, as the last one takes two.
  EXPECT_EQ(KemoEncodePassword(QUIB::TBstr(u"Ab c-D\u00e9"), out, sizeof out, false), 8);
  EXPECT_STREQ(out, "Ab c-D\xC3\xA9");
  std::u16string longPassword(300, u'p');
  // The length is capped at 255 even though the output array has room for more.
  EXPECT_EQ(KemoEncodePassword(QUIB::TBstr(longPassword.c_str()), out, sizeof out, false), 255);
  EXPECT_EQ(strlen(out), 255u);
  char small[4];
  // The output is cut to fit with its terminator, three characters in four bytes, but the return
  // value is still the full length of 6. A caller must not take it as the number of characters
  // stored.
  EXPECT_EQ(KemoEncodePassword(QUIB::TBstr(u"secret"), small, sizeof small, false), 6);
  EXPECT_STREQ(small, "sec");
}

TEST_F(KemoTest, YutClientInfoLayout) {
  BufferPtr out = NewBuffer();
  ASSERT_EQ(KemoDumpYutClientInfo(out, QUIB::TBstr(u"id"), 99, 1, 2, 3, 4, 5, QUIB::TBstr(u"en"),
                                  QUIB::TBstr(u"us")),
            S_OK);
  // The first two numbers are followed by the length-prefixed strings "us" and "en", in the
  // reverse of their argument order, and then a count of 4 TLVs. Tag 5 holds the id as a string
  // with its own length, which is why its TLV length is 4 and not 2. The 99 does not appear.
  EXPECT_EQ(HexOf(out), HexOf("00000001 00000002 0002 7573 0002 656E 0004"
                              "0001 0004 00000003 0002 0004 00000004 0005 0004 0002 6964"
                              "0007 0004 00000005"));
  BufferPtr noId = NewBuffer();
  ASSERT_EQ(KemoDumpYutClientInfo(noId, QUIB::TBstr(), 0, 1, 2, 3, 4, 5, QUIB::TBstr(u"en"),
                                  QUIB::TBstr(u"us")),
            S_OK);
  // Without an id the whole tag 5 TLV is left out: two bytes each for tag, length, inner length
  // and text make the 8.
  EXPECT_EQ(TotalOf(noId), TotalOf(out) - 8);
  EXPECT_EQ(KemoDumpYutClientInfo(nullptr, QUIB::TBstr(), 0, 0, 0, 0, 0, 0, QUIB::TBstr(),
                                  QUIB::TBstr()),
            E_UNEXPECTED);
}

// --- Objects by class id -----------------------------------------------------------

TEST_F(KemoTest, ObjectsMadeAndDumpedByClassId) {
  // Two items: each has a two-byte type, one more byte, a one-byte data length and the data. The
  // first takes 6 bytes and the second, with no data, takes 4, which gives the 10 reported as
  // written.
  const char* items = "00 01 01 02 AA BB 00 02 04 00";
  CComPtr<IObjectList> list;
  ASSERT_EQ(KemoMakeObjectList(CLSID_PixoItem, BufferOf(items), 0, &list), S_OK);
  int32_t count = 0;
  list->GetCount(&count);
  EXPECT_EQ(count, 2);
  BufferPtr out;
  int32_t written = 0;
  ASSERT_EQ(KemoDumpObjectList(list, 0, &out, &written), S_OK);
  EXPECT_EQ(HexOf(out), HexOf(items));
  EXPECT_EQ(written, 10);

  CComPtr<IObjectList> broken;
  // The item claims five data bytes but has one. The whole call fails and the output pointer stays
  // null, so no partly filled list is handed out.
  EXPECT_EQ(KemoMakeObjectList(CLSID_PixoItem, BufferOf("00 01 01 05 AA"), 0, &broken), E_FAIL);
  EXPECT_EQ(broken.Get(), nullptr);

  // An object without IBufferable.
  BufferPtr plain = NewBuffer();
  EXPECT_EQ(KemoLoadObject(plain, BufferOf("00"), 0), E_NOINTERFACE);
  EXPECT_EQ(KemoDumpObject(plain, NewBuffer(), 0), E_NOINTERFACE);
  // A null object is not an error: the dump succeeds and reports 0 bytes, in contrast to an object
  // of the wrong kind.
  EXPECT_EQ(KemoDumpObject(nullptr, NewBuffer(), 0, &written), S_OK);
  EXPECT_EQ(written, 0);

  // From one TLV's value; an absent tag fails and hands out nothing.
  TlvPtr block;
  // Tag 3 has a four-byte value, 00 01 01 00, which is itself a complete item of type 1 with no
  // data. Only that value is given to the new object to load, without the tag and length.
  BufferOf("00 03 00 04 00 01 01 00")->GetTlvBlock(&block);
  CComPtr<IPixoItem> item;
  ASSERT_EQ(KemoMakeObject(CLSID_PixoItem, block, 3, 0, IID_IPixoItem,
                           reinterpret_cast<void**>(&item)),
            S_OK);
  CComPtr<IPixoItem> missing;
  EXPECT_EQ(KemoMakeObject(CLSID_PixoItem, block, 4, 0, IID_IPixoItem,
                           reinterpret_cast<void**>(&missing)),
            E_FAIL);
  EXPECT_EQ(missing.Get(), nullptr);
}

TEST_F(KemoTest, PixoListKeepsOneItemPerType) {
  ZOLT::TPixoListWrapper wrapper;
  // Type 1 occurs twice, first with AA and then with BB. The later item takes the place of the
  // earlier one instead of being appended, so the count is 2 and the dump below lists type 1
  // before type 2.
  ASSERT_EQ(wrapper.Load(BufferOf("00 01 04 01 AA 00 02 04 00 00 01 04 01 BB")), S_OK);
  EXPECT_EQ(wrapper.GetCount(), 2);
  CComPtr<IPixoItem> item;
  ASSERT_EQ(wrapper.GetItem(1, &item), S_OK);
  BufferPtr data;
  item->GetDataAsBuffer(&data);
  EXPECT_EQ(HexOf(data), "BB");
  // Find returns the index, or -1 if the type is absent. The output pointer may be null when only
  // the index matters.
  EXPECT_EQ(wrapper.Find(1, nullptr), 0);
  EXPECT_EQ(wrapper.Find(9, nullptr), -1);
  BufferPtr out = NewBuffer();
  ASSERT_EQ(wrapper.Dump(out), S_OK);
  EXPECT_EQ(HexOf(out), HexOf("00 01 04 01 BB 00 02 04 00"));

  ZOLT::TPixoListWrapper copy;
  ASSERT_EQ(copy.Copy(wrapper), S_OK);
  // Copying a list onto itself does nothing and says so with S_FALSE, which callers testing for
  // exactly S_OK must allow for.
  EXPECT_EQ(copy.Copy(copy), S_FALSE);
  CComPtr<IObjectList> list;
  wrapper.GetList(&list);
  EXPECT_EQ(copy.IsEqual(list), S_OK);
  EXPECT_EQ(copy.IsEqual(nullptr), S_FALSE);
}

// --- Files -------------------------------------------------------------------------

class KemoFileTest : public KemoTest {
 protected:
  // HOME must be set before this is called, because a std::string cannot be built from a null
  // pointer.
  std::string Dir() const { return std::string(getenv("HOME")); }
  QUIB::TBstr Path(const char* name) const {
    return QUIB::TBstr((Dir() + "/" + name).c_str(), u"utf-8");
  }
  // The count includes "." and "..", and is 0 if the directory cannot be opened. Only differences
  // between two counts mean anything.
  int EntriesInDir() const {
    int n = 0;
    DIR* dir = opendir(Dir().c_str());
    while (dir && readdir(dir)) ++n;
    if (dir) closedir(dir);
    return n;
  }
};

TEST_F(KemoFileTest, SaveReplacesTheFileAtomicallyAndPrivately) {
  QUIB::TBstr path = Path("cache.bin");
  std::vector<uint8_t> bytes(1300);
  // The cast keeps the low eight bits, so the values wrap: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  BufferPtr data;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &data), S_OK);
  // The position is moved off both ends to show that the save writes the whole content and then
  // leaves the position where it was.
  data->SetPosition(5);
  // Taken before the first save, so two saves to the same path may add exactly one entry. A second
  // new entry would be a leftover temporary file.
  int before = EntriesInDir();
  ASSERT_EQ(KemoSaveBuffer(path.GetString(), BufferOf("01 02 03")), S_OK);
  ASSERT_EQ(KemoSaveBuffer(path.GetString(), data), S_OK);
  EXPECT_EQ(PositionOf(data), 5);
  EXPECT_EQ(EntriesInDir(), before + 1) << "a temporary file was left behind";

  struct stat st;
  ASSERT_EQ(stat(path.GetEncodedString(u"utf-8"), &st), 0);
  // The mask keeps the permission bits only. Read and write for the owner and nothing for others
  // must hold after a replacement too, not just after the first creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  BufferPtr loaded;
  ASSERT_EQ(KemoLoadBuffer(path.GetString(), &loaded), S_OK);
  EXPECT_EQ(PositionOf(loaded), 0);
  // The comparison is about content: the loaded buffer is at position 0 and the saved one at 5,
  // yet they are equal.
  EXPECT_EQ(loaded->IsEqual(data), S_OK);
}

TEST_F(KemoFileTest, FileFailures) {
  BufferPtr loaded;
  // A missing file gives the same E_ACCESSDENIED as a path whose directory does not exist, so
  // callers cannot tell the causes apart by the code.
  EXPECT_EQ(KemoLoadBuffer(Path("missing.bin").GetString(), &loaded), E_ACCESSDENIED);
  EXPECT_EQ(loaded.Get(), nullptr);
  EXPECT_EQ(KemoSaveBuffer(Path("no/such/dir/x.bin").GetString(), BufferOf("01")), E_ACCESSDENIED);
}

// --- Name lists ----------------------------------------------------------------------

TEST_F(KemoTest, NameListToMapAndBack) {
  CComPtr<IStringList> names;
  ASSERT_EQ(CreateStringList(&names), S_OK);
  // "Bob Smith" and "bobsmith" become the same key once case and spaces are removed. The map
  // therefore has two entries for three names, and the value kept for that key is the later
  // spelling.
  names->AddString(u"Bob Smith");
  names->AddString(u"alice");
  names->AddString(u"bobsmith");
  ZOLT::TKemoNameMap map;
  KemoNameListToMap(names, map);
  EXPECT_EQ(map.GetCount(), 2);
  QUIB::TBstr value;
  ASSERT_TRUE(map.Lookup(u"bobsmith", value));
  EXPECT_EQ(value.Compare(u"bobsmith"), 0);
  CComPtr<IStringList> back;
  ASSERT_EQ(KemoNameMapToList(map, &back), S_OK);
  int32_t count = 0;
  back->GetCount(&count);
  EXPECT_EQ(count, 2);
  // A null list empties the map instead of leaving the old names in it.
  KemoNameListToMap(nullptr, map);
  EXPECT_EQ(map.GetCount(), 0);
}

// --- Participant and proposal lists ------------------------------------------------

class TFakeParticipant : public IParticipant {
 public:
  explicit TFakeParticipant(const char16_t* name) : m_name(name) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = (iid == IID_IUnknown || iid == IID_IParticipant) ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // Release only counts and does not delete, since the fakes live on the stack. The count starts
  // at 1 for the test's own hold, so any number above 1 at the end is a reference the list failed
  // to give back.
  uint32_t Release() override { return --refs; }
  HRESULT GetScreenName(char16_t** out) override {
    *out = QuibAllocString(m_name.c_str());
    return S_OK;
  }
  HRESULT SetScreenName(const char16_t*) override { return E_NOTIMPL; }
  HRESULT IsOwner() override { return S_FALSE; }
  HRESULT SetOwner(bool) override { return S_OK; }
  HRESULT GetState(ParticipantState*) override { return S_OK; }
  HRESULT SetState(ParticipantState) override { return S_OK; }
  uint32_t refs = 1;

 private:
  std::u16string m_name;
};

TEST_F(KemoTest, ParticipantListFindsByScreenName) {
  TFakeParticipant bob(u"Bob Smith"), carol(u"carol");
  {
    // The inner scope ends the list's life before the fakes, so the counts can be checked after
    // its destructor has run.
    ZOLT::TParticipantList list;
    list.Add(&bob);
    list.Add(&carol);
    EXPECT_EQ(bob.refs, 2u);
    // A raw pointer, so the reference that Find adds must be released by hand below. The search
    // ignores case and spaces, which is how BOBSMITH matches "Bob Smith".
    IParticipant* found = nullptr;
    ASSERT_EQ(list.Find(u"BOBSMITH", &found), S_OK);
    EXPECT_EQ(found, &bob);
    found->Release();
    EXPECT_EQ(list.Find(u"dave", &found), S_FALSE);
    // The pointer still held bob from the search before, so this shows that a miss clears it
    // instead of leaving a stale value.
    EXPECT_EQ(found, nullptr);
    CComPtr<IObjectList> objects;
    ASSERT_EQ(list.Get(&objects), S_OK);
    int32_t count = 0;
    objects->GetCount(&count);
    EXPECT_EQ(count, 2);
    objects.Release();
    EXPECT_EQ(list.Remove(u"Carol"), S_OK);
    // Carol has just been removed by name, so removing her by pointer finds nothing and returns
    // S_FALSE. Both ways work on the same entries.
    EXPECT_EQ(list.Remove(&carol), S_FALSE);
    EXPECT_EQ(list.Remove(&bob), S_OK);
    EXPECT_EQ(list.GetCount(), 0);
    // Bob is added again so that the list is not empty when the scope ends, and its destructor has
    // a reference to release.
    list.Add(&bob);
  }
  EXPECT_EQ(bob.refs, 1u);
  EXPECT_EQ(carol.refs, 1u);
}

// A proposal for the list tests in which only identity, reference counting, the proposee's name
// and Cancel do any work. The remaining methods return E_NOTIMPL, so a list that came to depend on
// one of them would get a failure.
class TFakeProposal : public IProposal {
 public:
  explicit TFakeProposal(const char16_t* name) : m_name(name) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = (iid == IID_IUnknown || iid == IID_IProposal) ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetProposeeName(char16_t** out) override {
    *out = QuibAllocString(m_name.c_str());
    return m_name.empty() ? E_FAIL : S_OK;
  }
  HRESULT Cancel(CancelReason reason) override {
    // Keeps each reason in order of arrival, so a test can check both the reason and how many
    // times Cancel was called.
    cancels.push_back(reason);
    return S_OK;
  }
  // Not used by the lists.
  HRESULT SetOwner(IProposalOwner*) override { return E_NOTIMPL; }
  HRESULT GetProposer(IUser**) override { return E_NOTIMPL; }
  HRESULT GetProposerName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetServiceUuid(GUID*) override { return E_NOTIMPL; }
  HRESULT GetInvitation(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetInvitation(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetLanguage(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetLanguage(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousChannel(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousChannel(int32_t) override { return E_NOTIMPL; }
  HRESULT GetRendezvousAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetRendezvousAddress(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetProposerAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetVerifiedProposerAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetProposerAddress(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousPort(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousPort(int32_t) override { return E_NOTIMPL; }
  HRESULT GetNumCandidateAddresses(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetCandidateAddress(int32_t, char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT AddCandidateAddress(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetKuvFlag(bool*) override { return E_NOTIMPL; }
  HRESULT SetKuvFlag(bool) override { return E_NOTIMPL; }
  HRESULT GetSecureFlag(bool*) override { return E_NOTIMPL; }
  HRESULT SetSecureFlag(bool) override { return E_NOTIMPL; }
  HRESULT GetProtocolVersions(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetProtocolVersions(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT GetDownloadUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetVerifiedDownloadUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetDownloadUrl(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetServiceData(IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetServiceTlvBlock(ITlvBlock**) override { return E_NOTIMPL; }
  HRESULT GetServiceObject(IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetServiceData(IBuffer*) override { return E_NOTIMPL; }
  HRESULT SetServiceObject(IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousCookie(tagKemoCookie*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousCookie(const tagKemoCookie&) override { return E_NOTIMPL; }
  HRESULT GetTolvCookie(tagKemoCookie*) override { return E_NOTIMPL; }
  HRESULT GetSequenceNumber(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetCounterReason(CounterReason*) override { return E_NOTIMPL; }
  HRESULT SetCounterReason(CounterReason) override { return E_NOTIMPL; }
  HRESULT GetContext(IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetContext(IUnknown*) override { return E_NOTIMPL; }
  HRESULT Send(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT Accept(const ProposalAcceptParams*) override { return E_NOTIMPL; }
  HRESULT Reject(RejectReason, IBuffer*) override { return E_NOTIMPL; }
  HRESULT CreateCounter(IProposal**) override { return E_NOTIMPL; }
  HRESULT Load(IBuffer*) override { return E_NOTIMPL; }
  HRESULT Dump(IBuffer*) override { return E_NOTIMPL; }

  uint32_t refs = 1;
  std::vector<CancelReason> cancels;

 private:
  std::u16string m_name;
};

TEST_F(KemoTest, ProposalListRemovesAndCancels) {
  TFakeProposal a(u"Ann Lee"), b(u"bert"), c(u"cy");
  // Declared after the proposals and so destroyed before them, which means the list can still
  // release its references to live objects.
  ZOLT::TProposalList list;
  // Emptying a list that has nothing in it returns S_FALSE, not an error.
  EXPECT_EQ(list.RemoveAll(false), S_FALSE);
  list.Add(&a);
  list.Add(&b);
  IProposal* found = nullptr;
  ASSERT_EQ(list.Find(u"annlee", &found), S_OK);
  EXPECT_EQ(found, &a);
  found->Release();
  // The flag decides whether removed proposals are also cancelled. With false they are just
  // released, as the empty cancel records show.
  EXPECT_EQ(list.RemoveAll(false), S_OK);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_TRUE(a.cancels.empty());
  EXPECT_TRUE(b.cancels.empty());

  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  EXPECT_EQ(list.Remove(u"BERT", true), S_OK);
  // Comparing the whole vector checks that Cancel came exactly once and with reason 1.
  EXPECT_EQ(b.cancels, std::vector<CancelReason>{1});
  EXPECT_EQ(list.Remove(&b, true), S_FALSE);
  EXPECT_EQ(list.Remove(&a, false), S_OK);
  EXPECT_TRUE(a.cancels.empty());
  // Only the third proposal is left here, as the other two were removed above, one with and one
  // without a cancel. It alone is cancelled by this call.
  EXPECT_EQ(list.RemoveAll(true), S_OK);
  EXPECT_EQ(c.cancels, std::vector<CancelReason>{1});
  // Each proposal is back to the test's own reference, so removal by name, by pointer and all at
  // once each released what Add had taken.
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
  EXPECT_EQ(c.refs, 1u);
}

}  // namespace
