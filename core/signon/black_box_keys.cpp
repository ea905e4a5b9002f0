/*
 * Derives the keys of a wrapped connection and turns records into encrypted, authenticated BER
 * packets and back. Derive must succeed before Wrap or Unwrap, which refuse to run while m_suite
 * is null. It expands the master secret into one block and cuts from it a MAC secret and a cipher
 * key for each direction. Wrap builds the record in m_scratch, computes its MAC, encrypts it in
 * place and writes the envelope. Unwrap parses the envelope, decrypts into the same m_scratch and
 * checks padding and MAC before it reads the record. Both directions share that buffer, so one
 * call overwrites the other's result.
 */
#include "core/signon/black_box_keys.h"

#include <string.h>

#include "core/net/wipe.h"
#include "core/security/des_cipher.h"
#include "core/security/rc2_cipher.h"
#include "core/signon/black_box_settings.h"
#include "runtime/random.h"

namespace ZOLT {

const SBlackBoxSuite kBlackBoxSuites[] = {
    {7, 16, 16, false, 20},
    {2, 16, 16, false, 16},
    {8, 8, 8, true, 20},
    {4, 8, 8, true, 16},
};
const int kBlackBoxSuiteCount = static_cast<int>(sizeof kBlackBoxSuites / sizeof kBlackBoxSuites[0]);

namespace {

constexpr int32_t kBlock = 8;
constexpr int32_t kMd5Size = 16;
// One round per letter from 'A' to 'Z', which caps the output at 26 * 16 = 416 bytes.
constexpr int kMaxRounds = 26;
constexpr int32_t kMaxMac = 20;
// Two directions, each with a cipher key of up to 16 bytes and a MAC secret of up to 20, make 72
// bytes. A suite with larger sizes needs this raised, or Derive fails.
constexpr int32_t kMaxKeyBlock = 2 * (16 + kMaxMac);
constexpr uint8_t kDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

enum : uint8_t {
  kTagInteger = 0x02,
  kTagOctetString = 0x04,
  kTagOid = 0x06,
  kTagSequence = 0x30,
  kTagContext0 = 0xA0,
};

// The digest follows from the MAC size alone: 20 selects SHA and any other value MD5. The caller
// owns the result.
QUIB::TMessageDigest* NewDigest(const SBlackBoxSuite& suite) {
  if (suite.macSize == 20) return new QUIB::TShaDigest();
  return new QUIB::TMd5Digest();
}

// THmac keeps key-derived pads: wipe them with the object.
void DestroyMac(QUIB::THmac*& mac) {
  if (!mac) return;
  // Destructor, wipe and release are separate steps because the destructor still needs the
  // object's fields, and the memory must be zeroed before it is released.
  mac->~THmac();
  ZoltWipe(mac, sizeof(QUIB::THmac));
  QUIB::THmac::operator delete(mac);
  mac = nullptr;
}

template <class T>
void DestroyObject(T*& object) {
  delete object;
  object = nullptr;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  uint8_t diff = 0;
  // Differences are collected over all n bytes with no early exit, so the running time does not
  // tell where the first mismatch lies.
  for (int32_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

bool PutOid(TByteSink& out, const uint8_t* contents, int32_t size) {
  return PutDerBlockTlv(out, kTagOid, size, contents);
}

// Writes SEQUENCE { INTEGER sequence, SEQUENCE { OCTET STRING } }, both sequences indefinite. The
// octet string starts with the token, high byte first, hence size + 2: 10 data bytes give 04 0C.
// CheckAndDecrypt reads this same shape.
bool PutRecord(TByteSink& out, uint16_t token, const uint8_t* data, int32_t size, uint32_t sequence) {
  const uint8_t tokenBytes[2] = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
  return PutDerBlockTlv(out, kTagSequence, kDerIndefinite, nullptr) && PutDerIntegerTlv(out, sequence) &&
         PutDerBlockTlv(out, kTagSequence, kDerIndefinite, nullptr) &&
         PutDerBlockTlv(out, kTagOctetString, size + 2, nullptr) && out.Put(tokenBytes, 2) &&
         out.Put(data, size) && PutDerEnd(out) && PutDerEnd(out);
}

// A small non-negative INTEGER's value; 0 for anything else.
uint32_t SmallInteger(const TDerElement& element) {
  const int32_t n = element.Length();
  const uint8_t* p = element.Contents();
  // Five bytes are accepted only with a leading zero, as in 00 80 00 00 00 for 0x80000000. An
  // indefinite, empty, negative or longer element yields 0, which the caller cannot tell from a
  // real zero.
  if (!p || n < 1 || n > 5 || (p[0] & 0x80) || (n == 5 && p[0] != 0)) return 0;
  uint64_t value = 0;
  for (int32_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return static_cast<uint32_t>(value);
}

}  // namespace

const SBlackBoxSuite* FindBlackBoxSuite(uint16_t number) {
  for (const SBlackBoxSuite& suite : kBlackBoxSuites)
    if (suite.number == number) return &suite;
  return nullptr;
}

// Each round yields MD5(secret + MD5(label + secret + a + b)), where the label is 'A', then 'BB',
// then 'CCC' and so on. The order of a and b matters, so both ends must pass them alike. For n =
// 72 it takes five rounds, the last giving only 8 bytes. False is returned before anything is
// written to out.
bool BlackBoxGenerateData(const uint8_t* secret, int32_t secretSize, const uint8_t* a, int32_t aSize,
                          const uint8_t* b, int32_t bSize, uint8_t* out, int32_t n) {
  if (n < 0 || n > kMaxRounds * kMd5Size) return false;
  QUIB::TMd5Digest md5;
  uint8_t label[kMaxRounds];
  uint8_t inner[kMd5Size];
  uint8_t block[kMd5Size];
  for (int round = 0; n > 0; ++round) {
    memset(label, 'A' + round, static_cast<size_t>(round + 1));
    md5.Update(label, round + 1);
    md5.Update(secret, secretSize);
    md5.Update(a, aSize);
    md5.Update(b, bSize);
    // The one md5 object serves both hashes of each round, so Finish has to leave it ready for a
    // new message.
    md5.Finish(inner, 0);
    md5.Update(secret, secretSize);
    md5.Update(inner, kMd5Size);
    md5.Finish(block, 0);
    const int32_t take = n < kMd5Size ? n : kMd5Size;
    memcpy(out, block, static_cast<size_t>(take));
    out += take;
    n -= take;
  }
  ZoltWipe(inner, sizeof inner);
  ZoltWipe(block, sizeof block);
  return true;
}

// A MAC with an empty key over data. out must have room for the suite's macSize, 16 or 20 bytes.
bool BlackBoxHandshakeMac(const SBlackBoxSuite& suite, const uint8_t* data, int32_t size, uint8_t* out) {
  QUIB::TMessageDigest* digest = NewDigest(suite);
  if (!digest) return false;
  {
    // The inner scope ends the MAC's life before the digest it refers to is deleted.
    QUIB::THmac mac(*digest, nullptr, 0);
    mac.Update(data, size);
    mac.Finish(out, 0);
  }
  delete digest;
  return true;
}

TBlackBoxKeys::~TBlackBoxKeys() { Clear(); }

void TBlackBoxKeys::Clear() {
  // The MACs were built on the digests, so they go first. Clearing m_suite at the end makes Wrap
  // and Unwrap fail until the next Derive. Pointers obtained from Unwrap stop being usable here,
  // as the scratch is wiped.
  DestroyMac(m_writeMac);
  DestroyMac(m_readMac);
  DestroyObject(m_writeDigest);
  DestroyObject(m_readDigest);
  DestroyObject(m_writeCipher);
  DestroyObject(m_readCipher);
  m_scratch.Wipe();
  m_suite = nullptr;
}

// suite is kept by address and must outlive this object; entries of kBlackBoxSuites do. Any
// earlier keys are dropped first, even when the new derivation then fails.
HRESULT TBlackBoxKeys::Derive(const SBlackBoxSuite& suite, const uint8_t master[kBlackBoxSecretSize],
                              const uint8_t clientRandom[kBlackBoxRandomSize],
                              const uint8_t serverRandom[kBlackBoxRandomSize]) {
  Clear();
  uint8_t block[kMaxKeyBlock];
  const int32_t m = suite.macSize;
  const int32_t n = 2 * (suite.finalKey + m);
  // The server random goes in ahead of the client random. Swapping them would produce keys the
  // peer does not share.
  if (n > kMaxKeyBlock || !BlackBoxGenerateData(master, kBlackBoxSecretSize, serverRandom, kBlackBoxRandomSize,
                                                clientRandom, kBlackBoxRandomSize, block, n)) {
    return E_FAIL;
  }
  m_suite = &suite;
  // The block holds the write MAC secret, read MAC secret, write key and read key in that order.
  // For suite 7, with m = 20 and 16-byte keys, they start at 0, 20, 40 and 56 and end at 72.
  const uint8_t* clientKey = block + 2 * m;
  HRESULT hr = MakeDirection(true, block, clientKey);
  if (hr == S_OK) hr = MakeDirection(false, block + m, clientKey + suite.finalKey);
  ZoltWipe(block, sizeof block);
  // Drops a half-built set, so that a failure in one direction leaves neither usable.
  if (hr != S_OK) Clear();
  return hr;
}

// Reads m_suite, so Derive sets that first. The objects go straight into the members, which lets
// Clear free whatever was created when a later allocation fails.
HRESULT TBlackBoxKeys::MakeDirection(bool write, const uint8_t* macSecret, const uint8_t* key) {
  const QUIB::TCipher::ECipherOp op = write ? QUIB::TCipher::kEncrypt : QUIB::TCipher::kDecrypt;
  QUIB::TMessageDigest*& digest = write ? m_writeDigest : m_readDigest;
  QUIB::THmac*& mac = write ? m_writeMac : m_readMac;
  QUIB::TBlockCipher*& cipher = write ? m_writeCipher : m_readCipher;
  digest = NewDigest(*m_suite);
  if (!digest) return E_OUTOFMEMORY;
  mac = new QUIB::THmac(*digest, macSecret, m_suite->macSize);
  if (m_suite->des)
    cipher = new TDesCipher(op, key, m_suite->finalKey);
  else
    cipher = new TRc2Cipher(op, key, m_suite->finalKey, 8 * m_suite->keyMaterial);
  return mac && cipher ? S_OK : E_OUTOFMEMORY;
}

// out is emptied first and may hold a partial packet after a failure, so send it only on S_OK.
// data must not lie in out's own storage, which is overwritten.
HRESULT TBlackBoxKeys::Wrap(uint16_t token, const uint8_t* data, int32_t size, uint32_t sequence, TByteSink& out) {
  out.Clear();
  if (!m_suite || size < 0 || size > kBlackBoxMaxWrapped) return E_FAIL;
  const int32_t m = m_suite->macSize;
  uint8_t salt[kMaxMac];
  uint8_t mac[kMaxMac];
  uint8_t iv[kBlock];
  // The salt is as long as the MAC. A new salt and IV for each packet keep equal records from
  // producing equal packets.
  QuibGenerateRandom(salt, m);
  QuibGenerateRandom(iv, kBlock);
  m_scratch.Clear();
  // The extra block leaves room for the padding the cipher adds in place. Ten data bytes with
  // sequence 1 make a 25-byte record, padded with seven bytes of value 7 to 32.
  if (!PutRecord(m_scratch, token, data, size, sequence) || !m_scratch.Reserve(m_scratch.Size() + kBlock))
    return E_FAIL;
  // The MAC covers salt and plain record, so it must be finished before ProcessData overwrites the
  // record with ciphertext.
  m_writeMac->Update(salt, m);
  m_writeMac->Update(m_scratch.Data(), m_scratch.Size());
  m_writeMac->Finish(mac, 0);
  m_writeCipher->SetIv(iv);
  const int32_t cipherSize = m_writeCipher->ProcessData(m_scratch.Data(), m_scratch.Size(), true);
  // The last block is written as an octet string of its own, so there must be at least one.
  if (cipherSize < kBlock) return E_FAIL;
  uint8_t algorithm[64];
  // Fills the algorithm slot of the envelope. The IV is not written anywhere else, and the reading
  // side looks for it among this element's parameters.
  const int32_t algorithmSize = m_writeCipher->BerDump(algorithm, sizeof algorithm);
  uint8_t outerOid[9];
  uint8_t macOid[9];
  BlackBoxObjectId(1, 1, outerOid);
  BlackBoxObjectId(2, m == 20 ? 2 : 1, macOid);
  const uint8_t version[] = {0x02, 0x01, 0x00};
  // The body's children are version, digest (OID and salt), content (OID, algorithm, ciphertext)
  // and MAC; CheckAndDecrypt finds them by these positions, so a change here must be matched
  // there. The digest's length 13 + m is 11 bytes of OID element, 2 of octet string header and the
  // salt. Five indefinite elements are opened, and five PutDerEnd calls close them, two before the
  // MAC and three after.
  const bool ok =
      algorithmSize > 0 && out.Reserve(cipherSize + algorithmSize + 2 * m + 64) &&
      PutDerBlockTlv(out, kTagSequence, kDerIndefinite, nullptr) && PutOid(out, outerOid, 9) &&
      PutDerBlockTlv(out, kTagContext0, kDerIndefinite, nullptr) &&
      PutDerBlockTlv(out, kTagSequence, kDerIndefinite, nullptr) && out.Put(version, 3) &&
      PutDerBlockTlv(out, kTagSequence, 13 + m, nullptr) && PutOid(out, macOid, 9) &&
      PutDerBlockTlv(out, kTagOctetString, m, salt) &&
      PutDerBlockTlv(out, kTagSequence, kDerIndefinite, nullptr) &&
      PutOid(out, kDataOid, sizeof kDataOid) && out.Put(algorithm, algorithmSize) &&
      PutDerBlockTlv(out, kTagContext0, kDerIndefinite, nullptr) &&
      PutDerBlockTlv(out, kTagOctetString, cipherSize - kBlock, m_scratch.Data()) &&
      PutDerBlockTlv(out, kTagOctetString, kBlock, m_scratch.Data() + cipherSize - kBlock) &&
      PutDerEnd(out) && PutDerEnd(out) && PutDerBlockTlv(out, kTagOctetString, m, mac) && PutDerEnd(out) &&
      PutDerEnd(out) && PutDerEnd(out);
  m_scratch.Clear();
  return ok ? S_OK : E_FAIL;
}

// *record points into m_scratch, not into wrapped, and holds only until the next Wrap, Unwrap,
// Derive or Clear. The outputs are set only on S_OK.
HRESULT TBlackBoxKeys::Unwrap(const uint8_t* wrapped, int32_t size, const uint8_t** record, int32_t* recordSize,
                              uint32_t* sequence) {
  if (!m_suite || !wrapped || size > kBlackBoxMaxWrapped) return E_FAIL;
  TDerElement root;
  int32_t used = 0;
  if (root.Load(wrapped, size, 0, &used) != S_OK) return E_FAIL;
  return CheckAndDecrypt(root, record, recordSize, sequence);
}

HRESULT TBlackBoxKeys::CheckAndDecrypt(const TDerElement& root, const uint8_t** record, int32_t* recordSize,
                                       uint32_t* sequence) {
  const int32_t m = m_suite->macSize;
  const TDerElement *signedData = nullptr, *body = nullptr, *content = nullptr, *algorithm = nullptr,
                    *encrypted = nullptr, *digest = nullptr, *macElement = nullptr, *parameters = nullptr,
                    *salt = nullptr;
  // Elements are picked by position and low tag bits; the OIDs and the version are not compared.
  // The suite agreed in Derive decides the algorithms, whatever the packet names.
  if (root.GetChild(1, kTagContext0, &signedData) != S_OK || signedData->GetChild(0, kTagSequence, &body) != S_OK ||
      body->GetChild(2, kTagSequence, &content) != S_OK || content->GetChild(1, kTagSequence, &algorithm) != S_OK ||
      content->GetChild(2, kTagContext0, &encrypted) != S_OK || body->GetChild(1, kTagSequence, &digest) != S_OK ||
      body->GetChild(3, kTagOctetString, &macElement) != S_OK ||
      algorithm->GetChild(1, kTagSequence, &parameters) != S_OK ||
      digest->GetChild(1, kTagOctetString, &salt) != S_OK) {
    return E_FAIL;
  }
  // The IV: the first OCTET STRING among the cipher parameters.
  const TDerElement* iv = nullptr;
  // Works because GetChild leaves iv null when a parameter has another tag.
  for (int i = 0; i < parameters->ChildCount() && !iv; ++i) parameters->GetChild(i, kTagOctetString, &iv);
  if (!iv || !iv->Contents() || iv->Length() != kBlock || !salt->Contents() || salt->Length() < m ||
      !macElement->Contents() || macElement->Length() < m) {
    return E_FAIL;
  }
  m_scratch.Clear();
  // The ciphertext may come in any number of octet strings, which are joined before decryption
  // since a piece need not end on a block boundary. An indefinite piece has no contents pointer
  // and is refused.
  for (int i = 0; i < encrypted->ChildCount(); ++i) {
    const TDerElement* piece = nullptr;
    if (encrypted->GetChild(i, kTagOctetString, &piece) != S_OK || !piece->Contents() ||
        !m_scratch.Put(piece->Contents(), piece->Length())) {
      return E_FAIL;
    }
  }
  const int32_t cipherSize = m_scratch.Size();
  if (cipherSize < kBlock || cipherSize % kBlock != 0) return E_FAIL;
  m_readCipher->SetIv(iv->Contents());
  // The final flag is false, so the padding stays in the output and the size must come back
  // unchanged. The padding is then checked here: 32 bytes ending in seven 07s leave 25.
  if (m_readCipher->ProcessData(m_scratch.Data(), cipherSize, false) != cipherSize) return E_FAIL;
  // Padding: n bytes of value n, 1 to 8.
  const uint8_t pad = m_scratch.Data()[cipherSize - 1];
  if (pad < 1 || pad > kBlock) return E_FAIL;
  for (int32_t i = cipherSize - pad; i < cipherSize; ++i)
    if (m_scratch.Data()[i] != pad) return E_FAIL;
  const int32_t plainSize = cipherSize - pad;
  uint8_t mac[kMaxMac];
  // Same order as in Wrap, salt then plain record. Only the first m bytes of a longer salt or MAC
  // element count.
  m_readMac->Update(salt->Contents(), m);
  m_readMac->Update(m_scratch.Data(), plainSize);
  m_readMac->Finish(mac, 0);
  if (!SameBytes(mac, macElement->Contents(), m)) return E_FAIL;

  TDerElement plain;
  int32_t used = 0;
  const TDerElement *inner = nullptr, *octets = nullptr, *number = nullptr;
  // The record is parsed only after its MAC has matched. The octet string needs at least the two
  // token bytes, which stay at the front of *record. A sequence element with another tag gives
  // sequence 0 and not a failure.
  if (plain.Load(m_scratch.Data(), plainSize, 0, &used) != S_OK || plain.GetChild(1, kTagSequence, &inner) != S_OK ||
      inner->GetChild(0, kTagOctetString, &octets) != S_OK || !octets->Contents() || octets->Length() < 2) {
    return E_FAIL;
  }
  *sequence = plain.GetChild(0, kTagInteger, &number) == S_OK ? SmallInteger(*number) : 0;
  *record = octets->Contents();
  *recordSize = octets->Length();
  return S_OK;
}

}  // namespace ZOLT
