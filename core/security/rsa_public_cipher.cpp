/*
 * Does RSA with a public key on one block at a time: encrypting pads the data with random bytes,
 * decrypting recovers and unpads the block inside a signature. Construct, called directly or by
 * BerInit, stores copies of modulus and exponent; ProcessData then picks EncryptData or
 * DecryptData, which both go through PublicOperation. A non-zero m_modulusSize marks a loaded key
 * and is also the block length k, so ProcessData fails until a key is in place.
 */
#include "core/security/rsa_public_cipher.h"

#include <string.h>

#include "core/security/ber.h"
#include "core/security/big_int.h"
#include "runtime/random.h"

namespace ZOLT {
namespace {

constexpr int kStackBlock = 256;

// A block of k bytes, on the stack up to 2048-bit moduli.
class TBlock {
 public:
  explicit TBlock(int size)
      : m_data(size <= kStackBlock ? m_local : static_cast<unsigned char*>(QuibMemAlloc(size))),
        m_size(size) {}
  ~TBlock() {
    if (!m_data) return;
    explicit_bzero(m_data, static_cast<size_t>(m_size));
    if (m_data != m_local) QuibMemFree(m_data);
  }
  // m_data may point into the object's own m_local, so a copy would use and wipe another object's
  // memory.
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;
  unsigned char* Get() { return m_data; }

 private:
  unsigned char m_local[kStackBlock];
  unsigned char* m_data;
  int m_size;
};

void SkipLeadingZeros(const unsigned char*& bytes, int& size) {
  while (size > 0 && *bytes == 0) {
    ++bytes;
    --size;
  }
}

unsigned char* CopyBytes(const unsigned char* bytes, int size) {
  auto* copy = static_cast<unsigned char*>(QuibMemAlloc(size > 0 ? size : 1));
  if (copy && size > 0) memcpy(copy, bytes, static_cast<size_t>(size));
  return copy;
}

// The contents of the next element, which must carry the tag; advances past it.
bool NextElement(const unsigned char*& data, int& size, uint8_t tag, SBerValue& value) {
  const int total = BerDecode(data, size, &value);
  if (!total || value.tag != tag || value.length == kBerIndefinite) return false;
  data += total;
  size -= total;
  return true;
}

}  // namespace

TRsaPublicCipher::TRsaPublicCipher(ECipherOp op) : TRsaCipher(op) {}

TRsaPublicCipher::TRsaPublicCipher(ECipherOp op, const unsigned char* modulus, int modulusSize,
                                   const unsigned char* exponent, int exponentSize)
    : TRsaCipher(op) {
  Construct(modulus, modulusSize, exponent, exponentSize);
}

TRsaPublicCipher::~TRsaPublicCipher() { Clear(); }

void TRsaPublicCipher::Clear() {
  QuibMemFree(m_modulus);
  QuibMemFree(m_exponent);
  m_modulus = m_exponent = nullptr;
  m_modulusSize = m_exponentSize = 0;
}

bool TRsaPublicCipher::Construct(const unsigned char* modulus, int modulusSize,
                                 const unsigned char* exponent, int exponentSize) {
  // The old key goes first, so any failure below leaves the cipher without a key. The sizes are
  // set only once both copies exist.
  Clear();
  if (!modulus || !exponent || modulusSize < 0 || exponentSize < 0) return false;
  // DER puts a zero byte before an integer whose top bit is set, so a 2048-bit modulus arrives as
  // 257 bytes and is stored as 256.
  SkipLeadingZeros(modulus, modulusSize);
  SkipLeadingZeros(exponent, exponentSize);
  if (!modulusSize) return false;
  m_modulus = CopyBytes(modulus, modulusSize);
  m_exponent = CopyBytes(exponent, exponentSize);
  if (!m_modulus || !m_exponent) {
    Clear();
    return false;
  }
  m_modulusSize = modulusSize;
  m_exponentSize = exponentSize;
  return true;
}

int TRsaPublicCipher::BerInit(const unsigned char* data, int size) {
  SBerValue info, algorithm, bits, key, modulus, exponent;
  if (!NextElement(data, size, 0x30, info)) return 0;
  const unsigned char* p = info.contents;
  int left = info.length;
  if (!NextElement(p, left, 0x30, algorithm) || !NextElement(p, left, 0x03, bits)) return 0;
  if (bits.length < 1) return 0;
  // The first byte of a BIT STRING counts its unused bits, so the key's SEQUENCE starts one byte
  // in; the length check above keeps that step in bounds.
  const unsigned char* k = bits.contents + 1;
  int keyLeft = bits.length - 1;
  if (!NextElement(k, keyLeft, 0x30, key)) return 0;
  const unsigned char* q = key.contents;
  int keyContents = key.length;
  if (!NextElement(q, keyContents, 0x02, modulus) || !NextElement(q, keyContents, 0x02, exponent))
    return 0;
  // The stored key is touched only here, so input that fails to parse leaves an earlier key in
  // place.
  return Construct(modulus.contents, modulus.length, exponent.contents, exponent.length) ? 1 : 0;
}

int TRsaPublicCipher::BerDump(unsigned char* /*out*/, int /*size*/) { return 0; }

int TRsaPublicCipher::ProcessData(unsigned char* data, int size, bool final) {
  if (!final || !data || size < 0 || !m_modulusSize) return 0;
  return m_op == kDecrypt ? DecryptData(data, size) : EncryptData(data, size);
}

bool TRsaPublicCipher::PublicOperation(const unsigned char* in, int size, unsigned char* out) const {
  const TBigInt base(in, size), exponent(m_exponent, m_exponentSize),
      modulus(m_modulus, m_modulusSize);
  if (TBigInt::Cmp(base, modulus) >= 0) return false;
  TBigInt result;
  return TBigInt::ExpMod(result, base, exponent, modulus) && result.Dump(out, m_modulusSize) != 0;
}

int TRsaPublicCipher::EncryptData(unsigned char* data, int size) {
  const int k = m_modulusSize;
  if (size > k - 11) return 0;
  TBlock block(k);
  unsigned char* b = block.Get();
  if (!b) return 0;
  // The leading zero keeps the block's number below the modulus, whose first stored byte is not
  // zero, as PublicOperation demands.
  b[0] = 0;
  b[1] = 2;
  // With k = 256 and 5 data bytes, padding is 248: random bytes fill b[2] to b[249], the zero is
  // b[250] and the data starts at b[251].
  const int padding = k - 3 - size;
  for (int i = 0; i < padding; ++i) {
    // A zero byte would end the padding early for the receiver, so zeros are drawn again.
    do {
      QuibGenerateRandom(b + 2 + i, 1);
    } while (b[2 + i] == 0);
  }
  b[2 + padding] = 0;
  if (size) memcpy(b + 3 + padding, data, static_cast<size_t>(size));
  return PublicOperation(b, k, data) ? k : 0;
}

int TRsaPublicCipher::DecryptData(unsigned char* data, int size) {
  const int k = m_modulusSize;
  if (size > k) return 0;
  TBlock block(k);
  unsigned char* b = block.Get();
  if (!b || !PublicOperation(data, size, b)) return 0;
  if (b[0] != 0 || b[1] != 1) return 0;
  int i = 2;
  while (i < k && b[i] == 0xFF) ++i;
  if (i >= k || b[i] != 0) return 0;
  ++i;
  const int count = k - i;
  if (count > size) return 0;
  memcpy(data, b + i, static_cast<size_t>(count));
  return count;
}

}  // namespace ZOLT
