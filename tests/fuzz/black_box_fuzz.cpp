// libFuzzer target: what a login host sends inside the secure channel once it is
// established. The channel's record protection runs with keys derived from a fixed
// master secret; the input reaches it in one of two forms, chosen by its first byte:
//   bit 0 clear: the reassembled wrapped packet itself (BER tree, IV, salt, padding, MAC);
//   bit 0 set:   a plaintext record, which this target encrypts and MACs with the peer's
//                keys and wraps, so that the record parse after a good MAC is reached.
// Bit 1 chooses the DES suite with HMAC-MD5 instead of RC2 with HMAC-SHA-1.
//
// Any read outside the input, leak or crash is a finding.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/security/des_cipher.h"
#include "core/security/rc2_cipher.h"
#include "core/signon/black_box_der.h"
#include "core/signon/black_box_keys.h"
#include "core/signon/black_box_settings.h"

namespace {

const uint8_t kMaster[ZOLT::kBlackBoxSecretSize] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kClientRandom[ZOLT::kBlackBoxRandomSize] = {9, 10, 11};
const uint8_t kServerRandom[ZOLT::kBlackBoxRandomSize] = {12, 13, 14};

// Protects plaintext as the peer would (its write keys are the client's read keys) and
// wraps it.
void PeerWrap(const ZOLT::SBlackBoxSuite& suite, const std::vector<uint8_t>& plain, ZOLT::TByteSink& out) {
  uint8_t block[72];
  const int32_t m = suite.macSize;
  ZOLT::BlackBoxGenerateData(kMaster, sizeof kMaster, kServerRandom, sizeof kServerRandom, kClientRandom,
                             sizeof kClientRandom, block, 2 * (suite.finalKey + m));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > static_cast<size_t>(ZOLT::kBlackBoxMaxWrapped)) return 0;
  const ZOLT::SBlackBoxSuite& suite = *ZOLT::FindBlackBoxSuite((data[0] & 2) ? 4 : 7);
  ZOLT::TBlackBoxKeys keys;
  if (keys.Derive(suite, kMaster, kClientRandom, kServerRandom) != S_OK) return 0;
  // A private copy of exactly the input, so that any over-read leaves it.
  std::vector<uint8_t> bytes(data + 1, data + size);
  ZOLT::TByteSink wrapped;
  if (data[0] & 1) {
    PeerWrap(suite, bytes, wrapped);
  } else {
    wrapped.Put(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  std::vector<uint8_t> exact(wrapped.Data(), wrapped.Data() + wrapped.Size());
  const uint8_t* record = nullptr;
  int32_t recordSize = 0;
  uint32_t sequence = 0;
  if (keys.Unwrap(exact.data(), static_cast<int32_t>(exact.size()), &record, &recordSize, &sequence) == S_OK) {
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < recordSize; ++i) sink = static_cast<uint8_t>(sink ^ record[i]);
  }
  return 0;
}
