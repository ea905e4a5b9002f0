// The cipher suites of the built-in SSL 3.0 engine, in the order the ClientHello offers
// them: RSA with RC4-128 and SHA-1 (0x0005), with RC4-128 and MD5 (0x0004), with DES-CBC
// and SHA-1 (0x0009). No export suites are offered. Constant table, any thread.
#ifndef CORE_SECURITY_SSL_CIPHER_SUITES_H
#define CORE_SECURITY_SSL_CIPHER_SUITES_H

#include <stdint.h>

#include "core/security/ssl_mac.h"
#include "runtime/cipher.h"

namespace ZOLT {

struct SSslCipherSuite {
  uint16_t number;
  int keyMaterial;  // write-key bytes per side
  int ivSize;
  // The cipher for one direction (encrypt for writing, decrypt for reading); null
  // when memory runs out.
  QUIB::TCipher* (*makeCipher)(QUIB::TCipher::ECipherOp op, const uint8_t* key, const uint8_t* iv);
  int macSize;
  TSslMac::EKind macKind;
};

constexpr int kSslSuiteCount = 3;
extern const SSslCipherSuite kSslCipherSuites[kSslSuiteCount];

// The row of an offered suite number, or null.
const SSslCipherSuite* FindSslCipherSuite(uint16_t number);

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_CIPHER_SUITES_H
