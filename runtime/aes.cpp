// AES (FIPS-197), table-driven. The S-boxes and round tables are computed at compile
// time from the field arithmetic, so the source carries no hand-copied tables.
#include "runtime/aes.h"

#include <string.h>

#include <array>

#include "runtime/aes_instructions.h"
#include "runtime/cpu_features.h"

namespace QUIB {

namespace {

// Multiplies by x in GF(2^8): a shift left, and when the top bit falls out the result is reduced
// by XOR with 0x1b. So 0x40 gives 0x80, and 0x80 gives 0x1b.
constexpr uint8_t XTime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication in the same field, where adding is XOR: a is doubled by XTime for
// each bit of b and added where that bit is set. Mul(3, 7) adds 3, 6 and 12, which gives 9 rather
// than 21.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b != 0; b >>= 1, a = XTime(a)) {
    if (b & 1) product ^= a;
  }
  return product;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// n must be 1 to 31: a rotation by 0 would shift by 32, which is undefined, so MakeTables handles
// position 0 apart.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t Word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

struct STables {
  uint8_t sbox[256];
  uint8_t inverseSbox[256];
  uint32_t encrypt[4][256];  // SubBytes + MixColumns, one table per byte position
  uint32_t decrypt[4][256];  // InvSubBytes + InvMixColumns
};

constexpr STables MakeTables() {
  STables t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inverse = 0;
    // Searches for the multiplicative inverse by trial, which costs nothing at run time. 0 has no
    // inverse and keeps 0, so its S-box entry is the bare constant 0x63.
    for (int y = 1; x != 0 && y < 256; ++y) {
      if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inverse = static_cast<uint8_t>(y);
        break;
      }
    }
    // The affine step on the inverse. For x = 1 the inverse is 1, the rotations XOR to 0x1f, and
    // the entry is 0x1f ^ 0x63 = 0x7c.
    const uint8_t s = inverse ^ Rotl8(inverse, 1) ^ Rotl8(inverse, 2) ^ Rotl8(inverse, 3) ^
                      Rotl8(inverse, 4) ^ 0x63;
    t.sbox[x] = s;
    t.inverseSbox[s] = static_cast<uint8_t>(x);
  }
  // A second pass, because inverseSbox is filled in S-box order and is complete only when the
  // first loop has ended.
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.sbox[x];
    const uint8_t si = t.inverseSbox[x];
    // What one substituted byte adds to a mixed column, top byte first. For x = 0, s is 0x63 and
    // the word is 0xc66363a5; the table for the next byte position holds it rotated by one byte,
    // 0xa5c66363.
    const uint32_t e = Word(Mul(s, 2), s, s, Mul(s, 3));
    const uint32_t d = Word(Mul(si, 14), Mul(si, 9), Mul(si, 13), Mul(si, 11));
    for (int i = 0; i < 4; ++i) {
      t.encrypt[i][x] = i == 0 ? e : Rotr(e, 8 * i);
      t.decrypt[i][x] = i == 0 ? d : Rotr(d, 8 * i);
    }
  }
  return t;
}

constexpr STables kTables = MakeTables();
constexpr auto& kS = kTables.sbox;
constexpr auto& kSi = kTables.inverseSbox;
constexpr auto& kTe = kTables.encrypt;
constexpr auto& kTd = kTables.decrypt;

// Successive XTime values from 1, wrapping after 0x80. Ten are enough: a 16-byte key uses the
// most, with i / nk - 1 reaching 43 / 4 - 1 = 9.
constexpr std::array<uint8_t, 10> kRoundConstants = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                     0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t LoadBe(const unsigned char* p) {
  return Word(p[0], p[1], p[2], p[3]);
}

inline void StoreBe(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Byte 0 is the most significant one, matching LoadBe, so it is the first byte in memory.
inline uint8_t B(uint32_t w, int i) { return static_cast<uint8_t>(w >> (24 - 8 * i)); }

uint32_t SubWord(uint32_t w) { return Word(kS[B(w, 0)], kS[B(w, 1)], kS[B(w, 2)], kS[B(w, 3)]); }

// One column of a round: byte i of the result column comes from byte i of word i.
inline uint32_t Round(const uint32_t (&t)[4][256], uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t key) {
  return t[0][B(a, 0)] ^ t[1][B(b, 1)] ^ t[2][B(c, 2)] ^ t[3][B(d, 3)] ^ key;
}

// The last round: substitution only, no column mixing.
inline uint32_t LastRound(const uint8_t (&box)[256], uint32_t a, uint32_t b, uint32_t c,
                          uint32_t d, uint32_t key) {
  return Word(box[B(a, 0)], box[B(b, 1)], box[B(c, 2)], box[B(d, 3)]) ^ key;
}

// Applies InvMixColumns alone to a key word, for the decryption schedule.
uint32_t InvMixColumn(uint32_t w) {
  // The decryption tables include InvSubBytes; SubBytes first cancels it.
  return kTd[0][kS[B(w, 0)]] ^ kTd[1][kS[B(w, 1)]] ^ kTd[2][kS[B(w, 2)]] ^ kTd[3][kS[B(w, 3)]];
}

}  // namespace

// Expands the key into both schedules. A null key or a length other than 16, 24 or 32 returns
// before any round count is set; the processing methods take 0 rounds to mean no usable key.
TAesCipher::TAesCipher(ECipherOp op, const unsigned char* key, int keyLen) : TBlockCipher(op) {
  if (key == nullptr || (keyLen != 16 && keyLen != 24 && keyLen != 32)) return;
  const int nk = keyLen / 4;
  m_rounds = nk + 6;
  // One four-word key per round plus the initial one: a 16-byte key gives 10 rounds and 44 words,
  // a 32-byte key 14 rounds and 60 words.
  const int words = 4 * (m_rounds + 1);
  uint32_t* w = m_encryptKeys;
  for (int i = 0; i < nk; ++i) w[i] = LoadBe(key + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // Rotating right by 24 bits is the schedule's rotation left by one byte.
      temp = SubWord(Rotr(temp, 24)) ^ (uint32_t(kRoundConstants[i / nk - 1]) << 24);
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys (nk = 8) get here, for the extra substitution halfway through each group
      // of eight words.
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // Decryption uses the round keys in reverse order: with 10 rounds, its round 1 takes encryption
  // words 36 to 39. The inner keys go through InvMixColumn because the table rounds mix the state
  // before adding the key; the first and last keys are added without mixing and stay as they are.
  for (int round = 0; round <= m_rounds; ++round) {
    for (int j = 0; j < 4; ++j) {
      const uint32_t k = m_encryptKeys[4 * (m_rounds - round) + j];
      const bool inner = round != 0 && round != m_rounds;
      m_decryptKeys[4 * round + j] = inner ? InvMixColumn(k) : k;
    }
  }
}

TAesCipher::~TAesCipher() {
  m_rounds = 0;
  // explicit_bzero, since a plain memset of memory about to die may be optimized away.
  explicit_bzero(m_encryptKeys, sizeof m_encryptKeys);
  explicit_bzero(m_decryptKeys, sizeof m_decryptKeys);
}

int TAesCipher::BerInit(const unsigned char*, int) { return 0; }

int TAesCipher::BerDump(unsigned char*, int) { return 0; }

// With the AES instructions the whole blocks go here in one pass; the base keeps what
// it alone does: refusing lengths, and the padding and IV restart of a final call,
// which it is handed the last (padded) block for.
int TAesCipher::ProcessData(unsigned char* data, int len, bool final) {
  if (m_rounds == 0) return 0;
  // A partial block is acceptable only in a final encryption, where padding completes it.
  const bool refused = len < 0 || data == nullptr ||
                       (len % kBlockBytes != 0 && (m_op == kDecrypt || !final));
  if (!CpuHasAes() || refused) return TBlockCipher::ProcessData(data, len, final);
  // Rounds down: a final encryption of 40 bytes does 2 blocks here and leaves 8 bytes for the base
  // to pad.
  int blocks = len / kBlockBytes;
  if (final && m_op == kDecrypt && blocks > 0) --blocks;  // the base strips its padding
  ProcessBlocksAesNi(data, blocks);
  const int done = blocks * kBlockBytes;
  if (!final) return done;
  // Must follow the pass above, since in CBC mode the last block chains on the one before it.
  return done + TBlockCipher::ProcessData(data + done, len - done, true);
}

// Any mode other than ECB is processed as CBC. Both directions work in place.
void TAesCipher::ProcessBlocksAesNi(unsigned char* data, int blocks) {
  if (blocks == 0) return;
  const bool encrypt = m_op == kEncrypt;
  const uint32_t* keys = encrypt ? m_encryptKeys : m_decryptKeys;
  if (GetMode() == kEcb) {
    if (encrypt) AesEncryptBlocksAesNi(keys, m_rounds, data, blocks);
    else AesDecryptBlocksAesNi(keys, m_rounds, data, blocks);
  } else if (encrypt) {
    AesCbcEncryptAesNi(keys, m_rounds, ChainingVector(), data, blocks);
  } else {
    AesCbcDecryptAesNi(keys, m_rounds, ChainingVector(), data, blocks);
  }
}

// Transforms one block in place, without chaining. The instruction and table paths share the same
// key schedules, so a change to the schedule layout must suit both.
void TAesCipher::ProcessBlock(unsigned char* block) const {
  if (m_rounds == 0) {
    memset(block, 0, kBlockBytes);  // never hand plaintext back as if encrypted
  } else if (CpuHasAes()) {
    if (m_op == kEncrypt) AesEncryptBlocksAesNi(m_encryptKeys, m_rounds, block, 1);
    else AesDecryptBlocksAesNi(m_decryptKeys, m_rounds, block, 1);
  } else if (m_op == kEncrypt) {
    EncryptBlock(block);
  } else {
    DecryptBlock(block);
  }
}

// The state is four big-endian columns. Taking byte i of each result from the column i places
// further on performs ShiftRows within the table lookups.
void TAesCipher::EncryptBlock(unsigned char* block) const {
  const uint32_t* rk = m_encryptKeys;
  uint32_t s0 = LoadBe(block) ^ rk[0];
  uint32_t s1 = LoadBe(block + 4) ^ rk[1];
  uint32_t s2 = LoadBe(block + 8) ^ rk[2];
  uint32_t s3 = LoadBe(block + 12) ^ rk[3];
  for (int round = 1; round < m_rounds; ++round) {
    rk += 4;
    const uint32_t t0 = Round(kTe, s0, s1, s2, s3, rk[0]);
    const uint32_t t1 = Round(kTe, s1, s2, s3, s0, rk[1]);
    const uint32_t t2 = Round(kTe, s2, s3, s0, s1, rk[2]);
    // Each result needs all four old columns, so the first three wait in temporaries; s3 can be
    // overwritten directly because it is computed last.
    s3 = Round(kTe, s3, s0, s1, s2, rk[3]);
    s0 = t0;
    s1 = t1;
    s2 = t2;
  }
  rk += 4;
  StoreBe(block, LastRound(kS, s0, s1, s2, s3, rk[0]));
  StoreBe(block + 4, LastRound(kS, s1, s2, s3, s0, rk[1]));
  StoreBe(block + 8, LastRound(kS, s2, s3, s0, s1, rk[2]));
  StoreBe(block + 12, LastRound(kS, s3, s0, s1, s2, rk[3]));
}

// Mirrors EncryptBlock, but the columns are taken in descending order (s0, s3, s2, s1) to undo
// ShiftRows. The schedule is already reversed, so rk still moves forward.
void TAesCipher::DecryptBlock(unsigned char* block) const {
  const uint32_t* rk = m_decryptKeys;
  uint32_t s0 = LoadBe(block) ^ rk[0];
  uint32_t s1 = LoadBe(block + 4) ^ rk[1];
  uint32_t s2 = LoadBe(block + 8) ^ rk[2];
  uint32_t s3 = LoadBe(block + 12) ^ rk[3];
  for (int round = 1; round < m_rounds; ++round) {
    rk += 4;
    const uint32_t t0 = Round(kTd, s0, s3, s2, s1, rk[0]);
    const uint32_t t1 = Round(kTd, s1, s0, s3, s2, rk[1]);
    const uint32_t t2 = Round(kTd, s2, s1, s0, s3, rk[2]);
    s3 = Round(kTd, s3, s2, s1, s0, rk[3]);
    s0 = t0;
    s1 = t1;
    s2 = t2;
  }
  rk += 4;
  StoreBe(block, LastRound(kSi, s0, s3, s2, s1, rk[0]));
  StoreBe(block + 4, LastRound(kSi, s1, s0, s3, s2, rk[1]));
  StoreBe(block + 8, LastRound(kSi, s2, s1, s0, s3, rk[2]));
  StoreBe(block + 12, LastRound(kSi, s3, s2, s1, s0, rk[3]));
}

}  // namespace QUIB
