/*
 * Checks conversion between UTF-16 units and named byte encodings, then the converter classes, the
 * charset and language codes, the locale switch, and the entity and HTML helpers. Most tests walk
 * a table of inputs and expected results. Encode and Decode wrap the raw calls with ample buffers,
 * so tests of short buffers, lengths and error codes call the raw functions directly. Several rows
 * pin lenient results for malformed input, such as dropped tails and unchecked continuation bytes,
 * so a stricter decoder would fail here. The locale test changes state of the running thread and
 * relies on nested scopes to undo it.
 */
#include "runtime/encoding.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using QUIB::TBstr;

// Copies by length, so units after an embedded 0 are compared too.
std::u16string EncodingText(const TBstr& s) { return std::u16string(s.GetString(), s.GetLength()); }

std::string Encode(const char16_t* encoding, const std::u16string& text) {
  // Each unit is encoded by itself and takes at most 3 bytes, so 3 units get 10 bytes including
  // one spare. The 3n bytes also matter for text with a 0 unit, since with less room the encoder
  // stops there. The 0xFF fill does not occur in UTF-8 and shows bytes that were counted but not
  // written.
  std::string out(3 * text.size() + 1, '\xFF');
  int32_t n = QuibStringEncode(encoding, text.data(), int32_t(text.size()), out.data(),
                               int32_t(out.size()));
  EXPECT_GE(n, 0);
  // A negative result has already failed the expectation above. It becomes an empty string because
  // a cast to size_t would ask for a huge one.
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

std::u16string Decode(const char16_t* encoding, const std::string& bytes) {
  // A unit comes from at least one byte, so as many units as bytes are enough.
  std::u16string out(bytes.size() + 1, u'\uFFFF');
  int32_t n = QuibStringDecode(encoding, bytes.data(), int32_t(bytes.size()), out.data(),
                               int32_t(out.size()));
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// ---- UTF-8 ----

struct Utf8Case {
  std::u16string units;
  std::string bytes;
};

TEST(EncodingTest, Utf8EncodingTable) {
  // Covers both sides of the step from two to three bytes, U+07FF and U+0800. For U+00E9 the lead
  // is C0 | (E9 >> 6) = C3 and the rest 80 | (E9 & 3F) = A9. Surrogates are not joined into pairs,
  // so D83D by itself gives three bytes.
  const Utf8Case cases[] = {
      {u"A", "A"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {std::u16string(1, char16_t(0xD83D)), "\xED\xA0\xBD"},  // a lone surrogate unit
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},    // 0 units with room
  };
  for (const Utf8Case& c : cases) {
    // The loop variable is a reference into the array, so the pointer difference is the index of
    // the case.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Encode(u"utf-8", c.units), c.bytes);
  }
}

TEST(EncodingTest, Utf8EncodeIntoSmallBuffers) {
  const char16_t* text = u"a\u20ACb";
  // A null buffer of size 0 asks for the length: 1 + 3 + 1 bytes. The count -1 means that the text
  // ends at its first 0 unit.
  EXPECT_EQ(QuibStringToUtf8(text, -1, nullptr, 0), 5);
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  // Room for "a" only: the euro sign does not fit, the result says what is needed.
  EXPECT_EQ(QuibStringToUtf8(text, -1, buffer, 3), 5);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], 0);  // terminated after the bytes written
  memset(buffer, 'x', sizeof buffer);
  // The result is 5 with or without a terminator, so a caller that needs a C string must offer one
  // byte more than the length.
  EXPECT_EQ(QuibStringToUtf8(text, -1, buffer, 5), 5);  // fits exactly, no terminator
  EXPECT_EQ(std::string(buffer, 5), "a\xE2\x82\xAC" "b");
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_EQ(QuibStringToUtf8(text, -1, buffer, 6), 5);
  EXPECT_STREQ(buffer, "a\xE2\x82\xAC" "b");
  // Without the room for 3n bytes the encoder stops at a 0 unit.
  const char16_t withZero[] = {u'a', 0, u'b'};
  // Three units could need 9 bytes and the buffer has 4, so the result covers just the "a". The
  // table above sends the same text through Encode with 10 bytes and gets all three.
  EXPECT_EQ(QuibStringToUtf8(withZero, 3, buffer, 4), 1);
  EXPECT_EQ(QuibStringToUtf8(nullptr, -1, buffer, 4), 0);
}

struct DecodeCase {
  std::string bytes;
  std::u16string units;
};

TEST(EncodingTest, Utf8DecodingTable) {
  // Lead and continuation bits are masked and joined without a check. E2 82 41 gives 2 << 12 | 2
  // << 6 | 1 = U+2081, and F0 9F 98 gives 0 << 12 | 1F << 6 | 18 = U+07D8.
  const DecodeCase cases[] = {
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"ab\xC3", u"ab"},          // a sequence cut off by the end is dropped
      {"a\xE2\x82", u"a"},
      {"\xE2\x82\x41", u"\u2081"},  // continuation bytes are not checked
      {"\x80\x80", std::u16string(1, u'\0')},      // a stray continuation byte leads a pair
      {"\xF0\x9F\x98\x80", u"\u07D8"},  // F0 leads a triple; the 80 left over is cut off
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Decode(u"utf-8", c.bytes), c.units);
  }
}

TEST(EncodingTest, Utf8DecodeNeverReadsPastTheInput) {
  // The input is exactly as long as the length says; a sanitizer build sees any
  // read beyond it.
  for (const char* lead : {"\xC3", "\xE2", "\xE2\x82", "\xFF", "\xFF\xFF"}) {
    size_t n = strlen(lead);
    std::vector<char> exact(lead, lead + n);
    char16_t units[4] = {u'?', u'?', u'?', u'?'};
    int32_t written = QuibUtf8ToString(exact.data(), int32_t(n), units, 4);
    EXPECT_EQ(written, 0) << "lead of " << n << " bytes";
  }
  char16_t one[1];
  EXPECT_EQ(QuibUtf8ToString("abc", 3, one, 1), 1);  // at most count units
  EXPECT_EQ(QuibUtf8ToString(nullptr, 3, one, 1), 0);
}

TEST(EncodingTest, RoundTripsEveryUnit) {
  std::u16string all;
  // The counter is wider than a unit: a char16_t would wrap from 0xFFFF to 0 and the loop would
  // not end. Surrogates are included, because units are converted one at a time.
  for (uint32_t u = 1; u <= 0xFFFF; ++u) all.push_back(char16_t(u));
  EXPECT_EQ(Decode(u"utf-8", Encode(u"utf-8", all)), all);
  EXPECT_EQ(Decode(u"x-system", Encode(u"x-system", all)), all);
  // The units 1 to 255. They survive us-ascii as well, so that encoding passes the high bit
  // through, and its name is matched without regard to case.
  std::u16string latin1 = all.substr(0, 255);
  EXPECT_EQ(Decode(u"iso-8859-1", Encode(u"iso-8859-1", latin1)), latin1);
  EXPECT_EQ(Decode(u"US-ASCII", Encode(u"us-ascii", latin1)), latin1);
}

// ---- named encodings ----

TEST(EncodingTest, SingleByteEncodings) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // U+0100 has no single-byte form and becomes a question mark, while U+00FF is the last unit that
  // fits.
  EXPECT_EQ(QuibStringEncode(u"iso-8859-1", u"a\u0100\u00FF", -1, buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 4), "a?\xFFx");  // no terminator added
  // The result is the length needed, 6, though 2 bytes were written.
  EXPECT_EQ(QuibStringEncode(u"us-ascii", u"abcdef", -1, buffer, 2), 6);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  char16_t units[2];
  // Decoding reports the needed 3 units as well, unlike QuibUtf8ToString, which returns the number
  // written.
  EXPECT_EQ(QuibStringDecode(u"iso-8859-1", "\xE9\xE8\xE7", 3, units, 2), 3);
  EXPECT_EQ(units[0], u'\u00E9');
  EXPECT_EQ(units[1], u'\u00E8');
}

TEST(EncodingTest, UnknownAndLengthOnlyEncodings) {
  char buffer[8];
  char16_t units[8];
  // The first two names are known to QuibStringEncodedByteLen but have no conversion, so a length
  // from that function does not mean that encoding will work.
  for (const char16_t* name : {u"unicode-2-0", u"gsm0338", u"ebcdic"}) {
    EXPECT_EQ(QuibStringEncode(name, u"a", -1, buffer, 8), -1);
    EXPECT_EQ(QuibStringDecode(name, "a", 1, units, 8), -1);
  }
  EXPECT_EQ(Encode(nullptr, u"\u00E9"), "\xC3\xA9");  // null and empty mean UTF-8
  EXPECT_EQ(Encode(u"", u"\u00E9"), "\xC3\xA9");
}

TEST(EncodingTest, EncodedByteLengths) {
  struct Case {
    const char16_t* encoding;
    const char16_t* text;
    int32_t n;
    int32_t bytes;
  } cases[] = {
      {u"utf-8", u"a\u00E9\u20AC", -1, 6}, {nullptr, u"a\u00E9\u20AC", 2, 3},
      {u"x-system", u"\u20AC", -1, 3},     {u"iso-8859-1", u"\u20ACab", -1, 3},
      {u"unicode-2-0", u"abc", -1, 6},     {u"gsm0338", u"\u20ACa", -1, 3},
      {u"gsm0338", u"{x}\\", -1, 7},       {u"ebcdic", u"abc", -1, -1},
      {u"utf-8", nullptr, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(QuibStringEncodedByteLen(c.encoding, c.text, c.n), c.bytes);
  }
  const char16_t withZero[] = {u'a', 0, u'b'};
  EXPECT_EQ(QuibStringEncodedByteLen(u"unicode-2-0", withZero, 3), 2);  // up to the 0
  EXPECT_EQ(QuibStringGsmByteLen(u"^~", -1), 4);
}

TEST(EncodingTest, SystemEncodingCountsTheTerminator) {
  char buffer[8];
  // With -1 the terminator is converted and counted, with an explicit length it is not; the other
  // named encodings leave it out in both cases.
  EXPECT_EQ(QuibUnicodeToMultibyte(u"ab", -1, buffer, 8), 3);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(QuibUnicodeToMultibyte(u"ab", 2, buffer, 8), 2);
  char16_t units[8];
  EXPECT_EQ(QuibMultibyteToUnicode("ab", -1, units, 8), 3);
  EXPECT_EQ(units[2], 0);
}

// ---- converters ----

TEST(EncodingTest, Converters) {
  QUIB::TConvertToUcs2 wide("h\xC3\xA9!", u"utf-8");
  EXPECT_EQ(std::u16string(wide.m_text), u"h\u00E9!");
  // Units without the terminator: the four input bytes make three.
  EXPECT_EQ(wide.m_length, 3);
  QUIB::TConvertToUcs2 part("hello", 2, u"us-ascii");
  EXPECT_EQ(std::u16string(part.m_text), u"he");
  // An encoding that cannot be converted leaves an empty, terminated string and not a null
  // pointer, so m_text can be read without a check.
  QUIB::TConvertToUcs2 unknown("hello", u"ebcdic");
  ASSERT_NE(unknown.m_text, nullptr);
  EXPECT_EQ(unknown.m_text[0], 0);
  EXPECT_EQ(unknown.m_length, 0);
  QUIB::TConvertToUcs2 none(nullptr, u"utf-8");
  EXPECT_EQ(none.m_length, 0);

  QUIB::TConvertFromUcs2 narrow(u"h\u00E9\u20AC", u"utf-8");
  EXPECT_STREQ(narrow.m_bytes, "h\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(narrow.m_length, 6);
  QUIB::TConvertFromUcs2 latin(u"h\u00E9\u20AC", 2, u"iso-8859-1");
  EXPECT_STREQ(latin.m_bytes, "h\xE9");
  QUIB::TConvertFromUcs2 allThree(u"\u20AC\u20AC", u"utf-8");  // exactly 3n bytes
  EXPECT_EQ(allThree.m_length, 6);
  EXPECT_EQ(allThree.m_bytes[6], 0);
  QUIB::TConvertFromUcs2 bad(u"abc", u"gsm0338");
  EXPECT_STREQ(bad.m_bytes, "");
  EXPECT_EQ(bad.m_length, 0);
}

// ---- charset and language codes ----

TEST(EncodingTest, CharsetCodes) {
  const std::pair<uint32_t, const char16_t*> known[] = {
      {0, u"us-ascii"}, {2, u"unicode-2-0"}, {3, u"iso-8859-1"}, {13, u"utf-8"},
      {18, u"gsm0338"}};
  for (const auto& [code, name] : known) {
    TBstr text;
    EXPECT_TRUE(QuibZukToIsoEncoding(code, &text));
    EXPECT_EQ(EncodingText(text), name);
    // 99 is none of the codes, so a value that was not written would show.
    uint32_t back = 99;
    EXPECT_TRUE(QuibIsoToZukEncoding(name, &back));
    EXPECT_EQ(back, code);
  }
  TBstr name;
  // Failure still fills the output, with a question mark, so the return value has to be checked.
  EXPECT_FALSE(QuibZukToIsoEncoding(1, &name));
  EXPECT_EQ(EncodingText(name), u"?");
  uint32_t code = 0;
  EXPECT_TRUE(QuibIsoToZukEncoding(nullptr, &code));
  EXPECT_EQ(code, 13u);
  EXPECT_TRUE(QuibIsoToZukEncoding(u"UTF-8", &code));
  EXPECT_EQ(code, 13u);
  // x-system can be used for conversion but has no code. The output is overwritten with all ones,
  // not left at 13.
  EXPECT_FALSE(QuibIsoToZukEncoding(u"x-system", &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_FALSE(QuibIsoToZukEncoding(u"koi8-r", nullptr));
}

TEST(EncodingTest, LanguageCodes) {
  const std::pair<const char16_t*, int32_t> tags[] = {
      {u"zh-cn", 33}, {u"zh", -1},   {u"EN", 0},    {u"en-us", 0}, {u"az", 49},
      {u"mn", 57},    {u"ms", 83},   {u"el", 14},   {u"iu", 143},  {u"cy", 128},
      {u"", -1},      {nullptr, -1}, {u"xx", -1},
  };
  for (const auto& [tag, expected] : tags) {
    // Starts at an index that no row expects, so the test sees that -1 is written for unknown
    // tags.
    int32_t index = 7;
    EXPECT_EQ(QuibIsoToZukLang(tag, &index), expected >= 0);
    EXPECT_EQ(index, expected);
  }
  // The two directions are not exact inverses: "el" maps to 14 above, yet index 94 also gives
  // "el".
  const std::pair<int32_t, const char16_t*> codes[] = {
      {0, u"en"}, {19, u"zh-tw"}, {94, u"el"}, {143, u"iu"}, {29, u"?"},
      {100, u"?"}, {144, u"?"},   {-1, u"?"}};
  for (const auto& [index, expected] : codes) {
    TBstr tag;
    EXPECT_EQ(QuibZukToIsoLang(index, &tag), expected[0] != u'?');
    EXPECT_EQ(EncodingText(tag), expected);
  }
}

// ---- locale switch ----

TEST(EncodingTest, LocaleSwitchIsThreadLocalAndUndone) {
  // Asks for the environment's locale first, since newlocale fails when it is not installed, and
  // then the test is skipped.
  locale_t probe = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (!probe) GTEST_SKIP() << "the environment names a locale this system lacks";
  freelocale(probe);
  // An argument of 0 asks for the thread's current locale without changing it.
  locale_t before = uselocale(locale_t(0));
  {
    QUIB::TSetLocaleHelper environment(nullptr, LC_CTYPE);  // the environment's locale
    ASSERT_TRUE(environment.Switched());
    EXPECT_NE(uselocale(locale_t(0)), before);
    locale_t other = locale_t(0);
    std::thread([&] { other = uselocale(locale_t(0)); }).join();
    EXPECT_EQ(other, LC_GLOBAL_LOCALE);  // other threads keep theirs
    {
      // The inner helper ends before the outer one, so each puts back the locale it found.
      QUIB::TSetLocaleHelper nested(u"", LC_TIME);
      EXPECT_TRUE(nested.Switched());
    }
    // A refused tag or category leaves Switched false, and the final comparison shows that its
    // destructor does no harm to the saved locale.
    QUIB::TSetLocaleHelper unknownTag(u"xx-yy", LC_CTYPE);
    EXPECT_FALSE(unknownTag.Switched());
    QUIB::TSetLocaleHelper badCategory(u"", 12345);
    EXPECT_FALSE(badCategory.Switched());
  }
  EXPECT_EQ(uselocale(locale_t(0)), before);
}

TEST(EncodingTest, LocaleCaseFoldingIsAscii) {
  // The text is changed in place and the same pointer returned. U+00E9 keeps its case even under a
  // French tag.
  char16_t text[] = u"abc\u00E9XYZ";
  EXPECT_EQ(QuibToUpperLocale(text, u"fr-fr"), text);
  EXPECT_EQ(std::u16string(text), u"ABC\u00E9XYZ");
  QuibToLowerLocale(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"abc\u00E9xyz");
  EXPECT_EQ(QuibToUpperLocale(nullptr, u"en-us"), nullptr);
}

// ---- entities and HTML ----

struct ConversionCase {
  const char16_t* in;
  const char16_t* out;
};

void ExpectConversions(bool (*convert)(const char16_t*, TBstr*),
                       const std::vector<ConversionCase>& cases) {
  for (const ConversionCase& c : cases) {
    // Starts with other text, so a conversion must replace the output and not append to it, also
    // for null and empty input.
    TBstr out(u"stale");
    EXPECT_TRUE(convert(c.in, &out));
    EXPECT_EQ(EncodingText(out), c.out) << "input " << (c.in ? "text" : "null") << " #"
                                << (&c - cases.data());
  }
  EXPECT_FALSE(convert(u"x", nullptr));
}

TEST(EncodingTest, EntityEscape) {
  // An ampersand is escaped even where it already begins an entity, so escaping twice does not
  // give the same text as escaping once.
  ExpectConversions(QuibEntityEscape, {{u"a<b>&\"c\"", u"a&lt;b&gt;&amp;&quot;c&quot;"},
                                       {u"&amp;", u"&amp;amp;"},
                                       {u"plain", u"plain"},
                                       {u"", u""},
                                       {nullptr, u""}});
}

TEST(EncodingTest, EntityUnescape) {
  ExpectConversions(QuibEntityUnescape, {{u"a&lt;b", u"a<b"},
                                         {u"a&nbsp;b", u"ab"},  // unknown: dropped whole
                                         {u"a & b", u"a "},      // no ';' follows
                                         {u"&x&gt;", u">"},      // '&' restarts
                                         {u"&AMP;", u""},        // exact match only
                                         {u"&amp;&lt;&gt;&quot;", u"&<>\""},
                                         {nullptr, u""}});
  // Working copies beyond the stack buffer.
  std::u16string longText(1000, u'x');
  TBstr out;
  EXPECT_TRUE(QuibEntityUnescape((longText + u"&lt;").c_str(), &out));
  EXPECT_EQ(EncodingText(out), longText + u"<");
}

TEST(EncodingTest, HtmlToPlain) {
  // Tags are removed before entities are decoded, so escaped angle brackets come out as text and
  // are not taken for a tag. Just the plain break tag, in either case, becomes a line end; the
  // self-closing form is dropped like other tags.
  ExpectConversions(QuibHtmlToPlain, {{u"x<br>y<b>z</b>", u"x\r\nyz"},
                                      {u"a<BR>b<Br>c", u"a\r\nb\r\nc"},
                                      {u"a<br/>b", u"ab"},
                                      {u"a<b", u"a"},  // unclosed tag drops the rest
                                      {u"&lt;b&gt;<i>x</i>", u"<b>x"},
                                      {nullptr, u""}});
}

TEST(EncodingTest, PlainToHtml) {
  ExpectConversions(QuibPlainToHtml,
                    {{u"a<b\r\nc", u"<HTML><BODY>a&lt;b<BR>c</BODY></HTML>"},
                     {u"", u"<HTML><BODY></BODY></HTML>"}});
  TBstr same(u"x&y");
  EXPECT_TRUE(QuibEntityEscape(same.GetString(), &same));  // out may be the input
  EXPECT_EQ(EncodingText(same), u"x&amp;y");
}

}  // namespace
