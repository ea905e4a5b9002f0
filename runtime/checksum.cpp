// The Internet checksum: a ones' complement sum of big-endian 16-bit words.
#include "runtime/checksum.h"

#include <string.h>

#include <bit>

namespace QUIB {

namespace {

uint32_t Fold(uint64_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

// The ones' complement sum does not depend on byte order (RFC 1071): eight bytes at a
// time are summed as native 32-bit halves, folded to 16 bits and swapped back to the
// big-endian words the checksum is defined on.
uint32_t SumWords(const unsigned char* data, size_t words8) {
  uint64_t sum = 0;  // 2^33 at most per step: no overflow below 2^30 steps
  for (size_t k = 0; k < words8; ++k) {
    uint64_t word;
    memcpy(&word, data + 8 * k, sizeof word);
    sum += (word & 0xffffffffu) + (word >> 32);
  }
  const uint32_t folded = Fold(sum);
  if constexpr (std::endian::native == std::endian::little)
    return ((folded & 0xff) << 8) | (folded >> 8);
  return folded;
}

}  // namespace

void TInetChecksum::Reset() {
  m_sum = 0;
  m_odd = false;
}

void TInetChecksum::Update(const unsigned char* data, int n) {
  if (n <= 0 || data == nullptr) return;
  uint64_t sum = m_sum;  // 64 bits: no word can overflow it before the fold
  int i = 0;
  if (m_odd) {
    sum += data[i++];  // the low byte of the word left pending
    m_odd = false;
  }
  const size_t words8 = static_cast<size_t>(n - i) / 8;
  sum += SumWords(data + i, words8);
  i += static_cast<int>(words8 * 8);
  for (; i + 1 < n; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < n) {
    sum += uint32_t(data[i]) << 8;
    m_odd = true;
  }
  m_sum = Fold(sum);
}

unsigned short TInetChecksum::GetCurrent() const {
  return static_cast<unsigned short>(~m_sum & 0xffff);
}

void TInetChecksum::SetCurrent(unsigned short value, int oddCount) {
  m_sum = static_cast<uint16_t>(~value);
  m_odd = oddCount % 2 != 0;
}

unsigned short TInetChecksum::Finish() {
  const unsigned short value = GetCurrent();
  Reset();
  return value;
}

}  // namespace QUIB

extern "C" unsigned short QuibComputeChecksum(const unsigned char* data, int n) {
  QUIB::TInetChecksum checksum;
  checksum.Update(data, n);
  return checksum.Finish();
}
