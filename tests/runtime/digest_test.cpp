// Digests against published vectors (RFC 1320, RFC 1321, FIPS 180-2), the padding
// boundaries, split updates, reuse after Finish, and the CRC-32 kind. The digest tests
// run twice: with the processor's SHA extensions where it has them, and with the
// portable code.
#include "runtime/digest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "tests/support/hex_bytes.h"

namespace {

using QUIB::TMessageDigest;

using SecTest::ToHex;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reports a size mismatch with EXPECT because ASSERT cannot be used in a function that returns a
// value. The digest is left reset by Finish, so a caller may pass the same object again for
// another message. The longest message in the tests, 1,000,000 bytes, fits the int length that
// Update takes.
std::string DigestOf(TMessageDigest& digest, const std::string& message) {
  digest.Update(Bytes(message), static_cast<int>(message.size()));
  unsigned char out[TMessageDigest::kMaxDigestSize];
  const int size = digest.Finish(out, sizeof out);
  EXPECT_EQ(size, digest.GetDigestSize());
  return ToHex(out, size);
}

enum EKind { kMd4, kMd5, kSha1, kSha256 };

// The parameter forces the portable code.
class Digest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before the test body makes a digest, so the setting holds for the whole life of each
  // object.
  void SetUp() override { QUIB::QuibForcePortableCrypto(GetParam()); }
  // The setting outlives the fixture, so it is put back to false; otherwise later tests would stay
  // on the portable code.
  void TearDown() override { QUIB::QuibForcePortableCrypto(false); }
};

// Gives each caller a fresh object owned through the base type. The switch has no default, so a
// compiler can warn when a new kind has no case; the null return covers a value outside the enum.
std::unique_ptr<TMessageDigest> Make(EKind kind) {
  switch (kind) {
    case kMd4: return std::unique_ptr<TMessageDigest>(new QUIB::TMd4Digest(0));
    case kMd5: return std::unique_ptr<TMessageDigest>(new QUIB::TMd5Digest(0));
    case kSha1: return std::unique_ptr<TMessageDigest>(new QUIB::TShaDigest);
    case kSha256: return std::unique_ptr<TMessageDigest>(new QUIB::TSha256Digest);
  }
  return nullptr;
}

struct SVector {
  EKind kind;
  std::string message;
  // Lower-case hex without separators, the form ToHex gives. It is compared with a std::string, so
  // by content and not by pointer.
  const char* digest;
};

// 80 bytes make one full 64-byte block and leave 16 bytes for the last one. These strings stand
// before kVectors because objects in one source file are initialized in order, and the table
// copies them.
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 56 characters are 448 bits, the shortest length whose padding spills into a second block.
const std::string kFips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Padding adds one marker byte and an 8-byte length. 55 + 1 + 8 = 64 still fits one block, 56
// needs a second, and 64 adds a block of nothing but padding. 119 and 120 are the same two edges
// one block later: 64 + 55 and 64 + 56.
const SVector kVectors[] = {
    // RFC 1320
    {kMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {kMd4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {kMd4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {kMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {kMd4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {kMd4, kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {kMd4, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {kMd4, std::string(55, 'a'), "c889c81dd86c4d2e025778944ea02881"},
    {kMd4, std::string(56, 'a'), "d5f9a9e9257077a5f08b0b92f348b0ad"},
    {kMd4, std::string(64, 'a'), "52f5076fabd22680234a3fa9f9dc5732"},
    // RFC 1321
    {kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {kMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {kMd5, kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {kMd5, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {kMd5, std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {kMd5, std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {kMd5, std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {kMd5, std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    // FIPS 180-2
    {kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kSha1, kFips448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kSha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {kSha1, std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {kSha1, std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {kSha1, std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {kSha1, std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
    {kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kSha256, kFips448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kSha256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {kSha256, std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {kSha256, std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {kSha256, std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {kSha256, std::string(65, 'a'),
     "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
};

TEST_P(Digest, PublishedVectors) {
  for (const SVector& v : kVectors) {
    auto digest = Make(v.kind);
    EXPECT_EQ(DigestOf(*digest, v.message), v.digest)
        << "kind " << v.kind << ", " << v.message.size() << " bytes";
  }
}

TEST_P(Digest, FinishResetsForTheNextMessage) {
  for (EKind kind : {kMd4, kMd5, kSha1, kSha256}) {
    auto digest = Make(kind);
    // The 80-byte message leaves both a changed chaining state and 16 buffered bytes behind, so
    // anything Finish failed to clear would alter the second digest. The different message below
    // rules out a digest that ignores its input.
    const std::string first = DigestOf(*digest, kDigits80);
    EXPECT_EQ(DigestOf(*digest, kDigits80), first) << kind;
    EXPECT_NE(DigestOf(*digest, "abc"), first) << kind;
  }
}

// Every split of a message into two updates, and byte-at-a-time feeding, give the
// digest of the whole: the block buffer and the bit count carry across calls.
TEST_P(Digest, SplitUpdatesMatchOneUpdate) {
  std::string message;
  // The cast keeps the value modulo 256. Since 7 is odd, the 200 bytes are all different, so a
  // byte that is lost, repeated or moved changes the input of the digest.
  for (int i = 0; i < 200; ++i) message += static_cast<char>(i * 7 + 3);
  for (EKind kind : {kMd4, kMd5, kSha1, kSha256}) {
    auto digest = Make(kind);
    const std::string whole = DigestOf(*digest, message);
    // Both ends are included: cut 0 and cut 200 each make one of the two updates empty. On the way
    // the cut passes the block edges 64, 128 and 192.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
      digest->Update(Bytes(message), static_cast<int>(cut));
      digest->Update(Bytes(message) + cut, static_cast<int>(message.size() - cut));
      // 32 bytes hold the largest digest here, SHA-256. Finish fills the buffer while the
      // arguments of ToHex are evaluated, so ToHex reads finished bytes.
      unsigned char out[32];
      ASSERT_EQ(ToHex(out, digest->Finish(out, 32)), whole) << kind << " cut " << cut;
    }
    // Uses the same object as the 201 splits before it, so it also relies on each Finish having
    // reset the state.
    for (size_t i = 0; i < message.size(); ++i) digest->Update(Bytes(message) + i, 1);
    unsigned char out[32];
    EXPECT_EQ(ToHex(out, digest->Finish(out, 32)), whole) << kind;
  }
}

TEST_P(Digest, TooSmallOutputWritesNothing) {
  QUIB::TSha256Digest digest;
  digest.Update(Bytes("abc"), 3);
  unsigned char out[32];
  // The fill makes a stray write visible; the first and last bytes are checked after the refused
  // call.
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(digest.Finish(out, 16), 0);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[31], 0xEE);
  // Nothing was lost: the message can still be finished.
  EXPECT_EQ(digest.Finish(out, 32), 32);
  EXPECT_EQ(ToHex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 0 means "the buffer holds the digest".
  digest.Update(Bytes("abc"), 3);
  // With size 0 Finish makes no check against the buffer, so the caller must provide the full 32
  // bytes.
  EXPECT_EQ(digest.Finish(out, 0), 32);
  EXPECT_EQ(ToHex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Digest, DeletingThroughTheBase) {
  TMessageDigest* digest = new QUIB::TSha256Digest;
  ASSERT_NE(digest, nullptr);
  delete digest;  // runs the derived destructor (sanitizers check the sizes)
}

// False merely allows the processor's extensions. On a machine without them both instances run the
// portable code.
INSTANTIATE_TEST_SUITE_P(Paths, Digest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Portable" : "Accelerated";
                         });

// The expected values come from zlib, started at 0, over n bytes from the given offset.
unsigned ZlibCrc(const std::string& s, size_t from, size_t n) {
  return static_cast<unsigned>(crc32(0, Bytes(s) + from, static_cast<uInt>(n)));
}

TEST(Crc32Digest, StandardBelowOneBlockAndFourBytesPerBlockBeyond) {
  std::string message;
  for (int i = 0; i < 200; ++i) message += static_cast<char>(i * 13 + 1);
  QUIB::TCrc32Digest crc;

  crc.Update(Bytes("123456789"), 9);
  EXPECT_EQ(crc.Finish(), 0xCBF43926u);  // the CRC-32 check value

  // 63 bytes are the longest input that stays below one block, and all of them count.
  crc.Update(Bytes(message), 63);
  EXPECT_EQ(crc.Finish(), ZlibCrc(message, 0, 63));

  // One byte more completes a block, and then just its first 4 bytes enter the checksum.
  crc.Update(Bytes(message), 64);
  EXPECT_EQ(crc.Finish(), ZlibCrc(message, 0, 4));

  // 130 bytes: 4 bytes of block 0, 4 bytes of block 1, then the last 2 bytes.
  const std::string fed = message.substr(0, 4) + message.substr(64, 4) + message.substr(128, 2);
  // The split falls 36 bytes into block 1 (100 - 64), after its 4 counted bytes. The second update
  // must remember that position, or it would take bytes 100 to 103 as the start of a block.
  crc.Update(Bytes(message), 100);
  crc.Update(Bytes(message) + 100, 30);
  EXPECT_EQ(crc.Finish(), ZlibCrc(fed, 0, fed.size()));
}

TEST(Crc32Digest, FinishWritesBigEndianAndCrcContinuesDirectly) {
  QUIB::TCrc32Digest crc;
  crc.Update(Bytes("123456789"), 9);
  unsigned char out[4];
  EXPECT_EQ(crc.Finish(out, 4), 4);
  EXPECT_EQ(ToHex(out, 4), "cbf43926");

  // Matches a checksum of these four bytes alone, so the Finish above has reset the state. Crc
  // returns the running value and keeps it, which lets the next call go on to the value for all
  // nine digits.
  EXPECT_EQ(crc.Crc(Bytes("1234"), 4), ZlibCrc("1234", 0, 4));
  EXPECT_EQ(crc.Crc(Bytes("56789"), 5), 0xCBF43926u);
  EXPECT_EQ(crc.Finish(), 0xCBF43926u);
  EXPECT_EQ(crc.Finish(), 0u);  // reset
}

}  // namespace
