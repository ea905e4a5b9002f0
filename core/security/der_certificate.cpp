#include "core/security/der_certificate.h"

#include <string.h>

#include "core/security/rsa_public_cipher.h"
#include "interfaces/security_x509.h"
#include "runtime/digest.h"
#include "runtime/time_value.h"

namespace ZOLT {
namespace {

enum EDerType {
  kInteger = 2,
  kBitString = 3,
  kObjectId = 6,
  kSequence = 16,
  kSet = 17,
  kUtcTime = 23
};

// A read position inside [data, data + size).
struct TDerCursor {
  const uint8_t* data;
  int32_t size;
  int32_t pos = 0;

  bool AtEnd() const { return pos >= size; }
  TDerCursor Sub(int32_t length) const { return TDerCursor{data + pos, length}; }
};

// Tag and length at the cursor (which moves to the contents); the contents must lie
// inside the cursor's range.
bool GetDerTypeAndLength(TDerCursor& c, uint8_t* tag, int32_t* length) {
  if (c.size - c.pos < 2) return false;
  const uint8_t first = c.data[c.pos + 1];
  int32_t header = 2, n = 0;
  if (first < 0x80) {
    n = first;
  } else if (first == 0x81 || first == 0x82) {
    const int bytes = first - 0x80;
    if (c.size - c.pos < 2 + bytes) return false;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | c.data[c.pos + 2 + i];
    header += bytes;
  } else {
    return false;
  }
  if (n > c.size - c.pos - header) return false;
  *tag = c.data[c.pos];
  *length = n;
  c.pos += header;
  return true;
}

bool GetDerLengthCheckType(TDerCursor& c, int type, int32_t* length) {
  uint8_t tag = 0;
  return GetDerTypeAndLength(c, &tag, length) && (tag & 0x1F) == type;
}

bool GetDerValueCheckType(TDerCursor& c, int type, SDerSpan* out) {
  int32_t length = 0;
  if (!GetDerLengthCheckType(c, type, &length)) return false;
  *out = SDerSpan{c.data + c.pos, length};
  c.pos += length;
  return true;
}

bool GetDerTlvCheckType(TDerCursor& c, int type, SDerSpan* out) {
  const int32_t start = c.pos;
  int32_t length = 0;
  if (!GetDerLengthCheckType(c, type, &length)) return false;
  c.pos += length;
  *out = SDerSpan{c.data + start, c.pos - start};
  return true;
}

// Enters a constructed element of the type: the returned cursor covers its contents.
bool EnterDer(TDerCursor& c, int type, TDerCursor* inner) {
  SDerSpan contents;
  if (!GetDerValueCheckType(c, type, &contents)) return false;
  *inner = TDerCursor{contents.data, contents.size};
  return true;
}

bool ParseVersion(TDerCursor& c, int32_t* version) {
  const int32_t start = c.pos;
  TDerCursor explicitTag{nullptr, 0};
  if (!EnterDer(c, 0, &explicitTag)) {
    c.pos = start;
    *version = 0;
    return true;
  }
  SDerSpan value;
  if (!GetDerValueCheckType(explicitTag, kInteger, &value) || value.size < 1) return false;
  *version = value.data[0];
  return true;
}

QUIB::TBstr SingleByteText(const SDerSpan& span) {
  QUIB::TBstr text;
  for (int32_t i = 0; i < span.size; ++i)
    if (!text.TryAppend(static_cast<char16_t>(span.data[i]))) return QUIB::TBstr();
  return text;
}

bool ParseTime(TDerCursor& c, double* out) {
  SDerSpan value;
  if (!GetDerValueCheckType(c, kUtcTime, &value)) return false;
  QUIB::TTime time;
  time.Set(SingleByteText(value).GetString());
  // A text that is not a time would otherwise compare as no bound at all.
  if (!time.IsValid()) return false;
  *out = time.Get();
  return true;
}

bool ParseValidity(TDerCursor& c, SDerCertificate* out) {
  TDerCursor validity{nullptr, 0};
  return EnterDer(c, kSequence, &validity) && ParseTime(validity, &out->notBefore) &&
         ParseTime(validity, &out->notAfter);
}

// Each relative distinguished name is read as one attribute: a set with more than one
// leaves the next attribute where the next set is expected, which fails.
bool ParseName(TDerCursor& c, QUIB::TBstr* commonName) {
  static const uint8_t kCommonName[] = {0x55, 0x04, 0x03};
  TDerCursor name{nullptr, 0};
  if (!EnterDer(c, kSequence, &name)) return false;
  commonName->Empty();
  while (!name.AtEnd()) {
    int32_t length = 0;
    SDerSpan oid, value;
    uint8_t tag = 0;
    if (!GetDerLengthCheckType(name, kSet, &length) ||
        !GetDerLengthCheckType(name, kSequence, &length) ||
        !GetDerValueCheckType(name, kObjectId, &oid) ||
        !GetDerTypeAndLength(name, &tag, &length))
      return false;
    value = SDerSpan{name.data + name.pos, length};
    name.pos += length;
    if (oid.size == 3 && memcmp(oid.data, kCommonName, 3) == 0) *commonName = SingleByteText(value);
  }
  return true;
}

bool ProcessTbsCertificate(const SDerSpan& tbs, SDerCertificate* out) {
  TDerCursor outer{tbs.data, tbs.size};
  TDerCursor c{nullptr, 0};
  return EnterDer(outer, kSequence, &c) && ParseVersion(c, &out->version) &&
         GetDerValueCheckType(c, kInteger, &out->serial) &&
         GetDerTlvCheckType(c, kSequence, &out->tbsSignature) && ParseName(c, &out->issuerName) &&
         ParseValidity(c, out) && ParseName(c, &out->subjectName) &&
         GetDerTlvCheckType(c, kSequence, &out->publicKeyInfo);
}

// The last byte of the signature algorithm OIDs 1.2.840.113549.1.1.x.
enum ERsaSignature { kMd4WithRsa = 3, kMd5WithRsa = 4, kSha1WithRsa = 5 };

// x of a signature AlgorithmIdentifier naming 1.2.840.113549.1.1.x, or 0.
int RsaSignatureKind(const SDerSpan& algorithm) {
  static const uint8_t kRsaPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
  TDerCursor c{algorithm.data, algorithm.size}, inner{nullptr, 0};
  SDerSpan oid;
  if (!EnterDer(c, kSequence, &inner) || !GetDerValueCheckType(inner, kObjectId, &oid)) return 0;
  if (oid.size != 9 || memcmp(oid.data, kRsaPrefix, sizeof(kRsaPrefix)) != 0) return 0;
  return oid.data[8];
}

// DigestInfo of a SHA-1 digest up to the digest: SEQUENCE { SEQUENCE { sha1, NULL },
// OCTET STRING of 20 bytes }.
const uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr int kSha1Bytes = 20;
// Fewest FF bytes of padding a signature block may carry.
constexpr int kMinSignaturePadding = 8;

// The k-byte PKCS#1 v1.5 block type 1 that signs the SHA-1 digest: 00 01, FF bytes,
// 00, the DigestInfo, the digest. False when k leaves room for fewer than eight FF.
bool BuildSignatureBlock(const uint8_t digest[kSha1Bytes], int k, uint8_t* out) {
  const int info = static_cast<int>(sizeof(kSha1DigestInfo));
  const int padding = k - 3 - info - kSha1Bytes;
  if (padding < kMinSignaturePadding) return false;
  out[0] = 0;
  out[1] = 1;
  memset(out + 2, 0xFF, static_cast<size_t>(padding));
  out[2 + padding] = 0;
  memcpy(out + 3 + padding, kSha1DigestInfo, sizeof(kSha1DigestInfo));
  memcpy(out + 3 + padding + info, digest, kSha1Bytes);
  return true;
}

}  // namespace

HRESULT ParseDerCertificate(const uint8_t* data, int32_t size, SDerCertificate* out) {
  if (!data || !out) return E_POINTER;
  TDerCursor outer{data, size};
  TDerCursor c{nullptr, 0};
  const int32_t start = outer.pos;
  if (!EnterDer(outer, kSequence, &c)) return E_FAIL;
  out->whole = SDerSpan{data + start, outer.pos - start};
  if (!GetDerTlvCheckType(c, kSequence, &out->tbs) || !ProcessTbsCertificate(out->tbs, out) ||
      !GetDerTlvCheckType(c, kSequence, &out->signatureAlgorithm) ||
      !GetDerValueCheckType(c, kBitString, &out->signatureValue) || out->signatureValue.size < 1)
    return E_FAIL;
  return S_OK;
}

// The signature is checked by building the one block it may recover to and comparing
// every byte: no lax parse of the padding, no trailing bytes, the digest algorithm the
// certificate names. MD4 and MD5 signatures are refused: they can be forged.
HRESULT CheckCertificateSignature(const SDerCertificate& subject, const SDerCertificate& issuer) {
  const int kind = RsaSignatureKind(subject.signatureAlgorithm);
  if (kind == kMd4WithRsa || kind == kMd5WithRsa) return CERT_E_INVALID;
  if (kind != kSha1WithRsa) return E_FAIL;
  uint8_t computed[kSha1Bytes];
  QUIB::TShaDigest sha1;
  sha1.Update(subject.tbs.data, subject.tbs.size);
  if (sha1.Finish(computed, sizeof(computed)) != kSha1Bytes) return E_FAIL;

  TRsaPublicCipher key(QUIB::TCipher::kDecrypt);
  if (!key.BerInit(issuer.publicKeyInfo.data, issuer.publicKeyInfo.size)) return E_FAIL;
  const int k = key.GetModulusSize();
  const int32_t signatureSize = subject.signatureValue.size - 1;
  if (signatureSize <= 0 || signatureSize > k) return CERT_E_INVALID;
  auto* blocks = static_cast<uint8_t*>(QuibMemAlloc(2 * static_cast<size_t>(k)));
  if (!blocks) return E_OUTOFMEMORY;
  uint8_t* recovered = blocks;
  uint8_t* expected = blocks + k;
  const bool match = key.PublicOperation(subject.signatureValue.data + 1, signatureSize, recovered) &&
                     BuildSignatureBlock(computed, k, expected) &&
                     memcmp(recovered, expected, static_cast<size_t>(k)) == 0;
  QuibMemFree(blocks);
  return match ? S_OK : CERT_E_INVALID;
}

}  // namespace ZOLT
