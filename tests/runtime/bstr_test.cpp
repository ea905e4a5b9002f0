/*
 * Checks the counted UTF-16 string blocks handled by the Quib functions, and the TBstr class that
 * owns one such block. The free functions come first, because TBstr's lengths, comparisons and
 * ownership rest on the same block layout: a byte count in front, the units, then a zero unit.
 * Many checks are tables of input and expected result, with the row index traced on failure. The
 * last group installs an allocator that refuses memory after a set number of requests. Its tests
 * build their strings first and then cut the budget, so that the refusal hits the operation being
 * tested.
 */
#include "runtime/bstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/encoding.h"

namespace {

using QUIB::TBstr;

// Copies by the stored length rather than up to a terminator, so embedded zero units take part in
// the comparison.
std::u16string Text(const TBstr& s) { return std::u16string(s.GetString(), s.GetLength()); }

// Reads the byte count held in the four bytes before the first unit. It is valid just for
// allocated blocks, not for literals.
uint32_t Prefix(const char16_t* block) {
  uint32_t bytes;
  memcpy(&bytes, reinterpret_cast<const char*>(block) - 4, 4);
  return bytes;
}

// Reduces a comparison result to -1, 0 or 1, since the tables fix the sign and not the size of the
// difference.
int Sign(int v) { return (v > 0) - (v < 0); }

// ---- allocated strings ----

TEST(AllocStringTest, BlockLayoutAndNullText) {
  // Null text still yields a real block with length 0 and a terminator, which the caller has to
  // free.
  char16_t* empty = QuibAllocString(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Prefix(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  QuibFreeString(empty);

  const char16_t withZero[] = {u'a', 0, u'b'};
  char16_t* block = QuibAllocStringLen(withZero, 3);
  ASSERT_NE(block, nullptr);
  // Three units of two bytes make 6; the terminator is not counted.
  EXPECT_EQ(Prefix(block), 6u);
  EXPECT_EQ(block[2], u'b');
  EXPECT_EQ(block[3], 0);
  // The length function looks for the first zero unit and finds it at index 1, although the prefix
  // covers three units.
  EXPECT_EQ(QuibStringLen(block), 1);
  QuibFreeString(block);

  // A negative count is refused with null instead of being taken as "up to the terminator".
  EXPECT_EQ(QuibAllocStringLen(u"x", -1), nullptr);
  QuibFreeString(nullptr);  // ignored
}

TEST(AllocStringTest, Lengths) {
  EXPECT_EQ(QuibStringLen(nullptr), 0);
  EXPECT_EQ(QuibStringLen(u"abc"), 3);
  // Here -1 does mean the whole text: three units, 6 bytes.
  EXPECT_EQ(QuibStringByteLen(u"abc", -1), 6);
  EXPECT_EQ(QuibStringByteLen(u"abc", 2), 4);
  EXPECT_EQ(QuibStringByteLen(u"abc", 10), 6);  // stops at the terminator
  EXPECT_EQ(QuibStringByteLen(nullptr, 3), 0);
}

TEST(AllocStringTest, HashValues) {
  EXPECT_EQ(QuibHashString(nullptr), 0u);
  EXPECT_EQ(QuibHashString(u""), 0u);
  // Each step multiplies the hash by 33 and adds the unit, so "ab" gives 97 * 33 + 98 = 3299.
  EXPECT_EQ(QuibHashString(u"ab"), uint32_t(u'a') * 33u + u'b');
  EXPECT_EQ(QuibHashNoCase(u"AB"), QuibHashString(u"ab"));
  // The normal form drops spaces and folds case before hashing, as QuibCompareNormal does before
  // comparing.
  EXPECT_EQ(QuibHashNormal(u" A b "), QuibHashString(u"ab"));
  // Wrapping 32-bit arithmetic over a long text.
  std::u16string longText(200, u'z');
  // The expected value is built in uint32_t, so it wraps in the same way as the function's result
  // must.
  uint32_t h = 0;
  for (char16_t u : longText) h = h * 33u + u;
  EXPECT_EQ(QuibHashString(longText.c_str()), h);
}

struct CompareCase {
  const char16_t* a;
  const char16_t* b;
  int plain;   // sign of QuibCompareString
  int noCase;  // sign of QuibCompareNoCase
  int normal;  // sign of QuibCompareNormal
};

// In the first row, plain order is settled by 'J' (0x4A) before 'j' (0x6A). Without case, the
// space at index 3 sorts before 'S'. In normal form both texts are "joesmith", hence 0.
const CompareCase kCompareCases[] = {
    {u"Joe Smith", u"joesmith", -1, -1, 0},
    {u"joe", u"joe2", -1, -1, -1},
    {u"joe\tsmith", u"joesmith", -1, -1, -1},  // a tab is not ignored
    {u"  JOE  ", u"joe", -1, -1, 0},
    {u"abc", u"ABC", 1, 0, 0},
    {u"a", u"b", -1, -1, -1},
    {u"\u00E9", u"\u00C9", 1, 1, 1},  // no folding beyond ASCII
    {u"[", u"a", -1, 1, -1},         // NoCase upper-cases: '[' > 'A'
    {nullptr, u"", 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
    {nullptr, u"abc", -1, -1, -1},
    {u"abc", nullptr, 1, 1, 1},
    {nullptr, u"   ", -1, -1, 0},  // trailing spaces left out with a null side
    {u"", u"   ", -1, -1, 0},
};

TEST(AllocStringTest, ComparisonTable) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCompareCases));
    EXPECT_EQ(Sign(QuibCompareString(c.a, c.b)), c.plain);
    // Swapping the sides must flip the sign, otherwise sorting with the function would be
    // inconsistent.
    EXPECT_EQ(Sign(QuibCompareString(c.b, c.a)), -c.plain);
    EXPECT_EQ(Sign(QuibCompareNoCase(c.a, c.b)), c.noCase);
    EXPECT_EQ(Sign(QuibCompareNormal(c.a, c.b)), c.normal);
    EXPECT_EQ(Sign(QuibCompareNormal(c.b, c.a)), -c.normal);
    // Texts that compare equal must hash equal, or a hash table keyed this way would miss entries.
    // The reverse is not required.
    if (c.normal == 0) {
      EXPECT_EQ(QuibHashNormal(c.a), QuibHashNormal(c.b));
    }
    if (c.noCase == 0) {
      EXPECT_EQ(QuibHashNoCase(c.a), QuibHashNoCase(c.b));
    }
  }
  // Against null the result is -3, the negated length of "abc", and not a difference of units.
  EXPECT_EQ(QuibCompareString(nullptr, u"abc"), -3);
  EXPECT_EQ(QuibCompareString(u"ab", u"ad"), u'b' - u'd');
  // Read as signed 16-bit, 0xFFFF would be -1 and sort before 'a'; unsigned it gives 65535 - 97 =
  // 65438.
  EXPECT_EQ(QuibCompareString(u"\uFFFF", u"a"), 0xFFFF - u'a');  // unsigned units
}

struct WildcardCase {
  const char16_t* text;
  const char16_t* pattern;
  bool matches;
};

// For "a.b.txt" against "*.txt" the star stops at the first '.', then 'b' fails against 't' and no
// later '.' is tried.
const WildcardCase kWildcardCases[] = {
    {u"abc", u"abc", true},      {u"abc", u"a?c", true},     {u"abc", u"*", true},
    {u"", u"*", true},           {u"abc", u"a*", true},      {u"abc", u"*c", true},
    {u"a.txt", u"*.txt", true},  {u"a.b.txt", u"*.txt", false},  // no backtracking
    {u"abc", u"ab", false},      {u"ab", u"abc", false},     {u"abc", u"a?", false},
    {u"ab", u"ab?", false},      {u"abc", u"*x", false},     {nullptr, nullptr, true},
    {nullptr, u"*", true},       {u"a", nullptr, false},
};

TEST(AllocStringTest, WildcardTable) {
  for (const WildcardCase& c : kWildcardCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kWildcardCases));
    // Zero means a match, as with the comparison functions.
    EXPECT_EQ(QuibCompareWildcard(c.text, c.pattern) == 0, c.matches);
  }
  EXPECT_EQ(QuibCompareWildcard(u"abd", u"abc"), u'd' - u'c');
  // The star runs to the terminator without finding 'x', so the difference is taken between 0 and
  // 'x'.
  EXPECT_EQ(QuibCompareWildcard(u"abc", u"*x"), 0 - int(u'x'));
}

// ---- TBstr basics ----

TEST(BstrTest, EmptyStringsAndAccess) {
  TBstr empty;
  // GetString gives a readable empty text even when the string holds no block, so callers need no
  // null check.
  ASSERT_NE(empty.GetString(), nullptr);
  EXPECT_EQ(empty.GetString()[0], 0);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_EQ(empty.GetAt(0), 0);

  TBstr s(u"hello");
  EXPECT_EQ(s.GetAt(4), u'o');
  // Reading at the length or at a negative index yields 0 instead of touching memory outside the
  // text.
  EXPECT_EQ(s.GetAt(5), 0);
  EXPECT_EQ(s.GetAt(-1), 0);
  s.SetAt(0, 0);  // changes nothing
  s.SetAt(9, u'x');
  EXPECT_EQ(Text(s), u"hello");
  s.SetAt(0, u'j');
  EXPECT_EQ(Text(s), u"jello");

  EXPECT_EQ(Text(TBstr(u'x', 3)), u"xxx");
  // A negative repeat count, or a zero unit to repeat, gives an empty string.
  EXPECT_TRUE(TBstr(u'x', -1).IsEmpty());
  EXPECT_TRUE(TBstr(char16_t(0), 3).IsEmpty());
  EXPECT_EQ(Text(TBstr(u"hello", 2)), u"he");
}

TEST(BstrTest, CopiesAreDeep) {
  TBstr a(u"abc");
  TBstr b(a);
  TBstr c;
  c = a;
  // Each object has its own block; a shared one would let a change in one string show in another
  // and would be freed twice.
  EXPECT_NE(a.GetString(), b.GetString());
  EXPECT_NE(a.GetString(), c.GetString());
  b.SetAt(0, u'x');
  ASSERT_TRUE(c.TryAppend(u"d"));
  EXPECT_EQ(Text(a), u"abc");
  EXPECT_EQ(Text(b), u"xbc");
  EXPECT_EQ(Text(c), u"abcd");
  c = c;  // self-assignment changes nothing
  EXPECT_EQ(Text(c), u"abcd");
}

TEST(BstrTest, AssignRules) {
  TBstr s(u"keep");
  // A zero unit or a negative count leaves the old text alone, while a count of 0 empties the
  // string.
  EXPECT_EQ(Text(s.Assign(char16_t(0))), u"keep");
  EXPECT_EQ(Text(s.Assign(u"x", -1)), u"keep");
  EXPECT_FALSE(s.TryAssign(u"x", -1)) << "a negative count reports false";
  EXPECT_TRUE(s.Assign(u"x", 0).IsEmpty());
  EXPECT_EQ(*s.GetRawBstrPtr(), nullptr);  // length 0 frees the block
  ASSERT_TRUE(s.TryAssign(u"abc"));
  // Assigning null text counts as a success and releases the block, just like an empty assignment.
  EXPECT_TRUE(s.TryAssign(static_cast<const char16_t*>(nullptr)));
  EXPECT_EQ(*s.GetRawBstrPtr(), nullptr);

  // Assigning from inside the string itself.
  ASSERT_TRUE(s.TryAssign(u"abcdef"));
  // The source lies in the block being replaced, so its units must be copied before that block is
  // freed.
  EXPECT_EQ(Text(s.Assign(s.GetString() + 2)), u"cdef");

  // A copy of an attached empty block is an empty block, not null.
  TBstr attached;
  // Attach takes over the block as it is, so the string now has length 0 but a non-null raw
  // pointer.
  attached.Attach(QuibAllocString(nullptr));
  TBstr copy(attached);
  EXPECT_NE(*copy.GetRawBstrPtr(), nullptr);
  EXPECT_TRUE(copy.IsEmpty());

  // Embedded 0 units are kept; the length is the block's.
  const char16_t withZero[] = {u'a', 0, u'b'};
  TBstr z(withZero, 3);
  EXPECT_EQ(z.GetLength(), 3);
  EXPECT_TRUE(TBstr(z).GetLength() == 3);
}

TEST(BstrTest, AppendRules) {
  TBstr s(u"ab");
  // Null text, a zero count and a negative count each append nothing, and the call still returns
  // the string for chaining.
  EXPECT_EQ(Text(s.Append(static_cast<const char16_t*>(nullptr)).Append(u"x", 0).Append(u"x", -2)),
            u"ab");
  EXPECT_TRUE(s.TryAppend(char16_t(0)));
  EXPECT_EQ(Text(s), u"ab");
  // The text grows from "ab" to "abc", then takes two units of "def" for "abcde", then the '!'.
  EXPECT_EQ(Text(s.Append(u'c').Append(u"def", 2).Append(TBstr(u"!"))), u"abcde!");
  // Source and target are the same object, so the length to copy has to be fixed before the text
  // grows.
  EXPECT_EQ(Text(s.Append(s)), u"abcde!abcde!");
  // The two UTF-8 bytes C3 A9 decode to the single unit U+00E9.
  EXPECT_EQ(Text(s.Assign(u"x").Append("\xC3\xA9", u"utf-8")), u"x\u00E9");
}

TEST(BstrTest, RawBlockOwnership) {
  TBstr s(u"abc");
  char16_t* copy = s.Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, s.GetString());
  EXPECT_EQ(Prefix(copy), 6u);

  // Detach hands the block to the caller, who must free it, and leaves the string empty.
  char16_t* detached = s.Detach();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(std::u16string(detached), u"abc");
  s.Attach(copy);
  // The very same pointer comes back, so Attach makes no copy; the string now frees this block and
  // the test must not.
  EXPECT_EQ(s.GetString(), copy);
  QuibFreeString(detached);

  // A TBstr serves as an out-parameter for an allocated string.
  char16_t** out = s.GetBstrPtr();
  // GetBstrPtr empties the string before handing out the address, so writing a new block there
  // does not leak the old one.
  EXPECT_TRUE(s.IsEmpty());
  *out = QuibAllocString(u"new");
  EXPECT_EQ(Text(s), u"new");
  // The block pointer sits at the start of the object, so a TBstr's own address can serve as a
  // char16_t**.
  EXPECT_EQ(reinterpret_cast<char16_t**>(&s), out);
  EXPECT_EQ(TBstr().Copy(), nullptr);
}

// CopyOut always hands out a block, an empty text for an empty string, unlike Copy.
TEST(BstrTest, CopyOutHandsOutABlockEvenWhenEmpty) {
  EXPECT_EQ(TBstr(u"abc").CopyOut(nullptr), E_POINTER);
  for (const char16_t* text : {u"abc", u""}) {
    char16_t* out = nullptr;
    ASSERT_EQ(TBstr(text).CopyOut(&out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out), text);
    QuibFreeString(out);
  }
}

TEST(BstrTest, SearchTable) {
  TBstr s(u"abcabc");
  EXPECT_EQ(s.Find(u'c'), 2);
  // The result counts from the start of the text, not from the search start: the 'c' found from 3
  // is at 5.
  EXPECT_EQ(s.Find(u'c', 3), 5);
  EXPECT_EQ(s.Find(u'c', 6), -1);
  EXPECT_EQ(s.Find(u'c', -1), -1);
  EXPECT_EQ(s.Find(u"bc", 2), 4);
  // An empty search text is found right at the start position.
  EXPECT_EQ(s.Find(u"", 3), 3);
  EXPECT_EQ(s.Find(u"abcd"), -1);
  EXPECT_EQ(s.ReverseFind(u'a'), 3);
  EXPECT_EQ(s.ReverseFind(u'z'), -1);
  // The argument is a set of units: 'x' is absent and the first 'c' is at 2.
  EXPECT_EQ(s.FindOneOf(u"xc"), 2);
  EXPECT_EQ(s.FindOneOf(u"xy"), -1);
  EXPECT_EQ(s.FindOneOf(nullptr), -1);
  EXPECT_EQ(TBstr().Find(u'a'), -1);
}

struct MidCase {
  int start;
  // A marker value for the one-argument overload; -1 would not do, as it is itself a tested count.
  int count;  // -100: Mid(start)
  const char16_t* expected;
};

TEST(BstrTest, SubstringTable) {
  const TBstr s(u"hello");
  // A negative start is clamped to 0 without shortening the count, so (-5, 2) gives "he". A count
  // past the end is cut: (3, 10) gives "lo".
  const MidCase cases[] = {{-5, 2, u"he"}, {2, -1, u""}, {1, 3, u"ell"}, {3, 10, u"lo"},
                           {9, 2, u""},    {2, -100, u"llo"}, {-3, -100, u"hello"},
                           {7, -100, u""}, {0, 0, u""}};
  for (const MidCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "Mid(" << c.start << ", " << c.count << ")");
    TBstr mid = c.count == -100 ? s.Mid(c.start) : s.Mid(c.start, c.count);
    EXPECT_EQ(Text(mid), c.expected);
  }
  EXPECT_EQ(Text(s.Right(10)), u"hello");
  EXPECT_EQ(Text(s.Right(2)), u"lo");
  EXPECT_EQ(Text(s.Right(-1)), u"");
  EXPECT_EQ(Text(s.Left(2)), u"he");
  EXPECT_EQ(Text(s.Left(-2)), u"");
}

// Collects tokens until Tokenize sets the position negative, and reports that last position
// through finalPosition.
std::vector<std::u16string> Walk(const char16_t* text, const char16_t* delimiters,
                                 int* finalPosition) {
  TBstr s(text);
  std::vector<std::u16string> tokens;
  int position = 0;
  // The bound keeps a position that never turns negative from hanging the test.
  for (int guard = 0; guard < 20; ++guard) {
    TBstr token = s.Tokenize(delimiters, position);
    // The end is told by the position and not by an empty token, since an empty token can be a
    // real result.
    if (position < 0) break;
    tokens.push_back(Text(token));
  }
  *finalPosition = position;
  return tokens;
}

TEST(BstrTest, TokenizeWalks) {
  int position = 0;
  using V = std::vector<std::u16string>;
  // After "b" the position is 5, the text's length, so the walk ends without a token for the
  // trailing comma.
  EXPECT_EQ(Walk(u"a,,b,", u",", &position), (V{u"a", u"b"}));
  EXPECT_EQ(position, -1);
  // After "a" the position is 2 and a comma is still left there, which yields one empty token
  // before the end.
  EXPECT_EQ(Walk(u"a,,", u",", &position), (V{u"a", u""}));
  EXPECT_EQ(Walk(u",a;b", u",;", &position), (V{u"a", u"b"}));
  // With null delimiters the whole text is a single token.
  EXPECT_EQ(Walk(u"abc", nullptr, &position), (V{u"abc"}));
  EXPECT_EQ(Walk(u"", u",", &position), V{});

  TBstr s(u"a b");
  position = 0;
  EXPECT_EQ(Text(s.Tokenize(u" ", position)), u"a");
  // The delimiter at index 1 is consumed, so the next search starts at 2.
  EXPECT_EQ(position, 2);
  EXPECT_EQ(Text(s.Tokenize(u" ", position)), u"b");
  EXPECT_EQ(position, 4);  // length + 1 after a token that ran to the end
  position = -3;
  // A negative position means the walk is over; it returns nothing and is set to -1.
  EXPECT_TRUE(s.Tokenize(u" ", position).IsEmpty());
  EXPECT_EQ(position, -1);
}

struct ReplaceCase {
  const char16_t* text;
  const char16_t* find;
  const char16_t* replacement;
  const char16_t* expected;
  int count;
};

TEST(BstrTest, ReplaceTable) {
  // Matches are taken left to right without overlap, and inserted text is not searched again:
  // "aaaa" holds "aa" twice, so two replacements leave "aa". An empty search text matches nothing.
  const ReplaceCase cases[] = {
      {u"aaaa", u"aa", u"a", u"aa", 2},
      {u"aa", u"a", u"aa", u"aaaa", 2},  // no endless growth
      {u"a-b-c", u"-", u"", u"abc", 2},
      {u"a-b-c", u"-", nullptr, u"abc", 2},
      {u"abc", u"", u"x", u"abc", 0},
      {u"ab", u"abc", u"x", u"ab", 0},
      {u"abab", u"ab", u"", u"", 2},
      {u"xyz", u"q", u"r", u"xyz", 0},
      {u"aXbXc", u"X", u"<X>", u"a<X>b<X>c", 2},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    TBstr s(c.text);
    EXPECT_EQ(s.Replace(c.find, c.replacement), c.count);
    EXPECT_EQ(Text(s), c.expected);
  }
  TBstr s(u"a.b.c");
  EXPECT_EQ(s.Replace(u'.', u'/'), 2);
  EXPECT_EQ(Text(s), u"a/b/c");
  EXPECT_EQ(s.Remove(u'/'), 2);
  EXPECT_EQ(Text(s), u"abc");
  EXPECT_EQ(s.Remove(u'q'), 0);
}

TEST(BstrTest, InsertAndDelete) {
  TBstr s(u"ace");
  // Insert returns the resulting length, so a refused insert shows as an unchanged number.
  EXPECT_EQ(s.Insert(1, u'b'), 4);
  EXPECT_EQ(s.Insert(3, u"d"), 5);
  EXPECT_EQ(s.Insert(99, u"!"), 6);  // beyond the end appends
  // Unlike an index beyond the end, a negative one is refused.
  EXPECT_EQ(s.Insert(-1, u"x"), 6);
  EXPECT_EQ(s.Insert(0, u""), 6);
  EXPECT_EQ(s.Insert(0, char16_t(0)), 6);
  EXPECT_EQ(Text(s), u"abcde!");
  // The count is cut at the end: from index 4 of "abcde!" two units go and the length is 4.
  EXPECT_EQ(s.Delete(4, 99), 4);
  EXPECT_EQ(s.Delete(4, 1), 4);  // index at the length: nothing
  EXPECT_EQ(s.Delete(-1, 1), 4);
  EXPECT_EQ(s.Delete(1, 0), 4);
  EXPECT_EQ(s.Delete(1, 2), 2);
  EXPECT_EQ(Text(s), u"ad");
  EXPECT_EQ(s.Delete(0, 2), 0);
  // Deleting the last units frees the block, as assigning an empty text does.
  EXPECT_EQ(*s.GetRawBstrPtr(), nullptr);
  EXPECT_EQ(TBstr().Insert(5, u"x"), 1);
}

TEST(BstrTest, TrimAndCase) {
  TBstr s(u"\t x ");
  EXPECT_EQ(Text(s.TrimLeft()), u"\t x ");  // a tab is not white space here
  EXPECT_EQ(Text(s.TrimRight()), u"\t x");
  TBstr t(u"  x\n  ");
  // The newline stops the trimming on the right once the two spaces after it are gone.
  EXPECT_EQ(Text(t.TrimLeft().TrimRight()), u"x\n");
  TBstr u(u"--x--");
  EXPECT_EQ(Text(u.TrimLeft(u'-')), u"x--");
  EXPECT_EQ(Text(u.TrimRight(u'-')), u"x");
  // Trimming a zero unit does nothing.
  EXPECT_EQ(Text(u.TrimRight(char16_t(0))), u"x");
  TBstr all(u"   ");
  EXPECT_TRUE(all.TrimLeft().IsEmpty());

  TBstr mixed(u"Joe \u00C9 Smith");
  EXPECT_EQ(Text(TBstr(mixed).MakeLower()), u"joe \u00C9 smith");
  EXPECT_EQ(Text(TBstr(mixed).MakeUpper()), u"JOE \u00C9 SMITH");
  // Normalize lowers ASCII letters and removes spaces; U+00C9 stays as it is.
  EXPECT_EQ(Text(TBstr(mixed).Normalize()), u"joe\u00C9smith");
  EXPECT_EQ(Text(TBstr(u"abc").MakeReverse()), u"cba");

  // Folding and reversing stop at the first 0 unit; byte order covers the whole text.
  const char16_t withZero[] = {u'a', u'b', 0, u'c'};
  TBstr z(withZero, 4);
  // Upper-casing gives "AB" and reversing "BA"; the 'c' behind the zero unit stays lower-case and
  // in place.
  z.MakeUpper().MakeReverse();
  EXPECT_EQ(Text(z), std::u16string(u"BA\0c", 4));
  TBstr be(u"\u0102A");
  // Each unit is stored high byte first: U+0102 as 01 02 and 'A' as 00 41.
  be.MakeBigEndian();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(be.GetString());
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x41);
  // On a little-endian machine the call swaps the bytes of each unit, so a second call restores
  // the text.
  be.MakeBigEndian();
  EXPECT_EQ(Text(be), u"\u0102A");
}

TEST(BstrTest, ComparisonMembers) {
  TBstr s(u"Joe Smith");
  EXPECT_EQ(s.CompareNormal(u"joesmith"), 0);
  // The first three units match without case; then the space is compared with the terminator and
  // is greater.
  EXPECT_GT(s.CompareNoCase(u"JOE"), 0);
  EXPECT_EQ(s.Compare(u"Joe Smith"), 0);
  EXPECT_EQ(TBstr().Compare(u""), 0);
  EXPECT_EQ(TBstr().Compare(nullptr), 0);
}

// ---- formatting ----

TEST(BstrTest, FormatConversions) {
  TBstr s;
  ASSERT_TRUE(s.Format(u"%5c", u'x'));
  EXPECT_EQ(Text(s), u"    x");
  ASSERT_TRUE(s.Format(u"%d-%s-%x-%%", -42, u"ab", 255));
  EXPECT_EQ(Text(s), u"-42-ab-ff-%");
  ASSERT_TRUE(s.Format(u"[%s]", static_cast<const char16_t*>(nullptr)));
  // Null text for %s prints a fixed word instead of being read.
  EXPECT_EQ(Text(s), u"[(null)]");
  // The star takes the width 6 from the arguments, so 7 is preceded by five spaces.
  ASSERT_TRUE(s.Format(u"%.2s|%-4s|%*d", u"abc", u"x", 6, 7));
  EXPECT_EQ(Text(s), u"ab|x   |     7");
  ASSERT_TRUE(s.Format(u"%.2f", 3.14159));
  EXPECT_EQ(Text(s), u"3.14");
  ASSERT_TRUE(s.Format(u"%.0f", 1e308));  // the largest doubles fit the bound
  // 1e308 is a 1 followed by 308 further digits, 309 in all.
  EXPECT_EQ(s.GetLength(), 309);
  ASSERT_TRUE(s.Format(u"%300d", 1));
  EXPECT_EQ(s.GetLength(), 300);
  ASSERT_TRUE(s.Format(u"%.40d", -5));  // the sign comes on top of the precision
  // Forty digits plus the minus sign make 41, a case where a size bound taken from the precision
  // alone would be one short.
  EXPECT_EQ(s.GetLength(), 41);
  EXPECT_EQ(s.GetAt(0), u'-');
  EXPECT_EQ(s.GetAt(40), u'5');
  ASSERT_TRUE(s.Format(u""));
  EXPECT_TRUE(s.IsEmpty());
}

TEST(BstrTest, FormatBlockHasExactLength) {
  TBstr s;
  ASSERT_TRUE(s.Format(u"%d", 5));
  // The block is sized to the one unit printed, whatever room the formatting needed.
  EXPECT_EQ(Prefix(s.GetString()), 2u);
  EXPECT_EQ(s.GetString()[1], 0);
}

TEST(BstrTest, FormatArgumentsMayPointIntoTheString) {
  TBstr s(u"abc");
  // The argument points into the string's own block, so the old block must stay alive until the
  // new text is complete.
  ASSERT_TRUE(s.Format(u"<%s>", s.GetString()));
  EXPECT_EQ(Text(s), u"<abc>");
  // The appended part is read from the block that has to grow, so it too must be formatted before
  // the block changes.
  ASSERT_TRUE(s.AppendFormat(u"%s", s.GetString()));
  EXPECT_EQ(Text(s), u"<abc><abc>");
  ASSERT_TRUE(s.AppendFormat(u"%d", 12));
  EXPECT_EQ(Text(s), u"<abc><abc>12");
}

TEST(BstrTest, FormatCountsCharactersAfterAStrayPercent) {
  // '%' before a character of no class prints that character; the rest must survive.
  TBstr s;
  ASSERT_TRUE(s.Format(u"%k abc"));
  // The stray '%' vanishes and 'k' prints; an output length counted too low would cut the end of "
  // abc".
  EXPECT_EQ(Text(s), u"k abc");
}

TEST(BstrTest, FormatRefusesAbsurdWidths) {
  TBstr s(u"old");
  // The width comes from the arguments and would need two billion units; the call fails and the
  // old text is dropped too.
  EXPECT_FALSE(s.Format(u"%*d", 2000000000, 1));
  EXPECT_TRUE(s.IsEmpty());
}

// ---- numbers ----

TEST(BstrTest, Numbers) {
  // Leading spaces are skipped and parsing ends at the first unit that is no digit.
  EXPECT_EQ(TBstr(u"  -42x").ToInt(), -42);
  EXPECT_EQ(TBstr(u"ff").ToInt(16), 255);
  EXPECT_EQ(TBstr().ToInt(), 0);
  EXPECT_EQ(TBstr(u"9223372036854775807").ToInt64(), INT64_MAX);
  // Values out of range stick at the nearest limit instead of wrapping.
  EXPECT_EQ(TBstr(u"99999999999999999999").ToInt64(), INT64_MAX);
  EXPECT_EQ(TBstr(u"-99999999999999999999").ToInt64(), INT64_MIN);
  EXPECT_EQ(TBstr(u"-1234567890123").ToInt64(), -1234567890123LL);
  // ToInt64 answers 0 for a base of 17 instead of parsing the digits.
  EXPECT_EQ(TBstr(u"12").ToInt64(17), 0);
  EXPECT_EQ(TBstr().ToInt64(), 0);
  EXPECT_DOUBLE_EQ(TBstr(u"2.5").ToDouble(), 2.5);
  EXPECT_EQ(TBstr().ToDouble(), 0.0);
}

// ---- encodings ----

TEST(BstrTest, BestEncoding) {
  EXPECT_EQ(Text(TBstr().GetBestEncoding()), u"us-ascii");
  EXPECT_EQ(Text(TBstr(u"abc").GetBestEncoding()), u"us-ascii");
  // U+00E9 fits in one Latin-1 byte, while the euro sign below has no place there and needs UTF-8.
  EXPECT_EQ(Text(TBstr(u"caf\u00E9").GetBestEncoding()), u"iso-8859-1");
  EXPECT_EQ(Text(TBstr(u"\u20AC").GetBestEncoding()), u"utf-8");
}

TEST(BstrTest, EncodedStringAndCache) {
  TBstr s(u"caf\u00E9");
  // The returned pointer belongs to the string's cache and must not be freed; a change of text or
  // of encoding makes it stale.
  const char* utf8 = s.GetEncodedString(u"utf-8");
  EXPECT_STREQ(utf8, "caf\xC3\xA9");
  EXPECT_EQ(s.GetEncodedString(u"UTF-8"), utf8);  // same encoding: no new conversion
  EXPECT_STREQ(s.GetEncodedString(u"iso-8859-1"), "caf\xE9");
  EXPECT_STREQ(s.GetEncodedString(u"x-system"), "caf\xC3\xA9");
  EXPECT_STREQ(s.GetEncodedString(nullptr), "caf\xC3\xA9");
  EXPECT_STREQ(s.GetEncodedString(u"unicode-2-0"), "");  // byte lengths only
  EXPECT_STREQ(s.GetEncodedString(u"ebcdic"), "");
  EXPECT_STREQ(TBstr().GetEncodedString(u"utf-8"), "");
  // Three ASCII bytes plus two for U+00E9.
  EXPECT_EQ(s.GetEncodedByteLength(u"utf-8"), 5);
  // Four units of two bytes; this encoding can be measured although no byte string is given for it
  // above.
  EXPECT_EQ(s.GetEncodedByteLength(u"unicode-2-0"), 8);
  // An unknown encoding gives -1, so that it differs from an empty text's length.
  EXPECT_EQ(s.GetEncodedByteLength(u"ebcdic"), -1);

  // A change drops the cache, so the next call reflects the new text.
  s.GetEncodedString(u"utf-8");
  // Same encoding but new text: a cache checked by encoding name alone would still return "caf".
  s.SetAt(0, u'C');
  EXPECT_STREQ(s.GetEncodedString(u"utf-8"), "Caf\xC3\xA9");
  ASSERT_TRUE(s.TryAppend(u"!"));
  EXPECT_STREQ(s.GetEncodedString(u"utf-8"), "Caf\xC3\xA9!");
  EXPECT_TRUE(s.CreateMultibyteBuffer(u"us-ascii"));
  EXPECT_FALSE(s.CreateMultibyteBuffer(u"gsm0338"));
  s.DestroyMultibyteBuffer();
}

TEST(BstrTest, DecodingConstructors) {
  EXPECT_EQ(Text(TBstr("h\xC3\xA9llo", u"utf-8")), u"h\u00E9llo");
  EXPECT_EQ(Text(TBstr("h\xE9llo", u"iso-8859-1")), u"h\u00E9llo");
  // The count is in bytes of the source, not in decoded units.
  EXPECT_EQ(Text(TBstr("hello", 2, u"us-ascii")), u"he");
  EXPECT_TRUE(TBstr("hello", u"ebcdic").IsEmpty());
  EXPECT_TRUE(TBstr(static_cast<const char*>(nullptr), u"utf-8").IsEmpty());
  TBstr s(u"old");
  EXPECT_EQ(Text(s.Assign("new", u"utf-8")), u"new");
}

// ---- allocation failure ----

struct FailingAllocator {
  static inline int budget = 0;  // allocations that still succeed
  // Each request uses up one unit of budget, so Fail(n) lets n requests through and refuses those
  // after it. Releasing costs nothing.
  static void* Allocate(size_t n) { return budget-- > 0 ? malloc(n) : nullptr; }
  static void* Reallocate(void* p, size_t n) { return budget-- > 0 ? realloc(p, n) : nullptr; }
  static void Release(void* p) { free(p); }
};

// Fixture for refused memory. Strings a test needs intact must be built before Fail, because
// construction allocates too.
class BstrFailureTest : public ::testing::Test {
 protected:
  void Fail(int allowed) {
    FailingAllocator::budget = allowed;
    QUIB::SAllocator host = {FailingAllocator::Allocate, FailingAllocator::Reallocate,
                             FailingAllocator::Release};
    ASSERT_TRUE(QUIB::MemInit(&host));
  }
  // Runs after the test body, so the body's strings are destroyed while the test allocator is
  // still installed.
  void TearDown() override { QUIB::MemTerm(); }
};

TEST_F(BstrFailureTest, ChangesLeaveTheStringEmpty) {
  TBstr s(u"abc");
  Fail(0);
  EXPECT_EQ(QuibAllocString(u"x"), nullptr);
  EXPECT_TRUE(TBstr(u"abc").IsEmpty());
  EXPECT_TRUE(TBstr(s).IsEmpty());
  EXPECT_TRUE(TBstr(u'x', 4).IsEmpty());
  EXPECT_TRUE(TBstr("abc", u"utf-8").IsEmpty());

  TBstr a(s.GetString());  // fails: empty
  EXPECT_TRUE(a.IsEmpty());
  // The move takes over the existing block, so it works with a budget of 0.
  TBstr b(std::move(s));   // a move allocates nothing
  EXPECT_EQ(Text(b), u"abc");
  // A failed append does not keep the old "abc": the string ends up empty with no block.
  EXPECT_FALSE(b.TryAppend(u"d"));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(*b.GetRawBstrPtr(), nullptr);
}

TEST_F(BstrFailureTest, OperationsReportFailure) {
  TBstr formatted(u"x"), inserted(u"x"), replaced(u"a-b"), encoded(u"abc"), copied(u"x");
  Fail(0);
  EXPECT_FALSE(formatted.Format(u"%d", 1));
  EXPECT_TRUE(formatted.IsEmpty());
  // The 0 is the length after the failure, since the text is lost.
  EXPECT_EQ(inserted.Insert(0, u"y"), 0);
  EXPECT_TRUE(inserted.IsEmpty());
  // Here 0 comes with an emptied string, while a search text that is not found returns 0 and
  // leaves the text as it was.
  EXPECT_EQ(replaced.Replace(u"-", u"+"), 0);
  EXPECT_TRUE(replaced.IsEmpty());
  EXPECT_FALSE(encoded.CreateMultibyteBuffer(u"utf-8"));
  // A refused conversion gives an empty C string, not null.
  EXPECT_STREQ(encoded.GetEncodedString(u"utf-8"), "");
  EXPECT_EQ(copied.Copy(), nullptr);
  EXPECT_EQ(Text(copied), u"x");  // Copy does not change the string
}

// The tried forms make the same change as Assign and Append and tell a refused
// allocation from an empty result.
TEST_F(BstrFailureTest, TriedChangesTellARefusedAllocation) {
  TBstr assigned(u"abc"), appended(u"x"), decoded(u"ab"), same(u"keep");
  Fail(0);
  EXPECT_FALSE(assigned.TryAssign(u"def"));
  EXPECT_TRUE(assigned.IsEmpty());
  EXPECT_FALSE(appended.TryAppend(u'y'));
  EXPECT_TRUE(appended.IsEmpty());
  EXPECT_FALSE(decoded.TryAssign("abc", u"utf-8"));  // the decoder's units are refused
  EXPECT_TRUE(decoded.IsEmpty());
  // What needs no memory succeeds, empty results included.
  EXPECT_TRUE(same.TryAssign(same));
  EXPECT_EQ(Text(same), u"keep");
  EXPECT_TRUE(same.TryAppend(static_cast<const char16_t*>(nullptr)));
  // An empty result is still a success, which is how a caller tells it from the refused changes
  // above.
  EXPECT_TRUE(same.TryAssign(u"", 0));
  EXPECT_TRUE(same.IsEmpty());
}

TEST_F(BstrFailureTest, ShrinkingEditsNeedNoMemory) {
  TBstr s(u" a-b ");
  Fail(0);
  // These edits work within the existing block: " a-b " is trimmed to "a-b", loses the '-' to
  // become "ab", and then its first unit.
  s.TrimLeft().TrimRight();
  // Remove returns the number of units taken out, while Delete below returns the length that is
  // left.
  EXPECT_EQ(s.Remove(u'-'), 1);
  EXPECT_EQ(s.Delete(0, 1), 1);
  EXPECT_EQ(Text(s), u"b");
}

TEST_F(BstrFailureTest, EntityConversionsReportFailure) {
  TBstr out(u"old");
  Fail(0);
  EXPECT_FALSE(QuibEntityEscape(u"a<b", &out));
  // The old content is gone after a failure, so a caller cannot mistake it for the converted text.
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_FALSE(QuibEntityUnescape(u"a&lt;b", &out));
  EXPECT_FALSE(QuibPlainToHtml(u"a", &out));
}

}  // namespace
