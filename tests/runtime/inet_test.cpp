/*
 * Checks the text helpers for IPv4 addresses, URL encoding and screen names, mostly by running
 * tables of input and expected result. Results come back in a TBstr that the caller passes in, and
 * Text copies it into a std::u16string so that characters are compared. Some cases pass a text
 * that lies inside the output TBstr, so the source must be fully read before the output is
 * replaced. The screen-name cases change a domain list that outlives the call, and their fixture
 * resets it after a test.
 */
#include "runtime/inet.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/sn_domains.h"

namespace {

using QUIB::TBstr;

std::u16string Text(const TBstr& s) { return std::u16string(s.GetString()); }

TEST(InetAtoN, AddressTable) {
  // With fewer than four parts, the last part fills the remaining bytes: 10.1 is 0x0A followed by
  // the 24-bit value 1, giving 0x0A000001. Its limit therefore depends on the part count: 255
  // after three dots, 65535 after two, 16777215 after one. A missing port reads as 0, and the
  // empty text succeeds with address and port 0.
  struct {
    const char16_t* text;
    bool ok;
    uint32_t address;
    int32_t port;
  } const cases[] = {
      {u"192.168.1.20:5190", true, 0xC0A80114u, 5190},
      {u"1.2.3.4", true, 0x01020304u, 0},
      {u"10.1", true, 0x0A000001u, 0},
      {u"10.16777215", true, 0x0AFFFFFFu, 0},
      {u"10.1.65535", true, 0x0A01FFFFu, 0},
      {u"4294967295", true, 0xFFFFFFFFu, 0},
      {u"", true, 0, 0},
      {u"1.2.3.4:65535", true, 0x01020304u, 65535},
      {u"256.1.1.1", false, 0, 0},
      {u"1.2.3.4.5", false, 0, 0},
      {u"-1.2.3.4", false, 0, 0},
      {u"1.2.3.256", false, 0, 0},  // the last part overflows its byte
      {u"1.2.3.999", false, 0, 0},
      {u"10.16777216", false, 0, 0},
      {u"1.2.65536", false, 0, 0},
      {u"4294967296", false, 0, 0},
      {u"1.2.3.4:65536", false, 0, 0},
      {u"1.2.3.4:-1", false, 0, 0},
      {u"1.2.3.4x", false, 0, 0},
      {u"1.2.3.-4", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Both outputs start with values that no row expects, so a store on failure or a missing store
    // on success shows up.
    uint32_t address = 0xDEADBEEFu;
    int32_t port = -7;
    EXPECT_EQ(QuibInetAtoN(c.text, &address, &port), c.ok) << std::u16string(c.text).size();
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(address, 0xDEADBEEFu);  // nothing stored on failure
      EXPECT_EQ(port, -7);
    }
  }
  // A null text fails, unlike the empty one, while null outputs are accepted.
  EXPECT_FALSE(QuibInetAtoN(nullptr, nullptr, nullptr));
  EXPECT_TRUE(QuibInetAtoN(u"127.0.0.1:80", nullptr, nullptr));
}

TEST(InetNtoA, FormatsTopByteFirst) {
  TBstr out;
  QuibInetNtoA(0xC0A80114u, out);
  EXPECT_EQ(Text(out), u"192.168.1.20");
  QuibInetNtoAEx(0xFFFFFFFFu, 5190, out);
  EXPECT_EQ(Text(out), u"255.255.255.255:5190");
}

TEST(InetParse, SplitsAtTheFirstColon) {
  TBstr host;
  int32_t port = 0;
  EXPECT_EQ(QuibInetParse(u"login.example.com:443", 80, host, &port), 443);
  EXPECT_EQ(Text(host), u"login.example.com");
  EXPECT_EQ(port, 443);
  EXPECT_EQ(QuibInetParse(u"login.example.com", 80, host, nullptr), 80);
  EXPECT_EQ(Text(host), u"login.example.com");
  host = u"a:1:2";
  // The first colon ends the host, leaving "1:2", and the number stops at the second colon, which
  // gives port 1.
  EXPECT_EQ(QuibInetParse(host.GetString(), 80, host, &port), 1);  // text inside host
  EXPECT_EQ(Text(host), u"a");
}

TEST(InetTexts, ValidityAndPrivateRanges) {
  EXPECT_FALSE(QuibInetIsValid(nullptr));
  EXPECT_FALSE(QuibInetIsValid(u""));
  // An all-zero address without a port is invalid, a port makes it valid, and text that is no
  // address passes too. A true result does not mean that the text can be parsed.
  EXPECT_FALSE(QuibInetIsValid(u"0.0.0.0"));
  EXPECT_TRUE(QuibInetIsValid(u"0.0.0.0:1"));
  EXPECT_TRUE(QuibInetIsValid(u"not parsed"));

  struct {
    const char16_t* text;
    bool nonroutable;
  } const cases[] = {
      {u"10.0.0.1", true},       {u"10.255.255.255", true}, {u"11.0.0.1", false},
      {u"172.16.0.1", true},     {u"172.31.255.255", true}, {u"172.32.0.1", false},
      {u"172.15.255.255", false}, {u"192.168.0.1", true},   {u"192.169.0.1", false},
      {u"8.8.8.8", false},       {u"garbage", false},       {u"10.0.0.999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuibInetIsNonroutable(c.text), c.nonroutable) << std::u16string(c.text).size();
  }
}

TEST(UrlEncoding, EncodesUtf8Bytes) {
  // Escaping works on UTF-8 bytes: U+20AC becomes E2 82 AC and so three escapes, while the digit
  // after it passes through.
  struct {
    const char16_t* text;
    const char16_t* encoded;
  } const cases[] = {
      {u"a b/c", u"a+b%2Fc"},
      {u"\u00E9", u"%C3%A9"},
      {u"!'()*-._~:", u"!'()*-._%7E%3A"},
      {u"\u20AC1", u"%E2%82%AC1"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    TBstr out(u"old");
    ASSERT_TRUE(QuibUrlEncode(c.text, out));
    EXPECT_EQ(Text(out), c.encoded);
    TBstr back;
    ASSERT_TRUE(QuibUrlDecode(out.GetString(), back));
    EXPECT_EQ(Text(back), c.text);
  }
  TBstr out;
  // With "/" as the second argument the slash stays literal. With null even the dot, which
  // QuibUrlEncode keeps, turns into %2E.
  ASSERT_TRUE(QuibUrlEncodeEx(u"a b/c", "/", out));
  EXPECT_EQ(Text(out), u"a+b/c");
  ASSERT_TRUE(QuibUrlEncodeEx(u"a.b", nullptr, out));
  EXPECT_EQ(Text(out), u"a%2Eb");
}

TEST(UrlEncoding, DecodesAndRefusesMalformedTexts) {
  TBstr out;
  ASSERT_TRUE(QuibUrlDecode(u"+", out));
  EXPECT_EQ(Text(out), u" ");
  ASSERT_TRUE(QuibUrlDecode(u"%c3%a9x%2f", out));
  EXPECT_EQ(Text(out), u"\u00E9x/");
  // The texts hold escapes that are cut short or not hexadecimal, and a character above 0xFF,
  // which cannot stand for a single byte.
  for (const char16_t* bad : {u"a%2", u"%", u"a%zz", u"%2g", u"\u0141"}) {
    out = u"kept";
    EXPECT_FALSE(QuibUrlDecode(bad, out)) << std::u16string(bad).size();
    EXPECT_EQ(Text(out), u"kept");
  }
}

class ScreenNameTest : public ::testing::Test {
 protected:
  void TearDown() override { QUIB::InetTerm(); }  // back to the defaults
  static std::u16string Canonical(const char16_t* name) {
    TBstr out;
    QuibCanonicalizeScreenName(name, out);
    return Text(out);
  }
};

TEST_F(ScreenNameTest, DefaultDomainsAreStripped) {
  const std::u16string domain = QUIB::kDefaultSnDomains[3];
  EXPECT_EQ(Canonical((u"Joe Smith@" + domain).c_str()), u"joesmith");
  EXPECT_EQ(Canonical(u"Joe@EXAMPLE.com"), u"joe");  // the name is normalised first
  EXPECT_EQ(Canonical(u"Joe Smith@elsewhere.test"), u"joesmith@elsewhere.test");
  // With two at signs the name stays whole, although it ends in a listed domain.
  EXPECT_EQ(Canonical(u"joe@example.com@example.com"), u"joe@example.com@example.com");
  EXPECT_EQ(Canonical(u"Joe Smith"), u"joesmith");
  EXPECT_EQ(Canonical(nullptr), u"");
}

TEST_F(ScreenNameTest, HostListReplacesTheDefaults) {
  // The null entry ends the list even though the count says 3, so skipped.test is not installed.
  const char16_t* const domains[] = {u"corp.test", nullptr, u"skipped.test"};
  QuibSetScreenNameDomains(domains, 3);
  EXPECT_EQ(Canonical(u"a@corp.test"), u"a");
  EXPECT_EQ(Canonical(u"a@skipped.test"), u"a@skipped.test");
  EXPECT_EQ(Canonical(u"a@example.com"), u"a@example.com");

  const char16_t* const other[] = {u"other.test"};
  QuibSetScreenNameDomains(other, 0);  // no change
  QuibSetScreenNameDomains(nullptr, 1);
  EXPECT_EQ(Canonical(u"a@corp.test"), u"a");
}

TEST_F(ScreenNameTest, OutMayHoldTheName) {
  TBstr name(u"Some One@example.net");
  QuibCanonicalizeScreenName(name.GetString(), name);
  EXPECT_EQ(Text(name), u"someone");
}

}  // namespace
