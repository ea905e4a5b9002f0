// ZOLT::TStreamCipher and ZOLT::TRsaCipher: the two cipher kinds beside the runtime's
// block ciphers. A stream cipher XORs its key stream over the data (encryption and
// decryption are one operation) and restarts the stream after a final call. The RSA
// kind is the base of the public-key cipher (rsa_public_cipher.h).
// One thread at a time per object.
#ifndef CORE_SECURITY_STREAM_CIPHER_H
#define CORE_SECURITY_STREAM_CIPHER_H

#include "runtime/cipher.h"

namespace ZOLT {

class TStreamCipher : public QUIB::TCipher {
 public:
  int GetType() override { return 2; }
  // ProcessStream over size bytes, then Reset when final; returns size (0 for a
  // negative size or null data).
  int ProcessData(unsigned char* data, int size, bool final) override;
  // XORs the next size bytes of the key stream over data.
  virtual void ProcessStream(unsigned char* data, int size) = 0;
  // Restarts the key stream from its beginning.
  virtual void Reset() = 0;

 protected:
  explicit TStreamCipher(ECipherOp op) : QUIB::TCipher(op) {}
};

class TRsaCipher : public QUIB::TCipher {
 public:
  int GetType() override { return 0; }

 protected:
  explicit TRsaCipher(ECipherOp op) : QUIB::TCipher(op) {}
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_STREAM_CIPHER_H
