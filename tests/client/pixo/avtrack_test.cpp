// Avtrack documents: reading and writing (round trip, escaping, labels), refused
// writes, and the property sets of the document and its image references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/pixo/qel_avtrack.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace QELOS;

// Parses avtrack documents from buffers, reads their properties back as plain C++ values and
// checks the exact text that Dump writes. Load wraps a string in a buffer and creates a track with
// the fixture's session; Text and Images then unpack the VARIANTs the track returns, so that tests
// can compare strings and vectors. The write test goes the other way and feeds Dump's output to
// Load again. The session lives inside the base fixture: made after the base SetUp, released
// before the base TearDown.
class QelAvTrackTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    QelTest::TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  void TearDown() override {
    m_session->Release();
    QelTest::TQelFixture::TearDown();
  }

  // The caller owns the returned reference and must release it. With the default argument the
  // buffer holds no bytes.
  static IBuffer* NewBuffer(const std::string& bytes = {}) {
    IBuffer* buffer = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    buffer->PutBlock(static_cast<int32_t>(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()));
    return buffer;
  }
  static std::string Contents(IBuffer* buffer) {
    int32_t total = 0;
    buffer->GetTotalBytes(&total);
    std::string bytes(static_cast<size_t>(total), '\0');
    // The read must start at the first byte, wherever earlier calls left the position.
    buffer->SetPosition(0);
    buffer->GetBlock(total, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  }
  // Only the result code is checked here, so a refused document comes back as a null track. The
  // caller owns the reference returned, and the document's text is printed if the code differs.
  TQelAvTrack* Load(const std::string& document, HRESULT expected) {
    IBuffer* data = NewBuffer(document);
    TQelAvTrack* track = nullptr;
    EXPECT_EQ(TQelAvTrack::Create(m_session, data, &track), expected) << document;
    // The track is used long after this, so the buffer is needed here only for the Create call.
    data->Release();
    return track;
  }
  // A value that is not a string, or a null one, reads as empty text, so a caller cannot tell the
  // two apart. The text is copied before DwemVarClear frees the string.
  static std::u16string Text(IQelAvTrack* track, QelAvTrackProp id) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(track->get_Property(id, &value), S_OK);
    std::u16string text = value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"";
    DwemVarClear(&value);
    return text;
  }
  // One image reference as plain values, so that whole lists compare with EXPECT_EQ. Height comes
  // before width, the reverse of the attributes in the documents: width="20" height="10" becomes
  // 10, 20.
  struct SImage {
    std::u16string source;
    uint32_t height;
    uint32_t width;
    std::vector<std::u16string> labels;
    bool operator==(const SImage&) const = default;
  };
  // Asks each array element for IQelImageReference and reads its properties one at a time into an
  // SImage, in the array's order.
  static std::vector<SImage> Images(IQelAvTrack* track) {
    VARIANT list;
    DwemVarInit(&list);
    EXPECT_EQ(track->get_Property(QelAvTrackProp_Images, &list), S_OK);
    std::vector<SImage> images;
    // The type is tested ahead of the bound, so a list of another type ends the loop before parray
    // is touched and gives an empty vector.
    for (int32_t i = 0; list.vt == (VT_ARRAY | VT_VARIANT) &&
                        i < static_cast<int32_t>(list.parray->rgsabound[0].cElements);
         ++i) {
      VARIANT element;
      DwemVarInit(&element);
      DwemSafeArrayGetElement(list.parray, &i, &element);
      IQelImageReference* reference = nullptr;
      element.pdispVal->QueryInterface(IID_IQelImageReference, reinterpret_cast<void**>(&reference));
      SImage image;
      VARIANT value;
      DwemVarInit(&value);
      reference->get_Property(QelImageReferenceProp_Source, &value);
      image.source = value.bstrVal;
      // value is used again for each property, so what it owns is freed first. The two numbers own
      // nothing; the label array is cleared after its loop.
      DwemVarClear(&value);
      reference->get_Property(QelImageReferenceProp_Height, &value);
      image.height = value.ulVal;
      reference->get_Property(QelImageReferenceProp_Width, &value);
      image.width = value.ulVal;
      reference->get_Property(QelImageReferenceProp_Labels, &value);
      for (int32_t k = 0; k < static_cast<int32_t>(value.parray->rgsabound[0].cElements); ++k) {
        VARIANT label;
        DwemVarInit(&label);
        DwemSafeArrayGetElement(value.parray, &k, &label);
        image.labels.emplace_back(label.bstrVal);
        DwemVarClear(&label);
      }
      DwemVarClear(&value);
      reference->Release();
      DwemVarClear(&element);
      images.push_back(image);
    }
    DwemVarClear(&list);
    return images;
  }

  TQelSession* m_session = nullptr;
};

// Entities are decoded in text, and the labels are split at commas, trimmed, and dropped when
// empty: "a, b,, c " gives a, b and c. The second image, whose element has no content, is left out
// of the list.
TEST_F(QelAvTrackTest, ReadsTitleUriAndImages) {
  auto track = TQelPtr<TQelAvTrack>::Adopt(Load(
      "<?xml version=\"1.0\"?><avtrack xmlns='http://x/avtrack'><title>A &amp; B</title>"
      "<uri>http://h/?a=1&amp;b=2</uri><img src=\"p.png\" width=\"20\" height=\"10\">"
      "a, b,, c </img><img src=\"q.png\" width=\"1\" height=\"2\"></img></avtrack>",
      S_OK));
  ASSERT_TRUE(track);
  EXPECT_EQ(Text(track.Get(), QelAvTrackProp_Title), u"A & B");
  EXPECT_EQ(Text(track.Get(), QelAvTrackProp_Uri), u"http://h/?a=1&b=2");
  EXPECT_EQ(Images(track.Get()), (std::vector<SImage>{{u"p.png", 10, 20, {u"a", u"b", u"c"}}}));
}

// An empty buffer is no failure: S_FALSE comes with a usable track that has no title and no
// images. Badly nested XML gives E_UNEXPECTED and no track, and a null session or buffer gives
// E_POINTER.
TEST_F(QelAvTrackTest, EmptyAndMalformedData) {
  auto track = TQelPtr<TQelAvTrack>::Adopt(Load("", S_FALSE));
  ASSERT_TRUE(track);
  EXPECT_EQ(Text(track.Get(), QelAvTrackProp_Title), u"");
  EXPECT_TRUE(Images(track.Get()).empty());
  EXPECT_EQ(Load("<avtrack><title>x</avtrack>", E_UNEXPECTED), nullptr);
  TQelAvTrack* none = nullptr;
  EXPECT_EQ(TQelAvTrack::Create(m_session, nullptr, &none), E_POINTER);
  IBuffer* data = NewBuffer();
  EXPECT_EQ(TQelAvTrack::Create(nullptr, data, &none), E_POINTER);
  data->Release();
}

// The steps build on each other: the same image, list and track serve the successful write first
// and the refusals after it, so their order matters.
TEST_F(QelAvTrackTest, WritesTheDocumentAndReadsItBack) {
  auto track = TQelPtr<TQelAvTrack>::Adopt(Load("", S_FALSE));
  VARIANT title;
  title.vt = VT_BSTR;
  title.bstrVal = QuibAllocString(u"Tom & \"Jerry\" <3");
  ASSERT_EQ(track->put_Property(QelAvTrackProp_Title, title), S_OK);
  // The caller's string is gone before Dump runs, so the track must hold its own copy of the
  // title.
  DwemVarClear(&title);

  TQelPtr<TQelImageReference> image;
  ASSERT_EQ(TQelImageReference::Create(image.Out()), S_OK);
  image->Set(u"a&b.png", 10, 20, {u"x<y", u"z"});
  // Three slots counted from 0: the reference goes into slot 0, slot 1 stays empty and slot 2 gets
  // the number 0. The last two are skipped rather than refused, so one image is written.
  SAFEARRAYBOUND bound = {3, 0};
  VARIANT list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  VARIANT element;
  element.vt = VT_DISPATCH;
  // element only borrows this pointer and is never cleared, since DwemVarClear would release a
  // reference that belongs to image.
  element.pdispVal = image.Get();
  int32_t index = 0;
  DwemSafeArrayPutElement(list.parray, &index, &element);
  index = 2;
  element.vt = VT_I4;
  element.lVal = 0;
  DwemSafeArrayPutElement(list.parray, &index, &element);
  ASSERT_EQ(track->put_Property(QelAvTrackProp_Images, list), S_OK);

  IBuffer* out = NewBuffer();
  ASSERT_EQ(track->Dump(out), S_OK);
  // Width is written before height, labels are joined with a comma and a blank, and no uri element
  // appears because none was set.
  EXPECT_EQ(Contents(out),
            "<?xml version=\"1.0\"?><avtrack xmlns='http://www.zuk.example/avtrack'>"
            "<title>Tom &amp; &quot;Jerry&quot; &lt;3</title><img src=\"a&amp;b.png\" "
            "width=\"20\" height=\"10\">x&lt;y, z</img></avtrack>");
  auto back = TQelPtr<TQelAvTrack>::Adopt(Load(Contents(out), S_OK));
  out->Release();
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(back.Get(), QelAvTrackProp_Title), u"Tom & \"Jerry\" <3");
  EXPECT_EQ(Images(back.Get()), (std::vector<SImage>{{u"a&b.png", 10, 20, {u"x<y", u"z"}}}));

  // A reference without height cannot be written, nor a document without title.
  image->Set(u"a.png", 0, 20, {});
  IBuffer* refused = NewBuffer();
  // The track sees the new height of 0 because it holds the reference itself, not a copy of its
  // values. The buffer stays empty after the refusal.
  EXPECT_EQ(track->Dump(refused), E_FAIL);
  EXPECT_EQ(Contents(refused), "");
  VARIANT empty;
  empty.vt = VT_EMPTY;
  // VT_EMPTY is accepted and removes the title. The image gets a valid size again before the next
  // Dump, so that failure comes from the missing title.
  ASSERT_EQ(track->put_Property(QelAvTrackProp_Title, empty), S_OK);
  image->Set(u"a.png", 1, 1, {});
  EXPECT_EQ(track->Dump(refused), E_FAIL);
  EXPECT_EQ(track->Dump(nullptr), E_POINTER);
  refused->Release();

  // An element that is neither a reference, empty nor 0 fails the list at that point.
  index = 1;
  element.vt = VT_I4;
  element.lVal = 5;
  DwemSafeArrayPutElement(list.parray, &index, &element);
  EXPECT_EQ(track->put_Property(QelAvTrackProp_Images, list), E_INVALIDARG);
  // Slot 0 was taken before the 5 in slot 1 stopped the walk, so the track keeps that one image
  // despite the error.
  EXPECT_EQ(Images(track.Get()).size(), 1u);
  DwemVarClear(&list);
  VARIANT wrong;
  wrong.vt = VT_I4;
  wrong.lVal = 0;
  EXPECT_EQ(track->put_Property(QelAvTrackProp_Images, wrong), E_INVALIDARG);
  EXPECT_EQ(track->put_Property(static_cast<QelAvTrackProp>(7), wrong), E_INVALIDARG);
}

// The string "42" is converted for the height and reads back as the number 42. The source takes
// the string as it is, while the labels refuse it because they need an array.
TEST_F(QelAvTrackTest, ImageReferenceProperties) {
  TQelPtr<TQelImageReference> image;
  ASSERT_EQ(TQelImageReference::Create(image.Out()), S_OK);
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"42");
  EXPECT_EQ(image->put_Property(QelImageReferenceProp_Height, value), S_OK);
  EXPECT_EQ(image->put_Property(QelImageReferenceProp_Source, value), S_OK);
  EXPECT_EQ(image->put_Property(QelImageReferenceProp_Labels, value), E_INVALIDARG);
  DwemVarClear(&value);
  VARIANT out;
  DwemVarInit(&out);
  ASSERT_EQ(image->get_Property(QelImageReferenceProp_Height, &out), S_OK);
  EXPECT_EQ(out.vt, VT_UI4);
  EXPECT_EQ(out.ulVal, 42u);
  EXPECT_EQ(image->get_Property(QelImageReferenceProp_Width, &out), S_OK);
  EXPECT_EQ(out.ulVal, 0u);
  EXPECT_FALSE(image->IsValid());
  EXPECT_EQ(image->get_Property(QelImageReferenceProp_Height, nullptr), E_POINTER);
  EXPECT_EQ(image->get_Property(static_cast<QelImageReferenceProp>(4), &out), E_INVALIDARG);
  value.vt = VT_ARRAY | VT_VARIANT;
  // The type is right this time and only the pointer is null, which gives E_POINTER instead of
  // E_INVALIDARG.
  value.parray = nullptr;
  EXPECT_EQ(image->put_Property(QelImageReferenceProp_Labels, value), E_POINTER);
}

}  // namespace
