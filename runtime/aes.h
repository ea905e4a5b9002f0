// The AES block cipher (FIPS-197) in the block modes of TBlockCipher.
#ifndef RUNTIME_AES_H
#define RUNTIME_AES_H

#include <stdint.h>

#include "runtime/cipher.h"

namespace QUIB {

class QUIB_API TAesCipher final : public TBlockCipher {
 public:
  enum { kBlockBytes = 16, kScheduleWords = 60 };

  // keyLen in bytes: 16, 24 or 32. Any other length (or a null key) builds no key
  // schedule: ProcessData then returns 0 and ProcessBlock zeroes the block.
  TAesCipher(ECipherOp op, const unsigned char* key, int keyLen);
  // Clears the key schedules.
  ~TAesCipher() override;

  // AES has no BER form: both return 0.
  int BerInit(const unsigned char* data, int len) override;
  int BerDump(unsigned char* out, int len) override;
  int ProcessData(unsigned char* data, int len, bool final) override;
  // Encrypts or decrypts by the current operation (SetOp may switch it at any time).
  void ProcessBlock(unsigned char* block) const override;
  int GetBlockSize() const override { return kBlockBytes; }

 private:
  // Whole blocks with the AES instructions, in the current mode.
  void ProcessBlocksAesNi(unsigned char* data, int blocks);
  void EncryptBlock(unsigned char* block) const;
  void DecryptBlock(unsigned char* block) const;

  int m_rounds = 0;  // 10, 12 or 14; 0 without a key
  uint32_t m_encryptKeys[kScheduleWords] = {};
  // The equivalent inverse cipher's schedule: round keys reversed, the inner ones
  // passed through InvMixColumns.
  uint32_t m_decryptKeys[kScheduleWords] = {};
};

}  // namespace QUIB

#endif  // RUNTIME_AES_H
