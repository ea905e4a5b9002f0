// Base64, hexadecimal and the Internet checksum: conversions as one table each, the
// room checks, and checksums across any split of the data.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "runtime/checksum.h"
#include "runtime/hex.h"

namespace {

std::vector<unsigned char> B(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodeTable) {
  const struct {
    std::vector<unsigned char> data;
    std::u16string text;
  } kCases[] = {
      {B(""), u""},          {B("f"), u"Zg=="},         {B("fo"), u"Zm8="},
      {B("foo"), u"Zm9v"},   {B("foob"), u"Zm9vYg=="},  {B("fooba"), u"Zm9vYmE="},
      {B("foobar"), u"Zm9vYmFy"}, {{0xfb, 0xff}, u"+/8="}, {{0x00, 0x00, 0x00}, u"AAAA"},
  };
  for (const auto& c : kCases) {
    char16_t out[16];
    const int n = static_cast<int>(c.data.size());
    // The returned count leaves out the terminator. The comparison below reads up to it, so it
    // also proves that it was written.
    ASSERT_EQ(QuibBinToBase64(c.data.data(), n, out, 16), static_cast<int>(c.text.size()));
    EXPECT_EQ(std::u16string(out), c.text);
  }
}

// Three bytes become four characters and a terminator, so 4 units are refused before anything is
// written and 5 are enough.
TEST(Base64, EncodeNeedsRoomForTheTerminator) {
  char16_t out[5] = {u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(QuibBinToBase64(B("abc").data(), 3, out, 4), 0);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(QuibBinToBase64(B("abc").data(), 3, out, 5), 4);
  EXPECT_EQ(std::u16string(out), u"YWJj");
  char16_t empty[1] = {u'x'};
  // Empty input also returns 0, but here the terminator is written. The return value alone does
  // not tell an empty result from a refusal.
  EXPECT_EQ(QuibBinToBase64(nullptr, 0, empty, 1), 0);
  EXPECT_EQ(empty[0], 0);
}

TEST(Base64, DecodeTable) {
  // In "YR==" the groups are 24 and 17: the first eight bits make 0x61, which is "a", and the
  // remaining 0001 is dropped. The lone Z in "YWJjZ" carries only six bits, too few for a byte.
  const struct {
    std::u16string text;
    std::string bytes;
  } kCases[] = {
      {u"YWJj", "abc"},      {u"YW\nJj", "abc"},     {u"YQ==", "a"},
      {u"YWJj=", "abc"},     {u" Zm 9v\r\n", "foo"}, {u"Zm9vYmFy", "foobar"},
      {u"YWI", "ab"},        {u"YWJjZ", "abc"},      {u"Y", ""},
      {u"", ""},             {u"====", ""},          {u"YR==", "a"},  // surplus bits dropped
      {u"+/8=", "\xfb\xff"}, {u"Y\u00e9Q==", "a"},   // a non-ASCII unit is skipped too
  };
  for (const auto& c : kCases) {
    unsigned char out[16];
    const int n = QuibBase64ToBin(c.text.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes)
        << std::string(c.text.begin(), c.text.end());
  }
}

TEST(Base64, DecodeRefusesTooSmallOutput) {
  unsigned char out[3];
  EXPECT_EQ(QuibBase64ToBin(u"YWJj", out, 2), 0);
  EXPECT_EQ(QuibBase64ToBin(u"YWJj", out, 3), 3);
  // Six characters carry 36 bits, which is four whole bytes, one more than fits. The call returns
  // 0 rather than the three bytes that would fit.
  EXPECT_EQ(QuibBase64ToBin(u"YWJjYQ", out, 3), 0);
  // A null output with size 0 is no way to ask for the needed size: the answer is 0.
  EXPECT_EQ(QuibBase64ToBin(u"YWJj", nullptr, 0), 0);
  EXPECT_EQ(QuibBase64ToBin(nullptr, out, 3), 0);
}

TEST(Hex, EncodeWritesUpperCaseWithoutTerminator) {
  const unsigned char data[] = {0x00, 0xab, 0x7f, 0x10};
  char16_t out[9];
  for (char16_t& u : out) u = u'#';
  // Four bytes need exactly 8 units. Unlike the Base64 encoder, this one asks for no extra unit,
  // and the marker in out[8] stays in place.
  EXPECT_EQ(QuibBinToHex(data, 4, out, 7), 0);
  EXPECT_EQ(out[0], u'#');
  ASSERT_EQ(QuibBinToHex(data, 4, out, 8), 8);
  EXPECT_EQ(std::u16string(out, 8), u"00AB7F10");
  EXPECT_EQ(out[8], u'#');
}

TEST(Hex, DecodeTable) {
  const struct {
    std::u16string text;
    // A non-digit counts as 255 and the byte keeps the low eight bits: "z1" gives 0xff0 | 1, cut
    // to 0xf1, while "1z" gives 0x10 | 0xff, which is 0xff.
    std::vector<unsigned char> bytes;
  } kCases[] = {
      {u"abc", {0x0a, 0xbc}},         // an odd count: the first digit alone
      {u"0aFf", {0x0a, 0xff}},        {u"00AB7F10", {0x00, 0xab, 0x7f, 0x10}},
      {u"zz", {0xff}},                // a non-digit reads as 255
      {u"z1", {0xf1}},                {u"1z", {0xff}},
      {u"g", {0xff}},
  };
  for (const auto& c : kCases) {
    unsigned char out[8];
    const int count = static_cast<int>(c.text.size());
    const int written = QuibHexToBin(c.text.data(), count, out, sizeof out);
    ASSERT_EQ(written, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(std::vector<unsigned char>(out, out + c.bytes.size()), c.bytes)
        << std::string(c.text.begin(), c.text.end());
  }
  unsigned char out[2] = {0x11, 0x11};
  // Five digits make three bytes, the first from a single digit, so two bytes of room are refused
  // and nothing is written.
  EXPECT_EQ(QuibHexToBin(u"abcde", 5, out, 2), 0);
  EXPECT_EQ(out[0], 0x11);
}

// Word-by-word ones' complement sum, folded after every addition.
unsigned short ReferenceChecksum(const std::vector<unsigned char>& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    // Words are read high byte first; a missing last byte counts as 0.
    sum += uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
    // Before folding, the sum is at most 0xffff + 0xffff = 0x1fffe, so one fold brings it back to
    // 16 bits.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<unsigned short>(~sum & 0xffff);
}

TEST(InetChecksum, KnownValues) {
  // RFC 1071's example words sum to 0xddf2.
  const std::vector<unsigned char> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0; folding the carry gives 0xddf2, whose complement is 0x220d.
  EXPECT_EQ(QuibComputeChecksum(rfc.data(), 8), 0x220d);
  EXPECT_EQ(QuibComputeChecksum(nullptr, 0), 0xffff);
  const unsigned char one = 0x01;
  EXPECT_EQ(QuibComputeChecksum(&one, 1), 0xfeff);  // a lone byte is the high byte
  // Long input: the running sum must not overflow before it is folded.
  const std::vector<unsigned char> ones(300001, 0xff);
  EXPECT_EQ(QuibComputeChecksum(ones.data(), static_cast<int>(ones.size())),
            ReferenceChecksum(ones));
}

TEST(InetChecksum, AnySplitGivesTheSameChecksum) {
  std::vector<unsigned char> data;
  for (int i = 0; i < 37; ++i) data.push_back(static_cast<unsigned char>(i * 97 + 11));
  const unsigned short whole = ReferenceChecksum(data);
  ASSERT_EQ(QuibComputeChecksum(data.data(), 37), whole);
  // One object serves every split, which works only because Finish also returns it to its empty
  // state.
  QUIB::TInetChecksum checksum;
  // The cuts include empty pieces and odd positions. After an odd number of bytes, the next piece
  // starts with the low byte of a word.
  for (int a = 0; a <= 37; ++a) {
    for (int b = a; b <= 37; ++b) {
      checksum.Update(data.data(), a);
      checksum.Update(data.data() + a, b - a);
      checksum.Update(data.data() + b, 37 - b);
      ASSERT_EQ(checksum.Finish(), whole) << a << " " << b;
    }
  }
}

// Long random input in pieces of every alignment: the wide summing path agrees with
// the word-by-word reference wherever a piece starts and ends.
TEST(InetChecksum, LongInputInOddPiecesMatchesTheReference) {
  std::vector<unsigned char> data(1 << 20);
  uint32_t state = 12345;
  for (unsigned char& byte : data) {
    // The fixed seed gives the same data in every run. The byte comes from the upper bits because
    // the low bits of such a generator repeat quickly.
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  const unsigned short whole = ReferenceChecksum(data);
  EXPECT_EQ(QuibComputeChecksum(data.data(), static_cast<int>(data.size())), whole);
  QUIB::TInetChecksum checksum;
  // Odd and even lengths are mixed, so that pieces begin at both odd and even offsets; the list
  // repeats, and the last piece is cut to what remains.
  const size_t pieces[] = {1, 7, 8, 9, 2047, 4096, 15, 65537};
  for (size_t at = 0, i = 0; at < data.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
    checksum.Update(data.data() + at, static_cast<int>(n));
    at += n;
  }
  EXPECT_EQ(checksum.Finish(), whole);
}

TEST(InetChecksum, SetCurrentResumesAnEarlierChecksum) {
  std::vector<unsigned char> data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<unsigned char>(200 - i * 3));
  for (int cut : {0, 1, 7, 20, 39}) {
    QUIB::TInetChecksum first;
    first.Update(data.data(), cut);
    QUIB::TInetChecksum resumed;
    // The byte count goes along with the checksum because its parity matters: after 7 bytes, the
    // next one is the low half of a word.
    resumed.SetCurrent(first.GetCurrent(), cut);
    resumed.Update(data.data() + cut, 40 - cut);
    // GetCurrent already gives the complemented checksum, the same form as the reference, without
    // a call to Finish.
    EXPECT_EQ(resumed.GetCurrent(), ReferenceChecksum(data)) << cut;
  }
}

}  // namespace
