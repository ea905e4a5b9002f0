// AES against FIPS-197 and SP 800-38A, and the block modes of TBlockCipher: padding
// on the final call, chaining across calls, refused lengths. Every test runs twice:
// with the processor's AES instructions where it has them, and with the portable code.
#include "runtime/aes.h"

#include <gtest/gtest.h>
#include <string.h>

#include "runtime/cpu_features.h"
#include "tests/support/hex_bytes.h"

#include <string>
#include <vector>

namespace {

using QUIB::TAesCipher;
using QUIB::TBlockCipher;
using QUIB::TCipher;

using SecTest::FromHex;

using SecTest::ToHex;

// The parameter forces the portable code.
class Aes : public ::testing::TestWithParam<bool> {
 protected:
  // The switch outlives the fixture object, so TearDown puts it back to false; otherwise a
  // portable run would leave the setting behind for whatever test follows.
  void SetUp() override { QUIB::QuibForcePortableCrypto(GetParam()); }
  void TearDown() override { QUIB::QuibForcePortableCrypto(false); }
};

// All of these are hex text, two digits to a byte. kSpPlain holds 64 bytes, four AES blocks, and
// the substr calls below count digits: substr(0, 32) is the first 16 bytes.
const std::string kSpKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kSpKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kSpIv = "000102030405060708090a0b0c0d0e0f";
const std::string kSpPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Each case encrypts one block in place and then decrypts that same buffer, so the second check
// starts from the first one's output. The keys are 16, 24 and 32 bytes long.
TEST_P(Aes, Fips197Blocks) {
  const struct {
    const char* key;
    const char* cipherText;
  } kCases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : kCases) {
    const auto key = FromHex(c.key);
    auto block = FromHex("00112233445566778899aabbccddeeff");
    TAesCipher encrypt(TCipher::kEncrypt, key.data(), static_cast<int>(key.size()));
    encrypt.ProcessBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), c.cipherText) << key.size();
    TAesCipher decrypt(TCipher::kDecrypt, key.data(), static_cast<int>(key.size()));
    decrypt.ProcessBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), "00112233445566778899aabbccddeeff") << key.size();
  }
}

// SP 800-38A F.1.1, F.2.1, F.2.5: four blocks, given in two non-final calls so that the
// chaining must carry over, then decrypted back the same way.
TEST_P(Aes, Sp80038aModesAcrossCalls) {
  const struct {
    const std::string& key;
    TBlockCipher::ECipherMode mode;
    const char* cipherText;
  } kCases[] = {
      {kSpKey128, TBlockCipher::kEcb,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {kSpKey128, TBlockCipher::kCbc,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {kSpKey256, TBlockCipher::kCbc,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const auto iv = FromHex(kSpIv);
  for (const auto& c : kCases) {
    const auto key = FromHex(c.key);
    auto data = FromHex(kSpPlain);
    // The buffer is not refilled between the two directions: decryption works on the ciphertext
    // that encryption has just left there. Each direction gets a new cipher, so its chain starts
    // at the IV.
    for (TCipher::ECipherOp op : {TCipher::kEncrypt, TCipher::kDecrypt}) {
      TAesCipher aes(op, key.data(), static_cast<int>(key.size()));
      aes.SetMode(c.mode);
      aes.SetIv(iv.data());
      EXPECT_EQ(aes.ProcessData(data.data(), 16, false), 16);
      // This call starts at the second block. In CBC it needs the last ciphertext block of the
      // call before as its chain value; starting from the IV again would make the second block
      // wrong.
      EXPECT_EQ(aes.ProcessData(data.data() + 16, 48, false), 48);
      EXPECT_EQ(ToHex(data.data(), 64), op == TCipher::kEncrypt ? c.cipherText : kSpPlain)
          << c.mode << " " << key.size() << " op " << op;
    }
  }
}

// Both ciphers live through the whole test and get their IV only once. The second round can match
// the first only if a final call sets the chain back to that IV.
TEST_P(Aes, FinalCallPadsAndStripsAndRestartsFromTheIv) {
  const auto key = FromHex(kSpKey128);
  const auto iv = FromHex(kSpIv);
  TAesCipher encrypt(TCipher::kEncrypt, key.data(), 16);
  encrypt.SetIv(iv.data());
  TAesCipher decrypt(TCipher::kDecrypt, key.data(), 16);
  decrypt.SetIv(iv.data());

  // 16 bytes give 32: a whole block of padding value 16 (as PKCS#7 tools give it).
  for (int round = 0; round < 2; ++round) {
    std::vector<unsigned char> data = FromHex(kSpPlain.substr(0, 32));
    // The padding is written behind the 16 input bytes, so the buffer must already have room for
    // the block that the final call adds.
    data.resize(32);
    ASSERT_EQ(encrypt.ProcessData(data.data(), 16, true), 32);
    EXPECT_EQ(ToHex(data.data(), 32),
              "7649abac8119b246cee98e9b12e9197d8964e0b149c10b7b682e6e39aaeb731c")
        << round;
    // The last decrypted byte is 16, so 32 - 16 = 16 bytes are reported.
    EXPECT_EQ(decrypt.ProcessData(data.data(), 32, true), 16);
    EXPECT_EQ(ToHex(data.data(), 16), kSpPlain.substr(0, 32));
  }

  // 10 bytes give one block padded with six bytes of value 6.
  std::vector<unsigned char> data = FromHex(kSpPlain.substr(0, 20));
  // 10 bytes of data and 6 of padding fill exactly one block, so 16 bytes of room are enough here.
  data.resize(16);
  ASSERT_EQ(encrypt.ProcessData(data.data(), 10, true), 16);
  EXPECT_EQ(ToHex(data.data(), 16), "ac96064cf87e686edcf876706b5137b1");
  ASSERT_EQ(decrypt.ProcessData(data.data(), 16, true), 10);
  EXPECT_EQ(ToHex(data.data(), 10), kSpPlain.substr(0, 20));
}

// A refusal is a return value of 0 with the buffer untouched. Encryption refuses a partial block
// when the call is not final; decryption refuses one on a final call as well, since ciphertext
// comes in whole blocks.
TEST_P(Aes, RefusedLengthsChangeNothing) {
  const auto key = FromHex(kSpKey128);
  TAesCipher encrypt(TCipher::kEncrypt, key.data(), 16);
  encrypt.SetIv(nullptr);
  unsigned char data[48];
  memset(data, 0x5a, sizeof data);
  EXPECT_EQ(encrypt.ProcessData(data, 10, false), 0);
  TAesCipher decrypt(TCipher::kDecrypt, key.data(), 16);
  decrypt.SetIv(nullptr);
  EXPECT_EQ(decrypt.ProcessData(data, 20, false), 0);
  EXPECT_EQ(decrypt.ProcessData(data, 20, true), 0);
  // The loop covers the whole buffer, so it would also notice a write past the 10 or 20 bytes that
  // were passed.
  for (unsigned char byte : data) ASSERT_EQ(byte, 0x5a);
  // An empty final decryption has no padding byte to read.
  EXPECT_EQ(decrypt.ProcessData(data + 16, 0, true), 0);
}

// The padding is not checked: the count drops min(last byte, 16) bytes.
TEST_P(Aes, DecryptDropsUncheckedPadding) {
  // With a last byte of 0x03 the result is 32 - 3 = 29, although the bytes before it are 0x41 and
  // not 3. 0x20 is 32 but is capped at 16, leaving 16, and 0x00 drops nothing.
  const auto key = FromHex(kSpKey128);
  const struct {
    unsigned char last;
    int expected;
  } kCases[] = {{0x00, 32}, {0x03, 29}, {0x10, 16}, {0x20, 16}, {0xff, 16}};
  for (const auto& c : kCases) {
    unsigned char data[32];
    memset(data, 0x41, sizeof data);
    data[31] = c.last;
    TAesCipher encrypt(TCipher::kEncrypt, key.data(), 16);
    encrypt.SetMode(TBlockCipher::kEcb);
    // The call is not final, so no padding is added and the chosen last byte is the one that the
    // final decryption reads.
    ASSERT_EQ(encrypt.ProcessData(data, 32, false), 32);
    TAesCipher decrypt(TCipher::kDecrypt, key.data(), 16);
    decrypt.SetMode(TBlockCipher::kEcb);
    EXPECT_EQ(decrypt.ProcessData(data, 32, true), c.expected) << int(c.last);
  }
}

TEST_P(Aes, ZeroIvCbcMatchesEcbOnTheFirstBlock) {
  const auto key = FromHex(kSpKey128);
  auto cbc = FromHex(kSpPlain);
  auto ecb = cbc;
  // No mode is set on this cipher: it relies on CBC being the mode that a new cipher starts with.
  TAesCipher a(TCipher::kEncrypt, key.data(), 16);
  a.SetIv(nullptr);
  TAesCipher b(TCipher::kEncrypt, key.data(), 16);
  b.SetMode(TBlockCipher::kEcb);
  a.ProcessData(cbc.data(), 32, false);
  b.ProcessData(ecb.data(), 32, false);
  // A null IV acts as sixteen zero bytes. XOR with zeros changes nothing, so both modes encrypt
  // the same first block; the second CBC block is mixed with the first ciphertext block and so
  // differs.
  EXPECT_EQ(ToHex(cbc.data(), 16), ToHex(ecb.data(), 16));
  EXPECT_NE(ToHex(cbc.data() + 16, 16), ToHex(ecb.data() + 16, 16));
}

TEST_P(Aes, SetOpSwitchesDirection) {
  const auto key = FromHex(kSpKey256);
  const auto iv = FromHex(kSpIv);
  auto data = FromHex(kSpPlain);
  TAesCipher aes(TCipher::kEncrypt, key.data(), 32);
  aes.SetIv(iv.data());
  ASSERT_EQ(aes.ProcessData(data.data(), 64, false), 64);
  aes.SetOp(TCipher::kDecrypt);
  // The encryption was not final, so its chain has moved on to the last ciphertext block.
  // Decryption has to begin at the IV again or its first block would come out wrong.
  aes.SetIv(iv.data());
  ASSERT_EQ(aes.ProcessData(data.data(), 64, false), 64);
  EXPECT_EQ(ToHex(data.data(), 64), kSpPlain);
}

TEST_P(Aes, KindPropertiesAndUnsupportedKeyLength) {
  const auto key = FromHex(kSpKey256);
  TAesCipher aes(TCipher::kEncrypt, key.data(), 32);
  EXPECT_EQ(aes.GetType(), 1);
  EXPECT_EQ(aes.GetBlockSize(), 16);
  unsigned char ber[8] = {0x30, 0};
  EXPECT_EQ(aes.BerInit(ber, sizeof ber), 0);
  EXPECT_EQ(aes.BerDump(ber, sizeof ber), 0);

  // No schedule for a 20-byte key: nothing is processed, and a block is never handed
  // back unencrypted.
  TAesCipher unkeyed(TCipher::kEncrypt, key.data(), 20);
  unkeyed.SetIv(nullptr);
  unsigned char data[32];
  memset(data, 0x77, sizeof data);
  EXPECT_EQ(unkeyed.ProcessData(data, 16, true), 0);
  EXPECT_EQ(data[0], 0x77);
  unkeyed.ProcessBlock(data);
  // ProcessBlock clears the block where ProcessData left its buffer alone, so the two behave
  // differently without a key.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(data[i], 0);
}

// A long message in pieces of every mode and key size gives the same bytes on both
// paths (the accelerated one runs eight blocks at a time, then single blocks).
TEST_P(Aes, LongMessagesMatchThePortableCode) {
  // 601 bytes: 37 whole blocks and 9 bytes over. Padding adds 7 bytes, which makes 608, or 38
  // blocks.
  std::vector<unsigned char> message(16 * 37 + 9);
  for (size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<unsigned char>(i * 31 + 7);
  }
  const auto iv = FromHex(kSpIv);
  // Runs one message through a new cipher in two calls and returns the result. The data is taken
  // by value, so the caller's vector stays as it was and can be used again.
  const auto run = [&](bool portable, int keyLen, TBlockCipher::ECipherMode mode,
                       TCipher::ECipherOp op, std::vector<unsigned char> data) {
    QUIB::QuibForcePortableCrypto(portable);
    // Shorter keys are simply the first 16 or 24 bytes of this one.
    const auto key = FromHex(kSpKey256);
    TAesCipher aes(op, key.data(), keyLen);
    aes.SetMode(mode);
    aes.SetIv(iv.data());
    const int whole = static_cast<int>(data.size()) / 16 * 16;
    // Eleven blocks are one group of eight and three single ones. The 27 blocks that remain,
    // counting the padded one, are three groups and three single ones, so both calls go through
    // both loops.
    int n = aes.ProcessData(data.data(), 16 * 11, false);
    if (op == TCipher::kEncrypt) {
      // Padding can add up to 16 bytes. Growing the vector may move it, so data.data() is taken
      // again afterwards, and the length comes from message because data.size() now includes the
      // spare room.
      data.resize(data.size() + 16);
      n += aes.ProcessData(data.data() + n, static_cast<int>(message.size()) - n, true);
    } else {
      n += aes.ProcessData(data.data() + n, whole - n, true);
    }
    // Cuts off the spare room after encryption and the padding after decryption: 608 or 601 bytes
    // remain.
    data.resize(static_cast<size_t>(n));
    // Puts back the path that the running test was started with.
    QUIB::QuibForcePortableCrypto(GetParam());
    return data;
  };
  for (int keyLen : {16, 24, 32}) {
    for (auto mode : {TBlockCipher::kCbc, TBlockCipher::kEcb}) {
      const std::string where = std::to_string(keyLen) + " mode " + std::to_string(mode);
      // The portable ciphertext is the yardstick: the other path must produce the same bytes, and
      // both paths must decrypt it to the message.
      const auto sealed = run(true, keyLen, mode, TCipher::kEncrypt, message);
      ASSERT_EQ(sealed.size(), 16u * 38) << where;
      EXPECT_EQ(run(false, keyLen, mode, TCipher::kEncrypt, message), sealed) << where;
      EXPECT_EQ(run(false, keyLen, mode, TCipher::kDecrypt, sealed), message) << where;
      EXPECT_EQ(run(true, keyLen, mode, TCipher::kDecrypt, sealed), message) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Aes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The returned word becomes the end of the test's name, as in
                           // Paths/Aes.Fips197Blocks/Portable, so a failure shows which path it
                           // came from.
                           return info.param ? "Portable" : "Accelerated";
                         });

}  // namespace
