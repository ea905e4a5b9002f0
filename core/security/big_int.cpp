/*
 * Does schoolbook arithmetic on limb arrays that AdjustBuffer sizes and FixLength trims. A
 * finished number must have a nonzero top limb, or no limbs for zero, because Cmp, BitLength and
 * the division judge its size by m_count. Where the result object could also be an operand, the
 * result is built in a local and assigned last. ExpMod runs on Mul and Div, and Div on shifts,
 * window compares and SubInPlace. A failed allocation sets m_failed, which the arithmetic tests
 * before it touches limbs.
 */
#include "core/security/big_int.h"

#include <string.h>

namespace ZOLT {
namespace {

constexpr int kLimbStep = 8;

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

int WordBits(uint32_t w) {
  int bits = 0;
  while (w) {
    ++bits;
    w >>= 1;
  }
  return bits;
}

// A 64-by-32 division; the caller keeps the quotient below 2^32.
uint32_t WordDiv(uint32_t high, uint32_t low, uint32_t divisor) {
  return static_cast<uint32_t>(((static_cast<uint64_t>(high) << 32) | low) / divisor);
}

// r[0 .. an + bn) = a * b (r zeroed by the caller).
void MulLimbs(uint32_t* r, const uint32_t* a, int an, const uint32_t* b, int bn) {
  for (int i = 0; i < an; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (int j = 0; j < bn; ++j) {
      // The sum cannot overflow: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is exactly 2^64
      // - 1 at worst.
      const uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // Earlier rows reached only index i + bn - 1, so this limb is still untouched and the carry is
    // stored rather than added.
    r[i + bn] = static_cast<uint32_t>(carry);
  }
}

// Compares n + 1 limbs of r with the n limbs of b (an implicit zero top limb).
int CmpWindow(const uint32_t* r, const uint32_t* b, int n) {
  if (r[n]) return 1;
  for (int i = n - 1; i >= 0; --i) {
    if (r[i] != b[i]) return r[i] > b[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

TBigInt::TBigInt(int value) {
  if (value == 0) return;
  if (!AdjustBuffer(1, false)) return;
  m_limbs[0] = static_cast<uint32_t>(value);
}

TBigInt::TBigInt(const unsigned char* bytes, int count) {
  if (!bytes || count <= 0) return;
  if (!AdjustBuffer((count + 3) / 4, false)) return;
  for (int i = 0; i < count; ++i) {
    // The last byte is the lowest: 01 02 03 04 05 gives limbs 0x02030405 and 0x00000001.
    m_limbs[i / 4] |= static_cast<uint32_t>(bytes[count - 1 - i]) << (8 * (i % 4));
  }
  FixLength();
}

TBigInt::TBigInt(const char16_t* hex) {
  if (!hex) return;
  int digits = 0;
  // Digits are counted first because the first one in the text is the most significant and its
  // place depends on how many follow: "123456789" puts its 1 in limb 1 and 0x23456789 in limb 0.
  for (const char16_t* p = hex; *p; ++p) digits += HexDigit(*p) >= 0;
  if (!digits || !AdjustBuffer((digits + 7) / 8, false)) return;
  int position = digits;
  for (const char16_t* p = hex; *p; ++p) {
    const int d = HexDigit(*p);
    if (d < 0) continue;
    --position;
    m_limbs[position / 8] |= static_cast<uint32_t>(d) << (4 * (position % 8));
  }
  FixLength();
}

TBigInt::TBigInt(const TBigInt& other) { Assign(other); }

TBigInt& TBigInt::operator=(const TBigInt& other) {
  if (this != &other) Assign(other);
  return *this;
}

TBigInt::~TBigInt() {
  if (m_limbs) {
    // Wipes the whole capacity, as limbs above m_count can still hold old values; explicit_bzero
    // is not optimised away before the free.
    explicit_bzero(m_limbs, sizeof(uint32_t) * static_cast<size_t>(m_capacity));
    QuibMemFree(m_limbs);
  }
}

bool TBigInt::Assign(const TBigInt& other) {
  m_failed = other.m_failed;
  // AdjustBuffer clears the present limbs before the copy, so other must not be this object;
  // operator= checks for that.
  if (!AdjustBuffer(other.m_count, false)) return false;
  if (other.m_count) memcpy(m_limbs, other.m_limbs, sizeof(uint32_t) * other.m_count);
  return true;
}

bool TBigInt::AdjustBuffer(int count, bool keep) {
  if (count <= m_capacity) {
    if (!keep) {
      if (m_capacity) memset(m_limbs, 0, sizeof(uint32_t) * m_capacity);
    } else if (count > m_count) {
      // Trimming only lowers m_count, so limbs above it may be stale and must be cleared before
      // they count again.
      memset(m_limbs + m_count, 0, sizeof(uint32_t) * (count - m_count));
    }
    m_count = count;
    return true;
  }
  const int capacity = (count + kLimbStep - 1) / kLimbStep * kLimbStep;
  auto* limbs = static_cast<uint32_t*>(QuibMemAlloc(sizeof(uint32_t) * capacity));
  if (!limbs) {
    m_failed = true;
    return false;
  }
  memset(limbs, 0, sizeof(uint32_t) * capacity);
  if (keep && m_count) memcpy(limbs, m_limbs, sizeof(uint32_t) * m_count);
  if (m_limbs) {
    explicit_bzero(m_limbs, sizeof(uint32_t) * static_cast<size_t>(m_capacity));
    QuibMemFree(m_limbs);
  }
  m_limbs = limbs;
  m_capacity = capacity;
  m_count = count;
  return true;
}

void TBigInt::FixLength() {
  while (m_count > 0 && m_limbs[m_count - 1] == 0) --m_count;
}

int TBigInt::BitLength() const {
  return m_count ? 32 * (m_count - 1) + WordBits(m_limbs[m_count - 1]) : 0;
}

int TBigInt::Cmp(const TBigInt& a, const TBigInt& b) {
  if (a.m_count != b.m_count) return a.m_count > b.m_count ? 1 : -1;
  for (int i = a.m_count - 1; i >= 0; --i) {
    if (a.m_limbs[i] != b.m_limbs[i]) return a.m_limbs[i] > b.m_limbs[i] ? 1 : -1;
  }
  return 0;
}

bool TBigInt::Add(TBigInt& r, const TBigInt& a, const TBigInt& b) {
  if (a.m_failed || b.m_failed) return false;
  const TBigInt& longer = a.m_count >= b.m_count ? a : b;
  const TBigInt& shorter = a.m_count >= b.m_count ? b : a;
  TBigInt sum;
  if (!sum.AdjustBuffer(longer.m_count + 1, false)) return false;
  uint64_t carry = 0;
  for (int i = 0; i < longer.m_count; ++i) {
    carry += static_cast<uint64_t>(longer.m_limbs[i]) + (i < shorter.m_count ? shorter.m_limbs[i] : 0);
    sum.m_limbs[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  sum.m_limbs[longer.m_count] = static_cast<uint32_t>(carry);
  sum.FixLength();
  return r.Assign(sum);
}

uint32_t TBigInt::SubInPlace(uint32_t* r, int n, const uint32_t* b, int bn) {
  int64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    int64_t t = static_cast<int64_t>(r[i]) - (i < bn ? b[i] : 0) - borrow;
    borrow = t < 0;
    // A negative t gets 2^32 back and borrows from the next limb: 0 - 1 stores 0xFFFFFFFF with
    // borrow 1.
    r[i] = static_cast<uint32_t>(t + (borrow << 32));
  }
  return static_cast<uint32_t>(borrow);
}

bool TBigInt::Sub(TBigInt& r, const TBigInt& a, const TBigInt& b) {
  if (a.m_failed || b.m_failed || Cmp(a, b) < 0) return false;
  TBigInt difference(a);
  if (!difference.IsValid()) return false;
  // Cmp has shown a >= b, so the last borrow is 0 and can be ignored.
  SubInPlace(difference.m_limbs, difference.m_count, b.m_limbs, b.m_count);
  difference.FixLength();
  return r.Assign(difference);
}

bool TBigInt::Mul(TBigInt& r, const TBigInt& a, const TBigInt& b) {
  if (a.m_failed || b.m_failed) return false;
  if (!a.m_count || !b.m_count) return r.AdjustBuffer(0, false);
  // Sizing r zeroes its limbs, which would destroy an operand that is the same object.
  if (&r == &a || &r == &b) {
    TBigInt product;
    return Mul(product, a, b) && r.Assign(product);
  }
  if (!r.AdjustBuffer(a.m_count + b.m_count, false)) return false;
  MulLimbs(r.m_limbs, a.m_limbs, a.m_count, b.m_limbs, b.m_count);
  r.FixLength();
  return true;
}

bool TBigInt::Shl(TBigInt& r, const TBigInt& a, int bits) {
  if (a.m_failed || bits < 0) return false;
  TBigInt shifted;
  if (!a.m_count) return r.AdjustBuffer(0, false);
  const int limbs = bits / 32, rest = bits % 32;
  if (!shifted.AdjustBuffer(a.m_count + limbs + 1, false)) return false;
  for (int i = 0; i < a.m_count; ++i) {
    // Widening to 64 bits keeps the bits that spill into the next limb and makes rest = 0 work
    // without a 32-bit shift by 32. A shift of 40 moves one limb and 8 bits.
    const uint64_t v = static_cast<uint64_t>(a.m_limbs[i]) << rest;
    shifted.m_limbs[i + limbs] |= static_cast<uint32_t>(v);
    shifted.m_limbs[i + limbs + 1] |= static_cast<uint32_t>(v >> 32);
  }
  shifted.FixLength();
  return r.Assign(shifted);
}

bool TBigInt::Shr(TBigInt& r, const TBigInt& a, int bits) {
  if (a.m_failed || bits < 0) return false;
  const int limbs = bits / 32, rest = bits % 32;
  if (limbs >= a.m_count) return r.AdjustBuffer(0, false);
  TBigInt shifted;
  const int count = a.m_count - limbs;
  if (!shifted.AdjustBuffer(count, false)) return false;
  for (int i = 0; i < count; ++i) {
    uint64_t v = a.m_limbs[i + limbs];
    if (i + limbs + 1 < a.m_count) v |= static_cast<uint64_t>(a.m_limbs[i + limbs + 1]) << 32;
    shifted.m_limbs[i] = static_cast<uint32_t>(v >> rest);
  }
  shifted.FixLength();
  return r.Assign(shifted);
}

bool TBigInt::Div(TBigInt& q, TBigInt& rem, const TBigInt& a, const TBigInt& b) {
  if (a.m_failed || b.m_failed || !b.m_count) return false;
  if (Cmp(a, b) < 0) {
    // The copy comes first, since q may be the same object as a and is cleared next.
    TBigInt remainder(a);
    return remainder.IsValid() && q.AdjustBuffer(0, false) && rem.Assign(remainder);
  }
  return DivLimbs(q, rem, a, b);
}

// Long division: divisor and dividend are shifted until the divisor's top limb has its
// top bit set; each quotient limb is estimated from the remainder's top two limbs over
// (top limb + 1), which never overshoots, and then corrected upwards.
bool TBigInt::DivLimbs(TBigInt& q, TBigInt& rem, const TBigInt& a, const TBigInt& b) {
  const int n = b.m_count;
  // b's top limb is nonzero, so shift is 0 to 31 and the shifted divisor still has n limbs.
  const int shift = 32 - WordBits(b.m_limbs[n - 1]);
  TBigInt divisor, remainder, quotient;
  if (!Shl(divisor, b, shift) || !Shl(remainder, a, shift)) return false;
  // Shl trims a zero top limb, but the loop reads r[a.m_count], so it is put back. This can move
  // the limbs, hence r is taken afterwards.
  if (!remainder.AdjustBuffer(a.m_count + 1, true)) return false;
  if (!quotient.AdjustBuffer(a.m_count - n + 1, false)) return false;
  const uint32_t top = divisor.m_limbs[n - 1];
  uint32_t* r = remainder.m_limbs;
  for (int j = a.m_count - n; j >= 0; --j) {
    // The window stays below divisor * 2^32, so its top limb is at most top and the estimate fits
    // 32 bits. With top at 0xFFFFFFFF, top + 1 would wrap to 0; dividing by 2^32 just leaves the
    // window's top limb. For 98 / 7, shift is 29, top is 0xE0000000 and the estimate is 13.
    uint32_t estimate = top == 0xFFFFFFFFu ? r[j + n] : WordDiv(r[j + n], r[j + n - 1], top + 1);
    if (estimate) {
      // r[j .. j + n] -= estimate * divisor
      uint64_t carry = 0;
      int64_t borrow = 0;
      for (int i = 0; i <= n; ++i) {
        const uint64_t p = (i < n ? static_cast<uint64_t>(estimate) * divisor.m_limbs[i] : 0) + carry;
        carry = p >> 32;
        const int64_t t = static_cast<int64_t>(r[j + i]) - static_cast<uint32_t>(p) - borrow;
        borrow = t < 0;
        r[j + i] = static_cast<uint32_t>(t + (borrow << 32));
      }
    }
    // Makes up for a low estimate: in 98 / 7 one whole divisor is still left, so 13 becomes 14 and
    // the window 0. The next, lower step relies on the window ending below the divisor.
    while (CmpWindow(r + j, divisor.m_limbs, n) >= 0) {
      ++estimate;
      SubInPlace(r + j, n + 1, divisor.m_limbs, n);
    }
    quotient.m_limbs[j] = estimate;
  }
  quotient.FixLength();
  remainder.FixLength();
  return Shr(rem, remainder, shift) && q.Assign(quotient);
}

bool TBigInt::MulMod(TBigInt& r, const TBigInt& a, const TBigInt& b, const TBigInt& m) {
  TBigInt product, quotient;
  return Mul(product, a, b) && Div(quotient, r, product, m);
}

bool TBigInt::ExpMod(TBigInt& r, const TBigInt& base, const TBigInt& e, const TBigInt& m) {
  if (base.m_failed || e.m_failed || m.m_failed || !m.m_count) return false;
  TBigInt result(1), product, quotient, reduced;
  if (!result.IsValid() || !Div(quotient, reduced, base, m)) return false;
  // For e = 5, binary 101, result goes 1, base, base^2, base^4, base^5, each reduced by m.
  for (int bit = e.BitLength() - 1; bit >= 0; --bit) {
    if (!Mul(product, result, result) || !Div(quotient, result, product, m)) return false;
    if ((e.m_limbs[bit / 32] >> (bit % 32)) & 1) {
      if (!Mul(product, result, reduced) || !Div(quotient, result, product, m)) return false;
    }
  }
  // With e = 0 the loop never ran and result is an unreduced 1, which must become 0 for m = 1.
  if (e.IsZero() && !Div(quotient, result, TBigInt(1), m)) return false;
  return r.Assign(result);
}

int TBigInt::Dump(unsigned char* out, int size) const {
  if (!out || size < 0 || (BitLength() + 7) / 8 > size) return 0;
  for (int i = 0; i < size; ++i) {
    const int limb = i / 4;
    out[size - 1 - i] = limb < m_count ? static_cast<unsigned char>(m_limbs[limb] >> (8 * (i % 4))) : 0;
  }
  return size;
}

QUIB::TBstr TBigInt::ToString() const {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  if (!m_count) return QUIB::TBstr(u"0");
  const int digits = (BitLength() + 3) / 4;
  char16_t buffer[65];
  QUIB::TBstr text;
  for (int position = digits - 1; position >= 0;) {
    int n = 0;
    // Up to 64 digits fill the buffer before each append, leaving the last place for the
    // terminator.
    for (; n < 64 && position >= 0; ++n, --position) {
      buffer[n] = kDigits[(m_limbs[position / 8] >> (4 * (position % 8))) & 15];
    }
    buffer[n] = 0;
    if (!text.TryAppend(buffer)) return QUIB::TBstr();
  }
  return text;
}

}  // namespace ZOLT
