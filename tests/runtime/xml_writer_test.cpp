/*
 * Drives the writer over an in-memory string stream and checks both the result of each call and
 * the text left in the stream. A test builds the stream first and the writer on top of it, then
 * makes its calls in document order, since attributes and namespaces are accepted only while a
 * start tag is still open. Elements are closed one by one or left for WriteEndDocument to close.
 * One test sends the output through a small parser subclass to show that escaped text survives the
 * round trip.
 */
#include "runtime/xml_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/xml_parser.h"
#include "tests/support/string_stream.h"

namespace {

using QUIB::TXmlWriter;
using QUIB_TEST::TStringStream;

TEST(XmlWriter, IndentedDocumentIsExact) {
  TStringStream out;
  TXmlWriter writer(out);
  EXPECT_TRUE(writer.SetIndentation(true));
  ASSERT_TRUE(writer.WriteStartDocument());
  ASSERT_TRUE(writer.WriteStartElement("root"));
  // An empty prefix declares the default namespace. Both declarations precede the attribute
  // because WriteAttribute finds its prefix by URI: "urn:p" has to be bound to p before p:id can
  // be written.
  ASSERT_TRUE(writer.WriteNamespace("", "urn:d"));
  ASSERT_TRUE(writer.WriteNamespace("p", "urn:p"));
  ASSERT_TRUE(writer.WriteAttribute("urn:p", "id", "7"));
  // "urn:d" is bound to the empty prefix, so the tag comes out as plain child, while "urn:p" below
  // gives p:group.
  ASSERT_TRUE(writer.WriteStartElement("urn:d", "child"));
  ASSERT_TRUE(writer.WriteCharacterData("text"));
  ASSERT_TRUE(writer.WriteEndElement());
  ASSERT_TRUE(writer.WriteStartElement("urn:p", "group"));
  ASSERT_TRUE(writer.WriteStartElement("empty"));
  ASSERT_TRUE(writer.WriteAttribute("k", "v"));
  ASSERT_TRUE(writer.WriteEndElement());
  // Closes both group and root, which are still open. Their end tags get lines of their own
  // because they hold elements; the end tag of child stays beside its text.
  ASSERT_TRUE(writer.WriteEndDocument());
  EXPECT_EQ(out.Data(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<root xmlns=\"urn:d\" xmlns:p=\"urn:p\" p:id=\"7\">\r\n"
            "  <child>text</child>\r\n"
            "  <p:group>\r\n"
            "    <empty k=\"v\"/>\r\n"
            "  </p:group>\r\n"
            "</root>\r\n");
}

TEST(XmlWriter, PlainOutputHasNoLineBreaks) {
  TStringStream out;
  TXmlWriter writer(out);
  ASSERT_TRUE(writer.WriteStartDocument());
  ASSERT_TRUE(writer.WriteStartElement("a"));
  ASSERT_TRUE(writer.WriteStartElement("b"));
  ASSERT_TRUE(writer.WriteEndElement());
  ASSERT_TRUE(writer.WriteStartElement("c"));
  // Empty text still counts as content and finishes the start tag, so c ends as a start and end
  // tag pair while b, given no content, collapses to a single tag.
  ASSERT_TRUE(writer.WriteCharacterData(""));
  ASSERT_TRUE(writer.WriteEndElement());
  ASSERT_TRUE(writer.WriteEndElement());
  EXPECT_FALSE(writer.SetIndentation(false));
  EXPECT_EQ(out.Data(), "<?xml version=\"1.0\" encoding=\"utf-8\"?><a><b/><c></c></a>");
}

TEST(XmlWriter, IndentationChosenAfterTheFirstElementHasNoEffect) {
  TStringStream out;
  TXmlWriter writer(out);
  ASSERT_TRUE(writer.WriteStartElement("a"));
  writer.SetIndentation(true);
  ASSERT_TRUE(writer.WriteStartElement("b"));
  ASSERT_TRUE(writer.WriteEndDocument());
  EXPECT_EQ(out.Data(), "<a><b/></a>");
}

// Calls the state forbids fail and write nothing.
TEST(XmlWriter, ForbiddenCallsWriteNothing) {
  TStringStream out;
  TXmlWriter writer(out);
  EXPECT_FALSE(writer.WriteAttribute("k", "v"));  // no open tag
  EXPECT_FALSE(writer.WriteCharacterData("t"));   // no element
  EXPECT_FALSE(writer.WriteEndElement());
  ASSERT_TRUE(writer.WriteStartElement("a"));
  EXPECT_FALSE(writer.WriteStartElement("urn:none", "b"));  // undeclared namespace
  EXPECT_FALSE(writer.WriteAttribute("urn:none", "k", "v"));
  ASSERT_TRUE(writer.WriteCharacterData("t"));
  EXPECT_FALSE(writer.WriteAttribute("k", "v"));  // after content
  EXPECT_FALSE(writer.WriteNamespace("p", "urn:p"));
  ASSERT_TRUE(writer.WriteEndElement());
  EXPECT_FALSE(writer.WriteStartElement("second"));  // one root only
  EXPECT_FALSE(writer.WriteStartDocument());
  // Nothing is open any more, so this succeeds without adding output.
  EXPECT_TRUE(writer.WriteEndDocument());
  EXPECT_EQ(out.Data(), "<a>t</a>");
}

TEST(XmlWriter, PrefixesFollowTheOpenElements) {
  TStringStream out;
  TXmlWriter writer(out);
  ASSERT_TRUE(writer.WriteStartElement("a"));
  ASSERT_TRUE(writer.WriteNamespace("p", "urn:x"));
  ASSERT_TRUE(writer.WriteStartElement("urn:x", "b"));
  // The tag of b already carries p when q is declared on it, so only what is nested inside, such
  // as c, takes q.
  ASSERT_TRUE(writer.WriteNamespace("q", "urn:x"));  // the inner binding wins
  EXPECT_STREQ(writer.LookupPrefix("urn:x"), "q");
  ASSERT_TRUE(writer.WriteStartElement("urn:x", "c"));
  ASSERT_TRUE(writer.WriteEndElement());
  ASSERT_TRUE(writer.WriteEndElement());
  // Ending b drops its binding, which uncovers the one declared on a.
  EXPECT_STREQ(writer.LookupPrefix("urn:x"), "p");
  ASSERT_TRUE(writer.WriteStartElement("urn:x", "d"));
  // The prefix goes out as given: "lit" is declared nowhere, yet the call succeeds.
  ASSERT_TRUE(writer.WriteAttribute2("lit", "k", "v"));
  ASSERT_TRUE(writer.WriteEndDocument());
  EXPECT_EQ(writer.LookupPrefix("urn:x"), nullptr);
  EXPECT_EQ(out.Data(),
            "<a xmlns:p=\"urn:x\"><p:b xmlns:q=\"urn:x\"><q:c/></p:b><p:d lit:k=\"v\"/></a>");
}

// Reads back the text of the one element of a document.
class TTextReader : public QUIB::TXmlParser {
 public:
  using TXmlParser::TXmlParser;
  std::string text, value;

 protected:
  void OnStartElement(const char*, const char*, const QUIB::TXmlAttributes& atts) override {
    value = atts.GetValue("", "k");
  }
  // Appending keeps the text whole if the parser delivers it in several pieces.
  void OnCharacterData(const char* data, int len) override { text.append(data, len); }
};

TEST(XmlWriter, SpecialCharactersAreEscapedAndReadBack) {
  // The double quote needs escaping only inside the attribute, whose value is delimited by double
  // quotes; the apostrophe stays literal in both places.
  const char* const kText = "1 < 2 & \"3\" > 0 '";
  TStringStream out;
  TXmlWriter writer(out);
  ASSERT_TRUE(writer.WriteStartElement("a"));
  ASSERT_TRUE(writer.WriteAttribute("k", kText));
  ASSERT_TRUE(writer.WriteCharacterData(kText));
  ASSERT_TRUE(writer.WriteEndDocument());
  EXPECT_EQ(out.Data(),
            "<a k=\"1 &lt; 2 &amp; &quot;3&quot; &gt; 0 '\">"
            "1 &lt; 2 &amp; \"3\" &gt; 0 '</a>");

  TStringStream in(out.Data());
  TTextReader reader(in);
  ASSERT_TRUE(reader.Go());
  EXPECT_EQ(reader.text, kText);
  EXPECT_EQ(reader.value, kText);
}

TEST(XmlWriter, FailedStreamWriteIsReported) {
  TStringStream out;
  // The five characters of the opening tag fit under the limit of 6, but the attribute needs six
  // more with its leading space, 11 in total.
  out.SetWriteLimit(6);
  TXmlWriter writer(out);
  ASSERT_TRUE(writer.WriteStartElement("root"));  // "<root"
  EXPECT_FALSE(writer.WriteAttribute("k", "v"));
  EXPECT_FALSE(writer.WriteEndDocument());
}

}  // namespace
