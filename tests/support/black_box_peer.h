// The peer's side of the secure channel's record protection, for the fuzz target and
// the benchmark: keys derived from a fixed master secret and randoms, and a packet
// protected with the peer's write keys (the client's read keys) and wrapped as the
// peer sends it. Uses the core's ciphers and writers (the channel's tests use the
// independent libcrypto server half instead). One thread at a time.
#ifndef TESTS_SUPPORT_BLACK_BOX_PEER_H
#define TESTS_SUPPORT_BLACK_BOX_PEER_H

#include <stdint.h>

#include <vector>

#include "core/security/des_cipher.h"
#include "core/security/rc2_cipher.h"
#include "core/signon/black_box_der.h"
#include "core/signon/black_box_keys.h"
#include "core/signon/black_box_settings.h"

namespace SecTest {

inline const uint8_t kBoxMaster[ZOLT::kBlackBoxSecretSize] = {1, 2, 3, 4, 5, 6, 7, 8};
inline const uint8_t kBoxClientRandom[ZOLT::kBlackBoxRandomSize] = {9, 10, 11};
inline const uint8_t kBoxServerRandom[ZOLT::kBlackBoxRandomSize] = {12, 13, 14};

// Protects plaintext as the peer would (its write keys are the client's read keys) and
// wraps it.
inline void PeerWrap(const ZOLT::SBlackBoxSuite& suite, const std::vector<uint8_t>& plain, ZOLT::TByteSink& out) {
  uint8_t block[72];
  const int32_t m = suite.macSize;
  ZOLT::BlackBoxGenerateData(kBoxMaster, sizeof kBoxMaster, kBoxServerRandom, sizeof kBoxServerRandom, kBoxClientRandom,
                             sizeof kBoxClientRandom, block, 2 * (suite.finalKey + m));
  const uint8_t* key = block + 2 * m + suite.finalKey;
  const uint8_t salt[20] = {0x5A};
  const uint8_t iv[8] = {0x11};
  uint8_t mac[20];
  QUIB::TMessageDigest* digest = m == 20 ? static_cast<QUIB::TMessageDigest*>(new QUIB::TShaDigest())
                                         : new QUIB::TMd5Digest();
  {
    QUIB::THmac hmac(*digest, block + m, m);
    hmac.Update(salt, m);
    hmac.Update(plain.data(), static_cast<int>(plain.size()));
    hmac.Finish(mac, 0);
  }
  delete digest;
  std::vector<uint8_t> cipherText(plain);
  cipherText.resize(plain.size() + 8);
  QUIB::TBlockCipher* cipher = suite.des ? static_cast<QUIB::TBlockCipher*>(new ZOLT::TDesCipher(QUIB::TCipher::kEncrypt, key, 8))
                                         : new ZOLT::TRc2Cipher(QUIB::TCipher::kEncrypt, key, 16, 128);
  cipher->SetIv(iv);
  const int32_t n = cipher->ProcessData(cipherText.data(), static_cast<int>(plain.size()), true);
  uint8_t algorithm[64];
  const int32_t algorithmSize = cipher->BerDump(algorithm, sizeof algorithm);
  delete cipher;
  uint8_t outer[9], macOid[9];
  ZOLT::BlackBoxObjectId(1, 1, outer);
  ZOLT::BlackBoxObjectId(2, m == 20 ? 2 : 1, macOid);
  const uint8_t dataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const uint8_t version[] = {0x02, 0x01, 0x00};
  using ZOLT::PutDerBlockTlv;
  const int32_t indefinite = ZOLT::kDerIndefinite;
  PutDerBlockTlv(out, 0x30, indefinite, nullptr);
  PutDerBlockTlv(out, 0x06, 9, outer);
  PutDerBlockTlv(out, 0xA0, indefinite, nullptr);
  PutDerBlockTlv(out, 0x30, indefinite, nullptr);
  out.Put(version, 3);
  PutDerBlockTlv(out, 0x30, 13 + m, nullptr);
  PutDerBlockTlv(out, 0x06, 9, macOid);
  PutDerBlockTlv(out, 0x04, m, salt);
  PutDerBlockTlv(out, 0x30, indefinite, nullptr);
  PutDerBlockTlv(out, 0x06, sizeof dataOid, dataOid);
  out.Put(algorithm, algorithmSize);
  PutDerBlockTlv(out, 0xA0, indefinite, nullptr);
  PutDerBlockTlv(out, 0x04, n, cipherText.data());  // one piece: the reader joins them
  ZOLT::PutDerEnd(out);
  ZOLT::PutDerEnd(out);
  PutDerBlockTlv(out, 0x04, m, mac);
  ZOLT::PutDerEnd(out);
  ZOLT::PutDerEnd(out);
  ZOLT::PutDerEnd(out);
}

// Keys for the client side with the same secrets.
inline bool DeriveBoxKeys(const ZOLT::SBlackBoxSuite& suite, ZOLT::TBlackBoxKeys& keys) {
  return keys.Derive(suite, kBoxMaster, kBoxClientRandom, kBoxServerRandom) == S_OK;
}

}  // namespace SecTest

#endif  // TESTS_SUPPORT_BLACK_BOX_PEER_H
