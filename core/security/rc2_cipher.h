// ZOLT::TRc2Cipher: RC2 (RFC 2268) on the runtime's block-cipher base (CBC by default).
// One thread at a time per object.
#ifndef CORE_SECURITY_RC2_CIPHER_H
#define CORE_SECURITY_RC2_CIPHER_H

#include <stdint.h>

#include "runtime/cipher.h"

namespace ZOLT {

class TRc2Cipher : public QUIB::TBlockCipher {
 public:
  // size key bytes (1 to 128; others are clamped into that range) and an effective key
  // length of effectiveBits bits (0 stands for 1024).
  TRc2Cipher(ECipherOp op, const unsigned char* key, int size, int effectiveBits);
  ~TRc2Cipher() override;

  int BerInit(const unsigned char* data, int size) override;
  // AlgorithmIdentifier rc2CBC with the parameter version of the effective length
  // (128, 56 or 40 bits; 0 for any other) and the IV.
  int BerDump(unsigned char* out, int size) override;
  void ProcessBlock(unsigned char* block) const override;
  int GetBlockSize() const override { return 8; }

 private:
  void Expand(const unsigned char* key, int size);
  void Encrypt(uint16_t* r) const;
  void Decrypt(uint16_t* r) const;

  uint16_t m_key[64];
  int m_effectiveBits;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_RC2_CIPHER_H
