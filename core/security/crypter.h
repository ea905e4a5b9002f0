// ZOLT::TCrypter: drives one cipher (not owned, it must outlive the crypter) through
// the common ProcessData call. One thread at a time.
#ifndef CORE_SECURITY_CRYPTER_H
#define CORE_SECURITY_CRYPTER_H

#include "core/security/stream_cipher.h"
#include "runtime/cipher.h"

namespace ZOLT {

class TCrypter : public QUIB::TQuibAllocated {
 public:
  // Sets the block cipher's mode and IV (null: zero) first.
  TCrypter(QUIB::TBlockCipher& cipher, QUIB::TBlockCipher::ECipherMode mode,
           const unsigned char* iv);
  explicit TCrypter(TStreamCipher& cipher);
  explicit TCrypter(TRsaCipher& cipher);

  // The cipher's ProcessData(data, size, final): the bytes produced, 0 when refused.
  int CryptData(unsigned char* data, int size, bool final);
  // Copies size bytes from in to out, then processes out in place (out must have room
  // for what the cipher produces: padding, or the RSA modulus size).
  int CryptData(const unsigned char* in, int size, unsigned char* out, bool final);

 private:
  QUIB::TCipher& m_cipher;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_CRYPTER_H
