// GUID text in both directions.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/component/guid_text.h"
#include "interfaces/unknown.h"
#include "runtime/memory.h"

namespace {

// Checks the conversion of GUIDs to braced text, into a caller's buffer or an allocated string,
// and the reading of such text back into a GUID. Formatting is strict about room and writes
// nothing if the text does not fit. Reading is lenient: it goes by position and does not check the
// punctuation, and on text that is too short it fails but leaves the fields it has already read in
// the output. The parse table fixes that behaviour case by case.
const GUID kHook = {0x27A63808, 0xA8A9, 0x4687, {0x8E, 0x90, 0x33, 0x84, 0x72, 0x0E, 0xDD, 0x61}};

TEST(GuidText, FormatsBracedUpperCase) {
  char16_t buffer[40];
  // The text has 38 characters, and with its terminator it needs 39, so 39 is the smallest size
  // accepted. The result counts the terminator too.
  ASSERT_EQ(DwemStringFromGUID2(IID_IUnknown, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), u"{00000000-0000-0000-C000-000000000046}");
  ASSERT_EQ(DwemStringFromGUID2(kHook, buffer, 40), 39);
  EXPECT_EQ(std::u16string(buffer), u"{27A63808-A8A9-4687-8E90-3384720EDD61}");
}

TEST(GuidText, RefusesASmallBuffer) {
  char16_t buffer[39] = {u'x'};
  EXPECT_EQ(DwemStringFromGUID2(kHook, buffer, 38), 0);
  EXPECT_EQ(buffer[0], u'x');  // nothing was written
  EXPECT_EQ(DwemStringFromGUID2(kHook, buffer, 0), 0);
  // A null buffer gives an error code, unlike a buffer that is too small, which gives 0.
  EXPECT_EQ(DwemStringFromGUID2(kHook, nullptr, 39), E_POINTER);
}

TEST(GuidText, AllocatedText) {
  char16_t* text = nullptr;
  ASSERT_EQ(DwemStringFromCLSID(kHook, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{27A63808-A8A9-4687-8E90-3384720EDD61}");
  // The allocated text belongs to the caller and is freed with QuibMemFree.
  QuibMemFree(text);
  ASSERT_EQ(DwemStringFromIID(IID_IClassFactory, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{00000001-0000-0000-C000-000000000046}");
  QuibMemFree(text);
  EXPECT_EQ(DwemStringFromCLSID(kHook, nullptr), E_POINTER);
}

struct ParseCase {
  const char16_t* text;
  HRESULT result;
  // Compared for failing texts as well, so it states how much of the GUID is filled in before the
  // parser gives up.
  GUID expected;
};

// How a case shows in GoogleTest's output (its default prints the bytes, padding too).
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"';
  for (const char16_t* p = c.text; *p; ++p) *os << (*p < 0x80 ? static_cast<char>(*p) : '?');
  *os << "\" gives 0x" << std::hex << static_cast<uint32_t>(c.result) << std::dec;
}

class GuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GuidParse, ReadsByPosition) {
  // Starts as a full GUID, so the cases that expect zero fields prove that the parser clears the
  // output and leaves no old bytes.
  GUID out = kHook;
  EXPECT_EQ(DwemCLSIDFromString(GetParam().text, &out), GetParam().result);
  EXPECT_TRUE(IsEqualGUID(out, GetParam().expected));
}

const GUID kFirstFieldOnly = {0x27A63808, 0, 0, {}};
// The text for this case ends after the first digit of the last pair. That half pair is not stored
// as 6: the last byte stays 0 and the call fails.
const GUID kBytesCut = {0x27A63808, 0xA8A9, 0x4687, {0x8E, 0x90, 0x33, 0x84, 0x72, 0x0E, 0xDD, 0}};
// From "x04y-zzzzzzzzzz5z": x0 gives 0, 4y gives 4, the five pairs zz give 0 each, and 5z gives 5.
const GUID kOddPairs = {0x1, 0x2, 0x3, {0x0, 0x4, 0x0, 0x0, 0x0, 0x0, 0x0, 0x5}};

INSTANTIATE_TEST_SUITE_P(
    Texts, GuidParse,
    ::testing::Values(ParseCase{u"{27A63808-A8A9-4687-8E90-3384720EDD61}", S_OK, kHook},
                      ParseCase{u"{27a63808-a8a9-4687-8e90-3384720edd61}", S_OK, kHook},
                      ParseCase{u"(27A63808.A8A9.4687.8E90.3384720EDD61)", S_OK, kHook},
                      ParseCase{u"{27A63808-A8A9-4687-8E90-3384720EDD61trailing", S_OK, kHook},
                      // A pair starting with a non-digit is 0; digit then non-digit is
                      // the digit.
                      ParseCase{u"{1-2-3-x04y-zzzzzzzzzz5z}", S_OK, kOddPairs},
                      ParseCase{u"{27A63808}", E_INVALIDARG, kFirstFieldOnly},
                      ParseCase{u"{27A63808-A8A9-4687-8E90-3384720EDD6", E_INVALIDARG, kBytesCut},
                      ParseCase{u"", E_INVALIDARG, GUID{}}));

TEST(GuidText, NullPointers) {
  GUID out;
  EXPECT_EQ(DwemCLSIDFromString(nullptr, &out), E_POINTER);
  // A null output is reported as E_POINTER, not as the E_INVALIDARG that unreadable text gets.
  EXPECT_EQ(DwemCLSIDFromString(u"{}", nullptr), E_POINTER);
}

}  // namespace
