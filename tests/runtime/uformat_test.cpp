/*
 * Checks the UTF-16 printf functions in two ways: against literal expected strings, mainly for
 * behaviour of their own, and against the host's vsnprintf where both must agree. For the second
 * kind one narrow format drives both sides: Widen turns the format and the C result into char16_t
 * text, Format runs the UTF-16 formatter and UformatNarrow the C one, with matching arguments. The
 * tests that cut output or exceed Format's needs call snuprintf directly on their own buffers. One
 * test installs a refusing allocator between MemInit and MemTerm to reach the path taken without
 * heap memory.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/ucs.h"

namespace {

// Maps each byte to one code unit without decoding UTF-8, which is enough for ASCII formats and
// results. Reading the bytes as unsigned char matters: where char is signed, 0xE9 would otherwise
// widen to 0xFFE9 instead of 0x00E9.
std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// Formats into a generous buffer and checks the count matches what was stored.
std::u16string Format(const char16_t* format, ...) {
  // Must hold the whole output, because the returned count covers text that was cut as well and
  // would then differ from the stored length. The longest text formatted here is
  // 1.7976931348623157e308 under %.200f: 309 digits, the point and 200 decimals, 510 units.
  char16_t buffer[2048];
  va_list args;
  va_start(args, format);
  const int count = QUIB::vsnuprintf(buffer, 2048, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(count), QUIB::ucslen(buffer));
  return std::u16string(buffer);
}

// The reference side: the same arguments through the C library. Its longest result is the negative
// largest double under %.512f, 1 + 309 + 1 + 512 = 823 characters, so nothing is cut.
std::string UformatNarrow(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

TEST(UFormat, FieldAndConversionCases) {
  // Set to 77 before the table is built, so that a store through %n or %hn would show in the
  // checks after the loop.
  int untouched = 77;
  short untouchedShort = 77;
  // The Format calls run while the array is initialised, so the loop only compares. Some rows
  // worked through: %hu keeps the low 16 bits, so 0x12345 becomes 0x2345 = 9029; a width of -4
  // from '*' means left-aligned in 4; a precision of -1 counts as not given. Unsupported
  // conversions such as %e print nothing and take no argument, which is why 42 still reaches the
  // final %d, while %q prints its letter.
  struct Case {
    std::u16string actual;
    std::u16string expected;
  } cases[] = {
      {Format(u"%05d", -42), u"-0042"},
      {Format(u"%-5d|", 42), u"42   |"},
      {Format(u"%.3d", 7), u"007"},
      {Format(u"%+d", 0), u"+0"},
      {Format(u"%x", 255), u"ff"},
      {Format(u"%X", 255), u"FF"},
      {Format(u"%p", reinterpret_cast<void*>(255)), u"000000FF"},
      {Format(u"%p", static_cast<void*>(nullptr)), u"00000000"},
      {Format(u"%10p|%-10p", reinterpret_cast<void*>(0xAB), reinterpret_cast<void*>(0xAB)),
       u"  000000AB|000000AB  "},
      {Format(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {Format(u"%.2s", u"abc"), u"ab"},
      {Format(u"%.2f", 3.14159), u"3.14"},
      {Format(u"%s|%5s|%-5s|", u"\u00E9\u4E2D", u"ab", u"ab"), u"\u00E9\u4E2D|   ab|ab   |"},
      {Format(u"%c%c%3c", 'A', 0x263A, 'z'), u"A\u263A  z"},
      {Format(u"%c", 0x1263A), u"\u263A"},  // one unit: the low 16 bits
      {Format(u"%hd %hd", 0x18000, 0x7FFF), u"-32768 32767"},
      {Format(u"%hu %hx %ho", 0x12345, 0xFFFF1, 0x10008), u"9029 fff1 10"},
      {Format(u"%ld %lld %d", 5, 6, 7), u"5 6 7"},  // l and ll read 32 bits
      {Format(u"%Lu %wd %Fd %Nd %Id", 1u, 2, 3, 4, 5), u"1 2 3 4 5"},
      {Format(u"ab%ncd%d", &untouched, 5), u"abcd5"},
      {Format(u"%hn%d", &untouchedShort, 6), u"6"},
      {Format(u"%*d|%*d|", 4, 1, -4, 2), u"   1|2   |"},
      {Format(u"%.*d|%.*d", 3, 5, -1, 5), u"005|5"},
      {Format(u"%%|%5%|%q|%"), u"%|%|q|"},
      {Format(u"%e|%g|%E|%G|%B|%C|%S|%Z|%d", 42), u"||||||||42"},
      {Format(u"%#x %#o", 255, 8), u"ff 10"},  // '#' is accepted without effect
      {Format(u"%.0d|%.0x|%5.0d|", 0, 0, 0), u"||     |"},
      {Format(u"%05s|%-05d|", u"ab", 3), u"000ab|3    |"},
      {Format(u"%+s|% c", u"x", 'y'), u"x|y"},  // no sign on text
      {Format(u"%.10s|", static_cast<const char16_t*>(nullptr)), u"(null)|"},
      {Format(u"%.3s|", static_cast<const char16_t*>(nullptr)), u"(nu|"},
      {Format(u"%f|%f", INFINITY, -INFINITY), u"inf|-inf"},
      {Format(u"plain text \u00E9"), u"plain text \u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_EQ(untouched, 77);  // %n consumes its pointer and stores nothing
  EXPECT_EQ(untouchedShort, 77);
}

TEST(UFormat, PointersUsePointerSizedArguments) {
  // Above 32 bits where pointers are wider: the whole pointer is printed.
  const uintptr_t big = static_cast<uintptr_t>(0x12345678u) * (sizeof(void*) > 4 ? 0x100 : 1) +
                        0x9A;
  // With 8-byte pointers big is 0x12345678 * 0x100 + 0x9A = 0x123456789A, ten digits, so the
  // minimum of eight pads nothing; with 4-byte pointers it is 0x12345712. The 3 after the pointer
  // is found only if %p consumed an argument of the full pointer size.
  const std::string expected = UformatNarrow("%08llX", static_cast<unsigned long long>(big));
  EXPECT_EQ(Format(u"%p|%d", reinterpret_cast<void*>(big), 3), Widen(expected + "|3"));
}

TEST(UFormat, CutOutputIsTerminatedAndCountsTheWhole) {
  char16_t buffer[8];
  // The filler makes units the formatter did not write recognisable.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // A capacity of 4 holds three digits and the terminator, yet the result is 6, the length of the
  // whole number. Index 4 is the first unit past the capacity and must keep its filler.
  EXPECT_EQ(QUIB::snuprintf(buffer, 4, u"%d", 123456), 6);
  EXPECT_EQ(std::u16string(buffer), u"123");
  EXPECT_EQ(buffer[4], u'#');

  // A capacity of 1 has room for the terminator only. Index 1 still holds the '2' left by the
  // previous call.
  EXPECT_EQ(QUIB::snuprintf(buffer, 1, u"%s", u"abc"), 3);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], u'2');

  // A null buffer with size 0 just measures: 3 + 1 + 2 = 6.
  EXPECT_EQ(QUIB::snuprintf(nullptr, 0, u"%s-%d", u"abc", 42), 6);

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The padding alone overruns the buffer: seven spaces and the terminator are stored, and the
  // digit falls beyond the cut but is still counted.
  EXPECT_EQ(QUIB::snuprintf(buffer, 8, u"%100000d", 1), 100000);
  EXPECT_EQ(std::u16string(buffer), u"       ");

  EXPECT_EQ(QUIB::snuprintf(buffer, 8, u"%.2f!", 3.14159), 5);
  EXPECT_EQ(std::u16string(buffer), u"3.14!");
}

// Integer and text conversions that the narrow C formatter has too must agree with it.
TEST(UFormat, IntegersAgreeWithTheCFormatter) {
  // Includes flags that cancel each other: '-' overrides '0', '+' overrides ' ', and a precision
  // switches '0' off, so 7 under %08.3d is five spaces and 007. Under %.0d the value 0 prints no
  // digits.
  const char* formats[] = {"%d",   "%i",    "%5d",  "%-5d|", "%05d",  "%+d",  "% d",   "%+5d",
                           "%-+6d|", "%.3d", "%.0d", "%8.3d", "%-8.3d|", "%08.3d", "%+.2d",
                           "%u",   "%10u",  "%+u",  "%o",    "%.4o",  "%x",   "%X",    "%08x",
                           "%-8X|", "%.0x", "% x",  "%-05d|", "%1d",  "%0d",   "%+05d", "% 05d"};
  // INT_MIN is here because its magnitude, 2147483648, does not fit an int. The unsigned formats
  // receive the same ints and print their bit pattern, so -1 under %u is 4294967295.
  const int values[] = {0, 1, -1, 7, 42, -42, 255, 4095, 65535, 65536, -65536,
                        123456789, INT_MAX, INT_MIN};
  for (const char* f : formats) {
    const std::u16string wide = Widen(f);
    for (int v : values) {
      EXPECT_EQ(Format(wide.c_str(), v), Widen(UformatNarrow(f, v))) << f << " " << v;
    }
  }
}

TEST(UFormat, ShortIntegersAgreeWithTheCFormatter) {
  const char* formats[] = {"%hd", "%hi", "%hu", "%hx", "%hX", "%ho", "%06hd", "%-7hu|"};
  // Values around the 16-bit edges and beyond: under %hd 0x8000 is -32768, 0x10000 is 0, and
  // -40000 keeps the low bits 25536.
  const int values[] = {0, 1, -1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x12345, -40000};
  for (const char* f : formats) {
    const std::u16string wide = Widen(f);
    for (int v : values) EXPECT_EQ(Format(wide.c_str(), v), Widen(UformatNarrow(f, v))) << f << " " << v;
  }
}

TEST(UFormat, TextAgreesWithTheCFormatter) {
  const char* formats[] = {"%s", "%8s|", "%-8s|", "%.2s", "%8.2s|", "%-8.0s|", "%.20s", "%1s"};
  // ASCII only, so that a precision counting bytes in C and units in UTF-16 cuts at the same
  // place.
  const char* texts[] = {"", "a", "abc", "hello world"};
  for (const char* f : formats) {
    const std::u16string wide = Widen(f);
    for (const char* t : texts) {
      const std::u16string text = Widen(t);
      EXPECT_EQ(Format(wide.c_str(), text.c_str()), Widen(UformatNarrow(f, t))) << f << " " << t;
    }
  }
  for (const char* f : {"%c", "%4c|", "%-4c|"}) {
    EXPECT_EQ(Format(Widen(f).c_str(), 'q'), Widen(UformatNarrow(f, 'q'))) << f;
  }
}

TEST(UFormat, FloatsAgreeWithTheCFormatter) {
  const char* formats[] = {"%f",    "%.2f",   "%.0f",  "%10.3f", "%-10.1f|", "%+f",  "% f",
                           "%010.2f", "%+08.1f", "%.*f", "%3f",    "%.15f",    "%.200f"};
  // -0.0 must keep its sign, and 0.5, 1.5 and 2.5 under %.0f are ties that both formatters must
  // round the same way.
  const double values[] = {0.0,    -0.0,   3.14159, -2.5,   0.5,   1.5,      2.5,
                           1e-7,   1e10,   -1e300,  1.7976931348623157e308, 123456.789,
                           1.0 / 3};
  for (const char* f : formats) {
    const std::u16string wide = Widen(f);
    // A '*' takes an int argument ahead of the double, so that format needs a different call.
    const bool star = std::string(f).find('*') != std::string::npos;
    for (double v : values) {
      const std::u16string actual = star ? Format(wide.c_str(), 4, v) : Format(wide.c_str(), v);
      const std::string expected = star ? UformatNarrow(f, 4, v) : UformatNarrow(f, v);
      EXPECT_EQ(actual, Widen(expected)) << f << " " << v;
    }
  }
}

TEST(UFormat, LongFloatPrecisionIsCappedAt512) {
  std::vector<char16_t> buffer(4096);
  // 5e-324 has its first nonzero decimal at place 324: the precisions up to 300 print only zeros,
  // and 512 reaches its digits.
  const double values[] = {1.0 / 3, -1.7976931348623157e308, 5e-324};
  for (double v : values) {
    // 163 is the precision the heap test below falls back to, 164 the first above it, and 512 the
    // cap itself.
    for (int precision : {163, 164, 300, 512}) {
      QUIB::snuprintf(buffer.data(), buffer.size(), u"%.*f", precision, v);
      EXPECT_EQ(std::u16string(buffer.data()), Widen(UformatNarrow("%.*f", precision, v)))
          << precision << " " << v;
    }
    // Asks for 900 decimals and must get exactly the text for 512.
    QUIB::snuprintf(buffer.data(), buffer.size(), u"%.900f", v);
    EXPECT_EQ(std::u16string(buffer.data()), Widen(UformatNarrow("%.512f", v))) << v;
  }
}

void* RefuseAllocation(size_t) { return nullptr; }
void* RefuseReallocation(void*, size_t) { return nullptr; }
void ReleaseNothing(void*) {}

TEST(UFormat, LongFloatPrecisionFallsBackWhenTheHeapRefuses) {
  const QUIB::SAllocator refusing = {RefuseAllocation, RefuseReallocation, ReleaseNothing};
  ASSERT_TRUE(QUIB::MemInit(&refusing));
  std::vector<char16_t> buffer(1024);
  const int count = QUIB::snuprintf(buffer.data(), buffer.size(), u"%.300f", -1.0 / 3);
  // Ends the use of the refusing allocator before the results are compared and before other tests
  // run.
  QUIB::MemTerm();
  EXPECT_EQ(std::u16string(buffer.data()), Widen(UformatNarrow("%.163f", -1.0 / 3)));
  // The count follows the reduced precision, not the requested 300: sign, 0, point and 163
  // decimals make 166.
  EXPECT_EQ(count, 166);
}

}  // namespace
