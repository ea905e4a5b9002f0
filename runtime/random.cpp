// The digest-based generator and the process-wide instance behind QuibGenerateRandom.
#include "runtime/random.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace QUIB {

TDigestPrng::TDigestPrng(TMessageDigest& digest, unsigned char* buffer, int n)
    : m_digest(digest), m_size(n), m_state(buffer), m_step(buffer + n), m_output(buffer + 2 * n) {
  memset(buffer, 0, 3 * static_cast<size_t>(n));
}

void TDigestPrng::Seed(const unsigned char* data, int count) {
  if (data == nullptr) count = 0;
  // Only the first seeding comes here. Setting the last bit makes the step odd, so adding it
  // repeatedly passes through all values of the state before one recurs.
  if (m_countdown == 2) {
    m_digest.Finish(m_step, m_size);  // the digest of no input
    m_step[m_size - 1] |= 1;
  }
  if (m_countdown > 0) --m_countdown;
  // From the second seeding on, if a Generate has used up the earlier material, the current state
  // goes in first, so new data adds to it instead of replacing it.
  if (m_countdown == 0 && !m_seeded) m_digest.Update(m_state, m_size);
  m_digest.Update(data, count);
  m_seeded = true;
}

void TDigestPrng::Generate(unsigned char* out, int count) {
  if (m_seeded) {
    m_seeded = false;
    // Bytes left from before the seeding are dropped so that the output follows the new state.
    m_available = 0;
    m_digest.Finish(m_state, m_size);
  }
  if (count <= 0 || out == nullptr) return;
  int done = 0;
  // With 16-byte blocks and none left over, a request for 20 bytes copies 0, 16 and then 4,
  // leaving 12 for the next call.
  while (m_available < count - done) {
    memcpy(out + done, m_output + m_size - m_available, m_available);
    done += m_available;
    NextBlock();
  }
  const int rest = count - done;
  memcpy(out + done, m_output + m_size - m_available, rest);
  m_available -= rest;
}

void TDigestPrng::NextBlock() {
  m_digest.Update(m_state, m_size);
  m_digest.Finish(m_output, m_size);
  StepState();
  m_available = m_size;
}

void TDigestPrng::StepState() {
  if (m_countdown > 0) {
    // Increment from the last byte; move on only past a byte that held 0.
    for (int i = m_size - 1; i >= 0; --i) {
      // In hex, a state ending 07 FF becomes 07 00 and then 08 01: the carry comes one step late.
      if (m_state[i]++ != 0) break;
    }
    return;
  }
  unsigned carry = 0;  // state += step, big-endian, the last carry dropped
  for (int i = m_size - 1; i >= 0; --i) {
    const unsigned sum = unsigned(m_state[i]) + m_step[i] + carry;
    m_state[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
}

namespace {

std::mutex g_lock;
TMd5Prng* g_generator = nullptr;  // guarded by g_lock

// Fills out from the kernel's generator; false when it cannot.
bool ReadSystemRandom(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Other errors leave the loop with done kept, so the device below supplies just the missing
      // bytes.
      break;
    }
  }
  if (done == n) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < n) {
    const ssize_t got = read(fd, out + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return done == n;
}

}  // namespace

bool RandInit() {
  srand(static_cast<unsigned>(time(nullptr)));
  unsigned char seed[32];
  if (!ReadSystemRandom(seed, sizeof seed)) return false;
  TMd5Prng* generator = new TMd5Prng;
  if (generator == nullptr) return false;
  generator->Seed(seed, sizeof seed);
  // Unlike a plain memset of an array about to go out of scope, this is not optimised away.
  explicit_bzero(seed, sizeof seed);
  TMd5Prng* previous;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    previous = g_generator;
    g_generator = generator;
  }
  // Other threads use the generator only under g_lock, so after the swap none can still be working
  // on the old one.
  delete previous;
  return true;
}

void RandTerm() {
  TMd5Prng* generator;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    generator = g_generator;
    g_generator = nullptr;
  }
  delete generator;
}

}  // namespace QUIB

extern "C" void QuibSeedRandom(const unsigned char* data, int count) {
  std::lock_guard<std::mutex> guard(QUIB::g_lock);
  if (QUIB::g_generator != nullptr) QUIB::g_generator->Seed(data, count);
}

extern "C" void QuibGenerateRandom(unsigned char* out, int count) {
  {
    std::lock_guard<std::mutex> guard(QUIB::g_lock);
    if (QUIB::g_generator != nullptr) {
      QUIB::g_generator->Generate(out, count);
      return;
    }
  }
  // The lock is released by now, so a slow system read does not hold up other callers. The test
  // also keeps a negative count from becoming a huge size_t.
  if (out == nullptr || count <= 0) return;
  if (!QUIB::ReadSystemRandom(out, static_cast<size_t>(count))) memset(out, 0, count);
}
