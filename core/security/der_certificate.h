// The DER reader of the built-in certificate: ZOLT::ParseDerCertificate splits one
// X.509 certificate into the parts the engine uses (byte ranges into the caller's
// bytes, the common names, the validity period) and ZOLT::CheckCertificateSignature
// checks one certificate's signature with another's public key.
//
// The reader takes lengths in the short form and with one or two length bytes only;
// a type check compares the low five bits of the tag. The validity must be UTCTime,
// and every relative distinguished name a single attribute; anything else fails.
// Every read stays inside the given bytes. Pure functions, any thread.
#ifndef CORE_SECURITY_DER_CERTIFICATE_H
#define CORE_SECURITY_DER_CERTIFICATE_H

#include <stdint.h>

#include "interfaces/quib_types.h"
#include "runtime/bstr.h"

namespace ZOLT {

struct SDerSpan {
  const uint8_t* data = nullptr;
  int32_t size = 0;
};

struct SDerCertificate {
  SDerSpan whole;               // the Certificate element
  SDerSpan tbs;                 // the tbsCertificate element
  int32_t version = 0;          // 0 v1, 1 v2, 2 v3
  SDerSpan serial;              // the INTEGER's contents
  SDerSpan tbsSignature;        // AlgorithmIdentifier element inside tbsCertificate
  QUIB::TBstr issuerName;       // the issuer's (last) common name
  double notBefore = 0;         // seconds since 1970
  double notAfter = 0;
  QUIB::TBstr subjectName;      // the subject's (last) common name
  SDerSpan publicKeyInfo;       // the SubjectPublicKeyInfo element
  SDerSpan signatureAlgorithm;  // AlgorithmIdentifier element after tbsCertificate
  SDerSpan signatureValue;      // the BIT STRING's contents (unused-bits byte first)
};

// Reads one certificate from data (bytes after it are not read); 0, or E_FAIL when
// the bytes are not a certificate of the accepted form (out then holds what was read).
HRESULT ParseDerCertificate(const uint8_t* data, int32_t size, SDerCertificate* out);

// Checks subject's SHA-1 RSA signature with issuer's public key: the recovered PKCS#1
// v1.5 block must equal, byte for byte, 00 01, at least eight FF, 00, the SHA-1
// DigestInfo and the digest of the tbsCertificate. 0; CERT_E_INVALID when it does not, and
// for an MD4 or MD5 signature; E_FAIL for another algorithm or an unreadable key.
HRESULT CheckCertificateSignature(const SDerCertificate& subject, const SDerCertificate& issuer);

}  // namespace ZOLT

#endif  // CORE_SECURITY_DER_CERTIFICATE_H
