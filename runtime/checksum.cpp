// The Internet checksum: a ones' complement sum of big-endian 16-bit words.
#include "runtime/checksum.h"

namespace QUIB {

namespace {

uint32_t Fold(uint64_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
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
