/*
 * Pins down the exact bytes the buffer writes and reads, and where each operation leaves its
 * cursor. Three tables drive the first part: wire forms are checked separately in both directions,
 * short reads must fail at a known cursor, and unacceptable values must leave an empty buffer
 * empty. The later tests follow storage shared between buffers, sub-buffers and clones, where a
 * write through one must not show in another. The rest covers capacity growth, inserting and
 * removing, copying a buffer into itself, equality, and the same object used as an output stream.
 */
#include <functional>
#include <string>

#include "core/net/buffer.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/component_doubles.h"

namespace {

using namespace NetTest;

class BufferTest : public ZoltTest::TCoreFixture {};

// As overloads of one name these two would be ambiguous for the int32_t and uint32_t values the
// cases pass, so the signed and unsigned forms have separate names.
std::string Num(int64_t v) { return std::to_string(v); }
std::string UNum(uint64_t v) { return std::to_string(v); }

// Reads an allocated string with read and prints it.
std::string Text(HRESULT hr, char16_t* text) {
  // The string is taken only on success. A failure becomes text with its result code, so it shows
  // up as a mismatch against the expected value.
  return hr == S_OK ? Printable(Take(text)) : "failed " + Num(hr);
}

// One wire form, tested in two independent halves: put must produce bytes, and get must turn those
// same bytes into value.
struct SWireCase {
  const char* name;
  std::function<HRESULT(IBuffer*)> put;  // null: read-only case
  const char* bytes;
  // The number readers ignore the result of the call and print the variable. Its starting value
  // therefore has to differ from the expected one: the zero-width case starts at 9 so that a read
  // which leaves it untouched does not pass as 0.
  std::function<std::string(IBuffer*)> get;
  const char* value;
};

// One character that tells the encodings apart: E9 in Latin-1, C3 A9 in UTF-8 and 00 E9 in UCS-2.
const char16_t kEAcute[] = u"\u00E9";

// Each case writes into an empty buffer and must give exactly its bytes; its reader,
// run over those bytes, must give its value and consume them all.
const SWireCase kWireCases[] = {
    {"U16", [](IBuffer* b) { return b->PutU16(258); }, "01 02",
     [](IBuffer* b) { uint16_t v = 0; b->GetU16(&v); return UNum(v); }, "258"},
    {"U32", [](IBuffer* b) { return b->PutU32(258); }, "00 00 01 02",
     [](IBuffer* b) { uint32_t v = 0; b->GetU32(&v); return UNum(v); }, "258"},
    {"U64", [](IBuffer* b) { return b->PutU64(0x0102030405060708ull); }, "01 02 03 04 05 06 07 08",
     [](IBuffer* b) { uint64_t v = 0; b->GetU64(&v); return UNum(v); }, "72623859790382856"},
    {"U16 of FF FE", nullptr, "FF FE",
     [](IBuffer* b) { uint16_t v = 0; b->GetU16(&v); return UNum(v); }, "65534"},
    {"S16", [](IBuffer* b) { return b->PutS16(-2); }, "FF FE",
     [](IBuffer* b) { int16_t v = 0; b->GetS16(&v); return Num(v); }, "-2"},
    {"S08", [](IBuffer* b) { return b->PutS08(-1); }, "FF",
     [](IBuffer* b) { int8_t v = 0; b->GetS08(&v); return Num(v); }, "-1"},
    {"S32", [](IBuffer* b) { return b->PutS32(-2); }, "FF FF FF FE",
     [](IBuffer* b) { int32_t v = 0; b->GetS32(&v); return Num(v); }, "-2"},
    {"S64", [](IBuffer* b) { return b->PutS64(-2); }, "FF FF FF FF FF FF FF FE",
     [](IBuffer* b) { int64_t v = 0; b->GetS64(&v); return Num(v); }, "-2"},
    {"double", [](IBuffer* b) { return b->PutDouble(1.5); }, "3F F8 00 00 00 00 00 00",
     [](IBuffer* b) { double v = 0; b->GetDouble(&v); return Num(static_cast<int64_t>(v * 10)); }, "15"},
    {"minimal width of 0", [](IBuffer* b) { return b->PutUnsignedInteger(-1, 0); }, "",
     [](IBuffer* b) { uint32_t v = 9; b->GetUnsignedInteger(0, &v); return UNum(v); }, "0"},
    {"minimal width of 256", [](IBuffer* b) { return b->PutUnsignedInteger(-1, 256); }, "01 00",
     [](IBuffer* b) { uint32_t v = 0; b->GetUnsignedInteger(2, &v); return UNum(v); }, "256"},
    {"minimal signed width of -129", [](IBuffer* b) { return b->PutInteger(-1, -129); }, "FF 7F",
     [](IBuffer* b) { int32_t v = 0; b->GetInteger(2, &v); return Num(v); }, "-129"},
    {"3-byte integer", [](IBuffer* b) { return b->PutUnsignedInteger(3, 258); }, "00 01 02",
     [](IBuffer* b) { uint32_t v = 0; b->GetUnsignedInteger(3, &v); return UNum(v); }, "258"},
    {"1-byte signed", [](IBuffer* b) { return b->PutInteger(1, -128); }, "80",
     [](IBuffer* b) { int32_t v = 0; b->GetInteger(1, &v); return Num(v); }, "-128"},
    {"prefixed integer", [](IBuffer* b) { return b->PutPrefixedInteger(1, 128); }, "00 01 80",
     [](IBuffer* b) { int32_t v = 0; b->GetPrefixedInteger(&v); return Num(v); }, "128"},
    {"prefixed minimal width", [](IBuffer* b) { return b->PutPrefixedUnsignedInteger(-1, 0x1234); },
     "00 02 12 34",
     [](IBuffer* b) { uint32_t v = 0; b->GetPrefixedUnsignedInteger(&v); return UNum(v); }, "4660"},
    {"Latin-1 string", [](IBuffer* b) { return b->PutString(kEAcute); }, "00 01 E9",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetString(&t); return Text(hr, t); },
     "\\u00E9"},
    {"UTF-8 string", [](IBuffer* b) { return b->PutUtf8String(kEAcute); }, "00 02 C3 A9",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetUtf8String(&t); return Text(hr, t); },
     "\\u00E9"},
    {"UCS-2 string", [](IBuffer* b) { return b->PutUnicodeString(kEAcute); }, "00 02 00 E9",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetUnicodeString(&t); return Text(hr, t); },
     "\\u00E9"},
    {"string by charset name", [](IBuffer* b) { return b->PutEncodedString(u"unicode-2-0", kEAcute); },
     "00 02 00 E9",
     [](IBuffer* b) {
       // Written under a lower-case charset name and read under an upper-case one: the lookup
       // ignores case. The bytes equal those of PutUnicodeString, and the prefix counts bytes, 2
       // for one character.
       char16_t* t = nullptr;
       HRESULT hr = b->GetEncodedString(u"UNICODE-2-0", &t);
       return Text(hr, t);
     },
     "\\u00E9"},
    {"empty charset is Latin-1", [](IBuffer* b) { return b->PutEncodedString(u"", kEAcute); }, "00 01 E9",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetEncodedString(nullptr, &t); return Text(hr, t); },
     "\\u00E9"},
    {"name", [](IBuffer* b) { return b->PutName(u"ab"); }, "02 61 62",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetName(&t); return Text(hr, t); }, "ab"},
    {"UTF-8 name", [](IBuffer* b) { return b->PutUtf8Name(kEAcute); }, "02 C3 A9",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetUtf8Name(&t); return Text(hr, t); },
     "\\u00E9"},
    {"Latin-1 text ends at a 0 byte", nullptr, "00 03 61 00 62",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetString(&t); return Text(hr, t); }, "a"},
    {"UCS-2 data ends at a 0 unit", nullptr, "00 61 00 00",
     [](IBuffer* b) {
       // The 4 counts bytes, not characters. The text stops at the 0 unit, yet all four bytes are
       // consumed, which the end-of-buffer check in the loop confirms.
       char16_t* t = nullptr;
       HRESULT hr = b->GetUnicodeStringData(4, &t);
       return Text(hr, t);
     },
     "a"},
    {"string data without prefix", [](IBuffer* b) { return b->PutUtf8StringData(u"a\u4E2D", nullptr); },
     "61 E4 B8 AD",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetUtf8StringData(4, &t); return Text(hr, t); },
     "a\\u4E2D"},
    {"string with info, no items", [](IBuffer* b) { return b->PutStringWithInfo(u"abc", u"en"); },
     "00 03 61 62 63 00 00",
     [](IBuffer* b) {
       // The layout is the prefixed text followed by a 2-byte item count, here 0. The language
       // "en" is not stored, and the reader supplies it when no item names one.
       char16_t *t = nullptr, *l = nullptr;
       HRESULT hr = b->GetStringWithInfo(&t, &l);
       return Text(hr, t) + "|" + Printable(Take(l));
     },
     "abc|en"},
    {"string with info, charset and language",
     [](IBuffer* b) { return b->PutStringWithInfo(kEAcute, u"fr"); },
     "00 01 E9 00 02 00 01 00 0A 69 73 6F 2D 38 38 35 39 2D 31 00 02 00 02 66 72",
     [](IBuffer* b) {
       // After the text comes the item count 2. Each item is a 2-byte type, a 2-byte length and
       // its data: type 1 holds the ten bytes of the charset name, type 2 the two bytes of "fr".
       char16_t *t = nullptr, *l = nullptr;
       HRESULT hr = b->GetStringWithInfo(&t, &l);
       return Text(hr, t) + "|" + Printable(Take(l));
     },
     "\\u00E9|fr"},
    {"string with info in UTF-8", [](IBuffer* b) { return b->PutStringWithInfo(u"\u4E2D", nullptr); },
     "00 03 E4 B8 AD 00 00",
     [](IBuffer* b) {
       // Latin-1 cannot hold this character, so the text goes out as UTF-8. That needs no charset
       // item: the count is 0 and the reader still decodes it as UTF-8. The language output may be
       // null.
       char16_t* t = nullptr;
       HRESULT hr = b->GetStringWithInfo(&t, nullptr);
       return Text(hr, t);
     },
     "\\u4E2D"},
    {"string with info, unused and unknown items", nullptr,
     "00 01 61 00 02 00 03 00 01 78 00 09 00 02 AA BB",
     [](IBuffer* b) {
       // Neither item, type 3 with one byte or type 9 with two, affects the result. Their lengths
       // let the reader step over them, so the language stays "en" and the cursor still reaches
       // the end.
       char16_t *t = nullptr, *l = nullptr;
       HRESULT hr = b->GetStringWithInfo(&t, &l);
       return Text(hr, t) + "|" + Printable(Take(l));
     },
     "a|en"},
    {"base64", [](IBuffer* b) { return b->PutBase64(u"AQID", nullptr); }, "01 02 03",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetBase64(3, &t); return Text(hr, t); },
     "AQID"},
    {"base64 with padding", [](IBuffer* b) { return b->PutBase64(u"AQI=", nullptr); }, "01 02",
     [](IBuffer* b) { char16_t* t = nullptr; HRESULT hr = b->GetBase64(2, &t); return Text(hr, t); },
     "AQI="},
    {"UUID",
     [](IBuffer* b) {
       // Data1, Data2 and Data3 go out with the high byte first and Data4 in array order, which
       // makes the sixteen bytes count up from 01 to 10 in hex.
       return b->PutUuid(GUID{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}});
     },
     "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
     [](IBuffer* b) {
       // Starts zeroed, so fields a failed read leaves alone print as 0. The first and last bytes
       // of Data4 stand for the whole array.
       GUID g{};
       b->GetUuid(&g);
       return UNum(g.Data1) + " " + UNum(g.Data2) + " " + UNum(g.Data3) + " " + UNum(g.Data4[0]) +
              " " + UNum(g.Data4[7]);
     },
     "16909060 1286 1800 9 16"},
    {"U16 block", [](IBuffer* b) { const uint16_t v[] = {1, 0xABCD}; return b->PutU16Block(2, v); },
     "00 01 AB CD",
     [](IBuffer* b) { uint16_t v[2] = {}; b->GetU16Block(2, v); return UNum(v[0]) + " " + UNum(v[1]); },
     "1 43981"},
    {"U32 block", [](IBuffer* b) { const uint32_t v[] = {1}; return b->PutU32Block(1, v); }, "00 00 00 01",
     [](IBuffer* b) { uint32_t v[1] = {}; b->GetU32Block(1, v); return UNum(v[0]); }, "1"},
    {"KEMO header", [](IBuffer* b) { b->InitKemo(); return b->SetKemoType(7); },
     "00 01 00 07 00 00 00 00 00 00",
     [](IBuffer* b) {
       uint16_t type = 0;
       b->GetKemoType(&type);
       // Puts the cursor behind the ten header bytes, where the loop's end-of-buffer check expects
       // it after reading the type.
       b->SetPosition(10);
       return UNum(type);
     },
     "7"},
};

// The reader runs over a fresh buffer built from the expected bytes, not over the writer's output.
// A matching mistake in both directions, such as swapped byte order, therefore cannot cancel
// itself out.
TEST_F(BufferTest, WireFormsWriteAndReadTheirBytes) {
  for (const SWireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    if (c.put) {
      BufferPtr out = NewBuffer();
      EXPECT_EQ(c.put(out), S_OK);
      EXPECT_EQ(HexOf(out), HexOf(c.bytes));
    }
    BufferPtr in = BufferOf(c.bytes);
    EXPECT_EQ(c.get(in), c.value);
    EXPECT_EQ(in->AtEndOfBuffer(), ZOLT_YES) << "all bytes consumed";
  }
}

// A read that must fail, with the result it gives and the cursor it leaves behind.
struct SShortRead {
  const char* name;
  const char* bytes;
  std::function<HRESULT(IBuffer*)> read;
  HRESULT result;
  // Fixed-size reads check first and stay at 0. Prefixed strings stop behind the prefix: "00 05
  // 61" leaves 2. Integers of a given width use up the bytes there are, so a width of 2 over one
  // byte leaves 1.
  int32_t cursor;  // where the failed read leaves the cursor
};

HRESULT ReadString(IBuffer* b, HRESULT (IBuffer::*get)(char16_t**)) {
  // Starts null so that a getter which fails without setting it does not hand a stray pointer to
  // QuibFreeString.
  char16_t* text = nullptr;
  HRESULT hr = (b->*get)(&text);
  QuibFreeString(text);
  return hr;
}

// The large block counts aim at 32-bit overflow of the byte size. 0x40000000 items of 4 bytes make
// 2^32, which wraps to 0 and would pass a check made on the product; 0x40000001 items of 2 bytes
// make 0x80000002, negative as an int32_t.
const SShortRead kShortReads[] = {
    {"U16", "01", [](IBuffer* b) { uint16_t v; return b->GetU16(&v); }, E_FAIL, 0},
    {"U32", "01 02 03", [](IBuffer* b) { uint32_t v; return b->GetU32(&v); }, E_FAIL, 0},
    {"U64", "01 02 03 04 05 06 07", [](IBuffer* b) { uint64_t v; return b->GetU64(&v); }, E_FAIL, 0},
    {"double", "01 02 03 04", [](IBuffer* b) { double v; return b->GetDouble(&v); }, E_FAIL, 0},
    {"block", "01 02", [](IBuffer* b) { uint8_t v[3]; return b->GetBlock(3, v); }, E_FAIL, 0},
    {"negative block", "01 02", [](IBuffer* b) { uint8_t v[3]; return b->GetBlock(-1, v); }, E_FAIL, 0},
    {"U16 block", "01 02 03", [](IBuffer* b) { uint16_t v[2]; return b->GetU16Block(2, v); }, E_FAIL, 0},
    {"U16 block count bit 30", "01 02",
     [](IBuffer* b) { uint16_t v[1]; return b->GetU16Block(0x40000001, v); }, E_FAIL, 0},
    {"U32 block negative count", "01 02",
     [](IBuffer* b) { uint32_t v[1]; return b->GetU32Block(-1, v); }, E_FAIL, 0},
    {"U32 block count bit 29", "01 02",
     [](IBuffer* b) { uint32_t v[1]; return b->GetU32Block(0x20000001, v); }, E_FAIL, 0},
    {"U32 block count bit 30", "01 02 03 04",
     [](IBuffer* b) { uint32_t v[1]; return b->GetU32Block(0x40000000, v); }, E_FAIL, 0},
    {"UUID", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     [](IBuffer* b) { GUID g; return b->GetUuid(&g); }, E_FAIL, 0},
    {"string data past its prefix", "00 05 61",
     [](IBuffer* b) { return ReadString(b, &IBuffer::GetString); }, E_FAIL, 2},
    {"name without prefix", "", [](IBuffer* b) { return ReadString(b, &IBuffer::GetName); }, E_FAIL, 0},
    {"UTF-8 name past its prefix", "03 61",
     [](IBuffer* b) { return ReadString(b, &IBuffer::GetUtf8Name); }, E_FAIL, 1},
    {"odd UCS-2 count", "00 03 00 61 00",
     [](IBuffer* b) { return ReadString(b, &IBuffer::GetUnicodeString); }, E_FAIL, 2},
    {"unknown charset", "00 01 61",
     [](IBuffer* b) {
       // The charset is refused before the length prefix is read, hence the cursor of 0 and
       // E_INVALIDARG in place of E_FAIL.
       char16_t* t = nullptr;
       return b->GetEncodedString(u"koi8-r", &t);
     },
     E_INVALIDARG, 0},
    {"string with info, text past the end", "00 05 61",
     [](IBuffer* b) { char16_t* t = nullptr; return b->GetStringWithInfo(&t, nullptr); }, E_FAIL, 3},
    {"string with info, item past the end", "00 01 61 00 01 00 01 00 05 61",
     [](IBuffer* b) { char16_t* t = nullptr; return b->GetStringWithInfo(&t, nullptr); }, E_FAIL, 9},
    {"base64", "01 02 03", [](IBuffer* b) { char16_t* t = nullptr; return b->GetBase64(4, &t); }, E_FAIL, 0},
    {"pointer", "01", [](IBuffer* b) { uint8_t* p; return b->GetPointer(2, &p); }, E_FAIL, 0},
    {"sub-buffer", "01 02 03", [](IBuffer* b) { BufferPtr s; return b->GetBuffer(4, &s); }, E_FAIL, 0},
    {"integer wider than 4", "01 02 03 04 05",
     [](IBuffer* b) { uint32_t v; return b->GetUnsignedInteger(5, &v); }, E_FAIL, 0},
    {"integer past the end", "01",
     [](IBuffer* b) { uint32_t v; return b->GetUnsignedInteger(2, &v); }, E_FAIL, 1},
    {"prefixed integer past the end", "00 04 01",
     [](IBuffer* b) { uint32_t v; return b->GetPrefixedUnsignedInteger(&v); }, E_FAIL, 3},
    {"skip past the end", "01 02 03", [](IBuffer* b) { return b->SkipBytes(5); }, E_FAIL, 3},
    {"skip before the start", "01 02 03", [](IBuffer* b) { return b->SkipBytes(-1); }, E_FAIL, 0},
    {"KEMO field of an empty payload", "",
     [](IBuffer* b) { uint32_t v; return b->GetKemoRequestId(&v); }, E_INVALIDARG, 0},
};

TEST_F(BufferTest, ShortReadsFailAndLeaveTheBufferUsable) {
  for (const SShortRead& c : kShortReads) {
    SCOPED_TRACE(c.name);
    BufferPtr b = BufferOf(c.bytes);
    int32_t total = TotalOf(b);
    EXPECT_EQ(c.read(b), c.result);
    EXPECT_EQ(PositionOf(b), c.cursor);
    EXPECT_EQ(TotalOf(b), total);
    // After the failure the buffer must still accept a move to its end and one more byte there.
    // This would catch a read that damaged the cursor or the total.
    EXPECT_EQ(b->SetPosition(total), S_OK);
    EXPECT_EQ(b->PutU08(0x7E), S_OK);
    EXPECT_EQ(TotalOf(b), total + 1);
  }
}

TEST_F(BufferTest, TooLongTextsAreRefusedWithNothingWritten) {
  // A name has a 1-byte length prefix, so 255 is the longest that fits and 256 the first that does
  // not.
  const std::u16string name255(255, u'a'), name256(256, u'a');
  // The 2-byte prefix of the string forms puts the same boundary at 65535.
  const std::u16string string65535(65535, u'a'), string65536(65536, u'a');
  // The limit applies to encoded bytes, not characters: 21846 characters of 3 bytes each are too
  // many although the character count is far below 65535. Likewise the 32768 UCS-2 characters
  // below make 65536 bytes.
  const std::u16string utf8Long(21846, u'\u4E2D');  // 65538 bytes in UTF-8
  struct SCase {
    const char* name;
    std::function<HRESULT(IBuffer*)> put;
    HRESULT result;
    // Prefix plus text for an accepted case: 1 + 255 = 256 and 2 + 65535 = 65537. A refused case
    // must leave 0, so not even the prefix may have been written.
    int32_t total;
  } cases[] = {
      {"name of 255", [&](IBuffer* b) { return b->PutName(name255.c_str()); }, S_OK, 256},
      {"name of 256", [&](IBuffer* b) { return b->PutName(name256.c_str()); }, E_INVALIDARG, 0},
      {"string of 65535", [&](IBuffer* b) { return b->PutString(string65535.c_str()); }, S_OK, 65537},
      {"string of 65536", [&](IBuffer* b) { return b->PutString(string65536.c_str()); }, E_INVALIDARG, 0},
      {"UTF-8 string", [&](IBuffer* b) { return b->PutUtf8String(utf8Long.c_str()); }, E_INVALIDARG, 0},
      {"UCS-2 string",
       [](IBuffer* b) { return b->PutUnicodeString(std::u16string(32768, u'a').c_str()); },
       E_INVALIDARG, 0},
      {"string with info", [&](IBuffer* b) { return b->PutStringWithInfo(string65536.c_str(), u"fr"); },
       E_INVALIDARG, 0},
      {"character above 255 as Latin-1", [](IBuffer* b) { return b->PutStringData(u"a\u0100", nullptr); },
       E_INVALIDARG, 0},
      {"unknown charset", [](IBuffer* b) { return b->PutEncodedString(u"koi8-r", u"a"); }, E_INVALIDARG, 0},
      {"integer wider than 4", [](IBuffer* b) { return b->PutUnsignedInteger(5, 1); }, E_INVALIDARG, 0},
      {"negative block", [](IBuffer* b) { const uint8_t x = 0; return b->PutBlock(-1, &x); }, E_INVALIDARG, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPtr b = NewBuffer();
    EXPECT_EQ(c.put(b), c.result);
    EXPECT_EQ(TotalOf(b), c.total);
    EXPECT_EQ(PositionOf(b), c.total);
  }
}

TEST_F(BufferTest, AtEndOfBufferIsZeroAtTheEnd) {
  BufferPtr b = NewBuffer();
  EXPECT_EQ(b->AtEndOfBuffer(), ZOLT_YES);
  b->PutU08(1);
  EXPECT_EQ(b->AtEndOfBuffer(), ZOLT_YES);
  // Both checks above had the cursor at the end, first in an empty buffer and then behind the byte
  // just written. Only moving it back makes the answer change.
  b->SetPosition(0);
  EXPECT_EQ(b->AtEndOfBuffer(), ZOLT_NO);
}

TEST_F(BufferTest, SubBuffersAndClonesCopyOnWrite) {
  BufferPtr parent = BufferOf("10 11 12 13 14 15 16 17");
  BufferPtr sub, clone;
  // Taking the sub-buffer consumes its 4 bytes from the parent, whose cursor moves to 4, while the
  // sub-buffer starts with its own cursor at 0.
  ASSERT_EQ(parent->GetBuffer(4, &sub), S_OK);
  ASSERT_EQ(parent->Clone(&clone), S_OK);
  EXPECT_EQ(PositionOf(parent), 4);
  EXPECT_EQ(HexOf(sub), "10 11 12 13");
  EXPECT_EQ(PositionOf(sub), 0);

  // Parent, clone and sub-buffer all show the byte 10 at this place, so a write without a copy
  // would turn it into AA in all three.
  sub->PutU08(0xAA);
  EXPECT_EQ(HexOf(sub), "AA 11 12 13");
  EXPECT_EQ(HexOf(parent), "10 11 12 13 14 15 16 17");
  EXPECT_EQ(HexOf(clone), "10 11 12 13 14 15 16 17");

  // Writing past the sub-buffer's end does not reach the parent's next bytes.
  sub->SetPosition(4);
  sub->PutU16(0xBBCC);
  EXPECT_EQ(HexOf(sub), "AA 11 12 13 BB CC");
  EXPECT_EQ(HexOf(parent), "10 11 12 13 14 15 16 17");

  // The parent is the writer this time. It too has to copy, because the clone still depends on the
  // old bytes.
  parent->PutU08AtPosition(0, 0x55);
  EXPECT_EQ(HexOf(clone), "10 11 12 13 14 15 16 17");
  EXPECT_EQ(HexOf(parent), "55 11 12 13 14 15 16 17");

  // Truncating a shared view changes that view only.
  BufferPtr view;
  clone->SetPosition(2);
  ASSERT_EQ(clone->GetBuffer(4, &view), S_OK);
  // The view covers 12 13 14 15 and keeps the first two. The clone's own length and bytes must not
  // follow.
  EXPECT_EQ(view->SetTotalBytes(2, 0), S_OK);
  EXPECT_EQ(HexOf(view), "12 13");
  EXPECT_EQ(HexOf(clone), "10 11 12 13 14 15 16 17");
}

// A buffer that wrote in place while it held its storage alone must copy once the
// storage is shared again, however often it went private and shared in between.
TEST_F(BufferTest, TypedWritesCopyStorageSharedAfterPrivateWrites) {
  BufferPtr b = NewBuffer();
  b->PutU32(0x01020304);
  {
    BufferPtr clone;
    ASSERT_EQ(b->Clone(&clone), S_OK);
    // The clone shares the storage at this moment, so this write has to move b to storage of its
    // own.
    b->PutU08(0x05);
    EXPECT_EQ(HexOf(clone), "01 02 03 04");
  }
  // The clone is gone and b is the sole holder, so this write needs no copy. It sets up the change
  // back to shared storage that follows.
  b->PutU08(0x06);
  b->SetPosition(0);
  BufferPtr view;
  ASSERT_EQ(b->GetBuffer(2, &view), S_OK);
  b->SetPosition(0);
  // The view now shares the first two bytes. If b still took itself for the sole holder, the view
  // would read AA AA instead of 01 02.
  b->PutU16(0xAAAA);
  EXPECT_EQ(HexOf(view), "01 02");
  EXPECT_EQ(HexOf(b), "AA AA 03 04 05 06");
  b.Release();
  // The view ends at 2, so the next write extends it by one byte to 01 02 07, whatever the storage
  // held there before.
  view->SetPosition(2);
  view->PutU08(0x07);  // the view alone holds its storage now
  EXPECT_EQ(HexOf(view), "01 02 07");
}

TEST_F(BufferTest, SubBufferOutlivesItsParent) {
  BufferPtr sub;
  {
    BufferPtr parent = BufferOf("01 02 03");
    // Skipping a byte makes the sub-buffer start inside the parent's storage, not at its
    // beginning. The parent is released at the end of this block, and the bytes must stay valid
    // for the sub-buffer.
    parent->SkipBytes(1);
    ASSERT_EQ(parent->GetBuffer(2, &sub), S_OK);
  }
  EXPECT_EQ(HexOf(sub), "02 03");
}

TEST_F(BufferTest, CapacityGrowsInStepsAndShrinksBySetTotalBytes) {
  BufferPtr b = NewBuffer();
  // The capacity is read through the implementation class, so this cast relies on NewBuffer
  // creating a ZOLT::TBuffer.
  auto* buffer = static_cast<ZOLT::TBuffer*>(b.Get());
  // 600 bytes do not fit into 512, so the capacity ends at 1024. Cutting the contents to 10 bytes
  // brings it back to 512 and pulls the cursor from 600 to 10.
  for (int i = 0; i < 600; ++i) b->PutU08(static_cast<uint8_t>(i));
  EXPECT_EQ(buffer->AvailableBufferSize(), 1024);
  EXPECT_EQ(b->SetTotalBytes(10, 0), S_OK);
  EXPECT_EQ(buffer->AvailableBufferSize(), 512);
  EXPECT_EQ(TotalOf(b), 10);
  EXPECT_EQ(PositionOf(b), 10);
}

TEST_F(BufferTest, LongRunsOfSmallWritesReallocateRarely) {
  BufferPtr b = NewBuffer();
  auto* buffer = static_cast<ZOLT::TBuffer*>(b.Get());
  int reallocations = 0;
  int32_t capacity = 0;
  for (int i = 0; i < (1 << 20); ++i) {
    b->PutU08(static_cast<uint8_t>(i));
    // A reallocation is seen as a change of capacity, and the first allocation counts as one too.
    if (buffer->AvailableBufferSize() != capacity) {
      capacity = buffer->AvailableBufferSize();
      ++reallocations;
    }
  }
  EXPECT_EQ(TotalOf(b), 1 << 20);
  // Growing by 512 bytes each time would take 2048 reallocations for 2^20 bytes. Doubling from 512
  // takes about 12, so 40 leaves room for a smaller growth factor.
  EXPECT_LT(reallocations, 40) << "growth must be geometric, not one step at a time";
  uint8_t last = 0;
  EXPECT_EQ(b->GetU08AtPosition((1 << 20) - 1, &last), S_OK);
  EXPECT_EQ(last, 0xFF);
}

TEST_F(BufferTest, InsertRemoveAndResize) {
  BufferPtr b = BufferOf("01 02 03");
  b->SetPosition(1);
  // The new bytes are zeros placed at the cursor, which stays in front of them. That is why
  // RemoveBytes(2) can undo the insertion without moving it.
  EXPECT_EQ(b->InsertBytes(2), S_OK);
  EXPECT_EQ(HexOf(b), "01 00 00 02 03");
  EXPECT_EQ(PositionOf(b), 1);
  EXPECT_EQ(b->RemoveBytes(2), S_OK);
  EXPECT_EQ(HexOf(b), "01 02 03");
  // Only two bytes follow the cursor at 1, so removing three is refused and not cut down to what
  // is there.
  EXPECT_EQ(b->RemoveBytes(3), E_INVALIDARG);
  EXPECT_EQ(b->InsertBytes(-1), E_INVALIDARG);
  EXPECT_EQ(b->SetTotalBytes(5, 0), S_OK);
  EXPECT_EQ(HexOf(b), "01 02 03 00 00");
  EXPECT_EQ(b->SetTotalBytes(-1, 0), E_INVALIDARG);
  // With 5 bytes in total, position 5 is the end and allowed, while 6 lies beyond it.
  EXPECT_EQ(b->SetPosition(6), E_INVALIDARG);
  EXPECT_EQ(b->SetPosition(5), S_OK);
  // Emptying the buffer also has to bring the cursor back from 5 to 0, or it would point past the
  // end.
  EXPECT_EQ(b->SetTotalBytes(0, 0), S_OK);
  EXPECT_EQ(PositionOf(b), 0);
  EXPECT_EQ(b->AtEndOfBuffer(), ZOLT_YES);
}

TEST_F(BufferTest, AtPositionOperationsKeepTheCursor) {
  BufferPtr b = BufferOf("00 00 00 00");
  b->SetPosition(1);
  // Bytes 3 and 4 are written: the first replaces an existing byte, the second adds one.
  EXPECT_EQ(b->PutU16AtPosition(3, 0xABCD), S_OK);  // extends the end
  EXPECT_EQ(HexOf(b), "00 00 00 AB CD");
  EXPECT_EQ(PositionOf(b), 1);
  uint32_t v = 0;
  EXPECT_EQ(b->GetU32AtPosition(1, &v), S_OK);
  EXPECT_EQ(v, 0x0000ABCDu);
  // The total is 5, so a byte at 6 would leave a gap at 5. Positioned writes may extend the
  // contents but not skip over bytes.
  EXPECT_EQ(b->PutU08AtPosition(6, 1), E_INVALIDARG);
  EXPECT_EQ(b->AppendBlock(1, Bytes("EE").data()), S_OK);
  EXPECT_EQ(HexOf(b), "00 00 00 AB CD EE");
  EXPECT_EQ(PositionOf(b), 1);
  int32_t kemo = 0;
  b->SetPosition(4);
  // The position is counted from behind the ten-byte KEMO header, so a cursor at 4 gives 4 - 10 =
  // -6. A negative result is valid and means the cursor is still inside the header.
  EXPECT_EQ(b->GetKemoPosition(&kemo), S_OK);
  EXPECT_EQ(kemo, -6);
}

TEST_F(BufferTest, CopiesFromItsOwnStorageSurviveGrowth) {
  BufferPtr b = NewBuffer();
  for (int i = 0; i < 512; ++i) b->PutU08(static_cast<uint8_t>(i));
  b->SetPosition(0);
  uint8_t* own = nullptr;
  // The pointer leads straight into the buffer's storage, and the call moves the cursor to 512.
  // The PutBlock below therefore appends, and its source is the very memory being replaced.
  ASSERT_EQ(b->GetPointer(512, &own), S_OK);
  EXPECT_EQ(b->PutBlock(512, own), S_OK);  // needs new storage while reading the old
  EXPECT_EQ(TotalOf(b), 1024);
  uint8_t x = 0;
  // Byte 1023 is the copy of byte 511, whose low eight bits are FF. A source lost during growth
  // would show here.
  b->GetU08AtPosition(1023, &x);
  EXPECT_EQ(x, 0xFF);

  BufferPtr small = BufferOf("01 02");
  small->SetPosition(2);
  EXPECT_EQ(small->PutBuffer(small), S_OK);
  EXPECT_EQ(HexOf(small), "01 02 01 02");
  small->SetPosition(1);
  // The source length has to be fixed before the append: the 4 bytes present at the start are
  // added once, giving 8. The cursor at 1 limits neither what is read nor where it is written.
  EXPECT_EQ(small->AppendBuffer(small), S_OK);
  EXPECT_EQ(HexOf(small), "01 02 01 02 01 02 01 02");
  EXPECT_EQ(PositionOf(small), 1);
}

TEST_F(BufferTest, PutBufferWritesAllOfOtherAndRestoresItsCursor) {
  BufferPtr b = BufferOf("AA BB CC");
  BufferPtr other = BufferOf("01 02");
  other->SetPosition(1);
  b->SetPosition(1);
  // Both bytes of other are written although its cursor stands at 1. They replace BB CC from b's
  // own cursor on, so the total stays 3.
  EXPECT_EQ(b->PutBuffer(other), S_OK);
  EXPECT_EQ(HexOf(b), "AA 01 02");
  EXPECT_EQ(PositionOf(other), 1);
  EXPECT_EQ(b->PutBuffer(nullptr), S_FALSE);
}

TEST_F(BufferTest, EqualityComparesWholeContents) {
  BufferPtr a = BufferOf("01 02"), same = BufferOf("01 02"), longer = BufferOf("01 02 03");
  BufferPtr empty = NewBuffer();
  // A cursor away from the start must not influence the comparisons, and they must not move it.
  a->SetPosition(1);
  EXPECT_EQ(a->IsEqual(same), ZOLT_YES);
  EXPECT_EQ(a->IsEqual(longer), ZOLT_NO);
  // A null buffer compares as an empty one: equal to the empty buffer, unequal to one with
  // contents.
  EXPECT_EQ(empty->IsEqual(nullptr), ZOLT_YES);
  EXPECT_EQ(a->IsEqual(nullptr), ZOLT_NO);
  EXPECT_EQ(a->IsEqualBlock(2, Bytes("01 02").data()), ZOLT_YES);
  // A matching beginning is not enough, since the lengths have to agree as well.
  EXPECT_EQ(a->IsEqualBlock(1, Bytes("01").data()), ZOLT_NO);
  EXPECT_EQ(PositionOf(a), 1);
}

// An owner on the test's stack: its count is not used.
class TCountingOwner : public ZoltTest::TStackNoInterface<IOutputStreamOwner> {
 public:
  HRESULT OnReadyForData(IOutputStream*, IUnknown* cookie) override {
    ++ready;
    lastCookie = cookie;
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override {
    ++closed;
    return S_OK;
  }
  int ready = 0;
  int closed = 0;
  // Held without a reference of its own, so that cookie.count in the test shows only what the
  // buffer holds.
  IUnknown* lastCookie = nullptr;
};

TEST_F(BufferTest, OutputStreamSideWritesAtTheCursor) {
  BufferPtr b = BufferOf("01 02 03");
  KVET::CComPtr<IOutputStream> stream;
  // The stream is another interface of the same object, so what is written through it appears in b
  // at b's cursor.
  ASSERT_EQ(b->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&stream)), S_OK);
  ZoltTest::TCountingUnknown cookie;
  TCountingOwner owner;
  EXPECT_EQ(stream->SetOwner(&owner, &cookie), S_OK);
  EXPECT_EQ(owner.ready, 1) << "a buffer always takes data: told at once";
  EXPECT_EQ(owner.lastCookie, &cookie);
  EXPECT_EQ(cookie.count, 1);
  b->SetPosition(1);
  int32_t written = 0;
  // Starting at 1, the first two bytes replace 02 03 and the third extends the buffer to four
  // bytes.
  EXPECT_EQ(stream->Write(3, Bytes("AA BB CC").data(), &written), S_OK);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(HexOf(b), "01 AA BB CC");
  EXPECT_EQ(stream->Write(-1, Bytes("AA").data(), &written), E_FAIL);
  // The owner has to be removed before the test ends: owner and cookie are declared after the
  // stream and are destroyed before it. Removal gives back the cookie's reference and does not
  // count as closing, so OnClosed stays silent.
  EXPECT_EQ(stream->SetOwner(nullptr, nullptr), S_OK);
  EXPECT_EQ(cookie.count, 0);
  EXPECT_EQ(owner.closed, 0);
}

}  // namespace
