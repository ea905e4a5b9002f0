/*
 * Computes record MACs with one digest object used twice per record, first for the inner hash and
 * then for the outer. A record goes through the header Update, any number of data Updates and
 * Finish, in that order; Compute runs all three.
 */
#include "core/security/ssl_mac.h"

#include <string.h>

namespace ZOLT {
namespace {

const uint8_t* Pad(uint8_t value) {
  static uint8_t pad1[48], pad2[48];
  // Filled once under the language's thread-safe static initialization. SHA-1 uses only the first
  // 40 of the 48 bytes.
  static const bool filled = (memset(pad1, 0x36, 48), memset(pad2, 0x5C, 48), true);
  (void)filled;
  return value == 0x36 ? pad1 : pad2;
}

}  // namespace

TSslMac* TSslMac::Create(EKind kind, const uint8_t* secret) {
  QUIB::TMessageDigest* digest = nullptr;
  if (kind == kMd5) {
    digest = new QUIB::TMd5Digest();
  } else {
    digest = new QUIB::TShaDigest();
  }
  if (!digest) return nullptr;
  auto* mac = new TSslMac(digest, kind == kMd5 ? 48 : 40, secret);
  // Until the constructor has run, nobody else owns the digest; afterwards the destructor deletes
  // it.
  if (!mac) delete digest;
  return mac;
}

TSslMac::TSslMac(QUIB::TMessageDigest* digest, int padLength, const uint8_t* secret)
    : m_digest(digest), m_padLength(padLength) {
  memcpy(m_secret, secret, static_cast<size_t>(digest->GetDigestSize()));
}

TSslMac::~TSslMac() {
  explicit_bzero(m_secret, sizeof(m_secret));
  delete m_digest;
}

void TSslMac::Update(uint32_t sequence, uint8_t type, uint16_t length) {
  if (!m_started) {
    m_digest->Update(m_secret, GetSize());
    m_digest->Update(Pad(0x36), m_padLength);
    m_started = true;
  }
  // Sequence 1, type 23 and length 5 give 00 00 00 00 00 00 00 01 17 00 05.
  const uint8_t header[11] = {0, 0, 0, 0,
                              static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                              static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                              type, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  m_digest->Update(header, sizeof(header));
}

void TSslMac::Update(const uint8_t* data, int size) { m_digest->Update(data, size); }

int TSslMac::Finish(uint8_t* out) {
  uint8_t inner[kMaxSize];
  const int size = m_digest->Finish(inner, sizeof(inner));
  // The outer hash starts on the same digest without a reset, so this relies on Finish leaving it
  // ready for new input.
  m_digest->Update(m_secret, size);
  m_digest->Update(Pad(0x5C), m_padLength);
  m_digest->Update(inner, size);
  m_digest->Finish(out, size);
  m_started = false;
  return size;
}

int TSslMac::Compute(uint32_t sequence, uint8_t type, const uint8_t* fragment, int size,
                     uint8_t* out) {
  Update(sequence, type, static_cast<uint16_t>(size));
  Update(fragment, size);
  return Finish(out);
}

}  // namespace ZOLT
