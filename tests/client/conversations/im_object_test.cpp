// The host's IM object over a core message: properties, flags, conversions between
// the markups, content flags, the serialised form, the text lock, streams, clone and
// compare, and recognition of the library's own IM objects.
#include <algorithm>
#include <string>

#include "client/conversations/qel_im.h"
#include "client/conversations/qel_user.h"
#include "client/markup/qel_html_to_xhtml.h"
#include "client/io/qel_stream_on_file.h"
#include "client/io/qel_stream_on_memory.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_im.h"
#include "interfaces/messaging_segmentor.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/component_doubles.h"

namespace {

using QELOS::TQelIm;

// Takes ownership of the string: it copies the text and then frees the BSTR, so a caller must not
// touch the pointer afterwards. Null gives an empty string, which lets the callers pass on the
// result of a failed getter.
std::u16string Take(BSTR text) {
  std::u16string value = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return value;
}

// Cuts each UTF-16 unit down to one char so that gtest can print the text; ASCII comes through
// unchanged, while a unit above 0xFF loses its high byte.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The returned VARIANT owns a freshly allocated BSTR, so the test that asks for one has to pass it
// to DwemVarClear when done.
VARIANT Bstr(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Holds no memory, so it can be passed inline as an argument and needs no DwemVarClear.
VARIANT I4(int32_t number) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

// Owns one session and the IMs made on it. Tests get borrowed IM pointers from MakeIm and leave
// the release to TearDown.
class ImObjectTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  // The IMs go before the session they were created on, and both before the base fixture shuts
  // down. The null check covers a SetUp that stopped because no session could be made.
  void TearDown() override {
    for (TQelIm* im : m_ims) im->Release();
    m_ims.clear();
    if (m_session) m_session->Release();
    TQelFixture::TearDown();
  }
  // A new IM over a fresh core message with text and type.
  TQelIm* MakeIm(const char16_t* text, const char16_t* type) {
    // The core message gets its text and type before the wrapper is built over it. The local core
    // reference is dropped after Create, so from then on the message lives through the wrapper,
    // and the one reference to the wrapper belongs to m_ims.
    IIm* core = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IIm, reinterpret_cast<void**>(&core)), S_OK);
    if (!core) return nullptr;
    core->SetText(text);
    core->SetType(type);
    TQelIm* im = nullptr;
    EXPECT_EQ(TQelIm::Create(m_session, core, &im), S_OK);
    core->Release();
    if (im) m_ims.push_back(im);
    return im;
  }
  // Reads the bits straight from the core message instead of through QelImProp_Flags, because bits
  // such as 0x40 have no counterpart in the host's value and would be invisible there.
  static ImFlags CoreFlags(TQelIm* im) {
    ImFlags flags = 0;
    EXPECT_EQ(im->CoreIm()->GetFlags(&flags), S_OK);
    return flags;
  }
  static std::u16string Text(TQelIm* im) {
    BSTR text = nullptr;
    EXPECT_EQ(im->get_Text(&text), S_OK);
    return Take(text);
  }
  // Hands the result code back unchecked, since many cases expect a refusal. If the call leaves
  // the BSTR null, the returned text is empty, which is what the refused rows expect.
  static std::u16string Converted(TQelIm* im, const char16_t* type, HRESULT* hr) {
    BSTR text = nullptr;
    *hr = im->GetConvertedText(type, &text);
    return Take(text);
  }

  QELOS::TQelSession* m_session = nullptr;
  // Holds one reference per IM. A test that releases an IM itself must first erase it here, or
  // TearDown releases it a second time; a clone is pushed here so that it is released too.
  std::vector<TQelIm*> m_ims;
};

TEST_F(ImObjectTest, PropertiesOfANewIm) {
  TQelIm* im = MakeIm(u"hello", u"text/plain");
  ASSERT_NE(im, nullptr);
  struct SCase {
    QelImProp id;
    HRESULT hr;
    VARTYPE vt;
  };
  // The expected type counts on failing rows as well: the two segment properties return
  // E_UNEXPECTED yet still fill in a VT_I4, while unknown ids leave VT_EMPTY.
  const SCase cases[] = {
      {QelImProp_MimeType, S_OK, VT_BSTR},        {QelImProp_Flags, S_OK, VT_UI4},
      {QelImProp_Timestamp, S_OK, VT_DATE},       {QelImProp_Verified, S_OK, VT_BOOL},
      {QelImProp_SegmentCount, E_UNEXPECTED, VT_I4},
      {QelImProp_SegmentBytesLeft, E_UNEXPECTED, VT_I4},
      {QelImProp_Cookie, S_OK, VT_BSTR},          {QelImProp_HasImages, S_OK, VT_BOOL},
      {QelImProp_AllowImages, S_OK, VT_BOOL},     {QelImProp_Subject, S_OK, VT_BSTR},
      {QelImProp_StreamCount, S_OK, VT_I4},       {QelImProp_Disposition, S_OK, VT_I4},
      {QelImProp_Serialized, S_OK, VT_BSTR},      {QelImProp_DoNotSend, S_OK, VT_BOOL},
      {QelImProp_AllowedContent, S_OK, VT_UI4},   {QelImProp_ContentFlags, S_OK, VT_UI4},
      {static_cast<QelImProp>(16), E_INVALIDARG, VT_EMPTY},
      {static_cast<QelImProp>(10257), E_INVALIDARG, VT_EMPTY},
      {static_cast<QelImProp>(10005), E_FAIL, VT_EMPTY},  // the IM has no item of type 5
  };
  for (const SCase& c : cases) {
    // Starts as the integer 7 so that a getter that returns without touching its output is caught:
    // the rows expecting VT_EMPTY would then still see VT_I4.
    VARIANT value = I4(7);
    EXPECT_EQ(im->get_Property(c.id, &value), c.hr) << c.id;
    EXPECT_EQ(value.vt, c.vt) << c.id;
    DwemVarClear(&value);
  }
  VARIANT value;
  DwemVarInit(&value);
  // An IM that was never segmented reports the count as -1 along with the error, so a host that
  // ignores the result code still cannot mistake it for a real count.
  ASSERT_EQ(im->get_Property(QelImProp_SegmentCount, &value), E_UNEXPECTED);
  EXPECT_EQ(value.lVal, -1);
  ASSERT_EQ(im->get_Property(QelImProp_AllowedContent, &value), S_OK);
  EXPECT_EQ(value.ulVal, 0x1u);
  ASSERT_EQ(im->get_Property(QelImProp_Cookie, &value), S_OK);
  const std::u16string cookie = value.bstrVal;
  DwemVarClear(&value);
  // The cookie is a string of exactly 16 uppercase hex digits; a lowercase digit, a brace or a
  // dash would fail the next check.
  EXPECT_EQ(cookie.size(), 16u);
  EXPECT_EQ(cookie.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
  EXPECT_EQ(im->get_Property(QelImProp_MimeType, nullptr), E_POINTER);
}

TEST_F(ImObjectTest, PropertyWrites) {
  TQelIm* im = MakeIm(u"hello", u"text/plain");
  ASSERT_NE(im, nullptr);
  struct SCase {
    QelImProp id;
    VARIANT value;
    HRESULT hr;
  };
  // Subject refuses an integer but takes a BSTR, and DoNotSend takes a VT_I4 although it reads
  // back as VT_BOOL. The Disposition rows depend on their order: two accepted codes and then a
  // refused one, so the second accepted code must be the one that survives.
  const SCase cases[] = {
      {QelImProp_Timestamp, I4(1), E_INVALIDARG},    {QelImProp_Verified, I4(1), E_INVALIDARG},
      {QelImProp_SegmentCount, I4(1), E_INVALIDARG}, {QelImProp_Cookie, I4(1), E_INVALIDARG},
      {QelImProp_HasImages, I4(1), E_INVALIDARG},    {QelImProp_StreamCount, I4(1), E_INVALIDARG},
      {QelImProp_ContentFlags, I4(1), E_INVALIDARG}, {QelImProp_MimeType, I4(1), E_INVALIDARG},
      {QelImProp_Subject, I4(1), E_INVALIDARG},      {QelImProp_Serialized, I4(1), E_INVALIDARG},
      {static_cast<QelImProp>(99), I4(1), E_INVALIDARG},
      {QelImProp_Disposition, I4(QEL_E_IM_DISCARDED), S_OK},
      {QelImProp_Disposition, I4(QEL_E_IM_HANDLED), S_OK},
      {QelImProp_Disposition, I4(static_cast<int32_t>(0x80040402u)), E_FAIL},
      {QelImProp_Subject, Bstr(u"subject line"), S_OK},
      {QelImProp_DoNotSend, I4(1), S_OK},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(im->put_Property(c.id, c.value), c.hr) << c.id;
    // The table is const, so a shallow copy is cleared in its place; it shares the BSTR pointer
    // and frees that string. The subject is read back after this point, which shows that the IM
    // kept a copy of its own.
    VARIANT copy = c.value;
    DwemVarClear(&copy);
  }
  EXPECT_EQ(im->Disposition(), QEL_E_IM_HANDLED);  // the refused values left it alone
  EXPECT_TRUE(im->DoNotSend());
  VARIANT subject;
  DwemVarInit(&subject);
  ASSERT_EQ(im->get_Property(QelImProp_Subject, &subject), S_OK);
  EXPECT_EQ(std::u16string(subject.bstrVal), u"subject line");
  DwemVarClear(&subject);
}

TEST_F(ImObjectTest, FlagsMapToCoreBitsAndAWriteReplacesThemAll) {
  TQelIm* im = MakeIm(u"x", u"text/plain");
  ASSERT_NE(im, nullptr);
  // Core 0x02, 0x04 and 0x80 map to host 0x1, 0x2 and 0x4, while 0x40 and 0x01 stay hidden. So
  // 0xC6, which is 0x80 + 0x40 + 0x04 + 0x02, reads as 0x4 + 0x2 + 0x1 = 0x7.
  const std::pair<ImFlags, unsigned> reads[] = {
      {0x02, 0x1}, {0x04, 0x2}, {0x80, 0x4}, {0x40, 0x0}, {0xC6, 0x7}, {0x01, 0x0}};
  for (auto [core, host] : reads) {
    ASSERT_EQ(im->CoreIm()->SetFlags(core), S_OK);
    VARIANT value;
    DwemVarInit(&value);
    ASSERT_EQ(im->get_Property(QelImProp_Flags, &value), S_OK);
    EXPECT_EQ(value.ulVal, host) << core;
  }
  // Starting from 0x42, writing host 0x1 leaves only core 0x02, so the hidden 0x40 is dropped as
  // well. Writing 0x6 next gives 0x04 + 0x80 = 0x84, and the earlier 0x02 is gone: a write is no
  // merge.
  ASSERT_EQ(im->CoreIm()->SetFlags(0x42), S_OK);
  EXPECT_EQ(im->put_Property(QelImProp_Flags, I4(0x1)), S_OK);
  EXPECT_EQ(CoreFlags(im), 0x02u);
  EXPECT_EQ(im->put_Property(QelImProp_Flags, I4(0x6)), S_OK);
  EXPECT_EQ(CoreFlags(im), 0x84u);
}

// Each row converts a new IM and checks the result code, the text and that the source stayed as it
// was.
TEST_F(ImObjectTest, Conversions) {
  const std::u16string header = QELOS::kXhtmlHeader;
  struct SCase {
    const char16_t* type;
    const char16_t* text;
    const char16_t* target;
    HRESULT hr;
    std::u16string expected;  // exact, or a part when contains is set
    bool contains;
  };
  // Two refusals are kept apart: a target that is not offered, such as text/html or image/png,
  // gives E_INVALIDARG, while a target that is offered but cannot be reached from the source type
  // gives QEL_E_UNSUPPORTED_CONVERSION. Targets match without regard to case, and a conversion to
  // the IM's own type returns the text verbatim, even the unclosed "<b>x". In plain text "\r\n"
  // makes one <br/> and a lone "\n" another, so "\r\n\n" gives two.
  const SCase cases[] = {
      {u"text/plain", u"a < b\r\nc", u"application/xhtml+xml", S_OK,
       header + u"<html><body>a &lt; b<br/>c</body></html>", false},
      {u"text/plain", u"\"&\"\r\n\n", u"application/xhtml+xml", S_OK,
       header + u"<html><body>&quot;&amp;&quot;<br/><br/></body></html>", false},
      {u"text/plain", u"same", u"TEXT/PLAIN", S_OK, u"same", false},
      {u"application/x-zuk-xhtml-div+xml", u"<b>x", u"APPLICATION/X-ZUK-XHTML-DIV+XML", S_OK,
       u"<b>x", false},
      {u"text/plain", u"x", u"text/html", E_INVALIDARG, u"", false},
      {u"text/plain", u"x", u"image/png", E_INVALIDARG, u"", false},
      {u"application/octet-stream", u"x", u"text/plain", QEL_E_UNSUPPORTED_CONVERSION, u"", false},
      {u"application/octet-stream", u"x", u"text/x-zukrtf", QEL_E_UNSUPPORTED_CONVERSION, u"", false},
      {u"application/x-zuk-xhtml-div+xml", u"x", u"text/plain", QEL_E_UNSUPPORTED_CONVERSION, u"",
       false},
      {u"text/plain", u"a<b", u"text/x-zukrtf", S_OK, u"a&lt;b", true},
      {u"text/x-zukrtf", u"<b>bold</b> &amp; plain", u"text/plain", S_OK, u"bold & plain", false},
      {u"text/x-zukrtf", u"<b>bold</b>", u"application/xhtml+xml", S_OK, u"bold", true},
      {u"text/x-zukrtf", u"<b>bold</b>", u"text/html", E_INVALIDARG, u"", false},
      {u"text/html", u"<p>one<script>evil()</script></p>", u"text/plain", S_OK, u"one", true},
      {u"text/html", u"<i>it</i>", u"text/x-zukrtf", S_OK, u"it", true},
      {u"text/html", u"<i>it</i>", u"application/xhtml+xml", S_OK, header, true},
      {u"text/html", u"x", u"text/rtf", E_INVALIDARG, u"", false},
      {u"application/xhtml+xml",
       u"<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>hi<br/>there</body></html>",
       u"text/plain", S_OK, u"hi\r\nthere", false},
      {u"application/xhtml+xml", u"<html><body>unclosed", u"text/plain", E_NOINTERFACE, u"",
       false},
      {u"text/plain", u"frag & more", u"application/x-zuk-xhtml-div+xml", S_OK, u"frag &amp; more",
       true},
  };
  for (const SCase& c : cases) {
    TQelIm* im = MakeIm(c.text, c.type);
    ASSERT_NE(im, nullptr);
    HRESULT hr = S_OK;
    const std::u16string out = Converted(im, c.target, &hr);
    EXPECT_EQ(hr, c.hr) << Narrow(c.type) << " -> " << Narrow(c.target);
    // Only a part is compared where the surrounding markup is the converter's business. The
    // refused rows use the exact comparison with an empty string, so a failed conversion must
    // return no text.
    if (c.contains) {
      EXPECT_NE(out.find(c.expected), std::u16string::npos)
          << Narrow(c.type) << " -> " << Narrow(c.target) << ": " << Narrow(out);
    } else {
      EXPECT_EQ(Narrow(out), Narrow(c.expected)) << Narrow(c.type) << " -> " << Narrow(c.target);
    }
    // Applies to each HTML row that converts, whatever its target: neither the tag nor its name
    // may show up in the output.
    if (c.type == std::u16string(u"text/html") && SUCCEEDED(hr)) {
      EXPECT_EQ(out.find(u"script"), std::u16string::npos) << Narrow(out);
    }
    EXPECT_EQ(Text(im), c.text) << "the IM itself is unchanged";
  }
}

// Unlike GetConvertedText, this call changes the IM itself: the type, the text and the core flags.
TEST_F(ImObjectTest, ConvertToMimeTypeRelabelsAndResetsTheSegmentData) {
  TQelIm* im = MakeIm(u"a<b", u"text/plain");
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->CoreIm()->SetFlags(0x42), S_OK);
  ASSERT_EQ(im->ConvertToMimeType(u"text/x-zukrtf"), S_OK);
  // 0x42 becomes 0x02: the segmented bit 0x40 described the old text and goes, while the unrelated
  // 0x02 stays.
  EXPECT_EQ(CoreFlags(im), 0x02u);
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &type), S_OK);
  EXPECT_EQ(std::u16string(type.bstrVal), u"text/x-zukrtf");
  DwemVarClear(&type);
  // The "<" of the plain text is now escaped, which shows that the text was converted and not
  // merely given a new type.
  EXPECT_NE(Text(im).find(u"&lt;"), std::u16string::npos);
  // A refused conversion changes nothing.
  EXPECT_EQ(im->ConvertToMimeType(u"image/png"), E_INVALIDARG);
  EXPECT_EQ(im->ConvertToMimeType(nullptr), E_POINTER);
}

TEST_F(ImObjectTest, ContentFlags) {
  struct SCase {
    const char16_t* type;
    const char16_t* text;
    uint32_t flags;
  };
  // Plain text is not scanned for tags, so its "<img" counts for nothing. In rich text an image
  // sets 0x1 together with one of two high bits: 0x10000000 when a <binary> tag is present,
  // otherwise 0x20000000. Either <embed> or <object> sets 0x2 alone, tag names match in upper case
  // too, and the bits of several tags add up.
  const SCase cases[] = {
      {u"text/plain", u"<img src=\"a.png\">", 0},
      {u"text/x-zukrtf", u"no markup", 0},
      {u"text/x-zukrtf", u"<IMG src=\"http://x/a.png\">", 0x1 | 0x20000000},
      {u"text/x-zukrtf", u"<img src=\"x\"><binary>", 0x1 | 0x10000000},
      {u"text/x-zukrtf", u"<embed src=\"x\">", 0x2},
      {u"text/x-zukrtf", u"<object data=\"x\"><param name=\"a\" value=\"b\">", 0x2},
      {u"text/x-zukrtf", u"<img src=\"x\"><embed src=\"y\">", 0x1 | 0x2 | 0x20000000},
  };
  for (const SCase& c : cases) {
    TQelIm* im = MakeIm(c.text, c.type);
    ASSERT_NE(im, nullptr);
    // Starts at a value no row expects, so the rows with 0 prove that the call wrote the result.
    unsigned flags = 7;
    EXPECT_EQ(im->GetContentFlags(&flags), S_OK);
    EXPECT_EQ(flags, c.flags) << Narrow(c.text);
  }
  TQelIm* binary = MakeIm(u"x", u"application/octet-stream");
  unsigned flags = 7;
  // On a type that cannot be scanned, the call fails but still writes 0 over the 7.
  EXPECT_EQ(binary->GetContentFlags(&flags), QEL_E_UNSUPPORTED_CONVERSION);
  EXPECT_EQ(flags, 0u);
}

TEST_F(ImObjectTest, TextLockKeepsTheTextAndPutTextClearsTheSegmentedFlag) {
  TQelIm* im = MakeIm(u"first", u"text/plain");
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->CoreIm()->SetFlags(0x42), S_OK);
  EXPECT_EQ(im->put_Text(u"second"), S_OK);
  EXPECT_EQ(Text(im), u"second");
  EXPECT_EQ(CoreFlags(im), 0x02u);
  // S_FALSE is a success code, so the predicates are compared with exact values; SUCCEEDED would
  // accept a yes and a no alike.
  EXPECT_EQ(im->IsSegmented(), S_FALSE);
  // After the lock, put_Text fails and the text from before the lock stays, while reading and the
  // predicates go on working.
  im->LockText();
  EXPECT_EQ(im->put_Text(u"third"), E_FAIL);
  EXPECT_EQ(Text(im), u"second");
  EXPECT_EQ(im->IsEmpty(), S_FALSE);
  EXPECT_EQ(im->IsText(), S_OK);
}

TEST_F(ImObjectTest, PredicatesOnTypes) {
  // IsText compares types exactly, so "TEXT/plain" is no text type here, although GetConvertedText
  // accepts its target type in any case.
  const std::pair<const char16_t*, HRESULT> cases[] = {
      {u"text/plain", S_OK},          {u"text/x-zukrtf", S_OK},
      {u"application/xhtml+xml", S_OK}, {u"TEXT/plain", S_FALSE},
      {u"application/XHTML+xml", S_FALSE}, {u"application/octet-stream", S_FALSE}};
  for (auto [type, hr] : cases) EXPECT_EQ(MakeIm(u"", type)->IsText(), hr) << Narrow(type);
  EXPECT_EQ(MakeIm(u"", u"text/plain")->IsEmpty(), S_OK);
}

// Segmenting for no peer counts as success but leaves the IM unsegmented: 0x42 falls to 0x02 and
// the count reads -1 again.
TEST_F(ImObjectTest, SegmentWithoutPeerClearsTheSegmentedFlag) {
  TQelIm* im = MakeIm(u"hello", u"text/plain");
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->CoreIm()->SetFlags(0x42), S_OK);
  EXPECT_EQ(im->Segment(nullptr), S_OK);
  EXPECT_EQ(CoreFlags(im), 0x02u);
  VARIANT count;
  DwemVarInit(&count);
  EXPECT_EQ(im->get_Property(QelImProp_SegmentCount, &count), E_UNEXPECTED);
  EXPECT_EQ(count.lVal, -1);
}

// A segmentor that records the text it counts and answers fixed numbers.
class TFakeSegmentor final : public IImSegmentor {
 public:
  // Clears the output before the check, so a caller asking for another interface gets null with
  // E_NOINTERFACE; a successful query adds a reference.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IImSegmentor) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // Only counts and never deletes, because the object lives on the test's stack.
  uint32_t Release() override { return --refs; }
  // Keeps the text it was given so the test can see which form of the IM was counted. Both outputs
  // are optional, and 3 and 17 are arbitrary values to find again in the IM's properties.
  HRESULT CountSegments(const char16_t* text, int32_t* segments, int32_t* remaining) override {
    counted = text ? text : u"";
    if (segments) *segments = 3;
    if (remaining) *remaining = 17;
    return S_OK;
  }
  HRESULT Clone(IImSegmentor**) override { return E_NOTIMPL; }

  // The first reference stands for the stack object itself; a count back at 1 at the end means
  // that the others have been released.
  uint32_t refs = 1;
  std::u16string counted;
};

TEST_F(ImObjectTest, SegmentForAPeerCountsThePlainFormOfTheRichText) {
  TFakeSegmentor segmentor;
  IUser* record = nullptr;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&record)), S_OK);
  // The peer brings the segmentor along: it is set on the core user record, the host's user object
  // is built over that record, and Segment reaches it through that object.
  record->SetScreenName(u"peer");
  ASSERT_EQ(record->SetImSegmentor(&segmentor), S_OK);
  QELOS::TQelUser* peer = nullptr;
  ASSERT_EQ(QELOS::TQelUser::Create(m_session, record, nullptr, false, false, &peer), S_OK);
  TQelIm* im = MakeIm(u"a < b", u"text/plain");
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->Segment(peer), S_OK);
  // The segmentor sees the plain "a < b", although the IM is rich text afterwards, where the "<"
  // would be longer in its escaped form.
  EXPECT_EQ(segmentor.counted, u"a < b");
  EXPECT_EQ(CoreFlags(im) & 0x40, 0x40u);
  EXPECT_EQ(im->IsSegmented(), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(im->get_Property(QelImProp_SegmentCount, &value), S_OK);
  EXPECT_EQ(value.lVal, 3);
  ASSERT_EQ(im->get_Property(QelImProp_SegmentBytesLeft, &value), S_OK);
  EXPECT_EQ(value.lVal, 17);
  // Segment also converted the IM: it was created as text/plain and now reads as rich text.
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"text/x-zukrtf");
  DwemVarClear(&value);
  // A new text drops the segment data.
  ASSERT_EQ(im->put_Text(u"other"), S_OK);
  EXPECT_EQ(im->get_Property(QelImProp_SegmentCount, &value), E_UNEXPECTED);
  EXPECT_EQ(im->IsSegmented(), S_FALSE);
  // The test releases this IM itself, so the fixture has to forget it first. The release has to
  // come before the check of the segmentor's count and before the segmentor leaves the stack.
  m_ims.erase(std::find(m_ims.begin(), m_ims.end(), im));
  im->Release();  // the core IM holds the segmentor
  peer->Release();
  record->Release();
  // Without this balance something would still hold a pointer to a stack object that is about to
  // go.
  EXPECT_EQ(segmentor.refs, 1u);
}

TEST_F(ImObjectTest, AutoResponseMacrosExpandIntoTheXhtmlFormEscaped) {
  TQelIm* im = MakeIm(u"Away, %n. Back at %t; 100%% sure", u"text/plain");
  ASSERT_NE(im, nullptr);
  // The name contains the characters that need escaping in markup, <, >, & and the double quote,
  // so an unescaped insertion would break the XHTML.
  const QUIB::TBstr name(u"a<b>&\"c");
  // The expansion works on the IM in place: the plain text turns into XHTML, %n becomes the
  // escaped name and %t is replaced as well.
  ASSERT_EQ(QELOS::ExpandAutoresponseMacros(im, name), S_OK);
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &type), S_OK);
  EXPECT_EQ(std::u16string(type.bstrVal), u"application/xhtml+xml");
  DwemVarClear(&type);
  const std::u16string text = Text(im);
  EXPECT_NE(text.find(u"Away, a&lt;b&gt;&amp;&quot;c."), std::u16string::npos) << Narrow(text);
  EXPECT_EQ(text.find(u"%n"), std::u16string::npos);
  EXPECT_EQ(text.find(u"%t"), std::u16string::npos);
  // A doubled percent sign is no macro and is not reduced to a single one.
  EXPECT_NE(text.find(u"100%%"), std::u16string::npos);
  // Still markup the rich-text writer accepts, with the name as text.
  HRESULT hr = S_OK;
  const std::u16string plain = Converted(im, u"text/plain", &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(plain.find(u"Away, a<b>&\"c."), std::u16string::npos) << Narrow(plain);
  // With nothing to expand, the call answers S_FALSE and leaves the text as it was; the "%%" alone
  // does not count as a macro.
  TQelIm* none = MakeIm(u"no macros, 50%%", u"text/plain");
  EXPECT_EQ(QELOS::ExpandAutoresponseMacros(none, name), S_FALSE);
  EXPECT_EQ(Text(none), u"no macros, 50%%");
  EXPECT_EQ(QELOS::ExpandAutoresponseMacros(nullptr, name), E_POINTER);
}

TEST_F(ImObjectTest, DumpAndLoadRoundTrip) {
  // Markup, a character outside ASCII and a subject, so that the round trip covers more than plain
  // letters.
  TQelIm* im = MakeIm(u"round <b>trip</b> \u00e9", u"text/x-zukrtf");
  ASSERT_NE(im, nullptr);
  VARIANT subject = Bstr(u"topic");
  ASSERT_EQ(im->put_Property(QelImProp_Subject, subject), S_OK);
  DwemVarClear(&subject);
  BSTR dumped = nullptr;
  ASSERT_EQ(im->Dump(&dumped), S_OK);
  const std::u16string form = Take(dumped);
  EXPECT_FALSE(form.empty());
  // The dumped form is binary data in a string: each character stands for one byte, so none may be
  // above 255. ASSERT stops at the first one that is, instead of reporting them one after another.
  for (char16_t ch : form) ASSERT_LE(ch, 255) << "one character per byte";
  TQelIm* loaded = MakeIm(u"", u"text/plain");
  ASSERT_EQ(loaded->Load(form.c_str()), S_OK);
  EXPECT_EQ(Text(loaded), Text(im));
  // Compare returns 0 for equal IMs, so this checks more than the text compared just before.
  EXPECT_EQ(loaded->Compare(im), 0);
  // Through property 12 as well.
  TQelIm* viaProperty = MakeIm(u"", u"text/plain");
  VARIANT serialized = Bstr(form.c_str());
  EXPECT_EQ(viaProperty->put_Property(QelImProp_Serialized, serialized), S_OK);
  DwemVarClear(&serialized);
  EXPECT_EQ(viaProperty->Compare(im), 0);
}

TEST_F(ImObjectTest, LoadRefusesWideCharactersAndCutForms) {
  TQelIm* im = MakeIm(u"keep", u"text/plain");
  ASSERT_NE(im, nullptr);
  // U+0100 is the first character that does not fit in one byte, so the string cannot be a dumped
  // form and is refused as a bad argument.
  EXPECT_EQ(im->Load(u"abc\u0100def"), E_INVALIDARG);
  BSTR dumped = nullptr;
  ASSERT_EQ(im->Dump(&dumped), S_OK);
  std::u16string form = Take(dumped);
  TQelIm* target = MakeIm(u"", u"text/plain");
  // Half of a valid form has to fail. The exact code is left open because it depends on where the
  // cut falls.
  const HRESULT cut = target->Load(form.substr(0, form.size() / 2).c_str());
  EXPECT_TRUE(FAILED(cut)) << std::hex << cut;
}

// Dump converts for its output only: the form names the rich-text type, while the IM keeps both
// its XHTML text and its XHTML type.
TEST_F(ImObjectTest, DumpOfXhtmlWritesItsRichTextFormAndLeavesTheIm) {
  const char16_t* xhtml =
      u"<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><b>strong</b></body></html>";
  TQelIm* im = MakeIm(xhtml, u"application/xhtml+xml");
  ASSERT_NE(im, nullptr);
  BSTR dumped = nullptr;
  ASSERT_EQ(im->Dump(&dumped), S_OK);
  const std::u16string form = Take(dumped);
  EXPECT_NE(form.find(u"text/x-zukrtf"), std::u16string::npos);
  EXPECT_EQ(Text(im), xhtml);
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &type), S_OK);
  EXPECT_EQ(std::u16string(type.bstrVal), u"application/xhtml+xml");
  DwemVarClear(&type);
}

// The core message carries text/zukrtf before the wrapper is created, yet the host reads
// text/x-zukrtf.
TEST_F(ImObjectTest, OlderRichTextTypeIsRewritten) {
  TQelIm* im = MakeIm(u"x", u"text/zukrtf");
  ASSERT_NE(im, nullptr);
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &type), S_OK);
  EXPECT_EQ(std::u16string(type.bstrVal), u"text/x-zukrtf");
  DwemVarClear(&type);
}

TEST_F(ImObjectTest, StreamsAreHandedOutAsClonesFromTheStart) {
  TQelIm* im = MakeIm(u"x", u"text/plain");
  ASSERT_NE(im, nullptr);
  QELOS::TQelStream* made = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnMemory::Create("abcdef", 6, u"pic", 0, &made), S_OK);
  IQelStream* stream = made->AsQelStream();
  // Setting null under an id removes its stream; doing so for an id the IM does not have is no
  // error.
  EXPECT_EQ(im->SetStream(u"unknown", nullptr), S_OK);
  ASSERT_EQ(im->SetStream(u"id1", stream), S_OK);
  char skip[3];
  uint32_t read = 0;
  // Moves the original three bytes on, so that a copy which kept the position would read "def"
  // instead of "abcdef".
  ASSERT_EQ(made->AsIStream()->Read(skip, 3, &read), S_OK);
  IQelStream* copy = nullptr;
  ASSERT_EQ(im->GetStream(u"id1", &copy), S_OK);
  IStream* bytes = nullptr;
  ASSERT_EQ(copy->QueryInterface(IID_IStream, reinterpret_cast<void**>(&bytes)), S_OK);
  char data[8] = {};
  ASSERT_TRUE(SUCCEEDED(bytes->Read(data, 6, &read)));
  EXPECT_EQ(std::string(data, read), "abcdef");
  bytes->Release();
  copy->Release();
  int64_t length = 0;
  EXPECT_EQ(im->GetStreamLen(u"id1", &length), S_OK);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(im->GetStream(u"ID1", &copy), E_INVALIDARG) << "ids are compared exactly";
  EXPECT_EQ(im->GetStreamNoCopy(u"nope", &copy), E_FAIL);
  EXPECT_EQ(im->GetStream(u"id1", nullptr), E_POINTER);
  // CreateStream refuses an id that is already in use, whereas a new id is accepted with a length
  // of -1.
  EXPECT_EQ(im->CreateStream(u"id1", 10, u"dup"), E_FAIL);
  EXPECT_EQ(im->CreateStream(u"id2", -1, u"temp"), S_OK);
  TQelIm* clone = nullptr;
  ASSERT_EQ(im->Clone(&clone), S_OK);
  m_ims.push_back(clone);
  VARIANT count;
  DwemVarInit(&count);
  ASSERT_EQ(clone->get_Property(QelImProp_StreamCount, &count), S_OK);
  // Two streams: id1, which was set, and id2, which was created empty.
  EXPECT_EQ(count.lVal, 2);
  IQelStream* shared = nullptr;
  // The variant without a copy returns the stored object itself with a reference added, so
  // pointers can be compared here and the result has to be released.
  ASSERT_EQ(clone->GetStreamNoCopy(u"id1", &shared), S_OK);
  EXPECT_EQ(shared, stream) << "the clone shares the stream objects";
  shared->Release();
  // Removes id1 from the original, whose count falls from 2 to 1.
  EXPECT_EQ(im->SetStream(u"id1", nullptr), S_OK);
  ASSERT_EQ(im->get_Property(QelImProp_StreamCount, &count), S_OK);
  EXPECT_EQ(count.lVal, 1);
  made->Release();
}

TEST_F(ImObjectTest, CloneCopiesTheHostFieldsAndCompareOrders) {
  TQelIm* im = MakeIm(u"text", u"text/plain");
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->put_Property(QelImProp_Disposition, I4(QEL_E_IM_DISCARDED)), S_OK);
  ASSERT_EQ(im->put_Property(QelImProp_AllowedContent, I4(0x7)), S_OK);
  im->LockText();
  TQelIm* clone = nullptr;
  ASSERT_EQ(im->Clone(&clone), S_OK);
  m_ims.push_back(clone);
  // The disposition and the allowed content travel with the clone, since both were set on the
  // original before the call.
  EXPECT_EQ(clone->Disposition(), QEL_E_IM_DISCARDED);
  VARIANT allowed;
  DwemVarInit(&allowed);
  ASSERT_EQ(clone->get_Property(QelImProp_AllowedContent, &allowed), S_OK);
  EXPECT_EQ(allowed.ulVal, 0x7u);
  EXPECT_EQ(clone->put_Text(u"unlocked"), S_OK) << "the text lock is not copied";
  // Writing to the clone leaves the original's text alone, so the two do not share it.
  EXPECT_EQ(Text(im), u"text");
  EXPECT_NE(clone->Compare(im), 0);
  // Null sorts below an existing IM.
  EXPECT_EQ(im->Compare(nullptr), 1);
  EXPECT_EQ(im->Compare(im), 0);
  TQelIm* flagged = MakeIm(u"text", u"text/plain");
  ASSERT_EQ(flagged->SetFlags(QelImFlag_AutoResponse), S_OK);
  // With equal text and type the flags decide, and swapping the two sides flips the sign, as an
  // ordering needs.
  EXPECT_EQ(flagged->Compare(im), 1);
  EXPECT_EQ(im->Compare(flagged), -1);
  EXPECT_NE(MakeIm(u"text", u"text/x-zukrtf")->Compare(im), 0);
}

// The bytes of a stream, read through a clone from its start.
std::string ReadAll(IStream* original) {
  // Reading through a clone leaves the position of the original where it was. The clone starts at
  // that same position, hence the seek to the beginning.
  IStream* stream = nullptr;
  EXPECT_EQ(original->Clone(&stream), S_OK);
  if (!stream) return "";
  EXPECT_EQ(stream->Seek(0, 0, nullptr), S_OK);
  std::string data;
  char chunk[64];
  // The loop runs until a read fails or returns no bytes, so a short read does not end it early;
  // data may be longer than one chunk.
  uint32_t read = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof(chunk), &read)) && read != 0) data.append(chunk, read);
  stream->Release();
  return data;
}

TEST_F(ImObjectTest, AttachedStreamsMoveTheDataAndStopListeningWhenTheImGoes) {
  TQelIm* im = MakeIm(u"x", u"text/plain");
  ASSERT_NE(im, nullptr);
  const std::string payload(10000, 'p');  // more than one chunk
  QELOS::TQelStream* stored = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnMemory::Create(payload.data(), payload.size(), u"out", 0, &stored),
            S_OK);
  ASSERT_EQ(im->SetStream(u"out", stored->AsQelStream()), S_OK);
  // Outgoing: stored stream into a host stream.
  QELOS::TQelStream* target = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnFile::CreateTemp(3, 0, payload.size(), u"target", &target), S_OK);
  EXPECT_EQ(im->AttachWriteStream(u"nope", target), E_FAIL);
  EXPECT_EQ(im->AttachWriteStream(u"out", nullptr), E_POINTER);
  ASSERT_EQ(im->AttachWriteStream(u"out", target), S_OK);
  // Attaching only starts the transfer; the data moves while the queued events are dispatched.
  QuibDispatchMessages(-1);
  // Commits what was written before the content is read back through a clone.
  ASSERT_EQ(target->AsIStream()->Commit(0), S_OK);
  const std::string moved = ReadAll(target->AsIStream());
  EXPECT_EQ(moved.size(), payload.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10000 characters.
  EXPECT_TRUE(moved == payload);
  // Incoming: a host stream into a stream of the IM.
  QELOS::TQelStream* source = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnMemory::Create("incoming", 8, u"in", 0, &source), S_OK);
  ASSERT_EQ(im->CreateStream(u"in", -1, u"in"), S_OK);
  ASSERT_EQ(im->AttachReadStream(u"in", source), S_OK);
  QuibDispatchMessages(-1);
  int64_t length = 0;
  EXPECT_EQ(im->GetStreamLen(u"in", &length), S_OK);
  EXPECT_EQ(length, 8);
  IQelStream* copy = nullptr;
  ASSERT_EQ(im->GetStreamNoCopy(u"in", &copy), S_OK);
  IStream* bytes = nullptr;
  ASSERT_EQ(copy->QueryInterface(IID_IStream, reinterpret_cast<void**>(&bytes)), S_OK);
  EXPECT_EQ(ReadAll(bytes), "incoming");
  bytes->Release();
  copy->Release();
  // A closed host stream is no longer attached.
  EXPECT_EQ(im->OnClosed(source->AsQelStream(), S_OK), S_OK);
  EXPECT_EQ(im->OnDataAvailable(source->AsQelStream()), E_FAIL);
  EXPECT_EQ(im->OnReadyForData(source->AsQelStream()), E_FAIL);
  // The IM goes while an event for it is still queued in a host stream it listens to:
  // the event reaches nobody (and the host stream keeps nothing).
  m_ims.erase(std::find(m_ims.begin(), m_ims.end(), im));
  // The release has to come before the dispatch: the IM goes while its transfer is still waiting
  // in the queue, and the empty stream afterwards shows that no data moved.
  QELOS::TQelStream* late = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnFile::CreateTemp(3, 0, payload.size(), u"late", &late), S_OK);
  ASSERT_EQ(im->AttachWriteStream(u"out", late), S_OK);
  im->Release();
  QuibDispatchMessages(-1);
  EXPECT_EQ(ReadAll(late->AsIStream()), "");
  late->Release();
  target->Release();
  source->Release();
  stored->Release();
}

// An IQelIm of another implementation: answers IQelIm but is no IM object of this
// library.
class TForeignIm final
    : public ZoltTest::TStackUnknown<QELOS::TQelNoDispatch<IQelIm>, &IID_IDispatch, &IID_IQelIm> {
 public:
  HRESULT get_Text(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Text(const char16_t*) override { return E_NOTIMPL; }
  HRESULT get_Property(QelImProp, VARIANT*) override { return E_NOTIMPL; }
  HRESULT put_Property(QelImProp, VARIANT) override { return E_NOTIMPL; }
  HRESULT GetConvertedText(const char16_t*, BSTR*) override { return E_NOTIMPL; }
  HRESULT ConvertToMimeType(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetStream(const char16_t*, IQelStream**) override { return E_NOTIMPL; }
  HRESULT SetStream(const char16_t*, IQelStream*) override { return E_NOTIMPL; }
};

TEST_F(ImObjectTest, OnlyOwnImObjectsAreRecognised) {
  TForeignIm foreign;
  TQelIm* found = nullptr;
  // Answering IID_IQelIm is not enough to be recognised; the refusal leaves the output null.
  EXPECT_EQ(TQelIm::FromUnknown(&foreign, &found), E_NOINTERFACE);
  EXPECT_EQ(found, nullptr);
  TQelIm* im = MakeIm(u"x", u"text/plain");
  ASSERT_EQ(TQelIm::FromUnknown(static_cast<IQelIm*>(im), &found), S_OK);
  EXPECT_EQ(found, im);
  // A successful recognition adds a reference that the caller has to release.
  found->Release();
  EXPECT_EQ(TQelIm::FromUnknown(nullptr, &found), E_POINTER);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(im->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  uint32_t count = 0;
  // IDispatch is answered, but it offers no type information.
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), E_NOTIMPL);
  dispatch->Release();
}

}  // namespace

namespace {

class SessionImTest : public QelTest::TQelFixture {};

TEST_F(SessionImTest, CreateImNeedsTheImChannel) {
  QELOS::TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  IQelIm* im = nullptr;
  // A missing output pointer is reported before the state of the session is looked at, so this
  // gives E_POINTER and not E_UNEXPECTED.
  EXPECT_EQ(session->CreateIm(u"hi", u"text/plain", nullptr), E_POINTER);
  // The session was never signed on in this test, so there is no IM channel to create the message
  // for, and the output stays null.
  EXPECT_EQ(session->CreateIm(u"hi", u"text/plain", &im), E_UNEXPECTED);
  EXPECT_EQ(im, nullptr);
  session->Release();
}

}  // namespace
