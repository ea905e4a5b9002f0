// The runtime's digest-based pseudo-random generator and its process-wide instance.
// TDigestPrng objects are used by one thread at a time; QuibSeedRandom and
// QuibGenerateRandom may be called from any thread (a mutex guards the instance).
#ifndef RUNTIME_RANDOM_H
#define RUNTIME_RANDOM_H

#include "runtime/digest.h"

namespace QUIB {

// Output blocks are digests of a state block that steps after each block; seed
// material accumulates in the digest and becomes the new state at the next Generate.
class QUIB_API TDigestPrng : public TQuibAllocated {
 public:
  // buffer holds 3 * n bytes (state, step and output blocks), n being the digest's
  // size; digest and buffer are the caller's and must outlive the generator, which
  // has the digest to itself.
  TDigestPrng(TMessageDigest& digest, unsigned char* buffer, int n);
  TDigestPrng(const TDigestPrng&) = delete;
  TDigestPrng& operator=(const TDigestPrng&) = delete;

  void Seed(const unsigned char* data, int count);
  // Writes count bytes (nothing for count <= 0, though a pending seeding still
  // becomes the new state).
  void Generate(unsigned char* out, int count);

 private:
  void NextBlock();
  void StepState();

  TMessageDigest& m_digest;
  int m_size;
  bool m_seeded = false;  // seed material fed since the last generation
  int m_countdown = 2;    // seedings still to come before the state steps by m_step
  unsigned char* m_state;
  unsigned char* m_step;
  unsigned char* m_output;
  int m_available = 0;  // bytes of m_output not handed out yet (its last ones)
};

namespace detail {
// Holds what TMd5Prng's generator works on, so that it is built before the generator.
struct TMd5PrngStorage {
  TMd5Digest m_md5;
  unsigned char m_blocks[3 * 16] = {};
};
}  // namespace detail

// The generator over its own MD5 digest.
class QUIB_API TMd5Prng : private detail::TMd5PrngStorage, public TDigestPrng {
 public:
  TMd5Prng() : TDigestPrng(m_md5, m_blocks, 16) {}
};

// Module hooks run by the runtime's start-up and shut-down. RandInit seeds the C
// library's generator with the time, creates the process-wide generator and stirs
// bytes from the operating system into it; false when either fails.
bool RandInit();
void RandTerm();

}  // namespace QUIB

extern "C" {
/* Stirs count bytes into the process-wide generator (ignored while it does not exist). */
QUIB_API void QuibSeedRandom(const unsigned char* data, int count);
/* Writes count secret-quality bytes: from the process-wide generator, or straight
 * from the operating system while the generator does not exist (zeros should the
 * system have none to give). */
QUIB_API void QuibGenerateRandom(unsigned char* out, int count);
}

#endif  // RUNTIME_RANDOM_H
