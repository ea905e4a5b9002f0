// HMAC against RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256), keys longer than the
// block included, and the reuse rules of THmac and TShaHmac.
#include "runtime/hmac.h"
#include "tests/support/hex_bytes.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

using QUIB::TMessageDigest;

using SecTest::ToHex;

// The pointer refers to the string's own buffer, so it is valid only while that string lives and
// stays unmodified. A temporary passed here lasts until the end of the full expression.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Both ends are included: Range(1, 25) gives the 25 bytes 0x01 to 0x19.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += static_cast<char>(i);
  return s;
}

enum EKind { kMd5, kSha1, kSha256 };

// Returns a fresh digest on each call, owned by the caller, so no state passes from one vector to
// the next. The null return is reached only by a value outside the enumerators.
std::unique_ptr<TMessageDigest> Make(EKind kind) {
  switch (kind) {
    case kMd5: return std::unique_ptr<TMessageDigest>(new QUIB::TMd5Digest);
    case kSha1: return std::unique_ptr<TMessageDigest>(new QUIB::TShaDigest);
    case kSha256: return std::unique_ptr<TMessageDigest>(new QUIB::TSha256Digest);
  }
  return nullptr;
}

// The hmac works through the caller's digest, which must outlive it. Finish fills out before ToHex
// runs and returns the byte count, so the hex length follows the algorithm: 16 bytes give 32
// characters for MD5, 20 give 40 for SHA-1.
std::string MacOf(TMessageDigest& digest, const std::string& key, const std::string& data) {
  QUIB::THmac hmac(digest, Bytes(key), static_cast<int>(key.size()));
  hmac.Update(Bytes(data), static_cast<int>(data.size()));
  unsigned char out[TMessageDigest::kMaxDigestSize];
  return ToHex(out, hmac.Finish(out, sizeof out));
}

struct SVector {
  EKind kind;
  std::string key;
  std::string data;
  // Lower-case hex. The comparison with MacOf's std::string is by content, not by pointer.
  const char* mac;
};

// Has to be defined before kVectors, which copies it during start-up; strings at namespace scope
// are initialized in the order they appear in the file.
const std::string kLongKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLongKeyAndData =
    "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";

// All three algorithms use 64-byte blocks, so the 80 and 131 byte keys take the path where the key
// is hashed first, while the shorter ones are padded with zeros.
const SVector kVectors[] = {
    // RFC 2202, HMAC-MD5
    {kMd5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {kMd5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {kMd5, std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
    {kMd5, Range(1, 25), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
    {kMd5, std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {kMd5, std::string(80, '\xaa'), kLongKeyText, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {kMd5, std::string(80, '\xaa'), kLongKeyAndData, "6f630fad67cda0ee1fb1f562db3aa53e"},
    // RFC 2202, HMAC-SHA1
    {kSha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {kSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {kSha1, std::string(20, '\xaa'), std::string(50, '\xdd'),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {kSha1, Range(1, 25), std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {kSha1, std::string(20, '\x0c'), "Test With Truncation",
     "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {kSha1, std::string(80, '\xaa'), kLongKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {kSha1, std::string(80, '\xaa'), kLongKeyAndData, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    // RFC 4231, HMAC-SHA256
    {kSha256, std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {kSha256, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {kSha256, std::string(131, '\xaa'), kLongKeyText,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {kSha256, std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    // A key of exactly one block is used as it is, not hashed.
    {kSha256, std::string(64, '\xaa'), "exactly one block of key",
     "6b86dff4b91fe689c94291f9648c1f7cea871c24c0aaee8b7b0f295528e85fe3"},
};

TEST(Hmac, PublishedVectors) {
  for (const SVector& v : kVectors) {
    auto digest = Make(v.kind);
    EXPECT_EQ(MacOf(*digest, v.key, v.data), v.mac)
        << "kind " << v.kind << ", key of " << v.key.size() << " bytes";
  }
}

// With no Update call, Finish must still give the MAC of a zero-length message.
TEST(Hmac, EmptyMessageWithoutUpdate) {
  QUIB::TMd5Digest md5;
  QUIB::THmac hmac(md5, Bytes("key"), 3);
  unsigned char out[16];
  ASSERT_EQ(hmac.Finish(out, 16), 16);
  EXPECT_EQ(ToHex(out, 16), "63530468a04e386459855da0063b6596");
}

TEST(Hmac, ReusableAfterFinishAndAfterReset) {
  QUIB::TShaDigest sha;
  QUIB::THmac hmac(sha, Bytes("Jefe"), 4);
  const std::string data = "what do ya want for nothing?";
  unsigned char out[20];
  // The second round passes only if Finish goes back to the keyed starting state. Each round feeds
  // the 28 bytes as 10 + 18, so the result must not depend on how the data is split.
  for (int round = 0; round < 2; ++round) {
    hmac.Update(Bytes(data), 10);
    hmac.Update(Bytes(data) + 10, static_cast<int>(data.size()) - 10);
    ASSERT_EQ(hmac.Finish(out, 20), 20);
    EXPECT_EQ(ToHex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79") << round;
  }
  // Reset must drop these 17 bytes yet keep the key, or the MAC below would differ.
  hmac.Update(Bytes("abandoned message"), 17);
  hmac.Reset();
  hmac.Update(Bytes(data), static_cast<int>(data.size()));
  ASSERT_EQ(hmac.Finish(out, 20), 20);
  EXPECT_EQ(ToHex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Hmac, TooSmallOutputWritesNothing) {
  QUIB::TShaDigest sha;
  QUIB::THmac hmac(sha, Bytes("Jefe"), 4);
  hmac.Update(Bytes("what do ya want for nothing?"), 28);
  unsigned char out[20];
  // The fill value shows up any write: after the refused call the first and last bytes must still
  // hold it.
  memset(out, 0xEE, sizeof out);
  // 12 bytes are too few for a 20-byte MAC, so the result is 0, not a truncated MAC. The refusal
  // must also keep the message pending, since the next Finish succeeds without another Update.
  EXPECT_EQ(hmac.Finish(out, 12), 0);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[19], 0xEE);
  ASSERT_EQ(hmac.Finish(out, 20), 20);
  EXPECT_EQ(ToHex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(ShaHmac, EmptyKeyAndReuse) {
  // A null key pointer goes with length 0. This Finish takes no size, so the buffer must hold 20
  // bytes.
  QUIB::TShaHmac empty(nullptr, 0);
  unsigned char out[20];
  ASSERT_EQ(empty.Finish(out), 20);
  EXPECT_EQ(ToHex(out, 20), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  // The same object is used again after Finish, still under the empty key.
  empty.Update(Bytes(fox), static_cast<int>(fox.size()));
  ASSERT_EQ(empty.Finish(out), 20);
  EXPECT_EQ(ToHex(out, 20), "2ba7f707ad5f187c412de3106583c3111d668de8");

  // The temporary key string is destroyed at the end of this declaration, so the later calls must
  // not depend on its buffer. The expected value matches the 80-byte key SHA-1 entry in kVectors,
  // tying TShaHmac to THmac's result.
  QUIB::TShaHmac keyed(Bytes(std::string(80, '\xaa')), 80);
  keyed.Update(Bytes(kLongKeyText), static_cast<int>(kLongKeyText.size()));
  ASSERT_EQ(keyed.Finish(out), 20);
  EXPECT_EQ(ToHex(out, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

}  // namespace
