// XHTML to rich text: the rules per element, the markup's own image forms, hostile peer
// XHTML (handlers, schemes, quotes, entities, comments, names in other cases and
// namespaces) and the fragment form made from validated XHTML.
#include <gtest/gtest.h>

#include <string>

#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_xhtml_to_zukrtf.h"
#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "tests/client/markup/markup_test_util.h"

namespace {

using namespace QELOS;
using QELOS::test::Take;
using QELOS::test::Utf16;

QELOS::test::SResult RichText(const std::string& xhtml, unsigned allowed) {
  char16_t* out = nullptr;
  // The result is stored first, so out is already filled when Take reads and frees it.
  const HRESULT hr = TQelXhtmlToZukrtf::Convert(QUIB::TBstr(Utf16(xhtml).c_str()), &out, allowed);
  return Take(hr, &out);
}

std::string Body(const std::string& content) {
  return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + content + "</body></html>";
}
// The rich text form has upper-case wrapper tags and no namespace.
std::string RichBody(const std::string& content) {
  return "<HTML><BODY>" + content + "</BODY></HTML>";
}

// The markup's own pictures come through with permission 0, while an http picture needs bit 1. In
// a zukdim picture the last path part becomes ID and alt becomes SRC. In a zukpixo one the
// hexadecimal 010203 turns into bytes 1, 2, 3 and so into base64 AQID, with alt as the text. A
// background-color style becomes back, and a style with anything else is lost. Unlike the HTML
// direction, a bad colour drops only its attribute and the conversion still succeeds.
TEST(QelXhtmlToZukrtf, GoldenRichText) {
  struct SCase {
    std::string xhtml;
    unsigned allowed;
    std::string richText;
  } cases[] = {
      {Body("a &amp; b &lt; &quot;c&quot; &#160;"), 1, RichBody("a &amp; b &lt; &quot;c&quot; \xc2\xa0")},
      {Body("x&amp;#160;y&amp;apos;z"), 1, RichBody("x y'z")},
      {Body("<img src=\"zukdim:/0123456789ABCDEF/3\" alt=\"photo.jpg\" width=\"10\" "
            "height=\"20\" datasize=\"300\"/>"),
       0, RichBody("<IMG SRC=\"photo.jpg\" ID=\"3\" WIDTH=\"10\" HEIGHT=\"20\" DATASIZE=\"300\">")},
      {Body("<img src=\"zukpixo:/1024/id/010203/3A2D29\" alt=\":-)\"/>"), 0,
       RichBody("<FONT sml=\"AQID\">:-)</FONT>")},
      {Body("<img src=\"http://h/a.png\" width=\"3\"/>"), 1,
       RichBody("<IMG src=\"http://h/a.png\" width=\"3\">")},
      {Body("<img src=\"http://h/a.png\"/>"), 0, RichBody("")},
      {Body("<span class=\"x\">t</span><embed src=\"x.swf\">e</embed>"), 1, RichBody("te</EMBED>")},
      {Body("<font style=\"background-color: red\" color=\"#00ff00\">r</font>"
            "<font style=\"color: red\">s</font>"),
       1, RichBody("<FONT back=\"#ff0000\" color=\"#00ff00\">r</FONT><FONT>s</FONT>")},
      {Body("<font lang=\"de\">d</font><font lang=\"zz-unknown\">u</font>"), 1,
       RichBody("<FONT lang=\"2\">d</FONT><FONT>u</FONT>")},
      {Body("<IMG SRC=\"http://h/a.png\"/><B>b</B><Br/>"), 1,
       RichBody("<IMG src=\"http://h/a.png\"><B>b</B><BR>")},
      {"<html><body bgcolor=\"red\" onload=\"x\">t</body></html>", 1,
       "<HTML><BODY bgcolor=\"#ff0000\">t</BODY></HTML>"},
      {"<html><body bgcolor=\"x&quot; onload=&quot;y\">t</body></html>", 1,
       "<HTML><BODY>t</BODY></HTML>"},
  };
  for (const SCase& c : cases) {
    const QELOS::test::SResult result = RichText(c.xhtml, c.allowed);
    EXPECT_EQ(result.hr, S_OK) << c.xhtml;
    EXPECT_EQ(result.text, c.richText) << c.xhtml;
  }
}

// Feeds real writer output back in, header included, which the hand-made bodies of the other tests
// do not cover.
TEST(QelXhtmlToZukrtf, TheWritersDocumentComesBack) {
  char16_t* xhtml = nullptr;
  ASSERT_EQ(ConvertHtmlToXhtml(u"plain line", 1, &xhtml), S_OK);
  QUIB::TBstr document;
  document.Attach(xhtml);
  char16_t* out = nullptr;
  const QELOS::test::SResult result = Take(TQelXhtmlToZukrtf::Convert(document, &out, 1), &out);
  EXPECT_EQ(result.hr, S_OK);
  EXPECT_EQ(result.text, RichBody("plain line"));
}

// Peer documents are filtered and not refused, so every case expects S_OK. Quotes and brackets
// that the XML parser has decoded must be escaped again on output, or an alt text could close its
// attribute and start a tag. The second link is still jav&#x61;script:x after parsing, and loses
// its href all the same. A zukdim picture whose alt is a script link disappears as a whole,
// because that alt would become its SRC.
TEST(QelXhtmlToZukrtf, HostilePeerXhtmlIsFiltered) {
  struct SCase {
    std::string xhtml;
    unsigned allowed;
    std::string richText;
  } cases[] = {
      {Body("<a href=\"javascript:x\" onclick=\"y\">t</a><a href=\"http://h/\">u</a>"), 1,
       RichBody("<A>t</A><A href=\"http://h/\">u</A>")},
      {Body("<a href=\"jav&amp;#x61;script:x\">t</a>"), 1, RichBody("<A>t</A>")},
      {Body("<font face=\"a&quot;b&lt;c&gt;d\">t</font>"), 1,
       RichBody("<FONT face=\"a&quot;b&lt;c&gt;d\">t</FONT>")},
      {Body("<img src=\"zukpixo:/1024/id/01/22\" alt=\"&quot;&gt;&lt;b onclick=&amp;\"/>"), 0,
       RichBody("<FONT sml=\"AQ==\">&quot;&gt;&lt;b onclick=&amp;</FONT>")},
      {Body("<img src=\"zukdim:/c/3\" alt=\"javascript:x\" width=\"1\" height=\"1\" "
            "datasize=\"1\"/>"),
       0, RichBody("")},
      {Body("<img src=\"zukdim:/c/3\" alt=\"a&quot;b\" width=\"1&gt;\" height=\"1\" "
            "datasize=\"1\"/>"),
       0, RichBody("<IMG SRC=\"a&quot;b\" ID=\"3\" WIDTH=\"1&gt;\" HEIGHT=\"1\" DATASIZE=\"1\">")},
      {Body("<!-- x --><!--[if IE]><script>alert(1)</script><![endif]-->t"), 7, RichBody("t")},
      {"<html xmlns:x=\"urn:x\"><body><Embed x:src=\"javascript:y\" src=\"ok.swf\"/>"
       "<IMG x:src=\"javascript:y\"/></body></html>",
       3, "<HTML><BODY><EMBED></EMBED><IMG></BODY></HTML>"},
      {Body("<embed src=\"x.swf\" allowscriptaccess=\"always\"/>"), 2,
       RichBody("<EMBED src=\"x.swf\"></EMBED>")},
      {Body("<object><param name=\"allowScriptAccess\" value=\"always\"/>"
            "<param name=\"movie\" value=\"vbscript:x\"/><param name=\"quality\" value=\"high\"/>"
            "</object>"),
       2, RichBody("<OBJECT></PARAM></PARAM><PARAM name=\"quality\" value=\"high\"></PARAM></OBJECT>")},
      {Body("<object><param name=\"quality\" value=\"high\"/></object>"), 1,
       RichBody("</PARAM></OBJECT>")},
  };
  for (const SCase& c : cases) {
    const QELOS::test::SResult result = RichText(c.xhtml, c.allowed);
    EXPECT_EQ(result.hr, S_OK) << c.xhtml;
    EXPECT_EQ(result.text, c.richText) << c.xhtml;
  }
}

TEST(QelXhtmlToZukrtf, RefusedDocuments) {
  // Each entity holds the one before it eight times. From 16 characters in a, h grows to 16 times
  // 8 to the 7th power, about 33 million, and the body uses h eight times for some 268 million.
  // The parser has to refuse this without expanding it.
  const std::string laughs =
      "<!DOCTYPE html [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<html><body>&h;&h;&h;&h;&h;&h;&h;&h;</body></html>";
  struct SCase {
    std::string xhtml;
    HRESULT hr;
  } cases[] = {
      {"<b>unclosed", E_NOINTERFACE},
      {"", E_NOINTERFACE},
      {"<!DOCTYPE html [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><html><body>&e;</body></html>",
       E_NOINTERFACE},
      {laughs, E_NOINTERFACE},
      {Body("<img src=\"zukdim:/c/3\" alt=\"a.jpg\" width=\"1\" height=\"1\"/>"), E_NOINTERFACE},
      {Body("<img src=\"zukdim:/c/\" alt=\"a.jpg\" width=\"1\" height=\"1\" datasize=\"1\"/>"),
       E_NOINTERFACE},
      {Body("<img src=\"zukpixo:/1024/id/01/22\"/>"), E_NOINTERFACE},
      {Body("<img src=\"zukpixo:/1024/id//22\" alt=\"x\"/>"), E_NOINTERFACE},
  };
  // A broken form of the markup's own pictures, with a missing size, an empty id or no alt,
  // refuses the whole document, where an unwanted target in the test above only drops the picture.
  for (const SCase& c : cases) {
    // Junk on purpose, so that the null check below shows the failing call cleared it.
    char16_t* out = reinterpret_cast<char16_t*>(1);
    // Permission 7 sets all three bits, so a refusal here cannot come from a missing permission.
    EXPECT_EQ(TQelXhtmlToZukrtf::Convert(QUIB::TBstr(Utf16(c.xhtml).c_str()), &out, 7), c.hr)
        << c.xhtml.substr(0, 80);
    EXPECT_EQ(out, nullptr);
  }
  // One character over the limit. The result is E_INVALIDARG and not the E_NOINTERFACE of
  // unparsable text, which tells the two refusals apart.
  QUIB::TBstr huge(u'a', static_cast<int>(kQelMaxMarkupLength) + 1);
  char16_t* out = nullptr;
  EXPECT_EQ(TQelXhtmlToZukrtf::Convert(huge, &out, 1), E_INVALIDARG);
  // With both faults present the null output pointer is the one reported.
  EXPECT_EQ(TQelXhtmlToZukrtf::Convert(huge, nullptr, 1), E_POINTER);
}

// Goes from rich text to XHTML and back. The way back runs with permission 0, so the smiley and
// the sent picture must return in the markup's own forms, which need no permission.
TEST(QelXhtmlToZukrtf, RichTextFormsSurviveTheRoundTrip) {
  const char16_t* richText =
      u"<FONT SML=\"AQID\">a&amp;b</FONT><IMG SRC=\"photo.jpg\" ID=\"3\" WIDTH=\"10\" "
      u"HEIGHT=\"20\" DATASIZE=\"300\">";
  QUIB::TBstr xhtml;
  ASSERT_EQ(ConvertZukrtfToXhtml(richText, u"0123456789ABCDEF", 1, xhtml.GetBstrPtr()), S_OK);
  char16_t* out = nullptr;
  const QELOS::test::SResult result = Take(TQelXhtmlToZukrtf::Convert(xhtml, &out, 0), &out);
  ASSERT_EQ(result.hr, S_OK);
  // The trip is not exact: the smiley comes back inside an extra plain FONT, and SML turns into
  // lower case. Its data, the escaped ampersand and all picture values must be unchanged.
  EXPECT_EQ(result.text,
            RichBody("<FONT><FONT sml=\"AQID\">a&amp;b</FONT></FONT><IMG SRC=\"photo.jpg\" "
                     "ID=\"3\" WIDTH=\"10\" HEIGHT=\"20\" DATASIZE=\"300\">"));
}

// Plain text follows the same filter as rich text: the script tags go and their content x stays. A
// br becomes CR LF, entities become characters, and a smiley is replaced by its alt text.
TEST(QelXhtmlToPlain, TextOfTheRichTextForm) {
  struct SCase {
    std::string xhtml;
    HRESULT hr;
    std::string plain;
  } cases[] = {
      {Body("a &amp; b<br/>c &lt;d&gt; <b>e</b>"), S_OK, "a & b\r\nc <d> e"},
      {Body("<img src=\"zukpixo:/1024/id/01/3A29\" alt=\":)\"/>!"), S_OK, ":)!"},
      {Body("<script>x</script>"), S_OK, "x"},
      {"<b>", E_NOINTERFACE, ""},
  };
  for (const SCase& c : cases) {
    char16_t* out = nullptr;
    const QELOS::test::SResult result =
        Take(XhtmlToPlain(QUIB::TBstr(Utf16(c.xhtml).c_str()), &out), &out);
    EXPECT_EQ(result.hr, c.hr) << c.xhtml;
    // For the refused document Take leaves the text empty if no string was handed out, which
    // matches the empty expectation.
    EXPECT_EQ(result.text, c.plain) << c.xhtml;
  }
}

// Validation comes before the cut, so the handler and the script tags are gone from the fragment
// while the text z remains. A valid body colour becomes a font around the content; the broken one
// in the first case leaves no wrapper at all.
TEST(QelXhtmlToDivXhtml, CutsTheFragmentFromValidatedXhtml) {
  struct SCase {
    std::string xhtml;
    std::string fragment;
  } cases[] = {
      {"<html><body bgcolor=\"red&quot; onload=&quot;x\"><b onclick=\"y\">hi</b>"
       "<script>z</script></body></html>",
       "<b>hi</b>z"},
      {"<html><body bgcolor=\"navy\"><b>hi</b></body></html>",
       "<font style=\"background-color: #000080\"><b>hi</b></font>"},
  };
  for (const SCase& c : cases) {
    char16_t* out = nullptr;
    const QELOS::test::SResult result =
        Take(XhtmlToDivXhtml(QUIB::TBstr(Utf16(c.xhtml).c_str()), u"C", 1, &out), &out);
    EXPECT_EQ(result.hr, S_OK);
    EXPECT_EQ(result.text, c.fragment) << c.xhtml;
  }
}

}  // namespace
