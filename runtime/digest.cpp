// MD4 (RFC 1320), MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-2) and the CRC-32 kind.
#include "runtime/digest.h"

#include <string.h>
#include <zlib.h>

#include "runtime/cpu_features.h"
#include "runtime/sha_extensions.h"

namespace QUIB {

namespace {

// The count n must lie between 1 and 31: a count of 0 would make the other shift 32 bits wide,
// which is undefined for a 32-bit value. The rounds below pass fixed amounts from 1 to 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word byte by byte makes the result independent of the host's byte order and of
// the alignment of p: bytes 01 02 03 04 give 0x04030201. Each byte is widened to uint32_t before
// the shift, so a top byte of 0x80 or more never reaches the sign bit of an int.
inline uint32_t LoadLe(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Big-endian counterpart for the SHA digests: bytes 01 02 03 04 give 0x01020304.
inline uint32_t LoadBe(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreLe(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline void StoreBe(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The other 63 bytes are zero. Pad can take up to 64 bytes from here in a single call, so the
// array must stay a full block long.
const unsigned char kPadding[TMessageDigest::kBlockSize] = {0x80};

}  // namespace

// ---- shared block handling ----

void TMessageDigest::ResetCount() {
  // The old bytes stay in m_buffer, but with a count of 0 BufferedCount reports none waiting, so
  // they no longer matter.
  m_countLow = 0;
  m_countHigh = 0;
}

// The fill of m_buffer is derived from the bit count, so count and buffer must advance together.
// With 10 bytes waiting, 150 new ones are split into 54 that complete the buffered block, 64
// hashed in place and 32 left in the buffer, which agrees with 160 mod 64 = 32.
void TMessageDigest::Update(const unsigned char* data, int n) {
  if (n <= 0 || data == nullptr) return;
  // Read before m_countLow moves on; afterwards it would give the fill that follows this data.
  const int have = BufferedCount();
  const uint32_t bits = static_cast<uint32_t>(n) << 3;
  m_countLow += bits;
  // A sum smaller than what was added has wrapped, so it carries into the high word. The shift by
  // 3 also loses the top bits of n, which the next statement restores: n = 0x20000000 gives bits =
  // 0 and adds 1 to the high word.
  if (m_countLow < bits) ++m_countHigh;
  m_countHigh += static_cast<uint32_t>(n) >> 29;

  int used = 0;
  if (have != 0) {
    const int room = kBlockSize - have;
    if (n < room) {
      memcpy(m_buffer + have, data, n);
      return;
    }
    memcpy(m_buffer + have, data, room);
    Transform(m_state, m_buffer);
    used = room;
  }
  // m_buffer holds nothing pending here, so whole blocks can be hashed straight from the caller's
  // memory without a copy.
  for (; n - used >= kBlockSize; used += kBlockSize) Transform(m_state, data + used);
  if (used < n) memcpy(m_buffer, data + used, n - used);
}

// With r bytes waiting, the first Update brings the fill to 56 mod 64: r = 55 adds 1 byte, while r
// = 56 has no room left for the length and adds 64, running into another block. The 8 length bytes
// then complete that block, so Transform has seen everything on return. Both calls also advance
// the bit count, so callers must encode the length beforehand.
void TMessageDigest::Pad(const unsigned char lengthBytes[8]) {
  const int r = BufferedCount();
  Update(kPadding, r < 56 ? 56 - r : 120 - r);
  Update(lengthBytes, 8);
}

// ---- MD4 and MD5 ----

void TMdXDigest::Reset() {
  ResetCount();
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
}

int TMdXDigest::Finish(unsigned char* out, int outLen) {
  if (!OutputFits(outLen)) return 0;
  // The length is captured before Pad, whose own bytes would otherwise be counted as part of the
  // message. The low word comes first here, unlike in the SHA digests.
  unsigned char length[8];
  StoreLe(length, m_countLow);
  StoreLe(length + 4, m_countHigh);
  Pad(length);
  for (int i = 0; i < 4; ++i) StoreLe(out + 4 * i, m_state[i]);
  Reset();
  return 16;
}

void TMd4Digest::Transform(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Each step adds the message word and constant first and the round function last,
  // and the round functions take b, the value just computed, as late as they can, so
  // the work on c and d overlaps the previous step.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
  // Majority: (y & z) and (x & (y ^ z)) never share a bit, so they are added.
#define MD4_G(x, y, z) (((y) & (z)) + ((x) & ((y) ^ (z))))
#define MD4_H(x, y, z) ((x) ^ ((y) ^ (z)))
// Reads the message word from the local array x. The result replaces a, so the round macros rotate
// the argument names from step to step instead of moving values; after four steps each variable is
// back in its own role.
#define MD4_STEP(f, a, b, c, d, k, s, t) a = Rotl(a + x[k] + (t) + f(b, c, d), s)
#define MD4_ROUND1(i)                       \
  MD4_STEP(MD4_F, a, b, c, d, (i), 3, 0);     \
  MD4_STEP(MD4_F, d, a, b, c, (i) + 1, 7, 0); \
  MD4_STEP(MD4_F, c, d, a, b, (i) + 2, 11, 0); \
  MD4_STEP(MD4_F, b, c, d, a, (i) + 3, 19, 0)
// Takes the words four apart: MD4_ROUND2(1) uses words 1, 5, 9 and 13.
#define MD4_ROUND2(i)                                 \
  MD4_STEP(MD4_G, a, b, c, d, (i), 3, 0x5a827999);      \
  MD4_STEP(MD4_G, d, a, b, c, (i) + 4, 5, 0x5a827999);  \
  MD4_STEP(MD4_G, c, d, a, b, (i) + 8, 9, 0x5a827999);  \
  MD4_STEP(MD4_G, b, c, d, a, (i) + 12, 13, 0x5a827999)
#define MD4_ROUND3(k)                                 \
  MD4_STEP(MD4_H, a, b, c, d, (k), 3, 0x6ed9eba1);      \
  MD4_STEP(MD4_H, d, a, b, c, (k) + 8, 9, 0x6ed9eba1);  \
  MD4_STEP(MD4_H, c, d, a, b, (k) + 4, 11, 0x6ed9eba1); \
  MD4_STEP(MD4_H, b, c, d, a, (k) + 12, 15, 0x6ed9eba1)
  MD4_ROUND1(0);
  MD4_ROUND1(4);
  MD4_ROUND1(8);
  MD4_ROUND1(12);
  MD4_ROUND2(0);
  MD4_ROUND2(1);
  MD4_ROUND2(2);
  MD4_ROUND2(3);
  // The arguments run 0, 2, 1, 3 because round 3 visits the words in bit-reversed order: 0, 8, 4,
  // 12, then 2, 10, 6, 14, and so on. Sorting these lines would change the digest.
  MD4_ROUND3(0);
  MD4_ROUND3(2);
  MD4_ROUND3(1);
  MD4_ROUND3(3);
#undef MD4_ROUND3
#undef MD4_ROUND2
#undef MD4_ROUND1
#undef MD4_STEP
#undef MD4_H
#undef MD4_G
#undef MD4_F

  // Adding the result to the old state, instead of replacing it, chains this block to the ones
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void TMd5Digest::Transform(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

// A bitwise choice without a NOT: where x has a 1 bit the result takes y, elsewhere z.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Unlike the MD4 step, b is added after the rotation, so it must stay outside Rotl.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + Rotl(a + x[k] + (t) + f(b, c, d), s)
  // G = (b & d) | (c & ~d): the two parts never share a bit, so they are added, and
  // the one without b starts before b is known.
#define MD5_G_STEP(a, b, c, d, k, s, t) \
  a = b + Rotl(a + x[k] + (t) + ((c) & ~(d)) + ((b) & (d)), s)
  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  // Each round walks the 16 words with its own stride, modulo 16. This one starts at word 1 and
  // steps by 5 (1, 6, 11, 0), the next starts at 5 and steps by 3, and the last starts at 0 and
  // steps by 7.
  MD5_G_STEP(a, b, c, d, 1, 5, 0xf61e2562);
  MD5_G_STEP(d, a, b, c, 6, 9, 0xc040b340);
  MD5_G_STEP(c, d, a, b, 11, 14, 0x265e5a51);
  MD5_G_STEP(b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_G_STEP(a, b, c, d, 5, 5, 0xd62f105d);
  MD5_G_STEP(d, a, b, c, 10, 9, 0x02441453);
  MD5_G_STEP(c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_G_STEP(b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_G_STEP(a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_G_STEP(d, a, b, c, 14, 9, 0xc33707d6);
  MD5_G_STEP(c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_G_STEP(b, c, d, a, 8, 20, 0x455a14ed);
  MD5_G_STEP(a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_G_STEP(d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_G_STEP(c, d, a, b, 7, 14, 0x676f02d9);
  MD5_G_STEP(b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);
#undef MD5_G_STEP
#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_F

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ---- SHA-1 and SHA-256 ----

void TShaXDigest::InternalFinish(unsigned char* out, int words) {
  unsigned char length[8];
  // High word first, so that the 64-bit count is big-endian as a whole.
  StoreBe(length, m_countHigh);
  StoreBe(length + 4, m_countLow);
  Pad(length);
  for (int i = 0; i < words; ++i) StoreBe(out + 4 * i, m_state[i]);
}

void TShaDigest::Reset() {
  ResetCount();
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_state[4] = 0xc3d2e1f0;
}

int TShaDigest::Finish(unsigned char* out, int outLen) {
  if (!OutputFits(outLen)) return 0;
  InternalFinish(out, 5);
  Reset();
  return 20;
}

void TShaDigest::Transform(uint32_t* state, const unsigned char* block) {
  // The accelerated routine takes over the whole block, including the update of state, so both
  // paths must leave the same state for the same input.
  if (CpuHasSha()) {
    Sha1TransformShaExt(state, block);
    return;
  }
  // The schedule needs no more than the last 16 words. SHA1_W(i) reads the words of rounds i-3,
  // i-8, i-14 and i-16, and overwrites the last of these: i = 16 reads slots 13, 8, 2 and 0 and
  // stores into slot 0. Because it writes, it must be evaluated exactly once per round and in
  // ascending order.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  // Rounds are unrolled five at a time with the variables renamed instead of moved;
  // the schedule is kept as a ring of 16 words.
#define SHA1_W(i) \
  (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Expands to two statements, so it cannot be the unbraced body of an if or a loop. wi appears
// once, which keeps the write in SHA1_W from happening twice.
#define SHA1_ROUND(f, k, wi, a, b, c, d, e) \
  e += Rotl(a, 5) + (f) + (k) + (wi);       \
  b = Rotl(b, 30)
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority of the three bits: 1 where at least two of b, c and d are 1.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_FIVE(f, k, wf, i)                            \
  SHA1_ROUND(f(b, c, d), k, wf(i), a, b, c, d, e);        \
  SHA1_ROUND(f(a, b, c), k, wf((i) + 1), e, a, b, c, d);  \
  SHA1_ROUND(f(e, a, b), k, wf((i) + 2), d, e, a, b, c);  \
  SHA1_ROUND(f(d, e, a), k, wf((i) + 3), c, d, e, a, b);  \
  SHA1_ROUND(f(c, d, e), k, wf((i) + 4), b, c, d, e, a)
#define SHA1_W0(i) w[i]
  SHA1_FIVE(SHA1_F1, 0x5a827999, SHA1_W0, 0);
  SHA1_FIVE(SHA1_F1, 0x5a827999, SHA1_W0, 5);
  SHA1_FIVE(SHA1_F1, 0x5a827999, SHA1_W0, 10);
  // The switch from loaded to computed words falls at round 16, inside a group of five, so rounds
  // 15 to 19 are written out singly.
  SHA1_ROUND(SHA1_F1(b, c, d), 0x5a827999, w[15], a, b, c, d, e);
  SHA1_ROUND(SHA1_F1(a, b, c), 0x5a827999, SHA1_W(16), e, a, b, c, d);
  SHA1_ROUND(SHA1_F1(e, a, b), 0x5a827999, SHA1_W(17), d, e, a, b, c);
  SHA1_ROUND(SHA1_F1(d, e, a), 0x5a827999, SHA1_W(18), c, d, e, a, b);
  SHA1_ROUND(SHA1_F1(c, d, e), 0x5a827999, SHA1_W(19), b, c, d, e, a);
  SHA1_FIVE(SHA1_F2, 0x6ed9eba1, SHA1_W, 20);
  SHA1_FIVE(SHA1_F2, 0x6ed9eba1, SHA1_W, 25);
  SHA1_FIVE(SHA1_F2, 0x6ed9eba1, SHA1_W, 30);
  SHA1_FIVE(SHA1_F2, 0x6ed9eba1, SHA1_W, 35);
  SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, SHA1_W, 40);
  SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, SHA1_W, 45);
  SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, SHA1_W, 50);
  SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, SHA1_W, 55);
  SHA1_FIVE(SHA1_F2, 0xca62c1d6, SHA1_W, 60);
  SHA1_FIVE(SHA1_F2, 0xca62c1d6, SHA1_W, 65);
  SHA1_FIVE(SHA1_F2, 0xca62c1d6, SHA1_W, 70);
  SHA1_FIVE(SHA1_F2, 0xca62c1d6, SHA1_W, 75);
#undef SHA1_W0
#undef SHA1_FIVE
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
#undef SHA1_ROUND
#undef SHA1_W

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

namespace {

// Indexed by round number. The table is also handed to the accelerated routine, so the order of
// its entries matters to both paths.
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

}  // namespace

void TSha256Digest::Reset() {
  ResetCount();
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(m_state, kInitial, sizeof kInitial);
}

int TSha256Digest::Finish(unsigned char* out, int outLen) {
  if (!OutputFits(outLen)) return 0;
  InternalFinish(out, 8);
  Reset();
  return 32;
}

void TSha256Digest::Transform(uint32_t* state, const unsigned char* block) {
  if (CpuHasSha()) {
    Sha256TransformShaExt(state, block, kSha256K);
    return;
  }
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

  // Eight rounds at a time with the variables renamed instead of moved; the schedule
  // is kept as a ring of 16 words.
#define SHA256_S0(x) (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define SHA256_S1(x) (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))
// The first 16 rounds use the loaded words. Later ones update the ring in place: slot i & 15 still
// holds word i-16, and += adds the terms from words i-2, i-7 and i-15. For i = 16 these are slots
// 14, 9 and 1. It must run once per round, in order.
#define SHA256_W(i)                                                                     \
  ((i) < 16 ? w[i]                                                                      \
            : (w[(i) & 15] += SHA256_S1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] +      \
                              SHA256_S0(w[((i) + 1) & 15])))
// The braces give each round its own t1. Only d and h change, which is why renaming the arguments
// can stand in for shifting all eight variables.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                          \
  {                                                                                      \
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +                   \
                        (g ^ (e & (f ^ g))) + kSha256K[i] + SHA256_W(i);                 \
    d += t1;                                                                             \
    h = t1 + (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));       \
  }
  // Eight renamed rounds bring every variable back to its starting role, so the loop body can
  // repeat unchanged.
  for (int i = 0; i < 64; i += 8) {
    SHA256_ROUND(a, b, c, d, e, f, g, h, i);
    SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
    SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
    SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
    SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
    SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
    SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
    SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
  }
#undef SHA256_ROUND
#undef SHA256_W
#undef SHA256_S1
#undef SHA256_S0

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// ---- CRC-32 ----

void TCrc32Digest::Reset() {
  ResetCount();
  // Zero is the value from which zlib's crc32 starts a new checksum.
  m_state[0] = 0;
}

// Works on m_state alone and leaves the bit count and m_buffer as they are, so bytes fed here are
// not seen as waiting by Finish. With n of 0 or less it just reports the running value.
unsigned TCrc32Digest::Crc(const unsigned char* data, int n) {
  if (n > 0) m_state[0] = static_cast<uint32_t>(crc32(m_state[0], data, static_cast<uInt>(n)));
  return m_state[0];
}

unsigned TCrc32Digest::Finish() {
  // The waiting bytes, 0 to 63 of them, go in without any padding. For a 100-byte message fed
  // through Update, bytes 0 to 3 came from Transform and bytes 64 to 99 are added here.
  const unsigned value = Crc(m_buffer, BufferedCount());
  Reset();
  return value;
}

int TCrc32Digest::Finish(unsigned char* out, int outLen) {
  // Checked first, because the other Finish resets the object and the value would be lost.
  if (!OutputFits(outLen)) return 0;
  StoreBe(out, Finish());
  return 4;
}

void TCrc32Digest::Transform(uint32_t* state, const unsigned char* block) {
  state[0] = static_cast<uint32_t>(crc32(state[0], block, 4));
}

}  // namespace QUIB
