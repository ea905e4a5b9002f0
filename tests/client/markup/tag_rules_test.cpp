// The allow-lists and their checks: tags per flavour, parameter names, link targets
// (also hostile ones, judged as a renderer decodes them) and the tag-text splitter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/markup/qel_tag_rules.h"
#include "tests/client/markup/markup_test_util.h"

namespace {

using namespace QELOS;
using QELOS::test::Utf8;

std::vector<std::string> Names(const QUIB::TBstrArray& names) {
  std::vector<std::string> out;
  for (int i = 0; i < names.GetCount(); ++i) out.push_back(Utf8(names.GetAt(i)));
  return out;
}

// The caller owns the array; the tests put it in a unique_ptr at once.
QUIB::TBstrArray* MakeNames(std::initializer_list<const char16_t*> names) {
  auto* array = new QUIB::TBstrArray;
  for (const char16_t* name : names) array->Add(name);
  return array;
}

// ValidateTag removes unlisted attribute names from the array itself. Font keeps ptsize only in
// rich text and style only in XHTML, and names keep the case they came in. For a refused tag such
// as script the array is left as it was, so callers must look at the result before using the
// names.
TEST(QelTagRules, ValidateTagKeepsTheFlavoursAttributes) {
  struct SCase {
    const char16_t* tag;
    bool richText;
    bool allowed;
    std::vector<std::string> kept;
  } cases[] = {
      {u"FONT", true, true, {"COLOR", "ptsize"}},
      {u"FONT", false, true, {"COLOR", "style"}},
      {u"script", true, false, {"COLOR", "style", "ptsize", "onclick"}},
      {u"!", false, true, {}},
      {u"img", true, true, {}},
  };
  for (const SCase& c : cases) {
    // Made anew for each case, because the call shortens it.
    std::unique_ptr<QUIB::TBstrArray> names(
        MakeNames({u"COLOR", u"style", u"ptsize", u"onclick"}));
    EXPECT_EQ(ValidateTag(c.tag, *names, c.richText), c.allowed) << Utf8(c.tag);
    EXPECT_EQ(Names(*names), c.kept) << Utf8(c.tag) << " richText " << c.richText;
  }
}

// Script access has to be refused in both places, as an attribute of embed and as the name of a
// param. The two lists differ: src is fine on embed but is no parameter name. Case does not
// matter, and a null name is refused.
TEST(QelTagRules, ScriptAccessIsNoEmbedAttributeNorParameter) {
  std::unique_ptr<QUIB::TBstrArray> names(MakeNames({u"src", u"AllowScriptAccess", u"onload"}));
  EXPECT_TRUE(ValidateTag(u"embed", *names, false));
  EXPECT_EQ(Names(*names), std::vector<std::string>{"src"});
  EXPECT_FALSE(ValidateParamName(u"allowscriptaccess"));
  EXPECT_TRUE(ValidateParamName(u"MoViE"));
  EXPECT_FALSE(ValidateParamName(u"src"));
  EXPECT_FALSE(ValidateParamName(nullptr));
}

// The target is decoded before its scheme is judged, so entities, tabs, leading control characters
// and double escaping cannot hide javascript, while http&#58;// still counts as http. A reference
// without its semicolon is decoded too. An ampersand is accepted after a slash, as in dir/a&b.png,
// but fish&chips.png is refused. Relative targets pass, empty and null ones do not, and file needs
// its own permission.
TEST(QelTagRules, ValidateUriJudgesWhatARendererSees) {
  struct SCase {
    const char16_t* uri;
    bool allowFile;
    bool accepted;
  } cases[] = {
      {u"HTTP://example.com/a", false, true},
      {u"https://example.com/?a=1&b=2", false, true},
      {u"zukpixo:/1024/id/01/3A", false, true},
      {u"zukdim:/0123/3", false, true},
      {u"ftp://host/file", false, true},
      {u"picture.png", false, true},
      {u"#top", false, true},
      {u"dir/a&b.png", false, true},
      {u"", false, false},
      {nullptr, false, false},
      {u"mailto:someone@example.com", false, false},
      {u"&amp;x", false, false},
      {u"fish&chips.png", false, false},
      {u"file:///etc/passwd", false, false},
      {u"file:///etc/passwd", true, true},
      {u"javascript:alert(1)", false, false},
      {u"JavaScript:alert(1)", false, false},
      {u"vbscript:msgbox", false, false},
      {u"data:text/html,<b>", false, false},
      {u"jav&#x61;script:alert(1)", false, false},
      {u"jav&#97script:alert(1)", false, false},
      {u"javascript&#58;alert(1)", false, false},
      {u"javascript&colon;alert(1)", false, false},
      {u"java\tscript:alert(1)", false, false},
      {u" \x01javascript:alert(1)", false, false},
      {u"jav&amp;#x61;script:alert(1)", false, false},
      {u"http&#58;//example.com/", false, true},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(ValidateUri(c.uri, c.allowFile), c.accepted)
        << (c.uri ? Utf8(c.uri) : std::string("(null)")) << " allowFile " << c.allowFile;
  }
}

TEST(QelTagRules, GetTagInfoSplitsNamesAndRefusesMalformedText) {
  QUIB::TBstr name;
  QUIB::TBstrArray attributes;
  // Both flags start as true, so the false results below show that the call really wrote them.
  bool closing = true;
  bool empty = true;
  ASSERT_EQ(GetTagInfo(u"<IMG SRC=\"a b.png\" Width=20>", &name, &attributes, &closing, &empty),
            S_OK);
  // Tag and attribute names come back in lower case, and a space inside a quoted value does not
  // split it into another attribute.
  EXPECT_EQ(Utf8(name.GetString()), "img");
  EXPECT_EQ(Names(attributes), (std::vector<std::string>{"src", "width"}));
  EXPECT_FALSE(closing);
  EXPECT_FALSE(empty);
  // Outputs that are not wanted may be null.
  ASSERT_EQ(GetTagInfo(u"<br/>", nullptr, nullptr, &closing, &empty), S_OK);
  EXPECT_TRUE(empty);
  ASSERT_EQ(GetTagInfo(u"</b>", nullptr, nullptr, &closing, &empty), S_OK);
  EXPECT_TRUE(closing);

  // Among these, a closing tag may have neither attributes nor a slash at its end, and an
  // attribute must have a value.
  for (const char16_t* bad : {u"<>", u"</b x=1>", u"</b/>", u"<b", u"b>", u"<a x>", u"</>"}) {
    // Set again for every text, to show that a refused one leaves the caller's name alone.
    name = u"kept";
    EXPECT_EQ(GetTagInfo(bad, &name, nullptr, nullptr, nullptr), E_INVALIDARG) << Utf8(bad);
    EXPECT_EQ(Utf8(name.GetString()), "kept");
  }
  EXPECT_EQ(GetTagInfo(nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
