/*
 * Runs RC4. The constructor mixes the key into a permutation of 256 bytes kept in m_keyed; Reset
 * copies that to m_state, which ProcessStream goes on shuffling while it XORs key stream onto the
 * data.
 */
#include "core/security/rc4_cipher.h"

#include <string.h>

namespace ZOLT {

TRc4Cipher::TRc4Cipher(ECipherOp op, const unsigned char* key, int size) : TStreamCipher(op) {
  static const unsigned char kZero = 0;
  if (!key || size < 1) {
    key = &kZero;
    size = 1;
  }
  for (int i = 0; i < 256; ++i) m_keyed[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + m_keyed[i] + key[i % size]);
    const uint8_t t = m_keyed[i];
    m_keyed[i] = m_keyed[j];
    m_keyed[j] = t;
  }
  Reset();
}

TRc4Cipher::~TRc4Cipher() {
  explicit_bzero(m_keyed, sizeof(m_keyed));
  explicit_bzero(m_state, sizeof(m_state));
}

int TRc4Cipher::BerInit(const unsigned char* /*data*/, int /*size*/) { return 0; }

int TRc4Cipher::BerDump(unsigned char* /*out*/, int /*size*/) { return 0; }

void TRc4Cipher::ProcessStream(unsigned char* data, int size) {
  uint8_t i = m_i, j = m_j;
  for (int n = 0; n < size; ++n) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = m_state[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = m_state[j];
    m_state[i] = sj;
    m_state[j] = si;
    data[n] ^= m_state[static_cast<uint8_t>(si + sj)];
  }
  // Saving both indices lets the next call carry on with the key stream: 3 bytes and then 5 come
  // out the same as 8 at once.
  m_i = i;
  m_j = j;
}

void TRc4Cipher::Reset() {
  memcpy(m_state, m_keyed, sizeof(m_state));
  m_i = m_j = 0;
}

}  // namespace ZOLT
