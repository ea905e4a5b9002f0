// ZOLT::TRc4Cipher: RC4 as commonly published, a stream cipher whose keyed state is
// kept so that Reset (and every final ProcessData) restarts the key stream.
// One thread at a time per object.
#ifndef CORE_SECURITY_RC4_CIPHER_H
#define CORE_SECURITY_RC4_CIPHER_H

#include <stdint.h>

#include "core/security/stream_cipher.h"

namespace ZOLT {

class TRc4Cipher : public TStreamCipher {
 public:
  // The key (at least 1 byte; an empty key counts as one zero byte) repeated over the
  // 256-byte schedule.
  TRc4Cipher(ECipherOp op, const unsigned char* key, int size);
  ~TRc4Cipher() override;

  int BerInit(const unsigned char* data, int size) override;
  int BerDump(unsigned char* out, int size) override;
  void ProcessStream(unsigned char* data, int size) override;
  void Reset() override;

 private:
  uint8_t m_keyed[256];
  uint8_t m_state[256];
  uint8_t m_i = 0;
  uint8_t m_j = 0;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_RC4_CIPHER_H
