// ZOLT::TSslMac: the SSL 3.0 record MAC over MD5 (pad 48) or SHA-1 (pad 40):
// hash(secret + pad2 + hash(secret + pad1 + seq + type + length + fragment)), with seq
// as 8 bytes (the 32-bit sequence number big-endian after 4 zero bytes). The secret is
// wiped when the object goes. One thread at a time.
#ifndef CORE_SECURITY_SSL_MAC_H
#define CORE_SECURITY_SSL_MAC_H

#include <stdint.h>

#include "runtime/digest.h"
#include "runtime/memory.h"

namespace ZOLT {

class TSslMac : public QUIB::TQuibAllocated {
 public:
  enum EKind { kMd5, kSha1 };
  enum { kMaxSize = 20 };

  // A MAC with a new digest of the kind and GetSize() bytes of secret; null when
  // memory runs out.
  static TSslMac* Create(EKind kind, const uint8_t* secret);
  ~TSslMac();
  TSslMac(const TSslMac&) = delete;
  TSslMac& operator=(const TSslMac&) = delete;

  int GetSize() const { return m_digest->GetDigestSize(); }
  // Starts a record: secret and pad1 (the first time), then seq, type and length.
  void Update(uint32_t sequence, uint8_t type, uint16_t length);
  void Update(const uint8_t* data, int size);
  // Writes GetSize() bytes and readies the MAC for the next record; the size.
  int Finish(uint8_t* out);
  // The MAC of one whole fragment.
  int Compute(uint32_t sequence, uint8_t type, const uint8_t* fragment, int size, uint8_t* out);

 private:
  TSslMac(QUIB::TMessageDigest* digest, int padLength, const uint8_t* secret);

  QUIB::TMessageDigest* m_digest;
  int m_padLength;
  bool m_started = false;
  uint8_t m_secret[kMaxSize];
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_MAC_H
