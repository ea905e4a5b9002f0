// The SHA extensions work on four message words and two or four rounds at a time.
// Each function carries its own target attribute, so the library still loads and runs
// on processors without them; callers check CpuHasSha() first.
#include "runtime/sha_extensions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace QUIB {

#if defined(__x86_64__) || defined(__i386__)

#define QUIB_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

QUIB_SHA_TARGET void Sha1TransformShaExt(uint32_t* state, const unsigned char* block) {
  // Reverses all 16 bytes: big-endian words, the first word in the top lane.
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  const __m128i abcdSaved = abcd;
  const __m128i eSaved = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                            order);
  }
  __m128i e = _mm_add_epi32(eSaved, m[0]);
  __m128i before = abcd;  // abcd ahead of the last four rounds: the next e comes from it
  abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
  // Group g (four rounds) uses m[g & 3]; the words of group g + 1..g + 3 are completed
  // step by step (msg1, xor, msg2) while the rounds run.
#define QUIB_SHA1_GROUP(g)                                                     \
  e = _mm_sha1nexte_epu32(before, m[(g) & 3]);                                 \
  before = abcd;                                                               \
  abcd = _mm_sha1rnds4_epu32(abcd, e, (g) / 5);                                \
  if ((g) <= 16) m[((g) - 1) & 3] = _mm_sha1msg1_epu32(m[((g) - 1) & 3], m[(g) & 3]); \
  if ((g) >= 2 && (g) <= 17) m[((g) - 2) & 3] = _mm_xor_si128(m[((g) - 2) & 3], m[(g) & 3]); \
  if ((g) >= 3 && (g) <= 18) m[((g) - 3) & 3] = _mm_sha1msg2_epu32(m[((g) - 3) & 3], m[(g) & 3])
  QUIB_SHA1_GROUP(1);
  QUIB_SHA1_GROUP(2);
  QUIB_SHA1_GROUP(3);
  QUIB_SHA1_GROUP(4);
  QUIB_SHA1_GROUP(5);
  QUIB_SHA1_GROUP(6);
  QUIB_SHA1_GROUP(7);
  QUIB_SHA1_GROUP(8);
  QUIB_SHA1_GROUP(9);
  QUIB_SHA1_GROUP(10);
  QUIB_SHA1_GROUP(11);
  QUIB_SHA1_GROUP(12);
  QUIB_SHA1_GROUP(13);
  QUIB_SHA1_GROUP(14);
  QUIB_SHA1_GROUP(15);
  QUIB_SHA1_GROUP(16);
  QUIB_SHA1_GROUP(17);
  QUIB_SHA1_GROUP(18);
  QUIB_SHA1_GROUP(19);
#undef QUIB_SHA1_GROUP
  e = _mm_sha1nexte_epu32(before, eSaved);
  abcd = _mm_add_epi32(abcd, abcdSaved);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

QUIB_SHA_TARGET void Sha256TransformShaExt(uint32_t* state, const unsigned char* block,
                                           const uint32_t* k) {
  // Byte swap within each word.
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions hold the state as (a, b, e, f) and (c, d, g, h).
  const __m128i cdab =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abefSaved = abef, cdghSaved = cdgh;
  __m128i m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                            order);
  }
  // Group g: rounds 4g..4g+3 with m[g & 3]; for g < 12 the words of group g + 4 replace
  // m[g & 3] once it is used.
#define QUIB_SHA256_GROUP(g)                                                                 \
  {                                                                                        \
    const __m128i words = _mm_add_epi32(                                                   \
        m[(g) & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * (g))));       \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);                                       \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(words, 0x0E));              \
    if ((g) < 12) {                                                                        \
      const __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(m[(g) & 3], m[((g) + 1) & 3]), \
                                         _mm_alignr_epi8(m[((g) + 3) & 3], m[((g) + 2) & 3], 4)); \
      m[(g) & 3] = _mm_sha256msg2_epu32(next, m[((g) + 3) & 3]);                           \
    }                                                                                      \
  }
  QUIB_SHA256_GROUP(0)
  QUIB_SHA256_GROUP(1)
  QUIB_SHA256_GROUP(2)
  QUIB_SHA256_GROUP(3)
  QUIB_SHA256_GROUP(4)
  QUIB_SHA256_GROUP(5)
  QUIB_SHA256_GROUP(6)
  QUIB_SHA256_GROUP(7)
  QUIB_SHA256_GROUP(8)
  QUIB_SHA256_GROUP(9)
  QUIB_SHA256_GROUP(10)
  QUIB_SHA256_GROUP(11)
  QUIB_SHA256_GROUP(12)
  QUIB_SHA256_GROUP(13)
  QUIB_SHA256_GROUP(14)
  QUIB_SHA256_GROUP(15)
#undef QUIB_SHA256_GROUP
  abef = _mm_add_epi32(abef, abefSaved);
  cdgh = _mm_add_epi32(cdgh, cdghSaved);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef QUIB_SHA_TARGET

#else

// Never called: CpuHasSha() is false off x86.
void Sha1TransformShaExt(uint32_t*, const unsigned char*) {}
void Sha256TransformShaExt(uint32_t*, const unsigned char*, const uint32_t*) {}

#endif

}  // namespace QUIB
