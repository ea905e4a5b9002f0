/*
 * Passes each buffer to the referenced cipher's ProcessData, which works in place; final goes
 * through unchanged.
 */
#include "core/security/crypter.h"

#include <string.h>

namespace ZOLT {

TCrypter::TCrypter(QUIB::TBlockCipher& cipher, QUIB::TBlockCipher::ECipherMode mode,
                   const unsigned char* iv)
    : m_cipher(cipher) {
  cipher.SetMode(mode);
  cipher.SetIv(iv);
}

TCrypter::TCrypter(TStreamCipher& cipher) : m_cipher(cipher) {}

TCrypter::TCrypter(TRsaCipher& cipher) : m_cipher(cipher) {}

int TCrypter::CryptData(unsigned char* data, int size, bool final) {
  return m_cipher.ProcessData(data, size, final);
}

int TCrypter::CryptData(const unsigned char* in, int size, unsigned char* out, bool final) {
  if (size < 0 || (size > 0 && (!in || !out))) return 0;
  // memmove allows in and out to overlap; with size 0 nothing is copied, but the cipher is still
  // called.
  if (size > 0) memmove(out, in, static_cast<size_t>(size));
  return m_cipher.ProcessData(out, size, final);
}

}  // namespace ZOLT
