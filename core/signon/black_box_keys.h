// The record protection of the login-host secure channel: ZOLT::TBlackBoxKeys holds the
// chosen suite's MACs and ciphers and wraps and unwraps packets; the suite table, the
// key derivation and the handshake MAC are beside it. One thread at a time per object.
//
// A wrapped packet, in BER (indefinite lengths closed by 00 00):
//   SEQUENCE { OID P.1.1, [0] { SEQUENCE {
//     INTEGER 0,
//     SEQUENCE { OID P.2.2 (HMAC-SHA-1) or P.2.1 (HMAC-MD5), OCTET STRING salt },
//     SEQUENCE { OID data, cipher AlgorithmIdentifier with the IV,
//                [0] { OCTET STRING ciphertext but its last 8 bytes, OCTET STRING last 8 } },
//     OCTET STRING MAC } } }
// The MAC covers salt + record; the record, padded and encrypted, is
//   SEQUENCE { INTEGER sequence, SEQUENCE { OCTET STRING { token (U16), data } } }.
#ifndef CORE_SIGNON_BLACK_BOX_KEYS_H
#define CORE_SIGNON_BLACK_BOX_KEYS_H

#include <stdint.h>

#include "core/signon/black_box_der.h"
#include "interfaces/quib_types.h"
#include "runtime/cipher.h"
#include "runtime/hmac.h"

namespace ZOLT {

struct SBlackBoxSuite {
  uint16_t number;
  int32_t keyMaterial;  // key bytes drawn from the key block
  int32_t finalKey;     // key bytes the cipher takes (the IVs, 8 bytes, travel in the packets)
  bool des;             // DES-CBC, else RC2-CBC (effective bits 8 × keyMaterial)
  int32_t macSize;      // 20 HMAC-SHA-1, 16 HMAC-MD5
};

// The suites offered, in order of preference (the 40- and 56-bit RC2 suites are not:
// the handshake cannot protect the choice, so a server could force them).
extern const SBlackBoxSuite kBlackBoxSuites[];
extern const int kBlackBoxSuiteCount;
const SBlackBoxSuite* FindBlackBoxSuite(uint16_t number);

constexpr int32_t kBlackBoxRandomSize = 28;
constexpr int32_t kBlackBoxSecretSize = 48;
constexpr int32_t kBlackBoxPremasterRandomSize = 46;
// Wrapped packets larger than this fail (reassembly stops there).
constexpr int32_t kBlackBoxMaxWrapped = 0x100000;

// n bytes of GenerateData(secret, a, b): rounds of MD5(secret + MD5(label + secret + a + b))
// with the labels A, BB, CCC, ...; false for n above 26 rounds.
bool BlackBoxGenerateData(const uint8_t* secret, int32_t secretSize, const uint8_t* a, int32_t aSize,
                          const uint8_t* b, int32_t bSize, uint8_t* out, int32_t n);

// The keyless handshake MAC: HMAC with the suite's digest and an empty key over data;
// writes macSize bytes. False when memory runs out.
bool BlackBoxHandshakeMac(const SBlackBoxSuite& suite, const uint8_t* data, int32_t size, uint8_t* out);

class TBlackBoxKeys : public QUIB::TQuibAllocated {
 public:
  TBlackBoxKeys() = default;
  ~TBlackBoxKeys();
  TBlackBoxKeys(const TBlackBoxKeys&) = delete;
  TBlackBoxKeys& operator=(const TBlackBoxKeys&) = delete;

  // Keys both directions from the master secret: 0, E_OUTOFMEMORY when a MAC or cipher
  // cannot be made, E_FAIL when the key block cannot.
  HRESULT Derive(const SBlackBoxSuite& suite, const uint8_t master[kBlackBoxSecretSize],
                 const uint8_t clientRandom[kBlackBoxRandomSize],
                 const uint8_t serverRandom[kBlackBoxRandomSize]);
  // Destroys MACs and ciphers (their keys wiped).
  void Clear();

  // Writes the wrapped packet of token and data (record number sequence) to out
  // (cleared first): 0, E_FAIL on failure.
  HRESULT Wrap(uint16_t token, const uint8_t* data, int32_t size, uint32_t sequence, TByteSink& out);
  // Unwraps a wrapped packet: 0 with *record the plaintext's OCTET STRING contents
  // (token first, pointing into the keys' scratch, valid until the next call) and
  // *sequence the record's number (0 when it is absent or not a small INTEGER);
  // E_FAIL when the structure, padding or MAC does not check out.
  HRESULT Unwrap(const uint8_t* wrapped, int32_t size, const uint8_t** record, int32_t* recordSize,
                 uint32_t* sequence);

 private:
  HRESULT MakeDirection(bool write, const uint8_t* macSecret, const uint8_t* key);
  HRESULT CheckAndDecrypt(const TDerElement& root, const uint8_t** record, int32_t* recordSize,
                          uint32_t* sequence);

  const SBlackBoxSuite* m_suite = nullptr;
  QUIB::TMessageDigest* m_writeDigest = nullptr;
  QUIB::TMessageDigest* m_readDigest = nullptr;
  QUIB::THmac* m_writeMac = nullptr;
  QUIB::THmac* m_readMac = nullptr;
  QUIB::TBlockCipher* m_writeCipher = nullptr;
  QUIB::TBlockCipher* m_readCipher = nullptr;
  TByteSink m_scratch;  // the record (plaintext, then ciphertext) of one packet
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_BLACK_BOX_KEYS_H
