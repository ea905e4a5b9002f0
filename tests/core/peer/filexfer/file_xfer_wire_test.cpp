// The file-transfer wire forms as the client writes and reads them, checked against
// the test's own codec: header sizes and names, refused headers, the service data.
#include <gtest/gtest.h>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filexfer/file_xfer_wire.h"
#include "tests/support/core_fixture.h"
#include "tests/support/pft_codec.h"
#include "tests/support/tolv_switch.h"

namespace {

using PftTest::Bytes;
using ZOLT::EXferWire;

// Headers are built by the client's own code and taken apart with the test codec, or encoded by
// the codec and read by the client, so an error made on one side only shows up as a difference.
class FileXferWire : public ZoltTest::TCoreFixture {
 protected:
  // A failed build returns empty Bytes, which the size check or the parse in the calling test then
  // rejects. EXPECT is used because a gtest ASSERT cannot leave a function that returns a value.
  static Bytes Built(EXferWire wire, const char16_t* name) {
    ZOLT::SFileXferHeader h;
    h.type = 0x0101;
    h.fileSize = 77;
    h.totalSize = 1ull << 33;
    h.bytesReceived = 5;
    h.name = name;
    KVET::CComPtr<IBuffer> b;
    EXPECT_EQ(ZOLT::BuildFileXferHeader(wire, h, &b), S_OK);
    return b ? ZoltTest::BufferBytes(b) : Bytes();
  }
};

TEST_F(FileXferWire, HeaderLengthFollowsTheName) {
  // The length is the fixed part plus the name plus its terminator, but at least 256. For kPft2
  // the fixed part is 192: 63 characters give 192 + 63 + 1 = 256 and 64 give 257. For kPft3 it is
  // 200, so 300 characters give 501.
  struct SCase {
    EXferWire wire;
    std::u16string name;
    size_t length;
    uint16_t charset;
    size_t nameBytes;
  } cases[] = {
      {EXferWire::kPft3, u"a/b.txt", 256, 0, 7},
      {EXferWire::kPft2, std::u16string(63, u'n'), 256, 0, 63},
      {EXferWire::kPft2, std::u16string(64, u'n'), 257, 0, 64},
      {EXferWire::kPft3, std::u16string(300, u'n'), 501, 0, 300},
      {EXferWire::kPft3, u"caf\u00e9", 256, 3, 4},
      {EXferWire::kPft2, u"\u65e5\u672c", 256, 2, 4},
  };
  for (const SCase& c : cases) {
    const Bytes b = Built(c.wire, c.name.c_str());
    ASSERT_EQ(b.size(), c.length);
    size_t used = 0;
    auto h = PftTest::Decode(b, &used);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(used, c.length);
    EXPECT_EQ(h->pft3, c.wire == EXferWire::kPft3);
    EXPECT_EQ(h->charset, c.charset);
    EXPECT_EQ(h->name.size(), c.nameBytes);
    EXPECT_EQ(h->fileSize, 77u);
    EXPECT_EQ(h->flags & 0x20, 0x20);
    // With two bytes per character the terminator is two bytes wide as well, so both bytes after
    // the name have to be zero.
    if (c.charset == 2) {
      const size_t end = PftTest::FixedSize(h->pft3) + c.nameBytes;
      EXPECT_EQ(b[end], 0);
      EXPECT_EQ(b[end + 1], 0);
    }
  }
  const Bytes slash = Built(EXferWire::kPft3, u"a/b.txt");
  // The name starts at offset 200, where 'a' stands, so the separator is at 201.
  EXPECT_EQ(slash[200 + 1], 1) << "'/' goes out as 0x01";
}

// The three names need three different charsets, and two of them hold a separator next to wide or
// accented characters. The separator goes out as 0x01 and has to come back as '/'.
TEST_F(FileXferWire, NamesRoundTripInEveryCharacterSet) {
  for (const char16_t* name : {u"a/b.txt", u"sub/caf\u00e9.txt", u"sub/\u65e5\u672c.txt"}) {
    for (EXferWire wire : {EXferWire::kPft2, EXferWire::kPft3}) {
      const Bytes b = Built(wire, name);
      ZOLT::SFileXferHeader out;
      int32_t consumed = 0;
      ASSERT_EQ(ZOLT::ParseFileXferHeader(wire, b.data(), static_cast<int32_t>(b.size()), out,
                                          &consumed),
                S_OK);
      EXPECT_EQ(std::u16string(out.name.GetString()), std::u16string(name));
    }
  }
}

TEST_F(FileXferWire, ReadingRefusesWhatIsNoHeader) {
  PftTest::SHeader h;
  h.type = 0x0101;
  h.name = PftTest::XferName("dir/x");
  h.bytesReceived = 9;
  const Bytes good = PftTest::Encode(h);
  ZOLT::SFileXferHeader out;
  int32_t consumed = 0;
  ASSERT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft3, good.data(), 256, out, &consumed), S_OK);
  EXPECT_EQ(consumed, 256);
  EXPECT_EQ(std::u16string(out.name.GetString()), u"dir/x");
  EXPECT_EQ(out.bytesReceived, 9u);
  // A header cut short gives S_FALSE, while bytes that cannot be a header give E_FAIL. S_FALSE is
  // a success code, so a caller that tests only SUCCEEDED would take a partial header for a whole
  // one.
  EXPECT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft3, good.data(), 255, out, &consumed), S_FALSE);
  EXPECT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft3, good.data(), 5, out, &consumed), S_FALSE);
  // The same 256 bytes that were accepted as kPft3 are refused when read as the other form.
  EXPECT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft2, good.data(), 256, out, &consumed), E_FAIL);
  // Both lengths are below the 200 bytes that precede the name in kPft3; 199 misses by one.
  for (int32_t length : {150, 199}) {
    h.length = length;
    const Bytes shortOne = PftTest::Encode(h);
    EXPECT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft3, shortOne.data(),
                                        static_cast<int32_t>(shortOne.size()), out, &consumed),
              E_FAIL)
        << length;
  }
  // 192 is exactly the fixed part of kPft2, so a length too small for kPft3 is accepted here.
  h.length = 192;
  h.pft3 = false;
  const Bytes pft2 = PftTest::Encode(h);
  EXPECT_EQ(ZOLT::ParseFileXferHeader(EXferWire::kPft2, pft2.data(), 192, out, &consumed), S_OK);
}

TEST_F(FileXferWire, ServiceDataCarriesSixtyFourBitSizes) {
  KVET::CComPtr<IBuffer> b;
  ASSERT_EQ(CreateBuffer(&b), S_OK);
  // The low 32 bits of this size are 5, so size32 reads back as 5 while the full value has to come
  // from the 64-bit field.
  const uint64_t size = (1ull << 32) + 5;
  ASSERT_EQ(ZOLT::DumpFileXferServiceData(b, FileXferType_File, 1, size, u"caf\u00e9", true), S_OK);
  const Bytes bytes = ZoltTest::BufferBytes(b);
  const Bytes expected = PftTest::ServiceData(1, 1, size, Bytes{'c', 'a', 'f', 0xE9}, "iso-8859-1");
  EXPECT_EQ(bytes, expected);
  ZOLT::SFileXferServiceData read;
  ASSERT_EQ(ZOLT::ParseFileXferServiceData(bytes.data(), static_cast<int32_t>(bytes.size()), read), S_OK);
  EXPECT_EQ(read.size32, 5u);
  EXPECT_EQ(read.size, size);
  EXPECT_EQ(std::u16string(read.name.GetString()), u"caf\u00e9");

  // Without 0x2712 and 0x2713: the name in no named encoding, the size from 32 bits.
  const Bytes bare(expected.begin(), expected.begin() + 4 + 8 + 5);
  // The 17 bytes are a 4-byte TLV head, 8 bytes of fixed fields and 5 for the name. The parse
  // reuses read, so the empty encoding and the size of 5 also show that values from the previous
  // parse do not linger.
  ASSERT_EQ(ZOLT::ParseFileXferServiceData(bare.data(), static_cast<int32_t>(bare.size()), read), S_OK);
  EXPECT_TRUE(read.encoding.IsEmpty());
  EXPECT_EQ(read.size, 5u);
  // A TLV that runs past the end, or a short 0x2711.
  EXPECT_EQ(ZOLT::ParseFileXferServiceData(bare.data(), static_cast<int32_t>(bare.size() - 1), read), E_FAIL);
  // This TLV is complete, with a length of 4 and four bytes of value, so it is refused for its
  // content and not for running past the end.
  const Bytes tiny = {0x27, 0x11, 0, 4, 0, 1, 0, 1};
  EXPECT_EQ(ZOLT::ParseFileXferServiceData(tiny.data(), 8, read), E_FAIL);
}

}  // namespace
