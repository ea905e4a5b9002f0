// Hostile inputs through every conversion, judged by the independent allow-list
// checker: no output carries a tag, attribute or link target outside the lists, every
// XHTML output is well formed, and sizes stay linear.
#include <gtest/gtest.h>

#include <string>

#include "tests/client/markup/markup_test_util.h"
#include "tests/support/markup_conversions.h"

namespace {

using QELOS::test::Utf16;

// Each input goes through the conversions under four permission sets and one checker judges the
// results, so no expected output is written down here. A new hostile form needs one more string in
// the list and no other change.
TEST(QelMarkupAllowList, HostileInputsPassTheChecker) {
  const std::string inputs[] = {
      "<script>alert(1)</script><img src=x onerror=alert(1)>",
      "<a href=\"javascript:alert(1)\">x</a><a href=' jav&#x61;script:alert(1)'>y</a>",
      "<a href=\"java&#x09;script:x\">t</a><a href=\"&#106;avascript:x\">u</a>",
      "<A HREF=\"javascript&colon;x\">t</A><IMG SRC=\"vbscript:x\" ID=\"1\">",
      "<font style=\"background-color: red; background-image: url(javascript:x)\">t</font>",
      "<font face=\"x\" color=\"#ff0000\" onmouseover=\"y\" style=\"x:expression(1)\">t</font>",
      "<embed src=x allowscriptaccess=always><object><param name=AllowScriptAccess value=always>",
      "<param name=movie value=\"data:text/html,x\"><embed src=\"file:///etc/passwd\">",
      "<body bgcolor=\"red&quot; onload=&quot;x\">t",
      "<!-- a -- b --><!--[if IE]><script>x</script><![endif]--><!DOCTYPE x><!x>",
      "<html><body><img src=\"zukdim:/c/3\" alt=\"javascript:x\" width=\"1\" height=\"1\" "
      "datasize=\"1\"/><img src=\"zukpixo:/1024/id/01/22\" alt=\"&quot;&gt;&lt;x\"/>"
      "<a x:href=\"javascript:y\" xmlns:x=\"urn:x\">t</a><IMG SRC=\"javascript:z\"/>"
      "<Embed Src=\"javascript:w\"/></body></html>",
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><font style=\"color: red\" "
      "face=\"&quot;&lt;b onclick=x&gt;\">t</font><a href=\"http://h/?a=1&amp;b=2\">u</a>"
      "</body></html>",
      "&#0; &#xD800; &#55296; &nbsp; &bogus; &amp;#1; \x01\x02 <b \x03=1>t</b>",
      "<FONT SML=\"&quot;onload\" BACK=\"javascript:x\">:-)</FONT><IMG ID='\"' SRC='a\"b'>",
  };
  for (const std::string& input : inputs) {
    // The values add one bit at a time: 0, then 1, then 1+2, then 1+2+4. In the conversion tests
    // bit 1 lets pictures through, bit 2 embeds and objects, and bit 4 file links, so each step
    // opens one more path for the same input.
    for (unsigned allowed : {0u, 1u, 3u, 7u}) {
      // The checker answers with an empty string when it finds nothing, so on failure the
      // assertion prints its complaint next to the input.
      EXPECT_EQ(QelTest::CheckMarkupConversions(Utf16(input), allowed), "")
          << input << " allowed " << allowed;
    }
  }
}

// Tests the checker itself, because a checker that accepted everything would make the test above
// pass for nothing. The fine cases matter as much: they show that it does not refuse every
// document.
TEST(QelMarkupAllowList, TheCheckerCatchesWhatItGuards) {
  const std::string head = "<html><body>";
  const std::string tail = "</body></html>";
  struct SCase {
    std::string xhtml;
    bool fine;
  } cases[] = {
      {head + "<b>t</b>" + tail, true},
      {head + "<a href=\"http://h/\">t</a>" + tail, true},
      {head + "<a href=\"jav&amp;#x61;script:x\">t</a>" + tail, false},
      {head + "<a href=\" javascript:x\">t</a>" + tail, false},
      {head + "<script>x</script>" + tail, false},
      {head + "<b onclick=\"x\">t</b>" + tail, false},
      {head + "<font style=\"color: red\">t</font>" + tail, false},
      {head + "<param name=\"allowScriptAccess\"/>" + tail, false},
      {head + "<b>t" + tail, false},
  };
  // The third case is escaped twice: XML parsing turns &amp;#x61; into &#x61;, and only a second
  // decoding yields the letter a and thus a javascript link. The last case has no forbidden name
  // at all and fails because its b is never closed.
  for (const SCase& c : cases) {
    // Only the presence of a complaint is compared, so the checker's wording can change freely.
    EXPECT_EQ(QelTest::CheckXhtml(c.xhtml, false).empty(), c.fine) << c.xhtml;
  }
  EXPECT_NE(QelTest::CheckRichText("<A HREF=\"x\" ONCLICK=\"y\">", false), "");
  // The value ends at the second quote, which leaves b and a stray quote inside the tag.
  EXPECT_NE(QelTest::CheckRichText("<FONT FACE=\"a\"b\">", false), "");
  EXPECT_NE(QelTest::CheckRichText("<!-- x -->", false), "");
  // Escaped quotes and brackets in text are no markup and must pass.
  EXPECT_EQ(QelTest::CheckRichText("<FONT sml=\"AQ==\">&quot;&gt;</FONT>", false), "");
}

}  // namespace
