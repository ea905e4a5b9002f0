// Rich text to XHTML: the dialect's FONT and IMG attributes, direct-IM image links,
// emoticon images and the hostile cases of the rich-text flavour.
#include <gtest/gtest.h>

#include <string>

#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "tests/client/markup/markup_test_util.h"

namespace {

using namespace QELOS;
using QELOS::test::Document;
using QELOS::test::Take;
using QELOS::test::Utf16;

// Runs rich-text snippets through the XHTML converter and compares the whole output document, so
// an extra or missing attribute fails as surely as wrong text. Golden rows pass one helper that
// supplies the fixed cookie, which reappears in the zukdim image links, and checks the result
// code. The point-size mapping is tested apart from it.
constexpr char16_t kCookie[] = u"0123456789ABCDEF";

// Take gets the address of out rather than its value, so it does not matter in which order the two
// arguments are evaluated. A wrong result code is a non-fatal failure, and the text is still
// returned.
std::string ZukrtfToXhtmlXhtml(const std::string& richText, unsigned allowed, HRESULT expected = S_OK) {
  char16_t* out = nullptr;
  const QELOS::test::SResult result =
      Take(ConvertZukrtfToXhtml(Utf16(richText).c_str(), kCookie, allowed, &out), &out);
  EXPECT_EQ(result.hr, expected) << richText;
  return result.text;
}

// The rows sit on band edges: 21 gives 5 but 22 gives 6. Sizes below 8, even negative ones, give
// 1, while anything past 100 falls back to 3 instead of staying at 7.
TEST(QelZukrtfToXhtml, PointSizesMapToFontSizes) {
  struct SCase {
    int32_t points;
    const char16_t* size;
  } cases[] = {{-3, u"1"}, {8, u"1"},  {9, u"2"},   {10, u"2"},  {12, u"3"},  {13, u"4"},
               {16, u"4"}, {21, u"5"}, {22, u"6"},  {30, u"6"},  {31, u"7"},  {100, u"7"},
               {101, u"3"}};
  for (const SCase& c : cases) {
    EXPECT_EQ(std::u16string(FontPtsizeToSize(c.points)), c.size) << c.points;
  }
}

TEST(QelZukrtfToXhtml, GoldenDocuments) {
  // With allowed 0 the photo.jpg image vanishes, but emoticon images are still written. Their last
  // path part is the text in hex: ":-)" becomes 3A2D29.
  struct SCase {
    std::string richText;
    unsigned allowed;
    std::string body;
    std::string bodyTag = "<body>";
  } cases[] = {
      {"<HTML><BODY BGCOLOR=\"#ffffff\"><FONT FACE=\"Arial\" PTSIZE=\"12\" BACK=\"red\">hi"
       "</FONT></BODY></HTML>",
       1, "<font face=\"Arial\" size=\"3\" style=\"background-color: #ff0000\">hi</font>",
       "<body bgcolor=\"#ffffff\">"},
      {"<FONT PTSIZE=8>a</FONT><FONT PTSIZE=101>b</FONT><FONT PTSIZE=x SIZE=5>c</FONT>", 1,
       "<font size=\"1\">a</font><font size=\"3\">b</font><font size=\"5\">c</font>"},
      {"<FONT LANG=\"2\">x</FONT><FONT LANG=\"999\">y</FONT>", 1,
       "<font lang=\"de\">x</font><font lang=\"?\">y</font>"},
      {"<FONT STYLE=\"background-color: red\" COLOR=white>x</FONT>", 1,
       "<font color=\"#7F7F7F\">x</font>"},
      {"<IMG SRC=\"photo.jpg\" ID=\"3\" WIDTH=\"10\" HEIGHT=\"20\" DATASIZE=\"300\" ALT=x>", 1,
       "<img alt=\"photo.jpg\" src=\"zukdim:/0123456789ABCDEF/3\" width=\"10\" height=\"20\" "
       "datasize=\"300\"/>"},
      {"<IMG ID=\"a&quot;b\">", 1, "<img src=\"zukdim:/0123456789ABCDEF/a&amp;quot;b\"/>"},
      {"<IMG SRC=\"http://host/a.png\">", 1, "<img src=\"http://host/a.png\"/>"},
      {"<IMG SRC=\"photo.jpg\" ID=\"3\">", 0, ""},
      {"<FONT SML=\"AQID\">:-)</FONT>", 1,
       "<font><img src=\"zukpixo:/1024/id/010203/3A2D29\" alt=\":-)\"/></font>"},
      {"<FONT SML=\"AQID\"><B>:)</B></FONT>", 0,
       "<font><b><img src=\"zukpixo:/1024/id/010203/3A29\" alt=\":)\"/></b></font>"},
      {"<FONT SML=\"AQID\">&lt;&amp;&gt;&quot;</FONT>", 1,
       "<font><img src=\"zukpixo:/1024/id/010203/3C263E22\" alt=\"&lt;&amp;&gt;&quot;\"/>"
       "</font>"},
      {"<FONT SML=\"AQID\"></FONT>", 1, "<font></font>"},
      {"<A HREF=\"javascript:x\" onclick=y>t</A><A HREF=\"http://h/\">u</A>", 1,
       "<a>t</a><a href=\"http://h/\">u</a>"},
      {"<FONT BACK=\"x&quot; onload=&quot;y\">t</FONT>", 1, "<font>t</font>"},
      {"<FONT BACK=\"\">t</FONT>", 1, "<font>t</font>"},
      {"<FONT BACK=\"Arial\" BACK=\"red\">t</FONT>", 1,
       "<font style=\"background-color: #ff0000\">t</font>"},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(ZukrtfToXhtmlXhtml(c.richText, c.allowed), Document(c.body, c.bodyTag)) << c.richText;
  }
  // An unreadable COLOR fails the whole conversion, unlike an unreadable BACK, which only loses
  // its style.
  ZukrtfToXhtmlXhtml("<FONT COLOR=\"bad\">x</FONT>", 1, E_INVALIDARG);
}

}  // namespace
