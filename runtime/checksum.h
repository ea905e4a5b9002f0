// The 16-bit Internet checksum (RFC 1071), running or over one buffer.
// One thread at a time per object; QuibComputeChecksum is stateless.
#ifndef RUNTIME_CHECKSUM_H
#define RUNTIME_CHECKSUM_H

#include <stdint.h>

#include "runtime/memory.h"

namespace QUIB {

// Sums big-endian 16-bit words across any split of the data into updates: a byte
// left unpaired at the end of one update pairs with the first byte of the next.
class QUIB_API TInetChecksum : public TQuibAllocated {
 public:
  TInetChecksum() = default;
  void Reset();
  void Update(const unsigned char* data, int n);
  // The ones' complement of the folded sum.
  unsigned short GetCurrent() const;
  // Resumes from an earlier checksum; an odd oddCount means one byte is pending.
  void SetCurrent(unsigned short value, int oddCount);
  // GetCurrent, then Reset.
  unsigned short Finish();

 private:
  uint32_t m_sum = 0;
  bool m_odd = false;
};

}  // namespace QUIB

extern "C" {
/* The checksum of one buffer (0xFFFF for no bytes). */
QUIB_API unsigned short QuibComputeChecksum(const unsigned char* data, int n);
}

#endif  // RUNTIME_CHECKSUM_H
