// The RSA public cipher against openssl pkeyutl: our type-2 blocks opened by its
// private key, its type-1 signatures and raw blocks opened by ours.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/security/crypter.h"
#include "core/security/rsa_public_cipher.h"
#include "tests/support/core_fixture.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/openssl_tool.h"

using RsaPublicCipherBytes = std::vector<unsigned char>;
using ZOLT::TRsaPublicCipher;

namespace {

class RsaPublicCipherTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
  }
  // A key of the given size in the tool's folder as key<bits>.pem, and its public
  // SubjectPublicKeyInfo.
  RsaPublicCipherBytes MakeKey(int bits) {
    const std::string name = "key" + std::to_string(bits);
    EXPECT_TRUE(m_tool.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                           " -out " + name + ".pem"))
        << m_tool.Log();
    EXPECT_TRUE(m_tool.Run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".der"))
        << m_tool.Log();
    return m_tool.Read(name + ".der");
  }
  // openssl's private-key operation on in with the given padding.
  RsaPublicCipherBytes Private(int bits, const char* verb, const RsaPublicCipherBytes& in, const char* padding) {
    m_tool.Write("in.bin", in);
    std::remove(m_tool.Path("out.bin").c_str());
    m_tool.Run(std::string("pkeyutl -") + verb + " -inkey key" + std::to_string(bits) +
               ".pem -pkeyopt rsa_padding_mode:" + padding + " -in in.bin -out out.bin");
    return m_tool.Read("out.bin");
  }

  SecTest::TOpensslTool m_tool;
};

RsaPublicCipherBytes Pattern(size_t n, unsigned char start) {
  RsaPublicCipherBytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(start + i);
  return bytes;
}


TEST_F(RsaPublicCipherTest, EncryptionOpensWithThePrivateKey) {
  for (int bits : {512, 1024, 2048}) {
    const RsaPublicCipherBytes spki = MakeKey(bits);
    TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
    ASSERT_NE(rsa.BerInit(spki.data(), static_cast<int>(spki.size())), 0) << bits;
    const int k = bits / 8;
    ASSERT_EQ(rsa.GetModulusSize(), k);
    EXPECT_EQ(rsa.GetType(), 0);
    const RsaPublicCipherBytes secret = Pattern(48, 3);
    RsaPublicCipherBytes block(static_cast<size_t>(k));
    std::copy(secret.begin(), secret.end(), block.begin());
    ZOLT::TCrypter crypter(rsa);
    ASSERT_EQ(crypter.CryptData(block.data(), 48, true), k);
    EXPECT_EQ(Private(bits, "decrypt", block, "pkcs1"), secret) << m_tool.Log();
    // Without final nothing happens; more than k - 11 bytes are refused.
    EXPECT_EQ(rsa.ProcessData(block.data(), 48, false), 0);
    EXPECT_EQ(rsa.ProcessData(block.data(), k - 10, true), 0);
  }
}

TEST_F(RsaPublicCipherTest, SmallModulusTakesAtMostKMinus11) {
  const RsaPublicCipherBytes spki = MakeKey(512);
  TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
  ASSERT_NE(rsa.BerInit(spki.data(), static_cast<int>(spki.size())), 0);
  RsaPublicCipherBytes block(64);
  EXPECT_EQ(rsa.ProcessData(block.data(), 54, true), 0);
  // 48 bytes leave 13 padding bytes: the private key sees 00 02, 13 non-zero bytes, 00.
  std::fill(block.begin(), block.end(), 0x77);
  ASSERT_EQ(rsa.ProcessData(block.data(), 48, true), 64);
  const RsaPublicCipherBytes raw = Private(512, "decrypt", block, "none");
  ASSERT_EQ(raw.size(), 64u) << m_tool.Log();
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[1], 2);
  for (int i = 2; i < 15; ++i) EXPECT_NE(raw[i], 0) << i;
  EXPECT_EQ(raw[15], 0);
  EXPECT_EQ(RsaPublicCipherBytes(raw.begin() + 16, raw.end()), RsaPublicCipherBytes(48, 0x77));
}

TEST_F(RsaPublicCipherTest, SignatureBlocksOpenWithThePublicKey) {
  const RsaPublicCipherBytes spki = MakeKey(1024);
  TRsaPublicCipher rsa(QUIB::TCipher::kDecrypt);
  ASSERT_NE(rsa.BerInit(spki.data(), static_cast<int>(spki.size())), 0);
  const RsaPublicCipherBytes hashes = Pattern(36, 0x40);

  RsaPublicCipherBytes signature = Private(1024, "sign", hashes, "pkcs1");
  ASSERT_EQ(signature.size(), 128u) << m_tool.Log();
  ASSERT_EQ(rsa.ProcessData(signature.data(), 128, true), 36);
  EXPECT_EQ(RsaPublicCipherBytes(signature.begin(), signature.begin() + 36), hashes);

  struct SCase {
    const char* what;
    RsaPublicCipherBytes block;
    int expected;
  } cases[] = {
      // 00 01 00 and the data: no 0xFF bytes are needed.
      {"no padding bytes", [&] {
         RsaPublicCipherBytes b(128, 0);
         b[1] = 1;
         std::copy(hashes.begin(), hashes.end(), b.end() - 36);
         return b;
       }(), 128 - 3},
      {"type 2", [&] {
         RsaPublicCipherBytes b(128, 0x55);
         b[0] = 0;
         b[1] = 2;
         b[20] = 0;
         return b;
       }(), 0},
      {"no separator", [&] {
         RsaPublicCipherBytes b(128, 0xFF);
         b[0] = 0;
         b[1] = 1;
         return b;
       }(), 0},
  };
  for (auto& c : cases) {
    // The raw private-key operation: openssl decrypts without padding.
    RsaPublicCipherBytes sig = Private(1024, "decrypt", c.block, "none");
    ASSERT_EQ(sig.size(), 128u) << c.what << m_tool.Log();
    EXPECT_EQ(rsa.ProcessData(sig.data(), 128, true), c.expected) << c.what;
  }
  // A signature not below the modulus is refused, as is one longer than the modulus.
  RsaPublicCipherBytes big(128, 0xFF);
  EXPECT_EQ(rsa.ProcessData(big.data(), 128, true), 0);
  RsaPublicCipherBytes longer(129, 1);
  EXPECT_EQ(rsa.ProcessData(longer.data(), 129, true), 0);
}

TEST_F(RsaPublicCipherTest, MalformedKeysAreRefused) {
  const RsaPublicCipherBytes spki = MakeKey(512);
  TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
  for (size_t cut = 0; cut < spki.size(); cut += 7) {
    EXPECT_EQ(rsa.BerInit(spki.data(), static_cast<int>(cut)), 0) << cut;
  }
  RsaPublicCipherBytes wrongTag = spki;
  wrongTag[0] = 0x31;
  EXPECT_EQ(rsa.BerInit(wrongTag.data(), static_cast<int>(wrongTag.size())), 0);
  EXPECT_EQ(rsa.GetModulusSize(), 0);
  RsaPublicCipherBytes block(64);
  EXPECT_EQ(rsa.ProcessData(block.data(), 10, true), 0);
}

// Fresh libcrypto keys, each taken from its SubjectPublicKeyInfo and checked by a round
// trip through libcrypto's private key: a reader or arithmetic fault that hits only some
// moduli shows up as a key refused or a block that does not open.
class RsaPublicCipherFreshKeysTest : public ZoltTest::TCoreFixture {};

// The DER SubjectPublicKeyInfo of key.
RsaPublicCipherBytes RsaPublicCipherSpki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  RsaPublicCipherBytes bytes(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  return bytes;
}

// libcrypto's PKCS#1 v1.5 decryption of block; empty when it fails.
RsaPublicCipherBytes RsaPublicCipherOpen(EVP_PKEY* key, const RsaPublicCipherBytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  RsaPublicCipherBytes out(block.size());
  size_t n = out.size();
  const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &n, block.data(), block.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

TEST_F(RsaPublicCipherFreshKeysTest, EveryFreshKeyIsTakenAndEncryptsForItsPrivateKey) {
  struct SRound {
    int bits;
    int keys;
  } rounds[] = {{1024, 200}, {2048, 12}};
  const RsaPublicCipherBytes secret = Pattern(48, 0x11);
  for (const SRound& round : rounds) {
    const int k = round.bits / 8;
    for (int i = 0; i < round.keys; ++i) {
      EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(round.bits));
      ASSERT_NE(key, nullptr);
      const RsaPublicCipherBytes spki = RsaPublicCipherSpki(key);
      TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
      const bool taken = rsa.BerInit(spki.data(), static_cast<int>(spki.size())) != 0;
      RsaPublicCipherBytes block(static_cast<size_t>(k));
      std::copy(secret.begin(), secret.end(), block.begin());
      const bool encrypted = taken && rsa.ProcessData(block.data(), 48, true) == k;
      const RsaPublicCipherBytes opened = encrypted ? RsaPublicCipherOpen(key, block) : RsaPublicCipherBytes();
      EVP_PKEY_free(key);
      ASSERT_TRUE(taken) << round.bits << " bits, key " << i << ": " << SecTest::ToHex(spki);
      ASSERT_TRUE(encrypted) << round.bits << " bits, key " << i << ": " << SecTest::ToHex(spki);
      ASSERT_EQ(opened, secret) << round.bits << " bits, key " << i << ": " << SecTest::ToHex(spki);
    }
  }
}

}  // namespace
