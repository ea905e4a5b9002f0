// The instant message in its three forms, its message TLVs, clone rules and time stamp;
// the segmentor's count; the stored-message summary.
#include <functional>
#include <string>

#include "core/messaging/im.h"
#include "core/messaging/im_segmentor.h"
#include "core/messaging/im_summary.h"
#include "core/net/kemo.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// The helpers turn an IM into hex and back, so tests can state the wire bytes directly. The form
// number picks the encoding: 0 for fragments, 1 for TLVs, 2 for MIME headers and body.
class ImTest : public ZoltTest::TCoreFixture {
 protected:
  CComPtr<IImInternal> NewIm() {
    CComPtr<IImInternal> im;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&im)),
              S_OK);
    return im;
  }
  std::string Dump(IIm* im, int32_t form) {
    BufferPtr out = NewBuffer();
    EXPECT_EQ(KemoDumpObject(im, out, form), S_OK);
    return HexOf(out);
  }
  // Returns the result unchecked, because many cases expect the load to be refused.
  HRESULT Load(IIm* im, const char* hex, int32_t form) {
    BufferPtr in = BufferOf(hex);
    return KemoLoadObject(im, in, form);
  }
  std::u16string Text(IIm* im) {
    char16_t* text = nullptr;
    im->GetText(&text);
    return Take(text);
  }
  std::u16string Type(IIm* im) {
    char16_t* text = nullptr;
    im->GetType(&text);
    return Take(text);
  }
};

TEST_F(ImTest, FragmentFormsByteByByte) {
  // A fragment is an id, a byte 01, a 2-byte length and a value. For "abc", 05 01 0001 01 is the
  // capability list holding 1; then 01 01 0007 announces 7 bytes: charset code 0000, language code
  // 0000 and the three letters. In the secure case "AQID" is Base64 for 01 02 03, so its length is
  // again 4 + 3 = 7.
  struct Case {
    const char16_t* type;
    const char16_t* text;
    const char* expected;
  } cases[] = {
      // A new IM, "abc", no capabilities: no fragment 13, us-ascii (0), "en" (0).
      {kTextZukRtfMimeType, u"abc", "05 01 00 01 01 01 01 00 07 00 00 00 00 61 62 63"},
      // Latin-1 text: charset code 3.
      {kTextZukRtfMimeType, u"\u00e9", "05 01 00 01 01 01 01 00 05 00 03 00 00 E9"},
      // Beyond Latin-1: UCS-2 big-endian ("unicode-2-0", code 2).
      {kTextZukRtfMimeType, u"\u20ac", "05 01 00 01 01 01 01 00 06 00 02 00 00 20 AC"},
      // A secure IM: fragment 13 with code 1, the Base64 text's bytes, both codes 0.
      {kAppPkcs7MimeType, u"AQID", "0D 01 00 02 00 01 05 01 00 01 01 01 01 00 07 00 00 00 00 01 02 03"},
  };
  for (const Case& c : cases) {
    CComPtr<IImInternal> im = NewIm();
    im->SetType(c.type);
    im->SetText(c.text);
    // The expected string goes through HexOf as well, so spacing in the table does not matter.
    EXPECT_EQ(Dump(im, 0), HexOf(c.expected)) << HexOf(c.expected);
    CComPtr<IImInternal> back = NewIm();
    // The same bytes are read into a fresh IM to check the other direction; the secure text must
    // come back as Base64.
    ASSERT_EQ(Load(back, c.expected, 0), S_OK);
    EXPECT_EQ(Text(back), c.text);
    EXPECT_EQ(Type(back), c.type);
  }
}

TEST_F(ImTest, FragmentReadingRefusesLengthsThatDoNotFit) {
  // The lengths are wrong in different ways. "01 01 00 09" promises 9 bytes but only 5 follow, and
  // "05 01 00 05" promises 5 but has 1. A text fragment needs at least 4 bytes for its two codes,
  // so a length of 4 is valid and means empty text.
  struct Case {
    const char* what;
    const char* hex;
    HRESULT expected;
  } cases[] = {
      {"two text fragments concatenate", "01 01 00 06 00 00 00 00 61 62 01 01 00 05 00 00 00 00 63",
       S_OK},
      {"unknown fragments are skipped", "09 01 00 02 FF FF 01 01 00 04 00 00 00 00", S_OK},
      {"fragment 13 under 2 bytes", "0D 01 00 01 00 01 01 00 04 00 00 00 00", E_FAIL},
      {"fragment 1 under 4 bytes", "01 01 00 02 00 00", E_FAIL},
      {"a length past the data", "01 01 00 09 00 00 00 00 61", E_FAIL},
      {"a capability length past the data", "05 01 00 05 01", E_FAIL},
      {"a truncated header", "01 01 00", E_FAIL},
      {"a type code above 1", "0D 01 00 02 00 02", E_FAIL},
      {"an unknown charset code", "01 01 00 05 00 63 00 00 61", E_FAIL},
      {"an unknown language code", "01 01 00 05 00 00 FF FF 61", E_FAIL},
  };
  for (const Case& c : cases) {
    // A new IM for each case, so nothing left by an earlier load can affect the result.
    CComPtr<IImInternal> im = NewIm();
    EXPECT_EQ(Load(im, c.hex, 0), c.expected) << c.what;
  }
  CComPtr<IImInternal> im = NewIm();
  // Relies on the concatenation case staying first in the table: its fragments hold "ab" and "c".
  ASSERT_EQ(Load(im, cases[0].hex, 0), S_OK);
  EXPECT_EQ(Text(im), u"abc");
}

TEST_F(ImTest, TlvFormRoundTripsAndReadsTheOddCharsetAsAscii) {
  CComPtr<IImInternal> im = NewIm();
  im->SetType(u"text/plain");
  im->SetLanguage(u"de");
  im->SetText(u"gr\u00fc\u00df");
  BufferPtr form = NewBuffer();
  ASSERT_EQ(KemoDumpObject(im, form, 1), S_OK);
  // Writing leaves the position at the end of the buffer; without the rewind the load would find
  // nothing to read.
  form->SetPosition(0);
  CComPtr<IImInternal> back = NewIm();
  ASSERT_EQ(KemoLoadObject(back, form, 1), S_OK);
  EXPECT_EQ(Text(back), u"gr\u00fc\u00df");
  EXPECT_EQ(Type(back), u"text/plain");
  char16_t* language = nullptr;
  back->GetLanguage(&language);
  EXPECT_EQ(Take(language), u"de");

  // TLV 2 holding FF C1, TLV 1 "hi"; no type: the rich-text type.
  CComPtr<IImInternal> odd = NewIm();
  // Each TLV is a 2-byte tag, a 2-byte length and the value: 0002 0002 FF C1, then 0001 0002 68
  // 69. The value FF C1 is no charset name, yet the load must succeed.
  ASSERT_EQ(Load(odd, "0002 0002 FF C1 0001 0002 68 69", 1), S_OK);
  EXPECT_EQ(Text(odd), u"hi");
  EXPECT_EQ(Type(odd), kTextZukRtfMimeType);
  EXPECT_EQ(Load(odd, "0004 0001 61", 1), E_FAIL) << "no body TLV";
}

TEST_F(ImTest, MimeFormHeadersAndLimits) {
  CComPtr<IImInternal> im = NewIm();
  // The charset is quoted, and the blank line ends the headers. The 5 body bytes C3 A9 74 C3 A9
  // decode as UTF-8 to 3 characters.
  const std::string quoted = "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                             "Content-Language: fr\r\nSubject: s\r\n\r\n\xC3\xA9t\xC3\xA9";
  BufferPtr in = NewBuffer();
  in->PutBlock(static_cast<int32_t>(quoted.size()), reinterpret_cast<const uint8_t*>(quoted.data()));
  in->SetPosition(0);
  ASSERT_EQ(KemoLoadObject(im, in, 2), S_OK);
  EXPECT_EQ(Type(im), u"text/plain");
  EXPECT_EQ(Text(im), u"\u00e9t\u00e9");
  char16_t* subject = nullptr;
  im->GetSubject(&subject);
  EXPECT_EQ(Take(subject), u"s");

  // Written and read back.
  BufferPtr form = NewBuffer();
  ASSERT_EQ(KemoDumpObject(im, form, 2), S_OK);
  form->SetPosition(0);
  CComPtr<IImInternal> back = NewIm();
  ASSERT_EQ(KemoLoadObject(back, form, 2), S_OK);
  EXPECT_EQ(Text(back), u"\u00e9t\u00e9");
  EXPECT_EQ(Type(back), u"text/plain");

  // Headers that do not end within 511 bytes.
  std::string longHeader = "Subject: " + std::string(600, 'x') + "\r\n\r\nbody";
  BufferPtr tooLong = NewBuffer();
  tooLong->PutBlock(static_cast<int32_t>(longHeader.size()),
                    reinterpret_cast<const uint8_t*>(longHeader.data()));
  tooLong->SetPosition(0);
  EXPECT_EQ(KemoLoadObject(back, tooLong, 2), E_FAIL);
}

TEST_F(ImTest, CapabilitiesTimestampAndClones) {
  CComPtr<IImInternal> im = NewIm();
  // Capability 1 is there from the start, without any call to set it.
  EXPECT_EQ(im->IsQuilletCapabilityPresent(1), S_OK);
  EXPECT_EQ(im->IsQuilletCapabilityPresent(2), S_FALSE);
  // A list holding only 2 is refused, while 2 together with 1 is accepted.
  EXPECT_EQ(im->SetQuilletCapabilities(BufferOf("02")), E_INVALIDARG);
  ASSERT_EQ(im->SetQuilletCapabilities(BufferOf("02 01")), S_OK);
  // 0x102 has the low byte 02, which was just set.
  EXPECT_EQ(im->IsQuilletCapabilityPresent(0x102), S_OK) << "the low byte counts";

  // A sender's time stamp (TLV 22) moves from the server's clock to the local one.
  TlvPtr block;
  // Tag 0x0016 is 22, the length is 4 and 0x3E8 is 1000, the sender's stamp in seconds.
  BufferPtr tlvs = BufferOf("0016 0004 000003E8");
  ASSERT_EQ(tlvs->GetTlvBlock(&block), S_OK);
  ASSERT_EQ(im->LoadTolvTlvs(block), S_OK);
  const int32_t now = ZOLT::ImNowSeconds();
  // The server's clock is given as 10 seconds behind the local one, so the stamp becomes 1000 + 10
  // = 1010. The tolerance of 1 allows for the second changing between reading the clock here and
  // inside the call.
  ASSERT_EQ(im->AdjustTimestamp(now - 10), S_OK);
  int32_t stamp = 0;
  im->GetTimestamp(&stamp);
  EXPECT_NEAR(stamp, 1010, 1);
  CComPtr<IImInternal> local = NewIm();
  local->Init(u"x", u"en", 0);
  // An IM made locally has no server time to convert, so the call reports S_FALSE.
  EXPECT_EQ(local->AdjustTimestamp(0), S_FALSE);

  // The clone shares the buddy-art list.
  CComPtr<IPixoItem> item;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item)),
            S_OK);
  ASSERT_EQ(im->SetPixoItem(1, item), S_OK);
  CComPtr<IIm> clone;
  ASSERT_EQ(im->Clone(&clone), S_OK);
  CComPtr<IPixoItem> other;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&other)),
            S_OK);
  // Replaces the entry under the same key through the clone; the original must then return the new
  // item, which shows that there is one list and not two.
  ASSERT_EQ(clone->SetPixoItem(1, other), S_OK);
  CComPtr<IPixoItem> seen;
  ASSERT_EQ(im->GetPixoItem(1, &seen), S_OK);
  EXPECT_EQ(seen.Get(), other.Get());
  EXPECT_EQ(clone->IsQuilletCapabilityPresent(2), S_OK) << "capabilities are copied";
}

TEST_F(ImTest, SegmentCountAndTheMessageTlvs) {
  CComPtr<IBufferable> loader;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ImSegmentor, IID_IBufferable,
                                     reinterpret_cast<void**>(&loader)),
            S_OK);
  BufferPtr form = BufferOf("00A0 0099 0099 0000");  // 160, 153, 153; GSM 03.38
  ASSERT_EQ(loader->Load(form, 0), S_OK);
  CComPtr<IImSegmentor> segmentor;
  // The same object is reached through a second interface, so the limits loaded above apply to the
  // counting below.
  loader->QueryInterface(IID_IImSegmentor, reinterpret_cast<void**>(&segmentor));
  // One segment holds 160 characters, but a longer text is cut into parts of 153: 161 characters
  // need 2 parts, leaving 2 * 153 - 161 = 145. Empty text still counts as one segment with all 160
  // free.
  struct Case {
    size_t length;
    int32_t segments;
    int32_t remaining;
  } cases[] = {{160, 1, 0}, {161, 2, 145}, {0, 1, 160}};
  for (const Case& c : cases) {
    std::u16string text(c.length, u'a');
    int32_t segments = 0, remaining = 0;
    ASSERT_EQ(segmentor->CountSegments(text.c_str(), &segments, &remaining), S_OK);
    EXPECT_EQ(segments, c.segments) << c.length;
    EXPECT_EQ(remaining, c.remaining) << c.length;
  }
  BufferPtr dumped = NewBuffer();
  ASSERT_EQ(loader->Dump(dumped, 0), S_OK);
  EXPECT_EQ(HexOf(dumped), HexOf("00A0 0099 0099 0000"));

  // Flag 0x40 writes TLV 15 with the count; without a segmentor the dump fails.
  CComPtr<IImInternal> im = NewIm();
  im->Init(std::u16string(161, u'a').c_str(), u"en", ImFlags_SegmentCount);
  BufferPtr tlvs = NewBuffer();
  // Uses a buffer of its own, so anything written before the failure cannot mix with the bytes
  // compared below.
  EXPECT_EQ(im->DumpTolvTlvs(tlvs), E_FAIL);
  im->SetSegmentor(segmentor);
  im->SetSubscriptions(5);
  BufferPtr written = NewBuffer();
  ASSERT_EQ(im->DumpTolvTlvs(written), S_OK);
  // TLV 12 carries the subscriptions as 4 bytes, and TLV 15 the count in one byte: 161 characters
  // make 2 segments.
  EXPECT_EQ(HexOf(written), HexOf("000C 0004 00000005 000F 0001 02"));
}

TEST_F(ImTest, SummaryLoadsItsFields) {
  CComPtr<IImSummary> summary;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ImSummary, IID_IImSummary,
                                     reinterpret_cast<void**>(&summary)),
            S_OK);
  // The record is a 4-byte id, a length byte, the sender's name and a 4-byte time: 7, then 3 and
  // "bob", then 0x64 = 100.
  ASSERT_EQ(summary->Load(BufferOf("00000007 03 626F62 00000064")), S_OK);
  uint32_t id = 0;
  int32_t stamp = 0;
  char16_t* sender = nullptr;
  summary->GetId(&id);
  summary->GetTimestamp(&stamp);
  summary->GetSender(&sender);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(stamp, 100);
  EXPECT_EQ(Take(sender), u"bob");
  // The id 8 can be read, but the name promises 3 bytes and has 2. The id must stay 7, so fields
  // may be stored only once the whole record has been read.
  EXPECT_EQ(summary->Load(BufferOf("00000008 03 6262")), E_FAIL);
  summary->GetId(&id);
  EXPECT_EQ(id, 7u) << "a short record changes nothing";
  EXPECT_EQ(summary->Dump(NewBuffer()), E_NOTIMPL);
}

// Whichever allocation is refused, a message's text is kept whole or its setting fails:
// never an empty message reported as made.
TEST(ImText, RefusedCopyIsAnErrorNeverAnEmptyMessage) {
  QuibTest::TTempHome home;
  using Counter = QuibTest::TAllocationCounter;
  Counter::Reset();
  // The core is started by hand on the counting allocator, which is why this test does not use the
  // fixture. The block below ends before DwemUninitialize, so the IM is released while the core is
  // still running.
  ASSERT_EQ(DwemInitialize(&Counter::Host()), S_OK);
  {
    CComPtr<IImInternal> im;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&im)),
              S_OK);
    KVET::CComQIPtr<IIm, &IID_IIm> plain(im.Get());
    ASSERT_TRUE(plain);
    const struct {
      const char* name;
      std::function<HRESULT()> set;
    } setters[] = {
        {"Init", [&] { return im->Init(u"hello", u"en", 0); }},
        {"SetText", [&] { return plain->SetText(u"hello"); }},
    };
    for (const auto& setter : setters) {
      // Moves the refused allocation along: the first, then the second, then the third one made by
      // the setter.
      for (long refused = 0; refused < 3; ++refused) {
        // Gives the IM a known old text, so a setter that reports success without storing anything
        // is caught by the comparison with "hello".
        ASSERT_EQ(plain->SetText(u"stale"), S_OK);
        Counter::FailOnceAfter(refused);
        const HRESULT hr = setter.set();
        // Refusal is switched off before GetText, which needs memory for the string it returns.
        Counter::FailAfter(-1);
        QUIB::TBstr text;
        ASSERT_EQ(plain->GetText(text.GetBstrPtr()), S_OK);
        // Success is allowed when the refused allocation lies beyond those the setter makes, but
        // then the text must be complete.
        if (hr == S_OK) {
          EXPECT_EQ(std::u16string(text.GetString()), u"hello") << setter.name << " " << refused;
        } else {
          EXPECT_EQ(hr, E_OUTOFMEMORY) << setter.name;
        }
        // The very first allocation must matter to both setters. Without this check the loop could
        // pass even if no refusal ever took effect.
        if (refused == 0) {
          EXPECT_EQ(hr, E_OUTOFMEMORY) << setter.name;
        }
      }
    }
  }
  QuibDispatchMessages(-1);
  DwemUninitialize();
}

}  // namespace
