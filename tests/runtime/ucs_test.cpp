/*
 * Pins down the UTF-16 string functions: comparing, case changes, searching, copying, number
 * parsing, time formatting and character classes, with the byte-length helpers and the C library
 * entry points at the end. Many tests walk a table of cases and name the current one with
 * SCOPED_TRACE, so a failure shows its input. Where a function writes to a buffer, marker units or
 * an exact size show how far it wrote. Number tests check the end pointer along with the value,
 * since a caller needs it to tell a parsed 0 from no number at all.
 */
#include "runtime/ucs.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "runtime/crt_table.h"

namespace {

// Reduces a result to -1, 0 or 1, because the comparisons may return any difference, such as
// 0xFFFE.
int Sign(int v) { return (v > 0) - (v < 0); }

// "a" against "B" shows the two orders: 0x61 is above 0x42 as stored, but after upper-casing 'A'
// is below 'B'. The direction of folding matters for the units between 'Z' and 'a', as the last
// case shows.
TEST(UcsCompare, OrdersByUnsignedUnitsAndFoldsOnlyAscii) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int cmp, icmp;
  } cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"abd", -1, -1},
      {u"ab", u"abc", -1, -1},
      {u"a", u"B", 1, -1},
      {u"HeLLo", u"hello", -1, 0},
      {u"\u00E9", u"\u00C9", 1, 1},     // no folding beyond ASCII
      {u"\uFFFF", u"a", 1, 1},          // units compare unsigned
      {u"", u"", 0, 0},
      {u"[", u"a", -1, 1},              // '[' sorts after 'A' once upper-cased
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.a)) + " vs " +
                 testing::PrintToString(std::u16string(c.b)));
    EXPECT_EQ(Sign(QUIB::ucscmp(c.a, c.b)), c.cmp);
    EXPECT_EQ(Sign(QUIB::ucsicmp(c.a, c.b)), c.icmp);
  }
  // The result is the full difference, 0xFFFF - 1. Held in 16 signed bits it would turn negative
  // and reverse the order.
  EXPECT_EQ(QUIB::ucscmp(u"\uFFFF", u"\u0001"), 0xFFFE);
}

TEST(UcsCompare, BoundedFormsStopAfterNUnits) {
  EXPECT_EQ(QUIB::ucsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(QUIB::ucsncmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(QUIB::ucsncmp(u"a", u"b", 0), 0);
  // A bound beyond the text does no harm: comparison ends at the terminator that both share.
  EXPECT_EQ(QUIB::ucsncmp(u"ab", u"ab", 10), 0);
  EXPECT_EQ(QUIB::ucsnicmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_LT(QUIB::ucsnicmp(u"ABCx", u"abcy", 4), 0);
  EXPECT_EQ(QUIB::ucsnicmp(u"a", u"b", 0), 0);
}

TEST(UcsCase, ChangesOnlyAsciiLetters) {
  // The counter is wider than char16_t on purpose; a 16-bit one would wrap to 0 and never reach
  // 0x10000. ASSERT stops at the first wrong unit instead of printing thousands.
  for (unsigned u = 0; u < 0x10000; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    const bool lower = u >= 'a' && u <= 'z';
    const bool upper = u >= 'A' && u <= 'Z';
    ASSERT_EQ(QUIB::touupper(c), lower ? c - 32 : c) << u;
    ASSERT_EQ(QUIB::toulower(c), upper ? c + 32 : c) << u;
  }
  // An array and not a pointer to a literal, because both functions change the text in place and
  // return its start. The lower-casing below works on the upper-cased result.
  char16_t text[] = u"Mixed \u00E9\u00C9 Case-1";
  EXPECT_EQ(QUIB::ucsupr(text), text);
  EXPECT_EQ(std::u16string(text), u"MIXED \u00E9\u00C9 CASE-1");
  EXPECT_EQ(std::u16string(QUIB::ucslwr(text)), u"mixed \u00E9\u00C9 case-1");
}

TEST(UcsSearch, FindsUnitsSetsAndSubstrings) {
  const char16_t* s = u"abcabc";
  EXPECT_EQ(QUIB::ucschr(s, u'b'), s + 1);
  EXPECT_EQ(QUIB::ucsrchr(s, u'b'), s + 4);
  EXPECT_EQ(QUIB::ucschr(s, u'z'), nullptr);
  EXPECT_EQ(QUIB::ucsrchr(s, u'z'), nullptr);
  // The terminator counts as part of the text, so searching for 0 gives its address, which is also
  // the end of the string.
  EXPECT_EQ(QUIB::ucschr(s, 0), s + 6);
  EXPECT_EQ(QUIB::ucsrchr(s, 0), s + 6);
  // The result is the earliest unit of the text that is in the set, whatever the order of the set.
  EXPECT_EQ(QUIB::ucspbrk(s, u"xc"), s + 2);
  EXPECT_EQ(QUIB::ucspbrk(s, u"xyz"), nullptr);
  EXPECT_EQ(QUIB::ucspbrk(s, u""), nullptr);
  EXPECT_EQ(QUIB::ucsstr(s, u"ca"), s + 2);
  EXPECT_EQ(QUIB::ucsstr(s, u"bcd"), nullptr);
  EXPECT_EQ(QUIB::ucsstr(s, u""), s);
  const char16_t* retry = u"aab";
  // The try at index 0 matches 'a' and fails on the second 'a'. The search must resume at index 1,
  // not behind the failed unit, or it would miss the match.
  EXPECT_EQ(QUIB::ucsstr(retry, u"ab"), retry + 1);
  EXPECT_EQ(QUIB::ucslen(u""), 0u);
  EXPECT_EQ(QUIB::ucslen(u"\u00E9t\u00E9"), 3u);
}

TEST(UcsReverse, ReversesUpToTheTerminator) {
  for (const char16_t* text : {u"", u"a", u"ab", u"abc", u"abcd"}) {
    std::u16string expected(text);
    std::reverse(expected.begin(), expected.end());
    char16_t buffer[8] = {};
    QUIB::ucslcpy(buffer, text, 8);
    // Marks the last unit after the copy. The longest text uses indexes 0 to 4, so the mark must
    // survive the reversal. Even and odd lengths are both covered, as an odd one has a middle unit
    // that stays put.
    buffer[7] = u'#';
    EXPECT_EQ(QUIB::ucsrev(buffer), buffer);
    EXPECT_EQ(std::u16string(buffer, QUIB::ucslen(buffer)), expected);
    EXPECT_EQ(buffer[7], u'#');
  }
}

// The size n includes the terminator, so n = 4 stores "hel". The result is 5 in every case, and a
// result of n or more therefore tells the caller that the text was cut.
TEST(UcsCopy, BoundedCopiesTruncateTerminateAndReportTheSourceLength) {
  struct Case {
    size_t n;
    const char* stored;  // nullptr: destination untouched
    size_t result;
  } cases[] = {{0, nullptr, 5}, {1, "", 5}, {4, "hel", 5}, {5, "hell", 5}, {6, "hello", 5},
               {32, "hello", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    char16_t wide[32];
    char narrow[32];
    char16_t widened[32];
    std::fill(std::begin(wide), std::end(wide), u'#');
    std::fill(std::begin(narrow), std::end(narrow), '#');
    std::fill(std::begin(widened), std::end(widened), u'#');
    EXPECT_EQ(QUIB::ucslcpy(wide, u"hello", c.n), c.result);
    EXPECT_EQ(QUIB::strlcpy(narrow, "hello", c.n), c.result);
    EXPECT_EQ(QUIB::s2ulcpy(widened, "hello", c.n), c.result);
    // With n = 0 not even a terminator is written, so the buffers hold no string and the checks
    // below must be skipped.
    if (!c.stored) {
      EXPECT_EQ(wide[0], u'#');
      EXPECT_EQ(narrow[0], '#');
      EXPECT_EQ(widened[0], u'#');
      continue;
    }
    const size_t len = strlen(c.stored);
    EXPECT_EQ(std::string(narrow), c.stored);
    EXPECT_EQ(std::u16string(wide), std::u16string(c.stored, c.stored + len));
    EXPECT_EQ(std::u16string(widened), std::u16string(c.stored, c.stored + len));
    // The unit behind the terminator is untouched, also for n = 32: the rest of the buffer is not
    // padded with zeros as strncpy would do.
    EXPECT_EQ(wide[len + 1], u'#');
    EXPECT_EQ(narrow[len + 1], '#');
  }
}

TEST(UcsCopy, WideningCopyMapsBytesToTheFirst256Units) {
  char16_t out[4];
  // The byte 0xE9 is negative where char is signed and must widen to 0x00E9, not 0xFFE9. Four
  // units are just enough for three bytes and the terminator.
  EXPECT_EQ(QUIB::s2ulcpy(out, "\xE9\x80\x7F", 4), 3u);
  EXPECT_EQ(std::u16string(out), u"\u00E9\u0080\u007F");
}

// Here n is the size of the whole destination, not the room left. The result is the initial
// length, counted up to n at most, plus the source length: "ab" with n = 4 has room for one more
// unit, stores "abc" and returns 2 + 3 = 5.
TEST(UcsCopy, BoundedAppendsCountTheDestinationAndTheSource) {
  struct Case {
    const char* initial;
    size_t n;
    const char* stored;
    size_t result;
  } cases[] = {{"ab", 8, "abcde", 5}, {"ab", 4, "abc", 5}, {"ab", 3, "ab", 5},
               {"abc", 3, "abc", 6},  // no terminator within n: left alone
               {"", 0, "", 3},        {"", 1, "", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.initial) + " n=" + std::to_string(c.n));
    // Zero-filled, so that the case without a terminator within n still ends in one further on and
    // can be read back as a string.
    char narrow[16] = {};
    char16_t wide[16] = {};
    strcpy(narrow, c.initial);
    for (size_t i = 0; c.initial[i]; ++i) wide[i] = static_cast<char16_t>(c.initial[i]);
    EXPECT_EQ(QUIB::strlcat(narrow, "cde", c.n), c.result);
    EXPECT_EQ(QUIB::ucslcat(wide, u"cde", c.n), c.result);
    EXPECT_STREQ(narrow, c.stored);
    const size_t len = strlen(c.stored);
    EXPECT_EQ(std::u16string(wide), std::u16string(c.stored, c.stored + len));
  }
}

// One row for the three integer tests. The value is 64 bits wide to hold the unsigned 32-bit
// results too, and endOffset is the number of units consumed, 0 when no number was found.
struct NumberCase {
  const char16_t* text;
  int radix;
  int64_t value;
  int endOffset;
};

// Radix 0 picks 16 after "0x", 8 after a leading "0" and 10 otherwise, so "019" reads as octal 1
// and stops at the 9. Saturation is symmetric: "-2147483648" gives -2147483647. A radix of 1, -2
// or 37 gives 0 and consumes nothing, and so does "0x" without a digit behind it.
TEST(UcsNumbers, SignedConversionSaturatesAndChoosesTheRadix) {
  const NumberCase cases[] = {
      {u" -0x1A", 0, -26, 6},
      {u"2147483647", 10, 2147483647, 10},
      {u"2147483648", 0, 2147483647, 10},
      {u"-2147483648", 0, -2147483647, 11},
      {u"-99999999999z", 10, -2147483647, 12},
      {u"\t5", 0, 0, 0},              // only U+0020 is skipped
      {u"   +17 ", 10, 17, 6},
      {u"017", 0, 15, 3},
      {u"019", 0, 1, 2},
      {u"0", 0, 0, 1},
      {u"0x1f", 16, 31, 4},
      {u"1f", 16, 31, 2},
      {u"0X1F", 0, 31, 4},
      {u"zZ", 36, 36 * 35 + 35, 2},
      {u"102", 2, 2, 2},
      {u"12", 1, 0, 0},
      {u"12", -2, 0, 0},
      {u"12", 37, 0, 0},
      {u"-", 10, 0, 0},
      {u"", 10, 0, 0},
      {u"abc", 10, 0, 0},
      {u"0x", 16, 0, 0},
      {u"--5", 10, 0, 0},
      {u"\uFF11", 10, 0, 0},          // fullwidth digit is not a digit
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)) + " radix " +
                 std::to_string(c.radix));
    char16_t* end = nullptr;
    EXPECT_EQ(QUIB::ucstol(c.text, &end, c.radix), c.value);
    // On overflow the end still moves past the remaining digits: "-99999999999z" stops at index
    // 12, on the 'z'.
    EXPECT_EQ(end - c.text, c.endOffset);
  }
  // Callers that do not need the end may pass null.
  EXPECT_EQ(QUIB::ucstol(u"42", nullptr, 10), 42);
}

// The minus sign negates modulo 2^32, so "-2" gives 4294967294. An overflowed value keeps the
// maximum and is not negated, which would turn "-4294967296" into 1.
TEST(UcsNumbers, UnsignedConversionSaturatesAndNegatesBehindMinus) {
  const NumberCase cases[] = {
      {u"4294967295", 10, 4294967295, 10},
      {u"4294967296", 10, 4294967295, 10},
      {u"-4294967296", 10, 4294967295, 11},
      {u"-1", 10, 4294967295, 2},
      {u"-2", 10, 4294967294, 2},
      {u"2147483648", 10, 2147483648, 10},
      {u"0xFFFFFFFF", 0, 4294967295, 10},
      {u"ffffffff0", 16, 4294967295, 9},
      {u"777", 8, 511, 3},
      {u"8", 8, 0, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    char16_t* end = nullptr;
    EXPECT_EQ(QUIB::ucstoul(c.text, &end, c.radix), static_cast<uint32_t>(c.value));
    EXPECT_EQ(end - c.text, c.endOffset);
  }
}

// Unlike the signed 32-bit form, this one reaches the true minimum. Leading zeros do not count
// towards overflow, so 28 of them before a 1 still give 1. Radix 12 and 16 work, while 17 and 36
// are refused with nothing consumed.
TEST(UcsNumbers, SixtyFourBitConversionSaturatesBothWays) {
  const NumberCase cases[] = {
      {u"9223372036854775807", 10, INT64_MAX, 19},
      {u"9223372036854775808", 10, INT64_MAX, 19},
      {u"-9223372036854775808", 10, INT64_MIN, 20},
      {u"-9223372036854775809", 10, INT64_MIN, 20},
      {u"99999999999999999999999", 10, INT64_MAX, 23},
      {u"00000000000000000000000000001", 10, 1, 29},
      {u" -12345678901", 0, -12345678901, 13},
      {u"0x7fffffffffffffff", 0, INT64_MAX, 18},
      {u"ffffffffff", 16, 0xFFFFFFFFFFll, 10},
      {u"017", 0, 15, 3},
      {u"b1", 12, 11 * 12 + 1, 2},
      {u"123", 17, 0, 0},
      {u"123", 36, 0, 0},
      {u"x", 10, 0, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    char16_t* end = nullptr;
    EXPECT_EQ(quib_ucstoi64(c.text, &end, c.radix), c.value);
    EXPECT_EQ(end - c.text, c.endOffset);
  }
}

TEST(UcsNumbers, DoubleConversionReadsAnAsciiCopy) {
  char16_t* end = nullptr;
  const char16_t* text = u"  3.5e2xyz";
  EXPECT_DOUBLE_EQ(QUIB::ucstod(text, &end), 350.0);
  // Two spaces and the five units of "3.5e2" make 7; the end is an offset into the UTF-16 text,
  // not into the copy.
  EXPECT_EQ(end - text, 7);

  const char16_t* none = u"abc";
  EXPECT_EQ(QUIB::ucstod(none, &end), 0.0);
  EXPECT_EQ(end, none);

  // A unit above 255 reads as '?' and ends the number instead of aliasing a digit.
  const char16_t* wide = u"12\u0133";  // low byte 0x33 is '3'
  EXPECT_EQ(QUIB::ucstod(wide, &end), 12.0);
  EXPECT_EQ(end - wide, 2);

  // Only the first 511 units are read.
  const std::u16string longText = u"0." + std::u16string(598, u'0') + u"1";
  EXPECT_EQ(QUIB::ucstod(longText.c_str(), &end), 0.0);
  // The offset is what shows the limit. The whole text stands for a number far below the smallest
  // double, so its value would be 0.0 even if all 601 units were read.
  EXPECT_EQ(end - longText.c_str(), 511);
}

// Builds 29 February 2024, 13:05:09: tm_year counts from 1900 and tm_mon from 0. The weekday and
// day of the year stay zero, so a format that prints them would not agree with the date.
struct tm SampleTime() {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

TEST(UcsTime, FormatsThroughUtf8) {
  const struct tm t = SampleTime();
  char16_t out[64];
  EXPECT_EQ(QUIB::ucsftime(out, 64, u"%Y-%m-%d %H:%M:%S", &t), 19u);
  EXPECT_EQ(std::u16string(out), u"2024-02-29 13:05:09");
  // The count is in UTF-16 units: one each for the first two characters, two for the surrogate
  // pair, one space and two digits make 7.
  EXPECT_EQ(QUIB::ucsftime(out, 64, u"\u00E9\u4E2D\U0001F600 %d", &t), 7u);
  EXPECT_EQ(std::u16string(out), u"\u00E9\u4E2D\U0001F600 29");
}

TEST(UcsTime, FailsWhenTheTextOrTheFormatDoesNotFit) {
  const struct tm t = SampleTime();
  char16_t out[64];
  EXPECT_EQ(QUIB::ucsftime(out, 10, u"%Y-%m-%d", &t), 0u);  // needs 11 with terminator
  // A failed call leaves an empty string behind, so the buffer can still be read as text.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(QUIB::ucsftime(out, 11, u"%Y-%m-%d", &t), 10u);
  EXPECT_EQ(QUIB::ucsftime(out, 0, u"%Y", &t), 0u);
  // 85 three-byte units make 255 UTF-8 bytes, 86 make 258.
  char16_t big[300];
  // The output buffer has room to spare, so the limit met here is on the format: up to 255 bytes
  // of UTF-8. That is why 86 of these units fail while 255 ASCII letters pass.
  EXPECT_EQ(QUIB::ucsftime(big, 300, std::u16string(85, u'\u4E2D').c_str(), &t), 85u);
  EXPECT_EQ(QUIB::ucsftime(big, 300, std::u16string(86, u'\u4E2D').c_str(), &t), 0u);
  EXPECT_EQ(QUIB::ucsftime(big, 300, std::u16string(256, u'a').c_str(), &t), 0u);
  EXPECT_EQ(QUIB::ucsftime(big, 300, std::u16string(255, u'a').c_str(), &t), 255u);
}

// Compares the class bits with the C library for each ASCII value, which relies on the "C" locale
// that a program starts in. Bit 0x08 stands for the space alone and is narrower than isspace; no
// ASCII unit has bit 0x40.
TEST(UcsClasses, TableMatchesTheCLocaleForAscii) {
  for (int c = 0; c < 128; ++c) {
    SCOPED_TRACE(c);
    const char16_t u = static_cast<char16_t>(c);
    EXPECT_EQ(QUIB::isuctype(u, 0x01) != 0, isupper(c) != 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x02) != 0, islower(c) != 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x04) != 0, isdigit(c) != 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x08) != 0, c == ' ');
    EXPECT_EQ(QUIB::isuctype(u, 0x10) != 0, ispunct(c) != 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x20) != 0, iscntrl(c) != 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x40), 0);
    EXPECT_EQ(QUIB::isuctype(u, 0x80) != 0, isxdigit(c) != 0);
    EXPECT_EQ(quib_isualnum(u) != 0, isalnum(c) != 0);
    EXPECT_EQ(quib_isualpha(u) != 0, isalpha(c) != 0);
    EXPECT_EQ(quib_isudigit(u) != 0, isdigit(c) != 0);
  }
  // The result is the set of matching bits, not 0 or 1: 'A' is upper case (0x01) and a hex digit
  // (0x80), while 'g' is lower case alone.
  EXPECT_EQ(QUIB::isuctype(u'A', 0xFFFF), 0x81);
  EXPECT_EQ(QUIB::isuctype(u'g', 0xFFFF), 0x02);
}

// Letters, digits and the no-break space beyond ASCII all count as nothing, even fullwidth forms
// that look like '1' and 'A'.
TEST(UcsClasses, UnitsAbove127HaveNoClass) {
  for (char16_t u : {u'\u0080', u'\u00C9', u'\u00E9', u'\u00A0', u'\uFF11', u'\uFF21', u'\uFFFF'}) {
    EXPECT_EQ(QUIB::isuctype(u, 0xFFFF), 0) << static_cast<int>(u);
    EXPECT_EQ(quib_isualnum(u), 0);
  }
}

TEST(UcsClasses, ByteTestsAreTheCLibrarysAndRefuseOutOfRangeValues) {
  EXPECT_NE(quib_isalnum('a'), 0);
  EXPECT_NE(quib_isalpha('Z'), 0);
  EXPECT_NE(quib_isdigit('7'), 0);
  EXPECT_NE(quib_isspace('\t'), 0);
  EXPECT_EQ(quib_isspace('x'), 0);
  EXPECT_EQ(quib_isalpha(EOF), 0);
  // The low byte of 0x10041 is 'A', so cutting the argument down to a byte would give a wrong yes.
  // The C functions are defined for EOF and unsigned char values alone, hence the range check
  // before them.
  EXPECT_EQ(quib_isalpha(0x10041), 0);
  EXPECT_EQ(quib_isdigit(-1000), 0);
}

// Zero needs no bytes at all. Signed values must keep room for the sign bit: 127 fits in one byte,
// but 128 takes two, because 0x80 alone would read back as -128.
TEST(UcsIntLen, CountsTheBytesAValueNeeds) {
  const struct {
    uint32_t value;
    int bytes;
  } unsignedCases[] = {{0, 0}, {1, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3},
                       {0xFFFFFF, 3}, {0x1000000, 4}, {0xFFFFFFFF, 4}};
  for (const auto& c : unsignedCases) EXPECT_EQ(quib_uintlen(c.value), c.bytes) << c.value;
  const struct {
    int32_t value;
    int bytes;
  } signedCases[] = {{0, 0},          {1, 1},          {127, 1},       {128, 2},
                     {-1, 1},         {-128, 1},       {-129, 2},      {32767, 2},
                     {32768, 3},      {-32768, 2},     {-32769, 3},    {8388607, 3},
                     {8388608, 4},    {-8388608, 3},   {-8388609, 4},  {INT32_MAX, 4},
                     {INT32_MIN, 4}};
  for (const auto& c : signedCases) EXPECT_EQ(quib_intlen(c.value), c.bytes) << c.value;
}

// Calls a sample of the quib_ entries with arguments whose results differ between similar
// functions: the first 'l' of "hello" is at 2 and the last at 3, so a swapped strchr and strrchr
// would show.
TEST(CrtTable, EntriesReachTheirFunctions) {
  EXPECT_EQ(quib_ucslen(u"abcd"), 4u);
  EXPECT_EQ(quib_ucstol(u"-0x10", nullptr, 0), -16);
  char16_t out[16];
  EXPECT_EQ(quib_snuprintf(out, 16, u"%s=%d", u"n", 5), 3);
  EXPECT_EQ(std::u16string(out), u"n=5");
  const char* text = "hello";
  EXPECT_EQ(quib_strchr(text, 'l'), text + 2);
  EXPECT_EQ(quib_strrchr(text, 'l'), text + 3);
  EXPECT_EQ(quib_strstr(text, "lo"), text + 3);
  EXPECT_EQ(quib_memchr(text, 'o', 5), text + 4);
  EXPECT_EQ(quib_stricmp("ABC", "abc"), 0);
  EXPECT_EQ(quib_strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_EQ(quib_abs(-3), 3);
  EXPECT_DOUBLE_EQ(quib_pow(2.0, 10.0), 1024.0);
}

}  // namespace
