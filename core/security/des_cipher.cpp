/*
 * Encrypts or decrypts one 8-byte block at a time with DES, using table lookups in place of most
 * bit-by-bit permutations. The lookup tables are built at compile time from the permutations and
 * S-boxes below and are constant, so objects share them. The constructor expands the key into
 * sixteen round subkeys, and ProcessBlock passes a block through the initial permutation, sixteen
 * Feistel rounds and the final permutation. The direction only decides the order in which the
 * subkeys are read. Chaining and the IV are left to the base class.
 */
#include "core/security/des_cipher.h"

#include <string.h>

#include <array>

#include "core/security/ber.h"

namespace ZOLT {
namespace {

// Bit positions count from 1 at the most significant bit, as the standard writes them.
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Only MakeSpTable reads this. Its effect is already inside kSp, so the round function must not
// permute again.
constexpr uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                      26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                      3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// Positions 8, 16, ... 64 are absent, which is how the parity bits drop out. The first 28 entries
// form half C of the key schedule, the last 28 half D.
constexpr uint8_t kChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                  10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                  63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                  14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries pick from positions 1..28 (half C) and the last 24 from 29..56 (half D), so
// each subkey word depends on one half only.
constexpr uint8_t kChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                  23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                  41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                  44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so after round 16 both halves are back where they started.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is four rows of sixteen values laid end to end, indexed as row * 16 + column.
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit i (1 = most significant) of a permutation of n bits takes input bit
// table[i - 1].
constexpr uint64_t Permute(uint64_t in, const uint8_t* table, int outBits, int inBits) {
  uint64_t out = 0;
  for (int i = 0; i < outBits; ++i) {
    // Positions count from the top, so inBits must be the true width of the input: entry 57 of a
    // 64-bit input is read with a shift of 7.
    out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  }
  return out;
}

// The S-box of group g followed by P, for each 6-bit input (bits b1..b6 from the top;
// row b1 b6, column b2..b5).
using TSpTable = std::array<std::array<uint32_t, 64>, 8>;
constexpr TSpTable MakeSpTable() {
  TSpTable table{};
  for (int g = 0; g < 8; ++g) {
    for (int x = 0; x < 64; ++x) {
      // Example: x = 45 (101101) gives row 3 and column 6; box 0 holds 1 there, which lands on bit
      // 4, and P moves bit 4 to output bit 31, so table[0][45] is 2.
      const int row = ((x >> 4) & 2) | (x & 1);
      const int column = (x >> 1) & 15;
      const uint64_t nibble = static_cast<uint64_t>(kSBoxes[g][row * 16 + column]) << (28 - 4 * g);
      table[g][x] = static_cast<uint32_t>(Permute(nibble, kPermutation, 32, 32));
    }
  }
  return table;
}
constexpr TSpTable kSp = MakeSpTable();

// A 64-bit permutation as eight byte tables: out = OR of table[j][byte j].
using TByteTables = std::array<std::array<uint64_t, 256>, 8>;
constexpr TByteTables MakeByteTables(const uint8_t* table) {
  TByteTables out{};
  for (int j = 0; j < 8; ++j) {
    for (int v = 0; v < 256; ++v) {
      // A permutation moves each bit independently, so the results for the eight bytes can be
      // computed apart and ORed together. Example: v = 0x80 in byte 0 is input bit 1, which the
      // initial permutation sends to output bit 40, giving 0x01000000.
      out[j][v] = Permute(static_cast<uint64_t>(v) << (56 - 8 * j), table, 64, 64);
    }
  }
  return out;
}
constexpr std::array<uint8_t, 64> InverseOf(const uint8_t* table) {
  std::array<uint8_t, 64> inverse{};
  // Needs a table that holds each of 1..64 once. Example: the initial permutation starts with 58,
  // so output bit 58 of the inverse takes input bit 1.
  for (int i = 0; i < 64; ++i) inverse[table[i] - 1] = static_cast<uint8_t>(i + 1);
  return inverse;
}
constexpr std::array<uint8_t, 64> kFinalPermutation = InverseOf(kInitialPermutation);
constexpr TByteTables kIpTables = MakeByteTables(kInitialPermutation);
constexpr TByteTables kFpTables = MakeByteTables(kFinalPermutation.data());

uint64_t ApplyTables(const TByteTables& tables, uint64_t in) {
  uint64_t out = 0;
  for (int j = 0; j < 8; ++j) out |= tables[j][(in >> (56 - 8 * j)) & 0xFF];
  return out;
}

uint32_t RotateLeft(uint32_t x, int n) {
  // Feistel passes -1 for group 0; the mask makes that 31, a rotation right by one. The zero case
  // is split off because a shift by 32 is undefined.
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}

// x must have its top four bits clear, or the right shift would bring them into the result.
uint32_t RotateLeft28(uint32_t x, int n) { return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFF; }

// The round function: expansion by rotation (group g sees bits 4g .. 4g + 5 of the
// circular right half), key mixing, S-boxes and P through the tables.
uint32_t Feistel(uint32_t right, const uint32_t* key) {
  uint32_t out = 0;
  for (int g = 0; g < 8; ++g) {
    // Group 0 gets bits 32, 1..5 and group 7 gets bits 28..32, 1: neighbouring groups share two
    // bits, which is the expansion from 32 to 48 bits.
    const uint32_t group = RotateLeft(right, 4 * g - 1) >> 26;
    // Groups 0..3 sit in word 0 and 4..7 in word 1, highest first; group 5 is word 1 shifted right
    // by 12.
    const uint32_t subkey = (key[g >> 2] >> (18 - 6 * (g & 3))) & 0x3F;
    out |= kSp[g][group ^ subkey];
  }
  return out;
}

}  // namespace

TDesCipher::TDesCipher(ECipherOp op, const unsigned char* key, int /*size*/)
    : QUIB::TBlockCipher(op) {
  ScheduleKey(key);
}

// explicit_bzero is used because a plain memset of a dying object may be optimised away.
TDesCipher::~TDesCipher() { explicit_bzero(m_subkeys, sizeof(m_subkeys)); }

// Reads exactly 8 bytes, first byte most significant, and keeps no pointer to them. The result
// does not depend on the operation.
void TDesCipher::ScheduleKey(const unsigned char* key) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  const uint64_t chosen = Permute(k, kChoice1, 56, 64);
  uint32_t c = static_cast<uint32_t>(chosen >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(chosen) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    c = RotateLeft28(c, kShifts[round]);
    d = RotateLeft28(d, kShifts[round]);
    const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;
    const uint64_t sub = Permute(cd, kChoice2, 48, 56);
    const int slot = round;
    m_subkeys[slot][0] = static_cast<uint32_t>(sub >> 24) & 0xFFFFFF;
    m_subkeys[slot][1] = static_cast<uint32_t>(sub) & 0xFFFFFF;
  }
}

void TDesCipher::ProcessBlock(unsigned char* block) const {
  uint64_t in = 0;
  for (int i = 0; i < 8; ++i) in = (in << 8) | block[i];
  const uint64_t permuted = ApplyTables(kIpTables, in);
  uint32_t left = static_cast<uint32_t>(permuted >> 32);
  uint32_t right = static_cast<uint32_t>(permuted);
  for (int round = 0; round < 16; ++round) {
    // Decryption is the same network with the subkeys taken from slot 15 down to 0.
    const int slot = m_op == kEncrypt ? round : 15 - round;
    const uint32_t next = left ^ Feistel(right, m_subkeys[slot]);
    left = right;
    right = next;
  }
  // The halves are joined right first, undoing the swap of the last round; without this, running
  // the rounds with reversed subkeys would not restore the block.
  const uint64_t out = ApplyTables(kFpTables, (static_cast<uint64_t>(right) << 32) | left);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(out >> (56 - 8 * i));
}

int TDesCipher::BerInit(const unsigned char* /*data*/, int /*size*/) { return 0; }

int TDesCipher::BerDump(unsigned char* out, int size) {
  static const unsigned char kHead[] = {0x30, 0x13, 0x06, 0x05, 0x2B, 0x0E, 0x03,
                                        0x02, 0x07, 0x30, 0x0A, 0x04, 0x08};
  constexpr int kTotal = static_cast<int>(sizeof(kHead)) + 8;
  // 13 fixed bytes plus the 8-byte IV make 21; with a null or smaller buffer nothing is written
  // and the result is 0.
  if (!out || size < kTotal) return 0;
  memcpy(out, kHead, sizeof(kHead));
  memcpy(out + sizeof(kHead), GetIv(), 8);
  return kTotal;
}

}  // namespace ZOLT
