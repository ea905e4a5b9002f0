// TBigInt on random operands against libcrypto's BN, and its edge cases.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "core/security/big_int.h"
#include "tests/support/hex_bytes.h"

using ZOLT::TBigInt;
using Bytes = std::vector<unsigned char>;

namespace {

// Frees the number on every way out of a test, including the early return of a failed ASSERT.
// Copies would free it twice, so it is only used in place.
struct SBn {
  SBn() : bn(BN_new()) {}
  ~SBn() { BN_free(bn); }
  BIGNUM* bn;
};

// Hex digits are plain ASCII, so cutting each wide character down to a char loses nothing.
std::string Text(const TBigInt& v) {
  const QUIB::TBstr text = v.ToString();
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text.GetAt(i));
  return out;
}

std::string Text(const BIGNUM* bn) {
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  // BN writes whole bytes; ours has no leading zeros.
  while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

Bytes RandomOperand(std::mt19937& random) {
  // Sizes across limb boundaries, with runs of 0x00 and 0xFF limbs now and then.
  Bytes bytes(1 + random() % 160);
  // Pattern 1 makes every byte FF and pattern 2 zeroes about half of them, which provokes long
  // carries and borrows; the other two are plain random.
  const int pattern = static_cast<int>(random() % 4);
  for (auto& b : bytes) {
    b = pattern == 1 ? 0xFF : pattern == 2 && random() % 2 ? 0 : static_cast<unsigned char>(random());
  }
  return bytes;
}

}  // namespace

TEST(BigIntTest, ArithmeticMatchesBn) {
  // A fixed seed gives the same operands in every run, so a failing round can be repeated.
  std::mt19937 random(28);
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 300; ++round) {
    const Bytes x = RandomOperand(random), y = RandomOperand(random);
    const TBigInt a(x.data(), static_cast<int>(x.size())), b(y.data(), static_cast<int>(y.size()));
    SBn ba, bb, expected, remainder;
    BN_bin2bn(x.data(), static_cast<int>(x.size()), ba.bn);
    BN_bin2bn(y.data(), static_cast<int>(y.size()), bb.bn);
    TBigInt r, q, rem;

    ASSERT_TRUE(TBigInt::Add(r, a, b));
    BN_add(expected.bn, ba.bn, bb.bn);
    EXPECT_EQ(Text(r), Text(expected.bn));

    ASSERT_TRUE(TBigInt::Mul(r, a, b));
    BN_mul(expected.bn, ba.bn, bb.bn, ctx);
    EXPECT_EQ(Text(r), Text(expected.bn));

    // TBigInt has no negative results, so the larger operand goes first, and BN gets the same
    // order.
    const bool aGreater = TBigInt::Cmp(a, b) >= 0;
    EXPECT_EQ(aGreater, BN_cmp(ba.bn, bb.bn) >= 0);
    ASSERT_TRUE(TBigInt::Sub(r, aGreater ? a : b, aGreater ? b : a));
    BN_sub(expected.bn, aGreater ? ba.bn : bb.bn, aGreater ? bb.bn : ba.bn);
    EXPECT_EQ(Text(r), Text(expected.bn));

    // A short operand can come out as zero, which Div refuses.
    if (!b.IsZero()) {
      ASSERT_TRUE(TBigInt::Div(q, rem, a, b));
      BN_div(expected.bn, remainder.bn, ba.bn, bb.bn, ctx);
      EXPECT_EQ(Text(q), Text(expected.bn));
      EXPECT_EQ(Text(rem), Text(remainder.bn));
    }

    // From 0 to 99 bits, so both a shift by nothing and shifts over many bytes occur.
    const int bits = static_cast<int>(random() % 100);
    ASSERT_TRUE(TBigInt::Shl(r, a, bits));
    BN_lshift(expected.bn, ba.bn, bits);
    EXPECT_EQ(Text(r), Text(expected.bn));
    ASSERT_TRUE(TBigInt::Shr(r, a, bits));
    BN_rshift(expected.bn, ba.bn, bits);
    EXPECT_EQ(Text(r), Text(expected.bn));
  }
  BN_CTX_free(ctx);
}

TEST(BigIntTest, ExpModMatchesBn) {
  std::mt19937 random(65537);
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 30; ++round) {
    Bytes m = RandomOperand(random), base = RandomOperand(random), e = RandomOperand(random);
    // Cuts the exponent to between 1 and 8 bytes; an operand of 160 bytes leaves 1.
    e.resize(1 + e.size() % 8);
    m.back() |= 1;  // BN_mod_exp wants no special case; odd and even moduli both occur below
    if (round % 2) m.back() &= 0xFE;
    // Keeps the modulus from being zero: a single byte 00 in an odd round becomes 01, then 00
    // again, and here 80.
    m[0] |= 0x80;
    SBn bm, bbase, be, expected;
    BN_bin2bn(m.data(), static_cast<int>(m.size()), bm.bn);
    BN_bin2bn(base.data(), static_cast<int>(base.size()), bbase.bn);
    BN_bin2bn(e.data(), static_cast<int>(e.size()), be.bn);
    BN_mod_exp(expected.bn, bbase.bn, be.bn, bm.bn, ctx);
    TBigInt r;
    ASSERT_TRUE(TBigInt::ExpMod(r, TBigInt(base.data(), static_cast<int>(base.size())),
                                TBigInt(e.data(), static_cast<int>(e.size())),
                                TBigInt(m.data(), static_cast<int>(m.size()))));
    EXPECT_EQ(Text(r), Text(expected.bn));
  }
  BN_CTX_free(ctx);
}

TEST(BigIntTest, TextAndEdges) {
  EXPECT_EQ(Text(TBigInt()), "0");
  EXPECT_EQ(Text(TBigInt(255)), "FF");
  EXPECT_EQ(TBigInt(0).IsZero(), true);
  // Separators are skipped and leading zeros dropped. The 19 digits are an odd number, so the last
  // one must land in the lowest four bits and not be paired from the left.
  EXPECT_EQ(Text(TBigInt(u"00 0a:bC-de f0 12 34 56 78 9")), "ABCDEF0123456789");
  EXPECT_EQ(TBigInt(u"1234").ToInt(), 0x1234u);
  EXPECT_EQ(TBigInt().ToInt(), 0u);

  // Nonzero start values show that a refused division leaves both results as they were.
  TBigInt q(7), rem(9);
  EXPECT_FALSE(TBigInt::Div(q, rem, TBigInt(5), TBigInt()));
  EXPECT_EQ(Text(q), "7");
  EXPECT_EQ(Text(rem), "9");
  TBigInt r;
  EXPECT_FALSE(TBigInt::Sub(r, TBigInt(1), TBigInt(2)));
  // An exponent of zero gives 1 whatever the base.
  ASSERT_TRUE(TBigInt::ExpMod(r, TBigInt(12345), TBigInt(), TBigInt(77)));
  EXPECT_EQ(Text(r), "1");

  unsigned char out[6];
  const TBigInt value(u"0102");
  // The value is set to the right and filled up with zeros in front; a buffer too small for it
  // gives 0.
  ASSERT_EQ(value.Dump(out, 6), 6);
  EXPECT_EQ(SecTest::ToHex(out, 6), "000000000102");
  EXPECT_EQ(value.Dump(out, 1), 0);

  // Divisors whose top limb is all ones take the other estimate.
  const TBigInt a(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1234"), b(u"FFFFFFFF00000001");
  // Checked by the identity a = q * b + rem with rem below b, which needs no second library.
  ASSERT_TRUE(TBigInt::Div(q, rem, a, b));
  TBigInt back;
  ASSERT_TRUE(TBigInt::Mul(back, q, b));
  // The result is also an operand here, so Add has to cope with that.
  ASSERT_TRUE(TBigInt::Add(back, back, rem));
  EXPECT_EQ(TBigInt::Cmp(back, a), 0);
  EXPECT_LT(TBigInt::Cmp(rem, b), 0);
}
