// ZOLT::TDesCipher: single DES (FIPS 46) on the runtime's block-cipher base (CBC by
// default, ECB by SetMode). Keyed with the first 8 key bytes; parity bits are ignored.
// One thread at a time per object.
#ifndef CORE_SECURITY_DES_CIPHER_H
#define CORE_SECURITY_DES_CIPHER_H

#include <stdint.h>

#include "runtime/cipher.h"

namespace ZOLT {

class TDesCipher : public QUIB::TBlockCipher {
 public:
  // size is not read: DES takes exactly 8 key bytes.
  TDesCipher(ECipherOp op, const unsigned char* key, int size);
  ~TDesCipher() override;

  int BerInit(const unsigned char* data, int size) override;
  // AlgorithmIdentifier desCBC with the IV inside a SEQUENCE of its own (21 bytes).
  int BerDump(unsigned char* out, int size) override;
  void ProcessBlock(unsigned char* block) const override;
  int GetBlockSize() const override { return 8; }

 private:
  void ScheduleKey(const unsigned char* key);

  // Per round the eight 6-bit subkey groups, four to a word, in encryption order
  // (decryption walks them backwards, so SetOp may switch the operation).
  uint32_t m_subkeys[16][2];
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_DES_CIPHER_H
