// ZOLT::TBigInt: a non-negative multi-precision integer (32-bit limbs, least
// significant first), enough for the RSA public operation. Arithmetic is static and
// writes into a result object; each operation returns false when memory runs out (or,
// for Div, on a zero divisor), and an object whose construction ran out of memory
// fails every operation it takes part in.
// One thread at a time per object.
#ifndef CORE_SECURITY_BIG_INT_H
#define CORE_SECURITY_BIG_INT_H

#include <stdint.h>

#include "runtime/bstr.h"
#include "runtime/memory.h"

namespace ZOLT {

class TBigInt : public QUIB::TQuibAllocated {
 public:
  TBigInt() = default;
  explicit TBigInt(int value);
  // Big-endian bytes.
  TBigInt(const unsigned char* bytes, int count);
  // Hexadecimal text: 0-9, A-F and a-f are digits, every other character is skipped.
  explicit TBigInt(const char16_t* hex);
  TBigInt(const TBigInt& other);
  TBigInt& operator=(const TBigInt& other);
  ~TBigInt();

  // False when the construction or the last assignment ran out of memory.
  bool IsValid() const { return !m_failed; }

  // 0 when equal, positive when a is the greater, negative otherwise.
  static int Cmp(const TBigInt& a, const TBigInt& b);
  static bool Add(TBigInt& r, const TBigInt& a, const TBigInt& b);
  // a - b for a >= b (false when a < b).
  static bool Sub(TBigInt& r, const TBigInt& a, const TBigInt& b);
  static bool Mul(TBigInt& r, const TBigInt& a, const TBigInt& b);
  static bool Shl(TBigInt& r, const TBigInt& a, int bits);
  static bool Shr(TBigInt& r, const TBigInt& a, int bits);
  // Quotient and remainder; false (outputs unset) when b is 0.
  static bool Div(TBigInt& q, TBigInt& rem, const TBigInt& a, const TBigInt& b);
  static bool MulMod(TBigInt& r, const TBigInt& a, const TBigInt& b, const TBigInt& m);
  // base^e mod m by left-to-right square and multiply; e = 0 gives 1 (0 when m is 1).
  static bool ExpMod(TBigInt& r, const TBigInt& base, const TBigInt& e, const TBigInt& m);

  // Writes the value big-endian into exactly size bytes (zeros first); size, or 0 when
  // the value needs more bytes.
  int Dump(unsigned char* out, int size) const;
  // Upper-case hexadecimal without leading zeros; "0" for zero.
  QUIB::TBstr ToString() const;
  // The lowest limb; 0 for zero.
  uint32_t ToInt() const { return m_count ? m_limbs[0] : 0; }
  int BitLength() const;
  bool IsZero() const { return m_count == 0; }

 private:
  // Sets the count, growing the capacity in steps of 8 limbs; the limbs are zeroed
  // unless keep (then the old ones stay and new ones are zero).
  bool AdjustBuffer(int count, bool keep);
  void FixLength();
  bool Assign(const TBigInt& other);
  // r = a - b in place over n limbs of r with b of bn limbs; the borrow out.
  static uint32_t SubInPlace(uint32_t* r, int n, const uint32_t* b, int bn);
  static bool DivLimbs(TBigInt& q, TBigInt& rem, const TBigInt& a, const TBigInt& b);

  uint32_t* m_limbs = nullptr;
  int m_count = 0;
  int m_capacity = 0;
  bool m_failed = false;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_BIG_INT_H
