// CBC and ECB block modes with PKCS#7 padding on the final call.
#include "runtime/cipher.h"

#include <string.h>

namespace QUIB {

void TBlockCipher::SetIv(const unsigned char* iv) {
  const int size = GetBlockSize();
  if (size <= 0 || size > kMaxVector - 1) return;
  if (iv != nullptr) {
    memcpy(m_iv, iv, size);
  } else {
    memset(m_iv, 0, size);
  }
  // Copying into the working vector restarts the chain, so a call in the middle of a message
  // discards the chaining state.
  memcpy(m_vector, m_iv, size);
}

void TBlockCipher::XorBlock(unsigned char* buf, const unsigned char* data, int len) {
  for (int i = 0; i < len; ++i) buf[i] ^= data[i];
}

void TBlockCipher::EncryptBlock(unsigned char* block, int size) {
  if (m_mode == kEcb) {
    ProcessBlock(block);
    return;
  }
  XorBlock(block, m_vector, size);
  ProcessBlock(block);
  memcpy(m_vector, block, size);
}

void TBlockCipher::DecryptBlock(unsigned char* block, int size) {
  if (m_mode == kEcb) {
    ProcessBlock(block);
    return;
  }
  unsigned char cipherText[kMaxVector];
  // ProcessBlock overwrites the block in place, yet the ciphertext is what the next block is XORed
  // with, so it is saved first.
  memcpy(cipherText, block, size);
  ProcessBlock(block);
  XorBlock(block, m_vector, size);
  memcpy(m_vector, cipherText, size);
}

int TBlockCipher::ProcessData(unsigned char* data, int len, bool final) {
  const int b = GetBlockSize();
  if (b <= 0 || b > kMaxVector || len < 0 || data == nullptr) return 0;
  const int full = len / b;
  const int rest = len % b;

  if (m_op == kEncrypt) {
    if (rest != 0 && !final) return 0;
    for (int i = 0; i < full; ++i) EncryptBlock(data + i * b, b);
    if (!final) return full * b;
    unsigned char* last = data + full * b;
    // With b = 16 and len = 20, full is 1 and rest is 4: twelve bytes of value 12 go to offsets 20
    // to 31, and 32 is returned.
    memset(last + rest, b - rest, b - rest);
    EncryptBlock(last, b);
    memcpy(m_vector, m_iv, b);
    return (full + 1) * b;
  }

  if (rest != 0) return 0;
  for (int i = 0; i < full; ++i) DecryptBlock(data + i * b, b);
  if (!final) return len;
  memcpy(m_vector, m_iv, b);
  // An empty final call has no padding byte to read.
  const int pad = len == 0 ? 0 : (data[len - 1] < b ? data[len - 1] : b);
  // For b = 16 and len = 32, a last byte of 12 returns 20; one of 200 is capped to 16 and returns
  // 16.
  return len - pad;
}

}  // namespace QUIB
