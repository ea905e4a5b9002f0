// Emoticon sets: manifests read from archives in memory (keys, names by language,
// skipped records and wrappers), image data, and archives that are broken, lack a
// manifest or declare sizes beyond the bounds. Also the buddy-art id conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/pixo/qel_emoticon_set.h"
#include "client/conversations/qel_pixo_utils.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/zip_builder.h"

namespace {

using namespace QELOS;
using QelTest::SZipEntry;

// Reads emoticon sets from zip archives built in memory and checks what their interfaces return.
// Set puts a manifest in front of the other entries, Archive zips them, and Bytes stores the
// result in m_archive, the buffer handed to TQelEmoticonSet::Create. The fixture owns that buffer:
// Bytes releases the previous one and TearDown the last. Text, Description and Data turn VARIANT
// results into plain strings and free them. The id conversions at the end need no fixture.
class QelEmoticonSetTest : public QelTest::TQelFixture {
 protected:
  void TearDown() override {
    if (m_archive) m_archive->Release();
    QelTest::TQelFixture::TearDown();
  }

  IBuffer* Archive(const std::vector<SZipEntry>& entries) {
    return Bytes(QelTest::BuildZip(entries));
  }
  // The bytes go in as they are, so a test can also pass something that is no archive. The pointer
  // returned is borrowed: callers must not release it, and the fixture drops its own reference at
  // the next call.
  IBuffer* Bytes(const std::string& bytes) {
    if (m_archive) m_archive->Release();
    m_archive = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                       reinterpret_cast<void**>(&m_archive)),
              S_OK);
    m_archive->PutBlock(static_cast<int32_t>(bytes.size()),
                        reinterpret_cast<const uint8_t*>(bytes.data()));
    return m_archive;
  }

  // A new set (the caller's reference) over a manifest and more entries.
  TQelEmoticonSet* Set(const std::string& manifest, std::vector<SZipEntry> more = {}) {
    // The name is in mixed case here and in lower case in other tests, and both are found, so the
    // manifest's name is matched without regard to case.
    more.insert(more.begin(), SZipEntry{"Manifest.XML", manifest});
    TQelEmoticonSet* set = nullptr;
    // The set id is Base64. AQID stands for the bytes 01 02 03, which appear as 010203 in an
    // emoticon's URL.
    EXPECT_EQ(TQelEmoticonSet::Create(u"AQID", Archive(more), &set), S_OK);
    return set;
  }

  // The text starts as "<error>", so a failed read or another type cannot pass for an empty
  // string.
  static std::u16string Text(IQelEmoticon* emoticon, QelEmoticonProp id) {
    VARIANT value;
    DwemVarInit(&value);
    std::u16string text = u"<error>";
    if (emoticon->get_Property(id, &value) == S_OK && value.vt == VT_BSTR) text = value.bstrVal;
    DwemVarClear(&value);
    return text;
  }
  static std::u16string Description(IQelEmoticonSet* set) {
    VARIANT value;
    DwemVarInit(&value);
    std::u16string text = u"<error>";
    // A set without a usable name still succeeds with an empty string, as the manifest cases
    // expect.
    if (set->get_Property(QelEmoticonSetProp_Description, &value) == S_OK) text = value.bstrVal;
    DwemVarClear(&value);
    return text;
  }
  // Pass a failure code as expected to test a refusal. The value must then still be VT_EMPTY, and
  // the result is an empty string.
  static std::string Data(IQelEmoticon* emoticon, HRESULT expected = S_OK) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(emoticon->get_Data(&value), expected);
    std::string bytes;
    if (value.vt == (VT_ARRAY | VT_UI1)) {
      void* data = nullptr;
      DwemSafeArrayAccessData(value.parray, &data);
      // The length is the array's element count, one byte each, so zero bytes inside an image
      // would not cut it short. Access ends before DwemVarClear frees the array.
      bytes.assign(static_cast<const char*>(data), value.parray->rgsabound[0].cElements);
      DwemSafeArrayUnaccessData(value.parray);
    } else {
      EXPECT_EQ(value.vt, VT_EMPTY);
    }
    DwemVarClear(&value);
    return bytes;
  }

  IBuffer* m_archive = nullptr;
};

// Two smileys that also carry the awkward details: type and language values in different case, a
// German name ahead of the English one, a file name with a trailing blank, and an empty key.
constexpr char kTwoSmileys[] =
    "<DOCUMENT><RESSET TYPE=\"smileyset\"><NAME TEXT=\"Satz\" LANG=\"de\"/>"
    "<NAME TEXT=\"Set\" LANG=\"EN\"/><PALETTE_ICON FILE=\"palette.png\"/>"
    "<RESREC TYPE=\"SMILEY\" FILE=\"smile.png\"><KEY TEXT=\":-)\"/><KEY TEXT=\":)\"/>"
    "<NAME TEXT=\"Smile\"/></RESREC>"
    "<RESREC TYPE=\"Smiley\" FILE=\"wink.png \"><KEY TEXT=\";-)\"/><KEY TEXT=\";)\"/>"
    "<KEY TEXT=\"\"/></RESREC></RESSET></DOCUMENT>";

TEST_F(QelEmoticonSetTest, ReadsEmoticonsKeysNamesAndImages) {
  auto set = TQelPtr<TQelEmoticonSet>::Adopt(
      Set(kTwoSmileys, {{"smile.png", "SMILE-BYTES"}, {"wink.png", "WINK"},
                        {"palette.png", "PAL"}}));
  ASSERT_TRUE(set);
  int32_t count = 0;
  ASSERT_EQ(set->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Description(set.Get()), u"Set");

  TQelPtr<IQelEmoticon> wink;
  ASSERT_EQ(set->GetEmoticonByText(u";)", wink.Out()), S_OK);
  TQelPtr<IQelEmoticon> second;
  ASSERT_EQ(set->GetEmoticonByIndex(1, second.Out()), S_OK);
  // Both lookups return the same object. The wink is found by its second key, ";)", while its text
  // is the first one, ";-)".
  EXPECT_EQ(wink.Get(), second.Get());
  EXPECT_EQ(Text(wink.Get(), QelEmoticonProp_Text), u";-)");
  EXPECT_EQ(Data(wink.Get()), "WINK");  // the name's trailing blank is trimmed

  TQelPtr<IQelEmoticon> smile;
  ASSERT_EQ(set->GetEmoticonByIndex(0, smile.Out()), S_OK);
  EXPECT_EQ(Data(smile.Get()), "SMILE-BYTES");
  EXPECT_EQ(Text(smile.Get(), QelEmoticonProp_Description), u"Smile");
  // The URL ends with the set id and the emoticon's text in hex: AQID gives 010203, and the
  // characters of ":-)" are 3A, 2D and 29.
  EXPECT_EQ(Text(smile.Get(), QelEmoticonProp_PixoUrl), u"zukpixo:/1024/id/010203/3A2D29");

  VARIANT keys;
  DwemVarInit(&keys);
  ASSERT_EQ(smile->get_Property(QelEmoticonProp_Keys, &keys), S_OK);
  EXPECT_EQ(keys.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(keys.parray->rgsabound[0].cElements, 2u);
  DwemVarClear(&keys);

  VARIANT stream;
  DwemVarInit(&stream);
  ASSERT_EQ(smile->get_Property(QelEmoticonProp_DataStream, &stream), S_OK);
  EXPECT_EQ(stream.vt, VT_DISPATCH);
  DwemVarClear(&stream);

  VARIANT palette;
  DwemVarInit(&palette);
  EXPECT_EQ(set->get_Property(QelEmoticonSetProp_PaletteIconData, &palette), S_OK);
  EXPECT_EQ(palette.vt, VT_ARRAY | VT_UI1);
  DwemVarClear(&palette);

  TQelPtr<IQelEmoticon> none;
  // The code tells the reason: E_FAIL for a text no emoticon has, E_POINTER for a null text, and
  // E_INVALIDARG for an index outside 0 to 1, as this set has two emoticons.
  EXPECT_EQ(set->GetEmoticonByText(u":-(", none.Out()), E_FAIL);
  EXPECT_EQ(set->GetEmoticonByText(nullptr, none.Out()), E_POINTER);
  EXPECT_EQ(set->GetEmoticonByIndex(2, none.Out()), E_INVALIDARG);
  EXPECT_EQ(set->GetEmoticonByIndex(-1, none.Out()), E_INVALIDARG);
  EXPECT_EQ(set->get_Property(static_cast<QelEmoticonSetProp>(9), &palette), E_INVALIDARG);
}

// The first three rows pick the description: an English name wins in either order, and an empty
// name gives way to a French one. In the fourth, the sound and the smiley without a file are
// skipped, the smiley without a key counts, and the name inside the sound record does not become
// the set's.
TEST_F(QelEmoticonSetTest, ManifestShapes) {
  struct SCase {
    const char* manifest;
    int32_t count;
    std::u16string description;
  } cases[] = {
      {"<RESSET TYPE=\"SMILEYSET\"><NAME TEXT=\"One\"/><NAME TEXT=\"Two\" LANG=\"en\"/></RESSET>",
       0, u"Two"},
      {"<RESSET TYPE=\"SMILEYSET\"><NAME TEXT=\"Two\" LANG=\"en\"/><NAME TEXT=\"One\"/></RESSET>",
       0, u"Two"},
      {"<RESSET TYPE=\"SMILEYSET\"><NAME TEXT=\"\"/><NAME TEXT=\"Fr\" LANG=\"fr\"/></RESSET>", 0,
       u"Fr"},
      {"<RESSET TYPE=\"SMILEYSET\"><RESREC TYPE=\"SOUND\" FILE=\"a\"><NAME TEXT=\"N\"/></RESREC>"
       "<RESREC TYPE=\"SMILEY\"><KEY TEXT=\"x\"/></RESREC>"
       "<RESREC TYPE=\"SMILEY\" FILE=\"b\"/></RESSET>",
       1, u""},
      {"<WRAP><RESSET TYPE=\"SMILEYSET\"><RESREC TYPE=\"SMILEY\" FILE=\"b\"/></RESSET></WRAP>", 0,
       u""},
      {"<RESSET TYPE=\"SOUNDS\"><RESREC TYPE=\"SMILEY\" FILE=\"b\"/></RESSET>", 0, u""},
      {"<RESSET TYPE=\"SMILEYSET\"><RESREC TYPE=\"SMILEY\" FILE=\"b\"></RESREC><RESREC", 1, u""},
  };
  // The last three rows concern structure. A WRAP element hides the set, though DOCUMENT in
  // kTwoSmileys does not; a set of another type yields no emoticons; and a manifest that breaks
  // off keeps the record read before the break.
  for (const SCase& c : cases) {
    auto set = TQelPtr<TQelEmoticonSet>::Adopt(Set(c.manifest));
    ASSERT_TRUE(set) << c.manifest;
    // Starting at -1 keeps a failed get_Count from passing for an empty set.
    int32_t count = -1;
    set->get_Count(&count);
    EXPECT_EQ(count, c.count) << c.manifest;
    EXPECT_EQ(Description(set.Get()), c.description) << c.manifest;
  }
}

// The third value of an entry is the size its header declares. "<RESSET/>" has 9 bytes, so
// declaring 4 is refused just as declaring nearly 4 GiB is. The 70000 blanks exceed the bound with
// their real size.
TEST_F(QelEmoticonSetTest, RefusedArchivesAndMissingFiles) {
  struct SCase {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"broken", "PK\x03\x04 not really a zip archive"},
      {"empty", ""},
      {"no manifest", QelTest::BuildZip({{"smile.png", "x"}})},
      {"huge manifest", QelTest::BuildZip({{"manifest.xml", std::string(70000, ' ')}})},
      {"declared 4 GiB", QelTest::BuildZip({{"manifest.xml", "<RESSET/>", 0xFFFFFF00u}})},
      {"declared short", QelTest::BuildZip({{"manifest.xml", "<RESSET/>", 4u}})},
  };
  for (const SCase& c : cases) {
    TQelPtr<TQelEmoticonSet> set;
    EXPECT_EQ(TQelEmoticonSet::Create(u"AQID", Bytes(c.bytes), set.Out()), E_FAIL) << c.what;
    EXPECT_FALSE(set) << c.what;
  }
  TQelPtr<TQelEmoticonSet> set;
  // "x" is no archive either, yet the result is E_POINTER: null arguments are reported ahead of a
  // bad archive.
  EXPECT_EQ(TQelEmoticonSet::Create(nullptr, Bytes("x"), set.Out()), E_POINTER);
  EXPECT_EQ(TQelEmoticonSet::Create(u"AQID", nullptr, set.Out()), E_POINTER);

  // Images: missing, and one whose header declares more than the bound.
  set = TQelPtr<TQelEmoticonSet>::Adopt(Set("<RESSET TYPE=\"SMILEYSET\"><RESREC TYPE=\"SMILEY\" FILE=\"gone.png\">"
            "<KEY TEXT=\"a\"/></RESREC><RESREC TYPE=\"SMILEY\" FILE=\"big.png\"/></RESSET>",
            {{"big.png", "tiny", 0x7FFFFFF0u}}));
  // Image problems do not fail Create. They show when the data of that one emoticon is read, and
  // the rest of the set stays usable.
  ASSERT_TRUE(set);
  TQelPtr<IQelEmoticon> emoticon;
  ASSERT_EQ(set->GetEmoticonByIndex(0, emoticon.Out()), S_OK);
  EXPECT_EQ(Data(emoticon.Get(), E_FAIL), "");
  ASSERT_EQ(set->GetEmoticonByIndex(1, emoticon.Out()), S_OK);
  EXPECT_EQ(Data(emoticon.Get(), E_FAIL), "");
  BSTR text = nullptr;
  // The second smiley has no KEY element, so there is no text to return.
  EXPECT_EQ(emoticon->get_Text(&text), E_UNEXPECTED);
}

// Unlike a null id, an empty one is accepted. Asking for the name then fails and leaves the value
// empty.
TEST_F(QelEmoticonSetTest, EmptySetIdHasNoName) {
  TQelPtr<TQelEmoticonSet> set;
  ASSERT_EQ(TQelEmoticonSet::Create(u"", Archive({{"manifest.xml", "<RESSET/>"}}), set.Out()),
            S_OK);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(set->get_Property(QelEmoticonSetProp_Name, &value), QEL_E_NOT_FOUND);
  EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST(QelPixoUtils, IdConversions) {
  EXPECT_EQ(TQelPixoUtils::HexToBase64(u"010203"), u"AQID");
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u"AQID"), u"010203");
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u""), u"");
  // At most 16 bytes either way.
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").size(), 32u);
  // The input has 17 bytes, 16 zeros and FF. The last is dropped, and 16 zero bytes make 22
  // letters A and two padding signs.
  EXPECT_EQ(TQelPixoUtils::HexToBase64(u"00000000000000000000000000000000FF"),
            u"AAAAAAAAAAAAAAAAAAAAAA==");
  // Each character gives only its low byte: U+0142 becomes 42, after 41 for the A.
  EXPECT_EQ(TQelPixoUtils::BinToHex(u"A\u0142"), u"4142");
}

}  // namespace
