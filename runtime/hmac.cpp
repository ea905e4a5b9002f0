// HMAC (RFC 2104) over a caller's digest.
#include "runtime/hmac.h"

#include <string.h>

namespace QUIB {

THmac::THmac(TMessageDigest& digest, const unsigned char* key, int keyLen) : m_digest(digest) {
  unsigned char hashedKey[TMessageDigest::kMaxDigestSize];
  if (key == nullptr || keyLen < 0) keyLen = 0;
  if (keyLen > kPadSize) {
    m_digest.Update(key, keyLen);
    keyLen = m_digest.Finish(hashedKey, sizeof hashedKey);
    key = hashedKey;
  }
  // Zero fill extends a short key to the full block, so past the key the pads hold plain 0x36 and
  // 0x5c.
  memset(m_innerPad, 0, sizeof m_innerPad);
  if (keyLen > 0) memcpy(m_innerPad, key, keyLen);
  memcpy(m_outerPad, m_innerPad, sizeof m_outerPad);
  for (int i = 0; i < kPadSize; ++i) {
    m_innerPad[i] ^= 0x36;
    m_outerPad[i] ^= 0x5c;
  }
}

void THmac::Start() {
  m_digest.Update(m_innerPad, kPadSize);
  m_started = true;
}

void THmac::Update(const unsigned char* data, int n) {
  if (!m_started) Start();
  m_digest.Update(data, n);
}

int THmac::Finish(unsigned char* out, int outLen) {
  const int size = m_digest.GetDigestSize();
  // Checked before the digest is touched, so a refused call keeps the message and can be repeated
  // with a larger buffer.
  if (outLen > 0 && outLen < size) return 0;
  // Without any Update the inner pad still has to go in, which gives the MAC of the empty message.
  if (!m_started) Start();
  m_digest.Finish(out, outLen);  // the inner hash
  m_digest.Update(m_outerPad, kPadSize);
  // out doubles as storage for the inner hash, so it must be fed before the last Finish overwrites
  // it.
  m_digest.Update(out, size);
  m_started = false;
  return m_digest.Finish(out, outLen);
}

void THmac::Reset() {
  if (!m_started) return;
  unsigned char discarded[TMessageDigest::kMaxDigestSize];
  m_digest.Finish(discarded, sizeof discarded);  // drops what the message fed so far
  m_started = false;
}

}  // namespace QUIB
