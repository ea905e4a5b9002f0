/*
 * Runs in-memory documents through TXmlParser and compares the events, written out as text, with
 * the expected log. TStringStream supplies the bytes and can limit how many each read returns; Go
 * pulls them through the parser, which calls the handlers of TRecordingParser. Character data
 * waits in a separate buffer until the next event, so a test that expects trailing text must call
 * Flush after Go. Further tests cover errors, stopping and resuming, external entities and the
 * attribute list by itself.
 */
#include "runtime/xml_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/string_stream.h"

namespace {

using QUIB::TXmlAttributes;
using QUIB::TXmlParser;
using QUIB_TEST::TStringStream;

// Logs every event as text; character data pieces are joined until the next event.
class TRecordingParser : public TXmlParser {
 public:
  using TXmlParser::TXmlParser;

  std::string log;
  std::string stopAt;   // local name whose start element calls Stop
  std::string pauseAt;  // local name whose start element calls Pause
  int elements = 0;
  std::string text;  // character data not yet logged

  // Character data may arrive in several pieces whose borders depend on how the input was cut.
  // Handlers for other events call this first, so that the text stands before the event in the
  // log.
  void Flush() {
    log += text;
    text.clear();
  }

 protected:
  void OnStartElement(const char* ns, const char* name, const TXmlAttributes& atts) override {
    Flush();
    ++elements;
    log += "<{" + std::string(ns) + "}" + name;
    for (int i = 0; i < atts.GetCount(); ++i) {
      // Room for 63 characters and the terminator each; longer names or values would appear cut in
      // the log.
      char attNs[64], attName[64], value[64];
      ASSERT_TRUE(atts.GetAttribute(i, attNs, sizeof attNs, attName, sizeof attName, value,
                                    sizeof value));
      log += std::string(" {") + attNs + "}" + attName + "=" + value;
    }
    log += ">";
    // Comes after the logging, so the element that stops or pauses the parse is itself recorded.
    if (stopAt == name) Stop();
    if (pauseAt == name) Pause();
  }
  void OnEndElement(const char* ns, const char* name) override {
    Flush();
    log += "</{" + std::string(ns) + "}" + name + ">";
  }
  // The length decides how much is taken; the data is not treated as a terminated string.
  void OnCharacterData(const char* data, int len) override { text.append(data, len); }
  void OnComment(const char* data) override {
    Flush();
    log += "<!--" + std::string(data) + "-->";
  }
  void OnProcessingInstruction(const char* target, const char* data) override {
    Flush();
    log += "<?" + std::string(target) + " " + data + "?>";
  }
  void OnStartCdataSection() override {
    Flush();
    log += "[CDATA";
  }
  void OnEndCdataSection() override {
    Flush();
    log += "CDATA]";
  }
};

// The default maxRead is so large that reads are in effect bounded by the chunk size alone. The
// result of Go is passed out through ok, since some callers want the log and others the outcome.
std::string Parse(const std::string& xml, bool* ok, int maxRead = 1 << 30) {
  TStringStream stream(xml, maxRead);
  TRecordingParser parser(stream);
  *ok = parser.Go();
  parser.Flush();
  return parser.log;
}

TEST(XmlParser, ReportsEventsWithNamespacesSplit) {
  bool ok = false;
  // Namespace declarations do not appear as attributes. The default namespace applies to the
  // unprefixed elements a and b but not to the unprefixed attribute v, which keeps an empty
  // namespace.
  const std::string log = Parse(
      "<?xml version=\"1.0\"?><a xmlns=\"urn:x\" xmlns:p=\"urn:p\" p:k=\"1\" v=\"2\">"
      "<b/><p:c>t<!--note--><![CDATA[<raw>]]></p:c><?pi data?></a>",
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(log,
            "<{urn:x}a {urn:p}k=1 {}v=2><{urn:x}b></{urn:x}b><{urn:p}c>t<!--note-->"
            "[CDATA<raw>CDATA]</{urn:p}c><?pi data?></{urn:x}a>");
}

TEST(XmlParser, ElementWithoutNamespaceHasEmptyNamespace) {
  bool ok = false;
  EXPECT_EQ(Parse("<r><s/></r>", &ok), "<{}r><{}s></{}s></{}r>");
  EXPECT_TRUE(ok);
}

// The document is far larger than one chunk; a text crosses the first chunk's end, and
// a stream that hands out 7 bytes at a time cuts every token, multibyte characters too.
TEST(XmlParser, DocumentLargerThanChunkParsesWhole) {
  std::string xml = "<list>";
  // As long as a whole chunk and preceded by the nine bytes of <list><t>, so it has to run on into
  // the second chunk.
  const std::string longText(TXmlParser::kChunkSize, 'x');
  xml += "<t>" + longText + "</t>";
  for (int i = 0; i < 5000; ++i) xml += "<item n=\"" + std::to_string(i) + "\">\xC3\xA9</item>";
  xml += "</list>";
  ASSERT_GT(xml.size(), 4u * TXmlParser::kChunkSize);

  for (int maxRead : {1 << 30, 7}) {
    TStringStream stream(xml, maxRead);
    TRecordingParser parser(stream);
    ASSERT_TRUE(parser.Go()) << parser.GetLastErrorString();
    parser.Flush();
    // The list, the long text's element and 5000 items.
    EXPECT_EQ(parser.elements, 5002);
    EXPECT_NE(parser.log.find("<{}t>" + longText + "</{}t>"), std::string::npos);
    EXPECT_NE(parser.log.find("<{}item {}n=4999>\xC3\xA9</{}item>"), std::string::npos);
  }
}

TEST(XmlParser, ReadsTheStreamInChunks) {
  const std::string xml = std::string(3 * TXmlParser::kChunkSize, ' ') + "<a/>";
  TStringStream stream(xml);
  TRecordingParser parser(stream);
  ASSERT_TRUE(parser.Go());
  EXPECT_EQ(stream.Reads(), 5);  // three full chunks, the rest, then the end
  // A chunk of the document's size: all of it, then the end.
  TStringStream whole(xml);
  // The second argument sets the chunk size for this parser.
  TRecordingParser wholeParser(whole, static_cast<int>(xml.size()));
  ASSERT_TRUE(wholeParser.Go());
  EXPECT_EQ(whole.Reads(), 2);
}

TEST(XmlParser, EmptyStreamFails) {
  TStringStream stream("");
  TRecordingParser parser(stream);
  // With no bytes at all the parse still has to be finished, as that is what raises the error.
  EXPECT_FALSE(parser.Go());
  EXPECT_STREQ(parser.GetLastErrorString(), "no element found");
}

TEST(XmlParser, MalformedDocumentReportsErrorAndPosition) {
  TStringStream stream("<a>\n<b></a><c/>");
  TRecordingParser parser(stream);
  EXPECT_FALSE(parser.Go());
  EXPECT_STREQ(parser.GetLastErrorString(), "mismatched tag");
  // The error lies at the name in the end tag </a>. Columns count from 0: <b> takes 0 to 2, "</"
  // takes 3 and 4, and the name is at 5.
  EXPECT_EQ(parser.GetCurrentLine(), 2);
  EXPECT_EQ(parser.GetCurrentColumn(), 5);
  EXPECT_EQ(parser.log, "<{}a>\n<{}b>");  // nothing after the error
}

TEST(XmlParser, TruncatedDocumentFails) {
  const std::string full = "<a k=\"v\"><b>text</b></a>";
  // Tries every proper prefix from one byte up. ok starts as true, so the expectation only holds
  // if Parse has written false.
  for (size_t cut = 1; cut < full.size(); ++cut) {
    bool ok = true;
    Parse(full.substr(0, cut), &ok);
    EXPECT_FALSE(ok) << cut;
  }
}

TEST(XmlParser, StopFromStartElementEndsTheParse) {
  TStringStream stream("<a><b/><c/></a>");
  TRecordingParser parser(stream);
  parser.stopAt = "b";
  // A stopped parse counts as a failure, unlike a paused one, for which Go returns true.
  EXPECT_FALSE(parser.Go());
  EXPECT_EQ(parser.log, "<{}a><{}b>");  // not even the end of the empty element
}

TEST(XmlParser, PauseReturnsAndResumeContinues) {
  TStringStream stream("<a><b/><c/></a>");
  TRecordingParser parser(stream);
  parser.pauseAt = "b";
  EXPECT_TRUE(parser.Go());
  EXPECT_EQ(parser.log, "<{}a><{}b></{}b>");  // expat ends the empty element first
  // Resume lifts the pause, and a further call to Go is what reads the document to its end.
  EXPECT_EQ(parser.Resume(), 1);
  EXPECT_TRUE(parser.Go());
  EXPECT_EQ(parser.log, "<{}a><{}b></{}b><{}c></{}c></{}a>");
}

TEST(XmlParser, InternalEntitiesExpandAndExternalOnesAreRefused) {
  bool ok = false;
  // The &amp; inside the entity's value is kept as a reference until &e; is used, so the text that
  // comes out is x&y.
  EXPECT_EQ(Parse("<!DOCTYPE a [<!ENTITY e \"x&amp;y\">]><a>&e;&lt;</a>", &ok),
            "<{}a>x&y<</{}a>");
  EXPECT_TRUE(ok);

  // TRecordingParser does not override OnExternalEntityRef, so the reference makes the parse fail.
  TStringStream stream("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>");
  TRecordingParser parser(stream);
  EXPECT_FALSE(parser.Go());
  EXPECT_STREQ(parser.GetLastErrorString(),
               "error in processing external entity reference");
}

// A derived parser may read an external entity itself with a child parser.
class TEntityParser : public TRecordingParser {
 public:
  using TRecordingParser::TRecordingParser;
  std::string entity;
  std::string seenSystemId;

 protected:
  // Runs while the outer Go is still in progress. The child is built from this parser and the
  // context it was given, but reads its own stream and keeps its own log, which is then added to
  // the outer one in parentheses. The child's success is the answer to the outer parser.
  bool OnExternalEntityRef(const char* context, const char*, const char* systemId,
                           const char*) override {
    seenSystemId = systemId;
    TStringStream source(entity);
    TRecordingParser child(*this, context, source);
    const bool ok = child.Go();
    // Without this, text after the child's last event would be missing from its log.
    child.Flush();
    log += "(" + child.log + ")";
    return ok;
  }
};

TEST(XmlParser, ExternalEntityThroughChildParser) {
  TStringStream stream("<!DOCTYPE a [<!ENTITY e SYSTEM \"inner.xml\">]><a>&e;</a>");
  TEntityParser parser(stream);
  parser.entity = "<b>in</b>";
  EXPECT_TRUE(parser.Go()) << parser.GetLastErrorString();
  parser.Flush();
  EXPECT_EQ(parser.seenSystemId, "inner.xml");
  EXPECT_EQ(parser.log, "<{}a>(<{}b>in</{}b>)</{}a>");
}

TEST(XmlAttributes, LookupAndBoundedCopies) {
  // The form the parser passes on: names and values in turn, ended by a null pointer, with '|'
  // between namespace and local name. A name without '|' has no namespace.
  const char* raw[] = {"urn:p|k", "one", "v", "two", nullptr};
  const TXmlAttributes atts(raw);
  EXPECT_EQ(atts.GetCount(), 2);
  EXPECT_STREQ(atts.GetValue("urn:p", "k"), "one");
  EXPECT_STREQ(atts.GetValue("", "v"), "two");
  // A null namespace and an empty one both mean none.
  EXPECT_STREQ(atts.GetValue(nullptr, "v"), "two");
  EXPECT_EQ(atts.GetValue("", "k"), nullptr);
  EXPECT_EQ(atts.GetValue("urn:p", "v"), nullptr);
  // "urn:" is only the beginning of "urn:p"; the namespace must match as a whole.
  EXPECT_EQ(atts.GetValue("urn:", "k"), nullptr);

  // Too small on purpose. A cut copy is still terminated and still counts as success: "urn:p"
  // leaves "urn" in 4 bytes, and "one" leaves "on" in 3.
  char ns[4], name[8], value[3];
  ASSERT_TRUE(atts.GetAttribute(0, ns, sizeof ns, name, sizeof name, value, sizeof value));
  EXPECT_STREQ(ns, "urn");
  EXPECT_STREQ(name, "k");
  EXPECT_STREQ(value, "on");
  // A part that is not wanted is passed as null with size 0.
  ASSERT_TRUE(atts.GetAttribute(1, ns, sizeof ns, nullptr, 0, nullptr, 0));
  EXPECT_STREQ(ns, "");
  // An index equal to the count is already out of range.
  EXPECT_FALSE(atts.GetAttribute(2, ns, sizeof ns, name, sizeof name, value, sizeof value));
}

}  // namespace
