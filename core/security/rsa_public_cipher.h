// ZOLT::TRsaPublicCipher: RSA with a public key and PKCS#1 v1.5 padding. Encryption
// (operation 0) pads with block type 2 and random non-zero bytes; decryption
// (operation 1) is the public-key operation on a signature and unpads block type 1.
// Both need final = true. The key comes from the constructor or from a DER
// SubjectPublicKeyInfo (BerInit). One thread at a time per object.
#ifndef CORE_SECURITY_RSA_PUBLIC_CIPHER_H
#define CORE_SECURITY_RSA_PUBLIC_CIPHER_H

#include "core/security/stream_cipher.h"

namespace ZOLT {

class TRsaPublicCipher : public TRsaCipher {
 public:
  explicit TRsaPublicCipher(ECipherOp op);
  // Copies modulus and exponent (big-endian; leading zero bytes are not part of them).
  TRsaPublicCipher(ECipherOp op, const unsigned char* modulus, int modulusSize,
                   const unsigned char* exponent, int exponentSize);
  ~TRsaPublicCipher() override;
  TRsaPublicCipher(const TRsaPublicCipher&) = delete;
  TRsaPublicCipher& operator=(const TRsaPublicCipher&) = delete;

  // Replaces the key; false when a copy cannot be allocated (the cipher is then
  // without a key).
  bool Construct(const unsigned char* modulus, int modulusSize, const unsigned char* exponent,
                 int exponentSize);
  // Reads SEQUENCE { algorithm, BIT STRING { SEQUENCE { INTEGER n, INTEGER e } } };
  // non-zero when the key was read.
  int BerInit(const unsigned char* data, int size) override;
  int BerDump(unsigned char* out, int size) override;
  // Encrypt: size <= k - 11, data must hold k bytes; writes k bytes and returns k.
  // Decrypt: size <= k; the recovered bytes are moved to the front of data (they must
  // fit in size bytes) and their count returned. 0 on any failure or without final.
  int ProcessData(unsigned char* data, int size, bool final) override;
  // k, the modulus length in bytes; 0 without a key.
  int GetModulusSize() const { return m_modulusSize; }
  // out (k bytes) = in^e mod n, the raw block a signature recovers to; false when in is
  // not below n or memory runs out.
  bool PublicOperation(const unsigned char* in, int size, unsigned char* out) const;

 private:
  int EncryptData(unsigned char* data, int size);
  int DecryptData(unsigned char* data, int size);
  void Clear();

  unsigned char* m_modulus = nullptr;
  int m_modulusSize = 0;
  unsigned char* m_exponent = nullptr;
  int m_exponentSize = 0;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_RSA_PUBLIC_CIPHER_H
