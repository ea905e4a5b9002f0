// DES, RC2 and RC4 against published known answers and, for the chained modes, against
// libcrypto's legacy provider; the crypter and the BER helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/security/ber.h"
#include "core/security/crypter.h"
#include "core/security/des_cipher.h"
#include "core/security/rc2_cipher.h"
#include "core/security/rc4_cipher.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/openssl_providers.h"

using SecTest::FromHex;
using SecTest::ToHex;
using ZOLT::TDesCipher;
using ZOLT::TRc2Cipher;
using ZOLT::TRc4Cipher;
using CipherBytes = std::vector<unsigned char>;

namespace {

constexpr auto kEncrypt = QUIB::TCipher::kEncrypt;
constexpr auto kDecrypt = QUIB::TCipher::kDecrypt;

// One known answer in hex. The texts are compared with the output of ToHex, so they have to be in
// lower case.
struct SBlockVector {
  const char* key;
  int effectiveBits;  // RC2 only
  const char* plain;
  const char* cipher;
};

// Encrypts the block in place and then decrypts that result, so the second half also proves the
// round trip. ECB leaves the chaining value out, and make builds the cipher, which lets one check
// serve both DES and RC2.
template <class TMake>
void CheckEcb(const SBlockVector& v, TMake make) {
  const CipherBytes key = FromHex(v.key);
  CipherBytes block = FromHex(v.plain);
  auto encrypt = make(kEncrypt, key, v.effectiveBits);
  encrypt->SetMode(QUIB::TBlockCipher::kEcb);
  ASSERT_EQ(encrypt->ProcessData(block.data(), 8, false), 8);
  EXPECT_EQ(ToHex(block), v.cipher) << "key " << v.key;
  auto decrypt = make(kDecrypt, key, v.effectiveBits);
  decrypt->SetMode(QUIB::TBlockCipher::kEcb);
  ASSERT_EQ(decrypt->ProcessData(block.data(), 8, false), 8);
  EXPECT_EQ(ToHex(block), v.plain) << "key " << v.key;
}

// Takes the first 8 key bytes, so a longer key may be passed. The last parameter is there only to
// give both makers the same signature.
std::unique_ptr<QUIB::TBlockCipher> MakeDes(QUIB::TCipher::ECipherOp op, const CipherBytes& key, int) {
  return std::make_unique<TDesCipher>(op, key.data(), 8);
}
// Key length and effective bits are passed separately, since RC2 lets them differ.
std::unique_ptr<QUIB::TBlockCipher> MakeRc2(QUIB::TCipher::ECipherOp op, const CipherBytes& key, int bits) {
  return std::make_unique<TRc2Cipher>(op, key.data(), static_cast<int>(key.size()), bits);
}

// One CBC pass of libcrypto (legacy provider) over data, for comparison.
CipherBytes OpenSslCbc(const char* name, const CipherBytes& key, const CipherBytes& iv,
                       const CipherBytes& data, int rc2Bits) {
  // DES-CBC and RC2-CBC come from OpenSSL's legacy provider, so without it the fetch below finds
  // nothing.
  SecTest::LoadOpensslProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(cipher, nullptr) << name;
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Selects the cipher without a key, so that the RC2 key length and effective bits can still be
  // set before the key is expanded.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  // Zero stands for DES, whose key length is fixed.
  if (rc2Bits) {
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  }
  // The null cipher keeps the one chosen above; this call brings in the key and, if there is one,
  // the IV.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // Without padding the output is as long as the input, which therefore has to be whole blocks of
  // 8 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  CipherBytes out(data.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  // Cuts off the spare room, leaving the bytes really written.
  out.resize(static_cast<size_t>(n + tail));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

CipherBytes RandomBytes(std::mt19937& random, size_t n) {
  CipherBytes bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

}  // namespace

TEST(DesCipherTest, KnownAnswers) {
  // A key of 01 bytes has only parity bits set and so acts as the zero key; the rows with it and a
  // single plaintext bit test the data path, and the one starting with 80 sets a single key bit.
  const SBlockVector vectors[] = {
      {"133457799bbcdff1", 0, "0123456789abcdef", "85e813540f0ab405"},
      {"0101010101010101", 0, "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", 0, "4000000000000000", "dd7f121ca5015619"},
      {"8001010101010101", 0, "0000000000000000", "95a8d72813daa94d"},
      {"0123456789abcdef", 0, "4e6f772069732074", "3fa40e8a984d4815"},
      // Parity bits do not take part: the same key with every low bit flipped.
      {"0022446688aaccee", 0, "4e6f772069732074", "3fa40e8a984d4815"},
  };
  for (const auto& v : vectors) CheckEcb(v, MakeDes);
}

TEST(Rc2CipherTest, Rfc2268Vectors) {
  // Key length and effective bits vary independently: a one-byte key runs with 64 bits, and the
  // same 16-byte key gives different results for 64 and 128. The values 63 and 129 cover lengths
  // that are not whole bytes.
  const SBlockVector vectors[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
       "0000000000000000", "5b78d3a43dfff1f1"},
  };
  for (const auto& v : vectors) CheckEcb(v, MakeRc2);
}

TEST(Rc2CipherTest, EffectiveLengthZeroMeans1024) {
  const CipherBytes key = FromHex("88bca90e90875a7f0f79c384627bafb2");
  CipherBytes a(8, 0x5A), b(8, 0x5A);
  // The two ciphers are compared with each other, so no known answer is needed.
  TRc2Cipher zero(kEncrypt, key.data(), 16, 0), full(kEncrypt, key.data(), 16, 1024);
  zero.SetMode(QUIB::TBlockCipher::kEcb);
  full.SetMode(QUIB::TBlockCipher::kEcb);
  zero.ProcessData(a.data(), 8, false);
  full.ProcessData(b.data(), 8, false);
  EXPECT_EQ(a, b);
}

TEST(BlockCipherTest, CbcMatchesLibcryptoAndRoundTrips) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Between 1 and 40 whole blocks, as neither side pads in this test.
    const CipherBytes data = RandomBytes(random, 8 * (1 + random() % 40));
    const CipherBytes iv = RandomBytes(random, 8);
    const CipherBytes desKey = RandomBytes(random, 8);
    // From 5 to 16 bytes, while the effective bits below stay at 40 or 128 whatever the length.
    const CipherBytes rc2Key = RandomBytes(random, 5 + random() % 12);
    struct SCase {
      std::unique_ptr<QUIB::TBlockCipher> encrypt, decrypt;
      CipherBytes expected;
    } cases[] = {
        {MakeDes(kEncrypt, desKey, 0), MakeDes(kDecrypt, desKey, 0),
         OpenSslCbc("DES-CBC", desKey, iv, data, 0)},
        {MakeRc2(kEncrypt, rc2Key, 40), MakeRc2(kDecrypt, rc2Key, 40),
         OpenSslCbc("RC2-CBC", rc2Key, iv, data, 40)},
        {MakeRc2(kEncrypt, rc2Key, 128), MakeRc2(kDecrypt, rc2Key, 128),
         OpenSslCbc("RC2-CBC", rc2Key, iv, data, 128)},
    };
    for (auto& c : cases) {
      CipherBytes work = data;
      // Mode and IV go in through the crypter, so the cipher's own SetMode and SetIv are not
      // called here.
      ZOLT::TCrypter encrypter(*c.encrypt, QUIB::TBlockCipher::kCbc, iv.data());
      // Two calls without final chain on from one to the other.
      const int half = static_cast<int>(data.size() / 16 * 8);
      // The first part is rounded down to whole blocks: 24 bytes split into 8 and 16. With a
      // single block it is empty, and the call has to return 0 without disturbing the chain.
      ASSERT_EQ(encrypter.CryptData(work.data(), half, false), half);
      ASSERT_EQ(encrypter.CryptData(work.data() + half, static_cast<int>(data.size()) - half, false),
                static_cast<int>(data.size()) - half);
      EXPECT_EQ(ToHex(work), ToHex(c.expected));
      ZOLT::TCrypter decrypter(*c.decrypt, QUIB::TBlockCipher::kCbc, iv.data());
      // Decrypts in one call what was encrypted in two, so the split must leave no trace in the
      // data.
      ASSERT_EQ(decrypter.CryptData(work.data(), static_cast<int>(work.size()), false),
                static_cast<int>(work.size()));
      EXPECT_EQ(work, data);
    }
  }
}

TEST(BlockCipherTest, PartialBlockWithoutFinalIsRefusedUntouched) {
  const CipherBytes key(16, 0x11);
  std::unique_ptr<QUIB::TBlockCipher> ciphers[] = {MakeDes(kEncrypt, key, 0),
                                                   MakeRc2(kEncrypt, key, 128)};
  for (auto& cipher : ciphers) {
    // One and a half blocks. Even the complete first block has to stay unchanged, so the length is
    // checked before anything is processed.
    CipherBytes data(12, 0xAB);
    EXPECT_EQ(cipher->ProcessData(data.data(), 12, false), 0);
    EXPECT_EQ(data, CipherBytes(12, 0xAB));
  }
}

TEST(BlockCipherTest, FinalPadsAndUnpads) {
  const CipherBytes key(8, 0x42), iv(8, 0x24);
  TDesCipher encrypt(kEncrypt, key.data(), 8), decrypt(kDecrypt, key.data(), 8);
  encrypt.SetIv(iv.data());
  decrypt.SetIv(iv.data());
  // Padding grows the data in place, so the buffer needs room for the next whole block: 13 bytes
  // become 16.
  CipherBytes data(16, 0);
  for (int i = 0; i < 13; ++i) data[i] = static_cast<unsigned char>(i);
  const CipherBytes plain(data.begin(), data.begin() + 13);
  ASSERT_EQ(encrypt.ProcessData(data.data(), 13, true), 16);
  // The final decrypting call returns the length without the padding, which is how the caller
  // learns that 13 bytes are real.
  ASSERT_EQ(decrypt.ProcessData(data.data(), 16, true), 13);
  EXPECT_EQ(CipherBytes(data.begin(), data.begin() + 13), plain);
}

TEST(Rc4CipherTest, KnownKeyStreams) {
  // With zeros as plaintext the output is the key stream itself; 64 hex digits cover its first 32
  // bytes.
  struct SCase {
    std::string key, plain, cipher;
  } cases[] = {
      // RFC 6229, offsets 0 and 16.
      {"0102030405", std::string(64, '0'),
       "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", std::string(64, '0'),
       "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
      {"4b6579", "506c61696e74657874", "bbf316e8d940af0ad3"},          // "Key", "Plaintext"
      {"57696b69", "7065646961", "1021bf0420"},                        // "Wiki", "pedia"
      {"536563726574", "41747461636b206174206461776e", "45a01f645fc35b383552544b9bf5"},
  };
  for (const auto& c : cases) {
    const CipherBytes key = FromHex(c.key);
    CipherBytes data = FromHex(c.plain);
    TRc4Cipher rc4(kEncrypt, key.data(), static_cast<int>(key.size()));
    EXPECT_EQ(rc4.GetType(), 2);
    ASSERT_EQ(rc4.ProcessData(data.data(), static_cast<int>(data.size()), false),
              static_cast<int>(data.size()));
    EXPECT_EQ(ToHex(data), c.cipher) << "key " << c.key;
  }
}

// A final call puts the key stream back to its start, so two equal inputs give equal outputs.
// Without it the next call goes on where the last one stopped.
TEST(Rc4CipherTest, FinalRestartsTheKeyStreamAndPiecesCarryOn) {
  const CipherBytes key = FromHex("0102030405");
  TRc4Cipher rc4(kEncrypt, key.data(), 5);
  CipherBytes first(16, 0), second(16, 0);
  rc4.ProcessData(first.data(), 16, true);
  rc4.ProcessData(second.data(), 16, true);
  EXPECT_EQ(first, second);
  CipherBytes whole(32, 0), pieces(32, 0);
  // Ends with final, so the pieces below start from the beginning of the stream again.
  rc4.ProcessData(whole.data(), 32, true);
  rc4.ProcessData(pieces.data(), 10, false);
  // 10 and 22 bytes together cover the same 32 as the single call.
  rc4.ProcessData(pieces.data() + 10, 22, false);
  EXPECT_EQ(whole, pieces);
}

TEST(CipherBerTest, AlgorithmIdentifiers) {
  const CipherBytes key(16, 1), iv = FromHex("0001020304050607");
  TDesCipher des(kEncrypt, key.data(), 8);
  des.SetIv(iv.data());
  unsigned char out[64];
  // 21 bytes: a two-byte header and 19 of contents, made up of the 7-byte algorithm identifier and
  // a 12-byte sequence holding the IV.
  ASSERT_EQ(des.BerDump(out, sizeof(out)), 21);
  EXPECT_EQ(ToHex(out, 21), "3013" "06052b0e030207" "300a" "04080001020304050607");
  // One byte too few gives 0 and not a cut-off structure.
  EXPECT_EQ(des.BerDump(out, 20), 0);
  EXPECT_EQ(des.BerInit(out, 21), 0);

  // The effective bits are written as a code and not as the number itself: 128 becomes 3a, 56
  // becomes 78 and 40 becomes a0. As a0 has its top bit set, the signed integer needs a 00 in
  // front, which makes both enclosing lengths one larger: 1a for 19 and 0e for 0d.
  struct SCase {
    int bits;
    const char* der;
  } rc2Cases[] = {
      {128, "301906082a864886f70d0302" "300d02013a" "04080001020304050607"},
      {56, "301906082a864886f70d0302" "300d020178" "04080001020304050607"},
      {40, "301a06082a864886f70d0302" "300e020200a0" "04080001020304050607"},
  };
  for (const auto& c : rc2Cases) {
    TRc2Cipher rc2(kEncrypt, key.data(), 16, c.bits);
    rc2.SetIv(iv.data());
    const int n = rc2.BerDump(out, sizeof(out));
    EXPECT_EQ(ToHex(out, static_cast<size_t>(n)), c.der) << c.bits;
  }
  // 64 effective bits are usable for encrypting but give no identifier, even with the same 16-byte
  // key as above.
  TRc2Cipher odd(kEncrypt, key.data(), 16, 64);
  EXPECT_EQ(odd.BerDump(out, sizeof(out)), 0);
  TRc4Cipher rc4(kEncrypt, key.data(), 16);
  EXPECT_EQ(rc4.BerDump(out, sizeof(out)), 0);
}

// The total is header plus contents: 30 82 01 00 announces 256 bytes behind 4 of header, so 260.
// An indefinite length counts the header alone, hence 2. Input that is cut short, has more than
// four length bytes or claims more than is there gives 0.
TEST(BerTest, DecodeTable) {
  struct SCase {
    std::string bytes;
    int total;
    int tag, length;
  } cases[] = {
      {"3082 0100" + std::string(512, 'a'), 260, 0x30, 256},
      {"3082 0100" + std::string(510, 'a'), 0, 0, 0},  // one content byte missing
      {"0403 010203", 5, 0x04, 3},
      {"0500", 2, 0x05, 0},
      {"3080 0000", 2, 0x30, ZOLT::kBerIndefinite},
      {"0481 05 0102030405", 8, 0x04, 5},
      {"0481", 0, 0, 0},                       // length bytes missing
      {"30", 0, 0, 0},                         // below two bytes
      {"0485 0000000001 00", 0, 0, 0},         // five length bytes
      {"0484 7fffffff 00", 0, 0, 0},           // contents past the end
      {"0484 ffffffff 00", 0, 0, 0},           // a length beyond any size
  };
  for (const auto& c : cases) {
    const CipherBytes bytes = FromHex(c.bytes);
    // Starts out with wrong values in all three fields, so the checks below show that a failed
    // decode clears them.
    ZOLT::SBerValue value{0xEE, 99, bytes.data()};
    EXPECT_EQ(ZOLT::BerDecode(bytes.data(), static_cast<int>(bytes.size()), &value), c.total)
        << c.bytes.substr(0, 16);
    EXPECT_EQ(value.tag, c.tag);
    EXPECT_EQ(value.length, c.length);
    // Contents is set after every success, even for a length of 0, and null only after a failure.
    EXPECT_EQ(value.contents == nullptr, c.total == 0);
  }
}

// Lengths up to 127 take one byte. Longer ones take 80 plus the number of length bytes, then the
// length in as few bytes as possible: 300 is 82 01 2c, and 0x10000 needs three bytes, 83 01 00 00.
TEST(BerTest, EncodeTable) {
  struct SCase {
    int32_t length;
    const char* header;
  } cases[] = {{0, "0400"}, {127, "047f"}, {128, "048180"}, {200, "0481c8"},
               {300, "0482012c"}, {0x10000, "0483010000"}, {ZOLT::kBerIndefinite, "0480"}};
  for (const auto& c : cases) {
    unsigned char out[8];
    // Without contents only the header is written, and the count returned covers just that, even
    // though the length speaks of more.
    const ZOLT::SBerValue value{0x04, c.length, nullptr};
    const int n = ZOLT::BerEncode(out, sizeof(out), &value);
    EXPECT_EQ(ToHex(out, static_cast<size_t>(n)), c.header);
  }
  const CipherBytes contents = FromHex("0a0b0c");
  const ZOLT::SBerValue value{0x04, 3, contents.data()};
  // Exactly the 2 header and 3 content bytes; offered one byte less, the encoder returns 0.
  unsigned char out[5];
  ASSERT_EQ(ZOLT::BerEncode(out, 5, &value), 5);
  EXPECT_EQ(ToHex(out, 5), "04030a0b0c");
  EXPECT_EQ(ZOLT::BerEncode(out, 4, &value), 0);
}
