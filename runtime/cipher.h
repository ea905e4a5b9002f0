// Cipher bases: TCipher (any kind) and TBlockCipher (CBC and ECB over a block
// primitive, PKCS#7 padding on the final call). One thread at a time per object.
#ifndef RUNTIME_CIPHER_H
#define RUNTIME_CIPHER_H

#include "runtime/memory.h"

namespace QUIB {

class QUIB_API TCipher : public TQuibAllocated {
 public:
  enum ECipherOp { kEncrypt = 0, kDecrypt = 1 };

  virtual ~TCipher() = default;
  // Loads key material from its BER form; the bytes taken, 0 when malformed or when
  // the kind has no BER form.
  virtual int BerInit(const unsigned char* data, int len) = 0;
  // Writes key material in BER form; the bytes written, 0 when unsupported.
  virtual int BerDump(unsigned char* out, int len) = 0;
  // 1 for block ciphers; stream and public-key kinds have their own values.
  virtual int GetType() = 0;
  // Encrypts or decrypts len bytes in place; returns the resulting byte count, 0 for a
  // length the kind cannot take.
  virtual int ProcessData(unsigned char* data, int len, bool final) = 0;

  void SetOp(ECipherOp op) { m_op = op; }
  ECipherOp GetOp() const { return m_op; }

 protected:
  explicit TCipher(ECipherOp op) : m_op(op) {}

  ECipherOp m_op;
};

class QUIB_API TBlockCipher : public TCipher {
 public:
  enum ECipherMode { kCbc = 0, kEcb = 1 };
  enum { kMaxVector = 32 };

  int GetType() override { return 1; }
  // Works on whole blocks of b = GetBlockSize() bytes; chaining carries over between
  // non-final calls, and a final call ends the message (CBC restarts from the IV).
  // Encrypting: without final, len must be a multiple of b (else 0, nothing changed);
  // with final, the data is padded with b - (len mod b) bytes of that value (a whole
  // block when len is a multiple of b), so data must have room for b more bytes, and
  // the padded length is returned. Decrypting: len must be a multiple of b (else 0);
  // with final, min(last byte, b) padding bytes are dropped from the count returned
  // (they are not checked: a MAC checked afterwards authenticates the data).
  int ProcessData(unsigned char* data, int len, bool final) override;
  // Encrypts or decrypts one block in place.
  virtual void ProcessBlock(unsigned char* block) const = 0;
  virtual int GetBlockSize() const = 0;

  void SetMode(ECipherMode mode) { m_mode = mode; }
  // Copies GetBlockSize() bytes of iv into the initial and the working vector; a null
  // iv zeroes both. Does nothing for block sizes above 31. Set before CBC is used.
  void SetIv(const unsigned char* iv);
  // The initial vector (GetBlockSize() bytes), as SetIv left it.
  const unsigned char* GetIv() const { return m_iv; }
  // buf[i] ^= data[i] for i < len.
  static void XorBlock(unsigned char* buf, const unsigned char* data, int len);

 protected:
  explicit TBlockCipher(ECipherOp op) : TCipher(op) {}

  // For kinds that run whole blocks themselves: the mode and the chaining vector.
  ECipherMode GetMode() const { return m_mode; }
  unsigned char* ChainingVector() { return m_vector; }

 private:
  void EncryptBlock(unsigned char* block, int size);
  void DecryptBlock(unsigned char* block, int size);

  ECipherMode m_mode = kCbc;
  unsigned char m_iv[kMaxVector] = {};
  unsigned char m_vector[kMaxVector] = {};
};

}  // namespace QUIB

#endif  // RUNTIME_CIPHER_H
