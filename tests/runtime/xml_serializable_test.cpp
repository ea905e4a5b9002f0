/*
 * Tests records that describe their XML form with a table of rows and are written and read through
 * it. Write sends a record through a TXmlWriter into a string, and Read feeds a string through a
 * TXmlDeserializer into an existing record. TOrder covers each kind of row and nests TAddress and
 * TItem, while SampleOrder and kSampleXml are the same data as object and as text. The remaining
 * tests pin down how reading treats namespaces, repeated or unknown content and bad numbers, and
 * that the host locale has no influence.
 */
#include "runtime/xml_serializable.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "runtime/encoding.h"
#include "runtime/xml_writer.h"
#include "tests/support/string_stream.h"

namespace {

using QUIB::TBstr;
using QUIB::TXmlMultiple;
using QUIB::TXmlOptional;
using QUIB::TXmlSerializable;
using QUIB::XmlMemberOffset;
using QUIB_TEST::TStringStream;

std::string Utf8(const TBstr& s) { return s.GetEncodedString(QUIB::kUtf8Encoding); }

class TAddress : public TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "address"; }
  // Each row gives a namespace, a name, the member's offset and its flags; the row with null names
  // ends the table. Since the member is reached through its offset alone, the type flag has to
  // match the member's declared type. The table is static, so one copy serves all objects.
  const SXmlMapEntry* GetXmlEntries() const override {
    static const SXmlMapEntry kRows[] = {
        {"", "zip", XmlMemberOffset(&TAddress::m_zip), kAttribute | kTypeString},
        {"", "city", XmlMemberOffset(&TAddress::m_city), kTypeString},
        {nullptr, nullptr, 0, 0}};
    return kRows;
  }
  TBstr m_zip, m_city;
};

class TItem : public TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "item"; }
  // The order of the rows is the order in which the elements are written.
  const SXmlMapEntry* GetXmlEntries() const override {
    static const SXmlMapEntry kRows[] = {
        {"", "id", XmlMemberOffset(&TItem::m_id), kAttribute | kTypeInt},
        {"", "name", XmlMemberOffset(&TItem::m_name), kTypeString},
        {"", "price", XmlMemberOffset(&TItem::m_price), kTypeDouble},
        {nullptr, nullptr, 0, 0}};
    return kRows;
  }
  // The initialisers matter: a member the document does not mention keeps the value it had before
  // reading.
  int32_t m_id = 0;
  TBstr m_name;
  double m_price = 0;
};

// A record with a default namespace, attributes, plain, optional and repeated
// members of every kind.
class TOrder : public TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "order"; }
  // The first row has no member; it sets the default namespace, and child elements whose row has
  // an empty namespace then belong to urn:order. Attributes are matched without it. kOptional rows
  // need a TXmlOptional member and kMultiple rows a TXmlMultiple one.
  const SXmlMapEntry* GetXmlEntries() const override {
    static const SXmlMapEntry kRows[] = {
        {"urn:order", "", kNoOffset, kNamespace},
        {"", "number", XmlMemberOffset(&TOrder::m_number), kAttribute | kTypeInt},
        {"", "note", XmlMemberOffset(&TOrder::m_note), kAttribute | kTypeString},
        {"", "customer", XmlMemberOffset(&TOrder::m_customer), kTypeString},
        {"", "count", XmlMemberOffset(&TOrder::m_count), kTypeInt},
        {"", "express", XmlMemberOffset(&TOrder::m_express), kTypeBool},
        {"", "comment", XmlMemberOffset(&TOrder::m_comment), kOptional | kTypeString},
        {"", "gift", XmlMemberOffset(&TOrder::m_gift), kOptional | kTypeBool},
        {"", "address", XmlMemberOffset(&TOrder::m_address), kOptional | kTypeRecord},
        {"", "tag", XmlMemberOffset(&TOrder::m_tags), kMultiple | kTypeString},
        {"", "item", XmlMemberOffset(&TOrder::m_items), kMultiple | kTypeRecord},
        {nullptr, nullptr, 0, 0}};
    return kRows;
  }
  int32_t m_number = 0;
  TBstr m_note;
  TBstr m_customer;
  int32_t m_count = 0;
  bool m_express = false;
  // An optional member tells absent from empty: without a value no element is written, with an
  // empty string an empty element is. A plain string such as m_customer has no absent state.
  TXmlOptional<TBstr> m_comment;
  TXmlOptional<bool> m_gift;
  TXmlOptional<TAddress> m_address;
  TXmlMultiple<TBstr> m_tags;
  TXmlMultiple<TItem> m_items;
};

// Uses expectations that do not abort, so that even after a failure the caller gets the text
// written so far to compare.
std::string Write(const TXmlSerializable& record, bool indent = true) {
  TStringStream out;
  QUIB::TXmlWriter writer(out);
  writer.SetIndentation(indent);
  EXPECT_TRUE(writer.WriteStartDocument());
  EXPECT_TRUE(record.Serialize(writer));
  EXPECT_TRUE(writer.WriteEndDocument());
  return out.Data();
}

// The record is not cleared first: whatever the document does not set stays as the caller left it.
bool Read(const std::string& xml, TXmlSerializable& record) {
  TStringStream in(xml);
  QUIB::TXmlDeserializer reader(in);
  return record.Deserialize(reader);
}

TOrder SampleOrder() {
  TOrder order;
  order.m_number = -12;
  // Holds characters that need escaping inside an attribute; the customer below does the same for
  // element text and adds a non-ASCII letter. m_gift is left without a value, so no gift element
  // may appear.
  order.m_note = u"rush & \"fragile\"";
  order.m_customer = u"Zo\u00EB <Z>";
  order.m_count = 3;
  order.m_express = true;
  *order.m_comment.Create() = u"";
  TAddress* address = order.m_address.Create();
  address->m_zip = u"1000";
  address->m_city = u"Lyon";
  *order.m_tags.Add() = u"a";
  *order.m_tags.Add() = u"b";
  for (int i = 1; i <= 3; ++i) {
    TItem* item = order.m_items.Add();
    item->m_id = i;
    // The second item has an empty name, which must still be written as an empty element because
    // the member is not optional.
    item->m_name = (i == 2) ? TBstr() : TBstr(u"n");
    // Gives 1.5, 3 and 4.5, which binary doubles hold exactly.
    item->m_price = i * 1.5;
  }
  return order;
}

// Compared byte for byte: CRLF line ends, two spaces for each level, attributes within the start
// tag, then the children in table order. Elements with only text stay on one line, and doubles
// have six decimals.
const char kSampleXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<order xmlns=\"urn:order\" number=\"-12\" note=\"rush &amp; &quot;fragile&quot;\">\r\n"
    "  <customer>Zo\xC3\xAB &lt;Z&gt;</customer>\r\n"
    "  <count>3</count>\r\n"
    "  <express>true</express>\r\n"
    "  <comment></comment>\r\n"
    "  <address zip=\"1000\">\r\n"
    "    <city>Lyon</city>\r\n"
    "  </address>\r\n"
    "  <tag>a</tag>\r\n"
    "  <tag>b</tag>\r\n"
    "  <item id=\"1\">\r\n"
    "    <name>n</name>\r\n"
    "    <price>1.500000</price>\r\n"
    "  </item>\r\n"
    "  <item id=\"2\">\r\n"
    "    <name></name>\r\n"
    "    <price>3.000000</price>\r\n"
    "  </item>\r\n"
    "  <item id=\"3\">\r\n"
    "    <name>n</name>\r\n"
    "    <price>4.500000</price>\r\n"
    "  </item>\r\n"
    "</order>\r\n";

TEST(XmlSerializable, WritesTheTableInOrder) { EXPECT_EQ(Write(SampleOrder()), kSampleXml); }

TEST(XmlSerializable, RoundTripKeepsEveryMember) {
  TOrder order;
  ASSERT_TRUE(Read(kSampleXml, order));
  EXPECT_EQ(order.m_number, -12);
  EXPECT_EQ(Utf8(order.m_note), "rush & \"fragile\"");
  EXPECT_EQ(Utf8(order.m_customer), "Zo\xC3\xAB <Z>");
  EXPECT_EQ(order.m_count, 3);
  EXPECT_TRUE(order.m_express);
  ASSERT_NE(order.m_comment.Get(), nullptr);
  EXPECT_TRUE(order.m_comment.Get()->IsEmpty());
  EXPECT_EQ(order.m_gift.Get(), nullptr);  // absent, and written only when present
  ASSERT_NE(order.m_address.Get(), nullptr);
  EXPECT_EQ(Utf8(order.m_address.Get()->m_zip), "1000");
  ASSERT_EQ(order.m_tags.Count(), 2);
  EXPECT_EQ(Utf8(order.m_tags[1]), "b");
  ASSERT_EQ(order.m_items.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(order.m_items[i].m_id, i + 1);
    EXPECT_DOUBLE_EQ(order.m_items[i].m_price, (i + 1) * 1.5);
  }
  // Writing what was just read must give the same bytes again, which also covers the members not
  // checked one by one.
  EXPECT_EQ(Write(order), kSampleXml);

  TOrder copy = order;  // the wrappers copy deeply
  // Empties the source after the copy; if the two shared their values, the items and the address
  // would now be missing from the copy's output.
  order.m_items.RemoveAll();
  order.m_address.Reset();
  EXPECT_EQ(Write(copy), kSampleXml);
}

TEST(XmlSerializable, TextSplitByTheParserIsJoined) {
  // Three chunks long, so the name cannot arrive in a single read. The references and the line
  // break in the customer's text can split character data as well; &#65; is the letter A.
  const std::string longName(3 * QUIB::TXmlParser::kChunkSize, 'q');
  TOrder order;
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\"><customer>a&amp;b&#65;\nc</customer>"
                   "<tag>" + longName + "</tag></order>",
                   order));
  EXPECT_EQ(Utf8(order.m_customer), "a&bA\nc");
  ASSERT_EQ(order.m_tags.Count(), 1);
  EXPECT_EQ(Utf8(order.m_tags[0]), longName);
}

TEST(XmlSerializable, RootNameDecidesNotItsNamespace) {
  TOrder order;
  // The root is accepted although its namespace is not urn:order, and its attribute is read.
  EXPECT_TRUE(Read("<order xmlns=\"urn:other\" number=\"5\"/>", order));
  EXPECT_EQ(order.m_number, 5);
  TOrder other;
  // A different root name makes the read fail, and the record stays untouched.
  EXPECT_FALSE(Read("<invoice number=\"5\"/>", other));
  EXPECT_EQ(other.m_number, 0);
}

TEST(XmlSerializable, DefaultNamespaceSelectsChildren) {
  TOrder order;
  // Both count elements lie outside urn:order: the first resets the default namespace, the second
  // uses a prefix bound to another one.
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\"><customer>in</customer>"
                   "<count xmlns=\"\">7</count><x:count xmlns:x=\"urn:x\">8</x:count></order>",
                   order));
  EXPECT_EQ(Utf8(order.m_customer), "in");
  EXPECT_EQ(order.m_count, 0);  // the same child in another namespace is skipped

  TOrder plain;
  // The root's name is enough for success, but without the namespace the customer element matches
  // no row.
  ASSERT_TRUE(Read("<order><customer>none</customer></order>", plain));
  EXPECT_TRUE(plain.m_customer.IsEmpty());
}

TEST(XmlSerializable, SecondOptionalIsIgnoredAndRepeatsAppend) {
  TOrder order;
  // The second comment and the second address are skipped, so "first" and the city X remain. The
  // tags are appended in document order even with other elements between them.
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\"><comment>first</comment><comment>second"
                   "</comment><tag>1</tag><address><city>X</city></address><tag>2</tag>"
                   "<address><city>Y</city></address><tag>3</tag></order>",
                   order));
  ASSERT_NE(order.m_comment.Get(), nullptr);
  EXPECT_EQ(Utf8(*order.m_comment.Get()), "first");
  EXPECT_EQ(Utf8(order.m_address.Get()->m_city), "X");
  ASSERT_EQ(order.m_tags.Count(), 3);
  EXPECT_EQ(Utf8(order.m_tags[2]), "3");
}

TEST(XmlSerializable, BoolIsFalseOnlyForTheExactText) {
  struct {
    const char* text;
    bool value;
  } const cases[] = {{"false", false}, {"FALSE", true}, {"0", true},
                     {"true", true},   {"no", true},    {" false", true}};
  for (const auto& c : cases) {
    TOrder order;
    // Starts from the opposite value, so an element that was not read at all would fail the check.
    order.m_express = !c.value;
    ASSERT_TRUE(Read(std::string("<order xmlns=\"urn:order\"><gift>") + c.text +
                     "</gift><express>" + c.text + "</express></order>",
                     order));
    EXPECT_EQ(order.m_express, c.value) << c.text;
    ASSERT_NE(order.m_gift.Get(), nullptr);
  }
}

TEST(XmlSerializable, UnknownContentDoesNotChangeValues) {
  TOrder order;
  // A child element ends the text of a value: "Ann" is kept and the "e" after <b> is dropped, and
  // the count is 4, not 42. The count inside unknown does not reach the order's own member.
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\" extra=\"1\"><customer>Ann<b>zz</b>e</customer>"
                   "<unknown><count>9</count></unknown><count>4<i/>2</count></order>",
                   order));
  EXPECT_EQ(Utf8(order.m_customer), "Ann");
  EXPECT_EQ(order.m_count, 4);
}

TEST(XmlSerializable, NumbersAreReadLikeAtoiAndOverlongOnesRefused) {
  TOrder order;
  order.m_count = 1;
  // Leading space and the sign are accepted and reading ends at the first letter, which gives 42.
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\"><count> +42abc</count></order>", order));
  EXPECT_EQ(order.m_count, 42);
  // Reads into the same record, so a dropped number leaves the 42 from before. The read as a whole
  // still succeeds.
  ASSERT_TRUE(Read("<order xmlns=\"urn:order\"><count>99999999999</count></order>", order));
  EXPECT_EQ(order.m_count, 42);  // out of range: dropped

  // An attribute that cannot be stored stops the element's remaining attributes.
  TOrder attributes;
  // 256 digits are too long to store, so number stays 0 and the note after it is not read either.
  ASSERT_TRUE(Read("<order number=\"" + std::string(256, '1') + "\" note=\"n\"/>", attributes));
  EXPECT_EQ(attributes.m_number, 0);
  EXPECT_TRUE(attributes.m_note.IsEmpty());
  // One character less, 254 zeros and a 7, is still accepted, and the note follows.
  ASSERT_TRUE(Read("<order number=\"" + std::string(254, '0') + "7\" note=\"n\"/>", attributes));
  EXPECT_EQ(attributes.m_number, 7);
  EXPECT_EQ(Utf8(attributes.m_note), "n");
}

// Numbers stay in the C form under a host locale whose decimal separator is a comma.
TEST(XmlSerializable, NumbersIgnoreTheHostLocale) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it creates.
  char folder[] = "/tmp/quib_locale_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + folder +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
  const bool made = system(command.c_str()) == 0;
  // Makes the C library look for locales in the temporary folder; it has to be set before
  // setlocale is called.
  setenv("LOCPATH", folder, 1);
  const bool switched = made && setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  // Results are only collected while the locale is switched and checked after it has been restored
  // and the folder removed, so no early return can leave the changed locale to later tests.
  std::string written;
  TItem item;
  bool read = false;
  if (switched) {
    TItem source;
    // Through a comma locale 1.5 would be written as 1,500000, and reading 2.25 would end at the
    // point and give 2.
    source.m_price = 1.5;
    written = Write(source, false);
    read = Read("<item><price>2.25</price></item>", item);
  }
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  system((std::string("rm -rf ") + folder).c_str());
  // Skips where localedef is not available or fails; this comes after the clean-up, which is
  // needed in either case.
  if (!switched) GTEST_SKIP() << "localedef could not make a de_DE locale";
  EXPECT_NE(written.find("<price>1.500000</price>"), std::string::npos) << written;
  EXPECT_TRUE(read);
  EXPECT_DOUBLE_EQ(item.m_price, 2.25);
}

TEST(XmlSerializable, FailedWriteIsReported) {
  TStringStream out;
  // The order's start tag alone is longer than 40 characters, so writing has to fail partway, and
  // Serialize must pass that on.
  out.SetWriteLimit(40);
  QUIB::TXmlWriter writer(out);
  EXPECT_FALSE(SampleOrder().Serialize(writer));
}

}  // namespace
