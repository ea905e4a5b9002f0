// Each function carries its own target attribute, so the library still loads and runs
// on processors without the AES instructions; callers check CpuHasAes() first. Blocks
// that do not depend on each other (ECB, CBC decryption) go eight at a time so that the
// instructions' latency overlaps.
#include "runtime/aes_instructions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace QUIB {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Rounds need aes and the byte shuffle in LoadKeys needs ssse3. The small helpers carry the same
// target as their callers, because a function can be inlined only into one whose target covers its
// own.
#define QUIB_AES_TARGET __attribute__((target("aes,ssse3,sse4.1")))

// Sizes the round key arrays: a cipher of r rounds uses r + 1 keys, so 14 rounds fill 15 entries
// from 60 schedule words. A larger rounds argument would run past rk.
constexpr int kMaxRounds = 14;
constexpr int kLanes = 8;

// The schedule's big-endian words as the instructions take round keys (bytes in order).
QUIB_AES_TARGET void LoadKeys(const uint32_t* keys, int rounds, __m128i* out) {
  // Reverses the bytes inside each 32-bit word and leaves the words in place. The word 0x00010203
  // lies in x86 memory as 03 02 01 00 and comes out as 00 01 02 03.
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The bound is inclusive because key 0 is used before the first round: 10 rounds read 11 keys,
  // or 44 words.
  for (int r = 0; r <= rounds; ++r) {
    out[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4 * r)),
                              order);
  }
}

QUIB_AES_TARGET inline __m128i Load(const unsigned char* p) {
  // The unaligned load and store let data, vector and the schedule lie at any address.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QUIB_AES_TARGET inline void Store(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

QUIB_AES_TARGET inline __m128i EncryptOne(__m128i x, const __m128i* rk, int rounds) {
  x = _mm_xor_si128(x, rk[0]);
  // With 10 rounds this runs nine times, on rk[1] to rk[9]. The last round has its own instruction
  // because it leaves out MixColumns.
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[rounds]);
}

QUIB_AES_TARGET inline __m128i DecryptOne(__m128i x, const __m128i* rk, int rounds) {
  x = _mm_xor_si128(x, rk[0]);
  // The instruction performs a round of the equivalent inverse cipher, so rk must come from the
  // decryption schedule. That one is already reversed, which is why the index climbs here as it
  // does for encryption.
  for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, rk[r]);
  return _mm_aesdeclast_si128(x, rk[rounds]);
}

// Eight independent blocks through the decryption rounds.
QUIB_AES_TARGET inline void DecryptEight(__m128i* x, const __m128i* rk, int rounds) {
  for (int i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], rk[0]);
  // Rounds are the outer loop and lanes the inner one, so consecutive instructions work on
  // different blocks and none waits for the result just before it.
  for (int r = 1; r < rounds; ++r) {
    for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], rk[r]);
  }
  for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdeclast_si128(x[i], rk[rounds]);
}

QUIB_AES_TARGET inline void EncryptEight(__m128i* x, const __m128i* rk, int rounds) {
  for (int i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], rk[0]);
  for (int r = 1; r < rounds; ++r) {
    for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesenc_si128(x[i], rk[r]);
  }
  for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesenclast_si128(x[i], rk[rounds]);
}

}  // namespace

QUIB_AES_TARGET void AesEncryptBlocksAesNi(const uint32_t* keys, int rounds,
                                           unsigned char* data, int blocks) {
  __m128i rk[kMaxRounds + 1];
  LoadKeys(keys, rounds, rk);
  // Full groups of eight go first and the rest one by one: 19 blocks make two groups and three
  // single steps. A count of 0 or less touches no data.
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i x[kLanes];
    for (int i = 0; i < kLanes; ++i) x[i] = Load(data + 16 * i);
    EncryptEight(x, rk, rounds);
    for (int i = 0; i < kLanes; ++i) Store(data + 16 * i, x[i]);
  }
  for (; blocks > 0; --blocks, data += 16) Store(data, EncryptOne(Load(data), rk, rounds));
}

QUIB_AES_TARGET void AesDecryptBlocksAesNi(const uint32_t* keys, int rounds,
                                           unsigned char* data, int blocks) {
  __m128i rk[kMaxRounds + 1];
  LoadKeys(keys, rounds, rk);
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i x[kLanes];
    for (int i = 0; i < kLanes; ++i) x[i] = Load(data + 16 * i);
    DecryptEight(x, rk, rounds);
    for (int i = 0; i < kLanes; ++i) Store(data + 16 * i, x[i]);
  }
  for (; blocks > 0; --blocks, data += 16) Store(data, DecryptOne(Load(data), rk, rounds));
}

QUIB_AES_TARGET void AesCbcEncryptAesNi(const uint32_t* keys, int rounds, unsigned char* vector,
                                        unsigned char* data, int blocks) {
  __m128i rk[kMaxRounds + 1];
  LoadKeys(keys, rounds, rk);
  __m128i chain = Load(vector);
  for (; blocks > 0; --blocks, data += 16) {
    // Each input needs the cipher block before it, so encryption cannot use the eight lanes as
    // decryption does.
    chain = EncryptOne(_mm_xor_si128(Load(data), chain), rk, rounds);
    Store(data, chain);
  }
  // The next call continues the chain from here. With no blocks the vector is written back
  // unchanged.
  Store(vector, chain);
}

QUIB_AES_TARGET void AesCbcDecryptAesNi(const uint32_t* keys, int rounds, unsigned char* vector,
                                        unsigned char* data, int blocks) {
  __m128i rk[kMaxRounds + 1];
  LoadKeys(keys, rounds, rk);
  __m128i chain = Load(vector);
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i cipherText[kLanes], x[kLanes];
    // The results overwrite data in place, so the cipher blocks are kept aside: each is still
    // needed to unmask the block after it.
    for (int i = 0; i < kLanes; ++i) x[i] = cipherText[i] = Load(data + 16 * i);
    DecryptEight(x, rk, rounds);
    // Lane 0 takes the block carried over from the previous group or from vector; lanes 1 to 7
    // take their left neighbour's cipher block.
    Store(data, _mm_xor_si128(x[0], chain));
    for (int i = 1; i < kLanes; ++i) Store(data + 16 * i, _mm_xor_si128(x[i], cipherText[i - 1]));
    chain = cipherText[kLanes - 1];
  }
  for (; blocks > 0; --blocks, data += 16) {
    // Read once and kept, since the store below replaces it before it becomes the next chaining
    // block.
    const __m128i cipherText = Load(data);
    Store(data, _mm_xor_si128(DecryptOne(cipherText, rk, rounds), chain));
    chain = cipherText;
  }
  // What is carried on is the last cipher block, not the last plain one.
  Store(vector, chain);
}

#undef QUIB_AES_TARGET

#else

// Never called: CpuHasAes() is false off x86.
void AesEncryptBlocksAesNi(const uint32_t*, int, unsigned char*, int) {}
void AesDecryptBlocksAesNi(const uint32_t*, int, unsigned char*, int) {}
void AesCbcEncryptAesNi(const uint32_t*, int, unsigned char*, unsigned char*, int) {}
void AesCbcDecryptAesNi(const uint32_t*, int, unsigned char*, unsigned char*, int) {}

#endif

}  // namespace QUIB
