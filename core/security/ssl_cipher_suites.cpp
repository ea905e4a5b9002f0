/*
 * Maps a suite number to its key, IV and MAC sizes and to the function that creates its cipher. A
 * linear search finds the row, whose factory then builds one cipher per direction.
 */
#include "core/security/ssl_cipher_suites.h"

#include "core/security/des_cipher.h"
#include "core/security/rc4_cipher.h"

namespace ZOLT {
namespace {

// The IV is ignored, matching ivSize 0 in the RC4 rows.
QUIB::TCipher* MakeRc4(QUIB::TCipher::ECipherOp op, const uint8_t* key, const uint8_t* /*iv*/) {
  return new TRc4Cipher(op, key, 16);
}

QUIB::TCipher* MakeDes(QUIB::TCipher::ECipherOp op, const uint8_t* key, const uint8_t* iv) {
  auto* des = new TDesCipher(op, key, 8);
  if (des) des->SetIv(iv);
  return des;
}

}  // namespace

const SSslCipherSuite kSslCipherSuites[kSslSuiteCount] = {
    {0x0005, 16, 0, &MakeRc4, 20, TSslMac::kSha1},
    {0x0004, 16, 0, &MakeRc4, 16, TSslMac::kMd5},
    {0x0009, 8, 8, &MakeDes, 20, TSslMac::kSha1},
};

const SSslCipherSuite* FindSslCipherSuite(uint16_t number) {
  for (const auto& suite : kSslCipherSuites) {
    if (suite.number == number) return &suite;
  }
  return nullptr;
}

}  // namespace ZOLT
