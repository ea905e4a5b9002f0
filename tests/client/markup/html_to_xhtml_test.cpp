// IM HTML to XHTML: the tokenizer, the normaliser (balance, white space, colours), the
// validator with hostile markup, the writer's well-formedness, and the fragment cut.
#include <gtest/gtest.h>

#include <string>

#include "client/markup/qel_html_normalizer.h"
#include "client/markup/qel_html_parser.h"
#include "client/markup/qel_html_to_xhtml.h"
#include "tests/client/markup/markup_test_util.h"

namespace {

using namespace QELOS;
using QELOS::test::Document;
using QELOS::test::Take;
using QELOS::test::Utf16;
using QELOS::test::Utf8;

// The tokens as text: tags in angle brackets with their attributes as name=[value].
std::string Describe(const TQelHtmlTokens& tokens) {
  // Token text is copied as it stands, so an escape such as &gt; in an expected string was put
  // there by the parser or the normaliser, not by this helper.
  std::string out;
  for (const TQelHtmlTokenPtr& token : tokens) {
    // IsText decides which of the two casts is valid. They are static and check nothing, so the
    // tag cast below relies on this branch having left the loop round.
    if (token->IsText()) {
      out += "'" + Utf8(static_cast<const TQelHtmlText&>(*token).text) + "'";
      continue;
    }
    const auto& tag = static_cast<const TQelHtmlTag&>(*token);
    out += "<" + Utf8(tag.name);
    for (const TQelHtmlAttribute& a : tag.attributes) {
      out += " " + Utf8(a.name) + "=[" + Utf8(a.value) + "]";
    }
    out += ">";
  }
  return out;
}

// A failed parse is reported but does not stop the helper, which still describes whatever tokens
// there are.
std::string Tokens(const std::string& html) {
  TQelHtmlTokens tokens;
  EXPECT_EQ(TQelHtmlParser::Parse(Utf16(html).c_str(), tokens), S_OK);
  return Describe(tokens);
}

// Pins how loose input is read. A > within quotes does not end the tag, while one in plain text is
// escaped. &quot; works as a quote around an attribute value, so face=&quot;A B&quot; gives A B. A
// stray quote inside an unquoted value becomes a question mark, and an attribute without a value
// is dropped. Decimal references stay, but the & of a hexadecimal one is escaped. A tag or quote
// cut off by the end of input still gives a token.
TEST(QelHtmlParser, TokensOfTextTagsQuotesAndAmpersands) {
  struct SCase {
    std::string html;
    std::string tokens;
  } cases[] = {
      {"a > b", "'a &gt; b'"},
      {"<b>", "<b>"},
      {"<font face='A>B'>x", "<font face=[A>B]>'x'"},
      {"<font face=a\"b>x", "<font face=[a?b]>'x'"},
      {"<font face=\xc3\xa9\xe2\x82\xac>", "<font face=[\xc3\xa9\xe2\x82\xac]>"},
      {"<input checked>", "<input>"},
      {"<font face=&quot;A B&quot; size=2>", "<font face=[A B] size=[2]>"},
      {"AT&T", "'AT&amp;T'"},
      {"&amp; &#169; &#x41;", "'&amp; &#169; &amp;#x41;'"},
      {"a&b;c&d", "'a&amp;b;c&amp;d'"},
      {"<b", "<b>"},
      {"x<a href=\"y", "'x'<a href=[y]>"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Tokens(c.html), c.tokens) << c.html;
}

// Normalises the parsed tokens in place and describes the result. When a failure is expected, the
// returned text says nothing useful and the callers ignore it.
std::string Normalized(const std::string& html, bool richText, HRESULT expected = S_OK) {
  TQelHtmlTokens tokens;
  EXPECT_EQ(TQelHtmlParser::Parse(Utf16(html).c_str(), tokens), S_OK);
  EXPECT_EQ(TQelHtmlNormalizer::Normalize(tokens, richText), expected) << html;
  return Describe(tokens);
}

// In the first case </b> arrives while i is still open, so i is closed before b and opened again
// around y. A closing tag that was never opened vanishes, and a second body tag replaces the
// first. Of three spaces the first two become &#160; and the last stays a space, which keeps the
// width but allows a line break. CR LF and a lone CR each give one br, while line ends next to a
// tag are dropped.
TEST(QelHtmlNormalizer, BalancesWrapsAndNormalisesWhiteSpace) {
  struct SCase {
    std::string html;
    std::string tokens;
  } cases[] = {
      {"<b><i>x</b>y</i>",
       "<HTML><BODY><b><i>'x'</i></b><i>'y'</i></BODY></HTML>"},
      {"x</u>y<s>z", "<HTML><BODY>'x''y'<s>'z'</s></BODY></HTML>"},
      {"<BODY bgcolor=red>a<body bgcolor=blue>b</BODY></HTML>",
       "<HTML><body bgcolor=[blue]>'a''b'</BODY></HTML>"},
      {"a   b c", "<HTML><BODY>'a&#160;&#160; b c'</BODY></HTML>"},
      {"&nbsp;&NBSP;&Nbsp;", "<HTML><BODY>'&#160;&#160;&Nbsp;'</BODY></HTML>"},
      {"a\r\nb\rc", "<HTML><BODY>'a'<br>'b'<br>'c'</BODY></HTML>"},
      {"<b>\n\nx\n</b>", "<HTML><BODY><b>'x'</b></BODY></HTML>"},
      {"<BR>\r\nx", "<HTML><BODY><BR>'x'</BODY></HTML>"},
      {"<EM>a</EM><STRONG>b</strong>", "<HTML><BODY><i>'a'</i><b>'b'</b></BODY></HTML>"},
      {"<br/><img src=a><hr>", "<HTML><BODY><br><img src=[a]><hr></BODY></HTML>"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Normalized(c.html, false), c.tokens) << c.html;
}

// A text colour too close to its background is moved away from it: in these cases channel 00
// becomes 7F, 80 becomes FF and FF becomes 7F, so navy 000080 on navy turns into 7F7FFF. Without a
// stated background, white is changed and black is kept. The background comes from back in rich
// text and from the style otherwise. It ends with its font: black after the closed black font
// stays 000000.
TEST(QelHtmlNormalizer, KeepsTextColoursReadable) {
  struct SCase {
    std::string html;
    bool richText;
    std::string tokens;
  } cases[] = {
      {"<font color=gray>", true, "<font color=[#808080]>"},
      {"<font color=white>", true, "<font color=[#7F7F7F]>"},
      {"<font back=navy color=navy>", true, "<font back=[#000080] color=[#7F7FFF]>"},
      {"<font style='background-color:  navy' color=000080>", false,
       "<font style=[background-color: #000080] color=[#7F7FFF]>"},
      {"<font back=black><font color=black>", true,
       "<font back=[#000000]><font color=[#7F7F7F]>"},
      {"<font back=black></font><font color=black>", true,
       "<font back=[#000000]></font><font color=[#000000]>"},
      {"<font color=''>", true, "<font color=[]>"},
  };
  for (const SCase& c : cases) {
    const std::string tokens = Normalized(c.html, c.richText);
    // Only the font tags are searched for, so the wrapping and closing tokens around them need not
    // be repeated in each case.
    EXPECT_NE(tokens.find(c.tokens), std::string::npos) << c.html << " gave " << tokens;
  }
  // An unknown colour name or a five-digit value fails the whole normalisation instead of losing
  // just the attribute. An empty colour, as in the last case above, is accepted.
  Normalized("<font color=notacolour>", true, E_INVALIDARG);
  Normalized("<font color=#12345>", false, E_INVALIDARG);
}

std::string Xhtml(const std::string& html, unsigned allowed, HRESULT expected = S_OK) {
  char16_t* out = nullptr;
  // Take gets the address of out, not its value, because C++ does not fix the order in which
  // arguments are evaluated. It reads the pointer in its own body, when the conversion has
  // finished, and then frees the string.
  const QELOS::test::SResult result =
      Take(ConvertHtmlToXhtml(Utf16(html).c_str(), allowed, &out), &out);
  EXPECT_EQ(result.hr, expected) << html;
  return result.text;
}

// Runs parser, normaliser, validator and writer together, so one wrong step shows up in a whole
// document. Of two color attributes the first wins. An attribute outside the list, such as size on
// hr, goes while its element stays. The picture is kept with permission 1 and leaves nothing at
// all with 0.
TEST(QelHtmlToXhtml, GoldenDocuments) {
  struct SCase {
    std::string html;
    unsigned allowed;
    std::string body;
    // Cases that leave this out expect a body tag without attributes.
    std::string bodyTag = "<body>";
  } cases[] = {
      {"hello", 1, "hello"},
      {"<b>bold</b> and <I>it</I>", 1, "<b>bold</b> and <i>it</i>"},
      {"<b><i>x</b>y</i>", 1, "<b><i>x</i></b><i>y</i>"},
      {"a   b", 1, "a&#160;&#160; b"},
      {"line\r\nnext", 1, "line<br/>next"},
      {"AT&T &copy; &bogus; &#1; &#x41; &lt;", 1,
       "AT&amp;T &#169; &amp;bogus; &amp;#1; &amp;#x41; &lt;"},
      {"<font color=white face='A>B'>w</font>", 1,
       "<font color=\"#7F7F7F\" face=\"A&gt;B\">w</font>"},
      {"<font color=red color=blue>x</font>", 1, "<font color=\"#ff0000\">x</font>"},
      {"<hr size=3>", 1, "<hr/>"},
      {"<img src=pic.png width=3>", 1, "<img src=\"pic.png\" width=\"3\"/>"},
      {"<img src=pic.png>", 0, ""},
      {"a\x01" "b", 1, "a?b"},
      {"<body bgcolor=red>x", 1, "x", "<body bgcolor=\"red\">"},
      {"<!-- note -->x", 1, "<!-- note -->x"},
      {"<p>x<div>y", 1, "<p>x<div>y</div></p>"},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(Xhtml(c.html, c.allowed), Document(c.body, c.bodyTag)) << c.html;
  }
  Xhtml("<font color=nocolour>x</font>", 1, E_INVALIDARG);
}

// What is lost depends on the fault. A forbidden tag goes but its text stays, so the script's
// alert(1) remains as harmless words. A bad link target costs only the attribute, leaving a bare
// a. One unwanted declaration costs the whole style, even when the colour beside it is fine.
// Comments holding a double hyphen or ending in an extra one are dropped, since XML does not allow
// them.
TEST(QelHtmlToXhtml, HostileMarkupLosesWhatCouldRun) {
  struct SCase {
    std::string html;
    unsigned allowed;
    std::string body;
  } cases[] = {
      {"<script>alert(1)</script><span onclick=x>t</span>", 7, "alert(1)t"},
      {"<img src=\"javascript:alert(1)\" onerror=x>", 1, "<img/>"},
      {"<img src=\"&x.png\">", 1, "<img/>"},
      {"<a href=\"javascript:alert(1)\" onclick=x>t</a>", 7, "<a>t</a>"},
      {"<a href=\"jav&#x61;script:x\">t</a>", 7, "<a>t</a>"},
      {"<a href=\"javascript&#58;x\">t</a>", 7, "<a>t</a>"},
      {"<a href=\"java\tscript:x\">t</a>", 7, "<a>t</a>"},
      {"<a href=\"vbscript:x\">t</a>", 7, "<a>t</a>"},
      {"<a href=\"data:text/html,x\">t</a>", 7, "<a>t</a>"},
      {"<a href=\"file:///etc/passwd\">t</a>", 3, "<a>t</a>"},
      {"<a href=\"file:///tmp/x\">t</a>", 4, "<a href=\"file:///tmp/x\">t</a>"},
      {"<a href=\"http://h/?a=1&b=2\">t</a>", 0, "<a href=\"http://h/?a=1&amp;b=2\">t</a>"},
      {"<embed src=x.swf allowscriptaccess=always onload=y>", 2, "<embed src=\"x.swf\"></embed>"},
      {"<embed src=x.swf>", 1, ""},
      {"<object><param name=movie value=\"javascript:x\"></object>", 2, "<object></object>"},
      {"<object><param name=allowScriptAccess value=always></object>", 2, "<object></object>"},
      {"<object><param name=quality value=high></object>", 2,
       "<object><param name=\"quality\" value=\"high\"></param></object>"
       "<param name=\"quality\" value=\"high\"></param>"},
      {"<font style=\"color:red;position:fixed\">x</font>", 1, "<font>x</font>"},
      {"<font style=\"background-color: red; x:y\">x</font>", 1, "<font>x</font>"},
      {"<font style=\"background-color:#ff0000\">x</font>", 1,
       "<font style=\"background-color: #ff0000\">x</font>"},
      {"<font face='x\"onmouseover=\"y'>x</font>", 1,
       "<font face=\"x&quot;onmouseover=&quot;y\">x</font>"},
      {"<!-- a--b -->x<!-- y --->z<!DOCTYPE html><! x>", 1, "xz"},
      {"<b/onclick=x>t", 1, "t"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Xhtml(c.html, c.allowed), Document(c.body)) << c.html;
}

// Nesting stops at 100 elements: the 101st b is left out, yet the text inside it is kept and the
// output is still balanced.
TEST(QelHtmlToXhtml, BoundsOnDepthAndSize) {
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += "<b>";
  deep += "x";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "<b>";
  expected += "x";
  for (int i = 0; i < 100; ++i) expected += "</b>";
  EXPECT_EQ(Xhtml(deep, 1), Document(expected));

  // One character over the limit, the smallest input that must be refused for its size.
  std::u16string huge(kQelMaxMarkupLength + 1, u'a');
  // Starts as a non-null junk pointer, so the null check below proves that a failing conversion
  // clears the result instead of leaving it untouched.
  char16_t* out = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(ConvertHtmlToXhtml(huge.c_str(), 1, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ConvertHtmlToXhtml(u"x", 1, nullptr), E_POINTER);
}

// The cut accepts only a document that starts with the writer's exact header and html tag. A body
// colour lives on as a font around the fragment, with red rewritten as #ff0000. The > inside the
// quoted dir value must not be taken for the end of the body tag. A bgcolor that is no colour is
// dropped without an error, so nothing of it reaches the new style.
TEST(QelDivXhtml, CutsOnlyTheWritersForm) {
  const std::string head = QELOS::test::Header() + "<html>";
  struct SCase {
    std::string document;
    HRESULT hr;
    std::string fragment;
  } cases[] = {
      {head + "<body>hi <b>x</b></body></html>", S_OK, "hi <b>x</b>"},
      {head + "<body bgcolor=\"#ff0000\">hi</body></html>", S_OK,
       "<font style=\"background-color: #ff0000\">hi</font>"},
      {head + "<body bgcolor=\"red\" dir=\"a>b\">hi</body></html>", S_OK,
       "<font style=\"background-color: #ff0000\">hi</font>"},
      {head + "<body bgcolor=\"red&quot; onload=&quot;x\">hi</body></html>", S_OK, "hi"},
      {head + "<body></body></html>", S_OK, ""},
      {"<html><body>hi</body></html>", E_INVALIDARG, ""},
      {head + "<body>hi", E_INVALIDARG, ""},
      {head + "<bodyx>hi</body></html>", E_INVALIDARG, ""},
      {head + "<body</body></html>", E_INVALIDARG, ""},
      {head + "</body></html>", E_INVALIDARG, ""},
      {"", E_INVALIDARG, ""},
  };
  for (const SCase& c : cases) {
    QUIB::TBstr text(Utf16(c.document).c_str());
    EXPECT_EQ(DivXhtml(text), c.hr) << c.document;
    // The text is edited in place, and on failure it must still be the full original document.
    EXPECT_EQ(Utf8(text.GetString()), c.hr == S_OK ? c.fragment : c.document) << c.document;
  }
}

// Ties the cut to the real writer: the table above builds its input by hand and would not notice
// if the writer's form changed.
TEST(QelDivXhtml, TakesTheWritersOwnDocuments) {
  char16_t* out = nullptr;
  ASSERT_EQ(ConvertHtmlToXhtml(u"<body bgcolor=navy><b>hi</b>", 1, &out), S_OK);
  QUIB::TBstr text;
  // Hands the string to the TBstr, which frees it, so out must not be freed here.
  text.Attach(out);
  ASSERT_EQ(DivXhtml(text), S_OK);
  EXPECT_EQ(Utf8(text.GetString()), "<font style=\"background-color: #000080\"><b>hi</b></font>");
}

}  // namespace
